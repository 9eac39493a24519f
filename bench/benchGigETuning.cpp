/* GigE Vision tuning on the network simulator over a veth pair with an MTU of 9000, at the
 * simulator's top rate:
 *
 *  - CPU time per frame of the whole receiving process, and the frame rate, at 512 x 512 and
 *    1024 x 1024 with 1500- and 9000-byte packets (the default receive path, the packet
 *    socket): the driver beside raw Aravis with the same settings (rawConsumer.h).
 *  - Frames and packets lost on the plain-socket path (packet socket off) with the fixed default
 *    receive buffer beside the automatic one, through the driver.
 *
 * As in the throughput benchmark, one client controls the camera at a time and the driver keeps
 * control for its port's life, so each run is a child process of its own (gemloBench
 * gige-tune-side ...); the simulator lives in this process throughout. Each figure is the median
 * of its runs.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "benchCommon.h"
#include "benchMain.h"
#include "driverRig.h"
#include "rawConsumer.h"

#ifdef GEMLO_BENCH_GIGE
#include "GvCamera.h"
#endif

namespace bench {

#ifdef GEMLO_BENCH_GIGE
namespace {

/* One run's figures, as a child reports them. */
struct TuneRun {
    bool ok = false;
    std::string error;
    double fps = 0, cpuPerFrameUs = 0;
    unsigned long long completed = 0, failures = 0, missing = 0;
    long frames = 0;
};

struct TuneCase {
    int size;
    int packetSize;
    bool packetSocket;
    int socketBuffer;
};

/* gemloBench gige-tune-side raw|handoff|driver NAME SIZE PACKET PACKETSOCKET SOCKETBUFFER FRAMES */
TuneRun runChild(const char *side, const std::string &camera, const TuneCase &c, long frames)
{
    TuneRun r;
    std::string cmd = fmt("/proc/%d/exe gige-tune-side %s %s %d %d %d %d %ld", getpid(), side,
                          camera.c_str(), c.size, c.packetSize, c.packetSocket ? 1 : 0,
                          c.socketBuffer, frames);
    for (int attempt = 0; attempt < 2 && !r.ok; attempt++) {
        if (attempt)
            g_usleep(4000000); /* the simulator frees a controller that vanished, after a while */
        FILE *child = popen(cmd.c_str(), "r");
        if (!child) {
            r.error = "cannot start " + cmd;
            continue;
        }
        char line[512], why[400];
        r.error = std::string(side) + ": no result";
        while (fgets(line, sizeof line, child)) {
            if (sscanf(line, "@tune ok %lf %lf %llu %llu %llu %ld", &r.fps, &r.cpuPerFrameUs,
                       &r.completed, &r.failures, &r.missing, &r.frames) == 6) {
                r.ok = true;
                r.error.clear();
            } else if (sscanf(line, "@tune failed %399[^\n]", why) == 1) {
                r.error = std::string(side) + ": " + why;
            }
        }
        pclose(child);
    }
    return r;
}

/* The median run by its CPU per frame, of runs that all succeeded. */
TuneRun medianRun(std::vector<TuneRun> runs)
{
    std::sort(runs.begin(), runs.end(),
              [](const TuneRun &a, const TuneRun &b) { return a.cpuPerFrameUs < b.cpuPerFrameUs; });
    return runs[runs.size() / 2];
}

std::string costText(const TuneRun &r)
{
    return fmt("%.1f us CPU/frame, %.1f fps", r.cpuPerFrameUs, r.fps);
}

std::string lossText(const TuneRun &r)
{
    return fmt("%llu packets missing, %llu of %llu frames failed", r.missing, r.failures,
               r.failures + r.completed);
}

} // namespace

int benchGigETuneSide()
{
    if (args.size() != 7)
        return 2;
    StreamSettings s;
    s.camera = args[1];
    s.width = s.height = atoi(args[2].c_str());
    s.format = ARV_PIXEL_FORMAT_MONO_8;
    s.frameRate = 1000.0; /* the simulator's top rate */
    s.packetSize = atoi(args[3].c_str());
    s.packetSocket = atoi(args[4].c_str()) != 0;
    s.socketBuffer = atoi(args[5].c_str());
    const long frames = atol(args[6].c_str());
    ThroughputResult r;
    if (args[0] == "raw" || args[0] == "handoff") {
        r = runRawAravis(s, 50, frames, 120, args[0] == "handoff");
    } else {
        ConsoleCounter console;
        DriverRig rig("GV", s.camera.c_str());
        if (!rig.ok() || !rig.configure(s)) {
            printf("@tune failed %s\n", rig.error().c_str());
            return 1;
        }
        DriverRig::markIocRunning();
        r = rig.acquire(50, frames, 120);
    }
    if (!r.ok) {
        printf("@tune failed %s\n", r.error.c_str());
        return 1;
    }
    printf("@tune ok %.3f %.3f %llu %llu %llu %ld\n", r.fps, r.cpuSeconds / r.frames * 1e6,
           static_cast<unsigned long long>(r.completed),
           static_cast<unsigned long long>(r.failures),
           static_cast<unsigned long long>(r.missingPackets), r.frames);
    return 0;
}

