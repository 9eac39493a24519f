/*
 * Takes arrays from another port's driver and hands them to a derived plugin's processCallbacks,
 * either in the source's own thread or through a bounded queue emptied by worker threads. An array
 * goes from the listener set by connectSource to driverCallback, then straight or by way of run()
 * to processArray; endProcessCallbacks keeps the result in pArrays[0] and passes it on to this
 * port's own listeners. The port lock guards parameters and array state, connectMutex_ serialises
 * changes of source, threads and queue, and threadMutex_ guards the thread count. connectMutex_ is
 * taken before the port lock, not while holding it. Such changes run in a fixed order: leave the
 * source, stop the threads, change the queue, start again.
 */
#include "NDPluginDriver.h"

#include "asynParamTable.h"

#include <stdio.h>
#include <string.h>

#include <deque>

#include "epicsStdio.h"

namespace {

const char *driverName = "NDPluginDriver";

// Sizes are size_t but the parameters are 32-bit: 5000000000 bytes is shown as 2147483647 instead
// of wrapping to an unrelated number.
int clampToInt(size_t value) { return value > 0x7fffffff ? 0x7fffffff : static_cast<int>(value); }

} // namespace

/* The parameters of every plugin with their starting values; those given by the configure
   command are set by the constructor. */
const asynParamRow<NDPluginDriver> NDPluginDriver::pluginParams[] = {
    asynParam(NDPluginDriverArrayPortString, asynParamOctet, &NDPluginDriver::NDPluginDriverArrayPort),
    asynParam(NDPluginDriverArrayAddrString, asynParamInt32, &NDPluginDriver::NDPluginDriverArrayAddr),
    asynParam(NDPluginDriverPluginTypeString, asynParamOctet, &NDPluginDriver::NDPluginDriverPluginType, ""),
    asynParam(NDPluginDriverDroppedArraysString, asynParamInt32, &NDPluginDriver::NDPluginDriverDroppedArrays, 0),
    asynParam(NDPluginDriverQueueSizeString, asynParamInt32, &NDPluginDriver::NDPluginDriverQueueSize),
    asynParam(NDPluginDriverQueueFreeString, asynParamInt32, &NDPluginDriver::NDPluginDriverQueueFree),
    asynParam(NDPluginDriverMaxThreadsString, asynParamInt32, &NDPluginDriver::NDPluginDriverMaxThreads),
    asynParam(NDPluginDriverNumThreadsString, asynParamInt32, &NDPluginDriver::NDPluginDriverNumThreads, 1),
    asynParam(NDPluginDriverSortModeString, asynParamInt32, &NDPluginDriver::NDPluginDriverSortMode, 0),
    asynParam(NDPluginDriverSortTimeString, asynParamFloat64, &NDPluginDriver::NDPluginDriverSortTime, 0.1),
    asynParam(NDPluginDriverSortSizeString, asynParamInt32, &NDPluginDriver::NDPluginDriverSortSize, 20),
    asynParam(NDPluginDriverSortFreeString, asynParamInt32, &NDPluginDriver::NDPluginDriverSortFree, 20),
    asynParam(NDPluginDriverDisorderedArraysString, asynParamInt32, &NDPluginDriver::NDPluginDriverDisorderedArrays, 0),
    asynParam(NDPluginDriverDroppedOutputArraysString, asynParamInt32, &NDPluginDriver::NDPluginDriverDroppedOutputArrays, 0),
    asynParam(NDPluginDriverEnableCallbacksString, asynParamInt32, &NDPluginDriver::NDPluginDriverEnableCallbacks),
    asynParam(NDPluginDriverBlockingCallbacksString, asynParamInt32, &NDPluginDriver::NDPluginDriverBlockingCallbacks),
    asynParam(NDPluginDriverProcessPluginString, asynParamInt32, &NDPluginDriver::NDPluginDriverProcessPlugin, 0),
    asynParam(NDPluginDriverExecutionTimeString, asynParamFloat64, &NDPluginDriver::NDPluginDriverExecutionTime, 0.0),
    asynParam(NDPluginDriverMinCallbackTimeString, asynParamFloat64, &NDPluginDriver::NDPluginDriverMinCallbackTime, 0.0),
    asynParam(NDPluginDriverMaxByteRateString, asynParamFloat64, &NDPluginDriver::NDPluginDriverMaxByteRate, 0.0),
};

