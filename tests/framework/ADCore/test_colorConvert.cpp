// NDPluginColorConvert: the reference's conversions both ways (Mono, Bayer, RGB1/2/3), false
// colour, Bayer demosaicing with its colour phase against a plain neighbourhood computation, and
// what passes unchanged.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "NDPluginColorConvert.h"
#include "imageTestSupport.h"

using namespace imagetest;

namespace {

// Tests the colour conversion plugin by sending small arrays through it and comparing what comes
// out with values known beforehand. The table cases hold their expected pixels literally, while
// the Bayer cases compute them per pixel with reference(), which shares no code with the plugin.
// Every test builds its own Rig from makeConvert, sets the output mode on port PLUG and then
// sends, so the parameters must be in place before the array goes in. The last test uses flat
// colours and literal numbers, which checks the plugin without relying on reference().
NDPluginColorConvert *makeConvert()
{
    return new NDPluginColorConvert("PLUG", 1, 1, "SRC", 0, 0, 0, 0, 0, 1);
}

struct Conversion {
    const char *name;
    NDDataType_t type;
    // A negative mode stands for an input that carries no colour mode, which the plugin is
    // expected to treat as Mono.
    int modeIn;
    std::vector<size_t> dims;
    std::vector<double> in;
    // falseColor is 0 for none, 1 for the rainbow map and 2 for the iron map, as the rows below
    // use it.
    int modeOut, falseColor;
    // Dimensions run fastest first, so the colour dimension of size 3 comes first in RGB1, second
    // in RGB2 and third in RGB3.
    std::vector<size_t> outDims;
    std::vector<double> out;
    int outMode;
};

// GoogleTest finds this by argument lookup and prints the case name in a failure instead of the
// bytes of the struct.
void PrintTo(const Conversion &c, std::ostream *os) { *os << c.name; }

// Must stay above the table: both are initialised at run time, in order of definition, and the
// rows copy this vector.
const std::vector<double> grey = {10, 20, 30, 40};

// Means are cut towards zero: 10, 20, 31 sum to 61 and give 20, and -3, -3, -4 give -3. Three
// times 30000 is 90000, beyond 16 bits, so that row fails if the sum is kept in the pixel type.
// The signed byte -1 picks entry 255 of the map, white, whose 255s read back as -1. In the rows
// named Passes, pixels, dimensions and mode come out as they went in.
const Conversion conversions[] = {
    {"MonoToRGB1", NDUInt8, NDColorModeMono, {2, 2}, grey, NDColorModeRGB1, 0, {3, 2, 2},
     {10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40}, NDColorModeRGB1},
    {"MonoToRGB3", NDUInt8, NDColorModeMono, {2, 2}, grey, NDColorModeRGB3, 0, {2, 2, 3},
     {10, 20, 30, 40, 10, 20, 30, 40, 10, 20, 30, 40}, NDColorModeRGB3},
    {"MonoToRGB2", NDUInt8, NDColorModeMono, {2, 2}, grey, NDColorModeRGB2, 0, {2, 3, 2},
     {10, 20, 10, 20, 10, 20, 30, 40, 30, 40, 30, 40}, NDColorModeRGB2},
    {"NoColourModeIsMono", NDUInt8, -1, {2, 2}, grey, NDColorModeRGB1, 0, {3, 2, 2},
     {10, 10, 10, 20, 20, 20, 30, 30, 30, 40, 40, 40}, NDColorModeRGB1},
    {"RainbowFalseColour", NDUInt8, NDColorModeMono, {3, 1}, {0, 128, 255}, NDColorModeRGB1, 1,
     {3, 3, 1}, {0, 0, 0, 4, 255, 251, 255, 255, 255}, NDColorModeRGB1},
    {"RainbowRamps", NDUInt8, NDColorModeMono, {4, 1}, {1, 64, 192, 254}, NDColorModeRGB1, 1,
     {3, 4, 1}, {0, 0, 4, 0, 4, 255, 255, 251, 0, 255, 3, 0}, NDColorModeRGB1},
    {"IronFalseColour", NDUInt8, NDColorModeMono, {6, 1}, {0, 1, 64, 128, 192, 255},
     NDColorModeRGB1, 2, {3, 6, 1},
     {0, 0, 0, 1, 0, 1, 96, 32, 108, 192, 64, 64, 192, 160, 64, 255, 255, 255}, NDColorModeRGB1},
    {"SignedBytesIndexAsUnsigned", NDInt8, NDColorModeMono, {1, 1}, {-1}, NDColorModeRGB1, 1,
     {3, 1, 1}, {-1, -1, -1}, NDColorModeRGB1},
    {"FalseColourIgnoredBeyondEightBits", NDUInt16, NDColorModeMono, {2, 1}, {0, 128},
     NDColorModeRGB1, 2, {3, 2, 1}, {0, 0, 0, 128, 128, 128}, NDColorModeRGB1},
    {"RGB1ToMonoTruncates", NDUInt8, NDColorModeRGB1, {3, 1, 1}, {10, 20, 31}, NDColorModeMono, 0,
     {1, 1}, {20}, NDColorModeMono},
    {"RGB1ToRGB3", NDUInt8, NDColorModeRGB1, {3, 2, 1}, {1, 2, 3, 4, 5, 6}, NDColorModeRGB3, 0,
     {2, 1, 3}, {1, 4, 2, 5, 3, 6}, NDColorModeRGB3},
    {"RGB3ToRGB2", NDUInt8, NDColorModeRGB3, {2, 1, 3}, {1, 4, 2, 5, 3, 6}, NDColorModeRGB2, 0,
     {2, 3, 1}, {1, 4, 2, 5, 3, 6}, NDColorModeRGB2},
    {"RGB2ToRGB1", NDFloat32, NDColorModeRGB2, {2, 3, 1}, {1, 4, 2, 5, 3, 6}, NDColorModeRGB1, 0,
     {3, 2, 1}, {1, 2, 3, 4, 5, 6}, NDColorModeRGB1},
    {"RGB3ToMonoInDouble", NDInt16, NDColorModeRGB3, {2, 1, 3}, {-3, 30000, -3, 30000, -4, 30000},
     NDColorModeMono, 0, {2, 1}, {-3, 30000}, NDColorModeMono},
    {"MonoOfThreeDimensionsPasses", NDUInt8, NDColorModeMono, {2, 2, 2},
     {1, 2, 3, 4, 5, 6, 7, 8}, NDColorModeRGB1, 0, {2, 2, 2}, {1, 2, 3, 4, 5, 6, 7, 8},
     NDColorModeMono},
    {"YUVPasses", NDUInt8, NDColorModeYUV422, {4, 1}, {1, 2, 3, 4}, NDColorModeRGB1, 0, {4, 1},
     {1, 2, 3, 4}, NDColorModeYUV422},
    {"MonoToBayerPasses", NDUInt8, NDColorModeMono, {2, 2}, grey, NDColorModeBayer, 0, {2, 2},
     grey, NDColorModeMono},
    {"RGBWithoutThreeColoursPasses", NDUInt8, NDColorModeRGB1, {2, 2, 1}, grey, NDColorModeMono,
     0, {2, 2, 1}, grey, NDColorModeRGB1},
};

class Conversions : public ::testing::TestWithParam<Conversion> {};

TEST_P(Conversions, MatchTheReference)
{
    const Conversion &c = GetParam();
    Rig<NDPluginColorConvert> rig(makeConvert);
    ASSERT_EQ(setInt("PLUG", "COLOR_MODE_OUT", c.modeOut), asynSuccess);
    ASSERT_EQ(setInt("PLUG", "FALSE_COLOR", c.falseColor), asynSuccess);
    NDArray *in = makeArray(rig.src.pNDArrayPool, c.type, c.dims, c.in, c.modeIn);
    in->uniqueId = 31;
    // None of the rows is a Bayer input, so the pattern has no part in the conversion; it is there
    // to be found again on the output.
    const int bayer = NDBayerGBRG;
    in->pAttributeList->add("BayerPattern", "", NDAttrInt32, &bayer);
    NDArray *out = rig.send(in);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->dataType, c.type);
    EXPECT_EQ(dimsOf(out), c.outDims);
    EXPECT_EQ(valuesOf(out), c.out);
    // An input without a colour mode that stays Mono is expected to come out still without one,
    // which reads as -1; once converted it must carry the new mode.
    EXPECT_EQ(colorModeOf(out), c.modeIn < 0 && c.outMode == NDColorModeMono ? -1 : c.outMode);
    EXPECT_EQ(out->uniqueId, 31);
    NDAttribute *pattern = out->pAttributeList->find("BayerPattern");
    ASSERT_NE(pattern, nullptr) << "the input's attributes travel";
}

