// DBR layouts and conversions. Everything on the wire is big-endian; every byte a layout does not
// name (padding, unused slots) stays zero because the caller hands in zeroed memory.
#include "caDbr.h"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <type_traits>

#include "caMessage.h"

namespace ca {

namespace {

// dbr_size of the 35 structured types, by class and value type.
const uint16_t structSize[5][7] = {
    /* plain */ {40, 2, 4, 2, 1, 4, 8},
    /* STS   */ {44, 6, 8, 6, 6, 8, 16},
    /* TIME  */ {52, 16, 16, 16, 16, 16, 24},
    /* GR    */ {44, 26, 44, 424, 20, 40, 72},
    /* CTRL  */ {44, 30, 52, 424, 22, 48, 88},
};

// Bytes of one element, in the column order of structSize. Each structSize entry already counts
// one element at its very end, so subtracting this size gives the offset of the value.
const uint8_t elemSize[7] = {40, 2, 4, 2, 1, 4, 8};

// Where the limits of the GR and CTRL types start, by value type (0: the type has none).
const uint8_t limitsAt[7] = {0, 12, 16, 0, 12, 12, 16};

// The bits pass through an integer of the same width so put32 can order the bytes; memcpy copies
// them without breaking the aliasing rules.
void putFloat(uint8_t *p, float v)
{
    uint32_t u;
    memcpy(&u, &v, 4);
    put32(p, u);
}

void putDouble(uint8_t *p, double v)
{
    uint64_t u;
    memcpy(&u, &v, 8);
    put32(p, static_cast<uint32_t>(u >> 32));
    put32(p + 4, static_cast<uint32_t>(u));
}

float getFloat(const uint8_t *p)
{
    uint32_t u = get32(p);
    float v;
    memcpy(&v, &u, 4);
    return v;
}

double getDouble(const uint8_t *p)
{
    uint64_t u = (static_cast<uint64_t>(get32(p)) << 32) | get32(p + 4);
    double v;
    memcpy(&v, &u, 8);
    return v;
}

// Saturating conversion: NaN to 0, out of range to the nearest limit, fractions truncated.
template <class D, class S> D saturate(S v)
{
    // Floating targets are not limited: NaN and infinity pass through unchanged.
    if constexpr (std::is_floating_point<D>::value) {
        return static_cast<D>(v);
    } else if constexpr (std::is_floating_point<S>::value) {
        // NaN has to be caught first, since both range tests below are false for it and the cast
        // would then be undefined.
        if (v != v)
            return 0;
        // The range is tested before the cast because converting an out-of-range floating value to
        // an integer is undefined. For int16, 40000.0 gives 32767, while -1.7 passes both tests
        // and is cut to -1.
        if (v <= static_cast<S>(std::numeric_limits<D>::min()))
            return std::numeric_limits<D>::min();
        if (v >= static_cast<S>(std::numeric_limits<D>::max()))
            return std::numeric_limits<D>::max();
        return static_cast<D>(v);
    } else if constexpr (std::is_signed<S>::value) {
        if (static_cast<int64_t>(v) < static_cast<int64_t>(std::numeric_limits<D>::min()))
            return std::numeric_limits<D>::min();
        // The test for v > 0 keeps negative values out of the unsigned comparison: -5 would turn
        // into a huge number there and come out as the upper limit.
        if (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<D>::max()))
            return std::numeric_limits<D>::max();
        return static_cast<D>(v);
    } else {
        if (static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<D>::max()))
            return std::numeric_limits<D>::max();
        return static_cast<D>(v);
    }
}

// Copies at most slot - 1 bytes and writes no terminator: the NUL is the zero already in dest. A
// longer text is cut, to 39 characters in a 40-byte slot.
void putString(uint8_t *p, const std::string &s, size_t slot)
{
    memcpy(p, s.data(), std::min(s.size(), slot - 1));
}

