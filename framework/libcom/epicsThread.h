#ifndef INC_epicsThread_H
#define INC_epicsThread_H

#include <pthread.h>
#include <string>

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
#ifdef __cplusplus
}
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
    static void *entry(void *arg);
    epicsThreadRunable &runable_;
    std::string name_;
    unsigned int stackSize_;
    unsigned int priority_;
    bool started_ = false;
    pthread_t tid_{};
};

#endif
