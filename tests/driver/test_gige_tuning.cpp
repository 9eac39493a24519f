/* GigE Vision stream tuning and triggered acquisition, on the network simulator over a veth pair:
 * jumbo packets on a link with an MTU of 9000, a packet size larger than the link carries, the
 * negotiation the simulator cannot make, sizes and delays the camera refuses, the receive path
 * and its socket buffer, the report, and a software trigger; on the in-process camera, that the
 * settings are kept and nothing is touched.
 */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "GvCamera.h"
#include "driverTestSupport.h"

using namespace drvtest;
using TA = gemloCameraTestAccess;

namespace {

const char *const PORT = "GV";

/* The driver's report at a level, as asynReport prints it. */
std::string report(gemloCamera *d, int details)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&text, &size);
    d->report(fp, details);
    fclose(fp);
    std::string out(text, size);
    free(text);
    return out;
}

/* The camera's packet size, as the device has it. */
guint cameraPacketSize(gemloCamera *d)
{
    DriverLock lock(d);
    GError *err = nullptr;
    guint size = arv_gv_device_get_packet_size(ARV_GV_DEVICE(TA::device(d)), &err);
    EXPECT_EQ(err, nullptr) << err->message;
    g_clear_error(&err);
    return size;
}

/* What one acquisition delivered and what the statistics counted meanwhile. */
struct Outcome {
    size_t arrays = 0;
    double completed = 0, failures = 0;
    epicsInt32 missing = 0;
};

/* Acquires until `frames` frames came, good or failed (arrays and failures counted), or a
   minute passed: a loaded machine may take its time to start the simulator's stream. */
Outcome acquireFor(gemloCamera *d, size_t frames)
{
    const double completed0 = floatOr(PORT, GemloCompletedString, 0);
    const double failures0 = floatOr(PORT, GemloFailuresString, 0);
    const epicsInt32 missing0 = intOr(PORT, GemloMissingPktsString, 0);
    ArrayCollector arrays(d);
    EXPECT_EQ(writeInt(PORT, ADAcquireString, 1), asynSuccess);
    for (int i = 0; i < 3000; ++i) {
        if (arrays.count() + floatOr(PORT, GemloFailuresString, 0) - failures0 >=
            static_cast<double>(frames))
            break;
        sleepSeconds(0.02);
    }
    /* the stop publishes the counts of the stream it ends */
    EXPECT_EQ(writeInt(PORT, ADAcquireString, 0), asynSuccess);
    Outcome r;
    r.arrays = arrays.count();
    r.completed = floatOr(PORT, GemloCompletedString, 0) - completed0;
    r.failures = floatOr(PORT, GemloFailuresString, 0) - failures0;
    r.missing = intOr(PORT, GemloMissingPktsString, 0) - missing0;
    return r;
}

std::ostream &operator<<(std::ostream &os, const Outcome &r)
{
    return os << r.arrays << " arrays, " << r.completed << " completed, " << r.failures
              << " failures, " << r.missing << " missing packets";
}

/* Whole frames: at least `arrays` of them, and fewer than one lost for four delivered, which a
   loaded machine may drop on the way on any receive path; a path that cannot carry the frames
   loses nearly all. */
void expectWholeFrames(const Outcome &r, size_t arrays)
{
    EXPECT_GE(r.arrays, arrays) << r;
    EXPECT_LT(r.failures, static_cast<double>(r.arrays) / 4) << r;
}

/* A driver on a GigE Vision simulator joined by a veth pair of the given MTU. */
class GigETuning : public ::testing::Test {
protected:
    void open(int mtu)
    {
        gemlo_test::GvCameraOptions options;
        options.mtu = mtu;
        camera_.reset(new gemlo_test::GvCamera(options));
        ASSERT_TRUE(camera_->waitUntilVisible(30.0)) << camera_->name();
        d = createDriver(PORT, camera_->name().c_str());
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->connectionValid.load(), 1) << "no connection to " << camera_->name();
        release_.reset(new ReleaseCameraFirst{d});
        announceIocRunning();
        ASSERT_EQ(writeInt(PORT, ADImageModeString, ADImageContinuous), asynSuccess);
    }
    /* A stop makes the next stream, which takes the settings written before it. */
    void newStream() { ASSERT_EQ(writeInt(PORT, ADAcquireString, 0), asynSuccess); }

    gemloCamera *d = nullptr;

