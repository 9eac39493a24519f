// The TIFF format of the file writer, read back with tifffile and tiffinfo.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>

#include "NDArray.h"
#include "NDFileTIFFWriter.h"
#include "fileTestSupport.h"

namespace {

using filetest::jsonString;

// The order matters: caseName casts these values to index its table of names, so a shape added or
// moved here must be added or moved there too.
enum class Shape { Line, Mono, Bayer, RGB1, RGB2, RGB3 };

struct TiffCase {
    NDDataType_t type;
    Shape shape;
};

// Builds the suffix googletest puts on each parameterized test, such as one ending in "_RGB1".
// Names within a suite must be unique, so listing the same type and shape twice would be rejected.
std::string caseName(const ::testing::TestParamInfo<TiffCase> &info)
{
    static const char *shapes[] = {"Line", "Mono", "Bayer", "RGB1", "RGB2", "RGB3"};
    return std::string(filetest::numpyType(info.param.type)) + "_" +
           shapes[static_cast<int>(info.param.shape)];
}

// An array of the pool with a byte pattern that differs per position and per id.
NDArray *makeArray(NDArrayPool &pool, std::vector<size_t> dims, NDDataType_t type, int colorMode,
                   int uid)
{
    size_t bytes;
    NDArray *a = filetest::allocArray(pool, dims, type, &bytes);
    if (!a) return nullptr;
    unsigned char *p = static_cast<unsigned char *>(a->pData);
    // 131 is odd, so the low byte takes 256 different values before it repeats, and i / 977 shifts
    // the pattern so that later stretches are not plain copies of earlier ones. uid * 7 separates
    // arrays of different ids. For i = 1000 and uid = 42 the sum is 131000 + 1 + 294 = 131295,
    // stored as 223.
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>(i * 131 + i / 977 + uid * 7);
    a->uniqueId = uid;
    // The quarter second is exact in binary, so id 42 gives exactly 1042.25 and the tests can
    // compare without rounding trouble.
    a->timeStamp = 1000.25 + uid;
    a->epicsTS.secPastEpoch = 1100000000u + static_cast<epicsUInt32>(uid);
    a->epicsTS.nsec = 123456789u;
    a->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &colorMode);
    return a;
}

class TiffFormat : public ::testing::TestWithParam<TiffCase> {};

