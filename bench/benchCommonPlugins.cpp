/* The plugins a beamline loads behind every camera, as the shipped IOC's commonPlugins.cmd
 * configures them (ROI1-4 with statistics on each, Proc1, Trans1, CC1, Over1, CB1, Codec1,
 * Attr1, and statistics on the camera), all enabled, beside all of them disabled: Fake_1 at
 * 1024 x 1024 Mono8 paced at the highest whole-microsecond rate it holds alone, in alternating
 * runs. The row gives the throughput ratio and the arrays each plugin dropped, beside its cost
 * per array (thread time over the arrays it processed), so a drop can be told from a plugin that
 * costs more than the frame period.
 */
#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NDPluginAttribute.h"
#include "NDPluginCircularBuff.h"
#include "NDPluginCodec.h"
#include "NDPluginColorConvert.h"
#include "NDPluginOverlay.h"
#include "NDPluginProcess.h"
#include "NDPluginROI.h"
#include "NDPluginStats.h"
#include "NDPluginTransform.h"
#include "asynPortClient.h"
#include "benchCommon.h"
#include "benchMain.h"
#include "driverRig.h"

namespace bench {

namespace {

// Counter readings taken just before a run; the run's own figures are later readings minus these.
// The port name also serves as the thread name prefix for the CPU time.
struct Plugin {
    const char *port;
    int dropped0 = 0, processed0 = 0;
    uint64_t cpu0 = 0;
};

} // namespace

// Measures the camera with all plugins disabled first, paces it at a whole-microsecond rate no
// higher than that, then compares enabled and disabled runs at this one rate. Returns 1 after a
// skipped or failed row, and 0 once the comparison is complete, whether or not the target was met.
int benchCommonPlugins()
{
    const char *name = "common plugins enabled, Fake_1 1024x1024 Mono8";
    DriverRig rig("CAM1", "Fake_1");
    if (!rig.ok()) {
        skippedRow(name, rig.error());
        return 1;
    }
    // Queue size given to every plugin; the wait after a run compares QUEUE_FREE with it to see
    // that a queue is empty, so both must use the same number.
    const int q = 20;
    NDStatsConfigure("STATS1", q, 0, "CAM1", 0, 0, 0, 0, 0, 5);
    for (const char *roi : {"ROI1", "ROI2", "ROI3", "ROI4"}) NDROIConfigure(roi, q, 0, "CAM1", 0, 0, 0, 0, 0, 5);
    // These four take their arrays from the regions, not the camera, so a frame reaches them only
    // through an enabled ROI plugin.
    NDStatsConfigure("STATS2", q, 0, "ROI1", 0, 0, 0, 0, 0, 5);
    NDStatsConfigure("STATS3", q, 0, "ROI2", 0, 0, 0, 0, 0, 5);
    NDStatsConfigure("STATS4", q, 0, "ROI3", 0, 0, 0, 0, 0, 5);
    NDStatsConfigure("STATS5", q, 0, "ROI4", 0, 0, 0, 0, 0, 5);
    NDProcessConfigure("PROC1", q, 0, "CAM1", 0, 0, 0, 0, 0);
    NDTransformConfigure("TRANS1", q, 0, "CAM1", 0, 0, 0, 0, 0, 5);
    NDColorConvertConfigure("CC1", q, 0, "CAM1", 0, 0, 0, 0, 0, 5);
    NDOverlayConfigure("OVER1", q, 0, "CAM1", 0, 8, 0, 0, 0, 0, 5);
    NDCircularBuffConfigure("CB1", q, 0, "CAM1", 0, 100, 0);
    NDCodecConfigure("CODEC1", q, 0, "CAM1", 0, 0, 0, 0, 0, 5);
    NDAttrConfigure("ATTR1", q, 0, "CAM1", 0, 8, 0, 0, 0, 0);
    std::vector<Plugin> plugins;
    for (const char *p : {"STATS1", "ROI1", "ROI2", "ROI3", "ROI4", "STATS2", "STATS3", "STATS4",
                          "STATS5", "PROC1", "TRANS1", "CC1", "OVER1", "CB1", "CODEC1", "ATTR1"}) {
        Plugin pl;
        pl.port = p;
        plugins.push_back(pl);
    }
    // Regions of a quarter of the frame each; a transform, a colour conversion and compression
    // that work on every pixel; statistics with every group.
    for (int i = 0; i < 4; ++i) {
        std::string roi = "ROI" + std::to_string(i + 1);
        // The four regions tile the frame: i = 0 to 3 start at (0,0), (512,0), (0,512) and
        // (512,512).
        writePortInt(roi.c_str(), "DIM0_MIN", (i % 2) * 512);
        writePortInt(roi.c_str(), "DIM1_MIN", (i / 2) * 512);
        writePortInt(roi.c_str(), "DIM0_SIZE", 512);
        writePortInt(roi.c_str(), "DIM1_SIZE", 512);
    }
    writePortInt("TRANS1", "TRANSFORM_TYPE", 1);
    writePortInt("CC1", "COLOR_MODE_OUT", 2);
    writePortInt("CODEC1", "MODE", 0);
    writePortInt("CODEC1", "COMPRESSOR", 3);
    for (const char *s : {"STATS1", "STATS2", "STATS3", "STATS4", "STATS5"})
        for (const char *g : {"COMPUTE_STATISTICS", "COMPUTE_CENTROID", "COMPUTE_PROFILES", "COMPUTE_HISTOGRAM"})
            writePortInt(s, g, 1);
    DriverRig::markIocRunning();

    StreamSettings settings;
    settings.camera = "Fake_1";
    settings.width = settings.height = 1024;
    settings.frameRate = 1000.0;
    auto enableAll = [&](bool on) {
        for (const Plugin &p : plugins) writePortInt(p.port, "ENABLE_CALLBACKS", on);
    };
    // Off before the first measurement, so that the rate found is the camera's alone.
    enableAll(false);
    if (!rig.configure(settings)) {
        skippedRow(name, rig.error());
        return 1;
    }
    ThroughputResult top = rig.acquire(20, smoke ? 40 : 400, 120);
    // A failed run becomes rate 0, so the check below catches both a failure and a camera slower
    // than 1 fps.
    const double rate = top.ok ? wholePeriodRate(top.fps) : 0;
    if (rate < 1) {
        row(name, "failed: " + (top.ok ? std::string("no frames") : top.error), "-", "-", ">= 0.99", "-");
        return 1;
    }
    settings.frameRate = rate;
    if (!rig.configure(settings)) {
        skippedRow(name, rig.error());
        return 1;
    }
    // About four seconds of frames, with a floor of 60: 500 fps gives 2000 frames, or 250 in a
    // smoke run.
    const long frames = std::max(60L, static_cast<long>(rate * (smoke ? 0.5 : 4.0)));
    const int pairs = smoke ? 1 : 3;
    std::vector<double> on, off;
    long lostOn = 0, lostOff = 0;
    for (int i = 0; i < pairs; ++i) {
        for (int side = 0; side < 2; ++side) {
            // The order flips with each pair (on/off, off/on, on/off), so a slow drift of the
            // machine does not always fall on the same side.
            const bool enabled = (side == 0) == (i % 2 == 0);
            enableAll(enabled);
            // Read before the run starts, because the counters carry on from earlier runs.
            for (Plugin &p : plugins) {
                p.dropped0 = readPortInt(p.port, "DROPPED_ARRAYS");
                p.processed0 = readPortInt(p.port, "ARRAY_COUNTER");
                p.cpu0 = threadsCpuNs(p.port);
            }
            ThroughputResult r = rig.acquire(10, frames, 120);
            if (!r.ok) {
                row(name, "failed: " + r.error, "-", "-", ">= 0.99", "-");
                return 1;
            }
            (enabled ? on : off).push_back(r.fps);
            (enabled ? lostOn : lostOff) += static_cast<long>(r.failures + r.underruns) + r.queueFull;
            if (!enabled) continue;
            // Arrays may still be queued when the camera stops. Waiting for empty queues lets the
            // counters and thread times cover them; after 400 sleeps of 10 ms, about 4 s, the
            // figures are taken as they are.
            for (int k = 0; k < 400; ++k) {
                bool idle = true;
                for (const Plugin &p : plugins) idle = idle && readPortInt(p.port, "QUEUE_FREE") == q;
                if (idle) break;
                usleep(10000);
            }
            std::string costs;
            long dropped = 0, droppedCheap = 0;
            const double period = 1.0 / rate;
            for (Plugin &p : plugins) {
                int d = readPortInt(p.port, "DROPPED_ARRAYS") - p.dropped0;
                int n = readPortInt(p.port, "ARRAY_COUNTER") - p.processed0;
                // For example, 1.5 s of thread time over 2000 arrays is 750 us each. A plugin that
                // processed nothing gets cost 0, so its drops count as those of a cheap one.
                double cost = n > 0 ? (threadsCpuNs(p.port) - p.cpu0) * 1e-9 / n : 0;
                dropped += d;
                // A plugin that needs more than a frame period of CPU time per array is expected
                // to drop. Only drops by the others count against the target: at 800 fps the
                // period is 1250 us, so one costing 750 us should keep up.
                if (cost < period) droppedCheap += d;
                costs += fmt(" %s %.0f us%s;", p.port, cost * 1e6, d ? fmt(" (%d dropped)", d).c_str() : "");
            }
            // Costs are reported for the last pair only, while drops by cheap plugins are added up
            // over all pairs.
            if (i == pairs - 1 || pairs == 1)
                note("common plugins, run %d: per array%s %ld dropped in all, %ld by plugins cheaper than the "
                     "frame period", i + 1, costs.c_str(), dropped, droppedCheap);
            // From here lostOn holds plugin drops as well as the driver's own losses, and either
            // kind makes the row miss its target.
            if (droppedCheap) lostOn += droppedCheap;
        }
    }
    enableAll(false);
    // With three runs a side the median is the middle one, so a single disturbed run does not move
    // the ratio.
    const double w = median(on), n = median(off);
    // Both conditions must hold: 799 against 800 fps is a ratio of 0.999, yet one lost frame still
    // gives "no".
    row(fmt("%s (%.0f fps)", name, rate), fmt("%.1f fps, %ld lost", w, lostOn), fmt("%.1f fps disabled", n),
        fmt("%.3f", w / n), ">= 0.99, 0 dropped", yesNo(w / n >= 0.99 && lostOn == 0));
    note("common plugins: %d runs a side of %ld frames; the camera alone reached %.1f fps unpaced; "
         "frames the driver lost: %ld enabled, %ld disabled", pairs, frames, top.fps, lostOn, lostOff);
    return 0;
}

} // namespace bench
