/* Frame processing: counters, remaining time, time stamps and unique id, failures, callbacks
 * and statistics, and the hand-over of the frame's own memory. */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <vector>

#include "driverTestSupport.h"

using namespace drvtest;
using TA = gemloCameraTestAccess;

namespace {

const char *PORT = "CAM1";
const ArvPixelFormat MONO14 = ARV_PIXEL_FORMAT_MONO_14;

using PortLock = DriverLock;

/* A driver on the simulated camera and a frame source of 16 x 8 samples of value 1. */
class Processing : public ::testing::Test {
protected:
    void SetUp() override
    {
        d = createDriver(PORT);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(TA::stream(d), nullptr);
        src.setRegion(0, 0, 16, 8);
        setFormat(ARV_PIXEL_FORMAT_MONO_8);
    }

    void setFormat(ArvPixelFormat fmt)
    {
        src.setPixelFormat(fmt);
        const bool wide = ((fmt >> 16) & 0xff) == 16;
        src.setPattern([wide](ArvBuffer *buffer, int width, int height) {
            size_t size = 0;
            void *p = const_cast<void *>(arv_buffer_get_data(buffer, &size));
            for (int i = 0; i < width * height; ++i) {
                if (wide)
                    static_cast<epicsUInt16 *>(p)[i] = 1;
                else
                    static_cast<epicsUInt8 *>(p)[i] = 1;
            }
        });
    }

    /* One frame through processBuffer under the lock, as the driver's thread does it; keep
       holds a reference to its array (lastArray) until the test ends. */
    asynStatus process(size_t receivedSize = 0, guint64 cameraTimeNs = 0, bool keep = false)
    {
        ArvBuffer *buffer = src.newBuffer(d);
        EXPECT_NE(buffer, nullptr);
        if (buffer == nullptr)
            return asynError;
        src.fill(buffer, receivedSize);
        if (cameraTimeNs != 0)
            arv_buffer_set_timestamp(buffer, cameraTimeNs);
        lastArray = static_cast<NDArray *>(const_cast<void *>(arv_buffer_get_user_data(buffer)));
        if (keep) {
            lastArray->reserve();
            kept.push_back(lastArray);
        }
        asynStatus status;
        {
            PortLock lock(d);
            status = TA::processBuffer(d, buffer);
        }
        g_object_unref(buffer);
        return status;
    }

    void TearDown() override
    {
        for (NDArray *a : kept)
            a->release();
    }

    void setInt(const char *param, int v)
    {
        PortLock lock(d);
        d->setIntegerParam(paramIndex(d, param), v);
    }
    void setFloat(const char *param, double v)
    {
        PortLock lock(d);
        d->setDoubleParam(paramIndex(d, param), v);
    }

    gemloCamera *d = nullptr;
    FakeFrameSource src;
    NDArray *lastArray = nullptr;
    std::vector<NDArray *> kept;
};

}  // namespace

/* The consumer gets the very block the frame was written into, with the port lock given up. */
TEST_F(Processing, ZeroCopyHandOverWithoutTheLock)
{
    d->setTraceMask(ASYN_TRACE_ERROR | ASYN_TRACE_FLOW);
    void *frameMemory = nullptr;
    bool lockFree = false;
    int refsDuringCallback = 0;
    int id = d->addArrayConsumer([&](NDArray *pArray) {
        refsDuringCallback = pArray->getReferenceCount();
        /* another thread can take the port lock while the callbacks run */
        auto other = std::async(std::launch::async, [this] {
            d->lock();
            d->unlock();
        });
        lockFree = other.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    });
    src.setPattern([&](ArvBuffer *buffer, int width, int height) {
        size_t size = 0;
        epicsUInt8 *p = static_cast<epicsUInt8 *>(const_cast<void *>(arv_buffer_get_data(buffer, &size)));
        frameMemory = p;
        for (int i = 0; i < width * height; ++i)
            p[i] = static_cast<epicsUInt8>(i * 7);
    });
    ArrayCollector arrays(d, true);
    ConsoleCapture cap;
    ASSERT_EQ(process(0, 0, true), asynSuccess);
    d->removeArrayConsumer(id);

    ASSERT_EQ(arrays.count(), 1u);
    ArraySnapshot s = arrays.last();
    EXPECT_EQ(s.pData, frameMemory);
    EXPECT_EQ(s.array, lastArray);
    EXPECT_EQ(lastArray->pData, frameMemory);
    EXPECT_TRUE(lockFree);
    EXPECT_EQ(refsDuringCallback, 2) << "the driver's (through the buffer) and this test's";
    /* the buffer is gone; the consumers' references keep the data */
    EXPECT_EQ(lastArray->getReferenceCount(), 2);
    const epicsUInt8 *p = static_cast<const epicsUInt8 *>(lastArray->pData);
    for (int i = 0; i < 16 * 8; ++i)
        ASSERT_EQ(p[i], static_cast<epicsUInt8>(i * 7)) << i;
    EXPECT_TRUE(cap.contains("gemloCamera:processBuffer: calling imageData callback\n"))
        << cap.text();
}

