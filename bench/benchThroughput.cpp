/* Throughput: arrays per second that reach an array consumer through the driver, beside raw
 * Aravis (rawConsumer.h) on the same camera with the same settings, in the same process.
 *
 * Unpaced, both sides ask for the camera's highest frame rate, so both are limited by how fast
 * the simulator makes frames. That rate wanders by tens of percent from one second to the next
 * (the in-process camera waits for whole frame periods of 1 ms, and drawing a frame takes 3 to
 * 5 of them; the GigE Vision simulator's pace wanders alike), so a 1 % difference cannot be
 * resolved there: the comparison is made of many short pairs of runs, raw and driver one after
 * the other, in alternating order, and the ratio carries the standard error of their spread.
 *
 * Paced, both sides run at the highest rate the camera holds steadily (found with raw Aravis
 * alone, just below its slowest unpaced run). The camera's clock then sets the pace, so the
 * ratio resolves to a few parts in a thousand and a side that cannot keep up shows as a lower
 * rate and lost frames. Each side's rate there is the median of its runs: now and then a
 * simulator sends nothing for 100 ms or more (no frame lost, on either side), which would
 * otherwise weigh on whichever side's pooled rate it fell in.
 *
 * GigE Vision simulator: one client controls the camera at a time and the driver keeps control
 * for the life of its port, so each side of each round runs in a child process of its own that
 * lets go of the camera when it ends; the simulator lives in this process throughout.
 */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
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

