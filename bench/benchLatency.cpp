/* Latency: from the stream's buffer-ready signal to the array consumer's callback.
 *
 * The start is taken by a GLib emission hook on ArvStream's "new-buffer" signal. Emission hooks
 * run at the very start of each emission, before any connected handler, so the time is taken
 * before the driver's handler pops the buffer, whatever order handlers were connected in, and
 * for every stream the driver makes. Each emission writes a monotonic time into a preallocated
 * array; the consumer does the same for each array it receives. The stream, the frame queue and
 * the consumer are FIFO, so the n-th array is the n-th buffer signalled, as long as no buffer was
 * bad or dropped: a run with a bad status, a full queue or a count mismatch is discarded.
 *
 * Reference: the same measurement on raw Aravis with the least hand-off there is, the stream's
 * handler pushing each buffer onto a GAsyncQueue and a thread popping it (the "consumer") and
 * giving it back. It shows what waking a second thread costs on this machine, apart from the
 * driver.
 */
#include <unistd.h>

#include <atomic>
#include <vector>

#include <glib-object.h>

#include "benchCommon.h"
#include "benchMain.h"
#include "driverRig.h"

namespace bench {

namespace {

struct EmissionTimes {
    std::vector<uint64_t> times;
    std::atomic<size_t> count{0};
};

gboolean onEmission(GSignalInvocationHint *, guint, const GValue *, gpointer data)
{
    EmissionTimes *e = static_cast<EmissionTimes *>(data);
    uint64_t t = monoNs();
    size_t n = e->count++;
    if (n < e->times.size())
        e->times[n] = t;
    return TRUE;  /* stay installed */
}

/* The reference hand-off: the stream's thread pushes, the consumer thread pops. */
struct HandOff {
    GAsyncQueue *queue;
    ArvStream *stream;
    std::vector<uint64_t> times;
    std::atomic<size_t> count{0};
};

void onRawBuffer(ArvStream *stream, HandOff *h)
{
    if (ArvBuffer *buffer = arv_stream_try_pop_buffer(stream))
        g_async_queue_push(h->queue, buffer);
}

gpointer rawConsumerThread(gpointer data)
{
    HandOff *h = static_cast<HandOff *>(data);
    for (;;) {
        gpointer item = g_async_queue_pop(h->queue);
        if (item == h)  /* the end */
            return nullptr;
        uint64_t t = monoNs();
        size_t n = h->count++;
        if (n < h->times.size())
            h->times[n] = t;
        arv_stream_push_buffer(h->stream, static_cast<ArvBuffer *>(item));
    }
}

struct Latencies {
    std::string error;
    std::vector<double> us;
};

Latencies pair(const std::vector<uint64_t> &signalled, size_t nSignals,
               const std::vector<uint64_t> &consumed, size_t nConsumed, long dropped)
{
    Latencies l;
    if (dropped || nSignals != nConsumed || nConsumed > signalled.size()) {
        l.error = fmt("discarded: %zu signals, %zu arrays, %ld dropped or bad", nSignals,
                      nConsumed, dropped);
        return l;
    }
    l.us.reserve(nConsumed);
    for (size_t i = 0; i < nConsumed; i++)
        l.us.push_back(static_cast<double>(consumed[i] - signalled[i]) * 1e-3);
    return l;
}

Latencies rawHandOff(const StreamSettings &s, long frames, EmissionTimes &emitted)
{
    Latencies l;
    HandOff h;
    h.times.assign(emitted.times.size(), 0);
    h.queue = g_async_queue_new();
    {
        RawCamera camera(s);
        h.stream = camera.stream();
        GThread *thread = g_thread_new("rawConsumer", rawConsumerThread, &h);
        if (camera.error().empty() && camera.start(G_CALLBACK(onRawBuffer), &h)) {
            double deadline = monoSeconds() + 120;
            while (h.count.load() < static_cast<size_t>(frames) && monoSeconds() < deadline)
                g_usleep(1000);
            camera.stop();
        }
        l.error = camera.error();
        g_usleep(100000);  /* the last buffers reach the consumer */
        g_async_queue_push(h.queue, &h);
        g_thread_join(thread);
        if (l.error.empty() && camera.stream())
            l = pair(emitted.times, emitted.count.load(), h.times, h.count.load(),
                     static_cast<long>(streamCounts(camera.stream()).failures));
    }
    g_async_queue_unref(h.queue);
    return l;
}

} // namespace

int benchLatency()
{
    const std::string name = "latency, buffer-ready to consumer";
    ConsoleCounter console;
    DriverRig rig("LAT", "Fake_1");
    if (!rig.ok()) {
        row(name, "failed: " + rig.error(), "-", "-", "p99 < 1 ms", "-");
        return 1;
    }
    DriverRig::markIocRunning();
    StreamSettings s;
    s.camera = "Fake_1";
    s.width = s.height = 512;
    s.format = ARV_PIXEL_FORMAT_MONO_8;
    s.frameRate = 1000.0;
    if (!rig.configure(s)) {
        row(name, "failed: " + rig.error(), "-", "-", "p99 < 1 ms", "-");
        return 1;
    }

    const long frames = smoke ? 300 : 10000;
    const size_t room = static_cast<size_t>(frames) + 1000;
    guint signalId = g_signal_lookup("new-buffer", ARV_TYPE_STREAM);

    EmissionTimes rawEmitted;
    rawEmitted.times.assign(room, 0);
    gulong hook = g_signal_add_emission_hook(signalId, 0, onEmission, &rawEmitted, nullptr);
    MachineTimes m0 = machineTimes();
    Latencies raw = rawHandOff(s, frames, rawEmitted);
    g_signal_remove_emission_hook(signalId, hook);

    EmissionTimes emitted;
    emitted.times.assign(room, 0);
    hook = g_signal_add_emission_hook(signalId, 0, onEmission, &emitted, nullptr);
    const double failures0 = rig.failures();
    ThroughputResult r = rig.acquire(1, frames, 120, room);
    g_signal_remove_emission_hook(signalId, hook);
    double busy = machineBusy(m0, machineTimes());
    if (!r.ok) {
        row(name, "failed: " + r.error, "-", "-", "p99 < 1 ms", "-");
        return 1;
    }
    ArraySink &sink = rig.sink();
    Latencies drv = pair(emitted.times, emitted.count.load(), sink.times,
                         static_cast<size_t>(sink.count.load()),
                         r.queueFull + static_cast<long>(rig.failures() - failures0));

    auto figure = [](const Latencies &l, double p) {
        return l.error.empty() ? fmt("%.1f us", quantile(l.us, p)) : l.error;
    };
    auto ratio = [](const Latencies &a, const Latencies &b, double p) {
        if (!a.error.empty() || !b.error.empty())
            return std::string("-");
        return fmt("%.2f", quantile(a.us, p) / quantile(b.us, p));
    };
    const char *ref = " (raw hand-off)";
    row(name + ", median", figure(drv, 0.5), figure(raw, 0.5) + ref, ratio(drv, raw, 0.5), "-",
        "-");
    row(name + ", p99", figure(drv, 0.99), figure(raw, 0.99) + ref, ratio(drv, raw, 0.99),
        "< 1000 us", drv.error.empty() ? yesNo(quantile(drv.us, 0.99) < 1000.0) : "-");
    note("latency: Fake_1 512x512 Mono8 at %.0f fps, %zu frames per side, max %s driver, %s raw; "
         "machine %.0f %% busy (all processes, %d cores)",
         r.fps, drv.us.size(), figure(drv, 1.0).c_str(), figure(raw, 1.0).c_str(), busy * 100,
         static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)));
    return 0;
}

} // namespace bench
