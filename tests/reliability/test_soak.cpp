/* Soak: the start/stop and reset loops that weeks of operation amount to. After a warm-up the
 * process's threads, sockets and memory stay where they were, and once acquisition has ended
 * every array is back in the pool. The long loops run on the in-process camera, where a reset
 * is quick; the GigE loop is where the sockets are.
 */
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "GvCamera.h"
#include "driverTestSupport.h"
#include "reliabilitySupport.h"

using drvtest::ArrayCollector;
using drvtest::intOr;
using drvtest::waitFor;
using drvtest::writeFloat;
using drvtest::writeInt;

namespace {

const char *kPort = "SOAK";

/* Memory a loop may gain after its warm-up: the allocator's own slack and the pool's free list
   settling. A leaked array (a 256 KiB frame) per cycle passes it within a few dozen cycles. */
const long long kMemorySlack = GEMLO_UNDER_SANITIZER ? 4ll << 20 : 8ll << 20;
/* GLib starts a worker thread or two on first need; none should come per cycle. */
const int kThreadSlack = 2;

struct Resources {
    int threads, sockets;
    long long memory;
    static Resources now() { return {reltest::threadCount(), reltest::socketCount(), reltest::memoryBytes()}; }
};

void expectFlat(const Resources &before, const Resources &after, const std::string &what)
{
    std::cout << "[figures] " << what << ": threads " << before.threads << " -> " << after.threads
              << ", sockets " << before.sockets << " -> " << after.sockets << ", memory "
              << before.memory / 1024 << " -> " << after.memory / 1024 << " KiB" << std::endl;
    EXPECT_LE(after.threads, before.threads + kThreadSlack) << what;
    EXPECT_EQ(after.sockets, before.sockets) << what;
    EXPECT_LE(after.memory, before.memory + kMemorySlack) << what;
}

/* Ends acquisition so that nothing stays in use: in single mode a frame still queued at the
   stop ends the acquisition again instead of giving the new stream a buffer. */
void endAcquisition(gemloCamera *d, const char *port)
{
    ASSERT_EQ(writeInt(port, ADImageModeString, ADImageSingle), asynSuccess);
    ASSERT_EQ(writeInt(port, ADAcquireString, 0), asynSuccess);
    EXPECT_TRUE(waitFor([&] { return d->pNDArrayPool->getNumInUse() == 0; }, 20.0))
        << "arrays still in use: " << d->pNDArrayPool->getNumInUse();
    ASSERT_EQ(writeInt(port, ADImageModeString, ADImageContinuous), asynSuccess);
}

/* One start/stop: starts, waits for a frame, stops. */
void cycle(const char *port, const ArrayCollector &arrays)
{
    const size_t before = arrays.count();
    ASSERT_EQ(writeInt(port, ADAcquireString, 1), asynSuccess);
    ASSERT_TRUE(arrays.waitForCount(before + 1, 20.0)) << "no frame";
    ASSERT_EQ(writeInt(port, ADAcquireString, 0), asynSuccess);
    ASSERT_EQ(intOr(port, ADStatusString), ADStatusIdle);
}

gemloCamera *fastFakeDriver()
{
    gemloCamera *d = drvtest::createDriver(kPort, "Fake_1");
    if (d == nullptr || d->connectionValid.load() != 1)
        return nullptr;
    /* Bound as the database binds it, so polling and resets carry a dynamic parameter too. */
    asynInt32Client width(kPort, 0, "ARVI_Width");
    if (width.connectStatus() != asynSuccess)
        return nullptr;
    drvtest::announceIocRunning();
    writeInt(kPort, GemloGetFeaturesString, 1);
    /* 200 frames/s, so that a cycle waits milliseconds for its frame. */
    writeFloat(kPort, ADAcquirePeriodString, 0.005);
    writeInt(kPort, ADImageModeString, ADImageContinuous);
    return d;
}

TEST(Soak, FiveHundredStartStopCycles)
{
    gemloCamera *d = fastFakeDriver();
    ASSERT_NE(d, nullptr);
    ArrayCollector arrays(d);
    const int total = 500, warmUp = 25;

    for (int i = 0; i < warmUp; ++i) {
        SCOPED_TRACE("warm-up cycle " + std::to_string(i));
        cycle(kPort, arrays);
        if (HasFatalFailure())
            return;
    }
    endAcquisition(d, kPort);
    const Resources before = Resources::now();
    const int arraysMade = d->pNDArrayPool->getNumBuffers();

    for (int i = warmUp; i < total; ++i) {
        SCOPED_TRACE("cycle " + std::to_string(i));
        cycle(kPort, arrays);
        if (HasFatalFailure())
            return;
    }
    endAcquisition(d, kPort);
    expectFlat(before, Resources::now(), std::to_string(total) + " start/stop cycles");
    /* Arrays are reused, not made anew: a reference lost per cycle would make one each time. */
    EXPECT_LE(d->pNDArrayPool->getNumBuffers(), arraysMade + GEMLO_NUM_BUFFERS)
        << "arrays made: " << arraysMade << " after the warm-up";
    std::cout << "[figures] " << total << " start/stop cycles: " << arrays.count()
              << " arrays delivered, " << d->pNDArrayPool->getNumBuffers()
              << " arrays ever made, 0 in use at the end" << std::endl;
}

TEST(Soak, HundredResetsHalfOfThemDuringAcquisition)
{
    gemloCamera *d = fastFakeDriver();
    ASSERT_NE(d, nullptr);
    ArrayCollector arrays(d);
    const int total = 100, warmUp = 10;
    Resources before{};
    int arraysMade = 0;

    for (int i = 0; i < total; ++i) {
        SCOPED_TRACE("reset " + std::to_string(i));
        if (i == warmUp) {
            endAcquisition(d, kPort);
            before = Resources::now();
            arraysMade = d->pNDArrayPool->getNumBuffers();
        }
        if (i % 2 == 1) {
            const size_t seen = arrays.count();
            ASSERT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess);
            ASSERT_TRUE(arrays.waitForCount(seen + 1, 20.0)) << "no frame before the reset";
        }
        ASSERT_EQ(writeInt(kPort, GemloResetString, 1), asynSuccess);
        ASSERT_EQ(d->connectionValid.load(), 1);
        ASSERT_EQ(intOr(kPort, ADAcquireString), 0);
    }
    /* Acquisition still works after the last reset. */
    cycle(kPort, arrays);
    endAcquisition(d, kPort);
    expectFlat(before, Resources::now(), std::to_string(total) + " resets");
    EXPECT_LE(d->pNDArrayPool->getNumBuffers(), arraysMade + 2 * GEMLO_NUM_BUFFERS)
        << "arrays made: " << arraysMade << " after the warm-up";
    std::cout << "[figures] " << total << " resets: " << arrays.count() << " arrays delivered, "
              << d->pNDArrayPool->getNumBuffers() << " arrays ever made, 0 in use at the end"
              << std::endl;
}

