// Getting and putting fields: conversion between a field's type and the network types, the
// special passes, and what a client's put does (DISP, link fields, processing of pp fields).
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "dbBase.h"

const dset *dbRecordDevice(const dbCommon *prec);
// The position of an entry in this list is the number a DBF_DEVICE field stores: enumText indexes
// the list by the field's value and writeElem stores the index of the name it matched. The order
// of the list therefore gives stored values their meaning.
std::vector<const dset *> dbTypeDevices(const dbRecordType *type);

// Picks by table, indexed by DBF type, a network type wide enough for the field. The network set
// has no unsigned 16 or 32 bit integer, so DBF_USHORT goes up to DBR_LONG and DBF_ULONG to
// DBR_DOUBLE. The 64 bit integers go as doubles too, which are exact up to 2^53. Links go as their
// text; DBF_NOACCESS and numbers outside the table give -1.
extern "C" int dbDBRnewToDBRold(int f)
{
    static const int map[DBF_NTYPES] = {
        DBR_STRING, DBR_CHAR,   DBR_CHAR,  DBR_SHORT,  DBR_LONG,   DBR_LONG,
        DBR_DOUBLE, DBR_DOUBLE, DBR_DOUBLE, DBR_FLOAT, DBR_DOUBLE, DBR_ENUM,
        DBR_ENUM,   DBR_ENUM,   DBR_STRING, DBR_STRING, DBR_STRING, -1};
    return f >= 0 && f < DBF_NTYPES ? map[f] : -1;
}

// Bytes per element of a network type, indexed in DBR order, which is not the DBF order.
// bufferElem and toBuffer multiply it by the element's index to find its place in a buffer. An
// unknown type gives 0.
extern "C" unsigned dbrValueSize(int t)
{
    static const unsigned sizes[DBR_NTYPES] = {MAX_STRING_SIZE, 2, 4, 2, 1, 4, 8};
    return t >= 0 && t < DBR_NTYPES ? sizes[t] : 0;
}

extern "C" const char *dbfTypeName(int t)
{
    static const char *const names[DBF_NTYPES] = {
        "DBF_STRING", "DBF_CHAR",  "DBF_UCHAR",  "DBF_SHORT", "DBF_USHORT", "DBF_LONG",
        "DBF_ULONG",  "DBF_INT64", "DBF_UINT64", "DBF_FLOAT", "DBF_DOUBLE", "DBF_ENUM",
        "DBF_MENU",   "DBF_DEVICE", "DBF_INLINK", "DBF_OUTLINK", "DBF_FWDLINK", "DBF_NOACCESS"};
    return t >= 0 && t < DBF_NTYPES ? names[t] : "DBF_unknown";
}

extern "C" const char *dbrTypeName(int t)
{
    static const char *const names[DBR_NTYPES] = {"DBR_STRING", "DBR_SHORT", "DBR_FLOAT", "DBR_ENUM",
                                                  "DBR_CHAR",   "DBR_LONG",  "DBR_DOUBLE"};
    return t >= 0 && t < DBR_NTYPES ? names[t] : "DBR_unknown";
}

/* Closes the channel of a CA link whose field is given a new link (dbCa.cpp). */
void dbCaRemoveLink(DBLINK *l);