TEST_P(TiffFormat, ReadBackByTifffileAndOurReader)
{
    const TiffCase &c = GetParam();
    const size_t X = 37, Y = 11; // odd sizes: no row is a multiple of anything
    std::vector<size_t> dims;
    // shape is written slowest dimension first, the reverse of dims: {37, 11} becomes [11,37], and
    // RGB1's {3, 37, 11} becomes [11,37,3].
    std::string shape, order;
    int colorMode = NDColorModeMono, samples = 1, photometric = 1, planar = 1;
    switch (c.shape) {
    // A one-dimensional array is expected back as an image of a single row, hence the leading 1.
    case Shape::Line: dims = {X}; shape = "[1," + std::to_string(X) + "]"; break;
    case Shape::Mono: dims = {X, Y}; shape = "[11,37]"; break;
    case Shape::Bayer: dims = {X, Y}; shape = "[11,37]"; colorMode = NDColorModeBayer; break;
    case Shape::RGB1: dims = {3, X, Y}; shape = "[11,37,3]"; colorMode = NDColorModeRGB1; break;
    case Shape::RGB2: dims = {X, 3, Y}; shape = "[11,3,37]"; colorMode = NDColorModeRGB2; order = "rgb2"; break;
    case Shape::RGB3: dims = {X, Y, 3}; shape = "[3,11,37]"; colorMode = NDColorModeRGB3; break;
    }
    // In TIFF terms, photometric 1 is grey with black as zero and 2 is RGB. Bayer data has two
    // dimensions, so it keeps one sample per pixel and photometric 1.
    if (dims.size() == 3) samples = 3, photometric = 2;
    // Planar 2 means each colour is stored apart. RGB1 keeps 1 because its three samples lie side
    // by side in every pixel.
    if (c.shape == Shape::RGB2 || c.shape == Shape::RGB3) planar = 2;
    // TIFF sample formats are 1 for unsigned, 2 for signed and 3 for floating point. The test
    // relies on the order of NDDataType_t: signed integers even, unsigned odd, and the floating
    // types after them.
    const int sampleFormat = c.type >= NDFloat32 ? 3 : (c.type % 2 == 0 ? 2 : 1);

    NDArrayPool pool(0, 0);
    NDArray *a = makeArray(pool, dims, c.type, colorMode, 42);
    ASSERT_NE(a, nullptr);
    epicsInt32 gain = -3;
    epicsFloat64 exposure = 0.125;
    a->pAttributeList->add("Gain", "", NDAttrInt32, &gain);
    a->pAttributeList->add("Exposure", "", NDAttrFloat64, &exposure);
    a->pAttributeList->add("Model", "", NDAttrString, "Fake camera");
    // An attribute without a value must not reach the file; the expected text lists it under
    // "absent".
    a->pAttributeList->add("Pending", "no value yet", NDAttrUndefined, nullptr);
    // This second list goes to write() beside the array's own. Manufacturer is expected both as
    // the make tag and among the attributes, while TIFFImageDescription is expected only as the
    // description. Model, from the array's list, likewise appears in both places.
    NDAttributeList extra;
    extra.add("Manufacturer", "", NDAttrString, "Gemlo");
    extra.add("TIFFImageDescription", "", NDAttrString, "a test image");

    filetest::TempDir tmp;
    const std::string file = tmp.file("image.tif");
    NDFileTIFFWriter writer;
    std::string why;
    ASSERT_TRUE(writer.open(file.c_str(), a, &why)) << why;
    ASSERT_TRUE(writer.write(a, &extra, &why)) << why;
    ASSERT_TRUE(writer.close(&why)) << why;

    // Attribute values are compared as text, so the double 0.125 is expected with six decimals as
    // "0.125000". uid, ts and sec follow from the id 42 given to makeArray.
    std::string expected = "{\"shape\":" + shape + ",\"dtype\":" +
                           jsonString(filetest::numpyType(c.type)) +
                           ",\"sum\":" + std::to_string(filetest::weightedSum(a)) +
                           ",\"samples\":" + std::to_string(samples) +
                           ",\"photometric\":" + std::to_string(photometric) +
                           ",\"planar\":" + std::to_string(planar) +
                           ",\"sampleformat\":" + std::to_string(sampleFormat) +
                           ",\"make\":\"Gemlo\",\"model\":\"Fake camera\"" +
                           ",\"description\":\"a test image\"" + ",\"order\":" + jsonString(order) +
                           ",\"uid\":42,\"ts\":1042.25,\"sec\":1100000042,\"nsec\":123456789" +
                           ",\"attrs\":{\"ColorMode\":\"" + std::to_string(colorMode) +
                           "\",\"Gain\":\"-3\",\"Exposure\":\"0.125000\",\"Model\":\"Fake camera\"" +
                           ",\"Manufacturer\":\"Gemlo\"},\"absent\":[\"Pending\"]}";
    std::string out;
    EXPECT_EQ(filetest::readBack("tiff", file, expected, &out), 0) << out;

    // Our own reader gives back mono, RGB1 and RGB3 files as they were sent.
    if (c.shape != Shape::RGB2) {
        NDArray *b = NDFileTIFFWriter::read(file.c_str(), &pool, &why);
        ASSERT_NE(b, nullptr) << why;
        EXPECT_EQ(b->dataType, c.type);
        EXPECT_EQ(filetest::weightedSum(b), filetest::weightedSum(a));
        EXPECT_EQ(b->uniqueId, 42);
        EXPECT_DOUBLE_EQ(b->timeStamp, 1042.25);
        EXPECT_EQ(b->epicsTS.secPastEpoch, 1100000042u);
        EXPECT_EQ(b->epicsTS.nsec, 123456789u);
        NDAttribute *cm = b->pAttributeList->find("ColorMode");
        ASSERT_NE(cm, nullptr);
        // -1 is no colour mode, so a getValue that left v untouched could not pass for a match,
        // not even with mono, which is 0.
        epicsInt32 v = -1;
        cm->getValue(NDAttrInt32, &v);
        EXPECT_EQ(v, colorMode);
        char text[64] = "";
        ASSERT_NE(b->pAttributeList->find("Gain"), nullptr);
        b->pAttributeList->find("Gain")->getValue(NDAttrString, text, sizeof(text));
        EXPECT_STREQ(text, "-3");
        b->release();
    }
    a->release();
}

