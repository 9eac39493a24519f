// NDPluginROI and the conversion under it: the reference's table of regions (clamping, binning,
// mirrors, scaling, types, colour and collapsed dimensions, the dimensions' metadata), requests
// that come back on a larger array, and random regions of every type against a plain
// computation.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "NDPluginROI.h"
#include "imageTestSupport.h"

using namespace imagetest;

namespace {

// One parameter write. Integers are carried as double too and cast back in apply.
struct Set {
    const char *drvInfo;
    double value;
};

// SCALE_VALUE is the one parameter here that goes through the float interface; any other value is
// cut to an int. The ASSERT ends only this function, so after a refused write the calling test
// continues, marked as failed.
void apply(const std::vector<Set> &sets)
{
    for (const Set &s : sets) {
        asynStatus status = std::string(s.drvInfo) == "SCALE_VALUE"
                                ? plugintest::writeFloat("PLUG", s.drvInfo, s.value)
                                : setInt("PLUG", s.drvInfo, static_cast<int>(s.value));
        ASSERT_EQ(status, asynSuccess) << s.drvInfo;
    }
}

// Factory for the Rig. PLUG is the port name that apply and the readbacks below use.
NDPluginROI *makeROI()
{
    return new NDPluginROI("PLUG", 1, 1, "SRC", 0, 0, 0, 0, 0, 1);
}

/* The input of most cases: UInt16 [6, 4], value x + 10 y. */
std::vector<double> inputA() { return valuesFrom(24, [](size_t i) { return double(i % 6 + 10 * (i / 6)); }); }
/* RGB1 [3, 6, 4]: colour c of pixel (x, y) is 100 c + x + 10 y. */
std::vector<double> inputRGB()
{
    // The colour runs fastest, then x, then y. Element 22 is colour 22 % 3 = 1 at x = (22 / 3) % 6
    // = 1 and y = 22 / 18 = 1, so its value is 100 + 1 + 10 = 111.
    return valuesFrom(72, [](size_t i) { return double(100 * (i % 3) + (i / 3) % 6 + 10 * (i / 18)); });
}

struct Case {
    const char *name;
    NDDataType_t type;
    std::vector<size_t> dims;
    // One value per element of dims in memory order, the first dimension running fastest.
    std::vector<double> values;
    int colorMode;
    // Settings written on a new plugin; an axis not named here keeps its defaults.
    std::vector<Set> sets;
    std::vector<size_t> outDims;
    std::vector<double> outValues;
    /* Further checks of the output (its dimension records, attributes, readbacks). */
    std::function<void(NDArray *)> check;
    /* Changes to the input's dimension records before it is sent. */
    std::function<void(NDArray *)> prepare;
};

// Names the case in failure messages, where GoogleTest would otherwise print the bytes of the
// struct.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Builds the table at registration. Traces for rows without further checks: size 5 in bins of 2
// leaves two bins over elements 0 to 3, mirrored as 3 + 2 = 5 and 1 + 0 = 1, and element 4 is
// dropped. A bin of 10 on a size of 3 is held to 3: 0 + 1 + 2 = 3. Four values of 100 add up to
// 400, which wraps to 144 in eight bits.
std::vector<Case> cases()
{
    const auto A = inputA();
    return {
        {"SubRegionKeepsItsOffset", NDUInt16, {6, 4}, A, -1,
         {{"DIM0_MIN", 1}, {"DIM1_MIN", 2}, {"DIM0_SIZE", 3}, {"DIM1_SIZE", 2}},
         {3, 2}, {21, 22, 23, 31, 32, 33},
         [](NDArray *o) {
             // The record holds where the region starts in the input, so the first value is that
             // of x = 1, y = 2: 1 + 20 = 21.
             EXPECT_EQ(o->dims[0].offset, 1u);
             EXPECT_EQ(o->dims[1].offset, 2u);
         }, nullptr},
        {"BinnedInX", NDUInt16, {6, 4}, A, -1, {{"DIM0_BIN", 2}},
         {3, 4}, {1, 5, 9, 21, 25, 29, 41, 45, 49, 61, 65, 69},
         [](NDArray *o) {
             // A bin is a sum, not a mean: 0 + 1 = 1, 2 + 3 = 5, 4 + 5 = 9. The axis without a bin
             // reports 1, not 0.
             EXPECT_EQ(o->dims[0].binning, 2);
             EXPECT_EQ(o->dims[1].binning, 1);
         }, nullptr},
        {"MirroredInX", NDUInt16, {6, 4}, A, -1, {{"DIM0_REVERSE", 1}},
         {6, 4}, {5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 25, 24, 23, 22, 21, 20, 35, 34, 33, 32, 31, 30},
         [](NDArray *o) { EXPECT_EQ(o->dims[0].reverse, 1); }, nullptr},
        {"MinBeyondTheArrayLeavesTheLastColumn", NDUInt16, {6, 4}, A, -1,
         {{"DIM0_MIN", 10}, {"DIM0_SIZE", 5}}, {1, 4}, {5, 15, 25, 35},
         [](NDArray *) {
             // The readback shows what was used, not what was asked: a minimum of 10 on six
             // columns is held to the last index, 5, and that leaves room for a size of 1.
             EXPECT_EQ(getInt("PLUG", "DIM0_MIN"), 5);
             EXPECT_EQ(getInt("PLUG", "DIM0_SIZE"), 1);
         }, nullptr},
        {"OddSizeBinnedAndMirroredDropsTheRest", NDUInt16, {6, 4}, A, -1,
         {{"DIM0_SIZE", 5}, {"DIM0_BIN", 2}, {"DIM0_REVERSE", 1}},
         {2, 4}, {5, 1, 25, 21, 45, 41, 65, 61}, nullptr, nullptr},
        {"BinLargerThanTheSizeIsClamped", NDUInt16, {6, 4}, A, -1,
         {{"DIM0_SIZE", 3}, {"DIM0_BIN", 10}}, {1, 4}, {3, 33, 63, 93},
         [](NDArray *) { EXPECT_EQ(getInt("PLUG", "DIM0_BIN"), 3); }, nullptr},
        {"DisabledAxisIsWholeButStillMirrored", NDUInt16, {6, 4}, A, -1,
         {{"DIM0_ENABLE", 0}, {"DIM0_MIN", 2}, {"DIM0_REVERSE", 1}},
         {6, 4}, {5, 4, 3, 2, 1, 0, 15, 14, 13, 12, 11, 10, 25, 24, 23, 22, 21, 20, 35, 34, 33, 32, 31, 30},
         nullptr, nullptr},
        {"AutoSizeTakesTheRest", NDUInt16, {6, 4}, A, -1, {{"DIM0_AUTO_SIZE", 1}, {"DIM0_MIN", 2}},
         {4, 4}, {2, 3, 4, 5, 12, 13, 14, 15, 22, 23, 24, 25, 32, 33, 34, 35}, nullptr, nullptr},
        {"EightBitBinsWrap", NDUInt8, {4, 4}, std::vector<double>(16, 100), -1,
         {{"DIM0_BIN", 2}, {"DIM1_BIN", 2}}, {2, 2}, {144, 144, 144, 144}, nullptr, nullptr},
        {"ScaledBinsAreSummedExactly", NDUInt8, {4, 4}, std::vector<double>(16, 100), -1,
         {{"DIM0_BIN", 2}, {"DIM1_BIN", 2}, {"ENABLE_SCALE", 1}, {"SCALE_VALUE", 4}},
         {2, 2}, {100, 100, 100, 100},
         [](NDArray *o) {
             // The scale of 4 brings the sum of 400 back to 100. The sum therefore has to be
             // formed in a wider type than the output's, or the wrapped 144 would give 36.
             EXPECT_EQ(o->dataType, NDUInt8);
             EXPECT_EQ(o->dims[0].binning, 2) << "the cast keeps the region's description";
         }, nullptr},
        {"ScaledToDoubleKeepsFractions", NDUInt8, {4, 1}, {1, 2, 3, 5}, -1,
         {{"DIM0_BIN", 2}, {"ENABLE_SCALE", 1}, {"SCALE_VALUE", 4}, {"ROI_DATA_TYPE", NDFloat64}},
         {2, 1}, {0.75, 2},
         [](NDArray *o) { EXPECT_EQ(o->dims[0].binning, 2); }, nullptr},
        {"ScaleOfANineBin", NDUInt8, {3, 3}, std::vector<double>(9, 1), -1,
         {{"DIM0_BIN", 3}, {"DIM1_BIN", 3}, {"ENABLE_SCALE", 1}, {"SCALE_VALUE", 9}},
         {1, 1}, {1}, nullptr, nullptr},
        {"ScaleOneIsNoScaling", NDUInt8, {3, 3}, std::vector<double>(9, 1), -1,
         {{"DIM0_BIN", 3}, {"DIM1_BIN", 3}, {"ENABLE_SCALE", 1}, {"SCALE_VALUE", 1}},
         {1, 1}, {9}, nullptr, nullptr},
        {"FloatToIntegerTruncates", NDFloat32, {2, 1}, {2.7, -2.7}, -1, {{"ROI_DATA_TYPE", NDInt16}},
         {2, 1}, {2, -2}, [](NDArray *o) { EXPECT_EQ(o->dataType, NDInt16); }, nullptr},
        {"OneColourOfRGB1IsAMonoImage", NDUInt8, {3, 6, 4}, inputRGB(), NDColorModeRGB1,
         {{"DIM2_MIN", 1}, {"DIM2_SIZE", 1}},
         {6, 4}, valuesFrom(24, [](size_t i) { return double(100 + i % 6 + 10 * (i / 6)); }),
         [](NDArray *o) {
             // DIM2 is the colour axis here although colour is dims[0] in memory. With one colour
             // chosen, that axis disappears without COLLAPSE_DIMS and the values 100 and up are
             // those of colour 1.
             EXPECT_EQ(colorModeOf(o), NDColorModeMono);
             EXPECT_EQ(getInt("PLUG", "ARRAY_SIZE_X"), 6) << "the output's own axes";
             EXPECT_EQ(getInt("PLUG", "ARRAY_SIZE_Y"), 4);
             EXPECT_EQ(getInt("PLUG", "ARRAY_SIZE_Z"), 0);
         }, nullptr},
        {"TwoColoursOfRGB1AreNoLongerColour", NDUInt8, {3, 6, 4}, inputRGB(), NDColorModeRGB1,
         {{"DIM2_SIZE", 2}}, {2, 6, 4},
         valuesFrom(48, [](size_t i) { return double(100 * (i % 2) + (i / 2) % 6 + 10 * (i / 12)); }),
         [](NDArray *o) {
             // Two colours no longer make an RGB image, so the mode falls back to mono, yet the
             // array keeps its three dimensions and the sizes are still reported as x, y and
             // colour.
             EXPECT_EQ(colorModeOf(o), NDColorModeMono);
             EXPECT_EQ(getInt("PLUG", "ARRAY_SIZE_X"), 6);
             EXPECT_EQ(getInt("PLUG", "ARRAY_SIZE_Z"), 2);
             // The maximum size describes the input, which has three colours, not the two that
             // were kept.
             EXPECT_EQ(getInt("PLUG", "DIM2_MAX_SIZE"), 3);
         }, nullptr},
        {"SizeOneDimensionsKept", NDUInt8, {10, 20, 30}, std::vector<double>(6000, 7), -1,
         {{"DIM0_SIZE", 5}, {"DIM1_SIZE", 1}, {"DIM2_SIZE", 1}}, {5, 1, 1},
         std::vector<double>(5, 7), nullptr, nullptr},
        {"SizeOneDimensionsCollapsed", NDUInt8, {10, 20, 30}, std::vector<double>(6000, 7), -1,
         {{"DIM0_SIZE", 5}, {"DIM1_SIZE", 1}, {"DIM2_SIZE", 1}, {"COLLAPSE_DIMS", 1}}, {5},
         std::vector<double>(5, 7), nullptr, nullptr},
        {"AColumnCollapsedToALine", NDUInt16, {6, 4}, A, -1,
         {{"DIM0_MIN", 3}, {"DIM0_SIZE", 1}, {"COLLAPSE_DIMS", 1}}, {4}, {3, 13, 23, 33},
         [](NDArray *o) { EXPECT_EQ(o->dims[0].offset, 2u) << "the Y record moved down"; },
         [](NDArray *a) { a->dims[1].offset = 2; }},
        {"TheLastDimensionIsNeverCollapsed", NDUInt8, {1}, {42}, -1, {{"COLLAPSE_DIMS", 1}}, {1}, {42},
         [](NDArray *) { EXPECT_EQ(getInt("PLUG", "ARRAY_SIZE_Y"), 0); }, nullptr},
        {"OffsetsAddAndBinningsMultiply", NDUInt16, {6, 4}, A, -1,
         {{"DIM0_MIN", 1}, {"DIM0_BIN", 2}}, {2, 4}, {3, 7, 23, 27, 43, 47, 63, 67},
         [](NDArray *o) {
             // The region's minimum is added as it stands, 100 + 1 = 101, and is not multiplied by
             // the input's binning of 2.
             EXPECT_EQ(o->dims[0].offset, 101u);
             // The input's 2 times the region's 2.
             EXPECT_EQ(o->dims[0].binning, 4);
             EXPECT_EQ(o->dims[0].reverse, 0) << "mirrors toggle: not mirrored twice";
         },
         [](NDArray *a) {
             // Gives the input a history of its own, so that the checks can tell combining the
             // records from overwriting them.
             a->dims[0].offset = 100;
             a->dims[0].binning = 2;
         }},
        {"MirrorOfAMirroredInputIsNone", NDUInt16, {6, 4}, A, -1, {{"DIM0_REVERSE", 1}, {"DIM0_SIZE", 2}},
         {2, 4}, {1, 0, 11, 10, 21, 20, 31, 30},
         [](NDArray *o) { EXPECT_EQ(o->dims[0].reverse, 0); },
         [](NDArray *a) { a->dims[0].reverse = 1; }},
        {"WholeArrayOfTheSameTypeStartsItsDimensionsAfresh", NDUInt16, {6, 4}, A, -1, {}, {6, 4}, A,
         [](NDArray *o) {
             // Nothing was asked for and the type is unchanged, and in this case the input's
             // offset and binning are not carried over. The cast of a whole array in the next row
             // does keep them, so the two cases must not be merged.
             EXPECT_EQ(o->dims[0].offset, 0u);
             EXPECT_EQ(o->dims[0].binning, 1);
         },
         [](NDArray *a) {
             a->dims[0].offset = 100;
             a->dims[0].binning = 2;
         }},
        {"WholeArrayCastKeepsItsDimensions", NDUInt16, {6, 4}, A, -1, {{"ROI_DATA_TYPE", NDFloat64}},
         {6, 4}, A,
         [](NDArray *o) {
             EXPECT_EQ(o->dataType, NDFloat64);
             // Here only the type changes, and the offset given to the input is still present in
             // the output.
             EXPECT_EQ(o->dims[0].offset, 100u);
         },
         [](NDArray *a) { a->dims[0].offset = 100; }},
    };
}

class Regions : public ::testing::TestWithParam<Case> {};

// Common path of the table: write the settings, build the input, let the row alter its records,
// send it, then compare shape and values before the row's own check runs.
TEST_P(Regions, MatchTheReference)
{
    const Case &c = GetParam();
    Rig<NDPluginROI> rig(makeROI);
    apply(c.sets);
    NDArray *in = makeArray(rig.src.pNDArrayPool, c.type, c.dims, c.values, c.colorMode);
    ASSERT_NE(in, nullptr);
    // Not a default value, so an output that lost the input's identity would be noticed; the time
    // stamps below serve the same end.
    const int id = 17;
    in->uniqueId = id;
    in->epicsTS = {1234, 5678};
    // Has to run before the send, since the plugin reads the dimension records while it processes
    // the array.
    if (c.prepare) c.prepare(in);
    NDArray *out = rig.send(in);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(dimsOf(out), c.outDims);
    EXPECT_EQ(valuesOf(out), c.outValues);
    EXPECT_EQ(out->uniqueId, id);
    EXPECT_EQ(out->epicsTS.secPastEpoch, 1234u);
    EXPECT_EQ(out->epicsTS.nsec, 5678u);
    // Last, after the ASSERT on the output: the checks dereference the array they are given.
    if (c.check) c.check(out);
}

// cases() runs while the tests are being registered. The row's name becomes the test's name, so it
// has to be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(ROI, Regions, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// The plugin clamps a request to each array but keeps the request itself. A minimum of 10 reads
// back as 5 on a width of 6 and as 10 again on a width of 20, with no write in between.
TEST(ROI, TheRequestComesBackWhenTheArrayGrows)
{
    Rig<NDPluginROI> rig(makeROI);
    apply({{"DIM0_MIN", 10}, {"DIM0_SIZE", 5}, {"DIM1_SIZE", 2}});
    NDArray *small = rig.send(NDUInt16, {6, 4}, inputA());
    ASSERT_NE(small, nullptr);
    // One column is left at x = 5, and the size of 2 in y fits as it is.
    EXPECT_EQ(dimsOf(small), (std::vector<size_t>{1, 2}));
    EXPECT_EQ(getInt("PLUG", "DIM0_MIN"), 5);
    EXPECT_EQ(getInt("PLUG", "DIM0_MAX_SIZE"), 6);
    EXPECT_EQ(getInt("PLUG", "DIM1_MAX_SIZE"), 4);
    // The array has two dimensions, so the third axis reports a maximum of 0.
    EXPECT_EQ(getInt("PLUG", "DIM2_MAX_SIZE"), 0);

    NDArray *wide = rig.send(NDUInt16, {20, 3}, valuesFrom(60, [](size_t i) { return double(i); }));
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(dimsOf(wide), (std::vector<size_t>{5, 2}));
    // Columns 10 to 14 of rows 0 and 1; with 20 columns, the second row starts at 20 + 10 = 30.
    EXPECT_EQ(valuesOf(wide), (std::vector<double>{10, 11, 12, 13, 14, 30, 31, 32, 33, 34}));
    EXPECT_EQ(getInt("PLUG", "DIM0_MIN"), 10);
    EXPECT_EQ(getInt("PLUG", "DIM0_SIZE"), 5);
    EXPECT_EQ(getInt("PLUG", "ARRAY_SIZE_X"), 5);
    EXPECT_EQ(getInt("PLUG", "ARRAY_SIZE_Y"), 2);
    EXPECT_EQ(plugintest::writeInt("PLUG", "DIM0_MAX_SIZE", 3), asynError) << "read-only";
}

/* ---- random regions against a plain computation ---- */

/* The region of one axis: the input elements of output element j, in order. */
std::vector<size_t> binOf(size_t j, size_t offset, size_t size, int bin, int reverse)
{
    // Integer division: elements that do not fill a whole bin are left out.
    const size_t n = size / static_cast<size_t>(bin);
    std::vector<size_t> out;
    for (int b = 0; b < bin; ++b) {
        size_t k = j * static_cast<size_t>(bin) + static_cast<size_t>(b);
        // The mirror turns within the n x bin elements that are used, not within the full size.
        // Size 5 in bins of 2 from offset 0 takes elements 3 and 2 for j = 0 when mirrored, so
        // element 4 is dropped with or without the mirror.
        out.push_back(reverse ? offset + n * static_cast<size_t>(bin) - 1 - k : offset + k);
    }
    return out;
}

class RandomRegions : public ::testing::TestWithParam<NDDataType_t> {};

TEST_P(RandomRegions, SumTheirBins)
{
    const NDDataType_t type = GetParam();
    // A fixed seed per type, so a failing trial comes back on the next run. The numbers are
    // reduced with % because the results of the standard distributions differ between library
    // implementations.
    std::mt19937 rng(1234 + type);
    Rig<NDPluginROI> rig(makeROI);
    // The trials share one plugin, so each also checks that nothing of the previous region is left
    // over.
    for (int trial = 0; trial < 40; ++trial) {
        const size_t W = 1 + rng() % 9, H = 1 + rng() % 7;
        // Small values: no sum of a bin leaves the type's range.
        std::vector<double> v = valuesFrom(W * H, [&](size_t) { return double(rng() % 4); });
        size_t off[2], size[2];
        int bin[2], rev[2];
        const size_t n[2] = {W, H};
        for (int u = 0; u < 2; ++u) {
            // The three draws depend on one another: the offset lies inside the axis, the size in
            // what remains and the bin within the size. With n = 9 and an offset of 6, the size is
            // 1 to 3. No request therefore needs clamping, and at least one whole bin exists on
            // each axis.
            off[u] = rng() % n[u];
            size[u] = 1 + rng() % (n[u] - off[u]);
            bin[u] = 1 + static_cast<int>(rng() % size[u]);
            rev[u] = static_cast<int>(rng() % 2);
        }
        // Both axes are written in full for each trial, because the plugin keeps the settings of
        // the trial before.
        apply({{"DIM0_MIN", double(off[0])}, {"DIM1_MIN", double(off[1])},
               {"DIM0_SIZE", double(size[0])}, {"DIM1_SIZE", double(size[1])},
               {"DIM0_BIN", double(bin[0])}, {"DIM1_BIN", double(bin[1])},
               {"DIM0_REVERSE", double(rev[0])}, {"DIM1_REVERSE", double(rev[1])}});
        NDArray *out = rig.send(type, {W, H}, v);
        ASSERT_NE(out, nullptr);
        const size_t ow = size[0] / static_cast<size_t>(bin[0]), oh = size[1] / static_cast<size_t>(bin[1]);
        std::vector<double> want;
        // y outside and x inside, to produce the sums in the memory order of the output.
        for (size_t y = 0; y < oh; ++y)
            for (size_t x = 0; x < ow; ++x) {
                double sum = 0;
                // A double sum over the input elements of both axes, with W as the row length of
                // the input, not of the region.
                for (size_t iy : binOf(y, off[1], size[1], bin[1], rev[1]))
                    for (size_t ix : binOf(x, off[0], size[0], bin[0], rev[0])) sum += v[ix + W * iy];
                want.push_back(sum);
            }
        // ASSERT in the loop: the first failing trial ends the test, and its number is in the
        // message.
        ASSERT_EQ(dimsOf(out), (std::vector<size_t>{ow, oh})) << "trial " << trial;
        ASSERT_EQ(valuesOf(out), want) << "trial " << trial;
        EXPECT_EQ(out->dataType, type);
    }
}

std::string typeName(const ::testing::TestParamInfo<NDDataType_t> &i)
{
    static const char *names[] = {"Int8",  "UInt8",  "Int16", "UInt16",  "Int32",
                                  "UInt32", "Int64", "UInt64", "Float32", "Float64"};
    // Indexed by the enum's value, so the names have to stay in the order of NDDataType_t.
    return names[i.param];
}

INSTANTIATE_TEST_SUITE_P(ROI, RandomRegions,
                         ::testing::Values(NDInt8, NDUInt8, NDInt16, NDUInt16, NDInt32, NDUInt32,
                                           NDInt64, NDUInt64, NDFloat32, NDFloat64),
                         typeName);


/* ---- the conversion itself, in three dimensions and between types ---- */

struct TypePair {
    NDDataType_t in, out;
};

// Prints the enum's numbers. This suite has no name generator, so the pair shows up as the
// parameter's value beside an index.
void PrintTo(const TypePair &p, std::ostream *os) { *os << p.in << "to" << p.out; }

class PoolConversions : public ::testing::TestWithParam<TypePair> {};

// Calls the pool's convert directly, with no plugin between, to cover three axes at once. The
// source dimensions all differ, so a mix-up of two axes would show.
TEST_P(PoolConversions, ThreeDimensionalRegionsSumAndCast)
{
    const TypePair t = GetParam();
    NDArrayPool pool(0, 0);
    const size_t X = 5, Y = 4, Z = 3;
    // Values 0 .. 3 with a fraction for float inputs (cast to integers they truncate).
    const bool floatIn = t.in == NDFloat32 || t.in == NDFloat64;
    // The term (i * 7) % 4 cycles through 0, 3, 2, 1. The extra 0.5 for float inputs makes the
    // place of the cast visible in the sums.
    std::vector<double> v = valuesFrom(X * Y * Z, [&](size_t i) {
        return double((i * 7) % 4) + (floatIn ? 0.5 : 0.0);
    });
    NDArray *in = makeArray(&pool, t.in, {X, Y, Z}, v);
    ASSERT_NE(in, nullptr);
    // The region in z starts at 1, and the offset expected below is 3 + 1 = 4.
    in->dims[2].offset = 3;
    in->uniqueId = 5;
    // Each entry is size, offset, binning, reverse. In x, four elements from 1 in mirrored pairs
    // give 2; in y, three elements in one bin give 1; in z, two elements from 1, mirrored and
    // unbinned, give 2.
    NDDimension_t req[3] = {{4, 1, 2, 1}, {3, 0, 3, 0}, {2, 1, 1, 1}};
    NDArray *out = nullptr;
    ASSERT_EQ(pool.convert(in, &out, t.out, req), ND_SUCCESS);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(dimsOf(out), (std::vector<size_t>{2, 1, 2}));
    EXPECT_EQ(out->dataType, t.out);
    EXPECT_EQ(out->uniqueId, 5);
    EXPECT_EQ(out->dims[0].reverse, 1);
    EXPECT_EQ(out->dims[1].binning, 3);
    EXPECT_EQ(out->dims[2].offset, 4u);
    const bool floatOut = t.out == NDFloat32 || t.out == NDFloat64;
    std::vector<double> want;
    // z is the outer loop and x the inner one. The y axis has one output element, so it needs no
    // loop of its own.
    for (size_t k = 0; k < 2; ++k)
        for (size_t i = 0; i < 2; ++i) {
            double sum = 0;
            for (size_t y : binOf(0, 0, 3, 3, 0))
                for (size_t x : binOf(i, 1, 4, 2, 1)) {
                    // The z axis has bins of one element, hence [0]: the mirror gives plane 2 for
                    // k = 0 and plane 1 for k = 1.
                    const double e = v[x + X * (y + Y * (binOf(k, 1, 2, 1, 1)[0]))];
                    // The order matters: two elements of 1.5 cast to an integer first add up to 2,
                    // while adding them first would give 3.
                    sum += floatOut ? e : std::trunc(e);  // each element is cast, then summed
                }
            want.push_back(sum);
        }
    EXPECT_EQ(valuesOf(out), want);
    // Both arrays came from the pool with a reference for the caller. They go back here so that
    // the count at the end shows only what the refusals left.
    out->release();
    in->release();

    // Refusals: a region past the end, a bin of 0, a compressed input.
    NDArray *again = makeArray(&pool, t.in, {X, Y, Z}, v);
    // Offset 1 plus size 5 passes the end of the x axis, which has 5 elements.
    NDDimension_t past[3] = {{5, 1, 1, 0}, {4, 0, 1, 0}, {3, 0, 1, 0}};
    EXPECT_EQ(pool.convert(again, &out, t.out, past), ND_ERROR);
    // out still held the address of the array released above, so a refusal has to set it to null
    // and not merely leave it alone.
    EXPECT_EQ(out, nullptr);
    NDDimension_t zero[3] = {{5, 0, 0, 0}, {4, 0, 1, 0}, {3, 0, 1, 0}};
    EXPECT_EQ(pool.convert(again, &out, t.out, zero), ND_ERROR);
    // A codec name marks the data as compressed, and its elements cannot then be addressed one by
    // one.
    again->codec.name = "blosc";
    EXPECT_EQ(pool.convert(again, &out, t.out), ND_ERROR);
    again->release();
    // Also covers the refused calls: an output allocated before the refusal would still be counted
    // here.
    EXPECT_EQ(pool.getNumInUse(), 0) << "nothing left behind";
}

std::vector<TypePair> everyPair()
{
    std::vector<TypePair> out;
    // Counts through the enum, which works because its values run without a gap from NDInt8 to
    // NDFloat64.
    for (int a = NDInt8; a <= NDFloat64; ++a)
        for (int b = NDInt8; b <= NDFloat64; ++b)
            out.push_back({static_cast<NDDataType_t>(a), static_cast<NDDataType_t>(b)});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Convert, PoolConversions, ::testing::ValuesIn(everyPair()));

} // namespace
