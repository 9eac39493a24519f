/* Connecting to a camera: identity, sensor size, geometry, tick frequency, feature bindings,
 * the frame-rate enables, a camera that is not there, a geometry that cannot be read, and on
 * the GigE Vision simulator the packet size and the stream properties. */
#include <gtest/gtest.h>

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "GvCamera.h"
#include "driverTestSupport.h"

using namespace drvtest;
using TA = gemloCameraTestAccess;

namespace {

const char *const PORT = "CAM";

std::string stringParam(const char *drvInfo)
{
    std::string v;
    if (readString(PORT, drvInfo, v) != asynSuccess)
        return "<no value>";
    return v;
}

}  // namespace

TEST(Connection, FakeCameraIdentitySensorGeometryAndConsole)
{
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-features.xml");
    ASSERT_NE(d, nullptr);

    const std::string text = cap.text();
    const char *inOrder[] = {
        "gemloCamera: Looking for camera 'Fake_1'... \n",
        "gemloCamera: Your tick frequency is 0\n",
        "So your camera doesn't provide timestamps. Using system clock instead\n",
        "gemloCamera: Done.\n",
        "gemloCamera: Getting feature list...\n",
        "gemloCamera: Done w/ feature list.\n",
    };
    size_t at = 0;
    for (const char *line : inOrder) {
        size_t pos = text.find(line, at);
        EXPECT_NE(pos, std::string::npos) << "missing or out of order: " << line << "in:\n" << text;
        if (pos != std::string::npos)
            at = pos + 1;
    }
    EXPECT_EQ(text.find("So your timestamp resolution"), std::string::npos);
    EXPECT_EQ(text.find("Unable to get all camera"), std::string::npos) << text;

    EXPECT_EQ(d->connectionValid.load(), 1);
    EXPECT_NE(d->camera, nullptr);
    EXPECT_NE(TA::stream(d), nullptr);
    EXPECT_EQ(intOr(PORT, ADStatusString), ADStatusIdle);
    EXPECT_EQ(intOr(PORT, ADAcquireString), 0);

    EXPECT_EQ(stringParam(ADManufacturerString), "Aravis");
    EXPECT_EQ(stringParam(ADModelString), "Fake");
    EXPECT_EQ(stringParam(ADSerialNumberString), "1");
    EXPECT_EQ(stringParam(ADFirmwareVersionString), "2.7.1-fixture");

    EXPECT_EQ(intOr(PORT, ADMaxSizeXString), 2048);
    EXPECT_EQ(intOr(PORT, ADMaxSizeYString), 2048);
    EXPECT_EQ(intOr(PORT, ADSizeXString), 512);
    EXPECT_EQ(intOr(PORT, ADSizeYString), 512);
    EXPECT_EQ(intOr(PORT, ADMinXString), 0);
    EXPECT_EQ(intOr(PORT, ADMinYString), 0);
    EXPECT_EQ(intOr(PORT, ADBinXString), 1);
    EXPECT_EQ(intOr(PORT, ADBinYString), 1);
    EXPECT_EQ(intOr(PORT, NDColorModeString), NDColorModeMono);
    EXPECT_EQ(intOr(PORT, NDDataTypeString), NDUInt8);
    EXPECT_EQ(intOr(PORT, NDArraySizeString), 512 * 512);
    EXPECT_EQ(intOr(PORT, NDArraySizeXString), 512);
    EXPECT_EQ(intOr(PORT, NDArraySizeYString), 512);

    /* Both frame-rate enables exist on this camera (plain storage, 0 until written). */
    EXPECT_EQ(camInt(d, "AcquisitionFrameRateEnable"), 1);
    EXPECT_EQ(camInt(d, "AcquisitionFrameRateEnabled"), 1);

    /* The bound features were read once: 10000 us exposure, 25 Hz. */
    EXPECT_NEAR(floatOr(PORT, ADAcquireTimeString), 0.01, 1e-12);
    EXPECT_NEAR(floatOr(PORT, ADAcquirePeriodString), 0.04, 1e-12);
    EXPECT_NEAR(floatOr(PORT, ADGainString), static_cast<double>(camInt(d, "GainRaw")), 1e-12);

    DriverLock lock(d);
    EXPECT_EQ(TA::connectToCamera(d), asynSuccess);
    EXPECT_EQ(d->connectionValid.load(), 1);
}

/* Which features a connection binds, and whether the firmware version is taken. */
struct BindingCase {
    const char *name;
    const char *fixture;  /* NULL: the base camera without any candidate */
    const char *gain;     /* NULL: unbound */
    const char *exposure;
    const char *period;
    const char *firmware; /* NULL: the camera has no "DeviceFirmwareVersion" */
};

