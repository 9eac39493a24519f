/*
 * Gives an array-producing port its standard parameters, its array pool and its attributes. The
 * constructor creates the parameters, sets defaults on every address and starts a thread that
 * posts the number of queued arrays whenever the pool reports a change. That post goes through the
 * setIntegerParam override, which also works out ADAcquireBusy, so a stopped acquisition can stay
 * busy until the plugins have finished. Writes from clients arrive in writeOctet, which reloads
 * the attributes file, and in writeInt32, which handles the pool commands and leaves the rest to
 * asynPortDriver. The parameters and the attribute list rely on the port lock, the thread's two
 * flags on queuedMutex_.
 */
#include "asynNDArrayDriver.h"

#include <cstdio>
#include <vector>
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
    createParam(NDPortNameSelfString, asynParamOctet, &NDPortNameSelf);
    createParam(NDADCoreVersionString, asynParamOctet, &NDADCoreVersion);
    createParam(NDDriverVersionString, asynParamOctet, &NDDriverVersion);
    createParam(NDArraySizeZString, asynParamInt32, &NDArraySizeZ);
    createParam(NDNDimensionsString, asynParamInt32, &NDNDimensions);
    createParam(NDDimensionsString, asynParamInt32Array, &NDDimensions);
    createParam(NDUniqueIdString, asynParamInt32, &NDUniqueId);
    createParam(NDTimeStampString, asynParamFloat64, &NDTimeStamp);
    createParam(NDEpicsTSSecString, asynParamInt32, &NDEpicsTSSec);
    createParam(NDEpicsTSNsecString, asynParamInt32, &NDEpicsTSNsec);
    createParam(NDBayerPatternString, asynParamInt32, &NDBayerPattern);
    createParam(NDCodecString, asynParamOctet, &NDCodec);
    createParam(NDCompressedSizeString, asynParamInt32, &NDCompressedSize);
    // One parameter per possible dimension, the index appended to the prefix; preAllocBuffers
    // reads them back by the same index.
    for (int i = 0; i < ND_ARRAY_MAX_DIMS; ++i) {
        char name[32];
        snprintf(name, sizeof name, "%s%d", NDDimensionSizeStringPrefix, i);
        createParam(name, asynParamInt32, &NDDimensionSize[i]);
    }
    createParam(ADManufacturerString, asynParamOctet, &ADManufacturer);
    createParam(ADModelString, asynParamOctet, &ADModel);
    createParam(ADSerialNumberString, asynParamOctet, &ADSerialNumber);
    createParam(ADSDKVersionString, asynParamOctet, &ADSDKVersion);
    createParam(ADFirmwareVersionString, asynParamOctet, &ADFirmwareVersion);
    createParam(ADAcquireString, asynParamInt32, &ADAcquire);
    createParam(ADAcquireBusyString, asynParamInt32, &ADAcquireBusy);
    createParam(ADWaitForPluginsString, asynParamInt32, &ADWaitForPlugins);
    createParam(NDNumQueuedArraysString, asynParamInt32, &NDNumQueuedArrays);
    createParam(NDPoolMaxMemoryString, asynParamFloat64, &NDPoolMaxMemory);
    createParam(NDPoolUsedMemoryString, asynParamFloat64, &NDPoolUsedMemory);
    createParam(NDPoolAllocBuffersString, asynParamInt32, &NDPoolAllocBuffers);
    createParam(NDPoolFreeBuffersString, asynParamInt32, &NDPoolFreeBuffers);
    createParam(NDPoolPollStatsString, asynParamInt32, &NDPoolPollStats);
    createParam(NDPoolEmptyFreeListString, asynParamInt32, &NDPoolEmptyFreeList);
    createParam(NDPoolPreAllocBuffersString, asynParamInt32, &NDPoolPreAllocBuffers);
    createParam(NDPoolNumPreAllocBuffersString, asynParamInt32, &NDPoolNumPreAllocBuffers);

    // The qualified maxAddr is the base's member, not the constructor argument of the same name. A
    // parameter without a value is reported as undefined when read, hence a default on each
    // address.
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
        setStringParam(addr, NDPortNameSelf, this->portName);
        setStringParam(addr, NDADCoreVersion, ADCORE_VERSION_STRING);
        setStringParam(addr, NDDriverVersion, ADCORE_VERSION_STRING);
        setIntegerParam(addr, NDArraySizeZ, 0);
        setIntegerParam(addr, NDNDimensions, 0);
        setIntegerParam(addr, NDUniqueId, 0);
        setDoubleParam(addr, NDTimeStamp, 0.0);
        setIntegerParam(addr, NDEpicsTSSec, 0);
        setIntegerParam(addr, NDEpicsTSNsec, 0);
        setIntegerParam(addr, NDBayerPattern, NDBayerRGGB);
        setStringParam(addr, NDCodec, "");
        setIntegerParam(addr, NDCompressedSize, 0);
        for (int i = 0; i < ND_ARRAY_MAX_DIMS; ++i) setIntegerParam(addr, NDDimensionSize[i], 0);
        setStringParam(addr, ADManufacturer, "Unknown");
        setStringParam(addr, ADModel, "Unknown");
        setStringParam(addr, ADSerialNumber, "");
        setStringParam(addr, ADSDKVersion, "");
        setStringParam(addr, ADFirmwareVersion, "");
        // On address 0 this already runs the busy rule of the setIntegerParam override.
        // ADWaitForPlugins has no value yet, but the override's locals start at 0, so
        // ADAcquireBusy comes out 0.
        setIntegerParam(addr, ADAcquire, 0);
        setIntegerParam(addr, ADAcquireBusy, 0);
        setIntegerParam(addr, ADWaitForPlugins, 0);
        setIntegerParam(addr, NDNumQueuedArrays, 0);
        setIntegerParam(addr, NDPoolPollStats, 0);
        setIntegerParam(addr, NDPoolEmptyFreeList, 0);
        setIntegerParam(addr, NDPoolPreAllocBuffers, 0);
        // Only the number that a later request will use; no buffer is allocated until
        // NDPoolPreAllocBuffers is written.
        setIntegerParam(addr, NDPoolNumPreAllocBuffers, 100);
    }
    publishPoolStats();

    // The queued count changes on plugin threads, which hold their own port's lock: a thread of
    // this port's posts it, so that no plugin ever waits for this port.
    queuedThread_ = std::thread([this] {
        std::unique_lock<std::mutex> guard(queuedMutex_);
        for (;;) {
            // The predicate is tested before sleeping, so a change flagged while the thread was
            // publishing is not lost, and a spurious wake-up does nothing.
            queuedWake_.wait(guard, [this] { return queuedPending_ || queuedStop_; });
            if (queuedStop_) return;
            // Cleared before publishing: a change during publishQueued sets it again and causes
            // one more round, while several changes before a round merge into one post of the
            // current count.
            queuedPending_ = false;
            // publishQueued waits for the port lock. Keeping queuedMutex_ meanwhile would block
            // queuedChanged, and with it a plugin thread, behind this port.
            guard.unlock();
            publishQueued();
            guard.lock();
        }
    });
    // Installed last, when the parameters exist and the thread is there to answer.
    pNDArrayPool->setQueuedHook(&asynNDArrayDriver::queuedChanged, this);
}

