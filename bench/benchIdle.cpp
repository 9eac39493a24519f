/* Idle cost: CPU used by the process of a driver connected to Fake_1 while it does not acquire,
 * with the feature read-back on ("GEMLO_GETFEATURES" 1), as a share of one core. Reference:
 * the same port with the read-back off, which leaves the driver thread's idle wake-ups alone.
 */
#include <glib.h>

#include "benchCommon.h"
#include "benchMain.h"
#include "driverRig.h"

namespace bench {

namespace {

double cpuShare(double seconds)
{
    double c0 = processCpuSeconds(), t0 = monoSeconds();
    g_usleep(static_cast<gulong>(seconds * 1e6));
    return (processCpuSeconds() - c0) / (monoSeconds() - t0);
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
    double polling = cpuShare(seconds);
    rig.writeInt(GemloGetFeaturesString, 0);
    g_usleep(200000);
    double quiet = cpuShare(seconds);

    row(name, fmt("%.3f %% of a core", polling * 100), fmt("%.3f %% (GETFEATURES 0)", quiet * 100),
        quiet > 0 ? fmt("%.2f", polling / quiet) : "-", "< 1 %", yesNo(polling < 0.01));
    note("idle cost: over %.0f s each", seconds);
    return 0;
}

} // namespace bench
