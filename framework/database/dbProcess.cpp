// Processing: dbProcess, the alarm rules, forward links, processing through links, lock sets,
// monitors, the trace, put with completion, and the database's part of iocInit.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

#include "dbBase.h"
#include "epicsStdio.h"
#include "epicsThread.h"
#include "initHooks.h"

// Runs records and everything that follows from running them. dbProcess decides whether a record
// may run and calls its record support; that support raises pending alarms, takes a time stamp,
// posts monitors and ends in recGblFwdLink, which leads on to further records through
// dbProcessTarget. Records joined by links share a lock set, and state belonging to one chain,
// such as trace, nesting and clock reading, is kept per thread. A put with completion follows the
// chain through each record's ppn and reports when the last record it waits for has finished. At
// start-up dbInitDatabasePvt brings the records into service in stages.
const dset *dbRecordDevice(const dbCommon *prec);
void dbLinkPrimePvt(DBLINK *l);

namespace {

// Initial-exec: read on every processing, and the library is linked at start, not dlopen'ed.
#define DB_TLS __attribute__((tls_model("initial-exec"))) thread_local
// Set by the first traced record of a chain and cleared by that same dbProcess call, so records
// processed from it are traced too, even with their own TPRO at 0.
DB_TLS bool traceOn = false;
DB_TLS std::string traceContext;
/* Records in dbProcess on this thread, innermost last (a fixed stack: chains nest this deep). */
DB_TLS dbCommon *processing[256];
// Keeps counting beyond 256, though deeper records are no longer stored in the array; readers must
// therefore cap it at 256.
DB_TLS int processingDepth = 0;
/* The time of the processing chain this thread is in: records processed one from another
   without device I/O between them take one reading of the clock. */
DB_TLS epicsTimeStamp chainTime;
// Cleared when a chain starts at depth 0 and by dbChainTimeStale.
DB_TLS bool chainTimeValid = false;

// Guards ppn, the wait lists and the restart lists. Where a record lock is needed as well, it is
// taken first and this mutex second. The mutex is not recursive, so it must be released before a
// call that can process records, since processing comes back to dbNotifyAdd and
// dbNotifyCompletion. It is never destroyed, so threads still running at exit can use it.
std::mutex &notifyMutex()
{
    static std::mutex *m = new std::mutex;
    return *m;
}

// The pointer may refer to traceContext itself, so it is good only until the next
// dbSetTraceContext on this thread.
const char *context()
{
    if (!traceContext.empty())
        return traceContext.c_str();
    const char *n = epicsThreadGetNameSelf();
    return n && *n ? n : "_main_";
}

void *valField(dbCommon *prec)
{
    if (!prec->rdes->valName)
        return nullptr;
    const dbFldDes *f = dbFindField(prec->rdes, prec->rdes->valName);
    if (!f)
        return nullptr;
    // For these fields the record support supplies the address, so the fixed offset in the
    // descriptor would not lead to the data.
    if (f->special == SPC_DBADDR) {
        dbAddr a;
        dbFieldAddr(prec, f->name, &a);
        return a.pfield;
    }
    return reinterpret_cast<char *>(prec) + f->offset;
}

} // namespace

bool dbTraceOn() { return traceOn; }
const char *dbTraceContext() { return context(); }
void dbSetTraceContext(const char *ctx) { traceContext = ctx ? ctx : ""; }

// ---------------------------------------------------------------------------------------------
// Lock sets: records joined by DB links share one recursive mutex; a thread only ever holds the
// lock of one set (links that cross sets go through a queue), so no two threads can wait on
// each other.

namespace {
std::map<lockSet *, std::vector<dbCommon *>> &lockSets()
{
    static auto *m = new std::map<lockSet *, std::vector<dbCommon *>>;
    return *m;
}
std::mutex &lockSetsMutex()
{
    static std::mutex *m = new std::mutex;
    return *m;
}
// A record gets a set of its own, with itself as the only member, the first time it is locked or
// joined.
lockSet *setOf(dbCommon *prec)
{
    if (!prec->node->lset) {
        std::lock_guard<std::mutex> guard(lockSetsMutex());
        if (!prec->node->lset) {
            prec->node->lset = new lockSet;
            lockSets()[prec->node->lset].push_back(prec);
        }
    }
    return prec->node->lset;
}
} // namespace

