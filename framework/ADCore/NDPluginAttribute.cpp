/*
 * Follows chosen attributes of the incoming arrays, one per address. For each array,
 * processCallbacks looks up the name set at every address, updates that address's value and
 * running sum, and sends the values of all slots as one Float64 array on address 1. The parameters
 * carry the state from array to array, and a write to the reset parameter sets values and sums to
 * zero. The functions at the end create the plugin from the IOC shell.
 */
#include "NDPluginAttribute.h"

#include <string.h>

#include <string>

#include "asynParamTable.h"
#include "epicsExport.h"

namespace {

const char *driverName = "NDPluginAttribute";

typedef NDPluginAttribute PA;
const asynParamRow<PA> paramRows[] = {
    asynParam(NDPluginAttributeAttrNameString, asynParamOctet, &PA::NDPluginAttributeAttrName, ""),
    asynParam(NDPluginAttributeValString, asynParamFloat64, &PA::NDPluginAttributeVal, 0.0),
    asynParam(NDPluginAttributeValSumString, asynParamFloat64, &PA::NDPluginAttributeValSum, 0.0),
    asynParam(NDPluginAttributeResetString, asynParamInt32, &PA::NDPluginAttributeReset, 0.0),
};

/* The array's own fields under the names file writers give them. */
bool arrayField(const NDArray *pArray, const char *name, double *value)
{
    // Tried before the attribute list, so these four names refer to the array's fields even if an
    // attribute has the same name. For another name *value stays as it was.
    if (strcmp(name, "NDArrayUniqueId") == 0)
        *value = pArray->uniqueId;
    else if (strcmp(name, "NDArrayTimeStamp") == 0)
        *value = pArray->timeStamp;
    else if (strcmp(name, "NDArrayEpicsTSSec") == 0)
        *value = pArray->epicsTS.secPastEpoch;
    else if (strcmp(name, "NDArrayEpicsTSnSec") == 0)
        *value = pArray->epicsTS.nsec;
    else
        return false;
    return true;
}

} // namespace

NDPluginAttribute::NDPluginAttribute(const char *portName, int queueSize, int blockingCallbacks,
                                     const char *NDArrayPort, int NDArrayAddr, int maxAttributes,
                                     int maxBuffers, size_t maxMemory, int priority,
                                     int stackSize)
    // One address per attribute (and at least two: the values go out on address 1).
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr,
                     maxAttributes < 2 ? 2 : maxAttributes, maxBuffers, maxMemory,
                     asynGenericPointerMask | asynFloat64ArrayMask,
                     asynGenericPointerMask | asynFloat64ArrayMask, 0, 1, priority, stackSize, 1,
                     true),
      maxAttributes_(maxAttributes < 1 ? 1 : maxAttributes)
{
    // Addresses and slots can differ: maxAttributes 1 gives two addresses but one slot, 8 gives
    // eight of both, and 0 or less counts as one slot.
    asynCreateParamTable(this, paramRows, sizeof paramRows / sizeof paramRows[0], maxAddr);
    setStringParam(NDPluginDriverPluginType, "NDPluginAttribute");
    // No image is passed on.
    setIntegerParam(NDArrayCallbacks, 0);
    // Comes last, when the parameters exist and have their values.
    connectToArrayPort();
}

NDPluginAttribute::~NDPluginAttribute() { shutdownPlugin(); }

