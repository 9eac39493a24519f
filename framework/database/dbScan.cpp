// Scanning: the periodic scan threads, Event and I/O Intr lists, scanOnce, and the callback
// threads (cbLow, cbMedium, cbHigh) with their delayed requests.
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <queue>
#include <thread>

#include "dbAccess.h"
#include "dbBase.h"
#include "epicsExit.h"
#include "epicsStdio.h"

// Decides when records are processed and on which thread. Periodic threads walk their own lists,
// while events and I/O interrupts become functions queued to one of three priority threads, and
// scanOnce feeds a thread of its own. Delayed requests wait in a timer queue and then join the
// priority queues. Records enter and leave the lists through scanAdd and scanDelete, which choose
// the list by the current SCAN value. Each record is locked just for its own processing, with no
// list or queue lock held meanwhile.
const dset *dbRecordDevice(const dbCommon *prec);

namespace {

using Clock = std::chrono::steady_clock;

void nameThread(const char *name)
{
    // Linux limits a thread name to 15 characters plus the terminator and rejects longer ones, so
    // it is cut here; the trace context gets the full name.
    char shortName[16];
    snprintf(shortName, sizeof shortName, "%s", name);
    pthread_setname_np(pthread_self(), shortName);
    dbSetTraceContext(name);
}

// ---- callback threads ----

struct CallbackQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> queue;
    bool started = false;
};

// Priorities outside 0 to 2 are clamped, so 7 uses the high queue. The queues are never freed,
// because the detached threads may still use them while the process exits.
CallbackQueue &cbQueue(int prio)
{
    static CallbackQueue *q = new CallbackQueue[3];
    return q[std::min(std::max(prio, 0), 2)];
}

// Runs one function at a time in queue order, so a slow callback holds up the others of its
// priority.
void cbLoop(int prio)
{
    static const char *const names[] = {"cbLow", "cbMedium", "cbHigh"};
    nameThread(names[prio]);
    CallbackQueue &q = cbQueue(prio);
    std::unique_lock<std::mutex> lock(q.mutex);
    for (;;) {
        q.wake.wait(lock, [&q] { return !q.queue.empty(); });
        std::function<void()> fn = std::move(q.queue.front());
        q.queue.pop_front();
        // Unlocked during the call, so that the callback can itself queue more work.
        lock.unlock();
        fn();
        lock.lock();
    }
}

struct Delayed {
    Clock::time_point when;
    int prio;
    std::function<void()> fn;
    // Reversed on purpose: priority_queue puts the largest element on top, and this makes the
    // earliest time the largest.
    bool operator<(const Delayed &o) const { return when > o.when; }
};
struct Timers {
    std::mutex mutex;
    std::condition_variable wake;
    std::priority_queue<Delayed> queue;
    bool started = false;
};
Timers &timers()
{
    static Timers *t = new Timers;
    return *t;
}

// After each wake the top is examined afresh, since a newly added request may be due before the
// one being waited for.
void timerLoop()
{
    nameThread("timerQueue");
    Timers &t = timers();
    std::unique_lock<std::mutex> lock(t.mutex);
    for (;;) {
        if (t.queue.empty()) {
            t.wake.wait(lock);
            continue;
        }
        Clock::time_point when = t.queue.top().when;
        if (Clock::now() < when) {
            t.wake.wait_until(lock, when);
            continue;
        }
        Delayed d = t.queue.top();
        t.queue.pop();
        lock.unlock();
        // Due functions are handed to the callback threads rather than run here, so a slow one
        // cannot delay other timers.
        callbackRequest(d.prio, std::move(d.fn));
        lock.lock();
    }
}

// ---- scan lists ----

struct ScanList {
    std::mutex mutex;
    std::vector<dbCommon *> records; /* PHAS order, then load order */
    int overruns = 0;
};

// Relies on the list being sorted already. The position is fixed at insertion: a later PHAS change
// takes effect only when the record is removed and added again.
void insertSorted(ScanList &l, dbCommon *prec)
{
    std::lock_guard<std::mutex> guard(l.mutex);
    auto it = std::upper_bound(l.records.begin(), l.records.end(), prec, [](dbCommon *a, dbCommon *b) {
        return a->phas != b->phas ? a->phas < b->phas : a->node->order < b->node->order;
    });
    l.records.insert(it, prec);
}

