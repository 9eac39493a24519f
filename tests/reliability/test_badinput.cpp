/* Nonsense written through the port: every parameter of the driver (standard, own and one
 * dynamic parameter per camera feature) takes INT_MIN, INT_MAX, -1 and 0, and the floating-point
 * ones also NaN, infinities and huge values, the text ones odd strings. Each write returns a
 * status and leaves a value that reads back; geometry always matches the camera; the dynamic
 * parameters come back to what the camera holds; and afterwards the driver acquires as before.
 */
#include <gtest/gtest.h>

#include <float.h>
#include <limits.h>
#include <math.h>

#include <iostream>
#include <string>
#include <vector>

#include "GvCamera.h"
#include "driverTestSupport.h"
#include "reliabilitySupport.h"

using drvtest::ArrayCollector;
using drvtest::intOr;
using drvtest::waitFor;
using drvtest::writeFloat;
using drvtest::writeInt;
using Access = gemloCameraTestAccess;

namespace {

const char *kPort = "BAD";

const epicsInt32 kInts[] = {INT_MIN, INT_MAX, -1, 0};
const epicsFloat64 kFloats[] = {
    static_cast<double>(INT_MIN), static_cast<double>(INT_MAX), -1.0, 0.0, NAN, INFINITY,
    -INFINITY, DBL_MAX, -DBL_MAX, 1e300, -1e300, 3e9, 4.9e-324};

std::vector<std::string> oddStrings()
{
    return {"", std::string(4096, 'x'), "%s%s%s%n%n", std::string("\xff\xfe\x01\x7f", 4),
            std::string("a\0b", 3)};
}

/* Every feature under the GenICam root, depth first. */
void collectFeatures(ArvGc *genicam, const char *name, std::vector<std::string> &out, int depth)
{
    ArvGcNode *node = arv_gc_get_node(genicam, name);
    if (node == nullptr || depth > 16)
        return;
    if (ARV_IS_GC_CATEGORY(node)) {
        for (const GSList *f = arv_gc_category_get_features(ARV_GC_CATEGORY(node)); f != nullptr;
             f = f->next)
            collectFeatures(genicam, static_cast<const char *>(f->data), out, depth + 1);
        return;
    }
    out.push_back(name);
}

/* "ARVI_", "ARVD_" or "ARVS_" for a feature, by its value type; "" when it has none. */
std::string dynamicName(ArvGc *genicam, const std::string &feature)
{
    ArvGcNode *node = arv_gc_get_node(genicam, feature.c_str());
    if (node != nullptr && ARV_IS_GC_COMMAND(node))
        return "ARVI_" + feature;
    switch (gemloFeatureValueType(node)) {
    case G_TYPE_INT64:
    case G_TYPE_BOOLEAN:
        return "ARVI_" + feature;
    case G_TYPE_DOUBLE:
        return "ARVD_" + feature;
    case G_TYPE_STRING:
        return "ARVS_" + feature;
    default:
        return "";
    }
}

/* What the camera holds for a feature, read as the driver reads it. */
bool cameraValue(gemloCamera *d, const char *feature, double *value)
{
    GError *err = nullptr;
    ArvDevice *device = Access::device(d);
    ArvGcNode *node = arv_device_get_feature(device, feature);
    GType type = gemloFeatureValueType(node);
    if (type == G_TYPE_DOUBLE)
        *value = arv_device_get_float_feature_value(device, feature, &err);
    else if (type == G_TYPE_BOOLEAN)
        *value = arv_device_get_boolean_feature_value(device, feature, &err) ? 1 : 0;
    else if (type == G_TYPE_INT64)
        *value = static_cast<epicsInt32>(arv_device_get_integer_feature_value(device, feature, &err));
    else
        return false;
    bool ok = err == nullptr;
    g_clear_error(&err);
    return ok;
}

/* The geometry parameters equal the camera's binning and region. */
std::string geometryMismatch(gemloCamera *d)
{
    d->lock();
    GError *err = nullptr;
    gint x = 0, y = 0, w = 0, h = 0, bx = 0, by = 0;
    ArvCamera *cam = d->camera;
    arv_camera_get_region(cam, &x, &y, &w, &h, &err);
    g_clear_error(&err);
    arv_camera_get_binning(cam, &bx, &by, &err);
    g_clear_error(&err);
    const struct {
        const char *param;
        gint camera;
    } rows[] = {{ADMinXString, x}, {ADMinYString, y},  {ADSizeXString, w},
                {ADSizeYString, h}, {ADBinXString, bx}, {ADBinYString, by}};
    std::string out;
    for (const auto &r : rows) {
        epicsInt32 v = intOr(kPort, r.param);
        if (v != r.camera)
            out += std::string(r.param) + "=" + std::to_string(v) + " (camera " +
                   std::to_string(r.camera) + ") ";
    }
    d->unlock();
    return out;
}

/* The region and format, and the array sizes that follow from them (each polling cycle begins
   by reading the geometry, which sets the sizes again). */
bool isGeometry(const std::string &name)
{
    for (const char *g : {ADBinXString, ADBinYString, ADMinXString, ADMinYString, ADSizeXString,
                          ADSizeYString, NDDataTypeString, NDColorModeString, NDArraySizeXString,
                          NDArraySizeYString, NDArraySizeString})
        if (name == g)
            return true;
    return false;
}

bool sameDouble(double a, double b)
{
    return (isnan(a) && isnan(b)) || a == b;
}

/* Aravis's in-process camera sleeps one whole frame period at a time, and a stop or a reset
   waits for that sleep to end. The sweep writes frame rates unchecked, so the camera briefly
   holds periods of over an hour, and a sleep begun then would hold the next stop as long. In
   trigger mode the simulator paces itself on its own trigger frequency (25 Hz) and ignores the
   period register, which the driver only reads back; a sane period covers the sweep of
   TriggerMode itself. Called before the sweep and after each parameter's writes (a reset
   brings a camera with registers of its own). */
void paceSimulator(gemloCamera *d)
{
    drvtest::camWriteRegister(d, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 40000);
    drvtest::camWriteRegister(d, ARV_FAKE_CAMERA_REGISTER_TRIGGER_MODE, 1);
}

TEST(BadInput, EveryParameterTakesExtremeValues)
{
    reltest::GLibLog &glibLog = reltest::GLibLog::install();
    gemloCamera *d = drvtest::createDriver(kPort, "Fake_1");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);

