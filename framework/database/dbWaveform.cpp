// The waveform record: element types (FTVL), the conversions between its elements, the port's
// arrays and the values a put brings, and how dbgf shows it.
//
// A waveform keeps its elements in its channel's native type, so a server passes them on as
// they are: CHAR and UCHAR as bytes, SHORT as int16, USHORT and LONG as int32, ULONG and DOUBLE
// as float64, FLOAT as float32. Only USHORT and ULONG widen on the way in.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "dbRecordsPvt.h"

namespace {

// Moves array data between three layouts: the port's elements, the record's native storage and the
// buffer of a put. A read fills a temporary buffer in the port's layout and then widens it into
// the record; a write narrows native elements into such a buffer first. A put converts each
// element through a double, except bytes for byte waveforms, and takes the record lock once the
// conversion is done. FTVL selects the native layout and DTYP the port client, so the two must
// agree on the port's element width.
template <class T>
const T *as(const void *p) { return static_cast<const T *>(p); }
template <class T>
T *as(void *p) { return static_cast<T *>(p); }

// Element i of the record's native storage, as a number in its FTVL's range.
double nativeElement(const dbRecord *rec, const char *data, long i)
{
    switch (rec->ftvl) {
    case dbFtvl::Char: return as<epicsInt8>(data)[i];
    case dbFtvl::UChar: return as<epicsUInt8>(data)[i];
    case dbFtvl::Short: return as<epicsInt16>(data)[i];
    case dbFtvl::UShort:
    case dbFtvl::Long: return as<epicsInt32>(data)[i];
    case dbFtvl::Float: return as<epicsFloat32>(data)[i];
    case dbFtvl::ULong:
    case dbFtvl::Double: return as<epicsFloat64>(data)[i];
    }
    return 0;
}

// Stores v, held within the FTVL's range (integers truncate toward zero).
void setNativeElement(const dbRecord *rec, char *data, long i, double v)
{
    // Truncates first, then limits: for UCHAR 300.7 becomes 255 and -3.9 becomes 0. NaN becomes 0
    // because converting it to an integer is undefined. FLOAT and DOUBLE bypass this, so they keep
    // NaN and fractions.
    auto clamp = [v](double lo, double hi) {
        if (std::isnan(v))
            return 0.0;
        return std::min(std::max(std::trunc(v), lo), hi);
    };
    switch (rec->ftvl) {
    case dbFtvl::Char: as<epicsInt8>(data)[i] = static_cast<epicsInt8>(clamp(-128, 127)); break;
    case dbFtvl::UChar: as<epicsUInt8>(data)[i] = static_cast<epicsUInt8>(clamp(0, 255)); break;
    case dbFtvl::Short: as<epicsInt16>(data)[i] = static_cast<epicsInt16>(clamp(-32768, 32767)); break;
    case dbFtvl::UShort: as<epicsInt32>(data)[i] = static_cast<epicsInt32>(clamp(0, 65535)); break;
    case dbFtvl::Long: as<epicsInt32>(data)[i] = static_cast<epicsInt32>(clamp(INT32_MIN, INT32_MAX)); break;
    case dbFtvl::ULong: as<epicsFloat64>(data)[i] = clamp(0, 4294967295.0); break;
    case dbFtvl::Float: as<epicsFloat32>(data)[i] = static_cast<epicsFloat32>(v); break;
    case dbFtvl::Double: as<epicsFloat64>(data)[i] = v; break;
    }
}

// Bytes per element in the port's buffers, which differ from the native size for USHORT (2 against
// 4) and ULONG (4 against 8). The scalar device supports give 0.
size_t portElementSize(dbDtyp d)
{
    switch (d) {
    case dbDtyp::Int8Array: return 1;
    case dbDtyp::Int16Array: return 2;
    case dbDtyp::Int32Array:
    case dbDtyp::Float32Array: return 4;
    case dbDtyp::Float64Array: return 8;
    default: return 0;
    }
}

// One element text of a put: a number, or the reason it is none.
bool elementNumber(int type, const void *buffer, long i, double &v, std::string &why)
{
    const char *p = static_cast<const char *>(buffer);
    switch (type) {
    case DBF_STRING: {
        const char *s = p + i * MAX_STRING_SIZE;
        // Strings lie in fixed slots of MAX_STRING_SIZE bytes, and a full slot may have no
        // terminator, so the length is bounded.
        std::string text(s, strnlen(s, MAX_STRING_SIZE));
        size_t b = text.find_first_not_of(" \t");
        // Blank text counts as 0, not as an error.
        if (b == std::string::npos) {
            v = 0;
            return true;
        }
        char *end = nullptr;
        v = strtod(text.c_str() + b, &end);
        while (end && (*end == ' ' || *end == '\t'))
            end++;
        // Refuses text where strtod consumed nothing or left something other than blanks: "12 "
        // gives 12, while "12 a" and "abc" fail.
        if (!end || *end || end == text.c_str() + b) {
            why = "\"" + text + "\" is not a number";
            return false;
        }
        return true;
    }
    case DBF_SHORT: v = as<epicsInt16>(p)[i]; return true;
    case DBF_FLOAT: v = as<epicsFloat32>(p)[i]; return true;
    case DBF_ENUM: v = as<epicsUInt16>(p)[i]; return true;
    // Bytes are read as unsigned here, so 0xFF put to a SHORT waveform gives 255, not -1.
    case DBF_CHAR: v = as<epicsUInt8>(p)[i]; return true;
    case DBF_LONG: v = as<epicsInt32>(p)[i]; return true;
    case DBF_DOUBLE: v = as<epicsFloat64>(p)[i]; return true;
    default: why = "unknown value type"; return false;
    }
}

} // namespace

