/* Plugins: what the image and statistics plugins cost the camera and what they cost themselves.
 *
 * Throughput: arrays per second that reach the driver's array consumer on Fake_1 at 1024 x 1024
 * Mono8, with NDPluginStdArrays (and a client of its Int8 interface that copies each image, as
 * a UCHAR waveform does) and NDPluginStats (statistics) attached and enabled, beside the same
 * driver with both disabled, in pairs of runs in alternating order. Unpaced at the camera's
 * highest rate, then paced at the highest rate the camera holds with the plugins disabled (as
 * the throughput benchmark does against raw Aravis). Every array of a run must be processed or
 * dropped by each plugin; the drops row counts the dropped ones.
 *
 * Statistics cost: thread CPU time of one 1024 x 1024 array through NDPluginStats (blocking
 * callbacks, so all of it in this thread, the copy of the array it keeps and passes on
 * included), beside one memcpy of the array.
 *
 * Waveform conversion: megabytes of image per second that NDConvertArray turns into each
 * interface's element type, beside memcpy of the same bytes; and the whole path of one array
 * through NDPluginStdArrays to a UCHAR client.
 */
#include <math.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <vector>

#include "NDPluginStats.h"
#include "NDPluginStdArrays.h"
#include "asynPortClient.h"
#include "benchCommon.h"
#include "benchMain.h"
#include "driverRig.h"

