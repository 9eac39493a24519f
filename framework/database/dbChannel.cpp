// Channels: the fields of records a server serves, their native types, reads with time stamp and
// alarm, display data, puts converted as the platform converts, and subscriptions.
#include "dbChannel.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "dbRecordsPvt.h"

// Gives a server typed access to record fields by name. dbChannelCreate resolves "record.FIELD"
// once into this handle, fixing the field number, native type and maximum element count, and the
// other calls work from it. Reads pass through dbFieldViewPvt, while puts convert the caller's
// buffer element and then go either to the port (VAL) or into the record's settings. The record's
// lock protects reads, configuration puts and the subscriber list. The handle only points at the
// record, and subscriptions copy what they need, so they do not depend on the handle after being
// created.
struct dbChannel {
    dbRecord *rec;
    int field;
    std::string name;
    std::string fieldName;
    dbfType type;
    long elements;
};

namespace {

// ---------------------------------------------------------------------------------------------
// Served fields: one row each. Who has the field is decided by hasField below.

struct dbServedDef {
    // The row position is the field number: dbChannelCreate stores the index it finds, and other
    // functions read servedFields[field]. Rows must therefore follow the order of dbServedField.
    // The assertion below the table catches a wrong count, not two swapped rows.
    const char *name;
    dbServedField id;
    int asl;
    bool writable; /* for the records that have it (VAL: outputs only) */
};

const dbServedDef servedFields[] = {
    {"VAL", dbfVAL, 0, true},     {"DESC", dbfDESC, 1, true},   {"EGU", dbfEGU, 1, true},
    {"PREC", dbfPREC, 1, true},   {"HOPR", dbfHOPR, 1, true},   {"LOPR", dbfLOPR, 1, true},
    {"DRVH", dbfDRVH, 1, true},   {"DRVL", dbfDRVL, 1, true},   {"HIHI", dbfHIHI, 1, true},
    {"HIGH", dbfHIGH, 1, true},   {"LOW", dbfLOW, 1, true},     {"LOLO", dbfLOLO, 1, true},
    {"HHSV", dbfHHSV, 1, true},   {"HSV", dbfHSV, 1, true},     {"LSV", dbfLSV, 1, true},
    {"LLSV", dbfLLSV, 1, true},   {"SEVR", dbfSEVR, 1, false},  {"STAT", dbfSTAT, 1, false},
    {"NAME", dbfNAME, 1, false},  {"RTYP", dbfRTYP, 1, false},  {"SCAN", dbfSCAN, 1, false},
    {"NELM", dbfNELM, 1, false},  {"NORD", dbfNORD, 1, false},  {"FTVL", dbfFTVL, 1, false},
    {"ASG", dbfASG, 1, false},    {"PINI", dbfPINI, 1, false},  {"DTYP", dbfDTYP, 1, false},
    {"INP", dbfINP, 1, false},    {"OUT", dbfOUT, 1, false},    {"ZNAM", dbfZNAM, 1, false},
    {"ONAM", dbfONAM, 1, false},  {"UDF", dbfUDF, 1, false},
};
static_assert(sizeof servedFields / sizeof servedFields[0] == dbfNSERVED, "a row per served field");

// The index is the state number. With "ST" or "VL" appended, a prefix names the text or value
// field of that state: "TWST" is the text of state 2.
const char *const statePrefixes[dbMaxStates] = {"ZR", "ON", "TW", "TH", "FR", "FV", "SX", "SV",
                                                "EI", "NI", "TE", "EL", "TV", "TT", "FT", "FF"};

// The position is the number sent to clients for SCAN. scanMenuIndex also relies on the periods
// filling entries 3 to 9.
const char *const scanNames[] = {"Passive",   "Event",      "I/O Intr",   "10 second",
                                 "5 second",  "2 second",   "1 second",   ".5 second",
                                 ".2 second", ".1 second"};
const char *const ftvlNames[] = {"STRING", "CHAR",   "UCHAR", "SHORT", "USHORT", "LONG",
                                 "ULONG",  "INT64",  "UINT64", "FLOAT", "DOUBLE", "ENUM"};
const char *const piniNames[] = {"NO", "YES"};

// Maps the element type to its position in ftvlNames. The gap after 6 is there because INT64 and
// UINT64 hold places 7 and 8 in that list.
int ftvlMenuIndex(dbFtvl f)
{
    switch (f) {
    case dbFtvl::Char: return 1;
    case dbFtvl::UChar: return 2;
    case dbFtvl::Short: return 3;
    case dbFtvl::UShort: return 4;
    case dbFtvl::Long: return 5;
    case dbFtvl::ULong: return 6;
    case dbFtvl::Float: return 9;
    case dbFtvl::Double: return 10;
    }
    return 0;
}

int scanMenuIndex(const dbRecord *rec)
{
    switch (rec->scan) {
    case dbScan::Passive: return 0;
    case dbScan::IoIntr: return 2;
    // The record keeps a period index, not the text, so each period name is translated by
    // dbScanPeriodIndexPvt until one agrees. If none does, the result is 0, shown as Passive.
    case dbScan::Periodic:
        for (int i = 3; i < 10; i++)
            if (dbScanPeriodIndexPvt(scanNames[i]) == rec->scanPeriod)
                return i;
    }
    return 0;
}

bool isNumericRecord(const dbRecord *rec)
{
    return rec->type->kind == dbKind::Analog || rec->type->kind == dbKind::Long;
}

bool hasField(const dbRecord *rec, int field)
{
    const dbRecordType *t = rec->type;
    // State fields are numbered beyond the table and must be handled before servedFields[field] is
    // read, or the index would run past its end. They exist on multibit records only, and the
    // upper bound is the last state's value field.
    if (field >= dbfStateString)
        return t->kind == dbKind::Multibit && field < dbfStateValue + dbMaxStates;
    switch (static_cast<dbServedField>(field)) {
    case dbfNELM:
    case dbfNORD:
        return t->kind == dbKind::Array;
    case dbfSEVR:
    case dbfSTAT:
    case dbfNAME:
    case dbfRTYP:
    case dbfUDF:
        return true;
    case dbfOUT:
        return t->kind != dbKind::Array && dbTypeHasFieldPvt(t, "OUT");
    // Other fields, VAL included, depend on the record type's own definition, so a type without
    // DRVH, for example, gives no channel for it.
    default:
        return dbTypeHasFieldPvt(t, servedFields[field].name);
    }
}

bool isWritable(const dbRecord *rec, int field)
{
    if (field == dbfVAL)
        return rec->output;
    if (field >= dbfStateString)
        return false;
    return servedFields[field].writable;
}

bool isEnumField(int field)
{
    switch (field) {
    case dbfHHSV: case dbfHSV: case dbfLSV: case dbfLLSV: case dbfSEVR: case dbfSTAT:
    case dbfSCAN: case dbfFTVL: case dbfPINI:
        return true;
    default:
        return false;
    }
}

dbfType fieldType(const dbRecord *rec, int field)
{
    // VAL comes first because its type depends on the record. The state value test must precede
    // the state text test: value fields have the higher numbers and would also pass the second
    // comparison.
    if (field == dbfVAL)
        return dbNativeTypePvt(rec);
    if (field >= dbfStateValue)
        return DBF_LONG;
    if (field >= dbfStateString)
        return DBF_STRING;
    if (isEnumField(field))
        return DBF_ENUM;
    switch (static_cast<dbServedField>(field)) {
    case dbfPREC: return DBF_SHORT;
    case dbfHOPR: case dbfLOPR: case dbfDRVH: case dbfDRVL:
    case dbfHIHI: case dbfHIGH: case dbfLOW: case dbfLOLO:
        return DBF_DOUBLE;
    case dbfNELM: case dbfNORD: return DBF_LONG;
    case dbfUDF: return DBF_CHAR;
    default: return DBF_STRING;
    }
}

void copyString(char *dst, const std::string &src)
{
    // The full cell is cleared because dbChannelGet copies MAX_STRING_SIZE bytes to the caller;
    // otherwise leftovers would follow the text. Copying one byte less than the size keeps a
    // terminator even for long text.
    memset(dst, 0, MAX_STRING_SIZE);
    memcpy(dst, src.data(), std::min(src.size(), static_cast<size_t>(MAX_STRING_SIZE - 1)));
}

// ---------------------------------------------------------------------------------------------
// Values passed in: element i of a buffer of type, as text or as a number.

struct dbElement {
    bool isText = false;
    std::string text;
    double number = 0;
    long long integer = 0;
    bool isInteger = false;
};

// Numbers are kept both as a double and, for integer types, as an exact integer for printing. An
// unlisted type would give 0, but dbChannelPut turns those away beforehand through dbfTypeSize.
dbElement element(int type, const void *buffer, long i)
{
    dbElement e;
    const char *p = static_cast<const char *>(buffer);
    switch (type) {
    case DBF_STRING: {
        // Strings lie in fixed cells of MAX_STRING_SIZE bytes. strnlen limits the scan to the
        // cell, since a completely filled one may have no terminator.
        const char *s = p + i * MAX_STRING_SIZE;
        e.isText = true;
        e.text.assign(s, strnlen(s, MAX_STRING_SIZE));
        return e;
    }
    case DBF_SHORT: e.integer = reinterpret_cast<const epicsInt16 *>(p)[i]; e.isInteger = true; break;
    case DBF_ENUM: e.integer = reinterpret_cast<const epicsUInt16 *>(p)[i]; e.isInteger = true; break;
    // DBF_CHAR is read as unsigned, so the byte 0xFF becomes 255, not -1.
    case DBF_CHAR: e.integer = reinterpret_cast<const epicsUInt8 *>(p)[i]; e.isInteger = true; break;
    case DBF_LONG: e.integer = reinterpret_cast<const epicsInt32 *>(p)[i]; e.isInteger = true; break;
    case DBF_FLOAT: e.number = reinterpret_cast<const epicsFloat32 *>(p)[i]; break;
    case DBF_DOUBLE: e.number = reinterpret_cast<const epicsFloat64 *>(p)[i]; break;
    default: break;
    }
    if (e.isInteger)
        e.number = static_cast<double>(e.integer);
    return e;
}

std::string trimmed(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// A number from text: empty is 0, as the platform's conversion takes it.
bool textToNumber(const std::string &text, double &value)
{
    std::string t = trimmed(text);
    if (t.empty()) {
        value = 0;
        return true;
    }
    char *end = nullptr;
    // errno must be cleared because the conversions set it on a range error but do not reset it on
    // success. The return test then refuses out-of-range numbers, text without digits and trailing
    // characters: "0x10" gives 16, "12 V" is refused.
    errno = 0;
    bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
    value = hex ? static_cast<double>(strtoll(t.c_str(), &end, 16)) : strtod(t.c_str(), &end);
    return errno == 0 && end != t.c_str() && *end == '\0';
}

bool toNumber(const dbElement &e, double &value, std::string &why)
{
    if (!e.isText) {
        value = e.number;
        return true;
    }
    if (!textToNumber(e.text, value)) {
        why = "\"" + e.text + "\" is not a number";
        return false;
    }
    return true;
}

// Truncates toward zero and holds within [lo, hi]; NaN is refused.
bool toInteger(double v, double lo, double hi, long long &out)
{
    // NaN has to be sorted out first, as it has no integer form. Clamping happens before the cast
    // because converting a double outside the range of long long is undefined. With 32-bit limits,
    // -1.9 gives -1 and 3e9 gives 2147483647.
    if (std::isnan(v))
        return false;
    v = std::trunc(v);
    out = static_cast<long long>(std::min(std::max(v, lo), hi));
    return true;
}

std::string numberText(const dbElement &e, int type)
{
    // Seven digits for a float avoid showing its conversion noise: 0.1 stored as a float prints as
    // 0.1, where 15 digits would give 0.100000001490116.
    char buf[64];
    if (e.isInteger)
        snprintf(buf, sizeof buf, "%lld", e.integer);
    else
        snprintf(buf, sizeof buf, type == DBF_FLOAT ? "%.7g" : "%.15g", e.number);
    return buf;
}

// The VAL of a scalar output record from one element, in the form the port takes.
bool scalarValue(const dbRecord *rec, int type, const dbElement &e, dbRaw &raw, std::string &why)
{
    switch (rec->type->kind) {
    case dbKind::String:
        raw.sval = e.isText ? e.text : numberText(e, type);
        return true;
    case dbKind::Analog:
    case dbKind::Long:
        if (e.isText) {
            // Blank text is written as 0 on numeric records, matching textToNumber. State records
            // further down pass their text on as it is.
            std::string text = trimmed(e.text).empty() ? "0" : e.text;
            return dbParseValuePvt(rec, text, raw, why);
        }
        if (rec->type->kind == dbKind::Analog) {
            raw.dval = e.number;
        } else {
            long long v;
            // Numbers beyond 32 bits are held at the nearest limit instead of being refused or
            // wrapping round; just NaN is an error.
            if (!toInteger(e.number, INT32_MIN, INT32_MAX, v)) {
                why = "NaN is not an integer";
                return false;
            }
            raw.ival = static_cast<epicsInt32>(v);
        }
        // Numeric input skips dbParseValuePvt, so it is completed here. On failure why holds the
        // reason alone, and the number is put in front of it to form the message.
        if (!dbFinishValuePvt(rec, raw, why)) {
            why = numberText(e, type) + why;
            return false;
        }
        return true;
    case dbKind::Binary:
    case dbKind::Multibit:
        if (e.isText)
            return dbParseValuePvt(rec, e.text, raw, why);
        {
            // The number is clamped and then handed over as text, so numeric and text puts share
            // one set of checks. A binary record takes any nonzero number as state 1, so 7 becomes
            // "1"; a multibit record passes "7" on. An oversized number arrives as 65535, not
            // wrapped to a small state.
            long long index;
            if (!toInteger(e.number, -1, 65535, index)) {
                why = "NaN is not a state";
                return false;
            }
            // The platform's state number rules, as for text.
            return dbParseValuePvt(rec, std::to_string(rec->type->kind == dbKind::Binary && index != 0 ? 1 : index), raw, why);
        }
    case dbKind::Array:
        break;
    }
    why = "not a scalar";
    return false;
}

// ---------------------------------------------------------------------------------------------
// Configuration fields written at run time. Record lock held.

bool putConfig(dbRecord *rec, int field, int type, const dbElement &e, std::string &why)
{
    // Changes the record's settings without writing to the port. The caller holds the lock and
    // posts the property event after success.
    switch (static_cast<dbServedField>(field)) {
    case dbfDESC:
    case dbfEGU: {
        std::string text = e.isText ? e.text : numberText(e, type);
        (field == dbfDESC ? rec->desc : rec->egu) = text;
        return true;
    }
    case dbfPREC: {
        double v;
        long long p;
        if (!toNumber(e, v, why))
            return false;
        // Values outside the range are moved to its ends, so 20 is stored as 15 and -3 as 0.
        if (!toInteger(v, 0, 15, p)) {
            why = "not a precision";
            return false;
        }
        rec->prec = static_cast<int>(p);
        return true;
    }
    case dbfHHSV: case dbfHSV: case dbfLSV: case dbfLLSV: {
        // -1 means no match yet. Exact names are tried first, then a number, so "MAJOR", "2" and a
        // numeric 2 all store 2. NaN fails both comparisons and is refused.
        int sev = -1;
        if (e.isText) {
            for (int i = 0; i < ALARM_NSEV; i++)
                if (e.text == epicsAlarmSeverityString(i))
                    sev = i;
        }
        double v;
        if (sev < 0 && toNumber(e, v, why) && v >= 0 && v < ALARM_NSEV)
            sev = static_cast<int>(v);
        if (sev < 0) {
            why = "not a severity (NO_ALARM, MINOR, MAJOR, INVALID)";
            return false;
        }
        int *target = field == dbfHHSV ? &rec->limits.hhsv : field == dbfHSV ? &rec->limits.hsv
                      : field == dbfLSV ? &rec->limits.lsv : &rec->limits.llsv;
        *target = sev;
        return true;
    }
    default: {
        double v;
        if (!toNumber(e, v, why))
            return false;
        double *target = nullptr;
        switch (static_cast<dbServedField>(field)) {
        case dbfHOPR: target = &rec->hopr; break;
        case dbfLOPR: target = &rec->lopr; break;
        case dbfDRVH: target = &rec->drvh; break;
        case dbfDRVL: target = &rec->drvl; break;
        case dbfHIHI: target = &rec->limits.hihi; break;
        case dbfHIGH: target = &rec->limits.high; break;
        case dbfLOW: target = &rec->limits.low; break;
        case dbfLOLO: target = &rec->limits.lolo; break;
        default: why = "not writable"; return false;
        }
        *target = v;
        // Recomputed after each of these puts, since either limit may have changed. Drive limits
        // count when DRVH is above DRVL, so equal values switch them off. Starting from 0 and 0,
        // setting DRVL to 10 leaves them off until DRVH is raised above 10.
        rec->hasDrvLimits = rec->drvh > rec->drvl;
        return true;
    }
    }
}

void setMessage(char *message, size_t size, const std::string &text)
{
    if (message && size > 0)
        snprintf(message, size, "%s", text.c_str());
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Types

dbfType dbNativeTypePvt(const dbRecord *rec)
{
    // The DBF types have no unsigned 16- or 32-bit number, so these array elements widen to one
    // that holds their full range: 65535 needs DBF_LONG, and 4294967295 needs DBF_DOUBLE, which
    // represents it exactly.
    switch (rec->type->kind) {
    case dbKind::Analog: return DBF_DOUBLE;
    case dbKind::Long: return DBF_LONG;
    case dbKind::Binary:
    case dbKind::Multibit: return DBF_ENUM;
    case dbKind::String: return DBF_STRING;
    case dbKind::Array:
        switch (rec->ftvl) {
        case dbFtvl::Char:
        case dbFtvl::UChar: return DBF_CHAR;
        case dbFtvl::Short: return DBF_SHORT;
        case dbFtvl::UShort:
        case dbFtvl::Long: return DBF_LONG;
        case dbFtvl::ULong:
        case dbFtvl::Double: return DBF_DOUBLE;
        case dbFtvl::Float: return DBF_FLOAT;
        }
    }
    return DBF_DOUBLE;
}

extern "C" size_t dbfTypeSize(int type)
{
    // The 0 for an unknown type doubles as a validity test in dbChannelPut.
    switch (type) {
    case DBF_STRING: return MAX_STRING_SIZE;
    case DBF_SHORT: return sizeof(epicsInt16);
    case DBF_FLOAT: return sizeof(epicsFloat32);
    case DBF_ENUM: return sizeof(epicsUInt16);
    case DBF_CHAR: return sizeof(epicsUInt8);
    case DBF_LONG: return sizeof(epicsInt32);
    case DBF_DOUBLE: return sizeof(epicsFloat64);
    default: return 0;
    }
}

extern "C" const char *dbfTypeName(int type)
{
    static const char *const names[] = {"DBF_STRING", "DBF_SHORT", "DBF_FLOAT", "DBF_ENUM",
                                        "DBF_CHAR",   "DBF_LONG",  "DBF_DOUBLE"};
    return type >= 0 && type < DBF_NTYPES ? names[type] : "DBF_unknown";
}

// Returns a pointer to the field's current value in its native type. VAL points straight into the
// record, so the caller must hold the record lock for as long as it uses the result. Other fields
// are built in scratch, which must be aligned for a double and hold MAX_STRING_SIZE bytes.
const void *dbFieldViewPvt(const dbRecord *rec, int field, void *scratch, dbfType *type, long *count)
{
    *type = fieldType(rec, field);
    *count = 1;
    if (field == dbfVAL) {
        if (rec->type->kind == dbKind::Array) {
            *count = rec->nord;
            // Readers step through this storage by dbfTypeSize of the native type, so the array
            // has to be held in that type already. The count is the number of elements in use, not
            // the capacity.
            return rec->array.data();
        }
        return &rec->native;
    }
    char *s = static_cast<char *>(scratch);
    auto text = [s](const std::string &v) { copyString(s, v); return s; };
    auto dbl = [scratch](double v) { *static_cast<epicsFloat64 *>(scratch) = v; return scratch; };
    auto lng = [scratch](long v) { *static_cast<epicsInt32 *>(scratch) = static_cast<epicsInt32>(v); return scratch; };
    auto enm = [scratch](int v) { *static_cast<epicsUInt16 *>(scratch) = static_cast<epicsUInt16>(v); return scratch; };
    // Value fields are tested before text fields, as in fieldType, because they have the higher
    // numbers.
    if (field >= dbfStateValue)
        return lng(static_cast<long>(rec->stateValues[field - dbfStateValue]));
    if (field >= dbfStateString)
        return text(rec->states[field - dbfStateString]);
    switch (static_cast<dbServedField>(field)) {
    case dbfDESC: return text(rec->desc);
    case dbfEGU: return text(rec->egu);
    case dbfPREC: *static_cast<epicsInt16 *>(scratch) = static_cast<epicsInt16>(rec->prec); return scratch;
    case dbfHOPR: return dbl(rec->hopr);
    case dbfLOPR: return dbl(rec->lopr);
    case dbfDRVH: return dbl(rec->drvh);
    case dbfDRVL: return dbl(rec->drvl);
    case dbfHIHI: return dbl(rec->limits.hihi);
    case dbfHIGH: return dbl(rec->limits.high);
    case dbfLOW: return dbl(rec->limits.low);
    case dbfLOLO: return dbl(rec->limits.lolo);
    case dbfHHSV: return enm(rec->limits.hhsv);
    case dbfHSV: return enm(rec->limits.hsv);
    case dbfLSV: return enm(rec->limits.lsv);
    case dbfLLSV: return enm(rec->limits.llsv);
    case dbfSEVR: return enm(rec->sevr);
    case dbfSTAT: return enm(rec->stat);
    case dbfNAME: return text(rec->name);
    case dbfRTYP: return text(rec->type->name);
    case dbfSCAN: return enm(scanMenuIndex(rec));
    case dbfNELM: return lng(rec->nelm);
    case dbfNORD: return lng(rec->nord);
    case dbfFTVL: return enm(ftvlMenuIndex(rec->ftvl));
    case dbfASG: return text(rec->asg);
    case dbfPINI: return enm(rec->pini ? 1 : 0);
    case dbfDTYP: return text(rec->dtypName);
    case dbfINP:
    case dbfOUT: return text(rec->link);
    case dbfZNAM: return text(rec->states[0]);
    case dbfONAM: return text(rec->states[1]);
    case dbfUDF: *static_cast<epicsUInt8 *>(scratch) = rec->udf ? 1 : 0; return scratch;
    default: break;
    }
    *count = 0;
    // Reached for a field number without a case above; count 0 tells the caller that scratch holds
    // nothing.
    return scratch;
}

// ---------------------------------------------------------------------------------------------
// Finding

extern "C" dbChannel *dbChannelCreate(const char *name)
{
    if (!name || !*name)
        return nullptr;
    std::string full(name);
    std::string recordName = full, fieldName = "VAL";
    // The complete name is tried as a record first, so a record whose own name contains a dot is
    // found and its VAL is used. Otherwise the last dot separates the field: "a.b.HIGH" means HIGH
    // of record "a.b".
    dbRecord *rec = dbFindRecordPvt(full.c_str());
    if (!rec) {
        size_t dot = full.rfind('.');
        if (dot == std::string::npos || dot == 0)
            return nullptr;
        recordName = full.substr(0, dot);
        fieldName = full.substr(dot + 1);
        rec = dbFindRecordPvt(recordName.c_str());
        if (!rec)
            return nullptr;
    }
    int field = -1;
    for (int i = 0; i < dbfNSERVED; i++)
        if (fieldName == servedFields[i].name)
            field = i;
    // Served names take precedence, which keeps four-letter ones such as ONAM from being read as
    // state fields. "ONST" matches prefix 1 and becomes dbfStateString + 1; "TWVL" becomes
    // dbfStateValue + 2.
    if (field < 0 && fieldName.size() == 4) {
        for (int s = 0; s < dbMaxStates; s++) {
            if (fieldName.compare(0, 2, statePrefixes[s]) != 0)
                continue;
            if (fieldName.compare(2, 2, "ST") == 0)
                field = dbfStateString + s;
            else if (fieldName.compare(2, 2, "VL") == 0)
                field = dbfStateValue + s;
        }
    }
    // A known field that this record type lacks is treated like an unknown one.
    if (field < 0 || !hasField(rec, field))
        return nullptr;
    dbChannel *chan = new dbChannel;
    chan->rec = rec;
    chan->field = field;
    chan->name = full;
    chan->fieldName = fieldName;
    chan->type = fieldType(rec, field);
    // The capacity of the array, not its present length; dbChannelGet reports the current count in
    // its state.
    chan->elements = field == dbfVAL && rec->type->kind == dbKind::Array ? rec->nelm : 1;
    return chan;
}

extern "C" void dbChannelDelete(dbChannel *chan) { delete chan; }

extern "C" long dbForEachRecord(dbRecordFunc fn, void *user)
{
    // The count is returned even when fn is NULL, so the call can be used for counting alone.
    std::vector<dbRecord *> all = dbAllRecordsPvt();
    if (fn)
        for (dbRecord *rec : all)
            fn(user, rec->name.c_str(), rec->type->name);
    return static_cast<long>(all.size());
}

extern "C" const char *dbChannelName(const dbChannel *chan) { return chan ? chan->name.c_str() : ""; }
extern "C" const char *dbChannelRecordName(const dbChannel *chan)
{
    return chan ? chan->rec->name.c_str() : "";
}
extern "C" const char *dbChannelFieldName(const dbChannel *chan)
{
    return chan ? chan->fieldName.c_str() : "";
}
extern "C" const char *dbChannelRecordType(const dbChannel *chan)
{
    return chan ? chan->rec->type->name : "";
}
extern "C" dbfType dbChannelType(const dbChannel *chan) { return chan ? chan->type : DBF_STRING; }
extern "C" long dbChannelElements(const dbChannel *chan) { return chan ? chan->elements : 0; }
extern "C" const char *dbChannelAsg(const dbChannel *chan)
{
    if (!chan)
        return "DEFAULT";
    // An unset group is reported as DEFAULT, the group asRights falls back to. The returned text
    // belongs to the record and is not the caller's to free.
    return chan->rec->asg.empty() ? "DEFAULT" : chan->rec->asg.c_str();
}
extern "C" int dbChannelAsl(const dbChannel *chan)
{
    if (!chan)
        return 1;
    // State fields have no row in the table, so they get level 1 here, like the configuration
    // fields.
    return chan->field < dbfNSERVED ? servedFields[chan->field].asl : 1;
}
extern "C" int dbChannelWritable(const dbChannel *chan)
{
    return chan && isWritable(chan->rec, chan->field) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// Reading

extern "C" long dbChannelGet(dbChannel *chan, void *buffer, long capacity, dbChannelState *state)
{
    if (!chan || !state)
        return -1;
    dbRecord *rec = chan->rec;
    // Held from processing to the last copy, so value, time stamp and alarm in one reply belong
    // together.
    std::lock_guard<std::mutex> guard(rec->lock);
    // A passive record is not scanned, so reading its VAL processes it first to get a current
    // value. Records with another scan, and fields other than VAL, return what is stored.
    if (chan->field == dbfVAL && rec->scan == dbScan::Passive && rec->usable)
        dbProcessReadPvt(rec);
    dbNative scratch;
    dbfType type;
    long count = 0;
    const void *value = dbFieldViewPvt(rec, chan->field, &scratch, &type, &count);
    state->time = rec->time;
    state->status = rec->stat;
    state->severity = rec->sevr;
    state->count = count;
    // Without a buffer the call still fills in state, which lets a caller learn the time, alarm
    // and element count before allocating memory.
    if (!buffer || capacity <= 0)
        return 0;
    size_t size = dbfTypeSize(type);
    // The unused part of the buffer is zeroed so no stale bytes remain. With 4 doubles in the
    // record and room for 10, 32 bytes are copied, 48 are cleared and 4 is returned.
    long n = std::min(count, capacity);
    memcpy(buffer, value, static_cast<size_t>(n) * size);
    if (n < capacity)
        memset(static_cast<char *>(buffer) + static_cast<size_t>(n) * size, 0,
               static_cast<size_t>(capacity - n) * size);
    return n;
}

extern "C" const char *dbChannelEnumString(const dbChannel *chan, unsigned index)
{
    // Takes no lock, because dbChannelGetMeta calls it with the record lock held and the mutex is
    // not recursive. For VAL the text belongs to the record; the other choices come from fixed
    // tables.
    if (!chan || chan->type != DBF_ENUM)
        return nullptr;
    const dbRecord *rec = chan->rec;
    switch (chan->field) {
    case dbfVAL:
        if (rec->type->kind == dbKind::Binary)
            return index < 2 ? rec->states[index].c_str() : "Illegal Value";
        return index < static_cast<unsigned>(dbMaxStates) ? rec->states[index].c_str() : "Illegal Value";
    case dbfHHSV: case dbfHSV: case dbfLSV: case dbfLLSV: case dbfSEVR:
        // NULL past the end of a menu is what stops the counting loop in dbChannelGetMeta. VAL
        // answers "Illegal Value" instead, so its states are counted separately there.
        return index < ALARM_NSEV ? epicsAlarmSeverityString(static_cast<int>(index)) : nullptr;
    case dbfSTAT:
        return index < ALARM_NSTATUS ? epicsAlarmConditionString(static_cast<int>(index)) : nullptr;
    case dbfSCAN:
        return index < sizeof scanNames / sizeof scanNames[0] ? scanNames[index] : nullptr;
    case dbfFTVL:
        return index < sizeof ftvlNames / sizeof ftvlNames[0] ? ftvlNames[index] : nullptr;
    case dbfPINI:
        return index < 2 ? piniNames[index] : nullptr;
    default:
        return nullptr;
    }
}

extern "C" long dbChannelGetMeta(dbChannel *chan, dbChannelMeta *meta)
{
    if (!chan || !meta)
        return -1;
    memset(meta, 0, sizeof *meta);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Starting from NaN distinguishes an alarm limit that is not in use from one set to 0.
    meta->upperAlarm = meta->upperWarning = meta->lowerWarning = meta->lowerAlarm = nan;
    dbRecord *rec = chan->rec;
    std::lock_guard<std::mutex> guard(rec->lock);
    if (chan->type == DBF_ENUM) {
        int n = 0;
        if (chan->field == dbfVAL && rec->type->kind == dbKind::Binary) {
            // A binary record offers both states as soon as either has a name, or none at all.
            n = rec->states[0].empty() && rec->states[1].empty() ? 0 : 2;
        } else if (chan->field == dbfVAL) {
            // The count reaches the highest named state, so indexes keep their meaning: names for
            // states 0 and 3 give 4 entries, with empty text for 1 and 2.
            for (int s = 0; s < dbMaxStates; s++)
                if (!rec->states[s].empty())
                    n = s + 1;
        } else {
            while (n < MAX_ENUM_STATES && dbChannelEnumString(chan, static_cast<unsigned>(n)))
                n++;
        }
        meta->numStates = static_cast<epicsInt16>(n);
        for (int s = 0; s < n; s++) {
            const char *text = dbChannelEnumString(chan, static_cast<unsigned>(s));
            snprintf(meta->states[s], MAX_ENUM_STRING_SIZE, "%s", text ? text : "");
        }
        return 0;
    }
    // The value and the fields in its units carry the record's display data.
    bool inUnits = chan->field == dbfVAL || (chan->type == DBF_DOUBLE && chan->field < dbfNSERVED &&
                                             chan->field != dbfNELM);
    // Fields outside the record's units, such as DESC or PREC, keep the zeros and NaNs set above.
    if (!inUnits || rec->type->kind == dbKind::String)
        return 0;
    snprintf(meta->units, MAX_UNITS_SIZE, "%s", rec->egu.c_str());
    meta->precision = static_cast<epicsInt16>(rec->prec);
    meta->upperDisp = rec->hopr;
    meta->lowerDisp = rec->lopr;
    // Control limits are the drive limits for outputs that have them; elsewhere the display range
    // stands in.
    if (rec->output && dbTypeHasFieldPvt(rec->type, "DRVH")) {
        meta->upperCtrl = rec->drvh;
        meta->lowerCtrl = rec->drvl;
    } else {
        meta->upperCtrl = rec->hopr;
        meta->lowerCtrl = rec->lopr;
    }
    // A limit is reported only if its severity is nonzero. With HIHI at 90 and HHSV at NO_ALARM,
    // upperAlarm stays NaN.
    if (isNumericRecord(rec)) {
        const dbAlarmLimits &l = rec->limits;
        if (l.hhsv) meta->upperAlarm = l.hihi;
        if (l.hsv) meta->upperWarning = l.high;
        if (l.lsv) meta->lowerWarning = l.low;
        if (l.llsv) meta->lowerAlarm = l.lolo;
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Writing

extern "C" dbPutStatus dbChannelPut(dbChannel *chan, int type, const void *buffer, long count,
                                    char *message, size_t messageSize)
{
    // Cleared at the start so a successful put leaves no old text in the caller's buffer.
    setMessage(message, messageSize, "");
    if (!chan || !buffer || dbfTypeSize(type) == 0 || count < 1) {
        setMessage(message, messageSize, "bad arguments");
        return dbPutBadArgs;
    }
    dbRecord *rec = chan->rec;
    if (!isWritable(rec, chan->field)) {
        setMessage(message, messageSize,
                   chan->field == dbfVAL ? std::string("a ") + rec->type->name + " record is an input"
                                         : chan->fieldName + " is not writable");
        return dbPutReadOnly;
    }
    std::string why;
    if (chan->field != dbfVAL) {
        // The change and its event share one lock, so no other put to the record can slip between
        // them. Just the first element is used. The record need not be usable for this, since the
        // port is not involved.
        std::lock_guard<std::mutex> guard(rec->lock);
        if (!putConfig(rec, chan->field, type, element(type, buffer, 0), why)) {
            setMessage(message, messageSize, chan->name + ": " + why);
            return dbPutBadValue;
        }
        dbPostPvt(rec, DBE_PROPERTY, dbFieldBit(static_cast<dbServedField>(chan->field)));
        return dbPutOk;
    }
    if (!rec->usable) {
        setMessage(message, messageSize, "record is unusable: " + rec->problem);
        return dbPutRefused;
    }
    if (rec->type->kind == dbKind::Array)
        return dbPutArrayPvt(rec, type, buffer, count, message, messageSize);
    dbRaw raw;
    // Conversion is finished before the lock is taken, so a bad value never reaches the driver. As
    // with configuration fields, elements after the first are ignored.
    if (!scalarValue(rec, type, element(type, buffer, 0), raw, why)) {
        setMessage(message, messageSize, why);
        return dbPutBadValue;
    }
    std::lock_guard<std::mutex> guard(rec->lock);
    if (dbProcessWritePvt(rec, raw, why) != asynSuccess) {
        setMessage(message, messageSize, "write of " + dbFormatValuePvt(rec, raw, true) + " refused: " + why);
        return dbPutRefused;
    }
    return dbPutOk;
}

// ---------------------------------------------------------------------------------------------
// Subscribing

extern "C" dbSubscription *dbChannelSubscribe(dbChannel *chan, unsigned mask,
                                              dbChannelCallback callback, void *user)
{
    if (!chan || !callback || !mask)
        return nullptr;
    // Copies the record and field from the channel, not the channel pointer, so deleting the
    // channel leaves the subscription working until dbChannelUnsubscribe. No first event is sent
    // from here.
    dbSubscription *sub = new dbSubscription{chan->rec, chan->field, mask, callback, user};
    std::lock_guard<std::mutex> guard(chan->rec->lock);
    chan->rec->subs.push_back(sub);
    return sub;
}

extern "C" void dbChannelUnsubscribe(dbSubscription *sub)
{
    if (!sub)
        return;
    {
        // The entry leaves the list under the lock and is freed after the lock is released. By
        // then nobody searching the list under that lock can find it. The caller must not use or
        // unsubscribe the pointer again.
        std::lock_guard<std::mutex> guard(sub->rec->lock);
        std::vector<dbSubscription *> &subs = sub->rec->subs;
        subs.erase(std::remove(subs.begin(), subs.end(), sub), subs.end());
    }
    delete sub;
}