namespace {

// The reason for the last failed put, one string per thread, so puts in different threads don't
// mix their messages. dbPut, dbPutStringStatic and dbPutStaticElements clear it when they start;
// dbPutRaw does not.
thread_local std::string putError;

// One element on its way: a number (integer exact when it is one) or a text.
struct dbElem {
    // When text is true the value is in s; otherwise integer tells whether i or d is the exact
    // one. The setters fill both numbers, so a reader that needs a double can take d without
    // asking. Beyond 2^53 the d made from an integer is rounded, which is why integer targets take
    // i.
    bool text = false;
    bool integer = false;
    double d = 0;
    epicsInt64 i = 0;
    std::string s;
    void setInt(epicsInt64 v) { integer = true; i = v; d = static_cast<double>(v); }
    void setDouble(double v) { integer = false; d = v; i = std::isfinite(v) ? static_cast<epicsInt64>(v) : 0; }
};

bool isLink(short t) { return t == DBF_INLINK || t == DBF_OUTLINK || t == DBF_FWDLINK; }

// A precision from 0 to 17 gives fixed notation, so 3.14159 with precision 2 becomes "3.14". Other
// values, such as the -1 that precisionOf gives for "unknown", fall back to 15 significant digits.
std::string formatDouble(double d, long prec)
{
    char buf[64];
    if (prec >= 0 && prec < 18)
        snprintf(buf, sizeof buf, "%.*f", static_cast<int>(prec), d);
    else
        snprintf(buf, sizeof buf, "%.15g", d);
    return buf;
}

// Asks the record support how many decimals to show. The result stays -1 if the field's type comes
// before DBF_FLOAT or the support has no get_precision, and formatDouble then uses its general
// format.
long precisionOf(const dbAddr *a)
{
    long prec = -1;
    if (a->precord->rset->get_precision && a->pfldDes && a->pfldDes->type >= DBF_FLOAT)
        a->precord->rset->get_precision(a, &prec);
    return prec;
}

// The text of an enumerated field's value: a menu choice, a device, or the record's states.
bool enumText(const dbAddr *a, epicsUInt16 v, std::string &out)
{
    // A number without a text is given in decimal instead of failing: value 7 of a menu with three
    // choices reads as "7". writeElem takes such a number back as text, provided it is in range.
    const dbFldDes *f = a->pfldDes;
    if (f->type == DBF_MENU) {
        if (v < f->menu->nChoice) {
            out = f->menu->choices[v];
            return true;
        }
        out = std::to_string(v);
        return true;
    }
    if (f->type == DBF_DEVICE) {
        auto devs = dbTypeDevices(a->precord->rdes);
        out = v < devs.size() ? devs[v]->name : std::to_string(v);
        return true;
    }
    // The buffer has one byte more than MAX_STRING_SIZE and starts empty. A nonzero status from
    // the record support means it has no text for this state, and the number is used.
    char buf[MAX_STRING_SIZE + 1] = "";
    if (a->precord->rset->get_enum_str && a->precord->rset->get_enum_str(a, buf) == 0) {
        out = buf;
        return true;
    }
    out = std::to_string(v);
    return true;
}

// Loads element idx of the field into e, widening integers to 64 bits so that the conversions
// after it need just one integer and one floating form. The index is a physical position in the
// storage; dbGet has already applied the offset of a circular buffer.
void readElem(const dbAddr *a, long idx, dbElem &e)
{
    const char *p = static_cast<const char *>(a->pfield) + idx * a->field_size;
    switch (a->field_type) {
    case DBF_STRING:
        e.text = true;
        // The length is bounded because a string that fills its storage may have no NUL. For an
        // address in long string form the width comes from the field's description, since the
        // address then counts characters as elements.
        e.s.assign(p, strnlen(p, a->asString ? a->pfldDes->size : a->field_size));
        return;
    case DBF_CHAR: e.setInt(*reinterpret_cast<const epicsInt8 *>(p)); return;
    case DBF_UCHAR: e.setInt(*reinterpret_cast<const epicsUInt8 *>(p)); return;
    case DBF_SHORT: e.setInt(*reinterpret_cast<const epicsInt16 *>(p)); return;
    case DBF_USHORT:
    case DBF_ENUM:
    case DBF_MENU:
    case DBF_DEVICE: e.setInt(*reinterpret_cast<const epicsUInt16 *>(p)); return;
    case DBF_LONG: e.setInt(*reinterpret_cast<const epicsInt32 *>(p)); return;
    case DBF_ULONG: e.setInt(*reinterpret_cast<const epicsUInt32 *>(p)); return;
    case DBF_INT64: e.setInt(*reinterpret_cast<const epicsInt64 *>(p)); return;
    case DBF_UINT64: e.setInt(static_cast<epicsInt64>(*reinterpret_cast<const epicsUInt64 *>(p))); return;
    case DBF_FLOAT: e.setDouble(*reinterpret_cast<const epicsFloat32 *>(p)); return;
    case DBF_DOUBLE: e.setDouble(*reinterpret_cast<const epicsFloat64 *>(p)); return;
    case DBF_INLINK:
    case DBF_OUTLINK:
    case DBF_FWDLINK:
        e.text = true;
        e.s = dbLinkText(reinterpret_cast<const DBLINK *>(p));
        return;
    default:
        e.setInt(0);
    }
}

// Converts to an integer type by clamping instead of wrapping: 70000 as epicsInt16 gives 32767,
// and -5 as epicsUInt8 gives 0. Fractions are cut toward zero, so 300.7 gives 300.
template <class T> T saturate(const dbElem &e)
{
    if (e.integer) {
        if (e.i < static_cast<epicsInt64>(std::numeric_limits<T>::lowest()))
            return std::numeric_limits<T>::lowest();
        if (std::numeric_limits<T>::max() < e.i && e.i > 0 &&
            static_cast<epicsUInt64>(e.i) > static_cast<epicsUInt64>(std::numeric_limits<T>::max()))
            return std::numeric_limits<T>::max();
        return static_cast<T>(e.i);
    }
    double d = e.d;
    // NaN has to be caught first: it fails both comparisons below and would reach the cast, which
    // is undefined for it.
    if (std::isnan(d))
        return 0;
    if (d <= static_cast<double>(std::numeric_limits<T>::lowest()))
        return std::numeric_limits<T>::lowest();
    // The test includes equality because the largest epicsInt64 rounds up to 2^63 as a double. A
    // value of exactly 2^63 would overflow in the cast, so it is clamped here.
    if (d >= static_cast<double>(std::numeric_limits<T>::max()))
        return std::numeric_limits<T>::max();
    return static_cast<T>(d);
}

// Text to a number: integers with C prefixes (0x, leading 0 octal), floats with NaN/Inf; "" is 0.
bool parseNumber(const std::string &text, dbElem &e)
{
    // Blanks and tabs at both ends are dropped; the rest must be consumed completely by one of the
    // three attempts below, so "1.5abc" is refused.
    size_t b = text.find_first_not_of(" \t"), en = text.find_last_not_of(" \t");
    if (b == std::string::npos) {
        e.setInt(0);
        return true;
    }
    std::string t = text.substr(b, en - b + 1);
    const char *s = t.c_str();
    char *end = nullptr;
    errno = 0;
    // Base 0 gives the C prefixes: "0x10" is 16 and "010" is 8. "08" stops at the 8, fails both
    // integer attempts and becomes the double 8. errno is cleared first because strtoll reports
    // overflow through it.
    long long v = strtoll(s, &end, 0);
    if (*end == '\0' && end != s && errno == 0) {
        e.setInt(v);
        return true;
    }
    errno = 0;
    unsigned long long u = strtoull(s, &end, 0);
    // This attempt serves values between 2^63 and 2^64-1. They are kept as the same 64 bits in a
    // signed integer, so 18446744073709551615 is held as -1 and gets its bits back when cast into
    // a DBF_UINT64 field. A minus sign is refused because strtoull accepts it and wraps the result
    // to a positive number; such text goes on to strtod.
    if (*end == '\0' && end != s && errno == 0 && s[0] != '-') {
        e.setInt(static_cast<epicsInt64>(u));
        return true;
    }
    double d = strtod(s, &end);
    if (*end == '\0' && end != s) {
        e.setDouble(d);
        return true;
    }
    return false;
}

// Stores one element into the field's memory, converting to the field's type. It does nothing
// else: special passes, events, locking and the array's element count are up to the callers. On
// failure it returns a status, mostly with putError set, and leaves the element as it was.
long writeElem(dbAddr *a, long idx, const dbElem &in)
{
    char *p = static_cast<char *>(a->pfield) + idx * a->field_size;
    dbElem e = in;
    short ft = a->field_type;
    if (ft == DBF_STRING) {
        // Numbers become text here, floating ones with the record's precision; dbStrCopy is given
        // the field's size as the limit.
        std::string s = e.text ? e.s : (e.integer ? std::to_string(e.i) : formatDouble(e.d, precisionOf(a)));
        dbStrCopy(p, a->field_size, s.c_str());
        return 0;
    }
    if (ft == DBF_MENU || ft == DBF_DEVICE || ft == DBF_ENUM) {
        // The number of choices, used as the upper bound for menus and devices. It stays 0 for
        // DBF_ENUM, whose range is checked against 16 bits instead.
        long n = 0;
        if (ft == DBF_MENU)
            n = a->pfldDes->menu->nChoice;
        else if (ft == DBF_DEVICE)
            n = static_cast<long>(dbTypeDevices(a->precord->rdes).size());
        // Text is compared with the choice names first and tried as a number afterwards, so a
        // choice whose name is itself a number, say "10" at index 3, is found by name and stored
        // as 3.
        if (e.text) {
            if (ft == DBF_MENU) {
                int i = dbMenuIndex(a->pfldDes->menu, e.s.c_str());
                if (i >= 0) {
                    *reinterpret_cast<epicsUInt16 *>(p) = static_cast<epicsUInt16>(i);
                    return 0;
                }
            } else if (ft == DBF_DEVICE) {
                auto devs = dbTypeDevices(a->precord->rdes);
                for (size_t i = 0; i < devs.size(); i++)
                    if (e.s == devs[i]->name) {
                        *reinterpret_cast<epicsUInt16 *>(p) = static_cast<epicsUInt16>(i);
                        return 0;
                    }
            } else if (a->precord->rset->put_enum_str) {
                // On success nothing is written here: the record support is relied on to store the
                // state that it matched.
                if (a->precord->rset->put_enum_str(a, e.s.c_str()) == 0)
                    return 0;
            }
            dbElem num;
            // Empty text is refused explicitly because parseNumber would turn it into 0 and select
            // the first choice. A fraction such as "1.5" is refused as well, as it names no index.
            if (e.s.empty() || !parseNumber(e.s, num) || !num.integer) {
                putError = e.s + " Illegal choice";
                return S_db_badChoice;
            }
            e = num;
        }
        // A menu or device index must lie in 0 to n-1. A DBF_ENUM value may be any number that
        // fits 16 bits, even one for which the record has no state text.
        if ((ft != DBF_ENUM && (e.i < 0 || e.i >= n)) || (ft == DBF_ENUM && (e.i < 0 || e.i > 65535))) {
            putError = (e.text ? e.s : std::to_string(e.i)) + " Illegal choice";
            return S_db_badChoice;
        }
        *reinterpret_cast<epicsUInt16 *>(p) = static_cast<epicsUInt16>(e.i);
        return 0;
    }
    if (e.text) {
        if (!parseNumber(e.s, e)) {
            putError = "\"" + in.s + "\" is not a number";
            return S_db_badChoice;
        }
    }
    // Integers and doubles differ when they are too large: an integer is cast and keeps its low
    // bits, while a double is clamped by saturate. For DBF_UCHAR the integer 300 stores 44 (300 -
    // 256), but the double 300.0 stores 255.
    switch (ft) {
    case DBF_CHAR: *reinterpret_cast<epicsInt8 *>(p) = static_cast<epicsInt8>(e.integer ? e.i : saturate<epicsInt8>(e)); break;
    case DBF_UCHAR: *reinterpret_cast<epicsUInt8 *>(p) = static_cast<epicsUInt8>(e.integer ? e.i : saturate<epicsUInt8>(e)); break;
    case DBF_SHORT: *reinterpret_cast<epicsInt16 *>(p) = static_cast<epicsInt16>(e.integer ? e.i : saturate<epicsInt16>(e)); break;
    case DBF_USHORT: *reinterpret_cast<epicsUInt16 *>(p) = static_cast<epicsUInt16>(e.integer ? e.i : saturate<epicsUInt16>(e)); break;
    case DBF_LONG: *reinterpret_cast<epicsInt32 *>(p) = static_cast<epicsInt32>(e.integer ? e.i : saturate<epicsInt32>(e)); break;
    case DBF_ULONG: *reinterpret_cast<epicsUInt32 *>(p) = static_cast<epicsUInt32>(e.integer ? e.i : saturate<epicsUInt32>(e)); break;
    case DBF_INT64: *reinterpret_cast<epicsInt64 *>(p) = e.integer ? e.i : saturate<epicsInt64>(e); break;
    case DBF_UINT64: *reinterpret_cast<epicsUInt64 *>(p) = static_cast<epicsUInt64>(e.integer ? e.i : saturate<epicsInt64>(e)); break;
    case DBF_FLOAT: *reinterpret_cast<epicsFloat32 *>(p) = static_cast<epicsFloat32>(e.d); break;
    case DBF_DOUBLE: *reinterpret_cast<epicsFloat64 *>(p) = e.d; break;
    default: return S_db_badDbrtype;
    }
    return 0;
}

// The counterpart of readElem for a caller's buffer: takes element idx, counted in network
// elements, into e. DBR_CHAR is read as unsigned, so byte 200 arrives as 200 and the cast in
// writeElem turns it into -56 for a DBF_CHAR field.
void bufferElem(short dbrType, const void *buf, long idx, dbElem &e)
{
    const char *p = static_cast<const char *>(buf) + idx * dbrValueSize(dbrType);
    switch (dbrType) {
    case DBR_STRING: e.text = true; e.s.assign(p, strnlen(p, MAX_STRING_SIZE)); break;
    case DBR_SHORT: e.setInt(*reinterpret_cast<const epicsInt16 *>(p)); break;
    case DBR_FLOAT: e.setDouble(*reinterpret_cast<const epicsFloat32 *>(p)); break;
    case DBR_ENUM: e.setInt(*reinterpret_cast<const epicsUInt16 *>(p)); break;
    case DBR_CHAR: e.setInt(*reinterpret_cast<const epicsUInt8 *>(p)); break;
    case DBR_LONG: e.setInt(*reinterpret_cast<const epicsInt32 *>(p)); break;
    case DBR_DOUBLE: e.setDouble(*reinterpret_cast<const epicsFloat64 *>(p)); break;
    }
}

// Stores e as element idx of the caller's buffer. The address is needed just for text: it tells
// whether the number stands for a choice and which precision to use.
void toBuffer(const dbAddr *a, short dbrType, const dbElem &e, void *buf, long idx)
{
    char *p = static_cast<char *>(buf) + idx * dbrValueSize(dbrType);
    dbElem v = e;
    if (dbrType == DBR_STRING) {
        std::string s;
        if (e.text)
            s = e.s;
        else if (a->field_type == DBF_MENU || a->field_type == DBF_DEVICE || a->field_type == DBF_ENUM)
            enumText(a, static_cast<epicsUInt16>(e.i), s);
        else if (e.integer)
            s = std::to_string(e.i);
        else
            s = formatDouble(e.d, precisionOf(a));
        dbStrCopy(p, MAX_STRING_SIZE, s.c_str());
        return;
    }
    // Text that is no number reads as 0; the reader gets no error.
    if (e.text && !parseNumber(e.s, v))
        v.setInt(0);
    switch (dbrType) {
    case DBR_SHORT: *reinterpret_cast<epicsInt16 *>(p) = saturate<epicsInt16>(v); break;
    case DBR_FLOAT: *reinterpret_cast<epicsFloat32 *>(p) = static_cast<epicsFloat32>(v.d); break;
    case DBR_ENUM: *reinterpret_cast<epicsUInt16 *>(p) = saturate<epicsUInt16>(v); break;
    // The cast keeps the bits of a signed character: -1 goes out as 255, and a client that reads
    // the byte as signed gets -1 again. Clamping would make it 0.
    case DBR_CHAR: *reinterpret_cast<epicsUInt8 *>(p) = static_cast<epicsUInt8>(v.integer ? v.i : saturate<epicsUInt8>(v)); break;
    case DBR_LONG:
        // An unsigned 32-bit value passes as the C cast gives it (state values, masks).
        if (v.integer && v.i > INT32_MAX && v.i <= static_cast<epicsInt64>(UINT32_MAX))
            *reinterpret_cast<epicsInt32 *>(p) = static_cast<epicsInt32>(static_cast<epicsUInt32>(v.i));
        else
            *reinterpret_cast<epicsInt32 *>(p) = saturate<epicsInt32>(v);
        // So 4294967295 arrives as -1 with its bit pattern intact, while 4294967296 no longer fits
        // 32 bits and is clamped to 2147483647.
        break;
    case DBR_DOUBLE: *reinterpret_cast<epicsFloat64 *>(p) = v.d; break;
    }
}

bool isCharArray(const dbAddr *a)
{
    return (a->field_type == DBF_CHAR || a->field_type == DBF_UCHAR) && a->no_elements > 1;
}

} // namespace

