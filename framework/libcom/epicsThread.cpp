// Threads of the layer: pthreads with the requested stack, named for ps/top/gdb; detached, or
// joinable for owners that must know their threads are gone before they free what they use.
#include "epicsThread.h"

#include "epicsStdio.h"

#include <errno.h>
#include <limits.h>
#include <sched.h>
#include <string.h>
#include <time.h>

#include <cmath>

namespace {

thread_local const char *selfName = nullptr;
thread_local epicsThreadOSD *selfId = nullptr;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer builds grow every frame; give them room so the same sizes stay safe there.
constexpr unsigned stackFactor = 4;
#else
constexpr unsigned stackFactor = 1;
#endif

size_t stackBytes(unsigned int request)
{
    size_t stack = request <= epicsThreadStackBig
                       ? epicsThreadGetStackSize(static_cast<epicsThreadStackSizeClass>(request))
                       : request;
    stack *= stackFactor;
    if (stack < static_cast<size_t>(PTHREAD_STACK_MIN))
        stack = PTHREAD_STACK_MIN;
    return stack;
}

} // namespace

struct epicsThreadOSD {
    std::string name;
    pthread_t tid{};
    bool joinable = false;
    EPICSTHREADFUNC func = nullptr;
    void *parm = nullptr;
    std::function<void()> body;
};

namespace {

void *osdEntry(void *arg)
{
    epicsThreadOSD *t = static_cast<epicsThreadOSD *>(arg);
    selfId = t;
    selfName = t->name.c_str();
    std::string shortName = t->name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortName.c_str());
    if (t->func)
        t->func(t->parm);
    else
        t->body();
    selfName = nullptr;
    selfId = nullptr;
    // A detached thread owns its record; a joinable one is freed by whoever joins it.
    if (!t->joinable)
        delete t;
    return nullptr;
}

epicsThreadId startOsd(epicsThreadOSD *t, unsigned int stackSize)
{
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, t->joinable ? PTHREAD_CREATE_JOINABLE : PTHREAD_CREATE_DETACHED);
    size_t stack = stackBytes(stackSize);
    int status = pthread_attr_setstacksize(&attr, stack);
    if (status != 0)
        epicsStdoutPrintf("epicsThread %s: stack size %zu refused (%s), using the default\n",
                          t->name.c_str(), stack, strerror(status));
    // Written before the thread may run: a detached one frees t on its way out.
    std::string name = t->name;
    pthread_t tid;
    status = pthread_create(&tid, &attr, osdEntry, t);
    pthread_attr_destroy(&attr);
    if (status != 0) {
        epicsStdoutPrintf("epicsThread %s: cannot start thread: %s\n", name.c_str(), strerror(status));
        delete t;
        return nullptr;
    }
    // A detached thread's id is good only while it runs, as on the platform. A joinable one's
    // stays good until it is joined: it is named from here too, so the name shows as soon as
    // this returns.
    if (t->joinable) {
        t->tid = tid;
        pthread_setname_np(tid, name.substr(0, 15).c_str());
    }
    return t;
}

} // namespace

extern "C" epicsThreadId epicsThreadCreateOpt(const char *name, EPICSTHREADFUNC funptr, void *parm,
                                              const epicsThreadOpts *opts)
{
    epicsThreadOpts defaults = EPICS_THREAD_OPTS_INIT;
    if (!opts)
        opts = &defaults;
    epicsThreadOSD *t = new epicsThreadOSD;
    t->name = name ? name : "";
    t->joinable = opts->joinable != 0;
    t->func = funptr;
    t->parm = parm;
    return startOsd(t, opts->stackSize);
}

extern "C" epicsThreadId epicsThreadCreate(const char *name, unsigned int priority, unsigned int stackSize,
                                           EPICSTHREADFUNC funptr, void *parm)
{
    epicsThreadOpts opts = {priority, stackSize, 0};
    return epicsThreadCreateOpt(name, funptr, parm, &opts);
}

epicsThreadId epicsThreadCreateJoinable(const char *name, unsigned int stackSize, std::function<void()> body)
{
    epicsThreadOSD *t = new epicsThreadOSD;
    t->name = name ? name : "";
    t->joinable = true;
    t->body = std::move(body);
    return startOsd(t, stackSize);
}

extern "C" void epicsThreadMustJoin(epicsThreadId id)
{
    if (!id)
        return;
    if (!id->joinable) {
        epicsStdoutPrintf("epicsThreadMustJoin: thread %s is not joinable\n", id->name.c_str());
        return;
    }
    if (id == selfId) {
        epicsStdoutPrintf("epicsThreadMustJoin: thread %s cannot join itself\n", id->name.c_str());
        return;
    }
    int status = pthread_join(id->tid, nullptr);
    if (status != 0) {
        epicsStdoutPrintf("epicsThreadMustJoin: %s: %s\n", id->name.c_str(), strerror(status));
        return;
    }
    delete id;
}

extern "C" epicsThreadId epicsThreadGetIdSelf(void) { return selfId; }

extern "C" const char *epicsThreadGetName(epicsThreadId id)
{
    return id ? id->name.c_str() : "";
}

extern "C" unsigned int epicsThreadGetStackSize(epicsThreadStackSizeClass size)
{
    switch (size) {
    case epicsThreadStackSmall:  return 128u * 1024u;
    case epicsThreadStackMedium: return 256u * 1024u;
    case epicsThreadStackBig:    return 1024u * 1024u;
    }
    // Reached only by a value outside the enum, which gets the medium size.
    return 256u * 1024u;
}

extern "C" void epicsThreadSleep(double seconds)
{
    if (!(seconds > 0.0)) {   // also catches NaN
        sched_yield();
        return;
    }
    // Keeps the cast to time_t in range, even for infinity.
    if (seconds > 1e9)
        seconds = 1e9;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    // The fraction left after whole seconds: 2.25 gives tv_sec 2 and tv_nsec 250000000.
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    // nanosleep rejects a tv_nsec of a full second with EINVAL and would not sleep at all.
    if (ts.tv_nsec >= 1000000000L)
        ts.tv_nsec = 999999999L;
    // On a signal nanosleep writes the remaining time back into ts, so the loop sleeps only the
    // rest and not the whole period again.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

extern "C" const char *epicsThreadGetNameSelf(void)
{
    return selfName ? selfName : "_main_";
}

epicsThreadRunable::~epicsThreadRunable() = default;

void epicsThreadRunable::show(unsigned int) const {}

epicsThread::epicsThread(epicsThreadRunable &runable, const char *name, unsigned int stackSize,
                         unsigned int priority)
    : runable_(runable), name_(name ? name : ""), stackSize_(stackSize), priority_(priority)
{
}

epicsThread::~epicsThread() = default;

void epicsThread::start()
{
    if (started_)
        return;
    epicsThreadOpts opts = {priority_, stackSize_, 0};
    epicsThreadId id = epicsThreadCreateOpt(
        name_.c_str(), [](void *runable) { static_cast<epicsThreadRunable *>(runable)->run(); }, &runable_, &opts);
    started_ = id != nullptr;
}
