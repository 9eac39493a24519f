// The HTTP server on a channel fed by a test producer: the MJPEG framing, the snapshot, the
// status and the page through curl; control writes and their origin checks; and clients that
// misbehave (oversized headers, slowloris, hundreds of connections, a viewer that stops
// reading), none of which may stall the others.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ffmpegServer.h"
#include "httpTestSupport.h"

using namespace httptest;

namespace {

// A stream whose frames are 32x24 grey images of one value, the frame's number times 10.
class TestChannel : public ffmpegChannel {
public:
    explicit TestChannel(const std::string &name) : ffmpegChannel(name) {}
    // Returns a fixed text for a given name, so a test can compare the HTTP body with it character
    // by character.
    std::string statusJson() override { return "{\"name\":" + ffmpegJsonString(name()) + ",\"test\":1}"; }
    // Records each write as "name=value" and accepts it. Tests read the list to tell whether a
    // request got as far as the stream, which its HTTP status alone doesn't prove.
    ffmpegControlResult control(const std::string &n, const std::string &v) override
    {
        // Sleeps before taking the mutex, so callList() isn't held up by a slow write. A delay of
        // 0.5 becomes 500000 microseconds.
        if (controlDelay > 0) usleep(static_cast<useconds_t>(controlDelay * 1e6));
        std::lock_guard<std::mutex> guard(mutex);
        calls.push_back(n + "=" + v);
        return {200, "{\"ok\":true,\"name\":" + ffmpegJsonString(n) + "}"};
    }
    // Keeps the latest count reported. It is atomic because tests poll it from their own thread.
    void clientsChanged(int n) override { viewers = n; }
    // Returns a copy made under the lock, so the caller can look through it while further writes
    // arrive.
    std::vector<std::string> callList()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return calls;
    }

    std::mutex mutex;
    std::vector<std::string> calls;
    std::atomic<int> viewers{0};
    // Seconds that control() takes. A plain double without a lock, so set it before sending the
    // write it is meant for.
    double controlDelay = 0.0;
};

// Makes a frame every 5 ms while someone waits for one (or always), as the plugin does.
class Producer {
public:
    Producer(std::shared_ptr<ffmpegChannel> channel, bool always)
        : channel_(std::move(channel)), always_(always), thread_([this] { run(); }) {}
    // Sets the flag and then joins, since destroying a running std::thread ends the program. The
    // wait is at most the current sleep and frame.
    ~Producer()
    {
        stop_ = true;
        thread_.join();
    }
    int made() const { return made_.load(); }
    // Takes effect at the next round: a frame already being made is still published.
    void pause(bool p) { paused_ = p; }

private:
    void run()
    {
        ffmpegJpegEncoder encoder;
        std::vector<std::shared_ptr<ffmpegFrame>> pool;
        std::vector<unsigned char> pixels(32 * 24);
        while (!stop_) {
            usleep(5000);
            // Pausing wins over both other conditions. Without always_, a frame is made only if
            // the channel says that someone wants one.
            if (paused_ || !(always_ || channel_->wanted())) continue;
            std::shared_ptr<ffmpegFrame> frame;
            // A count of 1 means that only the pool holds the frame, so its buffer can be
            // overwritten. Frames still held by the channel or a reader are passed over, and no
            // other thread can raise the count from 1, having no reference to copy.
            for (auto &f : pool)
                if (f.use_count() == 1) frame = f;
            // Every pooled frame is in use, so the pool grows by one. It therefore settles at the
            // largest number of frames held at the same time.
            if (!frame) {
                frame = std::make_shared<ffmpegFrame>();
                pool.push_back(frame);
            }
            int id = ++made_;
            // Frame 1 is grey 10, frame 2 is 20, up to 240 for frame 24; frame 25 is 0 and the
            // cycle starts again. Neighbouring frames always differ, which is how tests tell a new
            // frame from a repeated one.
            std::fill(pixels.begin(), pixels.end(), static_cast<unsigned char>((id * 10) % 250));
            ffmpegSource src;
            src.data = pixels.data();
            src.width = 32;
            src.height = 24;
            std::string error;
            if (!encoder.encode(src, ffmpegEncodeSettings{}, *frame, error)) ADD_FAILURE() << error;
            frame->uniqueId = id;
            // Publishing comes last, after the id and the JPEG are written, because from here on
            // other threads may read the frame.
            channel_->publish(frame);
        }
    }
    std::shared_ptr<ffmpegChannel> channel_;
    bool always_;
    std::atomic<bool> stop_{false}, paused_{false};
    std::atomic<int> made_{0};
    // Declared last because members are initialised in this order: the thread starts run() at
    // once, and run() uses the channel and all the flags above.
    std::thread thread_;
};

