// The HDF5 format of the file writer, read back with h5py (hdf5plugin for the filters) and h5dump.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <stdlib.h>
#include <unistd.h>

#include <blosc.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "NDArray.h"
#include "NDFileHDF5Writer.h"
#include "fileTestSupport.h"

namespace {

using filetest::jsonString;

// libhdf5 unloads its filter plugins at exit, before the leak check: what the Blosc plugin
// allocates at registration then looks leaked, from an unknown module. Kept loaded, it stays
// reachable from the plugin's globals.
const bool bloscKept = [] {
    // Runs before main. RTLD_NODELETE keeps the library mapped even after its last dlclose, so the
    // load itself is what counts and the flag is just a place to hang it. Where the plugin is not
    // installed the flag is false and the tests still run.
    return dlopen("/usr/lib/x86_64-linux-gnu/hdf5/serial/plugins/libH5Zblosc.so",
                  RTLD_NOW | RTLD_NODELETE) != nullptr;
}();

// Everything in the frame follows from uid, so noteFrame can work out the expected attributes from
// uniqueId alone; a formula changed here has to change there too. The caller owns the returned
// reference and releases it. Null means the pool could not supply the array.
NDArray *makeFrame(NDArrayPool &pool, std::vector<size_t> dims, NDDataType_t type, int colorMode,
                   int uid)
{
    size_t bytes;
    NDArray *a = filetest::allocArray(pool, dims, type, &bytes);
    if (!a) return nullptr;
    // Smooth enough to compress, different in every frame.
    unsigned char *p = static_cast<unsigned char *>(a->pData);
    // Runs of seven equal bytes, with values from 0 to 63: for uid 100 the first seven are 44, the
    // next seven 45. Uids less than 64 apart give different bytes. The mask also keeps the top
    // byte at 0x3f or below, so the same bytes read as floating point are finite and never NaN,
    // and comparisons after reading back hold.
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>((i / 7 + uid * 3) & 0x3f);
    a->uniqueId = uid;
    a->timeStamp = 500.5 + 0.01 * uid;
    a->epicsTS.secPastEpoch = 1000000000u + static_cast<epicsUInt32>(uid);
    a->epicsTS.nsec = 1000u * static_cast<epicsUInt32>(uid);
    a->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &colorMode);
    epicsInt32 gain = 10 * uid;
    epicsFloat64 exposure = 0.5 * uid;
    a->pAttributeList->add("Gain", "Gain setting", NDAttrInt32, &gain);
    a->pAttributeList->add("Exposure", "", NDAttrFloat64, &exposure);
    std::string model = "camera " + std::to_string(uid);
    a->pAttributeList->add("Model", "", NDAttrString, model.c_str());
    // An attribute without a value yet. It still gets its own dataset in the file, and
    // expectedJson asks for "nan" in every frame of it.
    a->pAttributeList->add("Pending", "not read yet", NDAttrUndefined, nullptr);
    return a;
}

// What the file should contain, one entry per accepted frame in the order of writing. The four
// vectors grow together, and their length is the frame count expectedJson relies on.
struct Written {
    std::vector<std::string> frames;
    std::vector<long long> gains;
    std::vector<std::string> exposures, models;
};

// Call it after a write has succeeded and before the array is released: a refused frame must leave
// no entry, and the pixels are read here. The attribute values are recomputed with makeFrame's
// formulas, not taken from the attribute list, so a wrong value in the file cannot also be the
// expected one.
void noteFrame(Written &w, const NDArray *a)
{
    w.frames.push_back(filetest::frameJson(a));
    w.gains.push_back(10LL * a->uniqueId);
    w.exposures.push_back(filetest::number(0.5 * a->uniqueId));
    w.models.push_back(jsonString("camera " + std::to_string(a->uniqueId)));
}

std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return s;
}

// Builds the JSON document that readBack compares the file with. The shape is given as text,
// slowest dimension first, the reverse of the order in dims. What is in more is appended as
// further members, without a leading comma; checks left out of it are not made. Just the two
// attributes with a description in makeFrame appear under descriptions.
std::string expectedJson(const std::string &shape, NDDataType_t type, const Written &w,
                         const std::string &more)
{
    return "{\"shape\":" + shape + ",\"dtype\":" + jsonString(filetest::numpyType(type)) +
           ",\"frames\":[" + join(w.frames) + "],\"attrs\":{\"Gain\":" + filetest::jsonList(w.gains) +
           ",\"Exposure\":[" + join(w.exposures) + "],\"Model\":[" + join(w.models) +
           "],\"Pending\":[" + join(std::vector<std::string>(w.frames.size(), "\"nan\"")) +
           "]},\"descriptions\":{\"Gain\":\"Gain setting\",\"Pending\":\"not read yet\"}" +
           (more.empty() ? "" : "," + more) + "}";
}

// ---------------------------------------------------------------------------------------------

struct CompressionCase {
    int compression;
    int filterId;    // what h5py sees on the dataset, 0 for none
    bool compresses; // the test frames end up smaller (a filter that failed stores them raw)
};

class Hdf5Compression : public ::testing::TestWithParam<CompressionCase> {};