namespace {

std::string rateText(double fps, double mbps) { return fmt("%.1f fps, %.1f MB/s", fps, mbps); }

/* The frames of all runs of one side over their total time, and the relative standard error
   of that rate from the spread of the runs (0 for a single run). */
struct Pooled {
    double fps = 0, relativeError = 0;
    uint64_t lost = 0;
    long queueFull = 0;
};

Pooled pool(const std::vector<ThroughputResult> &runs)
{
    Pooled p;
    double frames = 0, seconds = 0, sum = 0, sumSquares = 0;
    for (const ThroughputResult &r : runs) {
        frames += static_cast<double>(r.frames);
        seconds += r.seconds;
        sum += r.fps;
        sumSquares += r.fps * r.fps;
        p.lost += r.failures + r.underruns;
        p.queueFull += r.queueFull;
    }
    p.fps = frames / seconds;
    double n = static_cast<double>(runs.size());
    if (runs.size() > 1) {
        double mean = sum / n;
        double variance = std::max(0.0, (sumSquares - n * mean * mean) / (n - 1));
        p.relativeError = sqrt(variance / n) / mean;
    }
    return p;
}

/* The median rate of the runs, and the relative standard error of that median from their
   median absolute deviation: one run that met a pause of the simulator moves neither. */
Pooled medianOf(const std::vector<ThroughputResult> &runs)
{
    Pooled p = pool(runs);
    std::vector<double> fps, deviation;
    for (const ThroughputResult &r : runs)
        fps.push_back(r.fps);
    p.fps = median(fps);
    for (double f : fps)
        deviation.push_back(fabs(f - p.fps));
    double n = static_cast<double>(runs.size());
    p.relativeError = runs.size() > 1 ? 1.253 * 1.4826 * median(deviation) / sqrt(n) / p.fps : 0;
    return p;
}

/* The row of a comparison that could not be made; the benchmark's status. */
int failed(const std::string &label, const std::string &why)
{
    row("throughput " + label, "failed: " + why, "-", "-", ">= 0.99", "-");
    return 1;
}

/* What a side's rate is: all its frames over all its time, or its median run. */
enum class Centre { pooled, median };

/* The rate beside the reference. Its verdict is "noise" when it is below the target by less
   than twice its standard error. */
void reportRate(const std::string &label, const std::vector<ThroughputResult> &raw,
                const std::vector<ThroughputResult> &drv, double busy, Centre centre)
{
    Pooled r = centre == Centre::median ? medianOf(raw) : pool(raw);
    Pooled d = centre == Centre::median ? medianOf(drv) : pool(drv);
    double ratio = d.fps / r.fps;
    double error = ratio * sqrt(d.relativeError * d.relativeError +
                                r.relativeError * r.relativeError);
    bool sameBytes = raw.front().frameBytes == drv.front().frameBytes;
    const char *met = ratio >= 0.99 ? "yes" : ratio + 2 * error < 0.99 ? "no" : "noise";
    row("throughput " + label,
        rateText(d.fps, d.fps * static_cast<double>(drv.front().frameBytes) * 1e-6),
        rateText(r.fps, r.fps * static_cast<double>(raw.front().frameBytes) * 1e-6),
        error > 0 ? fmt("%.3f +- %.3f", ratio, error) : fmt("%.3f", ratio), ">= 0.99",
        sameBytes ? met : "no");

    std::vector<double> rawFps, drvFps, ratios;
    for (const ThroughputResult &x : raw)
        rawFps.push_back(x.fps);
    for (const ThroughputResult &x : drv)
        drvFps.push_back(x.fps);
    for (size_t i = 0; i < std::min(raw.size(), drv.size()); i++)
        ratios.push_back(drv[i].fps / raw[i].fps);
    note("throughput %s: %zu pairs of %ld frames a side; fps per run driver %.1f .. %.1f, raw "
         "%.1f .. %.1f; pair ratios quartiles %.3f .. %.3f; machine %.0f %% busy (all processes)",
         label.c_str(), ratios.size(), drv.front().frames, quantile(drvFps, 0.0),
         quantile(drvFps, 1.0), quantile(rawFps, 0.0), quantile(rawFps, 1.0),
         quantile(ratios, 0.25), quantile(ratios, 0.75), busy * 100);
    if (centre == Centre::median) {
        double pooledDrv = pool(drv).fps, pooledRaw = pool(raw).fps;
        note("throughput %s: medians of the runs; all frames over all time: driver %.2f fps, "
             "raw %.2f fps, ratio %.3f",
             label.c_str(), pooledDrv, pooledRaw, pooledDrv / pooledRaw);
    }
    if (!sameBytes)
        note("throughput %s: raw frame %zu bytes, driver array %zu bytes", label.c_str(),
             raw.front().frameBytes, drv.front().frameBytes);
}

/* The frames each side lost, over all its runs. */
void reportDropped(const std::string &label, const std::vector<ThroughputResult> &raw,
                   const std::vector<ThroughputResult> &drv)
{
    Pooled r = pool(raw), d = pool(drv);
    row("  dropped, " + label,
        fmt("%ld queue full, %llu lost in stream", d.queueFull,
            static_cast<unsigned long long>(d.lost)),
        fmt("%llu lost in stream", static_cast<unsigned long long>(r.lost)), "-", "0 while raw 0",
        r.lost == 0 ? yesNo(d.queueFull == 0 && d.lost == 0) : "-");
}

/* A side of a comparison: one run of `frames` frames at `rate` frames per second. */
using Side = std::function<ThroughputResult(double rate, long frames)>;

/* `pairs` pairs of runs, raw and driver one after the other, in alternating order (raw first,
   then driver first) so that a drift favours neither. "" or why a run failed. */
std::string runPairs(int pairs, double rate, long frames, const Side &raw, const Side &drv,
                     std::vector<ThroughputResult> &rawRuns,
                     std::vector<ThroughputResult> &drvRuns)
{
    for (int i = 0; i < pairs; i++) {
        for (int side = 0; side < 2; side++) {
            bool rawSide = (side == 0) == (i % 2 == 0);
            std::vector<ThroughputResult> &runs = rawSide ? rawRuns : drvRuns;
            runs.push_back((rawSide ? raw : drv)(rate, frames));
            if (!runs.back().ok)
                return runs.back().error;
        }
    }
    return "";
}

/* Frames in a paced run: about two seconds, so that a frame's jitter of a few ms stays below
   0.5 % of the run. */
long pacedFrames(double rate)
{
    return std::max(50L, static_cast<long>(rate * (smoke ? 0.5 : 2.0)));
}

/* The highest rate the camera holds, found with raw Aravis alone: the first rate, starting just
   below its slowest unpaced run and lower each time, that one raw run falls less than 1 % short
   of. 0 when none of five does. */
double steadyRate(double slowest, const Side &raw, std::string &error)
{
    double rate = wholePeriodRate(slowest * 0.95);
    for (int probe = 0; probe < 5 && rate >= 1; probe++, rate = wholePeriodRate(rate - 1)) {
        ThroughputResult r = raw(rate, pacedFrames(rate));
        if (!r.ok) {
            error = r.error;
            return 0;
        }
        note("throughput: raw Aravis set to %.0f fps delivered %.2f fps", rate, r.fps);
        if (r.fps >= 0.99 * rate)  /* above it is only the jitter of the run's two ends */
            return rate;
    }
    error = "the camera held no rate it was set to";
    return 0;
}

/* The whole comparison of one camera and size: unpaced (the camera's highest frame rate, so
   both sides are limited by how fast the simulator makes frames, which wanders), then paced at
   the highest rate the camera holds steadily, where a side that cannot keep up shows at once.
   The dropped row covers both. */
int compare(const std::string &label, double maximumRate, long unpacedFrames, int unpacedPairs,
            int pacedPairs, const Side &raw, const Side &drv)
{
    std::vector<ThroughputResult> rawRuns, drvRuns;  /* unpaced, then paced appended */
    MachineTimes m0 = machineTimes();
    std::string error = runPairs(unpacedPairs, maximumRate, unpacedFrames, raw, drv, rawRuns,
                                 drvRuns);
    if (!error.empty())
        return failed(label, error);
    reportRate(label + ", unpaced", rawRuns, drvRuns, machineBusy(m0, machineTimes()),
               Centre::pooled);

    std::vector<double> rawFps;
    for (const ThroughputResult &x : rawRuns)
        rawFps.push_back(x.fps);
    double rate = steadyRate(quantile(rawFps, 0.0), raw, error);
    if (rate <= 0)
        return failed(label + ", paced", error);
    std::vector<ThroughputResult> rawPaced, drvPaced;
    long frames = pacedFrames(rate);
    m0 = machineTimes();
    error = runPairs(pacedPairs, rate, frames, raw, drv, rawPaced, drvPaced);
    if (!error.empty())
        return failed(label + fmt(", paced at %.0f fps", rate), error);
    /* A paced run that falls short met a pause in the simulator's frames (100 ms and more
       without a frame, none lost, on either side), so each side's rate is its median run. */
    reportRate(label + fmt(", paced at %.0f fps", rate), rawPaced, drvPaced,
               machineBusy(m0, machineTimes()), Centre::median);
    auto slow = [rate](const std::vector<ThroughputResult> &runs) {
        return std::count_if(runs.begin(), runs.end(),
                             [rate](const ThroughputResult &r) { return r.fps < 0.99 * rate; });
    };
    note("throughput %s, paced: runs more than 1 %% below the set rate: driver %ld, raw %ld",
         label.c_str(), static_cast<long>(slow(drvPaced)), static_cast<long>(slow(rawPaced)));
    rawRuns.insert(rawRuns.end(), rawPaced.begin(), rawPaced.end());
    drvRuns.insert(drvRuns.end(), drvPaced.begin(), drvPaced.end());
    reportDropped(label, rawRuns, drvRuns);
    return 0;
}

} // namespace

