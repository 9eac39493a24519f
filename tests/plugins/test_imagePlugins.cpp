// The image plugins behind the real driver: a region of the camera's frames, binned and
// mirrored, with statistics on it against a reference over the same region of the same frame;
// a chain of every image plugin; their configure commands and records as a start-up script
// loads them.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NDPluginColorConvert.h"
#include "NDPluginOverlay.h"
#include "NDPluginProcess.h"
#include "NDPluginROI.h"
#include "NDPluginStats.h"
#include "NDPluginTransform.h"
#include "cameraPlugins.h"
#include "dbAccess.h"
#include "epicsExport.h"
#include "iocsh.h"
#include "pluginTestSupport.h"
#include "statsReference.h"

using namespace plugintest;
using drvtest::ArrayCollector;
using drvtest::ConsoleCapture;

namespace {

// The trailing slash lets a template's name be appended as it stands when the records are loaded.
const std::string db = std::string(GEMLO_SOURCE_ROOT) + "/framework/ADCore/Db/";

// Widens the first n pixels to double, so that one reference serves each mono format. Anything but
// NDUInt16 is read as unsigned 8-bit, so a frame of another type must not be passed here. n may
// not exceed the pixels in the frame, since nothing checks it.
std::vector<double> framePixels(const drvtest::ArraySnapshot &frame, size_t n, int dataType)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = dataType == NDUInt16 ? static_cast<const epicsUInt16 *>(frame.pData)[i]
                                    : static_cast<const epicsUInt8 *>(frame.pData)[i];
    return v;
}

/* The region of a w-wide Mono image: from (x0, y0), sx x sy input pixels in bins of bx x by,
   X mirrored; sums as doubles (the output type is wide enough). */
std::vector<double> region(const std::vector<double> &v, size_t w, size_t x0, size_t y0,
                           size_t sx, size_t sy, size_t bx, size_t by, bool mirrorX)
{
    // Integer division drops a bin that is not full. 21 columns in bins of 2 give 10, and 17 rows
    // in bins of 3 give 5, so 20 columns and 15 rows are read.
    const size_t ox = sx / bx, oy = sy / by;
    std::vector<double> out;
    for (size_t j = 0; j < oy; ++j)
        for (size_t i = 0; i < ox; ++i) {
            // Mirroring reverses the order of the bins, not of the raw columns, so the leftover
            // column stays at the far end of the input. With ox = 10, output 0 takes bin 9, which
            // from x0 = 5 is columns 23 and 24.
            const size_t bin = mirrorX ? ox - 1 - i : i;
            double sum = 0;
            // Pixels lie row after row, X fastest. For a width of 40 and y0 = 4, the first
            // mirrored bin starts at index 23 + 40 * 4 = 183.
            for (size_t b = 0; b < by; ++b)
                for (size_t a = 0; a < bx; ++a) sum += v[(x0 + bin * bx + a) + w * (y0 + j * by + b)];
            out.push_back(sum);
        }
    return out;
}

class RegionOfEveryMonoFormat : public ::testing::TestWithParam<PixelFormat> {};