class ServerTest : public ::testing::Test {
protected:
    // Only registers the channel. Each test calls start() itself, so that it can choose options
    // first. The server member is declared after the channel and so is destroyed before the
    // fixture lets go of its channel.
    void SetUp() override
    {
        channel = std::make_shared<TestChannel>("cam1");
        ffmpegRegisterChannel(channel);
    }
    void start(ffmpegServerOptions o = {})
    {
        // Port 0 lets the system choose a free port, whatever the caller's options say, so tests
        // don't collide. The real number is known only from server->port() afterwards.
        o.port = 0;
        std::string error;
        server = ffmpegServer::start(o, error);
        ASSERT_TRUE(server) << error;
        base = "http://127.0.0.1:" + std::to_string(server->port());
    }
    std::shared_ptr<TestChannel> channel;
    std::unique_ptr<ffmpegServer> server;
    std::string base;
};

// Limits in seconds, short enough for a test to see each of them expire well within its own waits
// of 10 seconds or so.
ffmpegServerOptions quickTimeouts()
{
    ffmpegServerOptions o;
    o.requestTimeout = 1.0;
    o.keepAlivePeriod = 0.2;
    o.snapshotTimeout = 1.0;
    return o;
}

// Returns the middle pixel, which stands for the whole image as the frames are uniform, or -1, a
// value no pixel can have, if the JPEG can't be decoded.
int greyOf(const std::string &jpeg)
{
    Image img;
    if (!decodeJpeg(jpeg, 1, img)) return -1;
    return img.pixels[img.pixels.size() / 2];
}

TEST_F(ServerTest, MjpegIsMultipartWithOnePartPerNewFrame)
{
    start();
    Producer producer(channel, false);
    // curl stops itself after the time given; the stream never ends on its own.
    CurlResult r = curl(base + "/cam1.mjpg", {}, 1.5);
    EXPECT_EQ(28, r.exitCode); // the time limit, not an error
    EXPECT_EQ(200, r.status);
    EXPECT_EQ("multipart/x-mixed-replace;boundary=BOUNDARY", r.headers["content-type"]);
    EXPECT_EQ(0u, r.headers.count("transfer-encoding")); // plain bytes, not chunked
    std::string error;
    std::vector<std::string> parts = mjpegParts(r.body, error);
    EXPECT_EQ("", error);
    // At one frame every 5 ms, 1.5 seconds leave room for far more; asking for only five keeps a
    // slow machine from failing the test. ASSERT, because the loop below would prove nothing with
    // no parts.
    ASSERT_GE(parts.size(), 5u);
    // Every part a whole JPEG of the frame size, each a newer frame than the one before.
    int previous = -1;
    for (const std::string &p : parts) {
        Image img;
        ASSERT_TRUE(decodeJpeg(p, 1, img));
        EXPECT_EQ(32, img.width);
        EXPECT_EQ(24, img.height);
        int grey = img.pixels[0];
        // The first part always passes, as previous starts at -1. After that, a frame sent twice
        // would show the same grey and fail.
        EXPECT_NE(previous, grey);
        previous = grey;
    }
    // The .mjpeg spelling is the same stream.
    CurlResult again = curl(base + "/cam1.mjpeg", {}, 0.5);
    EXPECT_EQ("multipart/x-mixed-replace;boundary=BOUNDARY", again.headers["content-type"]);
}