// The interface masks are OR-ed with what the base itself needs, so a derived class passes only
// its extras. Nothing runs yet when this returns: threads wait for start(), and the source is
// joined by connectToArrayPort or by a write to one of the source parameters.
NDPluginDriver::NDPluginDriver(const char *portName, int queueSize, int blockingCallbacks,
                               const char *NDArrayPort, int NDArrayAddr, int maxAddr,
                               int maxBuffers, size_t maxMemory, int interfaceMask,
                               int interruptMask, int asynFlags, int autoConnect, int priority,
                               int stackSize, int maxThreads, bool compressionAware)
    : asynNDArrayDriver(portName, maxAddr < 1 ? 1 : maxAddr, maxBuffers, maxMemory,
                        interfaceMask | asynInt32Mask | asynFloat64Mask | asynOctetMask |
                            asynInt32ArrayMask | asynGenericPointerMask | asynDrvUserMask,
                        interruptMask | asynInt32Mask | asynFloat64Mask | asynOctetMask |
                            asynInt32ArrayMask | asynGenericPointerMask,
                        asynFlags, autoConnect, priority, stackSize),
      pArrays(nullptr),
      maxThreads_(maxThreads < 1 ? 1 : maxThreads),
      threadPriority_(priority <= 0 ? static_cast<unsigned>(epicsThreadPriorityMedium)
                                    : static_cast<unsigned>(priority)),
      threadStackSize_(stackSize <= 0 ? epicsThreadGetStackSize(epicsThreadStackMedium)
                                      : static_cast<unsigned>(stackSize))
{
    // Plugins that need pixels refuse compressed arrays themselves, each with its reason and
    // count (NDPluginRefusal, NDPluginFile): the base passes every array on.
    (void)compressionAware;
    // At least one slot: with a size of 0 the test for room in driverCallback would refuse every
    // array.
    if (queueSize < 1) queueSize = 1;
    // The trailing () sets all pointers to null, which the release loop in the destructor and the
    // first endProcessCallbacks rely on.
    pArrays = new NDArray *[static_cast<size_t>(this->maxAddr)]();

    // Right after the parameters of every array driver (which describe the arrays too).
    asynCreateParamTable(this, pluginParams, sizeof pluginParams / sizeof pluginParams[0],
                         this->maxAddr);

    // What this plugin was made with. ENABLE_CALLBACKS is left without a value: the plugin starts
    // disabled, and the EnableCallbacks record's value is the one that counts.
    for (int addr = 0; addr < this->maxAddr; ++addr) {
        setStringParam(addr, NDPluginDriverArrayPort, NDArrayPort ? NDArrayPort : "");
        setIntegerParam(addr, NDPluginDriverArrayAddr, NDArrayAddr);
        setIntegerParam(addr, NDPluginDriverQueueSize, queueSize);
        setIntegerParam(addr, NDPluginDriverQueueFree, queueSize);
        setIntegerParam(addr, NDPluginDriverMaxThreads, maxThreads_);
        setIntegerParam(addr, NDPluginDriverBlockingCallbacks, blockingCallbacks ? 1 : 0);
    }

    // The extra slots are for stop messages. With a queue size of 20 and 4 threads the queue has
    // 24 slots, but driverCallback stops adding at 20 pending arrays, so stopThreads finds room
    // for one null per thread.
    queueCapacity_ = queueSize + maxThreads_;
    // The queue holds pointers, not arrays; each queued pointer carries one reference. Without a
    // queue the object still exists: startThreads then makes no threads, and driverCallback counts
    // each non-blocking array as dropped.
    msgQId_ = epicsMessageQueueCreate(static_cast<unsigned>(queueCapacity_), sizeof(NDArray *));
    if (!msgQId_)
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s: %s: cannot create a queue of %d arrays; arrays will be dropped\n",
                  driverName, this->portName, queueSize);
}

// By the time this runs the derived part of the object is already destroyed, and a thread still
// processing could no longer reach its processCallbacks. A derived class therefore has to call
// shutdownPlugin in its own destructor; the call here then finds nothing left to do.
NDPluginDriver::~NDPluginDriver()
{
    shutdownPlugin();
    // Arrays that no thread took (the plugin never started) are released here.
    NDArray *pArray = nullptr;
    while (msgQId_ &&
           epicsMessageQueueTryReceive(msgQId_, &pArray, sizeof pArray) == sizeof pArray) {
        // A null is a stop message and holds no reference.
        if (!pArray) continue;
        // Undoes the +1 that driverCallback gave the pool when it queued the array; the release
        // below returns the queue's reference.
        if (pArray->pNDArrayPool) pArray->pNDArrayPool->queuedChange(-1);
        pArray->release();
    }
    for (int i = 0; i < maxAddr; ++i)
        if (pArrays[i]) pArrays[i]->release();
    delete[] pArrays;
    epicsMessageQueueDestroy(msgQId_);
}

// Can be called more than once. The source goes first so that no new array arrives while the
// threads work off the queue. The caller must not hold the port lock, because both steps wait for
// work that may need it.
void NDPluginDriver::shutdownPlugin()
{
    std::lock_guard<std::mutex> guard(connectMutex_);
    disconnectSource();
    stopThreads();
    started_ = false;
}

/* ---- threads ---- */

asynStatus NDPluginDriver::start()
{
    // Call this only when the derived constructor has finished, since the threads call the virtual
    // processCallbacks. A second call does nothing. In blocking mode no thread is made, but
    // started_ lets writeInt32 make them later when blocking is switched off.
    std::lock_guard<std::mutex> guard(connectMutex_);
    if (started_) return asynSuccess;
    started_ = true;
    int blocking = 0, numThreads = 1;
    lock();
    getIntegerParam(NDPluginDriverBlockingCallbacks, &blocking);
    getIntegerParam(NDPluginDriverNumThreads, &numThreads);
    unlock();
    if (!blocking) startThreads(numThreads);
    return asynSuccess;
}

