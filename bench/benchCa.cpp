/* Channel Access: the IOC's server on loopback, each figure beside raw TCP on the same loopback.
 *
 * The records sit on a port of this file's own (an I/O Intr ai, an I/O Intr longin and an
 * I/O Intr UCHAR waveform fed by array callbacks), served by the server the IOC runs, and read by
 * a client at the level of messages with blocking sockets and TCP_NODELAY, as libca uses them.
 *
 *  - ca-read: a READ_NOTIFY of DBR_TIME_DOUBLE (16 bytes out, 40 back) against a raw echo server
 *    thread answering 16 bytes with 40, one request in flight.
 *  - ca-monitor: a thread posting a longin as fast as it can; the updates a client receives per
 *    second, beside those posted (the newest of each is kept while the client lags).
 *  - ca-waveform: 1 MiB frames, each with its number in its first bytes, to a client subscribed
 *    with count 0: MB/s unpaced beside a raw TCP stream of 1 MiB writes, and paced, whether the
 *    client saw every frame.
 *  - ca-image: the camera's image as the image plugin's waveform (13GEM1:image1:ArrayData of the
 *    shipped templates), subscribed with count 0 beside the plugin's UniqueId_RBV on one circuit:
 *    unpaced from a port of this file, MB/s beside raw TCP loopback; then Fake_1 at 1024 x 1024
 *    Mono8 at its top rate, whether the client saw every frame by unique id.
 */
#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ADDriver.h"
#include "NDPluginStdArrays.h"
#include "asynNDArrayDriver.h"
#include "asynPortClient.h"
#include "asynPortDriver.h"
#include "benchCaSupport.h"
#include "benchCommon.h"
#include "benchMain.h"
#include "caServer.h"
#include "caTestClient.h"
#include "dbAccess.h"
#include "driverRig.h"
#include "epicsStdio.h"
#include "SettingsPort.h"
#include "rsrvDatabase.h"

namespace bench {

namespace {

// A loopback listener on a free port, and a connected pair from it.
struct RawPair {
    int listener = -1, server = -1, client = -1;
    RawPair()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a) || listen(listener, 1) ||
            getsockname(listener, reinterpret_cast<sockaddr *>(&a), &len))
            return;
        client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a))
            return;
        server = accept(listener, nullptr, nullptr);
        int one = 1;
        setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~RawPair()
    {
        for (int fd : {listener, server, client})
            if (fd >= 0)
                close(fd);
    }
    bool ok() const { return server >= 0 && client >= 0; }
};

