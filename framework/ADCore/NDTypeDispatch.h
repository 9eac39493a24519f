/* Not part of the module's public interface: calls a generic function with a value of the C type
   of an array's data type, so that one template serves every type. */
#ifndef INC_NDTypeDispatch_H
#define INC_NDTypeDispatch_H

#include "NDArray.h"
#include "epicsTypes.h"

/* fn(T()) with T the element type of dataType; false (fn not called) for a value outside the
   enumeration. */
template <class Fn>
bool ndWithType(NDDataType_t dataType, Fn &&fn)
{
    switch (dataType) {
    case NDInt8: fn(epicsInt8()); return true;
    case NDUInt8: fn(epicsUInt8()); return true;
    case NDInt16: fn(epicsInt16()); return true;
    case NDUInt16: fn(epicsUInt16()); return true;
    case NDInt32: fn(epicsInt32()); return true;
    case NDUInt32: fn(epicsUInt32()); return true;
    case NDInt64: fn(epicsInt64()); return true;
    case NDUInt64: fn(epicsUInt64()); return true;
    case NDFloat32: fn(epicsFloat32()); return true;
    case NDFloat64: fn(epicsFloat64()); return true;
    }
    return false;
}

#endif