TEST_F(ServerTest, SnapshotWaitsForTheNextFrameAndIndexGivesTheLastAtOnce)
{
    start(quickTimeouts());
    // No producer runs yet, so the channel has no last frame to give.
    CurlResult none = curl(base + "/cam1.index");
    EXPECT_EQ(503, none.status);
    // The producer makes frames only when asked: the .jpg request is what asks.
    Producer producer(channel, false);
    CurlResult snap = curl(base + "/cam1.jpg");
    ASSERT_EQ(200, snap.status);
    EXPECT_EQ("image/jpeg", snap.headers["content-type"]);
    EXPECT_EQ(std::to_string(snap.body.size()), snap.headers["content-length"]);
    int grey = greyOf(snap.body);
    // Rejects -1 from an undecodable body as well as black. The first frame made has grey 10.
    EXPECT_GT(grey, 0);
    // The count has to return to 0 first: while a request still waits, the producer goes on making
    // frames. The pause after it, 40 producer rounds, lets a frame already begun be finished
    // before made() is read.
    EXPECT_TRUE(waitFor([&] { return channel->viewers == 0; }, 10));
    // Nobody waits now, so no new frame is made; .index returns the newest.
    usleep(200000);
    int made = producer.made();
    CurlResult index = curl(base + "/cam1.index");
    ASSERT_EQ(200, index.status);
    EXPECT_EQ(greyOf(channel->latest() ? std::string(reinterpret_cast<const char *>(channel->latest()->jpeg.get()), channel->latest()->size) : ""), greyOf(index.body));
    // An unchanged count shows that .index took the stored frame and didn't ask for a new one. The
    // .jpeg request comes after this check because it does cause a frame to be made.
    EXPECT_EQ(made, producer.made());
    EXPECT_EQ(200, curl(base + "/cam1.jpeg").status);
}

TEST_F(ServerTest, SnapshotWithoutFramesIsUnavailable)
{
    start(quickTimeouts());
    CurlResult r = curl(base + "/cam1.jpg");
    EXPECT_EQ(503, r.status);
    EXPECT_EQ("1", r.headers["retry-after"]);
    // A snapshot that timed out must also stop counting as a waiter, or the producer would be kept
    // working for nobody.
    EXPECT_TRUE(waitFor([&] { return channel->viewers == 0; }, 10));
}

// One 32x24 frame of grey level id * 10, as the producer makes them.
void publishGrey(ffmpegChannel &channel, int id)
{
    auto frame = std::make_shared<ffmpegFrame>();
    std::vector<unsigned char> pixels(32 * 24, static_cast<unsigned char>(id * 10));
    ffmpegSource src;
    src.data = pixels.data();
    src.width = 32;
    src.height = 24;
    std::string error;
    ASSERT_TRUE(ffmpegJpegEncoder().encode(src, ffmpegEncodeSettings{}, *frame, error)) << error;
    frame->uniqueId = id;
    channel.publish(frame);
}

// The camera stops after a frame: a snapshot waiting for the next is given the newest once
// arrays have stopped coming, long before its own deadline, and says how old it is; later ones
// get it at once.
TEST_F(ServerTest, SnapshotAfterTheCameraStopsIsTheNewestWithItsAge)
{
    ffmpegServerOptions o = quickTimeouts();
    o.snapshotTimeout = 120; // longer than curl waits: only the camera's stop can end the wait
    start(o);
    publishGrey(*channel, 7);
    channel->arrived();
    for (int i = 0; i < 2; ++i) {
        CurlResult r = curl(base + "/cam1.jpg", {}, 60);
        ASSERT_EQ(200, r.status) << "snapshot " << i << ": " << r.body;
        EXPECT_EQ(70, greyOf(r.body));
        EXPECT_EQ("7", r.headers["x-frame-id"]);
        EXPECT_GE(atof(r.headers["x-frame-age"].c_str()), 1.0) << "snapshot " << i;
    }
    EXPECT_TRUE(waitFor([&] { return channel->viewers == 0; }, 10));
}

