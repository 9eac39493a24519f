/* Binning, pixel format and region between the parameters and the camera: reading both kinds
 * of binning, writing them through the port, the array size per pixel format, a colour mode the
 * camera cannot provide, and a camera that adjusts a width. */
#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#include "GvCamera.h"
#include "driverTestSupport.h"

using namespace drvtest;
using TA = gemloCameraTestAccess;

namespace {

const char *const PORT = "CAM";

// Changes the value in the parameter library alone, under the driver lock: nothing is sent to the
// camera and no callbacks are made. The tests use it to plant values that a later getGeometry must
// either replace or leave alone.
void setParam(gemloCamera *d, const char *drvInfo, int value)
{
    DriverLock lock(d);
    d->setIntegerParam(paramIndex(d, drvInfo), value);
}

// Runs the driver's own read-back, camera to parameters, without a write through the port. The
// lock is held for the whole call because the method is entered here directly, not through an asyn
// interface that would take it.
asynStatus getGeometry(gemloCamera *d)
{
    DriverLock lock(d);
    return TA::getGeometry(d);
}

/* A camera with neither "BinningMode" nor "BinningHorizontal"/"BinningVertical" (the
   simulator's binning registers stay, under other names). */
const GenicamEdits kNoBinning = {{"BinningHorizontal", "HiddenBinH"},
                                 {"BinningVertical", "HiddenBinV"}};

}  // namespace

// Each row puts a mode in the camera, plants unrelated binning parameters, reads the geometry back
// and checks which parameters moved. A mode that cannot be turned into factors makes the read
// fail, but must not keep the region from being refreshed.
TEST(Geometry, ReadsBinningMode)
{
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-features.xml");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);

    // When found is false, binx and biny are not used: the check is then against the planted
    // values. A null mode stands for a register value that has no name.
    struct {
        const char *mode;
        bool found;
        int binx, biny;
    } rows[] = {
        {"Binning2x4", true, 2, 4}, {"Binning4x2", true, 4, 2}, {"Binning1x4", true, 1, 4},
        {"Binning1x1", true, 1, 1}, {"Binning4x4", true, 4, 4},
        /* a factor of 8, and a row name in another letter case */
        {"Binning8x8", false, 0, 0}, {"binning2x2", false, 0, 0},
        /* a register value of no entry: the read yields no string */
        {nullptr, false, 0, 0},
    };
    // Grows by 8 before each read, from 208 in the first row to 264 in the eighth, so a region
    // parameter left over from the row before cannot pass for a refreshed one.
    int width = 200;
    for (const auto &r : rows) {
        // The trace needs a real string, so the row without a mode gets a text of its own.
        SCOPED_TRACE(r.mode ? r.mode : "no string");
        if (r.mode != nullptr)
            camSetString(d, "BinningMode", r.mode);
        else
            camWriteRegister(d, 0x4000, 99); /* BinningModeRegister */
        width += 8;
        camSetInt(d, "Width", width);
        // 7 and 9 are factors of no row. After a good read they must be gone, and after a failed
        // one they must still be there, which shows that a failure writes neither axis.
        setParam(d, ADBinXString, 7);
        setParam(d, ADBinYString, 9);
        // Drops the output of earlier rows, so that both the presence and the absence of a message
        // are judged for this read alone.
        cap.clear();
        asynStatus status = getGeometry(d);
        /* the region is refreshed either way */
        EXPECT_EQ(intOr(PORT, ADSizeXString), width);
        EXPECT_EQ(intOr(PORT, NDArraySizeXString), width);
        if (r.found) {
            EXPECT_EQ(status, asynSuccess);
            EXPECT_EQ(intOr(PORT, ADBinXString), r.binx);
            EXPECT_EQ(intOr(PORT, ADBinYString), r.biny);
            EXPECT_FALSE(cap.contains("Could not find a match for binning mode"));
        } else {
            EXPECT_EQ(status, asynError);
            EXPECT_EQ(intOr(PORT, ADBinXString), 7);
            EXPECT_EQ(intOr(PORT, ADBinYString), 9);
            // An unknown name and an unreadable mode are told apart in the message. The unknown
            // name is quoted exactly as the camera gave it, so the lower case of binning2x2 must
            // survive.
            const std::string message =
                r.mode ? std::string("gemloCamera:getBinning: Could not find a match for binning "
                                     "mode '") + r.mode + "'"
                       : std::string("gemloCamera:getBinning: Could not read binning mode\n");
            EXPECT_TRUE(cap.contains(message)) << cap.text();
        }
    }
}

