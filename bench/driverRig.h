/* The driver as an IOC runs it: gemloCameraConfig on a camera, the IOC marked running, the
 * region, pixel format and frame rate set through the port, and one array consumer that
 * counts what reaches it.
 */
#ifndef INC_driverRig_H
#define INC_driverRig_H

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "benchCommon.h"
#include "gemloCamera.h"
#include "rawConsumer.h"

namespace bench {

/* What the array consumer sees. Arrival times are kept only while `times` has room; the
   vector is sized before acquisition so that the callback never allocates. */
struct ArraySink {
    std::atomic<long> count{0};
    std::atomic<uint64_t> bytes{0};
    long warmup = 1;
    long end = 0;
    std::atomic<uint64_t> startNs{0};
    std::atomic<uint64_t> endNs{0};
    std::atomic<double> cpuStart{0};
    std::atomic<double> cpuEnd{0};
    std::vector<uint64_t> times;

    void reset(long warmupFrames, long endFrame, size_t keepTimes);
    void arrived(const NDArray *array);
};

class DriverRig {
public:
    /* Makes the port; error() says why when driver() is NULL or the camera is not connected. */
    DriverRig(const char *port, const char *camera, int maxBuffers = 0, size_t maxMemory = 0);
    ~DriverRig();
    DriverRig(const DriverRig &) = delete;
    DriverRig &operator=(const DriverRig &) = delete;

    bool ok() const { return error_.empty(); }
    const std::string &error() const { return error_; }
    gemloCamera *driver() const { return driver_; }
    const char *port() const { return port_.c_str(); }
    ArraySink &sink() { return sink_; }

    /* initHookAfterIocRunning, then waits until the driver's thread has seen it. */
    static void markIocRunning();

    asynStatus writeInt(const char *drvInfo, epicsInt32 value);
    asynStatus writeFloat(const char *drvInfo, epicsFloat64 value);
    asynStatus readInt(const char *drvInfo, epicsInt32 *value);
    /* The driver's counts since the connection: frames dropped at a full frame queue
       (GEMLO_DROPPED) and buffers the stream failed (GEMLO_FAILURES); -1 when unreadable. */
    long dropped();
    double failures();

    /* Region at 0,0, pixel format (Mono8 or Mono16), binning 1, continuous mode, the camera's
       frame rate through ACQ_PERIOD, array callbacks on, and the GigE Vision packet size,
       receive path and socket buffer (a new stream when they change). False (and error())
       when the port reads back anything else. */
    bool configure(const StreamSettings &s);

    /* One acquisition: starts, waits until warmup + frames arrays arrived (or the timeout),
       takes the stream's counts, stops and waits until the frame queue is drained. */
    ThroughputResult acquire(long warmup, long frames, double timeoutSeconds,
                             size_t keepTimes = 0);

    /* Stops and waits until every frame in the queue has been processed. */
    void stopAndDrain();

private:
    std::string port_;
    std::string error_;
    gemloCamera *driver_ = nullptr;
    int consumerId_ = -1;
    ArraySink sink_;
};

} // namespace bench

#endif
