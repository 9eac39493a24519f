/* Acquisition control and stream buffers on the in-process simulated camera: image modes, the
 * camera's acquisition mode, buffer sizes, a pool too small for the stream, and every array
 * going back to the pool.
 *
 * The in-process camera fills whatever buffers its stream holds, whether it was started or
 * not; only a stop of the driver (which ends the stream) ends its frames. Tests that need the
 * frames to end after a stop enlarge the sensor region first: buffers made at the old payload
 * then come back too small (bad frames) instead of being delivered.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driverTestSupport.h"
#include "epicsMessageQueue.h"

using namespace drvtest;
using Access = gemloCameraTestAccess;

namespace {

const char *kPort = "ACQ";

ArvDevice *deviceOf(gemloCamera *d)
{
    return Access::device(d);
}

std::string cameraString(gemloCamera *d, const char *feature)
{
    GError *err = nullptr;
    const char *v = arv_device_get_string_feature_value(deviceOf(d), feature, &err);
    std::string out = (err == nullptr && v != nullptr) ? v : "<read failed>";
    g_clear_error(&err);
    return out;
}

gint64 cameraInteger(gemloCamera *d, const char *feature)
{
    GError *err = nullptr;
    gint64 v = arv_device_get_integer_feature_value(deviceOf(d), feature, &err);
    if (err != nullptr) {
        g_clear_error(&err);
        return -999999;
    }
    return v;
}

void setCameraString(gemloCamera *d, const char *feature, const char *value)
{
    GError *err = nullptr;
    arv_device_set_string_feature_value(deviceOf(d), feature, value, &err);
    ASSERT_EQ(err, nullptr) << feature << " := " << value << ": " << err->message;
}

void setCameraInteger(gemloCamera *d, const char *feature, gint64 value)
{
    GError *err = nullptr;
    arv_device_set_integer_feature_value(deviceOf(d), feature, value, &err);
    ASSERT_EQ(err, nullptr) << feature << " := " << value << ": " << err->message;
}

void setFrameRate(gemloCamera *d, double rate)
{
    GError *err = nullptr;
    arv_device_set_float_feature_value(deviceOf(d), "AcquisitionFrameRate", rate, &err);
    ASSERT_EQ(err, nullptr) << err->message;
}

/* The simulated camera's acquisition command register: 1 after AcquisitionStart, 0 after
   AcquisitionStop. */
guint32 acquisitionRegister(gemloCamera *d)
{
    GError *err = nullptr;
    guint32 v = 0xdeadbeef;
    arv_device_read_register(deviceOf(d), ARV_FAKE_CAMERA_REGISTER_ACQUISITION, &v, &err);
    g_clear_error(&err);
    return v;
}

/* Underruns the driver's current stream has counted. */
guint64 streamUnderruns(gemloCamera *d)
{
    guint64 completed = 0, failures = 0, underruns = 0;
    d->lock();
    arv_stream_get_statistics(Access::stream(d), &completed, &failures, &underruns);
    d->unlock();
    return underruns;
}

int streamBuffersLocked(gemloCamera *d)
{
    d->lock();
    int n = streamBuffers(d);
    d->unlock();
    return n;
}

/* No array is lost or released twice: every array of the pool that is in use is a buffer of
   the current stream or waits in the frame queue. Checked under the lock; retried because a
   buffer is briefly in neither place while the stream fills it or hands it over. */
bool everyArrayInUseIsABuffer(gemloCamera *d, double timeout, std::string *detail)
{
    int inUse = -1, held = -1, queued = -1;
    bool ok = waitFor(
        [&] {
            d->lock();
            inUse = d->pNDArrayPool->getNumInUse();
            held = streamBuffers(d);
            queued = epicsMessageQueuePending(d->msgQId);
            d->unlock();
            return inUse == held + queued;
        },
        timeout);
    *detail = "in use " + std::to_string(inUse) + ", stream buffers " + std::to_string(held) +
              ", queued " + std::to_string(queued);
    return ok;
}

/* Waits until no array has arrived for quietSeconds; false when arrays kept coming. */
bool arraysStopComing(const ArrayCollector &arrays, double quietSeconds, double timeout)
{
    size_t last = arrays.count();
    auto lastChange = std::chrono::steady_clock::now();
    return waitFor(
        [&] {
            size_t now = arrays.count();
            auto t = std::chrono::steady_clock::now();
            if (now != last) {
                last = now;
                lastChange = t;
                return false;
            }
            return std::chrono::duration<double>(t - lastChange).count() >= quietSeconds;
        },
        timeout);
}