TEST(Geometry, ReadsHorizontalAndVerticalBinning)
{
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-base.xml");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    // Columns are the two register values and the two parameters expected from them. A register of
    // 0 reads as a factor of 1, on each axis by itself: 0 and 3 give 1 and 3. A factor of 16
    // passes too, as this path has no list of modes to match.
    struct {
        guint32 h, v;
        int binx, biny;
    } rows[] = {{2, 4, 2, 4}, {0, 0, 1, 1}, {0, 3, 1, 3}, {16, 1, 16, 1}};
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.h << "x" << r.v);
        // Written by register address, so the driver's parameters know nothing of the change until
        // getGeometry reads it.
        camWriteRegister(d, ARV_FAKE_CAMERA_REGISTER_BINNING_HORIZONTAL, r.h);
        camWriteRegister(d, ARV_FAKE_CAMERA_REGISTER_BINNING_VERTICAL, r.v);
        EXPECT_EQ(getGeometry(d), asynSuccess);
        EXPECT_EQ(intOr(PORT, ADBinXString), r.binx);
        EXPECT_EQ(intOr(PORT, ADBinYString), r.biny);
    }
}

// The steps build on each other: each write sets one axis and takes the other from what the steps
// before left, so their order matters.
TEST(Geometry, WritesBinningModeThroughThePort)
{
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-features.xml");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);

    // One axis is written but the mode names both: BinX is still 1, so a BinY of 2 selects
    // Binning1x2.
    EXPECT_EQ(writeInt(PORT, ADBinYString, 2), asynSuccess) << cap.text();
    EXPECT_EQ(camString(d, "BinningMode"), "Binning1x2");

    /* 0 is taken as 1 */
    EXPECT_EQ(writeInt(PORT, ADBinXString, 0), asynSuccess) << cap.text();
    EXPECT_EQ(intOr(PORT, ADBinXString), 1);
    EXPECT_EQ(camString(d, "BinningMode"), "Binning1x2");

    /* 3 has no mode: nothing written, the parameter shows the camera's binning */
    cap.clear();
    EXPECT_EQ(writeInt(PORT, ADBinXString, 3), asynError);
    EXPECT_TRUE(cap.contains("gemloCamera:setBinning: Could not find a match for binning mode "
                             "binx: 3, biny: 2\n"))
        << cap.text();
    EXPECT_EQ(camString(d, "BinningMode"), "Binning1x2");
    // The refused 3 must not stay in the parameter. The read-back restores 1 from Binning1x2, and
    // the next write relies on it and on the BinY of 2.
    EXPECT_EQ(intOr(PORT, ADBinXString), 1);
    EXPECT_EQ(intOr(PORT, ADBinYString), 2);

    // A valid write after the refused one still works, and combines with the kept BinY of 2 to
    // give Binning4x2.
    EXPECT_EQ(writeInt(PORT, ADBinXString, 4), asynSuccess) << cap.text();
    EXPECT_EQ(camString(d, "BinningMode"), "Binning4x2");
}

TEST(Geometry, WritesHorizontalAndVerticalBinningUnchecked)
{
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-base.xml");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);

    // 3 was refused on the camera with named modes. Here each axis is a plain integer feature, so
    // the factor goes to the camera as it is and reads back the same.
    EXPECT_EQ(writeInt(PORT, ADBinXString, 3), asynSuccess) << cap.text();
    EXPECT_EQ(camInt(d, "BinningHorizontal"), 3);
    EXPECT_EQ(intOr(PORT, ADBinXString), 3);
    EXPECT_FALSE(cap.contains("setBinning"));

    EXPECT_EQ(writeInt(PORT, ADBinYString, 2), asynSuccess);
    EXPECT_EQ(camInt(d, "BinningVertical"), 2);
    // The camera holds 2 from the write before, so the 1 found next can only come from this write:
    // 0 is raised to 1 before it is sent, not just in the parameter.
    EXPECT_EQ(writeInt(PORT, ADBinYString, 0), asynSuccess);
    EXPECT_EQ(camInt(d, "BinningVertical"), 1);
    EXPECT_EQ(intOr(PORT, ADBinYString), 1);
}