INSTANTIATE_TEST_SUITE_P(ColorConvert, Conversions, ::testing::ValuesIn(conversions),
                         [](const ::testing::TestParamInfo<Conversion> &i) {
                             // The row name becomes part of the test name, so it must be unique
                             // and made of letters, digits and underscores.
                             return std::string(i.param.name);
                         });

// The offset and binning belong to X and Y, not to a position in dims. Going from RGB1 {3, 2, 1}
// to RGB3 {2, 1, 3} moves X from index 1 to 0 and Y from 2 to 1, and their records have to move
// with them.
TEST(ColorConvert, AnInterleaveChangeMovesTheDimensionRecords)
{
    Rig<NDPluginColorConvert> rig(makeConvert);
    ASSERT_EQ(setInt("PLUG", "COLOR_MODE_OUT", NDColorModeRGB3), asynSuccess);
    NDArray *in = makeArray(rig.src.pNDArrayPool, NDUInt8, {3, 2, 1}, {1, 2, 3, 4, 5, 6},
                            NDColorModeRGB1);
    in->dims[1].offset = 8;  // X
    in->dims[2].binning = 2; // Y
    NDArray *out = rig.send(in);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->dims[0].offset, 8u);
    EXPECT_EQ(out->dims[1].binning, 2);
}