// The hook is removed first, then the thread is stopped, and the pool goes last because
// publishQueued asks it for the count. The caller must not hold the port lock: the thread may be
// waiting for it in publishQueued, and the join would then never return.
asynNDArrayDriver::~asynNDArrayDriver()
{
    delete attributeSources_;
    pNDArrayPool->setQueuedHook(nullptr, nullptr);
    {
        // The flag is set under the mutex so that it cannot fall between the thread's test of the
        // predicate and its sleep, where the notification would be missed.
        std::lock_guard<std::mutex> guard(queuedMutex_);
        queuedStop_ = true;
    }
    queuedWake_.notify_all();
    queuedThread_.join();
    delete pAttributeList;
    delete pNDArrayPool;
}

// Brings the values up to date from their sources, then copies them into the caller's list. Call
// it with the port locked, since readNDAttributesFile clears and refills the same pAttributeList.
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
    // The base stores the new text first, because readNDAttributesFile takes the file and the
    // macros from the parameters. Changing either one therefore reloads the file with both.
    asynStatus status = asynPortDriver::writeOctet(pasynUser, value, maxChars, nActual);
    if (status != asynSuccess) return status;
    if (pasynUser->reason == NDAttributesFile || pasynUser->reason == NDAttributesMacros)
        return readNDAttributesFile(pasynUser);
    return status;
}