/* Such a camera bins 1 x 1: its geometry reads and writes as any other's, nothing is written
   to it for binning, and a reset succeeds. */
TEST(Geometry, CameraWithoutBinning)
{
    // Must be set up before createDriver, which is given no fixture name here and has to find the
    // edited description when it connects.
    DerivedGenicam derived("fake-base.xml", kNoBinning);
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1) << cap.text();
    EXPECT_FALSE(cap.contains("Unable to get all camera")) << cap.text();
    EXPECT_EQ(intOr(PORT, ADBinXString), 1);
    EXPECT_EQ(intOr(PORT, ADBinYString), 1);
    // The features were renamed but their registers remain, so they can be set and checked by
    // address. With 1 in both, a stray write of the 2 requested below would show.
    camWriteRegister(d, ARV_FAKE_CAMERA_REGISTER_BINNING_HORIZONTAL, 1);
    camWriteRegister(d, ARV_FAKE_CAMERA_REGISTER_BINNING_VERTICAL, 1);

    cap.clear();
    EXPECT_EQ(writeInt(PORT, ADSizeXString, 320), asynSuccess) << cap.text();
    EXPECT_EQ(camInt(d, "Width"), 320);
    EXPECT_EQ(writeInt(PORT, NDDataTypeString, NDUInt16), asynSuccess) << cap.text();
    EXPECT_EQ(camInt(d, "PixelFormat"), ARV_PIXEL_FORMAT_MONO_16);
    // 1 is what the camera is taken to do, so this request agrees with the read-back and succeeds,
    // though there is no feature to write it to.
    EXPECT_EQ(writeInt(PORT, ADBinYString, 1), asynSuccess) << cap.text();
    /* a binning it cannot do is refused by the read-back */
    EXPECT_EQ(writeInt(PORT, ADBinXString, 2), asynError);
    EXPECT_EQ(intOr(PORT, ADBinXString), 1);
    EXPECT_EQ(camReadRegister(d, ARV_FAKE_CAMERA_REGISTER_BINNING_HORIZONTAL), 1u);
    EXPECT_EQ(camReadRegister(d, ARV_FAKE_CAMERA_REGISTER_BINNING_VERTICAL), 1u);
    EXPECT_EQ(getGeometry(d), asynSuccess);

    // The output of the refused binning is dropped here, so the check below concerns the reset
    // alone.
    cap.clear();
    EXPECT_EQ(writeInt(PORT, GemloResetString, 1), asynSuccess) << cap.text();
    EXPECT_FALSE(cap.contains("Unable to get all camera")) << cap.text();
    EXPECT_EQ(intOr(PORT, ADBinXString), 1);
}

/* A connection leaves the GigE camera in the format it was left in: nothing is written to a
   camera whose geometry reads. */
TEST(GeometryGigE, CameraWithoutBinningKeepsItsFormatAcrossConnections)
{
    GEMLO_SKIP_WITHOUT_GV();
    // Declared before gige, so it is destroyed after it: the description stays in place for as
    // long as the simulated camera that was given its path.
    DerivedGenicam derived("fake-base.xml", kNoBinning);
    gemlo_test::GvCameraOptions options;
    options.genicamFile = derived.path();
    GigEDriver gige;
    ConsoleCapture cap;
    // A fatal failure inside open would only return from open. The wrapper ends the test here
    // instead of letting it go on with a driver that may not exist.
    ASSERT_NO_FATAL_FAILURE(gige.open(PORT, options)) << cap.text();
    gemloCamera *d = gige.driver();

    /* the camera left in Mono16 by someone else */
    camSetInt(d, "PixelFormat", ARV_PIXEL_FORMAT_MONO_16);
    // The reset makes a new connection. The data type must then come from the camera, Mono16
    // giving NDUInt16, and the format must not be overwritten from the parameters.
    EXPECT_EQ(writeInt(PORT, GemloResetString, 1), asynSuccess) << cap.text();
    ASSERT_EQ(d->connectionValid.load(), 1) << cap.text();
    EXPECT_EQ(camInt(d, "PixelFormat"), ARV_PIXEL_FORMAT_MONO_16);
    EXPECT_EQ(intOr(PORT, NDDataTypeString), NDUInt16);
    EXPECT_EQ(intOr(PORT, ADBinXString), 1);
}

