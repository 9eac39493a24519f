#include "asynNDArrayDriver.h"

#include "NDAttributesFile.h"

asynNDArrayDriver::asynNDArrayDriver(const char *portName, int maxAddr, int maxBuffers,
                                     size_t maxMemory, int interfaceMask, int interruptMask,
                                     int asynFlags, int autoConnect, int priority, int stackSize)
    : asynPortDriver(portName, maxAddr, interfaceMask | asynGenericPointerMask | asynDrvUserMask,
                     interruptMask | asynGenericPointerMask, asynFlags, autoConnect, priority,
                     stackSize),
      pNDArrayPool(new NDArrayPool(maxBuffers, maxMemory)),
      pAttributeList(new NDAttributeList),
      attributeSources_(new NDAttributeSources)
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
    createParam(NDAttributesFileString, asynParamOctet, &NDAttributesFile);
    createParam(NDAttributesMacrosString, asynParamOctet, &NDAttributesMacros);
    createParam(NDAttributesStatusString, asynParamInt32, &NDAttributesStatus);
    createParam(NDAttributesMessageString, asynParamOctet, &NDAttributesMessage);

    for (int addr = 0; addr < this->maxAddr; ++addr) {
        setIntegerParam(addr, NDArraySizeX, 0);
        setIntegerParam(addr, NDArraySizeY, 0);
        setIntegerParam(addr, NDArraySize, 0);
        setIntegerParam(addr, NDDataType, NDUInt8);
        setIntegerParam(addr, NDBitsPerElement, 0);
        setIntegerParam(addr, NDColorMode, NDColorModeMono);
        setIntegerParam(addr, NDArrayCounter, 0);
        setIntegerParam(addr, NDArrayCallbacks, 1);
        setStringParam(addr, NDAttributesFile, "");
        setStringParam(addr, NDAttributesMacros, "");
        setIntegerParam(addr, NDAttributesStatus, NDAttributesFileOK);
        setStringParam(addr, NDAttributesMessage, "");
    }
}

asynNDArrayDriver::~asynNDArrayDriver()
{
    delete attributeSources_;
    delete pAttributeList;
    delete pNDArrayPool;
}

asynStatus asynNDArrayDriver::getAttributes(NDAttributeList *pList)
{
    if (!pList) return asynError;
    attributeSources_->update(this, pAttributeList);
    pAttributeList->copy(pList);
    return asynSuccess;
}

asynStatus asynNDArrayDriver::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                         size_t *nActual)
{
    asynStatus status = asynPortDriver::writeOctet(pasynUser, value, maxChars, nActual);
    if (status != asynSuccess) return status;
    if (pasynUser->reason == NDAttributesFile || pasynUser->reason == NDAttributesMacros)
        return readNDAttributesFile(pasynUser);
    return status;
}

asynStatus asynNDArrayDriver::readNDAttributesFile(asynUser *pasynUser)
{
    std::string file, macros, why;
    getStringParam(NDAttributesFile, file);
    getStringParam(NDAttributesMacros, macros);
    NDAttributesFileStatus_t status = attributeSources_->load(this, file, macros, &why);
    setIntegerParam(NDAttributesStatus, status);
    setStringParam(NDAttributesMessage, why);
    if (status == NDAttributesFileOK) {
        // The list is what the file says now, with values from the start.
        pAttributeList->clear();
        attributeSources_->update(this, pAttributeList);
        asynPrint(pasynUserSelf, ASYN_TRACE_FLOW, "%s: attributes file \"%s\": %d attributes\n",
                  portName, file.c_str(), attributeSources_->count());
    } else {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s: attributes file refused, the attributes stay as they were: %s\n", portName,
                  why.c_str());
        if (pasynUser) asynSetError(pasynUser, "%s: attributes file refused: %s", portName, why.c_str());
    }
    callParamCallbacks();
    return status == NDAttributesFileOK ? asynSuccess : asynError;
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
