#ifndef INC_epicsThread_H
#define INC_epicsThread_H

#include <pthread.h>
#include <string>

#ifdef __cplusplus
#include <functional>
#endif

typedef enum {
    epicsThreadStackSmall,
    epicsThreadStackMedium,
    epicsThreadStackBig
} epicsThreadStackSizeClass;

#define epicsThreadPriorityMax     99
#define epicsThreadPriorityMin      0
#define epicsThreadPriorityLow     10
#define epicsThreadPriorityMedium  50
#define epicsThreadPriorityHigh    90

#ifdef __cplusplus
extern "C" {
#endif
/* Stack size in bytes for a size class. */
unsigned int epicsThreadGetStackSize(epicsThreadStackSizeClass size);
void epicsThreadSleep(double seconds);
/* Name of the calling thread ("_main_" for threads the layer did not start). */
const char *epicsThreadGetNameSelf(void);

typedef struct epicsThreadOSD *epicsThreadId;
typedef void (*EPICSTHREADFUNC)(void *parm);

typedef struct epicsThreadOpts {
    unsigned int priority;
    /* Bytes, or a epicsThreadStackSizeClass value (0, 1, 2). */
    unsigned int stackSize;
    /* Non-zero: the thread's end is waited for with epicsThreadMustJoin, which also frees it. */
    unsigned int joinable;
} epicsThreadOpts;

#define EPICS_THREAD_OPTS_INIT {epicsThreadPriorityLow, epicsThreadStackMedium, 0}

/* Starts funptr(parm) in a thread named name (the kernel shows its first 15 characters). NULL,
   with one line printed, when the system gives no thread. opts NULL: EPICS_THREAD_OPTS_INIT. */
epicsThreadId epicsThreadCreateOpt(const char *name, EPICSTHREADFUNC funptr, void *parm,
                                   const epicsThreadOpts *opts);
/* The same, not joinable. */
epicsThreadId epicsThreadCreate(const char *name, unsigned int priority, unsigned int stackSize,
                                EPICSTHREADFUNC funptr, void *parm);
/* Waits for a joinable thread to end and frees it; id is invalid afterwards. A thread cannot join
   itself, and a thread that is not joinable cannot be joined: both print a line and return. */
void epicsThreadMustJoin(epicsThreadId id);
/* The calling thread, as far as the layer started it (NULL otherwise). */
epicsThreadId epicsThreadGetIdSelf(void);
const char *epicsThreadGetName(epicsThreadId id);
#ifdef __cplusplus
}

/* The layer's convenience over epicsThreadCreateOpt for C++ callers: a joinable thread running
   body. NULL when no thread could be started (one line printed). */
epicsThreadId epicsThreadCreateJoinable(const char *name, unsigned int stackSize,
                                        std::function<void()> body);
#endif

class epicsThreadRunable {
public:
    virtual ~epicsThreadRunable();
    virtual void run() = 0;
    virtual void show(unsigned int level) const;
};

/* A thread running runable.run(). Priority is recorded; the OS thread runs at normal priority
   because real-time scheduling needs privileges an IOC rarely has. */
class epicsThread {
public:
    epicsThread(epicsThreadRunable &runable, const char *name, unsigned int stackSize,
                unsigned int priority = epicsThreadPriorityLow);
    /* Does not join: threads of this layer live until the process ends. */
    ~epicsThread();
    epicsThread(const epicsThread &) = delete;
    epicsThread &operator=(const epicsThread &) = delete;

    void start();
    bool isStarted() const { return started_; }
    const char *getName() const { return name_.c_str(); }
    unsigned int getStackSize() const { return stackSize_; }
    unsigned int getPriority() const { return priority_; }
    static void sleep(double seconds) { epicsThreadSleep(seconds); }

private:
    epicsThreadRunable &runable_;
    std::string name_;
    unsigned int stackSize_;
    unsigned int priority_;
    bool started_ = false;
};

#endif
