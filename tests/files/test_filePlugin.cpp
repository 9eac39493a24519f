// The file writers as plugins: modes, names, temporary suffix, lazy open and the error path,
// fed by a test source; and the whole chain behind the real driver on the in-process camera
// "Fake_1", its files read back by h5py and tifffile frame for frame by unique id.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <lz4.h>

#include "NDFileHDF5.h"
#include "NDFileTIFF.h"
#include "driverTestSupport.h"
#include "fileTestSupport.h"
#include "pluginTestSupport.h"

namespace {

using drvtest::ConsoleCapture;
using drvtest::createDriver;
using plugintest::readInt;
using plugintest::readString;
using plugintest::waitFor;
using plugintest::writeInt;
using plugintest::writeString;

// False means any failure of stat, not just a missing file: a directory that cannot be reached
// reads the same. Links are followed, so a dangling one counts as absent.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A source sending frames with distinct pixels, ids and time stamps.
struct Source : plugintest::TestSource {
    explicit Source(const char *name) : TestSource(name) {}
    // The array comes back with one reference that the caller must release. The defaults give 32 x
    // 16 pixels of two bytes, 1024 bytes in 16 rows, which the readers see as shape [16,32].
    NDArray *frame(int uid, size_t x = 32, size_t y = 16, NDDataType_t type = NDUInt16)
    {
        NDArray *a = make(uid, x, y, type);
        unsigned char *p = static_cast<unsigned char *>(a->pData);
        // The pattern is laid down byte by byte whatever the pixel type, and wraps at 256: frame 1
        // starts 1, 8, 15, frame 2 starts 2, 9, 16. Frames whose ids differ by 256 have equal
        // pixels and are told apart by id and time stamps.
        for (size_t i = 0; i < a->dataSize; ++i) p[i] = static_cast<unsigned char>(i * 7 + uid);
        // Each of the three times is derived from the id, so one taken from another frame shows up
        // in the comparison. Frame 3 gets 103.0, 900000003 seconds and 33 nanoseconds.
        a->timeStamp = 100.0 + uid;
        a->epicsTS.secPastEpoch = 900000000u + static_cast<epicsUInt32>(uid);
        a->epicsTS.nsec = static_cast<epicsUInt32>(uid) * 11u;
        epicsInt32 mono = NDColorModeMono;
        a->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &mono);
        return a;
    }
    // Sends one frame and notes what the files should hold.
    void send(int uid, std::vector<std::string> *frames = nullptr, size_t x = 32, size_t y = 16)
    {
        // The same uid and size give the same contents again, which lets a test build a twin of a
        // sent frame with frame().
        NDArray *a = frame(uid, x, y);
        // Described before the writer sees it, so the expectation cannot pick up a change made on
        // the way. Tests pass no list for a frame that must not appear in a file.
        if (frames) frames->push_back(filetest::frameJson(a));
        doCallbacksGenericPointer(a, NDArrayData, 0);
        // Drops the source's own reference; an array still in use after this is one that a
        // receiver has kept.
        a->release();
    }
};

// An empty list gives an empty string, so the brackets the callers put around it still make valid
// JSON.
std::string join(const std::vector<std::string> &v)
{
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return s;
}

// Writers with blocking callbacks: each array is written before send() returns.
template <class Writer>
Writer *makeWriter(const char *port, const char *source, const filetest::TempDir &dir)
{
    // The 1 after the queue size asks for blocking callbacks. The tests rely on it: they read
    // counters and files straight after send() without waiting. The caller owns the writer and
    // must destroy it before the source it listens to.
    Writer *w = new Writer(port, 10, 1, source, 0, 0, 0);
    w->start();
    writeInt(port, "ENABLE_CALLBACKS", 1);
    writeString(port, "FILE_PATH", dir.path());
    writeString(port, "FILE_NAME", "f");
    // With the number counting up by itself, successive files are f_000, f_001 and so on, names
    // the tests spell out. The file template and write mode are left as the writer has them.
    writeInt(port, "AUTO_INCREMENT", 1);
    return w;
}

// One writer goes through the three modes in turn, and settings carry over: the file number runs
// on from 0 to 2, and AutoSave and the temporary suffix set for Capture still hold in Single.
// Moving a section changes the names the later ones expect.
TEST(FilePlugin, HDF5StreamCaptureAndSingle)
{
    filetest::TempDir dir;
    Source src("SRC");
    // Declared after the directory and the source, so it is destroyed first: the writer closes its
    // file while the directory still exists and leaves the source while that still lives.
    std::unique_ptr<NDFileHDF5> w(makeWriter<NDFileHDF5>("H5", "SRC", dir));
    const char *P = "H5";
    std::string out;

    // Stream, NumCapture 0: until Capture=0; the file grows frame by frame.
    writeInt(P, "WRITE_MODE", NDFileModeStream);
    writeInt(P, "NUM_CAPTURE", 0);
    // Without lazy open the file is laid out when Capture starts, which takes an array already
    // received for its shape and type.
    EXPECT_NE(writeInt(P, "CAPTURE", 1), asynSuccess) << "needs an array first";
    EXPECT_NE(readString(P, "WRITE_MESSAGE").find("needs an array first"), std::string::npos);
    // Frame 1 just supplies the layout. It arrives before Capture, so it is neither counted nor
    // stored, and no expectation is noted for it.
    src.send(1);
    ASSERT_EQ(writeInt(P, "CAPTURE", 1), asynSuccess) << readString(P, "WRITE_MESSAGE");
    EXPECT_EQ(readInt(P, "WRITE_FILE"), 1);
    std::vector<std::string> frames;
    for (int k = 2; k <= 6; ++k) src.send(k, &frames);
    // Frames 2 to 6; the count starts with the capture, not with the first array received.
    EXPECT_EQ(readInt(P, "NUM_CAPTURED"), 5);
    src.send(7, nullptr, 33, 16); // another shape: skipped, the stream goes on
    EXPECT_EQ(readInt(P, "WRITE_STATUS"), 1);
    EXPECT_EQ(readString(P, "WRITE_MESSAGE"), "Invalid frame. Ignoring.");
    src.send(8, &frames);
    writeInt(P, "CAPTURE", 0);
    EXPECT_EQ(readInt(P, "WRITE_FILE"), 0);
    // The status 1 left by skipped frame 7 does not outlast the stream: after good frame 8 and the
    // close it reads 0 again.
    EXPECT_EQ(readInt(P, "WRITE_STATUS"), 0) << readString(P, "WRITE_MESSAGE");
    const std::string first = dir.path() + "f_000.h5";
    EXPECT_EQ(readString(P, "FULL_FILE_NAME"), first);
    // The number already points at the next file, while FULL_FILE_NAME still names the one just
    // closed.
    EXPECT_EQ(readInt(P, "FILE_NUMBER"), 1);
    // Six frames are 2 to 6 and 8. The shape lists the slowest dimension first, frames then rows
    // then columns, the reverse of the array's own dims of 32 and 16.
    EXPECT_EQ(filetest::readBack("h5", first,
                                 "{\"shape\":[6,16,32],\"dtype\":\"uint16\",\"frames\":[" +
                                     join(frames) + "]}",
                                 &out),
              0)
        << out;

    // Capture: NumCapture arrays buffered, then written as one file (AutoSave), with a
    // temporary suffix renamed at the end.
    writeInt(P, "WRITE_MODE", NDFileModeCapture);
    // The third array completes the buffer and AutoSave writes it inside that same send(), so
    // Capture already reads 0 after the loop.
    writeInt(P, "NUM_CAPTURE", 3);
    writeInt(P, "AUTO_SAVE", 1);
    writeString(P, "FILE_TEMP_SUFFIX", ".part");
    ASSERT_EQ(writeInt(P, "CAPTURE", 1), asynSuccess) << readString(P, "WRITE_MESSAGE");
    // The list is emptied for each file, as the previous file's frames must not be expected in
    // this one.
    frames.clear();
    for (int k = 10; k < 13; ++k) src.send(k, &frames);
    EXPECT_EQ(readInt(P, "CAPTURE"), 0);
    EXPECT_EQ(readInt(P, "NUM_CAPTURED"), 0) << "counted down during the write";
    const std::string second = dir.path() + "f_001.h5";
    EXPECT_TRUE(exists(second));
    // The suffixed name must be gone as well as the final one present, which tells a rename from a
    // copy.
    EXPECT_FALSE(exists(second + ".part"));
    EXPECT_EQ(filetest::readBack("h5", second,
                                 "{\"shape\":[3,16,32],\"dtype\":\"uint16\",\"frames\":[" +
                                     join(frames) + "]}",
                                 &out),
              0)
        << out;
    // WriteFile with nothing captured says so.
    EXPECT_NE(writeInt(P, "WRITE_FILE", 1), asynSuccess);
    // AutoSave has used up the three buffered arrays, so an explicit write finds nothing.
    EXPECT_EQ(readString(P, "WRITE_MESSAGE"), "ERROR, no capture buffer present");

    // Single: one file an array, no frame dimension; Capture refused.
    writeInt(P, "WRITE_MODE", NDFileModeSingle);
    // The refusal comes from the mode: arrays have been received, so it cannot be for want of one.
    EXPECT_NE(writeInt(P, "CAPTURE", 1), asynSuccess);
    EXPECT_NE(readString(P, "WRITE_MESSAGE").find("capture not supported in Single mode"),
              std::string::npos);
    frames.clear();
    // No WriteFile is needed, as AutoSave is still on from the capture above.
    src.send(20, &frames);
    const std::string third = dir.path() + "f_002.h5";
    // The shape is [16,32] and not [1,16,32]: a single array is stored without a frame dimension,
    // and "multi" false tells the reader so.
    EXPECT_EQ(filetest::readBack("h5", third,
                                 "{\"shape\":[16,32],\"dtype\":\"uint16\",\"multi\":false,"
                                 "\"frames\":[" + join(frames) + "]}",
                                 &out),
              0)
        << out;
    // Checked while the writer is still alive, so an array it kept after its work would be
    // counted.
    EXPECT_EQ(src.inUse(), 0) << "no array of the source is held";
}

