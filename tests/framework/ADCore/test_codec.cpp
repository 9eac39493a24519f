// The codec: every compressor's stream decoded by decoders the project did not write (Python's
// zlib, the HDF5 filters through h5py and hdf5plugin, PIL) and by the codec itself; the plugin's
// refusals and pass-throughs; and compressed arrays through a chain of plugins on their threads.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "NDPluginCodec.h"
#include "NDPluginROI.h"
#include "epicsStdio.h"
#include "fileTestSupport.h"
#include "pluginTestSupport.h"

using namespace plugintest;

namespace {

/* Smooth data with some noise: it compresses, and a wrong byte shows. */
void fill(NDArray *a, unsigned seed)
{
    NDArrayInfo_t info;
    a->getInfo(&info);
    // The generator starts from the caller's seed, so the same seed, type and shape give the same
    // bytes again.
    std::mt19937 rng(seed);
    unsigned char *p = static_cast<unsigned char *>(a->pData);
    const size_t bpe = static_cast<size_t>(info.bytesPerElement);
    for (size_t i = 0; i < info.nElements; ++i) {
        // Runs of seven equal elements climb from 0 to 199 and start over; each 29th element gets
        // 0 to 3 of noise on top. Element 29 is 29 / 7 = 4 plus the noise, so 4 to 7. The largest
        // value is 202, which fits an unsigned byte; in an NDInt8 array values above 127 read as
        // negative, which does no harm because the tests compare bytes.
        uint64_t v = (i / 7) % 200 + (i % 29 == 0 ? rng() % 4 : 0);
        if (a->dataType == NDFloat32) {
            float f = static_cast<float>(v) * 0.5f;
            // Copied with memcpy because p is a byte pointer; bpe is the size of a float here, so
            // exactly one element is written.
            memcpy(p + i * bpe, &f, bpe);
        } else if (a->dataType == NDFloat64) {
            double d = static_cast<double>(v) * 0.25;
            memcpy(p + i * bpe, &d, bpe);
        } else {
            memcpy(p + i * bpe, &v, bpe); // little-endian: the low bytes
        }
    }
}

/* A smooth picture for JPEG: mono [X,Y] or colour in the layout mode says. */
NDArray *picture(NDArrayPool &pool, size_t X, size_t Y, int mode)
{
    // The first dimension varies fastest in memory, so the place of the 3 says how the colours are
    // interleaved: by pixel, by row or by plane.
    std::vector<size_t> dims;
    if (mode == NDColorModeRGB1) dims = {3, X, Y};
    else if (mode == NDColorModeRGB2) dims = {X, 3, Y};
    else if (mode == NDColorModeRGB3) dims = {X, Y, 3};
    else dims = {X, Y};
    NDArray *a = pool.alloc(static_cast<int>(dims.size()), dims.data(), NDUInt8,
                            X * Y * (dims.size() == 3 ? 3 : 1), nullptr);
    // The caller owns the array returned and must release it; null means the pool gave none.
    if (!a) return nullptr;
    unsigned char *p = static_cast<unsigned char *>(a->pData);
    for (size_t y = 0; y < Y; ++y)
        for (size_t x = 0; x < X; ++x)
            for (size_t c = 0; c < (dims.size() == 3 ? 3u : 1u); ++c) {
                // The value rises gently with x, y and the colour, so JPEG loses little. It stays
                // within a byte: for 64 x 48 the last sample of the third colour is 20 + 98 + 58 +
                // 60 = 236.
                unsigned v = static_cast<unsigned>(20 + x * 100 / X + y * 60 / Y + c * 30);
                // The same sample lands elsewhere in each layout. For X = 64, Y = 48 and x = 1, y
                // = 1, c = 2 the index is 65 * 3 + 2 = 197 in RGB1, 5 * 64 + 1 = 321 in RGB2 and
                // 97 * 64 + 1 = 6209 in RGB3.
                size_t i = mode == NDColorModeRGB1   ? (y * X + x) * 3 + c
                           : mode == NDColorModeRGB2 ? (y * 3 + c) * X + x
                           : mode == NDColorModeRGB3 ? (c * Y + y) * X + x
                                                     : y * X + x;
                p[i] = static_cast<unsigned char>(v);
            }
    // The dims alone do not tell the codec the layout; it goes by this attribute, so it must agree
    // with the dims chosen above.
    epicsInt32 m = mode;
    a->pAttributeList->add("ColorMode", "", NDAttrInt32, &m);
    return a;
}

std::string numpyShape(const NDArray *a)
{
    std::string s;
    // NumPy's default order has the last axis fastest, an NDArray the first, so the dims are
    // written backwards: {64, 33} becomes "33,64". The comma is left out after the last one, i =
    // 0.
    for (int i = a->ndims - 1; i >= 0; --i) s += std::to_string(a->dims[i].size) + (i ? "," : "");
    return s;
}

// One row is one lossless stream to check. The level is handed to both zlib and Blosc, and the
// Blosc compressor and shuffle matter for the Blosc rows alone.
struct CodecCase {
    const char *name;
    NDCodecCompressor_t compressor;
    int bloscCompressor, shuffle, level;
    NDDataType_t type;
    std::vector<size_t> dims;
    // Block size in bytes for LZ4HDF5; 0 asks for the whole array as one block.
    int lz4Block;
};

// GoogleTest prints a parameter through this operator when a case fails; without it the message
// would show the struct's raw bytes.
std::ostream &operator<<(std::ostream &os, const CodecCase &c) { return os << c.name; }

// The names become part of the test names, so they must be unique and hold just letters, digits
// and underscores. Some shapes are uneven on purpose of coverage: LZ4HDF5_Blocks has 64 * 65 * 2 =
// 8320 bytes, eight blocks of 1000 and a last one of 320, and BSLZ4_Int32_Odd has 481 elements,
// not a multiple of the eight that bitshuffle works in.
const CodecCase codecCases[] = {
    {"Zlib_UInt16", NDCODEC_ZLIB, 0, 0, 6, NDUInt16, {64, 33}, 0},
    {"Zlib_Level0_Int8", NDCODEC_ZLIB, 0, 0, 0, NDInt8, {17, 5}, 0},
    {"BloscLZ_NoShuffle_UInt8", NDCODEC_BLOSC, NDCODEC_BLOSC_BLOSCLZ, 0, 5, NDUInt8, {100, 37}, 0},
    {"BloscLZ_ByteShuffle_Int32", NDCODEC_BLOSC, NDCODEC_BLOSC_BLOSCLZ, 1, 5, NDInt32, {100, 100}, 0},
    {"BloscLZ4_BitShuffle_UInt16", NDCODEC_BLOSC, NDCODEC_BLOSC_LZ4, 2, 9, NDUInt16, {128, 64}, 0},
    {"BloscLZ4HC_Float64", NDCODEC_BLOSC, NDCODEC_BLOSC_LZ4HC, 1, 3, NDFloat64, {32, 32}, 0},
    {"BloscZlib_UInt32", NDCODEC_BLOSC, NDCODEC_BLOSC_ZLIB, 1, 5, NDUInt32, {50, 20}, 0},
    {"BloscZstd_Float32", NDCODEC_BLOSC, NDCODEC_BLOSC_ZSTD, 2, 5, NDFloat32, {64, 16, 3}, 0},
    {"LZ4_Float64", NDCODEC_LZ4, 0, 0, 0, NDFloat64, {32, 32}, 0},
    {"LZ4_UInt8_Odd", NDCODEC_LZ4, 0, 0, 0, NDUInt8, {37, 11}, 0},
    {"LZ4HDF5_OneBlock_UInt16", NDCODEC_LZ4HDF5, 0, 0, 0, NDUInt16, {64, 64}, 0},
    {"LZ4HDF5_Blocks_UInt16", NDCODEC_LZ4HDF5, 0, 0, 0, NDUInt16, {64, 65}, 1000},
    {"BSLZ4_UInt16", NDCODEC_BSLZ4, 0, 0, 0, NDUInt16, {128, 96}, 0},
    {"BSLZ4_Int32_Odd", NDCODEC_BSLZ4, 0, 0, 0, NDInt32, {37, 13}, 0},
    {"BSLZ4_UInt8", NDCODEC_BSLZ4, 0, 0, 0, NDUInt8, {1000, 9}, 0},
};

class CodecStream : public ::testing::TestWithParam<CodecCase> {};

// Each case goes through four stages on the same array: compress and check the description, decode
// with the Python script, decode with the codec itself, then decode streams cut short. The input
// is kept to the end because both decoders are compared with its bytes.
TEST_P(CodecStream, IsReadByTheFiltersAndComesBackWhole)
{
    const CodecCase &c = GetParam();
    NDArrayPool pool(0, 0);
    std::vector<size_t> dims = c.dims;
    size_t bytes = 1;
    for (size_t d : dims) bytes *= d;
    bytes *= static_cast<size_t>(NDBytesPerElement(c.type));
    NDArray *in = pool.alloc(static_cast<int>(dims.size()), dims.data(), c.type, bytes, nullptr);
    ASSERT_NE(in, nullptr);
    fill(in, 11);
    // The id, the time and the attribute are set to values that would not turn up by chance, so
    // their loss in the compressed copy is seen below.
    in->uniqueId = 77;
    in->timeStamp = 12.5;
    epicsInt32 gain = 4;
    in->pAttributeList->add("Gain", "", NDAttrInt32, &gain);

    // The level goes into both fields; the codec takes the one that belongs to the compressor
    // chosen.
    NDCodecSettings s;
    s.compressor = c.compressor;
    s.bloscCompressor = c.bloscCompressor;
    s.bloscShuffle = c.shuffle;
    s.bloscLevel = c.level;
    s.zlibLevel = c.level;
    s.lz4hdf5BlockSize = c.lz4Block;
    std::string why;
    NDArray *z = NDCodecCompress(in, &pool, s, &why);
    ASSERT_NE(z, nullptr) << why;
    EXPECT_EQ(z->codec.name, NDCodecName(c.compressor));
    if (c.compressor == NDCODEC_BLOSC) {
        EXPECT_EQ(z->codec.level, c.level);
        EXPECT_EQ(z->codec.shuffle, c.shuffle);
        EXPECT_EQ(z->codec.compressor, c.bloscCompressor);
    } else if (c.compressor == NDCODEC_ZLIB) {
        EXPECT_EQ(z->codec.level, c.level);
    }
    // Zlib at level 0 stores the bytes as they are and adds its header and checksum, so that
    // stream is not smaller than the input. The LZ4 and bitshuffle rows also have level 0, but
    // there it means nothing and they must still shrink.
    if (c.level != 0 || c.compressor != NDCODEC_ZLIB) {
        EXPECT_LT(z->compressedSize, bytes) << "the data compresses";
    }
    // dataSize is the room in the array's buffer, compressedSize the part the stream fills.
    EXPECT_LE(z->compressedSize, z->dataSize);
    // The uncompressed description stays, as do ids, time and attributes.
    EXPECT_EQ(z->dataType, c.type);
    ASSERT_EQ(z->ndims, static_cast<int>(dims.size()));
    for (size_t i = 0; i < dims.size(); ++i) EXPECT_EQ(z->dims[i].size, dims[i]);
    EXPECT_EQ(z->uniqueId, 77);
    EXPECT_EQ(z->timeStamp, 12.5);
    ASSERT_NE(z->pAttributeList->find("Gain"), nullptr);

    filetest::TempDir tmp;
    std::string stream = tmp.file("stream.bin"), raw = tmp.file("raw.bin");
    // The length is passed explicitly because the stream can hold zero bytes, and it is
    // compressedSize, not dataSize, so that nothing after the stream reaches the decoder.
    filetest::writeText(stream, std::string(static_cast<char *>(z->pData), z->compressedSize));
    filetest::writeText(raw, std::string(static_cast<char *>(in->pData), bytes));
    std::string out;
    // The script gets the codec name, element type, shape, stream and expected bytes, in that
    // order. Exit status 0 means it agreed; what it printed is shown otherwise.
    EXPECT_EQ(filetest::runCommand(std::string("/usr/bin/python3 ") + GEMLO_CODEC_CHECK_PY + " " +
                                       z->codec.name + " " + filetest::numpyType(c.type) + " " +
                                       numpyShape(in) + " " + stream + " " + raw,
                                   &out),
              0)
        << out;

    // Starts at a value no block size can have, so a decoder that leaves it unset fails the
    // LZ4HDF5 check below.
    int block = -1;
    NDArray *back = NDCodecDecompress(z, &pool, 2, &why, &block);
    ASSERT_NE(back, nullptr) << why;
    EXPECT_TRUE(back->codec.empty());
    EXPECT_EQ(back->dataType, c.type);
    EXPECT_EQ(memcmp(back->pData, in->pData, bytes), 0);
    EXPECT_EQ(back->uniqueId, 77);
    if (c.compressor == NDCODEC_LZ4HDF5) {
        // The decoder reports the block size it found in the stream. With 0 in the settings that
        // is the whole array, 64 * 64 * 2 = 8192 bytes in LZ4HDF5_OneBlock; LZ4HDF5_Blocks gives
        // 1000.
        EXPECT_EQ(block, c.lz4Block ? c.lz4Block : static_cast<int>(bytes));
    }
    back->release();

    // A stream cut short is refused, never read beyond: the array's memory is a buffer of just
    // those bytes, so a read past it shows in AddressSanitizer builds.
    for (size_t keep : {z->compressedSize / 2, z->compressedSize - 1, size_t(3)}) {
        // The array below uses this memory, so the buffer is declared first and the array released
        // before the iteration ends.
        std::vector<unsigned char> buffer(static_cast<unsigned char *>(z->pData),
                                          static_cast<unsigned char *>(z->pData) + keep);
        NDArray *shortArray = pool.alloc(z->ndims, dims.data(), c.type, keep, buffer.data());
        ASSERT_NE(shortArray, nullptr);
        // A pool array has no codec name and would pass for uncompressed. With the name, the full
        // dims and the short compressedSize, the decoder is promised more output than the stream
        // can give.
        shortArray->codec = z->codec;
        shortArray->compressedSize = keep;
        NDArray *cut = NDCodecDecompress(shortArray, &pool, 1, &why);
        EXPECT_EQ(cut, nullptr) << keep << " of " << z->compressedSize << " bytes";
        EXPECT_FALSE(why.empty());
        // Released if it came back after all, so a failed expectation does not also leave an array
        // in the pool's count.
        if (cut) cut->release();
        shortArray->release();
    }
    z->release();
    in->release();
}

INSTANTIATE_TEST_SUITE_P(Cases, CodecStream, ::testing::ValuesIn(codecCases),
                         [](const ::testing::TestParamInfo<CodecCase> &i) { return std::string(i.param.name); });

/* ---- JPEG ---- */

TEST(CodecJPEG, GreyAndColourLayoutsDecodeToThePicture)
{
    NDArrayPool pool(0, 0);
    const size_t X = 64, Y = 48;
    // The decoder delivers colour as RGB1 whatever layout went in, so this one picture is the
    // reference for the three colour modes.
    NDArray *rgb1 = picture(pool, X, Y, NDColorModeRGB1);
    for (int mode : {NDColorModeMono, NDColorModeRGB1, NDColorModeRGB2, NDColorModeRGB3}) {
        SCOPED_TRACE(mode);
        NDArray *in = picture(pool, X, Y, mode);
        ASSERT_NE(in, nullptr);
        NDCodecSettings s;
        s.compressor = NDCODEC_JPEG;
        s.jpegQuality = 90;
        std::string why;
        NDArray *z = NDCodecCompress(in, &pool, s, &why);
        ASSERT_NE(z, nullptr) << why;
        const unsigned char *b = static_cast<const unsigned char *>(z->pData);
        // FF D8 is the start-of-image marker that opens a JPEG stream.
        EXPECT_EQ(b[0], 0xFF);
        EXPECT_EQ(b[1], 0xD8);
        EXPECT_LT(z->compressedSize, in->dataSize);
        EXPECT_EQ(z->ndims, in->ndims) << "the dims stay the uncompressed ones";

        filetest::TempDir tmp;
        // Mono is compared with its own input. For colour the samples are the same as the input's,
        // only in another order, so the RGB1 picture serves.
        NDArray *ref = mode == NDColorModeMono ? in : rgb1;
        std::string stream = tmp.file("s.jpg"), raw = tmp.file("raw.bin");
        filetest::writeText(stream, std::string(static_cast<const char *>(z->pData), z->compressedSize));
        filetest::writeText(raw, std::string(static_cast<const char *>(ref->pData), ref->dataSize));
        std::string out;
        // The RGB1 dims {3, 64, 48} reversed are "48,64,3": height, width, channels, the shape an
        // image library gives for a colour picture. Mono is "48,64".
        EXPECT_EQ(filetest::runCommand(std::string("/usr/bin/python3 ") + GEMLO_CODEC_CHECK_PY +
                                           " jpeg uint8 " + numpyShape(ref) + " " + stream + " " + raw,
                                       &out),
                  0)
            << out;

        NDArray *back = NDCodecDecompress(z, &pool, 1, &why);
        ASSERT_NE(back, nullptr) << why;
        EXPECT_EQ(back->dataType, NDUInt8);
        epicsInt32 cm = -1;
        ASSERT_NE(back->pAttributeList->find("ColorMode"), nullptr);
        back->pAttributeList->find("ColorMode")->getValue(NDAttrInt32, &cm);
        // RGB2 and RGB3 must come back marked RGB1. If the old attribute stayed, the next reader
        // would look for the colours in the wrong dimension.
        EXPECT_EQ(cm, mode == NDColorModeMono ? NDColorModeMono : NDColorModeRGB1);
        ASSERT_EQ(back->ndims, ref->ndims);
        for (int i = 0; i < ref->ndims; ++i) EXPECT_EQ(back->dims[i].size, ref->dims[i].size);
        double diff = 0;
        // The mean absolute difference per sample, taken in double because unsigned bytes would
        // wrap when the decoded value is the smaller. Mono has 64 * 48 = 3072 samples, so their
        // differences must add up to less than 12288.
        for (size_t i = 0; i < ref->dataSize; ++i)
            diff += fabs(double(static_cast<unsigned char *>(back->pData)[i]) -
                         double(static_cast<unsigned char *>(ref->pData)[i]));
        EXPECT_LT(diff / static_cast<double>(ref->dataSize), 4.0) << "lossy, but close";
        back->release();
        z->release();
        // Released last, since in the mono pass the reference is this same array.
        in->release();
    }
    rgb1->release();
}

TEST(CodecJPEG, ArraysItCannotTakeAreRefusedWithTheReason)
{
    NDArrayPool pool(0, 0);
    // Each row breaks one rule and expects the exact message. Three dims with the mono mode, or
    // RGB1 without a dimension of 3, are a matter of structure; Bayer and YUV422 are refused by
    // mode, with the mode's number in the text.
    struct Bad {
        NDDataType_t type;
        std::vector<size_t> dims;
        int mode;
        const char *why;
    } cases[] = {
        {NDUInt16, {64, 64}, NDColorModeMono, "JPEG only supports 8-bit data"},
        {NDUInt8, {64}, NDColorModeMono, "Unsupported array structure"},
        {NDUInt8, {4, 4, 4, 4}, NDColorModeMono, "Unsupported array structure"},
        {NDUInt8, {16, 16}, NDColorModeBayer, "Unknown color mode 1"},
        {NDUInt8, {16, 16, 3}, NDColorModeMono, "Unsupported array structure"},
        {NDUInt8, {4, 16, 16}, NDColorModeRGB1, "Unsupported array structure"},
        {NDUInt8, {16, 16, 3}, NDColorModeYUV422, "Unknown color mode 6"},
    };
    for (const Bad &c : cases) {
        // Starts from the element size and multiplies by each dim: 2 * 64 * 64 = 8192 for the
        // 16-bit row.
        size_t bytes = NDBytesPerElement(c.type);
        for (size_t d : c.dims) bytes *= d;
        std::vector<size_t> dims = c.dims;
        NDArray *a = pool.alloc(static_cast<int>(dims.size()), dims.data(), c.type, bytes, nullptr);
        ASSERT_NE(a, nullptr);
        memset(a->pData, 9, bytes);
        epicsInt32 m = c.mode;
        a->pAttributeList->add("ColorMode", "", NDAttrInt32, &m);
        NDCodecSettings s;
        s.compressor = NDCODEC_JPEG;
        std::string why;
        NDArray *z = NDCodecCompress(a, &pool, s, &why);
        // An expectation rather than an assertion, so the array is still released and the
        // remaining rows still run.
        EXPECT_EQ(z, nullptr);
        EXPECT_EQ(why, c.why);
        if (z) z->release();
        a->release();
    }
}

/* ---- the plugin ---- */

/* Source -> CODEC1 -> CODEC2 -> OUT, each plugin on its own queue and threads; OUT keeps the
   newest array it got. */
struct Chain {
    // Members are destroyed in reverse order, so the source, declared first, outlives the plugins
    // that listen to it.
    TestSource src{"CSRC"};
    std::unique_ptr<NDPluginCodec> first, second;
    std::unique_ptr<TestPlugin> plain;
    std::mutex mutex;
    // Holds one reference to each array, given back in the destructor. On queued plugins CODEC2's
    // threads add to it, so it is read under the mutex.
    std::vector<NDArray *> got;
    int consumer = -1;

