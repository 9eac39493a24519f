// Channel Access links: a link to a name that is not in this IOC reaches it through the IOC's
// CA client. An input link keeps a permanent monitor and reads its cached value (never the
// network); CP/CPP links ask for one processing of their record per update, one request queued
// at a time; output links write and forget; forward links write 1 to a .PROC field. A link
// that is not connected (or has no data yet, or lacks the right) fails with LINK/INVALID.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "dbAccess.h"
#include "dbBase.h"
#include "dbCaClient.h"
#include "epicsStdio.h"

namespace {

/* Processing requests beyond the queued one are counted up to this, then replayed in turn. */
constexpr int maxReplays = 5;

struct dbCaLink {
    dbCommon *owner = nullptr;
    short kind = DBF_INLINK;
    std::atomic<short> flags{0}; /* cleared when the link is replaced */
    std::string target;
    std::unique_ptr<caClientChannel> channel;

    std::mutex lock;   /* the cache and the counters below */
    caClientValue cache;
    bool wasConnected = false;
    unsigned long disconnects = 0;
    unsigned long writesProhibited = 0;
    bool queued = false; /* a processing of owner is requested and not yet done */
    int replays = 0;
};

dbCaLink *caOf(const DBLINK *l) { return static_cast<dbCaLink *>(l->pvt); }

void postProcess(dbCaLink *c)
{
    callbackRequest(c->owner->prio, [c] {
        {
            dbLocker guard(c->owner);
            dbProcess(c->owner);
        }
        std::lock_guard<std::mutex> g(c->lock);
        if (c->replays > 0) {
            c->replays--;
            postProcess(c);
        } else {
            c->queued = false;
        }
    });
}

void requestProcess(dbCaLink *c)
{
    std::lock_guard<std::mutex> g(c->lock);
    if (c->queued) {
        if (c->replays < maxReplays)
            c->replays++;
        return;
    }
    c->queued = true;
    postProcess(c);
}

/* On libca's thread: the newest value, and the processing a CP/CPP link asks for. */
void update(dbCaLink *c, const caClientValue &v)
{
    {
        std::lock_guard<std::mutex> g(c->lock);
        c->cache = v;
        if (c->wasConnected && !v.connected)
            c->disconnects++;
        c->wasConnected = v.connected;
    }
    bool cp = c->flags & pvlOptCP, cpp = c->flags & pvlOptCPP;
    if (dbIocRunning() && (cp || (cpp && c->owner->scan == menuScanPassive)))
        requestProcess(c);
}

/* Why the cached value cannot be used, or NULL. */
const char *unusable(const caClientValue &v)
{
    if (!v.connected)
        return "not connected";
    if (!v.readAccess)
        return "no read access";
    if (!v.hasValue)
        return "no data yet";
    return nullptr;
}

bool readNumber(short dbrType, const void *buf, double &d)
{
    switch (dbrType) {
    case DBR_SHORT: d = *static_cast<const epicsInt16 *>(buf); return true;
    case DBR_FLOAT: d = *static_cast<const epicsFloat32 *>(buf); return true;
    case DBR_ENUM: d = *static_cast<const epicsUInt16 *>(buf); return true;
    case DBR_CHAR: d = *static_cast<const epicsUInt8 *>(buf); return true;
    case DBR_LONG: d = *static_cast<const epicsInt32 *>(buf); return true;
    case DBR_DOUBLE: d = *static_cast<const epicsFloat64 *>(buf); return true;
    default: return false;
    }
}

long caGet(DBLINK *l, short dbrType, void *buf, long *pn)
{
    dbCaLink *c = caOf(l);
    std::lock_guard<std::mutex> g(c->lock);
    const caClientValue &v = c->cache;
    if (const char *why = unusable(v)) {
        if (pn)
            *pn = 0;
        recGblSetSevrMsg(c->owner, LINK_ALARM, INVALID_ALARM, "%s %s", c->target.c_str(), why);
        return S_db_badLink;
    }
    long want = pn ? *pn : 1;
    long n = 0;
    bool text = v.numbers.empty();
    if (dbrType == DBR_STRING) {
        char *out = static_cast<char *>(buf);
        if (text) {
            dbStrCopy(out, MAX_STRING_SIZE, v.text.c_str());
            n = want > 0 ? 1 : 0;
        } else {
            for (; n < want && n < static_cast<long>(v.numbers.size()); n++)
                snprintf(out + n * MAX_STRING_SIZE, MAX_STRING_SIZE, "%.15g", v.numbers[static_cast<size_t>(n)]);
        }
    } else {
        unsigned es = dbrValueSize(dbrType);
        if (text) {
            char *end;
            double d = strtod(v.text.c_str(), &end);
            if (end == v.text.c_str() || *end) {
                recGblSetSevrMsg(c->owner, LINK_ALARM, INVALID_ALARM, "%s: \"%s\" is not a number",
                                 c->target.c_str(), v.text.c_str());
                return S_db_badLink;
            }
            if (want > 0) {
                long st = dbStoreNumber(dbrType, d, buf);
                if (st)
                    return st;
                n = 1;
            }
        } else {
            for (; n < want && n < static_cast<long>(v.numbers.size()); n++) {
                long st = dbStoreNumber(dbrType, v.numbers[static_cast<size_t>(n)], static_cast<char *>(buf) + n * es);
                if (st)
                    return st;
            }
        }
    }
    if (pn)
        *pn = n;
    recGblInheritSevr(l->flags & pvlOptMsMode, c->owner, static_cast<epicsEnum16>(v.status),
                      static_cast<epicsEnum16>(v.severity));
    return 0;
}

/* Whether the channel takes a write now; else, when raise, the link alarm with the reason. */
bool writable(dbCaLink *c, bool raise = true)
{
    std::lock_guard<std::mutex> g(c->lock);
    const char *why = nullptr;
    if (!c->cache.connected) {
        why = "not connected";
    } else if (!c->cache.writeAccess) {
        why = "no write access";
        c->writesProhibited++;
    }
    if (why && raise)
        recGblSetSevrMsg(c->owner, LINK_ALARM, INVALID_ALARM, "%s %s", c->target.c_str(), why);
    return why == nullptr;
}

long caPut(DBLINK *l, short dbrType, const void *buf, long n)
{
    dbCaLink *c = caOf(l);
    if (n < 1)
        return 0;
    if (!writable(c))
        return S_db_badLink;
    std::string why;
    bool ok;
    double d;
    if (dbrType == DBR_STRING) {
        const char *s = static_cast<const char *>(buf);
        ok = c->channel->put(std::string(s, strnlen(s, MAX_STRING_SIZE)), why);
    } else if (readNumber(dbrType, buf, d)) {
        ok = c->channel->put(d, why);
    } else {
        return S_db_badDbrtype;
    }
    if (!ok) {
        recGblSetSevrMsg(c->owner, LINK_ALARM, INVALID_ALARM, "%s", why.c_str());
        return S_db_badLink;
    }
    return 0;
}

} // namespace