// The pointer refers to the calling thread's own string and holds good until that string is next
// changed, for instance by another put in this thread.
const char *dbLastPutError() { return putError.c_str(); }
// Lets code called during a put give its own reason. dbPut keeps a text set by the record's
// special pass and uses a general message only if there is none.
void dbSetPutError(const std::string &why) { putError = why; }

// Field types whose elements are stored as the network type holds them.
static bool sameLayout(short fieldType, short dbrType)
{
    // Both character types match DBR_CHAR, as the byte passes unchanged either way. Types missing
    // here, such as DBF_USHORT or the enumerated ones, go through readElem and toBuffer.
    switch (fieldType) {
    case DBF_DOUBLE: return dbrType == DBR_DOUBLE;
    case DBF_LONG: return dbrType == DBR_LONG;
    case DBF_FLOAT: return dbrType == DBR_FLOAT;
    case DBF_SHORT: return dbrType == DBR_SHORT;
    case DBF_UCHAR:
    case DBF_CHAR: return dbrType == DBR_CHAR;
    default: return false;
    }
}

// Reads up to *nRequest elements as dbrType and sets *nRequest to the number delivered; a null
// nRequest asks for one. The buffer must have room for the elements requested. No lock is taken
// here.
long dbGet(dbAddr *a, short dbrType, void *pbuffer, long *nRequest)
{
    if (dbrType < 0 || dbrType >= DBR_NTYPES)
        return S_db_badDbrtype;
    long want = nRequest ? *nRequest : 1;
    if (a->no_elements == 1 && !a->asString && want >= 1 && sameLayout(a->field_type, dbrType)) {
        // The common case of links between numeric scalars: a copy.
        memcpy(pbuffer, a->pfield, dbrValueSize(dbrType));
        if (nRequest)
            *nRequest = 1;
        return 0;
    }
    if (a->asString) {
        // The string's characters, with the terminating NUL.
        dbElem e;
        if (a->field_type == DBF_STRING) {
            const char *s = static_cast<const char *>(a->pfield);
            e.s.assign(s, strnlen(s, a->pfldDes->size));
        } else {
            e.s = dbLinkText(static_cast<const DBLINK *>(a->pfield));
        }
        // The count includes the NUL but is limited by the request and the field's size. "abc"
        // with 10 requested gives 4 elements; with 2 requested it gives "ab" without a NUL.
        long n = std::min<long>(static_cast<long>(e.s.size()) + 1, std::min(want, a->no_elements));
        for (long i = 0; i < n; i++) {
            dbElem c;
            c.setInt(static_cast<unsigned char>(i < static_cast<long>(e.s.size()) ? e.s[i] : 0));
            toBuffer(a, dbrType, c, pbuffer, i);
        }
        if (nRequest)
            *nRequest = n;
        return 0;
    }
    // Records with arrays report how many elements are valid and where the first one lies; without
    // that hook the full size and offset 0 apply.
    long nord = a->no_elements, offset = 0;
    if (a->special == SPC_DBADDR && a->precord->rset->get_array_info)
        a->precord->rset->get_array_info(a, &nord, &offset);
    if (dbrType == DBR_STRING && isCharArray(a) && want == 1) {
        // A character array read as one string.
        const char *s = static_cast<const char *>(a->pfield);
        std::string t(s, strnlen(s, static_cast<size_t>(std::min<long>(nord, a->no_elements))));
        dbStrCopy(static_cast<char *>(pbuffer), MAX_STRING_SIZE, t.c_str());
        if (nRequest)
            *nRequest = 1;
        return 0;
    }
    long n = std::min(want, nord);
    // A scalar delivers its one element whatever count the record support reported.
    if (a->no_elements == 1)
        n = std::min<long>(want, 1);
    for (long i = 0; i < n; i++) {
        dbElem e;
        // The modulo follows a circular buffer past its end: with 10 elements, offset 8 and 5
        // valid ones, elements 8, 9, 0, 1 and 2 are read. The lower bound of 1 avoids a division
        // by zero for an empty array.
        readElem(a, (offset + i) % std::max<long>(a->no_elements, 1), e);
        toBuffer(a, dbrType, e, pbuffer, i);
    }
    if (nRequest)
        *nRequest = n;
    return 0;
}

