/* The pixel-format table both ways, and every supported format through frame processing with
 * exact sample values. */
#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <string>

#include "driverTestSupport.h"

using namespace drvtest;
using TA = gemloCameraTestAccess;

namespace {

// Port name shared by the tests here. Each test creates its own driver under it, and the frame
// test also reads a parameter back by this name.
const char *PORT = "CAM1";

using PortLock = DriverLock;

/* Short names for the tables below. */
const ArvPixelFormat MONO8 = ARV_PIXEL_FORMAT_MONO_8;
const ArvPixelFormat RGB8 = ARV_PIXEL_FORMAT_RGB_8_PACKED;
const ArvPixelFormat BAYER_GR8 = ARV_PIXEL_FORMAT_BAYER_GR_8;
const ArvPixelFormat BAYER_RG8 = ARV_PIXEL_FORMAT_BAYER_RG_8;
const ArvPixelFormat BAYER_GB8 = ARV_PIXEL_FORMAT_BAYER_GB_8;
const ArvPixelFormat BAYER_BG8 = ARV_PIXEL_FORMAT_BAYER_BG_8;
const ArvPixelFormat MONO16 = ARV_PIXEL_FORMAT_MONO_16;
const ArvPixelFormat MONO12 = ARV_PIXEL_FORMAT_MONO_12;
const ArvPixelFormat MONO10 = ARV_PIXEL_FORMAT_MONO_10;
const ArvPixelFormat RGB12 = ARV_PIXEL_FORMAT_RGB_12_PACKED;
const ArvPixelFormat RGB10 = ARV_PIXEL_FORMAT_RGB_10_PACKED;
const ArvPixelFormat BAYER_GR12 = ARV_PIXEL_FORMAT_BAYER_GR_12;
const ArvPixelFormat BAYER_RG12 = ARV_PIXEL_FORMAT_BAYER_RG_12;
const ArvPixelFormat BAYER_GB12 = ARV_PIXEL_FORMAT_BAYER_GB_12;
const ArvPixelFormat BAYER_BG12 = ARV_PIXEL_FORMAT_BAYER_BG_12;
// The one format here that no success case uses: it stands for a real pixel format the driver's
// table lacks, so lookupColorMode must refuse it.
const ArvPixelFormat MONO14 = ARV_PIXEL_FORMAT_MONO_14;

}  // namespace

/* ---- lookupColorMode ---- */

struct ColorCase {
    // Doubles as the gtest case suffix, so it has to be unique within the table and made of
    // letters, digits or underscores.
    const char *name;
    ArvPixelFormat fmt;
    // Expected outputs. Formats without a Bayer mosaic expect bayer 0, which is also the value of
    // NDBayerRGGB, so bayer means something only together with NDColorModeBayer.
    int colorMode, dataType, bayer;
};

// gtest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// ColorCase; otherwise a failing case is printed as raw bytes.
void PrintTo(const ColorCase &c, std::ostream *os)
{
    *os << c.name;
}

class ColorModeOf : public ::testing::TestWithParam<ColorCase> {};

// Translates one format code into the three areaDetector values and demands a silent success. A
// new row in the driver's table needs a matching ColorCase below to be covered.
TEST_P(ColorModeOf, Format)
{
    const ColorCase &c = GetParam();
    // Only a non-null driver is required here, not a connection: this direction of the lookup is
    // expected to work with no camera behind it.
    gemloCamera *d = createDriver(PORT, "NoSuchCamera");
    ASSERT_NE(d, nullptr);
    // -1 matches no expected value. Starting from 0 would hide an output that was never written,
    // since NDColorModeMono and the non-Bayer pattern are both 0.
    int colorMode = -1, dataType = -1, bayer = -1;
    // Created after the driver, so that messages printed during construction don't spoil the
    // empty-text check.
    ConsoleCapture cap;
    PortLock lock(d);
    ASSERT_EQ(TA::lookupColorMode(d, c.fmt, &colorMode, &dataType, &bayer), asynSuccess);
    EXPECT_EQ(colorMode, c.colorMode);
    EXPECT_EQ(dataType, c.dataType);
    EXPECT_EQ(bayer, c.bayer);
    EXPECT_EQ(cap.text(), "");
}