    /* One dynamic parameter per feature, made as the database makes them. */
    std::vector<std::string> features;
    collectFeatures(Access::genicam(d), "Root", features, 0);
    ASSERT_GT(features.size(), 20u);
    int dynamicMade = 0;
    for (const std::string &f : features) {
        std::string name = dynamicName(Access::genicam(d), f);
        if (name.empty())
            continue;
        asynPortClient client(kPort, 0, name.c_str());
        EXPECT_EQ(client.connectStatus(), asynSuccess) << name;
        ++dynamicMade;
    }
    drvtest::announceIocRunning();
    ASSERT_EQ(writeInt(kPort, GemloGetFeaturesString, 1), asynSuccess);
    paceSimulator(d);

    int writes = 0;
    const int nParams = d->getNumParams();
    for (int index = 0; index < nParams; ++index) {
        const char *pname = nullptr;
        asynParamType type = asynParamNotDefined;
        ASSERT_EQ(d->getParamName(index, &pname), asynSuccess);
        ASSERT_EQ(d->getParamType(index, &type), asynSuccess);
        const std::string name = pname;
        SCOPED_TRACE(name);

        if (type == asynParamInt32) {
            for (epicsInt32 v : kInts) {
                asynStatus s = asynSuccess;
                reltest::finishesWithin(60.0, "writing " + name + " = " + std::to_string(v),
                                        [&] { s = writeInt(kPort, name.c_str(), v); });
                ++writes;
                epicsInt32 after = 0;
                ASSERT_EQ(drvtest::readInt(kPort, name.c_str(), &after), asynSuccess)
                    << "no value after writing " << v << " (status " << s << ")";
                /* Geometry and camera features show what the camera took; a reset or a start
                   is an action; the rest keeps what a successful write stored. */
                if (s == asynSuccess && !isGeometry(name) && name != GemloResetString &&
                    name != ADAcquireString && Access::boundFeature(d, index) == nullptr) {
                    EXPECT_EQ(after, v) << "a write that succeeded did not stick";
                }
            }
        } else if (type == asynParamFloat64) {
            for (epicsFloat64 v : kFloats) {
                epicsFloat64 before = NAN;
                drvtest::readFloat(kPort, name.c_str(), &before);
                asynStatus s = asynSuccess;
                reltest::finishesWithin(60.0, "writing " + name + " = " + std::to_string(v),
                                        [&] { s = writeFloat(kPort, name.c_str(), v); });
                ++writes;
                epicsFloat64 after = 0;
                ASSERT_EQ(drvtest::readFloat(kPort, name.c_str(), &after), asynSuccess)
                    << "no value after writing " << v << " (status " << s << ")";
                /* What was written stands, or what was there before, or something finite
                   (the camera's read-back) took its place. */
                EXPECT_TRUE(sameDouble(after, v) || sameDouble(after, before) || isfinite(after))
                    << "writing " << v << " (status " << s << ") left " << after;
                /* No camera takes an infinite gain, exposure or rate. (A period of zero or less
                   stands for the fallback rate of 10 frames/s by design.) */
                const bool fallbackPeriod = name == ADAcquirePeriodString && v <= 0;
                if (Access::boundFeature(d, index) != nullptr && !isfinite(v) && !fallbackPeriod) {
                    EXPECT_NE(s, asynSuccess) << v << " reached the camera as "
                                              << drvtest::floatOr(kPort, name.c_str());
                }
            }
        } else if (type == asynParamOctet) {
            for (const std::string &v : oddStrings()) {
                asynStatus s = asynSuccess;
                reltest::finishesWithin(60.0, "writing " + name, [&] {
                    s = drvtest::writeString(kPort, name.c_str(), v);
                });
                ++writes;
                std::string after;
                EXPECT_EQ(drvtest::readString(kPort, name.c_str(), after), asynSuccess)
                    << "status " << s;
            }
        } else {
            continue; /* the array parameter is not written by clients */
        }
        if (name == NDArraySizeXString || name == NDArraySizeYString) {
            const char *region = name == NDArraySizeXString ? "Width" : "Height";
            EXPECT_TRUE(waitFor(
                [&] { return intOr(kPort, name.c_str()) == drvtest::camInt(d, region); }, 30.0))
                << "the array size never came back to the region's " << region;
        }
        /* The sweep ends each parameter at 0; polling must stay on for the checks below. */
        if (name == GemloGetFeaturesString) {
            ASSERT_EQ(writeInt(kPort, GemloGetFeaturesString, 1), asynSuccess);
        }
        /* A write through a feature parameter (ARVI_Width, ...) changes the camera behind the
           geometry parameters, which follow at the next polling cycle's start: take that step
           here rather than wait for it. */
        if (name.compare(0, 3, "ARV") == 0) {
            d->lock();
            Access::getGeometry(d);
            d->unlock();
        }
        EXPECT_EQ(geometryMismatch(d), "") << "after the writes of " << name;

        /* A dynamic parameter comes back to the camera's value (polling reads it back). */
        const char *feature = Access::boundFeature(d, index);
        if (feature != nullptr && name.compare(0, 3, "ARV") == 0 && name[3] != 'S' &&
            !ARV_IS_GC_COMMAND(arv_gc_get_node(Access::genicam(d), feature))) {
            double onCamera = NAN, param = NAN;
            const bool same = waitFor(
                [&] {
                    d->lock();
                    bool readable = cameraValue(d, feature, &onCamera);
                    d->unlock();
                    param = type == asynParamInt32 ? intOr(kPort, name.c_str())
                                                   : drvtest::floatOr(kPort, name.c_str());
                    return readable && param == onCamera;
                },
                20.0);
            EXPECT_TRUE(same) << "the camera holds " << onCamera << ", the parameter " << param;
        }
        paceSimulator(d);
    }
    std::cout << "[figures] bad input: " << writes << " writes to " << nParams
              << " parameters (" << dynamicMade << " of them dynamic)" << std::endl;
    RecordProperty("writes", writes);

