// The frame queue's contract: exact capacity, sizes kept, timeouts, and nothing lost or doubled
// when several threads send at once.
#include "epicsMessageQueue.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Destroys the queue through epicsMessageQueueDestroy when a test ends, including the early return
// of a failed ASSERT. A unique_ptr skips its deleter on null, so a refused create never reaches
// the destroy call.
struct QueueDeleter {
    void operator()(epicsMessageQueueOSD *q) const { epicsMessageQueueDestroy(q); }
};
using Queue = std::unique_ptr<epicsMessageQueueOSD, QueueDeleter>;

TEST(MessageQueue, CreateRefusesEmptyShapes)
{
    // A zero capacity and a zero message size each give a null pointer instead of a queue.
    EXPECT_EQ(epicsMessageQueueCreate(0, 8), nullptr);
    EXPECT_EQ(epicsMessageQueueCreate(20, 0), nullptr);
    Queue q(epicsMessageQueueCreate(20, 8));
    EXPECT_NE(q, nullptr);
}

// Capacity is exact even when it is not a power of two, and full is reported without waiting.
TEST(MessageQueue, FullAtCapacityAndFifo)
{
    // 1 is the smallest shape, and 3 and 20 are not powers of two: a ring rounded up to 4 or 32
    // cells would accept the extra send below and fail here.
    for (unsigned capacity : {1u, 3u, 20u}) {
        SCOPED_TRACE(capacity);
        Queue q(epicsMessageQueueCreate(capacity, sizeof(int)));
        ASSERT_NE(q, nullptr);
        for (int i = 0; i < static_cast<int>(capacity); i++)
            ASSERT_EQ(epicsMessageQueueTrySend(q.get(), &i, sizeof i), 0) << i;
        int extra = -1;
        EXPECT_NE(epicsMessageQueueTrySend(q.get(), &extra, sizeof extra), 0);
        // The refused send must leave the count alone, so it still equals the capacity.
        EXPECT_EQ(epicsMessageQueuePending(q.get()), static_cast<int>(capacity));

        for (int i = 0; i < static_cast<int>(capacity); i++) {
            int got = -1;
            ASSERT_EQ(epicsMessageQueueReceiveWithTimeout(q.get(), &got, sizeof got, 1.0),
                      static_cast<int>(sizeof got));
            EXPECT_EQ(got, i);
        }
        EXPECT_EQ(epicsMessageQueuePending(q.get()), 0);
        // Freed cells take messages again.
        EXPECT_EQ(epicsMessageQueueTrySend(q.get(), &extra, sizeof extra), 0);
    }
}

// Many laps around a ring whose size does not divide the position counter evenly.
TEST(MessageQueue, ManyLapsKeepOrder)
{
    Queue q(epicsMessageQueueCreate(3, sizeof(unsigned)));
    unsigned next = 0, expected = 0;
    for (int lap = 0; lap < 1000; lap++) {
        // Bursts of 1, 2 and 3 never exceed the capacity and each lap drains what it sent, so no
        // send may find the queue full. The 1000 laps carry 333 * 6 + 1 = 1999 messages.
        int burst = 1 + lap % 3;
        for (int i = 0; i < burst; i++, next++)
            ASSERT_EQ(epicsMessageQueueTrySend(q.get(), &next, sizeof next), 0);
        for (int i = 0; i < burst; i++, expected++) {
            unsigned got = ~0u;
            ASSERT_EQ(epicsMessageQueueTryReceive(q.get(), &got, sizeof got),
                      static_cast<int>(sizeof got));
            ASSERT_EQ(got, expected);
        }
    }
}

TEST(MessageQueue, MessageSizesAreKept)
{
    Queue q(epicsMessageQueueCreate(8, 16));
    // The terminating NUL makes this array 17 bytes long, so even the oversized send below names
    // memory that exists.
    const char text[] = "0123456789abcdef";
    // An empty message counts as a message: it takes a place in the queue and is received as size
    // 0, which differs from the -1 of a failed receive.
    for (unsigned size : {0u, 1u, 8u, 16u})
        ASSERT_EQ(epicsMessageQueueTrySend(q.get(), const_cast<char *>(text), size), 0) << size;
    // Four places are still free, so only the size can cause this refusal, and the pending count
    // stays at 4.
    EXPECT_NE(epicsMessageQueueTrySend(q.get(), const_cast<char *>(text), 17), 0)
        << "larger than the queue's message size";
    EXPECT_EQ(epicsMessageQueuePending(q.get()), 4);

    for (unsigned size : {0u, 1u, 8u, 16u}) {
        char buf[16];
        // '#' does not occur in the text, so a byte written past a short message shows up. The
        // 16-byte message fills the buffer and leaves no byte to look at.
        memset(buf, '#', sizeof buf);
        ASSERT_EQ(epicsMessageQueueReceiveWithTimeout(q.get(), buf, sizeof buf, 1.0),
                  static_cast<int>(size));
        EXPECT_EQ(memcmp(buf, text, size), 0);
        if (size < sizeof buf) {
            EXPECT_EQ(buf[size], '#') << "nothing written past the message";
        }
    }
}

