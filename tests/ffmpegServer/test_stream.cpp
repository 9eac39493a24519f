// The stream plugin behind the driver on the in-process simulated camera: compression only
// while someone watches and at the viewer's pace, the camera's own frame in the JPEG, the
// status, and the page's writes reaching the camera with its read-back or refusal.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>

#include "httpTestSupport.h"
#include "liveViewRig.h"

using namespace liveview;
using httptest::curl;
using httptest::CurlResult;

namespace {

int published(ffmpegStream *s) { return static_cast<int>(s->channel()->published()); }

// Mean and largest difference of two grey images of one size.
void compare(const std::vector<unsigned char> &a, const std::vector<unsigned char> &b,
             double *mean, int *worst)
{
    double sum = 0;
    *worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        int d = std::abs(int(a[i]) - int(b[i]));
        sum += d;
        *worst = std::max(*worst, d);
    }
    *mean = a.empty() ? 255 : sum / a.size();
}

std::string postControl(const std::string &base, int port, const std::string &name,
                        const std::string &value, int *status)
{
    CurlResult r = curl(base + "/control",
                        {"--data-urlencode", "stream=FFM1", "--data-urlencode", "name=" + name,
                         "--data-urlencode", "value=" + value, "-H",
                         "Origin: http://127.0.0.1:" + std::to_string(port)});
    *status = r.status;
    return r.body;
}

TEST_F(LiveViewTest, CompressesOnlyWhileSomeoneWatches)
{
    startAcquiring();
    int arrays = drvtest::intOr("FFM1", "ARRAY_COUNTER");
    EXPECT_TRUE(drvtest::waitFor([&] { return drvtest::intOr("FFM1", "ARRAY_COUNTER") > arrays + 10; }, 20));
    EXPECT_EQ(0, published(stream)); // arrays arrive, nobody watches
    {
        httptest::MjpegReader viewer(server->port(), "/FFM1.mjpg");
        EXPECT_TRUE(drvtest::waitFor([&] { return viewer.parts() >= 10; }, 20));
        EXPECT_EQ(1, drvtest::intOr("FFM1", "FFMPEG_CLIENTS"));
    }
    ASSERT_TRUE(drvtest::waitFor([&] { return drvtest::intOr("FFM1", "FFMPEG_CLIENTS") == 0; }, 20));
    int idle = published(stream);
    drvtest::sleepSeconds(1.0);
    EXPECT_LE(published(stream), idle + 1); // at most the one already under way
    // Always on: compressed with nobody watching.
    ASSERT_EQ(asynSuccess, drvtest::writeInt("FFM1", "FFMPEG_ALWAYS_ON", 1));
    EXPECT_TRUE(drvtest::waitFor([&] { return published(stream) > idle + 10; }, 20));
}

TEST_F(LiveViewTest, ASlowViewerSetsThePaceAndTheCameraDoesNotWait)
{
    startAcquiring();
    int fd = httptest::connectTo(server->port());
    ASSERT_GE(fd, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    httptest::sendAll(fd, "GET /FFM1.mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    int cameraBefore = cameraCount();
    // 10 kB/s, a few of the simulator's frames a second at most.
    std::string got;
    char buf[1024];
    for (int i = 0; i < 50; ++i) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) got.append(buf, static_cast<size_t>(n));
        }
        usleep(100000);
    }
    int sent = published(stream);
    close(fd);
    int made = cameraCount() - cameraBefore;
    long parts = 0;
    for (size_t at = got.find("\r\n--BOUNDARY\r\n"); at != std::string::npos;
         at = got.find("\r\n--BOUNDARY\r\n", at + 1))
        parts++;
    ffmpegFramePtr latest = stream->channel()->latest();
    ASSERT_TRUE(latest);
    // What the buffers between the stream and the reader hold, in parts: the server's socket
    // (512 KiB as the kernel counts it), the reader's, and the server's own block of 64 KiB.
    long buffered = 1 + (512 + 4 + 64) * 1024 / static_cast<long>(latest->size);
    EXPECT_GT(made, 60); // 20 Hz for some 5 s, whatever the viewer does
    EXPECT_GT(parts, 0);
    EXPECT_LE(sent, parts + buffered + 2) << "compressed faster than the viewer took frames; "
                                          << made << " made, " << latest->size << " bytes each";
    EXPECT_LT(sent, made / 2);
}