// The caller holds connectMutex_, which protects threads_. Threads are named after the port, such
// as SIM_Plugin_1 and SIM_Plugin_2 for a port SIM.
void NDPluginDriver::startThreads(int count)
{
    if (!msgQId_) return;
    for (int i = 0; i < count; ++i) {
        std::string name = std::string(portName) + "_Plugin_" + std::to_string(i + 1);
        {
            // Counted before the thread starts, so that its own decrement at the end of run()
            // always has a matching increment.
            std::lock_guard<std::mutex> guard(threadMutex_);
            ++runningThreads_;
        }
        threads_.emplace_back(new epicsThread(*this, name.c_str(), threadStackSize_,
                                              threadPriority_));
        threads_.back()->start();
        // A thread that did not start never reaches the decrement in run(). Its count is taken
        // back here, or stopThreads would wait for it without end.
        if (!threads_.back()->isStarted()) {
            std::lock_guard<std::mutex> guard(threadMutex_);
            --runningThreads_;
        }
    }
}

// The caller holds connectMutex_ but not the port lock: a thread needs the port lock to finish its
// current array, so waiting here with it would deadlock.
void NDPluginDriver::stopThreads()
{
    int running = 0;
    {
        std::lock_guard<std::mutex> guard(threadMutex_);
        running = runningThreads_;
    }
    // One stop message per thread, behind the arrays still queued: those are processed first.
    // The queue keeps room for them; should it be full, the threads are emptying it.
    NDArray *stop = nullptr;
    for (int i = 0; i < running; ++i)
        while (epicsMessageQueueTrySend(msgQId_, &stop, sizeof stop) != 0) epicsThreadSleep(0.001);
    std::unique_lock<std::mutex> guard(threadMutex_);
    // The wait returns with threadMutex_ held, so the last thread has already let go of it and can
    // end while its epicsThread object is destroyed below.
    threadsDone_.wait(guard, [this] { return runningThreads_ == 0; });
    threads_.clear();
}

// The body of each worker thread. It waits for an array without any lock, then holds the port lock
// while processing, so two threads overlap only where the processing itself releases that lock. A
// null pointer ends the loop.
void NDPluginDriver::run()
{
    for (;;) {
        NDArray *pArray = nullptr;
        if (epicsMessageQueueReceive(msgQId_, &pArray, sizeof pArray) !=
            static_cast<int>(sizeof pArray))
            continue;
        if (!pArray) break;
        lock();
        int queueSize = 0;
        getIntegerParam(NDPluginDriverQueueSize, &queueSize);
        // Free slots are counted against the configured size, not the larger real capacity: size
        // 20 with 5 arrays pending gives 15.
        setIntegerParam(NDPluginDriverQueueFree, queueSize - epicsMessageQueuePending(msgQId_));
        processArray(pArray);
        // Publishes in one go what processing has set, including the execution time and the
        // array's description from beginProcessCallbacks.
        callParamCallbacks();
        unlock();
        // The array leaves the pool's queued count only after processing, so the count covers
        // arrays in work as well as those waiting. The release returns the reference taken in
        // driverCallback; pArray must not be used after it.
        if (pArray->pNDArrayPool) pArray->pNDArrayPool->queuedChange(-1);
        pArray->release();
    }
    // The last use of this object by the thread: once the count is down it may be destroyed.
    std::lock_guard<std::mutex> guard(threadMutex_);
    --runningThreads_;
    threadsDone_.notify_all();
}

// Makes a queue for the current QueueSize. Precondition: the caller holds connectMutex_, has left
// the source and has stopped the threads.
asynStatus NDPluginDriver::rebuildQueue()
{
    int queueSize = 1;
    lock();
    getIntegerParam(NDPluginDriverQueueSize, &queueSize);
    unlock();
    // A change of the thread count alone ends here, as the capacity depends on maxThreads_ and not
    // on the threads in use. Arrays still waiting then stay queued.
    if (msgQId_ && queueSize + maxThreads_ == queueCapacity_) return asynSuccess;

    // No thread runs and no source is registered: nothing else touches the queue now.
    epicsMessageQueueId fresh =
        epicsMessageQueueCreate(static_cast<unsigned>(queueSize + maxThreads_), sizeof(NDArray *));
    // The new queue is made before the old one is touched, so a failure leaves the plugin working
    // as before. The parameter goes back to the real size, for example 24 slots less 4 threads
    // gives 20.
    if (!fresh) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s: %s: cannot create a queue of %d arrays; the queue keeps its size\n",
                  driverName, portName, queueSize);
        lock();
        setIntegerParam(NDPluginDriverQueueSize, queueCapacity_ - maxThreads_);
        callParamCallbacks();
        unlock();
        return asynError;
    }
    // Arrays can remain only if no thread was there to take them, since stopThreads lets running
    // threads finish the queue first. They are not moved to the new queue but released and counted
    // as dropped.
    int left = 0;
    NDArray *pArray = nullptr;
    while (msgQId_ &&
           epicsMessageQueueTryReceive(msgQId_, &pArray, sizeof pArray) == sizeof pArray) {
        if (pArray) {
            if (pArray->pNDArrayPool) pArray->pNDArrayPool->queuedChange(-1);
            pArray->release();
            ++left;
        }
    }
    epicsMessageQueueId old = msgQId_;
    // driverCallback and report read msgQId_ under the port lock, so the queue and its capacity
    // change together under it. The old queue is destroyed only after nobody can pick it up any
    // more.
    lock();
    msgQId_ = fresh;
    queueCapacity_ = queueSize + maxThreads_;
    for (int i = 0; i < left; ++i) addDropped(NDPluginDriverDroppedArrays);
    setIntegerParam(NDPluginDriverQueueFree, queueSize);
    callParamCallbacks();
    unlock();
    epicsMessageQueueDestroy(old);
    return asynSuccess;
}

