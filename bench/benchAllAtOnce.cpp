/* Everything attached at once: Fake_1 at 1024 x 1024 Mono8 with the image plugin and a Channel
 * Access client monitoring its waveform, the statistics plugin with every group, an HDF5 stream
 * and headless Chromium on the live view, beside the camera alone, in alternating runs.
 *
 * The camera's top rate is measured alone first; both sides then run paced at the highest
 * whole-microsecond period at or below it that the camera held, since the in-process simulator
 * draws its frames on the CPUs the consumers share and unpaced its slowing would be the figure.
 * The row gives the throughput ratio, the frames dropped anywhere (driver and every plugin) and
 * each consumer's own rate while attached.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "NDFileHDF5.h"
#include "NDPluginStats.h"
#include "NDPluginStdArrays.h"
#include "asynPortClient.h"
#include "benchCaSupport.h"
#include "benchCommon.h"
#include "benchMain.h"
#include "benchViewers.h"
#include "driverRig.h"
#include "ffmpegServer.h"
#include "ffmpegStream.h"

namespace bench {

namespace {

// The order matters: dropped0, Attached::droppedBy and the closing note all use the same index as
// this list, and their loops stop at 4, so a port added here needs those sizes changed too.
const char *const plugins[] = {"Image1", "Stats1", "HDF1", "FFM1"};

/* A CA client taking every update of the image waveform in a thread until stopped. */
class ImageWatcher {
public:
    // When there is no client or the subscription fails, client_ is cleared and no thread starts;
    // ok() then returns false, which the benchmark checks before its first run.
    explicit ImageWatcher(Served &s) : client_(caClient(s))
    {
        int32_t id0 = 0;
        if (!client_ || !subscribeImage(*client_, "13GEM1:image1:", id0)) {
            client_.reset();
            return;
        }
        // The thread starts last, once every member it uses exists. Its callback publishes the
        // running tally through arrays_ and hands back stop_, so the flag is looked at when the
        // callback runs.
        thread_ = std::thread([this, id0] {
            std::atomic<int32_t> never{1};
            receiveImages(*client_, id0, 0, never, 3600, [this](const ImageTally &t, int32_t) {
                arrays_ = t.arrays;
                return stop_.load();
            });
        });
    }
    // The flag goes up before the join, and the join comes before client_ is destroyed, since the
    // thread still uses it. After a failed subscription no thread exists and joining one would
    // throw, hence the joinable test.
    ~ImageWatcher()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return client_ != nullptr; }
    unsigned arrays() const { return arrays_.load(); }

private:
    std::unique_ptr<catest::RawClient> client_;
    std::atomic<bool> stop_{false};
    std::atomic<unsigned> arrays_{0};
    std::thread thread_;
};

// Figures of one attached run. The same type also serves as the accumulator for the losses of all
// attached runs, where only the loss fields are filled.
struct Attached {
    double fps = 0;
    long lost = 0;            /* driver: failed, underrun, queue full */
    long dropped = 0;         /* every plugin's DROPPED_ARRAYS */
    long droppedBy[4] = {0, 0, 0, 0}; /* each of plugins[] */
    double caRate = 0, statsRate = 0, hdfRate = 0, jpegRate = 0;
};

} // namespace