TEST_F(LiveViewTest, SnapshotIsTheCamerasFrame)
{
    startAcquiring();
    for (int maxWidth : {1600, 256}) {
        ASSERT_EQ(asynSuccess, drvtest::writeInt("FFM1", "FFMPEG_MAXW", maxWidth));
        CurlResult r = curl(base + "/FFM1.jpg");
        ASSERT_EQ(200, r.status);
        httptest::Image img;
        ASSERT_TRUE(httptest::decodeJpeg(r.body, 1, img));
        // Nobody waits after the snapshot, so the newest frame published is the one sent.
        ASSERT_TRUE(drvtest::waitFor([&] { return stream->channel()->clients() == 0; }, 10));
        drvtest::sleepSeconds(0.3);
        ffmpegFramePtr latest = stream->channel()->latest();
        ASSERT_TRUE(latest);
        FrameCopy frame;
        ASSERT_TRUE(copies->find(latest->uniqueId, frame)) << latest->uniqueId;
        ASSERT_EQ(NDUInt8, frame.dataType);
        size_t w = std::min<size_t>(frame.width, static_cast<size_t>(maxWidth));
        size_t h = frame.height * w / frame.width;
        ASSERT_EQ(int(w), img.width);
        ASSERT_EQ(int(h), img.height);
        double mean;
        int worst;
        compare(boxScaled(frame, w, h), img.pixels, &mean, &worst);
        EXPECT_LT(mean, 1.5) << "max width " << maxWidth;
        EXPECT_LT(worst, 24) << "max width " << maxWidth;
    }
}

struct CameraFormat {
    const char *name;
    int colorMode, dataType;
};

void PrintTo(const CameraFormat &f, std::ostream *os) { *os << f.name; }

// The frame as 8-bit grey or RGB, converted here independently of the plugin: 16-bit samples
// by their significant bits, Bayer RG by 2x2 cells.
std::vector<unsigned char> expectedImage(const FrameCopy &f, int colorMode, int *channels)
{
    const size_t w = f.width, h = f.height;
    auto sample = [&](size_t i) -> int {
        if (f.dataType != NDUInt16) return f.data[i];
        int bits = f.bitsPerElement > 8 && f.bitsPerElement <= 16 ? f.bitsPerElement : 16;
        int v = reinterpret_cast<const epicsUInt16 *>(f.data.data())[i] >> (bits - 8);
        return std::min(v, 255);
    };
    std::vector<unsigned char> out;
    if (colorMode == NDColorModeMono) {
        *channels = 1;
        for (size_t i = 0; i < w * h; ++i) out.push_back(static_cast<unsigned char>(sample(i)));
    } else if (colorMode == NDColorModeRGB1) {
        *channels = 3;
        for (size_t i = 0; i < w * h * 3; ++i) out.push_back(static_cast<unsigned char>(sample(i)));
    } else {
        *channels = 3;
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                size_t cx = x & ~size_t(1), cy = y & ~size_t(1);
                int r = sample(cy * w + cx), g1 = sample(cy * w + cx + 1);
                int g2 = sample((cy + 1) * w + cx), b = sample((cy + 1) * w + cx + 1);
                out.push_back(static_cast<unsigned char>(r));
                out.push_back(static_cast<unsigned char>((g1 + g2 + 1) / 2));
                out.push_back(static_cast<unsigned char>(b));
            }
    }
    return out;
}

class Formats : public LiveViewTest, public ::testing::WithParamInterface<CameraFormat> {};

