// Plugins behind the real driver during acquisition: a slow plugin drops and counts while the
// camera and the other plugins keep every frame; blocking plugins run in the driver's thread; a
// source switched, a plugin disabled and enabled; every array back in the camera's pool.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "NDPluginStats.h"
#include "NDPluginStdArrays.h"
#include "cameraPlugins.h"
#include "pluginTestSupport.h"

using namespace plugintest;
using drvtest::ConsoleCapture;
using drvtest::sleepSeconds;

namespace {

const PixelFormat &mono8 = kFormats[0];

/* A plugin that takes its time over each array, with its lock released as a plugin does. */
class SlowPlugin : public NDPluginDriver {
public:
    SlowPlugin(const char *name, const char *source, int queueSize, double seconds)
        : NDPluginDriver(name, queueSize, 0, source, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 1),
          seconds_(seconds)
    {
        setStringParam(NDPluginDriverPluginType, "SlowPlugin");
        connectToArrayPort();
    }
    ~SlowPlugin() { shutdownPlugin(); }
    void processCallbacks(NDArray *pArray) override
    {
        beginProcessCallbacks(pArray);
        unlock();
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds_));
        lock();
        callParamCallbacks();
    }

private:
    double seconds_;
};

int cameraInUse(gemloCamera *d) { return d->pNDArrayPool->getNumInUse(); }

/* Opens a plugin's gate when the test ends, also when it ends early: a thread held there would
   keep the plugin (or, for a blocking one, the driver) from shutting down. */
struct OpenAtEnd {
    TestPlugin &plugin;
    ~OpenAtEnd() { plugin.open(); }
};

TEST(Chains, ASlowPluginDropsAndCountsWhileTheCameraAndTheOtherPluginsKeepEveryFrame)
{
    const int frames = 100;
    gemloCamera *d = startCamera(64, 48, mono8, 0.01);
    ASSERT_NE(d, nullptr);
    // Queues that hold a whole acquisition: whatever the machine's load, they drop nothing.
    ASSERT_EQ(NDStatsConfigure("STATS1", frames, 0, kCamera, 0, 0, 0, 0, 0, 1), asynSuccess);
    ASSERT_EQ(NDStdArraysConfigure("Image1", frames, 0, kCamera, 0, 0, 0, 0, 0, 1), asynSuccess);
    SlowPlugin slow("SLOW", kCamera, 2, 0.05);
    slow.start();
    for (const char *p : {"STATS1", "Image1", "SLOW"})
        ASSERT_EQ(writeInt(p, "ENABLE_CALLBACKS", 1), asynSuccess);
    // A waveform's worth of client on the image.
    asynPortDriver *image = findAsynPortDriver("Image1");
    int reason = -1;
    image->findParam(NDPluginStdArraysDataString, &reason);
    std::atomic<int> published{0};
    image->addArrayListener(reason, asynParamInt8Array,
                            [&](const asynArrayUpdate &) { ++published; });

    ConsoleCapture console;
    drvtest::announceIocRunning();
    ASSERT_TRUE(acquire(ADImageMultiple, frames, 120));
    EXPECT_EQ(drvtest::intOr(kCamera, "ARRAY_COUNTER"), frames);
    EXPECT_EQ(drvtest::intOr(kCamera, "NIMAGES_COUNTER"), frames);
    EXPECT_EQ(console.count("Message queue full"), 0u) << "the driver's own queue kept up";
    EXPECT_EQ(drvtest::floatOr(kCamera, "GEMLO_FAILURES"), 0.0);

    // Every frame is either processed or dropped by the slow plugin, and it dropped some.
    ASSERT_TRUE(waitFor([&] {
        return readInt("SLOW", "ARRAY_COUNTER") + readInt("SLOW", "DROPPED_ARRAYS") == frames &&
               readInt("SLOW", "QUEUE_FREE") == 2;
    }, 60));
    EXPECT_GT(readInt("SLOW", "DROPPED_ARRAYS"), 0);
    // The others saw every frame.
    ASSERT_TRUE(waitFor([] {
        return readInt("STATS1", "ARRAY_COUNTER") == frames &&
               readInt("Image1", "ARRAY_COUNTER") == frames;
    }, 60));
    EXPECT_EQ(readInt("STATS1", "DROPPED_ARRAYS"), 0);
    EXPECT_EQ(readInt("Image1", "DROPPED_ARRAYS"), 0);
    EXPECT_TRUE(waitFor([&] { return published.load() == frames; }, 30)) << published.load();

    ConsoleCapture report;
    slow.report(stdout, 0);
    EXPECT_NE(report.text().find("Plugin SlowPlugin: source CAM1 address 0, connected; callbacks "
                                 "enabled, non-blocking; queue 0 of 2 used; " +
                                 std::to_string(readInt("SLOW", "DROPPED_ARRAYS")) + " dropped"),
              std::string::npos)
        << report.text();
    EXPECT_TRUE(waitFor([&] { return cameraInUse(d) == 0; }, 10))
        << "every array back in the camera's pool";
}