// Checks two plugins in series against one camera frame. The expected region is worked out from
// the camera's own pixels, and the expected statistics from that region, so neither expectation
// depends on what a plugin put out.
TEST_P(RegionOfEveryMonoFormat, StatisticsOfTheRegionMatchAReferenceOverTheSameFrame)
{
    const PixelFormat &f = GetParam();
    const int width = 40, height = 30;
    gemloCamera *d = startCamera(width, height, f);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(NDROIConfigure("ROI1", 5, 0, kCamera, 0, 0, 0, 0, 0, 1), asynSuccess);
    ASSERT_EQ(NDStatsConfigure("STATS1", 5, 0, "ROI1", 0, 0, 0, 0, 0, 1), asynSuccess);
    // x 5 .. 25 in bins of 2 (the 21st column left out), y 4 .. 20 in bins of 3 (the 17th row
    // left out), mirrored in X, summed in Int32.
    const struct {
        // The region is set before the last two entries turn the plugin on, and the loop below
        // keeps that order. Int32 is needed for the sums: a bin adds 2 x 3 = 6 pixels, and six
        // 16-bit ones can reach 393210, too much for UInt16.
        const char *drvInfo;
        int value;
    } settings[] = {{"DIM0_MIN", 5},  {"DIM0_SIZE", 21}, {"DIM0_BIN", 2},         {"DIM0_REVERSE", 1},
                    {"DIM1_MIN", 4},  {"DIM1_SIZE", 17}, {"DIM1_BIN", 3},         {"ROI_DATA_TYPE", NDInt32},
                    {"ENABLE_CALLBACKS", 1}, {"ARRAY_CALLBACKS", 1}};
    for (const auto &s : settings) ASSERT_EQ(writeInt("ROI1", s.drvInfo, s.value), asynSuccess) << s.drvInfo;
    ASSERT_EQ(writeInt("STATS1", "ENABLE_CALLBACKS", 1), asynSuccess);

    // The collectors listen before the acquisition starts, so no frame passes unseen. Pixels are
    // read from the first two; the third is only counted, to tell when the statistics have caught
    // up with the camera.
    ArrayCollector camera(d, true);
    ArrayCollector cut(dynamic_cast<asynNDArrayDriver *>(findAsynPortDriver("ROI1")), true);
    ArrayCollector done(dynamic_cast<asynNDArrayDriver *>(findAsynPortDriver("STATS1")));
    drvtest::announceIocRunning();
    ASSERT_TRUE(acquire(ADImageSingle));
    // The plugins' last array is the camera's last one.
    ASSERT_TRUE(waitFor([&] { return camera.count() > 0 && done.count() == camera.count(); }, 30))
        << done.count() << " arrays; camera " << camera.count();

    const std::vector<double> v = framePixels(camera.last(), width * height, f.dataType);
    const std::vector<double> want = region(v, width, 5, 4, 21, 17, 2, 3, true);
    ASSERT_EQ(want.size(), 10u * 5u);

    const drvtest::ArraySnapshot roi = cut.last();
    EXPECT_EQ(roi.dataType, NDInt32);
    ASSERT_EQ(roi.ndims, 2);
    EXPECT_EQ(roi.dims[0].size, 10u);
    EXPECT_EQ(roi.dims[1].size, 5u);
    // The offset counts input pixels of the source image, not bins, and stays 5 although X is
    // mirrored.
    EXPECT_EQ(roi.dims[0].offset, 5u);
    EXPECT_EQ(roi.dims[1].binning, 3);
    EXPECT_EQ(roi.dims[0].reverse, 1);
    std::vector<double> got(want.size());
    for (size_t i = 0; i < got.size(); ++i) got[i] = static_cast<const epicsInt32 *>(roi.pData)[i];
    EXPECT_EQ(got, want);

    Reference r = statsReference(want, 1, 10, 5, false, 1, 0, 16, 0, 1, 0, 0);
    // In a flat region the minimum and maximum would be equal and sigma zero, and the comparisons
    // below would prove little.
    ASSERT_GT(r.max, r.min) << "a region with something in it";
    EXPECT_DOUBLE_EQ(readFloat("STATS1", "MIN_VALUE"), r.min);
    EXPECT_DOUBLE_EQ(readFloat("STATS1", "MAX_VALUE"), r.max);
    EXPECT_DOUBLE_EQ(readFloat("STATS1", "TOTAL"), r.total);
    // Minimum, maximum and total are whole numbers that a double holds exactly. Mean and sigma
    // come from divisions and a root, where the order of the sums may change the last digits, so
    // they get a relative tolerance.
    EXPECT_NEAR(readFloat("STATS1", "MEAN_VALUE"), r.mean, 1e-9 * fabs(r.mean));
    EXPECT_NEAR(readFloat("STATS1", "SIGMA_VALUE"), r.sigma, 1e-6 * r.sigma);
    EXPECT_DOUBLE_EQ(readFloat("STATS1", "MAX_X"), r.maxX);
    EXPECT_DOUBLE_EQ(readFloat("STATS1", "MAX_Y"), r.maxY);
    EXPECT_EQ(readInt("ROI1", "DROPPED_ARRAYS"), 0);
    // 10 rather than 40 shows that STATS1 worked on the region and not on the camera's full width.
    EXPECT_EQ(readInt("STATS1", "ARRAY_SIZE_X"), 10);
}

// Only formats with one value per pixel fit framePixels and region; kFormats[2] is RGB8 and is
// left to the chain below.
INSTANTIATE_TEST_SUITE_P(ImagePlugins, RegionOfEveryMonoFormat,
                         ::testing::Values(kFormats[0], kFormats[1]),
                         [](const ::testing::TestParamInfo<PixelFormat> &info) {
                             // This becomes part of the test's name, so it has to be unique and
                             // made of characters googletest accepts there.
                             return info.param.name;
                         });

