/*
 * Streams frames from one camera through plain Aravis and measures rate and CPU cost over a window
 * of good frames. runRawAravis sets up a RawCamera, connects a "new-buffer" handler and then just
 * polls: the stream's thread, or a consumer thread fed by a GAsyncQueue, counts buffers in a
 * shared Window and stamps its start and end. A nonzero endNs tells the polling thread that the
 * window is over. The camera is stopped before the consumer thread is ended, so that the end mark
 * follows the last buffer.
 */
#include "rawConsumer.h"

#include <atomic>

#include <glib.h>

#include "benchCommon.h"

namespace bench {

// Leaves *err NULL, so the same variable can go into the next GLib-style call. An error without a
// message still gives "error", since an empty string means success to the callers.
std::string takeError(GError **err)
{
    if (!err || !*err)
        return "";
    std::string text = (*err)->message ? (*err)->message : "error";
    g_clear_error(err);
    return text;
}

StreamCounts streamCounts(ArvStream *stream)
{
    StreamCounts c;
    guint64 completed = 0, failures = 0, underruns = 0;
    arv_stream_get_statistics(stream, &completed, &failures, &underruns);
    c.completed = completed;
    c.failures = failures;
    c.underruns = underruns;
    // Only GigE Vision streams keep packet statistics; for others missingPackets stays 0.
    if (ARV_IS_GV_STREAM(stream)) {
        guint64 resent = 0, missing = 0;
        arv_gv_stream_get_statistics(ARV_GV_STREAM(stream), &resent, &missing);
        c.missingPackets = missing;
    }
    return c;
}

// The stream's counters keep running, so the difference is what counts: 40 completed at `from` and
// 1040 at `to` add 1000.
void addCounts(ThroughputResult &r, const StreamCounts &from, const StreamCounts &to)
{
    r.completed += to.completed - from.completed;
    r.failures += to.failures - from.failures;
    r.underruns += to.underruns - from.underruns;
    r.missingPackets += to.missingPackets - from.missingPackets;
}

namespace {

/* The stream's thread writes, the main thread reads once the count says the window is over. */
struct Window {
    // Ordinals of the good frames that open and close the window. With warmup 100 and 1000 frames,
    // end is 1100, and 1000 frame intervals lie between the two stamps. Both are set before
    // another thread sees the window, so they need not be atomic. Counting begins at 1, so the
    // start is stamped for a warmup of 1 or more.
    long warmup = 0;
    long end = 0;
    std::atomic<long> good{0};
    std::atomic<uint64_t> startNs{0};
    std::atomic<uint64_t> endNs{0};
    std::atomic<double> cpuStart{0};
    std::atomic<double> cpuEnd{0};
};

/* A good buffer counted into the window, then given back. */
void countBuffer(ArvStream *stream, ArvBuffer *buffer, Window *w)
{
    if (arv_buffer_get_status(buffer) == ARV_BUFFER_STATUS_SUCCESS) {
        // n is the result of this one increment, so warmup and end are each met once and later
        // frames do not overwrite the stamps.
        long n = ++w->good;
        if (n == w->warmup) {
            w->cpuStart = processCpuSeconds();
            w->startNs = monoNs();
        }
        if (n == w->end) {
            w->endNs = monoNs();
            w->cpuEnd = processCpuSeconds();
        }
    }
    // Buffers with another status are not counted but still go back, or the stream would run out
    // of its 20.
    arv_stream_push_buffer(stream, buffer);
}

void onNewBuffer(ArvStream *stream, Window *w)
{
    if (ArvBuffer *buffer = arv_stream_try_pop_buffer(stream))
        countBuffer(stream, buffer, w);
}

/* The hand-off: the stream's thread queues, the consumer thread counts and gives back. */
struct HandOffWindow : Window {
    GAsyncQueue *queue = nullptr;
    ArvStream *stream = nullptr;
};

void onNewBufferHandOff(ArvStream *stream, HandOffWindow *w)
{
    if (ArvBuffer *buffer = arv_stream_try_pop_buffer(stream))
        g_async_queue_push(w->queue, buffer);
}

gpointer handOffConsumer(gpointer data)
{
    // data has to be the HandOffWindow itself: its address doubles as the end mark in the queue,
    // and no buffer can share that address.
    HandOffWindow *w = static_cast<HandOffWindow *>(data);
    for (;;) {
        gpointer item = g_async_queue_pop(w->queue);
        if (item == w) /* the end */
            return nullptr;
        countBuffer(w->stream, static_cast<ArvBuffer *>(item), w);
    }
}

} // namespace

// A failure is left in error_ and the stream stays NULL, so callers look at error() before
// start().
RawCamera::RawCamera(const StreamSettings &s)
{
    GError *err = nullptr;
    camera_ = arv_camera_new(s.camera.c_str(), &err);
    if (!camera_) {
        error_ = "raw Aravis: no camera " + s.camera + " (" + takeError(&err) + ")";
        return;
    }
    ArvDevice *device = arv_camera_get_device(camera_);
    /* What the driver does to a camera when it connects and when it starts. */
    if (ARV_IS_GV_DEVICE(device)) {
        arv_gv_device_set_packet_size(ARV_GV_DEVICE(device), s.packetSize, &err);
        // A refused packet size or frame rate switch does not stop the setup; takeError here just
        // empties err for the next call.
        takeError(&err);
        // The stream takes up these options when it is created, so they are set before
        // arv_camera_create_stream.
        arv_gv_device_set_stream_options(ARV_GV_DEVICE(device),
                                         s.packetSocket
                                             ? ARV_GV_STREAM_OPTION_NONE
                                             : ARV_GV_STREAM_OPTION_PACKET_SOCKET_DISABLED);
    }
    for (const char *enable : {"AcquisitionFrameRateEnable", "AcquisitionFrameRateEnabled"}) {
        if (arv_device_get_feature(device, enable)) {
            arv_device_set_integer_feature_value(device, enable, 1, &err);
            takeError(&err);
        }
    }
    arv_camera_set_pixel_format(camera_, s.format, &err);
    // From here on errors gather in e, so one message can name several refused settings, and a
    // single one is enough to skip the stream.
    std::string e = takeError(&err);
    arv_camera_set_region(camera_, 0, 0, s.width, s.height, &err);
    e += takeError(&err);
    arv_device_set_float_feature_value(device, "AcquisitionFrameRate", s.frameRate, &err);
    e += takeError(&err);
    arv_camera_set_acquisition_mode(camera_, ARV_ACQUISITION_MODE_CONTINUOUS, &err);
    e += takeError(&err);
    // Asked for after region and pixel format, on which it depends: 512 by 512 at one byte a pixel
    // is 262144 bytes of image.
    payload_ = arv_camera_get_payload(camera_, &err);
    e += takeError(&err);
    if (e.empty())
        stream_ = arv_camera_create_stream(camera_, nullptr, nullptr, &err);
    if (!stream_) {
        error_ = "raw Aravis: " + (e.empty() ? takeError(&err) : e);
        return;
    }
    if (ARV_IS_GV_STREAM(stream_))
        g_object_set(stream_, "packet-resend", ARV_GV_STREAM_PACKET_RESEND_ALWAYS,
                     "packet-timeout", 20000u, "frame-retention", 100000u, "socket-buffer",
                     s.socketBuffer ? ARV_GV_STREAM_SOCKET_BUFFER_AUTO
                                    : ARV_GV_STREAM_SOCKET_BUFFER_FIXED,
                     "socket-buffer-size", s.socketBufferSize, NULL);
    // The stream owns these buffers once pushed. They are queued before acquisition so that the
    // first frame finds one.
    for (int i = 0; i < 20; i++)
        arv_stream_push_buffer(stream_, arv_buffer_new(payload_, nullptr));
}

RawCamera::~RawCamera()
{
    if (stream_) {
        arv_stream_set_emit_signals(stream_, FALSE);
        g_object_unref(stream_);
    }
    if (camera_)
        g_object_unref(camera_);
}

bool RawCamera::start(GCallback handler, void *data)
{
    GError *err = nullptr;
    // The handler is connected and signals enabled before acquisition, or the first frames would
    // reach no handler. Each call connects the handler once more, so an object is started once.
    g_signal_connect(stream_, "new-buffer", handler, data);
    arv_stream_set_emit_signals(stream_, TRUE);
    arv_camera_start_acquisition(camera_, &err);
    error_ = takeError(&err);
    if (!error_.empty())
        error_ = "raw Aravis: " + error_;
    return error_.empty();
}

void RawCamera::stop()
{
    GError *err = nullptr;
    arv_camera_stop_acquisition(camera_, &err);
    takeError(&err);
    /* no handler runs after this */
    arv_stream_set_emit_signals(stream_, FALSE);
}

ThroughputResult runRawAravis(const StreamSettings &s, long warmup, long frames,
                              double timeoutSeconds, bool handOff)
{
    ThroughputResult r;
    HandOffWindow w;  /* outlives the camera, whose stream thread ends with it */
    w.warmup = warmup;
    w.end = warmup + frames;
    RawCamera camera(s);
    GThread *consumer = nullptr;
    // queue and stream are filled in before the thread starts, since the consumer reads them
    // without a lock.
    if (handOff && camera.error().empty()) {
        w.queue = g_async_queue_new();
        w.stream = camera.stream();
        consumer = g_thread_new("rawHandOff", handOffConsumer, &w);
    }
    /* the consumer, if any, ends after the stream's last emission */
    auto endConsumer = [&]() {
        if (!consumer)
            return;
        // The queue is first in, first out, so the consumer works off the buffers ahead of the
        // mark before it returns.
        g_async_queue_push(w.queue, &w);
        g_thread_join(consumer);
        consumer = nullptr;
        /* buffers still queued go back to the stream, which releases them */
        while (gpointer item = g_async_queue_try_pop(w.queue))
            arv_stream_push_buffer(w.stream, static_cast<ArvBuffer *>(item));
        g_async_queue_unref(w.queue);
    };
    // The handler gets its data as a bare pointer, so the cast passes exactly the Window address
    // that onNewBuffer expects. A camera with an error is not started, as it has no stream to
    // connect to.
    const bool started =
        camera.error().empty() &&
        (handOff ? camera.start(G_CALLBACK(onNewBufferHandOff), &w)
                 : camera.start(G_CALLBACK(onNewBuffer), static_cast<Window *>(&w)));
    if (!started) {
        r.error = camera.error();
        endConsumer();
        return r;
    }
    // One deadline serves both waits: with 10 s allowed, 3 s until the first frame leave 7 s for
    // the window.
    double deadline = monoSeconds() + timeoutSeconds;
    while (w.good.load() == 0 && monoSeconds() < deadline)
        g_usleep(200);
    StreamCounts first = streamCounts(camera.stream());
    /* The window's figures are taken in the callbacks; this thread only looks for the end, and
       seldom, since each wake-up of it costs the process as much CPU as a frame's hand-off. */
    while (w.endNs.load() == 0 && monoSeconds() < deadline)
        g_usleep(20000);
    addCounts(r, first, streamCounts(camera.stream()));
    camera.stop();
    endConsumer();

    r.frameBytes = camera.payload();
    // The deadline came first: ok stays false, and the counts in the message include the warm-up
    // frames.
    if (w.endNs.load() == 0) {
        r.error = fmt("raw Aravis: %ld of %ld frames in %.0f s", w.good.load(), w.end,
                      timeoutSeconds);
    } else {
        r.ok = true;
        r.frames = frames;
        // For example, 1000 frames in 2 s are 500 fps, and at 262144 bytes a frame 131.072 MB/s.
        r.seconds = static_cast<double>(w.endNs - w.startNs) * 1e-9;
        r.fps = static_cast<double>(frames) / r.seconds;
        r.megabytesPerSecond = r.fps * static_cast<double>(r.frameBytes) * 1e-6;
        r.cpuSeconds = w.cpuEnd - w.cpuStart;
    }
    return r;
}

} // namespace bench