std::string integerText(long long v)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%lld", v);
    return buf;
}

// Blank text counts as 0. Otherwise the whole text between the outer spaces must be one number,
// and out is overwritten even when the result is false.
bool parseNumber(const std::string &text, double &out)
{
    size_t b = 0, e = text.size();
    while (b < e && isspace(static_cast<unsigned char>(text[b])))
        b++;
    while (e > b && isspace(static_cast<unsigned char>(text[e - 1])))
        e--;
    if (b == e) {
        out = 0;
        return true;
    }
    std::string t = text.substr(b, e - b);
    char *end = nullptr;
    errno = 0;
    // Hexadecimal integers as the platform takes them; strtod alone would also read hex floats.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
        unsigned long long u = strtoull(t.c_str(), &end, 16);
        out = static_cast<double>(u);
    } else {
        out = strtod(t.c_str(), &end);
    }
    // The end pointer must have reached the terminator, so "12abc" fails at the 'a'. errno is set
    // when the number is out of range, which fails too.
    return errno == 0 && end && *end == '\0';
}

// Writes elements [0, m) of src (numbers of type S) as value type vt at dst.
template <class S>
uint32_t encodeNumbers(const S *src, uint32_t m, DbrValue vt, const Reading &r, uint8_t *dst)
{
    // Precision matters only for floating values shown as strings. Without metadata it is 0, so
    // 3.7 is sent as "4".
    int prec = r.meta ? r.meta->precision : 0;
    switch (vt) {
    case valString:
        for (uint32_t i = 0; i < m; i++) {
            std::string s;
            if constexpr (std::is_floating_point<S>::value)
                s = formatDouble(src[i], prec);
            else
                s = integerText(static_cast<long long>(src[i]));
            putString(dst + i * maxStringSize, s, maxStringSize);
        }
        break;
    // Limited as a signed number first, then cast only to pass its bits on: -1 goes out as 0xffff.
    case valShort:
        for (uint32_t i = 0; i < m; i++)
            put16(dst + 2 * i, static_cast<uint16_t>(saturate<int16_t>(src[i])));
        break;
    case valEnum:
        for (uint32_t i = 0; i < m; i++)
            put16(dst + 2 * i, saturate<uint16_t>(src[i]));
        break;
    // CHAR is unsigned here, so -1 becomes 0 and 300 becomes 255. Int8 channels do not come this
    // way for CHAR: encodeValue copies their bytes.
    case valChar:
        for (uint32_t i = 0; i < m; i++)
            dst[i] = saturate<uint8_t>(src[i]);
        break;
    case valLong:
        for (uint32_t i = 0; i < m; i++)
            put32(dst + 4 * i, static_cast<uint32_t>(saturate<int32_t>(src[i])));
        break;
    case valFloat:
        for (uint32_t i = 0; i < m; i++)
            putFloat(dst + 4 * i, saturate<float>(src[i]));
        break;
    case valDouble:
        for (uint32_t i = 0; i < m; i++)
            putDouble(dst + 8 * i, saturate<double>(src[i]));
        break;
    }
    return ECA_NORMAL;
}