void PrintTo(const BindingCase &c, std::ostream *os) { *os << c.name; }

class Binding : public ::testing::TestWithParam<BindingCase> {};

TEST_P(Binding, BindsFirstCandidateAndFirmware)
{
    const BindingCase &c = GetParam();
    std::unique_ptr<DerivedGenicam> derived;
    if (c.fixture == nullptr)
        derived.reset(new DerivedGenicam("fake-base.xml", kNoCandidates));
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1", c.fixture);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1) << cap.text();

    struct {
        const char *drvInfo;
        const char *expected;
    } bindings[] = {{ADGainString, c.gain},
                    {ADAcquireTimeString, c.exposure},
                    {ADAcquirePeriodString, c.period}};
    unsigned bound = 0;
    for (const auto &b : bindings) {
        const char *got = TA::boundFeature(d, paramIndex(d, b.drvInfo));
        if (b.expected == nullptr) {
            EXPECT_EQ(got, nullptr) << b.drvInfo << " bound to " << got;
        } else {
            ++bound;
            EXPECT_STREQ(got, b.expected) << b.drvInfo;
        }
    }
    EXPECT_EQ(TA::boundCount(d), bound);
    /* A missing candidate is silent. */
    EXPECT_EQ(cap.text().find("Unable to get all camera"), std::string::npos) << cap.text();

    /* A feature the camera lacks, or a category, is not bound, and the map stays as it was. */
    {
        static int gainKey;
        gainKey = paramIndex(d, ADGainString);
        DriverLock lock(d);
        EXPECT_EQ(TA::tryAddFeature(d, &gainKey, "NoSuchFeature"), asynError);
        EXPECT_EQ(TA::tryAddFeature(d, &gainKey, "ImageFormatControl"), asynError);
        EXPECT_EQ(TA::boundCount(d), bound);
        const char *gain = TA::boundFeature(d, gainKey);
        EXPECT_STREQ(gain ? gain : "<unbound>", c.gain ? c.gain : "<unbound>");
    }

    /* The firmware version is set only when the camera has the feature; absent, the parameter
       is left alone and the result stays clean. */
    DriverLock lock(d);
    d->setStringParam(paramIndex(d, ADFirmwareVersionString), "left alone");
    EXPECT_EQ(TA::connectToCamera(d), asynSuccess);
    std::string fw;
    d->getStringParam(paramIndex(d, ADFirmwareVersionString), fw);
    EXPECT_EQ(fw, c.firmware ? c.firmware : "left alone");
    EXPECT_EQ(TA::boundCount(d), bound);
}

INSTANTIATE_TEST_SUITE_P(
    Connection, Binding,
    ::testing::Values(
        BindingCase{"GainRawWithoutGain", "fake-base.xml", "GainRaw", "ExposureTimeAbs",
                    "AcquisitionFrameRate", nullptr},
        BindingCase{"GainCategorySkipped", "fake-features.xml", "GainRaw", "ExposureTimeAbs",
                    "AcquisitionFrameRate", "2.7.1-fixture"},
        BindingCase{"IntegerControls", "fake-int-controls.xml", "Gain", "ExposureTime",
                    "AcquisitionFrameRate", nullptr},
        BindingCase{"GainChannelA", "fake-gain-channels.xml", "GainRawChannelA",
                    "ExposureTimeAbs", "AcquisitionFrameRate", nullptr},
        BindingCase{"NoCandidates", nullptr, nullptr, nullptr, nullptr, nullptr}),
    [](const ::testing::TestParamInfo<BindingCase> &info) { return info.param.name; });