/* Failures: the message, asynError, no array callback, and the counters as they were: a
   refused frame is no image of the acquisition. */
TEST_F(Processing, UnknownPixelFormat)
{
    setFormat(MONO14);
    ArrayCollector arrays(d);
    const int arrays0 = intOr(PORT, NDArrayCounterString);
    const int images0 = intOr(PORT, ADNumImagesCounterString);
    ConsoleCapture cap;
    EXPECT_EQ(process(), asynError);
    EXPECT_EQ(arrays.count(), 0u);
    /* one line per refused frame: the lookup itself says nothing on the frame path */
    EXPECT_TRUE(cap.contains("gemloCamera:processBuffer: unknown pixel format 17825829\n"))
        << cap.text();
    EXPECT_EQ(cap.count("\n"), 1u) << cap.text();
    EXPECT_EQ(intOr(PORT, NDArrayCounterString), arrays0);
    EXPECT_EQ(intOr(PORT, ADNumImagesCounterString), images0);
}

/* A camera whose every frame is refused (packets larger than the link carries arrive cut short,
   hundreds a second): the first nine of a run on lines of their own, then one line with the
   count at the 10th, 1010th... refusal; a frame taken ends the run. */
TEST_F(Processing, RefusedFramesAreReportedThrottled)
{
    setFormat(ARV_PIXEL_FORMAT_MONO_12);
    ConsoleCapture cap;
    for (int i = 0; i < 1010; ++i)
        ASSERT_EQ(process(255), asynError);
    const std::string line = "gemloCamera:processBuffer: w: 16, h: 8, size: 255, expected_size: 256";
    EXPECT_EQ(cap.count(line), 11u) << cap.text().substr(0, 2000);
    EXPECT_EQ(cap.count(line + "\n"), 9u);
    EXPECT_EQ(cap.count(line + ", 10 msgs suppressed.\n"), 1u) << cap.text().substr(0, 2000);
    EXPECT_EQ(cap.count(line + ", 1000 msgs suppressed.\n"), 1u) << cap.text().substr(0, 2000);

    EXPECT_EQ(process(), asynSuccess);
    /* every one of them a failure all the same, published with the next frame taken */
    EXPECT_EQ(floatOr(PORT, GemloFailuresString), 1010.0);
    cap.clear();
    EXPECT_EQ(process(255), asynError);
    EXPECT_EQ(cap.count(line + "\n"), 1u) << cap.text();
}

TEST_F(Processing, OneByteShort)
{
    setFormat(ARV_PIXEL_FORMAT_MONO_12);
    ASSERT_EQ(src.payload(), 256u);
    ArrayCollector arrays(d);
    const int arrays0 = intOr(PORT, NDArrayCounterString);
    const int images0 = intOr(PORT, ADNumImagesCounterString);
    ConsoleCapture cap;
    EXPECT_EQ(process(255, 0, true), asynError);
    NDArray *a = lastArray;
    EXPECT_EQ(arrays.count(), 0u);
    EXPECT_TRUE(cap.contains("gemloCamera:processBuffer: w: 16, h: 8, size: 255, "
                             "expected_size: 256\n"))
        << cap.text();
    EXPECT_EQ(intOr(PORT, NDArrayCounterString), arrays0);
    EXPECT_EQ(intOr(PORT, ADNumImagesCounterString), images0);
    /* shifted before the size was checked; the sample cut in half is left alone */
    const epicsUInt16 *p = static_cast<const epicsUInt16 *>(a->pData);
    EXPECT_EQ(p[0], 16);
    EXPECT_EQ(p[126], 16);
    EXPECT_EQ(p[127], 1);
}