TEST_F(ServerTest, StatusListAndPage)
{
    start();
    CurlResult status = curl(base + "/cam1.json");
    EXPECT_EQ(200, status.status);
    EXPECT_EQ("application/json", status.headers["content-type"]);
    EXPECT_EQ(channel->statusJson(), status.body);
    EXPECT_EQ("{\"streams\":[\"cam1\"]}", curl(base + "/streams").body);

    CurlResult page = curl(base + "/");
    EXPECT_EQ(200, page.status);
    EXPECT_EQ("text/html; charset=utf-8", page.headers["content-type"]);
    EXPECT_NE(std::string::npos, page.body.find("<script src=\"/page.js\""));
    EXPECT_NE(std::string::npos, page.headers["content-security-policy"].find("frame-ancestors 'none'"));
    EXPECT_EQ("DENY", page.headers["x-frame-options"]);
    CurlResult script = curl(base + "/page.js");
    EXPECT_EQ(200, script.status);
    EXPECT_NE(std::string::npos, script.body.find("class StreamView"));
    // The icon every browser asks for.
    EXPECT_NE(std::string::npos, page.body.find("<link rel=\"icon\" href=\"/favicon.svg\""));
    for (const char *icon : {"/favicon.svg", "/favicon.ico"}) {
        CurlResult r = curl(base + icon);
        EXPECT_EQ(200, r.status) << icon;
        EXPECT_EQ("image/svg+xml", r.headers["content-type"]) << icon;
        EXPECT_EQ(0u, r.body.find("<svg ")) << icon;
    }
}

struct RouteCase {
    const char *method;
    const char *path;
    int status;
};

void PrintTo(const RouteCase &c, std::ostream *os) { *os << c.method << " " << c.path; }

// Adds the parameter through WithParamInterface, as ServerTest already derives from
// ::testing::Test and TestWithParam would bring in that base a second time.
class Routes : public ServerTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(Routes, AnswerWithTheRightStatus)
{
    start();
    const RouteCase &c = GetParam();
    CurlResult r = curl(base + c.path, {"-X", c.method});
    EXPECT_EQ(c.status, r.status) << c.method << " " << c.path;
}

// Paths that name nothing answer 404, among them a known stream without a suffix or with an
// unknown one. Paths that exist answer 405 when the method is wrong, such as GET on /control.
INSTANTIATE_TEST_SUITE_P(
    Table, Routes,
    ::testing::Values(RouteCase{"GET", "/nothing/here", 404}, RouteCase{"GET", "/nope.jpg", 404},
                      RouteCase{"GET", "/cam1.png", 404}, RouteCase{"GET", "/cam1", 404},
                      RouteCase{"GET", "/.jpg", 404}, RouteCase{"GET", "/cam1.json/x", 404},
                      RouteCase{"PUT", "/", 405}, RouteCase{"DELETE", "/cam1.jpg", 405},
                      RouteCase{"POST", "/cam1.json", 405}, RouteCase{"GET", "/control", 405}));

struct WriteCase {
    const char *name;
    const char *host;   // "" keeps curl's
    const char *origin; // "" sends none
    const char *body;
    const char *contentType; // "" keeps curl's form type
    int status;
    bool reachesStream;
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.name; }

class ControlWrites : public ServerTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(ControlWrites, AreAcceptedFromThePagesOriginOnly)
{
    start();
    const WriteCase &c = GetParam();
    std::string port = std::to_string(server->port());
    // The port is known only once the server runs, so the table writes PORT and this puts the
    // number in: "localhost:PORT" becomes, say, "localhost:40123". Text without the word, such as
    // "null", passes through unchanged.
    auto expand = [&](std::string s) {
        size_t at = s.find("PORT");
        if (at != std::string::npos) s.replace(at, 4, port);
        return s;
    };
    std::string body = c.body;
    size_t longAt = body.find("LONG");
    // Replaces LONG by 300 digits, which makes the HugeField value too long without writing it out
    // in the table.
    if (longAt != std::string::npos) body.replace(longAt, 4, std::string(300, '1'));
    // With --data-binary curl sends a POST with the body exactly as given and the form content
    // type, unless a header in the case overrides it.
    std::vector<std::string> args = {"--data-binary", body};
    if (*c.host) args.insert(args.end(), {"-H", "Host: " + expand(c.host)});
    if (*c.origin) args.insert(args.end(), {"-H", "Origin: " + expand(c.origin)});
    if (*c.contentType) args.insert(args.end(), {"-H", std::string("Content-Type: ") + c.contentType});
    CurlResult r = curl(base + "/control", args);
    EXPECT_EQ(c.status, r.status) << r.body;
    EXPECT_EQ("application/json", r.headers["content-type"]);
    std::vector<std::string> calls = channel->callList();
    // The status isn't enough: a refused write must be stopped before it reaches control(), and an
    // accepted one must arrive once with its value decoded unchanged.
    if (c.reachesStream) {
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ("Gain=2.5", calls[0]);
    } else {
        EXPECT_TRUE(calls.empty());
    }
}