// The value part: n elements at dst, the first m from the reading.
uint32_t encodeValue(const Reading &r, DbrValue vt, uint32_t n, uint8_t *dst)
{
    // A client may ask for more elements than the reading has; those past m are not touched and
    // stay zero.
    uint32_t m = std::min(n, r.count);
    const void *e = r.elements();
    switch (r.type) {
    case Elem::String:
        // The reading may hold fewer strings than count says, and indexing must stay within the
        // vector.
        m = std::min<uint32_t>(m, static_cast<uint32_t>(r.strings.size()));
        if (vt == valString) {
            for (uint32_t i = 0; i < m; i++)
                putString(dst + i * maxStringSize, r.strings[i], maxStringSize);
            return ECA_NORMAL;
        } else {
            // All strings are parsed before the first number is written, so one that does not
            // parse fails the whole request with no value bytes written. The numbers then take the
            // same path as a Float64 reading.
            std::vector<double> nums(m);
            for (uint32_t i = 0; i < m; i++)
                if (!parseNumber(r.strings[i], nums[i]))
                    return ECA_GETFAIL;
            return encodeNumbers(nums.data(), m, vt, r, dst);
        }
    case Elem::Enum:
        if (vt == valString) {
            // The database's own text when it gave one, else the state string, else the number.
            const uint16_t *idx = static_cast<const uint16_t *>(e);
            for (uint32_t i = 0; i < m; i++) {
                const std::string *state = nullptr;
                // The index is checked against the states before use. With states "Off" and "On",
                // index 1 gives "On" and index 2 falls through to the text "2".
                if (i < r.strings.size())
                    state = &r.strings[i];
                else if (r.meta && idx[i] < r.meta->states.size() && !r.meta->states[idx[i]].empty())
                    state = &r.meta->states[idx[i]];
                putString(dst + i * maxStringSize, state ? *state : integerText(idx[i]), maxStringSize);
            }
            return ECA_NORMAL;
        }
        // For other types an enum is its state index, converted like any unsigned 16-bit number.
        return encodeNumbers(static_cast<const uint16_t *>(e), m, vt, r, dst);
    case Elem::Int8:
        // Signed bytes keep their bits as CHAR, as the platform's byte arrays do.
        if (vt == valChar) {
            memcpy(dst, e, m);
            return ECA_NORMAL;
        }
        return encodeNumbers(static_cast<const int8_t *>(e), m, vt, r, dst);
    case Elem::UInt8:
        if (vt == valChar) {
            memcpy(dst, e, m);
            return ECA_NORMAL;
        }
        return encodeNumbers(static_cast<const uint8_t *>(e), m, vt, r, dst);
    case Elem::Int16:
        return encodeNumbers(static_cast<const int16_t *>(e), m, vt, r, dst);
    case Elem::UInt16:
        return encodeNumbers(static_cast<const uint16_t *>(e), m, vt, r, dst);
    case Elem::Int32:
        return encodeNumbers(static_cast<const int32_t *>(e), m, vt, r, dst);
    case Elem::UInt32:
        return encodeNumbers(static_cast<const uint32_t *>(e), m, vt, r, dst);
    case Elem::Int64:
        return encodeNumbers(static_cast<const int64_t *>(e), m, vt, r, dst);
    case Elem::UInt64:
        return encodeNumbers(static_cast<const uint64_t *>(e), m, vt, r, dst);
    case Elem::Float32:
        return encodeNumbers(static_cast<const float *>(e), m, vt, r, dst);
    case Elem::Float64:
        return encodeNumbers(static_cast<const double *>(e), m, vt, r, dst);
    }
    // Reached only when type holds none of the Elem values.
    return ECA_GETFAIL;
}

// Alarm limits that are not set are NaN in Meta. They reach float and double clients as NaN, but
// integer clients as 0, since saturate turns NaN into 0.
void putLimit(uint8_t *p, DbrValue vt, double v)
{
    switch (vt) {
    case valShort:
        put16(p, static_cast<uint16_t>(saturate<int16_t>(v)));
        break;
    case valChar:
        *p = saturate<uint8_t>(v);
        break;
    case valLong:
        put32(p, static_cast<uint32_t>(saturate<int32_t>(v)));
        break;
    case valFloat:
        putFloat(p, static_cast<float>(v));
        break;
    case valDouble:
        putDouble(p, v);
        break;
    default:
        break;
    }
}