// The fields whose change is a change of display data (the platform's prop(YES)).
static bool isPropertyField(const char *n)
{
    static const char *const props[] = {"EGU", "PREC", "HOPR", "LOPR", "DRVH", "DRVL", "HIHI", "HIGH",
                                        "LOW", "LOLO", "HHSV", "HSV", "LSV", "LLSV", "ZNAM", "ONAM"};
    for (const char *p : props)
        if (strcmp(p, n) == 0)
            return true;
    size_t len = strlen(n);
    // The state strings of multi-bit records: ZRST ... FFST.
    return len == 4 && n[2] == 'S' && n[3] == 'T';
}

static bool isValueField(const dbAddr *a)
{
    // A record type may have no value field; its valName is then null and no field matches.
    return a->precord->rdes->valName && strcmp(a->pfldDes->name, a->precord->rdes->valName) == 0;
}

// Puts a value with the checks, special passes and events, but without processing the record. It
// takes no lock; dbPutField holds the record's lock around it. The order for an ordinary field is:
// refuse protected fields, special pass 0, write, special pass 1, clear UDF, post events.
long dbPut(dbAddr *a, short dbrType, const void *pbuffer, long nRequest)
{
    putError.clear();
    dbCommon *prec = a->precord;
    const dbFldDes *f = a->pfldDes;
    if (f->special == SPC_ATTRIBUTE || a->field_type == DBF_NOACCESS)
        return S_db_noMod;
    if (f->special == SPC_NOMOD) {
        putError = "dbPut Attempt to modify noMod field";
        return S_db_noMod;
    }
    // A put without elements leaves the field unchanged and reports success to the caller; the
    // record shows it as an invalid link alarm.
    if (nRequest < 1) {
        recGblSetSevr(prec, LINK_ALARM, INVALID_ALARM);
        return 0;
    }
    if (isLink(f->type)) {
        dbElem e;
        bufferElem(dbrType, pbuffer, 0, e);
        if (dbrType != DBR_STRING && dbrType != DBR_CHAR)
            return S_db_badDbrtype;
        std::string text = e.s;
        if (dbrType == DBR_CHAR) {
            // The element read above holds one character, so the text is taken again from the
            // whole buffer, up to a NUL or nRequest characters.
            text.clear();
            const char *c = static_cast<const char *>(pbuffer);
            text.assign(c, strnlen(c, static_cast<size_t>(nRequest)));
        }
        DBLINK *l = static_cast<DBLINK *>(a->pfield);
        // The new link is built aside, so a text that fails to parse or resolve leaves the present
        // link working.
        DBLINK parsed{};
        std::string why;
        if (!dbParseLink(text.c_str(), f->type, &parsed, &why)) {
            putError = why;
            return S_db_badLink;
        }
        if (dbIocInitStarted()) {
            // At run time only links within the record's own lock set (or constants) are taken.
            if (parsed.type == PV_LINK && !dbResolveLink(prec, &parsed, &why)) {
                putError = why;
                return S_db_badLink;
            }
            // A link without a local target has nothing to compare and is accepted. Otherwise both
            // records must share one lock set, because the lock sets are not merged here.
            dbCommon *t = dbLinkTarget(&parsed);
            if (t && t->node->lset != prec->node->lset) {
                putError = "a link to a record outside the record's lock set is set only at load";
                return S_db_badLink;
            }
        }
        // The order matters: the channel is closed while the structure still describes the old
        // link, then the old text is freed, then the structure is overwritten. The field takes
        // over ownership of the parsed text, which a later put will free.
        dbCaRemoveLink(l);
        free(l->text);
        *l = parsed;
        db_post_events(prec, a->pfield, DBE_VALUE | DBE_LOG);
        return 0;
    }
    // The record leaves the scan lists before its SCAN field changes and is added again after the
    // write, including a write that failed, when the old value is still in place.
    if (f->special == SPC_SCAN && dbIocInitStarted())
        scanDelete(prec);
    if (f->special >= SPC_MOD && prec->rset->special) {
        // Pass 0 runs before the write and can veto it: a nonzero status returns with the field
        // untouched.
        long st = prec->rset->special(a, 0);
        if (st) {
            if (putError.empty())
                putError = "the record refused the change";
            return st;
        }
    }
    long status = 0;
    if (a->asString) {
        std::string s;
        if (dbrType == DBR_STRING) {
            s.assign(static_cast<const char *>(pbuffer), strnlen(static_cast<const char *>(pbuffer), MAX_STRING_SIZE));
        } else {
            for (long i = 0; i < nRequest; i++) {
                dbElem e;
                bufferElem(dbrType, pbuffer, i, e);
                // The text ends at the first NUL even if more elements were sent.
                if (e.i == 0)
                    break;
                s += static_cast<char>(e.i);
            }
        }
        dbElem e;
        e.text = true;
        e.s = s;
        // The copy presents the field as one ordinary string of its full size, so writeElem stores
        // the text in one piece and dbStrCopy limits it to the field's size.
        dbAddr plain = *a;
        plain.asString = false;
        plain.field_size = static_cast<short>(f->size);
        plain.no_elements = 1;
        status = writeElem(&plain, 0, e);
    } else if (dbrType == DBR_CHAR && (nRequest > 1 || !*static_cast<const char *>(pbuffer)) &&
               a->no_elements == 1 &&
               (a->field_type == DBF_STRING || a->field_type == DBF_ENUM || a->field_type == DBF_MENU ||
                a->field_type == DBF_DEVICE)) {
        // A character array (a long string; an empty one is its NUL alone) into a string or a
        // choice: its text, as a string would be put (a string field cuts it to its size).
        const char *c = static_cast<const char *>(pbuffer);
        // A single nonzero byte does not come here but goes through the general loop as a number:
        // one DBR_CHAR of value 5 selects choice 5, while the characters of "5" with a NUL are
        // looked up as text.
        dbElem e;
        e.text = true;
        e.s.assign(c, strnlen(c, static_cast<size_t>(nRequest)));
        status = writeElem(a, 0, e);
    } else if (dbrType == DBR_STRING && isCharArray(a) && nRequest == 1) {
        // A string into a character array: its characters and the NUL.
        const char *s = static_cast<const char *>(pbuffer);
        long n = static_cast<long>(strnlen(s, MAX_STRING_SIZE));
        // With 8 elements and the text "abcdefghij", n is min(11, 8) = 8 and the last byte becomes
        // NUL, leaving "abcdefg".
        n = std::min(n + 1, a->no_elements);
        memcpy(a->pfield, s, static_cast<size_t>(n));
        if (n == a->no_elements)
            static_cast<char *>(a->pfield)[n - 1] = 0;
        if (prec->rset->put_array_info)
            prec->rset->put_array_info(a, n);
    } else {
        // A scalar field takes the first element and ignores the rest. The loop stops at the first
        // element that fails; those before it stay written, but the record is not told a new
        // count.
        long n = a->no_elements > 1 ? std::min(nRequest, a->no_elements) : 1;
        for (long i = 0; i < n && !status; i++) {
            dbElem e;
            bufferElem(dbrType, pbuffer, i, e);
            status = writeElem(a, i, e);
        }
        if (!status && a->special == SPC_DBADDR && prec->rset->put_array_info)
            prec->rset->put_array_info(a, n);
    }
    if (status) {
        if (f->special == SPC_SCAN && dbIocInitStarted())
            scanAdd(prec);
        return status;
    }
    if (f->special == SPC_SCAN && dbIocInitStarted())
        scanAdd(prec);
    if (f->special >= SPC_MOD && prec->rset->special) {
        // Pass 1 lets the record act on the stored value. An error from it is returned with the
        // new value in place, before UDF is cleared and events are posted.
        long st = prec->rset->special(a, 1);
        if (st)
            return st;
    }
    // Giving the value field a value makes the record defined, even if it is not processed
    // afterwards.
    if (isValueField(a))
        prec->udf = 0;
    if (!(isValueField(a) && f->pp))
        db_post_events(prec, a->pfield, DBE_VALUE | DBE_LOG);
    if (isPropertyField(f->name)) {
        // Display data changed: subscribers of the value read it again.
        dbAddr val;
        if (prec->rdes->valName && dbFieldAddr(prec, prec->rdes->valName, &val))
            db_post_events(prec, val.pfield, DBE_PROPERTY);
    }
    return 0;
}