// Each file holds one array here, so a stream of NumCapture 3 means three files, and the file
// number moves on with each frame. The second half reads one of those files back through the same
// plugin.
TEST(FilePlugin, TIFFOneFileAnArrayInEveryMode)
{
    filetest::TempDir dir;
    Source src("SRC");
    std::unique_ptr<NDFileTIFF> w(makeWriter<NDFileTIFF>("TIF", "SRC", dir));
    const char *P = "TIF";
    // Four digits in place of three; the names checked below depend on this template.
    writeString(P, "FILE_TEMPLATE", "%s%s_%4.4d.tif");
    writeInt(P, "WRITE_MODE", NDFileModeStream);
    writeInt(P, "NUM_CAPTURE", 3);
    writeInt(P, "FILE_LAZY_OPEN", 1);
    ASSERT_EQ(writeInt(P, "CAPTURE", 1), asynSuccess) << "lazy: no array needed first";
    std::vector<NDArray *> sent;
    for (int k = 1; k <= 4; ++k) {
        // A twin of the frame that send() builds for itself, kept to compute the expected values
        // after the stream. The two are equal because the contents depend on the id alone.
        sent.push_back(src.frame(k));
        // The fourth frame is one more than NumCapture and must leave no file.
        src.send(k);
    }
    EXPECT_EQ(readInt(P, "CAPTURE"), 0) << "stopped after NumCapture files";
    for (int k = 1; k <= 4; ++k) {
        // The single digit of k - 1 completes the four of the template: frame 1 is in f_0000.tif,
        // frame 3 in f_0002.tif. This spelling works up to ten files.
        const std::string file = dir.path() + "f_000" + std::to_string(k - 1) + ".tif";
        if (k == 4) {
            EXPECT_FALSE(exists(file));
            continue;
        }
        NDArray *a = sent[static_cast<size_t>(k - 1)];
        // Pixels are compared by their weighted sum, which changes when pixels are swapped as well
        // as when one is altered. The ones are TIFF's codes for black at zero, samples stored
        // together and unsigned integers.
        std::string expected = "{\"shape\":[16,32],\"dtype\":\"uint16\",\"sum\":" +
                               std::to_string(filetest::weightedSum(a)) +
                               ",\"samples\":1,\"photometric\":1,\"planar\":1,\"sampleformat\":1," +
                               "\"uid\":" + std::to_string(k) + ",\"ts\":" +
                               filetest::number(a->timeStamp) +
                               ",\"sec\":" + std::to_string(a->epicsTS.secPastEpoch) +
                               ",\"nsec\":" + std::to_string(a->epicsTS.nsec) + "}";
        std::string out;
        EXPECT_EQ(filetest::readBack("tiff", file, expected, &out), 0) << file << "\n" << out;
    }
    // The twins belong to the source's pool and go back before the source is destroyed.
    for (NDArray *a : sent) a->release();

    // ReadFile sends the file named now on down the chain.
    plugintest::TestPlugin downstream("DOWN", "TIF", 4, 1);
    // This plugin listens to the port of the writer, not to the source, so what it counts has come
    // out of the writer. It is enabled after the stream, with the count still at zero.
    writeInt("DOWN", "ENABLE_CALLBACKS", 1);
    // Number 1 with the template names f_0001.tif, which holds frame 2; hence the id 2 expected
    // downstream.
    writeInt(P, "FILE_NUMBER", 1);
    writeInt(P, "AUTO_INCREMENT", 0);
    ASSERT_EQ(writeInt(P, "READ_FILE", 1), asynSuccess) << readString(P, "WRITE_MESSAGE");
    ASSERT_TRUE(waitFor([&] { return downstream.count() == 1; }));
    EXPECT_EQ(downstream.ids(), std::vector<int>{2});
}

