// NDPluginStats against a straightforward reference computed over the same array, for every
// data type and for 1-D, 2-D and RGB1 arrays; the switches and the edge cases of each group.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "NDPluginStats.h"
#include "asynTestSupport.h"
#include "pluginTestSupport.h"
#include "statsReference.h"

using namespace plugintest;

namespace {

/* ---- arrays ---- */

enum class Shape { Line, Image, RGB1 };

// Dimensions of a test array, the fastest first. Entries past ndims are 0 and are not read.
struct Layout {
    int ndims;
    size_t dims[3];
};

// The sizes differ from axis to axis, so a swap of width and height changes the results. An RGB1
// pixel is spread over dims[0], which makes its width dims[1].
Layout layoutOf(Shape shape)
{
    switch (shape) {
    case Shape::Line: return {1, {61, 0, 0}};
    case Shape::Image: return {2, {37, 23, 0}};
    case Shape::RGB1: return {3, {3, 13, 9}};
    }
    // Reached only by a value that is none of the enumerators.
    return {0, {0, 0, 0}};
}

/* Element i as a double: a spot on a sloped floor, with noise, in the type's range (signed
   types go negative, floats get fractions). Deterministic. */
double valueAt(size_t i, size_t X, NDDataType_t type)
{
    // Unsigned arithmetic wraps by definition, so this scrambling gives the same noise on each
    // platform, and none of it depends on a random generator.
    uint32_t h = static_cast<uint32_t>(i) * 2654435761u;
    h ^= h >> 13;
    double noise = static_cast<double>(h % 17);
    // X is the number of elements in a row, which turns the index into a position.
    double x = static_cast<double>(i % X), y = static_cast<double>(i / X);
    // Bell-shaped spot centred between two columns at x = 9.5 and on row 6, with a sigma of 3 (2 x
    // 3 x 3 = 18).
    double spot = 90.0 * exp(-((x - 9.5) * (x - 9.5) + (y - 6.0) * (y - 6.0)) / 18.0);
    // Bounds the scales below: at most 90 for the spot, 16 for the noise and 18 for the slope over
    // 37 columns, so v stays within 124.
    double v = spot + noise + 0.5 * x;
    switch (type) {
    // A bound of 124 less 40 gives 84, inside the signed 8-bit range, and the floor of the image
    // goes negative.
    case NDInt8: return floor(v) - 40;
    case NDInt16: return floor(v) * 300 - 9000;
    case NDUInt16: return floor(v) * 500;
    case NDInt32: return floor(v) * 100000 - 3000000;
    // 124 x 30000000 is 3.72e9, still under the 4.29e9 that 32 bits can hold, but over the signed
    // limit, so a signed intermediate would show.
    case NDUInt32: return floor(v) * 30000000;
    case NDInt64: return floor(v) * 1e12 - 2e13;
    case NDUInt64: return floor(v) * 1e12;
    case NDFloat32: return v * 0.25 - 3.0;
    case NDFloat64: return v * 1.5e-3 - 0.05;
    default: return floor(v);
    }
}

// The values have to lie in T's range, since converting an out-of-range double to an integer type
// is undefined. Fractions are cut toward zero.
template <typename T>
void fillAs(void *data, const std::vector<double> &values)
{
    T *d = static_cast<T *>(data);
    for (size_t i = 0; i < values.size(); ++i) d[i] = static_cast<T>(values[i]);
}

/* The values as the array holds them (after the cast to its type). */
template <typename T>
std::vector<double> readBack(const void *data, size_t n)
{
    // Read from the array instead of reusing the input values, so that the reference works on what
    // the plugin sees: 0.1 stored as Float32, for instance, comes back slightly different.
    const T *d = static_cast<const T *>(data);
    std::vector<double> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<double>(d[i]);
    return out;
}

/* An array of the type with these dimensions holding values (cast to the type); held: the
   values as the array holds them. */
NDArray *arrayOf(TestSource &src, NDDataType_t type, int ndims, const size_t *dims,
                 const std::vector<double> &values, std::vector<double> &held)
{
    // The allocation is sized by the number of values, which therefore has to equal the product of
    // the dimensions.
    const size_t n = values.size();
    NDArray *a = src.pNDArrayPool->alloc(ndims, const_cast<size_t *>(dims), type,
                                         n * static_cast<size_t>(NDBytesPerElement(type)),
                                         nullptr);
    // held is replaced whole in each branch. Fill and read-back have to name the same type, or the
    // reference would be computed from misread bytes.
    switch (type) {
    case NDInt8: fillAs<epicsInt8>(a->pData, values); held = readBack<epicsInt8>(a->pData, n); break;
    case NDUInt8: fillAs<epicsUInt8>(a->pData, values); held = readBack<epicsUInt8>(a->pData, n); break;
    case NDInt16: fillAs<epicsInt16>(a->pData, values); held = readBack<epicsInt16>(a->pData, n); break;
    case NDUInt16: fillAs<epicsUInt16>(a->pData, values); held = readBack<epicsUInt16>(a->pData, n); break;
    case NDInt32: fillAs<epicsInt32>(a->pData, values); held = readBack<epicsInt32>(a->pData, n); break;
    case NDUInt32: fillAs<epicsUInt32>(a->pData, values); held = readBack<epicsUInt32>(a->pData, n); break;
    case NDInt64: fillAs<epicsInt64>(a->pData, values); held = readBack<epicsInt64>(a->pData, n); break;
    case NDUInt64: fillAs<epicsUInt64>(a->pData, values); held = readBack<epicsUInt64>(a->pData, n); break;
    case NDFloat32: fillAs<epicsFloat32>(a->pData, values); held = readBack<epicsFloat32>(a->pData, n); break;
    case NDFloat64: fillAs<epicsFloat64>(a->pData, values); held = readBack<epicsFloat64>(a->pData, n); break;
    }
    // The caller holds the reference; Rig::send gives it up, while code that sends the array in
    // another way has to release it.
    return a;
}

NDArray *makeArray(TestSource &src, Shape shape, NDDataType_t type, std::vector<double> &held)
{
    Layout l = layoutOf(shape);
    size_t n = 1;
    for (int i = 0; i < l.ndims; ++i) n *= l.dims[i];
    // Elements per row, not pixels: 3 x 13 = 39 for RGB1, which is divided by 3 again where the
    // pixel is computed.
    size_t X = shape == Shape::RGB1 ? l.dims[0] * l.dims[1] : l.dims[0];
    std::vector<double> values(n);
    // The three colours of a pixel share one base value and differ by 0, 7 and 14, so that a
    // mix-up of colours changes the results.
    for (size_t i = 0; i < n; ++i)
        values[i] = valueAt(shape == Shape::RGB1 ? i / 3 : i, shape == Shape::RGB1 ? X / 3 : X,
                            type) +
                    (shape == Shape::RGB1 ? static_cast<double>(i % 3) * 7 : 0);
    NDArray *a = arrayOf(src, type, l.ndims, l.dims, values, held);
    if (shape == Shape::RGB1) {
        // The attribute carries the colour mode along with the array. Without it the shape [3, 13,
        // 9] alone would not say that the first axis is colour.
        int mode = NDColorModeRGB1;
        a->pAttributeList->add("ColorMode", "", NDAttrInt32, &mode);
    }
    return a;
}

Reference reference(const std::vector<double> &v, Shape shape, int bgdWidth, double threshold,
                    int histSize, double histMin, double histMax, int cursorX, int cursorY)
{
    Layout l = layoutOf(shape);
    const bool colour = shape == Shape::RGB1;
    return statsReference(v, colour ? 3 : 1, colour ? l.dims[1] : l.dims[0],
                          colour ? l.dims[2] : (l.ndims == 2 ? l.dims[1] : 1), l.ndims == 1,
                          bgdWidth, threshold, histSize, histMin, histMax, cursorX, cursorY);
}

/* ---- the plugin ---- */

struct Rig {
    // Declared before the plugin, which names it as its source port, so it is constructed first
    // and destroyed last.
    TestSource src{"SRC"};
    std::unique_ptr<NDPluginStats> stats;
    // maxThreads is the room given to the plugin at construction; how many threads are used is
    // chosen later through NUM_THREADS.
    explicit Rig(int maxThreads = 1)
    {
        stats.reset(new NDPluginStats("ST", 5, 1, "SRC", 0, 0, 0, 0, 0, maxThreads));
        stats->start();
        writeInt("ST", "ENABLE_CALLBACKS", 1);
    }
    // Takes the plugin down while the source it listens to still exists.
    ~Rig() { stats.reset(); }
    // Consumes the caller's reference, so the array must not be touched or sent again afterwards.
    // The tests read results straight after this call.
    void send(NDArray *a)
    {
        src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
        a->release();
    }
};

// Any read error gives an empty vector, so a waveform that was never computed appears as size 0.
// room limits the length, 65536 elements by default.
std::vector<double> readArray(const char *drvInfo, size_t room = 1 << 16)
{
    asynFloat64ArrayClient c("ST", 0, drvInfo);
    std::vector<double> v(room);
    size_t nIn = 0;
    if (c.read(v.data(), v.size(), &nIn) != asynSuccess) return {};
    v.resize(nIn);
    return v;
}

// The tolerance is relative for large values and absolute for small ones: 1e-3 at 1e6, but 1e-9
// for anything up to 1, since a purely relative one would allow nothing at 0.
void expectClose(double got, double want, const char *what)
{
    double tolerance = 1e-9 * std::max(1.0, fabs(want));
    EXPECT_NEAR(got, want, tolerance) << what;
}

void expectClose(const std::vector<double> &got, const std::vector<double> &want,
                 const char *what)
{
    // ASSERT before the loop, which indexes want by the length of got.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], 1e-9 * std::max(1.0, fabs(want[i]))) << what << "[" << i << "]";
}

/* Every result the plugin published against the reference; image: centroid and profiles
   apply. */
void expectReference(const Reference &r, bool image, double histMin, double histMax)
{
    expectClose(readFloat("ST", "MIN_VALUE"), r.min, "min");
    expectClose(readFloat("ST", "MAX_VALUE"), r.max, "max");
    expectClose(readFloat("ST", "MEAN_VALUE"), r.mean, "mean");
    // A wider tolerance than the other values get, 1e-6 in place of 1e-9.
    EXPECT_NEAR(readFloat("ST", "SIGMA_VALUE"), r.sigma, 1e-6 * std::max(1.0, r.sigma));
    expectClose(readFloat("ST", "TOTAL"), r.total, "total");
    expectClose(readFloat("ST", "NET"), r.net, "net");
    expectClose(readFloat("ST", "MIN_X"), r.minX, "minX");
    expectClose(readFloat("ST", "MIN_Y"), r.minY, "minY");
    expectClose(readFloat("ST", "MAX_X"), r.maxX, "maxX");
    expectClose(readFloat("ST", "MAX_Y"), r.maxY, "maxY");

    expectClose(readFloat("ST", "CENTROID_TOTAL"), r.m00, "centroid total");
    expectClose(readFloat("ST", "CENTROIDX_VALUE"), r.cx, "cx");
    expectClose(readFloat("ST", "CENTROIDY_VALUE"), r.cy, "cy");
    expectClose(readFloat("ST", "SIGMAX_VALUE"), r.sx, "sx");
    expectClose(readFloat("ST", "SIGMAY_VALUE"), r.sy, "sy");
    expectClose(readFloat("ST", "SIGMAXY_VALUE"), r.sxy, "sxy");
    expectClose(readFloat("ST", "SKEWX_VALUE"), r.skewX, "skewX");
    expectClose(readFloat("ST", "SKEWY_VALUE"), r.skewY, "skewY");
    expectClose(readFloat("ST", "KURTOSISX_VALUE"), r.kurtX, "kurtX");
    expectClose(readFloat("ST", "KURTOSISY_VALUE"), r.kurtY, "kurtY");
    expectClose(readFloat("ST", "ECCENTRICITY_VALUE"), r.eccentricity, "eccentricity");
    expectClose(readFloat("ST", "ORIENTATION_VALUE"), r.orientation, "orientation");

    expectClose(readArray("HIST_ARRAY"), r.histogram, "histogram");
    // The counts outside the range are integer parameters, so the reference's counts are cast and
    // compared exactly.
    EXPECT_EQ(readInt("ST", "HIST_BELOW"), static_cast<int>(r.below));
    EXPECT_EQ(readInt("ST", "HIST_ABOVE"), static_cast<int>(r.above));
    expectClose(readFloat("ST", "HIST_ENTROPY"), r.entropy, "entropy");
    std::vector<double> axis = readArray("HIST_X_ARRAY");
    // Checked before the ends are compared: the axis has to have one point per bin.
    ASSERT_EQ(axis.size(), r.histogram.size());
    expectClose(axis.front(), histMin, "axis start");
    // The first point lies at the histogram's minimum and the last at its maximum. With one bin
    // there is only the start, so the end is not asked for.
    if (axis.size() > 1) expectClose(axis.back(), histMax, "axis end");

    if (!image) return;
    expectClose(readArray("PROFILE_AVERAGE_X"), r.avgX, "average X");
    expectClose(readArray("PROFILE_AVERAGE_Y"), r.avgY, "average Y");
    expectClose(readArray("PROFILE_THRESHOLD_X"), r.thrX, "threshold X");
    expectClose(readArray("PROFILE_THRESHOLD_Y"), r.thrY, "threshold Y");
    expectClose(readArray("PROFILE_CENTROID_X"), r.centX, "centroid X");
    expectClose(readArray("PROFILE_CENTROID_Y"), r.centY, "centroid Y");
    expectClose(readArray("PROFILE_CURSOR_X"), r.curX, "cursor X");
    expectClose(readArray("PROFILE_CURSOR_Y"), r.curY, "cursor Y");
    expectClose(readFloat("ST", "CURSOR_VAL"), r.cursorVal, "cursor value");
    // The published sizes have to agree with the profiles' lengths, which a client needs to know
    // how much of a waveform is valid.
    EXPECT_EQ(readInt("ST", "PROFILE_SIZE_X"), static_cast<int>(r.avgX.size()));
    EXPECT_EQ(readInt("ST", "PROFILE_SIZE_Y"), static_cast<int>(r.avgY.size()));
}

/* Switches every group on with these settings. */
void setGroups(int bgdWidth, double threshold, int histSize, double histMin, double histMax,
               int cursorX, int cursorY)
{
    // These three are off in a new plugin. The statistics are on from the start and are not
    // written here.
    for (const char *s : {"COMPUTE_CENTROID", "COMPUTE_PROFILES", "COMPUTE_HISTOGRAM"})
        ASSERT_EQ(writeInt("ST", s, 1), asynSuccess);
    // Settings are in place before an array is sent, since the tests compare the result of the
    // very next array.
    writeInt("ST", "BGD_WIDTH", bgdWidth);
    writeInt("ST", "HIST_SIZE", histSize);
    writeInt("ST", "CURSOR_X", cursorX);
    writeInt("ST", "CURSOR_Y", cursorY);
    writeFloat("ST", "CENTROID_THRESHOLD", threshold);
    writeFloat("ST", "HIST_MIN", histMin);
    writeFloat("ST", "HIST_MAX", histMax);
}

struct Case {
    NDDataType_t type;
    Shape shape;
};

// Both tables are indexed by enum value, so their order has to follow NDDataType_t and Shape.
std::string caseName(const Case &c)
{
    static const char *types[] = {"Int8",   "UInt8",  "Int16",  "UInt16",  "Int32",
                                  "UInt32", "Int64",  "UInt64", "Float32", "Float64"};
    static const char *shapes[] = {"Line", "Image", "RGB1"};
    return std::string(types[c.type]) + shapes[static_cast<int>(c.shape)];
}

void PrintTo(const Case &c, std::ostream *os) { *os << caseName(c); }

class EveryTypeAndShape : public ::testing::TestWithParam<Case> {};

// One array per type and shape with every group on, compared with a reference computed from the
// same stored values.
TEST_P(EveryTypeAndShape, AllGroupsMatchTheReference)
{
    const Case &c = GetParam();
    Rig rig;
    std::vector<double> v;
    // Fills v with the values after the cast, and the limits below are taken from v, so threshold
    // and histogram fit what is really in the array.
    NDArray *a = makeArray(rig.src, c.shape, c.type, v);
    double lo = *std::min_element(v.begin(), v.end()), hi = *std::max_element(v.begin(), v.end());
    // A threshold inside the range, and a histogram that leaves some values out at each end.
    // (At 0 or over, where the values cross 0: negative weights make no centroid.)
    const double threshold = hi > 0 ? std::max(lo + 0.4 * (hi - lo), 0.0) : lo + 0.4 * (hi - lo);
    // (Odd fractions, so that no value falls exactly between two bins.)
    const double histMin = lo + 0.1037 * (hi - lo), histMax = hi - 0.0913 * (hi - lo);
    // For values from 0 to 100 the settings come to a threshold of 40 and a histogram from 10.37
    // to 90.87, which leaves elements out at both ends. The cursor lies inside the smallest image,
    // 13 x 9.
    const int histSize = 32, bgdWidth = 2, cursorX = 5, cursorY = 3;
    setGroups(bgdWidth, threshold, histSize, histMin, histMax, cursorX, cursorY);
    rig.send(a);
    // Shows that the array was processed before any result is compared; without it, initial values
    // could be taken for results.
    ASSERT_EQ(readInt("ST", "ARRAY_COUNTER"), 1);

    Reference r = reference(v, c.shape, bgdWidth, threshold, histSize, histMin, histMax,
                            cursorX, cursorY);
    expectReference(r, true, histMin, histMax);
    if (c.shape != Shape::RGB1) {
        EXPECT_GT(r.m00, 0) << "the case exercises the centroid";
    }
    // Makes sure the image is not symmetric, as a covariance of 0 would hide an error in it.
    if (c.shape == Shape::Image) {
        EXPECT_NE(r.sxy, 0);
    }
    // Guards the choice of limits above: a histogram that caught all values would leave the two
    // counters untested.
    EXPECT_GT(r.below + r.above, 0);
}

std::vector<Case> everyCase()
{
    std::vector<Case> cases;
    // Ten types times three shapes, thirty cases. The loop relies on the enum's values following
    // one another.
    for (int t = NDInt8; t <= NDFloat64; ++t)
        for (Shape s : {Shape::Line, Shape::Image, Shape::RGB1})
            cases.push_back(Case{static_cast<NDDataType_t>(t), s});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Stats, EveryTypeAndShape, ::testing::ValuesIn(everyCase()),
                         [](const ::testing::TestParamInfo<Case> &info) {
                             return caseName(info.param);
                         });

/* ---- bands, threads and edge cases ---- */

/* Every published double of the statistics, centroid and histogram, for equality between runs. */
std::vector<double> published()
{
    // The order is fixed and the waveforms are appended whole, so two runs give equal vectors only
    // if their lengths agree too.
    std::vector<double> all;
    for (const char *p : {"MIN_VALUE", "MAX_VALUE", "MEAN_VALUE", "SIGMA_VALUE", "TOTAL", "NET",
                          "MIN_X", "MIN_Y", "MAX_X", "MAX_Y", "CENTROID_TOTAL", "CENTROIDX_VALUE",
                          "CENTROIDY_VALUE", "SIGMAX_VALUE", "SIGMAY_VALUE", "SIGMAXY_VALUE",
                          "SKEWX_VALUE", "SKEWY_VALUE", "KURTOSISX_VALUE", "KURTOSISY_VALUE",
                          "ECCENTRICITY_VALUE", "ORIENTATION_VALUE", "HIST_ENTROPY", "CURSOR_VAL"})
        all.push_back(readFloat("ST", p));
    for (const char *p : {"HIST_ARRAY", "PROFILE_AVERAGE_X", "PROFILE_AVERAGE_Y",
                          "PROFILE_THRESHOLD_X", "PROFILE_THRESHOLD_Y"}) {
        std::vector<double> v = readArray(p, 1 << 16);
        all.insert(all.end(), v.begin(), v.end());
    }
    return all;
}

class EveryThreadCount : public ::testing::TestWithParam<NDDataType_t> {};

/* An image of many bands of rows, wider than a block of the 16-bit types, its maximum met first
   late in a band and again later: one thread and three give the reference's results, the same
   to the last bit. */
TEST_P(EveryThreadCount, BandsCombineExactly)
{
    const NDDataType_t type = GetParam();
    // Constructed with room for three threads, because the test switches the count up to 3 while
    // the plugin is running.
    Rig rig(3);
    const size_t dims[2] = {301, 203}, n = dims[0] * dims[1];
    // The pattern of the small image repeated; a new maximum twice, first in the second band.
    std::vector<double> values(n), v;
    // Row and column are folded into the 37 x 23 pattern separately. A plain i % 851 would shift
    // the pattern from row to row, as 301 is not a multiple of 37.
    for (size_t i = 0; i < n; ++i)
        values[i] = valueAt((i / dims[0]) % 23 * 37 + i % dims[0] % 37, 37, type);
    // One above the pattern's maximum, so that the two places set below are the only ones to hold
    // the maximum.
    const double hi = *std::max_element(values.begin(), values.end()) + 1;
    // In scan order (290, 40) comes before (3, 150), although its x is the larger. When bands
    // finish in another order, the earlier element still has to win.
    values[40 * dims[0] + 290] = values[150 * dims[0] + 3] = hi;
    std::vector<double> results[2];
    for (int threads : {1, 3}) {
        ASSERT_EQ(writeInt("ST", "NUM_THREADS", threads), asynSuccess);
        // Read back to be sure the count was taken as written; a count held lower would compare
        // one thread with itself.
        ASSERT_EQ(readInt("ST", "NUM_THREADS"), threads);
        // A new array in each round, since send gives up the reference. The contents are the same,
        // so the two rounds can be compared.
        NDArray *a = arrayOf(rig.src, type, 2, dims, values, v);
        double vlo = *std::min_element(v.begin(), v.end()), vhi = *std::max_element(v.begin(), v.end());
        const double threshold = vhi > 0 ? std::max(vlo + 0.4 * (vhi - vlo), 0.0) : vlo + 0.4 * (vhi - vlo);
        const double histMin = vlo + 0.1037 * (vhi - vlo), histMax = vhi - 0.0913 * (vhi - vlo);
        // The cursor sits on the last pixel, 300 and 202 in an image of 301 x 203.
        setGroups(2, threshold, 50, histMin, histMax, 300, 202);
        rig.send(a);
        Reference r = statsReference(v, 1, dims[0], dims[1], false, 2, threshold, 50, histMin,
                                     histMax, 300, 202);
        expectReference(r, true, histMin, histMax);
        EXPECT_EQ(readFloat("ST", "MAX_X"), 290) << "the first of two maxima";
        EXPECT_EQ(readFloat("ST", "MAX_Y"), 40);
        // Slot 0 for one thread, slot 1 for three.
        results[threads == 1 ? 0 : 1] = published();
    }
    // Plain equality with no tolerance. Floating-point sums depend on the order of adding, so the
    // partial results have to be formed and combined alike whatever the number of threads. A NaN
    // in any result would fail as well.
    EXPECT_EQ(results[0], results[1]);
}

INSTANTIATE_TEST_SUITE_P(Stats, EveryThreadCount,
                         ::testing::Values(NDInt8, NDUInt8, NDInt16, NDUInt16, NDInt32, NDFloat32,
                                           NDFloat64),
                         [](const ::testing::TestParamInfo<NDDataType_t> &info) {
                             // Takes the type's name from caseName by cutting off the five letters
                             // of Image: UInt16Image becomes UInt16.
                             return caseName(Case{info.param, Shape::Image})
                                 .substr(0, caseName(Case{info.param, Shape::Image}).size() - 5);
                         });

/* Arrays at the edges of what the groups handle, each against the reference. */
TEST(Stats, EdgeCasesMatchTheReference)
{
    struct Edge {
        const char *name;
        NDDataType_t type;
        size_t X, Y;
        std::vector<double> values; /* repeated to fill X x Y */
        // Held as double and not bound to the array's type. 255.5 lies above every 8-bit value,
        // and 0.2 lies just under the nearest Float32, about 0.200000003, so rounding the
        // threshold to the array's type could change which elements count.
        double threshold;
        int histSize;
        double histMin, histMax;
        // In the initialisers the cursor comes first and the background width last. A cursor of
        // 900, 900 on a 5 x 4 image is a case of its own.
        int cursorX, cursorY, bgdWidth;
    } const cases[] = {
        {"a single pixel", NDUInt8, 1, 1, {9}, 1, 16, 0, 255, 0, 0, 1},
        {"all equal", NDUInt16, 6, 5, {300}, 1, 8, 0, 1000, 2, 2, 1},
        {"all equal on a bin edge", NDInt16, 7, 3, {-40}, -100, 5, -40, 40, 6, 2, 3},
        {"negative values over a negative threshold: no centroid", NDInt16, 9, 4,
         {-500, -3, -250, -1, -7}, -300, 10, -600, 0, 1, 1, 1},
        {"values on the histogram's bounds", NDUInt8, 10, 1, {0, 10, 20, 30, 40, 9, 41, 19},
         0, 5, 10, 40, 0, 0, 0},
        {"cursor on the last pixel", NDUInt8, 5, 4, {1, 2, 3, 4, 5, 6, 7}, 3, 4, 0, 10, 4, 3, 1},
        {"cursor beyond the image", NDUInt16, 5, 4, {1, 200, 3, 4000}, 3, 4, 0, 10, 900, 900, 1},
        {"one row, Float64", NDFloat64, 13, 1, {1e-9, -2.5e-3, 7e5, 3.25}, 0.001, 7, -1, 1e6, 12, 0, 2},
        {"one column", NDFloat32, 1, 9, {0.5, 8.25, -3}, 0.4, 3, -3, 8.25, 0, 8, 1},
        {"the widest block of 8 bits and more", NDUInt8, 4100, 3, {5, 250, 17, 0, 99}, 50, 256,
         0, 255, 4099, 1, 1},
        {"a large 8-bit image of odd width (pairs of neighbours counted)", NDUInt8, 1031, 513,
         {5, 250, 17, 0, 99, 17, 17, 4, 250, 3, 1}, 50, 64, 2, 251, 1030, 512, 2},
        {"a large signed 8-bit image", NDInt8, 1031, 513, {-128, 127, -3, 0, 99, -3, 5}, -4, 64,
         -100, 100, 7, 3, 1},
        {"a threshold no 8-bit value reaches", NDUInt8, 6, 4, {3, 255, 0, 8}, 255.5, 4, 0, 255,
         2, 2, 1},
        {"a threshold below every value", NDUInt8, 6, 4, {3, 255, 0, 8}, -7.5, 4, 0, 255, 2, 2,
         1},
        {"a threshold between two floats", NDFloat32, 5, 3, {0.1f, 0.2f, 0.30000001f}, 0.2, 4,
         0, 1, 1, 1, 1},
    };
    for (const Edge &c : cases) {
        // Adds the row's name to any failure inside the helpers, whose own line numbers are the
        // same for all rows.
        SCOPED_TRACE(c.name);
        // A new plugin per row: the counter is expected to be 1, and work space grown for a large
        // image cannot help a smaller one.
        Rig rig;
        std::vector<double> values(c.X * c.Y), v;
        // Short lists are repeated in memory order, so {1, 2, 3, 4, 5, 6, 7} on a width of 5
        // starts the second row with 6, 7, 1.
        for (size_t i = 0; i < values.size(); ++i) values[i] = c.values[i % c.values.size()];
        const size_t dims[2] = {c.X, c.Y};
        NDArray *a = arrayOf(rig.src, c.type, 2, dims, values, v);
        setGroups(c.bgdWidth, c.threshold, c.histSize, c.histMin, c.histMax, c.cursorX,
                  c.cursorY);
        rig.send(a);
        ASSERT_EQ(readInt("ST", "ARRAY_COUNTER"), 1);
        Reference r = statsReference(v, 1, c.X, c.Y, false, c.bgdWidth, c.threshold, c.histSize,
                                     c.histMin, c.histMax, c.cursorX, c.cursorY);
        expectReference(r, true, c.histMin, c.histMax);
    }
}

/* Once the work space has grown to the array, an array costs no allocation on the thread that
   processes it: every group on, with the time point on address 1 and the copy passed on. */
TEST(Stats, AnArrayAllocatesNothingOnceTheWorkSpaceHasGrown)
{
    Rig rig;
    setGroups(1, 60, 64, 0, 255, 3, 3);
    std::vector<double> values(640 * 480), v;
    for (size_t i = 0; i < values.size(); ++i) values[i] = valueAt(i % (37 * 23), 37, NDUInt8);
    const size_t dims[2] = {640, 480};
    NDArray *a = arrayOf(rig.src, NDUInt8, 2, dims, values, v);
    // Sent directly and not through Rig::send, which would release the array. One array serves all
    // rounds, and these first three let the work space reach its size.
    for (int i = 0; i < 3; ++i) rig.src.doCallbacksGenericPointer(a, rig.src.NDArrayData, 0);
    // The counter belongs to the calling thread, so the test relies on the arrays being processed
    // on the thread that sends them.
    const long before = allocationsOnThisThread();
    for (int i = 0; i < 20; ++i) rig.src.doCallbacksGenericPointer(a, rig.src.NDArrayData, 0);
    EXPECT_EQ(allocationsOnThisThread(), before);
    // 3 + 20 arrays. An array that was dropped would cost no allocation either, so the count shows
    // that the work was done.
    EXPECT_EQ(readInt("ST", "ARRAY_COUNTER"), 23);
    a->release();
}

/* ---- switches and edges ---- */

NDArray *imageOf(TestSource &src, size_t X, size_t Y, const std::vector<epicsUInt8> &values)
{
    // The copy takes X x Y bytes, one per element, so values has to hold at least that many.
    NDArray *a = src.make(1, X, Y, NDUInt8);
    memcpy(a->pData, values.data(), X * Y);
    return a;
}

TEST(Stats, EachGroupIsComputedOnlyWhenSwitchedOn)
{
    Rig rig;
    // Starting state of a new plugin: statistics on, the three costlier groups off.
    EXPECT_EQ(readInt("ST", "COMPUTE_STATISTICS"), 1);
    EXPECT_EQ(readInt("ST", "COMPUTE_CENTROID"), 0);
    EXPECT_EQ(readInt("ST", "COMPUTE_PROFILES"), 0);
    EXPECT_EQ(readInt("ST", "COMPUTE_HISTOGRAM"), 0);
    EXPECT_EQ(readString("ST", "PLUGIN_TYPE"), "NDPluginStats");
    rig.send(imageOf(rig.src, 3, 2, {1, 2, 3, 4, 5, 6}));
    EXPECT_DOUBLE_EQ(readFloat("ST", "TOTAL"), 21);
    EXPECT_DOUBLE_EQ(readFloat("ST", "CENTROIDX_VALUE"), 0) << "centroid is off";
    EXPECT_EQ(readArray("HIST_ARRAY").size(), 0u) << "histogram is off";
    EXPECT_EQ(readInt("ST", "PROFILE_SIZE_X"), 0) << "profiles are off";

    writeInt("ST", "COMPUTE_STATISTICS", 0);
    writeInt("ST", "COMPUTE_CENTROID", 1);
    rig.send(imageOf(rig.src, 3, 2, {9, 9, 9, 9, 9, 9}));
    // The second array adds up to 54, so 21 shows that a group switched off keeps its last result
    // instead of being cleared.
    EXPECT_DOUBLE_EQ(readFloat("ST", "TOTAL"), 21) << "statistics are off: the last stays";
    // For equal weights the centroid is the middle of the pixel indices: (0 + 1 + 2) / 3 = 1 in x
    // and (0 + 1) / 2 = 0.5 in y.
    EXPECT_DOUBLE_EQ(readFloat("ST", "CENTROIDX_VALUE"), 1);
    EXPECT_DOUBLE_EQ(readFloat("ST", "CENTROIDY_VALUE"), 0.5);
    EXPECT_EQ(readInt("ST", "ARRAY_COUNTER"), 2);
}

TEST(Stats, NetAndTheBackgroundWidth)
{
    Rig rig;
    // A 4 x 3 image: border 1s, the two inner pixels 11.
    std::vector<epicsUInt8> v = {1, 1, 1, 1, 1, 11, 11, 1, 1, 1, 1, 1};
    // Net is the total less the mean background for each of the 12 elements. The total is 10 x 1 +
    // 2 x 11 = 32. With width 2 the left and right slabs have 6 elements adding up to 16 each, the
    // top and bottom ones 8 adding up to 28, together 88 over 28. Elements where slabs overlap
    // count once per slab. At width 50 each slab is cut to the image, the mean is 32 / 12 and net
    // is 0.
    struct {
        int width;
        double net;
    } const cases[] = {
        {0, 32},                                    // net = total
        {1, 32 - 12 * 1.0},                         // slabs are all border
        {2, 32 - 12 * (88.0 / 28)},                 // wider slabs take the inner pixels in
        {50, 32 - 12 * (32.0 * 4 / 48)},            // each slab the whole image
    };
    for (const auto &c : cases) {
        writeInt("ST", "BGD_WIDTH", c.width);
        rig.send(imageOf(rig.src, 4, 3, v));
        EXPECT_NEAR(readFloat("ST", "NET"), c.net, 1e-9) << "width " << c.width;
    }
    // A negative width is held to 0, the value that means no background.
    writeInt("ST", "BGD_WIDTH", -3);
    EXPECT_EQ(readInt("ST", "BGD_WIDTH"), 0);
}

TEST(Stats, NoElementOverTheThresholdGivesZerosNotNaN)
{
    Rig rig;
    writeInt("ST", "COMPUTE_CENTROID", 1);
    writeInt("ST", "COMPUTE_PROFILES", 1);
    // Above the largest element, 6, so the sum of weights is 0 and every division by it has to be
    // avoided.
    writeFloat("ST", "CENTROID_THRESHOLD", 200);
    rig.send(imageOf(rig.src, 3, 2, {1, 2, 3, 4, 5, 6}));
    for (const char *p : {"CENTROID_TOTAL", "CENTROIDX_VALUE", "SIGMAX_VALUE", "SIGMAXY_VALUE",
                          "SKEWX_VALUE", "KURTOSISY_VALUE", "ECCENTRICITY_VALUE",
                          "ORIENTATION_VALUE"})
        EXPECT_EQ(readFloat("ST", p), 0.0) << p;
    EXPECT_EQ(readArray("PROFILE_THRESHOLD_X"), (std::vector<double>{0, 0, 0}));
    // One column above: sigma 0 in X, so skew and kurtosis in X are 0 rather than NaN.
    writeFloat("ST", "CENTROID_THRESHOLD", 6);
    rig.send(imageOf(rig.src, 3, 2, {1, 2, 3, 4, 5, 6}));
    EXPECT_DOUBLE_EQ(readFloat("ST", "CENTROIDX_VALUE"), 2);
    EXPECT_DOUBLE_EQ(readFloat("ST", "CENTROIDY_VALUE"), 1);
    // With a single element the spread is 0, and skew and kurtosis are quotients with sigma in the
    // denominator.
    EXPECT_EQ(readFloat("ST", "SKEWX_VALUE"), 0.0);
    EXPECT_EQ(readFloat("ST", "KURTOSISX_VALUE"), 0.0);
}

TEST(Stats, HistogramEdges)
{
    Rig rig;
    writeInt("ST", "COMPUTE_HISTOGRAM", 1);
    // One bin: everything in range goes there.
    writeInt("ST", "HIST_SIZE", 1);
    writeFloat("ST", "HIST_MIN", 2);
    writeFloat("ST", "HIST_MAX", 5);
    // The axis follows from the settings, so it can be read before any array has been sent.
    EXPECT_EQ(readArray("HIST_X_ARRAY"), std::vector<double>{2});
    rig.send(imageOf(rig.src, 3, 2, {1, 2, 3, 4, 5, 6}));
    // Both ends belong to the range: 2, 3, 4 and 5 are counted, 1 falls below and 6 above.
    EXPECT_EQ(readArray("HIST_ARRAY"), std::vector<double>{4});
    EXPECT_EQ(readInt("ST", "HIST_BELOW"), 1);
    EXPECT_EQ(readInt("ST", "HIST_ABOVE"), 1);
    EXPECT_DOUBLE_EQ(readFloat("ST", "HIST_ENTROPY"), 0);
    // An empty range (max = min): only that value is in range, in the first bin.
    writeInt("ST", "HIST_SIZE", 4);
    // The width of a bin becomes 0 here, and dividing by it would give no usable index. The two
    // elements equal to 2 go to the first bin, and 3, 5 and 6 count as above.
    writeFloat("ST", "HIST_MAX", 2);
    rig.send(imageOf(rig.src, 3, 2, {1, 2, 3, 2, 5, 6}));
    EXPECT_EQ(readArray("HIST_ARRAY"), (std::vector<double>{2, 0, 0, 0}));
    EXPECT_EQ(readInt("ST", "HIST_ABOVE"), 3);
    // Sizes are held to a sane range.
    writeInt("ST", "HIST_SIZE", 0);
    // A size of 0 is raised to 1, so there is always a bin to count into.
    EXPECT_EQ(readInt("ST", "HIST_SIZE"), 1);
}

TEST(Stats, ArraysArePassedOnWhenArrayCallbacksSaySo)
{
    Rig rig;
    // A second plugin that listens to ST, which makes the arrays passed on visible as its count.
    std::unique_ptr<TestPlugin> next(new TestPlugin("NEXT", "ST", 5, 1));
    next->start();
    writeInt("NEXT", "ENABLE_CALLBACKS", 1);
    rig.send(imageOf(rig.src, 3, 2, {1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(next->count(), 1u);
    // The pool tells whose array was passed on: a reference to the source's own array would show
    // the source's pool.
    EXPECT_EQ(next->seen()[0].pool, rig.stats->pNDArrayPool) << "a copy from the plugin's pool";
    writeInt("ST", "ARRAY_CALLBACKS", 0);
    rig.send(imageOf(rig.src, 3, 2, {1, 2, 3, 4, 5, 6}));
    // The count stays at 1: the second array was processed but not passed on.
    EXPECT_EQ(next->count(), 1u);
    // The listener goes first, while the plugin it is connected to still exists, and gives up
    // whatever it holds.
    next.reset();
    // Both arrays came from the source's pool, so 0 shows that the plugin kept no reference to its
    // input.
    EXPECT_EQ(rig.src.inUse(), 0);
}

} // namespace