// The list's records now, for a pass that takes no list lock while it processes.
std::vector<dbCommon *> snapshot(ScanList &l)
{
    // A record removed after this copy is still processed in the pass under way.
    std::lock_guard<std::mutex> guard(l.mutex);
    return std::vector<dbCommon *>(l.records.begin(), l.records.end());
}

// Does nothing if the record is not on the list.
void removeFrom(ScanList &l, dbCommon *prec)
{
    std::lock_guard<std::mutex> guard(l.mutex);
    l.records.erase(std::remove(l.records.begin(), l.records.end(), prec), l.records.end());
}

constexpr int nPeriods = 7;
// The order must match the periodic choices of the SCAN menu, because the menu offset is used
// directly as the index.
const double periods[nPeriods] = {10, 5, 2, 1, 0.5, 0.2, 0.1};

ScanList &periodicList(int i)
{
    static ScanList *l = new ScanList[nPeriods];
    return l[i];
}

// This mutex guards the maps, and each ScanList guards its own records. Where both are held, this
// one is taken first. Lists are never deleted, so a queued callback may keep a pointer to one.
struct EventLists {
    std::mutex mutex;
    std::map<int, ScanList *> lists[3]; /* per priority */
};
EventLists &events()
{
    static EventLists *e = new EventLists;
    return *e;
}

struct OnceQueue {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<dbCommon *> queue;
    size_t limit = 1000;
};
OnceQueue &once()
{
    static OnceQueue *q = new OnceQueue;
    return *q;
}

std::atomic<bool> scansStarted{false};

void periodicLoop(int i)
{
    char name[32];
    snprintf(name, sizeof name, "scan-%g", periods[i]);
    nameThread(name);
    auto step = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(periods[i]));
    // Due times advance from the previous due time, not from the end of the pass, so processing
    // time adds no drift.
    auto next = Clock::now() + step;
    ScanList &l = periodicList(i);
    for (;;) {
        std::this_thread::sleep_until(next);
        std::vector<dbCommon *> recs = snapshot(l);
        for (dbCommon *r : recs) {
            dbLocker lock(r);
            dbProcess(r);
        }
        auto now = Clock::now();
        next += step;
        // Example: a 10 s pass due at 10 ends at 23. The next due time, 20, has passed, so the
        // thread resumes at 23 + min(1, 5) = 24. One pass that ends in time resets the overrun
        // count.
        if (next <= now) {
            // Late: the next pass waits min(1 s, period/2) instead of catching up.
            if (++l.overruns % 10 == 0)
                epicsStdoutPrintf("scan-%g: %d consecutive overruns\n", periods[i], l.overruns);
            next = now + std::min(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)), step / 2);
        } else {
            l.overruns = 0;
        }
    }
}

void onceLoop()
{
    nameThread("scanOnce");
    OnceQueue &q = once();
    std::unique_lock<std::mutex> lock(q.mutex);
    for (;;) {
        q.wake.wait(lock, [&q] { return !q.queue.empty(); });
        dbCommon *r = q.queue.front();
        // Removed before processing, so a request made while the record runs is queued again
        // rather than lost.
        q.queue.pop_front();
        lock.unlock();
        {
            dbLocker l(r);
            dbProcess(r);
        }
        lock.lock();
    }
}

std::once_flag threadsOnce;
// Called by each request function, so callbacks work even before scanning has started; call_once
// keeps it to one set of threads.
void startThreads()
{
    std::call_once(threadsOnce, [] {
        for (int p = 0; p < 3; p++)
            std::thread(cbLoop, p).detach();
        std::thread(timerLoop).detach();
        std::thread(onceLoop).detach();
    });
}

// May be out of range for non-periodic SCAN values; callers check it against 0 and nPeriods.
int periodIndex(const dbCommon *prec) { return prec->scan - menuScanFirstPeriodic; }

// Returns 1 to 255 for a usable number, 0 for a number out of range and -1 for other text or an
// empty string. Fractions are cut off: "7.9" gives 7, "300" gives 0.
int eventNumber(const char *evnt)
{
    char *end;
    double d = strtod(evnt, &end);
    while (*end == ' ')
        end++;
    if (end == evnt || *end)
        return -1; // named events are not kept here
    int n = static_cast<int>(d);
    return n >= 1 && n <= 255 ? n : 0;
}

} // namespace