// Several formats share one triple: Mono16, Mono12 and Mono10 all give Mono, NDUInt16, 0. This
// direction is therefore unambiguous, while the reverse lookup has to choose between rows.
INSTANTIATE_TEST_SUITE_P(
    PixelFormat, ColorModeOf,
    ::testing::Values(ColorCase{"Mono8", MONO8, NDColorModeMono, NDUInt8, 0},
                      ColorCase{"RGB8Packed", RGB8, NDColorModeRGB1, NDUInt8, 0},
                      ColorCase{"BayerGR8", BAYER_GR8, NDColorModeBayer, NDUInt8, NDBayerGRBG},
                      ColorCase{"BayerRG8", BAYER_RG8, NDColorModeBayer, NDUInt8, NDBayerRGGB},
                      ColorCase{"BayerGB8", BAYER_GB8, NDColorModeBayer, NDUInt8, NDBayerGBRG},
                      ColorCase{"BayerBG8", BAYER_BG8, NDColorModeBayer, NDUInt8, NDBayerBGGR},
                      ColorCase{"Mono16", MONO16, NDColorModeMono, NDUInt16, 0},
                      ColorCase{"Mono12", MONO12, NDColorModeMono, NDUInt16, 0},
                      ColorCase{"Mono10", MONO10, NDColorModeMono, NDUInt16, 0},
                      ColorCase{"RGB12Packed", RGB12, NDColorModeRGB1, NDUInt16, 0},
                      ColorCase{"RGB10Packed", RGB10, NDColorModeRGB1, NDUInt16, 0},
                      ColorCase{"BayerGR12", BAYER_GR12, NDColorModeBayer, NDUInt16, NDBayerGRBG},
                      ColorCase{"BayerRG12", BAYER_RG12, NDColorModeBayer, NDUInt16, NDBayerRGGB},
                      ColorCase{"BayerGB12", BAYER_GB12, NDColorModeBayer, NDUInt16, NDBayerGBRG},
                      ColorCase{"BayerBG12", BAYER_BG12, NDColorModeBayer, NDUInt16,
                                NDBayerBGGR}),
    [](const ::testing::TestParamInfo<ColorCase> &info) { return info.param.name; });

/* A code outside the table: the message, asynError, outputs untouched. */
TEST(PixelFormat, ColorModeOfUnknownCode)
{
    gemloCamera *d = createDriver(PORT, "NoSuchCamera");
    ASSERT_NE(d, nullptr);
    ConsoleCapture cap;
    PortLock lock(d);
    // The codes are a real format without a row, zero, and all bits set. The message prints the
    // code as a signed int, so the last one is expected as "-1".
    for (ArvPixelFormat fmt : {MONO14, ArvPixelFormat(0), ArvPixelFormat(0xFFFFFFFF)}) {
        // Set afresh for each code, so a write during one round can't be mistaken for, or hidden
        // by, another round.
        int colorMode = -7, dataType = -7, bayer = -7;
        // Drops the previous round's text, so the message found below belongs to this code.
        cap.clear();
        EXPECT_EQ(TA::lookupColorMode(d, fmt, &colorMode, &dataType, &bayer), asynError);
        EXPECT_EQ(colorMode, -7);
        EXPECT_EQ(dataType, -7);
        EXPECT_EQ(bayer, -7);
        EXPECT_TRUE(cap.contains("gemloCamera:lookupColorMode: Could not find a match for pixel "
                                 "format: " +
                                 std::to_string(static_cast<int>(fmt)) + "\n"))
            << cap.text();
    }
}

/* ---- lookupPixelFormat against what the camera offers ---- */

struct RequestCase {
    const char *name;
    const char *fixture; /* the camera's GenICam file */
    // The requested triple, in the order lookupPixelFormat takes it.
    int colorMode, dataType, bayer;
    bool found;
    // Compared only when found is true; the failing rows put 0 here as a filler.
    ArvPixelFormat fmt;
};

void PrintTo(const RequestCase &c, std::ostream *os)
{
    *os << c.name;
}

class FormatFor : public ::testing::TestWithParam<RequestCase> {};