TEST(ImagePlugins, EveryPluginInOneChainDuringAcquisitionDropsNothing)
{
    // Must stay at or below the queue size of 50 in the commands: then even a plugin that gets no
    // time during the acquisition has room for every frame.
    const int frames = 40;
    gemloCamera *d = startCamera(64, 48, kFormats[2] /* RGB8 */, 0.02);
    ASSERT_NE(d, nullptr);
    // The start-up script's commands, through the shell.
    registrarCallAll();
    ConsoleCapture console;
    // Each command names the port made by the one before it as its source, which makes the list
    // the path of a frame from CAM1 to OVER1.
    const char *commands[] = {
        "NDColorConvertConfigure(CC1, 50, 0, CAM1, 0, 0, 0, 0, 0, 1)",
        "NDTransformConfigure(TRANS1, 50, 0, CC1, 0, 0, 0, 0, 0, 2)",
        "NDROIConfigure(ROI1, 50, 0, TRANS1, 0, 0, 0, 0, 0, 2)",
        "NDProcessConfigure(PROC1, 50, 0, ROI1, 0, 0, 0, 0, 0)",
        "NDOverlayConfigure(OVER1, 50, 0, PROC1, 0, 4, 0, 0, 0, 0, 1)",
    };
    for (const char *c : commands) ASSERT_EQ(iocshCmd(c), 0) << c;
    EXPECT_EQ(console.count("not found"), 0u) << console.text();
    // Mono, turned, cut, averaged, drawn on.
    writeInt("CC1", "COLOR_MODE_OUT", NDColorModeMono);
    writeInt("TRANS1", "TRANSFORM_TYPE", 1);
    // The turn has already exchanged the sides, so this cuts the 48 columns that were the camera's
    // rows; the 64 rows are left alone.
    writeInt("ROI1", "DIM0_SIZE", 32);
    writeInt("PROC1", "FILTER_TYPE", 1);
    writeInt("PROC1", "NUM_FILTER", 4);
    writeInt("PROC1", "ENABLE_FILTER", 1);
    // Overlays are told apart by asyn address, counted from 0, so this switches on the second of
    // the four.
    asynInt32Client use("OVER1", 1, "USE");
    ASSERT_EQ(use.write(1), asynSuccess);
    // Each link needs both settings: one to take arrays in, the other to hand its own on. The last
    // plugin needs the second as well, for the collector.
    for (const char *p : {"CC1", "TRANS1", "ROI1", "PROC1", "OVER1"}) {
        ASSERT_EQ(writeInt(p, "ARRAY_CALLBACKS", 1), asynSuccess);
        ASSERT_EQ(writeInt(p, "ENABLE_CALLBACKS", 1), asynSuccess);
    }
    ArrayCollector last(dynamic_cast<asynNDArrayDriver *>(findAsynPortDriver("OVER1")), true);
    drvtest::announceIocRunning();
    ASSERT_TRUE(acquire(ADImageMultiple, frames, 120));
    // A frame that comes out of OVER1 has been through every plugin before it, so the counters can
    // be read below without further waits.
    ASSERT_TRUE(waitFor([&] { return last.count() == static_cast<size_t>(frames); }, 60))
        << last.count();
    for (const char *p : {"CC1", "TRANS1", "ROI1", "PROC1", "OVER1"}) {
        EXPECT_EQ(readInt(p, "ARRAY_COUNTER"), frames) << p;
        EXPECT_EQ(readInt(p, "DROPPED_ARRAYS"), 0) << p;
    }
    const drvtest::ArraySnapshot out = last.last();
    ASSERT_EQ(out.ndims, 2);
    EXPECT_EQ(out.dims[0].size, 32u) << "48 high turned to 48 wide, then cut";
    EXPECT_EQ(out.dims[1].size, 64u);
    EXPECT_EQ(out.dataType, NDUInt8);
    // The count of averaged frames stops at NUM_FILTER, although 40 frames went through.
    EXPECT_EQ(readInt("PROC1", "NUM_FILTERED"), 4);
    EXPECT_EQ(readInt("OVER1", "MAX_SIZE_X"), 32);
    EXPECT_TRUE(waitFor([&] { return d->pNDArrayPool->getNumInUse() == 0; }, 30))
        << "every camera array back in its pool";
}

