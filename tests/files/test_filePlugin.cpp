// The file writers as plugins: modes, names, temporary suffix, lazy open and the error path,
// fed by a test source; and the whole chain behind the real driver on the in-process camera
// "Fake_1", its files read back by h5py and tifffile frame for frame by unique id.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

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

// Any failure of stat counts as absent, an unreachable directory as much as a missing file.
// Symbolic links are followed, so a dangling one is absent too.
bool exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A source sending frames with distinct pixels, ids and time stamps.
struct Source : plugintest::TestSource {
    explicit Source(const char *name) : TestSource(name) {}
    // The caller gets one reference and must release it. x is the first, fastest dimension, so the
    // default 32 by 16 reads back from a file as shape [16,32]. The content depends on nothing but
    // the arguments, so two calls with the same ones give equal frames.
    NDArray *frame(int uid, size_t x = 32, size_t y = 16, NDDataType_t type = NDUInt16)
    {
        NDArray *a = make(uid, x, y, type);
        unsigned char *p = static_cast<unsigned char *>(a->pData);
        // Filled byte by byte whatever the element type, modulo 256: with uid 1 the bytes run 1,
        // 8, 15 and, after 253 at i = 36, go on with 4. Ids that differ by 256 would give the same
        // pixels.
        for (size_t i = 0; i < a->dataSize; ++i) p[i] = static_cast<unsigned char>(i * 7 + uid);
        // The three time fields follow the id in different ways, so a swapped or stale one shows:
        // uid 2 has 102.0, 900000002 s and 22 ns.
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
        NDArray *a = frame(uid, x, y);
        // Noted before sending, whether or not the writer then keeps the frame. Callers leave out
        // the list for a frame that must not be in the file, or shorten it afterwards.
        if (frames) frames->push_back(filetest::frameJson(a));
        doCallbacksGenericPointer(a, NDArrayData, 0);
        a->release();
    }
};

// No brackets of its own: callers put the result between "[" and "]", and an empty list gives an
// empty string, which still makes valid JSON there.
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
    // The caller owns the writer. The third argument, 1, makes the callbacks blocking, so the
    // tests can read parameters and files straight after send() without waiting.
    Writer *w = new Writer(port, 10, 1, source, 0, 0, 0);
    w->start();
    writeInt(port, "ENABLE_CALLBACKS", 1);
    writeString(port, "FILE_PATH", dir.path());
    writeString(port, "FILE_NAME", "f");
    // Each file takes the next number, so later files of a test don't overwrite earlier ones:
    // f_000, f_001, f_002.
    writeInt(port, "AUTO_INCREMENT", 1);
    return w;
}

