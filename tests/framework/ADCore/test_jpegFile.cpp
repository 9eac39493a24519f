// NDFileJPEG: which arrays make a file, read back by PIL against the picture sent (grey, and
// colour from each of the three layouts), and the quality read as each file opens.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "NDFileJPEG.h"
#include "epicsStdio.h"
#include "fileTestSupport.h"
#include "pluginTestSupport.h"

using namespace plugintest;

namespace {

/* A smooth picture, X x Y, in the layout of mode (grey for Mono and Bayer), with its pixel-
   interleaved bytes in *rgb1 (grey: the same bytes). */
NDArray *picture(NDArrayPool &pool, NDDataType_t type, size_t X, size_t Y, int mode,
                 bool withMode, std::vector<unsigned char> *rgb1)
{
    // A range test, which relies on RGB1, RGB2 and RGB3 being consecutive values.
    bool colour = mode >= NDColorModeRGB1 && mode <= NDColorModeRGB3;
    // The first dimension varies fastest in memory, so the place of the 3 decides whether colours
    // alternate by pixel, by row or by whole plane.
    std::vector<size_t> dims = mode == NDColorModeRGB1 ? std::vector<size_t>{3, X, Y}
                               : mode == NDColorModeRGB2 ? std::vector<size_t>{X, 3, Y}
                               : mode == NDColorModeRGB3 ? std::vector<size_t>{X, Y, 3}
                                                         : std::vector<size_t>{X, Y};
    size_t n = X * Y * (colour ? 3 : 1);
    size_t bytes = n * static_cast<size_t>(NDBytesPerElement(type));
    NDArray *a = pool.alloc(static_cast<int>(dims.size()), dims.data(), type, bytes, nullptr);
    if (!a) return nullptr;
    memset(a->pData, 0, bytes);
    rgb1->assign(n, 0);
    unsigned char *p = static_cast<unsigned char *>(a->pData);
    const size_t C = colour ? 3 : 1;
    for (size_t y = 0; y < Y; ++y)
        for (size_t x = 0; x < X; ++x)
            for (size_t c = 0; c < C; ++c) {
                // A ramp in x and y, with the colours 10 apart so that swapped channels show. In
                // the 48 x 32 cases the largest value is 40 + 146 + 48 + 20 = 254, which still
                // fits a byte.
                unsigned char v = static_cast<unsigned char>(40 + x * 150 / X + y * 50 / Y + c * 10);
                // For x = 1, y = 0, c = 2 in a 48 x 32 picture the index is 5 in RGB1, 97 in RGB2
                // and 3073 in RGB3.
                size_t i = mode == NDColorModeRGB2 ? (y * 3 + c) * X + x
                           : mode == NDColorModeRGB3 ? (c * Y + y) * X + x
                                                     : (y * X + x) * C + c;
                // p steps by bytes, so wider types are left at zero; that is enough for the UInt16
                // case, which is refused for its type.
                if (type == NDUInt8 || type == NDInt8) p[i] = v;
                (*rgb1)[(y * X + x) * C + c] = v;
            }
    // Without the attribute the writer has only the dimensions to go by.
    if (withMode) {
        epicsInt32 m = mode;
        a->pAttributeList->add("ColorMode", "", NDAttrInt32, &m);
    }
    return a;
}

bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A source port and a JPEG writer listening to it. Members are built in order, so JSRC exists
// before the writer that names it, and the writer goes first on the way down.
struct Rig {
    filetest::TempDir dir;
    TestSource src{"JSRC"};
    std::unique_ptr<NDFileJPEG> writer;
    Rig()
    {
        // The 1 after the queue size asks for blocking callbacks: the file is handled inside send,
        // and the tests can read the status straight afterwards without waiting.
        writer.reset(new NDFileJPEG("JPEG1", 10, 1, "JSRC", 0, 0, 0));
        writer->start();
        writeInt("JPEG1", "ENABLE_CALLBACKS", 1);
        writeString("JPEG1", "FILE_PATH", dir.path());
        writeString("JPEG1", "FILE_NAME", "j");
        writeInt("JPEG1", "AUTO_INCREMENT", 1);
        writeInt("JPEG1", "AUTO_SAVE", 1);
    }
    ~Rig() { writer.reset(); }
    // Takes over the caller's reference from the pool, so the array must not be touched after this
    // call.
    void send(NDArray *a)
    {
        src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
        a->release();
    }
};

// One picture to send and the outcome expected of it; refused is a piece of the text looked for in
// WRITE_MESSAGE.
struct JpegCase {
    const char *name;
    NDDataType_t type;
    size_t X, Y;
    int mode;
    bool withMode;
    const char *refused; // NULL: a file is written
};

std::ostream &operator<<(std::ostream &os, const JpegCase &c) { return os << c.name; }

// Int8 goes without a colour mode and is still written because it has two dimensions, while the
// last row has dimensions 3, 4, 2 and is refused for the same lack.
const JpegCase jpegCases[] = {
    {"Mono", NDUInt8, 40, 30, NDColorModeMono, true, nullptr},
    {"BayerIsGrey", NDUInt8, 40, 30, NDColorModeBayer, true, nullptr},
    {"Int8", NDInt8, 16, 16, NDColorModeMono, false, nullptr},
    {"RGB1_4x2", NDUInt8, 4, 2, NDColorModeRGB1, true, nullptr},
    {"RGB1", NDUInt8, 48, 32, NDColorModeRGB1, true, nullptr},
    {"RGB2", NDUInt8, 48, 32, NDColorModeRGB2, true, nullptr},
    {"RGB3", NDUInt8, 48, 32, NDColorModeRGB3, true, nullptr},
    {"UInt16", NDUInt16, 40, 30, NDColorModeMono, true, "8-bit data only"},
    {"ThreeDWithoutColorMode", NDUInt8, 4, 2, NDColorModeRGB1, false, "must be RGB1, RGB2 or RGB3"},
};

class JpegFile : public ::testing::TestWithParam<JpegCase> {};

TEST_P(JpegFile, WrittenAndReadBackOrRefused)
{
    const JpegCase &c = GetParam();
    Rig rig;
    // Set before the send, as the quality is read when the file opens; a high value keeps the
    // lossy picture close to the one sent.
    writeInt("JPEG1", "JPEG_QUALITY", 95);
    std::vector<unsigned char> rgb1;
    NDArray *a = picture(*rig.src.pNDArrayPool, c.type, c.X, c.Y, c.mode, c.withMode, &rgb1);
    ASSERT_NE(a, nullptr);
    // Swallows console output while the array is handled; the null hook after the send restores
    // it.
    epicsStdoutSetHook([](void *, const char *) {}, nullptr);
    rig.send(a);
    epicsStdoutSetHook(nullptr, nullptr);
    // Joined with no separator, so path() has to end in a slash.
    const std::string file = rig.dir.path() + "j_000.jpg";
    if (c.refused) {
        EXPECT_EQ(readInt("JPEG1", "WRITE_STATUS"), 1);
        EXPECT_NE(readString("JPEG1", "WRITE_MESSAGE").find(c.refused), std::string::npos)
            << readString("JPEG1", "WRITE_MESSAGE");
        // This holds only because raw.bin, which goes into the same directory, is written after
        // this branch has returned.
        EXPECT_TRUE(std::filesystem::is_empty(rig.dir.path())) << "nothing is written";
        return;
    }
    EXPECT_EQ(readInt("JPEG1", "WRITE_STATUS"), 0) << readString("JPEG1", "WRITE_MESSAGE");
    EXPECT_EQ(readString("JPEG1", "FULL_FILE_NAME"), file);
    ASSERT_TRUE(exists(file));
    bool colour = c.mode >= NDColorModeRGB1 && c.mode <= NDColorModeRGB3 && c.withMode;
    std::string raw = rig.dir.file("raw.bin");
    filetest::writeText(raw, std::string(rgb1.begin(), rgb1.end()));
    // Slowest dimension first, the reverse of the NDArray order: RGB1_4x2 gives 2,4,3. RGB2 and
    // RGB3 use the same shape because rgb1 is pixel-interleaved for every layout.
    std::string shape = std::to_string(c.Y) + "," + std::to_string(c.X) + (colour ? ",3" : "");
    std::string out;
    EXPECT_EQ(filetest::runCommand(std::string("/usr/bin/python3 ") + GEMLO_CODEC_CHECK_PY +
                                       " jpeg uint8 " + shape + " " + file + " " + raw,
                                   &out),
              0)
        << out;
    // L is PIL's name for 8-bit grey, so a grey picture stored as colour fails here.
    EXPECT_NE(out.find(colour ? "ok RGB" : "ok L"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Cases, JpegFile, ::testing::ValuesIn(jpegCases),
                         [](const ::testing::TestParamInfo<JpegCase> &i) { return std::string(i.param.name); });

TEST(JpegFileQuality, IsReadAsEachFileOpens)
{
    Rig rig;
    std::vector<off_t> sizes;
    // The order matters: the sizes are compared by index below.
    for (int q : {100, 10, 0}) {
        ASSERT_EQ(writeInt("JPEG1", "JPEG_QUALITY", q), asynSuccess);
        std::vector<unsigned char> rgb1;
        NDArray *a = picture(*rig.src.pNDArrayPool, NDUInt8, 64, 64, NDColorModeRGB1, true, &rgb1);
        ASSERT_NE(a, nullptr);
        // Noise, which the quality shows on.
        unsigned char *p = static_cast<unsigned char *>(a->pData);
        // A multiplicative hash of the index, cut to a byte and added modulo 256; byte 1 gets 19
        // added. Smooth data would compress well at any quality and blur the size difference.
        for (size_t i = 0; i < a->dataSize; ++i) p[i] = static_cast<unsigned char>(p[i] + (i * 2654435761u >> 27));
        rig.send(a);
        ASSERT_EQ(readInt("JPEG1", "WRITE_STATUS"), 0) << readString("JPEG1", "WRITE_MESSAGE");
        struct stat st;
        // Fatal on failure, since st would hold no size to record.
        ASSERT_EQ(stat(readString("JPEG1", "FULL_FILE_NAME").c_str(), &st), 0);
        sizes.push_back(st.st_size);
    }
    EXPECT_GT(sizes[0], 2 * sizes[1]) << "quality 100 against 10";
    // Not larger is all that is asked, since two very low qualities may come out at the same size.
    EXPECT_LE(sizes[2], sizes[1]) << "0 is taken as 1";
    EXPECT_EQ(readString("JPEG1", "PLUGIN_TYPE"), "NDFileJPEG");
}

} // namespace