TEST_P(Hdf5Compression, FramesAttributesAndFilterReadBack)
{
    const CompressionCase &c = GetParam();
    std::string why;
    // Plugin filters depend on what is installed, so a missing one skips the case with its reason
    // instead of failing it.
    if (!NDFileHDF5Writer::compressionAvailable(c.compression, &why)) GTEST_SKIP() << why;
    NDArrayPool pool(0, 0);
    filetest::TempDir tmp;
    const std::string file = tmp.file("stream.h5");
    NDFileHDF5Options opt;
    opt.compression = c.compression;
    // The levels are set for every case; a compression that has no use for one must not be
    // disturbed by it.
    opt.zLevel = 4;
    opt.bloscCompressor = 1; // lz4 inside Blosc
    NDFileHDF5Writer w;
    Written written;
    const int nFrames = 6;
    for (int k = 0; k < nFrames; ++k) {
        NDArray *a = makeFrame(pool, {40, 12}, NDUInt16, NDColorModeMono, 100 + k);
        ASSERT_NE(a, nullptr);
        // The first frame fixes geometry, type and attributes when the file opens, but open does
        // not store it: it is written like the others, and six writes give a count of six.
        if (k == 0) {
            ASSERT_TRUE(w.open(file.c_str(), a, nullptr, opt, &why)) << why;
        }
        ASSERT_TRUE(w.write(a, nullptr, &why)) << why;
        noteFrame(written, a);
        a->release();
    }
    EXPECT_EQ(w.framesWritten(), static_cast<size_t>(nFrames));
    ASSERT_TRUE(w.close(&why)) << why;
    std::string out;
    // Frames of 40 by 12 pixels become [6,12,40], with the frame number slowest, and a chunk is
    // one whole frame. When compresses is false the size is left unchecked, not expected to be
    // large.
    EXPECT_EQ(filetest::readBack("h5", file,
                                 expectedJson("[6,12,40]", NDUInt16, written,
                                              "\"chunks\":[1,12,40],\"filter\":" +
                                                  std::to_string(c.filterId) +
                                                  (c.compresses ? ",\"compressed\":true" : "")),
                                 &out),
              0)
        << out;
}