void enlargeRegion(gemloCamera *d)
{
    setCameraInteger(d, "Width", 1024);
    setCameraInteger(d, "Height", 1024);
}

gemloCamera *makeRunningDriver(const char *fixture = nullptr, int maxBuffers = 0,
                               size_t maxMemory = 0)
{
    gemloCamera *d = drvtest::createDriver(kPort, "Fake_1", fixture, maxBuffers, maxMemory);
    if (d == nullptr || d->connectionValid != 1)
        return nullptr;
    drvtest::announceIocRunning();
    return d;
}

/* ---- single and multiple-image acquisitions ---- */

struct FiniteModeCase {
    const char *name;
    const char *fixture;      /* GenICam file of the simulated camera, NULL: its own */
    int imageMode;
    int numImages;
    bool hasFrameCount;       /* the camera has "AcquisitionFrameCount" */
    const char *presetMode;   /* camera's mode before the start, so that the start must set it */
    const char *expectedMode; /* camera's "AcquisitionMode" after the start */
    int expectedArrays;
};

const FiniteModeCase finiteModeCases[] = {
    {"Single", nullptr, ADImageSingle, 100, false, "Continuous", "SingleFrame", 1},
    {"MultipleWithoutFrameCount", nullptr, ADImageMultiple, 5, false, "SingleFrame", "Continuous",
     5},
    {"MultipleWithFrameCount", "fake-features.xml", ADImageMultiple, 7, true, "Continuous",
     "MultiFrame", 7},
};

void PrintTo(const FiniteModeCase &c, std::ostream *os)
{
    *os << c.name;
}

class FiniteAcquisition : public ::testing::TestWithParam<FiniteModeCase> {};

