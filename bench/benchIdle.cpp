/* Idle cost: CPU used by the process of a driver connected to Fake_1 while it does not acquire,
 * with the feature read-back on ("GEMLO_GETFEATURES" 1), as a share of one core. Reference:
 * the same port with the read-back off, which leaves the driver thread's idle wake-ups alone.
 * Meanwhile a thread of the benchmark waits on an empty queue of its own with the driver's
 * receive timeout, which shows what those wake-ups cost on this machine by themselves; its
 * time is left out of the reference.
 */
#include <glib.h>
#include <pthread.h>

#include <atomic>
#include <map>
#include <thread>

#include "benchCommon.h"
#include "benchMain.h"
#include "driverRig.h"
#include "epicsMessageQueue.h"

namespace bench {

namespace {

const char *floorThreadName = "idleFloor";

/* The process's CPU share over `seconds` (but for the floor thread), and a note of what each
   busy thread used. */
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
        double threadShare = static_cast<double>(after.runNs - b->second.runNs) * 1e-9 / wall;
        if (after.name == floorThreadName)
            share -= threadShare;
        threads += fmt(" %s %.3f %% (%.0f wake-ups/s);", after.name.c_str(), threadShare * 100,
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
    const double referenceSeconds = smoke ? 1.0 : 10.0;

    rig.writeInt(GemloGetFeaturesString, 1);
    g_usleep(500000);  /* past start-up */
    double polling = cpuShare(seconds, "GETFEATURES 1");
    rig.writeInt(GemloGetFeaturesString, 0);
    std::atomic<bool> done{false};
    std::thread floor([&done] {
        pthread_setname_np(pthread_self(), floorThreadName);
        epicsMessageQueueId q = epicsMessageQueueCreate(20, 8);
        void *message;
        while (!done)
            epicsMessageQueueReceiveWithTimeout(q, &message, sizeof message, 0.005);
        epicsMessageQueueDestroy(q);
    });
    g_usleep(200000);
    double quiet = cpuShare(referenceSeconds, "GETFEATURES 0");
    done = true;
    floor.join();

    row(name, fmt("%.3f %% of a core", polling * 100), fmt("%.3f %% (GETFEATURES 0)", quiet * 100),
        quiet > 0 ? fmt("%.2f", polling / quiet) : "-", "< 1 %", yesNo(polling < 0.01));
    return 0;
}

} // namespace bench