TEST(Connection, CameraThatDoesNotAnswer)
{
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "NoSuchCamera-gemlo");
    ASSERT_NE(d, nullptr) << "the port exists although no camera answered";
    EXPECT_TRUE(cap.contains("gemloCamera: Looking for camera 'NoSuchCamera-gemlo'... \n"))
        << cap.text();
    EXPECT_TRUE(cap.contains("gemloCamera:makeCameraObject: No camera found\n")) << cap.text();
    /* then Aravis's reason, on a line of its own */
    {
        const std::vector<std::string> lines = cap.lines();
        size_t i = 0;
        while (i < lines.size() && lines[i].find("No camera found") == std::string::npos)
            ++i;
        ASSERT_LT(i + 1, lines.size()) << cap.text();
        const std::string head = "gemloCamera:makeCameraObject: ";
        const size_t at = lines[i + 1].find(head);
        ASSERT_NE(at, std::string::npos) << cap.text();
        EXPECT_NE(lines[i + 1].find("NoSuchCamera-gemlo", at + head.size()), std::string::npos)
            << cap.text();
    }
    EXPECT_FALSE(cap.contains("gemloCamera: Done.\n"));
    EXPECT_EQ(d->connectionValid.load(), 0);
    EXPECT_EQ(d->camera, nullptr);
    EXPECT_EQ(intOr(PORT, ADAcquireString), 0);
    EXPECT_EQ(intOr(PORT, ADStatusString), ADStatusDisconnected);
    /* A start refused for want of a camera leaves both as they were, also as published. */
    {
        PublishedParams published(d);
        EXPECT_EQ(writeInt(PORT, ADAcquireString, 1), asynError);
        EXPECT_EQ(intOr(PORT, ADAcquireString), 0);
        EXPECT_EQ(intOr(PORT, ADStatusString), ADStatusDisconnected);
        EXPECT_EQ(published.last(ADAcquireString, 0), 0.0);
        EXPECT_EQ(published.last(ADStatusString, ADStatusDisconnected), ADStatusDisconnected);
    }
    /* Without a GenICam document no feature exists. */
    {
        DriverLock lock(d);
        EXPECT_FALSE(TA::hasFeature(d, "Width"));
    }

    /* Again, with state to keep: ADStatus is not touched, ADAcquire is cleared. */
    cap.clear();
    DriverLock lock(d);
    d->setIntegerParam(paramIndex(d, ADStatusString), ADStatusError);
    d->setIntegerParam(paramIndex(d, ADAcquireString), 1);
    EXPECT_EQ(TA::connectToCamera(d), asynError);
    epicsInt32 status = -1, acquire = -1;
    d->getIntegerParam(paramIndex(d, ADStatusString), &status);
    d->getIntegerParam(paramIndex(d, ADAcquireString), &acquire);
    EXPECT_EQ(status, ADStatusError);
    EXPECT_EQ(acquire, 0);
    EXPECT_EQ(d->connectionValid.load(), 0);
    EXPECT_TRUE(cap.contains("gemloCamera: Looking for camera 'NoSuchCamera-gemlo'... \n"));
}

/* "BinningMode" starts on an entry without a binning row: the geometry cannot be read, so the
   connection writes 1x1, mono, 8 bit to the camera. */
TEST(Connection, UnreadableGeometryFallsBackOnTheCamera)
{
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-binning-unknown.xml");
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(cap.contains("gemloCamera:getBinning: Could not find a match for binning mode "
                             "'Binning8x8'"))
        << cap.text();
    EXPECT_EQ(camString(d, "BinningMode"), "Binning1x1");
    EXPECT_EQ(camInt(d, "PixelFormat"), ARV_PIXEL_FORMAT_MONO_8);
    EXPECT_EQ(intOr(PORT, ADBinXString), 1);
    EXPECT_EQ(intOr(PORT, ADBinYString), 1);
    EXPECT_EQ(intOr(PORT, NDColorModeString), NDColorModeMono);
    EXPECT_EQ(intOr(PORT, NDDataTypeString), NDUInt8);
    EXPECT_EQ(intOr(PORT, ADSizeXString), 512);
    EXPECT_EQ(d->connectionValid.load(), 1);

    /* The fallback does not enter the result: a new camera object starts on Binning8x8 again,
       and the connection still succeeds. */
    DriverLock lock(d);
    EXPECT_EQ(TA::connectToCamera(d), asynSuccess);
    GError *err = nullptr;
    const char *mode = arv_device_get_string_feature_value(TA::device(d), "BinningMode", &err);
    g_clear_error(&err);
    EXPECT_STREQ(mode, "Binning1x1");
}

/* ---- the GigE Vision simulator ---- */

namespace {

void streamProperties(gemloCamera *d, int *resend, guint *timeout, guint *retention)
{
    DriverLock lock(d);
    ArvStream *s = TA::stream(d);
    ASSERT_NE(s, nullptr);
    ASSERT_TRUE(ARV_IS_GV_STREAM(s));
    ArvGvStreamPacketResend r = ARV_GV_STREAM_PACKET_RESEND_NEVER;
    g_object_get(G_OBJECT(s), "packet-resend", &r, "packet-timeout", timeout, "frame-retention",
                 retention, NULL);
    *resend = static_cast<int>(r);
}

}  // namespace