int benchGigETuning()
{
    const std::string label = "GigE sim tuning";
    std::string reason = gemlo_test::GvCamera::skipReason();
    if (!reason.empty()) {
        skippedRow(label, reason);
        return 0;
    }
    std::unique_ptr<gemlo_test::GvCamera> camera;
    try {
        gemlo_test::GvCameraOptions options;
        options.mtu = 9000;
        camera = std::make_unique<gemlo_test::GvCamera>(options);
    } catch (const std::exception &e) {
        skippedRow(label, e.what());
        return 0;
    }
    if (!camera->waitUntilVisible(20)) {
        row(label, "failed: simulator not visible", "-", "-", "-", "-");
        return 1;
    }
    const int runs = smoke ? 1 : 3;
    const long frames = smoke ? 100 : 1000;
    int status = 0;

    const TuneCase costCases[] = {
        {512, 1500, true, 0}, {512, 9000, true, 0}, {1024, 1500, true, 0}, {1024, 9000, true, 0}};
    /* GEMLO_BENCH_TUNE_ONLY=SIZExPACKET[,...] runs only those cost rows and not the plain-socket
       row, for profiling one case */
    const char *only = getenv("GEMLO_BENCH_TUNE_ONLY");
    for (const TuneCase &c : costCases) {
        if (only && !strstr(only, fmt("%dx%d", c.size, c.packetSize).c_str()))
            continue;
        const std::string name = fmt("GigE sim %dx%d Mono8, %d-byte packets", c.size, c.size,
                                     c.packetSize);
        std::vector<TuneRun> raw, drv, handOff;
        std::string error;
        for (int i = 0; i < runs && error.empty(); i++) {
            /* the order turns each run, so that a drift favours no side */
            static const char *const sides[] = {"raw", "driver", "handoff"};
            for (int k = 0; k < 3 && error.empty(); k++) {
                const char *side = sides[(k + i) % 3];
                TuneRun r = runChild(side, camera->name(), c, frames);
                if (!r.ok)
                    error = r.error;
                (side[0] == 'r' ? raw : side[0] == 'd' ? drv : handOff).push_back(r);
            }
        }
        if (!error.empty()) {
            row(name, "failed: " + error, "-", "-", "-", "-");
            status = 1;
            continue;
        }
        const TuneRun d = medianRun(drv), r = medianRun(raw), h = medianRun(handOff);
        row(name, costText(d), costText(r) + " (raw Aravis)",
            fmt("%.2f", d.cpuPerFrameUs / r.cpuPerFrameUs), "-", "-");
        row(name + ", beside a hand-off", costText(d),
            costText(h) + " (raw Aravis, one hand-off thread)",
            fmt("%.2f", d.cpuPerFrameUs / h.cpuPerFrameUs), "-", "-");
        note("%s: CPU per frame of the receiving process, median of %d runs of %ld frames a "
             "side; driver failures %llu, raw %llu, hand-off %llu",
             name.c_str(), runs, frames, d.failures, r.failures, h.failures);
    }

    if (only)
        return status;
    /* the plain-socket path: the fixed default buffer beside the automatic one */
    const std::string name = "GigE sim 512x512 plain socket, lost at the top rate";
    std::vector<TuneRun> fixed, automatic;
    std::string error;
    for (int i = 0; i < runs && error.empty(); i++) {
        for (int mode = 0; mode < 2 && error.empty(); mode++) {
            const bool autoSide = (mode == 0) == (i % 2 == 0);
            TuneRun r = runChild("driver", camera->name(), {512, 1500, false, autoSide ? 1 : 0},
                                 frames);
            if (!r.ok)
                error = r.error;
            (autoSide ? automatic : fixed).push_back(r);
        }
    }
    if (!error.empty()) {
        row(name, "failed: " + error, "-", "-", "-", "-");
        return 1;
    }
    auto byLoss = [](std::vector<TuneRun> v) {
        std::sort(v.begin(), v.end(),
                  [](const TuneRun &a, const TuneRun &b) { return a.missing < b.missing; });
        return v[v.size() / 2];
    };
    const TuneRun f = byLoss(fixed), a = byLoss(automatic);
    row(name, "fixed default buffer: " + lossText(f), "automatic buffer: " + lossText(a), "-",
        "-", "-");
    note("%s: through the driver, median of %d runs each until %ld good frames; frame rate "
         "fixed %.1f fps, automatic %.1f fps",
         name.c_str(), runs, frames, f.fps, a.fps);
    return status;
}
#else
int benchGigETuneSide() { return 2; }
int benchGigETuning()
{
    skippedRow("GigE sim tuning", "built without the simulator harness (tests off)");
    return 0;
}
#endif

} // namespace bench
