#ifndef INC_epicsEvent_H
#define INC_epicsEvent_H

#include <condition_variable>
#include <mutex>

/* A binary semaphore: signal() sets it, a wait consumes it. */
class epicsEvent {
public:
    epicsEvent() = default;
    epicsEvent(const epicsEvent &) = delete;
    epicsEvent &operator=(const epicsEvent &) = delete;
    void signal();
    void trigger() { signal(); }
    void wait();
    /* true when signalled within the timeout (seconds). */
    bool wait(double timeOut);
    bool tryWait();
private:
    std::mutex m_;
    std::condition_variable cv_;
    bool set_ = false;
};

#endif