    /* The driver still acquires, at the geometry asked for. Each geometry write applies all
       eight values, so the early ones may fail while the rest are still odd; what counts is
       where the camera ends up. */
    const struct {
        const char *param;
        int value;
    } sane[] = {{NDArrayCallbacksString, 1},  {GemloLeftShiftString, 0},
                {ADNumExposuresString, 1},    {ADImageModeString, ADImageSingle},
                {NDColorModeString, NDColorModeMono}, {NDDataTypeString, NDUInt8},
                {ADBinXString, 1},            {ADBinYString, 1},
                {ADMinXString, 0},            {ADMinYString, 0},
                {ADSizeXString, 320},         {ADSizeYString, 240}};
    /* The sweep also wrote the features that bound the others (SensorWidth, WidthMax, ...),
       which the camera now enforces; a reconnection gives the simulated camera its own
       registers back, as a power cycle does a real one. */
    ASSERT_EQ(writeInt(kPort, GemloResetString, 1), asynSuccess);
    for (int pass = 0; pass < 2; ++pass)
        for (const auto &r : sane)
            writeInt(kPort, r.param, r.value);
    for (const auto &r : sane)
        ASSERT_EQ(intOr(kPort, r.param), r.value) << r.param;
    EXPECT_EQ(geometryMismatch(d), "");
    ArrayCollector arrays(d);
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess);
    ASSERT_TRUE(arrays.waitForCount(1, 30.0));
    const drvtest::ArraySnapshot a = arrays.last();
    EXPECT_EQ(a.dims[0].size, 320u);
    EXPECT_EQ(a.dims[1].size, 240u);
    EXPECT_EQ(a.dataSize, 320u * 240u);
    EXPECT_TRUE(waitFor([&] { return intOr(kPort, ADStatusString) == ADStatusIdle; }, 10.0));
    EXPECT_TRUE(glibLog.problems().empty()) << glibLog.problems().size()
                                            << " GLib warnings, the first: "
                                            << glibLog.problems().front();
}