// The function runs later on another thread, so whatever it captures must still exist by then.
void callbackRequest(int priority, std::function<void()> fn)
{
    startThreads();
    CallbackQueue &q = cbQueue(priority);
    {
        std::lock_guard<std::mutex> guard(q.mutex);
        q.queue.push_back(std::move(fn));
    }
    q.wake.notify_one();
}

void callbackRequestDelayed(int priority, double seconds, std::function<void()> fn)
{
    startThreads();
    Timers &t = timers();
    {
        std::lock_guard<std::mutex> guard(t.mutex);
        // The steady clock keeps delays unaffected by changes to the system time; negative delays
        // count as zero.
        auto when = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::max(seconds, 0.0)));
        t.queue.push(Delayed{when, priority, std::move(fn)});
    }
    t.wake.notify_one();
}

// Calls the record's own process routine rather than dbProcess, as a device does to complete an
// asynchronous cycle: outProcess, for one, then finds PACT set and goes straight to its closing
// steps.
void callbackRequestProcessCallback(int priority, dbCommon *prec)
{
    callbackRequest(priority, [prec] {
        dbLocker lock(prec);
        prec->rset->process(prec);
    });
}

void callbackRequestProcessCallbackDelayed(int priority, dbCommon *prec, double seconds)
{
    callbackRequestDelayed(priority, seconds, [prec] {
        dbLocker lock(prec);
        prec->rset->process(prec);
    });
}

// Requests are not merged, so a record queued twice is processed twice. When the queue is full the
// request is dropped with a message.
void scanOnce(dbCommon *prec)
{
    startThreads();
    OnceQueue &q = once();
    {
        std::lock_guard<std::mutex> guard(q.mutex);
        if (q.queue.size() >= q.limit) {
            epicsStdoutPrintf("scanOnce: Ring buffer overflow\n");
            return;
        }
        q.queue.push_back(prec);
    }
    q.wake.notify_one();
}

void scanIoRequest(dbCommon *prec)
{
    if (prec->scan != menuScanIoIntr)
        return;
    if (!dbIocRunning()) {
        // Interrupts before iocRun (during the initial processing) are not lost here: the
        // record processes once when the IOC runs.
        prec->node->ioPending = true;
        return;
    }
    callbackRequest(prec->prio, [prec] {
        dbLocker lock(prec);
        // Checked again under the record lock, since SCAN may have changed while the request was
        // queued.
        if (prec->scan == menuScanIoIntr)
            dbProcess(prec);
    });
}

// Queues one callback for each priority that has a list for this event. The records are looked up
// when the callback runs, so changes made to the list until then count.
void postEvent(int n)
{
    if (!dbIocRunning() || n < 1 || n > 255)
        return;
    EventLists &e = events();
    std::lock_guard<std::mutex> guard(e.mutex);
    for (int p = 0; p < 3; p++) {
        auto it = e.lists[p].find(n);
        if (it == e.lists[p].end())
            continue;
        ScanList *l = it->second;
        callbackRequest(p, [l] {
            std::vector<dbCommon *> recs = snapshot(*l);
            for (dbCommon *r : recs) {
                dbLocker lock(r);
                dbProcess(r);
            }
        });
    }
}

int eventNameToNumber(const char *name) { return eventNumber(name ? name : ""); }

// An I/O Intr record that its device cannot serve falls back to Passive. An Event record without a
// usable number keeps its SCAN value but joins no list.
void scanAdd(dbCommon *prec)
{
    if (prec->scan == menuScanPassive)
        return;
    if (prec->scan == menuScanIoIntr) {
        const dset *d = prec->dset;
        if (!d || !d->get_ioint_info) {
            epicsStdoutPrintf("%s: scanAdd: I/O Intr not valid (no get_ioint_info)\n", prec->name);
            prec->scan = menuScanPassive;
            return;
        }
        void *pvt = nullptr;
        // The first argument is 0 to join the interrupt source and 1 to leave it, as in
        // scanDelete.
        if (d->get_ioint_info(0, prec, &pvt) != 0) {
            prec->scan = menuScanPassive;
            return;
        }
        prec->node->onScanList = true;
        return;
    }
    if (prec->scan == menuScanEvent) {
        int n = eventNumber(prec->evnt);
        if (n <= 0)
            return;
        EventLists &e = events();
        ScanList *l;
        {
            std::lock_guard<std::mutex> guard(e.mutex);
            // A reference into the map, so the list created below is stored for later records with
            // the same event and priority.
            ScanList *&slot = e.lists[std::min<int>(prec->prio, 2)][n];
            if (!slot)
                slot = new ScanList;
            l = slot;
        }
        insertSorted(*l, prec);
        return;
    }
    int i = periodIndex(prec);
    if (i >= 0 && i < nPeriods)
        insertSorted(periodicList(i), prec);
}