/* ---- the source ---- */

asynStatus NDPluginDriver::connectToArrayPort()
{
    // Joins the source afresh from the current parameters. A disabled plugin is expected to be
    // unconnected, so that returns success; only an enabled one without a connection is an error.
    std::lock_guard<std::mutex> guard(connectMutex_);
    disconnectSource();
    connectSource();
    lock();
    int enable = 0;
    getIntegerParam(NDPluginDriverEnableCallbacks, &enable);
    asynStatus status = (connected_ || !enable) ? asynSuccess : asynError;
    unlock();
    return status;
}

// The caller holds connectMutex_ and not the port lock. The fields are copied and cleared under
// the lock first, which makes a repeated call harmless and shows the plugin as unconnected while
// the listener is being removed.
void NDPluginDriver::disconnectSource()
{
    lock();
    asynNDArrayDriver *source = source_;
    int id = listenerId_;
    std::string name = sourceName_;
    source_ = nullptr;
    listenerId_ = -1;
    connected_ = false;
    unlock();
    // Waits for a callback of the source in progress, which may be waiting for the port lock:
    // hence without it. A source that is gone has taken its listeners with it.
    if (source && id >= 0 && findAsynPortDriver(name.c_str()) == source)
        source->removeGenericPointerListener(id);
}

// The caller holds connectMutex_ and has called disconnectSource; otherwise a second listener
// would be added and the id of the first lost. The source is checked even when callbacks are
// disabled, so a wrong port name is reported before anyone enables the plugin.
void NDPluginDriver::connectSource()
{
    std::string name;
    int addr = 0, enable = 0;
    lock();
    getStringParam(NDPluginDriverArrayPort, name);
    getIntegerParam(NDPluginDriverArrayAddr, &addr);
    getIntegerParam(NDPluginDriverEnableCallbacks, &enable);
    unlock();

    asynPortDriver *port = name.empty() ? nullptr : findAsynPortDriver(name.c_str());
    asynNDArrayDriver *source = dynamic_cast<asynNDArrayDriver *>(port);
    // An empty text means that no check failed. The order of the tests matters: source is
    // dereferenced only after the tests for null. A source with 4 addresses accepts 0 to 3.
    char why[128] = "";
    if (name.empty())
        snprintf(why, sizeof why, "NDArrayPort names no port");
    else if (!port)
        snprintf(why, sizeof why, "no such port");
    else if (!source)
        snprintf(why, sizeof why, "it is not an array port");
    else if (source == this)
        snprintf(why, sizeof why, "a plugin cannot take its own arrays");
    else if (addr < 0 || addr >= source->maxAddr)
        snprintf(why, sizeof why, "its addresses are 0 to %d", source->maxAddr - 1);
    if (why[0]) {
        char line[384];
        snprintf(line, sizeof line,
                 "%s: cannot connect to array port \"%s\" address %d: %s; not connected\n",
                 portName, name.c_str(), addr, why);
        // Said once: records that write the same source again (PINI) repeat nothing.
        if (lastConnectError_ != line) {
            lastConnectError_ = line;
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s", line);
        }
        return;
    }
    // Forgotten once the source is valid, so that the same problem is reported again if it comes
    // back later.
    lastConnectError_.clear();
    if (!enable) return;
    // The platform's rule: a client hears the callbacks whose reason is its own index of
    // ARRAY_DATA (the same in every array port) and whose address is the one it connected to.
    int id = source->addGenericPointerListener(
        NDArrayData, addr, [this](void *pointer) { driverCallback(pasynUserSelf, pointer); });
    // These fields are what disconnectSource needs to take the listener away again; the listener
    // holds a bare pointer to this object and must be removed before the object goes.
    lock();
    source_ = source;
    sourceName_ = name;
    listenerId_ = id;
    connected_ = true;
    unlock();
    asynPrint(pasynUserSelf, ASYN_TRACE_FLOW, "%s: %s: connected to %s address %d\n", driverName,
              portName, name.c_str(), addr);
}

bool NDPluginDriver::isConnected()
{
    lock();
    bool connected = connected_;
    unlock();
    return connected;
}

// Runs fn with connectMutex_ held and the port lock released, then takes the lock back for the
// caller, who must hold it on entry. Taking connectMutex_ before letting go of the port lock could
// deadlock with a thread that holds connectMutex_ and wants the port lock. Parameters may change
// in the gap, so the functions passed in read them again.
template <class Fn>
asynStatus NDPluginDriver::withLockReleased(Fn fn)
{
    // Leaving a source and stopping threads wait for work that may be waiting for this lock.
    unlock();
    asynStatus status;
    {
        std::lock_guard<std::mutex> guard(connectMutex_);
        status = fn();
    }
    lock();
    return status;
}

/* ---- arrays in ---- */