// One writer goes through the three modes in turn, and the parts depend on their order: the file
// number runs on from one to the next, and so do AutoSave and the temporary suffix once set.
TEST(FilePlugin, HDF5StreamCaptureAndSingle)
{
    filetest::TempDir dir;
    Source src("SRC");
    std::unique_ptr<NDFileHDF5> w(makeWriter<NDFileHDF5>("H5", "SRC", dir));
    const char *P = "H5";
    std::string out;

    // Stream, NumCapture 0: until Capture=0; the file grows frame by frame.
    writeInt(P, "WRITE_MODE", NDFileModeStream);
    writeInt(P, "NUM_CAPTURE", 0);
    EXPECT_NE(writeInt(P, "CAPTURE", 1), asynSuccess) << "needs an array first";
    EXPECT_NE(readString(P, "WRITE_MESSAGE").find("needs an array first"), std::string::npos);
    // Gives the writer the array it asks for before a capture without lazy open. Capture is still
    // off, so this frame isn't in the file and isn't noted.
    src.send(1);
    ASSERT_EQ(writeInt(P, "CAPTURE", 1), asynSuccess) << readString(P, "WRITE_MESSAGE");
    EXPECT_EQ(readInt(P, "WRITE_FILE"), 1);
    std::vector<std::string> frames;
    for (int k = 2; k <= 6; ++k) src.send(k, &frames);
    EXPECT_EQ(readInt(P, "NUM_CAPTURED"), 5);
    // 33 pixels wide where the stream has 32. Its id must be missing from the file, so it goes
    // unnoted, and the expected frames are 2 to 6 and 8, six in all.
    src.send(7, nullptr, 33, 16); // another shape: skipped, the stream goes on
    EXPECT_EQ(readInt(P, "WRITE_STATUS"), 1);
    EXPECT_EQ(readString(P, "WRITE_MESSAGE"), "Invalid frame. Ignoring.");
    src.send(8, &frames);
    // Ends the open-ended stream and closes the file, which has to come before the Python reader
    // opens it. The status is 0 again although the skipped frame had set it to 1.
    writeInt(P, "CAPTURE", 0);
    EXPECT_EQ(readInt(P, "WRITE_FILE"), 0);
    EXPECT_EQ(readInt(P, "WRITE_STATUS"), 0) << readString(P, "WRITE_MESSAGE");
    const std::string first = dir.path() + "f_000.h5";
    EXPECT_EQ(readString(P, "FULL_FILE_NAME"), first);
    EXPECT_EQ(readInt(P, "FILE_NUMBER"), 1);
    EXPECT_EQ(filetest::readBack("h5", first,
                                 "{\"shape\":[6,16,32],\"dtype\":\"uint16\",\"frames\":[" +
                                     join(frames) + "]}",
                                 &out),
              0)
        << out;

    // Capture: NumCapture arrays buffered, then written as one file (AutoSave), with a
    // temporary suffix renamed at the end.
    writeInt(P, "WRITE_MODE", NDFileModeCapture);
    writeInt(P, "NUM_CAPTURE", 3);
    writeInt(P, "AUTO_SAVE", 1);
    writeString(P, "FILE_TEMP_SUFFIX", ".part");
    ASSERT_EQ(writeInt(P, "CAPTURE", 1), asynSuccess) << readString(P, "WRITE_MESSAGE");
    frames.clear();
    // The third array fills the buffer, and the file is written inside that send(), so Capture is
    // already back at 0 on the next line.
    for (int k = 10; k < 13; ++k) src.send(k, &frames);
    EXPECT_EQ(readInt(P, "CAPTURE"), 0);
    EXPECT_EQ(readInt(P, "NUM_CAPTURED"), 0) << "counted down during the write";
    const std::string second = dir.path() + "f_001.h5";
    EXPECT_TRUE(exists(second));
    EXPECT_FALSE(exists(second + ".part"));
    EXPECT_EQ(filetest::readBack("h5", second,
                                 "{\"shape\":[3,16,32],\"dtype\":\"uint16\",\"frames\":[" +
                                     join(frames) + "]}",
                                 &out),
              0)
        << out;
    // WriteFile with nothing captured says so.
    EXPECT_NE(writeInt(P, "WRITE_FILE", 1), asynSuccess);
    EXPECT_EQ(readString(P, "WRITE_MESSAGE"), "ERROR, no capture buffer present");

    // Single: one file an array, no frame dimension; Capture refused.
    writeInt(P, "WRITE_MODE", NDFileModeSingle);
    EXPECT_NE(writeInt(P, "CAPTURE", 1), asynSuccess);
    EXPECT_NE(readString(P, "WRITE_MESSAGE").find("capture not supported in Single mode"),
              std::string::npos);
    frames.clear();
    // Written at once because AutoSave is still 1 from the capture part.
    src.send(20, &frames);
    const std::string third = dir.path() + "f_002.h5";
    // Without a frame dimension the shape is [16,32], where the stream and capture files have the
    // number of frames in front.
    EXPECT_EQ(filetest::readBack("h5", third,
                                 "{\"shape\":[16,32],\"dtype\":\"uint16\",\"multi\":false,"
                                 "\"frames\":[" + join(frames) + "]}",
                                 &out),
              0)
        << out;
    // Checked while the writer still exists, so a reference it kept after writing, for instance in
    // its capture buffer, would show here.
    EXPECT_EQ(src.inUse(), 0) << "no array of the source is held";
}

