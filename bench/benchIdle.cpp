/* Idle cost: CPU used by the process of a driver connected to Fake_1 while it does not acquire,
 * with the feature read-back on ("GEMLO_GETFEATURES" 1), as a share of one core. Reference:
 * the same port with the read-back off, which leaves the driver thread's idle wake-ups alone.
 */
#include <glib.h>

#include <map>

#include "benchCommon.h"
#include "benchMain.h"
#include "driverRig.h"

namespace bench {

namespace {

/* The process's CPU share over `seconds`, and a note of what each busy thread used. */
double cpuShare(double seconds, const char *label)
{
    std::map<int, ThreadTimes> before = threadTimes();
    MachineTimes m0 = machineTimes();
    double c0 = processCpuSeconds(), t0 = monoSeconds();
    g_usleep(static_cast<gulong>(seconds * 1e6));
    double wall = monoSeconds() - t0;
    double share = (processCpuSeconds() - c0) / wall;
    std::string threads;
    for (const auto &[tid, after] : threadTimes()) {
        auto b = before.find(tid);
        if (b == before.end() || after.runNs == b->second.runNs)
            continue;
        threads += fmt(" %s %.3f %% (%.0f slices/s);", after.name.c_str(),
                       static_cast<double>(after.runNs - b->second.runNs) * 1e-7 / wall,
                       static_cast<double>(after.slices - b->second.slices) / wall);
    }
    note("idle cost, %s: %.3f %% of a core over %.0f s;%s machine %.0f %% busy", label,
         share * 100, wall, threads.c_str(), machineBusy(m0, machineTimes()) * 100);
    return share;
}

} // namespace

int benchIdle()
{
    const char *name = "idle cost, GEMLO_GETFEATURES 1";
    ConsoleCounter console;
    DriverRig rig("IDLE", "Fake_1");
    if (!rig.ok()) {
        row(name, "failed: " + rig.error(), "-", "-", "< 1 %", "-");
        return 1;
    }
    DriverRig::markIocRunning();
    const double seconds = smoke ? 2.0 : 30.0;

    rig.writeInt(GemloGetFeaturesString, 1);
    g_usleep(500000);  /* past start-up */
    double polling = cpuShare(seconds, "GETFEATURES 1");
    rig.writeInt(GemloGetFeaturesString, 0);
    g_usleep(200000);
    double quiet = cpuShare(seconds, "GETFEATURES 0");

    row(name, fmt("%.3f %% of a core", polling * 100), fmt("%.3f %% (GETFEATURES 0)", quiet * 100),
        quiet > 0 ? fmt("%.2f", polling / quiet) : "-", "< 1 %", yesNo(polling < 0.01));
    return 0;
}

} // namespace bench
