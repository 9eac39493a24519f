// The HDF5 format of the file writer, read back with h5py (hdf5plugin for the filters) and h5dump.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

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
    // RTLD_NODELETE keeps the library mapped through later dlclose calls, so the handle need not
    // be stored. Where the file does not exist dlopen returns null, and the tests run all the
    // same.
    return dlopen("/usr/lib/x86_64-linux-gnu/hdf5/serial/plugins/libH5Zblosc.so",
                  RTLD_NOW | RTLD_NODELETE) != nullptr;
}();

// Pixels, times and the Gain, Exposure and Model attributes all follow from uid, so the expected
// content can be worked out again from uniqueId alone. noteFrame repeats the attribute formulas;
// change both together. The caller owns the returned array and has to release it; null means the
// allocation failed.
NDArray *makeFrame(NDArrayPool &pool, std::vector<size_t> dims, NDDataType_t type, int colorMode,
                   int uid)
{
    size_t bytes;
    NDArray *a = filetest::allocArray(pool, dims, type, &bytes);
    if (!a) return nullptr;
    // Smooth enough to compress, different in every frame.
    unsigned char *p = static_cast<unsigned char *>(a->pData);
    // Each value repeats for seven bytes and then rises by one, modulo 64. For uid 100, bytes 0 to
    // 6 are 300 & 0x3f = 44 and byte 7 is 45. With every byte at most 0x3f, elements of any type
    // are non-negative, and floating-point ones are never NaN or infinite, which would spoil a
    // comparison.
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<unsigned char>((i / 7 + uid * 3) & 0x3f);
    a->uniqueId = uid;
    a->timeStamp = 500.5 + 0.01 * uid;
    a->epicsTS.secPastEpoch = 1000000000u + static_cast<epicsUInt32>(uid);
    a->epicsTS.nsec = 1000u * static_cast<epicsUInt32>(uid);
    a->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &colorMode);
    // The attribute values are locals that end with this function, while the writer reads the
    // attributes later, so this relies on add taking copies.
    epicsInt32 gain = 10 * uid;
    epicsFloat64 exposure = 0.5 * uid;
    a->pAttributeList->add("Gain", "Gain setting", NDAttrInt32, &gain);
    a->pAttributeList->add("Exposure", "", NDAttrFloat64, &exposure);
    std::string model = "camera " + std::to_string(uid);
    a->pAttributeList->add("Model", "", NDAttrString, model.c_str());
    return a;
}

// The expected side of a read-back: one entry per accepted frame in each vector, in writing order.
// The strings are finished JSON fragments, whereas gains are still numbers.
struct Written {
    std::vector<std::string> frames;
    std::vector<long long> gains;
    std::vector<std::string> exposures, models;
};

// Call it after a successful write and before the array is released. The attribute values are
// computed from uniqueId and not taken from the attribute list, so a wrong value in the list shows
// up as a difference.
void noteFrame(Written &w, const NDArray *a)
{
    w.frames.push_back(filetest::frameJson(a));
    w.gains.push_back(10LL * a->uniqueId);
    w.exposures.push_back(filetest::number(0.5 * a->uniqueId));
    w.models.push_back(jsonString("camera " + std::to_string(a->uniqueId)));
}

// Elements are joined as they are, so text must already be quoted. An empty vector gives an empty
// string, which the caller's brackets turn into an empty JSON list.
std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return s;
}