INSTANTIATE_TEST_SUITE_P(
    Filters, Hdf5Compression,
    ::testing::Values(CompressionCase{HDF5CompressNone, 0, false},
                      CompressionCase{HDF5CompressNumBits, 5, false},
                      CompressionCase{HDF5CompressSzip, 4, true},
                      CompressionCase{HDF5CompressZlib, 1, true},
                      CompressionCase{HDF5CompressBlosc, 32001, true},
                      CompressionCase{HDF5CompressBshuf, 32008, true},
                      CompressionCase{HDF5CompressLZ4, 32004, true}),
    [](const ::testing::TestParamInfo<CompressionCase> &info) {
        // GoogleTest accepts only letters, digits and underscores in a test name, so other
        // characters in the compression's name are replaced. The cast is needed because isalnum is
        // undefined for negative char values.
        std::string n = NDFileHDF5Writer::compressionName(info.param.compression);
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// The szip block and the file's alignment reach the file: every chunk starts on the boundary.
TEST(Hdf5Layout, SzipBlockAndAlignmentReachTheFile)
{
    std::string why;
    if (!NDFileHDF5Writer::compressionAvailable(HDF5CompressSzip, &why)) GTEST_SKIP() << why;
    NDArrayPool pool(0, 0);
    filetest::TempDir tmp;
    const std::string file = tmp.file("aligned.h5");
    NDFileHDF5Options opt;
    opt.compression = HDF5CompressSzip;
    opt.szipNumPixels = 8;
    opt.boundaryAlign = 4096;
    // HDF5 aligns objects of at least the threshold size, so 1 makes every chunk qualify however
    // well it compresses.
    opt.boundaryThreshold = 1;
    NDFileHDF5Writer w;
    Written written;
    for (int k = 0; k < 3; ++k) {
        NDArray *a = makeFrame(pool, {40, 12}, NDUInt16, NDColorModeMono, 200 + k);
        ASSERT_NE(a, nullptr);
        if (k == 0) {
            ASSERT_TRUE(w.open(file.c_str(), a, nullptr, opt, &why)) << why;
        }
        ASSERT_TRUE(w.write(a, nullptr, &why)) << why;
        noteFrame(written, a);
        a->release();
    }
    ASSERT_TRUE(w.close(&why)) << why;
    std::string out;
    // The pair in filter_value is an index and the value there: the szip parameter at index 1 must
    // be the 8 pixels per block set above. With three frames, alignment is tested on more than the
    // first chunk.
    EXPECT_EQ(filetest::readBack("h5", file,
                                 expectedJson("[3,12,40]", NDUInt16, written,
                                              "\"filter\":4,\"filter_value\":[1,8],\"align\":4096"),
                                 &out),
              0)
        << out;
}

// ---------------------------------------------------------------------------------------------
// Compressed arrays, as the codec plugin makes them: the stream in pData, its length in
// compressedSize, dims and type those of the pixels. Made here with the codecs' own libraries.

void putBE(unsigned char *p, uint64_t v, int bytes)
{
    // Fills from the last byte backwards, taking the lowest eight bits each time, so the most
    // significant byte ends up first: 0x1234 in four bytes is 00 00 12 34. Higher bits that do not
    // fit are dropped.
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<unsigned char>(v & 0xff);
}

// bitshuffle's compressor, from the HDF5 filter plugin that also carries it.
typedef int64_t (*BshufCompress)(const void *, void *, size_t, size_t, size_t);
typedef size_t (*BshufBound)(size_t, size_t, size_t);

// Looks the two functions up at run time, so the test binary builds and runs without the plugin.
// The library stays open because the returned pointers point into it. False means that the library
// or one of the symbols is absent, and the pointers must then not be called.
bool bshufFunctions(BshufCompress *compress, BshufBound *bound)
{
    void *lib = dlopen("/usr/lib/x86_64-linux-gnu/hdf5/serial/plugins/libh5bshuf.so",
                       RTLD_NOW | RTLD_NODELETE);
    if (!lib) return false;
    *compress = reinterpret_cast<BshufCompress>(dlsym(lib, "bshuf_compress_lz4"));
    *bound = reinterpret_cast<BshufBound>(dlsym(lib, "bshuf_compress_lz4_bound"));
    return *compress && *bound;
}

// raw compressed by codec into a new array of the pool; null (and *why) when it cannot be.
NDArray *compress(NDArrayPool &pool, NDArray *raw, const std::string &codec, std::string *why)
{
    // The length in bytes is what the codecs take; the element size is needed by the ones that
    // shuffle bytes or bits across elements.
    const size_t n = raw->dataSize, elem = filetest::elementSize(raw->dataType);
    size_t dims[ND_ARRAY_MAX_DIMS];
    for (int i = 0; i < raw->ndims; ++i) dims[i] = raw->dims[i].size;
    // The buffer is given explicitly, larger than the pixels, to leave room for data that grows
    // and for framing. For a 61 by 23 frame of 16 bits that is 2 * 2806 + 4096 = 9708 bytes. The
    // dimensions and the type remain those of the uncompressed pixels.
    NDArray *a = pool.alloc(raw->ndims, dims, raw->dataType, 2 * n + 4096, nullptr);
    unsigned char *out = static_cast<unsigned char *>(a->pData);
    // Stays negative unless a branch succeeds, so an unknown codec name ends in the same failure
    // path as a compressor that gives up.
    long long size = -1;
    if (codec == "blosc") {
        // The context variant needs no global Blosc setup. A block size of 0 lets Blosc choose,
        // and one thread is used. It returns 0 when the result does not fit and a negative number
        // on an error.
        size = blosc_compress_ctx(5, BLOSC_SHUFFLE, elem, n, raw->pData, out, a->dataSize, "lz4", 0, 1);
        a->codec.level = 5, a->codec.shuffle = BLOSC_SHUFFLE, a->codec.compressor = 1;
    } else if (codec == "lz4") {
        size = LZ4_compress_default(static_cast<const char *>(raw->pData), reinterpret_cast<char *>(out),
                                    static_cast<int>(n), static_cast<int>(a->dataSize));
    } else if (codec == "lz4hdf5") {
        // The LZ4 filter's framing: the size and the block size, then each block's length and
        // bytes. Blocks of a quarter of the data, the last one shorter.
        const size_t block = (n + 3) / 4;
        putBE(out, n, 8);
        putBE(out + 8, block, 4);
        // The stream starts behind the 12 bytes of header just written, eight for the total size
        // and four for the block size.
        size = 12;
        for (size_t at = 0; at < n; at += block) {
            const int len = static_cast<int>(std::min(block, n - at));
            // Compresses to four bytes past the current end, because the length that goes in front
            // is known only afterwards. The space passed shrinks by the same amount, so a block
            // cannot run past the buffer.
            const int c = LZ4_compress_default(static_cast<const char *>(raw->pData) + at,
                                               reinterpret_cast<char *>(out + size + 4), len,
                                               static_cast<int>(a->dataSize - size - 4));
            putBE(out + size, static_cast<uint64_t>(c), 4);
            size += 4 + c;
        }
    } else if (codec == "bslz4") {
        BshufCompress bshuf;
        BshufBound bound;
        if (!bshufFunctions(&bshuf, &bound)) {
            *why = "no bitshuffle compressor here";
        } else if (bound(n / elem, elem, 0) <= a->dataSize) {
            // bitshuffle counts in elements, not bytes, and a block size of 0 lets it choose its
            // own. Nothing is put in front of the stream here, unlike the framed LZ4 case.
            size = bshuf(raw->pData, out, n / elem, elem, 0);
        }
    } else if (codec == "zlib") {
        // Goes in as the space available and comes back as the length of the stream.
        uLongf len = a->dataSize;
        if (compress2(out, &len, static_cast<const Bytef *>(raw->pData), n, 6) == Z_OK) size = static_cast<long long>(len);
        a->codec.level = 6;
    }
    if (size <= 0) {
        // A more specific reason set by a branch is kept; the general one fills in just when why
        // is still empty.
        if (why->empty()) *why = codec + " compression failed";
        a->release();
        return nullptr;
    }
    a->codec.name = codec;
    // dataSize remains the capacity of the buffer, so this is the one place that says how long the
    // stream is.
    a->compressedSize = static_cast<size_t>(size);
    a->uniqueId = raw->uniqueId;
    a->timeStamp = raw->timeStamp;
    a->epicsTS = raw->epicsTS;
    // The writer takes attributes from the array it is given, so the compressed copy needs the
    // same ones as the raw frame it is later compared with.
    raw->pAttributeList->copy(a->pAttributeList);
    return a;
}

struct CodecCase {
    const char *codec;
    int filterId; // what h5py finds on the dataset
};

class Hdf5CompressedArrays : public ::testing::TestWithParam<CodecCase> {};

// Each stream becomes its frame's chunk as it is, under the filter that decodes it: h5py with
// the filter plugins gets every frame back pixel for pixel.
TEST_P(Hdf5CompressedArrays, StoredAsTheyAreAndReadBackPixelForPixel)
{
    const CodecCase &c = GetParam();
    NDArrayPool pool(0, 0);
    filetest::TempDir tmp;
    const std::string file = tmp.file("codec.h5");
    NDFileHDF5Options opt;
    // Set to a filter that differs from four of the five codecs: were the option to win, those
    // cases would find filter 1 on the dataset.
    opt.compression = HDF5CompressZlib; // what the codec says wins
    NDFileHDF5Writer w;
    Written written;
    std::string why;
    for (int k = 0; k < 5; ++k) {
        // Odd sizes: bitshuffle leaves the elements past a multiple of 8 as they are.
        NDArray *raw = makeFrame(pool, {61, 23}, NDUInt16, NDColorModeMono, 30 + k);
        // 61 * 23 is 1403 pixels, 175 groups of eight and three left over, which puts the
        // unshuffled tail to the test.
        NDArray *a = compress(pool, raw, c.codec, &why);
        // compress has released its own array by now, but the raw frame is still held, and the
        // skip leaves the function, so it goes back first.
        if (!a) {
            raw->release();
            GTEST_SKIP() << why;
        }
        // A stream as large as its frame could not show that the file stores something smaller
        // than the pixels.
        ASSERT_LT(a->compressedSize, raw->dataSize) << "the test frames compress";
        if (k == 0) {
            ASSERT_TRUE(w.open(file.c_str(), a, nullptr, opt, &why)) << why;
        }
        ASSERT_TRUE(w.write(a, nullptr, &why)) << why;
        // The raw frame is noted, not the array that was written: the reader must get pixels back,
        // while a holds a compressed stream.
        noteFrame(written, raw);
        a->release();
        raw->release();
    }
    // An uncompressed array, or one of another codec, is not one of this file's streams.
    NDArray *raw = makeFrame(pool, {61, 23}, NDUInt16, NDColorModeMono, 99);
    // The refusal must leave the file as it was, so the read below still expects five frames.
    EXPECT_FALSE(w.write(raw, nullptr, &why));
    EXPECT_NE(why.find("Unable to write pre-compressed data"), std::string::npos) << why;
    raw->release();
    ASSERT_TRUE(w.close(&why)) << why;
    std::string out;
    EXPECT_EQ(filetest::readBack("h5", file,
                                 expectedJson("[5,23,61]", NDUInt16, written,
                                              "\"chunks\":[1,23,61],\"compressed\":true,\"filter\":" +
                                                  std::to_string(c.filterId)),
                                 &out),
              0)
        << out;
}

// Plain LZ4 and LZ4 already framed for HDF5 must both end up readable through filter 32004.
INSTANTIATE_TEST_SUITE_P(Codecs, Hdf5CompressedArrays,
                         ::testing::Values(CodecCase{"blosc", 32001}, CodecCase{"lz4", 32004},
                                           CodecCase{"lz4hdf5", 32004}, CodecCase{"bslz4", 32008},
                                           CodecCase{"zlib", 1}),
                         [](const ::testing::TestParamInfo<CodecCase> &info) {
                             return std::string(info.param.codec);
                         });

// Streams are whole frames: chunks of two frames cannot take them; a codec no filter here reads
// is refused when the file opens.
TEST(Hdf5Writer, CompressedArraysNeedOneFrameChunksAndAKnownCodec)
{
    NDArrayPool pool(0, 0);
    filetest::TempDir tmp;
    std::string why;
    NDArray *raw = makeFrame(pool, {32, 8}, NDUInt8, NDColorModeMono, 1);
    NDArray *a = compress(pool, raw, "blosc", &why);
    ASSERT_NE(a, nullptr) << why;
    NDFileHDF5Options opt;
    opt.nFramesChunks = 2;
    NDFileHDF5Writer w;
    // The open accepts the chunk size; the refusal comes with the first compressed frame. The file
    // can then still be closed in order, without any frame.
    ASSERT_TRUE(w.open(tmp.file("two.h5").c_str(), a, nullptr, opt, &why)) << why;
    EXPECT_FALSE(w.write(a, nullptr, &why));
    EXPECT_NE(why.find("Unable to write pre-compressed data: a chunk holds 2 frames"), std::string::npos) << why;
    EXPECT_TRUE(w.close(&why)) << why;
    // Just the name changes and the bytes stay a Blosc stream, which shows that the name decides.
    // The same writer is used again after its close, with default options so that the chunk size
    // cannot be the reason.
    a->codec.name = "jpeg";
    EXPECT_FALSE(w.open(tmp.file("jpeg.h5").c_str(), a, nullptr, NDFileHDF5Options(), &why));
    EXPECT_NE(why.find("arrays compressed by jpeg cannot be stored"), std::string::npos) << why;
    a->release();
    raw->release();
}

// Every data type, in a Single-mode file (no frame dimension) and as colour frames.
class Hdf5Types : public ::testing::TestWithParam<NDDataType_t> {};

// Runs both layouts for one data type, each in its own scope with its own writer and file.
TEST_P(Hdf5Types, SingleAndRGB1)
{
    const NDDataType_t type = GetParam();
    NDArrayPool pool(0, 0);
    filetest::TempDir tmp;
    std::string why, out;
    {
        NDFileHDF5Options opt;
        opt.multiFrame = false;
        const std::string file = tmp.file("single.h5");
        NDArray *a = makeFrame(pool, {9, 5}, type, NDColorModeMono, 7);
        NDFileHDF5Writer w;
        ASSERT_TRUE(w.open(file.c_str(), a, nullptr, opt, &why)) << why;
        ASSERT_TRUE(w.write(a, nullptr, &why)) << why;
        // A second write of the same array is refused for the count alone, since its geometry and
        // type fit.
        EXPECT_FALSE(w.write(a, nullptr, &why)) << "a Single-mode file holds one array";
        ASSERT_TRUE(w.close(&why)) << why;
        Written written;
        noteFrame(written, a);
        // Without a frame dimension the shape is [5,9], not [1,5,9].
        EXPECT_EQ(filetest::readBack("h5", file,
                                     expectedJson("[5,9]", type, written, "\"multi\":false"), &out),
                  0)
            << out;
        a->release();
    }
    {
        NDFileHDF5Options opt;
        opt.maxFrames = 3;
        const std::string file = tmp.file("rgb.h5");
        NDFileHDF5Writer w;
        Written written;
        for (int k = 0; k < 3; ++k) {
            // The colour comes first in dims and so last in the file: three frames of {3, 9, 5}
            // read back as [3,5,9,3], in the order frame, row, column, colour.
            NDArray *a = makeFrame(pool, {3, 9, 5}, type, NDColorModeRGB1, k + 1);
            if (k == 0) {
            ASSERT_TRUE(w.open(file.c_str(), a, nullptr, opt, &why)) << why;
        }
            ASSERT_TRUE(w.write(a, nullptr, &why)) << why;
            noteFrame(written, a);
            // The third frame is offered once more before its release. The file was opened for
            // three, so this write must fail, and the shape read back stays at three frames.
            if (k == 2) {
                EXPECT_FALSE(w.write(a, nullptr, &why)) << "NumCapture frames at most";
                EXPECT_NE(why.find("holds 3 frames"), std::string::npos) << why;
            }
            a->release();
        }
        ASSERT_TRUE(w.close(&why)) << why;
        EXPECT_EQ(filetest::readBack("h5", file,
                                     expectedJson("[3,5,9,3]", type, written,
                                                  "\"chunks\":[1,5,9,3]"),
                                     &out),
                  0)
            << out;
    }
}

INSTANTIATE_TEST_SUITE_P(AllTypes, Hdf5Types,
                         ::testing::Values(NDInt8, NDUInt8, NDInt16, NDUInt16, NDInt32, NDUInt32,
                                           NDInt64, NDUInt64, NDFloat32, NDFloat64),
                         [](const ::testing::TestParamInfo<NDDataType_t> &info) {
                             // The numpy name of the type is both the dtype expected in the file
                             // and the name of the test.
                             return std::string(filetest::numpyType(info.param));
                         });

TEST(Hdf5Writer, H5dumpShowsTheLayout)
{
    NDArrayPool pool(0, 0);
    filetest::TempDir tmp;
    const std::string file = tmp.file("layout.h5");
    NDFileHDF5Options opt;
    opt.compression = HDF5CompressZlib;
    // Three frames in chunks of two need a second chunk that is half used; the dataset must still
    // report 3 frames and not 4.
    opt.nFramesChunks = 2;
    NDFileHDF5Writer w;
    std::string why, out;
    for (int k = 0; k < 3; ++k) {
        NDArray *a = makeFrame(pool, {16, 8}, NDUInt8, NDColorModeMono, k);
        if (k == 0) {
            ASSERT_TRUE(w.open(file.c_str(), a, nullptr, opt, &why)) << why;
        }
        ASSERT_TRUE(w.write(a, nullptr, &why)) << why;
        a->release();
    }
    ASSERT_TRUE(w.close(&why)) << why;
    // -H leaves the data out and -p adds the storage properties, which is where chunking and
    // filters appear.
    ASSERT_EQ(filetest::runCommand("h5dump -p -H '" + file + "'", &out), 0) << out;
    EXPECT_NE(out.find("DATASPACE  SIMPLE { ( 3, 8, 16 ) / ( H5S_UNLIMITED, 8, 16 ) }"),
              std::string::npos) << out;
    EXPECT_NE(out.find("CHUNKED ( 2, 8, 16 )"), std::string::npos) << out;
    // opt leaves zLevel untouched, so this level is the default of the options.
    EXPECT_NE(out.find("DEFLATE { LEVEL 6 }"), std::string::npos) << out;
    for (const char *name : {"NDArrayUniqueId", "NDArrayTimeStamp", "NDArrayEpicsTSSec",
                             "NDArrayEpicsTSnSec", "ColorMode", "performance", "hostname",
                             "NDAttrDescription"})
        EXPECT_NE(out.find(name), std::string::npos) << name;
}

// A reader following the file while it is written sees the frames flushed so far.
TEST(Hdf5Writer, SwmrReaderFollowsTheStream)
{
    NDArrayPool pool(0, 0);
    filetest::TempDir tmp;
    const std::string file = tmp.file("swmr.h5");
    NDFileHDF5Options opt;
    opt.swmr = true;
    opt.flushNthFrame = 2;
    NDFileHDF5Writer w;
    Written written;
    std::string why, out;
    for (int k = 0; k < 7; ++k) {
        NDArray *a = makeFrame(pool, {24, 6}, NDUInt8, NDColorModeMono, 50 + k);
        if (k == 0) {
            ASSERT_TRUE(w.open(file.c_str(), a, nullptr, opt, &why)) << why;
            // The file must already be open to concurrent readers before the first frame is
            // written.
            EXPECT_TRUE(w.swmrRunning());
        }
        ASSERT_TRUE(w.write(a, nullptr, &why)) << why;
        noteFrame(written, a);
        a->release();
        // With a flush after every second frame, four writes make two flushes. At this moment
        // nothing is waiting, so the reader must see exactly the frames noted so far.
        if (k == 3) {
            // Four frames, flushed after the second and the fourth.
            EXPECT_EQ(w.flushCount(), 2);
            EXPECT_EQ(filetest::readBack("h5", file,
                                         expectedJson("[4,6,24]", NDUInt8, written, ""), &out, true),
                      0)
                << out;
        }
    }
    // The seventh waits for the next flush; FlushNow makes it visible.
    ASSERT_TRUE(w.flush(&why)) << why;
    // Flushes came after the second, fourth and sixth frame; the explicit one brings in the
    // seventh while the writer still has the file open.
    EXPECT_EQ(filetest::readBack("h5", file, expectedJson("[7,6,24]", NDUInt8, written, ""), &out,
                                 true),
              0)
        << out;
    ASSERT_TRUE(w.close(&why)) << why;
    EXPECT_FALSE(w.swmrRunning());
    // Reads once more after the close, because ending the concurrent mode must leave a file that
    // opens normally with the same content.
    EXPECT_EQ(filetest::readBack("h5", file, expectedJson("[7,6,24]", NDUInt8, written, ""), &out), 0)
        << out;
}

TEST(Hdf5Writer, GeometryAndTypeAreFixedByTheFirstFrame)
{
    NDArrayPool pool(0, 0);
    filetest::TempDir tmp;
    NDFileHDF5Options opt;
    NDFileHDF5Writer w;
    std::string why;
    NDArray *a = makeFrame(pool, {16, 8}, NDUInt8, NDColorModeMono, 1);
    // One pixel more in x with the same type, while the next array keeps the size and changes the
    // type, so each comparison fails for one reason.
    NDArray *wider = makeFrame(pool, {17, 8}, NDUInt8, NDColorModeMono, 2);
    NDArray *deeper = makeFrame(pool, {16, 8}, NDUInt16, NDColorModeMono, 3);
    ASSERT_TRUE(w.open(tmp.file("g.h5").c_str(), a, nullptr, opt, &why)) << why;
    EXPECT_TRUE(w.sameGeometry(a));
    EXPECT_FALSE(w.sameGeometry(wider));
    EXPECT_FALSE(w.sameGeometry(deeper));
    EXPECT_FALSE(w.write(wider, nullptr, &why));
    // A refused frame must not spoil the stream: the fitting frame is still taken and is the only
    // one counted.
    EXPECT_TRUE(w.write(a, nullptr, &why)) << why;
    EXPECT_EQ(w.framesWritten(), 1u);
    EXPECT_TRUE(w.close(&why)) << why;
    for (NDArray *x : {a, wider, deeper}) x->release();
}

TEST(Hdf5Writer, OpenFailuresSayWhereAndWhy)
{
    NDArrayPool pool(0, 0);
    filetest::TempDir tmp;
    NDArray *a = makeFrame(pool, {16, 8}, NDUInt8, NDColorModeMono, 1);
    NDFileHDF5Options opt;
    NDFileHDF5Writer w;
    std::string why;
    const std::string missing = tmp.path() + "absent/x.h5";
    // The message has to name the full path as well as the system's reason.
    EXPECT_FALSE(w.open(missing.c_str(), a, nullptr, opt, &why));
    EXPECT_NE(why.find(missing), std::string::npos) << why;
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
    // A failed open leaves the writer closed, which is why it can be used for the second attempt.
    EXPECT_FALSE(w.isOpen());
    opt.compression = 99;
    EXPECT_FALSE(w.open(tmp.file("y.h5").c_str(), a, nullptr, opt, &why));
    EXPECT_NE(why.find("unknown compression 99"), std::string::npos) << why;
    a->release();
}

// Run as a child with an empty plugin path: the plugin filters are not available and say so.
TEST(Hdf5Writer, MissingFilterPluginIsNamed)
{
    // This test runs twice: the parent, without the variable, starts this same binary again with
    // it set, and the child takes this branch. A separate process is needed because HDF5 sets up
    // its plugin search path when the library starts, and filters registered by earlier tests
    // would remain.
    if (getenv("GEMLO_HDF5_CHILD")) {
        for (int c : {HDF5CompressBlosc, HDF5CompressBshuf, HDF5CompressLZ4}) {
            std::string why;
            if (NDFileHDF5Writer::compressionAvailable(c, &why)) {
                // If a filter is found after all, this line replaces its message, so the parent's
                // search for the text fails and the output shows why.
                printf("%s available\n", NDFileHDF5Writer::compressionName(c));
                continue;
            }
            printf("%s\n", why.c_str());
        }
        // Deflate is built into the HDF5 library and does not depend on the plugin path. A failure
        // here makes the child exit with an error, which the parent sees in rc.
        EXPECT_TRUE(NDFileHDF5Writer::compressionAvailable(HDF5CompressZlib, nullptr));
        return;
    }
    filetest::TempDir empty;
    std::string out;
    // getpid is evaluated here, in the parent, so the path leads to the test binary; /proc/self in
    // the command would be resolved by whichever process opens it. The filter limits the child to
    // this test.
    const int rc = filetest::runCommand(
        "GEMLO_HDF5_CHILD=1 HDF5_PLUGIN_PATH='" + empty.path() +
            "' /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=Hdf5Writer.MissingFilterPluginIsNamed",
        &out);
    EXPECT_EQ(rc, 0) << out;
    for (const char *text :
         {"Blosc compression is not available: HDF5 filter 32001 was not found in the plugin path",
          "(Debian package hdf5-filter-plugin-blosc-serial)",
          "bitshuffle/LZ4 compression is not available: HDF5 filter 32008", "(Debian package bitshuffle)",
          "LZ4 compression is not available: HDF5 filter 32004", "(Debian package hdf5-filter-plugin)"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    // The message must also name the directory that was searched, so that a wrong path can be
    // recognised.
    EXPECT_NE(out.find(empty.path()), std::string::npos) << out;
}

// A disk that fills during a stream: the failing frame is refused with the system's reason, and
// the file closes with every frame before it, readable by h5py.
TEST(Hdf5Writer, FullDiskKeepsTheFramesWritten)
{
    // Each frame takes 512 * 512 * 2 bytes, 512 KiB, so 6 MiB hold fewer than twelve with the
    // file's own structures. The limit of 100 in the loop just prevents an endless run if no write
    // fails.
    filetest::SmallDisk disk(6 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    NDArrayPool pool(0, 0);
    const std::string file = disk.path() + "full.h5";
    NDFileHDF5Options opt;
    NDFileHDF5Writer w;
    Written written;
    std::string why;
    bool failed = false;
    for (int k = 0; k < 100 && !failed; ++k) {
        NDArray *a = makeFrame(pool, {512, 512}, NDUInt16, NDColorModeMono, 1 + k);
        if (k == 0) {
            ASSERT_TRUE(w.open(file.c_str(), a, nullptr, opt, &why)) << why;
        }
        // Noted only when accepted, so written ends exactly before the frame that failed.
        if (w.write(a, nullptr, &why)) noteFrame(written, a);
        else failed = true;
        a->release();
    }
    ASSERT_TRUE(failed) << "a 6 MiB disk took 100 frames of 512 KiB";
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    // Frames are counted from 1 in the message: after n accepted frames the failing one is n + 1.
    EXPECT_NE(why.find("cannot write frame " + std::to_string(written.frames.size() + 1)),
              std::string::npos) << why;
    EXPECT_GE(written.frames.size(), 4u);
    EXPECT_EQ(w.framesWritten(), written.frames.size());
    // Closing must succeed although the disk is full, which takes space set aside before the last
    // accepted frame was written.
    EXPECT_TRUE(w.close(&why)) << why;
    std::string out;
    EXPECT_EQ(filetest::readBack("h5", file,
                                 expectedJson("[" + std::to_string(written.frames.size()) + ",512,512]",
                                              NDUInt16, written, ""),
                                 &out),
              0)
        << out;
}

// A disk that another file fills while the file is open: the close finds no room for what is
// not yet on disk, writes none of it and says so; the file keeps its last flush, whole.
TEST(Hdf5Writer, DiskFilledByAnotherFileKeepsTheLastFlush)
{
    filetest::SmallDisk disk(8 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    NDArrayPool pool(0, 0);
    const std::string file = disk.path() + "filled.h5";
    NDFileHDF5Options opt;
    opt.compression = HDF5CompressZlib; // its frames wait in the chunk cache, more than the reserve
    // Five frames give flushes after the second and the fourth, and leave the fifth waiting when
    // the disk fills up.
    opt.flushNthFrame = 2;
    NDFileHDF5Writer w;
    std::vector<std::string> sent;
    std::string why;
    for (int k = 0; k < 5; ++k) {
        NDArray *a = makeFrame(pool, {512, 512}, NDUInt16, NDColorModeMono, 1 + k);
        if (k == 0) {
            ASSERT_TRUE(w.open(file.c_str(), a, nullptr, opt, &why)) << why;
        }
        ASSERT_TRUE(w.write(a, nullptr, &why)) << why;
        sent.push_back(filetest::frameJson(a));
        a->release();
    }
    EXPECT_EQ(w.framesFlushed(), 4u);
    {
        std::ofstream ballast(disk.path() + "ballast");
        std::vector<char> block(64 << 10, 'x');
        // Each block is flushed at once, since the stream's own buffer would otherwise hide the
        // error. The loop ends at the first failure, with less than one block of free space left.
        while (ballast.write(block.data(), static_cast<std::streamsize>(block.size())) && ballast.flush()) {
        }
    }
    // The close has to report failure, because the fifth frame was accepted and cannot reach the
    // disk.
    EXPECT_FALSE(w.close(&why));
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    EXPECT_NE(why.find("the file keeps at least the 4 frames of its last flush"), std::string::npos) << why;
    std::string out;
    // All five frames are listed but four are the minimum: the fifth may be missing, while what is
    // there must match. This mode compares pixels and not attributes.
    EXPECT_EQ(filetest::readBack("h5crash", file,
                                 "{\"shape\":[512,512],\"min_frames\":4,\"frames\":[" + join(sent) + "]}",
                                 &out, true),
              0)
        << out;
}

// Whatever space the disk has when the file opens, what the writer took stays readable: a file
// opens only with room for its layout, and a frame is written only with room for it and for
// the close after it. Bytes free at open, and the frames the disk must take at least.
struct LowDiskCase {
    size_t freeAtOpen;
    size_t minFrames;
};

class Hdf5LowDisk : public ::testing::TestWithParam<LowDiskCase> {};

TEST_P(Hdf5LowDisk, WhatWasWrittenStaysReadable)
{
    const LowDiskCase &c = GetParam();
    filetest::SmallDisk disk(4 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    struct statvfs st;
    ASSERT_EQ(statvfs(disk.path().c_str(), &st), 0);
    // Measured on the mounted disk, because the file system keeps part of the nominal 4 MiB for
    // itself.
    const size_t total = static_cast<size_t>(st.f_bavail) * st.f_frsize;
    // Also protects the unsigned subtraction below, which would wrap to a huge size if the disk
    // had less space than the case asks for.
    ASSERT_GT(total, c.freeAtOpen);
    {
        std::vector<char> ballast(total - c.freeAtOpen, 'x');
        // The temporary stream is destroyed at the end of the statement, so the ballast is written
        // out before the writer opens its file.
        std::ofstream(disk.path() + "ballast").write(ballast.data(), static_cast<std::streamsize>(ballast.size()));
    }
    NDArrayPool pool(0, 0);
    const std::string file = disk.path() + "low.h5";
    NDFileHDF5Writer w;
    Written written;
    std::string why;
    bool opened = false;
    // 200 frames of 32 KiB are 6.25 MiB, more than the whole disk, so the loop must end at a
    // refusal.
    for (int k = 0; k < 200; ++k) {
        NDArray *a = makeFrame(pool, {128, 128}, NDUInt16, NDColorModeMono, 1 + k); // 32 KiB
        if (k == 0) opened = w.open(file.c_str(), a, nullptr, NDFileHDF5Options(), &why);
        // After a failed open no write is tried and why keeps the reason of the open; otherwise it
        // holds that of the write. The check after the loop covers both.
        const bool ok = opened && w.write(a, nullptr, &why);
        if (ok) noteFrame(written, a);
        a->release();
        if (!ok) break;
    }
    ASSERT_NE(why.find("No space left on device"), std::string::npos) << why;
    // A minimum of 0 allows both outcomes for the smallest disks: the open may fail, or it may
    // succeed with few frames or none.
    EXPECT_GE(written.frames.size(), c.minFrames);
    if (!opened) {
        struct stat sb;
        // A failed open must not leave a partial file behind that a reader would take for a
        // recording.
        EXPECT_NE(stat(file.c_str(), &sb), 0) << "a file that could not be laid out is removed";
        return;
    }
    ASSERT_TRUE(w.close(&why)) << why;
    std::string out;
    EXPECT_EQ(filetest::readBack("h5", file,
                                 expectedJson("[" + std::to_string(written.frames.size()) + ",128,128]",
                                              NDUInt16, written, ""),
                                 &out),
              0)
        << written.frames.size() << " frames with " << c.freeAtOpen << " bytes free at open\n" << out;
}

// The minimums lie below what the pixels alone would allow, since layout and the reserve for the
// close need room: 400 KiB could hold 12 frames and must take 4, 900 KiB could hold 28 and must
// take 18, 3 MiB could hold 96 and must take 75.
INSTANTIATE_TEST_SUITE_P(FreeAtOpen, Hdf5LowDisk,
                         ::testing::Values(LowDiskCase{16 << 10, 0}, LowDiskCase{160 << 10, 0},
                                           LowDiskCase{400 << 10, 4}, LowDiskCase{900 << 10, 18},
                                           LowDiskCase{3 << 20, 75}),
                         [](const ::testing::TestParamInfo<LowDiskCase> &info) {
                             // Names come out in KiB, so 3 << 20 becomes 3072KiB; two cases with
                             // the same free space would collide.
                             return std::to_string(info.param.freeAtOpen >> 10) + "KiB";
                         });

} // namespace