const char kGood[] = "stream=cam1&name=Gain&value=2.5";

// Rows that fail on their origin carry the good body, and rows that fail on their body carry an
// accepted origin, so each status has one cause. In RebindName and HostWithoutPort the Host and
// Origin agree with each other, which shows that agreement alone doesn't admit a write.
INSTANTIATE_TEST_SUITE_P(
    Table, ControlWrites,
    ::testing::Values(
        WriteCase{"SameOrigin", "", "http://127.0.0.1:PORT", kGood, "", 200, true},
        WriteCase{"Localhost", "localhost:PORT", "http://localhost:PORT", kGood, "", 200, true},
        WriteCase{"NoOrigin", "", "", kGood, "", 403, false},
        WriteCase{"OtherOrigin", "", "http://example.org", kGood, "", 403, false},
        WriteCase{"OtherPort", "", "http://127.0.0.1:1", kGood, "", 403, false},
        WriteCase{"NullOrigin", "", "null", kGood, "", 403, false},
        // A name resolved to this machine by someone else's DNS: its own origin, refused.
        WriteCase{"RebindName", "camera.example.org:PORT", "http://camera.example.org:PORT", kGood, "", 403, false},
        WriteCase{"HostWithoutPort", "127.0.0.1", "http://127.0.0.1", kGood, "", 403, false},
        WriteCase{"MissingValue", "", "http://127.0.0.1:PORT", "stream=cam1&name=Gain", "", 400, false},
        WriteCase{"UnknownStream", "", "http://127.0.0.1:PORT", "stream=other&name=Gain&value=1", "", 404, false},
        WriteCase{"JsonBody", "", "http://127.0.0.1:PORT", "{\"name\":\"Gain\"}", "application/json", 415, false},
        WriteCase{"HugeField", "", "http://127.0.0.1:PORT", "stream=cam1&name=Gain&value=LONG", "", 400, false}),
    [](const ::testing::TestParamInfo<WriteCase> &i) { return std::string(i.param.name); });

TEST_F(ServerTest, OversizedBodiesAndHeadersAreRefusedAndTheServerGoesOn)
{
    start();
    std::string big(5000, 'x');
    CurlResult body = curl(base + "/control",
                           {"--data-binary", "stream=cam1&name=Gain&value=" + big, "-H",
                            "Origin: http://127.0.0.1:" + std::to_string(server->port())});
    // The origin is the accepted one, so the refusal comes from the size of the body.
    EXPECT_EQ(413, body.status);
    EXPECT_TRUE(channel->callList().empty());

    int fd = connectTo(server->port());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n");
    bool closed;
    std::string reply = readAll(fd, 10, &closed);
    close(fd);
    EXPECT_TRUE(closed);
    // Either the status for it, or the connection closed without an answer.
    if (!reply.empty()) {
        EXPECT_EQ(431, statusOf(reply)) << reply.substr(0, 200);
    }
    // A fresh request after both refusals shows that the server is still answering.
    EXPECT_EQ(200, curl(base + "/cam1.json").status);
}