// Units, precision, limits and state strings of the GR and CTRL types.
void encodeGraphic(const Meta &m, DbrValue vt, bool ctrl, uint8_t *dst)
{
    // The string forms have no room for units or limits: their 44 bytes are status, severity and
    // the 40-byte string.
    if (vt == valString)
        return;
    // The enum form is the same for GR and CTRL: the number of states at 4, then 16 slots of 26
    // bytes from 6. They end at 422, which is where the value starts (424 - 2).
    if (vt == valEnum) {
        size_t nstr = std::min<size_t>(m.states.size(), maxEnumStates);
        put16(dst + 4, static_cast<uint16_t>(nstr));
        for (size_t i = 0; i < nstr; i++)
            putString(dst + 6 + i * maxEnumStringSize, m.states[i], maxEnumStringSize);
        return;
    }
    bool floating = vt == valFloat || vt == valDouble;
    // Only floating types carry a precision. It takes two bytes at 4 and two of padding, which
    // moves the units from 4 to 8.
    if (floating)
        put16(dst + 4, static_cast<uint16_t>(m.precision));
    putString(dst + (floating ? 8 : 4), m.units, maxUnitsSize);
    // The order is that of the wire. The control limits come last so that GR can stop after six
    // and CTRL go on to eight.
    const double limits[8] = {m.upperDisp,    m.lowerDisp,  m.upperAlarm, m.upperWarning,
                              m.lowerWarning, m.lowerAlarm, m.upperCtrl,  m.lowerCtrl};
    // For a CTRL double the eight limits run from 16 to 80, and the value follows at 88 - 8 = 80.
    // For a GR short, six limits run from 12 to 24, and the value is at 26 - 2 = 24.
    uint8_t *at = dst + limitsAt[vt];
    for (int i = 0; i < (ctrl ? 8 : 6); i++)
        putLimit(at + i * elemSize[vt], vt, limits[i]);
}

} // namespace

// Picks a type that holds the element's full range where DBR has one. An unsigned 16-bit value
// goes as LONG because SHORT would stop it at 32767.
DbrValue nativeValueType(Elem e)
{
    switch (e) {
    case Elem::String:
        return valString;
    case Elem::Int8:
    case Elem::UInt8:
        return valChar;
    case Elem::Int16:
        return valShort;
    case Elem::UInt16:
    case Elem::Int32:
        return valLong;
    case Elem::Float32:
        return valFloat;
    case Elem::Enum:
        return valEnum;
    // DBR has no unsigned 32-bit or any 64-bit integer. A double holds each UInt32 exactly, but
    // 64-bit values beyond 2^53 are rounded.
    case Elem::UInt32:
    case Elem::Int64:
    case Elem::UInt64:
    case Elem::Float64:
        return valDouble;
    }
    return valDouble;
}

// The check keeps a value past the last type from indexing outside the table.
uint32_t valueSize(DbrValue v) { return v <= valDouble ? elemSize[v] : 0; }

bool Reading::number(uint32_t i, double &out) const
{
    // Past the end nothing is read and out keeps its old value.
    if (i >= count)
        return false;
    const void *e = elements();
    switch (type) {
    case Elem::String:
        return i < strings.size() && parseNumber(strings[i], out);
    case Elem::Int8: out = static_cast<const int8_t *>(e)[i]; return true;
    case Elem::UInt8: out = static_cast<const uint8_t *>(e)[i]; return true;
    case Elem::Int16: out = static_cast<const int16_t *>(e)[i]; return true;
    // An enum gives its state index, even when the reading also brings text in strings.
    case Elem::UInt16:
    case Elem::Enum: out = static_cast<const uint16_t *>(e)[i]; return true;
    case Elem::Int32: out = static_cast<const int32_t *>(e)[i]; return true;
    case Elem::UInt32: out = static_cast<const uint32_t *>(e)[i]; return true;
    case Elem::Int64: out = static_cast<double>(static_cast<const int64_t *>(e)[i]); return true;
    case Elem::UInt64: out = static_cast<double>(static_cast<const uint64_t *>(e)[i]); return true;
    case Elem::Float32: out = static_cast<const float *>(e)[i]; return true;
    case Elem::Float64: out = static_cast<const double *>(e)[i]; return true;
    }
    return false;
}