/* A read-only "PixelFormat": the unchanged format the geometry write sends is refused, which
   goes to the trace; the result follows the read-back, so a region that took succeeds and a
   format that did not fails. */
TEST(Geometry, ReadOnlyPixelFormat)
{
    // The edit keeps the link to the register and adds an imposed access mode after it, so the
    // format can still be read while a write to the feature is refused.
    DerivedGenicam derived("fake-base.xml",
                           {{"<pValue>PixelFormatRegister</pValue>",
                             "<pValue>PixelFormatRegister</pValue>"
                             "<ImposedAccessMode>RO</ImposedAccessMode>"}});
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1) << cap.text();
    const std::string refusal =
        "gemloCamera:setGeometry: [PixelFormat] Write error on read only feature\n";

    cap.clear();
    // Only the width is asked for, yet the refusal appears, because a geometry write sends the
    // pixel format along with the region. The read-back finds 320 and an unchanged format, so the
    // write counts as done.
    EXPECT_EQ(writeInt(PORT, ADSizeXString, 320), asynSuccess) << cap.text();
    EXPECT_EQ(camInt(d, "Width"), 320);
    EXPECT_EQ(intOr(PORT, ADSizeXString), 320);
    EXPECT_TRUE(cap.contains(refusal)) << cap.text();

    cap.clear();
    // Here the refused feature is the one asked for: the camera stays in Mono8, the read-back
    // finds NDUInt8 where NDUInt16 was wanted, and the write fails.
    EXPECT_EQ(writeInt(PORT, NDDataTypeString, NDUInt16), asynError);
    EXPECT_EQ(camInt(d, "PixelFormat"), ARV_PIXEL_FORMAT_MONO_8);
    EXPECT_EQ(intOr(PORT, NDDataTypeString), NDUInt8);
    EXPECT_TRUE(cap.contains(refusal)) << cap.text();
}

/* Bytes per array from the region and the camera's pixel format, 640 x 480. */
TEST(Geometry, ArraySizePerPixelFormat)
{
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-base.xml");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    camSetInt(d, "Width", 640);
    camSetInt(d, "Height", 480);

    // The size is width x height x bytes per pixel. RGB12Packed has three channels of two bytes
    // each, 307200 x 6 = 1843200 bytes. Mono14 is not in the driver's table, but its code says 16
    // bits per pixel, so 307200 x 2 = 614400. colorMode and dataType count only when inTable is
    // true.
    struct {
        const char *name;
        guint32 fmt;
        bool inTable;
        int colorMode, dataType, size;
    } rows[] = {
        {"Mono8", ARV_PIXEL_FORMAT_MONO_8, true, NDColorModeMono, NDUInt8, 640 * 480},
        {"Mono16", ARV_PIXEL_FORMAT_MONO_16, true, NDColorModeMono, NDUInt16, 640 * 480 * 2},
        {"RGB8Packed", ARV_PIXEL_FORMAT_RGB_8_PACKED, true, NDColorModeRGB1, NDUInt8,
         640 * 480 * 3},
        {"RGB12Packed", ARV_PIXEL_FORMAT_RGB_12_PACKED, true, NDColorModeRGB1, NDUInt16,
         640 * 480 * 6},
        {"BayerRG12", ARV_PIXEL_FORMAT_BAYER_RG_12, true, NDColorModeBayer, NDUInt16,
         640 * 480 * 2},
        /* no row: bits per pixel of the code / 8 */
        {"Mono14", ARV_PIXEL_FORMAT_MONO_14, false, 0, 0, 640 * 480 * 2},
        {"BGR8Packed", ARV_PIXEL_FORMAT_BGR_8_PACKED, false, 0, 0, 640 * 480 * 3},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        // Set through the register and not through the PixelFormat feature, so a row does not
        // depend on the feature offering that format.
        camWriteRegister(d, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, r.fmt);
        // No row expects YUV422 or Float64, so these planted values show whether the read replaced
        // the colour mode and data type or left them.
        setParam(d, NDColorModeString, NDColorModeYUV422);
        setParam(d, NDDataTypeString, NDFloat64);
        cap.clear();
        asynStatus status = getGeometry(d);
        EXPECT_EQ(intOr(PORT, NDArraySizeString), r.size);
        EXPECT_EQ(intOr(PORT, NDArraySizeXString), 640);
        EXPECT_EQ(intOr(PORT, NDArraySizeYString), 480);
        EXPECT_EQ(intOr(PORT, ADSizeXString), 640);
        EXPECT_EQ(intOr(PORT, ADSizeYString), 480);
        if (r.inTable) {
            EXPECT_EQ(status, asynSuccess);
            EXPECT_EQ(intOr(PORT, NDColorModeString), r.colorMode);
            EXPECT_EQ(intOr(PORT, NDDataTypeString), r.dataType);
        } else {
            // An unknown format fails the read and leaves colour mode and data type as they were,
            // but the sizes checked above are still right: buffers can be sized without a table
            // row.
            EXPECT_EQ(status, asynError);
            EXPECT_EQ(intOr(PORT, NDColorModeString), NDColorModeYUV422);
            EXPECT_EQ(intOr(PORT, NDDataTypeString), NDFloat64);
            EXPECT_TRUE(cap.contains("gemloCamera:lookupColorMode: Could not find a match for "
                                     "pixel format: " +
                                     std::to_string(static_cast<int>(r.fmt))))
                << cap.text();
        }
    }
}

