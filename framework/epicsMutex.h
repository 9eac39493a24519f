/*
 * Provides a lock that the thread holding it may take again, released after as many unlocks as
 * locks, and a guard that holds any object with lock() and unlock() for the length of a scope.
 */
#ifndef INC_epicsMutex_H
#define INC_epicsMutex_H

#include <mutex>

/* A recursive mutex, as the platform's epicsMutex is. */
class epicsMutex {
public:
    epicsMutex() = default;
    epicsMutex(const epicsMutex &) = delete;
    epicsMutex &operator=(const epicsMutex &) = delete;
    void lock() { m_.lock(); }
    void unlock() { m_.unlock(); }
    bool tryLock() { return m_.try_lock(); }
private:
    std::recursive_mutex m_;
};

template <class T>
class epicsGuard {
public:
    explicit epicsGuard(T &m) : m_(m) { m_.lock(); }
    ~epicsGuard() { m_.unlock(); }
    epicsGuard(const epicsGuard &) = delete;
    epicsGuard &operator=(const epicsGuard &) = delete;
private:
    T &m_;
};

#endif