// Every format the driver makes of the simulator reaches the page as the frame it is: grey for
// mono, colour for RGB and Bayer.
TEST_P(Formats, SnapshotShowsTheFrameInItsColours)
{
    const CameraFormat &c = GetParam();
    ASSERT_EQ(asynSuccess, drvtest::writeInt("CAM1", "COLOR_MODE", c.colorMode));
    ASSERT_EQ(asynSuccess, drvtest::writeInt("CAM1", "DATA_TYPE", c.dataType));
    ASSERT_EQ(c.colorMode, drvtest::intOr("CAM1", "COLOR_MODE"));
    ASSERT_EQ(c.dataType, drvtest::intOr("CAM1", "DATA_TYPE"));
    startAcquiring();
    CurlResult r = curl(base + "/FFM1.jpg");
    ASSERT_EQ(200, r.status) << curl(base + "/FFM1.json").body;
    ASSERT_TRUE(drvtest::waitFor([&] { return stream->channel()->clients() == 0; }, 10));
    drvtest::sleepSeconds(0.3);
    ffmpegFramePtr latest = stream->channel()->latest();
    ASSERT_TRUE(latest);
    FrameCopy frame;
    ASSERT_TRUE(copies->find(latest->uniqueId, frame));
    int channels = 0;
    std::vector<unsigned char> expected = expectedImage(frame, c.colorMode, &channels);
    httptest::Image img;
    ASSERT_TRUE(httptest::decodeJpeg(r.body, channels, img));
    ASSERT_EQ(int(frame.width), img.width);
    ASSERT_EQ(int(frame.height), img.height);
    double mean;
    int worst;
    compare(expected, img.pixels, &mean, &worst);
    EXPECT_LT(mean, 2.0);
    EXPECT_LT(worst, 48);
    if (channels == 3) {
        // In colour: red and blue differ somewhere.
        long differ = 0;
        for (size_t i = 0; i + 2 < img.pixels.size(); i += 3)
            differ += std::abs(int(img.pixels[i]) - int(img.pixels[i + 2])) > 16;
        EXPECT_GT(differ, 100);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Camera, Formats,
    ::testing::Values(CameraFormat{"Mono8", NDColorModeMono, NDUInt8},
                      CameraFormat{"Mono16", NDColorModeMono, NDUInt16},
                      CameraFormat{"RGB8", NDColorModeRGB1, NDUInt8},
                      CameraFormat{"BayerRG8", NDColorModeBayer, NDUInt8}),
    [](const ::testing::TestParamInfo<CameraFormat> &i) { return std::string(i.param.name); });

// After Stop no frame will come: the snapshot is the newest the stream made, with its age, and
// not a refusal after the snapshot's wait.
TEST_F(LiveViewTest, SnapshotAfterStopIsTheNewestFrame)
{
    startAcquiring();
    ASSERT_EQ(200, curl(base + "/FFM1.jpg").status);
    stopAcquiring();
    ffmpegFramePtr latest = stream->channel()->latest();
    ASSERT_TRUE(latest);
    CurlResult r = curl(base + "/FFM1.jpg", {}, 30);
    ASSERT_EQ(200, r.status) << r.body;
    EXPECT_EQ(std::to_string(latest->uniqueId), r.headers["x-frame-id"]);
    EXPECT_GT(atof(r.headers["x-frame-age"].c_str()), 0.5); // the stop waited for stillness
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(latest->jpeg.get()), latest->size), r.body);
}