// A client's put: dbPut under the record's lock, followed by processing if the field calls for it.
// The lock is held until return, so the write and the processing it causes are not separated by
// another holder of the lock.
long dbPutField(dbAddr *a, short dbrType, const void *pbuffer, long nRequest)
{
    dbCommon *prec = a->precord;
    if (a->pfldDes->special == SPC_ATTRIBUTE)
        return S_db_noMod;
    // DISP itself stays writable, otherwise a client could not enable puts again.
    if (prec->disp && strcmp(a->pfldDes->name, "DISP") != 0)
        return S_db_putDisabled;
    dbLocker lock(prec);
    long status = dbPut(a, dbrType, pbuffer, nRequest);
    if (status)
        return status;
    if (isLink(a->pfldDes->type))
        return 0;
    bool isProc = strcmp(a->pfldDes->name, "PROC") == 0;
    // PROC processes the record whatever its SCAN is; other pp fields do so just for a passive
    // record. If the record is still active, RPRO requests another pass instead of entering it a
    // second time; otherwise PUTF marks the processing as caused by a put.
    if (isProc || (a->pfldDes->pp && prec->scan == menuScanPassive)) {
        if (prec->pact) {
            prec->rpro = 1;
        } else {
            prec->putf = 1;
            dbProcess(prec);
        }
    }
    return 0;
}

