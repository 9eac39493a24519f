// The save task and the shell commands of save and restore: settings, boot restore at the two
// init hooks, monitor/periodic/triggered/manual sets, queued operations, the status records.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "autosavePvt.h"
#include "dbAccess.h"
#include "dbBase.h"
#include "dbChannel.h"
#include "epicsExit.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "initHooks.h"
#include "iocsh.h"
#include "requestFile.h"

void dbRegisterInitHookPvt();


namespace autosave {

int save_restoreDebug = 0;

namespace {

/* Set methods, as the status records' State bits count them. */
enum Method { Periodic = 1, Triggered = 2, Timer = 4, Change = 8, Manual = 16 };
/* Status slots of the status database. */
constexpr int statusSlots = 8;
/* Shortest period of monitor and periodic sets, in seconds. */
constexpr double minPeriod = 4;
/* Status strings as Channel Access carries them. */
constexpr size_t maxStatusText = 39;

struct Pv {
    std::string name;        /* as the request file wrote it */
    bool known = false;      /* the PV is in this IOC */
    std::string lastText = "Not Connected";
    dbSubscription *sub = nullptr;
};

struct SaveSet {
    std::string reqName, macros, savName; /* savName: "auto_settings.sav" */
    unsigned methods = 0;
    double period = 0;
    std::string triggerPv;
    std::vector<std::unique_ptr<Pv>> pvs;
    std::atomic<bool> changed{false};
    std::atomic<bool> triggered{false};
    dbSubscription *triggerSub = nullptr;
    bool includeMissing = false;
    time_t created = 0, lastWrite = 0, lastAttempt = 0, lastSeq = 0, timerStart = 0;
    bool everWritten = false;
    int status = NoStatus;
    std::string statusStr = "Initializing list";
    int slot = -1;
    unsigned pending = 0;    /* State bits of the last loop */
    bool manualWanted = false;
    /* Directory and file name read from these PVs at each write (SAVEPATHPV, SAVENAMEPV); a set
       that has either, or CONFIGMENU, keeps no .savB and no sequence files. */
    std::string pathPv, namePv;
    bool backups = true;
    std::string lastFile;    /* the file the last write made */
    std::vector<SavEntry> lastWritten; /* its current values, for fdbrestore of that file */
};

std::mutex setsLock;                 /* the list of sets and each set's state */
std::vector<std::unique_ptr<SaveSet>> sets;
std::mutex queueLock;
std::condition_variable queueWake;
std::deque<std::function<void()>> queue;
std::atomic<bool> taskStarted{false};
std::atomic<bool> stopping{false};
std::string recentlyStr;
std::string rebootTime;
bool slotUsed[statusSlots] = {};

void onChange(void *user, const dbChannelUpdate *)
{
    static_cast<SaveSet *>(user)->changed = true;
}

void onTrigger(void *user, const dbChannelUpdate *)
{
    static_cast<SaveSet *>(user)->triggered = true;
}

std::string setName(const std::string &req)
{
    size_t dot = req.find_last_of('.');
    size_t slash = req.find_last_of('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return req + ".sav";
    return req.substr(0, dot) + ".sav";
}

std::string nowText(const char *format)
{
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    char buf[64];
    strftime(buf, sizeof buf, format, &t);
    return buf;
}

/* A put to a status record; nothing when it is not loaded. */
void putStatus(const std::string &suffix, const std::string &value)
{
    const Settings &s = settings();
    if (!s.useStatusPVs || s.statusPrefix.empty()) return;
    std::string name = s.statusPrefix + suffix;
    dbChannel *chan = dbChannelCreate(name.c_str());
    if (!chan) return;
    char buf[MAX_STRING_SIZE];
    dbStrCopy(buf, sizeof buf, value.substr(0, maxStatusText).c_str());
    dbChannelPut(chan, DBR_STRING, buf, 1, nullptr, 0);
    dbChannelDelete(chan);
}

bool readStatusLong(const std::string &suffix, long &v)
{
    const Settings &s = settings();
    if (!s.useStatusPVs || s.statusPrefix.empty()) return false;
    std::string name = s.statusPrefix + suffix;
    dbChannel *chan = dbChannelCreate(name.c_str());
    if (!chan) return false;
    double d = 0;
    char buf[MAX_STRING_SIZE] = "";
    dbChannelState st;
    bool ok = false;
    if (dbChannelType(chan) == DBR_DOUBLE) {
        ok = dbChannelGet(chan, &d, 1, &st) == 1;
    } else if (dbChannelType(chan) == DBR_ENUM) {
        epicsUInt16 e = 0;
        ok = dbChannelGet(chan, &e, 1, &st) == 1;
        d = e;
    } else if (dbChannelType(chan) == DBR_LONG) {
        epicsInt32 l = 0;
        ok = dbChannelGet(chan, &l, 1, &st) == 1;
        d = l;
    } else {
        ok = dbChannelGet(chan, buf, 1, &st) == 1;
        d = atof(buf);
    }
    dbChannelDelete(chan);
    v = static_cast<long>(d);
    return ok;
}

/* Writes the set now; under setsLock. */
void writeSet(SaveSet &set)
{
    const Settings &s = settings();
    time_t now = time(nullptr);
    set.lastAttempt = now;
    std::vector<SavEntry> entries;
    entries.reserve(set.pvs.size());
    int notSaved = 0;
    for (auto &pv : set.pvs) {
        SavEntry e;
        if (readLive(pv->name, e)) {
            pv->known = true;
            pv->lastText = e.array ? std::string() : e.value;
        } else {
            e.name = pv->name;
            e.fresh = false;
            e.value = pv->lastText;
            notSaved++;
        }
        entries.push_back(std::move(e));
    }
    if (notSaved > 0 && !s.incompleteSetsOk) {
        set.status = StWarning;
        set.statusStr = std::to_string(notSaved) + " value(s) not saved";
        return;
    }
    std::string file = set.savName;
    if (!set.pathPv.empty() || !set.namePv.empty()) {
        SavEntry dirValue, nameValue;
        const bool dirOk = set.pathPv.empty() || readLive(set.pathPv, dirValue);
        const bool nameOk = set.namePv.empty() || readLive(set.namePv, nameValue);
        if (!dirOk || !nameOk) {
            set.status = StFailure;
            set.statusStr = "List path/name PVs connection failed";
            return;
        }
        // A path or name PV reading empty asks for no file this time.
        if ((!set.pathPv.empty() && dirValue.value.empty()) ||
            (!set.namePv.empty() && nameValue.value.empty())) {
            set.status = StOk;
            set.statusStr = "Ok";
            return;
        }
        if (!set.namePv.empty()) file = nameValue.value;
        if (!set.pathPv.empty()) {
            std::string dir = dirValue.value;
            file = (dir.back() == '/' ? dir : dir + "/") + file;
        }
    }
    const std::string path = savePathOf(file);
    set.lastFile = file;
    SaveOutcome o = saveSet(path, formatSavFile(entries, notSaved, now), set.backups, s.filePermissions);
    for (const std::string &l : o.log)
        if (o.status == SaveOutcome::Failure || save_restoreDebug > 0)
            epicsStdoutPrintf("save_restore: %s\n", l.c_str());
    bool wasFailing = set.status == StFailure;
    set.status = o.status;
    set.statusStr = o.message;
    if (o.status == SaveOutcome::Failure) {
        // One line when a set starts failing, not one per retry.
        if (!wasFailing)
            epicsStdoutPrintf("save_restore: can't write '%s': %s; the last whole file stays, "
                              "retrying every %d s\n", path.c_str(),
                              o.log.empty() ? o.message.c_str() : o.log.back().c_str(), s.retrySeconds);
        recentlyStr = "Can't write '" + file + "'";
        return;
    }
    if (wasFailing) epicsStdoutPrintf("save_restore: '%s' written again\n", path.c_str());
    set.lastWritten.clear();
    for (SavEntry &e : entries)
        if (e.fresh) set.lastWritten.push_back(std::move(e));
    set.lastWrite = now;
    if (!set.everWritten) set.lastSeq = now;
    set.everWritten = true;
    if (notSaved > 0 && o.status == SaveOutcome::Ok) {
        set.status = StWarning;
        set.statusStr = std::to_string(notSaved) + " value(s) not saved";
    }
    recentlyStr = "Wrote '" + file + "'";
}

void sequenceCopy(SaveSet &set, time_t now)
{
    const Settings &s = settings();
    int n = std::min(10, std::max(0, s.numSeqFiles));
    if (n == 0 || !set.backups || !set.everWritten || set.status <= StFailure) return;
    if (now - set.lastSeq < std::max(10, s.seqPeriod)) return;
    set.lastSeq = now;
    std::string why;
    if (!writeSequenceFile(savePathOf(set.savName), n, why)) {
        set.status = StSeqFail;
        set.statusStr = "Can't write sequence file";
        epicsStdoutPrintf("save_restore: can't write a sequence file of '%s': %s\n",
                          set.savName.c_str(), why.c_str());
    }
}

void connectSet(SaveSet &set)
{
    int connected = 0;
    std::string missing;
    int listed = 0;
    for (auto &pv : set.pvs) {
        std::string n = pv->name;
        if (!n.empty() && n.back() == '$') n.pop_back();
        dbChannel *chan = dbChannelCreate(n.c_str());
        pv->known = chan != nullptr;
        if (!chan) {
            // Named in the one line below, a few of them.
            if (listed++ < 5) missing += (missing.empty() ? "" : ", ") + pv->name;
            continue;
        }
        connected++;
        if (set.methods & (Change | Timer))
            pv->sub = dbChannelSubscribe(chan, DBE_VALUE | DBE_ALARM, onChange, &set);
        dbChannelDelete(chan);
    }
    if (listed > 5) missing += " and " + std::to_string(listed - 5) + " more";
    if (connected < static_cast<int>(set.pvs.size()))
        epicsStdoutPrintf("save_restore: %s: %d of %zu PV's connected; not in this IOC: %s\n",
                          set.savName.c_str(), connected, set.pvs.size(), missing.c_str());
    recentlyStr = set.savName + ": " + std::to_string(connected) + " of " +
                  std::to_string(set.pvs.size()) + " PV's connected";
}

void connectTrigger(SaveSet &set)
{
    if (set.triggerSub || set.triggerPv.empty()) return;
    dbChannel *chan = dbChannelCreate(set.triggerPv.c_str());
    if (!chan) return;
    set.triggerSub = dbChannelSubscribe(chan, DBE_VALUE | DBE_ALARM, onTrigger, &set);
    dbChannelDelete(chan);
    set.triggered = true; // the first event, as at connect
}

/* One pass over the sets; under setsLock. */
void loopOnce(bool disabled)
{
    const Settings &s = settings();
    time_t now = time(nullptr);
    int worst = StOk;
    std::string worstStr = "Ok";
    for (auto it = sets.rbegin(); it != sets.rend(); ++it) {
        SaveSet &set = **it;
        if (set.triggerPv.size()) connectTrigger(set);
        set.pending = 0;
        if ((set.methods & Periodic) && now - set.timerStart >= set.period) set.pending |= Periodic;
        if ((set.methods & Timer) && now - set.timerStart >= set.period) set.pending |= Timer;
        if ((set.methods & Change) && set.changed) set.pending |= Change;
        if ((set.methods & Triggered) && set.triggered) set.pending |= Triggered;
        if (set.manualWanted) set.pending |= Manual;
        bool due = false;
        if (!disabled) {
            due = (set.pending & Periodic) || ((set.pending & Timer) && (set.pending & Change)) ||
                  (set.pending & Triggered);
            if ((set.methods & (Periodic | Timer)) && s.callbackTimeout > 4 && set.everWritten &&
                now - set.lastWrite >= s.callbackTimeout)
                due = true;
            if ((set.status == StFailure || !set.everWritten) && set.lastAttempt != 0 &&
                now - set.lastAttempt >= s.retrySeconds)
                due = true;
            if (!set.everWritten && set.lastAttempt == 0 && now - set.created >= s.retrySeconds)
                due = true;
        }
        if (due || set.manualWanted) {
            if (set.pending & Change) set.changed = false;
            if (set.pending & Triggered) set.triggered = false;
            set.manualWanted = false;
            writeSet(set);
            if (set.methods & (Periodic | Timer)) set.timerStart = now;
        }
        if (!disabled) sequenceCopy(set, now);
        if (set.status != NoStatus && set.status < worst) {
            worst = set.status;
            worstStr = set.statusStr;
        }
    }
    if (disabled) return;
    putStatus("SR_status", std::to_string(worst));
    putStatus("SR_statusStr", worstStr);
    static bool beat = false;
    beat = !beat;
    putStatus("SR_heartbeat", beat ? "1" : "0");
    putStatus("SR_recentlyStr", recentlyStr);
    for (auto &set : sets) {
        if (set->slot < 0) continue;
        std::string n = "SR_" + std::to_string(set->slot) + "_";
        std::string base = set->savName.substr(0, set->savName.find_last_of('.'));
        putStatus(n + "Name", base);
        putStatus(n + "Status", std::to_string(set->status));
        putStatus(n + "StatusStr", set->statusStr);
        putStatus(n + "State", std::to_string(set->pending));
        if (set->status >= StWarning && set->everWritten) {
            struct tm t;
            localtime_r(&set->lastWrite, &t);
            char buf[64];
            strftime(buf, sizeof buf, "%a %b %d %H:%M:%S", &t);
            putStatus(n + "Time", buf);
        }
    }
}

void rebootStatus()
{
    int worst = StOk;
    std::string text = "Ok";
    for (int pass = 0; pass < 2; pass++)
        for (const RestoreEntry &e : restoreList(pass))
            if (e.status < worst) {
                worst = e.status;
                text = e.file + ": " + e.message;
            }
    putStatus("SR_rebootStatus", std::to_string(worst));
    putStatus("SR_rebootStatusStr", text);
    putStatus("SR_rebootTime", rebootTime);
}

void taskMain()
{
    rebootStatus();
    time_t disabledSince = 0;
    while (!stopping) {
        long disable = 0, maxSecs = 0;
        bool disabled = readStatusLong("SR_disable", disable) && disable != 0;
        if (disabled) {
            time_t now = time(nullptr);
            if (!disabledSince) disabledSince = now;
            readStatusLong("SR_disableMaxSecs", maxSecs);
            if (now - disabledSince >= std::max(1L, maxSecs)) {
                putStatus("SR_disable", "0");
                disabledSince = 0;
            }
        } else {
            disabledSince = 0;
        }
        {
            std::lock_guard<std::mutex> g(setsLock);
            loopOnce(disabled);
        }
        // Queued operations; otherwise about a second until the next pass.
        std::unique_lock<std::mutex> q(queueLock);
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (!stopping) {
            if (!queue.empty()) {
                std::function<void()> op = std::move(queue.front());
                queue.pop_front();
                q.unlock();
                op();
                q.lock();
                continue;
            }
            if (queueWake.wait_until(q, until) == std::cv_status::timeout) break;
        }
    }
}

/* Saves every set one last time at a clean exit, so nothing changed since the last pass is lost. */
void atExit(void *)
{
    stopping = true;
    queueWake.notify_all();
    std::lock_guard<std::mutex> g(setsLock);
    for (auto &set : sets)
        if (set->changed || set->methods & Periodic) writeSet(*set);
}

void startTask()
{
    if (taskStarted.exchange(true)) return;
    rebootTime = nowText("%a %b %d %H:%M:%S");
    std::thread(taskMain).detach();
    epicsAtExit(atExit, nullptr);
}

void enqueue(std::function<void()> op)
{
    {
        std::lock_guard<std::mutex> g(queueLock);
        queue.push_back(std::move(op));
    }
    queueWake.notify_all();
}

std::string arg(const char *s) { return s ? s : ""; }

/* The value of NAME in a macro list "A=x,B=y"; "" when absent. */
std::string macroValue(const std::string &macros, const std::string &name)
{
    size_t at = 0;
    while (at < macros.size()) {
        size_t end = macros.find(',', at);
        std::string pair = macros.substr(at, end == std::string::npos ? std::string::npos : end - at);
        size_t eq = pair.find('=');
        std::string key = pair.substr(0, eq);
        key.erase(0, key.find_first_not_of(" \t"));
        key.erase(key.find_last_not_of(" \t") + 1);
        if (key == name) return eq == std::string::npos ? "1" : pair.substr(eq + 1);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return std::string();
}

bool createSet(const char *reqArg, unsigned method, double period, const char *trigger,
               const char *macrosArg)
{
    const std::string req = arg(reqArg);
    startTask();
    if (req.empty()) return true;
    {
        std::lock_guard<std::mutex> g(setsLock);
        for (auto &set : sets)
            if (set->reqName == req) {
                if (set->methods & method) {
                    epicsStdoutPrintf("save_restore: '%s' already in %x mode\n", req.c_str(), method);
                    return false;
                }
                set->methods |= method;
                if (method & (Timer | Periodic)) set->period = std::max(period, minPeriod);
                if (method & Triggered) set->triggerPv = arg(trigger);
                return true;
            }
    }
    RequestList list = readRequestFile(req, arg(macrosArg), settings().requestPath);
    for (const std::string &p : list.problems) epicsStdoutPrintf("%s\n", p.c_str());
    if (!list.found) return false;
    auto set = std::make_unique<SaveSet>();
    set->reqName = req;
    set->macros = arg(macrosArg);
    set->savName = setName(req);
    set->methods = method;
    set->period = std::max(period, minPeriod);
    set->triggerPv = arg(trigger);
    set->created = set->timerStart = time(nullptr);
    set->includeMissing = list.includeMissing;
    set->pathPv = macroValue(set->macros, "SAVEPATHPV");
    set->namePv = macroValue(set->macros, "SAVENAMEPV");
    set->backups = set->pathPv.empty() && set->namePv.empty() &&
                   macroValue(set->macros, "CONFIGMENU").empty();
    if (list.includeMissing) {
        set->status = StFailure;
        set->statusStr = "Can't open .req file";
    }
    for (const std::string &name : list.pvs) {
        auto pv = std::make_unique<Pv>();
        pv->name = name;
        set->pvs.push_back(std::move(pv));
    }
    // Initial events count: a monitor set writes about one period after it is made.
    set->changed = true;
    std::lock_guard<std::mutex> g(setsLock);
    for (int i = 0; i < statusSlots; i++)
        if (!slotUsed[i]) {
            slotUsed[i] = true;
            set->slot = i;
            break;
        }
    connectSet(*set);
    sets.push_back(std::move(set));
    return true;
}

SaveSet *findSet(const std::string &req)
{
    for (auto &set : sets)
        if (set->reqName == req) return set.get();
    return nullptr;
}

/* remove_data_set: the set dropped, its subscriptions ended, its status slot freed. On the task's
   thread; false when there is no such set. */
bool removeSet(const std::string &req)
{
    std::unique_ptr<SaveSet> gone;
    {
        std::lock_guard<std::mutex> g(setsLock);
        for (auto it = sets.begin(); it != sets.end(); ++it)
            if ((*it)->reqName == req) {
                gone = std::move(*it);
                sets.erase(it);
                break;
            }
        if (!gone) return false;
        recentlyStr = "Removed data set '" + gone->savName + "'";
    }
    // The callbacks touch only the set's flags; once these return none runs or will run.
    for (auto &pv : gone->pvs)
        if (pv->sub) dbChannelUnsubscribe(pv->sub);
    if (gone->triggerSub) dbChannelUnsubscribe(gone->triggerSub);
    if (gone->slot >= 0) {
        std::string n = "SR_" + std::to_string(gone->slot) + "_";
        putStatus(n + "Name", "");
        putStatus(n + "Status", "0");
        putStatus(n + "StatusStr", "");
        putStatus(n + "State", "0");
        std::lock_guard<std::mutex> g(setsLock);
        slotUsed[gone->slot] = false;
    }
    return true;
}

/* The reload_*_set commands: the set removed and made again from its request file, read anew. */
void reloadSet(const char *command, const char *reqArg, unsigned method, double period,
               const char *trigger, const char *macrosArg)
{
    const std::string req = arg(reqArg), macros = arg(macrosArg), trig = arg(trigger);
    if (req.empty() || req.size() >= 99 || macros.size() >= 100) {
        epicsStdoutPrintf("%s: a request file name (under 99 characters) is required, macros under 100\n", command);
        return;
    }
    if (!taskStarted) {
        epicsStdoutPrintf("%s: the save task is not running (no create_*_set yet)\n", command);
        return;
    }
    enqueue([=] {
        removeSet(req);
        bool ok = createSet(req.c_str(), method, period, trig.empty() ? nullptr : trig.c_str(),
                            macros.c_str());
        std::lock_guard<std::mutex> g(setsLock);
        recentlyStr = "Reload '" + setName(req) + (ok ? "' Succeeded" : "' Failed");
    });
}

/* fdbrestore: a file of the save path put back through clients' puts. */
void restoreAtRunTime(const std::string &file)
{
    epicsStdoutPrintf("save_restore:fdbrestore:entry\n");
    // The file a set wrote last: that set's values as it wrote them, without reading the file.
    bool fromSet = false;
    std::vector<SavEntry> held;
    {
        std::lock_guard<std::mutex> g(setsLock);
        for (auto &set : sets)
            if (set->everWritten && set->lastFile == file) {
                held = set->lastWritten;
                fromSet = true;
                break;
            }
    }
    if (fromSet) {
        int errors = 0;
        for (const SavEntry &e : held) {
            std::string why;
            if (!restoreLive(e, why)) {
                errors++;
                epicsStdoutPrintf("save_restore: fdbrestore: %s\n", why.c_str());
            }
        }
        std::lock_guard<std::mutex> g(setsLock);
        recentlyStr = "Restore of '" + file + (errors ? "' Failed" : "' Succeeded");
        return;
    }
    const std::string path = savePathOf(file);
    RestoreChoice c = chooseRestoreFile(path, settings().numSeqFiles);
    if (!c.found) {
        epicsStdoutPrintf("save_restore: fdbrestore: no whole file '%s' (%s)\n", path.c_str(),
                          c.log.empty() ? "" : c.log.front().c_str());
        std::lock_guard<std::mutex> g(setsLock);
        recentlyStr = "Restore of '" + file + "' Failed";
        return;
    }
    SavContents contents = parseSavText(c.text);
    if (contents.hadNotSavedLine && !settings().incompleteSetsOk) {
        epicsStdoutPrintf("save_restore: fdbrestore: '%s' has values that were not saved: aborting restore\n",
                          c.path.c_str());
        std::lock_guard<std::mutex> g(setsLock);
        recentlyStr = "Restore of '" + file + "' Failed";
        return;
    }
    int errors = 0;
    for (const SavEntry &e : contents.entries) {
        std::string why;
        if (!restoreLive(e, why)) {
            errors++;
            epicsStdoutPrintf("save_restore: fdbrestore: %s\n", why.c_str());
        }
    }
    std::string why;
    if (!writeWholeFile(path + ".bu", c.text, settings().filePermissions, why))
        epicsStdoutPrintf("save_restore: fdbrestore: can't write '%s.bu': %s\n", path.c_str(), why.c_str());
    std::lock_guard<std::mutex> g(setsLock);
    recentlyStr = "Restore of '" + file + (errors ? "' Failed" : "' Succeeded");
}

void show(int verbose)
{
    const Settings &s = settings();
    std::lock_guard<std::mutex> g(setsLock);
    epicsStdoutPrintf("BEGIN save_restoreShow\n");
    epicsStdoutPrintf("  Status: '%s' - '%s'\n", s.statusPrefix.c_str(), recentlyStr.c_str());
    epicsStdoutPrintf("  Debug level: %d\n", save_restoreDebug);
    epicsStdoutPrintf("  Save/restore incomplete save sets? %s\n", s.incompleteSetsOk ? "YES" : "NO");
    epicsStdoutPrintf("  Write dated backup files? %s\n", s.datedBackups ? "YES" : "NO");
    epicsStdoutPrintf("  Number of sequence files to maintain: %d\n", s.numSeqFiles);
    epicsStdoutPrintf("  Time interval between sequence-file updates: %d seconds\n", s.seqPeriod);
    epicsStdoutPrintf("  Time interval between .sav-file write failure and retry: %d seconds\n", s.retrySeconds);
    epicsStdoutPrintf("  Save-file path: '%s'\n", s.savePath.c_str());
    epicsStdoutPrintf("  Request-file path:");
    for (const std::string &d : s.requestPath) epicsStdoutPrintf(" '%s'", d.c_str());
    epicsStdoutPrintf("\n");
    for (auto &set : sets) {
        epicsStdoutPrintf("  %s: '%s'\n", set->savName.c_str(), set->macros.c_str());
        epicsStdoutPrintf("    status: %d (%s) - '%s'\n", set->status, statusName(set->status),
                          set->statusStr.c_str());
        char when[64] = "never";
        if (set->everWritten) {
            struct tm t;
            localtime_r(&set->lastWrite, &t);
            strftime(when, sizeof when, "%y%m%d-%H%M%S", &t);
        }
        epicsStdoutPrintf("    last save: %s\n", when);
        epicsStdoutPrintf("    methods: [%s%s%s%s ]\n", set->methods & Periodic ? " PERIODIC" : "",
                          set->methods & Triggered ? " TRIGGERED" : "",
                          set->methods & Timer ? " TIMER+CHANGE" : "",
                          set->methods & Manual ? " MANUAL" : "");
        epicsStdoutPrintf("    period: %g s%s%s\n", set->period, set->triggerPv.empty() ? "" : ", trigger ",
                          set->triggerPv.c_str());
        if (!set->pathPv.empty() || !set->namePv.empty())
            epicsStdoutPrintf("    path PV: '%s', name PV: '%s', last file '%s'\n", set->pathPv.c_str(),
                              set->namePv.c_str(), set->lastFile.c_str());
        epicsStdoutPrintf("    backups: %s\n", set->backups ? ".savB and sequence files" : "none");
        int unknown = 0;
        for (auto &pv : set->pvs) unknown += pv->known ? 0 : 1;
        epicsStdoutPrintf("    %zu PV's, %d not in this IOC\n", set->pvs.size(), unknown);
        if (verbose)
            for (auto &pv : set->pvs)
                epicsStdoutPrintf("      %-40s %s '%s'\n", pv->name.c_str(), pv->known ? "Conn " : "Never",
                                  pv->lastText.c_str());
    }
    for (int pass = 0; pass < 2; pass++) {
        epicsStdoutPrintf("  pass %d:\n", pass);
        for (const RestoreEntry &e : restoreList(pass))
            epicsStdoutPrintf("    '%s' - %s - '%s'%s%s\n", e.file.c_str(), statusName(e.status),
                              e.message.c_str(), e.macros.empty() ? "" : " macros ", e.macros.c_str());
    }
    epicsStdoutPrintf("END save_restoreShow\n");
}

/* makeAutosaveFileFromDbInfo: the record fields an info node names, one a line, in the
   current directory. */
void makeFileFromInfo(const std::string &fileArg, const std::string &info)
{
    if (fileArg.empty() || info.empty()) {
        epicsStdoutPrintf("makeAutosaveFileFromDbInfo: file and info name are required\n");
        return;
    }
    std::string file = fileArg;
    if (file.size() < 4 || file.compare(file.size() - 4, 4, ".req") != 0) file += ".req";
    std::ofstream out(file, std::ios::trunc);
    if (!out) {
        epicsStdoutPrintf("makeAutosaveFileFromDbInfo: can't write '%s': %s\n", file.c_str(), strerror(errno));
        return;
    }
    for (dbCommon *prec : dbAllRecords()) {
        for (const auto &kv : prec->node->info) {
            if (kv.first != info) continue;
            std::istringstream tokens(kv.second);
            std::string token;
            while (tokens >> token) {
                std::string field = token;
                bool longString = !field.empty() && field.back() == '$';
                if (longString) field.pop_back();
                const dbFldDes *f = dbFindField(prec->rdes, field.c_str());
                bool ok = f && (!longString || f->type == DBF_STRING ||
                                (f->type >= DBF_INLINK && f->type <= DBF_FWDLINK));
                if (!ok) {
                    epicsStdoutPrintf("makeAutosaveFileFromDbInfo: %s.%s not found\n", prec->name, token.c_str());
                    continue;
                }
                out << prec->name << '.' << token << '\n';
            }
        }
    }
    if (!out.flush())
        epicsStdoutPrintf("makeAutosaveFileFromDbInfo: can't write '%s': %s\n", file.c_str(), strerror(errno));
}

/* Output records of drivers take the driver's posts as their value, and the initial processing
   of one setting can make a driver post another (a region clamped while the binning is written):
   a restored setting that a post replaced before its own initial write is put back, through the
   record, so the driver gets the saved value after all. */
void reassertAfterInitialProcessing()
{
    dbCallbackFlush();
    for (RestoreEntry &r : restoreList(1))
        for (const SavEntry &saved : r.restored) {
            if (saved.array || saved.name.back() == '$') continue;
            std::string rec = saved.name.substr(0, saved.name.find('.'));
            dbCommon *prec = dbFindRecord(rec.c_str());
            if (!prec || !prec->dset || strncmp(prec->dset->name, "asyn", 4) != 0) continue;
            if (saved.name.find('.') != std::string::npos && saved.name.substr(saved.name.find('.')) != ".VAL")
                continue;
            SavEntry now;
            if (!readLive(saved.name, now) || now.value == saved.value) continue;
            char *end;
            double a = strtod(now.value.c_str(), &end), b = strtod(saved.value.c_str(), nullptr);
            if (*end == 0 && !now.value.empty() && a == b) continue;
            std::string why;
            if (!restoreLive(saved, why))
                epicsStdoutPrintf("save_restore: %s (after initial processing)\n", why.c_str());
        }
}

/* Boot restore at the two hooks: pass 0 before record support starts, pass 1 after. */
void initHook(initHookState state)
{
    if (state == initHookAfterScanInit) {
        reassertAfterInitialProcessing();
        return;
    }
    if (state != initHookAfterInitDevSup && state != initHookAfterInitDatabase) return;
    int pass = state == initHookAfterInitDevSup ? 0 : 1;
    // Values drivers posted to output records before now land first, so the restored ones win.
    if (pass == 1) dbCallbackFlush();
    for (RestoreEntry &e : restoreList(pass)) {
        bool inPass0 = false;
        if (pass == 1)
            for (const RestoreEntry &p : restoreList(0)) inPass0 = inPass0 || p.file == e.file;
        restoreBootFile(e, pass, inPass0);
    }
}

// ---- Shell commands ----

const iocshArg aPath = {"path", iocshArgString};
const iocshArg aSubpath = {"subpath", iocshArgString};
const iocshArg aFile = {"file", iocshArgString};
const iocshArg aMacros = {"macros", iocshArgString};
const iocshArg aPeriod = {"period", iocshArgInt};
const iocshArg aTrigger = {"trigger PV", iocshArgString};
const iocshArg aInt = {"value", iocshArgInt};
const iocshArg aString = {"value", iocshArgString};
const iocshArg aInfo = {"info name", iocshArgString};
const iocshArg *const pathArgs[] = {&aPath, &aSubpath};
const iocshArg *const fileMacroArgs[] = {&aFile, &aMacros};
const iocshArg *const periodicArgs[] = {&aFile, &aPeriod, &aMacros};
const iocshArg *const triggerArgs[] = {&aFile, &aTrigger, &aMacros};
const iocshArg *const fileArgs[] = {&aFile};
const iocshArg *const intArgs[] = {&aInt};
const iocshArg *const stringArgs[] = {&aString};
const iocshArg *const infoArgs[] = {&aFile, &aInfo};
const iocshArg aName = {"save file", iocshArgString};
const iocshArg *const renameArgs[] = {&aFile, &aName};

std::string joinPath(const char *path, const char *subpath)
{
    std::string a = arg(path), b = arg(subpath);
    if (a.empty()) return b;
    if (b.empty()) return a;
    while (!b.empty() && b[0] == '/') b.erase(0, 1);
    return (a.back() == '/' ? a : a + "/") + b;
}

void addRestoreFile(int pass, const char *file, const char *macros)
{
    if (!file || !*file) {
        epicsStdoutPrintf("set_pass%d_restoreFile: a file name is required\n", pass);
        return;
    }
    // The database's own init hook first, so that pass 1 follows record initialisation.
    dbRegisterInitHookPvt();
    static std::once_flag once;
    std::call_once(once, [] { initHookRegister(initHook); });
    RestoreEntry e;
    e.file = file;
    e.macros = arg(macros);
    restoreList(pass).push_back(e);
}

/* A setter of an int option with its range. */
void setOption(const char *name, int &target, int value, int low, int high)
{
    if (value < low || value > high) {
        epicsStdoutPrintf("%s: %d is out of range %d..%d; it stays %d\n", name, value, low, high, target);
        return;
    }
    target = value;
}

struct Command {
    iocshFuncDef def;
    iocshCallFunc call;
};

const Command commands[] = {
    {{"set_savefile_path", 2, pathArgs, "set_savefile_path path [subpath]: where .sav files are\n"},
     [](const iocshArgBuf *a) {
         std::string p = joinPath(a[0].sval, a[1].sval);
         if (p.empty()) epicsStdoutPrintf("set_savefile_path: a path is required\n");
         else settings().savePath = p;
     }},
    {{"set_requestfile_path", 2, pathArgs, "set_requestfile_path path [subpath]: add a directory of .req files\n"},
     [](const iocshArgBuf *a) {
         std::string p = joinPath(a[0].sval, a[1].sval);
         if (p.empty()) {
             epicsStdoutPrintf("set_requestfile_path: a path is required\n");
             return;
         }
         if (p.back() != '/') p += '/';
         settings().requestPath.push_back(p);
     }},
    {{"set_pass0_restoreFile", 2, fileMacroArgs, "set_pass0_restoreFile file [macros]: restore before record init\n"},
     [](const iocshArgBuf *a) { addRestoreFile(0, a[0].sval, a[1].sval); }},
    {{"set_pass1_restoreFile", 2, fileMacroArgs, "set_pass1_restoreFile file [macros]: restore after record init\n"},
     [](const iocshArgBuf *a) { addRestoreFile(1, a[0].sval, a[1].sval); }},
    {{"create_monitor_set", 3, periodicArgs, "create_monitor_set file.req [period] [macros]: save on change\n"},
     [](const iocshArgBuf *a) { createSet(a[0].sval, Timer | Change, a[1].ival, nullptr, a[2].sval); }},
    {{"create_periodic_set", 3, periodicArgs, "create_periodic_set file.req [period] [macros]: save every period\n"},
     [](const iocshArgBuf *a) { createSet(a[0].sval, Periodic, a[1].ival, nullptr, a[2].sval); }},
    {{"create_triggered_set", 3, triggerArgs, "create_triggered_set file.req triggerPV [macros]: save on the PV's events\n"},
     [](const iocshArgBuf *a) {
         const char *t = a[1].sval;
         if (!t || !t[0] || !(isalnum(static_cast<unsigned char>(t[0])) || strchr("_-+:[]<>;$", t[0]))) {
             epicsStdoutPrintf("create_triggered_set: trigger-channel name is required\n");
             return;
         }
         createSet(a[0].sval, Triggered, 0, t, a[2].sval);
     }},
    {{"create_manual_set", 2, fileMacroArgs, "create_manual_set file.req [macros]: save on manual_save\n"},
     [](const iocshArgBuf *a) { createSet(a[0].sval, Manual, 0, nullptr, a[1].sval); }},
    {{"manual_save", 1, fileArgs, "manual_save file.req: save that set now\n"},
     [](const iocshArgBuf *a) {
         std::string req = arg(a[0].sval);
         if (!taskStarted) {
             epicsStdoutPrintf("manual_save: the save task is not running (no create_*_set yet)\n");
             return;
         }
         enqueue([req] {
             std::lock_guard<std::mutex> g(setsLock);
             SaveSet *set = findSet(req);
             if (!set) epicsStdoutPrintf("manual_save: no save set '%s'\n", req.c_str());
             else writeSet(*set);
         });
     }},
    {{"set_savefile_name", 2, renameArgs, "set_savefile_name file.req name.sav: the file the set writes\n"},
     [](const iocshArgBuf *a) {
         std::string req = arg(a[0].sval), name = arg(a[1].sval);
         if (req.empty() || name.empty()) {
             epicsStdoutPrintf("set_savefile_name: a request file and a save file name are required\n");
             return;
         }
         std::lock_guard<std::mutex> g(setsLock);
         SaveSet *set = findSet(req);
         if (!set) {
             epicsStdoutPrintf("set_savefile_name: no save set '%s'\n", req.c_str());
             return;
         }
         set->savName = name;
         recentlyStr = "New save file: '" + name + "'";
     }},
    {{"remove_data_set", 1, fileArgs, "remove_data_set file.req: stop saving that set\n"},
     [](const iocshArgBuf *a) {
         std::string req = arg(a[0].sval);
         if (!taskStarted) {
             epicsStdoutPrintf("remove_data_set: the save task is not running (no create_*_set yet)\n");
             return;
         }
         enqueue([req] {
             if (!removeSet(req)) epicsStdoutPrintf("remove_data_set: no save set '%s'\n", req.c_str());
         });
     }},
    {{"reload_monitor_set", 3, periodicArgs, "reload_monitor_set file.req [period] [macros]: read the set's request file again\n"},
     [](const iocshArgBuf *a) { reloadSet("reload_monitor_set", a[0].sval, Timer | Change, a[1].ival, nullptr, a[2].sval); }},
    {{"reload_periodic_set", 3, periodicArgs, "reload_periodic_set file.req [period] [macros]: read the set's request file again\n"},
     [](const iocshArgBuf *a) { reloadSet("reload_periodic_set", a[0].sval, Periodic, a[1].ival, nullptr, a[2].sval); }},
    {{"reload_triggered_set", 3, triggerArgs, "reload_triggered_set file.req triggerPV [macros]: read the set's request file again\n"},
     [](const iocshArgBuf *a) {
         const char *t = a[1].sval;
         if (!t || !t[0] || !(isalnum(static_cast<unsigned char>(t[0])) || strchr("_-+:[]<>;$", t[0]))) {
             epicsStdoutPrintf("reload_triggered_set: trigger-channel name is required\n");
             return;
         }
         reloadSet("reload_triggered_set", a[0].sval, Triggered, 0, t, a[2].sval);
     }},
    {{"reload_manual_set", 2, fileMacroArgs, "reload_manual_set file.req [macros]: read the set's request file again\n"},
     [](const iocshArgBuf *a) { reloadSet("reload_manual_set", a[0].sval, Manual, 0, nullptr, a[1].sval); }},
    {{"fdbrestore", 1, fileArgs, "fdbrestore file.sav: put a saved file back at run time\n"},
     [](const iocshArgBuf *a) {
         std::string file = arg(a[0].sval);
         if (file.empty()) {
             epicsStdoutPrintf("fdbrestore: a file name is required\n");
             return;
         }
         if (!taskStarted) restoreAtRunTime(file);
         else enqueue([file] { restoreAtRunTime(file); });
     }},
    {{"save_restoreShow", 1, intArgs, "save_restoreShow [verbose]: settings, sets and restores\n"},
     [](const iocshArgBuf *a) { show(a[0].ival); }},
    {{"dbrestoreShow", 0, nullptr, "dbrestoreShow: the boot restores and their outcome\n"},
     [](const iocshArgBuf *) {
         for (int pass = 0; pass < 2; pass++)
             for (const RestoreEntry &e : restoreList(pass))
                 epicsStdoutPrintf("'%s' - %s - '%s'\n", e.file.c_str(), statusName(e.status), e.message.c_str());
     }},
    {{"save_restoreSet_status_prefix", 1, stringArgs, "save_restoreSet_status_prefix prefix: of the status records\n"},
     [](const iocshArgBuf *a) {
         std::string p = arg(a[0].sval);
         if (p.size() > 29) epicsStdoutPrintf("save_restoreSet_status_prefix: '%s' is longer than 29 characters\n", p.c_str());
         else settings().statusPrefix = p;
     }},
    {{"save_restoreSet_UseStatusPVs", 1, intArgs, "save_restoreSet_UseStatusPVs 0|1\n"},
     [](const iocshArgBuf *a) { settings().useStatusPVs = a[0].ival != 0; }},
    {{"save_restoreSet_Debug", 1, intArgs, "save_restoreSet_Debug level\n"},
     [](const iocshArgBuf *a) { save_restoreDebug = a[0].ival; }},
    {{"save_restoreSet_NumSeqFiles", 1, intArgs, "save_restoreSet_NumSeqFiles 0..10\n"},
     [](const iocshArgBuf *a) { setOption("save_restoreSet_NumSeqFiles", settings().numSeqFiles, a[0].ival, 0, 10); }},
    {{"save_restoreSet_SeqPeriodInSeconds", 1, intArgs, "save_restoreSet_SeqPeriodInSeconds s (>= 10)\n"},
     [](const iocshArgBuf *a) { setOption("save_restoreSet_SeqPeriodInSeconds", settings().seqPeriod, a[0].ival, 10, 1 << 30); }},
    {{"save_restoreSet_IncompleteSetsOk", 1, intArgs, "save_restoreSet_IncompleteSetsOk 0|1\n"},
     [](const iocshArgBuf *a) { settings().incompleteSetsOk = a[0].ival != 0; }},
    {{"save_restoreSet_DatedBackupFiles", 1, intArgs, "save_restoreSet_DatedBackupFiles 0|1\n"},
     [](const iocshArgBuf *a) { settings().datedBackups = a[0].ival != 0; }},
    {{"save_restoreSet_RetrySeconds", 1, intArgs, "save_restoreSet_RetrySeconds s\n"},
     [](const iocshArgBuf *a) { setOption("save_restoreSet_RetrySeconds", settings().retrySeconds, a[0].ival, 0, 1 << 30); }},
    {{"save_restoreSet_CAReconnect", 1, intArgs, "save_restoreSet_CAReconnect 0|1 (PVs are local: no effect)\n"},
     [](const iocshArgBuf *) {}},
    {{"save_restoreSet_CallbackTimeout", 1, intArgs, "save_restoreSet_CallbackTimeout s (< 0: never)\n"},
     [](const iocshArgBuf *a) {
         if (a[0].ival >= 0 && a[0].ival < 4)
             epicsStdoutPrintf("save_restoreSet_CallbackTimeout: %d: give a negative value or 4 or more\n", a[0].ival);
         else settings().callbackTimeout = a[0].ival;
     }},
    {{"save_restoreSet_FilePermissions", 1, intArgs, "save_restoreSet_FilePermissions mode (e.g. 0640)\n"},
     [](const iocshArgBuf *a) {
         settings().filePermissions = a[0].ival & 07777;
         epicsStdoutPrintf("save_restore: file permissions %04o\n", settings().filePermissions);
     }},
    {{"save_restoreSet_periodicDatedBackups", 1, intArgs, "save_restoreSet_periodicDatedBackups minutes (not kept)\n"},
     [](const iocshArgBuf *) {}},
    {{"set_saveTask_priority", 1, intArgs, "set_saveTask_priority p\n"},
     [](const iocshArgBuf *a) { setOption("set_saveTask_priority", settings().priority, a[0].ival, 0, 99); }},
    {{"makeAutosaveFiles", 0, nullptr, "makeAutosaveFiles: info_settings.req and info_positions.req from info tags\n"},
     [](const iocshArgBuf *) {
         makeFileFromInfo("info_settings.req", "autosaveFields");
         makeFileFromInfo("info_positions.req", "autosaveFields_pass0");
     }},
    {{"makeAutosaveFileFromDbInfo", 2, infoArgs, "makeAutosaveFileFromDbInfo file infoName\n"},
     [](const iocshArgBuf *a) { makeFileFromInfo(arg(a[0].sval), arg(a[1].sval)); }},
};

const iocshVarDef vars[] = {
    {"save_restoreDebug", iocshArgInt, &save_restoreDebug},
    {"save_restoreNumSeqFiles", iocshArgInt, &settings().numSeqFiles},
    {"save_restoreSeqPeriodInSeconds", iocshArgInt, &settings().seqPeriod},
    {"save_restoreIncompleteSetsOk", iocshArgInt, &settings().incompleteSetsOk},
    {"save_restoreDatedBackupFiles", iocshArgInt, &settings().datedBackups},
    {nullptr, iocshArgInt, nullptr},
};

} // namespace

const char *statusName(int status)
{
    static const char *const names[] = {"No Status", "Failure", "Warning", "Seq Fail", "Ok"};
    return status >= 0 && status <= 4 ? names[status] : "Unknown";
}

Settings &settings()
{
    static Settings *s = new Settings;
    return *s;
}

std::vector<RestoreEntry> &restoreList(int pass)
{
    static std::vector<RestoreEntry> *lists = new std::vector<RestoreEntry>[2];
    return lists[pass ? 1 : 0];
}

void queueOperation(std::function<void()> op)
{
    if (taskStarted) enqueue(std::move(op));
    else op();
}

void setRecently(const std::string &text)
{
    std::lock_guard<std::mutex> g(setsLock);
    recentlyStr = text;
}

std::string savePathOf(const std::string &name)
{
    if (!name.empty() && name[0] == '/') return name;
    const std::string &dir = settings().savePath;
    if (dir.empty()) return name;
    return (dir.back() == '/' ? dir : dir + "/") + name;
}

} // namespace autosave

static void save_restoreRegister(void)
{
    for (const autosave::Command &c : autosave::commands) iocshRegister(&c.def, c.call);
    iocshRegisterVariable(autosave::vars);
}
epicsExportRegistrar(save_restoreRegister);