TEST_P(FiniteAcquisition, EndsByItselfAfterItsImages)
{
    const FiniteModeCase &c = GetParam();
    gemloCamera *d = makeRunningDriver(c.fixture);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(arv_device_get_feature(deviceOf(d), "AcquisitionFrameCount") != nullptr,
              c.hasFrameCount)
        << "the fixture does not describe the camera this case needs";

    /* Frames far apart, so that no frame beyond the last wanted one is on its way when the
       acquisition completes. The camera's stream thread sleeps to the next multiple of the
       period it had when it fell asleep, so the first two frames could still come close
       together: wait until it has woken once since the change (without buffers, each wake-up
       counts an underrun). */
    const guint64 underrunsBefore = streamUnderruns(d);
    setFrameRate(d, 4.0);
    ASSERT_TRUE(waitFor([&] { return streamUnderruns(d) > underrunsBefore; }, 10.0));
    setCameraString(d, "AcquisitionMode", c.presetMode);
    if (c.hasFrameCount)
        setCameraInteger(d, "AcquisitionFrameCount", 1);

    /* Holding every array makes each replacement buffer a new array of the pool, so the pool
       counts the buffers made. */
    auto arrays = std::make_unique<ArrayCollector>(d, true);
    PublishedParams published(d);
    d->setTraceMask(ASYN_TRACE_ERROR | ASYN_TRACE_FLOW);
    ConsoleCapture console;
    ASSERT_EQ(writeInt(kPort, ADImageModeString, c.imageMode), asynSuccess);
    ASSERT_EQ(writeInt(kPort, ADNumImagesString, c.numImages), asynSuccess);
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess);

    ASSERT_TRUE(waitFor([&] { return intOr(kPort, ADAcquireString) == 0; }, 30.0))
        << "acquisition did not complete; arrays so far: " << arrays->count();
    /* Three frame periods more: an acquisition that went on would deliver again. */
    sleepSeconds(0.75);

    EXPECT_EQ(arrays->count(), static_cast<size_t>(c.expectedArrays));
    EXPECT_EQ(console.count("gemloCamera:run: acquisition completed\n"), 1u);
    EXPECT_EQ(intOr(kPort, ADNumImagesCounterString), c.expectedArrays);
    EXPECT_EQ(intOr(kPort, ADStatusString), ADStatusIdle);
    EXPECT_EQ(intOr(kPort, ADAcquireString), 0);
    /* What a record of them shows: the completion published both. */
    EXPECT_EQ(published.last(ADAcquireString), 0.0) << "Acquire_RBV still shows Acquiring";
    EXPECT_EQ(published.last(ADStatusString), ADStatusIdle);
    EXPECT_EQ(cameraString(d, "AcquisitionMode"), c.expectedMode);
    if (c.hasFrameCount) {
        EXPECT_EQ(cameraInteger(d, "AcquisitionFrameCount"), c.numImages);
    }

    /* 20 buffers at the start, one new buffer for every frame but the last. */
    EXPECT_EQ(d->pNDArrayPool->getNumBuffers(), GEMLO_NUM_BUFFERS + c.expectedArrays - 1);
    EXPECT_EQ(streamBuffersLocked(d), 0) << "the stream made at completion got buffers";

    /* Once the consumer lets go, every array is back in the pool. */
    arrays.reset();
    EXPECT_EQ(d->pNDArrayPool->getNumInUse(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, FiniteAcquisition, ::testing::ValuesIn(finiteModeCases),
                         [](const ::testing::TestParamInfo<FiniteModeCase> &i) {
                             return std::string(i.param.name);
                         });

/* Frames that wait in the queue when a single-image acquisition completes are not its images:
   they are neither counted nor passed on, none of them gives the stream a buffer, and their
   arrays go back to the pool. The IOC starts only once every buffer of the start has been
   filled and queued. */
TEST(SingleAcquisition, FramesQueuedBehindTheImageEndUnseen)
{
    gemloCamera *d = drvtest::createDriver(kPort);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    ArrayCollector arrays(d, true);
    d->setTraceMask(ASYN_TRACE_ERROR | ASYN_TRACE_FLOW);
    ConsoleCapture console;

    const int arrays0 = intOr(kPort, NDArrayCounterString);
    ASSERT_EQ(writeInt(kPort, ADImageModeString, ADImageSingle), asynSuccess);
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess);
    ASSERT_TRUE(
        waitFor([&] { return epicsMessageQueuePending(d->msgQId) == GEMLO_QUEUE_LENGTH; }, 15.0));

    drvtest::announceIocRunning();
    ASSERT_TRUE(waitFor([&] { return epicsMessageQueuePending(d->msgQId) == 0; }, 15.0));
    ASSERT_TRUE(arrays.waitForCount(1, 15.0));
    EXPECT_TRUE(arraysStopComing(arrays, 0.5, 15.0));

    EXPECT_EQ(arrays.count(), 1u);
    EXPECT_EQ(intOr(kPort, NDArrayCounterString), arrays0 + 1);
    EXPECT_EQ(intOr(kPort, ADNumImagesCounterString), 1);
    EXPECT_EQ(console.count("gemloCamera:run: acquisition completed\n"), 1u) << console.text();
    EXPECT_EQ(intOr(kPort, ADAcquireString), 0);
    EXPECT_EQ(intOr(kPort, ADStatusString), ADStatusIdle);
    EXPECT_EQ(d->pNDArrayPool->getNumBuffers(), GEMLO_NUM_BUFFERS) << "a buffer was made";
    EXPECT_EQ(streamBuffersLocked(d), 0);
    /* Only the array of the one image is still held (by the collector). */
    EXPECT_TRUE(waitFor([&] { return d->pNDArrayPool->getNumInUse() == 1; }, 10.0))
        << d->pNDArrayPool->getNumInUse();
}

/* Frames the driver refuses (here one byte short) are no images of the acquisition: a multiple
   acquisition of 3 still ends with 3 arrays, and the frames queued behind its last image are
   neither counted nor passed on. The refused frames wait in the queue before the camera's. */
