// The image waveform on the real driver: for each pixel format the driver supports on Fake_1,
// $(P)image1:ArrayData and the array interface hold exactly a frame of the simulator's pattern,
// and the records a viewer reads describe it.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "NDPluginStdArrays.h"
#include "cameraPlugins.h"
#include "dbAccess.h"
#include "dbChannel.h"

using namespace plugintest;
using drvtest::ArrayCollector;
using drvtest::ConsoleCapture;
using drvtest::intOr;
using drvtest::waitFor;

namespace {

// Both tests follow one frame along two routes: an ArrayCollector takes it straight from the
// camera driver, while the Image1 plugin passes it on to database records and to a listener
// registered by the test. The set-up order matters: plugin port first, then the records, then the
// listener, then the announcement that the IOC runs, and the acquisition last. The plugin delivers
// asynchronously, so each test waits until the listener has been called as often as the collector
// before it compares samples.
const std::string db = std::string(GEMLO_SOURCE_ROOT) + "/framework/ADCore/Db/";

/* What a listener of one array interface got last. */
struct LastArray {
    // The listener writes these fields while the test thread polls them, so both sides take the
    // mutex.
    std::mutex mutex;
    std::vector<char> bytes;
    size_t elements = 0;
    int calls = 0;
};

/* The record's elements as numbers (bytes of CHAR and UCHAR records read unsigned). */
std::vector<double> recordValues(const char *name)
{
    dbChannel *chan = dbChannelCreate(name);
    if (!chan) return {};
    long capacity = dbChannelElements(chan);
    dbrType type = dbChannelType(chan);
    // Sized for the record's capacity, which may exceed what it holds: with NELEMENTS at 3172 and
    // a 64 x 48 mono frame, n should come back as 3072. A negative n skips the loop and gives an
    // empty vector, as an unknown record name does.
    std::vector<char> buffer(static_cast<size_t>(capacity) * dbrValueSize(type));
    dbChannelState state{};
    long n = dbChannelGet(chan, buffer.data(), capacity, &state);
    dbChannelDelete(chan);
    std::vector<double> out;
    for (long i = 0; i < n; ++i) {
        const char *p = buffer.data() + static_cast<size_t>(i) * dbrValueSize(type);
        switch (type) {
        case DBR_CHAR: out.push_back(*reinterpret_cast<const epicsUInt8 *>(p)); break;
        // Signed, so a stored 40000 comes out as -25536. A record compared with unsigned 16-bit
        // samples above 32767 must therefore come back as one of the wider types.
        case DBR_SHORT: out.push_back(*reinterpret_cast<const epicsInt16 *>(p)); break;
        case DBR_LONG: out.push_back(*reinterpret_cast<const epicsInt32 *>(p)); break;
        case DBR_FLOAT: out.push_back(*reinterpret_cast<const epicsFloat32 *>(p)); break;
        case DBR_DOUBLE: out.push_back(*reinterpret_cast<const epicsFloat64 *>(p)); break;
        // An unlisted type adds nothing, so the caller sees a vector shorter than the frame.
        default: break;
        }
    }
    return out;
}

std::string valueOf(const std::string &record)
{
    char text[128] = "";
    // The fallback matches no expected value, so a failed read shows up as a plain mismatch.
    return dbGetValueString(record.c_str(), text, sizeof text) == 0 ? text : "<no value>";
}

class EveryPixelFormat : public ::testing::TestWithParam<PixelFormat> {};

TEST_P(EveryPixelFormat, TheWaveformHoldsTheFrameTheCameraSent)
{
    const PixelFormat &f = GetParam();
    const int width = 64, height = 48;
    // Samples, not pixels: 64 x 48 is 3072 with one sample per pixel and 9216 with three.
    const size_t elements = static_cast<size_t>(width * height * f.samples);
    gemloCamera *d = startCamera(width, height, f);
    ASSERT_NE(d, nullptr);

    // A queue of 5 with blocking callbacks off: the plugin handles arrays on its own thread, which
    // is why results below are waited for.
    ASSERT_EQ(NDStdArraysConfigure("Image1", 5, 0, kCamera, 0, 0, 0, 0, 0, 1), asynSuccess);
    // The 100 spare elements make the length check mean something: a record that reported its
    // capacity instead of the frame's length would fail it.
    const std::string macros = "P=T:,R=image1:,PORT=Image1,NDARRAY_PORT=CAM1,ENABLED=1,TYPE=" +
                               std::string(f.type) + ",FTVL=" + f.ftvl +
                               ",NELEMENTS=" + std::to_string(elements + 100);
    ConsoleCapture console;
    for (const char *t : {"NDArrayBase.template", "NDPluginBase.template", "NDStdArrays.template"})
        ASSERT_EQ(dbLoadRecords((db + t).c_str(), macros.c_str()), 0) << t << console.text();

    // A client of the array interface, as a waveform is, besides the record.
    asynPortDriver *image = findAsynPortDriver("Image1");
    ASSERT_NE(image, nullptr);
    int reason = -1;
    ASSERT_EQ(image->findParam(NDPluginStdArraysDataString, &reason), asynSuccess);
    LastArray last;
    image->addArrayListener(reason, f.interface, [&](const asynArrayUpdate &u) {
        std::lock_guard<std::mutex> guard(last.mutex);
        ++last.calls;
        const char *p = static_cast<const char *>(u.data);
        // nElements counts elements, so 3072 of them are 6144 bytes on the Int16 interface. Any
        // other interface is taken as one byte per element; a wider one needs its own size here.
        size_t bytes = u.nElements * (f.interface == asynParamInt16Array ? 2 : 1);
        last.bytes.assign(p, p + bytes);
        last.elements = u.nElements;
    });
    ArrayCollector camera(d);
    drvtest::announceIocRunning();
    // Acquiring before this would let the collector count a frame the plugin had ignored, and the
    // two counts would then never meet.
    EXPECT_TRUE(waitFor([&] { return intOr("Image1", "ENABLE_CALLBACKS") == 1; }, 10))
        << "PINI enables the plugin";

    ASSERT_TRUE(acquire(ADImageSingle));
    // A frame beyond the first may have been on its way on a busy machine: the plugin's last
    // array is the camera's last one.
    // (The record hears each array before this listener, which was added after it.)
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> guard(last.mutex);
        // Without the first condition, 0 == 0 would end the wait before any frame arrived.
        return camera.count() > 0 && last.calls == static_cast<int>(camera.count());
    }, 30));

    // The array interface: the frame's bytes, every element.
    SimulatorFrames simulator(d);
    std::vector<char> bytes;
    {
        std::lock_guard<std::mutex> guard(last.mutex);
        EXPECT_EQ(last.elements, elements);
        EXPECT_EQ(last.calls, static_cast<int>(camera.count()));
        bytes = last.bytes;
    }
    // Any frame of the pattern will do, since more than one may have been sent.
    EXPECT_GE(simulator.find(bytes), 0) << "no frame of the simulator's pattern matches";

    // The record: the same samples, as its element type holds them.
    std::vector<double> record = recordValues("T:image1:ArrayData");
    ASSERT_EQ(record.size(), elements);
    for (size_t i = 0; i < elements; ++i) {
        // The 8-bit branch goes through epicsUInt8 because char may be signed: 0xFF must count as
        // 255, not -1.
        double sample = f.dataType == NDUInt16
                            ? static_cast<double>(reinterpret_cast<const epicsUInt16 *>(bytes.data())[i])
                            : static_cast<double>(static_cast<epicsUInt8>(bytes[i]));
        ASSERT_EQ(record[i], sample) << "element " << i;
    }
    // Dropped so that the search below sees only what dbgf prints, such as "[3072]".
    console.clear();
    EXPECT_EQ(dbgf("T:image1:ArrayData"), 0);
    EXPECT_NE(console.text().find("[" + std::to_string(elements) + "]"), std::string::npos)
        << console.text();

    // What a viewer reads beside it.
    const bool rgb = f.colorMode == NDColorModeRGB1;
    // RGB1 puts the colour first, so the sizes read 3, 64, 48; the two-dimensional formats read
    // 64, 48, 0.
    EXPECT_EQ(valueOf("T:image1:ArraySize0_RBV"), std::to_string(rgb ? 3 : width));
    EXPECT_EQ(valueOf("T:image1:ArraySize1_RBV"), std::to_string(rgb ? width : height));
    EXPECT_EQ(valueOf("T:image1:ArraySize2_RBV"), std::to_string(rgb ? height : 0));
    // Indexed by the NDColorMode value (0, 1, 2), so a format with a later mode needs a longer
    // table.
    const char *colours[] = {"Mono", "Bayer", "RGB1"};
    EXPECT_EQ(valueOf("T:image1:ColorMode_RBV"), colours[f.colorMode]);
    EXPECT_EQ(valueOf("T:image1:DataType_RBV"), f.dataType == NDUInt16 ? "UInt16" : "UInt8");
    EXPECT_EQ(valueOf("T:image1:UniqueId_RBV"), std::to_string(camera.last().uniqueId));
    EXPECT_EQ(valueOf("T:image1:ArrayCounter_RBV"), std::to_string(camera.count()));
    EXPECT_EQ(valueOf("T:image1:NDArrayPort_RBV"), "CAM1");
    EXPECT_EQ(valueOf("T:image1:PluginType_RBV"), "NDPluginStdArrays");
    if (f.colorMode == NDColorModeBayer) {
        EXPECT_EQ(valueOf("T:image1:BayerPattern_RBV"), "RGGB");
    }
    EXPECT_TRUE(waitFor([&] { return d->pNDArrayPool->getNumInUse() == 0; }, 10))
        << "the camera's arrays are all back in its pool";
}

