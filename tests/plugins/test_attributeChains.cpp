// Behind the real driver: the camera's attributes file on every frame, through a codec pair and
// into a TIFF file read by tifffile, and into an HDF5 file read by h5py; and a circular buffer that passes on the frames around a
// soft trigger by unique id.
#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NDFileTIFF.h"
#include "NDPluginCircularBuff.h"
#include "NDPluginCodec.h"
#include "cameraPlugins.h"
#include "pluginTestSupport.h"

using namespace plugintest;

extern "C" int NDFileHDF5Configure(const char *portName, int queueSize, int blockingCallbacks,
                                   const char *NDArrayPort, int NDArrayAddr, int priority,
                                   int stackSize);
extern "C" int NDFileTIFFConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                   const char *NDArrayPort, int NDArrayAddr, int priority,
                                   int stackSize);

namespace {

/* A fresh directory, removed with what it holds. */
struct TempDir {
    std::string path;
    TempDir()
    {
        // mkdtemp overwrites the X's in place, so the template has to be a writable array and not
        // a pointer to a literal. If it fails, path stays empty, which the test checks for. The
        // trailing slash lets a file name be appended directly.
        char tmpl[] = "/tmp/gemloAttrChain.XXXXXX";
        if (mkdtemp(tmpl)) path = std::string(tmpl) + "/";
    }
    ~TempDir()
    {
        // The error_code overload reports a failed removal through ec, so nothing is thrown out of
        // the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

/* The command's exit status, with what it printed in *out. */
int run(const std::string &command, std::string *out)
{
    // Standard error is merged into the pipe so that a Python traceback lands in *out and shows up
    // in the failure message of the calling assertion.
    FILE *p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    // This is a wait status, not the bare exit code: on Linux an exit code of 1 comes back as 256.
    // Callers should compare it with 0 only.
    return pclose(p);
}

const PixelFormat &mono8 = kFormats[0];

// A PARAM attribute takes its value from the driver parameter named in source, while a CONST one
// carries the source text itself. The test writes this XML straight into ND_ATTRIBUTES_FILE
// instead of a file name.
const char *cameraAttributes =
    "<Attributes>"
    "<Attribute name=\"Gain\" type=\"PARAM\" source=\"GAIN\" datatype=\"DOUBLE\"/>"
    "<Attribute name=\"Exposure\" type=\"PARAM\" source=\"ACQ_TIME\" datatype=\"DOUBLE\"/>"
    "<Attribute name=\"CameraModel\" type=\"PARAM\" source=\"MODEL\" datatype=\"STRING\"/>"
    "<Attribute name=\"Hutch\" type=\"CONST\" source=\"B2\"/>"
    "</Attributes>";

// One frame feeds two branches: ZIP, UNZIP and TIFF1 in a row, and HDF1 directly on the camera.
// Every plugin is configured with blocking callbacks (the third argument, 1), so a frame is
// handled in the thread that delivers it, and the checks after acquire() wait for no plugin queue.
TEST(AttributeChains, TheCamerasAttributesReachThePluginsAndTheFiles)
{
    gemloCamera *d = startCamera(64, 48, mono8);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(drvtest::writeString(kCamera, "ND_ATTRIBUTES_FILE", cameraAttributes), asynSuccess);
    EXPECT_EQ(drvtest::intOr(kCamera, "ND_ATTRIBUTES_STATUS"), 0);
    // Gain and model are read from the port before the acquisition, as the reference for what the
    // frame and the files must carry.
    const double gain = drvtest::floatOr(kCamera, "GAIN");
    std::string model;
    drvtest::readString(kCamera, "MODEL", model);
    ASSERT_FALSE(model.empty());

    // Camera -> compress (LZ4) -> decompress -> TIFF, and a recorder of what decompress sends.
    ASSERT_EQ(NDCodecConfigure("ZIP", 10, 1, kCamera, 0, 0, 0, 0, 0, 1), asynSuccess);
    ASSERT_EQ(NDCodecConfigure("UNZIP", 10, 1, "ZIP", 0, 0, 0, 0, 0, 1), asynSuccess);
    // Only UNZIP gets a MODE; ZIP compresses without one, as the recorded codec name confirms.
    ASSERT_EQ(writeInt("ZIP", "COMPRESSOR", NDCODEC_LZ4), asynSuccess);
    ASSERT_EQ(writeInt("UNZIP", "MODE", NDCODEC_DECOMPRESS), asynSuccess);
    ASSERT_EQ(NDFileTIFFConfigure("TIFF1", 10, 1, "UNZIP", 0, 0, 0), asynSuccess);
    // And the camera's frames as they are into HDF5.
    ASSERT_EQ(NDFileHDF5Configure("HDF1", 10, 1, kCamera, 0, 0, 0), asynSuccess);
    TempDir dir;
    ASSERT_FALSE(dir.path.empty());
    for (const char *w : {"TIFF1", "HDF1"}) {
        writeString(w, "FILE_PATH", dir.path);
        writeString(w, "FILE_NAME", "frame");
        // With AUTO_SAVE on, each file plugin writes the frame as it arrives, so no write command
        // follows.
        writeInt(w, "AUTO_SAVE", 1);
    }
    for (const char *p : {"ZIP", "UNZIP", "TIFF1", "HDF1"})
        ASSERT_EQ(writeInt(p, "ENABLE_CALLBACKS", 1), asynSuccess);

    // The consumers fill these vectors from the thread that delivers the arrays while the test
    // thread reads them, hence the lock on both sides.
    std::mutex m;
    std::vector<std::string> hutch;
    std::vector<double> gains;
    std::vector<std::string> codecs;
    asynNDArrayDriver *zip = dynamic_cast<asynNDArrayDriver *>(findAsynPortDriver("ZIP"));
    asynNDArrayDriver *unzip = dynamic_cast<asynNDArrayDriver *>(findAsynPortDriver("UNZIP"));
    ASSERT_TRUE(zip && unzip);
    int zc = zip->addArrayConsumer([&](NDArray *a) {
        std::lock_guard<std::mutex> g(m);
        codecs.push_back(a->codec.name);
    });
    int uc = unzip->addArrayConsumer([&](NDArray *a) {
        std::lock_guard<std::mutex> g(m);
        char text[64] = "";
        NDAttribute *h = a->pAttributeList->find("Hutch");
        // A missing or unreadable attribute adds no entry, so it shows up later as a vector that
        // is too short.
        if (h && h->getValue(NDAttrString, text, sizeof text) == 0) hutch.push_back(text);
        double v = NAN;
        NDAttribute *g2 = a->pAttributeList->find("Gain");
        if (g2 && g2->getValue(NDAttrFloat64, &v) == 0) gains.push_back(v);
    });

    drvtest::announceIocRunning();
    ASSERT_TRUE(acquire(ADImageSingle));
    zip->removeArrayConsumer(zc);
    unzip->removeArrayConsumer(uc);
    {
        std::lock_guard<std::mutex> g(m);
        // Exactly one entry each: a single frame left ZIP compressed, and its attributes were
        // still attached after decompression.
        EXPECT_EQ(codecs, (std::vector<std::string>{"lz4"}));
        EXPECT_EQ(hutch, (std::vector<std::string>{"B2"}));
        ASSERT_EQ(gains.size(), 1u);
        EXPECT_DOUBLE_EQ(gains[0], gain);
    }
    EXPECT_EQ(readInt("TIFF1", "WRITE_STATUS"), 0) << readString("TIFF1", "WRITE_MESSAGE");
    std::string file = readString("TIFF1", "FULL_FILE_NAME");
    ASSERT_TRUE(std::filesystem::exists(file)) << file;

    std::string out;
    // Prints the values of the page's tags from 65010 up, joined by '|'; the attributes are
    // expected there as name:value, such as Hutch:B2. The Python code sits in double quotes for
    // the shell, so it uses only single quotes inside.
    ASSERT_EQ(run(
                  "/usr/bin/python3 -c \"import sys, tifffile; p = tifffile.TiffFile(sys.argv[1]).pages[0]; "
                  "print('|'.join(str(t.value) for t in p.tags if t.code >= 65010))\" '" + file + "'",
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("Hutch:B2"), std::string::npos) << out;
    EXPECT_NE(out.find("CameraModel:" + model), std::string::npos) << out;
    EXPECT_NE(out.find("Exposure:"), std::string::npos) << out;

    // h5py finds each attribute with its value and where it came from.
    EXPECT_EQ(readInt("HDF1", "WRITE_STATUS"), 0) << readString("HDF1", "WRITE_MESSAGE");
    std::string h5 = readString("HDF1", "FULL_FILE_NAME");
    ASSERT_TRUE(std::filesystem::exists(h5)) << h5;
    // Each attribute is printed as name=value@sourceType:source, for instance
    // Hutch=B2@NDAttrSourceConst:B2. Index 0 is the entry of the one frame, and d() turns bytes
    // into text so both string forms compare alike.
    ASSERT_EQ(run("/usr/bin/python3 -c \"import sys, h5py; g = h5py.File(sys.argv[1], 'r')['entry/instrument/NDAttributes']; "
                  "d = lambda v: v.decode() if isinstance(v, bytes) else str(v); "
                  "print('|'.join(n + '=' + d(g[n][0]) + '@' + d(g[n].attrs['NDAttrSourceType']) + ':' + "
                  "d(g[n].attrs['NDAttrSource']) for n in ('Hutch', 'CameraModel', 'Gain')))\" '" + h5 + "'",
                  &out),
              0)
        << out;
    EXPECT_NE(out.find("Hutch=B2@NDAttrSourceConst:B2"), std::string::npos) << out;
    EXPECT_NE(out.find("CameraModel=" + model + "@NDAttrSourceParam:MODEL"), std::string::npos) << out;
    EXPECT_NE(out.find("@NDAttrSourceParam:GAIN"), std::string::npos) << out;
    // A reference still held anywhere along either branch would keep the camera's pool above zero.
    EXPECT_TRUE(waitFor([&] { return d->pNDArrayPool->getNumInUse() == 0; }, 10));
}

TEST(AttributeChains, ACircularBufferOnTheCameraPassesOnTheFramesAroundTheTrigger)
{
    // A period of 0.01 s brings the dozen frames quickly. Frames beyond the last one wanted do no
    // harm here, since the test ends the continuous acquisition itself.
    gemloCamera *d = startCamera(32, 24, mono8, 0.01);
    ASSERT_NE(d, nullptr);
    // Blocking: the buffer runs in the driver's thread and sees every frame.
    ASSERT_EQ(NDCircularBuffConfigure("CB1", 10, 1, kCamera, 0, 20, 0), asynSuccess);
    TestPlugin recorder("REC", "CB1", 50, 1);
    recorder.start();
    ASSERT_EQ(writeInt("CB1", "CIRC_BUFF_PRE_TRIGGER", 5), asynSuccess);
    ASSERT_EQ(writeInt("CB1", "CIRC_BUFF_POST_TRIGGER", 3), asynSuccess);
    for (const char *p : {"CB1", "REC"}) ASSERT_EQ(writeInt(p, "ENABLE_CALLBACKS", 1), asynSuccess);
    // Writing 1 starts the buffering; the control falls back to 0 once the post-trigger frames are
    // through, which the wait below relies on.
    ASSERT_EQ(writeInt("CB1", "CIRC_BUFF_CONTROL", 1), asynSuccess);

    drvtest::announceIocRunning();
    ASSERT_TRUE(acquire(ADImageContinuous));
    // Twelve frames are more than the five pre-trigger places, so the buffer has filled and begun
    // to overwrite its oldest entries: the status says wrapping and the image count stays at 5.
    ASSERT_TRUE(waitFor([] { return readInt("CB1", "ARRAY_COUNTER") >= 12; }, 60));
    EXPECT_EQ(readString("CB1", "CIRC_BUFF_STATUS"), "Buffer Wrapping");
    EXPECT_EQ(readInt("CB1", "CIRC_BUFF_CURRENT_IMAGE"), 5);
    EXPECT_TRUE(recorder.ids().empty());
    ASSERT_EQ(writeInt("CB1", "CIRC_BUFF_SOFT_TRIGGER", 1), asynSuccess);
    ASSERT_TRUE(waitFor([] { return readInt("CB1", "CIRC_BUFF_CONTROL") == 0; }, 60));
    drvtest::writeInt(kCamera, "ACQUIRE", 0);

    // Five before the trigger and three from it, one after the other.
    std::vector<int> ids = recorder.ids();
    ASSERT_EQ(ids.size(), 8u);
    // If frame 12 were the last before the trigger, the ids would be 8 to 12 and then 13 to 15.
    // The starting id depends on timing, so only the unbroken sequence is checked.
    for (size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[0] + static_cast<int>(i)) << i;
    EXPECT_GE(ids[0], 1);
    EXPECT_EQ(readString("CB1", "CIRC_BUFF_STATUS"), "Acquisition Completed");
    EXPECT_EQ(readInt("CB1", "CIRC_BUFF_ACTUAL_TRIGGER_COUNT"), 1);
    EXPECT_EQ(readInt("CB1", "DROPPED_ARRAYS"), 0);
    EXPECT_TRUE(waitFor([&] { return d->pNDArrayPool->getNumInUse() == 0; }, 10))
        << "the buffer keeps copies, not the camera's frames";
}

} // namespace