// The writer's own attributes (its own file, not the array's) are read at every file and frame,
// not once when the file was loaded.
TEST(FilePlugin, WritersOwnAttributesAreTakenForEachFileAndFrame)
{
    // The parameter takes the XML itself in place of a file name. ARRAY_COUNTER is the writer's
    // own count of arrays, so its value differs from one array to the next and a value read just
    // once would repeat.
    const char *xml = "<Attributes><Attribute name=\"Seen\" type=\"PARAM\" source=\"ARRAY_COUNTER\" "
                      "datatype=\"INT\"/></Attributes>";
    filetest::TempDir dir;
    Source src("SRC");
    std::unique_ptr<NDFileTIFF> tif(makeWriter<NDFileTIFF>("TIF", "SRC", dir));
    // Both writers listen to the same source, so each send() feeds the two of them.
    std::unique_ptr<NDFileHDF5> h5(makeWriter<NDFileHDF5>("H5", "SRC", dir));
    for (const char *p : {"TIF", "H5"})
        ASSERT_EQ(writeString(p, "ND_ATTRIBUTES_FILE", xml), asynSuccess) << readString(p, "ND_ATTRIBUTES_MESSAGE");
    // A plain %d gives f_0.tif, f_1.tif and f_2.tif, which the loop below builds from k without
    // padding.
    writeString("TIF", "FILE_TEMPLATE", "%s%s_%d.tif");
    writeInt("TIF", "WRITE_MODE", NDFileModeSingle);
    // In Single mode it is AutoSave that has each array written as it arrives.
    writeInt("TIF", "AUTO_SAVE", 1);
    writeInt("H5", "WRITE_MODE", NDFileModeStream);
    writeInt("H5", "NUM_CAPTURE", 3);
    writeInt("H5", "FILE_LAZY_OPEN", 1);
    ASSERT_EQ(writeInt("H5", "CAPTURE", 1), asynSuccess) << readString("H5", "WRITE_MESSAGE");
    for (int k = 1; k <= 3; ++k) src.send(k);
    EXPECT_EQ(readInt("H5", "CAPTURE"), 0);

    // Each array counted by the writer shows in the next file's or frame's attribute.
    std::string out;
    std::vector<long long> tiffSeen;
    for (int k = 0; k < 3; ++k) {
        // Tags from 65010 up are printed as a list and searched for the attribute, stored as text
        // in the form name, colon, value. The output also holds what Python writes to stderr,
        // hence the search for the name and no fixed position.
        ASSERT_EQ(filetest::runCommand("/usr/bin/python3 -c \"import sys, tifffile; p = tifffile.TiffFile(sys.argv[1]).pages[0]; "
                                       "print([t.value for t in p.tags if t.code >= 65010])\" '" +
                                           dir.path() + "f_" + std::to_string(k) + ".tif'",
                                       &out),
                  0)
            << out;
        size_t at = out.find("Seen:");
        ASSERT_NE(at, std::string::npos) << out;
        // Skips the five characters of "Seen:"; the conversion stops at the first character that
        // is no digit, such as the closing quote.
        tiffSeen.push_back(std::stoll(out.substr(at + 5)));
    }
    // Steps are compared, not values, so the test does not depend on where the counter stood at
    // the first frame. Had the attribute been read once, the three would be equal.
    EXPECT_EQ(tiffSeen[1], tiffSeen[0] + 1);
    EXPECT_EQ(tiffSeen[2], tiffSeen[1] + 1);
    ASSERT_EQ(filetest::runCommand("/usr/bin/python3 -c \"import sys, h5py; "
                                   "print(list(h5py.File(sys.argv[1], 'r')['entry/instrument/NDAttributes/Seen'][:]))\" '" +
                                       dir.path() + "f_000.h5'",
                                   &out),
              0)
        << out;
    std::vector<long long> h5Seen;
    // Picks the integers out of a printed list. Starting at the bracket passes over digits in any
    // text before it, and a search that finds no further digit ends the loop.
    for (size_t i = out.find('['); i != std::string::npos && i < out.size();) {
        size_t d = out.find_first_of("-0123456789", i);
        if (d == std::string::npos) break;
        size_t end = 0;
        h5Seen.push_back(std::stoll(out.substr(d), &end));
        // The conversion reports how many characters it used, counted from d, so the next search
        // starts just behind the number: in "[12, 13]" d is 1, end is 2, and the search goes on at
        // 3.
        i = d + end;
    }
    // Fatal when it fails, since the next lines index three elements.
    ASSERT_EQ(h5Seen.size(), 3u) << out;
    EXPECT_EQ(h5Seen[1], h5Seen[0] + 1) << out;
    EXPECT_EQ(h5Seen[2], h5Seen[1] + 1) << out;
}

// A case sets either path or fileTemplate and leaves the other null; the test branches on which.
// The path is a function because the temporary directory has no name until the test runs.
struct ErrorCase {
    const char *name;
    std::string (*path)(const filetest::TempDir &);
    const char *fileTemplate;
    const char *expected; // in WriteMessage
};

// The fixture holds nothing: each case builds its own directory, source and writer and takes them
// down again, so the port names can be used anew.
class FilePluginErrors : public ::testing::TestWithParam<ErrorCase> {};

// What goes wrong says what and where, and the IOC goes on: the next good array is written.
TEST_P(FilePluginErrors, SaidInWriteMessageAndOnTheConsole)
{
    const ErrorCase &c = GetParam();
    filetest::TempDir dir;
    Source src("SRC");
    std::unique_ptr<NDFileHDF5> w(makeWriter<NDFileHDF5>("H5", "SRC", dir));
    const char *P = "H5";
    writeInt(P, "WRITE_MODE", NDFileModeSingle);
    writeInt(P, "AUTO_SAVE", 1);
    ConsoleCapture console;
    if (c.fileTemplate) {
        EXPECT_NE(writeString(P, "FILE_TEMPLATE", c.fileTemplate), asynSuccess);
        // A refused template must not replace the one in force, or the good frame at the end could
        // not be written.
        EXPECT_EQ(readString(P, "FILE_TEMPLATE"), "%s%s_%3.3d.h5") << "the old one stays";
    }
    // The result is not checked, as the write of a bad path may itself be refused. What counts is
    // the status and message after the frame that follows.
    if (c.path) writeString(P, "FILE_PATH", c.path(dir));
    // A bad template fails when it is set and needs no frame; a bad path is tried with one.
    if (!c.fileTemplate) src.send(1);
    EXPECT_EQ(readInt(P, "WRITE_STATUS"), 1);
    const std::string message = readString(P, "WRITE_MESSAGE");
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    // The search is for the whole message, so the console must carry the same words as the
    // parameter, and just once.
    EXPECT_EQ(console.count(message), 1u) << console.text();

    // For the path cases this removes the cause; for the template cases it changes nothing, as the
    // old template stayed.
    writeString(P, "FILE_PATH", dir.path());
    src.send(2);
    EXPECT_EQ(readInt(P, "WRITE_STATUS"), 0) << readString(P, "WRITE_MESSAGE");
    // The name is asked of the writer and not spelled out, so the check does not depend on the
    // number the failed attempt left behind.
    EXPECT_TRUE(exists(readString(P, "FULL_FILE_NAME")));
}

// The expected texts are fragments, because the full message contains the random directory name.
// Status 3 is asynError. A file name is formatted from path, name and one integer: in "%s%s_%d%s"
// the last %s would have no argument, and %ld would read a long where an int is given.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilePluginErrors,
    ::testing::Values(
        ErrorCase{"MissingDirectory",
                  [](const filetest::TempDir &d) { return d.path() + "absent"; }, nullptr,
                  "absent/f_000.h5, status=3: cannot create"},
        ErrorCase{"NotADirectory",
                  [](const filetest::TempDir &d) {
                      // Besides giving the path, this case creates a plain file there, so the
                      // directory part of the file name is something that cannot hold files.
                      filetest::writeText(d.file("plain"), "x");
                      return d.file("plain");
                  },
                  nullptr, "Not a directory"},
        ErrorCase{"TemplateReadsPastItsArguments", nullptr, "%s%s_%d%s.h5",
                  "Refused file template \"%s%s_%d%s.h5\""},
        ErrorCase{"TemplateWithLongInteger", nullptr, "%s%s_%ld.h5", "length modifier"}),
    [](const ::testing::TestParamInfo<ErrorCase> &info) { return std::string(info.param.name); });