const char *dbFtvlNamePvt(dbFtvl f)
{
    switch (f) {
    case dbFtvl::Char: return "CHAR";
    case dbFtvl::UChar: return "UCHAR";
    case dbFtvl::Short: return "SHORT";
    case dbFtvl::UShort: return "USHORT";
    case dbFtvl::Long: return "LONG";
    case dbFtvl::ULong: return "ULONG";
    case dbFtvl::Float: return "FLOAT";
    case dbFtvl::Double: return "DOUBLE";
    }
    return "?";
}

// The caller must keep n within NELM, the size of the record's array; nothing here checks it. The
// element count in nord is not updated either.
void dbArrayFromPortPvt(dbRecord *rec, const void *data, long n)
{
    char *dst = rec->array.data();
    switch (rec->ftvl) {
    // The elements change width, two bytes to four, so they cannot be copied as a block; 65535
    // stays 65535 rather than turning negative.
    case dbFtvl::UShort:
        for (long i = 0; i < n; i++)
            as<epicsInt32>(dst)[i] = as<epicsUInt16>(data)[i];
        break;
    case dbFtvl::ULong:
        for (long i = 0; i < n; i++)
            as<epicsFloat64>(dst)[i] = as<epicsUInt32>(data)[i];
        break;
    default:
        // The port's element is the native one (signed and unsigned bytes alike).
        memcpy(dst, data, static_cast<size_t>(n) * dbfTypeSize(dbNativeTypePvt(rec)));
        break;
    }
}

void dbArrayToPortPvt(const dbRecord *rec, const char *native, long n, std::vector<char> &out)
{
    // Sized by DTYP while the loops below go by FTVL: a USHORT waveform needs the 16-bit device
    // support and a ULONG one the 32-bit integer one.
    out.resize(static_cast<size_t>(n) * portElementSize(rec->dtyp));
    switch (rec->ftvl) {
    case dbFtvl::UShort:
        for (long i = 0; i < n; i++)
            as<epicsUInt16>(out.data())[i] = static_cast<epicsUInt16>(as<epicsInt32>(native)[i]);
        break;
    case dbFtvl::ULong:
        for (long i = 0; i < n; i++)
            as<epicsUInt32>(out.data())[i] = static_cast<epicsUInt32>(as<epicsFloat64>(native)[i]);
        break;
    default:
        // Copies as many bytes as the port's layout takes, which is right because native and port
        // elements have the same size here: 10 FLOAT elements are 40 bytes.
        memcpy(out.data(), native, out.size());
        break;
    }
}

asynStatus dbReadArrayPortPvt(dbRecord *rec, long &n, std::string &error)
{
    n = 0;
    size_t got = 0;
    size_t nelm = static_cast<size_t>(rec->nelm);
    asynPortClient *c = rec->client.get();
    asynStatus status = asynError;
    // Reading into a separate buffer leaves the record's old elements untouched when the read
    // fails.
    std::vector<char> buf(nelm * portElementSize(rec->dtyp));
    // Cleared so that a message left by an earlier call is not reported with this failure.
    if (c && c->user())
        c->user()->errorMessage[0] = '\0';
    // The casts are unchecked: the client must be of the class that belongs to the record's DTYP.
    // Any other DTYP keeps asynError and ends as a failed read.
    switch (rec->dtyp) {
    case dbDtyp::Int8Array:
        status = static_cast<asynInt8ArrayClient *>(c)->read(as<epicsInt8>(buf.data()), nelm, &got);
        break;
    case dbDtyp::Int16Array:
        status = static_cast<asynInt16ArrayClient *>(c)->read(as<epicsInt16>(buf.data()), nelm, &got);
        break;
    case dbDtyp::Int32Array:
        status = static_cast<asynInt32ArrayClient *>(c)->read(as<epicsInt32>(buf.data()), nelm, &got);
        break;
    case dbDtyp::Float32Array:
        status = static_cast<asynFloat32ArrayClient *>(c)->read(as<epicsFloat32>(buf.data()), nelm, &got);
        break;
    case dbDtyp::Float64Array:
        status = static_cast<asynFloat64ArrayClient *>(c)->read(as<epicsFloat64>(buf.data()), nelm, &got);
        break;
    default:
        break;
    }
    if (status != asynSuccess) {
        const char *msg = c && c->user() ? c->user()->errorMessage : "";
        // Gives, for instance, "read failed (asynError): " and the port's message, or the part
        // before the colon when the port left none.
        error = std::string("read failed (") + dbStatusNamePvt(status) + ")" + (*msg ? std::string(": ") + msg : "");
        return status;
    }
    // Limits the count to NELM before the copy, which relies on it.
    n = static_cast<long>(std::min(got, nelm));
    dbArrayFromPortPvt(rec, buf.data(), n);
    return asynSuccess;
}

