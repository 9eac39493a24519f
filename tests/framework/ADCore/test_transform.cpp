// NDPluginTransform: every type on a small Mono image and on the same image in each colour
// layout, against the reference's pixel orders and a plain mapping of (x, y); turns that undo
// each other; what passes unchanged.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "NDPluginTransform.h"
#include "imageTestSupport.h"

using namespace imagetest;

namespace {

// Given to Rig as the way to make the plugin under test. It takes its input from SRC, and PLUG is
// the name setInt and getInt address it by. Blocking callbacks let the output be examined as soon
// as send returns.
NDPluginTransform *makeTransform()
{
    return new NDPluginTransform("PLUG", 1, 1, "SRC", 0, 0, 0, 0, 0, 1);
}

struct Type {
    // The value written to TRANSFORM_TYPE.
    int type;
    const char *name;
    // True where width and height change places, which holds for the odd types.
    bool swaps;
    // Read in memory order with the output's own width, which is 2 for the types that swap.
    std::vector<double> order;  /* of the Mono [3, 2] image 0 1 2 / 3 4 5 */
};

void PrintTo(const Type &t, std::ostream *os) { *os << t.name; }

// The quarter turns are clockwise: Rot90 turns 0 1 2 / 3 4 5 into the rows 3 0 / 4 1 / 5 2. The
// Mirror types turn first and then flip left to right, so Rot90Mirror gives 0 3 / 1 4 / 2 5, a
// plain transpose.
const Type types[] = {
    {0, "None", false, {0, 1, 2, 3, 4, 5}},
    {1, "Rot90", true, {3, 0, 4, 1, 5, 2}},
    {2, "Rot180", false, {5, 4, 3, 2, 1, 0}},
    {3, "Rot270", true, {2, 5, 1, 4, 0, 3}},
    {4, "Mirror", false, {2, 1, 0, 5, 4, 3}},
    {5, "Rot90Mirror", true, {0, 3, 1, 4, 2, 5}},
    {6, "Rot180Mirror", false, {3, 4, 5, 0, 1, 2}},
    {7, "Rot270Mirror", true, {5, 2, 4, 1, 3, 0}},
};

class Types : public ::testing::TestWithParam<Type> {};

TEST_P(Types, MoveMonoPixelsAsTheReferenceLists)
{
    const Type &t = GetParam();
    Rig<NDPluginTransform> rig(makeTransform);
    ASSERT_EQ(setInt("PLUG", "TRANSFORM_TYPE", t.type), asynSuccess);
    NDArray *in = makeArray(rig.src.pNDArrayPool, NDUInt8, {3, 2}, {0, 1, 2, 3, 4, 5});
    // The offset, binning and id get values other than their defaults, so the checks below can
    // tell copied fields from freshly initialised ones.
    in->dims[0].offset = 4;
    in->dims[1].binning = 2;
    in->uniqueId = 9;
    NDArray *out = rig.send(in);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(dimsOf(out), t.swaps ? (std::vector<size_t>{2, 3}) : (std::vector<size_t>{3, 2}));
    EXPECT_EQ(valuesOf(out), t.order);
    EXPECT_EQ(out->uniqueId, 9);
    // Only the sizes change places.
    EXPECT_EQ(out->dims[0].offset, 4u);
    EXPECT_EQ(out->dims[1].binning, 2);
    EXPECT_EQ(getInt("PLUG", "ARRAY_SIZE_X"), t.swaps ? 2 : 3);
    EXPECT_EQ(getInt("PLUG", "ARRAY_SIZE_Y"), t.swaps ? 3 : 2);
    // A Mono image has no third dimension, and that is reported as 0 and not as 1.
    EXPECT_EQ(getInt("PLUG", "ARRAY_SIZE_Z"), 0);
}

/* Where input pixel (x, y) of a w x h image lands, as the reference's table says. */
void lands(int type, size_t x, size_t y, size_t w, size_t h, size_t &ox, size_t &oy)
{
    // ox must stay below the output's width, which is h for the types that swap. For type 1 on the
    // 3 x 2 image, pixel (0, 1) with value 3 lands at ox = 2 - 1 - 1 = 0, oy = 0, the first entry
    // of the Rot90 order.
    switch (type) {
    case 1: ox = h - 1 - y; oy = x; break;
    case 2: ox = w - 1 - x; oy = h - 1 - y; break;
    case 3: ox = y; oy = w - 1 - x; break;
    case 4: ox = w - 1 - x; oy = y; break;
    case 5: ox = y; oy = x; break;
    case 6: ox = x; oy = h - 1 - y; break;
    case 7: ox = h - 1 - y; oy = w - 1 - x; break;
    default: ox = x; oy = y; break;
    }
}

TEST_P(Types, MoveEveryPixelOfAnImageLargerThanATile)
{
    const Type &t = GetParam();
    Rig<NDPluginTransform> rig(makeTransform);
    ASSERT_EQ(setInt("PLUG", "TRANSFORM_TYPE", t.type), asynSuccess);
    // Neither size is a multiple of 4, so square tiles of 4, 8, 16, 32 or 64 pixels leave a
    // partial tile at both edges. The 9170 pixel values are all different, so one misplaced pixel
    // is enough to fail.
    const size_t w = 131, h = 70;
    const std::vector<double> image = valuesFrom(w * h, [](size_t i) { return double(i); });
    NDArray *out = rig.send(NDUInt32, {w, h}, image);
    ASSERT_NE(out, nullptr);
    // Rows of the output are ow long. Using w in the index below would scramble the expectation
    // for the types that swap.
    const size_t ow = t.swaps ? h : w;
    // Each type maps the pixels one to one, so every element of want is written exactly once.
    std::vector<double> want(w * h);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x) {
            size_t ox, oy;
            lands(t.type, x, y, w, h, ox, oy);
            want[ox + ow * oy] = image[x + w * y];
        }
    EXPECT_EQ(dimsOf(out), t.swaps ? (std::vector<size_t>{h, w}) : (std::vector<size_t>{w, h}));
    EXPECT_EQ(valuesOf(out), want);
}

