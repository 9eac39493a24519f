#include "asynNDArrayDriver.h"

asynNDArrayDriver::asynNDArrayDriver(const char *portName, int maxAddr, int maxBuffers,
                                     size_t maxMemory, int interfaceMask, int interruptMask,
                                     int asynFlags, int autoConnect, int priority, int stackSize)
    : asynPortDriver(portName, maxAddr, interfaceMask | asynGenericPointerMask | asynDrvUserMask,
                     interruptMask | asynGenericPointerMask, asynFlags, autoConnect, priority,
                     stackSize),
      pNDArrayPool(new NDArrayPool(maxBuffers, maxMemory)),
      pAttributeList(new NDAttributeList)
{
    // The order is part of the contract: drivers and records rely on these indices coming first,
    // with the bits per element between the data type and the colour mode.
    createParam(NDArraySizeXString, asynParamInt32, &NDArraySizeX);
    createParam(NDArraySizeYString, asynParamInt32, &NDArraySizeY);
    createParam(NDArraySizeString, asynParamInt32, &NDArraySize);
    createParam(NDDataTypeString, asynParamInt32, &NDDataType);
    createParam(NDBitsPerElementString, asynParamInt32, &NDBitsPerElement);
    createParam(NDColorModeString, asynParamInt32, &NDColorMode);
    createParam(NDArrayCounterString, asynParamInt32, &NDArrayCounter);
    createParam(NDArrayCallbacksString, asynParamInt32, &NDArrayCallbacks);
    createParam(NDArrayDataString, asynParamGenericPointer, &NDArrayData);

    for (int addr = 0; addr < this->maxAddr; ++addr) {
        setIntegerParam(addr, NDArraySizeX, 0);
        setIntegerParam(addr, NDArraySizeY, 0);
        setIntegerParam(addr, NDArraySize, 0);
        setIntegerParam(addr, NDDataType, NDUInt8);
        setIntegerParam(addr, NDBitsPerElement, 0);
        setIntegerParam(addr, NDColorMode, NDColorModeMono);
        setIntegerParam(addr, NDArrayCounter, 0);
        setIntegerParam(addr, NDArrayCallbacks, 1);
    }
}

asynNDArrayDriver::~asynNDArrayDriver()
{
    delete pAttributeList;
    delete pNDArrayPool;
}

asynStatus asynNDArrayDriver::getAttributes(NDAttributeList *pList)
{
    if (!pList) return asynError;
    pAttributeList->copy(pList);
    return asynSuccess;
}

void asynNDArrayDriver::report(FILE *fp, int details)
{
    asynPortDriver::report(fp, details);
    if (details >= 1) pNDArrayPool->report(fp, details);
}

int asynNDArrayDriver::addArrayConsumer(NDArrayConsumer consumer)
{
    // Address 0 only: a plugin's other addresses carry other arrays (a statistics plugin's time
    // points on address 1).
    return addGenericPointerListener(
        NDArrayData, 0, [consumer](void *pointer) { consumer(static_cast<NDArray *>(pointer)); });
}

void asynNDArrayDriver::removeArrayConsumer(int id) { removeGenericPointerListener(id); }
