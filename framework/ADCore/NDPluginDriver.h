#ifndef INC_NDPluginDriver_H
#define INC_NDPluginDriver_H

#include <stddef.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asynParamTable.h"
#include "asynNDArrayDriver.h"
#include "epicsMessageQueue.h"
#include "epicsThread.h"
#include "iocsh.h"

/* The plugin parameters. */
#define NDPluginDriverArrayPortString           "NDARRAY_PORT"
#define NDPluginDriverArrayAddrString           "NDARRAY_ADDR"
#define NDPluginDriverPluginTypeString          "PLUGIN_TYPE"
#define NDPluginDriverDroppedArraysString       "DROPPED_ARRAYS"
#define NDPluginDriverQueueSizeString           "QUEUE_SIZE"
#define NDPluginDriverQueueFreeString           "QUEUE_FREE"
#define NDPluginDriverMaxThreadsString          "MAX_THREADS"
#define NDPluginDriverNumThreadsString          "NUM_THREADS"
#define NDPluginDriverSortModeString            "SORT_MODE"
#define NDPluginDriverSortTimeString            "SORT_TIME"
#define NDPluginDriverSortSizeString            "SORT_SIZE"
#define NDPluginDriverSortFreeString            "SORT_FREE"
#define NDPluginDriverDisorderedArraysString    "DISORDERED_ARRAYS"
#define NDPluginDriverDroppedOutputArraysString "DROPPED_OUTPUT_ARRAYS"
#define NDPluginDriverEnableCallbacksString     "ENABLE_CALLBACKS"
#define NDPluginDriverBlockingCallbacksString   "BLOCKING_CALLBACKS"
#define NDPluginDriverProcessPluginString       "PROCESS_PLUGIN"
#define NDPluginDriverExecutionTimeString       "EXECUTION_TIME"
#define NDPluginDriverMinCallbackTimeString     "MIN_CALLBACK_TIME"
#define NDPluginDriverMaxByteRateString         "MAX_BYTE_RATE"

/* Base of every plugin: an array port that takes the arrays of another array port (its source,
 * found by NDArrayPort and NDArrayAddr) and passes what it makes on to plugins of its own.
 *
 * Arrays arrive in the source's thread. With blocking callbacks they are processed there; without
 * (the default) each one is reserved and put on the plugin's queue, and the plugin's threads
 * process it and release it. A full queue drops the array at once and counts it in
 * DROPPED_ARRAYS: the source never waits for space.
 *
 * A plugin implements processCallbacks, entered with the port lock held: beginProcessCallbacks,
 * the work with the lock released (on the array only, which it must not change), then
 * endProcessCallbacks and callParamCallbacks. Its ...Configure command does new, then start().
 * A plugin that is destroyed calls shutdownPlugin() first in its destructor, so that no thread
 * runs its processCallbacks while its members go.
 *
 * Outputs and copies come from the plugin's own pool (maxMemory bounds it), never from the
 * source's: a plugin cannot take the memory the camera streams into, and once the source stops
 * and the queues are empty every array of the source is back in its pool. */
class NDPluginDriver : public asynNDArrayDriver, public epicsThreadRunable {
    static const asynParamRow<NDPluginDriver> pluginParams[];
public:
    NDPluginDriver(const char *portName, int queueSize, int blockingCallbacks,
                   const char *NDArrayPort, int NDArrayAddr, int maxAddr, int maxBuffers,
                   size_t maxMemory, int interfaceMask, int interruptMask, int asynFlags,
                   int autoConnect, int priority, int stackSize, int maxThreads,
                   bool compressionAware = false);
    virtual ~NDPluginDriver();

    /* Starts the worker threads (when callbacks are not blocking); before it arrays only queue. */
    virtual asynStatus start();

    /* The plugin's work on one array; entered and left with the port lock held. */
    virtual void processCallbacks(NDArray *pArray) = 0;

    /* An array from the source, in the source's thread. */
    virtual void driverCallback(asynUser *pasynUser, void *genericPointer);

    virtual asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    virtual asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override;
    virtual asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                  size_t *nActual) override;
    virtual asynStatus readInt32Array(asynUser *pasynUser, epicsInt32 *value, size_t nElements,
                                      size_t *nIn) override;
    virtual void report(FILE *fp, int details) override;

    /* The worker threads' loop. */
    void run() override;

    /* true while registered with a source. */
    bool isConnected();