void dbScanLock(dbCommon *prec) { setOf(prec)->mutex.lock(); }
void dbScanUnlock(dbCommon *prec) { prec->node->lset->mutex.unlock(); }

void dbLockJoin(dbCommon *a, dbCommon *b)
{
    lockSet *sa = setOf(a), *sb = setOf(b);
    if (sa == sb)
        return;
    std::lock_guard<std::mutex> guard(lockSetsMutex());
    auto &m = lockSets();
    // The smaller set is moved into the larger to keep the relabelling short: joining sets of 5
    // and 1 moves one record, whichever argument it came from.
    if (m[sa].size() < m[sb].size())
        std::swap(sa, sb);
    for (dbCommon *r : m[sb]) {
        r->node->lset = sa;
        m[sa].push_back(r);
    }
    m.erase(sb);
    // The emptied set is kept, not freed: a thread may still be about to unlock it.
    static std::vector<lockSet *> *retired = new std::vector<lockSet *>;
    retired->push_back(sb);
}

// Counts the sets made so far; a record that was never locked or joined has none yet.
int dbLockSetCount()
{
    std::lock_guard<std::mutex> guard(lockSetsMutex());
    return static_cast<int>(lockSets().size());
}

// ---------------------------------------------------------------------------------------------
// Alarms

int recGblSetSevrMsg(dbCommon *prec, epicsEnum16 stat, epicsEnum16 sevr, const char *fmt, ...)
{
    // Only a higher severity replaces the pending alarm, so among equals the first one stays. With
    // MINOR pending, a second MINOR is ignored and returns 0, while MAJOR takes over status,
    // severity and message and returns 1.
    if (sevr <= prec->nsev)
        return 0;
    prec->nsta = stat;
    prec->nsev = sevr;
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(prec->namsg, sizeof prec->namsg, fmt, ap);
        va_end(ap);
    } else {
        // Otherwise the message of the alarm just replaced would stay with the new one.
        prec->namsg[0] = 0;
    }
    return 1;
}

int recGblSetSevr(dbCommon *prec, epicsEnum16 stat, epicsEnum16 sevr)
{
    return recGblSetSevrMsg(prec, stat, sevr, nullptr);
}

// Makes the pending alarm (nsta, nsev, namsg) the current one and clears it for the next pass.
// Returns DBE_ALARM if status, severity or message changed, else 0, for the caller to add to the
// mask of its value post.
unsigned short recGblResetAlarms(dbCommon *prec)
{
    // The common pass: no alarm before, none now.
    if (!(prec->nsev | prec->nsta | prec->sevr | prec->stat | prec->acks) && !prec->amsg[0] && !prec->namsg[0])
        return 0;
    epicsEnum16 stat = prec->stat, sevr = prec->sevr;
    epicsEnum16 nsev = std::min<epicsEnum16>(prec->nsev, INVALID_ALARM);
    bool msgChanged = strncmp(prec->amsg, prec->namsg, sizeof prec->amsg) != 0;
    // All current fields are set before the first post, because db_post_events copies status and
    // severity from the record into each update.
    prec->sevr = nsev;
    prec->stat = prec->nsta;
    memcpy(prec->amsg, prec->namsg, sizeof prec->amsg);
    prec->nsta = prec->nsev = 0;
    prec->namsg[0] = 0;
    unsigned short mask = 0;
    unsigned stmask = 0;
    if (sevr != nsev) {
        db_post_events(prec, &prec->sevr, DBE_VALUE);
        stmask = DBE_ALARM;
        mask = DBE_ALARM;
    }
    if (stat != prec->stat)
        stmask |= DBE_VALUE;
    if (msgChanged) {
        stmask |= DBE_ALARM;
        mask = DBE_ALARM;
    }
    if (stmask) {
        db_post_events(prec, &prec->stat, stmask);
        db_post_events(prec, &prec->amsg, stmask);
        mask = DBE_ALARM;
    }
    // With ACKT set, the severity to acknowledge only rises here: after MAJOR (2) a drop to MINOR
    // (1) leaves ACKS at 2. With ACKT at 0 it follows SEVR down as well.
    if (prec->ackt == 0 || prec->sevr >= prec->acks) {
        if (prec->acks != prec->sevr) {
            prec->acks = prec->sevr;
            db_post_events(prec, &prec->acks, DBE_VALUE);
        }
    }
    return mask;
}