long dbCaPutLinkCallback(DBLINK *l, short dbrType, const void *buf, long n, std::function<void(long)> done)
{
    dbCaLink *c = caOf(l);
    if (n < 1)
        return S_db_errArg;
    if (!writable(c))
        return S_db_badLink;
    double d;
    bool number = readNumber(dbrType, buf, d);
    if (!number && dbrType == DBR_STRING) {
        const char *s = static_cast<const char *>(buf);
        char *end;
        d = strtod(s, &end);
        number = end != s && *end == 0;
    }
    if (!number) {
        long st = caPut(l, dbrType, buf, n);
        if (!st)
            done(0);
        return st;
    }
    std::string why;
    if (!c->channel->putCallback(d, [done](int status, const std::string &) { done(status == 1 ? 0 : S_db_badLink); },
                                 why)) {
        recGblSetSevrMsg(c->owner, LINK_ALARM, INVALID_ALARM, "%s", why.c_str());
        return S_db_badLink;
    }
    return 0;
}

namespace {

bool pointsAtProc(const std::string &name)
{
    size_t dot = name.rfind('.');
    return dot != std::string::npos && name.find("PROC", dot) != std::string::npos;
}

/* The record's alarms are posted before its forward link: a failure here raises none, which
   would only mark its next processing. A refused write is counted (dbcar) all the same. */
void caForward(DBLINK *l)
{
    dbCaLink *c = caOf(l);
    if (!pointsAtProc(c->target) || !writable(c, false))
        return;
    std::string why;
    c->channel->put(1.0, why);
}

long caAlarm(const DBLINK *l, epicsEnum16 *stat, epicsEnum16 *sevr)
{
    dbCaLink *c = caOf(l);
    std::lock_guard<std::mutex> g(c->lock);
    bool ok = unusable(c->cache) == nullptr;
    if (stat)
        *stat = ok ? static_cast<epicsEnum16>(c->cache.status) : LINK_ALARM;
    if (sevr)
        *sevr = ok ? static_cast<epicsEnum16>(c->cache.severity) : INVALID_ALARM;
    return ok ? 0 : S_db_badLink;
}

long caTime(const DBLINK *l, epicsTimeStamp *ts)
{
    dbCaLink *c = caOf(l);
    std::lock_guard<std::mutex> g(c->lock);
    if (unusable(c->cache))
        return S_db_badLink;
    *ts = c->cache.time;
    return 0;
}

long caElements(const DBLINK *l, long *n)
{
    dbCaLink *c = caOf(l);
    std::lock_guard<std::mutex> g(c->lock);
    if (!c->cache.connected) {
        *n = 0;
        return S_db_badLink;
    }
    *n = static_cast<long>(c->cache.nativeCount);
    return 0;
}

long caPrecision(const DBLINK *, short *prec)
{
    // The monitor carries no control data.
    *prec = 0;
    return 0;
}

long caUnits(const DBLINK *, char *units, int size)
{
    if (size > 0)
        units[0] = '\0';
    return 0;
}

const lset caLset = {"CA_LINK", caGet, caPut, caForward, caAlarm, caTime,
                     nullptr, nullptr, caElements, caPrecision, caUnits};

} // namespace

