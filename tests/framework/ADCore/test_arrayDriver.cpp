// Array drivers: generic-pointer callbacks, array consumers and arrays crossing threads.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "asynTestSupport.h"
#include "epicsMessageQueue.h"
#include "epicsThread.h"

namespace {

TEST(GenericPointer, ListenersOfTheReasonRunOnTheCallingThread)
{
    asynPortDriver port("GP", 1, 0, 0, 0, 1, 0, 0);
    std::vector<std::pair<int, void *>> calls;
    std::thread::id caller;
    port.addGenericPointerListener(3, [&](void *p) {
        calls.push_back({3, p});
        caller = std::this_thread::get_id();
    });
    port.addGenericPointerListener(4, [&](void *p) { calls.push_back({4, p}); });
    int thing = 0;
    std::thread t([&] { port.doCallbacksGenericPointer(&thing, 3, 0); });
    t.join();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, 3);
    EXPECT_EQ(calls[0].second, &thing);
    EXPECT_NE(caller, std::this_thread::get_id());
    EXPECT_EQ(port.doCallbacksGenericPointer(&thing, 5, 0), asynSuccess);
    EXPECT_EQ(calls.size(), 1u);
}

TEST(GenericPointer, AListenerOfOneAddressHearsThatAddressOnly)
{
    asynPortDriver port("GPADDR", 2, 0, 0, 0, 1, 0, 0);
    std::vector<int> any, one;
    int thing = 0;
    port.addGenericPointerListener(3, [&](void *) { any.push_back(1); });
    port.addGenericPointerListener(3, 1, [&](void *) { one.push_back(1); });
    port.doCallbacksGenericPointer(&thing, 3, 0);
    EXPECT_EQ(any.size(), 1u);
    EXPECT_EQ(one.size(), 0u);
    port.doCallbacksGenericPointer(&thing, 3, 1);
    EXPECT_EQ(any.size(), 2u);
    EXPECT_EQ(one.size(), 1u);
}

TEST(GenericPointer, FramePathAllocatesNothing)
{
    // What a driver does per frame: counters, time stamp, attributes, array callbacks and
    // parameter callbacks, on an array reused from the pool.
    TestDetector d("GPA");
    int gain = 2;
    d.pAttributeList->add("Gain", "Gain", NDAttrInt32, &gain);
    int seen = 0, published = 0;
    d.addArrayConsumer([&](NDArray *) { ++seen; });
    d.addArrayConsumer([&](NDArray *) { ++seen; });
    d.addGenericPointerListener(d.NDArrayData + 1, [&](void *) { ++seen; });
    d.addParamListener([&](const asynParamUpdate &) { ++published; });
    size_t dims[2] = {64, 64};
    auto frame = [&](int k) {
        NDArray *a = d.pNDArrayPool->alloc(2, dims, NDUInt8, 4096, nullptr);
        if (!a) return false;
        d.lock();
        d.setIntegerParam(d.NDArrayCounter, k);
        d.setDoubleParam(d.ADTimeRemaining, 0.5 * k);
        d.updateTimeStamp(&a->epicsTS);
        d.getAttributes(a->pAttributeList);
        int bayer = 0, color = 0;
        a->pAttributeList->add("BayerPattern", "Bayer Pattern", NDAttrInt32, &bayer);
        a->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &color);
        d.unlock();
        d.doCallbacksGenericPointer(a, d.NDArrayData, 0);
        d.lock();
        d.callParamCallbacks();
        d.unlock();
        a->release();
        return true;
    };
    ASSERT_TRUE(frame(0));  // warm up: the pool makes its array, the lists their storage
    const long before = allocationsOnThisThread();
    for (int k = 1; k <= 100; ++k) ASSERT_TRUE(frame(k));
    EXPECT_EQ(allocationsOnThisThread(), before);
    EXPECT_EQ(seen, 2 * 101);
    EXPECT_GE(published, 200);
    EXPECT_EQ(d.pNDArrayPool->getNumBuffers(), 1);
}