// Asks for a pixel format by colour mode, data type and pattern, with a camera whose GenICam file
// decides which formats are on offer. Success must be silent and give the expected row; failure
// must print the request and leave the output alone.
TEST_P(FormatFor, Request)
{
    const RequestCase &c = GetParam();
    gemloCamera *d = createDriver(PORT, "Fake_1", c.fixture);
    ASSERT_NE(d, nullptr);
    // The cases are about what the loaded GenICam description offers, so a driver that came up
    // without one would make their results meaningless.
    ASSERT_NE(TA::genicam(d), nullptr);
    ConsoleCapture cap;
    PortLock lock(d);
    // A marker that is no format used here, so the failure branch can prove the output was not
    // written.
    ArvPixelFormat fmt = 0xDEADBEEF;
    asynStatus status = TA::lookupPixelFormat(d, c.colorMode, c.dataType, c.bayer, &fmt);
    if (c.found) {
        EXPECT_EQ(status, asynSuccess);
        EXPECT_EQ(fmt, c.fmt);
        EXPECT_EQ(cap.text(), "");
    } else {
        EXPECT_EQ(status, asynError);
        EXPECT_EQ(fmt, 0xDEADBEEFu);
        // Large enough: the fixed text is just under 100 characters, and three ints add at most 11
        // each.
        char expected[160];
        snprintf(expected, sizeof expected,
                 "gemloCamera:lookupPixelFormat: Could not find a match for colorMode: %d, "
                 "dataType: %d, bayerFormat: %d\n",
                 c.colorMode, c.dataType, c.bayer);
        EXPECT_TRUE(cap.contains(expected)) << cap.text();
    }
}

// The expected formats depend on the order of the driver's table. Mono with NDUInt16 fits Mono16,
// Mono12 and Mono10, and the first acceptable row wins: Mono16 when nothing restricts the choice,
// Mono12 when Mono16 can't be used. Reordering those rows changes these results.
INSTANTIATE_TEST_SUITE_P(
    PixelFormat, FormatFor,
    ::testing::Values(
        /* no "PixelFormat" node: the first matching row, whatever the camera has */
        RequestCase{"NoNodeMono16", "fake-no-pixelformat.xml", NDColorModeMono, NDUInt16, 0, true,
                    MONO16},
        RequestCase{"NoNodeRGB12", "fake-no-pixelformat.xml", NDColorModeRGB1, NDUInt16, 0, true,
                    RGB12},
        /* only Mono8 and Mono12 offered */
        RequestCase{"OnlyMono12", "fake-gain-channels.xml", NDColorModeMono, NDUInt16, 0, true,
                    MONO12},
        RequestCase{"OnlyMonoNoRGB", "fake-gain-channels.xml", NDColorModeRGB1, NDUInt8, 0, false,
                    0},
        /* Mono16 listed but not available: falls through to Mono12 */
        RequestCase{"Mono16NotAvailable", "fake-features.xml", NDColorModeMono, NDUInt16, 0, true,
                    MONO12},
        /* only BayerGR8: the one 8-bit Bayer row with pattern 0 is BayerRG8 */
        RequestCase{"OnlyBayerGR8", "fake-bayer-gr8.xml", NDColorModeBayer, NDUInt8, 0, false, 0},
        RequestCase{"BayerRG8Offered", "fake-base.xml", NDColorModeBayer, NDUInt8, 0, true,
                    BAYER_RG8},
        RequestCase{"RGB8Offered", "fake-base.xml", NDColorModeRGB1, NDUInt8, 0, true, RGB8},
        /* a Bayer pattern on a mono request matches no row */
        RequestCase{"MonoWithPattern", "fake-base.xml", NDColorModeMono, NDUInt8, NDBayerGRBG,
                    false, 0},
        RequestCase{"SignedType", "fake-base.xml", NDColorModeMono, NDInt16, 0, false, 0}),
    [](const ::testing::TestParamInfo<RequestCase> &info) { return info.param.name; });

/* ---- every supported format through processBuffer ---- */

struct FrameCase {
    const char *name;
    ArvPixelFormat fmt;
    int leftShift;
    // Here bayer comes before dataType, unlike in the two structs above. All are ints, so swapped
    // initialisers would still compile.
    int colorMode, bayer, dataType;
    // Expected bits per element: 16 once samples are shifted up, otherwise the format's
    // significant bits, and 8 for 8-bit formats even with leftShift set.
    int bits;
    /* samples as written (the second is in1, all others in0), and as the array holds them */
    unsigned in0, in1, out0, out1;
};

void PrintTo(const FrameCase &c, std::ostream *os)
{
    *os << c.name;
}

class FrameOf : public ::testing::TestWithParam<FrameCase> {};