private:
    std::unique_ptr<gemlo_test::GvCamera> camera_;
    std::unique_ptr<ReleaseCameraFirst> release_;
};

TEST_F(GigETuning, JumboPacketsGiveWholeFramesAtTheNextStream)
{
    GEMLO_SKIP_WITHOUT_GV();
    open(9000);
    EXPECT_EQ(cameraPacketSize(d), 1500u) << "the default";
    EXPECT_EQ(intOr(PORT, GemloPktSizeString), 1500);

    ASSERT_EQ(writeInt(PORT, GemloPktSizeString, 8000), asynSuccess);
    EXPECT_EQ(cameraPacketSize(d), 1500u) << "applied at the next stream, not before";
    EXPECT_NE(report(d, 1).find("Packet size:       1500 bytes, 8000 at the next stream"),
              std::string::npos)
        << report(d, 1);
    newStream();
    EXPECT_EQ(cameraPacketSize(d), 8000u);
    EXPECT_EQ(intOr(PORT, GemloPktSizeString), 8000);

    /* whole frames, where packets too large for the link give none */
    expectWholeFrames(acquireFor(d, 40), 30);
    EXPECT_NE(report(d, 1).find("Packet size:       8000 bytes\n"), std::string::npos)
        << report(d, 1);

    /* a reset keeps the setting: the new connection's stream takes it too */
    ASSERT_EQ(writeInt(PORT, GemloResetString, 1), asynSuccess);
    EXPECT_EQ(cameraPacketSize(d), 8000u);
}

/* Packets larger than the link's MTU leave the simulator's host to cut them up; the packet
   socket then takes the fragments for whole packets and completes frames that are short. None
   becomes an array, and every one is counted among the failures. */
TEST_F(GigETuning, PacketsLargerThanTheLinkLoseFramesAndTheStatisticsSaySo)
{
    GEMLO_SKIP_WITHOUT_GV();
    open(1500);
    ConsoleCapture console;
    ASSERT_EQ(writeInt(PORT, GemloPktSizeString, 9000), asynSuccess);
    newStream();
    EXPECT_EQ(cameraPacketSize(d), 9000u);
    const Outcome r = acquireFor(d, 20);
    EXPECT_EQ(r.arrays, 0u) << r;
    EXPECT_GE(r.failures, 20) << r;
    EXPECT_TRUE(console.contains("gemloCamera:processBuffer: w: 512, h: 512, size: "))
        << console.text();

    /* back to a size the link carries: whole frames again */
    ASSERT_EQ(writeInt(PORT, GemloPktSizeString, 1500), asynSuccess);
    newStream();
    expectWholeFrames(acquireFor(d, 24), 20);
}

/* The simulator fires no test packets: asking for a negotiation says so once and keeps the
   size in use, which goes on giving whole frames. */
TEST_F(GigETuning, NegotiationUnavailableKeepsTheSizeInUse)
{
    GEMLO_SKIP_WITHOUT_GV();
    open(9000);
    ASSERT_EQ(writeInt(PORT, GemloPktSizeString, 8000), asynSuccess);
    newStream();
    ASSERT_EQ(cameraPacketSize(d), 8000u);

    ConsoleCapture console;
    ASSERT_EQ(writeInt(PORT, GemloPktSizeString, 0), asynSuccess);
    EXPECT_NE(report(d, 1).find("negotiated at the next stream"), std::string::npos);
    newStream();
    const std::string line = "gemloCamera: GV: camera '" + std::string(TA::cameraName(d)) +
                             "' cannot negotiate a packet size (it fires no test packets); "
                             "keeping 8000 bytes\n";
    EXPECT_EQ(console.count(line), 1u) << console.text();
    EXPECT_EQ(cameraPacketSize(d), 8000u);
    EXPECT_EQ(intOr(PORT, GemloPktSizeString), 8000) << "the read-back shows the size kept";

    expectWholeFrames(acquireFor(d, 24), 20);
    EXPECT_EQ(console.count("cannot negotiate"), 1u) << "said once, not at every stream";
}

