#include "asynNDArrayDriver.h"

#include "NDAttributesFile.h"
#include "asynParamTable.h"

/* The parameters of every array driver, in the order drivers and records rely on, with their
   starting values on every address. */
const asynParamRow<asynNDArrayDriver> asynNDArrayDriver::arrayParams[] = {
    asynParam(NDArraySizeXString, asynParamInt32, &asynNDArrayDriver::NDArraySizeX, 0),
    asynParam(NDArraySizeYString, asynParamInt32, &asynNDArrayDriver::NDArraySizeY, 0),
    asynParam(NDArraySizeString, asynParamInt32, &asynNDArrayDriver::NDArraySize, 0),
    asynParam(NDDataTypeString, asynParamInt32, &asynNDArrayDriver::NDDataType, NDUInt8),
    asynParam(NDBitsPerElementString, asynParamInt32, &asynNDArrayDriver::NDBitsPerElement, 0),
    asynParam(NDColorModeString, asynParamInt32, &asynNDArrayDriver::NDColorMode, NDColorModeMono),
    asynParam(NDArrayCounterString, asynParamInt32, &asynNDArrayDriver::NDArrayCounter, 0),
    asynParam(NDArrayCallbacksString, asynParamInt32, &asynNDArrayDriver::NDArrayCallbacks, 1),
    asynParam(NDArrayDataString, asynParamGenericPointer, &asynNDArrayDriver::NDArrayData),
    asynParam(NDAttributesFileString, asynParamOctet, &asynNDArrayDriver::NDAttributesFile, ""),
    asynParam(NDAttributesMacrosString, asynParamOctet, &asynNDArrayDriver::NDAttributesMacros, ""),
    asynParam(NDAttributesStatusString, asynParamInt32, &asynNDArrayDriver::NDAttributesStatus, NDAttributesFileOK),
    asynParam(NDAttributesMessageString, asynParamOctet, &asynNDArrayDriver::NDAttributesMessage, ""),
};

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
    asynCreateParamTable(this, arrayParams, sizeof arrayParams / sizeof arrayParams[0], this->maxAddr);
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
