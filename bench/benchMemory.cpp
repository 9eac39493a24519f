/* Memory: resident memory of a driver acquiring continuously from Fake_1 at 1024 x 1024 Mono8,
 * sampled every 100 arrays over 10,000. The bound is 20 payloads (the stream's buffers) on top
 * of the fixed overhead: libraries, the port, the camera's GenICam document, and the code and
 * data the frame path first touches, measured after a short warm-up acquisition of 64 x 64
 * frames (whose 20 small arrays then stay in the pool and are counted as fixed too). Growth is
 * the change between the first and the last sample of the second half; 256 KiB over 5,000
 * frames is about 50 bytes a frame, well below any per-frame leak worth finding and above the
 * allocator's page noise.
 */
#include <glib.h>

#include <vector>

#include "ADDriver.h"
#include "benchCommon.h"
#include "benchMain.h"
#include "driverRig.h"

namespace bench {

int benchMemory()
{
    const long frames = smoke ? 300 : 10000;
    const std::string name = fmt("memory peak, %ld frames 1024x1024", frames);
    ConsoleCounter console;
    DriverRig rig("MEM", "Fake_1");
    StreamSettings s;
    s.camera = "Fake_1";
    s.width = s.height = 1024;
    s.format = ARV_PIXEL_FORMAT_MONO_8;
    s.frameRate = 1000.0;
    if (!rig.ok() || !rig.configure(s)) {
        row(name, "failed: " + rig.error(), "-", "-", "<= bound", "-");
        return 1;
    }
    DriverRig::markIocRunning();
    const long every = smoke ? 10 : 100;

    StreamSettings warm = s;
    warm.width = warm.height = 64;
    if (!rig.configure(warm)) {
        row(name, "failed: " + rig.error(), "-", "-", "<= bound", "-");
        return 1;
    }
    rig.sink().reset(0, 100, 0);
    rig.writeInt(ADAcquireString, 1);
    for (double until = monoSeconds() + 30; rig.sink().count.load() < 100 && monoSeconds() < until;)
        g_usleep(1000);
    rig.stopAndDrain();
    if (!rig.configure(s)) {
        row(name, "failed: " + rig.error(), "-", "-", "<= bound", "-");
        return 1;
    }

    g_usleep(200000);
    /* The readings first: their first sscanf brings 64 KiB of libc's code in, which would
       otherwise count as the acquisition's. */
    residentMemory();
    residentByKind();
    /* The peak so far, as the figure compared with it is a peak: the warm-up went through the
       same start, stop and hand-off (stacks, allocator arenas) with payloads of 4 KiB. */
    const long fixedKiB = residentMemory().hwmKiB;
    const ResidentByKind before = residentByKind();
    rig.sink().reset(1, frames, 0);
    const long dropped0 = rig.dropped();
    rig.writeInt(ADAcquireString, 1);
    std::vector<long> samples;  /* VmRSS at every `every` arrays */
    double deadline = monoSeconds() + 180;
    while (rig.sink().count.load() < frames && monoSeconds() < deadline) {
        long next = static_cast<long>(samples.size() + 1) * every;
        if (rig.sink().count.load() >= next)
            samples.push_back(residentMemory().rssKiB);
        else
            g_usleep(500);
    }
    rig.stopAndDrain();
    long arrays = rig.sink().count.load();
    ResidentMemory end = residentMemory();
    const ResidentByKind after = residentByKind();
    if (arrays < frames || samples.size() < 4) {
        row(name, fmt("failed: %ld of %ld arrays", arrays, frames), "-", "-", "<= bound", "-");
        return 1;
    }
    const long payloadKiB = static_cast<long>(rig.sink().bytes.load() / arrays / 1024);
    const long boundKiB = 20 * payloadKiB + fixedKiB;
    const size_t half = samples.size() / 2;
    const long growthKiB = samples.back() - samples[half];
    row(name, fmt("%.2f MiB (VmHWM)", end.hwmKiB / 1024.0),
        fmt("%.2f MiB bound", boundKiB / 1024.0),
        fmt("%.3f", static_cast<double>(end.hwmKiB) / static_cast<double>(boundKiB)), "<= 1",
        yesNo(end.hwmKiB <= boundKiB));
    /* sample i is taken at array (i + 1) * every */
    const long secondHalf = static_cast<long>(samples.size() - half - 1) * every;
    row("  memory growth, 2nd half", fmt("%+ld KiB over %ld frames", growthKiB, secondHalf), "-",
        "-", "< 256 KiB", yesNo(growthKiB < 256));
    NDArrayPool *pool = rig.driver()->pNDArrayPool;
    const long poolKiB = static_cast<long>(pool->getMemorySize() / 1024);
    note("memory: fixed overhead %.2f MiB (VmHWM after a 64 x 64 warm-up, before "
         "acquisition), payload %ld KiB; the port's pool made %d arrays holding %.2f MiB; peak "
         "less pool %.2f MiB; VmRSS at end %.2f MiB, of it since before acquisition %+ld KiB "
         "anonymous and %+ld KiB file-backed (library pages first used); %ld queue full",
         fixedKiB / 1024.0, payloadKiB, pool->getNumBuffers(), poolKiB / 1024.0,
         (end.hwmKiB - poolKiB) / 1024.0, end.rssKiB / 1024.0, after.anonKiB - before.anonKiB,
         after.fileKiB - before.fileKiB, rig.dropped() - dropped0);
    return 0;
}

} // namespace bench