struct Refusal {
    const char *name;
    const char *param;
    epicsInt32 value;
    const char *reason; /* in the trace and the client's error message */
};

const Refusal refusals[] = {
    {"SizeAboveTheRange", GemloPktSizeString, 20000,
     "GevSCPSPacketSize 20000 is outside the camera's range: 220 to 16404 in steps of 4, or 0 "
     "to negotiate"},
    {"SizeBelowTheRange", GemloPktSizeString, 200,
     "GevSCPSPacketSize 200 is outside the camera's range: 220 to 16404 in steps of 4"},
    {"SizeOffTheSteps", GemloPktSizeString, 1502, "GevSCPSPacketSize 1502 is outside"},
    {"NegativeSize", GemloPktSizeString, -1500, "GevSCPSPacketSize -1500: 0 or more"},
    {"DelayAboveTheRange", GemloPktDelayString, 5000,
     "GevSCPD 5000 is outside the camera's range: 0 to 1000 in steps of 1, or -1"},
    {"DelayBelowMinusOne", GemloPktDelayString, -2, "GevSCPD -2: -1 or more"},
    {"SocketBufferMode", GemloSocketBufferString, 2, "2 is neither 0 nor 1"},
    {"PacketSocketMode", GemloPacketSocketString, -1, "-1 is neither 0 nor 1"},
    {"NegativeBufferSize", GemloSocketBufferSizeString, -4096,
     "a socket buffer of -4096 bytes: 0 (the default) or more"},
};

void PrintTo(const Refusal &r, std::ostream *os)
{
    *os << r.name;
}

class GigERefusal : public GigETuning, public ::testing::WithParamInterface<Refusal> {};

/* A value the camera would not take is refused with the reason, the range included, and the
   parameter keeps the value before; the next stream is made as before. */
TEST_P(GigERefusal, IsRefusedWithTheRangeAndKeepsTheValueBefore)
{
    GEMLO_SKIP_WITHOUT_GV();
    const Refusal &c = GetParam();
    open(0);
    const epicsInt32 before = intOr(PORT, c.param);
    ConsoleCapture console;
    asynInt32Client client(PORT, 0, c.param);
    ASSERT_EQ(client.connectStatus(), asynSuccess);
    client.user()->errorMessage[0] = '\0';
    EXPECT_EQ(client.write(c.value), asynError);
    const std::string message = client.user()->errorMessage;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    EXPECT_TRUE(console.contains(std::string("gemloCamera:checkGigESetting: ") + c.reason))
        << console.text();
    EXPECT_EQ(intOr(PORT, c.param), before);
    newStream();
    EXPECT_EQ(cameraPacketSize(d), 1500u);
}

INSTANTIATE_TEST_SUITE_P(GigE, GigERefusal, ::testing::ValuesIn(refusals),
                         [](const ::testing::TestParamInfo<Refusal> &i) {
                             return std::string(i.param.name);
                         });

/* The delay reaches GevSCPD at the next stream; -1 (the default) leaves it alone. */
TEST_F(GigETuning, PacketDelayReachesTheCameraAtTheNextStream)
{
    GEMLO_SKIP_WITHOUT_GV();
    open(0);
    EXPECT_EQ(camInt(d, "GevSCPD"), 0);
    camSetInt(d, "GevSCPD", 7);
    newStream();
    EXPECT_EQ(camInt(d, "GevSCPD"), 7) << "-1 leaves the camera's own";
    EXPECT_NE(report(d, 1).find("Packet delay:      GevSCPD 7 (the camera's own)"),
              std::string::npos)
        << report(d, 1);

    ASSERT_EQ(writeInt(PORT, GemloPktDelayString, 500), asynSuccess);
    EXPECT_EQ(camInt(d, "GevSCPD"), 7);
    newStream();
    EXPECT_EQ(camInt(d, "GevSCPD"), 500);
    EXPECT_EQ(intOr(PORT, GemloPktDelayString), 500);
    EXPECT_NE(report(d, 1).find("Packet delay:      GevSCPD 500\n"), std::string::npos);
    const Outcome r = acquireFor(d, 10);
    EXPECT_GE(r.arrays, 10u) << r;
}