TEST(GenericPointer, ListenerMayRemoveItselfDuringTheCall)
{
    asynPortDriver port("GP", 1, 0, 0, 0, 1, 0, 0);
    int onceCalls = 0, afterCalls = 0, addedCalls = 0;
    int onceId = -1;
    onceId = port.addGenericPointerListener(1, [&](void *) {
        ++onceCalls;
        port.removeGenericPointerListener(onceId);
        // Adding from inside a call must not disturb the round either.
        port.addGenericPointerListener(1, [&](void *) { ++addedCalls; });
    });
    port.addGenericPointerListener(1, [&](void *) { ++afterCalls; });
    port.doCallbacksGenericPointer(nullptr, 1, 0);
    EXPECT_EQ(onceCalls, 1);
    EXPECT_EQ(afterCalls, 1);
    EXPECT_EQ(addedCalls, 0) << "a listener added during a round joins the next one";
    port.doCallbacksGenericPointer(nullptr, 1, 0);
    EXPECT_EQ(onceCalls, 1);
    EXPECT_EQ(afterCalls, 2);
    EXPECT_EQ(addedCalls, 1);
}

TEST(GenericPointer, ListenersComeAndGoFromAnotherThreadWhileCallsRun)
{
    asynPortDriver port("GP", 1, 0, 0, 0, 1, 0, 0);
    std::atomic<int> steady{0};
    std::atomic<int> lateCalls{0};
    port.addGenericPointerListener(0, [&](void *) { ++steady; });
    const int churn = 500;
    std::atomic<bool> churnDone{false};
    // Set while the churner asks for the listeners' lock. The lock is not fair, and a producer
    // that takes it again at once can starve the churner on a loaded machine, so between calls
    // the producer steps aside until the churner has had its turn.
    std::atomic<bool> churnerWaits{false};
    int made = 0;

    // Calls keep running for as long as listeners come and go.
    std::thread producer([&] {
        while (!churnDone.load() && made < 10000000) {
            port.doCallbacksGenericPointer(nullptr, 0, 0);
            ++made;
            do
                std::this_thread::yield();
            while (churnerWaits.load());
        }
    });
    std::thread churner([&] {
        for (int k = 0; k < churn; ++k) {
            auto removed = std::make_shared<std::atomic<bool>>(false);
            churnerWaits = true;
            int id = port.addGenericPointerListener(0, [&, removed](void *) {
                if (removed->load()) ++lateCalls;
                // Linger, so that a removal that does not wait for a running call shows. (A
                // sleep, not yields: on a busy machine each yield can give a whole time slice
                // away, which made the test take minutes.)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                if (removed->load()) ++lateCalls;
            });
            churnerWaits = false;
            std::this_thread::yield();
            churnerWaits = true;
            port.removeGenericPointerListener(id);
            churnerWaits = false;
            // After removal returns, the listener is never called again.
            removed->store(true);
        }
        churnDone = true;
    });
    churner.join();
    producer.join();
    EXPECT_EQ(steady.load(), made);
    EXPECT_EQ(lateCalls.load(), 0);
}