int benchThroughputFake()
{
    ConsoleCounter console;
    DriverRig rig("BENCH", "Fake_1");
    if (!rig.ok())
        return failed("Fake_1", rig.error());
    DriverRig::markIocRunning();

    struct Case {
        int size;
        long frames;  /* a side of an unpaced pair */
    } const cases[] = {{1024, smoke ? 100 : 200}, {2048, smoke ? 30 : 60}};
    int status = 0;
    for (const Case &c : cases) {
        StreamSettings s;
        s.camera = "Fake_1";
        s.width = s.height = c.size;
        s.format = ARV_PIXEL_FORMAT_MONO_8;
        std::string label = fmt("Fake_1 %dx%d Mono8", c.size, c.size);
        Side raw = [&](double rate, long frames) {
            StreamSettings r = s;
            r.frameRate = rate;
            return runRawAravis(r, 20, frames, 60);
        };
        Side drv = [&](double rate, long frames) {
            StreamSettings d = s;
            d.frameRate = rate;
            ThroughputResult result;
            if (!rig.configure(d)) {
                result.error = rig.error();
                return result;
            }
            return rig.acquire(20, frames, 60);
        };
        status |= compare(label, 1000.0 /* the camera's highest */, c.frames, smoke ? 1 : 20,
                          smoke ? 1 : 10, raw, drv);
    }
    return status;
}