// Passes the severity of a link's other end on to prec. MS raises LINK_ALARM with that severity,
// MSI does so only for INVALID, and MSS takes over the status too; other modes pass nothing. It
// can raise the pending alarm but never lower it.
void recGblInheritSevr(int msMode, dbCommon *prec, epicsEnum16 stat, epicsEnum16 sevr)
{
    switch (msMode) {
    case pvlOptMS:
        recGblSetSevr(prec, LINK_ALARM, sevr);
        break;
    case pvlOptMSI:
        if (sevr >= INVALID_ALARM)
            recGblSetSevr(prec, LINK_ALARM, sevr);
        break;
    case pvlOptMSS:
        recGblSetSevr(prec, stat, sevr);
        break;
    default:
        break;
    }
}

void recGblCheckLimits(dbCommon *prec, double val, double hihi, double high, double low, double lolo,
                       epicsEnum16 hhsv, epicsEnum16 hsv, epicsEnum16 lsv, epicsEnum16 llsv, double hyst,
                       double *lalm)
{
    // The value of an undefined record means nothing yet, so its limits are not looked at.
    if (prec->udf) {
        recGblSetSevr(prec, UDF_ALARM, prec->udfs);
        return;
    }
    // A limit with severity 0 is switched off. lalm remembers the limit last alarmed on, and hyst
    // delays leaving it: with hihi 100 and hyst 2, a value of 101 sets lalm to 100, 98.5 still
    // counts as HIHI, and 97.9 falls through to the other limits.
    if (hhsv && (val >= hihi || (*lalm == hihi && val >= hihi - hyst))) {
        // lalm moves only if this alarm was accepted; when one at least as severe is already
        // pending, it keeps its old value.
        if (recGblSetSevr(prec, HIHI_ALARM, hhsv))
            *lalm = hihi;
        return;
    }
    if (llsv && (val <= lolo || (*lalm == lolo && val <= lolo + hyst))) {
        if (recGblSetSevr(prec, LOLO_ALARM, llsv))
            *lalm = lolo;
        return;
    }
    if (hsv && (val >= high || (*lalm == high && val >= high - hyst))) {
        if (recGblSetSevr(prec, HIGH_ALARM, hsv))
            *lalm = high;
        return;
    }
    if (lsv && (val <= low || (*lalm == low && val <= low + hyst))) {
        if (recGblSetSevr(prec, LOW_ALARM, lsv))
            *lalm = low;
        return;
    }
    *lalm = val;
}

void recGblRecordError(long, dbCommon *prec, const char *msg)
{
    epicsStdoutPrintf("recGblRecordError: %s PV: %s\n", msg, prec->name);
}

void recGblGetTimeStamp(dbCommon *prec)
{
    if (!dbLinkIsConstant(&prec->tsel)) {
        const char *t = prec->tsel.text ? prec->tsel.text : "";
        size_t n = strlen(t);
        // A link to another record's TIME field copies that stamp whole; any other link delivers a
        // number for TSE.
        if (n > 5 && strcmp(t + n - 5, ".TIME") == 0) {
            if (dbGetTimeStamp(&prec->tsel, &prec->time) != 0)
                epicsStdoutPrintf("recGblGetTimeStamp: dbGetTimeStamp failed for %s.TSEL\n", prec->name);
            return;
        }
        long nr = 1;
        epicsInt16 tse;
        if (dbGetLink(&prec->tsel, DBR_SHORT, &tse, &nr) == 0)
            prec->tse = tse;
    }
    if (prec->tse == -2)
        return; // the device support has set it
    if (!chainTimeValid) {
        epicsTimeGetCurrent(&chainTime);
        // Outside dbProcess there is no chain to share the reading with, so each call there reads
        // the clock afresh.
        chainTimeValid = processingDepth > 0;
    }
    prec->time = chainTime;
}

void dbChainTimeStale() { chainTimeValid = false; }

void dbMonitorValue(dbCommon *prec, void *pval, bool changed)
{
    // Done even when the value did not change: pending alarms must become current on each pass,
    // and before the value is posted.
    unsigned short mask = recGblResetAlarms(prec);
    if (changed)
        mask |= DBE_VALUE | DBE_LOG;
    if (mask && pval)
        db_post_events(prec, pval, mask);
}

// ---------------------------------------------------------------------------------------------
// Monitors

