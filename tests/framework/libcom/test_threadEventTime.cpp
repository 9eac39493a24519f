// Threads, events and time stamps as the driver's thread and frame time stamps use them.
#include "epicsEvent.h"
#include "epicsStdio.h"
#include "epicsThread.h"
#include "epicsTime.h"
#include "ConsoleCapture.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

// Records what the new thread sees of itself, then waits to be let go.
class Probe : public epicsThreadRunable {
public:
    // Runs in the new thread. The plain fields need no lock: they are written before started or
    // finished is signalled, and the test reads them after waiting for finished.
    void run() override
    {
        selfName = epicsThreadGetNameSelf();
        char kernelName[32] = {};
        pthread_getname_np(pthread_self(), kernelName, sizeof kernelName);
        osName = kernelName;
        pthread_attr_t attr;
        // Asks for the attributes the running thread really has, not those requested. If the query
        // fails, stackSize stays 0 and detached stays false, and the test's checks on them fail.
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            pthread_attr_getstacksize(&attr, &stackSize);
            int detach = -1;
            pthread_attr_getdetachstate(&attr, &detach);
            detached = detach == PTHREAD_CREATE_DETACHED;
            pthread_attr_destroy(&attr);
        }
        started.signal();
        release.wait();
        // Asked again after release, which the test signals once the epicsThread object has been
        // destroyed.
        nameAfterOwnerGone = epicsThreadGetNameSelf();
        finished.signal();
    }
    std::string selfName, osName, nameAfterOwnerGone;
    size_t stackSize = 0;
    bool detached = false;
    // Used in this order: the thread signals started, the test signals release, the thread signals
    // finished.
    epicsEvent started, release, finished;
};

TEST(EpicsThread, StackSizeClasses)
{
    unsigned small = epicsThreadGetStackSize(epicsThreadStackSmall);
    unsigned medium = epicsThreadGetStackSize(epicsThreadStackMedium);
    unsigned big = epicsThreadGetStackSize(epicsThreadStackBig);
    EXPECT_GE(small, 64u * 1024u);
    EXPECT_LT(small, medium);
    EXPECT_LT(medium, big);
}

// The thread is named (the kernel keeps 15 characters), detached, gets at least the stack asked
// for, and keeps its name after the epicsThread object that started it is gone.
TEST(EpicsThread, NameStackAndLifetime)
{
    // The thread running the tests was not created through epicsThread, yet it has a name.
    EXPECT_STREQ(epicsThreadGetNameSelf(), "_main_");
    // Declared outside the block below, as the thread goes on using it after the epicsThread
    // object is gone.
    Probe probe;
    // 22 characters, longer than the kernel keeps: epicsThreadGetNameSelf must return them all,
    // while the kernel's name is "gemloPollWithAL".
    const char *longName = "gemloPollWithALongName";
    unsigned stack = epicsThreadGetStackSize(epicsThreadStackMedium);
    {
        // Constructing records the settings without running anything. The thread begins at
        // start().
        epicsThread thread(probe, longName, stack, epicsThreadPriorityHigh);
        EXPECT_FALSE(thread.isStarted());
        EXPECT_STREQ(thread.getName(), longName);
        EXPECT_EQ(thread.getPriority(), static_cast<unsigned>(epicsThreadPriorityHigh));
        EXPECT_EQ(thread.getStackSize(), stack);
        thread.start();
        EXPECT_TRUE(thread.isStarted());
        // The limit turns a lost signal into a failed test instead of a hang.
        ASSERT_TRUE(probe.started.wait(60.0));
    }
    probe.release.signal();
    ASSERT_TRUE(probe.finished.wait(60.0));

    EXPECT_EQ(probe.selfName, longName);
    EXPECT_EQ(probe.osName, std::string(longName).substr(0, 15));
    EXPECT_EQ(probe.nameAfterOwnerGone, longName);
    // At least, not exactly, since the thread may be given more stack than was asked for.
    EXPECT_GE(probe.stackSize, stack);
    EXPECT_TRUE(probe.detached);
}

// Threads of this process whose kernel name is name (the sanitizers start threads of their own).
int threadsNamed(const std::string &name)
{
    // Linux lists the threads of a process here, one directory for each, with the kernel's name in
    // comm. That name has at most 15 characters, so callers pass one already cut to this length.
    DIR *d = opendir("/proc/self/task");
    int n = 0;
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        // A thread may end between the listing and the opening of its file. The read then fails
        // and adds 0.
        n += std::getline(in, comm) && comm == name;
    }
    closedir(d);
    return n;
}

