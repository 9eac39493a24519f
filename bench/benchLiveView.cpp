/* The live view at 1024 x 1024 Mono8 on the in-process simulated camera, with the driver, an
 * ffmpegStream plugin and the HTTP server as the example IOC has them (quality 90):
 *
 *  - JPEG rate: frames one fast MJPEG viewer receives per second, beside the camera's rate in
 *    the same window (the plugin compresses at most one frame per frame the viewer takes).
 *  - CPU per JPEG: the plugin thread's CPU time per frame it compressed, beside libturbojpeg's
 *    tjCompress2 alone on a frame of the camera at the same quality, in this process.
 *  - Throughput with a browser watching: the driver's arrays per second with headless Chromium
 *    showing the page (MJPEG at the camera's pace), beside none, in alternating runs paced at a
 *    rate the camera holds; each side's figure is its median run.
 *  - A newcomer under a crowd: seconds from connecting to a new viewer's first whole frame while
 *    500 viewers hold connections and never read, beside the same with no crowd; and the rate
 *    of a viewer watching all along, during the crowd beside before it.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <turbojpeg.h>

#include "asynPortClient.h"
#include "benchCommon.h"
#include "benchMain.h"
#include "benchViewers.h"
#include "driverRig.h"
#include "ffmpegServer.h"
#include "ffmpegStream.h"

namespace bench {

namespace {

asynStatus writePluginInt(const char *drvInfo, int value)
{
    asynInt32Client c("FFM1", 0, drvInfo);
    return c.write(value);
}

/* Seconds from connecting to the first whole part, or a negative figure when none came. */
double firstPartSeconds(int port, double timeout)
{
    double t0 = monoSeconds();
    FastViewer viewer(port);
    while (viewer.parts() == 0 && monoSeconds() - t0 < timeout) usleep(2000);
    return viewer.parts() > 0 ? monoSeconds() - t0 : -1.0;
}

/* Connections that ask for the stream and never read, until destroyed. */
class Crowd {
public:
    Crowd(int port, int count)
    {
        const char req[] = "GET /FFM1.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        for (int i = 0; i < count; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port));
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0) break;
            if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
                send(fd, req, sizeof req - 1, MSG_NOSIGNAL) < 0) {
                close(fd);
                break;
            }
            fds_.push_back(fd);
        }
    }
    ~Crowd()
    {
        for (int fd : fds_) close(fd);
    }
    size_t size() const { return fds_.size(); }

private:
    std::vector<int> fds_;
};

/* libturbojpeg alone: CPU seconds per tjCompress2 of a grey frame at the quality given. It
   cycles through copies of the frame larger than the caches together, so that each starts
   from memory, as the camera's frames do. */
double rawCompressSeconds(const std::vector<unsigned char> &frame, int width, int height, int quality)
{
    tjhandle tj = tjInitCompress();
    unsigned long bound = tjBufSize(width, height, TJSAMP_GRAY);
    std::vector<unsigned char> out(bound);
    std::vector<std::vector<unsigned char>> copies(64, frame);
    int runs = smoke ? 5 : 128;
    double cpu0 = threadCpuSeconds();
    for (int i = 0; i < runs; ++i) {
        unsigned char *p = out.data();
        unsigned long size = bound;
        tjCompress2(tj, copies[static_cast<size_t>(i) % copies.size()].data(), width, width,
                    height, TJPF_GRAY, &p, &size, TJSAMP_GRAY, quality, TJFLAG_NOREALLOC);
        consume(p);
    }
    double cpu = (threadCpuSeconds() - cpu0) / runs;
    tjDestroy(tj);
    return cpu;
}

} // namespace