void db_post_events(dbCommon *prec, void *pfield, unsigned mask)
{
    auto &subs = prec->node->subs;
    if (subs.empty() || !mask)
        return;
    // Reused by later posts on this thread, so a value that points into it is good only during the
    // callback.
    thread_local std::vector<char> scratch;
    for (dbSubscription *sub : subs) {
        // A null pfield matches every subscription of the record.
        if (pfield && sub->pfield != pfield)
            continue;
        unsigned m = mask & sub->mask;
        if (!m)
            continue;
        dbAddr &a = sub->addr;
        dbChannelUpdate u;
        u.mask = m;
        u.type = static_cast<dbrType>(a.dbr_field_type);
        long nord = a.no_elements, offset = 0;
        if (a.special == SPC_DBADDR && prec->rset->get_array_info) {
            // The record may move its storage (long strings, compress): read the address again.
            dbFieldAddr(prec, a.pfldDes->name, &a);
            prec->rset->get_array_info(&a, &nord, &offset);
        }
        static const short same[DBF_NTYPES] = {1, 1, 1, 1, 0, 1, 0, 0, 0, 1, 1, 1, 1, 1, 0, 0, 0, 0};
        // The callback gets a pointer straight into the record when the stored form needs no
        // conversion and starts at offset 0; otherwise dbGet builds a copy in scratch.
        if (!a.asString && offset == 0 && same[a.field_type] &&
            !(a.field_type == DBF_STRING && a.field_size != MAX_STRING_SIZE)) {
            u.value = a.pfield;
            u.state.count = a.no_elements > 1 ? nord : 1;
        } else {
            // Room for the field's full capacity, not just its present length: 100 elements of 8
            // bytes take 808.
            scratch.resize(static_cast<size_t>(a.no_elements) * dbrValueSize(u.type) + 8);
            // Goes in as the capacity and comes back as the number of elements read.
            long n = a.no_elements;
            dbGet(&a, static_cast<short>(u.type), scratch.data(), &n);
            u.value = scratch.data();
            u.state.count = n;
        }
        u.state.time = prec->time;
        u.state.status = prec->stat;
        u.state.severity = prec->sevr;
        sub->callback(sub->user, &u);
    }
}

// ---------------------------------------------------------------------------------------------
// Processing

long dbProcess(dbCommon *prec)
{
    bool setTrace = false;
    if (prec->tpro && !traceOn) {
        traceOn = true;
        setTrace = true;
    }
    long status = 0;
    if (prec->pact) {
        if (traceOn)
            epicsStdoutPrintf("%s: dbProcess of Active '%s' with RPRO=%d\n", context(), prec->name, prec->rpro);
        unsigned was = prec->lcnt;
        // Stops at 255 because the field is one unsigned byte and would wrap to 0.
        if (prec->lcnt < 255)
            prec->lcnt++;
        // The first ten attempts on an active record pass silently (was is 0 to 9); the eleventh
        // raises the alarm. After that STAT is SCAN_ALARM, so it is not raised again on each
        // attempt.
        if (!(prec->stat == SCAN_ALARM || was < 10 || prec->sevr >= INVALID_ALARM)) {
            recGblSetSevrMsg(prec, SCAN_ALARM, INVALID_ALARM, "Async in progress");
            unsigned short mask = recGblResetAlarms(prec);
            db_post_events(prec, valField(prec), mask | DBE_VALUE | DBE_LOG);
        }
    } else {
        prec->lcnt = 0;
        if (!dbLinkIsConstant(&prec->sdis)) {
            epicsInt16 disa;
            long n = 1;
            if (dbGetLink(&prec->sdis, DBR_SHORT, &disa, &n) == 0 && n > 0)
                prec->disa = disa;
            else if (dbLinkIsDefined(&prec->sdis))
                recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field SDIS");
        }
        // DISA keeps its last value when the SDIS link cannot be read, so a failing link neither
        // enables nor disables the record.
        if (prec->disa == prec->disv) {
            if (traceOn)
                epicsStdoutPrintf("%s: dbProcess of Disabled '%s'\n", context(), prec->name);
            prec->rpro = prec->putf = 0;
            // The alarm is written directly, since no record support runs to move a pending one
            // into place. Monitors are posted only on entering the disabled state, not on each
            // further attempt.
            if (prec->stat != DISABLE_ALARM) {
                prec->sevr = prec->diss;
                prec->stat = DISABLE_ALARM;
                prec->nsev = prec->nsta = 0;
                db_post_events(prec, &prec->stat, DBE_VALUE);
                db_post_events(prec, &prec->sevr, DBE_VALUE);
                db_post_events(prec, valField(prec), DBE_VALUE | DBE_ALARM);
            }
            // The record will not reach recGblFwdLink, so a put waiting on it must be told here or
            // it would wait on.
            if (prec->ppn)
                dbNotifyCompletion(prec);
        } else if (!prec->rset->process) {
            // Left set on purpose: later calls take the active branch, so the message is not
            // repeated.
            prec->pact = 1;
            epicsStdoutPrintf("dbProcess: %s: no record support process routine\n", prec->name);
            if (prec->ppn)
                dbNotifyCompletion(prec);
        } else {
            if (traceOn)
                epicsStdoutPrintf("%s: dbProcess of '%s'\n", context(), prec->name);
            if (processingDepth == 0)
                chainTimeValid = false; // a new chain reads the clock again
            if (processingDepth < 256)
                processing[processingDepth] = prec;
            processingDepth++;
            status = prec->rset->process(prec);
            processingDepth--;
        }
    }
    if (setTrace)
        traceOn = false;
    return status;
}