/* A colour mode and data type written through the port: the format the camera offers is
   selected, or, when it offers none, nothing is written and the parameters show the camera. */
struct ColourCase {
    const char *name;
    const char *fixture;
    const char *firstParam; /* a write that must succeed first, or NULL */
    // Not used when firstParam is NULL.
    int firstValue;
    const char *param;
    int value;
    // Selects the expectations: true means that the whole geometry is written, false that the
    // camera is left untouched and the write fails.
    bool offered;
    guint32 cameraFormat; /* the camera's format afterwards */
};

// GoogleTest finds this overload by the argument's type and prints the case by its name in failure
// messages, not as raw bytes.
void PrintTo(const ColourCase &c, std::ostream *os) { *os << c.name; }

// Adds nothing to the base class; TEST_P needs a class name to attach the cases to.
class ColourWrite : public ::testing::TestWithParam<ColourCase> {};

TEST_P(ColourWrite, SelectsOfferedFormatOrWritesNothing)
{
    const ColourCase &c = GetParam();
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1", c.fixture);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    // The preparation has to succeed, as the case rests on it: asking for RGB1 means a 16-bit RGB
    // format only if the data type is already NDUInt16.
    if (c.firstParam != nullptr) {
        ASSERT_EQ(writeInt(PORT, c.firstParam, c.firstValue), asynSuccess) << cap.text();
    }

    /* A width changed behind the driver's back shows whether the region was written. */
    camSetInt(d, "Width", 320);
    cap.clear();
    asynStatus status = writeInt(PORT, c.param, c.value);

    // The driver's own lookup turns the expected format into the colour mode and data type to
    // check against, so the cases need to list only the format. The lock is held for the lookup
    // and released before the parameters are read.
    int colorMode = -1, dataType = -1, bayer = -1;
    {
        DriverLock lock(d);
        ASSERT_EQ(TA::lookupColorMode(d, static_cast<ArvPixelFormat>(c.cameraFormat), &colorMode,
                                      &dataType, &bayer),
                  asynSuccess);
    }
    EXPECT_EQ(camInt(d, "PixelFormat"), c.cameraFormat);
    EXPECT_EQ(intOr(PORT, NDColorModeString), colorMode);
    EXPECT_EQ(intOr(PORT, NDDataTypeString), dataType);
    if (c.offered) {
        EXPECT_EQ(status, asynSuccess) << cap.text();
        // The parameter still held the starting width of 512 when the camera was set to 320
        // directly. A geometry write sends the parameter's width too, so 512 in the camera proves
        // that the write took place.
        EXPECT_EQ(camInt(d, "Width"), 512);
        EXPECT_EQ(intOr(PORT, ADSizeXString), 512);
    } else {
        EXPECT_EQ(status, asynError);
        EXPECT_EQ(camInt(d, "Width"), 320) << "nothing may be written to the camera";
        // The read-back after the refusal brings the camera's 320 into the parameter, which held
        // 512 until then.
        EXPECT_EQ(intOr(PORT, ADSizeXString), 320);
        EXPECT_TRUE(cap.contains("gemloCamera:lookupPixelFormat: Could not find a match for "
                                 "colorMode: "))
            << cap.text();
    }
}

