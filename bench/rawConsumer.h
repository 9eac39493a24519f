/* The throughput reference: the least an application of raw Aravis does to receive frames.
 * 20 buffers, a "new-buffer" handler on the stream's thread that pops each buffer, counts a
 * good one and gives it straight back. Same camera settings as the driver makes (region,
 * pixel format, frame rate, and on GigE Vision the driver's packet size and stream settings).
 */
#ifndef INC_rawConsumer_H
#define INC_rawConsumer_H

#include <stdint.h>

#include <string>

#include <arv.h>

namespace bench {

struct StreamSettings {
    std::string camera;
    int width = 512;
    int height = 512;
    ArvPixelFormat format = ARV_PIXEL_FORMAT_MONO_8;
    double frameRate = 1000.0;  /* "AcquisitionFrameRate" */
    /* GigE Vision: packet size, receive path and plain-socket buffer (0 fixed, 1 automatic;
       size 0: the system's default), as the driver's settings of the same names */
    int packetSize = 1500;
    bool packetSocket = true;
    int socketBuffer = 0;
    int socketBufferSize = 0;
};

/* What one side of a throughput comparison measured. The rate is taken between the arrival of
   frame `warmup` and of frame `warmup + frames` at the consumer. */
struct ThroughputResult {
    bool ok = false;
    std::string error;
    long frames = 0;          /* frames in the measured window */
    double seconds = 0.0;     /* length of the window */
    double fps = 0.0;
    double megabytesPerSecond = 0.0;  /* 1e6 bytes */
    size_t frameBytes = 0;
    /* the stream's counts from the first frame to the end of the run */
    uint64_t completed = 0, failures = 0, underruns = 0, missingPackets = 0;
    long queueFull = 0;       /* driver only: frames dropped at the frame queue (GEMLO_DROPPED) */
    double cpuSeconds = 0.0;  /* CPU time of the whole process over the window */
};

/* A camera opened and set up as the driver sets one up (region, pixel format, frame rate,
   continuous mode; on GigE Vision the packet size, receive path and stream settings), with a stream
   that holds 20 buffers of the payload and emits nothing yet. The destructor turns the stream's
   signals off and lets stream and camera go. */
class RawCamera {
public:
    explicit RawCamera(const StreamSettings &settings);
    ~RawCamera();
    RawCamera(const RawCamera &) = delete;
    RawCamera &operator=(const RawCamera &) = delete;

    /* "" when camera and stream are ready */
    const std::string &error() const { return error_; }
    ArvCamera *camera() const { return camera_; }
    ArvStream *stream() const { return stream_; }
    size_t payload() const { return payload_; }
    /* Starts the camera after `handler` (called with `data`) is connected to "new-buffer". */
    bool start(GCallback handler, void *data);
    void stop();

private:
    std::string error_;
    ArvCamera *camera_ = nullptr;
    ArvStream *stream_ = nullptr;
    size_t payload_ = 0;
};

/* A stream's own counts. */
struct StreamCounts {
    uint64_t completed = 0, failures = 0, underruns = 0, missingPackets = 0;
};
StreamCounts streamCounts(ArvStream *stream);
/* Adds the counts from `from` to `to` into r. Aravis's simulated stream counts an underrun at
   every frame time at which it holds no buffer, acquiring or not, so a run counts from its first
   frame on. */
void addCounts(ThroughputResult &r, const StreamCounts &from, const StreamCounts &to);

/* Opens the camera, streams until warmup + frames good frames arrived (or timeout seconds
   passed), stops and lets the camera go. With handOff each buffer goes through a GAsyncQueue
   to a thread of its own, which counts it and gives it back: the least a consumer off the
   stream's thread costs. */
ThroughputResult runRawAravis(const StreamSettings &settings, long warmup, long frames,
                              double timeoutSeconds, bool handOff = false);

/* Value of err->message, and clears it; "" when err is NULL. */
std::string takeError(GError **err);

} // namespace bench

#endif