// Must run while SCAN still holds the old value, because that value selects where to remove the
// record from.
void scanDelete(dbCommon *prec)
{
    if (prec->scan == menuScanIoIntr) {
        // onScanList is set only after a successful join, so a failed one is not undone.
        if (prec->dset && prec->dset->get_ioint_info && prec->node->onScanList) {
            void *pvt = nullptr;
            prec->dset->get_ioint_info(1, prec, &pvt);
        }
        prec->node->onScanList = false;
        return;
    }
    if (prec->scan == menuScanEvent) {
        EventLists &e = events();
        std::lock_guard<std::mutex> guard(e.mutex);
        // All lists are searched because EVNT or PRIO may have changed since the record was added.
        for (auto &m : e.lists)
            for (auto &p : m)
                removeFrom(*p.second, prec);
        return;
    }
    int i = periodIndex(prec);
    if (i >= 0 && i < nPeriods)
        removeFrom(periodicList(i), prec);
}

int dbScanPeriodCount() { return nPeriods; }
double dbScanPeriodSeconds(int i) { return i >= 0 && i < nPeriods ? periods[i] : 0; }

void dbScanInitPvt()
{
    if (scansStarted.exchange(true))
        return;
    startThreads();
    // The lists are filled before the periodic threads start, so their first pass covers all
    // records.
    for (dbCommon *r : dbAllRecords())
        scanAdd(r);
    for (int i = 0; i < nPeriods; i++)
        std::thread(periodicLoop, i).detach();
}

void dbScanReport(double rate)
{
    for (int i = 0; i < nPeriods; i++) {
        // A rate of 0 or less reports all periods; otherwise the tolerance of 0.05 s absorbs
        // rounding, so 0.5 matches just the half-second list.
        if (rate > 0 && std::fabs(rate - periods[i]) > 0.05)
            continue;
        ScanList &l = periodicList(i);
        std::lock_guard<std::mutex> guard(l.mutex);
        epicsStdoutPrintf("Records with SCAN = '%s' (%d over-runs):\n", menuScan.choices[i + menuScanFirstPeriodic],
                          l.overruns);
        for (dbCommon *r : l.records)
            epicsStdoutPrintf("    %s\n", r->name);
    }
}

void dbScanEventReport()
{
    EventLists &e = events();
    std::lock_guard<std::mutex> guard(e.mutex);
    static const char *const prios[] = {"Low", "Medium", "High"};
    for (int p = 0; p < 3; p++)
        for (auto &ev : e.lists[p]) {
            std::lock_guard<std::mutex> g(ev.second->mutex);
            // Lists stay in the map after their last record has left, so empty ones are passed
            // over.
            if (ev.second->records.empty())
                continue;
            epicsStdoutPrintf("Event \"%d\"\n Priority %s\n", ev.first, prios[p]);
            for (dbCommon *r : ev.second->records)
                epicsStdoutPrintf("    %s\n", r->name);
        }
}

// Must not be called from a callback thread: the marker for that thread could not run while it
// waits here. Delayed requests that are not yet due are not waited for.
extern "C" void dbCallbackFlush(void)
{
    // A marker behind what is queued now, on each thread, then on scanOnce.
    for (int p = 0; p < 3; p++) {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        callbackRequest(p, [&] {
            // The marker notifies while holding the mutex, so the waiter cannot return and destroy
            // these local objects before the marker is done with them.
            std::lock_guard<std::mutex> guard(m);
            done = true;
            cv.notify_all();
        });
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
    }
    OnceQueue &q = once();
    std::unique_lock<std::mutex> lock(q.mutex);
    while (!q.queue.empty()) {
        // The lock is released between checks, as the scanOnce thread needs it to take records off
        // the queue.
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        lock.lock();
    }
}
