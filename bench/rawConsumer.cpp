#include "rawConsumer.h"

#include <atomic>

#include <glib.h>

#include "benchCommon.h"

namespace bench {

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
    if (ARV_IS_GV_STREAM(stream)) {
        guint64 resent = 0, missing = 0;
        arv_gv_stream_get_statistics(ARV_GV_STREAM(stream), &resent, &missing);
        c.missingPackets = missing;
    }
    return c;
}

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
    long warmup = 0;
    long end = 0;
    std::atomic<long> good{0};
    std::atomic<uint64_t> startNs{0};
    std::atomic<uint64_t> endNs{0};
};

void onNewBuffer(ArvStream *stream, Window *w)
{
    ArvBuffer *buffer = arv_stream_try_pop_buffer(stream);
    if (!buffer)
        return;
    if (arv_buffer_get_status(buffer) == ARV_BUFFER_STATUS_SUCCESS) {
        long n = ++w->good;
        if (n == w->warmup)
            w->startNs = monoNs();
        if (n == w->end)
            w->endNs = monoNs();
    }
    arv_stream_push_buffer(stream, buffer);
}

} // namespace

ThroughputResult runRawAravis(const StreamSettings &s, long warmup, long frames,
                              double timeoutSeconds)
{
    ThroughputResult r;
    GError *err = nullptr;
    ArvCamera *camera = arv_camera_new(s.camera.c_str(), &err);
    if (!camera) {
        r.error = "raw Aravis: no camera " + s.camera + " (" + takeError(&err) + ")";
        return r;
    }
    ArvDevice *device = arv_camera_get_device(camera);
    /* What the driver does to a camera when it connects and when it starts. */
    if (ARV_IS_GV_DEVICE(device)) {
        arv_gv_device_set_packet_size(ARV_GV_DEVICE(device), 1500, &err);
        takeError(&err);
    }
    for (const char *enable : {"AcquisitionFrameRateEnable", "AcquisitionFrameRateEnabled"}) {
        if (arv_device_get_feature(device, enable)) {
            arv_device_set_integer_feature_value(device, enable, 1, &err);
            takeError(&err);
        }
    }
    arv_camera_set_pixel_format(camera, s.format, &err);
    std::string e = takeError(&err);
    arv_camera_set_region(camera, 0, 0, s.width, s.height, &err);
    e += takeError(&err);
    arv_device_set_float_feature_value(device, "AcquisitionFrameRate", s.frameRate, &err);
    e += takeError(&err);
    arv_camera_set_acquisition_mode(camera, ARV_ACQUISITION_MODE_CONTINUOUS, &err);
    e += takeError(&err);
    guint payload = arv_camera_get_payload(camera, &err);
    e += takeError(&err);
    ArvStream *stream = e.empty() ? arv_camera_create_stream(camera, nullptr, nullptr, &err)
                                  : nullptr;
    if (!stream) {
        r.error = "raw Aravis: " + (e.empty() ? takeError(&err) : e);
        g_object_unref(camera);
        return r;
    }
    if (ARV_IS_GV_STREAM(stream))
        g_object_set(stream, "packet-resend", ARV_GV_STREAM_PACKET_RESEND_ALWAYS,
                     "packet-timeout", 20000u, "frame-retention", 100000u, NULL);
    for (int i = 0; i < 20; i++)
        arv_stream_push_buffer(stream, arv_buffer_new(payload, nullptr));

    Window w;
    w.warmup = warmup;
    w.end = warmup + frames;
    gulong handler = g_signal_connect(stream, "new-buffer", G_CALLBACK(onNewBuffer), &w);
    arv_stream_set_emit_signals(stream, TRUE);
    arv_camera_start_acquisition(camera, &err);
    e = takeError(&err);
    double deadline = monoSeconds() + timeoutSeconds;
    while (e.empty() && w.good.load() == 0 && monoSeconds() < deadline)
        g_usleep(200);
    StreamCounts first = streamCounts(stream);
    while (e.empty() && w.endNs.load() == 0 && monoSeconds() < deadline)
        g_usleep(1000);
    addCounts(r, first, streamCounts(stream));
    arv_camera_stop_acquisition(camera, &err);
    takeError(&err);
    arv_stream_set_emit_signals(stream, FALSE);
    g_signal_handler_disconnect(stream, handler);
    g_object_unref(stream);
    g_object_unref(camera);

    r.frameBytes = payload;
    if (!e.empty()) {
        r.error = "raw Aravis: " + e;
    } else if (w.endNs.load() == 0) {
        r.error = fmt("raw Aravis: %ld of %ld frames in %.0f s", w.good.load(), w.end,
                      timeoutSeconds);
    } else {
        r.ok = true;
        r.frames = frames;
        r.seconds = static_cast<double>(w.endNs - w.startNs) * 1e-9;
        r.fps = static_cast<double>(frames) / r.seconds;
        r.megabytesPerSecond = r.fps * static_cast<double>(payload) * 1e-6;
    }
    return r;
}

} // namespace bench