// shape is JSON text in file order, slowest dimension first, the reverse of the dims given to
// makeFrame. more holds further JSON members without a leading comma; the comma is added here only
// if there are some.
std::string expectedJson(const std::string &shape, NDDataType_t type, const Written &w,
                         const std::string &more)
{
    return "{\"shape\":" + shape + ",\"dtype\":" + jsonString(filetest::numpyType(type)) +
           ",\"frames\":[" + join(w.frames) + "],\"attrs\":{\"Gain\":" + filetest::jsonList(w.gains) +
           ",\"Exposure\":[" + join(w.exposures) + "],\"Model\":[" + join(w.models) + "]}" +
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
    // Checked before any file is made, so a machine without a plugin skips that row instead of
    // failing it.
    if (!NDFileHDF5Writer::compressionAvailable(c.compression, &why)) GTEST_SKIP() << why;
    NDArrayPool pool(0, 0);
    filetest::TempDir tmp;
    const std::string file = tmp.file("stream.h5");
    NDFileHDF5Options opt;
    opt.compression = c.compression;
    opt.zLevel = 4;
    opt.bloscCompressor = 1; // lz4 inside Blosc
    NDFileHDF5Writer w;
    Written written;
    const int nFrames = 6;
    for (int k = 0; k < nFrames; ++k) {
        NDArray *a = makeFrame(pool, {40, 12}, NDUInt16, NDColorModeMono, 100 + k);
        ASSERT_NE(a, nullptr);
        // open needs a frame to learn the geometry and type, so it waits for the first one. It
        // does not store that frame; the write below still has to, and six writes give a count of
        // six.
        if (k == 0) {
            ASSERT_TRUE(w.open(file.c_str(), a, nullptr, opt, &why)) << why;
        }
        ASSERT_TRUE(w.write(a, nullptr, &why)) << why;
        noteFrame(written, a);
        a->release();
    }
    EXPECT_EQ(w.framesWritten(), static_cast<size_t>(nFrames));
    // The file is opened for ordinary reading next, so it has to be closed first.
    ASSERT_TRUE(w.close(&why)) << why;
    std::string out;
    // Dims {40, 12} come out reversed behind the frame dimension, so six frames read as [6,12,40]
    // with one frame per chunk. The compressed member is added only for rows that promise smaller
    // data; the other rows make no claim about size.
    EXPECT_EQ(filetest::readBack("h5", file,
                                 expectedJson("[6,12,40]", NDUInt16, written,
                                              "\"chunks\":[1,12,40],\"filter\":" +
                                                  std::to_string(c.filterId) +
                                                  (c.compresses ? ",\"compressed\":true" : "")),
                                 &out),
              0)
        << out;
}

// Ids 1, 4 and 5 belong to filters of the HDF5 library itself, while the 32xxx ids are registered
// for plugins that are loaded at run time.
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
        // GoogleTest accepts only letters, digits and underscores in a parameter name, so a slash
        // or blank in the display name has to be replaced. The cast keeps isalnum defined for
        // negative char values.
        std::string n = NDFileHDF5Writer::compressionName(info.param.compression);
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

// Every data type, in a Single-mode file (no frame dimension) and as colour frames.
class Hdf5Types : public ::testing::TestWithParam<NDDataType_t> {};