TEST(Chains, BlockingPluginsRunInTheDriversThreadBeforeTheFrameIsDone)
{
    gemloCamera *d = startCamera(32, 24, mono8);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(NDStatsConfigure("STATS1", 5, 1, kCamera, 0, 0, 0, 0, 0, 1), asynSuccess);
    TestPlugin recorder("REC", kCamera, 2, 1);
    recorder.start();
    for (const char *p : {"STATS1", "REC"}) ASSERT_EQ(writeInt(p, "ENABLE_CALLBACKS", 1), asynSuccess);
    drvtest::announceIocRunning();
    ASSERT_TRUE(acquire(ADImageMultiple, 3));
    // Done means processed: nothing waits in a queue.
    EXPECT_EQ(readInt("STATS1", "ARRAY_COUNTER"), 3);
    ASSERT_EQ(recorder.count(), 3u);
    for (const Seen &s : recorder.seen()) {
        EXPECT_EQ(s.threadName, "gemloPoll");
        EXPECT_EQ(s.pool, d->pNDArrayPool);
    }
    EXPECT_EQ(cameraInUse(d), 0);
}

TEST(Chains, ASourceSwitchedDuringAcquisition)
{
    gemloCamera *d = startCamera(32, 24, mono8, 0.01);
    ASSERT_NE(d, nullptr);
    TestPlugin through("PT", kCamera, 10);
    through.start();
    TestPlugin recorder("REC", kCamera, 10);
    recorder.start();
    ASSERT_EQ(NDStatsConfigure("STATS1", 10, 0, kCamera, 0, 0, 0, 0, 0, 1), asynSuccess);
    for (const char *p : {"PT", "REC", "STATS1"})
        ASSERT_EQ(writeInt(p, "ENABLE_CALLBACKS", 1), asynSuccess);
    drvtest::announceIocRunning();
    ASSERT_TRUE(acquire(ADImageContinuous));
    auto grows = [](const char *port) {
        int before = readInt(port, "ARRAY_COUNTER");
        return waitFor([&] { return readInt(port, "ARRAY_COUNTER") > before + 5; }, 30);
    };
    auto lastPool = [&] { return recorder.seen().back().pool; };
    ASSERT_TRUE(grows("REC"));
    EXPECT_EQ(lastPool(), d->pNDArrayPool);

    // To the pass-through plugin: its copies arrive.
    for (const char *p : {"REC", "STATS1"})
        ASSERT_EQ(writeString(p, "NDARRAY_PORT", "PT"), asynSuccess);
    ASSERT_TRUE(grows("REC"));
    ASSERT_TRUE(grows("STATS1"));
    EXPECT_EQ(lastPool(), through.pool());

    // To a port that is not there: one line, and nothing arrives.
    ConsoleCapture console;
    for (const char *p : {"REC", "STATS1"})
        ASSERT_EQ(writeString(p, "NDARRAY_PORT", "NOPE"), asynSuccess);
    EXPECT_EQ(console.count("cannot connect to array port \"NOPE\" address 0: no such port"), 2u)
        << console.text();
    ASSERT_TRUE(waitFor([] {
        return readInt("REC", "QUEUE_FREE") == 10 && readInt("STATS1", "QUEUE_FREE") == 10;
    }, 30));
    int rec = readInt("REC", "ARRAY_COUNTER"), stats = readInt("STATS1", "ARRAY_COUNTER");
    int recDropped = readInt("REC", "DROPPED_ARRAYS");
    sleepSeconds(0.3);  // some 30 frames go by
    EXPECT_EQ(readInt("REC", "ARRAY_COUNTER"), rec);
    EXPECT_EQ(readInt("STATS1", "ARRAY_COUNTER"), stats);
    EXPECT_EQ(readInt("REC", "DROPPED_ARRAYS"), recDropped) << "what never arrives is no drop";

    // And back to the camera.
    for (const char *p : {"REC", "STATS1"})
        ASSERT_EQ(writeString(p, "NDARRAY_PORT", kCamera), asynSuccess);
    ASSERT_TRUE(grows("REC"));
    ASSERT_TRUE(grows("STATS1"));
    EXPECT_EQ(lastPool(), d->pNDArrayPool);

    ASSERT_EQ(drvtest::writeInt(kCamera, "ACQUIRE", 0), asynSuccess);
    EXPECT_TRUE(waitFor([&] { return cameraInUse(d) == 0; }, 30)) << cameraInUse(d);
}