// All ten numeric types are run through the mono layout; the other layouts are run with 8-bit or
// 16-bit unsigned data only.
INSTANTIATE_TEST_SUITE_P(
    Types, TiffFormat,
    ::testing::Values(TiffCase{NDInt8, Shape::Mono}, TiffCase{NDUInt8, Shape::Mono},
                      TiffCase{NDInt16, Shape::Mono}, TiffCase{NDUInt16, Shape::Mono},
                      TiffCase{NDInt32, Shape::Mono}, TiffCase{NDUInt32, Shape::Mono},
                      TiffCase{NDInt64, Shape::Mono}, TiffCase{NDUInt64, Shape::Mono},
                      TiffCase{NDFloat32, Shape::Mono}, TiffCase{NDFloat64, Shape::Mono},
                      TiffCase{NDUInt8, Shape::Bayer}, TiffCase{NDUInt16, Shape::Bayer},
                      TiffCase{NDUInt8, Shape::Line}, TiffCase{NDUInt8, Shape::RGB1},
                      TiffCase{NDUInt16, Shape::RGB1}, TiffCase{NDUInt8, Shape::RGB2},
                      TiffCase{NDUInt16, Shape::RGB3}),
    caseName);

TEST(TiffWriter, TiffinfoShowsTheTags)
{
    NDArrayPool pool(0, 0);
    NDArray *a = makeArray(pool, {64, 48}, NDUInt16, NDColorModeMono, 9);
    ASSERT_NE(a, nullptr);
    filetest::TempDir tmp;
    const std::string file = tmp.file("tags.tif");
    NDFileTIFFWriter writer;
    std::string why, out;
    // The && chain stops at the first step that fails, so why still holds that step's message when
    // it is printed.
    ASSERT_TRUE(writer.open(file.c_str(), a, &why) && writer.write(a, nullptr, &why) &&
                writer.close(&why)) << why;
    ASSERT_EQ(filetest::runCommand("tiffinfo '" + file + "'", &out), 0) << out;
    EXPECT_NE(out.find("Image Width: 64 Image Length: 48"), std::string::npos) << out;
    EXPECT_NE(out.find("Bits/Sample: 16"), std::string::npos) << out;
    EXPECT_NE(out.find("min-is-black"), std::string::npos) << out;
    EXPECT_NE(out.find("Software: EPICS areaDetector"), std::string::npos) << out;
    // Attributes show up in the tag listing as name:value text, and mono is colour mode 0.
    EXPECT_NE(out.find("ColorMode:0"), std::string::npos) << out;
    a->release();
}

TEST(TiffWriter, RefusesWhatTheFormatCannotHold)
{
    NDArrayPool pool(0, 0);
    std::string why;
    struct Bad {
        std::vector<size_t> dims;
        int colorMode;
    } cases[] = {
        {{4, 5, 6, 2}, NDColorModeMono}, // four dimensions
        {{3, 8, 8}, NDColorModeMono},    // three, but not a colour image
        {{8, 3, 8}, NDColorModeRGB1},    // RGB1 wants the colour first
        {{8, 8, 4}, NDColorModeRGB3},
        {{0, 8}, NDColorModeMono},
    };
    for (const Bad &b : cases) {
        NDArray *a = makeArray(pool, b.dims, NDUInt8, b.colorMode, 1);
        ASSERT_NE(a, nullptr);
        // supports() needs no writer and no file; open() below must refuse the same arrays.
        EXPECT_FALSE(NDFileTIFFWriter::supports(a, &why));
        EXPECT_NE(why.find("unsupported array structure"), std::string::npos) << why;
        filetest::TempDir tmp;
        NDFileTIFFWriter writer;
        EXPECT_FALSE(writer.open(tmp.file("bad.tif").c_str(), a, &why));
        struct stat st;
        // stat() fails when the path does not exist, so a nonzero result shows that the refused
        // open left no file behind.
        EXPECT_NE(stat(tmp.file("bad.tif").c_str(), &st), 0) << "nothing is created";
        a->release();
    }
    // An array whose data is shorter than its shape says.
    NDArray *a = makeArray(pool, {16, 16}, NDUInt16, NDColorModeMono, 1);
    // Only the recorded size changes. 16 x 16 elements of 2 bytes need 512, the figure the message
    // must quote.
    a->dataSize = 100;
    EXPECT_FALSE(NDFileTIFFWriter::supports(a, &why));
    EXPECT_NE(why.find("needs 512"), std::string::npos) << why;
    a->release();
}