TEST(MultipleAcquisition, RefusedFramesAreNotCountedAndSurplusFramesNotPassedOn)
{
    gemloCamera *d = drvtest::createDriver(kPort);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    ArrayCollector arrays(d);
    drvtest::FakeFrameSource source;
    source.setRegion(0, 0, 16, 8);
    const int refused = 2;
    for (int i = 0; i < refused; ++i) {
        ArvBuffer *b = source.newBuffer(d);
        ASSERT_NE(b, nullptr);
        source.fill(b, source.payload() - 1);
        ASSERT_EQ(epicsMessageQueueTrySend(d->msgQId, &b, sizeof b), 0);
    }

    const int arrays0 = intOr(kPort, NDArrayCounterString);
    ASSERT_EQ(writeInt(kPort, ADImageModeString, ADImageMultiple), asynSuccess);
    ASSERT_EQ(writeInt(kPort, ADNumImagesString, 3), asynSuccess);
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess);
    ASSERT_TRUE(
        waitFor([&] { return epicsMessageQueuePending(d->msgQId) == GEMLO_QUEUE_LENGTH; }, 15.0));

    drvtest::announceIocRunning();
    ASSERT_TRUE(waitFor([&] { return epicsMessageQueuePending(d->msgQId) == 0; }, 15.0));
    ASSERT_TRUE(waitFor([&] { return intOr(kPort, ADAcquireString) == 0; }, 15.0));
    EXPECT_TRUE(arraysStopComing(arrays, 0.5, 15.0));

    EXPECT_EQ(arrays.count(), 3u);
    EXPECT_EQ(intOr(kPort, ADNumImagesCounterString), 3);
    EXPECT_EQ(intOr(kPort, NDArrayCounterString), arrays0 + 3);
    EXPECT_EQ(intOr(kPort, ADStatusString), ADStatusIdle);
    /* Every array is back: the refused, the delivered and the surplus frames'. */
    EXPECT_TRUE(waitFor([&] { return d->pNDArrayPool->getNumInUse() == 0; }, 10.0))
        << d->pNDArrayPool->getNumInUse();
}

/* ---- continuous acquisition ---- */

TEST(ContinuousAcquisition, RunsUntilStoppedThenEnds)
{
    gemloCamera *d = makeRunningDriver();
    ASSERT_NE(d, nullptr);
    setCameraString(d, "AcquisitionMode", "SingleFrame");
    ArrayCollector arrays(d);

    ASSERT_EQ(writeInt(kPort, ADImageModeString, ADImageContinuous), asynSuccess);
    ASSERT_EQ(writeInt(kPort, ADNumImagesString, 3), asynSuccess);
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess);
    EXPECT_EQ(cameraString(d, "AcquisitionMode"), "Continuous");
    EXPECT_EQ(acquisitionRegister(d), 1u) << "camera not started";

    /* Well past ADNumImages and past twice the buffers given at the start: every processed
       buffer was replaced and nothing ended the acquisition. */
    ASSERT_TRUE(arrays.waitForCount(2 * GEMLO_NUM_BUFFERS + 5, 30.0)) << arrays.count();
    EXPECT_EQ(intOr(kPort, ADAcquireString), 1);
    EXPECT_EQ(intOr(kPort, ADStatusString), ADStatusAcquire);
    EXPECT_GE(intOr(kPort, ADNumImagesCounterString), 2 * GEMLO_NUM_BUFFERS + 5);

    enlargeRegion(d);
    size_t atStop = arrays.count();
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 0), asynSuccess);
    EXPECT_EQ(intOr(kPort, ADStatusString), ADStatusIdle);
    EXPECT_EQ(intOr(kPort, ADAcquireString), 0);
    EXPECT_EQ(acquisitionRegister(d), 0u) << "camera not stopped";

    /* Only frames already queued (at most the queue plus one being processed) follow. */
    EXPECT_TRUE(arraysStopComing(arrays, 0.5, 15.0)) << "arrays kept coming after the stop";
    EXPECT_LE(arrays.count(), atStop + GEMLO_QUEUE_LENGTH + 1);
}

/* A second Acquire 1 while acquiring changes nothing: no new buffers, the count goes on. */
TEST(ContinuousAcquisition, AcquireWhileAcquiringIsIgnored)
{
    gemloCamera *d = makeRunningDriver();
    ASSERT_NE(d, nullptr);
    ArrayCollector arrays(d);
    ASSERT_EQ(writeInt(kPort, ADImageModeString, ADImageContinuous), asynSuccess);
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess);
    ASSERT_TRUE(arrays.waitForCount(5, 30.0)) << arrays.count();

    for (int i = 0; i < 5; ++i) {
        const int counter = intOr(kPort, ADNumImagesCounterString);
        EXPECT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess);
        EXPECT_GE(intOr(kPort, ADNumImagesCounterString), counter) << "the count started again";
    }
    const size_t before = arrays.count();
    ASSERT_TRUE(arrays.waitForCount(before + 2 * GEMLO_NUM_BUFFERS, 30.0)) << arrays.count();
    EXPECT_EQ(intOr(kPort, ADAcquireString), 1);
    EXPECT_EQ(intOr(kPort, ADStatusString), ADStatusAcquire);
    /* The consumer keeps no array, so each replacement takes the one just released. */
    EXPECT_EQ(d->pNDArrayPool->getNumBuffers(), GEMLO_NUM_BUFFERS);
    EXPECT_LE(streamBuffersLocked(d), GEMLO_NUM_BUFFERS);
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 0), asynSuccess);
}