/* The smallest cases of the sweep above that bring the process down: a region far beyond the
   sensor, taken by a camera that does not check its limits (Aravis leaves its range and access
   checks off unless asked), then a start. The region comes through the geometry parameters or
   through dynamic feature parameters. */
struct RegionCase {
    const char *name;
    const char *width, *height;
    /* written first, when not NULL: the features that bound width and height */
    const char *widthBound, *heightBound;
};

void PrintTo(const RegionCase &c, std::ostream *os)
{
    *os << c.name;
}

class HugeRegion : public ::testing::TestWithParam<RegionCase> {};

TEST_P(HugeRegion, IsRefusedNotStreamed)
{
    const RegionCase &c = GetParam();
    gemloCamera *d = drvtest::createDriver(kPort, "Fake_1");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    for (const char *f : {"ARVI_Width", "ARVI_Height", "ARVI_SensorWidth", "ARVI_SensorHeight"}) {
        asynPortClient client(kPort, 0, f);
        ASSERT_EQ(client.connectStatus(), asynSuccess) << f;
    }
    drvtest::announceIocRunning();
    const int maxX = intOr(kPort, ADMaxSizeXString), maxY = intOr(kPort, ADMaxSizeYString);
    if (c.widthBound != nullptr) {
        writeInt(kPort, c.widthBound, INT_MAX);
        writeInt(kPort, c.heightBound, INT_MAX);
    }
    writeInt(kPort, c.width, INT_MAX);
    writeInt(kPort, c.height, INT_MAX);
    gint x = 0, y = 0, w = 0, h = 0;
    GError *err = nullptr;
    d->lock();
    arv_camera_get_region(d->camera, &x, &y, &w, &h, &err);
    d->unlock();
    g_clear_error(&err);
    EXPECT_LE(w, maxX) << "the camera took a width beyond its sensor";
    EXPECT_LE(h, maxY) << "the camera took a height beyond its sensor";
    ArrayCollector arrays(d);
    ASSERT_EQ(writeInt(kPort, ADImageModeString, ADImageSingle), asynSuccess);
    writeInt(kPort, ADAcquireString, 1);
    /* Whatever the start did, the process lives and the driver stops cleanly. */
    waitFor([&] { return arrays.count() > 0; }, 2.0);
    EXPECT_EQ(writeInt(kPort, ADAcquireString, 0), asynSuccess);
    for (const drvtest::ArraySnapshot &a : arrays.snapshots()) {
        EXPECT_LE(a.dims[0].size, static_cast<size_t>(maxX));
        EXPECT_LE(a.dims[1].size, static_cast<size_t>(maxY));
    }
}