TEST(Chains, DisabledDuringAcquisitionAndEnabledAgain)
{
    gemloCamera *d = startCamera(32, 24, mono8, 0.01);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(NDStatsConfigure("STATS1", 10, 0, kCamera, 0, 0, 0, 0, 0, 1), asynSuccess);
    ASSERT_EQ(writeInt("STATS1", "ENABLE_CALLBACKS", 1), asynSuccess);
    drvtest::announceIocRunning();
    ASSERT_TRUE(acquire(ADImageContinuous));
    ASSERT_TRUE(waitFor([] { return readInt("STATS1", "ARRAY_COUNTER") > 5; }, 30));
    ASSERT_EQ(writeInt("STATS1", "ENABLE_CALLBACKS", 0), asynSuccess);
    ASSERT_TRUE(waitFor([] { return readInt("STATS1", "QUEUE_FREE") == 10; }, 30));
    // Drops before this (a queue of 10 at 100 frames a second on a loaded machine) are no
    // concern here; while disabled the frames it does not take are none.
    int stopped = readInt("STATS1", "ARRAY_COUNTER");
    int dropped = readInt("STATS1", "DROPPED_ARRAYS");
    int camera = drvtest::intOr(kCamera, "ARRAY_COUNTER");
    sleepSeconds(0.3);
    EXPECT_GT(drvtest::intOr(kCamera, "ARRAY_COUNTER"), camera) << "the camera went on";
    EXPECT_EQ(readInt("STATS1", "ARRAY_COUNTER"), stopped);
    EXPECT_EQ(readInt("STATS1", "DROPPED_ARRAYS"), dropped);
    ASSERT_EQ(writeInt("STATS1", "ENABLE_CALLBACKS", 1), asynSuccess);
    EXPECT_TRUE(waitFor([&] { return readInt("STATS1", "ARRAY_COUNTER") > stopped + 5; }, 30));
    ASSERT_EQ(drvtest::writeInt(kCamera, "ACQUIRE", 0), asynSuccess);
    EXPECT_TRUE(waitFor([&] { return cameraInUse(d) == 0; }, 30)) << cameraInUse(d);
}

TEST(Chains, ArraysPluginsHoldAtAStopGoBackToTheCamerasPoolWhenTheyAreDone)
{
    gemloCamera *d = startCamera(32, 24, mono8, 0.01);
    ASSERT_NE(d, nullptr);
    TestPlugin held("HELD", kCamera, 4);
    held.start();
    ASSERT_EQ(NDStatsConfigure("STATS1", 10, 0, kCamera, 0, 0, 0, 0, 0, 1), asynSuccess);
    for (const char *p : {"HELD", "STATS1"})
        ASSERT_EQ(writeInt(p, "ENABLE_CALLBACKS", 1), asynSuccess);
    OpenAtEnd opener{held};
    held.shut();
    drvtest::announceIocRunning();
    ASSERT_TRUE(acquire(ADImageContinuous));
    // The plugin's thread at the gate with its first array, then the queue full behind it and
    // the camera going on. A drop alone says too little: a thread that runs late finds the
    // queue full and dropping already, and takes its first array out of it only after the stop.
    ASSERT_TRUE(waitFor([&] { return held.inside() == 1; }, 30));
    ASSERT_TRUE(waitFor([] { return readInt("HELD", "QUEUE_FREE") == 0; }, 30));
    int full = readInt("HELD", "DROPPED_ARRAYS");
    ASSERT_TRUE(waitFor([&] { return readInt("HELD", "DROPPED_ARRAYS") > full + 3; }, 30));
    ASSERT_EQ(drvtest::writeInt(kCamera, "ACQUIRE", 0), asynSuccess);
    ASSERT_TRUE(waitFor([] { return readInt("STATS1", "QUEUE_FREE") == 10; }, 30));
    // One in work and four queued: the plugin's own references keep them out of the pool.
    EXPECT_TRUE(waitFor([&] { return cameraInUse(d) == 5; }, 30)) << cameraInUse(d);
    held.open();
    EXPECT_TRUE(waitFor([&] { return held.count() == 5u; }, 30))
        << held.count() << ": the queued ones are processed, not thrown away";
    EXPECT_TRUE(waitFor([&] { return cameraInUse(d) == 0; }, 30)) << cameraInUse(d);
    EXPECT_EQ(d->pNDArrayPool->getNumFree(), d->pNDArrayPool->getNumBuffers());
}

} // namespace