TEST(FilePlugin, CreatesTheDirectoryItIsGiven)
{
    filetest::TempDir dir;
    // The source port does not exist and the plugin is not started: handling a path needs neither.
    std::unique_ptr<NDFileTIFF> w(new NDFileTIFF("TIF", 4, 1, "nowhere", 0, 0, 0));
    // A negative value is the number of missing levels that may be created. With -2 both a and b
    // are made; with -1 below, c/d would need two and is refused.
    writeInt("TIF", "CREATE_DIR", -2);
    writeString("TIF", "FILE_PATH", dir.path() + "a/b");
    EXPECT_EQ(readInt("TIF", "FILE_PATH_EXISTS"), 1);
    // The path is kept with a trailing slash, added when the one given has none.
    EXPECT_EQ(readString("TIF", "FILE_PATH"), dir.path() + "a/b/");
    writeInt("TIF", "CREATE_DIR", -1);
    writeString("TIF", "FILE_PATH", dir.path() + "c/d");
    EXPECT_EQ(readInt("TIF", "FILE_PATH_EXISTS"), 0);
    EXPECT_EQ(readInt("TIF", "WRITE_STATUS"), 1);
    EXPECT_NE(readString("TIF", "WRITE_MESSAGE").find("No such file or directory"), std::string::npos);
}