asynStatus dbWriteArrayPortPvt(dbRecord *rec, const char *native, long n, std::string &error)
{
    std::vector<char> buf;
    dbArrayToPortPvt(rec, native, n, buf);
    asynPortClient *c = rec->client.get();
    if (!c) {
        error = "record is unusable: " + rec->problem;
        return asynError;
    }
    c->user()->errorMessage[0] = '\0';
    size_t count = static_cast<size_t>(n);
    asynStatus status = asynError;
    switch (rec->dtyp) {
    case dbDtyp::Int8Array:
        status = static_cast<asynInt8ArrayClient *>(c)->write(as<epicsInt8>(buf.data()), count);
        break;
    case dbDtyp::Int16Array:
        status = static_cast<asynInt16ArrayClient *>(c)->write(as<epicsInt16>(buf.data()), count);
        break;
    case dbDtyp::Int32Array:
        status = static_cast<asynInt32ArrayClient *>(c)->write(as<epicsInt32>(buf.data()), count);
        break;
    case dbDtyp::Float32Array:
        status = static_cast<asynFloat32ArrayClient *>(c)->write(as<epicsFloat32>(buf.data()), count);
        break;
    case dbDtyp::Float64Array:
        status = static_cast<asynFloat64ArrayClient *>(c)->write(as<epicsFloat64>(buf.data()), count);
        break;
    default:
        break;
    }
    // The text starts with the status name, without a "write failed" prefix, so the caller can put
    // its own words in front.
    if (status != asynSuccess) {
        const char *msg = c->user()->errorMessage;
        error = std::string(dbStatusNamePvt(status)) + (*msg ? std::string(": ") + msg : "");
    }
    return status;
}

dbPutStatus dbPutArrayPvt(dbRecord *rec, int type, const void *buffer, long count, char *message,
                          size_t messageSize)
{
    // Surplus elements are dropped without an error: 10 values put to a waveform with NELM 8 write
    // the first 8.
    long n = std::min(count, rec->nelm);
    std::vector<char> native(static_cast<size_t>(n) * dbfTypeSize(dbNativeTypePvt(rec)));
    std::string why;
    // The numeric path would read byte 200 as 200 and limit it to 127 in a CHAR waveform; copying
    // keeps its bits, which read back as -56.
    bool bytes = type == DBF_CHAR && (rec->ftvl == dbFtvl::Char || rec->ftvl == dbFtvl::UChar);
    if (bytes) {
        // Bytes stay bytes, as text in a CHAR waveform must.
        memcpy(native.data(), buffer, static_cast<size_t>(n));
    } else {
        for (long i = 0; i < n; i++) {
            double v;
            // One bad element refuses the whole put before the lock is taken or the port is
            // reached. The index in the message counts from 0.
            if (!elementNumber(type, buffer, i, v, why)) {
                if (message && messageSize)
                    snprintf(message, messageSize, "element %ld: %s", i, why.c_str());
                return dbPutBadValue;
            }
            setNativeElement(rec, native.data(), i, v);
        }
    }
    // The conversion worked on a local buffer, so a long one does not hold up processing. The
    // mutex is not recursive: the caller must not already hold the record lock.
    std::lock_guard<std::mutex> guard(rec->lock);
    if (dbProcessArrayWritePvt(rec, native.data(), n, why) != asynSuccess) {
        if (message && messageSize)
            snprintf(message, messageSize, "write of %ld elements refused: %s", n, why.c_str());
        return dbPutRefused;
    }
    return dbPutOk;
}

std::string dbFormatArrayPvt(const dbRecord *rec, long maxElements)
{
    std::string text;
    long n = std::min(rec->nord, maxElements);
    char buf[64];
    for (long i = 0; i < n; i++) {
        double v = nativeElement(rec, rec->array.data(), i);
        // 7 and 15 significant digits hide the noise of binary fractions: a FLOAT 0.1, which is
        // 0.10000000149 as a double, shows as 0.1. Integer types print without decimals, up to
        // 4294967295 for ULONG.
        if (rec->ftvl == dbFtvl::Float || rec->ftvl == dbFtvl::Double)
            snprintf(buf, sizeof buf, "%s%.*g", i ? " " : "", rec->ftvl == dbFtvl::Float ? 7 : 15, v);
        else
            snprintf(buf, sizeof buf, "%s%.0f", i ? " " : "", v);
        text += buf;
    }
    // Marks a cut list: with 8 elements and a limit of 5, five values are followed by " ...".
    if (rec->nord > n)
        text += " ...";
    return text;
}

std::string dbArrayLabelPvt(const dbRecord *rec)
{
    // Names the FTVL, not the storage type: a USHORT waveform is labelled DBF_USHORT although its
    // elements are held as int32.
    return std::string("DBF_") + dbFtvlNamePvt(rec->ftvl);
}