void NDPluginDriver::driverCallback(asynUser *, void *genericPointer)
{
    // Called in the source's thread by the listener, and by reprocess. The array is borrowed for
    // the length of the call: blocking mode processes it here, while the queue needs a reference
    // of its own.
    NDArray *pArray = static_cast<NDArray *>(genericPointer);
    if (!pArray) return;
    lock();
    double minCallbackTime = 0.0;
    getDoubleParam(NDPluginDriverMinCallbackTime, &minCallbackTime);
    Clock::time_point now = Clock::now();
    // The interval counts from the last accepted array, so ignored ones do not extend it. With 0.1
    // s, arrays at 0, 0.06 and 0.12 s give accept, ignore, accept. anyAccepted_ lets the first
    // array through, when there is no earlier time to compare with.
    if (minCallbackTime > 0.0 && anyAccepted_ &&
        std::chrono::duration<double>(now - lastAccepted_).count() < minCallbackTime) {
        // Too soon after the last one: ignored, which is not a drop.
        unlock();
        return;
    }
    // Set before queueing, so an array then dropped for lack of room also starts a new interval.
    lastAccepted_ = now;
    anyAccepted_ = true;

    int blocking = 0;
    getIntegerParam(NDPluginDriverBlockingCallbacks, &blocking);
    if (blocking) {
        // The caller's reference lasts for the call.
        processArray(pArray);
    } else {
        int queueSize = 1;
        getIntegerParam(NDPluginDriverQueueSize, &queueSize);
        bool queued = false;
        // reserve() comes last in the condition, so no reference has to be given back when there
        // is no queue or no room. The limit is queueSize and not the capacity, which leaves the
        // slots for stop messages free.
        if (msgQId_ && epicsMessageQueuePending(msgQId_) < queueSize && pArray->reserve() == 0) {
            // Counted before it is sent, so that a thread taking it at once never counts below 0.
            if (pArray->pNDArrayPool) pArray->pNDArrayPool->queuedChange(+1);
            queued = epicsMessageQueueTrySend(msgQId_, &pArray, sizeof pArray) == 0;
            if (!queued) {
                if (pArray->pNDArrayPool) pArray->pNDArrayPool->queuedChange(-1);
                pArray->release();
            }
        }
        // A full queue drops the array at once: the source never waits for room.
        if (!queued) addDropped(NDPluginDriverDroppedArrays);
        setIntegerParam(NDPluginDriverQueueFree,
                        queueSize - (msgQId_ ? epicsMessageQueuePending(msgQId_) : 0));
    }
    callParamCallbacks();
    unlock();
}

// Needs the port lock. The time is in milliseconds and includes any period in which
// processCallbacks gives up the lock, such as the callbacks in endProcessCallbacks.
void NDPluginDriver::processArray(NDArray *pArray)
{
    Clock::time_point start = Clock::now();
    processCallbacks(pArray);
    setDoubleParam(NDPluginDriverExecutionTime,
                   std::chrono::duration<double, std::milli>(Clock::now() - start).count());
}

void NDPluginDriver::addDropped(int index)
{
    int count = 0;
    getIntegerParam(index, &count);
    // Added as unsigned because signed overflow is undefined: after 2147483647 the counter goes on
    // at -2147483648.
    setIntegerParam(index, static_cast<int>(static_cast<unsigned>(count) + 1u));
}

// Copies the array's description into the parameters and counts the array. It needs the port lock
// and publishes only the dimensions itself; the other values go out with the callParamCallbacks
// that driverCallback and run() make after processing.
asynStatus NDPluginDriver::beginProcessCallbacks(NDArray *pArray)
{
    int counter = 0;
    getIntegerParam(NDArrayCounter, &counter);
    setIntegerParam(NDArrayCounter, static_cast<int>(static_cast<unsigned>(counter) + 1u));

    NDArrayInfo_t info;
    pArray->getInfo(&info);
    epicsInt32 bayer = NDBayerRGGB;
    NDAttribute *attr = pArray->pAttributeList->find("BayerPattern");
    // Without the attribute, or if it cannot be read as an integer, the pattern is taken as RGGB.
    if (!attr || attr->getValue(NDAttrInt32, &bayer) != 0) bayer = NDBayerRGGB;

    setIntegerParam(NDNDimensions, pArray->ndims);
    setIntegerParam(NDDataType, pArray->dataType);
    setIntegerParam(NDColorMode, info.colorMode);
    setIntegerParam(NDBayerPattern, bayer);
    setStringParam(NDCodec, pArray->codec.name);
    // An uncompressed array reports its plain data size here, so the parameter holds a usable size
    // either way.
    setIntegerParam(NDCompressedSize, clampToInt(pArray->codec.empty() ? pArray->dataSize
                                                                       : pArray->compressedSize));
    setIntegerParam(NDUniqueId, pArray->uniqueId);
    setDoubleParam(NDTimeStamp, pArray->timeStamp);
    setIntegerParam(NDEpicsTSSec, static_cast<int>(pArray->epicsTS.secPastEpoch));
    setIntegerParam(NDEpicsTSNsec, static_cast<int>(pArray->epicsTS.nsec));
    setIntegerParam(NDArraySizeX, clampToInt(info.xSize));
    setIntegerParam(NDArraySizeY, clampToInt(info.ySize));
    // 0 means that the array has no colour dimension.
    setIntegerParam(NDArraySizeZ, info.colorDim >= 0 ? clampToInt(info.colorSize) : 0);
    setIntegerParam(NDArraySize, clampToInt(info.totalBytes));
    // Gives the port the array's own time, so that the parameter callbacks carry it and not the
    // time of processing.
    setTimeStamp(&pArray->epicsTS);

    // ndims is limited to the size of dims, so the loop below stays within the array whatever the
    // count says.
    int ndims = pArray->ndims < 0 ? 0 : pArray->ndims;
    if (ndims > ND_ARRAY_MAX_DIMS) ndims = ND_ARRAY_MAX_DIMS;
    bool changed = ndims != lastNDims_;
    // Runs through all dimensions even after a difference is found, because it also stores the new
    // sizes. Unused dimensions count as 0, so going from [640, 480] to [640, 480, 3] is seen as a
    // change in the third.
    for (int i = 0; i < ND_ARRAY_MAX_DIMS; ++i) {
        size_t size = i < ndims ? pArray->dims[i].size : 0;
        changed = changed || size != lastDims_[i];
        lastDims_[i] = size;
    }
    lastNDims_ = ndims;
    if (changed) {
        epicsInt32 dims[ND_ARRAY_MAX_DIMS];
        for (int i = 0; i < ND_ARRAY_MAX_DIMS; ++i) {
            dims[i] = clampToInt(lastDims_[i]);
            setIntegerParam(NDDimensionSize[i], dims[i]);
        }
        // Sent only when the shape changes; a client that asks in between gets the stored sizes
        // from readInt32Array.
        doCallbacksInt32Array(dims, ND_ARRAY_MAX_DIMS, NDDimensions, 0);
    }
    return asynSuccess;
}

