// Binary semaphore over a condition variable; waits measure time on the steady clock.
#include "epicsEvent.h"

#include <chrono>

void epicsEvent::signal()
{
    // Notify under the lock: a waiter may return and destroy the event as soon as it sees set_,
    // so the signaller must be done with the condition variable before the waiter can run.
    std::lock_guard<std::mutex> guard(m_);
    set_ = true;
    cv_.notify_one();
}

void epicsEvent::wait()
{
    std::unique_lock<std::mutex> guard(m_);
    cv_.wait(guard, [this] { return set_; });
    set_ = false;
}

bool epicsEvent::wait(double timeOut)
{
    std::unique_lock<std::mutex> guard(m_);
    if (!(timeOut > 0.0)) {   // zero, negative or NaN: just look
        bool was = set_;
        set_ = false;
        return was;
    }
    // Clamp so the deadline arithmetic cannot overflow; a year is "forever" for an IOC wait.
    if (timeOut > 365.0 * 86400.0)
        timeOut = 365.0 * 86400.0;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeOut));
    if (!cv_.wait_until(guard, deadline, [this] { return set_; }))
        return false;
    set_ = false;
    return true;
}

bool epicsEvent::tryWait()
{
    std::lock_guard<std::mutex> guard(m_);
    bool was = set_;
    set_ = false;
    return was;
}