// Mono16 and Mono12 are both NDUInt16 data, so a camera without Mono16 can satisfy the same
// request with Mono12. The RGB16 case first moves the camera to Mono16, which is therefore the
// format it must keep. The names become part of the test names, so they must be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Geometry, ColourWrite,
    ::testing::Values(
        ColourCase{"Mono16", "fake-base.xml", nullptr, 0, NDDataTypeString, NDUInt16, true,
                   ARV_PIXEL_FORMAT_MONO_16},
        ColourCase{"Mono16NotAvailableGivesMono12", "fake-features.xml", nullptr, 0,
                   NDDataTypeString, NDUInt16, true, ARV_PIXEL_FORMAT_MONO_12},
        ColourCase{"Mono12OnlyCamera", "fake-gain-channels.xml", nullptr, 0, NDDataTypeString,
                   NDUInt16, true, ARV_PIXEL_FORMAT_MONO_12},
        ColourCase{"BayerSelectsBayerRG8", "fake-base.xml", nullptr, 0, NDColorModeString,
                   NDColorModeBayer, true, ARV_PIXEL_FORMAT_BAYER_RG_8},
        ColourCase{"RGB8", "fake-base.xml", nullptr, 0, NDColorModeString, NDColorModeRGB1, true,
                   ARV_PIXEL_FORMAT_RGB_8_PACKED},
        ColourCase{"BayerOnBayerGR8OnlyCamera", "fake-bayer-gr8.xml", nullptr, 0,
                   NDColorModeString, NDColorModeBayer, false, ARV_PIXEL_FORMAT_MONO_8},
        ColourCase{"RGB8OnMonoOnlyCamera", "fake-gain-channels.xml", nullptr, 0,
                   NDColorModeString, NDColorModeRGB1, false, ARV_PIXEL_FORMAT_MONO_8},
        ColourCase{"RGB16NotOffered", "fake-base.xml", NDDataTypeString, NDUInt16,
                   NDColorModeString, NDColorModeRGB1, false, ARV_PIXEL_FORMAT_MONO_16}),
    [](const ::testing::TestParamInfo<ColourCase> &info) { return info.param.name; });

/* The camera takes widths in steps of 16 only. */
TEST(Geometry, CameraAdjustsWidth)
{
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, "Fake_1", "fake-int-controls.xml");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    d->setTraceMask(ASYN_TRACE_ERROR | ASYN_TRACEIO_DRIVER);

    // 650 is not a multiple of 16, and the camera settles on 640 = 40 x 16. The read-back differs
    // from the request, so the write reports an error, but the parameters and the array size
    // follow the camera: 640 x 512 bytes in Mono8.
    EXPECT_EQ(writeInt(PORT, ADSizeXString, 650), asynError);
    EXPECT_EQ(camInt(d, "Width"), 640);
    EXPECT_EQ(intOr(PORT, ADSizeXString), 640);
    EXPECT_EQ(intOr(PORT, NDArraySizeXString), 640);
    EXPECT_EQ(intOr(PORT, NDArraySizeString), 640 * 512);
    // Status 3 is asynError. The parameter's index is looked up because it is assigned at run time
    // and would shift if parameters were added before it.
    const std::string errorLine = "gemloCamera:writeInt32 error, status=3 function=" +
                                  std::to_string(paramIndex(d, ADSizeXString)) +
                                  " SIZE_X, value=650\n";
    EXPECT_TRUE(cap.contains(errorLine)) << cap.text();

    cap.clear();
    // 656 = 41 x 16 is a width the camera takes unchanged, so the same write now succeeds.
    EXPECT_EQ(writeInt(PORT, ADSizeXString, 656), asynSuccess) << cap.text();
    EXPECT_EQ(camInt(d, "Width"), 656);
    EXPECT_EQ(intOr(PORT, ADSizeXString), 656);
}