/* The stream's socket buffer properties and the receive path follow the settings. */
void expectSocketBuffer(gemloCamera *d, ArvGvStreamSocketBuffer mode, gint size)
{
    DriverLock lock(d);
    ArvStream *s = TA::stream(d);
    ASSERT_TRUE(s != nullptr && ARV_IS_GV_STREAM(s));
    ArvGvStreamSocketBuffer m = ARV_GV_STREAM_SOCKET_BUFFER_AUTO;
    gint z = -2;
    g_object_get(G_OBJECT(s), "socket-buffer", &m, "socket-buffer-size", &z, NULL);
    EXPECT_EQ(m, mode);
    EXPECT_EQ(z, size);
}

/* On the plain-socket path a small fixed receive buffer cannot hold a burst of a frame's
   packets and nearly every frame misses some; the automatic one, as large as a frame, keeps
   them. The packet socket has a ring of its own and keeps them with the small buffer set. */
TEST_F(GigETuning, SocketBufferModesOnThePlainSocketPath)
{
    GEMLO_SKIP_WITHOUT_GV();
    open(0);
    expectSocketBuffer(d, ARV_GV_STREAM_SOCKET_BUFFER_FIXED, 0);
    EXPECT_NE(report(d, 1).find("Receive path:      packet socket\n"), std::string::npos)
        << report(d, 1);
    EXPECT_NE(report(d, 1).find("Socket buffer:     fixed, the system's default"),
              std::string::npos);

    ASSERT_EQ(writeInt(PORT, GemloPacketSocketString, 0), asynSuccess);
    ASSERT_EQ(writeInt(PORT, GemloSocketBufferSizeString, 4096), asynSuccess);
    newStream();
    expectSocketBuffer(d, ARV_GV_STREAM_SOCKET_BUFFER_FIXED, 4096);
    EXPECT_NE(report(d, 1).find("Receive path:      plain socket (packet socket off)\n"),
              std::string::npos)
        << report(d, 1);
    const Outcome fixed = acquireFor(d, 40);
    EXPECT_GE(fixed.failures, 30) << fixed;
    EXPECT_GT(fixed.missing, 0) << fixed;
    EXPECT_LT(static_cast<double>(fixed.arrays), fixed.failures / 4) << fixed;

    ASSERT_EQ(writeInt(PORT, GemloSocketBufferString, 1), asynSuccess);
    ASSERT_EQ(writeInt(PORT, GemloSocketBufferSizeString, 0), asynSuccess);
    newStream();
    expectSocketBuffer(d, ARV_GV_STREAM_SOCKET_BUFFER_AUTO, 0);
    EXPECT_NE(report(d, 1).find("Socket buffer:     automatic, as large as a frame"),
              std::string::npos);
    expectWholeFrames(acquireFor(d, 40), 30);

    ASSERT_EQ(writeInt(PORT, GemloPacketSocketString, 1), asynSuccess);
    ASSERT_EQ(writeInt(PORT, GemloSocketBufferString, 0), asynSuccess);
    ASSERT_EQ(writeInt(PORT, GemloSocketBufferSizeString, 4096), asynSuccess);
    newStream();
    EXPECT_NE(report(d, 1).find("Receive path:      packet socket\n"), std::string::npos);
    expectWholeFrames(acquireFor(d, 48), 40);
}

/* With the trigger mode on and the source Software, no frame comes until TriggerSoftware is
   written, then exactly one per write; with the mode off frames flow again. */