INSTANTIATE_TEST_SUITE_P(Waveform, EveryPixelFormat, ::testing::ValuesIn(kFormats),
                         [](const ::testing::TestParamInfo<PixelFormat> &info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // each name must be unique.
                             return info.param.name;
                         });

TEST(Waveform, OtherElementTypesHoldTheSameSamples)
{
    // The cast to epicsUInt16 below depends on this entry's position in kFormats.
    gemloCamera *d = startCamera(32, 16, kFormats[1]);  // Mono16
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(NDStdArraysConfigure("Image1", 5, 0, kCamera, 0, 0, 0, 0, 0, 1), asynSuccess);
    const std::string macros = "P=T:,R=image1:,PORT=Image1,NDARRAY_PORT=CAM1,ENABLED=1";
    ASSERT_EQ(dbLoadRecords((db + "NDPluginBase.template").c_str(), macros.c_str()), 0);
    struct Wave {
        const char *name, *type, *ftvl;
    } const waves[] = {{"L", "Int32", "LONG"}, {"F", "Float32", "FLOAT"}, {"D", "Float64", "DOUBLE"},
                       {"S", "Int16", "SHORT"}};
    // Four records share one plugin port, each with its own prefix and element type, so a single
    // frame exercises every conversion. NELEMENTS is exactly 32 x 16 = 512.
    for (const Wave &w : waves) {
        std::string m = "P=T:,R=" + std::string(w.name) + ":,PORT=Image1,NDARRAY_PORT=CAM1,ENABLED=1,TYPE=" + w.type +
                        ",FTVL=" + w.ftvl + ",NELEMENTS=512";
        ASSERT_EQ(dbLoadRecords((db + "NDStdArrays.template").c_str(), m.c_str()), 0) << w.name;
    }
    // Added after the records, so it hears each array after them.
    asynPortDriver *image = findAsynPortDriver("Image1");
    int reason = -1;
    ASSERT_EQ(image->findParam(NDPluginStdArraysDataString, &reason), asynSuccess);
    std::atomic<int> published{0};
    // Serves as a counter alone; the samples are read from the records.
    image->addArrayListener(reason, asynParamFloat64Array,
                            [&](const asynArrayUpdate &) { ++published; });
    ArrayCollector camera(d, true);
    drvtest::announceIocRunning();
    ASSERT_TRUE(acquire(ADImageSingle));
    ASSERT_TRUE(waitFor([&] {
        return camera.count() > 0 && published.load() == static_cast<int>(camera.count());
    }, 30));
    const epicsUInt16 *samples = static_cast<const epicsUInt16 *>(camera.last().pData);
    std::vector<double> l = recordValues("T:L:ArrayData"), fl = recordValues("T:F:ArrayData"),
                        dd = recordValues("T:D:ArrayData"), s = recordValues("T:S:ArrayData");
    ASSERT_EQ(l.size(), 512u);
    ASSERT_EQ(fl.size(), 512u);
    ASSERT_EQ(s.size(), 512u);
    bool anyAbove = false;
    for (size_t i = 0; i < 512; ++i) {
        EXPECT_EQ(l[i], samples[i]) << i;
        EXPECT_EQ(fl[i], samples[i]) << i;
        EXPECT_EQ(dd[i], samples[i]) << i;
        // SHORT keeps the bit pattern: values above 32767 show negative, as on the platform.
        EXPECT_EQ(s[i], static_cast<epicsInt16>(samples[i])) << i;
        // Up to 32767 signed and unsigned readings agree, so without a larger sample the SHORT
        // comparison would prove nothing about the sign.
        anyAbove = anyAbove || samples[i] > 32767;
    }
    EXPECT_TRUE(anyAbove) << "the frame has samples above 32767";
}

} // namespace
