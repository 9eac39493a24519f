/* The DBR encodings of Channel Access: sizes and layouts of the plain, STS, TIME, GR and CTRL
 * types, values converted from a channel's native element type to the type a client asks for,
 * and write payloads decoded into values. */
#ifndef INC_caDbr_H
#define INC_caDbr_H

#include <stddef.h>
#include <stdint.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "caProto.h"
#include "epicsTime.h"

namespace ca {

/* How a channel's elements are held. Enum elements are uint16 state indices. */
enum class Elem : uint8_t { String, Int8, UInt8, Int16, UInt16, Int32, UInt32, Int64, UInt64,
                            Float32, Float64, Enum };

/* The DBR value type a channel of this element type announces. */
DbrValue nativeValueType(Elem e);
/* Bytes per element of a DBR value type (40 for strings). */
uint32_t valueSize(DbrValue v);

/* What the GR and CTRL types carry beside the value and its alarm; it changes seldom, so
   readings share one. */
struct Meta {
    std::string units;
    int16_t precision = 0;
    double upperDisp = 0, lowerDisp = 0;
    double upperAlarm = std::numeric_limits<double>::quiet_NaN();
    double upperWarning = std::numeric_limits<double>::quiet_NaN();
    double lowerWarning = std::numeric_limits<double>::quiet_NaN();
    double lowerAlarm = std::numeric_limits<double>::quiet_NaN();
    double upperCtrl = 0, lowerCtrl = 0;
    std::vector<std::string> states; /* enum state strings, at most 16 */
    std::string className;           /* the record type, for DBR_CLASS_NAME */
};

/* A channel's value at one moment: count elements of type (strings in strings, numbers at
   elements()), its alarm and time stamp, and its metadata. Arrays point into memory that keep
   holds; a scalar lives in the reading itself. An enum reading may bring the text of each
   element in strings, as the database shows it. */
struct Reading {
    Elem type = Elem::Float64;
    uint32_t count = 1;
    const void *array = nullptr;
    std::shared_ptr<const void> keep;
    union {
        double f64;
        float f32;
        int64_t i64;
        uint64_t u64;
        int32_t i32;
        uint32_t u32;
        int16_t i16;
        uint16_t u16;
        int8_t i8;
        uint8_t u8;
    } scalar{};
    std::vector<std::string> strings;
    int16_t status = 0;
    int16_t severity = 0;
    epicsTimeStamp stamp{};
    std::shared_ptr<const Meta> meta; /* NULL: none (empty units, zero limits, no states) */

    const void *elements() const { return array ? array : static_cast<const void *>(&scalar); }
    /* Element i as a number (a string parsed; false when it does not parse). */
    bool number(uint32_t i, double &out) const;
};

/* Bytes of a DBR type holding n elements (n = 0 counts as one), before padding; 0 for a type
   past the last. */
uint32_t dbrSize(uint16_t type, uint32_t n);
/* Valid DBR type number. */
inline bool dbrValid(uint16_t type) { return type <= dbrLast; }

/* Encodes r as type with n elements (n >= 1; elements past r.count are zeros) into dest, which
   holds dbrSize(type, n) zeroed bytes. Returns ECA_NORMAL, or the failure status (dest then
   partly written: the caller zeroes it again). */
uint32_t dbrEncode(uint16_t type, uint32_t n, const Reading &r, uint8_t *dest);

/* A number as the platform shows it in a string: fixed point with prec decimals, fewer above
   1e7, exponent form beyond 1e16 or past 8 decimals. At most 39 characters. */
std::string formatDouble(double v, int prec);

/* The value of a write request, in the value type it was sent in. */
struct WriteValue {
    DbrValue type = valDouble;
    uint32_t count = 0;
    std::vector<double> numbers;      /* every type but strings */
    std::vector<std::string> strings; /* strings */
    bool ack = false;                 /* DBR_PUT_ACKT / DBR_PUT_ACKS: an alarm acknowledgement */
};

/* Decodes a write of count elements of type from size bytes of payload. Only the value part of
   a structured type counts. Returns ECA_NORMAL, ECA_BADTYPE or ECA_BADCOUNT. */
uint32_t decodeWrite(uint16_t type, uint32_t count, const uint8_t *payload, uint32_t size,
                     WriteValue &out);

} // namespace ca

#endif
