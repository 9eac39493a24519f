// Arrays to JPEG: each layout converted, scaled and compressed, checked by decoding the JPEG
// with libturbojpeg and comparing with the picture the array holds.
#include <stdlib.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "NDArrayPool.h"
#include "ffmpegJpeg.h"

namespace {

// Holds one decoded image as interleaved samples, row after row with no padding. decode() fills
// the size and channel count before at() is used; at() does no bounds check, so callers stay
// inside width, height and channels.
struct Decoded {
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> pixels;
    unsigned char at(int x, int y, int c = 0) const
    {
        // The cast makes the whole product size_t. In a 64 pixel wide RGB image, at(8, 4, 2) reads
        // (4 * 64 + 8) * 3 + 2 = 794, the blue sample of that pixel.
        return pixels[(static_cast<size_t>(y) * width + x) * channels + c];
    }
};

// Reads the header first, because the pixel buffer can only be sized once width and height are
// known. The checks are EXPECT, since ASSERT cannot be used in a function that returns a value.
Decoded decode(const ffmpegFrame &f, int channels)
{
    Decoded d;
    tjhandle tj = tjInitDecompress();
    int subsamp, colorspace;
    EXPECT_EQ(0, tjDecompressHeader3(tj, f.jpeg.get(), f.size, &d.width, &d.height, &subsamp,
                                     &colorspace));
    d.channels = channels;
    d.pixels.resize(static_cast<size_t>(d.width) * d.height * channels);
    // A pitch of 0 tells libturbojpeg that rows are packed tightly, which is the layout
    // Decoded::at() computes with.
    EXPECT_EQ(0, tjDecompress2(tj, f.jpeg.get(), f.size, d.pixels.data(), d.width, 0, d.height,
                               channels == 1 ? TJPF_GRAY : TJPF_RGB, 0));
    tjDestroy(tj);
    return d;
}

// An array from a pool, filled by fill(index) for each sample.
template <class T, class F>
NDArray *makeArray(NDArrayPool &pool, std::vector<size_t> dims, NDDataType_t type, int bits, F fill)
{
    // The product of the dimensions counts samples, not pixels: {3, 64, 48} gives 9216. Multiplied
    // by sizeof(T) it becomes the byte size, so T has to be the C type that matches the
    // NDDataType_t passed beside it.
    size_t n = 1;
    for (size_t d : dims) n *= d;
    NDArray *a = pool.alloc(static_cast<int>(dims.size()), dims.data(), type, n * sizeof(T), nullptr);
    T *p = static_cast<T *>(a->pData);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<T>(fill(i));
    // Set separately from T so that a 16-bit array can say that only 10 or 12 of its bits carry
    // signal, or 0 for no statement at all. The caller owns the returned reference and ends with
    // release().
    a->bitsPerElement = bits;
    return a;
}

// Takes the two steps from array to JPEG: describe the array's layout, then encode from that
// description. The caller keeps its reference to the array during the call, and passes the encoder
// in so that several frames can go through the same one.
ffmpegFrame encodeArray(NDArray *a, int colorMode, int bayer, const ffmpegEncodeSettings &s,
                        ffmpegJpegEncoder &enc)
{
    ffmpegSource src;
    std::string error;
    EXPECT_TRUE(ffmpegDescribeArray(a, colorMode, bayer, src, error)) << error;
    ffmpegFrame frame;
    EXPECT_TRUE(enc.encode(src, s, frame, error)) << error;
    return frame;
}

// Largest difference between the decoded image and expected(x, y, c).
template <class F>
int worst(const Decoded &d, F expected)
{
    // Stays 0 for an image without pixels, which would pass any tolerance, so the expected size
    // has to be checked separately.
    int diff = 0;
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
            for (int c = 0; c < d.channels; ++c)
                diff = std::max(diff, std::abs(int(d.at(x, y, c)) - int(expected(x, y, c))));
    return diff;
}

// Smooth pictures compress at quality 100 to within a few levels.
constexpr int kTolerance = 4;

// One mono layout. A bits value of 0 stands for an array that doesn't give its depth, which is
// then expected to count as 16 bits. shiftDown is the number of significant bits less 8.
struct MonoCase {
    const char *name;
    NDDataType_t type;
    int bits;        // bits per element of the array
    int shiftDown;   // expected: sample >> shiftDown
};

// GoogleTest finds PrintTo by argument type and uses it in failure messages, in place of a dump of
// the struct's bytes.
void PrintTo(const MonoCase &c, std::ostream *os) { *os << c.name; }

class MonoConversion : public ::testing::TestWithParam<MonoCase> {};

TEST_P(MonoConversion, ScalesTheSignificantBitsToEight)
{
    const MonoCase &c = GetParam();
    NDArrayPool pool(0, 0);
    const size_t w = 96, h = 64;
    int significant = c.type == NDUInt8 ? 8 : (c.bits > 0 ? c.bits : 16);
    // 255 for 8 bits, 4095 for 12 and 65535 for 16. The ramp below reaches exactly this value in
    // the last corner, where x + y is 95 + 63 = 158, the same as its divisor w + h - 2.
    int maxValue = (1 << significant) - 1;
    // A diagonal ramp over the full range of the significant bits.
    auto value = [&](size_t x, size_t y) { return static_cast<int>((x + y) * maxValue / (w + h - 2)); };
    // The element type is a template argument, so each sample width needs its own call. The index
    // runs along the rows, hence x = i % w and y = i / w.
    NDArray *a = c.type == NDUInt8
        ? makeArray<epicsUInt8>(pool, {w, h}, c.type, c.bits, [&](size_t i) { return value(i % w, i / w); })
        : makeArray<epicsUInt16>(pool, {w, h}, c.type, c.bits, [&](size_t i) { return value(i % w, i / w); });
    ffmpegJpegEncoder enc;
    ffmpegFrame f = encodeArray(a, NDColorModeMono, 0, ffmpegEncodeSettings{}, enc);
    Decoded d = decode(f, 1);
    ASSERT_EQ(int(w), d.width);
    ASSERT_EQ(int(h), d.height);
    // The picture is expected to keep the top eight significant bits. For Mono12 the brightest
    // sample gives 4095 >> 4 = 255, for Mono10 1023 >> 2 = 255.
    EXPECT_LE(worst(d, [&](int x, int y, int) { return value(x, y) >> c.shiftDown; }), kTolerance);
    EXPECT_GE(d.at(int(w) - 1, int(h) - 1), 255 - kTolerance); // full scale reaches white
    a->release();
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and made of letters, digits or underscores. Mono16NoBits expects the same shift of 8 as Mono16.
INSTANTIATE_TEST_SUITE_P(
    Layouts, MonoConversion,
    ::testing::Values(MonoCase{"Mono8", NDUInt8, 8, 0}, MonoCase{"Mono12", NDUInt16, 12, 4},
                      MonoCase{"Mono10", NDUInt16, 10, 2}, MonoCase{"Mono16", NDUInt16, 16, 8},
                      MonoCase{"Mono16NoBits", NDUInt16, 0, 8}),
    [](const ::testing::TestParamInfo<MonoCase> &i) { return std::string(i.param.name); });

TEST(JpegConversion, SixteenBitSamplesAboveTheirBitsShowWhite)
{
    NDArrayPool pool(0, 0);
    // 12 significant bits, but a sample of 0xFFFF: clamped, not wrapped.
    NDArray *a = makeArray<epicsUInt16>(pool, {16, 16}, NDUInt16, 12, [](size_t) { return 0xFFFF; });
    ffmpegJpegEncoder enc;
    Decoded d = decode(encodeArray(a, NDColorModeMono, 0, {}, enc), 1);
    EXPECT_GE(d.at(8, 8), 255 - kTolerance);
    a->release();
}

TEST(JpegConversion, Rgb1KeepsItsColours)
{
    NDArrayPool pool(0, 0);
    const size_t w = 64, h = 48;
    // Left half red, right half blue, a green band across the middle rows.
    auto rgb = [&](size_t x, size_t y, int c) -> int {
        // The band is tested before the halves, so rows 16 to 31 are green across the full width.
        if (y >= 16 && y < 32) return c == 1 ? 200 : 20;
        return x < w / 2 ? (c == 0 ? 220 : 10) : (c == 2 ? 230 : 15);
    };
    NDArray *a = makeArray<epicsUInt8>(pool, {3, w, h}, NDUInt8, 8, [&](size_t i) {
        // In RGB1 the colour is the fastest running dimension. Sample 794 has colour 794 % 3 = 2
        // and pixel 264, which lies at x = 264 % 64 = 8 and y = 264 / 64 = 4.
        return rgb((i / 3) % w, i / 3 / w, static_cast<int>(i % 3));
    });
    ffmpegJpegEncoder enc;
    // Decoded to three channels for the probes below: (8, 4) lies in the red half, (56, 4) and
    // (56, 40) in the blue half above and below the band, and (8, 24) inside the green band.
    Decoded d = decode(encodeArray(a, NDColorModeRGB1, 0, {}, enc), 3);
    ASSERT_EQ(int(w), d.width);
    // Away from the edges between colours, where compression blurs.
    for (auto [x, y] : {std::pair<int, int>{8, 4}, {56, 4}, {8, 24}, {56, 40}})
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(rgb(x, y, c), d.at(x, y, c), kTolerance) << x << "," << y << " c" << c;
    a->release();
}

// One mosaic pattern with the colour found at each place of its 2x2 cell, top row first. GBRG is
// {1, 2, 0, 1}: green and blue above, red and green below.
struct BayerCase {
    const char *name;
    int pattern;
    int cell[4]; // colour at x + 2y of each cell: 0 red, 1 green, 2 blue
};

void PrintTo(const BayerCase &c, std::ostream *os) { *os << c.name; }

class BayerConversion : public ::testing::TestWithParam<BayerCase> {};

// A mosaic of a picture whose 2x2 cells are each one colour demosaics back to that picture,
// odd sizes included (the last row and column borrow the cell before them).
TEST_P(BayerConversion, DemosaicsCellsToTheirColour)
{
    const BayerCase &c = GetParam();
    NDArrayPool pool(0, 0);
    for (auto [w, h] : {std::pair<size_t, size_t>{64, 48}, {33, 17}}) {
        // Cells change colour every 16 pixels: red, green, blue, grey stripes.
        auto colour = [](size_t x, size_t, int ch) -> int {
            // Stripes are 16 pixels wide, an even number, so no 2x2 cell straddles two colours.
            // The 64 pixel image shows all four; the 33 pixel one has red, green and a single blue
            // column.
            static const int stripes[4][3] = {{200, 30, 40}, {30, 190, 50}, {40, 60, 210}, {128, 128, 128}};
            return stripes[(x / 16) % 4][ch];
        };
        NDArray *a = makeArray<epicsUInt16>(pool, {w, h}, NDUInt16, 10, [&](size_t i) {
            size_t x = i % w, y = i / w;
            // A mosaic sample keeps one channel of the picture. With RGGB, x = 5 and y = 2 pick
            // cell[1], green, which in the first stripe is 30 and is stored as 30 << 2 = 120.
            int ch = c.cell[(x & 1) + 2 * (y & 1)];
            return colour(x, y, ch) << 2; // 10 significant bits
        });
        ffmpegJpegEncoder enc;
        Decoded d = decode(encodeArray(a, NDColorModeBayer, c.pattern, {}, enc), 3);
        ASSERT_EQ(int(w), d.width);
        ASSERT_EQ(int(h), d.height);
        // Probes columns 4, 20, 36 and 52 of the wide image, and 4 and 20 of the narrow one.
        // Running over every row takes in row 16 of the 17 row image, which has no second row to
        // complete its cell.
        for (size_t x = 4; x < w; x += 16) // the middle of each stripe, every row
            for (int y = 0; y < int(h); ++y)
                for (int ch = 0; ch < 3; ++ch)
                    EXPECT_NEAR(colour(x, 0, ch), d.at(int(x), y, ch), kTolerance + 2)
                        << w << "x" << h << " at " << x << "," << y << " c" << ch;
        a->release();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, BayerConversion,
    ::testing::Values(BayerCase{"RGGB", NDBayerRGGB, {0, 1, 1, 2}},
                      BayerCase{"GBRG", NDBayerGBRG, {1, 2, 0, 1}},
                      BayerCase{"GRBG", NDBayerGRBG, {1, 0, 2, 1}},
                      BayerCase{"BGGR", NDBayerBGGR, {2, 1, 1, 0}}),
    [](const ::testing::TestParamInfo<BayerCase> &i) { return std::string(i.param.name); });

// Input size, limits, forced size and expected output. A 0 in a limit means no limit, and a 0 in a
// forced side means that side is not forced.
struct SizeCase {
    size_t w, h;
    int maxW, maxH, setW, setH;
    size_t outW, outH;
};

void PrintTo(const SizeCase &c, std::ostream *os)
{
    *os << c.w << "x" << c.h << " max " << c.maxW << "x" << c.maxH << " set " << c.setW << "x" << c.setH;
}

class OutputSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(OutputSize, FitsTheLimitsKeepingTheAspect)
{
    const SizeCase &c = GetParam();
    ffmpegEncodeSettings s;
    s.maxWidth = c.maxW;
    s.maxHeight = c.maxH;
    s.setWidth = c.setW;
    s.setHeight = c.setH;
    size_t w, h;
    // Pure arithmetic on sizes: no array or JPEG is needed, so the table can hold sizes that would
    // be costly to encode.
    ffmpegOutputSize(c.w, c.h, s, &w, &h);
    EXPECT_EQ(c.outW, w);
    EXPECT_EQ(c.outH, h);
}

// The tighter limit sets the scale: 2000x500 allows 1600 / 2000 = 0.8 by width and 2.4 by height,
// so 0.8 gives 1600x400. Limits alone don't enlarge, as 1024x1024 shows. Forcing comes first:
// width 3200 makes 640x480 into 3200x2400, which the limits then halve.
INSTANTIATE_TEST_SUITE_P(
    Table, OutputSize,
    ::testing::Values(SizeCase{1024, 1024, 1600, 1200, 0, 0, 1024, 1024},  // fits
                      SizeCase{2048, 1536, 1600, 1200, 0, 0, 1600, 1200},  // 4:3 down
                      SizeCase{2000, 500, 1600, 1200, 0, 0, 1600, 400},    // width decides
                      SizeCase{500, 2000, 1600, 1200, 0, 0, 300, 1200},    // height decides
                      SizeCase{640, 480, 0, 0, 320, 0, 320, 240},          // SETW keeps aspect
                      SizeCase{640, 480, 0, 0, 0, 120, 160, 120},          // SETH keeps aspect
                      SizeCase{640, 480, 0, 0, 100, 100, 100, 100},        // both forced
                      SizeCase{100, 100, 1600, 1200, 400, 0, 400, 400},    // forced up
                      SizeCase{640, 480, 1600, 1200, 3200, 0, 1600, 1200}, // forced, then fitted
                      SizeCase{4000, 1, 100, 100, 0, 0, 100, 1}));         // never below 1

TEST(JpegConversion, ScalingAveragesBoxes)
{
    NDArrayPool pool(0, 0);
    // A one-pixel checkerboard of 0 and 200 averages to 100 in every 2x2 box.
    NDArray *a = makeArray<epicsUInt8>(pool, {128, 96}, NDUInt8, 8,
                                       [](size_t i) { return ((i % 128) + (i / 128)) % 2 ? 200 : 0; });
    ffmpegEncodeSettings s;
    s.maxWidth = 64;
    s.maxHeight = 64;
    ffmpegJpegEncoder enc;
    // 128x96 within 64x64 is scaled by min(0.5, 0.67), giving 64x48 and boxes of exactly 2x2. Each
    // box holds two samples of 0 and two of 200, so 400 / 4 = 100; picking single samples would
    // give 0 or 200 instead.
    Decoded d = decode(encodeArray(a, NDColorModeMono, 0, s, enc), 1);
    EXPECT_EQ(64, d.width);
    EXPECT_EQ(48, d.height);
    EXPECT_LE(worst(d, [](int, int, int) { return 100; }), kTolerance);
    a->release();
}

TEST(JpegConversion, FalseColourMapsMonoFromBlueToRed)
{
    NDArrayPool pool(0, 0);
    // Left half black, right half white.
    NDArray *a = makeArray<epicsUInt8>(pool, {64, 32}, NDUInt8, 8,
                                       [](size_t i) { return i % 64 < 32 ? 0 : 255; });
    ffmpegEncodeSettings s;
    s.falseColour = true;
    ffmpegJpegEncoder enc;
    // The source is mono but the JPEG is decoded as RGB, as the colour map gives three channels.
    // The probes sit at columns 8 and 56, 24 columns from the edge at 32, and the loose thresholds
    // pin only the two ends of the map.
    Decoded d = decode(encodeArray(a, NDColorModeMono, 0, s, enc), 3);
    EXPECT_GT(d.at(8, 16, 2), 100);  // dark is blue
    EXPECT_LT(d.at(8, 16, 0), 20);
    EXPECT_GT(d.at(56, 16, 0), 100); // bright is red
    EXPECT_LT(d.at(56, 16, 2), 20);
    a->release();
}

TEST(JpegConversion, QualityTradesSizeForFidelity)
{
    NDArrayPool pool(0, 0);
    // The cast to epicsUInt8 in makeArray() keeps the low byte of the shifted product: index 1
    // gives 158. Noise leaves detail in every block, so a lower quality has much to discard.
    NDArray *a = makeArray<epicsUInt8>(pool, {256, 256}, NDUInt8, 8,
                                       [](size_t i) { return (i * 2654435761u) >> 24; }); // noise
    ffmpegJpegEncoder enc;
    ffmpegEncodeSettings high, low;
    low.quality = 20;
    size_t highSize = encodeArray(a, NDColorModeMono, 0, high, enc).size;
    size_t lowSize = encodeArray(a, NDColorModeMono, 0, low, enc).size;
    // Asks for less than half the size, not just a smaller one, so that a quality setting with
    // little effect fails too.
    EXPECT_LT(lowSize * 2, highSize);
    a->release();
}

// A steady stream of frames of one size reuses the frame's buffer and the encoder's own.
TEST(JpegConversion, RepeatedFramesReuseTheirBuffers)
{
    NDArrayPool pool(0, 0);
    NDArray *a = makeArray<epicsUInt16>(pool, {320, 240}, NDUInt16, 12, [](size_t i) { return i % 4096; });
    ffmpegSource src;
    std::string error;
    // Described once and encoded four times, so the array has to stay held until the last encode.
    // Reading the ramp as a Bayer mosaic and limiting the width to 200 takes each frame through
    // demosaicing and scaling as well as compression.
    ASSERT_TRUE(ffmpegDescribeArray(a, NDColorModeBayer, NDBayerRGGB, src, error));
    ffmpegJpegEncoder enc;
    ffmpegEncodeSettings s;
    s.maxWidth = 200;
    ffmpegFrame frame;
    ASSERT_TRUE(enc.encode(src, s, frame, error));
    // Taken after the first encode, which has to allocate. The same input follows, so neither the
    // address nor the capacity has a reason to change.
    const unsigned char *buffer = frame.jpeg.get();
    size_t capacity = frame.capacity;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(enc.encode(src, s, frame, error));
    EXPECT_EQ(buffer, frame.jpeg.get());
    EXPECT_EQ(capacity, frame.capacity);
    a->release();
}

struct RefusedCase {
    const char *name;
    std::vector<size_t> dims;
    NDDataType_t type;
    int colorMode;
    size_t dataSize; // 0: what the dimensions need
    const char *why; // part of the message
};

void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }

class RefusedArrays : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedArrays, SayWhy)
{
    const RefusedCase &c = GetParam();
    NDArrayPool pool(0, 0);
    size_t n = 1;
    for (size_t d : c.dims) n *= d;
    std::vector<size_t> dims = c.dims;
    // Eight bytes per sample is enough for any of the types in the table, and the extra 64 keep
    // the allocation above zero for the Empty case, whose product of dimensions is 0.
    NDArray *a = pool.alloc(static_cast<int>(dims.size()), dims.data(), c.type, n * 8 + 64, nullptr);
    // Changes only what the array claims to hold; the memory behind it stays as large. ShortData
    // needs 64 * 64 * 2 = 8192 bytes and claims 100.
    if (c.dataSize) a->dataSize = c.dataSize;
    ffmpegSource src;
    std::string error;
    EXPECT_FALSE(ffmpegDescribeArray(a, c.colorMode, 0, src, error));
    // Matches a fragment, so the wording can change around it, but the message has to name the
    // right reason: a refusal for another cause fails here.
    EXPECT_NE(std::string::npos, error.find(c.why)) << error;
    a->release();
}

INSTANTIATE_TEST_SUITE_P(
    Table, RefusedArrays,
    ::testing::Values(
        RefusedCase{"Float", {8, 8}, NDFloat32, NDColorModeMono, 0, "data type"},
        RefusedCase{"Int32", {8, 8}, NDInt32, NDColorModeMono, 0, "data type"},
        RefusedCase{"RGB2", {8, 3, 8}, NDUInt8, NDColorModeRGB2, 0, "colour mode"},
        RefusedCase{"MonoIn3D", {8, 8, 3}, NDUInt8, NDColorModeMono, 0, "2 dimensions"},
        RefusedCase{"RGB1NotFirst", {8, 8, 3}, NDUInt8, NDColorModeRGB1, 0, "[3,X,Y]"},
        RefusedCase{"Empty", {0, 8}, NDUInt8, NDColorModeMono, 0, "empty"},
        RefusedCase{"ShortData", {64, 64}, NDUInt16, NDColorModeMono, 100, "smaller"}),
    [](const ::testing::TestParamInfo<RefusedCase> &i) { return std::string(i.param.name); });

} // namespace
