/* A GigE Vision camera that dies: the simulator is killed during continuous acquisition, while
 * the IOC is idle and polling features, and while writes are waiting on it. The driver notices
 * the lost control, says so once, ends the acquisition and shows "Disconnected" without being
 * asked, refuses later writes with ADStatus "Disconnected", never crashes or hangs,
 * and after the camera is started again a "GEMLO_RESET" write brings back acquisition and
 * polling, with every array of the dead camera's stream back in the pool.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "GvCamera.h"
#include "driverTestSupport.h"
#include "reliabilitySupport.h"

using drvtest::ArrayCollector;
using drvtest::ConsoleCapture;
using drvtest::PublishedParams;
using drvtest::floatOr;
using drvtest::intOr;
using drvtest::waitFor;
using drvtest::writeFloat;
using drvtest::writeInt;

namespace {

const char *kPort = "FAULT";

/* A writer or a poll tick stuck on the dead camera would hold the port lock. */
const double kNoHang = 60.0;

class CameraFault : public ::testing::Test {
protected:
    void SetUp() override
    {
        GEMLO_SKIP_WITHOUT_GV();
        glibLog_ = &reltest::GLibLog::install();
        ASSERT_NO_FATAL_FAILURE(gige_.open(kPort));
        d_ = gige_.driver();
        camera_ = &gige_.camera();
    }

    /* Kills the camera and waits for the driver to see control lost. */
    void killCamera()
    {
        camera_->kill();
        EXPECT_TRUE(waitFor([&] { return d_->connectionValid.load() == 0; }, 30.0))
            << "the driver never noticed that the camera died";
    }

    /* Writes that need the camera fail and mark the detector disconnected, without hanging. */
    void expectWritesRefused(const char *when)
    {
        SCOPED_TRACE(when);
        asynStatus acquire = asynSuccess, bin = asynSuccess, exposure = asynSuccess;
        reltest::finishesWithin(kNoHang, "writes to a dead camera", [&] {
            acquire = writeInt(kPort, ADAcquireString, 1);
            bin = writeInt(kPort, ADBinXString, 2);
            exposure = writeFloat(kPort, ADAcquireTimeString, 0.01);
        });
        EXPECT_EQ(acquire, asynError);
        EXPECT_EQ(bin, asynError);
        EXPECT_EQ(exposure, asynError);
        EXPECT_EQ(intOr(kPort, ADStatusString), ADStatusDisconnected);
    }

    /* Starts the camera again and reconnects through the port. */
    void restartAndReset()
    {
        camera_->restart();
        asynStatus reset = asynError;
        reltest::finishesWithin(kNoHang, "GEMLO_RESET", [&] {
            reset = writeInt(kPort, GemloResetString, 1);
        });
        ASSERT_EQ(reset, asynSuccess);
        ASSERT_EQ(d_->connectionValid.load(), 1);
        EXPECT_EQ(intOr(kPort, ADStatusString), ADStatusIdle);
        EXPECT_EQ(intOr(kPort, ADAcquireString), 0);
    }

    void TearDown() override
    {
        if (glibLog_ != nullptr) {
            std::vector<std::string> problems = glibLog_->problems();
            EXPECT_TRUE(problems.empty()) << problems.size() << " GLib warnings, the first: "
                                          << problems.front();
        }
    }

    reltest::GLibLog *glibLog_ = nullptr;
    drvtest::GigEDriver gige_;
    gemlo_test::GvCamera *camera_ = nullptr;
    gemloCamera *d_ = nullptr;
};

TEST_F(CameraFault, KilledDuringContinuousAcquisition)
{
    drvtest::announceIocRunning();
    ASSERT_EQ(writeInt(kPort, GemloGetFeaturesString, 1), asynSuccess);
    const int width = intOr(kPort, ADSizeXString), height = intOr(kPort, ADSizeYString);
    ArrayCollector arrays(d_);
    ASSERT_EQ(writeInt(kPort, ADImageModeString, ADImageContinuous), asynSuccess);
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess);
    ASSERT_TRUE(arrays.waitForCount(10, 30.0)) << "arrays: " << arrays.count();

    ConsoleCapture console;
    PublishedParams published(d_);
    const auto killedAt = std::chrono::steady_clock::now();
    killCamera();
    const double noticed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count();
    /* The driver's thread, not the device's handler, tells: one line, the detector
       disconnected and the acquisition ended, published with no write asking for it. */
    const std::string lost = "gemloCamera: FAULT: lost control of camera '" + camera_->name() +
                             "'; acquisition ended, reset to connect again\n";
    EXPECT_TRUE(console.waitFor(lost, 30.0)) << console.text();
    std::cout << "[figures] camera killed during acquisition: control lost (Aravis) after "
              << noticed << " s, reported by the driver after "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - killedAt).count()
              << " s" << std::endl;
    EXPECT_TRUE(published.waitForLast(ADStatusString,
                                      [](double v) { return v == ADStatusDisconnected; }, 30.0));
    EXPECT_TRUE(published.waitForLast(ADAcquireString, [](double v) { return v == 0; }, 30.0));
    for (const char *p : {ADStatusString, ADAcquireString}) {
        std::vector<PublishedParams::Update> u = published.updates(p);
        ASSERT_FALSE(u.empty()) << p;
        EXPECT_EQ(u.back().thread, "gemloPoll") << p;
    }
    /* The dead camera's stream went, and with it the buffers it held. */
    EXPECT_TRUE(waitFor([&] { return d_->pNDArrayPool->getNumInUse() == 0; }, 10.0))
        << "arrays still in use: " << d_->pNDArrayPool->getNumInUse();
    const size_t firstStream = arrays.count();
    expectWritesRefused("after the camera died");
    EXPECT_EQ(console.count(lost), 1u) << console.text();
    EXPECT_EQ(published.last(ADAcquireString), 0.0) << "a refused start showed Acquiring";

    restartAndReset();
    /* The dead camera's stream went with the reset, and with it every buffer it held. */
    EXPECT_TRUE(waitFor([&] { return d_->pNDArrayPool->getNumInUse() == 0; }, 10.0))
        << "arrays of the first stream still in use: " << d_->pNDArrayPool->getNumInUse();

    ASSERT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess);
    EXPECT_TRUE(arrays.waitForCount(firstStream + 10, 30.0))
        << "no acquisition after the reset; arrays: " << arrays.count();
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 0), asynSuccess);
    for (const drvtest::ArraySnapshot &a : arrays.snapshots()) {
        EXPECT_EQ(a.dims[0].size, static_cast<size_t>(width));
        EXPECT_EQ(a.dims[1].size, static_cast<size_t>(height));
        EXPECT_EQ(a.dataSize, static_cast<size_t>(width) * static_cast<size_t>(height));
    }
    /* Single mode: frames still queued at the stop are beyond its one image and end unseen
       instead of giving the stream new buffers, so nothing stays in use. */
    ASSERT_EQ(writeInt(kPort, ADImageModeString, ADImageSingle), asynSuccess);
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 0), asynSuccess);
    EXPECT_TRUE(waitFor([&] { return d_->pNDArrayPool->getNumInUse() == 0; }, 10.0))
        << "arrays still in use: " << d_->pNDArrayPool->getNumInUse();
    std::cout << "[figures] killed during acquisition: " << firstStream
              << " arrays before, " << arrays.count() - firstStream << " after the reset, "
              << d_->pNDArrayPool->getNumBuffers() << " arrays ever made" << std::endl;
}