// Makes pArray this plugin's output. With copyArray the caller keeps its reference and a copy is
// stored; without it the caller's reference passes to pArrays[0], and the caller must not release
// it. Call it with the port lock held, which is given up during the callbacks, so state read
// before the call may have changed after it.
asynStatus NDPluginDriver::endProcessCallbacks(NDArray *pArray, bool copyArray,
                                               bool readAttributes)
{
    if (!pArray) return asynError;
    NDArray *pOut = pArray;
    if (copyArray) {
        pOut = pNDArrayPool->copy(pArray, nullptr, true);
        // The earlier output stays in pArrays[0] when the copy fails.
        if (!pOut) {
            addDropped(NDPluginDriverDroppedOutputArrays);
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                      "%s: %s: no memory for a copy of array %d; it is not passed on\n",
                      driverName, portName, pArray->uniqueId);
            return asynError;
        }
    }
    if (readAttributes) getAttributes(pOut->pAttributeList);
    if (pArrays[0]) pArrays[0]->release();
    pArrays[0] = pOut;
    // Only a copy of the input can serve as input again; reprocess refuses any other output.
    outputIsInputCopy_ = copyArray;

    int arrayCallbacks = 0;
    getIntegerParam(NDArrayCallbacks, &arrayCallbacks);
    // With callbacks off, or when throttled below, the array is still kept as the latest output,
    // and the result is success.
    if (!arrayCallbacks) return asynSuccess;
    if (throttled(pOut)) {
        addDropped(NDPluginDriverDroppedOutputArrays);
        return asynSuccess;
    }
    // Held through the callbacks: another thread of this plugin may replace pArrays[0] meanwhile.
    pOut->reserve();
    // This port's plugins take their own locks; this plugin's source must not wait for them.
    unlock();
    doCallbacksGenericPointer(pOut, NDArrayData, 0);
    lock();
    pOut->release();
    return asynSuccess;
}

// Returns true if the array must not go out now. With 1000000 bytes/s and a full bucket, two
// arrays of 400000 in quick succession leave 200000 and a third is refused; about 0.2 s later the
// bucket holds 400000 again and the next one passes.
bool NDPluginDriver::throttled(NDArray *pArray)
{
    double maxByteRate = 0.0;
    getDoubleParam(NDPluginDriverMaxByteRate, &maxByteRate);
    if (!(maxByteRate > 0.0)) return false;
    // A bucket of at most one second of bytes, filled at the allowed rate.
    Clock::time_point now = Clock::now();
    double elapsed = std::chrono::duration<double>(now - rateStart_).count();
    // Moved on refusal too, as the elapsed time is credited to the bucket just below and must not
    // count twice.
    rateStart_ = now;
    rateBytes_ += elapsed * maxByteRate;
    if (rateBytes_ > maxByteRate) rateBytes_ = maxByteRate;
    double bytes = static_cast<double>(pArray->dataSize);
    if (rateBytes_ < bytes) return true;
    rateBytes_ -= bytes;
    return false;
}

// Sends the last input through driverCallback again, so the minimum callback time, the blocking
// mode and the queue limit apply as for a new array. Success means that it was handed over, not
// that it was processed.
asynStatus NDPluginDriver::reprocess()
{
    NDArray *pArray = outputIsInputCopy_ ? pArrays[0] : nullptr;
    if (!pArray) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s: %s: no array to process again\n",
                  driverName, portName);
        return asynError;
    }
    // Held for the call because processing may replace pArrays[0] and release the very array being
    // processed.
    pArray->reserve();
    driverCallback(pasynUserSelf, pArray);
    pArray->release();
    return asynSuccess;
}

/* ---- requests ---- */