/* A camera without "AcquisitionMode" cannot be told its mode; the driver's thread counts the
   images all the same, so the start succeeds and the refusal goes to the trace. */
TEST(SingleAcquisition, CameraThatRefusesItsModeStartsAllTheSame)
{
    drvtest::DerivedGenicam derived("fake-base.xml", {{"AcquisitionMode", "AcqMd"}});
    ConsoleCapture cap;
    gemloCamera *d = makeRunningDriver();
    ASSERT_NE(d, nullptr) << cap.text();
    ArrayCollector arrays(d);

    ASSERT_EQ(writeInt(kPort, ADImageModeString, ADImageSingle), asynSuccess);
    cap.clear();
    EXPECT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess) << cap.text();
    EXPECT_TRUE(cap.contains("gemloCamera:start: [AcquisitionMode] Not found\n")) << cap.text();
    EXPECT_EQ(acquisitionRegister(d), 1u) << "camera not started";
    EXPECT_TRUE(arrays.waitForCount(1, 30.0));
    EXPECT_TRUE(waitFor([] { return intOr(kPort, ADStatusString) == ADStatusIdle; }, 30.0));
}

/* ---- buffers follow the payload ---- */

TEST(StreamBuffers, FollowAPayloadChangeBetweenAcquisitions)
{
    gemloCamera *d = makeRunningDriver();
    ASSERT_NE(d, nullptr);
    setFrameRate(d, 5.0);
    ArrayCollector arrays(d);
    ASSERT_EQ(writeInt(kPort, ADImageModeString, ADImageMultiple), asynSuccess);
    ASSERT_EQ(writeInt(kPort, ADNumImagesString, 3), asynSuccess);

    struct Region {
        int width, height;
    };
    const Region regions[] = {{512, 512}, {640, 480}, {256, 128}};
    for (const Region &r : regions) {
        SCOPED_TRACE(std::to_string(r.width) + "x" + std::to_string(r.height));
        /* The camera changes while the driver is idle; the driver is not told. */
        setCameraInteger(d, "Width", r.width);
        setCameraInteger(d, "Height", r.height);
        size_t before = arrays.count();
        ASSERT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess);
        ASSERT_TRUE(waitFor([&] { return intOr(kPort, ADAcquireString) == 0; }, 30.0));
        EXPECT_TRUE(arraysStopComing(arrays, 0.6, 15.0));

        const size_t expectedBytes = static_cast<size_t>(r.width) * r.height;
        EXPECT_EQ(static_cast<size_t>(Access::payload(d)), expectedBytes);
        std::vector<drvtest::ArraySnapshot> all = arrays.snapshots();
        ASSERT_EQ(all.size() - before, 3u);
        for (size_t i = before; i < all.size(); ++i) {
            EXPECT_EQ(all[i].dataSize, expectedBytes) << "array " << i;
            EXPECT_EQ(all[i].dims[0].size, static_cast<size_t>(r.width)) << "array " << i;
            EXPECT_EQ(all[i].dims[1].size, static_cast<size_t>(r.height)) << "array " << i;
        }
    }
}

/* ---- a pool too small for the stream's buffers ---- */

