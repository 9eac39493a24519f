/* Reading the bound features back, one step at a time: an empty map, the unit conversions of
 * gain, exposure and frame period, features of each kind, and a cycle abandoned part-way. */
#include <gtest/gtest.h>

#include <string>

#include "driverTestSupport.h"

using namespace drvtest;
using TA = gemloCameraTestAccess;

namespace {

const char *const PORT = "CAM";

/* Runs polling steps (caller holds the lock) until the step that reads the key of parameter
   index has run, and returns that step's status. */
asynStatus stepThrough(gemloCamera *d, int index)
{
    for (int guard = 0; guard < 100; ++guard) {
        GList *keys = TA::featureKeys(d);
        if (keys == nullptr || TA::featureIndex(d) >= g_list_length(keys)) {
            TA::getNextFeature(d); /* cycle start or end */
            continue;
        }
        const int *key = static_cast<const int *>(g_list_nth_data(keys, TA::featureIndex(d)));
        const bool target = (*key == index);
        asynStatus status = TA::getNextFeature(d);
        if (target)
            return status;
    }
    ADD_FAILURE() << "no polling step read parameter " << index;
    return asynSuccess;
}

}  // namespace

/* No binding at all: every call is a cycle start that reads the geometry; the statistics are
   never refreshed. */
TEST(Polling, EmptyMap)
{
    DerivedGenicam derived("fake-base.xml", kNoCandidates);
    gemloCamera *d = createDriver(PORT, "Fake_1");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    ASSERT_EQ(TA::boundCount(d), 0u);
    ASSERT_EQ(writeFloat(PORT, GemloCompletedString, 5.0), asynSuccess);

    int widths[] = {320, 300, 288};
    for (int w : widths) {
        camSetInt(d, "Width", w);
        DriverLock lock(d);
        EXPECT_EQ(TA::getNextFeature(d), asynSuccess);
        EXPECT_EQ(TA::featureKeys(d), nullptr);
        epicsInt32 sizeX = -1;
        d->getIntegerParam(paramIndex(d, ADSizeXString), &sizeX);
        EXPECT_EQ(sizeX, w);
    }
    camSetInt(d, "Width", 256);
    {
        DriverLock lock(d);
        EXPECT_EQ(TA::getAllFeatures(d), asynSuccess);
        EXPECT_EQ(TA::featureKeys(d), nullptr);
    }
    EXPECT_EQ(intOr(PORT, ADSizeXString), 256);
    EXPECT_DOUBLE_EQ(floatOr(PORT, GemloCompletedString), 5.0);
}

/* The standard bindings with their units, from a value placed on the camera. */
struct ConversionCase {
    const char *name;
    const char *fixture;
    guint32 address; /* register set before the read */
    guint32 value;
    const char *param;
    double expected;
};

void PrintTo(const ConversionCase &c, std::ostream *os) { *os << c.name; }

class Conversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(Conversion, ReadBackInParameterUnits)
{
    const ConversionCase &c = GetParam();
    gemloCamera *d = createDriver(PORT, "Fake_1", c.fixture);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    camWriteRegister(d, c.address, c.value);
    {
        DriverLock lock(d);
        d->setDoubleParam(paramIndex(d, c.param), -1.0);
        EXPECT_EQ(TA::getAllFeatures(d), asynSuccess);
    }
    EXPECT_NEAR(floatOr(PORT, c.param), c.expected, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Polling, Conversion,
    ::testing::Values(
        ConversionCase{"GainRawInteger", "fake-base.xml", ARV_FAKE_CAMERA_REGISTER_GAIN_RAW, 300,
                       ADGainString, 300.0},
        ConversionCase{"GainInteger", "fake-int-controls.xml", ARV_FAKE_CAMERA_REGISTER_GAIN_RAW,
                       300, ADGainString, 300.0},
        ConversionCase{"ExposureFloat", "fake-base.xml",
                       ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US, 250, ADAcquireTimeString,
                       0.00025},
        ConversionCase{"ExposureInteger", "fake-int-controls.xml",
                       ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US, 250, ADAcquireTimeString,
                       0.00025},
        ConversionCase{"RateFloat25", "fake-base.xml",
                       ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 40000,
                       ADAcquirePeriodString, 0.04},
        ConversionCase{"RateInteger25", "fake-int-controls.xml",
                       ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 40000,
                       ADAcquirePeriodString, 0.04},
        /* 2 s per frame reads as a whole rate of 0: stored as read */
        ConversionCase{"RateIntegerZero", "fake-int-controls.xml",
                       ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 2000000,
                       ADAcquirePeriodString, 0.0}),
    [](const ::testing::TestParamInfo<ConversionCase> &info) { return info.param.name; });

/* One step per kind of feature, each checked on its own. */
TEST(Polling, StepsByFeatureKind)
{
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-features.xml");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    std::string s;
    epicsInt32 i = 0;
    epicsFloat64 f = 0;
    ASSERT_EQ(readString(PORT, "ARVS_UnreadableString", s), asynSuccess);
    ASSERT_EQ(readInt(PORT, "ARVI_TestCommand", &i), asynSuccess);
    ASSERT_EQ(readInt(PORT, "ARVI_GainAuto", &i), asynSuccess);
    ASSERT_EQ(readFloat(PORT, "ARVD_FloatOffsetSmall", &f), asynSuccess);
    ASSERT_EQ(readInt(PORT, "ARVI_Height", &i), asynSuccess);
    ASSERT_EQ(readString(PORT, "ARVS_DeviceModelName", s), asynSuccess);

    DriverLock lock(d);
    /* a string feature that reads nothing: message, asynError, the parameter kept */
    {
        int idx = paramIndex(d, "ARVS_UnreadableString");
        d->setStringParam(idx, "before");
        cap.clear();
        EXPECT_EQ(stepThrough(d, idx), asynError);
        EXPECT_TRUE(cap.contains("gemloCamera:getNextFeature: Feature UnreadableString has NULL "
                                 "value\n"))
            << cap.text();
        std::string v;
        d->getStringParam(idx, v);
        EXPECT_EQ(v, "before");
    }
    /* a command: nothing read, nothing run, nothing changed */
    {
        int idx = paramIndex(d, "ARVI_TestCommand");
        d->setIntegerParam(idx, 7);
        EXPECT_EQ(stepThrough(d, idx), asynSuccess);
        epicsInt32 v = -1;
        d->getIntegerParam(idx, &v);
        EXPECT_EQ(v, 7);
        EXPECT_EQ(camReadRegister(d, 0x4010), 0u) << "TestCommand ran";
    }
    /* an enumeration reads as its integer */
    {
        int idx = paramIndex(d, "ARVI_GainAuto");
        GError *err = nullptr;
        arv_device_set_string_feature_value(TA::device(d), "GainAuto", "Continuous", &err);
        g_clear_error(&err);
        EXPECT_EQ(stepThrough(d, idx), asynSuccess);
        epicsInt32 v = -1;
        d->getIntegerParam(idx, &v);
        EXPECT_EQ(v, 2);
    }
    /* a float that is no exposure or rate is stored unchanged */
    {
        int idx = paramIndex(d, "ARVD_FloatOffsetSmall");
        GError *err = nullptr;
        arv_device_set_float_feature_value(TA::device(d), "FloatOffsetSmall", 3.0, &err);
        g_clear_error(&err);
        EXPECT_EQ(stepThrough(d, idx), asynSuccess);
        double v = -1;
        d->getDoubleParam(idx, &v);
        EXPECT_NEAR(v, 3.0005, 1e-9);
    }
    /* an integer */
    {
        int idx = paramIndex(d, "ARVI_Height");
        GError *err = nullptr;
        arv_device_set_integer_feature_value(TA::device(d), "Height", 300, &err);
        g_clear_error(&err);
        EXPECT_EQ(stepThrough(d, idx), asynSuccess);
        epicsInt32 v = -1;
        d->getIntegerParam(idx, &v);
        EXPECT_EQ(v, 300);
    }
    /* a string */
    {
        int idx = paramIndex(d, "ARVS_DeviceModelName");
        d->setStringParam(idx, "before");
        EXPECT_EQ(stepThrough(d, idx), asynSuccess);
        std::string v;
        d->getStringParam(idx, v);
        EXPECT_EQ(v, "Fake");
    }
}

/* getAllFeatures in the middle of a cycle drops it and runs a whole new one; the next polling
   call starts yet another. */
TEST(Polling, GetAllFeaturesAbandonsCycle)
{
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-features.xml");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    epicsInt32 i = 0;
    ASSERT_EQ(readInt(PORT, "ARVI_Width", &i), asynSuccess);
    ASSERT_EQ(readInt(PORT, "ARVI_Height", &i), asynSuccess);
    ASSERT_EQ(writeFloat(PORT, GemloCompletedString, 5.0), asynSuccess);

    DriverLock lock(d);
    const unsigned keys = TA::boundCount(d);
    ASSERT_EQ(keys, 5u);
    ASSERT_EQ(TA::featureKeys(d), nullptr);
    EXPECT_EQ(TA::getNextFeature(d), asynSuccess); /* cycle start */
    for (int k = 0; k < 3; ++k)
        EXPECT_EQ(TA::getNextFeature(d), asynSuccess);
    ASSERT_NE(TA::featureKeys(d), nullptr);
    ASSERT_EQ(TA::featureIndex(d), 3u);

    /* change every bound feature, those already read in this cycle too */
    GError *err = nullptr;
    ArvDevice *dev = TA::device(d);
    arv_device_write_register(dev, ARV_FAKE_CAMERA_REGISTER_GAIN_RAW, 7, &err);
    arv_device_write_register(dev, ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US, 300, &err);
    arv_device_write_register(dev, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 50000,
                              &err);
    arv_device_set_integer_feature_value(dev, "Width", 320, &err);
    arv_device_set_integer_feature_value(dev, "Height", 240, &err);
    ASSERT_EQ(err, nullptr) << err->message;

    EXPECT_EQ(TA::getAllFeatures(d), asynSuccess);
    EXPECT_EQ(TA::featureKeys(d), nullptr);
    EXPECT_EQ(TA::featureIndex(d), keys);
    double gain = -1, exposure = -1, period = -1, completed = -1;
    epicsInt32 width = -1, height = -1;
    d->getDoubleParam(paramIndex(d, ADGainString), &gain);
    d->getDoubleParam(paramIndex(d, ADAcquireTimeString), &exposure);
    d->getDoubleParam(paramIndex(d, ADAcquirePeriodString), &period);
    d->getIntegerParam(paramIndex(d, "ARVI_Width"), &width);
    d->getIntegerParam(paramIndex(d, "ARVI_Height"), &height);
    d->getDoubleParam(paramIndex(d, GemloCompletedString), &completed);
    EXPECT_DOUBLE_EQ(gain, 7.0);
    EXPECT_NEAR(exposure, 0.0003, 1e-12);
    EXPECT_NEAR(period, 0.05, 1e-12);
    EXPECT_EQ(width, 320);
    EXPECT_EQ(height, 240);
    EXPECT_DOUBLE_EQ(completed, 0.0) << "the cycle end refreshes the statistics";

    /* the next call is a fresh cycle start: it reads the geometry */
    arv_device_set_integer_feature_value(dev, "Width", 288, &err);
    g_clear_error(&err);
    EXPECT_EQ(TA::getNextFeature(d), asynSuccess);
    EXPECT_NE(TA::featureKeys(d), nullptr);
    EXPECT_EQ(TA::featureIndex(d), 0u);
    epicsInt32 sizeX = -1;
    d->getIntegerParam(paramIndex(d, ADSizeXString), &sizeX);
    EXPECT_EQ(sizeX, 288);
}