// A joinable thread: named, not detached, known to itself by the id its creator holds, and over
// once epicsThreadMustJoin returns.
TEST(EpicsThread, JoinableIsWaitedForAndFreed)
{
    std::atomic<bool> done{false};
    std::string name, kernelName;
    epicsThreadId inside = nullptr;
    // Starts as true so that a failed attribute query below fails the test instead of passing
    // unnoticed.
    bool detached = true;
    epicsEvent go;
    // The body captures the locals by reference, so they must live until the join. The join also
    // makes the plain ones readable without a lock.
    epicsThreadId id = epicsThreadCreateJoinable("gemloJoinableThread", epicsThreadGetStackSize(epicsThreadStackSmall), [&] {
        // Holds the thread until the creator has checked its name and counted it. Without this it
        // could be over before the count.
        go.wait();
        name = epicsThreadGetNameSelf();
        char k[32] = {};
        pthread_getname_np(pthread_self(), k, sizeof k);
        kernelName = k;
        inside = epicsThreadGetIdSelf();
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            int state = -1;
            pthread_attr_getdetachstate(&attr, &state);
            detached = state == PTHREAD_CREATE_DETACHED;
            pthread_attr_destroy(&attr);
        }
        // Still running when the join begins.
        epicsThreadSleep(0.05);
        done = true;
    });
    ASSERT_NE(id, nullptr);
    EXPECT_STREQ(epicsThreadGetName(id), "gemloJoinableThread");
    // The kernel's name may not be set yet when the creating call returns, so this polls for up to
    // 200 times 10 ms, about two seconds.
    for (int retry = 0; retry < 200 && threadsNamed("gemloJoinableTh") != 1; retry++)
        epicsThreadSleep(0.01);
    EXPECT_EQ(threadsNamed("gemloJoinableTh"), 1);
    go.signal();
    epicsThreadMustJoin(id);
    EXPECT_TRUE(done) << "the join returned only after the body ended";
    EXPECT_EQ(inside, id);
    EXPECT_EQ(name, "gemloJoinableThread");
    EXPECT_EQ(kernelName, "gemloJoinableTh");
    EXPECT_FALSE(detached);
    // The thread's entry under /proc may outlast the join for a moment, so its disappearance is
    // polled for in the same way.
    for (int retry = 0; retry < 200 && threadsNamed("gemloJoinableTh"); retry++)
        epicsThreadSleep(0.01);
    EXPECT_EQ(threadsNamed("gemloJoinableTh"), 0);
}

// The C form with its options, and the refusals: a thread joining itself, a detached thread.
TEST(EpicsThread, CreateOptJoinableAndRefusals)
{
    gemlo_test::ConsoleCapture printed;
    struct Work {
        std::atomic<int> runs{0};
        epicsThreadId self = nullptr;
    } work;
    // Starts from the defaults and changes two fields. stackSize takes a stack class here, where
    // the test above passed a size from epicsThreadGetStackSize.
    epicsThreadOpts opts = EPICS_THREAD_OPTS_INIT;
    opts.joinable = 1;
    opts.stackSize = epicsThreadStackSmall;
    epicsThreadId id = epicsThreadCreateOpt(
        "gemloSelfJoin",
        [](void *p) {
            Work *w = static_cast<Work *>(p);
            w->self = epicsThreadGetIdSelf();
            epicsThreadMustJoin(w->self); // refused: it would wait for ever
            // Reached only if the refused join returned, so a count of 1 shows that the thread did
            // not block on itself.
            w->runs++;
        },
        &work, &opts);
    ASSERT_NE(id, nullptr);
    // The refusal inside the thread does not use up its one join: the creator can still wait for
    // it.
    epicsThreadMustJoin(id);
    EXPECT_EQ(work.runs, 1);
    EXPECT_EQ(work.self, id);
    EXPECT_TRUE(printed.contains("gemloSelfJoin cannot join itself")) << printed.text();

    epicsEvent release, finished;
    // The body must convert to a plain function pointer and so cannot capture. The two events
    // reach it through the void pointer.
    struct Pair {
        epicsEvent *release, *finished;
    } pair{&release, &finished};
    epicsThreadId detached = epicsThreadCreate(
        "gemloDetached", epicsThreadPriorityLow, epicsThreadStackSmall,
        [](void *p) {
            Pair *q = static_cast<Pair *>(p);
            q->release->wait();
            q->finished->signal();
        },
        &pair);
    ASSERT_NE(detached, nullptr);
    // Drops the first refusal's message, so the check below sees only what the next call prints.
    printed.clear();
    // The thread waits for release, which is signalled only afterwards, so a join that really
    // waited here would hang. Holding the thread also keeps its id valid for the call.
    epicsThreadMustJoin(detached); // refused while it runs: it is not joinable
    EXPECT_TRUE(printed.contains("not joinable")) << printed.text();
    release.signal();
    // The thread uses the local events and pair, so the test waits for it before they go out of
    // scope.
    EXPECT_TRUE(finished.wait(60.0));
}