asynStatus NDPluginDriver::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int function = pasynUser->reason;
    int addr = 0;
    if (getAddress(pasynUser, &addr) != asynSuccess) return asynError;

    // These report the plugin's own state, so a client's write is refused rather than stored.
    if (function == NDPluginDriverQueueFree || function == NDPluginDriverMaxThreads ||
        function == NDPluginDriverSortFree) {
        const char *name = "";
        getParamName(function, &name);
        asynSetError(pasynUser, "%s: %s is read-only", portName, name);
        return asynError;
    }
    if (function == NDPluginDriverEnableCallbacks || function == NDPluginDriverArrayAddr) {
        // Stored before reconnecting, since connectSource reads its settings from the parameters.
        // A write of 0 to EnableCallbacks thus disconnects and stays so. A source that cannot be
        // joined is reported by connectSource, but the write itself succeeds.
        setIntegerParam(addr, function,
                        function == NDPluginDriverEnableCallbacks ? (value ? 1 : 0) : value);
        callParamCallbacks(addr);
        return withLockReleased([this] {
            disconnectSource();
            connectSource();
            return asynSuccess;
        });
    }
    if (function == NDPluginDriverBlockingCallbacks) {
        setIntegerParam(addr, function, value ? 1 : 0);
        callParamCallbacks(addr);
        // Threads that exist are kept: they finish what is queued and then wait for the next
        // array.
        if (value) return asynSuccess;
        // Threads are made when first needed.
        return withLockReleased([this] {
            int numThreads = 1;
            lock();
            getIntegerParam(NDPluginDriverNumThreads, &numThreads);
            unlock();
            // Before start() nothing is made here, as start() reads the same parameters itself.
            // The test for an empty list keeps a repeated write of 0 from adding a second set of
            // threads.
            if (started_ && threads_.empty()) startThreads(numThreads);
            return asynSuccess;
        });
    }
    if (function == NDPluginDriverQueueSize || function == NDPluginDriverNumThreads) {
        if (value < 1) value = 1;
        // More than maxThreads_ threads would need more stop messages than the queue has spare
        // slots for. With a maximum of 4, a request for 9 becomes 4.
        if (function == NDPluginDriverNumThreads && value > maxThreads_) value = maxThreads_;
        setIntegerParam(addr, function, value);
        callParamCallbacks(addr);
        return withLockReleased([this] {
            // The order matters: no source, then no threads, and only then may the queue be
            // replaced. Threads come back before the source, so that there is someone to take the
            // first array.
            disconnectSource();
            bool hadThreads = !threads_.empty();
            stopThreads();
            asynStatus status = rebuildQueue();
            int blocking = 0, numThreads = 1;
            lock();
            getIntegerParam(NDPluginDriverBlockingCallbacks, &blocking);
            getIntegerParam(NDPluginDriverNumThreads, &numThreads);
            unlock();
            // Threads that existed are made again even in blocking mode, now in the new number.
            // This and the reconnection also happen when rebuildQueue failed, since the old queue
            // is still in place then.
            if (started_ && (hadThreads || !blocking)) startThreads(numThreads);
            connectSource();
            return status;
        });
    }
    if (function == NDPluginDriverProcessPlugin) {
        setIntegerParam(addr, function, value);
        callParamCallbacks(addr);
        return value ? reprocess() : asynSuccess;
    }
    return asynNDArrayDriver::writeInt32(pasynUser, value);
}

asynStatus NDPluginDriver::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    const int function = pasynUser->reason;
    if (function == NDPluginDriverExecutionTime) {
        asynSetError(pasynUser, "%s: EXECUTION_TIME is read-only", portName);
        return asynError;
    }
    // Written as a negated comparison so that NaN is caught as well as negative values; both
    // become 0, which switches the limit off.
    if ((function == NDPluginDriverMinCallbackTime || function == NDPluginDriverMaxByteRate) &&
        !(value >= 0.0))
        value = 0.0;
    if (function == NDPluginDriverMaxByteRate) {
        // A new rate starts with a full bucket of one second's bytes, whatever was left under the
        // old rate.
        rateStart_ = Clock::now();
        rateBytes_ = value;
    }
    return asynNDArrayDriver::writeFloat64(pasynUser, value);
}

asynStatus NDPluginDriver::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                      size_t *nActual)
{
    const int function = pasynUser->reason;
    if (function == NDPluginDriverPluginType) {
        asynSetError(pasynUser, "%s: PLUGIN_TYPE is read-only", portName);
        return asynError;
    }
    // The base class handles the text first, because connectSource takes the port name from the
    // parameter. Only a successful write of the array port name leads to a reconnection.
    asynStatus status = asynNDArrayDriver::writeOctet(pasynUser, value, maxChars, nActual);
    if (status != asynSuccess || function != NDPluginDriverArrayPort) return status;
    return withLockReleased([this] {
        disconnectSource();
        connectSource();
        return asynSuccess;
    });
}

asynStatus NDPluginDriver::readInt32Array(asynUser *pasynUser, epicsInt32 *value,
                                          size_t nElements, size_t *nIn)
{
    // The dimensions are answered from the sizes kept by beginProcessCallbacks, all 0 past the
    // array's own dimensions. A shorter buffer gets only the first nElements of them.
    if (pasynUser->reason != NDDimensions)
        return asynNDArrayDriver::readInt32Array(pasynUser, value, nElements, nIn);
    size_t n = nElements < ND_ARRAY_MAX_DIMS ? nElements : ND_ARRAY_MAX_DIMS;
    for (size_t i = 0; i < n; ++i) value[i] = clampToInt(lastDims_[i]);
    if (nIn) *nIn = n;
    return asynSuccess;
}