TEST_F(ServerTest, SlowlorisIsClosedWhileViewersGoOn)
{
    start(quickTimeouts());
    Producer producer(channel, true);
    MjpegReader viewer(server->port(), "/cam1.mjpg");
    ASSERT_TRUE(waitFor([&] { return viewer.parts() >= 3; }, 10));
    // Headers one byte every 100 ms: each byte is traffic, so only the request deadline ends it.
    int fd = connectTo(server->port());
    ASSERT_GE(fd, 0);
    // Ends inside a header value with no line break. Once this text has been sent, each further
    // "a" only lengthens X-Slow, so the request never becomes complete.
    std::string request = "GET /cam1.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    bool sent = true;
    long before = viewer.parts();
    // Up to 200 rounds of 100 ms, about 20 seconds, against a request limit of 1 second. The loop
    // ends early as soon as a send fails.
    for (int i = 0; i < 200 && sent; ++i) {
        sent = sendAll(fd, i < int(request.size()) ? request.substr(i, 1) : "a");
        usleep(100000);
    }
    // A failed send already shows that the server closed the connection. Otherwise the rest is
    // read for up to five seconds to see the close arrive.
    bool closed = !sent;
    if (!closed) readAll(fd, 5, &closed);
    close(fd);
    EXPECT_TRUE(closed) << "the slow request was never cut off";
    EXPECT_GT(viewer.parts(), before + 10);
    EXPECT_FALSE(viewer.closed());
}

TEST_F(ServerTest, HundredsOfConnectionsDoNotStallViewers)
{
    ffmpegServerOptions o = quickTimeouts();
    // Far fewer than the 300 connections opened below, so the server has to deal with being full.
    // The viewer connects first and is seen to receive parts before the crowd comes.
    o.maxConnections = 64;
    o.requestTimeout = 60; // longer than the test: only the crowding cuts the hoard short
    start(o);
    Producer producer(channel, true);
    MjpegReader viewer(server->port(), "/cam1.mjpg");
    ASSERT_TRUE(waitFor([&] { return viewer.parts() >= 3; }, 10));
    std::vector<int> hoard;
    for (int i = 0; i < 300; ++i) {
        int fd = connectTo(server->port());
        // Some attempts may fail while the server is full. Those are left out, and only sockets
        // that opened are kept for closing later.
        if (fd >= 0) {
            sendAll(fd, "GET /cam1.json HTTP/1.1\r\n"); // and never the rest
            hoard.push_back(fd);
        }
    }
    long before = viewer.parts();
    // Measured while the whole crowd still holds its sockets, so the viewer must keep receiving
    // during the crowding and not just after it.
    EXPECT_TRUE(waitFor([&] { return viewer.parts() > before + 20; }, 20));
    // A full server cuts idle connections short, so a new client is served while the crowd
    // still holds its sockets open.
    CurlResult extra = curl(base + "/cam1.json", {}, 30);
    EXPECT_EQ(200, extra.status);
    for (int fd : hoard) close(fd);
    EXPECT_TRUE(waitFor([&] { return curl(base + "/cam1.json").status == 200; }, 20));
    EXPECT_FALSE(viewer.closed());
}

// Hundreds of viewers ask for the stream and never read, each with the small receive buffer of a
// hung client, far more than the server takes at once. The viewer already watching keeps
// watching, and a newcomer is let in long before the crowd's idle timeout would make room.
TEST_F(ServerTest, ACrowdThatNeverReadsLocksNoViewerOut)
{
    ffmpegServerOptions o; // the IOC's limits
    o.idleTimeout = 600;   // longer than the test: only making room lets anyone in
    ASSERT_LT(o.maxConnections, 500u);
    start(o);
    Producer producer(channel, true);
    MjpegReader viewer(server->port(), "/cam1.mjpg");
    ASSERT_TRUE(waitFor([&] { return viewer.parts() >= 10; }, 10));
    const long before = viewer.parts();
    const int madeBefore = producer.made();
    std::vector<int> crowd;
    const int small = 4096;
    for (int i = 0; i < 500; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_GE(fd, 0);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(server->port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a)) << i;
        sendAll(fd, "GET /cam1.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        crowd.push_back(fd);
    }
    MjpegReader newcomer(server->port(), "/cam1.mjpg");
    EXPECT_TRUE(waitFor([&] { return newcomer.parts() >= 3; }, 20))
        << server->shedConnections() << " connections shed";
    const long seen = viewer.parts() - before;
    const int made = producer.made() - madeBefore;
    EXPECT_FALSE(viewer.closed()) << "a viewer that reads was closed to make room";
    EXPECT_GT(seen, made / 4) << seen << " parts of " << made << " frames";
    EXPECT_GE(server->shedConnections(), 500u - o.maxConnections);
    for (int fd : crowd) close(fd);
}