TEST_F(CameraFault, KilledWhileIdleAndPollingFeatures)
{
    /* Bound as the database binds it; the polling keeps it equal to the camera's width. */
    asynInt32Client width(kPort, 0, "ARVI_Width");
    ASSERT_EQ(width.connectStatus(), asynSuccess);
    drvtest::announceIocRunning();
    ASSERT_EQ(writeInt(kPort, GemloGetFeaturesString, 1), asynSuccess);
    /* Let a few poll cycles run against the live camera. */
    std::this_thread::sleep_for(std::chrono::seconds(1));

    ConsoleCapture console;
    killCamera();
    /* Said once while idle too. */
    EXPECT_TRUE(console.waitFor("lost control of camera", 30.0)) << console.text();
    EXPECT_TRUE(waitFor([&] { return intOr(kPort, ADStatusString) == ADStatusDisconnected; },
                        30.0));
    /* The driver's thread is not stuck in a poll tick: the port lock comes free. */
    reltest::finishesWithin(kNoHang, "taking the port lock after the camera died", [&] {
        d_->lock();
        d_->unlock();
    });
    expectWritesRefused("while idle");
    EXPECT_EQ(console.count("lost control of camera"), 1u) << console.text();

    restartAndReset();
    /* Polling works again: a width written through the port shows in the feature parameter. */
    ASSERT_EQ(writeInt(kPort, ADSizeXString, 256), asynSuccess);
    epicsInt32 polled = 0;
    EXPECT_TRUE(waitFor([&] { return width.read(&polled) == asynSuccess && polled == 256; }, 30.0))
        << "ARVI_Width reads " << polled;
}

TEST_F(CameraFault, KilledWhileWritesWaitOnIt)
{
    drvtest::announceIocRunning();
    /* A client writes the gain again and again; each write goes to the camera and is read
       back. Between two writes it pauses briefly: Aravis notices a dead camera on its heartbeat
       thread, which needs the device's lock that every write takes, and a writer that takes it
       again at once can keep that thread from it indefinitely. */
    std::atomic<bool> stopWriting{false};
    std::atomic<int> succeeded{0}, failed{0}, failedAfterKill{0};
    std::atomic<bool> killed{false};
    std::thread writer([&] {
        for (int i = 0; !stopWriting.load(); ++i) {
            asynStatus s = writeFloat(kPort, ADGainString, (i % 2) ? 2.0 : 1.0);
            if (s == asynSuccess) {
                ++succeeded;
            } else {
                ++failed;
                if (killed.load())
                    ++failedAfterKill;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const bool wrote = waitFor([&] { return succeeded.load() >= 20; }, 30.0);
    killed = true;
    camera_->kill();
    const bool noticed = waitFor([&] { return d_->connectionValid.load() == 0; }, 30.0);
    /* Let the writer meet the disconnected driver, then stop it; it must come back. */
    const bool refused = waitFor([&] { return failedAfterKill.load() >= 3; }, kNoHang);
    stopWriting = true;
    reltest::finishesWithin(kNoHang, "the writer", [&] { writer.join(); });
    ASSERT_TRUE(wrote) << "succeeded: " << succeeded.load();
    EXPECT_TRUE(noticed) << "the driver never noticed that the camera died";
    EXPECT_TRUE(refused) << "writes after the kill: " << failedAfterKill.load() << " failed";
    EXPECT_EQ(failed.load(), failedAfterKill.load()) << "writes failed while the camera lived";
    expectWritesRefused("after the writer stopped");
    std::cout << "[figures] writes waiting on a dying camera: " << succeeded.load()
              << " succeeded, " << failedAfterKill.load() << " refused after the kill"
              << std::endl;

    restartAndReset();
    ASSERT_EQ(writeFloat(kPort, ADGainString, 3.0), asynSuccess);
    EXPECT_EQ(floatOr(kPort, ADGainString), 3.0);
}

}  // namespace
