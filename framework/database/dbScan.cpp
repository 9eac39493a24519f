// Periodic scans: one thread per period that has records, processing them in load order at each
// tick, from iocInit until the IOC exits.
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "dbRecordsPvt.h"
#include "epicsExit.h"

namespace {

// Groups the usable periodic records by their period index and gives each non-empty group a thread
// of its own. A thread processes its records under each record's lock, then sleeps until the next
// tick of its period. The threads share one state object, whose mutex guards the stop flag and the
// thread list. The exit handler sets the flag, wakes the sleepers and joins them.
struct dbScanPeriod {
    const char *name;
    double seconds;
};

// The position in this table is the index kept in scanPeriod: "1 second" is 3. Names are compared
// exactly, so "1.0 second" matches nothing.
const dbScanPeriod periods[] = {
    {"10 second", 10.0}, {"5 second", 5.0}, {"2 second", 2.0}, {"1 second", 1.0},
    {".5 second", 0.5},  {".2 second", 0.2}, {".1 second", 0.1},
};
constexpr int nPeriods = sizeof periods / sizeof periods[0];

struct dbScanThreads {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    bool started = false;
    std::vector<std::thread> threads;
};

// Never destroyed: the threads run until the exit handler stops them.
dbScanThreads &scans()
{
    static dbScanThreads *s = new dbScanThreads;
    return *s;
}

void scanLoop(int period, std::vector<dbRecord *> records)
{
    char name[32];
    snprintf(name, sizeof name, "scan-%g", periods[period].seconds);
    pthread_setname_np(pthread_self(), name);
    dbScanThreads &s = scans();
    auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(periods[period].seconds));
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        for (dbRecord *rec : records) {
            std::lock_guard<std::mutex> guard(rec->lock);
            dbProcessReadPvt(rec);
        }
        // The next tick on the grid; ticks missed while the port was slow are skipped.
        auto now = std::chrono::steady_clock::now();
        // Steps at least once. With a 0.5 s period, a tick at 10.0 and a pass ending at 11.2, next
        // moves through 10.5 and 11.0 to 11.5.
        do
            next += step;
        while (next <= now);
        std::unique_lock<std::mutex> lock(s.mutex);
        // The predicate is tested before sleeping, so a stop requested during a pass is still
        // noticed here.
        if (s.wake.wait_until(lock, next, [&s] { return s.stopping; }))
            return;
    }
}

void stopScans(void *)
{
    dbScanThreads &s = scans();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        s.stopping = true;
        // Taken out under the mutex but joined after its release: a waking thread needs the mutex
        // to leave its wait, so joining while holding it would deadlock.
        threads.swap(s.threads);
    }
    s.wake.notify_all();
    for (std::thread &t : threads)
        t.join();
}

} // namespace

int dbScanPeriodIndexPvt(const std::string &scan)
{
    for (int i = 0; i < nPeriods; i++)
        if (scan == periods[i].name)
            return i;
    return -1;
}

const char *dbScanPeriodNamePvt(int index)
{
    return index >= 0 && index < nPeriods ? periods[index].name : "";
}

void dbScanStartPvt()
{
    std::vector<dbRecord *> byPeriod[nPeriods];
    for (dbRecord *rec : dbAllRecordsPvt())
        if (rec->scan == dbScan::Periodic && rec->usable)
            byPeriod[rec->scanPeriod].push_back(rec);
    dbScanThreads &s = scans();
    std::lock_guard<std::mutex> guard(s.mutex);
    // A second call must not start a second set of threads on the same records.
    if (s.started)
        return;
    s.started = true;
    bool any = false;
    for (int i = 0; i < nPeriods; i++) {
        if (byPeriod[i].empty())
            continue;
        s.threads.emplace_back(scanLoop, i, byPeriod[i]);
        any = true;
    }
    if (any)
        epicsAtExit(stopScans, nullptr);
}