TEST(StreamBuffers, PoolWithRoomForFiveArraysRefusesTheStart)
{
    const size_t payload = 512 * 512; /* the simulated camera's default: 512 x 512 Mono8 */
    const size_t maxMemory = 5 * payload + payload / 2;
    /* The IOC does not run: the driver's thread leaves the frames of the five buffers alone. */
    ConsoleCapture config;
    gemloCamera *d = drvtest::createDriver(kPort, "Fake_1", nullptr, 0, maxMemory);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    /* said at once, in one line */
    EXPECT_EQ(config.count("gemloCamera: ACQ: maxMemory " + std::to_string(maxMemory) +
                           " bytes is less than the 20 stream buffers of 262144 bytes (5242880); "
                           "every Acquire will fail\n"),
              1u)
        << config.text();
    PublishedParams published(d);

    ConsoleCapture console;
    EXPECT_NE(writeInt(kPort, ADAcquireString, 1), asynSuccess);

    std::string text = console.text();
    size_t alloc = text.find("gemloCamera:allocBuffer: error allocating raw buffer\n");
    size_t start = text.find("gemloCamera:start: allocBuffer returned error\n");
    ASSERT_NE(alloc, std::string::npos) << text;
    ASSERT_NE(start, std::string::npos) << text;
    EXPECT_LT(alloc, start) << text;
    EXPECT_EQ(console.count("error allocating raw buffer"), 1u) << text;
    EXPECT_EQ(console.count("allocBuffer returned error"), 1u) << text;

    EXPECT_EQ(static_cast<size_t>(Access::payload(d)), payload);
    EXPECT_EQ(acquisitionRegister(d), 0u) << "camera started although buffers were missing";
    /* A refused start leaves the detector as it was, in the parameters and in what was
       published. */
    EXPECT_EQ(intOr(kPort, ADStatusString), ADStatusIdle);
    EXPECT_EQ(intOr(kPort, ADAcquireString), 0);
    EXPECT_EQ(published.last(ADStatusString, ADStatusIdle), ADStatusIdle);
    EXPECT_EQ(published.last(ADAcquireString, 0), 0.0);
    EXPECT_EQ(intOr(kPort, ADNumImagesCounterString), 0);

    /* The five buffers made stay with the stream (or, filled, wait in the queue). */
    EXPECT_EQ(d->pNDArrayPool->getNumBuffers(), 5);
    EXPECT_TRUE(waitFor(
        [&] {
            d->lock();
            int n = streamBuffers(d) + epicsMessageQueuePending(d->msgQId);
            d->unlock();
            return n == 5;
        },
        10.0));
}

/* ---- arrays back in the pool ---- */

TEST(StreamBuffers, ArraysReturnToThePoolAfterAStopOnceReleased)
{
    gemloCamera *d = makeRunningDriver();
    ASSERT_NE(d, nullptr);
    auto held = std::make_unique<ArrayCollector>(d, true);
    ASSERT_EQ(writeInt(kPort, ADImageModeString, ADImageContinuous), asynSuccess);
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess);
    ASSERT_TRUE(held->waitForCount(30, 30.0)) << held->count();

    enlargeRegion(d);
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 0), asynSuccess);
    ASSERT_TRUE(waitFor([&] { return epicsMessageQueuePending(d->msgQId) == 0; }, 15.0));
    ASSERT_TRUE(arraysStopComing(*held, 0.5, 15.0));

    /* The consumer still holds what it received: those arrays are not back yet. */
    const int kept = static_cast<int>(held->count());
    EXPECT_GE(d->pNDArrayPool->getNumInUse(), kept);

    held.reset();
    std::string detail;
    EXPECT_TRUE(everyArrayInUseIsABuffer(d, 10.0, &detail)) << detail;
    /* What the old stream held went with it: at most the frames still queued at the stop
       (each replaced by one buffer of the new stream) remain in use. */
    EXPECT_LE(d->pNDArrayPool->getNumInUse(), GEMLO_QUEUE_LENGTH + 1);
}

TEST(StreamBuffers, NoArrayIsLostOverTwoHundredStartStopCycles)
{
    /* Room for the 20 buffers of a start, the 20 of frames that may still be queued from the
       stop before and their replacements, and a little more: an array lost per cycle runs the
       pool dry within a few cycles and a start fails. */
    const int maxBuffers = 2 * GEMLO_NUM_BUFFERS + 8;
    gemloCamera *d = makeRunningDriver(nullptr, maxBuffers, 0);
    ASSERT_NE(d, nullptr);
    ArrayCollector arrays(d);
    ASSERT_EQ(writeInt(kPort, ADImageModeString, ADImageContinuous), asynSuccess);

    for (int cycle = 0; cycle < 200; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        size_t before = arrays.count();
        ASSERT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess);
        ASSERT_TRUE(arrays.waitForCount(before + 1, 10.0));
        ASSERT_EQ(writeInt(kPort, ADAcquireString, 0), asynSuccess);
        ASSERT_EQ(intOr(kPort, ADStatusString), ADStatusIdle);
    }

    EXPECT_LE(d->pNDArrayPool->getNumBuffers(), maxBuffers);
    std::string detail;
    EXPECT_TRUE(everyArrayInUseIsABuffer(d, 10.0, &detail)) << detail;
}

}  // namespace