TEST(EpicsEvent, BinaryAcrossThreads)
{
    epicsEvent event;
    EXPECT_FALSE(event.tryWait());
    EXPECT_FALSE(event.wait(0.02));

    event.signal();
    event.signal();   // binary: two signals leave one
    // A zero timeout still takes a signal that is already pending. Taking it clears the event, so
    // the tryWait that follows finds nothing.
    EXPECT_TRUE(event.wait(0.0));
    EXPECT_FALSE(event.tryWait());

    std::thread signaller([&] { event.signal(); });
    EXPECT_TRUE(event.wait(60.0));
    signaller.join();

    std::thread again([&] { event.signal(); });
    event.wait();
    again.join();
    EXPECT_FALSE(event.tryWait());
}

TEST(EpicsTime, EpochAndArithmetic)
{
    epicsTimeStamp now;
    ASSERT_EQ(epicsTimeGetCurrent(&now), 0);
    time_t posixNow = time(nullptr);
    // The stamp counts seconds from 1990, and adding the offset gives seconds from 1970. It is
    // widened first so that the sum and the signed difference cannot wrap.
    long long posixFromStamp = static_cast<long long>(now.secPastEpoch) + POSIX_TIME_AT_EPICS_EPOCH;
    EXPECT_LE(llabs(posixFromStamp - static_cast<long long>(posixNow)), 5) << "epoch 1990-01-01";
    EXPECT_LT(now.nsec, 1000000000u);

    struct Case {
        epicsTimeStamp left, right;
        double diff;
    } cases[] = {
        {{100, 500000000}, {99, 0}, 1.5},
        {{99, 0}, {100, 500000000}, -1.5},   // earlier minus later is negative
        {{100, 0}, {99, 999999999}, 1e-9},
        {{7, 7}, {7, 7}, 0.0},
    };
    // The tolerance must stay below a nanosecond, or the third row, 100 s minus 99.999999999 s,
    // would pass with a result of 0.
    for (const Case &c : cases)
        EXPECT_NEAR(epicsTimeDiffInSeconds(&c.left, &c.right), c.diff, 1e-12);

    epicsTimeStamp t = {100, 800000000};
    // 800000000 and 300000000 ns make 1100000000, so a second is carried: 101 s and 100000000 ns.
    epicsTimeAddSeconds(&t, 0.3);
    EXPECT_EQ(t.secPastEpoch, 101u);
    EXPECT_EQ(t.nsec, 100000000u);
    // 101.1 s less 1.2 s is 99.9 s. The nanoseconds must borrow from the seconds, as nsec has to
    // stay between 0 and 999999999.
    epicsTimeAddSeconds(&t, -1.2);
    EXPECT_EQ(t.secPastEpoch, 99u);
    EXPECT_EQ(t.nsec, 900000000u);

    char text[32];
    epicsTimeStamp fixed = {0, 123456789};
    // The stamp is written in local time, so the zone is fixed for the expected text to hold on
    // any machine. tzset makes the change take effect, and it lasts for the rest of the process.
    setenv("TZ", "UTC", 1);
    tzset();
    // Second 0 is the epoch itself. The date, a space, the time and ".123" make 10 + 1 + 8 + 4 =
    // 23 characters.
    EXPECT_EQ(epicsTimeToStrftimeMs(text, sizeof text, &fixed), 23);
    EXPECT_STREQ(text, "1990/01/01 00:00:00.123");
    // Five bytes hold four characters and the NUL. The number returned is what was stored, not the
    // length the full text would have had.
    EXPECT_EQ(epicsTimeToStrftimeMs(text, 5, &fixed), 4);
    EXPECT_STREQ(text, "1990");
}

} // namespace