TEST(TiffWriter, MissingDirectorySaysWhereAndWhy)
{
    NDArrayPool pool(0, 0);
    NDArray *a = makeArray(pool, {8, 8}, NDUInt8, NDColorModeMono, 1);
    filetest::TempDir tmp;
    // The path is joined without a separator, which counts on path() ending in a slash. The
    // directory "nowhere" is never created, so open has nowhere to put the file.
    const std::string file = tmp.path() + "nowhere/x.tif";
    NDFileTIFFWriter writer;
    std::string why;
    EXPECT_FALSE(writer.open(file.c_str(), a, &why));
    EXPECT_NE(why.find(file), std::string::npos) << why;
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
    EXPECT_FALSE(writer.isOpen());
    EXPECT_EQ(NDFileTIFFWriter::read(file.c_str(), &pool, &why), nullptr);
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
    a->release();
}

// A disk that fills: the file that did not fit is removed, the files before it stay whole.
TEST(TiffWriter, FullDiskRemovesOnlyTheFileThatFailed)
{
    // 4 << 20 is 4 MiB. One image holds 512 x 512 x 2 bytes, or 512 KiB of pixels, so stored
    // uncompressed no more than eight could fit, well below the loop's limit of 100.
    filetest::SmallDisk disk(4 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    NDArrayPool pool(0, 0);
    std::vector<std::string> good;
    std::string why, failedFile;
    for (int k = 0; k < 100 && failedFile.empty(); ++k) {
        NDArray *a = makeArray(pool, {512, 512}, NDUInt16, NDColorModeMono, k);
        const std::string file = disk.path() + "f" + std::to_string(k) + ".tif";
        NDFileTIFFWriter writer;
        // Lack of space may surface in any of the three steps, so a file counts as good only once
        // close() has succeeded as well.
        if (writer.open(file.c_str(), a, &why) && writer.write(a, nullptr, &why) && writer.close(&why)) {
            good.push_back(file);
        } else {
            failedFile = file;
            // Passing nullptr keeps why as the failing step left it, since it is checked after the
            // loop.
            writer.close(nullptr);
        }
        a->release();
    }
    ASSERT_FALSE(failedFile.empty());
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    EXPECT_NE(why.find(failedFile), std::string::npos) << why;
    struct stat st;
    EXPECT_NE(stat(failedFile.c_str(), &st), 0) << "the partial file is gone";
    // Without a few complete files the loop below would prove little about earlier files
    // surviving.
    ASSERT_GE(good.size(), 3u);
    for (size_t k = 0; k < good.size(); ++k) {
        NDArray *b = NDFileTIFFWriter::read(good[k].c_str(), &pool, &why);
        ASSERT_NE(b, nullptr) << why;
        // The loop above stops at the first failure, so good[k] was written with id k, and the
        // same id rebuilds the same bytes to compare against.
        NDArray *a = makeArray(pool, {512, 512}, NDUInt16, NDColorModeMono, static_cast<int>(k));
        EXPECT_EQ(filetest::weightedSum(b), filetest::weightedSum(a)) << good[k];
        EXPECT_EQ(b->uniqueId, static_cast<int>(k));
        a->release();
        b->release();
    }
}

} // namespace