#ifdef GEMLO_BENCH_GIGE
namespace {

/* One side of one GigE round, in a child process: gemloBench gige-raw|gige-driver NAME FRAMES
   RATE. A fresh process per side lets each one let go of the camera completely when it ends. */
ThroughputResult runSide(const char *side, const std::string &camera, long frames, double rate)
{
    ThroughputResult r;
    std::string cmd = fmt("/proc/%d/exe %s %s %ld %.3f", getpid(), side, camera.c_str(), frames,
                          rate);
    for (int attempt = 0; attempt < 2 && !r.ok; attempt++) {
        if (attempt)
            g_usleep(4000000);  /* the simulator frees a controller that vanished, after a while */
        FILE *child = popen(cmd.c_str(), "r");
        if (!child) {
            r.error = "cannot start " + cmd;
            continue;
        }
        char line[512];
        r.error = std::string(side) + ": no result";
        while (fgets(line, sizeof line, child)) {
            unsigned long long completed, failures, underruns, missing;
            size_t bytes;
            long queueFull;
            double fps;
            char why[400];
            if (sscanf(line, "@side ok %lf %zu %llu %llu %llu %llu %ld", &fps, &bytes, &completed,
                       &failures, &underruns, &missing, &queueFull) == 7) {
                r.ok = true;
                r.error.clear();
                r.fps = fps;
                r.frames = frames;
                r.seconds = static_cast<double>(frames) / fps;
                r.frameBytes = bytes;
                r.megabytesPerSecond = fps * static_cast<double>(bytes) * 1e-6;
                r.completed = completed;
                r.failures = failures;
                r.underruns = underruns;
                r.missingPackets = missing;
                r.queueFull = queueFull;
            } else if (sscanf(line, "@side failed %399[^\n]", why) == 1) {
                r.error = std::string(side) + ": " + why;
            }
        }
        pclose(child);
    }
    return r;
}

int sideResult(const ThroughputResult &r)
{
    if (!r.ok) {
        printf("@side failed %s\n", r.error.c_str());
        return 1;
    }
    printf("@side ok %.3f %zu %llu %llu %llu %llu %ld\n", r.fps, r.frameBytes,
           static_cast<unsigned long long>(r.completed),
           static_cast<unsigned long long>(r.failures),
           static_cast<unsigned long long>(r.underruns),
           static_cast<unsigned long long>(r.missingPackets), r.queueFull);
    return 0;
}

/* The side's settings from its arguments: NAME FRAMES RATE. */
StreamSettings gigeSettings()
{
    StreamSettings s;
    s.camera = args[0];
    s.width = s.height = 512;
    s.format = ARV_PIXEL_FORMAT_MONO_8;
    s.frameRate = atof(args[2].c_str());
    return s;
}

} // namespace

int benchGigERawSide()
{
    if (args.size() != 3)
        return 2;
    return sideResult(runRawAravis(gigeSettings(), 50, atol(args[1].c_str()), 120));
}

int benchGigEDriverSide()
{
    if (args.size() != 3)
        return 2;
    ThroughputResult r;
    ConsoleCounter console;
    StreamSettings s = gigeSettings();
    DriverRig rig("GV", s.camera.c_str());
    if (!rig.ok() || !rig.configure(s)) {
        r.error = rig.error();
        return sideResult(r);
    }
    DriverRig::markIocRunning();
    return sideResult(rig.acquire(50, atol(args[1].c_str()), 120));
}
#else
int benchGigERawSide() { return 2; }
int benchGigEDriverSide() { return 2; }
#endif

int benchThroughputGigE()
{
    const std::string label = "GigE sim 512x512 Mono8";
#ifndef GEMLO_BENCH_GIGE
    skippedRow("throughput " + label, "built without the simulator harness (tests off)");
    return 0;
#else
    std::string reason = gemlo_test::GvCamera::skipReason();
    if (!reason.empty()) {
        skippedRow("throughput " + label, reason);
        return 0;
    }
    std::unique_ptr<gemlo_test::GvCamera> camera;
    try {
        camera = std::make_unique<gemlo_test::GvCamera>();
    } catch (const std::exception &e) {
        skippedRow("throughput " + label, e.what());
        return 0;
    }
    if (!camera->waitUntilVisible(20))
        return failed(label, "simulator not visible");

    std::vector<uint64_t> missing(2, 0);  /* raw, driver */
    auto side = [&](const char *name, int index) -> Side {
        return [&, name, index](double rate, long frames) {
            ThroughputResult r = runSide(name, camera->name(), frames, rate);
            missing[index] += r.missingPackets;
            return r;
        };
    };
    /* the highest rate the camera accepts: it streams as fast as it can */
    int status = compare(label, 1000.0, smoke ? 200 : 1000, smoke ? 1 : 10, smoke ? 1 : 6,
                         side("gige-raw", 0), side("gige-driver", 1));
    note("GigE sim: missing packets raw %llu, driver %llu",
         static_cast<unsigned long long>(missing[0]), static_cast<unsigned long long>(missing[1]));
    return status;
#endif
}

} // namespace bench