void dbProcessTarget(dbCommon *src, dbCommon *dst)
{
    epicsUInt8 srcPact = src->pact;
    // Marks the source active while its target runs, so a chain that loops back finds it busy and
    // does not process it again; the old value is restored at the end.
    src->pact = 1;
    // The target joins the wait list before it runs, otherwise the put could complete without
    // waiting for it.
    if (src->ppn)
        dbNotifyAdd(src, dst);
    if (!dst->pact) {
        dst->putf = src->putf;
        dbProcess(dst);
    } else if (src->putf && std::find(processing, processing + std::min(processingDepth, 256), dst) ==
                                processing + std::min(processingDepth, 256)) {
        // The target is busy with work begun elsewhere and has not seen the new value, so it is to
        // run once more when it ends. A target on this thread's own stack is a loop in the chain
        // and is left alone.
        dst->rpro = 1;
        dst->putf = 0;
    }
    src->pact = srcPact;
}

void dbScanPassive(dbCommon *from, dbCommon *to)
{
    if (to->scan == menuScanPassive)
        dbProcessTarget(from, to);
}

// The order matters. The forward link goes first, while ppn and putf are still set, because
// dbProcessTarget hands both on. Only then does this record leave the wait list. A requested
// second run is queued with scanOnce, not nested here, and putf is cleared last.
void recGblFwdLink(dbCommon *prec)
{
    dbScanFwdLink(&prec->flnk);
    if (prec->ppn)
        dbNotifyCompletion(prec);
    if (prec->rpro) {
        prec->rpro = 0;
        scanOnce(prec);
    }
    prec->putf = 0;
}

// ---------------------------------------------------------------------------------------------
// Put with completion

namespace {

enum { notifyIdle, notifyProcessing, notifyWaitActive, notifyQueued, notifyDone };

// A put to PROC processes whatever SCAN says; a put to another field does so only if its row has
// pp set and the record is Passive.
bool isProcessingPut(const dbAddr &a)
{
    return strcmp(a.pfldDes->name, "PROC") == 0 || (a.pfldDes->pp && a.precord->scan == menuScanPassive);
}

void finish(processNotify *ppn)
{
    // Called with the notify mutex held, so a cancel either comes before (no call) or waits for
    // the call to end. done must not block nor call into the database.
    ppn->state = notifyDone;
    if (ppn->done && !ppn->cancelled)
        ppn->done(ppn->status);
}

void restartNext(dbCommon *prec)
{
    // The first queued request becomes the record's owner and is replayed.
    auto &list = prec->node->restartList;
    if (list.empty())
        return;
    processNotify *next = list.front();
    list.erase(list.begin());
    next->state = notifyIdle;
    // Not called directly, because the caller holds the notify mutex and dbProcessNotify locks it
    // itself.
    callbackRequest(0, [next] { dbProcessNotify(next); });
}

} // namespace