TEST(ArrayConsumers, ReserveKeepsAnArrayPastTheDriversRelease)
{
    TestDetector d("AC", 4, 0);
    std::vector<NDArray *> kept;
    int id = d.addArrayConsumer([&](NDArray *a) {
        a->reserve();
        kept.push_back(a);
    });
    size_t dims[2] = {16, 16};
    NDArray *a = d.pNDArrayPool->alloc(2, dims, NDUInt8, 256, nullptr);
    ASSERT_NE(a, nullptr);
    memset(a->pData, 0x5a, 256);
    d.doCallbacksGenericPointer(a, d.NDArrayData, 0);
    a->release();  // the driver is done with it
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(a->getReferenceCount(), 1);
    EXPECT_EQ(d.pNDArrayPool->getNumInUse(), 1);
    EXPECT_EQ(d.pNDArrayPool->getNumFree(), 0);

    // The pool must not hand a held array out again.
    NDArray *b = d.pNDArrayPool->alloc(2, dims, NDUInt8, 256, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(b, a);
    memset(b->pData, 0x11, 256);
    const unsigned char *bytes = static_cast<const unsigned char *>(a->pData);
    for (int k = 0; k < 256; ++k) ASSERT_EQ(bytes[k], 0x5a) << k;
    b->release();

    d.removeArrayConsumer(id);
    d.doCallbacksGenericPointer(a, d.NDArrayData, 0);
    EXPECT_EQ(kept.size(), 1u);
    kept[0]->release();
    EXPECT_EQ(d.pNDArrayPool->getNumFree(), 2);
    EXPECT_EQ(d.pNDArrayPool->getNumInUse(), 0);
}

TEST(ArrayConsumers, GetAttributesCopiesThePortsAttributes)
{
    TestDetector d("AT");
    int gain = 3;
    d.pAttributeList->add("Gain", "Camera gain", NDAttrInt32, &gain);
    NDArray *a = d.pNDArrayPool->alloc(0, nullptr, NDUInt8, 8, nullptr);
    ASSERT_NE(a, nullptr);
    int bayer = 0;
    a->pAttributeList->add("BayerPattern", "Bayer Pattern", NDAttrInt32, &bayer);
    EXPECT_EQ(d.getAttributes(a->pAttributeList), asynSuccess);
    EXPECT_EQ(a->pAttributeList->count(), 2);
    epicsInt32 v = 0;
    ASSERT_NE(a->pAttributeList->find("Gain"), nullptr);
    a->pAttributeList->find("Gain")->getValue(NDAttrInt32, &v);
    EXPECT_EQ(v, 3);
    EXPECT_EQ(d.pAttributeList->count(), 1);
    EXPECT_EQ(d.getAttributes(nullptr), asynError);
    a->release();
}

struct Handoff {
    NDArray *array;
    uint64_t tag;
};

TEST(ArrayConsumers, ArraysReleasedOnAnotherThreadReturnToThePool)
{
    const int maxBuffers = 6;
    TestDetector d("XT", maxBuffers, 0);
    epicsMessageQueueId queue = epicsMessageQueueCreate(64, sizeof(Handoff));
    ASSERT_NE(queue, nullptr);
    std::atomic<uint64_t> currentTag{0};
    std::atomic<int> mismatches{0}, consumed{0};

    // The consumer keeps each array and hands it to a worker thread that releases it later.
    d.addArrayConsumer([&](NDArray *a) {
        if (a->reserve() != 0) {
            ++mismatches;
            return;
        }
        Handoff h{a, currentTag.load()};
        if (epicsMessageQueueTrySend(queue, &h, sizeof(h)) != 0) a->release();
    });
    std::thread worker([&] {
        for (;;) {
            Handoff h{};
            int n = epicsMessageQueueReceiveWithTimeout(queue, &h, sizeof(h), 10.0);
            if (n != static_cast<int>(sizeof(h)) || !h.array) return;  // end marker or timeout
            uint64_t seen;
            memcpy(&seen, h.array->pData, sizeof(seen));
            if (seen != h.tag) ++mismatches;  // the array was handed out while still held
            h.array->release();
            ++consumed;
        }
    });

    const int frames = 2000;
    int produced = 0;
    for (int k = 0; k < frames; ++k) {
        NDArray *a = nullptr;
        // The worker frees arrays soon; wait generously rather than fail on scheduling.
        size_t dims[1] = {4096};
        for (int tries = 0; tries < 20000 && !a; ++tries) {
            a = d.pNDArrayPool->alloc(1, dims, NDUInt8, 4096, nullptr);
            if (!a) epicsThreadSleep(0.001);
        }
        ASSERT_NE(a, nullptr) << "no array came back to the pool at frame " << k;
        EXPECT_EQ(a->getReferenceCount(), 1);
        uint64_t tag = static_cast<uint64_t>(k) + 1;
        memcpy(a->pData, &tag, sizeof(tag));
        currentTag = tag;
        d.doCallbacksGenericPointer(a, d.NDArrayData, 0);
        a->release();
        ++produced;
    }
    Handoff end{nullptr, 0};
    for (int tries = 0; tries < 20000 && epicsMessageQueueTrySend(queue, &end, sizeof(end)) != 0;
         ++tries)
        epicsThreadSleep(0.001);
    worker.join();
    epicsMessageQueueDestroy(queue);

    EXPECT_EQ(produced, frames);
    EXPECT_EQ(mismatches.load(), 0);
    EXPECT_LE(d.pNDArrayPool->getNumBuffers(), maxBuffers);
    EXPECT_EQ(d.pNDArrayPool->getNumInUse(), 0);
    EXPECT_EQ(d.pNDArrayPool->getNumFree(), d.pNDArrayPool->getNumBuffers());
    EXPECT_GT(consumed.load(), 0);
}

} // namespace