// Sends one synthetic frame through processBuffer and checks the published array: its identity,
// attributes, dimensions and then each sample. Parameters are set first, the collector is in place
// before processing, and the pixel memory is compared last.
TEST_P(FrameOf, Format)
{
    const FrameCase &c = GetParam();
    const bool wide = c.dataType == NDUInt16;
    const bool rgb = c.colorMode == NDColorModeRGB1;
    // All four differ, so exchanging width with height, or size with offset, shows up as a
    // failure.
    const int W = 16, H = 8, X = 4, Y = 6;
    // Counts samples, not pixels or bytes: 16 * 8 = 128 for mono and Bayer, 384 for RGB.
    const size_t samples = static_cast<size_t>(W) * H * (rgb ? 3 : 1);

    gemloCamera *d = createDriver(PORT);
    ASSERT_NE(d, nullptr);
    ArrayCollector arrays(d);
    {
        PortLock lock(d);
        d->setIntegerParam(paramIndex(d, GemloLeftShiftString), c.leftShift);
        // Binning, unlike size and offset, is expected to come from the parameters. X and Y get
        // different values so that a mix-up is caught.
        d->setIntegerParam(paramIndex(d, ADBinXString), 2);
        d->setIntegerParam(paramIndex(d, ADBinYString), 4);
        /* the frame's own region counts, not the parameters' */
        d->setIntegerParam(paramIndex(d, ADSizeXString), 999);
        d->setIntegerParam(paramIndex(d, ADMinXString), 77);
    }

    FakeFrameSource src;
    src.setRegion(X, Y, W, H);
    src.setPixelFormat(c.fmt);
    // The fill loop below writes this many samples without looking at size, so the payload must
    // match first. RGB12Packed, for instance, needs 384 * 2 = 768 bytes.
    ASSERT_EQ(src.payload(), samples * (wide ? 2 : 1));
    src.setPattern([&](ArvBuffer *buffer, int, int) {
        size_t size = 0;
        void *p = const_cast<void *>(arv_buffer_get_data(buffer, &size));
        for (size_t i = 0; i < samples; ++i) {
            // One sample differs from its neighbours, which reveals samples that were moved or
            // overwritten. In RGB data, index 1 is the second colour of the first pixel.
            unsigned v = i == 1 ? c.in1 : c.in0;
            if (wide)
                static_cast<epicsUInt16 *>(p)[i] = static_cast<epicsUInt16>(v);
            else
                static_cast<epicsUInt8 *>(p)[i] = static_cast<epicsUInt8>(v);
        }
    });
    ArvBuffer *buffer = src.newBuffer(d);
    ASSERT_NE(buffer, nullptr);
    src.fill(buffer);
    ASSERT_EQ(arv_buffer_get_status(buffer), ARV_BUFFER_STATUS_SUCCESS);
    // The buffer carries its NDArray as user data. Keeping the pointer lets the test check that
    // this very array is published, not a copy.
    NDArray *pArray = static_cast<NDArray *>(const_cast<void *>(arv_buffer_get_user_data(buffer)));

    {
        PortLock lock(d);
        EXPECT_EQ(TA::processBuffer(d, buffer), asynSuccess);
    }
    ASSERT_EQ(arrays.count(), 1u);
    ArraySnapshot s = arrays.last();
    EXPECT_EQ(s.array, pArray);
    EXPECT_EQ(s.dataType, c.dataType);
    EXPECT_EQ(s.bitsPerElement, c.bits);
    // The bit depth must reach the parameter library as well as the array.
    EXPECT_EQ(intOr(PORT, NDBitsPerElementString), c.bits);
    EXPECT_EQ(s.colorMode, c.colorMode);
    EXPECT_EQ(s.bayerPattern, c.bayer);
    EXPECT_EQ(s.dataSize, src.payload()) << "the size the array was allocated with";
    // RGB1 interleaves colour first, so dimension 0 has size 3 with no offset or binning, and x
    // and y move to dimensions 1 and 2.
    if (rgb) {
        ASSERT_EQ(s.ndims, 3);
        EXPECT_EQ(s.dims[0].size, 3u);
        EXPECT_EQ(s.dims[0].offset, 0u);
        EXPECT_EQ(s.dims[0].binning, 1);
    } else {
        ASSERT_EQ(s.ndims, 2);
    }
    const NDDimension_t &dx = s.dims[rgb ? 1 : 0];
    const NDDimension_t &dy = s.dims[rgb ? 2 : 1];
    EXPECT_EQ(dx.size, static_cast<size_t>(W));
    EXPECT_EQ(dx.offset, static_cast<size_t>(X));
    EXPECT_EQ(dx.binning, 2);
    EXPECT_EQ(dy.size, static_cast<size_t>(H));
    EXPECT_EQ(dy.offset, static_cast<size_t>(Y));
    EXPECT_EQ(dy.binning, 4);

    /* the samples in the array's own memory: all as the first one but the second */
    for (size_t i = 0; i < samples; ++i) {
        unsigned want = i == 1 ? c.out1 : c.out0;
        unsigned got = wide ? static_cast<epicsUInt16 *>(pArray->pData)[i]
                            : static_cast<epicsUInt8 *>(pArray->pData)[i];
        ASSERT_EQ(got, want) << "sample " << i;
    }
    // Released only now, after the loop above has finished reading the sample memory.
    g_object_unref(buffer);
}