void dbProcessNotify(processNotify *ppn)
{
    dbCommon *prec = ppn->addr.precord;
    dbLocker lock(prec);
    std::unique_lock<std::mutex> nl(notifyMutex());
    if (ppn->cancelled)
        return;
    const dbFldDes *f = ppn->addr.pfldDes;
    // A put to a link field is carried out and reported at once, without waiting for any record.
    if (f->type >= DBF_INLINK && f->type <= DBF_FWDLINK) {
        nl.unlock();
        long st = dbPutField(&ppn->addr, ppn->dbrType, ppn->value.data(), ppn->count);
        nl.lock();
        ppn->status = st;
        finish(ppn);
        return;
    }
    // One request at a time owns a record; later ones wait in its restart list in order of
    // arrival.
    if (prec->ppn && prec->ppn != ppn) {
        ppn->state = notifyQueued;
        prec->node->restartList.push_back(ppn);
        return;
    }
    if (prec->pact) {
        // Wait for the processing from elsewhere to end, then start again.
        prec->ppn = ppn;
        ppn->owner = prec;
        ppn->state = notifyWaitActive;
        return;
    }
    // DISP itself stays writable, or a record could not be enabled again through such a put.
    if (prec->disp && strcmp(f->name, "DISP") != 0) {
        ppn->status = S_db_putDisabled;
        prec->ppn = nullptr;
        finish(ppn);
        restartNext(prec);
        return;
    }
    nl.unlock();
    long st = dbPut(&ppn->addr, ppn->dbrType, ppn->value.data(), ppn->count);
    nl.lock();
    if (st)
        ppn->status = st;
    if (isProcessingPut(ppn->addr)) {
        if (!ppn->processed)
            prec->putf = 1;
        ppn->processed = true;
        prec->ppn = ppn;
        ppn->owner = prec;
        // Owner, state and wait list must be complete before dbProcess is called: a record that
        // finishes synchronously reaches dbNotifyCompletion inside that call.
        ppn->state = notifyProcessing;
        ppn->waitList.push_back(prec);
        nl.unlock();
        dbProcess(prec);
        return;
    }
    prec->ppn = nullptr;
    finish(ppn);
    restartNext(prec);
}

void dbNotifyAdd(dbCommon *src, dbCommon *dst)
{
    std::lock_guard<std::mutex> guard(notifyMutex());
    processNotify *ppn = src->ppn;
    // A target that is already active, or already belongs to a request, is not waited for.
    if (!ppn || ppn->state != notifyProcessing || dst->pact || dst->ppn || dst == ppn->owner)
        return;
    dst->ppn = ppn;
    ppn->waitList.push_back(dst);
}

void dbNotifyCompletion(dbCommon *prec)
{
    std::lock_guard<std::mutex> guard(notifyMutex());
    processNotify *ppn = prec->ppn;
    if (!ppn)
        return;
    if (ppn->state == notifyWaitActive) {
        // The processing it waited for ended: replay it (put and processing decision).
        ppn->state = notifyIdle;
        prec->ppn = nullptr;
        callbackRequest(0, [ppn] { dbProcessNotify(ppn); });
        return;
    }
    auto &w = ppn->waitList;
    // Only the last record to leave ends the request. If A forwards to an asynchronous B, the list
    // grows from A to A and B, A leaves first, and the put completes when B does.
    w.erase(std::remove(w.begin(), w.end(), prec), w.end());
    prec->ppn = nullptr;
    if (!w.empty() || ppn->state != notifyProcessing)
        return;
    // Read before finish, as the request is not touched again once its done callback has run.
    dbCommon *owner = ppn->owner;
    finish(ppn);
    restartNext(owner);
}

// Does not stop processing under way; it detaches the request. Since finish runs under the same
// mutex, done is not called once this returns.
void dbNotifyCancel(processNotify *ppn)
{
    dbCommon *prec = ppn->addr.precord;
    dbLocker lock(prec);
    std::lock_guard<std::mutex> guard(notifyMutex());
    ppn->cancelled = true;
    ppn->done = nullptr;
    for (dbCommon *r : ppn->waitList)
        if (r->ppn == ppn)
            r->ppn = nullptr;
    ppn->waitList.clear();
    // A request waiting for an active record is not in its own wait list, so the loop above does
    // not reach this pointer.
    if (prec->ppn == ppn)
        prec->ppn = nullptr;
    auto &list = prec->node->restartList;
    list.erase(std::remove(list.begin(), list.end(), ppn), list.end());
    if (ppn->owner && ppn->owner != prec) {
        auto &l2 = ppn->owner->node->restartList;
        l2.erase(std::remove(l2.begin(), l2.end(), ppn), l2.end());
    }
}