/* ---- Bayer ---- */

/* A plain demosaic of one pixel: the colour of each site from the pattern and the offsets; own
   channel, and in the interior the means of the neighbours of the two others. */
struct RGBValue {
    // Indexed by colour: 0 red, 1 green, 2 blue, the same numbers colourAt returns.
    unsigned c[3];
};

RGBValue reference(const std::vector<double> &v, size_t w, size_t h, size_t x, size_t y,
                   int pattern, size_t offX, size_t offY)
{
    auto colourAt = [&](size_t px, size_t py) {
        // Bit 1 of the pattern shifts the mosaic by one column and bit 0 by one row; the offsets
        // add to that, so just their parity matters. With pattern 1 the pixel (0, 0) has by = 1
        // and is green, and (0, 1) has by = 2 and is red, which is GBRG.
        const size_t bx = px + offX + ((pattern >> 1) & 1), by = py + offY + (pattern & 1);
        return bx % 2 == 0 && by % 2 == 0 ? 0 : (bx % 2 == 1 && by % 2 == 1 ? 2 : 1);
    };
    RGBValue r{{0, 0, 0}};
    const int own = colourAt(x, y);
    r.c[own] = static_cast<unsigned>(v[x + w * y]);
    // Border pixels keep their own channel and leave the two others 0. Returning here also
    // guarantees that the neighbour indices below stay inside the image.
    if (x == 0 || y == 0 || x + 1 == w || y + 1 == h) return r;
    // Each other colour: the mean of the neighbours of that colour (they are all of one kind:
    // diagonal, edge, across or up and down).
    for (int colour = 0; colour < 3; ++colour) {
        if (colour == own) continue;
        unsigned sum = 0, count = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx) {
                // Adding -1 to a size_t wraps round to x - 1, which is well defined and in range
                // because x and y are at least 1 here.
                const size_t nx = x + dx, ny = y + dy;
                if ((dx || dy) && colourAt(nx, ny) == colour) {
                    sum += static_cast<unsigned>(v[nx + w * ny]);
                    ++count;
                }
            }
        // Interior sites find four neighbours of a colour, or two of each at a green site. The
        // division drops the fraction per channel, before any Mono mean is taken.
        r.c[colour] = count ? sum / count : 0;
    }
    return r;
}

struct BayerCase {
    const char *name;
    int pattern;
    size_t offX, offY;
};

void PrintTo(const BayerCase &c, std::ostream *os) { *os << c.name; }

// An odd offset must act like a shifted pattern: RGGB at x offset 1 has the phase of GRBG, and
// GRBG at y offset 3 has the phase of BGGR.
const BayerCase bayerCases[] = {
    {"RGGB", NDBayerRGGB, 0, 0}, {"GBRG", NDBayerGBRG, 0, 0}, {"GRBG", NDBayerGRBG, 0, 0},
    {"BGGR", NDBayerBGGR, 0, 0}, {"RGGBAtAnOddX", NDBayerRGGB, 1, 0},
    {"GRBGAtAnOddY", NDBayerGRBG, 0, 3},
};

class Bayer : public ::testing::TestWithParam<BayerCase> {};

