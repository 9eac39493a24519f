/*
 * Holds one attribute's value and converts it between types on reading. A number sits in a union
 * whose live member is named by dataType_, and a string sits in its own member; setValue fills one
 * and resets the other. getValue picks the target type, store makes a temporary of it, and
 * fromValue reads the union member the stored type names and passes it through convertValue.
 * Strings are not converted to numbers or numbers to strings: such a request returns -1.
 */
#include "NDAttribute.h"

#include <string.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace {

// The 0 for strings and undefined matters: setValue copies this many bytes, so an attribute set as
// undefined reads nothing from the caller's pointer.
size_t sizeOfType(NDAttrDataType_t type)
{
    switch (type) {
    case NDAttrInt8: return sizeof(epicsInt8);
    case NDAttrUInt8: return sizeof(epicsUInt8);
    case NDAttrInt16: return sizeof(epicsInt16);
    case NDAttrUInt16: return sizeof(epicsUInt16);
    case NDAttrInt32: return sizeof(epicsInt32);
    case NDAttrUInt32: return sizeof(epicsUInt32);
    case NDAttrInt64: return sizeof(epicsInt64);
    case NDAttrUInt64: return sizeof(epicsUInt64);
    case NDAttrFloat32: return sizeof(epicsFloat32);
    case NDAttrFloat64: return sizeof(epicsFloat64);
    default: return 0;
    }
}

/* Converts without undefined behaviour: floating values out of the target's range are clamped,
   NaN becomes 0. */
template <class To, class From>
To convertValue(From v)
{
    if constexpr (std::is_floating_point<From>::value && std::is_integral<To>::value) {
        if (std::isnan(v)) return 0;
        if (v <= static_cast<From>(std::numeric_limits<To>::min()))
            return std::numeric_limits<To>::min();
        // The limit may round up in From: as Float32 the largest Int32, 2147483647, becomes
        // 2147483648. With >= that value is clamped too, so the plain cast below is not reached
        // with a number the target cannot hold.
        if (v >= static_cast<From>(std::numeric_limits<To>::max()))
            return std::numeric_limits<To>::max();
        return static_cast<To>(v);
    } else {
        // Integer to integer is not clamped but keeps the low bits: Int32 300 read as Int8 gives
        // 44 (300 - 256).
        return static_cast<To>(v);
    }
}

// Here type is the type stored, To the one wanted. False means v holds no number (string or
// undefined), and *out is left as it was.
template <class To>
bool fromValue(NDAttrDataType_t type, const NDAttrValue &v, To *out)
{
    switch (type) {
    case NDAttrInt8: *out = convertValue<To>(v.i8); return true;
    case NDAttrUInt8: *out = convertValue<To>(v.ui8); return true;
    case NDAttrInt16: *out = convertValue<To>(v.i16); return true;
    case NDAttrUInt16: *out = convertValue<To>(v.ui16); return true;
    case NDAttrInt32: *out = convertValue<To>(v.i32); return true;
    case NDAttrUInt32: *out = convertValue<To>(v.ui32); return true;
    case NDAttrInt64: *out = convertValue<To>(v.i64); return true;
    case NDAttrUInt64: *out = convertValue<To>(v.ui64); return true;
    case NDAttrFloat32: *out = convertValue<To>(v.f32); return true;
    case NDAttrFloat64: *out = convertValue<To>(v.f64); return true;
    default: return false;
    }
}

// Converts into a local first, so a failure leaves the caller's memory untouched, and copies by
// bytes, so pValue need not be aligned for To.
template <class To>
int store(NDAttrDataType_t type, const NDAttrValue &v, void *pValue)
{
    To out{};
    if (!fromValue<To>(type, v, &out)) return -1;
    memcpy(pValue, &out, sizeof(out));
    return 0;
}

} // namespace

NDAttribute::NDAttribute(const char *name, const char *description, NDAttrDataType_t dataType,
                         const void *pValue)
{
    assign(name, description, dataType, pValue);
}

void NDAttribute::assign(const char *name, const char *description, NDAttrDataType_t dataType,
                         const void *pValue)
{
    name_.assign(name ? name : "");
    description_.assign(description ? description : "");
    sourceType_ = NDAttrSourceDriver;
    source_.clear();
    setValue(dataType, pValue);
}

const char *NDAttribute::getSourceInfo() const
{
    static const char *const names[] = {"NDAttrSourceDriver", "NDAttrSourceParam",
                                        "NDAttrSourceEPICSPV", "NDAttrSourceFunct",
                                        "NDAttrSourceConst"};
    int i = static_cast<int>(sourceType_);
    // The range check keeps a value cast from some other integer from indexing past the table,
    // whose order must follow the enum.
    return i >= 0 && i < 5 ? names[i] : "NDAttrSourceUndefined";
}

void NDAttribute::setSource(NDAttrSource_t sourceType, const char *source)
{
    sourceType_ = sourceType;
    if (source_ != (source ? source : "")) source_.assign(source ? source : "");
}

int NDAttribute::setValue(NDAttrDataType_t dataType, const void *pValue)
{
    if (dataType == NDAttrString) {
        string_.assign(pValue ? static_cast<const char *>(pValue) : "");
        value_ = NDAttrValue{};
    } else {
        // Starts from zero so that the bytes a narrow type does not fill are defined, and a NULL
        // pValue gives the value 0.
        NDAttrValue v{};
        if (pValue) memcpy(&v, pValue, sizeOfType(dataType));
        value_ = v;
        string_.clear();
    }
    dataType_ = dataType;
    return 0;
}

int NDAttribute::getValue(NDAttrDataType_t dataType, void *pValue, size_t dataSize) const
{
    if (!pValue) return -1;
    if (dataType == NDAttrString) {
        // A size of 0, the default argument, is refused here because dataSize - 1 below would wrap
        // to a huge length.
        if (dataType_ != NDAttrString || dataSize == 0) return -1;
        // Leaves room for the terminating NUL: "hello" read with dataSize 4 gives "hel", and still
        // returns 0.
        size_t n = string_.size() < dataSize - 1 ? string_.size() : dataSize - 1;
        memcpy(pValue, string_.data(), n);
        static_cast<char *>(pValue)[n] = '\0';
        return 0;
    }
    switch (dataType) {
    case NDAttrInt8: return store<epicsInt8>(dataType_, value_, pValue);
    case NDAttrUInt8: return store<epicsUInt8>(dataType_, value_, pValue);
    case NDAttrInt16: return store<epicsInt16>(dataType_, value_, pValue);
    case NDAttrUInt16: return store<epicsUInt16>(dataType_, value_, pValue);
    case NDAttrInt32: return store<epicsInt32>(dataType_, value_, pValue);
    case NDAttrUInt32: return store<epicsUInt32>(dataType_, value_, pValue);
    case NDAttrInt64: return store<epicsInt64>(dataType_, value_, pValue);
    case NDAttrUInt64: return store<epicsUInt64>(dataType_, value_, pValue);
    case NDAttrFloat32: return store<epicsFloat32>(dataType_, value_, pValue);
    case NDAttrFloat64: return store<epicsFloat64>(dataType_, value_, pValue);
    default: return -1;
    }
}