// ---------------------------------------------------------------------------------------------
// iocInit

namespace {

std::atomic<bool> running{false};

template <class F> void forEachLink(dbCommon *prec, F fn)
{
    for (const dbFldDes *f : dbAllFields(prec->rdes))
        if (f->type >= DBF_INLINK && f->type <= DBF_FWDLINK)
            fn(f, reinterpret_cast<DBLINK *>(reinterpret_cast<char *>(prec) + f->offset));
}

void runPini(int which)
{
    std::vector<dbCommon *> recs;
    for (dbCommon *r : dbAllRecords())
        if (r->pini == which || (which == 1 && r->node->processAtInit))
            recs.push_back(r);
    // The set sorts the phases and drops duplicates: PHAS values 1, 0, 1 are run as 0, then 1.
    // Within a phase, records go by record type.
    std::set<int> phases;
    for (dbCommon *r : recs)
        phases.insert(r->phas);
    for (int ph : phases) {
        for (const dbRecordType *t : dbRecordTypes())
            for (dbCommon *r : recs)
                if (r->phas == ph && r->rdes == t) {
                    dbLocker lock(r);
                    dbProcess(r);
                }
    }
}

} // namespace

bool dbIocRunning() { return running; }

void dbInitDatabasePvt(initHookState state)
{
    // The stages run in order, each once, up to the state announced: a program that announces
    // a late state alone (without iocInit) still gets its records started.
    static std::mutex stageMutex;
    static int stage = 0; // 0 nothing, 1 built, 2 scanning, 3 running, 4 running announced
    // Held for the whole call, so a second announcement waits until the stages have run; nothing
    // run from a stage may call this function again on the same thread.
    std::lock_guard<std::mutex> guard(stageMutex);
    // Records are initialised where the platform's iocInit does it: after device support has
    // started (the state autosave restores its pass 0 at) and before the database is announced
    // initialised (its pass 1).
    if (stage < 1 && state >= initHookAfterInitDatabase) {
        stage = 1;
        std::vector<dbCommon *> all = dbAllRecords();
        // Links: DB links join lock sets; a name not in this IOC is a CA link (refused, naming it,
        // when the IOC has no CA client).
        for (dbCommon *r : all)
            forEachLink(r, [r](const dbFldDes *f, DBLINK *l) {
                if (l->type != PV_LINK)
                    return;
                std::string why;
                if (!dbResolveLink(r, l, &why)) {
                    epicsStdoutPrintf("%s.%s: %s\n", r->name, f->name, why.c_str());
                    // Stays unresolved: every use fails with LINK/INVALID.
                    l->lset = nullptr;
                }
            });
        // All records finish pass 0 before any starts pass 1, so pass 1 may rely on what other
        // records set up in pass 0.
        for (int pass = 0; pass < 2; pass++)
            for (dbCommon *r : all) {
                dbLocker lock(r);
                if (pass == 0)
                    r->dset = dbRecordDevice(r);
                if (r->rset->init_record && r->rset->init_record(r, pass) != 0)
                    epicsStdoutPrintf("%s: init_record failed\n", r->name);
                if (pass == 0)
                    dbApplyFileArraysPvt(r);
                if (pass == 1) {
                    dbSimInitPvt(r);
                    // A value given beforehand makes the record defined. This comes before the
                    // next test, so only records still undefined take the UDFS severity.
                    if (r->node->valGiven)
                        r->udf = 0;
                    if (r->udf && r->stat == UDF_ALARM)
                        r->sevr = r->udfs;
                }
            }
        // Links are primed in a separate loop, when every record has been through both passes.
        for (dbCommon *r : all)
            forEachLink(r, [](const dbFldDes *, DBLINK *l) { dbLinkPrimePvt(l); });
    }
    if (stage < 2 && state >= initHookAfterScanInit) {
        stage = 2;
        dbScanInitPvt();
        runPini(1);
    }
    if (stage < 3 && state >= initHookAtIocRun) {
        stage = 3;
        running = true;
        for (dbCommon *r : dbAllRecords())
            for (int n = r->node->ioPending.exchange(0); n > 0; n--)
                scanIoRequest(r);
        runPini(2);
    }
    if (stage < 4 && state >= initHookAfterIocRunning) {
        stage = 4;
        runPini(3);
    }
}