TEST_F(LiveViewTest, StatusDescribesTheStreamAndTheCamera)
{
    startAcquiring();
    CurlResult snap = curl(base + "/FFM1.jpg");
    ASSERT_EQ(200, snap.status);
    CurlResult r = curl(base + "/FFM1.json");
    ASSERT_EQ(200, r.status);
    int sizeX = drvtest::intOr("CAM1", "SIZE_X"), sizeY = drvtest::intOr("CAM1", "SIZE_Y");
    for (const std::string &expected : std::vector<std::string>{"\"name\":\"FFM1\"", "\"NDArrayPort\":\"CAM1\"",
                                 "\"sizeX\":" + std::to_string(sizeX),
                                 "\"sizeY\":" + std::to_string(sizeY), "\"dataType\":1",
                                 "\"colorMode\":0", "\"camera\":\"CAM1\"", "\"Acquire\":1",
                                 "\"ImageMode\":2", "\"stats\":null", "\"enabled\":1",
                                 "\"mjpgUrl\":\"" + server->baseUrl() + "FFM1.mjpg\""})
        EXPECT_NE(std::string::npos, r.body.find(expected)) << expected << " in " << r.body;
    // As a UCHAR waveform reads it: the characters and a NUL.
    asynInt8ArrayClient urlClient("FFM1", 0, "FFMPEG_JPG_URL");
    epicsInt8 url[256];
    size_t n = 0;
    ASSERT_EQ(asynSuccess, urlClient.read(url, sizeof url, &n));
    std::string expectedUrl = server->baseUrl() + "FFM1.jpg";
    EXPECT_EQ(expectedUrl.size() + 1, n);
    EXPECT_EQ(expectedUrl, std::string(reinterpret_cast<char *>(url)));
    EXPECT_EQ(server->port(), drvtest::intOr("FFM1", "FFMPEG_HTTP_PORT"));
}

TEST_F(LiveViewTest, WritesReachTheCameraWithItsReadbackOrRefusal)
{
    startAcquiring();
    int port = server->port(), status = 0;
    std::string reply = postControl(base, port, "Acquire", "0", &status);
    EXPECT_EQ(200, status);
    EXPECT_EQ("{\"ok\":true,\"outcome\":\"accepted\",\"name\":\"Acquire\",\"value\":0,\"before\":1,"
              "\"message\":\"\"}", reply);
    EXPECT_EQ(0, drvtest::intOr("CAM1", "ACQUIRE"));

    reply = postControl(base, port, "AcquireTime", "0.01", &status);
    EXPECT_NE(std::string::npos, reply.find("\"outcome\":\"accepted\"")) << reply;
    EXPECT_NEAR(0.01, drvtest::floatOr("CAM1", "ACQ_TIME"), 1e-6);

    // The driver takes the camera's nearest values and keeps them: adjusted, not refused, and the
    // reply has what the parameter holds afterwards.
    const int widest = drvtest::intOr("CAM1", "MAX_SIZE_X");
    char expected[96];
    snprintf(expected, sizeof expected, "\"outcome\":\"adjusted\",\"name\":\"SizeX\",\"value\":%d,",
             widest);
    reply = postControl(base, port, "SizeX", "99999", &status);
    EXPECT_NE(std::string::npos, reply.find(expected)) << reply;
    EXPECT_EQ(widest, drvtest::intOr("CAM1", "SIZE_X"));
    reply = postControl(base, port, "AcquireTime", "-1", &status);
    EXPECT_EQ(200, status);
    double rbv = drvtest::floatOr("CAM1", "ACQ_TIME");
    EXPECT_GT(rbv, 0.0);
    EXPECT_LT(rbv, 0.01);
    snprintf(expected, sizeof expected, "\"outcome\":\"adjusted\",\"name\":\"AcquireTime\",\"value\":%.9g,", rbv);
    EXPECT_NE(std::string::npos, reply.find(expected)) << reply << " vs " << rbv;

    reply = postControl(base, port, "SizeX", "256", &status);
    EXPECT_NE(std::string::npos, reply.find("\"value\":256")) << reply;
    EXPECT_EQ(256, drvtest::intOr("CAM1", "SIZE_X"));

    // Only the page's controls, and only values of their type.
    int images = drvtest::intOr("CAM1", "NIMAGES");
    reply = postControl(base, port, "NumImages", "7", &status);
    EXPECT_EQ(400, status) << reply;
    EXPECT_EQ(images, drvtest::intOr("CAM1", "NIMAGES"));
    postControl(base, port, "SizeX", "12abc", &status);
    EXPECT_EQ(400, status);
    postControl(base, port, "Gain", "nan", &status);
    EXPECT_EQ(400, status);
    EXPECT_EQ(256, drvtest::intOr("CAM1", "SIZE_X"));
}

} // namespace