// A TIFF file holds one array, so in Stream mode NumCapture counts files: three of the four arrays
// sent are written, and the fourth finds the capture over.
TEST(FilePlugin, TIFFOneFileAnArrayInEveryMode)
{
    filetest::TempDir dir;
    Source src("SRC");
    std::unique_ptr<NDFileTIFF> w(makeWriter<NDFileTIFF>("TIF", "SRC", dir));
    const char *P = "TIF";
    writeString(P, "FILE_TEMPLATE", "%s%s_%4.4d.tif");
    writeInt(P, "WRITE_MODE", NDFileModeStream);
    writeInt(P, "NUM_CAPTURE", 3);
    writeInt(P, "FILE_LAZY_OPEN", 1);
    ASSERT_EQ(writeInt(P, "CAPTURE", 1), asynSuccess) << "lazy: no array needed first";
    std::vector<NDArray *> sent;
    for (int k = 1; k <= 4; ++k) {
        // A twin of the frame that send() makes for the same id, kept until the files have been
        // compared, as the source of the expected sum and time stamps.
        sent.push_back(src.frame(k));
        src.send(k);
    }
    EXPECT_EQ(readInt(P, "CAPTURE"), 0) << "stopped after NumCapture files";
    for (int k = 1; k <= 4; ++k) {
        // The template pads to four digits and numbering starts at 0, so array 1 is in f_0000.tif
        // and array 3 in f_0002.tif. One appended digit is enough for these numbers.
        const std::string file = dir.path() + "f_000" + std::to_string(k - 1) + ".tif";
        if (k == 4) {
            EXPECT_FALSE(exists(file));
            continue;
        }
        NDArray *a = sent[static_cast<size_t>(k - 1)];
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
    for (NDArray *a : sent) a->release();

    // ReadFile sends the file named now on down the chain.
    plugintest::TestPlugin downstream("DOWN", "TIF", 4, 1);
    writeInt("DOWN", "ENABLE_CALLBACKS", 1);
    // Number 1 names f_0001.tif, which holds the second array sent. The plugin downstream must
    // therefore see unique id 2, which comes from the file and not from the source.
    writeInt(P, "FILE_NUMBER", 1);
    writeInt(P, "AUTO_INCREMENT", 0);
    ASSERT_EQ(writeInt(P, "READ_FILE", 1), asynSuccess) << readString(P, "WRITE_MESSAGE");
    ASSERT_TRUE(waitFor([&] { return downstream.count() == 1; }));
    EXPECT_EQ(downstream.ids(), std::vector<int>{2});
}

// A case has either a path or a template that goes wrong. A null path leaves the good directory in
// place, and a null template leaves the writer's default.
struct ErrorCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char *name;
    // A function, since the directory it builds on exists only once the test runs. The lambdas of
    // the cases capture nothing and so convert to this pointer.
    std::string (*path)(const filetest::TempDir &);
    const char *fileTemplate;
    const char *expected; // in WriteMessage
};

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
    // Starts after the set-up, so that the console text counted below comes from the failing step.
    ConsoleCapture console;
    if (c.fileTemplate) {
        EXPECT_NE(writeString(P, "FILE_TEMPLATE", c.fileTemplate), asynSuccess);
        EXPECT_EQ(readString(P, "FILE_TEMPLATE"), "%s%s_%3.3d.h5") << "the old one stays";
    }
    // The result isn't checked here: what counts for these cases is the status and message after
    // the array has been sent.
    if (c.path) writeString(P, "FILE_PATH", c.path(dir));
    // A refused template has already set the error. An array sent now would be written under the
    // old template and clear the status before it is read.
    if (!c.fileTemplate) src.send(1);
    EXPECT_EQ(readInt(P, "WRITE_STATUS"), 1);
    const std::string message = readString(P, "WRITE_MESSAGE");
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    // The whole message appears on the console, and exactly once: neither lost nor repeated.
    EXPECT_EQ(console.count(message), 1u) << console.text();

    writeString(P, "FILE_PATH", dir.path());
    src.send(2);
    EXPECT_EQ(readInt(P, "WRITE_STATUS"), 0) << readString(P, "WRITE_MESSAGE");
    EXPECT_TRUE(exists(readString(P, "FULL_FILE_NAME")));
}