uint32_t dbrSize(uint16_t type, uint32_t n)
{
    // The structure's size already includes the first element, so only the others are added: TIME
    // double with 3 elements is 24 + 2 * 8 = 40. For n = 0 the subtraction would wrap, hence the
    // test.
    uint64_t extra = n > 1 ? n - 1 : 0;
    // 64 bits are needed, as n can be any 32-bit count and is multiplied by up to 40.
    uint64_t size;
    if (type < 35)
        size = structSize[type / 7][type % 7] + extra * elemSize[type % 7];
    else if (type == dbrPutAckt || type == dbrPutAcks)
        size = 2 + extra * 2;
    else if (type == dbrStsackString)
        size = 48 + extra * maxStringSize;
    else if (type == dbrClassName)
        size = maxStringSize + extra * maxStringSize;
    else
        return 0;
    // Past 4 GiB no message can carry it; callers check against their limit.
    return size > 0xfffffff0u ? 0xfffffff0u : static_cast<uint32_t>(size);
}

uint32_t dbrEncode(uint16_t type, uint32_t n, const Reading &r, uint8_t *dest)
{
    // Stands in for missing metadata, so the code below need not test for it.
    static const Meta none;
    const Meta &meta = r.meta ? *r.meta : none;
    if (!dbrValid(type))
        return ECA_BADTYPE;
    if (type == dbrPutAckt || type == dbrPutAcks)
        return ECA_GETFAIL; // write-only
    if (type == dbrClassName) {
        // The name fills the first slot only, whatever n is; the other slots stay zero.
        putString(dest, meta.className, maxStringSize);
        return ECA_NORMAL;
    }
    if (type == dbrStsackString) {
        put16(dest, static_cast<uint16_t>(r.status));
        put16(dest + 2, static_cast<uint16_t>(r.severity));
        // No acknowledgement is kept: transient alarms need none, nothing is unacknowledged.
        put16(dest + 4, 0);
        put16(dest + 6, 0);
        return encodeValue(r, valString, n, dest + 8);
    }
    // Type numbers run through the seven value types class by class: 20 is 2 * 7 + 6, a double of
    // class TIME. The special types have returned above, as they do not follow this pattern.
    DbrValue vt = static_cast<DbrValue>(type % 7);
    DbrClass cls = static_cast<DbrClass>(type / 7);
    if (cls != classPlain) {
        put16(dest, static_cast<uint16_t>(r.status));
        put16(dest + 2, static_cast<uint16_t>(r.severity));
    }
    // The stamp fills bytes 4 to 11. Where the value starts later, as at 16 for a double, the gap
    // is padding.
    if (cls == classTime) {
        put32(dest + 4, r.stamp.secPastEpoch);
        put32(dest + 8, r.stamp.nsec);
    }
    if (cls == classGr || cls == classCtrl)
        encodeGraphic(meta, vt, cls == classCtrl, dest);
    // The first element ends the structure, so its offset is the size less one element: TIME
    // double 24 - 8 = 16, TIME char 16 - 1 = 15.
    return encodeValue(r, vt, n, dest + structSize[cls][vt] - elemSize[vt]);
}

std::string formatDouble(double v, int prec)
{
    // NaN and infinity get fixed spellings, because what printf writes for them varies between C
    // libraries.
    if (v != v)
        return "nan";
    if (std::isinf(v))
        return v > 0 ? "inf" : "-inf";
    if (prec < 0)
        prec = 0;
    char buf[64];
    double a = fabs(v);
    // Large values lose decimals so the text stays short: 12345678.12345 with prec 5 gives
    // "12345678.123". With prec 9 even 1.5 takes exponent form, "1.500000000e+00".
    if (a > 1e16 || prec > 8)
        snprintf(buf, sizeof buf, "%.*e", std::min(prec, 17), v);
    else
        snprintf(buf, sizeof buf, "%.*f", a > 1e7 ? std::min(prec, 3) : prec, v);
    buf[maxStringSize - 1] = '\0';
    return buf;
}