// Puts a text through dbPut and chooses the form that doesn't cut it: DBR_STRING where it fits,
// characters for links and long text, doubles for a bracketed array. The caller may pass null for
// text, which counts as empty, and for why.
long dbPutString(dbAddr *a, const char *text, std::string *why)
{
    char buf[MAX_STRING_SIZE];
    long status;
    std::string t(text ? text : "");
    if (isLink(a->field_type) || a->field_type == DBF_STRING || a->asString ||
        (isCharArray(a) && t.size() >= MAX_STRING_SIZE)) {
        // Long text goes in as characters.
        if (t.size() < MAX_STRING_SIZE && !isLink(a->field_type) && !(a->field_type == DBF_STRING && a->pfldDes->size > MAX_STRING_SIZE)) {
            dbStrCopy(buf, sizeof buf, t.c_str());
            status = dbPut(a, DBR_STRING, buf, 1);
        } else if (isLink(a->field_type)) {
            std::vector<char> chars(t.begin(), t.end());
            chars.push_back(0);
            status = dbPut(a, DBR_CHAR, chars.data(), static_cast<long>(chars.size()));
        } else {
            std::vector<char> chars(t.begin(), t.end());
            chars.push_back(0);
            // A copy of the address is switched to the long string form, so the caller's address
            // stays as it was. A character array needs no such change and takes the characters as
            // elements.
            dbAddr s = *a;
            if (s.field_type == DBF_STRING) {
                s.asString = true;
                s.no_elements = s.pfldDes->size;
            }
            status = dbPut(&s, DBR_CHAR, chars.data(), static_cast<long>(chars.size()));
        }
    } else if (a->no_elements > 1 && !t.empty() && t[0] == '[') {
        // A JSON array of numbers.
        std::vector<double> v;
        const char *p = t.c_str() + 1;
        while (*p) {
            // Commas and blanks separate alike, so "[1, 2 3]" gives three numbers. The values
            // travel as doubles and are therefore clamped, not wrapped, if too large for the
            // element type.
            while (*p == ' ' || *p == ',' || *p == '\t')
                p++;
            if (*p == ']' || !*p)
                break;
            char *end;
            double d = strtod(p, &end);
            if (end == p) {
                if (why)
                    *why = "\"" + t + "\" is not an array of numbers";
                return S_db_badChoice;
            }
            v.push_back(d);
            p = end;
        }
        // An empty array, "[]", succeeds without touching the field.
        status = v.empty() ? 0 : dbPut(a, DBR_DOUBLE, v.data(), static_cast<long>(v.size()));
    } else {
        dbStrCopy(buf, sizeof buf, t.c_str());
        status = dbPut(a, DBR_STRING, buf, 1);
    }
    if (status && why)
        *why = putError.empty() ? "bad value" : putError;
    return status;
}