protected:
    /* Counts the array and publishes what describes it (dimensions, type, colour mode, ids,
       time stamps); sets the port's time stamp to the array's. */
    virtual asynStatus beginProcessCallbacks(NDArray *pArray);
    /* Caches the output in pArrays[0] and, with ARRAY_CALLBACKS, passes it to this port's own
       plugins. copyArray: pArray is the input, and the output is a copy of it from this
       plugin's pool; otherwise pArray is a new array whose reference passes to the base.
       readAttributes adds the port's own attributes to the output. */
    virtual asynStatus endProcessCallbacks(NDArray *pArray, bool copyArray = false,
                                           bool readAttributes = true);
    /* Leaves the current source and registers with the one NDARRAY_PORT / NDARRAY_ADDR name
       (when callbacks are enabled). Called without the port lock held. */
    virtual asynStatus connectToArrayPort();
    /* true when passing pArray on would exceed MAX_BYTE_RATE (counted against the rate when
       not). */
    bool throttled(NDArray *pArray);
    /* Leaves the source and ends the worker threads; see the class comment. */
    void shutdownPlugin();

    /* The newest output of each address (one reference each). */
    NDArray **pArrays;


    int NDPluginDriverArrayPort;
    int NDPluginDriverArrayAddr;
    int NDPluginDriverPluginType;
    int NDPluginDriverDroppedArrays;
    int NDPluginDriverQueueSize;
    int NDPluginDriverQueueFree;
    int NDPluginDriverMaxThreads;
    int NDPluginDriverNumThreads;
    int NDPluginDriverSortMode;
    int NDPluginDriverSortTime;
    int NDPluginDriverSortSize;
    int NDPluginDriverSortFree;
    int NDPluginDriverDisorderedArrays;
    int NDPluginDriverDroppedOutputArrays;
    int NDPluginDriverEnableCallbacks;
    int NDPluginDriverBlockingCallbacks;
    int NDPluginDriverProcessPlugin;
    int NDPluginDriverExecutionTime;
    int NDPluginDriverMinCallbackTime;
    int NDPluginDriverMaxByteRate;

private:
    typedef std::chrono::steady_clock Clock;

    /* Each of these is called without the port lock held and with connectMutex_ held. */
    void disconnectSource();
    void connectSource();
    void startThreads(int count);
    void stopThreads();
    asynStatus rebuildQueue();

    /* Gives up the port lock (the caller's one level of it) for fn, which takes connectMutex_. */
    template <class Fn>
    asynStatus withLockReleased(Fn fn);
    void processArray(NDArray *pArray);
    void addDropped(int index);
    asynStatus reprocess();

    const int maxThreads_;
    const unsigned threadPriority_;
    const unsigned threadStackSize_;

    /* Serialises what changes the connection, the queue and the threads; never taken with the
       port lock held, because leaving a source waits for a callback that may be waiting for the
       port lock. */
    std::mutex connectMutex_;
    asynNDArrayDriver *source_ = nullptr; /* guarded by connectMutex_, read under the port lock */
    std::string sourceName_;
    int listenerId_ = -1;
    bool connected_ = false;              /* under the port lock */
    std::string lastConnectError_;        /* connectMutex_: a failure is reported once */
    bool started_ = false;                /* connectMutex_ */

    /* The queue holds NDArray pointers; it has room for one stop message per thread beyond
       its size, and is replaced only while no thread runs. */
    epicsMessageQueueId msgQId_ = nullptr;
    int queueCapacity_ = 0;
    std::vector<std::unique_ptr<epicsThread>> threads_; /* connectMutex_ */
    std::mutex threadMutex_;
    std::condition_variable threadsDone_;
    int runningThreads_ = 0;              /* threadMutex_ */

    /* Under the port lock. */
    Clock::time_point lastAccepted_{};
    bool anyAccepted_ = false;
    size_t lastDims_[ND_ARRAY_MAX_DIMS] = {};
    int lastNDims_ = -1;
    bool outputIsInputCopy_ = false;      /* pArrays[0] holds a copy of the last input */
    Clock::time_point rateStart_{};
    double rateBytes_ = 0.0;
};

/* ---- the ...Configure shell commands of the plugins ---- */

/* What a plugin's ...Configure command takes (NDStatsConfigure, NDStdArraysConfigure). */
typedef int (*NDPluginConfigureFunc)(const char *portName, int queueSize, int blockingCallbacks,
                                     const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                     size_t maxMemory, int priority, int stackSize,
                                     int maxThreads);

/* false, having said why on the console as command, when portName is empty or taken. */
bool NDPluginConfigureCheck(const char *command, const char *portName);

/* The body of a ...Configure command: the checks, then a new Plugin, started. */
template <class Plugin>
int NDPluginConfigure(const char *command, const char *portName, int queueSize,
                      int blockingCallbacks, const char *NDArrayPort, int NDArrayAddr,
                      int maxBuffers, size_t maxMemory, int priority, int stackSize,
                      int maxThreads)
{
    if (!NDPluginConfigureCheck(command, portName)) return asynError;
    Plugin *plugin = new Plugin(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr,
                                maxBuffers, maxMemory, priority, stackSize, maxThreads);
    return plugin->start();
}

/* Calls configure with the shell's arguments of a ...Configure command. */
void NDPluginConfigureCall(NDPluginConfigureFunc configure, const iocshArgBuf *args);

/* Adds the shell command name (its usage included) for a command of NDPluginConfigureFunc's
   arguments; call runs it. */
void NDPluginRegisterConfigure(const char *name, iocshCallFunc call);

template <NDPluginConfigureFunc Configure>
void NDPluginRegisterConfigure(const char *name)
{
    NDPluginRegisterConfigure(
        name, [](const iocshArgBuf *args) { NDPluginConfigureCall(Configure, args); });
}

/* Adds a shell command of nargs arguments; the definition is kept for the life of the process.
   usage may be NULL. */
void NDPluginRegisterCommand(const char *name, int nargs, const iocshArg *const *args,
                             const char *usage, iocshCallFunc call);

#endif
