/* What the plugin tests share.
 *
 *  - TestSource: an array port whose arrays the test makes and sends, as a camera does.
 *  - TestPlugin: a plugin that records what it processed, can be held at a gate (a slow
 *    plugin), and passes a copy of each array on.
 *  - Parameter access through port clients, as records do it, and waitFor.
 */
#ifndef INC_pluginTestSupport_H
#define INC_pluginTestSupport_H

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "NDPluginDriver.h"
#include "asynPortClient.h"
#include "epicsThread.h"

namespace plugintest {

inline bool waitFor(const std::function<bool()> &pred, double seconds = 20.0)
{
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(seconds));
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

inline epicsInt32 readInt(const char *port, const char *drvInfo, int addr = 0)
{
    asynInt32Client c(port, addr, drvInfo);
    epicsInt32 v = -999999;
    if (c.connectStatus() != asynSuccess || c.read(&v) != asynSuccess) return -999999;
    return v;
}

inline asynStatus writeInt(const char *port, const char *drvInfo, epicsInt32 value)
{
    asynInt32Client c(port, 0, drvInfo);
    return c.connectStatus() != asynSuccess ? c.connectStatus() : c.write(value);
}

inline double readFloat(const char *port, const char *drvInfo)
{
    asynFloat64Client c(port, 0, drvInfo);
    double v = -999999.0;
    if (c.connectStatus() != asynSuccess || c.read(&v) != asynSuccess) return -999999.0;
    return v;
}

inline asynStatus writeFloat(const char *port, const char *drvInfo, double value)
{
    asynFloat64Client c(port, 0, drvInfo);
    return c.connectStatus() != asynSuccess ? c.connectStatus() : c.write(value);
}

inline std::string readString(const char *port, const char *drvInfo)
{
    asynOctetClient c(port, 0, drvInfo);
    std::string v = "<none>";
    if (c.connectStatus() != asynSuccess || c.read(v) != asynSuccess) return "<none>";
    return v;
}

inline asynStatus writeString(const char *port, const char *drvInfo, const std::string &value)
{
    asynOctetClient c(port, 0, drvInfo);
    return c.connectStatus() != asynSuccess ? c.connectStatus() : c.write(value);
}

/* An array port that sends the arrays a test makes. */
class TestSource : public asynNDArrayDriver {
public:
    explicit TestSource(const char *name, int maxAddr = 1, int maxBuffers = 0)
        : asynNDArrayDriver(name, maxAddr, maxBuffers, 0, 0, 0, 0, 1, 0, 0)
    {
    }
    /* A width x height array of type, every byte set to fill; NULL when the pool refuses. */
    NDArray *make(int uniqueId, size_t width = 8, size_t height = 4, NDDataType_t type = NDUInt8,
                  int fill = 0)
    {
        size_t dims[2] = {width, height};
        size_t bytes = width * height * static_cast<size_t>(NDBytesPerElement(type));
        NDArray *a = pNDArrayPool->alloc(2, dims, type, bytes, nullptr);
        if (!a) return nullptr;
        memset(a->pData, fill, bytes);
        a->uniqueId = uniqueId;
        return a;
    }
    /* Makes an array, passes it to the plugins as a driver does and lets go of it. */
    void send(int uniqueId, int addr = 0)
    {
        NDArray *a = make(uniqueId);
        if (!a) return;
        doCallbacksGenericPointer(a, NDArrayData, addr);
        a->release();
    }
    int inUse() { return pNDArrayPool->getNumInUse(); }
    using asynNDArrayDriver::NDArrayData;
};

/* What the test plugin saw of one array, during processCallbacks. */
struct Seen {
    int uniqueId;
    NDArrayPool *pool;
    int references;
    std::thread::id thread;
    std::string threadName;
};

/* A plugin that records each array, can be held at a gate with its lock released (so that its
   queue fills), and passes a copy on (endProcessCallbacks with copyArray). */
class TestPlugin : public NDPluginDriver {
public:
    TestPlugin(const char *name, const char *source, int queueSize = 2, int blocking = 0,
               int addr = 0, int maxThreads = 1, int maxMemory = 0)
        : NDPluginDriver(name, queueSize, blocking, source, addr, 1, 0,
                         static_cast<size_t>(maxMemory), 0, 0, 0, 1, 0, 0, maxThreads)
    {
        setStringParam(NDPluginDriverPluginType, "TestPlugin");
        connectToArrayPort();
    }
    ~TestPlugin() { shutdownPlugin(); }

    void processCallbacks(NDArray *pArray) override
    {
        beginProcessCallbacks(pArray);
        {
            std::lock_guard<std::mutex> guard(mutex_);
            seen_.push_back(Seen{pArray->uniqueId, pArray->pNDArrayPool,
                                 pArray->getReferenceCount(), std::this_thread::get_id(),
                                 epicsThreadGetNameSelf()});
            ++inside_;
        }
        cv_.notify_all();
        // Held here, if the gate is shut, without the lock: the source goes on meanwhile.
        unlock();
        {
            std::unique_lock<std::mutex> guard(mutex_);
            cv_.wait(guard, [this] { return open_; });
            --inside_;
        }
        lock();
        endProcessCallbacks(pArray, true, true);
        callParamCallbacks();
    }

    void shut()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        open_ = false;
    }
    void open()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            open_ = true;
        }
        cv_.notify_all();
    }
    /* Arrays inside processCallbacks now. */
    int inside()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return inside_;
    }
    std::vector<Seen> seen()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return seen_;
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return seen_.size();
    }
    std::vector<int> ids()
    {
        std::vector<int> out;
        for (const Seen &s : seen()) out.push_back(s.uniqueId);
        return out;
    }
    int outputsInUse() { return pNDArrayPool->getNumInUse(); }
    NDArrayPool *pool() { return pNDArrayPool; }
    using NDPluginDriver::NDArrayData;
    using NDPluginDriver::start;

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = true;
    int inside_ = 0;
    std::vector<Seen> seen_;
};

} // namespace plugintest

#endif