// The expected texts are fragments, because the full message also contains the random temporary
// directory. In the third case the template has four conversions for three arguments: path, name
// and number.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilePluginErrors,
    ::testing::Values(
        ErrorCase{"MissingDirectory",
                  [](const filetest::TempDir &d) { return d.path() + "absent"; }, nullptr,
                  "absent/f_000.h5, status=3: cannot create"},
        ErrorCase{"NotADirectory",
                  [](const filetest::TempDir &d) {
                      // The path names an ordinary file, so opening anything below it fails with
                      // ENOTDIR, whose text the case expects.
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
    // No port of this name is made in the test and the plugin isn't started: setting and checking
    // the path needs neither.
    std::unique_ptr<NDFileTIFF> w(new NDFileTIFF("TIF", 4, 1, "nowhere", 0, 0, 0));
    // A negative value is the number of trailing directories that may be created. Both a and b are
    // missing, so -2 is just enough; further down, c and d are missing too and -1 falls one short.
    writeInt("TIF", "CREATE_DIR", -2);
    writeString("TIF", "FILE_PATH", dir.path() + "a/b");
    EXPECT_EQ(readInt("TIF", "FILE_PATH_EXISTS"), 1);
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
    // Made before the writer, because threads started earlier would stay in the old mount
    // namespace and not see the disk. Declared after dir, so it is unmounted before the directory
    // is removed. A frame takes 512 * 512 * 2 = 524288 bytes, so 5 MiB can't hold more than ten,
    // far below the 40 tried.
    filetest::PrivateTmpfs disk(dir.path() + "disk", 5 << 20);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    Source src("SRC");
    std::unique_ptr<NDFileHDF5> w(makeWriter<NDFileHDF5>("H5", "SRC", dir));
    const char *P = "H5";
    writeString(P, "FILE_PATH", dir.path() + "disk");
    writeString(P, "FILE_TEMP_SUFFIX", ".tmp");
    writeInt(P, "WRITE_MODE", NDFileModeStream);
    writeInt(P, "NUM_CAPTURE", 0);
    // Lets Capture start without an array, so frame 1 is already the first in the file.
    writeInt(P, "FILE_LAZY_OPEN", 1);
    ConsoleCapture console;
    ASSERT_EQ(writeInt(P, "CAPTURE", 1), asynSuccess);
    std::vector<std::string> frames;
    // Stops sending once the writer has ended the stream. The frame that failed is in the list as
    // well, so the list is cut to the number held before comparing.
    for (int k = 1; k <= 40 && readInt(P, "CAPTURE") == 1; ++k) src.send(k, &frames, 512, 512);
    ASSERT_EQ(readInt(P, "CAPTURE"), 0) << "the stream stopped";
    const std::string message = readString(P, "WRITE_MESSAGE");
    EXPECT_EQ(readInt(P, "WRITE_STATUS"), 1);
    EXPECT_NE(message.find("No space left on device"), std::string::npos) << message;
    const int held = readInt(P, "NUM_CAPTURED");
    EXPECT_GE(held, 2);
    EXPECT_NE(message.find("closed with " + std::to_string(held) + " frames"), std::string::npos)
        << message;
    EXPECT_EQ(console.count("No space left on device"), 1u) << console.text();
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
    std::mutex m;
    std::map<int, std::string> sentJson;
    std::map<int, uint64_t> sentSum;
    std::string shape, dtype;
    // Runs on the camera's thread for each frame it sends, so all it fills is guarded by m. Text
    // and sum are taken inside the callback, and no reference to the array is kept.
    const int consumer = cam->addArrayConsumer([&](NDArray *a) {
        std::lock_guard<std::mutex> g(m);
        shape = "[8";
        // NDArray has the fastest dimension first and HDF5 the slowest, hence the reversed loop: a
        // mono frame 640 wide and 480 high gives [8,480,640].
        for (int i = a->ndims - 1; i >= 0; --i) shape += "," + std::to_string(a->dims[i].size);
        shape += "]";
        dtype = filetest::numpyType(a->dataType);
        sentJson[a->uniqueId] = filetest::frameJson(a);
        sentSum[a->uniqueId] = filetest::weightedSum(a);
    });
    // Callbacks don't block here, so each plugin writes on its own thread. The queue of 50 has
    // room for all 8 frames, and a slow write drops none.
    std::unique_ptr<NDFileHDF5> h5(new NDFileHDF5("H5", 50, 0, "CAM1", 0, 0, 0));
    std::unique_ptr<NDFileTIFF> tif(new NDFileTIFF("TIF", 50, 0, "CAM1", 0, 0, 0));
    for (const char *P : {"H5", "TIF"}) {
        static_cast<NDPluginDriver *>(findAsynPortDriver(P))->start();
        writeInt(P, "ENABLE_CALLBACKS", 1);
        writeString(P, "FILE_PATH", dir.path());
        // The port's name as file name keeps the two writers' files apart in the shared directory.
        writeString(P, "FILE_NAME", P);
        writeInt(P, "AUTO_INCREMENT", 1);
        writeInt(P, "WRITE_MODE", NDFileModeStream);
        writeInt(P, "NUM_CAPTURE", 8);
        writeInt(P, "FILE_LAZY_OPEN", 1);
        ASSERT_EQ(writeInt(P, "CAPTURE", 1), asynSuccess) << readString(P, "WRITE_MESSAGE");
    }
    // Still in time after Capture=1: with lazy open the file is created at the first array. The
    // reader finds this compression as filter 32004 below.
    writeInt("H5", "HDF5_compressionType", HDF5CompressLZ4);
    drvtest::announceIocRunning();
    writeInt("CAM1", "IMAGE_MODE", ADImageMultiple);
    // The same number as NumCapture, so both streams end by themselves with the last frame.
    writeInt("CAM1", "NIMAGES", 8);
    writeInt("CAM1", "ACQUIRE", 1);
    ASSERT_TRUE(waitFor([] { return readInt("H5", "CAPTURE") == 0 && readInt("TIF", "CAPTURE") == 0; }, 60))
        << readString("H5", "WRITE_MESSAGE") << " / " << readString("TIF", "WRITE_MESSAGE")
        << "; captured " << readInt("H5", "NUM_CAPTURED") << " and " << readInt("TIF", "NUM_CAPTURED")
        << ", received " << readInt("H5", "ARRAY_COUNTER") << ", dropped "
        << readInt("H5", "DROPPED_ARRAYS") << ", camera sent " << sentJson.size();
    // The consumer refers to this test's local variables, so it must be gone before they are.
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
    // The map runs in ascending unique id, the order in which the frames lie in the HDF5 file.
    for (const auto &kv : sentJson) frames.push_back(kv.second);
    std::string out;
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
        NDArray *b = NDFileTIFFWriter::read((dir.path() + name).c_str(), &pool, &why);
        ASSERT_NE(b, nullptr) << why;
        // Must come before the lookup below: operator[] would insert an unknown id with sum 0 and
        // report a wrong sum in place of an unknown frame.
        ASSERT_EQ(sentSum.count(b->uniqueId), 1u) << name << ": unique id " << b->uniqueId;
        EXPECT_EQ(filetest::weightedSum(b), sentSum[b->uniqueId]) << name;
        ++filesOfId[b->uniqueId];
        // Given back before the pool it came from goes out of scope at the end of the round.
        b->release();
    }
    // Eight files with eight different ids mean that no frame was written twice; one duplicate
    // would leave 7.
    EXPECT_EQ(filesOfId.size(), 8u);
}

} // namespace