// A shifted sample moves up by 16 minus its significant bits. Ten bits move by 6: 1 becomes 64 and
// 0x3FF becomes 0xFFC0. Twelve bits move by 4: 1 becomes 16 and 0xFFF becomes 0xFFF0. The 8-bit
// rows also set leftShift, to show that it leaves them unchanged.
INSTANTIATE_TEST_SUITE_P(
    PixelFormat, FrameOf,
    ::testing::Values(
        FrameCase{"Mono8", MONO8, 1, NDColorModeMono, 0, NDUInt8, 8, 1, 0xAB, 1, 0xAB},
        FrameCase{"RGB8Packed", RGB8, 1, NDColorModeRGB1, 0, NDUInt8, 8, 1, 0xAB, 1, 0xAB},
        FrameCase{"BayerBG8", BAYER_BG8, 1, NDColorModeBayer, NDBayerBGGR, NDUInt8, 8, 1, 0xFF, 1,
                  0xFF},
        FrameCase{"Mono10Shifted", MONO10, 1, NDColorModeMono, 0, NDUInt16, 16, 1, 0x3FF, 64,
                  0xFFC0},
        FrameCase{"Mono10", MONO10, 0, NDColorModeMono, 0, NDUInt16, 10, 1, 0x3FF, 1, 0x3FF},
        FrameCase{"Mono12Shifted", MONO12, 1, NDColorModeMono, 0, NDUInt16, 16, 1, 0xFFF, 16,
                  0xFFF0},
        FrameCase{"Mono12", MONO12, 0, NDColorModeMono, 0, NDUInt16, 12, 1, 0xFFF, 1, 0xFFF},
        /* every sample uses all 16 bits: nothing to shift */
        FrameCase{"Mono16Shifted", MONO16, 1, NDColorModeMono, 0, NDUInt16, 16, 1, 0x1234, 1,
                  0x1234},
        FrameCase{"Mono16", MONO16, 0, NDColorModeMono, 0, NDUInt16, 16, 1, 0x1234, 1, 0x1234},
        /* 12 and 10 significant bits, whatever the colour mode */
        FrameCase{"BayerGR12Shifted", BAYER_GR12, 1, NDColorModeBayer, NDBayerGRBG, NDUInt16, 16,
                  1, 0xFFF, 16, 0xFFF0},
        FrameCase{"BayerBG12", BAYER_BG12, 0, NDColorModeBayer, NDBayerBGGR, NDUInt16, 12, 1,
                  0xFFF, 1, 0xFFF},
        FrameCase{"RGB12PackedShifted", RGB12, 1, NDColorModeRGB1, 0, NDUInt16, 16, 1, 0xFFF, 16,
                  0xFFF0},
        FrameCase{"RGB12Packed", RGB12, 0, NDColorModeRGB1, 0, NDUInt16, 12, 1, 0xFFF, 1, 0xFFF},
        FrameCase{"RGB10PackedShifted", RGB10, 1, NDColorModeRGB1, 0, NDUInt16, 16, 1, 0x3FF, 64,
                  0xFFC0},
        FrameCase{"RGB10Packed", RGB10, 0, NDColorModeRGB1, 0, NDUInt16, 10, 1, 0x3FF, 1, 0x3FF}),
    [](const ::testing::TestParamInfo<FrameCase> &info) { return info.param.name; });