TEST_F(GigETuning, SoftwareTriggerGivesOneFramePerWrite)
{
    GEMLO_SKIP_WITHOUT_GV();
    open(0);
    ASSERT_EQ(writeString(PORT, "ARVS_TriggerSelector", "FrameStart"), asynSuccess);
    ASSERT_EQ(writeString(PORT, "ARVS_TriggerMode", "On"), asynSuccess);
    ASSERT_EQ(writeString(PORT, "ARVS_TriggerSource", "Software"), asynSuccess);
    ArrayCollector arrays(d);
    ASSERT_EQ(writeInt(PORT, ADAcquireString, 1), asynSuccess);
    sleepSeconds(1.0);
    EXPECT_EQ(arrays.count(), 0u) << "a frame without a trigger";
    /* What the camera and the stream say, for a failure's message. */
    auto state = [&] {
        std::string mode, source;
        readString(PORT, "ARVS_TriggerMode", mode);
        readString(PORT, "ARVS_TriggerSource", source);
        return "camera: trigger mode " + mode + ", source " + source + "\n" + report(d, 1);
    };
    /* Under a full suite's load a triggered frame has, rarely, not come at all, and then no
       later one until the stream was made anew. Such a wait says what the camera and the
       stream held, and the acquisition starts again (a new stream) before the next trigger;
       the frames counted since that start must still be one a trigger. */
    size_t triggers = 0, restarts = 0, atStart = 0;
    for (size_t n = 1; n <= 3; ++n) {
        ASSERT_EQ(writeInt(PORT, "ARVI_TriggerSoftware", 1), asynSuccess);
        ++triggers;
        while (!arrays.waitForCount(n, 10.0)) {
            ASSERT_LT(restarts, 2u) << "no frame for trigger " << n << "; " << state();
            fprintf(stderr, "no frame 10 s after trigger %zu, acquiring again; %s\n", n,
                    state().c_str());
            ++restarts;
            ASSERT_EQ(writeInt(PORT, ADAcquireString, 0), asynSuccess);
            ASSERT_EQ(writeInt(PORT, ADAcquireString, 1), asynSuccess);
            atStart = arrays.count();
            ASSERT_EQ(writeInt(PORT, "ARVI_TriggerSoftware", 1), asynSuccess);
            ++triggers;
        }
        sleepSeconds(0.5);
        EXPECT_EQ(arrays.count(), n) << "one frame for trigger " << n;
    }
    EXPECT_EQ(arrays.count(), 3u) << triggers << " triggers; " << state();
    EXPECT_EQ(intOr(PORT, ADNumImagesCounterString), static_cast<int>(3 - atStart));

    ASSERT_EQ(writeString(PORT, "ARVS_TriggerMode", "Off"), asynSuccess);
    EXPECT_TRUE(arrays.waitForCount(8, 30.0)) << arrays.count();
    ASSERT_EQ(writeInt(PORT, ADAcquireString, 0), asynSuccess);
}

}  // namespace

/* A camera that is not GigE Vision: the settings are checked as far as they can be, stored,
   and never reach the camera; the report says they are unused. */
TEST(GigETuningOnFake, SettingsAreKeptAndNothingIsTouched)
{
    ConsoleCapture console;
    gemloCamera *d = createDriver(PORT, "Fake_1");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    announceIocRunning();
    struct {
        const char *param;
        epicsInt32 value;
    } const writes[] = {{GemloPktSizeString, 8000}, {GemloPktDelayString, 10},
                        {GemloSocketBufferString, 1}, {GemloSocketBufferSizeString, 1 << 20},
                        {GemloPacketSocketString, 0}};
    for (const auto &w : writes) {
        EXPECT_EQ(writeInt(PORT, w.param, w.value), asynSuccess) << w.param;
        EXPECT_EQ(intOr(PORT, w.param), w.value) << w.param;
    }
    EXPECT_EQ(writeInt(PORT, GemloSocketBufferString, 2), asynError);
    EXPECT_EQ(writeInt(PORT, GemloPktSizeString, -1), asynError);

    ArrayCollector arrays(d);
    ASSERT_EQ(writeInt(PORT, ADImageModeString, ADImageContinuous), asynSuccess);
    ASSERT_EQ(writeInt(PORT, ADAcquireString, 1), asynSuccess);
    EXPECT_TRUE(arrays.waitForCount(3, 30.0)) << arrays.count();
    ASSERT_EQ(writeInt(PORT, ADAcquireString, 0), asynSuccess);
    EXPECT_FALSE(console.contains("negotiate"));
    for (const auto &w : writes)
        EXPECT_EQ(intOr(PORT, w.param), w.value) << w.param << " as written";
    EXPECT_NE(report(d, 1).find("  GigE Vision:       not a GigE Vision camera; packet and "
                                "socket settings unused\n"),
              std::string::npos)
        << report(d, 1);
    EXPECT_EQ(report(d, 0).find("GigE"), std::string::npos) << "level 0 shows no details";
}