// Loads the sources and reports the outcome in the status and message parameters, for success and
// refusal alike. On a refusal pAttributeList is neither cleared nor updated, though the file
// parameter already holds the refused name. pasynUser may be null, in which case the reason goes
// only to the trace and the message parameter.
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

// Returns the id that removeArrayConsumer takes. The cast in the wrapper relies on NDArrayData
// carrying nothing but NDArray pointers.
int asynNDArrayDriver::addArrayConsumer(NDArrayConsumer consumer)
{
    // Address 0 only: a plugin's other addresses carry other arrays (a statistics plugin's time
    // points on address 1).
    return addGenericPointerListener(
        NDArrayData, 0, [consumer](void *pointer) { consumer(static_cast<NDArray *>(pointer)); });
}

void asynNDArrayDriver::removeArrayConsumer(int id) { removeGenericPointerListener(id); }

// The pool's hook, run on whichever thread changed the count. It takes only queuedMutex_, which is
// held briefly, and never the port lock, so a plugin holding its own port's lock cannot deadlock
// with this one.
void asynNDArrayDriver::queuedChanged(void *self)
{
    asynNDArrayDriver *d = static_cast<asynNDArrayDriver *>(self);
    {
        std::lock_guard<std::mutex> guard(d->queuedMutex_);
        d->queuedPending_ = true;
    }
    d->queuedWake_.notify_one();
}

// Runs on the port's own thread, which may still run while a derived driver is destroyed
// (the thread is joined by this base's destructor): no virtual call, whose table is being
// replaced then.
void asynNDArrayDriver::publishQueued()
{
    asynPortDriver::lock();
    // Naming the class picks this class's version without virtual dispatch, and that version also
    // settles ADAcquireBusy: the post that finds the queue empty is what ends the wait after a
    // stop.
    asynNDArrayDriver::setIntegerParam(0, NDNumQueuedArrays, pNDArrayPool->getNumQueued());
    callParamCallbacks();
    asynPortDriver::unlock();
}

// Copies the pool's figures to every address, memory in units of 1048576 bytes, so 3145728 bytes
// show as 3.0. Callers make the parameter callbacks themselves.
void asynNDArrayDriver::publishPoolStats()
{
    for (int addr = 0; addr < this->maxAddr; ++addr) {
        setDoubleParam(addr, NDPoolMaxMemory,
                       static_cast<double>(pNDArrayPool->getMaxMemory()) / 1048576.0);
        setDoubleParam(addr, NDPoolUsedMemory,
                       static_cast<double>(pNDArrayPool->getMemorySize()) / 1048576.0);
        setIntegerParam(addr, NDPoolAllocBuffers, pNDArrayPool->getNumBuffers());
        setIntegerParam(addr, NDPoolFreeBuffers, pNDArrayPool->getNumFree());
    }
}

// Stores the value and, on address 0, keeps ADAcquireBusy in step with acquisition and the queue.
// asynPortDriver's two-argument form and its writeInt32 come through here as well, so a client's
// write to ADAcquire also has this effect.
asynStatus asynNDArrayDriver::setIntegerParam(int list, int index, int value)
{
    asynStatus status = asynPortDriver::setIntegerParam(list, index, value);
    if (status != asynSuccess || list != 0)
        return status;
    if (index == ADAcquire || index == NDNumQueuedArrays) {
        int acquire = 0, wait = 0;
        getIntegerParam(ADAcquire, &acquire);
        getIntegerParam(ADWaitForPlugins, &wait);
        // Acquiring means busy. Once stopped, busy drops at once if ADWaitForPlugins is 0; if it
        // is 1 and two arrays are still queued, neither branch applies and busy stays 1 until a
        // later queue post finds the pool's count at 0. The count is asked of the pool, not taken
        // from the parameter, which may lag behind.
        if (acquire)
            asynPortDriver::setIntegerParam(0, ADAcquireBusy, 1);
        else if (!wait || pNDArrayPool->getNumQueued() == 0)
            asynPortDriver::setIntegerParam(0, ADAcquireBusy, 0);
    }
    return status;
}