TEST(ImagePlugins, TheRecordsLoadAndReachTheirPorts)
{
    // No camera is started here: the test follows values between records and plugin parameters,
    // without arrays. The ports come first because the records name them in PORT.
    ASSERT_EQ(NDROIConfigure("ROI1", 5, 0, "NONE", 0, 0, 0, 0, 0, 1), asynSuccess);
    ASSERT_EQ(NDProcessConfigure("PROC1", 5, 0, "NONE", 0, 0, 0, 0, 0), asynSuccess);
    ASSERT_EQ(NDTransformConfigure("TRANS1", 5, 0, "NONE", 0, 0, 0, 0, 0, 1), asynSuccess);
    ASSERT_EQ(NDColorConvertConfigure("CC1", 5, 0, "NONE", 0, 0, 0, 0, 0, 1), asynSuccess);
    ASSERT_EQ(NDOverlayConfigure("OVER1", 5, 0, "NONE", 0, 2, 0, 0, 0, 0, 1), asynSuccess);
    const struct {
        const char *port, *r, *templates[2];
    } plugins[] = {
        {"ROI1", "ROI1:", {"NDROI.template", nullptr}},
        {"PROC1", "Proc1:", {"NDProcess.template", nullptr}},
        {"TRANS1", "Trans1:", {"NDTransform.template", nullptr}},
        {"CC1", "CC1:", {"NDColorConvert.template", nullptr}},
        {"OVER1", "Over1:", {"NDOverlay.template", nullptr}},
    };
    ConsoleCapture console;
    for (const auto &p : plugins) {
        const std::string m = std::string("P=T:,R=") + p.r + ",PORT=" + p.port + ",NDARRAY_PORT=CAM1";
        for (const char *t : {"NDArrayBase.template", "NDPluginBase.template", p.templates[0]})
            ASSERT_EQ(dbLoadRecords((db + t).c_str(), m.c_str()), 0) << t << console.text();
    }
    // Record names count overlays from 1 and asyn addresses from 0. So k = 1 gives the records
    // T:Over1:2: at address 1 with the name Box1, which is what the reads at address 1 below
    // expect.
    for (int k = 0; k < 2; ++k) {
        const std::string m = "P=T:,R=Over1:" + std::to_string(k + 1) + ":,PORT=OVER1,ADDR=" +
                              std::to_string(k) + ",NAME=Box" + std::to_string(k) + ",SHAPE=2,O=Over1:";
        ASSERT_EQ(dbLoadRecords((db + "NDOverlayN.template").c_str(), m.c_str()), 0) << console.text();
    }
    drvtest::announceIocRunning();
    // Starting values through PINI and the menus' raw values.
    EXPECT_EQ(readInt("ROI1", "ROI_DATA_TYPE"), -1);
    EXPECT_EQ(readInt("ROI1", "DIM1_SIZE"), 1000000);
    EXPECT_DOUBLE_EQ(readFloat("PROC1", "SCALE_FLAT_FIELD"), 255);
    // Overlay parameters exist once per address, so a client for address 1 is used instead of the
    // readInt helper, which takes only a port.
    asynInt32Client shape("OVER1", 1, "OVERLAY_SHAPE");
    epicsInt32 value = -1;
    ASSERT_EQ(shape.read(&value), asynSuccess);
    EXPECT_EQ(value, NDOverlayEllipse) << "menu index 2 is the ellipse";
    asynOctetClient name("OVER1", 1, "NAME");
    std::string text;
    ASSERT_EQ(name.read(text), asynSuccess);
    EXPECT_EQ(text, "Box1");

    // Writes from the records.
    ASSERT_EQ(dbpf("T:Proc1:NumFilter", "5"), 0);
    ASSERT_EQ(dbpf("T:Proc1:FilterType", "Average"), 0);
    // The filter's seq records write its coefficients from a callback thread.
    EXPECT_TRUE(waitFor([] { return readFloat("PROC1", "FILTER_OC3") == 0.2; }, 30))
        << "the named filter's coefficients: " << readFloat("PROC1", "FILTER_OC3");
    // Writing the menu's text checks that each choice carries the raw number the plugin expects.
    ASSERT_EQ(dbpf("T:Trans1:Type", "Rot270Mirror"), 0);
    EXPECT_EQ(readInt("TRANS1", "TRANSFORM_TYPE"), 7);
    ASSERT_EQ(dbpf("T:CC1:ColorModeOut", "RGB2"), 0);
    EXPECT_EQ(readInt("CC1", "COLOR_MODE_OUT"), NDColorModeRGB2);
    // This choice has a negative raw value, which must reach the parameter as -1.
    ASSERT_EQ(dbpf("T:ROI1:DataTypeOut", "Automatic"), 0);
    EXPECT_EQ(readInt("ROI1", "ROI_DATA_TYPE"), -1);
    ASSERT_EQ(dbpf("T:ROI1:DataTypeOut", "Float32"), 0);
    EXPECT_EQ(readInt("ROI1", "ROI_DATA_TYPE"), NDFloat32);
    // The position is derived from centre and size: 50 - 10 / 2 = 45, the value read back below.
    ASSERT_EQ(dbpf("T:Over1:2:CenterX", "50"), 0);
    ASSERT_EQ(dbpf("T:Over1:2:SizeX", "10"), 0);
    char got[64] = "";
    dbCallbackFlush(); // the read-back record processes on the callback thread
    ASSERT_EQ(dbGetValueString("T:Over1:2:PositionX_RBV", got, sizeof got), 0);
    EXPECT_STREQ(got, "45");
    // The capture began before the first template was loaded, so this covers every load above.
    EXPECT_EQ(console.count("dbLoadRecords:"), 0u) << console.text();
}

} // namespace