uint32_t decodeWrite(uint16_t type, uint32_t count, const uint8_t *payload, uint32_t size,
                     WriteValue &out)
{
    // Clears what an earlier decode left, since the strings below are appended.
    out = WriteValue();
    // An acknowledgement is a single 16-bit number at the start of the payload, with no structure
    // before it. Further elements are ignored.
    if (type == dbrPutAckt || type == dbrPutAcks) {
        if (count < 1 || size < 2)
            return ECA_BADCOUNT;
        out.type = valEnum;
        out.count = 1;
        out.numbers.push_back(get16(payload));
        out.ack = true;
        return ECA_NORMAL;
    }
    if (type >= 35)
        return ECA_BADTYPE;
    if (count == 0)
        return ECA_BADCOUNT;
    DbrValue vt = static_cast<DbrValue>(type % 7);
    // A structured write carries the same leading fields as a read reply. They are skipped, not
    // checked: for CTRL double the value starts at 80.
    uint32_t at = structSize[type / 7][vt] - elemSize[vt];
    // Must come before the subtraction below, which would wrap to a huge avail on a short payload.
    if (size < at)
        return ECA_BADCOUNT;
    const uint8_t *p = payload + at;
    uint32_t avail = size - at;
    out.type = vt;
    out.count = count;
    if (vt == valString) {
        // One string may come shorter than its slot; several fill whole slots.
        if (count == 1) {
            // With no bytes left this yields an empty string. Without a NUL the text is cut to 39
            // characters, as it would be in a full slot.
            uint32_t len = std::min(avail, maxStringSize);
            const void *nul = memchr(p, 0, len);
            size_t n = nul ? static_cast<const uint8_t *>(nul) - p : std::min(len, maxStringSize - 1);
            out.strings.emplace_back(reinterpret_cast<const char *>(p), n);
            return ECA_NORMAL;
        }
        // Multiplied in 64 bits, since a large count would wrap in 32 and pass. It also comes
        // before reserve, so the memory asked for is bounded by the bytes received.
        if (static_cast<uint64_t>(count) * maxStringSize > avail)
            return ECA_BADCOUNT;
        out.strings.reserve(count);
        for (uint32_t i = 0; i < count; i++) {
            const uint8_t *s = p + static_cast<size_t>(i) * maxStringSize;
            const void *nul = memchr(s, 0, maxStringSize);
            size_t n = nul ? static_cast<const uint8_t *>(nul) - s : maxStringSize - 1;
            out.strings.emplace_back(reinterpret_cast<const char *>(s), n);
        }
        return ECA_NORMAL;
    }
    // In 32 bits, 0x20000000 doubles would multiply to 0 and pass this test; the loop below relies
    // on it to stay inside the payload.
    if (static_cast<uint64_t>(count) * elemSize[vt] > avail)
        return ECA_BADCOUNT;
    out.numbers.resize(count);
    for (uint32_t i = 0; i < count; i++) {
        // The casts bring back the sign: the bytes ff ff are -1 as SHORT but 65535 as ENUM. CHAR
        // is read as unsigned.
        switch (vt) {
        case valShort: out.numbers[i] = static_cast<int16_t>(get16(p + 2 * i)); break;
        case valEnum: out.numbers[i] = get16(p + 2 * i); break;
        case valChar: out.numbers[i] = p[i]; break;
        case valLong: out.numbers[i] = static_cast<int32_t>(get32(p + 4 * i)); break;
        case valFloat: out.numbers[i] = getFloat(p + 4 * i); break;
        case valDouble: out.numbers[i] = getDouble(p + 8 * i); break;
        default: break;
        }
    }
    return ECA_NORMAL;
}

} // namespace ca