/* A region change during acquisition restarts the stream; when the pool has no room for the
   larger buffers the acquisition has ended, and Acquire must say so. */
TEST(Geometry, RestartRefusedDuringAcquisitionEndsAcquire)
{
    // One small frame is 65536 bytes and the pool may hold 25 of them, 1638400 bytes. The stream's
    // 20 buffers fit at 256 x 256 (1310720 bytes), but not at 512 x 256, where 20 x 131072 =
    // 2621440.
    const size_t small = 256 * 256; /* Mono8 */
    gemloCamera *d = createDriver(PORT, "Fake_1", nullptr, 0, 25 * small);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    announceIocRunning();
    // The region is made small before the start, as the first acquisition must fit in the pool for
    // the later change to be what fails.
    ASSERT_EQ(writeInt(PORT, ADSizeXString, 256), asynSuccess);
    ASSERT_EQ(writeInt(PORT, ADSizeYString, 256), asynSuccess);
    ASSERT_EQ(writeInt(PORT, ADImageModeString, ADImageContinuous), asynSuccess);
    ASSERT_EQ(writeInt(PORT, ADAcquireString, 1), asynSuccess);
    ASSERT_EQ(intOr(PORT, ADStatusString), ADStatusAcquire);
    PublishedParams published(d);

    ConsoleCapture console;
    // A client of its own gives access to the asynUser, whose errorMessage carries the reason back
    // to the caller. It is emptied first, so the text compared below must come from this write.
    asynInt32Client sizeX(PORT, 0, ADSizeXString);
    sizeX.user()->errorMessage[0] = '\0';
    EXPECT_EQ(sizeX.write(512), asynError);
    EXPECT_STREQ(sizeX.user()->errorMessage,
                 "acquisition ended, not restarted after the change: the array pool has no room "
                 "for 20 buffers of 131072 bytes (maxBuffers, maxMemory)");
    EXPECT_TRUE(console.contains("gemloCamera:start: allocBuffer returned error\n"))
        << console.text();
    // The write fails although the region was applied: the error is about the restart, not the
    // width, so the parameter must show 512 and not go back to 256.
    EXPECT_EQ(intOr(PORT, ADSizeXString), 512) << "the camera took the region";
    EXPECT_EQ(intOr(PORT, ADStatusString), ADStatusIdle);
    EXPECT_EQ(intOr(PORT, ADAcquireString), 0);
    // The parameter library was checked above; this checks what was sent out through callbacks.
    // Without them a client would go on showing a running acquisition after it had ended.
    EXPECT_EQ(published.last(ADAcquireString, 1), 0.0);
    EXPECT_EQ(published.last(ADStatusString, ADStatusAcquire), ADStatusIdle);
}

/* NumImages below 1 in a multiple acquisition would end it at its first frame with no array:
   refused, and a multiple acquisition then takes the number it has. */
TEST(Acquisition, MultipleTakesItsNumberAfterARefusedZero)
{
    gemloCamera *d = createDriver(PORT, "Fake_1");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    announceIocRunning();
    // Created before the acquisition starts, so that no array is missed in the exact count at the
    // end.
    ArrayCollector arrays(d);
    ASSERT_EQ(writeInt(PORT, ADImageModeString, ADImageMultiple), asynSuccess);
    ASSERT_EQ(writeInt(PORT, ADNumImagesString, 3), asynSuccess);
    EXPECT_EQ(writeInt(PORT, ADNumImagesString, 0), asynError);
    // The refused 0 must leave the 3 in place, since the acquisition below takes its number from
    // this parameter.
    EXPECT_EQ(intOr(PORT, ADNumImagesString), 3);
    ASSERT_EQ(writeInt(PORT, ADAcquireString, 1), asynSuccess);
    // Acquire going back to 0 by itself marks the end of the multiple acquisition; nothing here
    // stops it. The limit of 30 seconds turns an acquisition that never ends into a failure.
    ASSERT_TRUE(waitFor([] { return intOr(PORT, ADAcquireString) == 0; }, 30.0));
    EXPECT_EQ(arrays.count(), 3u);
}