void NDPluginDriver::report(FILE *fp, int details)
{
    asynNDArrayDriver::report(fp, details);
    std::string type, source;
    int addr = 0, enable = 0, blocking = 0, queueSize = 0, dropped = 0, numThreads = 0;
    // The values are gathered under the lock and printed after it is released, so slow output does
    // not hold up array processing.
    lock();
    getStringParam(NDPluginDriverPluginType, type);
    getStringParam(NDPluginDriverArrayPort, source);
    getIntegerParam(NDPluginDriverArrayAddr, &addr);
    getIntegerParam(NDPluginDriverEnableCallbacks, &enable);
    getIntegerParam(NDPluginDriverBlockingCallbacks, &blocking);
    getIntegerParam(NDPluginDriverQueueSize, &queueSize);
    getIntegerParam(NDPluginDriverDroppedArrays, &dropped);
    bool connected = connected_;
    int used = msgQId_ ? epicsMessageQueuePending(msgQId_) : 0;
    unlock();
    {
        std::lock_guard<std::mutex> guard(threadMutex_);
        numThreads = runningThreads_;
    }
    asynReportPrintf(fp,
                     "  Plugin %s: source %s address %d, %s; callbacks %s, %s; queue %d of %d "
                     "used; %d dropped; %d thread%s\n",
                     type.empty() ? "(no type)" : type.c_str(), source.c_str(), addr,
                     connected ? "connected" : "not connected", enable ? "enabled" : "disabled",
                     blocking ? "blocking" : "non-blocking", used, queueSize, dropped, numThreads,
                     numThreads == 1 ? "" : "s");
}

/* ---- shell commands ---- */

bool NDPluginConfigureCheck(const char *command, const char *portName)
{
    // For use before a plugin is created: it prints the reason and returns false when the name is
    // missing or already taken.
    if (!portName || !*portName) {
        epicsStdoutPrintf("%s: a port name is required\n", command);
        return false;
    }
    if (findAsynPortDriver(portName)) {
        epicsStdoutPrintf("%s: port %s already exists\n", command, portName);
        return false;
    }
    return true;
}

// The indices follow the order of configureArgs. A negative maxMemory becomes 0, because
// converting -1 to size_t would give an enormous limit.
void NDPluginConfigureCall(NDPluginConfigureFunc configure, const iocshArgBuf *a)
{
    configure(a[0].sval, a[1].ival, a[2].ival, a[3].sval, a[4].ival, a[5].ival,
              a[6].ival > 0 ? static_cast<size_t>(a[6].ival) : 0, a[7].ival, a[8].ival,
              a[9].ival);
}

// The strings are copied, so the caller's may be temporary, but args must live as long as the
// shell uses the command. usage may be null, and hasUsage keeps that apart from an empty text.
void NDPluginRegisterCommand(const char *name, int nargs, const iocshArg *const *args,
                             const char *usage, iocshCallFunc call)
{
    struct Command {
        std::string name, usage;
        bool hasUsage;
        iocshFuncDef def;
    };
    // The shell keeps pointers into the definitions: a deque does not move what it holds, and
    // it is never destroyed, so that no exit handler finds a definition gone.
    static std::deque<Command> *commands = new std::deque<Command>;
    static std::mutex mutex;
    std::lock_guard<std::mutex> guard(mutex);
    // The entry is stored first and its pointers are taken afterwards from the stored strings;
    // pointers into the temporary would be invalid once it is gone.
    commands->push_back(Command{name, usage ? usage : "", usage != nullptr, iocshFuncDef()});
    Command &c = commands->back();
    c.def = {c.name.c_str(), nargs, args, c.hasUsage ? c.usage.c_str() : nullptr};
    iocshRegister(&c.def, call);
}

namespace {

// Static objects, because the registered definitions keep pointing to them. NDPluginConfigureCall
// reads the values by position, so a change of order or type here must be made there too.
const iocshArg arg0 = {"portName", iocshArgString};
const iocshArg arg1 = {"frame queue size", iocshArgInt};
const iocshArg arg2 = {"blocking callbacks", iocshArgInt};
const iocshArg arg3 = {"NDArrayPort", iocshArgString};
const iocshArg arg4 = {"NDArrayAddr", iocshArgInt};
const iocshArg arg5 = {"maxBuffers", iocshArgInt};
const iocshArg arg6 = {"maxMemory", iocshArgInt};
const iocshArg arg7 = {"priority", iocshArgInt};
const iocshArg arg8 = {"stackSize", iocshArgInt};
const iocshArg arg9 = {"maxThreads", iocshArgInt};
const iocshArg *const configureArgs[] = {&arg0, &arg1, &arg2, &arg3, &arg4,
                                         &arg5, &arg6, &arg7, &arg8, &arg9};

} // namespace

// For configure commands that take the common ten arguments. The usage text is local, which works
// because NDPluginRegisterCommand keeps its own copy.
void NDPluginRegisterConfigure(const char *name, iocshCallFunc call)
{
    std::string usage = std::string(name) +
                        " portName queueSize blockingCallbacks NDArrayPort NDArrayAddr "
                        "maxBuffers maxMemory priority stackSize maxThreads\n";
    NDPluginRegisterCommand(name, 10, configureArgs, usage.c_str(), call);
}