TEST_P(Bayer, DemosaicsToRGBAndMonoAsTheNeighbourhoodSays)
{
    const BayerCase &c = GetParam();
    // Unequal sides expose swapped x and y, and the odd width makes the site colours alternate
    // along the flat index across row ends.
    const size_t w = 7, h = 5;
    // Not linear in x or y: every mean of two neighbours then differs from the others.
    const std::vector<double> v = valuesFrom(w * h, [](size_t i) {
        // The product wraps at 32 bits before the shift, which scatters neighbouring values over 0
        // to 255: index 0 gives 0 and index 1 gives 187.
        return double((static_cast<unsigned>(i) * 2654435761u >> 13) % 256);
    });
    for (int mode : {NDColorModeRGB1, NDColorModeRGB2, NDColorModeMono}) {
        Rig<NDPluginColorConvert> rig(makeConvert);
        ASSERT_EQ(setInt("PLUG", "COLOR_MODE_OUT", mode), asynSuccess);
        NDArray *in = makeArray(rig.src.pNDArrayPool, NDUInt8, {w, h}, v, NDColorModeBayer);
        // The region's offset decides which site colour the first pixel has, so the plugin has to
        // take it into account along with the pattern attribute.
        in->dims[0].offset = c.offX;
        in->dims[1].offset = c.offY;
        const int pattern = c.pattern;
        in->pAttributeList->add("BayerPattern", "", NDAttrInt32, &pattern);
        NDArray *out = rig.send(in);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(colorModeOf(out), mode);
        std::vector<double> got = valuesOf(out);
        // Stops here on a wrong size, since the loops below index got without checking.
        ASSERT_EQ(got.size(), mode == NDColorModeMono ? w * h : 3 * w * h);
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const RGBValue want = reference(v, w, h, x, y, c.pattern, c.offX, c.offY);
                if (mode == NDColorModeMono) {
                    // The mean is taken over channels that are already truncated, and cut again.
                    // On the border two of them are 0, so the result is a third of the pixel's own
                    // value.
                    EXPECT_EQ(got[x + w * y], (want.c[0] + want.c[1] + want.c[2]) / 3)
                        << x << "," << y;
                    continue;
                }
                for (size_t k = 0; k < 3; ++k) {
                    // RGB1 puts the colour fastest, RGB2 puts it between x and y. For x = 2, y =
                    // 1, k = 1 and w = 7 that is element 28 in RGB1 and element 30 in RGB2.
                    const size_t i = mode == NDColorModeRGB1 ? k + 3 * (x + w * y)
                                                             : x + w * (k + 3 * y);
                    EXPECT_EQ(got[i], want.c[k]) << x << "," << y << " colour " << k;
                }
            }
        if (mode == NDColorModeMono) {
            EXPECT_EQ(dimsOf(out), (std::vector<size_t>{w, h}));
            EXPECT_EQ(out->dims[0].offset, c.offX) << "Mono keeps the input's dimensions";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ColorConvert, Bayer, ::testing::ValuesIn(bayerCases),
                         [](const ::testing::TestParamInfo<BayerCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(ColorConvert, BayerSitesOfTheReference)
{
    // RGGB 4 x 4: red sites 200, green 100, blue 50.
    std::vector<double> v(16);
    // With one value per colour, any correct average of neighbours returns that value, so the four
    // interior pixels must all be (200, 100, 50). The send below passes no pattern, and the
    // expected sites are those of RGGB.
    for (size_t y = 0; y < 4; ++y)
        for (size_t x = 0; x < 4; ++x) v[x + 4 * y] = x % 2 == 0 && y % 2 == 0 ? 200 : (x % 2 && y % 2 ? 50 : 100);
    Rig<NDPluginColorConvert> rig(makeConvert);
    ASSERT_EQ(setInt("PLUG", "COLOR_MODE_OUT", NDColorModeRGB1), asynSuccess);
    std::vector<double> rgb = valuesOf(rig.send(NDUInt8, {4, 4}, v, NDColorModeBayer));
    ASSERT_EQ(rgb.size(), 48u);
    auto pixel = [&](size_t x, size_t y) {
        const size_t i = 3 * (x + 4 * y);
        return std::vector<double>{rgb[i], rgb[i + 1], rgb[i + 2]};
    };
    for (size_t y = 1; y <= 2; ++y)
        for (size_t x = 1; x <= 2; ++x) EXPECT_EQ(pixel(x, y), (std::vector<double>{200, 100, 50}));
    EXPECT_EQ(pixel(0, 0), (std::vector<double>{200, 0, 0}));
    EXPECT_EQ(pixel(1, 0), (std::vector<double>{0, 100, 0}));
    EXPECT_EQ(pixel(3, 3), (std::vector<double>{0, 0, 50}));

    // The mode changes on the running plugin and must apply to the next array sent.
    ASSERT_EQ(setInt("PLUG", "COLOR_MODE_OUT", NDColorModeMono), asynSuccess);
    std::vector<double> mono = valuesOf(rig.send(NDUInt8, {4, 4}, v, NDColorModeBayer));
    ASSERT_EQ(mono.size(), 16u);
    // 350 / 3 gives 116 in the interior. The border pixels have a single channel: 200 / 3 gives
    // 66, 100 / 3 gives 33 and 50 / 3 gives 16.
    EXPECT_EQ(mono[1 + 4 * 1], 116);
    EXPECT_EQ(mono[0], 66);
    EXPECT_EQ(mono[1], 33);
    EXPECT_EQ(mono[15], 16);
}

} // namespace