// Returns 0 once the row is measured, even if the target is missed, and also when no directory can
// be had; the other early exits return 1. The verdict on speed is therefore in the row, not in the
// return value.
int benchAllAtOnce()
{
    const char *name = "all at once: Fake_1 1024x1024 Mono8, image+CA, stats, HDF5, browser";
    // The queue size also serves the drain test after each attached run, which takes a plugin as
    // idle when its QUEUE_FREE is back at this number.
    const int W = 1024, H = 1024, queue = 20;
    const std::string dir = benchDirectory("all");
    if (dir.empty()) {
        skippedRow(name, "no directory for the HDF5 file beside the benchmark");
        return 0;
    }
    DriverRig rig("CAM1", "Fake_1");
    if (!rig.ok()) {
        skippedRow(name, rig.error());
        return 1;
    }
    // Blocking callbacks are off (the 0 after the queue size), so the plugins work in their own
    // threads and an array that finds a queue full is counted as dropped.
    NDStdArraysConfigure("Image1", queue, 0, "CAM1", 0, 0, 0, 0, 0, 1);
    NDStatsConfigure("Stats1", queue, 0, "CAM1", 0, 0, 0, 0, 0, 1);
    NDFileHDF5 *hdf = new NDFileHDF5("HDF1", queue, 0, "CAM1", 0, 0, 0);
    hdf->start();
    ffmpegStream *stream = new ffmpegStream("FFM1", 2, 0, "CAM1", 0, -1, 0, 0, 0);
    stream->start();
    ffmpegServerOptions options;
    options.port = 0;
    std::string error;
    std::unique_ptr<ffmpegServer> server = ffmpegServer::start(options, error);
    if (!server) {
        skippedRow(name, error);
        return 1;
    }
    stream->setServer(server->host(), server->port());
    Served s(nullptr);
    loadImageRecords(s, "image1:", "Image1", "CAM1");
    if (!s.error.empty() || !s.serve()) {
        skippedRow(name, "records: " + s.error);
        return 1;
    }
    DriverRig::markIocRunning();
    for (const char *group : {NDPluginStatsComputeStatisticsString, NDPluginStatsComputeCentroidString,
                              NDPluginStatsComputeProfilesString, NDPluginStatsComputeHistogramString})
        writePortInt("Stats1", group, 1);
    asynOctetClient("HDF1", 0, "FILE_PATH").write(dir);
    asynOctetClient("HDF1", 0, "FILE_NAME").write(std::string("all"));
    // Stream mode with a capture count of 0 has no end of its own: each run's file stays open
    // until CAPTURE is written 0.
    writePortInt("HDF1", "WRITE_MODE", 2);
    writePortInt("HDF1", "NUM_CAPTURE", 0);
    writePortInt("HDF1", "AUTO_INCREMENT", 1);
    writePortInt("HDF1", "FILE_LAZY_OPEN", 1); // opened by the first array of each run

    StreamSettings settings;
    settings.camera = "Fake_1";
    settings.width = W;
    settings.height = H;
    // Only the request for the first measurement; the rate derived from that measurement replaces
    // it before the paired runs.
    settings.frameRate = 1000.0;
    auto enableAll = [&](bool on) {
        for (const char *p : plugins) writePortInt(p, "ENABLE_CALLBACKS", on);
    };
    // The consumers must be off here, or the top rate would be measured with their load on it.
    enableAll(false);
    if (!rig.configure(settings)) {
        skippedRow(name, rig.error());
        return 1;
    }
    ThroughputResult top = rig.acquire(20, smoke ? 40 : 400, 120);
    // A failed measurement becomes rate 0, so the one test below catches both it and a camera too
    // slow to use; top.ok then picks the message.
    const double rate = top.ok ? wholePeriodRate(top.fps) : 0;
    if (rate < 1) {
        row(name, "failed: " + (top.ok ? std::string("the camera made no frames") : top.error), "-",
            "-", ">= 0.99, 0 dropped", "-");
        return 1;
    }
    settings.frameRate = rate;
    if (!rig.configure(settings)) {
        skippedRow(name, rig.error());
        return 1;
    }

    // About four seconds of frames, or half a second in a smoke run, but at least 60: at 500 fps
    // that is 2000 or 250, while a smoke run at 100 fps gives 50 and is raised to 60.
    const long frames = std::max(60L, static_cast<long>(rate * (smoke ? 0.5 : 4.0)));
    const int pairs = smoke ? 1 : 3;
    // Declared after the served records, so it is destroyed before them on every return. It stays
    // subscribed through the runs alone too, when Image1 has its callbacks off.
    ImageWatcher watcher(s);
    if (!watcher.ok()) {
        skippedRow(name, "the CA client found no image channels");
        return 1;
    }
    std::vector<double> alone;
    std::vector<Attached> attached;
    long aloneLost = 0;
    for (int i = 0; i < pairs; ++i) {
        for (int side = 0; side < 2; ++side) {
            // The side that goes first changes with each pair: attached, alone; alone, attached;
            // attached, alone. A slow drift of the machine then does not always fall on the same
            // side.
            const bool all = (side == 0) == (i % 2 == 0);
            std::unique_ptr<Chromium> browser;
            int dropped0[4] = {0, 0, 0, 0}, stats0 = 0, hdf0 = 0;
            unsigned ca0 = 0;
            unsigned long long jpeg0 = 0;
            if (all) {
                enableAll(true);
                writePortInt("HDF1", "CAPTURE", 1);
                browser.reset(new Chromium(server->baseUrl()));
                // Up to 30 seconds for the page to connect to the stream, looked at every 20 ms;
                // without a client the run would lack its live view load, so the benchmark gives
                // up.
                double until = monoSeconds() + 30;
                while (stream->channel()->clients() == 0 && monoSeconds() < until) usleep(20000);
                if (stream->channel()->clients() == 0) {
                    skippedRow(name, "Chromium did not open the page");
                    return 1;
                }
                usleep(smoke ? 500000 : 2000000); // the browser watching, not starting
                // The counters keep growing from run to run, so each is noted here and subtracted
                // later. Taking them after the browser has settled keeps drops during its start
                // out of the result.
                for (int k = 0; k < 4; ++k) dropped0[k] = readPortInt(plugins[k], "DROPPED_ARRAYS");
                stats0 = readPortInt("Stats1", "ARRAY_COUNTER");
                hdf0 = readPortInt("HDF1", "NUM_CAPTURED");
                ca0 = watcher.arrays();
                jpeg0 = stream->channel()->published();
            }
            const double t0 = monoSeconds();
            ThroughputResult r = rig.acquire(10, frames, 120);
            const double dt = monoSeconds() - t0;
            if (!r.ok) {
                row(name, "failed: " + r.error, "-", "-", ">= 0.99, 0 dropped", "-");
                return 1;
            }
            const long lost = static_cast<long>(r.failures + r.underruns) + r.queueFull;
            if (!all) {
                alone.push_back(r.fps);
                aloneLost += lost;
                continue;
            }
            // The plugins' queues drain before their counts are read.
            for (int k = 0; k < 400; ++k) {
                // FFM1 is left out, its queue being 2 and not 20. The wait ends after 400 rounds
                // of 10 ms, about 4 seconds, and the counts are then read as they stand.
                bool idle = true;
                for (const char *p : {"Image1", "Stats1", "HDF1"})
                    idle = idle && readPortInt(p, "QUEUE_FREE") == queue;
                if (idle) break;
                usleep(10000);
            }
            Attached a;
            a.fps = r.fps;
            a.lost = lost;
            for (int k = 0; k < 4; ++k) {
                a.droppedBy[k] = readPortInt(plugins[k], "DROPPED_ARRAYS") - dropped0[k];
                a.dropped += a.droppedBy[k];
            }
            // The consumer rates divide by the time of the whole acquire call, without the drain,
            // while fps is the rig's own figure.
            a.statsRate = (readPortInt("Stats1", "ARRAY_COUNTER") - stats0) / dt;
            a.hdfRate = (readPortInt("HDF1", "NUM_CAPTURED") - hdf0) / dt;
            a.caRate = (watcher.arrays() - ca0) / dt;
            a.jpegRate = static_cast<double>(stream->channel()->published() - jpeg0) / dt;
            attached.push_back(a);
            // Everything attached is taken down again, so that a run alone that follows has no
            // consumer beside it.
            writePortInt("HDF1", "CAPTURE", 0);
            browser.reset();
            enableAll(false);
        }
    }
    std::vector<double> attachedFps;
    // Holds sums over all attached runs, not the worst single run, so one lost frame in any of
    // them shows.
    Attached worst;
    for (const Attached &a : attached) {
        attachedFps.push_back(a.fps);
        worst.lost += a.lost;
        worst.dropped += a.dropped;
        for (int k = 0; k < 4; ++k) worst.droppedBy[k] += a.droppedBy[k];
    }
    // The middle run in order of time, not by speed: the second of three, or the only one in a
    // smoke run. It supplies just the consumer rates in the note.
    const Attached &mid = attached[attached.size() / 2];
    const double w = median(attachedFps), n = median(alone);
    // Medians of 496 and 500 fps give 0.992 and pass, 494 gives 0.988 and fails. A single loss in
    // an attached run also fails it; losses in the runs alone are only reported.
    const bool met = w / n >= 0.99 && worst.lost == 0 && worst.dropped == 0;
    row(name, fmt("%.1f fps, %ld dropped", w, worst.lost + worst.dropped),
        fmt("%.1f fps alone", n), fmt("%.3f", w / n), ">= 0.99, 0 dropped", yesNo(met));
    note("all at once: %d runs a side of %ld frames at %.0f fps (the camera's top rate alone %.1f "
         "fps); attached, per second: CA client %.1f images, statistics %.1f arrays, HDF5 %.1f "
         "frames, live view %.1f JPEGs; lost at the driver %ld attached, %ld alone; dropped by "
         "the plugins %ld (%s %ld, %s %ld, %s %ld, %s %ld)",
         pairs, frames, rate, top.fps, mid.caRate, mid.statsRate, mid.hdfRate, mid.jpegRate,
         worst.lost, aloneLost, worst.dropped, plugins[0], worst.droppedBy[0], plugins[1],
         worst.droppedBy[1], plugins[2], worst.droppedBy[2], plugins[3], worst.droppedBy[3]);
    // The stream files go with the directory.
    std::string cmd = "rm -rf '" + dir + "'";
    if (system(cmd.c_str()) != 0) note("could not remove %s", dir.c_str());
    server.reset();
    return 0;
}

} // namespace bench