TEST_P(Hdf5Types, SingleAndRGB1)
{
    const NDDataType_t type = GetParam();
    NDArrayPool pool(0, 0);
    filetest::TempDir tmp;
    std::string why, out;
    {
        NDFileHDF5Options opt;
        // Without a frame dimension the dims {9, 5} appear as plain [5,9].
        opt.multiFrame = false;
        const std::string file = tmp.file("single.h5");
        NDArray *a = makeFrame(pool, {9, 5}, type, NDColorModeMono, 7);
        NDFileHDF5Writer w;
        ASSERT_TRUE(w.open(file.c_str(), a, nullptr, opt, &why)) << why;
        ASSERT_TRUE(w.write(a, nullptr, &why)) << why;
        // The refused second write must also leave the file intact, which the close and read-back
        // below confirm.
        EXPECT_FALSE(w.write(a, nullptr, &why)) << "a Single-mode file holds one array";
        ASSERT_TRUE(w.close(&why)) << why;
        Written written;
        // The array may still be read after the close because the test holds its own reference
        // until the release below.
        noteFrame(written, a);
        EXPECT_EQ(filetest::readBack("h5", file,
                                     expectedJson("[5,9]", type, written, "\"multi\":false"), &out),
                  0)
            << out;
        a->release();
    }
    {
        NDFileHDF5Options opt;
        // The limit equals the number of frames the loop writes, so only the extra write at the
        // end goes over it.
        opt.maxFrames = 3;
        const std::string file = tmp.file("rgb.h5");
        NDFileHDF5Writer w;
        Written written;
        for (int k = 0; k < 3; ++k) {
            // In RGB1 the colour index varies fastest and comes first in the dims, so it ends up
            // last in the file. In [3,5,9,3] the first 3 counts frames and the last one colours.
            NDArray *a = makeFrame(pool, {3, 9, 5}, type, NDColorModeRGB1, k + 1);
            if (k == 0) {
            ASSERT_TRUE(w.open(file.c_str(), a, nullptr, opt, &why)) << why;
        }
            ASSERT_TRUE(w.write(a, nullptr, &why)) << why;
            noteFrame(written, a);
            // The third array is offered once more as a fourth frame. It is not noted again, so
            // the read-back also proves that the refused write added nothing.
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
                             // The numpy type name doubles as the test name, so each type needs a
                             // distinct one.
                             return std::string(filetest::numpyType(info.param));
                         });

TEST(Hdf5Writer, H5dumpShowsTheLayout)
{
    NDArrayPool pool(0, 0);
    filetest::TempDir tmp;
    const std::string file = tmp.file("layout.h5");
    NDFileHDF5Options opt;
    opt.compression = HDF5CompressZlib;
    // Three frames with two per chunk leave the second chunk half used. The dataset must still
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
    // With -p h5dump prints chunking and filters, and with -H it leaves out the data, so the
    // layout can be checked as text.
    ASSERT_EQ(filetest::runCommand("h5dump -p -H '" + file + "'", &out), 0) << out;
    EXPECT_NE(out.find("DATASPACE  SIMPLE { ( 3, 8, 16 ) / ( H5S_UNLIMITED, 8, 16 ) }"),
              std::string::npos) << out;
    EXPECT_NE(out.find("CHUNKED ( 2, 8, 16 )"), std::string::npos) << out;
    // The test sets no level, so 6 has to come from the default options.
    EXPECT_NE(out.find("DEFLATE { LEVEL 6 }"), std::string::npos) << out;
    // The names are searched in the whole dump, so this shows that they exist but not where in the
    // file they sit.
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
    // Seven frames are flushed after the second, fourth and sixth, which leaves the last one
    // pending for the explicit flush.
    opt.flushNthFrame = 2;
    NDFileHDF5Writer w;
    Written written;
    std::string why, out;
    for (int k = 0; k < 7; ++k) {
        NDArray *a = makeFrame(pool, {24, 6}, NDUInt8, NDColorModeMono, 50 + k);
        if (k == 0) {
            ASSERT_TRUE(w.open(file.c_str(), a, nullptr, opt, &why)) << why;
            // The mode has to be on as soon as open returns, before any frame is written.
            EXPECT_TRUE(w.swmrRunning());
        }
        ASSERT_TRUE(w.write(a, nullptr, &why)) << why;
        noteFrame(written, a);
        a->release();
        if (k == 3) {
            // Four frames, flushed after the second and the fourth.
            EXPECT_EQ(w.flushCount(), 2);
            // The writer still has the file open here. Both reads made in that state pass true as
            // the last argument; the read after close leaves it out.
            EXPECT_EQ(filetest::readBack("h5", file,
                                         expectedJson("[4,6,24]", NDUInt8, written, ""), &out, true),
                      0)
                << out;
        }
    }
    // The seventh waits for the next flush; FlushNow makes it visible.
    ASSERT_TRUE(w.flush(&why)) << why;
    EXPECT_EQ(filetest::readBack("h5", file, expectedJson("[7,6,24]", NDUInt8, written, ""), &out,
                                 true),
              0)
        << out;
    ASSERT_TRUE(w.close(&why)) << why;
    EXPECT_FALSE(w.swmrRunning());
    // Once closed, the file must open for an ordinary reader and hold the same seven frames.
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
    // One array differs from the first only in width, by a single pixel, and the other only in
    // data type, so each check is tested by itself.
    NDArray *wider = makeFrame(pool, {17, 8}, NDUInt8, NDColorModeMono, 2);
    NDArray *deeper = makeFrame(pool, {16, 8}, NDUInt16, NDColorModeMono, 3);
    ASSERT_TRUE(w.open(tmp.file("g.h5").c_str(), a, nullptr, opt, &why)) << why;
    EXPECT_TRUE(w.sameGeometry(a));
    EXPECT_FALSE(w.sameGeometry(wider));
    EXPECT_FALSE(w.sameGeometry(deeper));
    EXPECT_FALSE(w.write(wider, nullptr, &why));
    // A refused frame must not spoil the stream: the matching one is still accepted and is the
    // only one counted.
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
    // The directory is missing and open does not create it. The message has to give both the full
    // path and the system's reason.
    EXPECT_FALSE(w.open(missing.c_str(), a, nullptr, opt, &why));
    EXPECT_NE(why.find(missing), std::string::npos) << why;
    EXPECT_NE(why.find("No such file or directory"), std::string::npos) << why;
    // A failed open leaves the writer closed, so the same object can be used for the next attempt.
    EXPECT_FALSE(w.isOpen());
    // The directory exists this time, so the unknown compression is the only reason left to
    // refuse.
    opt.compression = 99;
    EXPECT_FALSE(w.open(tmp.file("y.h5").c_str(), a, nullptr, opt, &why));
    EXPECT_NE(why.find("unknown compression 99"), std::string::npos) << why;
    a->release();
}

// Run as a child with an empty plugin path: the plugin filters are not available and say so.
TEST(Hdf5Writer, MissingFilterPluginIsNamed)
{
    // The test plays two roles. The parent starts its own executable again, limited to this test,
    // with this variable set; the child prints the reasons and returns here. A fresh process is
    // needed because HDF5 reads the plugin path when the library starts up.
    if (getenv("GEMLO_HDF5_CHILD")) {
        for (int c : {HDF5CompressBlosc, HDF5CompressBshuf, HDF5CompressLZ4}) {
            std::string why;
            if (NDFileHDF5Writer::compressionAvailable(c, &why)) {
                // If a filter is found after all, this line replaces the message and the parent's
                // search for it fails.
                printf("%s available\n", NDFileHDF5Writer::compressionName(c));
                continue;
            }
            printf("%s\n", why.c_str());
        }
        // zlib needs no plugin, so an empty plugin path must not affect it. The call also shows
        // that the reason may be null.
        EXPECT_TRUE(NDFileHDF5Writer::compressionAvailable(HDF5CompressZlib, nullptr));
        return;
    }
    filetest::TempDir empty;
    std::string out;
    // The pid is filled in by the parent, so the path leads to this test program; /proc/self/exe
    // would name whichever process resolves it.
    const int rc = filetest::runCommand(
        "GEMLO_HDF5_CHILD=1 HDF5_PLUGIN_PATH='" + empty.path() +
            "' /proc/" + std::to_string(getpid()) + "/exe --gtest_filter=Hdf5Writer.MissingFilterPluginIsNamed",
        &out);
    // The exit status carries the child's own check on zlib back to the parent.
    EXPECT_EQ(rc, 0) << out;
    for (const char *text :
         {"Blosc compression is not available: HDF5 filter 32001 was not found in the plugin path",
          "(Debian package hdf5-filter-plugin-blosc-serial)",
          "bitshuffle/LZ4 compression is not available: HDF5 filter 32008", "(Debian package bitshuffle)",
          "LZ4 compression is not available: HDF5 filter 32004", "(Debian package hdf5-filter-plugin)"})
        EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
    EXPECT_NE(out.find(empty.path()), std::string::npos) << out;
}

// A disk that fills during a stream: the failing frame is refused with the system's reason, and
// the file closes with every frame before it, readable by h5py.
TEST(Hdf5Writer, FullDiskKeepsTheFramesWritten)
{
    // 6 << 20 is 6291456 bytes. A frame of 512 x 512 16-bit pixels takes 524288 bytes, so at most
    // 12 fit and the limit of 100 only keeps the loop finite.
    filetest::SmallDisk disk(6 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    NDArrayPool pool(0, 0);
    const std::string file = disk.path() + "full.h5";
    NDFileHDF5Options opt;
    // Declared after disk and therefore destroyed before it, also when an ASSERT leaves the test
    // early.
    NDFileHDF5Writer w;
    Written written;
    std::string why;
    bool failed = false;
    for (int k = 0; k < 100 && !failed; ++k) {
        NDArray *a = makeFrame(pool, {512, 512}, NDUInt16, NDColorModeMono, 1 + k);
        if (k == 0) {
            ASSERT_TRUE(w.open(file.c_str(), a, nullptr, opt, &why)) << why;
        }
        // Only accepted frames are noted, so the list ends up as exactly what the file must
        // contain. The array is released in either case.
        if (w.write(a, nullptr, &why)) noteFrame(written, a);
        else failed = true;
        a->release();
    }
    ASSERT_TRUE(failed) << "a 6 MiB disk took 100 frames of 512 KiB";
    EXPECT_NE(why.find("No space left on device"), std::string::npos) << why;
    // Frames are numbered from 1 in the message: after ten accepted frames the failing one is
    // frame 11.
    EXPECT_NE(why.find("cannot write frame " + std::to_string(written.frames.size() + 1)),
              std::string::npos) << why;
    // Guards against a write that fails far too early; four frames are only 2 MiB of the 6.
    EXPECT_GE(written.frames.size(), 4u);
    EXPECT_EQ(w.framesWritten(), written.frames.size());
    // Closing has to succeed although the disk is full, otherwise the frames already stored could
    // not be read back.
    EXPECT_TRUE(w.close(&why)) << why;
    std::string out;
    EXPECT_EQ(filetest::readBack("h5", file,
                                 expectedJson("[" + std::to_string(written.frames.size()) + ",512,512]",
                                              NDUInt16, written, ""),
                                 &out),
              0)
        << out;
}

} // namespace