// Runs with the port locked and gives the lock up only while the values go out. The output has one
// element per slot, including slots without a name, so an element's index is the address of its
// attribute.
void NDPluginAttribute::processCallbacks(NDArray *pArray)
{
    beginProcessCallbacks(pArray);
    size_t dims[1] = {static_cast<size_t>(maxAttributes_)};
    NDArray *pValues = pNDArrayPool->alloc(1, dims, NDFloat64,
                                           sizeof(double) * static_cast<size_t>(maxAttributes_),
                                           nullptr);
    double *values = pValues ? static_cast<double *>(pValues->pData) : nullptr;
    for (int i = 0; i < maxAttributes_; ++i) {
        char name[256] = "";
        // A name that cannot be read counts as empty, and an empty name matches nothing.
        if (getStringParam(i, NDPluginAttributeAttrName, static_cast<int>(sizeof name), name) !=
            asynSuccess)
            name[0] = '\0';
        double value = 0.0, sum = 0.0;
        bool found = false;
        if (name[0]) {
            found = arrayField(pArray, name, &value);
            NDAttribute *a = found ? nullptr : pArray->pAttributeList->find(name);
            // A string or a missing attribute leaves the slot as it was.
            if (a && a->getDataType() != NDAttrString && a->getValue(NDAttrFloat64, &value) == 0)
                found = true;
        }
        // Values of 2, 3 and 4 in three arrays leave Val at 4 and ValSum at 9. An array without
        // the attribute changes neither.
        if (found) {
            getDoubleParam(i, NDPluginAttributeValSum, &sum);
            setDoubleParam(i, NDPluginAttributeVal, value);
            setDoubleParam(i, NDPluginAttributeValSum, sum + value);
        }
        // Taken from the parameter, not from value, so a slot not found this time repeats its last
        // value: 7 followed by a missing attribute sends 7 again, not 0.
        if (values) {
            double v = 0.0;
            getDoubleParam(i, NDPluginAttributeVal, &v);
            values[i] = v;
        }
    }
    if (pValues) {
        // The output carries the id and times of its source, so that receivers can match the two.
        pValues->uniqueId = pArray->uniqueId;
        pValues->timeStamp = pArray->timeStamp;
        pValues->epicsTS = pArray->epicsTS;
        // For the time series on address 1; the plugins there take their own locks.
        unlock();
        doCallbacksGenericPointer(pValues, NDArrayData, 1);
        lock();
        // Drops this method's own reference, after the callbacks have had the array.
        pValues->release();
    } else {
        // Without memory the array output is lost and counted as dropped, but the parameters set
        // above are still published below.
        int dropped = 0;
        getIntegerParam(NDPluginDriverDroppedOutputArrays, &dropped);
        setIntegerParam(NDPluginDriverDroppedOutputArrays, dropped + 1);
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s: %s: no memory for the values of array %d\n", driverName, portName,
                  pArray->uniqueId);
    }
    // Done with the lock held again. A reset that came in while it was released is thus published
    // as it stands, not undone.
    for (int i = 0; i < maxAttributes_; ++i) callParamCallbacks(i);
}

// Any value written to the reset parameter, 0 included, clears the values and sums of all slots,
// whichever address it was written to. The attribute names stay; other parameters go to the base
// class.
asynStatus NDPluginAttribute::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    if (pasynUser->reason != NDPluginAttributeReset)
        return NDPluginDriver::writeInt32(pasynUser, value);
    int addr = 0;
    getAddress(pasynUser, &addr);
    setIntegerParam(addr, NDPluginAttributeReset, value);
    for (int i = 0; i < maxAttributes_; ++i) {
        setDoubleParam(i, NDPluginAttributeVal, 0.0);
        setDoubleParam(i, NDPluginAttributeValSum, 0.0);
        callParamCallbacks(i);
    }
    return asynSuccess;
}

// ---------------------------------------------------------------------------------------------

extern "C" int NDAttrConfigure(const char *portName, int queueSize, int blockingCallbacks,
                               const char *NDArrayPort, int NDArrayAddr, int maxAttributes,
                               int maxBuffers, size_t maxMemory, int priority, int stackSize)
{
    if (!NDPluginConfigureCheck("NDAttrConfigure", portName)) return asynError;
    NDPluginAttribute *plugin =
        new NDPluginAttribute(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr,
                              maxAttributes, maxBuffers, maxMemory, priority, stackSize);
    // Called once the constructor has finished, so the object is complete. It is not deleted here
    // and stays in place after the command returns; the status of start is the command's result.
    return plugin->start();
}

namespace {

const iocshArg arg0 = {"portName", iocshArgString};
const iocshArg arg1 = {"frame queue size", iocshArgInt};
const iocshArg arg2 = {"blocking callbacks", iocshArgInt};
const iocshArg arg3 = {"NDArrayPort", iocshArgString};
const iocshArg arg4 = {"NDArrayAddr", iocshArgInt};
const iocshArg arg5 = {"maxAttributes", iocshArgInt};
const iocshArg arg6 = {"maxBuffers", iocshArgInt};
const iocshArg arg7 = {"maxMemory", iocshArgInt};
const iocshArg arg8 = {"priority", iocshArgInt};
const iocshArg arg9 = {"stackSize", iocshArgInt};
// The order must match the indices used in call, and the number of entries the 10 given at
// registration.
const iocshArg *const args[] = {&arg0, &arg1, &arg2, &arg3, &arg4,
                                &arg5, &arg6, &arg7, &arg8, &arg9};

// A negative maxMemory becomes 0 before the cast; converted directly, -1 would turn into the
// largest size_t.
void call(const iocshArgBuf *a)
{
    NDAttrConfigure(a[0].sval, a[1].ival, a[2].ival, a[3].sval, a[4].ival, a[5].ival, a[6].ival,
                    a[7].ival > 0 ? static_cast<size_t>(a[7].ival) : 0, a[8].ival, a[9].ival);
}

} // namespace

static void NDAttrRegister(void)
{
    NDPluginRegisterCommand("NDAttrConfigure", 10, args,
                            "NDAttrConfigure portName queueSize blockingCallbacks NDArrayPort "
                            "NDArrayAddr maxAttributes maxBuffers maxMemory priority stackSize\n",
                            call);
}

// Exports the registrar under its name so that the IOC can run it at start-up, which adds the
// command to the shell.
epicsExportRegistrar(NDAttrRegister);