const RegionCase regionCases[] = {
    {"ThroughTheGeometry", ADSizeXString, ADSizeYString, nullptr, nullptr},
    {"ThroughFeatureParameters", "ARVI_Width", "ARVI_Height", nullptr, nullptr},
    /* The sensor size is read-only on a camera; the simulator takes a write all the same. */
    {"AfterRaisingTheSensorSize", "ARVI_Width", "ARVI_Height", "ARVI_SensorWidth",
     "ARVI_SensorHeight"},
};

INSTANTIATE_TEST_SUITE_P(BadInput, HugeRegion, ::testing::ValuesIn(regionCases),
                         [](const ::testing::TestParamInfo<RegionCase> &i) {
                             return std::string(i.param.name);
                         });

/* The stream settings reach a GigE Vision stream only when one is made (at a stop): whatever a
   client wrote, making the stream must give defined settings without a GLib complaint, and the
   stream must still deliver frames. */
TEST(BadInput, GigEStreamSettingsTakeExtremeValues)
{
    GEMLO_SKIP_WITHOUT_GV();
    reltest::GLibLog &glibLog = reltest::GLibLog::install();
    drvtest::GigEDriver gige;
    ASSERT_NO_FATAL_FAILURE(gige.open(kPort));
    gemloCamera *d = gige.driver();
    drvtest::announceIocRunning();

    const char *settings[] = {GemloPktResendString, GemloPktTimeoutString,
                              GemloFrameRetentionString};
    int writes = 0;
    const int defaults[] = {1, 20000, 100000};
    for (size_t i = 0; i < 3; ++i) {
        const char *setting = settings[i];
        for (epicsInt32 v : kInts) {
            SCOPED_TRACE(std::string(setting) + " = " + std::to_string(v));
            glibLog.clear();
            /* Refused or stored, either is fine; the value must read back. */
            writeInt(kPort, setting, v);
            epicsInt32 after = 0;
            EXPECT_EQ(drvtest::readInt(kPort, setting, &after), asynSuccess);
            /* The stop makes a new stream with the settings. */
            EXPECT_EQ(writeInt(kPort, ADAcquireString, 0), asynSuccess);
            ++writes;
            std::vector<std::string> problems = glibLog.problems();
            EXPECT_TRUE(problems.empty()) << problems.size() << " GLib warnings, the first: "
                                          << problems.front();
        }
        /* Back to the default, so that the next setting is judged alone. */
        ASSERT_EQ(writeInt(kPort, setting, defaults[i]), asynSuccess);
    }
    /* A stream made with the defaults again. */
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 0), asynSuccess);
    ArrayCollector arrays(d);
    ASSERT_EQ(writeInt(kPort, ADImageModeString, ADImageContinuous), asynSuccess);
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess);
    EXPECT_TRUE(arrays.waitForCount(5, 30.0)) << "arrays: " << arrays.count();
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 0), asynSuccess);
    std::cout << "[figures] GigE stream settings: " << writes << " writes" << std::endl;
}

}  // namespace