TEST(ConnectionGigE, TickFrequencyPacketSizeAndStreamProperties)
{
    GEMLO_SKIP_WITHOUT_GV();
    GigEDriver gige;
    ConsoleCapture cap;
    ASSERT_NO_FATAL_FAILURE(gige.open(PORT)) << cap.text();
    gemloCamera *d = gige.driver();
    ASSERT_TRUE(ARV_IS_GV_DEVICE(TA::device(d)));

    guint64 tick = 0;
    {
        DriverLock lock(d);
        GError *err = nullptr;
        tick = arv_gv_device_get_timestamp_tick_frequency(ARV_GV_DEVICE(TA::device(d)), &err);
        g_clear_error(&err);
        EXPECT_EQ(arv_gv_device_get_packet_size(ARV_GV_DEVICE(TA::device(d)), &err), 1500u);
        g_clear_error(&err);
    }
    ASSERT_NE(tick, 0u);
    char line[128];
    snprintf(line, sizeof line, "gemloCamera: Your tick frequency is %lu\n",
             static_cast<unsigned long>(tick));
    EXPECT_TRUE(cap.contains(line)) << cap.text();
    snprintf(line, sizeof line, "So your timestamp resolution is %f ns\n",
             1e9 / static_cast<double>(tick));
    EXPECT_TRUE(cap.contains(line)) << cap.text();
    EXPECT_FALSE(cap.contains("doesn't provide timestamps"));

    int resend = -1;
    guint timeout = 0, retention = 0;
    streamProperties(d, &resend, &timeout, &retention);
    EXPECT_EQ(resend, 1);
    EXPECT_EQ(timeout, 20000u);
    EXPECT_EQ(retention, 100000u);

    /* New values are stored and reach the stream at the next connection. */
    EXPECT_EQ(writeInt(PORT, GemloPktResendString, 0), asynSuccess);
    EXPECT_EQ(writeInt(PORT, GemloPktTimeoutString, 30000), asynSuccess);
    EXPECT_EQ(writeInt(PORT, GemloFrameRetentionString, 150000), asynSuccess);
    streamProperties(d, &resend, &timeout, &retention);
    EXPECT_EQ(resend, 1);
    EXPECT_EQ(timeout, 20000u);

    EXPECT_EQ(writeInt(PORT, GemloResetString, 1), asynSuccess) << cap.text();
    ASSERT_EQ(d->connectionValid.load(), 1);
    // The old stream must be gone before the new connection takes the camera's control.
    EXPECT_FALSE(cap.contains("Making stream failed")) << cap.text();
    streamProperties(d, &resend, &timeout, &retention);
    EXPECT_EQ(resend, 0);
    EXPECT_EQ(timeout, 30000u);
    EXPECT_EQ(retention, 150000u);
    {
        DriverLock lock(d);
        GError *err = nullptr;
        EXPECT_EQ(arv_gv_device_get_packet_size(ARV_GV_DEVICE(TA::device(d)), &err), 1500u);
        g_clear_error(&err);
    }
}

/* At exit the driver lets go of the stream as well as the camera: the device goes with them,
   and with it the camera's control, so another client can take it at once instead of after
   the heartbeat runs out. */
TEST(ConnectionGigE, ExitGivesTheCameraBackAtOnce)
{
    GEMLO_SKIP_WITHOUT_GV();
    GigEDriver gige;
    ASSERT_NO_FATAL_FAILURE(gige.open(PORT));
    gemloCamera *d = gige.driver();
    announceIocRunning();
    ArrayCollector arrays(d);
    ASSERT_EQ(writeInt(PORT, ADImageModeString, ADImageContinuous), asynSuccess);
    ASSERT_EQ(writeInt(PORT, ADAcquireString, 1), asynSuccess);
    ASSERT_TRUE(arrays.waitForCount(3, 30.0)) << arrays.count();

    gemloShutdown(d);
    EXPECT_EQ(TA::stream(d), nullptr);
    EXPECT_EQ(d->camera, nullptr);

    /* Another client: writing a feature needs the control. */
    GError *err = nullptr;
    ArvCamera *other = arv_camera_new(gige.name().c_str(), &err);
    ASSERT_NE(other, nullptr) << (err ? err->message : "no camera");
    g_clear_error(&err);
    arv_device_set_integer_feature_value(arv_camera_get_device(other), "TestRegister", 4242, &err);
    EXPECT_EQ(err, nullptr) << "the camera is still controlled: " << err->message;
    g_clear_error(&err);
    ArvStream *s = arv_camera_create_stream(other, nullptr, nullptr, &err);
    EXPECT_NE(s, nullptr) << (err ? err->message : "");
    g_clear_error(&err);
    if (s != nullptr)
        g_object_unref(s);
    g_object_unref(other);
}