namespace bench {

namespace {

int readInt(const char *port, const char *drvInfo)
{
    asynInt32Client c(port, 0, drvInfo);
    epicsInt32 v = -1;
    return c.connectStatus() == asynSuccess && c.read(&v) == asynSuccess ? v : -1;
}

void writeInt(const char *port, const char *drvInfo, int value)
{
    asynInt32Client c(port, 0, drvInfo);
    if (c.connectStatus() == asynSuccess) c.write(value);
}

/* Median over rounds of the thread CPU seconds per iteration of body. */
template <class Body>
double cpuPerIteration(int rounds, int iterations, Body body)
{
    std::vector<double> perIteration;
    for (int r = 0; r < rounds; r++) {
        double t0 = threadCpuSeconds();
        for (int i = 0; i < iterations; i++) body();
        perIteration.push_back((threadCpuSeconds() - t0) / iterations);
    }
    return median(perIteration);
}

/* The rate and relative standard error of runs: pooled (all frames over all time) or their
   median (one run that met a pause of the simulator moves neither). */
struct Rate {
    double fps = 0, relativeError = 0;
};

Rate rateOf(const std::vector<ThroughputResult> &runs, bool useMedian)
{
    Rate r;
    std::vector<double> fps;
    double frames = 0, seconds = 0;
    for (const ThroughputResult &x : runs) {
        fps.push_back(x.fps);
        frames += static_cast<double>(x.frames);
        seconds += x.seconds;
    }
    const double n = static_cast<double>(runs.size());
    if (useMedian) {
        r.fps = median(fps);
        std::vector<double> deviation;
        for (double f : fps) deviation.push_back(fabs(f - r.fps));
        r.relativeError = n > 1 ? 1.253 * 1.4826 * median(deviation) / sqrt(n) / r.fps : 0;
    } else {
        r.fps = frames / seconds;
        double mean = 0, squares = 0;
        for (double f : fps) {
            mean += f / n;
            squares += f * f;
        }
        double variance = n > 1 ? std::max(0.0, (squares - n * mean * mean) / (n - 1)) : 0;
        r.relativeError = n > 1 ? sqrt(variance / n) / mean : 0;
    }
    return r;
}

/* What the plugins did with the arrays of the runs. */
struct PluginTally {
    long arrays = 0;                  /* reached the driver's consumers */
    long image = 0, imageDropped = 0; /* processed and dropped by the image plugin */
    long stats = 0, statsDropped = 0;
};

void reportRate(const std::string &label, const std::vector<ThroughputResult> &alone,
                const std::vector<ThroughputResult> &with, bool useMedian)
{
    Rate a = rateOf(alone, useMedian), w = rateOf(with, useMedian);
    double ratio = w.fps / a.fps;
    double error = ratio * sqrt(a.relativeError * a.relativeError +
                                w.relativeError * w.relativeError);
    const char *met = ratio >= 0.99 ? "yes" : ratio + 2 * error < 0.99 ? "no" : "noise";
    double mb = static_cast<double>(with.front().frameBytes) * 1e-6;
    row("plugins " + label, fmt("%.1f fps, %.1f MB/s", w.fps, w.fps * mb),
        fmt("%.1f fps (plugins off)", a.fps), error > 0 ? fmt("%.3f +- %.3f", ratio, error)
                                                        : fmt("%.3f", ratio),
        ">= 0.99", met);
}

} // namespace

int benchPluginsThroughput()
{
    const char *label = "Fake_1 1024x1024 Mono8";
    DriverRig rig("BENCH", "Fake_1");
    if (!rig.ok()) {
        row(std::string("plugins ") + label, "failed: " + rig.error(), "-", "-", ">= 0.99", "-");
        return 1;
    }
    const int queue = 20;
    NDStdArraysConfigure("BIMAGE", queue, 0, "BENCH", 0, 0, 0, 0, 0, 1);
    NDStatsConfigure("BSTATS", queue, 0, "BENCH", 0, 0, 0, 0, 0, 1);
    // The client a UCHAR waveform is: a copy of each image into storage of its own.
    std::vector<char> waveform(1024 * 1024);
    asynPortDriver *image = findAsynPortDriver("BIMAGE");
    int reason = -1;
    image->findParam(NDPluginStdArraysDataString, &reason);
    image->addArrayListener(reason, asynParamInt8Array, [&](const asynArrayUpdate &u) {
        memcpy(waveform.data(), u.data, std::min(u.nElements, waveform.size()));
    });
    DriverRig::markIocRunning();

    StreamSettings s;
    s.camera = "Fake_1";
    s.width = s.height = 1024;
    PluginTally tally;
    std::string failure;
    auto run = [&](bool plugins, double rate, long frames) {
        ThroughputResult r;
        s.frameRate = rate;
        writeInt("BIMAGE", "ENABLE_CALLBACKS", plugins);
        writeInt("BSTATS", "ENABLE_CALLBACKS", plugins);
        if (!rig.configure(s)) {
            r.error = rig.error();
            return r;
        }
        const int image0 = readInt("BIMAGE", "ARRAY_COUNTER"),
                  imageDropped0 = readInt("BIMAGE", "DROPPED_ARRAYS"),
                  stats0 = readInt("BSTATS", "ARRAY_COUNTER"),
                  statsDropped0 = readInt("BSTATS", "DROPPED_ARRAYS");
        r = rig.acquire(20, frames, 60);
        if (!plugins) return r;
        const long arrays = rig.sink().count.load();
        // Every array of the run is processed or dropped by each plugin before the next run.
        auto settled = [&] {
            return readInt("BIMAGE", "ARRAY_COUNTER") - image0 +
                           readInt("BIMAGE", "DROPPED_ARRAYS") - imageDropped0 ==
                       arrays &&
                   readInt("BSTATS", "ARRAY_COUNTER") - stats0 +
                           readInt("BSTATS", "DROPPED_ARRAYS") - statsDropped0 ==
                       arrays;
        };
        double deadline = monoSeconds() + 30;
        while (!settled() && monoSeconds() < deadline) g_usleep(1000);
        if (!settled() && r.ok) {
            r.ok = false;
            r.error = "the plugins did not account for every array";
        }
        tally.arrays += arrays;
        tally.image += readInt("BIMAGE", "ARRAY_COUNTER") - image0;
        tally.imageDropped += readInt("BIMAGE", "DROPPED_ARRAYS") - imageDropped0;
        tally.stats += readInt("BSTATS", "ARRAY_COUNTER") - stats0;
        tally.statsDropped += readInt("BSTATS", "DROPPED_ARRAYS") - statsDropped0;
        return r;
    };
    // Pairs in alternating order, so that a drift favours neither side.
    auto pairs = [&](int count, double rate, long frames, std::vector<ThroughputResult> &alone,
                     std::vector<ThroughputResult> &with) {
        for (int i = 0; i < count; i++) {
            for (int side = 0; side < 2; side++) {
                bool plugins = (side == 0) != (i % 2 == 0);
                std::vector<ThroughputResult> &runs = plugins ? with : alone;
                runs.push_back(run(plugins, rate, frames));
                if (!runs.back().ok) return runs.back().error;
            }
        }
        return std::string();
    };
    auto failed = [&](const std::string &what, const std::string &why) {
        row(std::string("plugins ") + label + what, "failed: " + why, "-", "-", ">= 0.99", "-");
        return 1;
    };

    std::vector<ThroughputResult> alone, with;
    std::string error = pairs(smoke ? 1 : 10, 1000.0, smoke ? 100 : 200, alone, with);
    if (!error.empty()) return failed(", unpaced", error);
    reportRate(std::string(label) + ", unpaced", alone, with, false);

    // The highest rate the camera holds with the plugins off: a whole number of microseconds
    // per frame, starting just below the slowest unpaced run.
    std::vector<double> fps;
    for (const ThroughputResult &r : alone) fps.push_back(r.fps);
    double rate = 0;
    for (long r = static_cast<long>(quantile(fps, 0.0) * 0.95), probes = 0; r >= 1 && probes < 5;
         r--) {
        if (1000000 % r != 0) continue;
        ++probes;
        ThroughputResult probe = run(false, static_cast<double>(r), std::max(50L, r * 2));
        if (probe.ok && probe.fps >= 0.99 * static_cast<double>(r)) {
            rate = static_cast<double>(r);
            break;
        }
    }
    if (rate <= 0) return failed(", paced", "the camera held no rate it was set to");
    std::vector<ThroughputResult> alonePaced, withPaced;
    error = pairs(smoke ? 1 : 6, rate, std::max(50L, static_cast<long>(rate * (smoke ? 0.5 : 2))),
                  alonePaced, withPaced);
    if (!error.empty()) return failed(fmt(", paced at %.0f fps", rate), error);
    reportRate(fmt("%s, paced at %.0f fps", label, rate), alonePaced, withPaced, true);

    row("  plugin drops, 1024x1024",
        fmt("image %ld, stats %ld of %ld arrays", tally.imageDropped, tally.statsDropped,
            tally.arrays),
        "-", "-", "0", yesNo(tally.imageDropped == 0 && tally.statsDropped == 0));
    note("plugins: %zu unpaced and %zu paced pairs; the image plugin processed %ld, statistics "
         "%ld of the %ld arrays that reached the driver's consumers with the plugins on",
         with.size(), withPaced.size(), tally.image, tally.stats, tally.arrays);
    return 0;
}

namespace {

/* The camera at its top rate at 2048 x 2048 Mono8 with a statistics plugin enabled (its own
   queue, not blocking), beside the same camera with it disabled, in pairs of runs in alternating
   order; every array is processed or dropped by the plugin before the next run. */
void statsAtTopRate()
{
    const char *label = "statistics at the camera's top rate, Fake_1 2048x2048 Mono8";
    DriverRig rig("SRBENCH", "Fake_1");
    if (!rig.ok()) {
        row(label, "failed: " + rig.error(), "-", "-", ">= 0.99, 0 drops", "-");
        return;
    }
    NDStatsConfigure("SRSTATS", 20, 0, "SRBENCH", 0, 0, 0, 0, 0, 4);
    DriverRig::markIocRunning();
    StreamSettings s;
    s.camera = "Fake_1";
    s.width = s.height = 2048;
    s.frameRate = 1000.0;
    struct Setup {
        const char *name;
        bool all;
        int threads;
    } const setups[] = {{"statistics", false, 1}, {"all groups, 1 thread", true, 1},
                        {"all groups, 4 threads", true, 4}};
    for (const Setup &setup : setups) {
        for (const char *group : {"COMPUTE_CENTROID", "COMPUTE_PROFILES", "COMPUTE_HISTOGRAM"})
            writeInt("SRSTATS", group, setup.all);
        writeInt("SRSTATS", "NUM_THREADS", setup.threads);
        long arrays = 0, processed = 0, dropped = 0;
        std::string failure;
        auto run = [&](bool on) {
            writeInt("SRSTATS", "ENABLE_CALLBACKS", on);
            ThroughputResult r;
            if (!rig.configure(s)) {
                r.error = rig.error();
                return r;
            }
            const int counter0 = readInt("SRSTATS", "ARRAY_COUNTER"),
                      dropped0 = readInt("SRSTATS", "DROPPED_ARRAYS");
            r = rig.acquire(10, smoke ? 30 : 150, 60);
            if (!on) return r;
            // The arrays of this run that reached the driver's consumers.
            const long n = rig.sink().count.load();
            auto settled = [&] {
                return readInt("SRSTATS", "ARRAY_COUNTER") - counter0 +
                           readInt("SRSTATS", "DROPPED_ARRAYS") - dropped0 ==
                       n;
            };
            double deadline = monoSeconds() + 30;
            while (!settled() && monoSeconds() < deadline) g_usleep(1000);
            if (!settled() && r.ok) {
                r.ok = false;
                r.error = "the plugin did not account for every array";
            }
            arrays += n;
            processed += readInt("SRSTATS", "ARRAY_COUNTER") - counter0;
            dropped += readInt("SRSTATS", "DROPPED_ARRAYS") - dropped0;
            return r;
        };
        // A first run, not counted, fills the plugin's pool (its pages are touched once).
        ThroughputResult warm = run(true);
        if (!warm.ok) failure = warm.error;
        arrays = processed = dropped = 0;
        std::vector<ThroughputResult> alone, with;
        for (int i = 0; i < (smoke ? 1 : 6) && failure.empty(); i++) {
            for (int side = 0; side < 2 && failure.empty(); side++) {
                bool on = (side == 0) != (i % 2 == 0);
                std::vector<ThroughputResult> &runs = on ? with : alone;
                runs.push_back(run(on));
                if (!runs.back().ok) failure = runs.back().error;
            }
        }
        const std::string name = std::string(label) + ", " + setup.name;
        if (!failure.empty()) {
            row(name, "failed: " + failure, "-", "-", ">= 0.99, 0 drops", "-");
            continue;
        }
        Rate a = rateOf(alone, true), w = rateOf(with, true);
        const double ratio = w.fps / a.fps;
        const double error = ratio * sqrt(a.relativeError * a.relativeError +
                                          w.relativeError * w.relativeError);
        const char *met = dropped > 0                     ? "no"
                          : ratio >= 0.99                 ? "yes"
                          : ratio + 2 * error < 0.99      ? "no"
                                                          : "noise";
        row(name, fmt("%.1f fps, %ld of %ld arrays dropped", w.fps, dropped, arrays),
            fmt("%.1f fps (statistics off)", a.fps), fmt("%.3f +- %.3f", ratio, error),
            ">= 0.99, 0 drops", met);
        note("statistics at the top rate, %s: %zu pairs of runs, the plugin processed %ld of %ld "
             "arrays",
             setup.name, with.size(), processed, arrays);
    }
    writeInt("SRSTATS", "ENABLE_CALLBACKS", 0);
}

} // namespace

int benchStatsCost()
{
    asynNDArrayDriver source("SSRC", 1, 0, 0, 0, 0, 0, 1, 0, 0);
    NDPluginStats stats("SSTATS", 1, 1, "SSRC", 0, 0, 0, 0, 0, 4);
    stats.start();
    writeInt("SSTATS", "ENABLE_CALLBACKS", 1);
    int dataParam = -1;
    source.findParam(NDArrayDataString, &dataParam);

    /* Groups: 1 statistics, 2 centroid, 4 profiles, 8 histogram. */
    struct Case {
        size_t size;
        NDDataType_t type;
        int groups;
        int threads;
    };
    std::vector<Case> cases;
    for (NDDataType_t type : {NDUInt8, NDUInt16}) {
        for (int groups : {1, 1 | 2, 1 | 4, 1 | 8, 15}) cases.push_back({1024, type, groups, 1});
        for (int threads : {2, 4}) cases.push_back({1024, type, 15, threads});
    }
    for (NDDataType_t type : {NDUInt8, NDUInt16})
        for (int threads : {1, 2, 4}) cases.push_back({2048, type, 15, threads});
    const int rounds = smoke ? 1 : 7, iterations = smoke ? 5 : 40;
    for (const Case &c : cases) {
        const size_t width = c.size, height = c.size;
        const size_t bytes = width * height * static_cast<size_t>(NDBytesPerElement(c.type));
        size_t dims[2] = {width, height};
        NDArray *a = source.pNDArrayPool->alloc(2, dims, c.type, bytes, nullptr);
        // A spot on a ramp with noise, so that every group has work.
        for (size_t i = 0; i < width * height; ++i) {
            double x = static_cast<double>(i % width), y = static_cast<double>(i / width);
            double v = 40 + 0.05 * x +
                       150 * exp(-((x - 0.5 * width) * (x - 0.5 * width) +
                                   (y - 0.4 * height) * (y - 0.4 * height)) /
                                 (0.02 * width * height)) +
                       static_cast<double>((i * 2654435761u) % 13);
            if (c.type == NDUInt8)
                static_cast<epicsUInt8 *>(a->pData)[i] = static_cast<epicsUInt8>(v);
            else
                static_cast<epicsUInt16 *>(a->pData)[i] = static_cast<epicsUInt16>(v * 200);
        }
        writeInt("SSTATS", "COMPUTE_STATISTICS", (c.groups & 1) != 0);
        writeInt("SSTATS", "COMPUTE_CENTROID", (c.groups & 2) != 0);
        writeInt("SSTATS", "COMPUTE_PROFILES", (c.groups & 4) != 0);
        writeInt("SSTATS", "COMPUTE_HISTOGRAM", (c.groups & 8) != 0);
        writeInt("SSTATS", "NUM_THREADS", c.threads);
        // One thread: its CPU time; more: the time to the results, all threads working.
        double perArray = 0;
        if (c.threads == 1) {
            perArray = cpuPerIteration(rounds, iterations, [&] {
                source.doCallbacksGenericPointer(a, dataParam, 0);
            });
        } else {
            std::vector<double> times;
            for (int r = 0; r < rounds; r++) {
                double t0 = monoSeconds();
                for (int i = 0; i < iterations; i++)
                    source.doCallbacksGenericPointer(a, dataParam, 0);
                times.push_back((monoSeconds() - t0) / iterations);
            }
            perArray = median(times);
        }
        std::vector<unsigned char> dst(bytes);
        double copy = cpuPerIteration(rounds, iterations, [&] {
            memcpy(dst.data(), a->pData, bytes);
            consume(dst.data());
        });
        a->release();
        const char *groups = c.groups == 15  ? "all groups"
                             : c.groups == 3 ? "statistics + centroid"
                             : c.groups == 5 ? "statistics + profiles"
                             : c.groups == 9 ? "statistics + histogram"
                                             : "statistics";
        std::string label = fmt("statistics per array %zux%zu %s, %s", width, height,
                                c.type == NDUInt8 ? "UInt8" : "UInt16", groups);
        if (c.threads > 1) label += fmt(", %d threads (wall time)", c.threads);
        const bool target = c.groups == 15 && c.threads == 1;
        row(label, fmt("%.0f us", perArray * 1e6), fmt("%.0f us (memcpy)", copy * 1e6),
            fmt("%.2f", perArray / copy), target ? "<= 10" : "-",
            target ? yesNo(perArray / copy <= 10) : "-");
    }
    note("statistics per array: blocking callbacks; one thread is its CPU time, more threads "
         "(NumThreads: helpers take row bands of the array) the time to the results; includes "
         "the copy of the array the plugin keeps and passes on (one memcpy)");
    statsAtTopRate();
    return 0;
}

namespace {

template <typename Out>
double convertSeconds(NDArray *a, size_t n, std::vector<Out> &out, int rounds, int iterations)
{
    out.resize(n);
    return cpuPerIteration(rounds, iterations, [&] {
        NDConvertArray(a, out.data(), n);
        consume(out.data());
    });
}

} // namespace

int benchWaveformConversion()
{
    asynNDArrayDriver source("WSRC", 1, 0, 0, 0, 0, 0, 1, 0, 0);
    const size_t width = 1024, height = 1024, n = width * height;
    const int rounds = smoke ? 1 : 7, iterations = smoke ? 5 : 100;
    struct Case {
        const char *label;
        NDDataType_t in;
        int out; /* 0 Int8, 1 Int16, 2 Int32, 3 Float32, 4 Float64 */
    } const cases[] = {{"UInt8 -> Int8 (UCHAR, a read)", NDUInt8, 0},
                       {"UInt8 -> Int16", NDUInt8, 1},
                       {"UInt8 -> Float64", NDUInt8, 4},
                       {"UInt16 -> Int16 (USHORT, a read)", NDUInt16, 1},
                       {"UInt16 -> Int32", NDUInt16, 2},
                       {"UInt16 -> Float32", NDUInt16, 3}};
    std::vector<epicsInt8> i8;
    std::vector<epicsInt16> i16;
    std::vector<epicsInt32> i32;
    std::vector<epicsFloat32> f32;
    std::vector<epicsFloat64> f64;
    for (const Case &c : cases) {
        const size_t bytes = n * static_cast<size_t>(NDBytesPerElement(c.in));
        size_t dims[2] = {width, height};
        NDArray *a = source.pNDArrayPool->alloc(2, dims, c.in, bytes, nullptr);
        for (size_t i = 0; i < bytes; ++i) static_cast<unsigned char *>(a->pData)[i] =
                                               static_cast<unsigned char>(i * 7);
        double t = 0;
        switch (c.out) {
        case 0: t = convertSeconds(a, n, i8, rounds, iterations); break;
        case 1: t = convertSeconds(a, n, i16, rounds, iterations); break;
        case 2: t = convertSeconds(a, n, i32, rounds, iterations); break;
        case 3: t = convertSeconds(a, n, f32, rounds, iterations); break;
        default: t = convertSeconds(a, n, f64, rounds, iterations); break;
        }
        std::vector<unsigned char> dst(bytes);
        double copy = cpuPerIteration(rounds, iterations, [&] {
            memcpy(dst.data(), a->pData, bytes);
            consume(dst.data());
        });
        a->release();
        const double mb = static_cast<double>(bytes) * 1e-6;
        row(fmt("waveform conversion %s", c.label), fmt("%.0f MB/s", mb / t),
            fmt("%.0f MB/s (memcpy)", mb / copy), fmt("%.2f", copy / t), "-", "-");
    }

    // The whole path of one image to a UCHAR waveform's client: the plugin's callbacks (no
    // conversion: the same bits), the client's copy, the copy the plugin keeps.
    NDPluginStdArrays image("WIMAGE", 1, 1, "WSRC", 0, 0, 0, 0, 0, 1);
    image.start();
    writeInt("WIMAGE", "ENABLE_CALLBACKS", 1);
    std::vector<char> waveform(n);
    int reason = -1, dataParam = -1;
    image.findParam(NDPluginStdArraysDataString, &reason);
    source.findParam(NDArrayDataString, &dataParam);
    image.addArrayListener(reason, asynParamInt8Array, [&](const asynArrayUpdate &u) {
        memcpy(waveform.data(), u.data, std::min(u.nElements, waveform.size()));
    });
    size_t dims[2] = {width, height};
    NDArray *a = source.pNDArrayPool->alloc(2, dims, NDUInt8, n, nullptr);
    memset(a->pData, 3, n);
    double path = cpuPerIteration(rounds, iterations,
                                  [&] { source.doCallbacksGenericPointer(a, dataParam, 0); });
    std::vector<unsigned char> dst(n);
    double copy = cpuPerIteration(rounds, iterations, [&] {
        memcpy(dst.data(), a->pData, n);
        consume(dst.data());
    });
    a->release();
    row("image plugin per array 1024x1024 UInt8 to a UCHAR client", fmt("%.0f us", path * 1e6),
        fmt("%.0f us (memcpy)", copy * 1e6), fmt("%.2f", path / copy), "-", "-");
    note("waveform conversion: MB of image (input bytes) per second, thread CPU time; the ratio "
         "is memcpy's time over the conversion's");
    return 0;
}

} // namespace bench