/* Makes l a Channel Access link to its name; false with the reason when the IOC has no client. */
bool dbCaAddLink(dbCommon *owner, DBLINK *l, std::string *why)
{
    std::string reason;
    if (!caClientAvailable(reason)) {
        if (why)
            *why = std::string("link to \"") + l->text + "\" needs Channel Access: " + reason;
        return false;
    }
    dbCaLink *c = new dbCaLink; // lives as long as the record
    c->owner = owner;
    c->kind = l->kind;
    c->flags = l->flags;
    c->target = l->text;
    if (l->kind == DBF_FWDLINK && !pointsAtProc(c->target))
        epicsStdoutPrintf("%s: Forward-link uses Channel Access without pointing to PROC field\n", owner->name);
    c->channel.reset(new caClientChannel(c->target, [c](const caClientValue &v) { update(c, v); }));
    if (!c->channel->error().empty()) {
        if (why)
            *why = std::string("link to \"") + l->text + "\": " + c->channel->error();
        return false;
    }
    l->type = CA_LINK;
    l->lset = &caLset;
    l->pvt = c;
    return true;
}

bool dbCaIsRemote(const DBLINK *l) { return l->lset == &caLset; }

/* A CA link whose field is given a new link: its channel closes and it asks for no more
   processing. The small record of it stays, as a request already queued may still use it. */
void dbCaRemoveLink(DBLINK *l)
{
    if (!dbCaIsRemote(l))
        return;
    dbCaLink *c = caOf(l);
    c->flags = 0;
    c->channel.reset();
    l->pvt = nullptr;
    l->lset = nullptr;
}

void dbcar(const char *recordName, int level)
{
    if (!dbIocInitStarted()) {
        epicsStdoutPrintf("dbcar only works after iocInit\n");
        return;
    }
    bool all = !recordName || !*recordName || strcmp(recordName, "*") == 0;
    std::vector<dbCommon *> recs;
    if (all) {
        recs = dbAllRecords();
        epicsStdoutPrintf("CA links in all records\n\n");
    } else {
        dbCommon *r = dbFindRecord(recordName);
        if (!r) {
            epicsStdoutPrintf("PV '%s' not found\n", recordName);
            return;
        }
        recs.push_back(r);
        epicsStdoutPrintf("CA links in record named '%s'\n\n", recordName);
    }
    unsigned long links = 0, connected = 0, noRead = 0, noWrite = 0, disconnects = 0, prohibited = 0;
    for (dbCommon *r : recs)
        for (const dbFldDes *f : dbAllFields(r->rdes)) {
            if (f->type < DBF_INLINK || f->type > DBF_FWDLINK)
                continue;
            DBLINK *l = reinterpret_cast<DBLINK *>(reinterpret_cast<char *>(r) + f->offset);
            if (l->type != CA_LINK)
                continue;
            links++;
            bool up = true, canRead = true, canWrite = true;
            unsigned long nDisc = 0, nProh = 0;
            if (dbCaIsRemote(l)) {
                dbCaLink *c = caOf(l);
                std::lock_guard<std::mutex> g(c->lock);
                up = c->cache.connected;
                canRead = c->cache.readAccess;
                canWrite = c->cache.writeAccess;
                nDisc = c->disconnects;
                nProh = c->writesProhibited;
            }
            disconnects += nDisc;
            prohibited += nProh;
            if (up) {
                connected++;
                noRead += !canRead;
                noWrite += !canWrite;
            }
            if ((level >= 1 && !up) || level >= 2)
                epicsStdoutPrintf("    %28s.%-4s %s %-28s  (%lu, %lu)\n", r->name, f->name, up ? "==>" : "-->",
                                  l->text ? l->text : "", nDisc, nProh);
        }
    epicsStdoutPrintf("Total %lu CA link%s; %lu connected, %lu not connected.\n", links, links == 1 ? "" : "s",
                      connected, links - connected);
    epicsStdoutPrintf("    %lu can't read, %lu can't write.  (%lu disconnects, %lu writes prohibited)\n\n", noRead,
                      noWrite, disconnects, prohibited);
}