int benchLiveView()
{
    const int W = 1024, H = 1024, quality = 90;
    DriverRig rig("CAM1", "Fake_1");
    if (!rig.driver()) {
        skippedRow("live view", rig.error());
        return 1;
    }
    DriverRig::markIocRunning();
    StreamSettings settings;
    settings.camera = "Fake_1";
    settings.width = W;
    settings.height = H;
    if (!rig.configure(settings)) {
        skippedRow("live view", rig.error());
        return 1;
    }
    ffmpegStream *stream = new ffmpegStream("FFM1", 2, 0, "CAM1", 0, -1, 0, 0, 0);
    stream->start();
    writePluginInt("ENABLE_CALLBACKS", 1);
    writePluginInt("FFMPEG_QUALITY", quality);
    ffmpegServerOptions options;
    options.port = 0;
    std::string error;
    std::unique_ptr<ffmpegServer> server = ffmpegServer::start(options, error);
    if (!server) {
        skippedRow("live view", error);
        return 1;
    }
    stream->setServer(server->host(), server->port());

    // 1. JPEG rate and CPU per JPEG: the camera at its highest rate, one fast viewer.
    double seconds = smoke ? 1.0 : 6.0;
    rig.sink().reset(0, 1L << 40, 0);
    if (rig.writeInt("ACQUIRE", 1) != asynSuccess) {
        skippedRow("live view", "acquisition did not start");
        return 1;
    }
    usleep(500000);
    double jpegFps = 0, cameraFps = 0, pluginCpu = 0;
    unsigned long long encoded = 0;
    {
        FastViewer viewer(server->port());
        usleep(500000);
        long parts0 = viewer.parts(), arrays0 = rig.sink().count.load();
        unsigned long long pub0 = stream->channel()->published();
        uint64_t plugin0 = threadsCpuNs("FFM1_Plugin");
        double t0 = monoSeconds();
        usleep(static_cast<useconds_t>(seconds * 1e6));
        double dt = monoSeconds() - t0;
        long parts = viewer.parts() - parts0, arrays = rig.sink().count.load() - arrays0;
        encoded = stream->channel()->published() - pub0;
        uint64_t plugin = threadsCpuNs("FFM1_Plugin") - plugin0;
        jpegFps = parts / dt;
        cameraFps = arrays / dt;
        pluginCpu = encoded ? plugin * 1e-9 / static_cast<double>(encoded) : 0;
    }
    rig.stopAndDrain();
    ffmpegFramePtr latest = stream->channel()->latest();
    row("live view JPEG rate, 1024x1024 Mono8 q90", fmt("%.1f JPEG/s", jpegFps),
        fmt("%.1f fps camera", cameraFps), cameraFps > 0 ? fmt("%.3f", jpegFps / cameraFps) : "-",
        "-", "-");

    // The reference compresses a frame of the camera's own, copied once.
    std::vector<unsigned char> frame(static_cast<size_t>(W) * H, 0);
    {
        std::mutex m;
        bool got = false;
        int id = rig.driver()->addArrayConsumer([&](NDArray *a) {
            std::lock_guard<std::mutex> guard(m);
            if (!got && a->dataSize >= frame.size()) {
                memcpy(frame.data(), a->pData, frame.size());
                got = true;
            }
        });
        rig.writeInt("ACQUIRE", 1);
        for (int i = 0; i < 200; ++i) {
            {
                std::lock_guard<std::mutex> guard(m);
                if (got) break;
            }
            usleep(10000);
        }
        rig.stopAndDrain();
        rig.driver()->removeArrayConsumer(id);
    }
    double raw = rawCompressSeconds(frame, W, H, quality);
    row("live view CPU per JPEG, 1024x1024 q90", fmt("%.2f ms plugin thread", pluginCpu * 1e3),
        fmt("%.2f ms tjCompress2", raw * 1e3), raw > 0 ? fmt("%.2f", pluginCpu / raw) : "-", "-",
        "-");
    note("live view: %llu JPEGs of %zu bytes in %.0f s; the plugin thread's CPU includes "
         "taking each array off its queue", encoded, latest ? latest->size : size_t(0), seconds);

    // 2. Throughput with a browser watching, paced at half the camera's highest rate: the
    // in-process simulator draws its frames on this machine's CPUs, which the browser shares,
    // so closer to its limit the figure would be the simulator's slowing, not the driver's.
    double rate = wholePeriodRate(cameraFps * 0.5);
    if (rate < 1) {
        skippedRow("throughput with a browser watching", "the camera made no frames");
        return 1;
    }
    settings.frameRate = rate;
    if (!rig.configure(settings)) {
        skippedRow("throughput with a browser watching", rig.error());
        return 1;
    }
    long frames = std::max(40L, static_cast<long>(rate * (smoke ? 0.5 : 3.0)));
    int pairs = smoke ? 1 : 5;
    std::vector<double> none, watched;
    long watchedParts = 0, watchedLost = 0, noneLost = 0;
    for (int i = 0; i < pairs; ++i) {
        for (int side = 0; side < 2; ++side) {
            bool browser = (side == 0) == (i % 2 == 0);
            std::unique_ptr<Chromium> chromium;
            if (browser) {
                chromium.reset(new Chromium(server->baseUrl()));
                // Watching once its MJPEG stream is open.
                double until = monoSeconds() + 30;
                while (stream->channel()->clients() == 0 && monoSeconds() < until) usleep(20000);
                if (stream->channel()->clients() == 0) {
                    skippedRow("throughput with a browser watching", "Chromium did not open the page");
                    return 1;
                }
                // Measured once the browser has started and watches, not while it starts.
                usleep(smoke ? 500000 : 2000000);
            }
            unsigned long long pub0 = stream->channel()->published();
            ThroughputResult r = rig.acquire(10, frames, 60);
            if (!r.ok) {
                row("throughput with a browser watching", "failed: " + r.error, "-", "-", ">= 0.99", "-");
                return 1;
            }
            (browser ? watched : none).push_back(r.fps);
            (browser ? watchedLost : noneLost) += static_cast<long>(r.failures + r.underruns) + r.queueFull;
            if (browser) watchedParts += static_cast<long>(stream->channel()->published() - pub0);
        }
    }
    double w = median(watched), n = median(none);
    row("throughput with a browser watching", fmt("%.1f fps", w), fmt("%.1f fps none", n),
        fmt("%.3f", w / n), ">= 0.99", yesNo(w / n >= 0.99));
    note("browser watching: %d runs a side of %ld frames at %.0f fps (1024x1024 Mono8); %ld JPEGs "
         "went to the browser during its runs; frames lost (failed, underrun, queue full) %ld "
         "watched, %ld not", pairs, frames, rate, watchedParts, watchedLost, noneLost);

    // 3. A newcomer while 500 viewers hold connections and never read, the camera at the rate of
    // the runs above.
    rig.sink().reset(0, 1L << 40, 0);
    if (rig.writeInt("ACQUIRE", 1) != asynSuccess) {
        skippedRow("live view newcomer under a crowd", "acquisition did not start");
        return 1;
    }
    double alone = 0, crowded = 0, before = 0, during = 0;
    size_t crowdSize = 0;
    unsigned long long shed0 = server->shedConnections();
    {
        FastViewer watching(server->port());
        usleep(1000000);
        const double window = smoke ? 1.0 : 3.0;
        long p0 = watching.parts();
        double t0 = monoSeconds();
        alone = firstPartSeconds(server->port(), 60);
        usleep(static_cast<useconds_t>(window * 1e6));
        before = (watching.parts() - p0) / (monoSeconds() - t0);
        Crowd crowd(server->port(), 500);
        crowdSize = crowd.size();
        p0 = watching.parts();
        t0 = monoSeconds();
        crowded = firstPartSeconds(server->port(), 60);
        usleep(static_cast<useconds_t>(window * 1e6));
        during = (watching.parts() - p0) / (monoSeconds() - t0);
    }
    rig.stopAndDrain();
    row("live view newcomer's first frame, 500 not reading",
        crowded < 0 ? std::string("none in 60 s") : fmt("%.3f s", crowded),
        fmt("%.3f s no crowd", alone), alone > 0 && crowded > 0 ? fmt("%.1f", crowded / alone) : "-",
        "<= 1 s", yesNo(crowded >= 0 && crowded <= 1.0));
    row("live view rate of a viewer watching, 500 not reading", fmt("%.1f JPEG/s", during),
        fmt("%.1f JPEG/s before", before), before > 0 ? fmt("%.3f", during / before) : "-",
        ">= 0.9", yesNo(before > 0 && during / before >= 0.9));
    note("crowd: %zu connections asked for the stream and never read; %llu shed to make room "
         "(the server takes %u at once, keeping %u spare)", crowdSize,
         server->shedConnections() - shed0, options.maxConnections, options.spareConnections);
    server.reset();
    return 0;
}

} // namespace bench