// Fills the pool's free list with buffers sized for the array that the parameters of address 0 now
// describe. For 1024 x 768 pixels of two bytes each buffer takes 2 * 1024 * 768 = 1572864 bytes.
asynStatus asynNDArrayDriver::preAllocBuffers(asynUser *pasynUser)
{
    int ndims = 0, dataType = 0, count = 0;
    getIntegerParam(NDNDimensions, &ndims);
    getIntegerParam(NDDataType, &dataType);
    getIntegerParam(NDPoolNumPreAllocBuffers, &count);
    size_t dims[ND_ARRAY_MAX_DIMS];
    size_t bytes = static_cast<size_t>(NDBytesPerElement(static_cast<NDDataType_t>(dataType)));
    for (int i = 0; i < ndims && i < ND_ARRAY_MAX_DIMS; ++i) {
        int size = 0;
        getIntegerParam(NDDimensionSize[i], &size);
        // A size of 0 or less makes bytes 0, which the test after the loop refuses.
        dims[i] = size > 0 ? static_cast<size_t>(size) : 0;
        bytes *= dims[i];
    }
    if (ndims < 1 || ndims > ND_ARRAY_MAX_DIMS || bytes == 0) {
        asynSetError(pasynUser, "%s: no array yet, whose shape the buffers would take", portName);
        return asynError;
    }
    // The arrays are all held until the loop ends. Releasing each one at once would let the pool
    // hand out the same buffer again, and count requests would leave a single buffer.
    std::vector<NDArray *> made;
    for (int i = 0; i < count; ++i) {
        NDArray *pArray = pNDArrayPool->alloc(ndims, dims, static_cast<NDDataType_t>(dataType), bytes, nullptr);
        // The pool has no more to give; the arrays already made are still released to it and
        // remain available.
        if (!pArray) break;
        made.push_back(pArray);
    }
    for (NDArray *pArray : made) pArray->release();
    asynPrint(pasynUserSelf, ASYN_TRACE_FLOW, "%s: %zu of %d buffers allocated\n", portName,
              made.size(), count);
    // A partial result is reported as an error although its buffers are kept. A count of 0 makes
    // none and succeeds.
    if (static_cast<int>(made.size()) < count) {
        asynSetError(pasynUser, "%s: the pool gave %zu of the %d buffers asked for", portName,
                     made.size(), count);
        return asynError;
    }
    return asynSuccess;
}

asynStatus asynNDArrayDriver::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int function = pasynUser->reason;
    if (function == NDPoolPreAllocBuffers) {
        const asynStatus status = value ? preAllocBuffers(pasynUser) : asynSuccess;
        // The busy record ends on the 0 that follows the 1, refused or not.
        setIntegerParam(NDPoolPreAllocBuffers, 1);
        // asynPortDriver posts a parameter only when its value changes. It was 0 before, so it has
        // to go to 1 first for this 0 to reach clients.
        setIntegerParam(NDPoolPreAllocBuffers, 0);
        publishPoolStats();
        callParamCallbacks();
        return status;
    }
    // Refused before the base stores it, so the previous count stays in force.
    if (function == NDPoolNumPreAllocBuffers && value < 0) {
        asynSetError(pasynUser, "%s: %d buffers to allocate is below 0", portName, value);
        return asynError;
    }
    // Both are commands: any value written, 0 included, triggers them, and the value itself is not
    // stored.
    if (function == NDPoolPollStats || function == NDPoolEmptyFreeList) {
        if (function == NDPoolEmptyFreeList) pNDArrayPool->emptyFreeList();
        publishPoolStats();
        callParamCallbacks();
        return asynSuccess;
    }
    // These are set by the driver itself, from the pool or by the busy rule; a written value would
    // be wrong until the next refresh.
    if (function == NDPoolMaxMemory || function == NDPoolUsedMemory ||
        function == NDPoolAllocBuffers || function == NDPoolFreeBuffers ||
        function == NDNumQueuedArrays || function == ADAcquireBusy) {
        asynSetError(pasynUser, "%s", "a count of the array pool's, read-only");
        return asynError;
    }
    asynStatus status = asynPortDriver::writeInt32(pasynUser, value);
    // WaitForPlugins set to No while a stopped acquisition waits for the plugins ends the wait.
    if (status == asynSuccess && function == ADWaitForPlugins) {
        // Storing ADWaitForPlugins does not run the busy rule in setIntegerParam, but storing the
        // queued count does, so the current count is written again for that effect.
        setIntegerParam(NDNumQueuedArrays, pNDArrayPool->getNumQueued());
        callParamCallbacks();
    }
    return status;
}