/* The sockets are the GigE camera's: its control channel and its stream, made anew by every
   reset and every stop. */
TEST(Soak, GigEResetsAndStartStopCyclesKeepTheSocketsFlat)
{
    GEMLO_SKIP_WITHOUT_GV();
    drvtest::GigEDriver gige;
    ASSERT_NO_FATAL_FAILURE(gige.open(kPort));
    gemloCamera *d = gige.driver();
    drvtest::announceIocRunning();
    ASSERT_EQ(writeInt(kPort, GemloGetFeaturesString, 1), asynSuccess);
    ArrayCollector arrays(d);
    const int total = 20, warmUp = 3;
    Resources before{};

    for (int i = 0; i < total; ++i) {
        SCOPED_TRACE("round " + std::to_string(i));
        if (i == warmUp) {
            endAcquisition(d, kPort);
            before = Resources::now();
        }
        cycle(kPort, arrays);
        cycle(kPort, arrays);
        ASSERT_EQ(writeInt(kPort, GemloResetString, 1), asynSuccess);
        ASSERT_EQ(d->connectionValid.load(), 1);
    }
    endAcquisition(d, kPort);
    expectFlat(before, Resources::now(),
               "GigE: " + std::to_string(total) + " resets and " + std::to_string(2 * total) +
                   " start/stop cycles");
}

}  // namespace