// A disk that fills during a stream: the file is closed with the frames it holds, the message
// says how many, the stream stops and the IOC goes on.
TEST(FilePlugin, FullDiskClosesTheStreamWithWhatItHolds)
{
    filetest::TempDir dir;
    // 5 MiB holds fewer than ten frames of 512 x 512 two-byte pixels, at 524288 bytes each plus
    // what HDF5 adds. Being declared after the directory, the mount is taken off before the
    // directory is removed.
    filetest::PrivateTmpfs disk(dir.path() + "disk", 5 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    Source src("SRC");
    std::unique_ptr<NDFileHDF5> w(makeWriter<NDFileHDF5>("H5", "SRC", dir));
    const char *P = "H5";
    // Replaces the path makeWriter set, which lies outside the small disk.
    writeString(P, "FILE_PATH", dir.path() + "disk");
    // With a suffix in use, the final name at the end shows that the rename takes place on the
    // error path too.
    writeString(P, "FILE_TEMP_SUFFIX", ".tmp");
    writeInt(P, "WRITE_MODE", NDFileModeStream);
    writeInt(P, "NUM_CAPTURE", 0);
    writeInt(P, "FILE_LAZY_OPEN", 1);
    ConsoleCapture console;
    ASSERT_EQ(writeInt(P, "CAPTURE", 1), asynSuccess);
    std::vector<std::string> frames;
    // Stops with the stream; the limit of 40, about 20 MiB or four times the disk, keeps the loop
    // finite if the stream does not stop. The list also takes in the frame that failed.
    for (int k = 1; k <= 40 && readInt(P, "CAPTURE") == 1; ++k) src.send(k, &frames, 512, 512);
    ASSERT_EQ(readInt(P, "CAPTURE"), 0) << "the stream stopped";
    const std::string message = readString(P, "WRITE_MESSAGE");
    EXPECT_EQ(readInt(P, "WRITE_STATUS"), 1);
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    // The count left after the failure is the number of frames in the closed file, and the checks
    // below measure message and file against it.
    const int held = readInt(P, "NUM_CAPTURED");
    EXPECT_GE(held, 2);
    EXPECT_NE(message.find("closed with " + std::to_string(held) + " frames"), std::string::npos)
        << message;
    EXPECT_EQ(console.count("No space left on device"), 1u) << console.text();
    // Frames are stored in the order sent and none is skipped here, so the first ones up to the
    // count are those in the file; the rest were sent but not stored.
    frames.resize(static_cast<size_t>(held));
    const std::string file = dir.path() + "disk/f_000.h5";
    EXPECT_TRUE(exists(file)) << "renamed from its temporary name";
    std::string out;
    EXPECT_EQ(filetest::readBack("h5", file,
                                 "{\"shape\":[" + std::to_string(held) +
                                     ",512,512],\"dtype\":\"uint16\",\"frames\":[" + join(frames) + "]}",
                                 &out),
              0)
        << out;
}

// The real driver on "Fake_1": a stream to HDF5 and TIFF files behind it, each frame in the
// files equal to the frame the driver sent, by unique id.
TEST(FilePlugin, FramesOfTheFakeCameraByUniqueId)
{
    filetest::TempDir dir;
    gemloCamera *cam = createDriver("CAM1");
    ASSERT_NE(cam, nullptr);
    // The consumer runs on the camera's thread while the test waits, so the maps and strings it
    // fills are shared under this lock.
    std::mutex m;
    std::map<int, std::string> sentJson;
    std::map<int, uint64_t> sentSum;
    std::string shape, dtype;
    const int consumer = cam->addArrayConsumer([&](NDArray *a) {
        std::lock_guard<std::mutex> g(m);
        // The 8 is the frame count of the stream, the same as NUM_CAPTURE and NIMAGES below, and
        // the array's dims follow in reverse to put the slowest first. The string is built anew at
        // each frame.
        shape = "[8";
        for (int i = a->ndims - 1; i >= 0; --i) shape += "," + std::to_string(a->dims[i].size);
        shape += "]";
        dtype = filetest::numpyType(a->dataType);
        sentJson[a->uniqueId] = filetest::frameJson(a);
        sentSum[a->uniqueId] = filetest::weightedSum(a);
    });
    // Non-blocking here, unlike in makeWriter: each plugin writes on its own thread, and a queue
    // of 50 has room for all eight frames even if the disk is slow.
    std::unique_ptr<NDFileHDF5> h5(new NDFileHDF5("H5", 50, 0, "CAM1", 0, 0, 0));
    std::unique_ptr<NDFileTIFF> tif(new NDFileTIFF("TIF", 50, 0, "CAM1", 0, 0, 0));
    for (const char *P : {"H5", "TIF"}) {
        static_cast<NDPluginDriver *>(findAsynPortDriver(P))->start();
        writeInt(P, "ENABLE_CALLBACKS", 1);
        writeString(P, "FILE_PATH", dir.path());
        // The port's name serves as file name, which keeps the two writers' files apart in the one
        // directory.
        writeString(P, "FILE_NAME", P);
        writeInt(P, "AUTO_INCREMENT", 1);
        writeInt(P, "WRITE_MODE", NDFileModeStream);
        writeInt(P, "NUM_CAPTURE", 8);
        // No frame has arrived yet, so Capture could not start without this; it also puts the very
        // first frame into the files.
        writeInt(P, "FILE_LAZY_OPEN", 1);
        ASSERT_EQ(writeInt(P, "CAPTURE", 1), asynSuccess) << readString(P, "WRITE_MESSAGE");
    }
    // Accepted although Capture is on, since with lazy open there is no file before the first
    // frame. With a file open it would be refused, so it must come before Acquire.
    writeInt("H5", "HDF5_compressionType", HDF5CompressLZ4);
    drvtest::announceIocRunning();
    writeInt("CAM1", "IMAGE_MODE", ADImageMultiple);
    writeInt("CAM1", "NIMAGES", 8);
    writeInt("CAM1", "ACQUIRE", 1);
    // The writers finish on their own threads, after the camera, so their Capture going back to 0
    // is what marks the files complete.
    ASSERT_TRUE(waitFor([] { return readInt("H5", "CAPTURE") == 0 && readInt("TIF", "CAPTURE") == 0; }, 60))
        << readString("H5", "WRITE_MESSAGE") << " / " << readString("TIF", "WRITE_MESSAGE")
        << "; captured " << readInt("H5", "NUM_CAPTURED") << " and " << readInt("TIF", "NUM_CAPTURED")
        << ", received " << readInt("H5", "ARRAY_COUNTER") << ", dropped "
        << readInt("H5", "DROPPED_ARRAYS") << ", camera sent " << sentJson.size();
    // The consumer refers to local variables of this test and has to be gone before they are.
    cam->removeArrayConsumer(consumer);
    EXPECT_EQ(readInt("H5", "WRITE_STATUS"), 0) << readString("H5", "WRITE_MESSAGE");
    EXPECT_EQ(readInt("TIF", "WRITE_STATUS"), 0) << readString("TIF", "WRITE_MESSAGE");

    // The plugins go (and leave the camera) without the test's lock held: the camera's thread
    // takes it inside its callbacks.
    h5.reset();
    tif.reset();
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(sentJson.size(), 8u);
    std::vector<std::string> frames;
    // The map yields the frames by rising unique id, and that is the order the file is expected to
    // have.
    for (const auto &kv : sentJson) frames.push_back(kv.second);
    std::string out;
    // 32004 is the registered number of HDF5's LZ4 filter, so the check covers the compression as
    // well as the pixels.
    EXPECT_EQ(filetest::readBack("h5", dir.path() + "H5_000.h5",
                                 "{\"shape\":" + shape + ",\"dtype\":\"" + dtype +
                                     "\",\"filter\":32004,\"frames\":[" + join(frames) + "]}",
                                 &out),
              0)
        << out;
    // One file an array: each holds a frame the camera sent, each frame once.
    std::map<int, int> filesOfId;
    for (int k = 0; k < 8; ++k) {
        char name[64];
        snprintf(name, sizeof(name), "TIF_%3.3d.tif", k);
        NDArrayPool pool(0, 0);
        std::string why;
        // The number of a file is not tied to a particular frame; the id read from the file
        // decides which frame it is compared with.
        NDArray *b = NDFileTIFFWriter::read((dir.path() + name).c_str(), &pool, &why);
        ASSERT_NE(b, nullptr) << why;
        // Fatal when the id is unknown: the lookup on the next line would otherwise insert a sum
        // of 0 and compare with that.
        ASSERT_EQ(sentSum.count(b->uniqueId), 1u) << name << ": unique id " << b->uniqueId;
        EXPECT_EQ(filetest::weightedSum(b), sentSum[b->uniqueId]) << name;
        ++filesOfId[b->uniqueId];
        b->release();
    }
    // Eight files with eight different ids: a frame stored twice would leave fewer entries.
    EXPECT_EQ(filesOfId.size(), 8u);
}

// Compressed arrays through the plugin: captured (as copies, which keep only the codec's name)
// and streamed, each stream stored as its frame's chunk; an uncompressed frame in a stream of
// compressed ones is another kind of frame, skipped.
TEST(FilePlugin, HDF5StoresCompressedArraysInCaptureAndStream)
{
    filetest::TempDir dir;
    NDArrayPool pool(0, 0); // of the compressed arrays, outlasting the plugin
    Source src("SRC");
    std::unique_ptr<NDFileHDF5> w(makeWriter<NDFileHDF5>("H5", "SRC", dir));
    // Sends an LZ4 copy of a source frame. The uncompressed array is not sent; it lends its
    // pixels, id, times and attributes.
    auto sendLZ4 = [&](int uid, std::vector<std::string> &frames) {
        NDArray *raw = src.frame(uid);
        size_t dims[2] = {raw->dims[0].size, raw->dims[1].size};
        // The largest size LZ4 can need, even for data that does not shrink: 1024 + 1024 / 255 +
        // 16 = 1044 bytes for these frames. With that much room the compression cannot run out of
        // space.
        const int bound = LZ4_compressBound(static_cast<int>(raw->dataSize));
        NDArray *a = pool.alloc(2, dims, raw->dataType, static_cast<size_t>(bound), nullptr);
        const int n = LZ4_compress_default(static_cast<const char *>(raw->pData), static_cast<char *>(a->pData),
                                           static_cast<int>(raw->dataSize), bound);
        // Name and compressed size mark the data as LZ4, while dims and type go on describing the
        // uncompressed pixels; the buffer itself is larger than the part in use.
        a->codec.name = "lz4";
        a->compressedSize = static_cast<size_t>(n);
        a->uniqueId = raw->uniqueId;
        a->timeStamp = raw->timeStamp;
        a->epicsTS = raw->epicsTS;
        raw->pAttributeList->copy(a->pAttributeList);
        // Taken from the uncompressed array, as the sum is over pixels: on the other one it would
        // run over compressed bytes.
        frames.push_back(filetest::frameJson(raw));
        src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
        a->release();
        raw->release();
    };
    std::vector<std::string> captured, streamed, unused;
    // Gives the writer a compressed array to start from. It comes before Capture and is in neither
    // file, so its description is dropped.
    sendLZ4(1, unused);
    writeInt("H5", "WRITE_MODE", NDFileModeCapture);
    writeInt("H5", "NUM_CAPTURE", 3);
    writeInt("H5", "AUTO_SAVE", 1);
    ASSERT_EQ(writeInt("H5", "CAPTURE", 1), asynSuccess) << readString("H5", "WRITE_MESSAGE");
    for (int uid = 2; uid <= 4; ++uid) sendLZ4(uid, captured);
    EXPECT_EQ(readInt("H5", "WRITE_STATUS"), 0) << readString("H5", "WRITE_MESSAGE");

    writeInt("H5", "WRITE_MODE", NDFileModeStream);
    writeInt("H5", "NUM_CAPTURE", 0);
    // No new array has to be sent first: frame 4, the last of the capture, is still the latest one
    // received.
    ASSERT_EQ(writeInt("H5", "CAPTURE", 1), asynSuccess) << readString("H5", "WRITE_MESSAGE");
    for (int uid = 5; uid <= 6; ++uid) sendLZ4(uid, streamed);
    // Same shape and type as the others, but without a codec, which alone makes it a different
    // kind of frame.
    src.send(7);
    EXPECT_EQ(readString("H5", "WRITE_MESSAGE"), "Invalid frame. Ignoring.");
    sendLZ4(8, streamed);
    writeInt("H5", "CAPTURE", 0);
    EXPECT_EQ(readInt("H5", "WRITE_STATUS"), 0) << readString("H5", "WRITE_MESSAGE");
    std::string out;
    // Both files hold three frames: 2, 3 and 4 from the capture, 5, 6 and 8 from the stream. Each
    // has to carry the LZ4 filter, so neither way of writing may store plain pixels.
    for (const auto &file : {std::make_pair(std::string("f_000.h5"), &captured), std::make_pair(std::string("f_001.h5"), &streamed)})
        EXPECT_EQ(filetest::readBack("h5", dir.path() + file.first,
                                     "{\"shape\":[" + std::to_string(file.second->size()) +
                                         ",16,32],\"dtype\":\"uint16\",\"filter\":32004,\"frames\":[" +
                                         join(*file.second) + "]}",
                                     &out),
                  0)
            << file.first << "\n" << out;
}

// ---------------------------------------------------------------------------------------------
// Refusals: each says why in the request's error message, as a record's put shows it.

std::string refusalOf(const char *port, const char *drvInfo, epicsInt32 value)
{
    // A parameter name the port does not know gives a text of its own, so a misspelt case does not
    // pass for a refusal.
    asynInt32Client c(port, 0, drvInfo);
    if (c.connectStatus() != asynSuccess) return std::string("no parameter ") + drvInfo;
    // Emptied after connecting, so that a text found later comes from the write. A refusal that
    // gives no reason then returns an empty string.
    c.user()->errorMessage[0] = '\0';
    return c.write(value) == asynSuccess ? "accepted" : c.user()->errorMessage;
}

// The type of the argument picks the interface: 1.0 comes here and 1 goes to the integer client.
// Writing an integer to a floating-point parameter would test the wrong one.
std::string refusalOf(const char *port, const char *drvInfo, double value)
{
    asynFloat64Client c(port, 0, drvInfo);
    if (c.connectStatus() != asynSuccess) return std::string("no parameter ") + drvInfo;
    c.user()->errorMessage[0] = '\0';
    return c.write(value) == asynSuccess ? "accepted" : c.user()->errorMessage;
}

// A string literal or char pointer lands here too, as it converts to std::string but to neither
// number type.
std::string refusalOf(const char *port, const char *drvInfo, const std::string &value)
{
    asynOctetClient c(port, 0, drvInfo);
    if (c.connectStatus() != asynSuccess) return std::string("no parameter ") + drvInfo;
    c.user()->errorMessage[0] = '\0';
    return c.write(value) == asynSuccess ? "accepted" : c.user()->errorMessage;
}

// A non-null text selects the octet write, and the number is then ignored. The reason is a
// fragment of the message.
struct RefusalCase {
    const char *drvInfo;
    const char *text;  // an octet value, or null for the number
    epicsInt32 number;
    const char *reason;
};

class FilePluginRefusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(FilePluginRefusals, CarryTheirReason)
{
    const RefusalCase &c = GetParam();
    filetest::TempDir dir;
    Source src("SRC");
    std::unique_ptr<NDFileHDF5> w(makeWriter<NDFileHDF5>("H5", "SRC", dir));
    // With an array received, the refusal of Capture can be put down to the mode and not to a
    // missing array.
    src.send(1);
    const std::string message = c.text ? refusalOf("H5", c.drvInfo, c.text) : refusalOf("H5", c.drvInfo, c.number);
    // The reason must start with the port's name. This also fails for "accepted" and for a
    // parameter that was not found, since neither starts that way.
    EXPECT_EQ(message.compare(0, 4, "H5: "), 0) << message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
}

// Several values sit just outside their range: mode 3 after 2, level 10 after 9, -1 below 0.
// Capture is refused because the writer is in Single mode until told otherwise, and the template
// because it asks for a second integer.
INSTANTIATE_TEST_SUITE_P(
    Writes, FilePluginRefusals,
    ::testing::Values(
        RefusalCase{"FILE_PATH_EXISTS", nullptr, 1, "FILE_PATH_EXISTS is read-only"},
        RefusalCase{"NUM_CAPTURED", nullptr, 3, "NUM_CAPTURED is read-only"},
        RefusalCase{"WRITE_STATUS", nullptr, 0, "WRITE_STATUS is read-only"},
        RefusalCase{"FULL_FILE_NAME", "/tmp/x", 0, "FULL_FILE_NAME is read-only"},
        RefusalCase{"WRITE_MESSAGE", "fine", 0, "WRITE_MESSAGE is read-only"},
        RefusalCase{"HDF5_SWMRRunning", nullptr, 1, "HDF5_SWMRRunning is read-only"},
        RefusalCase{"WRITE_MODE", nullptr, 3, "WRITE_MODE 3 is none of Single 0, Capture 1, Stream 2"},
        RefusalCase{"NUM_CAPTURE", nullptr, -1, "NUM_CAPTURE -1 is below 0"},
        RefusalCase{"HDF5_zCompressLevel", nullptr, 10, "HDF5_zCompressLevel 10 is not in 0..9"},
        RefusalCase{"HDF5_flushNthFrame", nullptr, -2, "HDF5_flushNthFrame -2 is below 0"},
        RefusalCase{"HDF5_compressionType", nullptr, 9, "HDF5_compressionType 9 is not in 0..6"},
        RefusalCase{"CAPTURE", nullptr, 1, "capture not supported in Single mode"},
        RefusalCase{"FILE_TEMPLATE", "%s%s_%d%d.h5", 0, "Refused file template"}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) {
        // The suffix keeps the names apart if one parameter is tried both with a text and with a
        // number, as test names must be unique.
        return std::string(info.param.drvInfo) + (info.param.text ? "Text" : "");
    });

// What cannot change while a file is open says so, and the stream goes on.
TEST(FilePlugin, LayoutSettingsRefusedWhileAFileIsOpen)
{
    filetest::TempDir dir;
    Source src("SRC");
    std::unique_ptr<NDFileHDF5> w(makeWriter<NDFileHDF5>("H5", "SRC", dir));
    src.send(1);
    writeInt("H5", "WRITE_MODE", NDFileModeStream);
    // Lazy open is off, so with frame 1 received the file is open as soon as Capture returns.
    ASSERT_EQ(writeInt("H5", "CAPTURE", 1), asynSuccess) << readString("H5", "WRITE_MESSAGE");
    for (const char *setting : {"HDF5_compressionType", "HDF5_SWMRMode", "HDF5_nFramesChunks"}) {
        // The value 1 is within the range of compressionType, so what is refused is the moment and
        // not the value.
        const std::string message = refusalOf("H5", setting, 1);
        EXPECT_NE(message.find(std::string(setting) + " cannot change while a file is open"), std::string::npos)
            << message;
    }
    EXPECT_EQ(readInt("H5", "HDF5_compressionType"), 0);
    EXPECT_EQ(refusalOf("H5", "HDF5_flushNthFrame", 4), "accepted") << "read at each frame";
    for (const char *figure : {"HDF5_totalRuntime", "HDF5_totalIoSpeed"})
        EXPECT_NE(refusalOf("H5", figure, 1.0).find(std::string(figure) + " is read-only"), std::string::npos);
    src.send(2);
    // Frame 1 came before Capture; the one frame counted is frame 2, stored in spite of the
    // refused writes.
    EXPECT_EQ(readInt("H5", "NUM_CAPTURED"), 1);
}

// A writer of uncompressed pixels refuses a compressed array, names it and counts it as dropped.
TEST(FilePlugin, TIFFRefusesCompressedArraysAndCountsThem)
{
    filetest::TempDir dir;
    Source src("SRC");
    std::unique_ptr<NDFileTIFF> w(makeWriter<NDFileTIFF>("TIF", "SRC", dir));
    writeInt("TIF", "AUTO_SAVE", 1);
    ConsoleCapture console;
    for (int uid = 1; uid <= 2; ++uid) {
        NDArray *a = src.frame(uid);
        // Just the label is set and the pixels stay as they were: the codec's name is enough for
        // the refusal, which comes before the data is used.
        a->codec.name = "blosc";
        a->compressedSize = 100;
        src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
        a->release();
    }
    EXPECT_EQ(readInt("TIF", "DROPPED_ARRAYS"), 2);
    EXPECT_EQ(readInt("TIF", "WRITE_STATUS"), 1);
    // The message parameter follows each refusal and names array 2, while the console, checked
    // next, has printed just the first.
    EXPECT_NE(readString("TIF", "WRITE_MESSAGE").find("Refused compressed array 2 (codec blosc)"), std::string::npos)
        << readString("TIF", "WRITE_MESSAGE");
    EXPECT_EQ(console.count("Refused compressed array"), 1u) << console.text();
    // The refused arrays use up no file number: frame 3 is written under this very name below.
    EXPECT_FALSE(exists(dir.path() + "f_000.tif"));
    src.send(3);
    EXPECT_EQ(readInt("TIF", "WRITE_STATUS"), 0) << readString("TIF", "WRITE_MESSAGE");
    EXPECT_TRUE(exists(dir.path() + "f_000.tif"));
    // A good frame ends the run of refusals, and the console then tells how many it held back: two
    // refusals less the one printed.
    EXPECT_EQ(console.count("1 more like it, the last: Refused compressed array 2 (codec blosc)"), 1u)
        << console.text();
}

// A full disk in Single mode fails every frame the same way: the console says so once, at every
// thousandth, and once more with the count when a frame is written again.
TEST(FilePlugin, FullDiskIsOneConsoleLineWithItsCount)
{
    // Declared before the writer, so the writer is gone when the disk is unmounted.
    filetest::SmallDisk disk(1 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    filetest::TempDir dir;
    Source src("SRC");
    std::unique_ptr<NDFileHDF5> w(makeWriter<NDFileHDF5>("H5", "SRC", dir));
    // makeWriter set the path to the ordinary directory; the small disk takes its place here.
    writeString("H5", "FILE_PATH", disk.path());
    writeInt("H5", "AUTO_SAVE", 1);
    {
        struct statvfs st;
        ASSERT_EQ(statvfs(disk.path().c_str(), &st), 0);
        // Fills what is free except 8 KiB, too little for one of these files, so that each attempt
        // to write fails in the same way.
        std::vector<char> ballast(static_cast<size_t>(st.f_bavail) * st.f_frsize - (8 << 10), 'x');
        // The stream is a temporary, closed at the end of the statement, so the space is taken
        // before the first frame is sent.
        std::ofstream(disk.path() + "ballast").write(ballast.data(), static_cast<std::streamsize>(ballast.size()));
    }
    ConsoleCapture console;
    for (int uid = 1; uid <= 1005; ++uid) src.send(uid);
    EXPECT_EQ(readInt("H5", "WRITE_STATUS"), 1);
    EXPECT_NE(readString("H5", "WRITE_MESSAGE").find("No space left on device"), std::string::npos)
        << readString("H5", "WRITE_MESSAGE");
    // Two lines for 1005 failures: the first one, and the summary at the thousandth, which repeats
    // the message.
    EXPECT_EQ(console.count("No space left on device"), 2u) << console.text().substr(0, 2000);
    // The thousandth failure reports those since the first line: 1000 - 1 = 999.
    EXPECT_EQ(console.count("999 more like it, the last: Error opening file"), 1u) << console.text().substr(0, 2000);
    remove((disk.path() + "ballast").c_str());
    src.send(1006);
    EXPECT_EQ(readInt("H5", "WRITE_STATUS"), 0) << readString("H5", "WRITE_MESSAGE");
    // Failures 1001 to 1005 were still unreported when frame 1006 succeeded. Together 1 + 999 + 5
    // gives the 1005 of the next check.
    EXPECT_EQ(console.count("5 more like it, the last: Error opening file"), 1u) << console.text().substr(0, 2000);
    EXPECT_EQ(console.count("(1005 in all)"), 1u);
    EXPECT_EQ(console.count("No space left on device"), 3u);
}

// ---------------------------------------------------------------------------------------------
// Crashes: the writer streams in a child process (this program run again) that is stopped and
// copied mid-stream, as a power loss would leave the disk, and then killed with -9.

struct CrashCase {
    const char *name;
    bool hdf5;
    int swmr;
    int numFramesFlush;
};

class FileCrash : public ::testing::TestWithParam<CrashCase> {};

// The child: a stream of numbered frames, each announced ("sent <frame>") before it goes to the
// writer; after it, "flushed <frames>" when the HDF5 file has been flushed, "written <uid>" when
// the TIFF file has its name. Runs until it is killed.
void streamUntilKilled(const CrashCase &c, const std::string &dir)
{
    Source src("SRC");
    const char *P = c.hdf5 ? "H5" : "TIF";
    std::unique_ptr<NDPluginFile> w;
    // makeWriter wants a directory of this process, but the files belong in the parent's, which is
    // set right after.
    filetest::TempDir unused;
    if (c.hdf5) w.reset(makeWriter<NDFileHDF5>(P, "SRC", unused));
    else w.reset(makeWriter<NDFileTIFF>(P, "SRC", unused));
    writeString(P, "FILE_PATH", dir);
    writeInt(P, "WRITE_MODE", NDFileModeStream);
    writeInt(P, "NUM_CAPTURE", 0);
    writeInt(P, "FILE_LAZY_OPEN", 1);
    if (c.hdf5) {
        writeInt(P, "HDF5_SWMRMode", c.swmr);
        writeInt(P, "HDF5_flushNthFrame", c.numFramesFlush);
    } else {
        // The suffix lets the parent tell a file still being written from a finished one by its
        // name.
        writeString(P, "FILE_TEMP_SUFFIX", ".tmp");
    }
    if (writeInt(P, "CAPTURE", 1) != asynSuccess) {
        printf("capture refused: %s\n", readString(P, "WRITE_MESSAGE").c_str());
        return;
    }
    int flushes = 0;
    for (int uid = 1; uid < 1000000; ++uid) {
        // These sizes are repeated in the parent's expected shapes, [48,64] and [192,256], and
        // have to change together with them.
        NDArray *a = src.frame(uid, c.hdf5 ? 64 : 256, c.hdf5 ? 48 : 192);
        printf("sent %s\n", filetest::frameJson(a).c_str());
        // Output to a pipe is buffered. Without the flush a kill could lose the announcement of a
        // frame that is already in the file, and the parent would not recognise it there.
        fflush(stdout);
        src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
        a->release();
        // Callbacks are blocking, so the status read here is that of the frame just sent.
        if (readInt(P, "WRITE_STATUS") != 0) {
            printf("failed: %s\n", readString(P, "WRITE_MESSAGE").c_str());
            return;
        }
        // The counter is compared with its last value because a flush need not follow each frame.
        // When it has moved, the frames captured so far are reported as flushed.
        if (c.hdf5 && readInt(P, "HDF5_SWMRCbCounter") != flushes) {
            flushes = readInt(P, "HDF5_SWMRCbCounter");
            printf("flushed %d\n", readInt(P, "NUM_CAPTURED"));
        } else if (!c.hdf5) {
            printf("written %d\n", uid);
        }
        fflush(stdout);
    }
}

int uidOf(const std::string &frameJson)
{
    // Skips the six characters of the key and reads the digits behind it. The text must contain
    // the key, as frameJson's output does; the position is not checked.
    return atoi(frameJson.c_str() + frameJson.find("\"uid\":") + 6);
}

TEST_P(FileCrash, KillLeavesEveryFrameDoneBeforeItAndNoPartOfTheNext)
{
    const CrashCase &c = GetParam();
    // Parent and child run this same test body, and the variable decides which part. Its value is
    // the parent's directory, into which the child writes.
    if (const char *dir = getenv("GEMLO_FILES_CHILD")) {
        streamUntilKilled(c, dir);
        return;
    }
    std::random_device seed;
    std::mt19937 random(seed());
    // The full name includes the parameter's, so as a filter it makes the child run this one case
    // and no other.
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() +
                             std::string(".") +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // Each round stops and copies the file at one moment and kills the writer at another, both
    // a random time after a frame was done: within a write, a flush or a rename, or between.
    for (int round = 0; round < 3; ++round) {
        // Declared before the child, so the child is killed and waited for before its directory is
        // removed, even when an assertion ends the round.
        filetest::TempDir dir;
        filetest::ChildProcess child(test, dir.path());
        ASSERT_TRUE(child.started());
        const int stopAt = std::uniform_int_distribution<int>(3, 12)(random);
        // At least three events after the stop: stopping at 5 with 4 added kills at 9. The copy is
        // therefore made in each round that gets as far as the kill.
        const int killAt = stopAt + std::uniform_int_distribution<int>(3, 12)(random);
        std::vector<std::string> sent;
        std::string line;
        int events = 0, doneAtStop = -1, done = 0;
        std::set<std::string> copied; // TIFF: the files of the copy
        const std::string h5 = dir.path() + "f_000.h5", h5copy = dir.path() + "copy.h5";
        while (events < killAt && child.readLine(line)) {
            // Announcements are collected but not counted as events; those are the reports of
            // finished work.
            if (line.compare(0, 5, "sent ") == 0) {
                sent.push_back(line.substr(5));
                continue;
            }
            if (line.compare(0, 8, "flushed ") == 0) done = atoi(line.c_str() + 8);
            else if (line.compare(0, 8, "written ") == 0) done = atoi(line.c_str() + 8);
            else continue;
            if (++events == stopAt) {
                // The child runs on during this pause, up to 3 ms, so the stop can fall in the
                // middle of its work and not just after a report.
                std::this_thread::sleep_for(std::chrono::microseconds(
                    std::uniform_int_distribution<int>(0, 3000)(random)));
                child.kill(SIGSTOP);
                // A lower bound: the child may have finished more frames during the pause, in
                // lines not read yet. The checks therefore ask for at least this many.
                doneAtStop = done;
                std::error_code ec;
                if (c.hdf5) {
                    // The form with an error code does not throw, so the child is still resumed; a
                    // copy that failed shows when it is read back.
                    std::filesystem::copy_file(h5, h5copy, ec);
                } else {
                    std::filesystem::create_directory(dir.path() + "copy", ec);
                    for (const auto &e : std::filesystem::directory_iterator(dir.path())) {
                        // Passes over the "copy" directory itself, which lies inside the directory
                        // being listed.
                        if (!e.is_regular_file()) continue;
                        std::filesystem::copy_file(e.path(), dir.path() + "copy/" + e.path().filename().string(), ec);
                        copied.insert(e.path().filename().string());
                    }
                }
                child.kill(SIGCONT);
            }
        }
        // Fewer events mean the child stopped by itself, for example because its capture was
        // refused or a write failed.
        ASSERT_EQ(events, killAt) << "the child ended early: " << line;
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
        child.kill(SIGKILL);
        const int status = child.wait();
        // Makes sure the child died of this signal and had not ended in some other way before it.
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // Frames announced after the last line read cannot be in the files: the child prints
        // each before it is written.
        while (child.readLine(line))
            if (line.compare(0, 5, "sent ") == 0) sent.push_back(line.substr(5));
        const std::string where = "round " + std::to_string(round) + ", stopped after " +
                                  std::to_string(doneAtStop) + ", killed after " + std::to_string(done);
        std::string out;
        if (c.hdf5) {
            // Lists all frames announced, but asks for minFrames at the least: the file may hold
            // frames written after the last report, and lack those announced and not yet stored.
            auto expected = [&](int minFrames) {
                return "{\"shape\":[48,64],\"min_frames\":" + std::to_string(minFrames) +
                       ",\"frames\":[" + join(sent) + "]}";
            };
            // Left marked as being written, which h5py's SWMR reader accepts, and plain
            // readers once h5clear has taken the mark off and made the file's end its own.
            EXPECT_EQ(filetest::readBack("h5crash", h5, expected(done), &out, true), 0) << where << "\n" << out;
            EXPECT_EQ(filetest::readBack("h5crash", h5copy, expected(doneAtStop), &out, true), 0)
                << where << " (the copy)\n" << out;
            // Changes the file in place, so it has to come after the SWMR reading above.
            ASSERT_EQ(filetest::runCommand("h5clear -s --increment=0 '" + h5 + "'", &out), 0) << out;
            EXPECT_EQ(filetest::readBack("h5crash", h5, expected(done), &out), 0)
                << where << " (after h5clear)\n" << out;
        } else {
            // Every file under its final name is whole; at most one temporary file remains.
            std::map<int, std::string> byUid;
            for (const std::string &f : sent) byUid[uidOf(f)] = f;
            // Checks one directory of TIFF files. A null set takes all regular files; otherwise
            // the names in the set are the ones looked at.
            auto check = [&](const std::string &d, int minFiles, const std::set<std::string> *only) {
                std::string files;
                int named = 0, temporary = 0;
                for (const auto &e : std::filesystem::directory_iterator(d)) {
                    const std::string name = e.path().filename().string();
                    if (!e.is_regular_file() || (only && !only->count(name))) continue;
                    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) {
                        ++temporary;
                        continue;
                    }
                    // Numbers start at 0 and ids at 1, one file a frame: f_012.tif gives 12 and so
                    // frame 13. atoi reads decimal, leading zeros or not.
                    const int uid = atoi(name.c_str() + 2) + 1; // f_000.tif holds frame 1
                    // A file whose frame was not announced gets an id no frame has, so that it
                    // fails the reading and is not passed over.
                    std::string frame = byUid.count(uid) ? byUid[uid] : "{\"uid\":-1}";
                    // Takes off the closing brace so that shape, type and tags can join the same
                    // object; the text added below closes it again.
                    frame.pop_back();
                    files += std::string(named++ ? "," : "") + "\"" + name + "\":" + frame +
                             ",\"shape\":[192,256],\"dtype\":\"uint16\",\"samples\":1,"
                             "\"photometric\":1,\"planar\":1,\"sampleformat\":1}";
                }
                EXPECT_LE(temporary, 1) << where;
                // At least as many as were reported written; one more may have got its name just
                // before the signal.
                EXPECT_GE(named, minFiles) << where;
                EXPECT_EQ(filetest::readBack("tiffs", d, "{\"files\":{" + files + "}}", &out), 0)
                    << where << "\n" << out;
            };
            // The parent's copy lies in this directory too, but as a subdirectory, which the
            // listing passes over.
            check(dir.path(), done, nullptr);
            check(dir.path() + "copy", doneAtStop, &copied);
        }
    }
}

// Flushing at each frame, flushing at every eighth, SWMR with no frame count set, and the TIFF
// writer's rename each leave a different state behind when the process dies.
INSTANTIATE_TEST_SUITE_P(
    Writers, FileCrash,
    ::testing::Values(CrashCase{"HDF5FlushEveryFrame", true, 0, 1},
                      CrashCase{"HDF5FlushEvery8", true, 0, 8},
                      CrashCase{"HDF5SWMRFlushEveryChunk", true, 1, 0},
                      CrashCase{"TIFFTemporarySuffix", false, 0, 0}),
    [](const ::testing::TestParamInfo<CrashCase> &info) { return std::string(info.param.name); });

} // namespace