/* The same image in a colour layout: colour c of pixel value v is 10 v + c. */
struct Colour {
    int mode;
    const char *name;
};

struct TypeInColour {
    Type type;
    Colour colour;
};

void PrintTo(const TypeInColour &t, std::ostream *os) { *os << t.type.name << t.colour.name; }

// The colour dimension comes first, second or last for RGB1, RGB2 and RGB3; any other mode is
// treated as RGB3. The order has to agree with the index computed by at().
std::vector<size_t> colourDims(int mode, size_t w, size_t h)
{
    if (mode == NDColorModeRGB1) return {3, w, h};
    if (mode == NDColorModeRGB2) return {w, 3, h};
    return {w, h, 3};
}

/* The element of colour c of pixel (x, y) in a w x h image of the mode. */
size_t at(int mode, size_t w, size_t h, size_t c, size_t x, size_t y)
{
    // In a 3 x 2 image, colour 1 of pixel (2, 1) is element 1 + 3 * 5 = 16 in RGB1, 2 + 3 * 4 = 14
    // in RGB2 and 2 + 3 * 3 = 11 in RGB3.
    if (mode == NDColorModeRGB1) return c + 3 * (x + w * y);
    if (mode == NDColorModeRGB2) return x + w * (c + 3 * y);
    return x + w * (y + h * c);
}

// pixels holds w * h values in row order. A pixel of value 4 becomes the samples 40, 41 and 42, so
// each sample tells both its pixel and its colour, and a swap of either is seen.
std::vector<double> colourImage(int mode, size_t w, size_t h, const std::vector<double> &pixels)
{
    std::vector<double> v(3 * w * h);
    for (size_t y = 0; y < h; ++y)
        for (size_t x = 0; x < w; ++x)
            for (size_t c = 0; c < 3; ++c) v[at(mode, w, h, c, x, y)] = 10 * pixels[x + w * y] + c;
    return v;
}

class ColourTypes : public ::testing::TestWithParam<TypeInColour> {};

// The expected output is built from the Mono order with the output's sizes, in the same layout as
// the input. A transform that moved the colour samples as if they were pixels would break this.
TEST_P(ColourTypes, MoveEachPixelsSamplesTogether)
{
    const Type &t = GetParam().type;
    const int mode = GetParam().colour.mode;
    Rig<NDPluginTransform> rig(makeTransform);
    ASSERT_EQ(setInt("PLUG", "TRANSFORM_TYPE", t.type), asynSuccess);
    NDArray *out = rig.send(NDUInt16, colourDims(mode, 3, 2),
                            colourImage(mode, 3, 2, {0, 1, 2, 3, 4, 5}), mode);
    ASSERT_NE(out, nullptr);
    const size_t w = t.swaps ? 2 : 3, h = t.swaps ? 3 : 2;
    EXPECT_EQ(dimsOf(out), colourDims(mode, w, h));
    EXPECT_EQ(valuesOf(out), colourImage(mode, w, h, t.order));
    EXPECT_EQ(colorModeOf(out), mode);
    EXPECT_EQ(getInt("PLUG", "ARRAY_SIZE_X"), static_cast<int>(w));
    EXPECT_EQ(getInt("PLUG", "ARRAY_SIZE_Y"), static_cast<int>(h));
    // X and Y are the width and height of the image wherever the layout puts them, and Z is the
    // number of colours in all three layouts.
    EXPECT_EQ(getInt("PLUG", "ARRAY_SIZE_Z"), 3);
}