// Gives the field's text without the MAX_STRING_SIZE limit that dbGet has for DBR_STRING. Of an
// array it gives the first element, and floating values use 15 significant digits instead of the
// record's precision.
std::string dbGetString(dbAddr *a)
{
    if (isLink(a->field_type))
        return dbLinkText(static_cast<const DBLINK *>(a->pfield));
    if (a->field_type == DBF_STRING) {
        const char *s = static_cast<const char *>(a->pfield);
        return std::string(s, strnlen(s, a->pfldDes->size));
    }
    dbElem e;
    readElem(a, 0, e);
    if (a->field_type == DBF_MENU || a->field_type == DBF_DEVICE || a->field_type == DBF_ENUM) {
        std::string s;
        enumText(a, static_cast<epicsUInt16>(e.i), s);
        return s;
    }
    if (e.integer)
        return std::to_string(e.i);
    return formatDouble(e.d, -1);
}

// Writes elements without the checks, special passes, UDF change and events of dbPut; just the
// element count of an array is passed on to the record support. Link fields cannot be set this
// way, as writeElem has no case for them.
long dbPutRaw(dbAddr *a, short dbrType, const void *pbuffer, long nRequest)
{
    if (dbrType == DBR_STRING && isCharArray(a) && nRequest == 1) {
        const char *s = static_cast<const char *>(pbuffer);
        long n = std::min(static_cast<long>(strnlen(s, MAX_STRING_SIZE)) + 1, a->no_elements);
        memcpy(a->pfield, s, static_cast<size_t>(n));
        static_cast<char *>(a->pfield)[n - 1] = 0;
        if (a->precord->rset->put_array_info)
            a->precord->rset->put_array_info(a, n);
        return 0;
    }
    long n = a->no_elements > 1 ? std::min(nRequest, a->no_elements) : 1;
    for (long i = 0; i < n; i++) {
        dbElem e;
        bufferElem(dbrType, pbuffer, i, e);
        long st = writeElem(a, i, e);
        if (st)
            return st;
    }
    if (a->special == SPC_DBADDR && a->precord->rset->put_array_info)
        a->precord->rset->put_array_info(a, n);
    return 0;
}