namespace {

// A viewer that asks for the stream and never reads, with the small receive buffer of a hung
// client.
int hungViewer(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        !sendAll(fd, "GET /cam1.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// The same crowd, but each of its clients comes back as soon as it is cut off, as a viewer that
// reconnects whenever its stream ends: the crowd keeps the server full of fresh connections.
// The newcomer, queued before the returning crowd, is still let in, and the viewer already
// watching goes on.
TEST_F(ServerTest, ACrowdThatKeepsReconnectingLocksNoViewerOut)
{
    ffmpegServerOptions o;
    o.idleTimeout = 600;
    start(o);
    Producer producer(channel, true);
    MjpegReader viewer(server->port(), "/cam1.mjpg");
    ASSERT_TRUE(waitFor([&] { return viewer.parts() >= 10; }, 10));
    std::vector<int> crowd;
    for (int i = 0; i < 500; ++i) {
        int fd = hungViewer(server->port());
        ASSERT_GE(fd, 0) << i;
        crowd.push_back(fd);
    }
    std::atomic<bool> stop{false};
    std::atomic<long> reconnects{0};
    std::thread churn([&] {
        while (!stop) {
            // Cut off (reset by the server): back at once. Polling for the hang-up reads
            // nothing, so these never become readers.
            std::vector<pollfd> fds(crowd.size());
            for (size_t i = 0; i < crowd.size(); ++i) fds[i] = {crowd[i], POLLRDHUP, 0};
            poll(fds.data(), fds.size(), 10);
            for (size_t i = 0; i < crowd.size(); ++i) {
                if (!(fds[i].revents & (POLLERR | POLLHUP | POLLRDHUP))) continue;
                close(crowd[i]);
                crowd[i] = hungViewer(server->port());
                ++reconnects;
            }
        }
    });
    // Cut off and back, more of them than the server takes, before the newcomer comes.
    EXPECT_TRUE(waitFor([&] { return reconnects.load() > 300; }, 30));
    const long before = viewer.parts();
    MjpegReader newcomer(server->port(), "/cam1.mjpg");
    EXPECT_TRUE(waitFor([&] { return newcomer.parts() >= 3; }, 20))
        << server->shedConnections() << " connections shed, " << reconnects.load()
        << " reconnects";
    EXPECT_FALSE(newcomer.closed());
    EXPECT_FALSE(viewer.closed()) << "a viewer that reads was closed to make room";
    EXPECT_GT(viewer.parts(), before);
    stop = true;
    churn.join();
    for (int fd : crowd)
        if (fd >= 0) close(fd);
}

TEST_F(ServerTest, AViewerThatStopsReadingHoldsBackNobody)
{
    start(quickTimeouts());
    Producer producer(channel, false);
    // Asks for the stream and never reads: its socket buffers fill and its part stays unsent.
    int stalled = connectTo(server->port());
    ASSERT_GE(stalled, 0);
    int small = 4096;
    // A small receive buffer fills after a few of these tiny JPEGs; with the usual size the stall
    // could take much longer to appear.
    setsockopt(stalled, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sendAll(stalled, "GET /cam1.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // A viewer of the stream before the other comes, so that it is there all along.
    ASSERT_TRUE(waitFor([&] { return channel->viewers.load() == 1; }, 10));
    MjpegReader viewer(server->port(), "/cam1.mjpg");
    EXPECT_TRUE(waitFor([&] { return viewer.parts() >= 50; }, 20));
    // The stalled client still counts as a viewer after the other has had 50 parts, so the second
    // one wasn't served merely because the first had been dropped.
    EXPECT_EQ(2, channel->viewers.load());
    close(stalled);
}

TEST_F(ServerTest, ViewersAreCountedAndADepartureIsNoticedWithoutNewFrames)
{
    start(quickTimeouts());
    Producer producer(channel, false);
    {
        MjpegReader viewer(server->port(), "/cam1.mjpg");
        ASSERT_TRUE(waitFor([&] { return viewer.parts() >= 2; }, 10));
        EXPECT_EQ(1, channel->viewers.load());
        EXPECT_EQ(1, channel->clients());
        // The viewer closes at the end of this block. With no new frames to send, a failed frame
        // write can't reveal that, and the 0.2 second keep-alive has to.
        producer.pause(true); // the stream goes idle: only the keep-alive writes to the viewer
    }
    EXPECT_TRUE(waitFor([&] { return channel->viewers == 0; }, 10));
    EXPECT_EQ(0, channel->clients());
}

TEST_F(ServerTest, StopsWithViewersWaitingAndAWriteInFlight)
{
    start();
    // Keeps the write inside control() for half a second. The server is stopped about 100 ms after
    // the waiters are seen, with the aim of catching the write halfway.
    channel->controlDelay = 0.5;
    std::string port = std::to_string(server->port());
    // No producer: the MJPEG viewer and the snapshot stay suspended, waiting for a frame.
    MjpegReader viewer(server->port(), "/cam1.mjpg");
    int snap = connectTo(server->port());
    sendAll(snap, "GET /cam1.jpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    int write = connectTo(server->port());
    std::string body = "stream=cam1&name=Acquire&value=0";
    sendAll(write, "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\nOrigin: http://127.0.0.1:" +
                       port + "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
    // Two waiters: the MJPEG viewer and the snapshot. The control write isn't counted as a viewer,
    // so the short sleep that follows gives it time to reach the channel.
    ASSERT_TRUE(waitFor([&] { return channel->viewers == 2; }, 10));
    usleep(100000);
    // Destroys the server, which must return even though two clients wait for a frame that will
    // never come and one write is still running.
    server.reset();
    bool closed;
    std::string snapReply = readAll(snap, 10, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(snapReply.empty() || statusOf(snapReply) == 503);
    std::string writeReply = readAll(write, 10, &closed);
    EXPECT_TRUE(closed);
    // Both outcomes are allowed, since the stop may come before or after the answer is sent. What
    // matters is that each connection ends and that any answer is a whole, proper one.
    EXPECT_TRUE(writeReply.empty() || statusOf(writeReply) == 200) << writeReply;
    EXPECT_TRUE(waitFor([&] { return viewer.closed(); }, 10));
    close(snap);
    close(write);
}

TEST(ServerStart, RefusesAnAddressItCannotBind)
{
    std::string error;
    ffmpegServerOptions o;
    // With port 0 no port can be taken already, so the first two refusals are due to the address
    // alone.
    o.port = 0;
    o.interface = "192.0.2.1"; // not an address of this machine
    EXPECT_FALSE(ffmpegServer::start(o, error));
    EXPECT_NE(std::string::npos, error.find("192.0.2.1")) << error;
    o.interface = "no such host name.invalid";
    EXPECT_FALSE(ffmpegServer::start(o, error));
    o.interface = "";
    // Above 65535, the largest TCP port, so it has to be refused and not cut down to 16 bits,
    // which would give 4464.
    o.port = 70000;
    EXPECT_FALSE(ffmpegServer::start(o, error));
    // The default is loopback only.
    o.port = 0;
    std::unique_ptr<ffmpegServer> s = ffmpegServer::start(o, error);
    ASSERT_TRUE(s) << error;
    EXPECT_EQ("127.0.0.1", s->host());
    // The URL carries the port the system chose, not the 0 that was asked for.
    EXPECT_EQ("http://127.0.0.1:" + std::to_string(s->port()) + "/", s->baseUrl());
}

} // namespace