    explicit Chain(int blocking = 0)
    {
        // Built from the source outwards, because each plugin names the port it listens to. Both
        // get a queue of 20 and up to four threads.
        first.reset(new NDPluginCodec("CODEC1", 20, blocking, "CSRC", 0, 0, 0, 0, 0, 4));
        second.reset(new NDPluginCodec("CODEC2", 20, blocking, "CODEC1", 0, 0, 0, 0, 0, 4));
        first->start();
        second->start();
        writeInt("CODEC1", "NUM_THREADS", 4);
        writeInt("CODEC2", "NUM_THREADS", 4);
        // CODEC1 keeps the mode it starts with, and the tests rely on that being compress.
        writeInt("CODEC2", "MODE", NDCODEC_DECOMPRESS);
        writeInt("CODEC1", "ENABLE_CALLBACKS", 1);
        writeInt("CODEC2", "ENABLE_CALLBACKS", 1);
        // The extra reference keeps the array alive after the callback returns. With four threads
        // the arrays may arrive out of order, so their place in the vector says nothing about
        // their id.
        consumer = second->addArrayConsumer([this](NDArray *a) {
            a->reserve();
            std::lock_guard<std::mutex> g(mutex);
            got.push_back(a);
        });
    }
    ~Chain()
    {
        // The consumer goes first, so nothing is added while the arrays are released. The arrays
        // go next, while the plugins whose pools they come from still exist, and then the plugins,
        // the listeners before the one they listen to.
        second->removeArrayConsumer(consumer);
        for (NDArray *a : got) a->release();
        plain.reset();
        second.reset();
        first.reset();
    }
    size_t count()
    {
        // The test thread polls this while CODEC2's threads append.
        std::lock_guard<std::mutex> g(mutex);
        return got.size();
    }
};

TEST(CodecPlugin, EveryLosslessCodecRoundTripsThroughTwoPluginsOnTheirThreads)
{
    Chain chain;
    const int perCodec = 12;
    const NDCodecCompressor_t codecs[] = {NDCODEC_ZLIB, NDCODEC_BLOSC, NDCODEC_LZ4, NDCODEC_LZ4HDF5,
                                          NDCODEC_BSLZ4};
    // The bytes of array n are at index n, since ids count up from 0 across all the codecs.
    std::vector<std::vector<unsigned char>> sent;
    int id = 0;
    for (NDCodecCompressor_t codec : codecs) {
        // Safe to change here because the wait at the end of each round has emptied the chain; an
        // array still queued would be compressed with the next codec.
        ASSERT_EQ(writeInt("CODEC1", "COMPRESSOR", codec), asynSuccess);
        // The wait in this loop keeps at most ten arrays under way, below the queue size of 20.
        // After id 10 is sent, eleven are out, and count + 10 > 10 holds once one has arrived.
        for (int k = 0; k < perCodec; ++k, ++id) {
            NDArray *a = chain.src.make(id, 64, 32, NDUInt16);
            ASSERT_NE(a, nullptr);
            fill(a, static_cast<unsigned>(id));
            // Copied before the array is sent, as the source gets its memory back after the
            // release and may use it for a later one.
            sent.emplace_back(static_cast<unsigned char *>(a->pData),
                              static_cast<unsigned char *>(a->pData) + a->dataSize);
            chain.src.doCallbacksGenericPointer(a, chain.src.NDArrayData, 0);
            a->release();
            // A full queue would drop: the test sends no faster than the chain takes them.
            ASSERT_TRUE(waitFor([&] { return chain.count() + 10 > static_cast<size_t>(id); }));
        }
        // By now id has moved past the last array sent, so it equals the number sent: 12 after the
        // first codec, 60 after the fifth.
        ASSERT_TRUE(waitFor([&] { return chain.count() == static_cast<size_t>(id); }))
            << "codec " << codec << ": " << chain.count() << " of " << id;
    }
    EXPECT_EQ(readInt("CODEC1", "DROPPED_ARRAYS"), 0);
    EXPECT_EQ(readInt("CODEC2", "DROPPED_ARRAYS"), 0);
    // Declared after the chain, so the lock is released before the chain's destructor runs.
    std::lock_guard<std::mutex> g(chain.mutex);
    ASSERT_EQ(chain.got.size(), sent.size());
    // Each array is matched by its uniqueId, not by its position, because the threads may have
    // changed the order.
    for (NDArray *a : chain.got) {
        ASSERT_GE(a->uniqueId, 0);
        ASSERT_LT(static_cast<size_t>(a->uniqueId), sent.size());
        EXPECT_TRUE(a->codec.empty());
        ASSERT_EQ(a->dataSize, sent[static_cast<size_t>(a->uniqueId)].size());
        EXPECT_EQ(memcmp(a->pData, sent[static_cast<size_t>(a->uniqueId)].data(), a->dataSize), 0)
            << "array " << a->uniqueId;
    }
    EXPECT_EQ(readInt("CODEC2", "COMPRESSOR"), NDCODEC_BSLZ4) << "decompress reads the codec found";
    // The factor is the uncompressed size over the compressed one. An array has 64 * 32 * 2 = 4096
    // bytes, so the last stream must be under about 2730.
    EXPECT_GT(readFloat("CODEC1", "COMP_FACTOR"), 1.5);
}

TEST(CodecPlugin, PassesOnWhatItCannotDoAndSaysWhy)
{
    // With blocking callbacks an array has passed through the plugins when the source's call
    // returns, so the checks follow at once without waiting.
    Chain chain(1);
    // What the first codec passes on, and a plugin that needs pixels behind it.
    chain.plain.reset(new TestPlugin("PLAIN", "CODEC1", 5, 1));
    writeInt("PLAIN", "ENABLE_CALLBACKS", 1);
    std::unique_ptr<NDPluginROI> roi(new NDPluginROI("ROI9", 5, 1, "CODEC1", 0, 0, 0, 0, 0, 1));
    roi->start();
    writeInt("ROI9", "ENABLE_CALLBACKS", 1);
    int roiOut = 0;
    // A plain int will do, as the blocking chain calls this on the test's own thread.
    int roiConsumer = roi->addArrayConsumer([&](NDArray *) { ++roiOut; });
    // Swallows what the plugins print about the refusals that follow; the null hook near the end
    // restores normal output.
    epicsStdoutSetHook([](void *, const char *) {}, nullptr);

    // K1: None passes the array on as it is.
    NDArray *a = chain.src.make(1, 64, 64, NDUInt16, 3);
    // No compressor has been written to CODEC1 yet, so this step also relies on None being the one
    // it starts with.
    chain.src.doCallbacksGenericPointer(a, chain.src.NDArrayData, 0);
    a->release();
    EXPECT_EQ(readInt("CODEC1", "CODEC_STATUS"), NDCODEC_SUCCESS);
    EXPECT_DOUBLE_EQ(readFloat("CODEC1", "COMP_FACTOR"), 1.0);
    EXPECT_EQ(chain.plain->ids(), (std::vector<int>{1}));

    // K2: JPEG of 16-bit data: an error, and the original passed on.
    ASSERT_EQ(writeInt("CODEC1", "COMPRESSOR", NDCODEC_JPEG), asynSuccess);
    a = chain.src.make(2, 64, 64, NDUInt16, 3);
    chain.src.doCallbacksGenericPointer(a, chain.src.NDArrayData, 0);
    a->release();
    // The error does not stop the flow: id 2 still comes out below, as uncompressed 16-bit data,
    // and the ROI can use it.
    EXPECT_EQ(readInt("CODEC1", "CODEC_STATUS"), NDCODEC_ERROR);
    EXPECT_EQ(readString("CODEC1", "CODEC_ERROR"), "JPEG only supports 8-bit data");
    EXPECT_EQ(chain.plain->ids(), (std::vector<int>{1, 2}));

    // K10: a compressed array reaches a plugin that needs pixels (ROI): refused there, counted.
    ASSERT_EQ(writeInt("CODEC1", "COMPRESSOR", NDCODEC_LZ4), asynSuccess);
    a = chain.src.make(3, 64, 64, NDUInt16, 3);
    chain.src.doCallbacksGenericPointer(a, chain.src.NDArrayData, 0);
    a->release();
    EXPECT_EQ(readInt("CODEC1", "CODEC_STATUS"), NDCODEC_SUCCESS);
    EXPECT_EQ(readString("CODEC1", "CODEC_ERROR"), "") << "cleared on success";
    // CODEC describes the array taken in, not the one sent out. CODEC1 took plain pixels, so it is
    // empty here, while ROI9 and CODEC2 further on read lz4.
    EXPECT_EQ(readString("CODEC1", "CODEC"), "");
    EXPECT_EQ(chain.plain->ids(), (std::vector<int>{1, 2, 3}));
    // The refused array still counts as received: ids 1, 2 and 3 went in, 1 and 2 came out, and 3
    // is the one dropped.
    EXPECT_EQ(readInt("ROI9", "ARRAY_COUNTER"), 3);
    EXPECT_EQ(readInt("ROI9", "DROPPED_OUTPUT_ARRAYS"), 1);
    EXPECT_EQ(readString("ROI9", "CODEC"), "lz4") << "what the plugin took";
    EXPECT_EQ(roiOut, 2) << "the uncompressed arrays only";
    // The decompressing plugin published what it took.
    EXPECT_EQ(readString("CODEC2", "CODEC"), "lz4");
    EXPECT_GT(readInt("CODEC2", "COMPRESSED_SIZE"), 0);
    EXPECT_LT(readInt("CODEC2", "COMPRESSED_SIZE"), 64 * 64 * 2);
    EXPECT_EQ(readInt("CODEC2", "COMPRESSOR"), NDCODEC_LZ4);

    // K6: an array compressed already: a warning, passed on unchanged (CODEC2 compresses now).
    ASSERT_EQ(writeInt("CODEC2", "MODE", NDCODEC_COMPRESS), asynSuccess);
    ASSERT_EQ(writeInt("CODEC2", "COMPRESSOR", NDCODEC_ZLIB), asynSuccess);
    // The earlier steps have already left arrays in the chain, so the check is for one more rather
    // than for a total.
    size_t before = chain.count();
    a = chain.src.make(4, 64, 64, NDUInt16, 3);
    chain.src.doCallbacksGenericPointer(a, chain.src.NDArrayData, 0);
    a->release();
    EXPECT_EQ(readInt("CODEC2", "CODEC_STATUS"), NDCODEC_WARNING);
    EXPECT_EQ(readString("CODEC2", "CODEC_ERROR"), "Array already compressed");
    // An assertion, because the next line takes the last element and must have the new one there.
    ASSERT_EQ(chain.count(), before + 1);
    // Still lz4 and not zlib: the array was not compressed a second time.
    EXPECT_EQ(chain.got.back()->codec.name, "lz4");

    // K7: an uncompressed array into decompress: passed on, COMPRESSOR 0.
    ASSERT_EQ(writeInt("CODEC1", "COMPRESSOR", NDCODEC_NONE), asynSuccess);
    ASSERT_EQ(writeInt("CODEC2", "MODE", NDCODEC_DECOMPRESS), asynSuccess);
    a = chain.src.make(5, 64, 64, NDUInt16, 3);
    chain.src.doCallbacksGenericPointer(a, chain.src.NDArrayData, 0);
    a->release();
    // COMPRESSOR still held zlib from the step before; in decompress mode the plugin overwrites it
    // with what it found.
    EXPECT_EQ(readInt("CODEC2", "COMPRESSOR"), NDCODEC_NONE);
    EXPECT_TRUE(chain.got.back()->codec.empty());
    EXPECT_EQ(chain.got.back()->uniqueId, 5);

    // A codec it does not know: an error naming it, the array passed on.
    a = chain.src.make(6, 8, 8, NDUInt8, 3);
    // The name and size are set by hand on a plain array, which is enough to make the decompressor
    // take it for a compressed one.
    a->codec.name = "lzw";
    a->compressedSize = 10;
    // Handed straight to CODEC2, so CODEC1, PLAIN and ROI9 do not see it.
    chain.second->driverCallback(nullptr, a);
    a->release();
    EXPECT_EQ(readInt("CODEC2", "CODEC_STATUS"), NDCODEC_ERROR);
    EXPECT_EQ(readString("CODEC2", "CODEC_ERROR"), "Unexpected codec: 'lzw'");
    EXPECT_EQ(chain.got.back()->uniqueId, 6);
    epicsStdoutSetHook(nullptr, nullptr);

    // K9 and the other limits: clamped on write.
    const struct {
        const char *drvInfo;
        // The write succeeds even out of range, and the value read back is the nearest limit: a
        // quality of 150 becomes 100, and 0 becomes 1.
        int written, read;
    } limits[] = {{"JPEG_QUALITY", 0, 1},     {"JPEG_QUALITY", 150, 100}, {"ZLIB_CLEVEL", 12, 9},
                  {"BLOSC_COMPRESSOR", 9, 5}, {"BLOSC_CLEVEL", -2, 0},    {"BLOSC_SHUFFLE", -1, 0},
                  {"BLOSC_NUMTHREADS", 0, 1}, {"LZ4HDF5_BLOCKSIZE", -5, 0}};
    for (const auto &l : limits) {
        EXPECT_EQ(writeInt("CODEC1", l.drvInfo, l.written), asynSuccess);
        EXPECT_EQ(readInt("CODEC1", l.drvInfo), l.read) << l.drvInfo << " " << l.written;
    }
    EXPECT_EQ(readString("CODEC1", "PLUGIN_TYPE"), "NDPluginCodec");
    // The consumer refers to the local roiOut, so it is removed before that goes out of scope.
    roi->removeArrayConsumer(roiConsumer);
}

} // namespace
