/* Latency: from the stream's buffer-ready signal to the array consumer's callback.
 *
 * The start is taken by a GLib emission hook on ArvStream's "new-buffer" signal. Emission hooks
 * run at the very start of each emission, before any connected handler, so the time is taken
 * before the driver's handler pops the buffer, whatever order handlers were connected in, and
 * for every stream the driver makes. Each emission writes a monotonic time into a preallocated
 * array; the consumer does the same for each array it receives. The stream, the frame queue and
 * the consumer are FIFO, so the n-th array is the n-th buffer signalled, as long as no buffer was
 * bad or dropped: a run with a bad status, a full queue or a count mismatch is discarded.
 */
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

} // namespace

int benchLatency()
{
    const std::string name = "latency buffer-ready -> consumer";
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
    EmissionTimes emitted;
    emitted.times.assign(room, 0);
    guint signalId = g_signal_lookup("new-buffer", ARV_TYPE_STREAM);
    gulong hook = g_signal_add_emission_hook(signalId, 0, onEmission, &emitted, nullptr);

    ThroughputResult r = rig.acquire(1, frames, 120, console, room);
    g_signal_remove_emission_hook(signalId, hook);

    ArraySink &sink = rig.sink();
    size_t arrays = static_cast<size_t>(sink.count.load());
    size_t signals = emitted.count.load();
    if (!r.ok || console.queueFull() || console.badFrames() || arrays != signals ||
        arrays > room) {
        row(name,
            fmt("discarded: %zu signals, %zu arrays, %ld queue full, %ld bad", signals, arrays,
                console.queueFull(), console.badFrames()),
            "-", "-", "p99 < 1 ms", "-");
        return r.ok ? 0 : 1;
    }
    std::vector<double> us;
    us.reserve(arrays);
    for (size_t i = 0; i < arrays; i++)
        us.push_back(static_cast<double>(sink.times[i] - emitted.times[i]) * 1e-3);
    double p50 = median(us), p99 = quantile(us, 0.99), max = quantile(us, 1.0);
    row("latency median", fmt("%.1f us", p50), "-", "-", "-", "-");
    row("latency p99", fmt("%.1f us", p99), "-", "-", "< 1000 us", yesNo(p99 < 1000.0));
    note("latency: Fake_1 512x512 Mono8 at %.0f fps, %zu frames, max %.1f us", r.fps, arrays,
         max);
    return 0;
}

} // namespace bench