bool readExactly(int fd, void *buf, size_t n)
{
    uint8_t *p = static_cast<uint8_t *>(buf);
    while (n) {
        ssize_t k = recv(fd, p, n, 0);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

bool writeAll(int fd, const void *buf, size_t n)
{
    const uint8_t *p = static_cast<const uint8_t *>(buf);
    while (n) {
        ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<size_t>(k);
    }
    return true;
}

// Round trips of 16 bytes out and 40 back against an echo thread, in microseconds.
std::vector<double> rawEcho(int rounds)
{
    std::vector<double> us;
    RawPair pair;
    if (!pair.ok())
        return us;
    std::thread echo([&] {
        uint8_t in[16], out[40] = {};
        while (readExactly(pair.server, in, sizeof in))
            if (!writeAll(pair.server, out, sizeof out))
                break;
    });
    uint8_t req[16] = {}, rep[40];
    us.reserve(rounds);
    for (int i = 0; i < rounds; i++) {
        uint64_t t0 = monoNs();
        if (!writeAll(pair.client, req, sizeof req) || !readExactly(pair.client, rep, sizeof rep))
            break;
        us.push_back((monoNs() - t0) * 1e-3);
    }
    shutdown(pair.client, SHUT_WR);
    echo.join();
    return us;
}

// Raw loopback bandwidth in MB/s: frames of 1 MiB written by one thread, read by another; the
// best of three runs sharing the frames, since loopback's figure varies from run to run.
double rawLoopbackMBs(size_t frames)
{
    double best = 0;
    for (int run = 0; run < 3; run++) {
        RawPair pair;
        if (!pair.ok())
            return 0;
        const size_t total = std::max<size_t>(1, frames / 3) * frameBytes;
        std::thread writer([&] {
            std::vector<uint8_t> buf(frameBytes, 0x5a);
            for (size_t sent = 0; sent < total; sent += frameBytes)
                if (!writeAll(pair.server, buf.data(), buf.size()))
                    break;
        });
        std::vector<uint8_t> in(frameBytes);
        size_t got = 0;
        double t0 = monoSeconds();
        while (got < total) {
            ssize_t k = recv(pair.client, in.data(), in.size(), 0);
            if (k <= 0)
                break;
            got += static_cast<size_t>(k);
        }
        best = std::max(best, got / (monoSeconds() - t0) / 1e6);
        writer.join();
    }
    return best;
}

} // namespace

int benchCaRead()
{
    const std::string name = "CA read round trip (TIME_DOUBLE), median";
    Served s;
    if (!s.error.empty()) {
        row(name, "failed: " + s.error, "-", "-", "<= 2 x echo", "-");
        return 1;
    }
    auto c = caClient(s);
    uint32_t sid = c ? c->create("B:Value_RBV", 1) : 0;
    if (!sid) {
        row(name, "failed: no channel", "-", "-", "<= 2 x echo", "-");
        return 1;
    }
    const int rounds = smoke ? 500 : 20000;
    // Alternating halves, so a change in the machine's load weighs on both sides alike.
    std::vector<double> ca, raw;
    // The same blocking send and receive on both sides: only the server differs.
    uint8_t req[16], rep[40];
    for (int half = 0; half < 4; half++) {
        std::vector<double> r = rawEcho(rounds / 4);
        raw.insert(raw.end(), r.begin(), r.end());
        for (int i = 0; i < rounds / 4; i++) {
            ca::encodeHeader(req, ca::Header(ca::cmdReadNotify, 0, 20, 1, sid, static_cast<uint32_t>(i)));
            uint64_t t0 = monoNs();
            if (!writeAll(c->fd(), req, sizeof req) || !readExactly(c->fd(), rep, sizeof rep) ||
                ca::get16(rep) != ca::cmdReadNotify || ca::get32(rep + 12) != static_cast<uint32_t>(i)) {
                row(name, "failed: no reply", "-", "-", "<= 2 x echo", "-");
                return 1;
            }
            ca.push_back((monoNs() - t0) * 1e-3);
        }
    }
    double a = median(ca), b = median(raw);
    row(name, fmt("%.1f us", a), fmt("%.1f us (raw TCP echo)", b), fmt("%.2f", a / b), "<= 2.00",
        yesNo(a <= 2 * b));
    row("CA read round trip (TIME_DOUBLE), p99", fmt("%.1f us", quantile(ca, 0.99)),
        fmt("%.1f us (raw TCP echo)", quantile(raw, 0.99)), fmt("%.2f", quantile(ca, 0.99) / quantile(raw, 0.99)),
        "-", "-");
    note("ca-read: %zu reads of an I/O Intr ai and %zu raw echoes (16 bytes out, 40 back), one in "
         "flight, on loopback",
         ca.size(), raw.size());
    return 0;
}

int benchCaMonitor()
{
    const std::string name = "CA scalar monitor, updates/s received";
    Served s;
    auto c = s.error.empty() ? caClient(s) : nullptr;
    uint32_t sid = c ? c->create("B:Counter_RBV", 1) : 0;
    if (!sid) {
        row(name, "failed: " + (s.error.empty() ? std::string("no channel") : s.error), "-", "-", "-", "-");
        return 1;
    }
    catest::Message m;
    c->subscribe(19, 1, sid, 1);
    c->expect(ca::cmdEventAdd, m);
    const double seconds = smoke ? 1.0 : 5.0;
    std::atomic<bool> stop{false};
    std::atomic<long> posted{0};
    double t0 = monoSeconds();
    std::thread driver([&] {
        int v = 0;
        while (!stop) {
            s.port->lock();
            s.port->setIntegerParam(s.port->counterParam, ++v);
            s.port->callParamCallbacks();
            s.port->unlock();
            posted++;
        }
    });
    long received = 0;
    int32_t last = 0;
    bool ordered = true;
    while (monoSeconds() - t0 < seconds) {
        if (!c->recv(m, 1))
            break;
        if (m.h.command != ca::cmdEventAdd)
            continue;
        received++;
        int32_t v = static_cast<int32_t>(ca::get32(&m.payload[12]));
        ordered = ordered && v > last;
        last = v;
    }
    double elapsed = monoSeconds() - t0;
    stop = true;
    driver.join();
    double rx = received / elapsed, tx = posted.load() / elapsed;
    row(name, fmt("%.0f /s", rx), fmt("%.0f /s posted", tx), fmt("%.2f", rx / tx), "-", "-");
    note("ca-monitor: a port thread posting a longin as fast as it can for %.0f s; the client got "
         "%ld updates, %s; the rest were merged into newer ones while it lagged",
         elapsed, received, ordered ? "each newer than the one before" : "NOT in order");
    return 0;
}

int benchCaWaveform()
{
    const std::string name = "CA waveform 1 MiB frames, MB/s unpaced";
    Served s;
    auto c = s.error.empty() ? caClient(s) : nullptr;
    uint32_t sid = c ? c->create("B:Frame", 1) : 0;
    if (!sid) {
        row(name, "failed: " + (s.error.empty() ? std::string("no channel") : s.error), "-", "-", "-", "-");
        return 1;
    }
    const double rawMBs = rawLoopbackMBs(smoke ? 256 : 4096);
    catest::Message m;
    c->subscribe(ca::valChar, 0, sid, 1);
    c->expect(ca::cmdEventAdd, m);
    // Publishes frame ids first..last, paced at rate (0: as fast as it goes).
    std::vector<epicsInt8> frame(frameBytes, 0);
    auto publish = [&](uint32_t id) {
        memcpy(frame.data(), &id, sizeof id);
        s.port->lock();
        s.port->doCallbacksInt8Array(frame.data(), frame.size(), s.port->frameParam, 0);
        s.port->unlock();
    };
    struct Result {
        double mbs = 0;
        uint32_t frames = 0, missed = 0;
        bool ordered = true;
    };
    auto run = [&](uint32_t first, uint32_t count, double rate) {
        Result r;
        std::thread driver([&] {
            double t0 = monoSeconds();
            for (uint32_t i = 0; i < count; i++) {
                if (rate > 0)
                    while (monoSeconds() - t0 < i / rate)
                        usleep(200);
                publish(first + i);
            }
        });
        uint32_t last = first - 1;
        size_t bytes = 0;
        double t0 = monoSeconds();
        while (last != first + count - 1) {
            if (!c->recv(m, 30))
                break;
            if (m.h.command != ca::cmdEventAdd || m.payload.size() < frameBytes)
                continue;
            uint32_t id;
            memcpy(&id, m.payload.data(), sizeof id);
            r.ordered = r.ordered && id > last;
            r.missed += id - last - 1;
            last = id;
            r.frames++;
            bytes += m.payload.size() + 24;
        }
        r.mbs = bytes / (monoSeconds() - t0) / 1e6;
        driver.join();
        return r;
    };
    Result unpaced = run(1, smoke ? 100 : 1000, 0);
    row(name, fmt("%.0f MB/s", unpaced.mbs), fmt("%.0f MB/s (raw TCP)", rawMBs), fmt("%.2f", unpaced.mbs / rawMBs),
        ">= 0.50", yesNo(unpaced.mbs >= 0.5 * rawMBs));
    const double rate = 200;
    Result paced = run(100000, smoke ? 100 : 1000, rate);
    row(fmt("CA waveform 1 MiB frames at %.0f/s, frames missed", rate), fmt("%u of %u", paced.missed, paced.missed + paced.frames),
        "0", "-", "0", yesNo(paced.missed == 0 && paced.ordered));
    note("ca-waveform: unpaced, %u frames received and %u merged into newer ones while the client "
         "lagged (the newest is always sent); paced, %u frames at %.0f/s",
         unpaced.frames, unpaced.missed, paced.frames, rate);
    return 0;
}


int benchCaImage()
{
    const char *unpacedName = "CA image waveform 1024x1024 UInt8, MB/s unpaced";
    const char *cameraName = "CA image waveform, Fake_1 1024x1024 Mono8 at its top rate";
    const size_t width = 1024, height = 1024, bytes = width * height;
    DriverRig rig("CAM1", "Fake_1");
    if (!rig.ok()) {
        row(cameraName, "failed: " + rig.error(), "-", "-", "-", "-");
        return 1;
    }
    // The camera's image through the plugin of the demo IOC, and beside it the same plugin and
    // templates fed by a port whose arrays run through the plugin in the port's own thread
    // (blocking callbacks), so it hands them over as fast as the plugin takes them.
    asynNDArrayDriver *source = new asynNDArrayDriver("ISRC", 1, 0, 0, 0, 0, 0, 1, 0, 0);
    NDStdArraysConfigure("Image1", 20, 0, "CAM1", 0, 0, 0, 0, 0, 1);
    NDStdArraysConfigure("Image2", 20, 1, "ISRC", 0, 0, 0, 0, 0, 1);
    Served s(nullptr);
    loadImageRecords(s, "image1:", "Image1", "CAM1");
    loadImageRecords(s, "image2:", "Image2", "ISRC");
    if (!s.error.empty() || !s.serve()) {
        row(unpacedName, "failed: " + s.error, "-", "-", ">= 0.50", "-");
        return 1;
    }
    // The records are not initialised by an iocInit here: the plugins are enabled directly.
    for (const char *port : {"Image1", "Image2"}) {
        asynInt32Client enable(port, 0, "ENABLE_CALLBACKS");
        enable.write(1);
    }
    DriverRig::markIocRunning();
    const double rawMBs = rawLoopbackMBs(smoke ? 256 : 4096);

    // Unpaced: numbered arrays, one after the other through the plugin; the server sends the
    // newest whenever the client lags.
    {
        auto c = caClient(s);
        int32_t id0 = 0;
        if (!c || !subscribeImage(*c, "13GEM1:image2:", id0)) {
            row(unpacedName, "failed: no channels", "-", "-", ">= 0.50", "-");
            return 1;
        }
        const int32_t count = smoke ? 100 : 2000;
        std::atomic<int32_t> final{0};
        int dataParam = -1;
        source->findParam(NDArrayDataString, &dataParam);
        std::thread driver([&] {
            size_t dims[2] = {width, height};
            for (int32_t id = id0 + 1; id <= id0 + count; id++) {
                NDArray *a = source->pNDArrayPool->alloc(2, dims, NDUInt8, bytes, nullptr);
                if (!a)
                    break;
                memcpy(a->pData, &id, sizeof id);
                a->uniqueId = id;
                source->lock();
                source->doCallbacksGenericPointer(a, dataParam, 0);
                source->unlock();
                a->release();
            }
            final = id0 + count;
        });
        double t0 = monoSeconds();
        // Done with the last array: its first bytes hold its number.
        ImageTally t = receiveImages(*c, id0, bytes, final, 30, [](const ImageTally &x, int32_t end) {
            return x.lastTag == static_cast<uint32_t>(end);
        });
        driver.join();
        double mbs = t.bytes / (t.lastArray - t0) / 1e6;
        row(unpacedName, fmt("%.0f MB/s", mbs), fmt("%.0f MB/s (raw TCP)", rawMBs),
            fmt("%.2f", mbs / rawMBs), ">= 0.50", yesNo(mbs >= 0.5 * rawMBs));
        note("ca-image unpaced: %u arrays and %u unique ids of %d reached the client through "
             "the image plugin (13GEM1:image2:ArrayData, the shipped templates); the rest were "
             "merged into newer ones while the client lagged",
             t.arrays, t.ids, count);
    }

    // The camera at its top rate: every frame, by unique id, and in the waveform the camera's
    // pattern, whose first pixel steps by one each frame (an exposure of 10 ms scales it by 1).
    auto c = caClient(s);
    int32_t id0 = 0;
    if (!c || !subscribeImage(*c, "13GEM1:image1:", id0)) {
        row(cameraName, "failed: no channels", "-", "-", "0 missed", "-");
        return 1;
    }
    StreamSettings settings;
    settings.camera = "Fake_1";
    settings.width = static_cast<int>(width);
    settings.height = static_cast<int>(height);
    if (!rig.configure(settings) || rig.writeFloat(ADAcquireTimeString, 0.01) != asynSuccess) {
        row(cameraName, "failed: " + rig.error(), "-", "-", "0 missed", "-");
        return 1;
    }
    std::atomic<int32_t> final{0};
    ImageTally t;
    // Done when the last id has come and an array for each id.
    std::thread client([&] {
        t = receiveImages(*c, id0, bytes, final, 30, [](const ImageTally &x, int32_t end) {
            return x.lastId >= end && x.arrays >= x.ids;
        });
    });
    const long frames = smoke ? 100 : 3000;
    ThroughputResult camera = rig.acquire(20, frames, 120);
    {
        // The driver's last frame (its array counter is the unique id): the plugin may still
        // have frames on its queue.
        epicsInt32 v = 0;
        rig.readInt(NDArrayCounterString, &v);
        final = v;
    }
    client.join();
    epicsInt32 dropped = -1;
    asynInt32Client("Image1", 0, "DROPPED_ARRAYS").read(&dropped);
    if (!camera.ok) {
        row(cameraName, "failed: " + camera.error, "-", "-", "0 missed", "-");
        return 1;
    }
    const uint32_t total = static_cast<uint32_t>(final.load() - id0);
    const double mbs = t.arrays > 1 ? (t.arrays - 1) * (bytes + 24.0) / (t.lastArray - t.firstArray) / 1e6 : 0;
    const bool every = t.missedIds == 0 && t.ordered && t.ids == total && t.arrays == total &&
                       t.patternBreaks == 0 && dropped == 0;
    row(fmt("%s (%.0f fps)", cameraName, camera.fps),
        fmt("%u of %u frames missed, %.0f MB/s", total - std::min(total, t.arrays), total, mbs),
        fmt("%.0f MB/s (camera)", camera.megabytesPerSecond), fmt("%.2f", mbs / camera.megabytesPerSecond),
        "0 missed", yesNo(every));
    note("ca-image camera: %u unique ids (%u gaps, %s), %u arrays, %u breaks in the camera's "
         "pattern, %d dropped at the plugin's queue; the camera bounds the rate (raw TCP "
         "loopback %.0f MB/s)",
         t.ids, t.missedIds, t.ordered ? "in order" : "NOT in order", t.arrays, t.patternBreaks,
         dropped, rawMBs);
    return 0;
}

} // namespace bench
