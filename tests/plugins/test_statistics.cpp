// Statistics of the camera's own frames, for each pixel format the driver supports on Fake_1,
// against a straightforward computation over the same array.
#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <vector>

#include "NDPluginStats.h"
#include "cameraPlugins.h"
#include "pluginTestSupport.h"
#include "statsReference.h"

using namespace plugintest;
using drvtest::ArrayCollector;

namespace {

// The fixture has no state of its own; it only carries the pixel format, so each format runs as a
// separate test with its own camera and plugin.
class EveryPixelFormat : public ::testing::TestWithParam<PixelFormat> {};

TEST_P(EveryPixelFormat, StatisticsMatchAReferenceOverTheSameFrame)
{
    const PixelFormat &f = GetParam();
    const int width = 40, height = 30;
    gemloCamera *d = startCamera(width, height, f);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(NDStatsConfigure("STATS1", 5, 0, kCamera, 0, 0, 0, 0, 0, 1), asynSuccess);
    // The limits are fractions of the type's top value, so one set serves both depths. For 8 bits
    // they are 127.5, 26.4435 and 229.8315. None is a whole number, so no sample lies exactly on a
    // limit and the result does not hang on < against <=.
    const double full = f.dataType == NDUInt16 ? 65535 : 255;
    const double threshold = full / 2, histMin = full * 0.1037, histMax = full * 0.9013;
    const int histSize = 64, bgdWidth = 3;
    ASSERT_EQ(writeInt("STATS1", "COMPUTE_CENTROID", 1), asynSuccess);
    ASSERT_EQ(writeInt("STATS1", "COMPUTE_HISTOGRAM", 1), asynSuccess);
    // The settings go in before the callbacks are enabled, so even the first frame is computed
    // with the values the reference gets.
    writeInt("STATS1", "BGD_WIDTH", bgdWidth);
    writeInt("STATS1", "HIST_SIZE", histSize);
    writeFloat("STATS1", "CENTROID_THRESHOLD", threshold);
    writeFloat("STATS1", "HIST_MIN", histMin);
    writeFloat("STATS1", "HIST_MAX", histMax);
    ASSERT_EQ(writeInt("STATS1", "ENABLE_CALLBACKS", 1), asynSuccess);

    ArrayCollector camera(d, true);
    // The plugin passes each array on once its statistics are set.
    ArrayCollector done(dynamic_cast<asynNDArrayDriver *>(findAsynPortDriver("STATS1")));
    drvtest::announceIocRunning();
    ASSERT_TRUE(acquire(ADImageSingle));
    // A frame beyond the first may have been on its way on a busy machine: the plugin's last
    // array is the camera's last one.
    ASSERT_TRUE(waitFor([&] { return camera.count() > 0 && done.count() == camera.count(); }, 30))
        << done.count() << " arrays; camera " << camera.count();

    // Taken only after the counts agree, so that this frame and the plugin's current results
    // belong to the same array.
    const drvtest::ArraySnapshot frame = camera.last();
    const size_t n = static_cast<size_t>(width * height * f.samples);
    // A double holds every 8-bit and 16-bit value exactly, so the widening adds no error to the
    // comparison.
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = f.dataType == NDUInt16 ? static_cast<const epicsUInt16 *>(frame.pData)[i]
                                      : static_cast<const epicsUInt8 *>(frame.pData)[i];
    Reference r = statsReference(v, static_cast<size_t>(f.samples), width, height, false,
                                 bgdWidth, threshold, histSize, histMin, histMax, 0, 0);
    // A flat frame would have a sigma of 0, and the purely relative tolerance used for sigma below
    // would shrink to 0 with it.
    ASSERT_GT(r.max, r.min) << "a frame with something in it";

    // The tolerance is relative for values above 1 and absolute below: 1e-7 for a wanted 100, but
    // 1e-9 for a wanted 0, such as a minimum in column 0, where a relative one would allow no
    // difference.
    auto near = [](double got, double want, const char *what) {
        EXPECT_NEAR(got, want, 1e-9 * std::max(1.0, fabs(want))) << what;
    };
    near(readFloat("STATS1", "MIN_VALUE"), r.min, "min");
    near(readFloat("STATS1", "MAX_VALUE"), r.max, "max");
    near(readFloat("STATS1", "MEAN_VALUE"), r.mean, "mean");
    EXPECT_NEAR(readFloat("STATS1", "SIGMA_VALUE"), r.sigma, 1e-6 * r.sigma);
    near(readFloat("STATS1", "TOTAL"), r.total, "total");
    near(readFloat("STATS1", "NET"), r.net, "net");
    near(readFloat("STATS1", "MIN_X"), r.minX, "min x");
    near(readFloat("STATS1", "MIN_Y"), r.minY, "min y");
    near(readFloat("STATS1", "MAX_X"), r.maxX, "max x");
    near(readFloat("STATS1", "MAX_Y"), r.maxY, "max y");
    // Centroids are compared for the formats with one sample a pixel. The total must be above 0
    // first: a centroid is a division by it, and with no pixel over the threshold there would be
    // nothing to compare.
    if (f.colorMode != NDColorModeRGB1) {
        EXPECT_GT(r.m00, 0);
        near(readFloat("STATS1", "CENTROID_TOTAL"), r.m00, "centroid total");
        near(readFloat("STATS1", "CENTROIDX_VALUE"), r.cx, "centroid x");
        near(readFloat("STATS1", "CENTROIDY_VALUE"), r.cy, "centroid y");
        near(readFloat("STATS1", "SIGMAX_VALUE"), r.sx, "sigma x");
        near(readFloat("STATS1", "SIGMAY_VALUE"), r.sy, "sigma y");
        near(readFloat("STATS1", "SIGMAXY_VALUE"), r.sxy, "sigma xy");
    }
    asynFloat64ArrayClient histogram("STATS1", 0, "HIST_ARRAY");
    std::vector<double> h(histSize);
    size_t nIn = 0;
    // The buffer has exactly histSize elements, and nIn tells how many were filled, so a short
    // histogram is caught before the comparison.
    ASSERT_EQ(histogram.read(h.data(), h.size(), &nIn), asynSuccess);
    ASSERT_EQ(nIn, static_cast<size_t>(histSize));
    // Bins hold whole counts, which doubles represent exactly, so plain equality is enough here.
    EXPECT_EQ(h, r.histogram);
    EXPECT_EQ(readInt("STATS1", "HIST_BELOW"), static_cast<int>(r.below));
    EXPECT_EQ(readInt("STATS1", "HIST_ABOVE"), static_cast<int>(r.above));
    EXPECT_EQ(readInt("STATS1", "COLOR_MODE"), f.colorMode);
    EXPECT_EQ(readInt("STATS1", "DATA_TYPE"), f.dataType);
}

INSTANTIATE_TEST_SUITE_P(Statistics, EveryPixelFormat, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<PixelFormat> &info) {
                             // The format's name becomes part of the test's name, so it must be
                             // unique and hold only characters that GoogleTest accepts there.
                             return info.param.name;
                         });

} // namespace