TEST(MessageQueue, SmallBufferDropsTheMessage)
{
    Queue q(epicsMessageQueueCreate(4, 8));
    long long big = 0x1122334455667788LL;
    int small = 7;
    ASSERT_EQ(epicsMessageQueueTrySend(q.get(), &big, sizeof big), 0);
    ASSERT_EQ(epicsMessageQueueTrySend(q.get(), &small, sizeof small), 0);
    int buf = 0;
    // The 8-byte message does not fit the 4-byte buffer, so the receive fails and also removes it.
    // The next receive proves the removal by returning the 7 behind it; a message left in place
    // would fail again.
    EXPECT_EQ(epicsMessageQueueReceiveWithTimeout(q.get(), &buf, sizeof buf, 1.0), -1);
    EXPECT_EQ(epicsMessageQueueReceiveWithTimeout(q.get(), &buf, sizeof buf, 1.0),
              static_cast<int>(sizeof buf));
    EXPECT_EQ(buf, 7);
}

TEST(MessageQueue, ReceiveTimesOutEmpty)
{
    Queue q(epicsMessageQueueCreate(2, 8));
    char buf[8];
    // Positive, zero and negative timeouts and the try variant all report an empty queue as -1,
    // and none of them may disturb the pending count.
    EXPECT_EQ(epicsMessageQueueReceiveWithTimeout(q.get(), buf, sizeof buf, 0.05), -1);
    EXPECT_EQ(epicsMessageQueueReceiveWithTimeout(q.get(), buf, sizeof buf, 0.0), -1);
    EXPECT_EQ(epicsMessageQueueReceiveWithTimeout(q.get(), buf, sizeof buf, -1.0), -1);
    EXPECT_EQ(epicsMessageQueueTryReceive(q.get(), buf, sizeof buf), -1);
    EXPECT_EQ(epicsMessageQueuePending(q.get()), 0);
}

// A receiver asleep in a long wait is woken by a send from another thread.
TEST(MessageQueue, SleepingReceiverIsWoken)
{
    Queue q(epicsMessageQueueCreate(2, sizeof(void *)));
    std::atomic<int> result{0};
    void *got = nullptr;
    // The thread writes result and got by reference, so both must outlive it; got is a plain
    // variable and is read only after join.
    std::thread receiver([&] {
        result = epicsMessageQueueReceiveWithTimeout(q.get(), &got, sizeof got, 60.0);
    });
    // The address serves only as a non-null value to recognise and is never followed.
    void *sent = &result;
    EXPECT_EQ(epicsMessageQueueTrySend(q.get(), &sent, sizeof sent), 0);
    receiver.join();
    EXPECT_EQ(result.load(), static_cast<int>(sizeof(void *)));
    EXPECT_EQ(got, sent);

    // The same exchange with the receive that has no timeout: a lost wake-up would hang the join
    // instead of returning -1.
    std::thread blocking([&] { result = epicsMessageQueueReceive(q.get(), &got, sizeof got); });
    // A different pointer from the first round, so a value left over in got cannot pass.
    void *second = &got;
    EXPECT_EQ(epicsMessageQueueTrySend(q.get(), &second, sizeof second), 0);
    blocking.join();
    EXPECT_EQ(got, second);
}

// Several senders race on a small queue (so it is often full) against one receiver: every message
// arrives exactly once, each sender's in the order sent.
TEST(MessageQueue, ProducersAndConsumerLoseNothing)
{
    constexpr int producers = 4;
    constexpr int perProducer = 20000;
    struct Msg {
        int producer;
        int seq;
    };
    Queue q(epicsMessageQueueCreate(20, sizeof(Msg)));
    // Tells the senders to stop when the receiver leaves its loop early. Without it they would
    // retry forever on a full queue and the joins below would hang.
    std::atomic<bool> giveUp{false};

    std::vector<std::thread> threads;
    for (int p = 0; p < producers; p++) {
        threads.emplace_back([&, p] {
            for (int s = 0; s < perProducer && !giveUp; s++) {
                Msg m{p, s};
                // A full queue refuses at once, so the same message is offered again after a
                // yield; s advances only once it is accepted.
                while (epicsMessageQueueTrySend(q.get(), &m, sizeof m) != 0) {
                    if (giveUp)
                        return;
                    sched_yield();
                }
            }
        });
    }

    std::vector<int> nextSeq(producers, 0);
    int received = 0;
    bool inOrder = true;
    while (received < producers * perProducer) {
        Msg m{-1, -1};
        int n = epicsMessageQueueReceiveWithTimeout(q.get(), &m, sizeof m, 30.0);
        if (n != static_cast<int>(sizeof m)) {
            // A fatal assertion would return past the joins, and destroying a joinable std::thread
            // terminates the process, so the failure is recorded and the loop left.
            ADD_FAILURE() << "receive returned " << n << " after " << received << " messages";
            break;
        }
        // The range tests come first because producer is used as an index. The last test catches
        // loss, doubling and reordering together: after seq 4 only 5 is accepted, not 4 again and
        // not 6.
        if (m.producer < 0 || m.producer >= producers || m.seq != nextSeq[m.producer]) {
            inOrder = false;
            break;
        }
        nextSeq[m.producer]++;
        received++;
    }
    giveUp = true;
    for (std::thread &t : threads)
        t.join();

    EXPECT_TRUE(inOrder);
    EXPECT_EQ(received, producers * perProducer);
    char spare[sizeof(Msg)];
    // The senders have been joined, so nothing can still arrive and an empty queue shows that no
    // message was doubled.
    EXPECT_EQ(epicsMessageQueueTryReceive(q.get(), spare, sizeof spare), -1) << "nothing extra";
    EXPECT_EQ(epicsMessageQueuePending(q.get()), 0);
}

} // namespace
