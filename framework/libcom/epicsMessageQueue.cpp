// Bounded queue of fixed-size messages.
//
// Senders must never wait: the driver sends from a camera stream's thread. The ring is a bounded
// multi-producer multi-consumer queue with one sequence number per cell (D. Vyukov's design), so
// a send is a compare-and-swap on the tail, a copy into the cell and a release store; the bytes
// live in the ring itself, nothing is allocated per message. A counting semaphore, posted after
// each completed send (sem_post never blocks), lets receivers sleep with a timeout.
#include "epicsMessageQueue.h"

#include <errno.h>
#include <sched.h>
#include <semaphore.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <cstdint>
#include <new>

struct epicsMessageQueueOSD {
    // One cell per slot; its sequence number says whose turn it is:
    //   seq == 2 * pos                 free for the sender that claims position pos
    //   seq == 2 * pos + 1             holds the message of position pos for the receiver
    //   seq == 2 * (pos + capacity)    free again for the sender one lap later
    // Doubling keeps "full" and "free" apart even for a queue of capacity 1.
    struct alignas(64) Cell {
        std::atomic<size_t> seq;
        unsigned int size;
    };

    unsigned int capacity;
    unsigned int maxSize;
    Cell *cells;
    unsigned char *bytes;          // capacity * maxSize, cell i's bytes at i * maxSize
    alignas(64) std::atomic<size_t> tail{0};   // next position to send into
    alignas(64) std::atomic<size_t> head{0};   // next position to receive from
    sem_t ready;                   // completed sends not yet claimed by a receiver
};

namespace {

bool tryPush(epicsMessageQueueOSD *q, const void *message, unsigned int size)
{
    size_t pos = q->tail.load(std::memory_order_relaxed);
    epicsMessageQueueOSD::Cell *cell;
    for (;;) {
        cell = &q->cells[pos % q->capacity];
        size_t seq = cell->seq.load(std::memory_order_acquire);
        intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(2 * pos);
        if (diff == 0) {
            if (q->tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                break;
        } else if (diff < 0) {
            return false;   // the receiver has not yet emptied this cell: full
        } else {
            pos = q->tail.load(std::memory_order_relaxed);
        }
    }
    if (size)
        memcpy(q->bytes + static_cast<size_t>(pos % q->capacity) * q->maxSize, message, size);
    cell->size = size;
    cell->seq.store(2 * pos + 1, std::memory_order_release);
    return true;
}

// Called only by a receiver that holds a semaphore token, so a message is owed to it. With
// several senders the cell at the head may still be being filled by a sender that claimed it
// before the one whose post we consumed; that sender never fails after claiming, so yielding
// until it finishes terminates.
int popOwed(epicsMessageQueueOSD *q, void *message, unsigned int size)
{
    size_t pos = q->head.load(std::memory_order_relaxed);
    epicsMessageQueueOSD::Cell *cell;
    for (;;) {
        cell = &q->cells[pos % q->capacity];
        size_t seq = cell->seq.load(std::memory_order_acquire);
        intptr_t diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(2 * pos + 1);
        if (diff == 0) {
            if (q->head.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed))
                break;
        } else if (diff < 0) {
            sched_yield();
            pos = q->head.load(std::memory_order_relaxed);
        } else {
            pos = q->head.load(std::memory_order_relaxed);
        }
    }
    unsigned int got = cell->size;
    // A message larger than the caller's buffer is dropped, as the platform allows; callers
    // pass a buffer of the queue's message size.
    bool fits = got <= size;
    if (fits && got)
        memcpy(message, q->bytes + static_cast<size_t>(pos % q->capacity) * q->maxSize, got);
    cell->seq.store(2 * (pos + q->capacity), std::memory_order_release);
    return fits ? static_cast<int>(got) : -1;
}

int semWaitFor(sem_t *sem, double timeout)
{
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    if (timeout > 365.0 * 86400.0)
        timeout = 365.0 * 86400.0;
    time_t whole = static_cast<time_t>(timeout);
    long frac = static_cast<long>((timeout - static_cast<double>(whole)) * 1e9);
    deadline.tv_sec += whole;
    deadline.tv_nsec += frac;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    int status;
    while ((status = sem_clockwait(sem, CLOCK_MONOTONIC, &deadline)) != 0 && errno == EINTR) {
    }
    return status;
}

} // namespace

extern "C" epicsMessageQueueId epicsMessageQueueCreate(unsigned int capacity,
                                                       unsigned int maximumMessageSize)
{
    if (capacity == 0 || maximumMessageSize == 0)
        return nullptr;
    epicsMessageQueueOSD *q = new (std::nothrow) epicsMessageQueueOSD;
    if (!q)
        return nullptr;
    q->capacity = capacity;
    q->maxSize = maximumMessageSize;
    q->cells = new (std::nothrow) epicsMessageQueueOSD::Cell[capacity];
    q->bytes = new (std::nothrow)
        unsigned char[static_cast<size_t>(capacity) * static_cast<size_t>(maximumMessageSize)];
    if (!q->cells || !q->bytes || sem_init(&q->ready, 0, 0) != 0) {
        delete[] q->cells;
        delete[] q->bytes;
        delete q;
        return nullptr;
    }
    for (unsigned int i = 0; i < capacity; i++) {
        q->cells[i].seq.store(2 * static_cast<size_t>(i), std::memory_order_relaxed);
        q->cells[i].size = 0;
    }
    return q;
}

extern "C" void epicsMessageQueueDestroy(epicsMessageQueueId id)
{
    if (!id)
        return;
    sem_destroy(&id->ready);
    delete[] id->cells;
    delete[] id->bytes;
    delete id;
}

extern "C" int epicsMessageQueueTrySend(epicsMessageQueueId id, void *message,
                                        unsigned int messageSize)
{
    if (!id || messageSize > id->maxSize || (messageSize && !message))
        return -1;
    if (!tryPush(id, message, messageSize))
        return -1;
    sem_post(&id->ready);
    return 0;
}

extern "C" int epicsMessageQueueReceiveWithTimeout(epicsMessageQueueId id, void *message,
                                                   unsigned int size, double timeout)
{
    if (!id)
        return -1;
    int status = timeout > 0.0 ? semWaitFor(&id->ready, timeout) : sem_trywait(&id->ready);
    if (status != 0)
        return -1;
    return popOwed(id, message, size);
}

extern "C" int epicsMessageQueueReceive(epicsMessageQueueId id, void *message, unsigned int size)
{
    if (!id)
        return -1;
    while (sem_wait(&id->ready) != 0) {
        if (errno != EINTR)
            return -1;
    }
    return popOwed(id, message, size);
}

extern "C" int epicsMessageQueueTryReceive(epicsMessageQueueId id, void *message,
                                           unsigned int size)
{
    return epicsMessageQueueReceiveWithTimeout(id, message, size, 0.0);
}

extern "C" int epicsMessageQueuePending(epicsMessageQueueId id)
{
    if (!id)
        return 0;
    int value = 0;
    sem_getvalue(&id->ready, &value);
    return value < 0 ? 0 : value;
}
