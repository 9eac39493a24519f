#include "driverRig.h"

#include <glib.h>

#include "ADDriver.h"
#include "asynPortClient.h"
#include "driverTestSupport.h"
#include "epicsMessageQueue.h"
#include "initHooks.h"

namespace bench {

// Zero in endNs means the run is unfinished, which is what acquire() polls for. The limits and the
// vector are plain members, so this belongs before the start, while no arrays arrive.
void ArraySink::reset(long warmupFrames, long endFrame, size_t keepTimes)
{
    count = 0;
    bytes = 0;
    warmup = warmupFrames;
    end = endFrame;
    startNs = 0;
    endNs = 0;
    cpuStart = 0;
    cpuEnd = 0;
    times.assign(keepTimes, 0);
}

// The clock is read first so that the bookkeeping below does not shift the stamp. Arrivals count
// from 1: with a warmup of 20 and 100 frames, start is stamped at array 20 and end at array 120,
// exactly 100 frame intervals apart.
void ArraySink::arrived(const NDArray *array)
{
    uint64_t t = monoNs();
    long n = ++count;
    if (static_cast<size_t>(n) <= times.size())
        times[static_cast<size_t>(n) - 1] = t;
    if (n == warmup) {
        cpuStart = processCpuSeconds();
        startNs = t;
    }
    if (n == end) {
        // This store releases the wait in acquire() before cpuEnd is set; acquire() reads cpuEnd
        // only after stopAndDrain().
        endNs = t;
        cpuEnd = processCpuSeconds();
    }
    size_t elements = 1;
    for (int i = 0; i < array->ndims; i++)
        elements *= array->dims[i].size;
    // Types other than the two 16-bit ones count as one byte, which fits the two formats
    // configure() sets. A 512x512 NDUInt16 array adds 262144 * 2 = 524288 bytes.
    size_t width = array->dataType == NDUInt16 || array->dataType == NDInt16 ? 2 : 1;
    bytes += elements * width;
}

DriverRig::DriverRig(const char *port, const char *camera, int maxBuffers, size_t maxMemory)
    : port_(port)
{
    gemloCameraConfig(port, camera, maxBuffers, maxMemory, 0, 0);
    // The cast gives NULL both for a missing port and for a port of another class.
    driver_ = dynamic_cast<gemloCamera *>(findAsynPortDriver(port));
    if (!driver_) {
        error_ = std::string("gemloCameraConfig made no port ") + port;
        return;
    }
    if (!driver_->camera || driver_->connectionValid.load() != 1) {
        error_ = std::string("driver not connected to ") + camera;
        return;
    }
    // Registered only after both checks, so consumerId_ stays -1 on failure and the destructor
    // leaves the driver alone. The lambda holds this rig's address, one reason the rig cannot be
    // copied.
    consumerId_ = driver_->addArrayConsumer([this](NDArray *array) { sink_.arrived(array); });
}

/* The port outlives the rig (nothing destroys a driver); its consumer must not. */
DriverRig::~DriverRig()
{
    if (consumerId_ >= 0)
        driver_->removeArrayConsumer(consumerId_);
}

void DriverRig::markIocRunning()
{
    initHookAnnounce(initHookAfterIocRunning);
    /* The driver's thread looks for the flag every 0.1 s; frames must not wait for that. */
    g_usleep(250000);
}

asynStatus DriverRig::writeInt(const char *drvInfo, epicsInt32 value)
{
    // asynSuccess is 0, so a non-zero connect status is returned as the error and nothing is
    // written.
    asynInt32Client client(port(), 0, drvInfo);
    return client.connectStatus() ? client.connectStatus() : client.write(value);
}

asynStatus DriverRig::writeFloat(const char *drvInfo, epicsFloat64 value)
{
    asynFloat64Client client(port(), 0, drvInfo);
    return client.connectStatus() ? client.connectStatus() : client.write(value);
}

asynStatus DriverRig::readInt(const char *drvInfo, epicsInt32 *value)
{
    asynInt32Client client(port(), 0, drvInfo);
    return client.connectStatus() ? client.connectStatus() : client.read(value);
}

long DriverRig::dropped()
{
    epicsInt32 v = -1;
    return readInt(GemloDroppedString, &v) == asynSuccess ? v : -1;
}

double DriverRig::failures()
{
    asynFloat64Client client(port(), 0, GemloFailuresString);
    epicsFloat64 v = -1;
    return client.connectStatus() == asynSuccess && client.read(&v) == asynSuccess ? v : -1;
}

bool DriverRig::configure(const StreamSettings &s)
{
    const bool mono16 = s.format == ARV_PIXEL_FORMAT_MONO_16;
    struct {
        const char *drvInfo;
        epicsInt32 value;
    } const writes[] = {
        {ADImageModeString, ADImageContinuous},
        {NDArrayCallbacksString, 1},
        {NDColorModeString, NDColorModeMono},
        {NDDataTypeString, mono16 ? NDUInt16 : NDUInt8},
        {ADBinXString, 1},
        {ADBinYString, 1},
        {ADMinXString, 0},
        {ADMinYString, 0},
        {ADSizeXString, s.width},
        {ADSizeYString, s.height},
    };
    /* Each geometry write rewrites the whole geometry; only the read-back below counts. */
    for (const auto &w : writes)
        writeInt(w.drvInfo, w.value);
    for (const auto &w : writes) {
        epicsInt32 v = -1;
        if (readInt(w.drvInfo, &v) != asynSuccess || v != w.value) {
            error_ = fmt("port %s reads %s = %d, not %d", port(), w.drvInfo, v, w.value);
            return false;
        }
    }
    // The port takes a period, so 50 fps is written as 0.02 s. Here the status of the write
    // decides, without a read-back.
    if (writeFloat(ADAcquirePeriodString, 1.0 / s.frameRate) != asynSuccess) {
        error_ = fmt("port %s refused a frame rate of %g Hz", port(), s.frameRate);
        return false;
    }
    const struct {
        const char *drvInfo;
        epicsInt32 value;
    } tuning[] = {
        {GemloPktSizeString, s.packetSize},
        {GemloPacketSocketString, s.packetSocket ? 1 : 0},
        {GemloSocketBufferString, s.socketBuffer},
        {GemloSocketBufferSizeString, s.socketBufferSize},
    };
    // Values that already match are skipped, so repeating the same settings costs no extra stop.
    bool changed = false;
    for (const auto &t : tuning) {
        epicsInt32 v = -1;
        if (readInt(t.drvInfo, &v) == asynSuccess && v == t.value)
            continue;
        if (writeInt(t.drvInfo, t.value) != asynSuccess) {
            error_ = fmt("port %s refused %s = %d", port(), t.drvInfo, t.value);
            return false;
        }
        changed = true;
    }
    /* they apply when a stream is made, as a stop makes one */
    if (changed)
        writeInt(ADAcquireString, 0);
    return true;
}

void DriverRig::stopAndDrain()
{
    writeInt(ADAcquireString, 0);
    /* The thread holds the lock for a whole frame step, so once the queue is empty one pass
       through the lock waits for the last frame in progress. */
    double deadline = monoSeconds() + 10.0;
    // The deadline keeps a queue that never empties from hanging the benchmark.
    while (epicsMessageQueuePending(driver_->msgQId) > 0 && monoSeconds() < deadline)
        g_usleep(1000);
    driver_->lock();
    driver_->unlock();
}

ThroughputResult DriverRig::acquire(long warmup, long frames, double timeoutSeconds,
                                    size_t keepTimes)
{
    ThroughputResult r;
    sink_.reset(warmup, warmup + frames, keepTimes);
    const long dropped0 = dropped();
    if (writeInt(ADAcquireString, 1) != asynSuccess) {
        r.error = fmt("port %s: acquisition did not start", port());
        stopAndDrain();
        return r;
    }
    /* The stream is replaced only by a stop, so both readings are of this acquisition's. */
    double deadline = monoSeconds() + timeoutSeconds;
    while (sink_.count.load() == 0 && monoSeconds() < deadline)
        g_usleep(200);
    driver_->lock();
    ArvStream *stream = gemloCameraTestAccess::stream(driver_);
    StreamCounts first = stream ? streamCounts(stream) : StreamCounts();
    driver_->unlock();
    /* The window's figures are taken in the callbacks; this thread only looks for the end, and
       seldom, since each wake-up of it costs the process as much CPU as a frame's hand-off. */
    while (sink_.endNs.load() == 0 && monoSeconds() < deadline)
        g_usleep(20000);
    driver_->lock();
    stream = gemloCameraTestAccess::stream(driver_);
    if (stream)
        addCounts(r, first, streamCounts(stream));
    driver_->unlock();
    stopAndDrain();
    /* the stop published the count of the stream it ended */
    r.queueFull = dropped() - dropped0;

    r.frameBytes = sink_.count.load() > 0
                       ? static_cast<size_t>(sink_.bytes.load() / sink_.count.load())
                       : 0;
    if (sink_.endNs.load() == 0) {
        r.error = fmt("driver: %ld of %ld arrays in %.0f s", sink_.count.load(), sink_.end,
                      timeoutSeconds);
        return r;
    }
    r.ok = true;
    r.frames = frames;
    r.seconds = static_cast<double>(sink_.endNs - sink_.startNs) * 1e-9;
    r.fps = static_cast<double>(frames) / r.seconds;
    r.cpuSeconds = sink_.cpuEnd - sink_.cpuStart;
    r.megabytesPerSecond = r.fps * static_cast<double>(r.frameBytes) * 1e-6;
    return r;
}

} // namespace bench
