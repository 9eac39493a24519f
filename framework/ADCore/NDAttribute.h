#ifndef INC_NDAttribute_H
#define INC_NDAttribute_H

#include <stddef.h>
#include <string>

#include "epicsTypes.h"

typedef enum {
    NDAttrInt8,
    NDAttrUInt8,
    NDAttrInt16,
    NDAttrUInt16,
    NDAttrInt32,
    NDAttrUInt32,
    NDAttrInt64,
    NDAttrUInt64,
    NDAttrFloat32,
    NDAttrFloat64,
    NDAttrString,
    NDAttrUndefined
} NDAttrDataType_t;

typedef union {
    epicsInt8    i8;
    epicsUInt8   ui8;
    epicsInt16   i16;
    epicsUInt16  ui16;
    epicsInt32   i32;
    epicsUInt32  ui32;
    epicsInt64   i64;
    epicsUInt64  ui64;
    epicsFloat32 f32;
    epicsFloat64 f64;
} NDAttrValue;

/* Where an attribute's value comes from; the names (getSourceInfo) are those file writers store. */
typedef enum {
    NDAttrSourceDriver = 0,
    NDAttrSourceParam = 1,
    NDAttrSourceEPICSPV = 2,
    NDAttrSourceFunct = 3,
    NDAttrSourceConst = 4
} NDAttrSource_t;

/* A named, typed value attached to an array. */
class NDAttribute {
public:
    NDAttribute() = default;
    NDAttribute(const char *name, const char *description, NDAttrDataType_t dataType,
                const void *pValue);

    const char *getName() const { return name_.c_str(); }
    const char *getDescription() const { return description_.c_str(); }
    NDAttrDataType_t getDataType() const { return dataType_; }
    /* Stores *pValue as dataType (a const char * for NDAttrString); returns 0. */
    int setValue(NDAttrDataType_t dataType, const void *pValue);
    /* Copies the value converted to dataType into pValue (dataSize bytes for strings);
       returns 0, or -1 when the types cannot be converted. */
    int getValue(NDAttrDataType_t dataType, void *pValue, size_t dataSize = 0) const;
    /* Where the value comes from: the kind, and the drvInfo, record, function or text (a driver's
       own attribute: NDAttrSourceDriver and ""). */
    NDAttrSource_t getSourceType() const { return sourceType_; }
    const char *getSource() const { return source_.c_str(); }
    /* "NDAttrSourceDriver" ... "NDAttrSourceConst". */
    const char *getSourceInfo() const;
    void setSource(NDAttrSource_t sourceType, const char *source);
    /* Re-initialises in place, keeping the strings' storage; the source becomes the driver. */
    void assign(const char *name, const char *description, NDAttrDataType_t dataType,
                const void *pValue);

private:
    friend class NDAttributeList;
    std::string name_;
    std::string description_;
    NDAttrDataType_t dataType_ = NDAttrUndefined;
    NDAttrValue value_{};
    std::string string_;
    NDAttrSource_t sourceType_ = NDAttrSourceDriver;
    std::string source_;
};

#endif