// dbPutRaw for a field given by name, so the same omissions apply: subscribers are not told of the
// change. An unknown name gives S_db_badField.
long dbSetField(dbCommon *prec, const char *field, short dbrType, const void *pbuffer, long n)
{
    dbAddr a;
    if (!dbFieldAddr(prec, field, &a))
        return S_db_badField;
    return dbPutRaw(&a, dbrType, pbuffer, n);
}

// Sets a field from text directly, without special passes, events or processing. A link is parsed
// and stored, but its target is not resolved and lock sets are not compared, unlike in dbPut at
// run time.
long dbPutStringStatic(dbAddr *a, const char *text, std::string *why)
{
    putError.clear();
    std::string t(text ? text : "");
    if (isLink(a->field_type)) {
        DBLINK *l = static_cast<DBLINK *>(a->pfield);
        DBLINK parsed{};
        std::string w;
        if (!dbParseLink(t.c_str(), a->field_type, &parsed, &w)) {
            if (why)
                *why = w;
            return S_db_badLink;
        }
        dbCaRemoveLink(l);
        free(l->text);
        *l = parsed;
        return 0;
    }
    long status;
    if (a->field_type == DBF_STRING) {
        dbStrCopy(static_cast<char *>(a->pfield), a->pfldDes->size, t.c_str());
        return 0;
    }
    // This comes before the bracket test, so "[1,2]" given to a character array is stored as those
    // five characters and a NUL.
    if (isCharArray(a)) {
        long n = std::min<long>(static_cast<long>(t.size()) + 1, a->no_elements);
        memcpy(a->pfield, t.c_str(), static_cast<size_t>(n));
        static_cast<char *>(a->pfield)[n - 1] = 0;
        if (a->precord->rset->put_array_info)
            a->precord->rset->put_array_info(a, n);
        return 0;
    }
    if (a->no_elements > 1 && !t.empty() && t[0] == '[') {
        std::vector<double> v;
        const char *p = t.c_str() + 1;
        while (*p) {
            while (*p == ' ' || *p == ',' || *p == '\t')
                p++;
            if (*p == ']' || !*p)
                break;
            char *end;
            double d = strtod(p, &end);
            if (end == p)
                break;
            v.push_back(d);
            p = end;
        }
        status = v.empty() ? 0 : dbPutRaw(a, DBR_DOUBLE, v.data(), static_cast<long>(v.size()));
    } else {
        // The text goes to writeElem whole, not through a MAX_STRING_SIZE buffer.
        dbElem e;
        e.text = true;
        e.s = t;
        status = writeElem(a, 0, e);
    }
    if (status && why)
        *why = putError.empty() ? "bad value" : putError;
    return status;
}

// Fills an array from separate texts, converting each on its own, so "0x10" works and large 64 bit
// integers stay exact, which they would not as doubles. Texts beyond the field's size are dropped.
// A bad one ends the work with the earlier elements already stored and the count not updated.
long dbPutStaticElements(dbAddr *a, const std::vector<std::string> &elements, std::string *why)
{
    putError.clear();
    long n = std::min<long>(static_cast<long>(elements.size()), a->no_elements);
    for (long i = 0; i < n; i++) {
        dbElem e;
        e.text = true;
        e.s = elements[static_cast<size_t>(i)];
        long status = writeElem(a, i, e);
        if (status) {
            if (why)
                *why = putError.empty() ? "bad value" : putError;
            return status;
        }
    }
    if (a->special == SPC_DBADDR && a->precord->rset->put_array_info)
        a->precord->rset->put_array_info(a, n);
    return 0;
}