// Gives 24 cases, the 8 types in each of the 3 layouts.
std::vector<TypeInColour> everyTypeInColour()
{
    std::vector<TypeInColour> out;
    for (const Colour &c : {Colour{NDColorModeRGB1, "RGB1"}, Colour{NDColorModeRGB2, "RGB2"},
                            Colour{NDColorModeRGB3, "RGB3"}})
        for (const Type &t : types) out.push_back({t, c});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Transform, Types, ::testing::ValuesIn(types),
                         [](const ::testing::TestParamInfo<Type> &i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(Transform, ColourTypes, ::testing::ValuesIn(everyTypeInColour()),
                         [](const ::testing::TestParamInfo<TypeInColour> &i) {
                             // Joins both names, as in Rot90RGB1; the type's name alone would
                             // occur three times.
                             return std::string(i.param.type.name) + i.param.colour.name;
                         });

/* A larger odd-sized image of every element width, through turns that undo each other. */
class Undone : public ::testing::TestWithParam<NDDataType_t> {};

TEST_P(Undone, FourQuarterTurnsAndTwoTransposes)
{
    Rig<NDPluginTransform> rig(makeTransform);
    // Values stay within 0 to 16 and so fit every element type tested.
    const std::vector<double> image = valuesFrom(7 * 5, [](size_t i) { return double(i * 3 % 17); });
    struct Sequence {
        int type, times;
    };
    // Four quarter turns either way, or two half turns, make a full turn; types 5 and 7 flip about
    // a diagonal and undo themselves. The size is 5 x 7 after each odd number of steps for all but
    // type 2, so both shapes are used as input.
    for (Sequence s : {Sequence{1, 4}, Sequence{3, 4}, Sequence{5, 2}, Sequence{7, 2}, Sequence{2, 2}}) {
        ASSERT_EQ(setInt("PLUG", "TRANSFORM_TYPE", s.type), asynSuccess);
        NDArray *out = rig.send(GetParam(), {7, 5}, image);
        // The first send is already made, hence k starts at 1. A null output ends the loop early
        // and is reported by the assertion after it.
        for (int k = 1; k < s.times && out; ++k) {
            // The output becomes the next input, so it gets a reference of its own to stay valid
            // during that send.
            out->reserve();
            out = rig.send(out);
        }
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(dimsOf(out), (std::vector<size_t>{7, 5})) << "type " << s.type;
        EXPECT_EQ(valuesOf(out), image) << "type " << s.type;
    }
}

// Element widths of 1, 2, 4 and 8 bytes.
INSTANTIATE_TEST_SUITE_P(Transform, Undone,
                         ::testing::Values(NDUInt8, NDInt16, NDFloat32, NDFloat64));

TEST(Transform, AStackOfMonoImagesIsTransformedPlaneByPlane)
{
    Rig<NDPluginTransform> rig(makeTransform);
    ASSERT_EQ(setInt("PLUG", "TRANSFORM_TYPE", 1), asynSuccess);
    // The second plane is the first plus 10. The result must be the Rot90 order twice, the second
    // time plus 10, with no value crossing between planes.
    std::vector<double> stack = {0, 1, 2, 3, 4, 5, 10, 11, 12, 13, 14, 15};
    NDArray *out = rig.send(NDUInt8, {3, 2, 2}, stack);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(dimsOf(out), (std::vector<size_t>{2, 3, 2}));
    EXPECT_EQ(valuesOf(out), (std::vector<double>{3, 0, 4, 1, 5, 2, 13, 10, 14, 11, 15, 12}));
}

TEST(Transform, LinesAndArraysOfMoreDimensionsPassUnchanged)
{
    Rig<NDPluginTransform> rig(makeTransform);
    // Rot180 would reverse the line to 4 3 2 1, so unchanged values prove that the transform was
    // not applied.
    ASSERT_EQ(setInt("PLUG", "TRANSFORM_TYPE", 2), asynSuccess);
    EXPECT_EQ(valuesOf(rig.send(NDUInt8, {4}, {1, 2, 3, 4})), (std::vector<double>{1, 2, 3, 4}));
    std::vector<double> v = valuesFrom(16, [](size_t i) { return double(i); });
    // Four dimensions, one more than a colour image or a stack has.
    NDArray *out = rig.send(NDUInt8, {2, 2, 2, 2}, v);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(valuesOf(out), v);
}

} // namespace