TEST_F(Processing, BufferWithoutArray)
{
    ArrayCollector arrays(d);
    const int arrays0 = intOr(PORT, NDArrayCounterString);
    std::vector<epicsUInt8> memory(src.payload());
    ArvBuffer *buffer = arv_buffer_new_full(memory.size(), memory.data(), nullptr, nullptr);
    src.fill(buffer);
    ConsoleCapture cap;
    {
        PortLock lock(d);
        EXPECT_EQ(TA::processBuffer(d, buffer), asynError);
    }
    g_object_unref(buffer);
    EXPECT_TRUE(cap.contains("gemloCamera:processBuffer: where did this buffer come from?\n"))
        << cap.text();
    EXPECT_EQ(arrays.count(), 0u);
    EXPECT_EQ(intOr(PORT, NDArrayCounterString), arrays0);
}

/* Callbacks off: no array, but statistics and parameter callbacks all the same. */
TEST_F(Processing, CallbacksOff)
{
    setInt(NDArrayCallbacksString, 0);
    setFloat(GemloCompletedString, -1.0);
    setFloat(GemloFailuresString, -1.0);
    setFloat(GemloUnderrunsString, -1.0);
    /* not a GigE stream: no packet counts to publish */
    setInt(GemloResentPktsString, -3);
    setInt(GemloMissingPktsString, -4);
    {
        PortLock lock(d);
        d->callParamCallbacks();
    }
    const int counterIndex = paramIndex(d, NDArrayCounterString);
    std::vector<int> published;
    int listener = d->addParamListener([&](const asynParamUpdate &u) { published.push_back(u.index); });
    ArrayCollector arrays(d);

    /* The in-process camera's stream thread counts an underrun for every frame period it has
       no buffer, so the count published lies between the stream's counts around the call. */
    guint64 completed = 0, failures = 0, underrunsBefore = 0, underrunsAfter = 0;
    arv_stream_get_statistics(TA::stream(d), &completed, &failures, &underrunsBefore);
    EXPECT_EQ(process(), asynSuccess);
    arv_stream_get_statistics(TA::stream(d), &completed, &failures, &underrunsAfter);
    d->removeParamListener(listener);
    EXPECT_EQ(arrays.count(), 0u);
    EXPECT_EQ(floatOr(PORT, GemloCompletedString), 0.0);
    EXPECT_EQ(floatOr(PORT, GemloFailuresString), 0.0);
    EXPECT_GE(floatOr(PORT, GemloUnderrunsString), static_cast<double>(underrunsBefore));
    EXPECT_LE(floatOr(PORT, GemloUnderrunsString), static_cast<double>(underrunsAfter));
    EXPECT_EQ(intOr(PORT, GemloResentPktsString), -3);
    EXPECT_EQ(intOr(PORT, GemloMissingPktsString), -4);
    EXPECT_NE(std::find(published.begin(), published.end(), counterIndex), published.end());
    EXPECT_EQ(intOr(PORT, NDBitsPerElementString), 8);
}

/* No stream (a stop that could not make one): the statistics stay as they are. */
TEST_F(Processing, NoStream)
{
    setFloat(GemloCompletedString, -1.0);
    ArvStream *saved = TA::stream(d);
    TA::stream(d) = nullptr;
    ArrayCollector arrays(d);
    EXPECT_EQ(process(), asynSuccess);
    TA::stream(d) = saved;
    EXPECT_EQ(arrays.count(), 1u);
    EXPECT_EQ(floatOr(PORT, GemloCompletedString), -1.0);
}

/* The unique id is the array counter of the frame, in arrival order, whatever the port's time
   stamp; the port's time stamp and the camera's are the frame's own. */
static epicsTimeStamp fixedStamp;
static void fixedStampSource(void *, epicsTimeStamp *ts)
{
    *ts = fixedStamp;
}

TEST_F(Processing, UniqueIdIsTheArrayCounter)
{
    fixedStamp.secPastEpoch = 1000000000u;
    fixedStamp.nsec = 5;
    d->registerTimeStampSource(nullptr, fixedStampSource);
    setInt(NDArrayCounterString, 41);
    ArrayCollector arrays(d);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(process(0, 1500000000ull), asynSuccess);
    /* a client starting the count again */
    setInt(NDArrayCounterString, 0);
    ASSERT_EQ(process(0, 1500000000ull), asynSuccess);

    std::vector<ArraySnapshot> seen = arrays.snapshots();
    ASSERT_EQ(seen.size(), 4u);
    const int ids[] = {42, 43, 44, 1};
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].uniqueId, ids[i]);
        EXPECT_EQ(seen[i].epicsTS.secPastEpoch, fixedStamp.secPastEpoch);
        EXPECT_EQ(seen[i].epicsTS.nsec, fixedStamp.nsec);
        EXPECT_DOUBLE_EQ(seen[i].timeStamp, 1.5);
    }
    EXPECT_EQ(intOr(PORT, NDArrayCounterString), 1);
}

/* A frame without a camera time stamp takes the time the buffer was received. */
TEST_F(Processing, FrameWithoutCameraTimeStampTakesSystemTime)
{
    ArrayCollector arrays(d);
    for (guint64 camera : {0ull, 2500000000ull}) {
        SCOPED_TRACE(camera);
        ArvBuffer *buffer = src.newBuffer(d);
        ASSERT_NE(buffer, nullptr);
        src.fill(buffer);
        arv_buffer_set_timestamp(buffer, camera);
        arv_buffer_set_system_timestamp(buffer, 1700000000123456789ull);
        {
            PortLock lock(d);
            EXPECT_EQ(TA::processBuffer(d, buffer), asynSuccess);
        }
        g_object_unref(buffer);
        EXPECT_DOUBLE_EQ(arrays.last().timeStamp, camera ? 2.5 : 1700000000.123456789);
    }
}

/* Multiple mode counts down the remaining time; continuous mode leaves it alone. */
TEST_F(Processing, RemainingTimeInMultipleMode)
{
    setInt(ADImageModeString, ADImageMultiple);
    setInt(ADNumImagesString, 10);
    setFloat(ADAcquirePeriodString, 0.5);
    setInt(ADNumImagesCounterString, 0);
    const int arrays0 = intOr(PORT, NDArrayCounterString);

    ASSERT_EQ(process(), asynSuccess);
    EXPECT_EQ(intOr(PORT, ADNumImagesCounterString), 1);
    EXPECT_EQ(intOr(PORT, NDArrayCounterString), arrays0 + 1);
    EXPECT_DOUBLE_EQ(floatOr(PORT, ADTimeRemainingString), 4.5);
    for (int i = 2; i <= 10; ++i)
        ASSERT_EQ(process(), asynSuccess);
    EXPECT_EQ(intOr(PORT, ADNumImagesCounterString), 10);
    EXPECT_DOUBLE_EQ(floatOr(PORT, ADTimeRemainingString), 0.0);
}

TEST_F(Processing, RemainingTimeUntouchedInContinuousMode)
{
    setInt(ADImageModeString, ADImageContinuous);
    setInt(ADNumImagesString, 10);
    setFloat(ADAcquirePeriodString, 0.5);
    setFloat(ADTimeRemainingString, 7.25);
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(process(), asynSuccess);
    EXPECT_DOUBLE_EQ(floatOr(PORT, ADTimeRemainingString), 7.25);
    EXPECT_EQ(intOr(PORT, ADNumImagesCounterString), 3);
}

/* The in-place shift on lengths around its vector width and from unaligned starts: every
   sample of the range shifted once, bits shifted out lost, nothing beyond the range touched. */
TEST(ShiftSamplesLeft, EveryLengthAndOffset)
{
    const size_t guard = 16;
    for (size_t offset : {0u, 1u, 3u}) {
        for (size_t count : {0u, 1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 1031u}) {
            for (int shift : {0, 1, 4, 6, 8, 15}) {
                std::vector<epicsUInt16> samples(offset + count + guard);
                for (size_t i = 0; i < samples.size(); ++i)
                    samples[i] = static_cast<epicsUInt16>(i * 40503u + 0x8001u);
                const std::vector<epicsUInt16> original = samples;
                gemloShiftSamplesLeft(samples.data() + offset, count, shift);
                for (size_t i = 0; i < samples.size(); ++i) {
                    bool inRange = i >= offset && i < offset + count;
                    epicsUInt16 want = inRange ? static_cast<epicsUInt16>(original[i] << shift)
                                               : original[i];
                    ASSERT_EQ(samples[i], want) << "offset " << offset << ", count " << count
                                                << ", shift " << shift << ", sample " << i;
                }
            }
        }
    }
}
