// Links: their text, constants, DB links to fields of this IOC (PP/NPP, severity modifiers),
// and CP/CPP links to records of this IOC, which follow the target's updates through a cached
// copy as a Channel Access link would. A name that is not in this IOC, or one with CA while the IOC
// has a client, is a Channel Access link through the IOC's CA client (dbCa.cpp).
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "dbBase.h"
#include "dbCaClient.h"
#include "epicsStdio.h"

namespace {

// The state behind a link to a record of this IOC. A link under dbLset uses only owner, the record
// holding the link, and addr, the target field; one under followLset also keeps the cached copy
// below, which followUpdate and dbLinkPrimePvt write and followGet reads under mutex.
struct dbLinkPvt {
    dbCommon *owner = nullptr;
    dbAddr addr{};
    /* Followed links: the target's newest value and alarm, as delivered. */
    std::mutex mutex;
    std::vector<char> value;
    short dbrType = DBR_DOUBLE;
    long count = 0;
    epicsEnum16 stat = NO_ALARM, sevr = NO_ALARM;
    epicsTimeStamp time{};
    bool hasValue = false;
    dbSubscription *sub = nullptr;
    dbChannel *chan = nullptr;
};

dbLinkPvt *pvtOf(const DBLINK *l) { return static_cast<dbLinkPvt *>(l->pvt); }

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// True when strtod or strtoll consumes the whole text, so 1e3 and 0x10 are numbers, while 12AB
// stops at A and is not. strtod also takes inf and nan, so those spellings make a constant rather
// than a record name.
bool isNumber(const std::string &t)
{
    if (t.empty())
        return true;
    char *end;
    strtod(t.c_str(), &end);
    if (*end == '\0')
        return true;
    strtoll(t.c_str(), &end, 0);
    return *end == '\0';
}

// ---- constants ----

long constLoadScalar(DBLINK *l, short dbrType, void *buf)
{
    std::string t = trim(l->text);
    if (t.empty())
        return S_db_badField;
    if (t[0] == '[') {
        long n = 1;
        return l->lset->loadArray(l, dbrType, buf, &n);
    }
    // Takes what lies between the first colon and the last brace: in {const:5} these are at 6 and
    // 8, so one character, 5, is left.
    if (t[0] == '{') {
        size_t colon = t.find(':');
        t = trim(t.substr(colon + 1, t.rfind('}') - colon - 1));
    }
    if (!t.empty() && t[0] == '"')
        t = t.substr(1, t.size() >= 2 ? t.size() - 2 : 0);
    char *end;
    if (dbrType == DBR_STRING) {
        dbStrCopy(static_cast<char *>(buf), MAX_STRING_SIZE, t.c_str());
        return 0;
    }
    double d = strtod(t.c_str(), &end);
    if (*end) {
        long long v = strtoll(t.c_str(), &end, 0);
        if (*end)
            return S_db_badField;
        d = static_cast<double>(v);
    }
    return dbStoreNumber(dbrType, d, buf);
}

// Loads up to *pn elements and sets *pn to the number stored: "[1, 2, 3]" with room for 2 stores 1
// and 2. Text that is not an array counts as one element.
long constLoadArray(DBLINK *l, short dbrType, void *buf, long *pn)
{
    std::string t = trim(l->text);
    if (t.empty() || t[0] != '[') {
        if (*pn < 1)
            return S_db_badField;
        long st = constLoadScalar(l, dbrType, buf);
        *pn = st ? 0 : 1;
        return st;
    }
    long n = 0;
    size_t i = 1;
    unsigned es = dbrValueSize(dbrType);
    while (i < t.size() && n < *pn) {
        while (i < t.size() && (t[i] == ' ' || t[i] == ','))
            i++;
        if (i >= t.size() || t[i] == ']')
            break;
        size_t e = t.find_first_of(",]", i);
        std::string item = trim(t.substr(i, e - i));
        DBLINK one{};
        one.text = const_cast<char *>(item.c_str());
        one.lset = l->lset;
        if (constLoadScalar(&one, dbrType, static_cast<char *>(buf) + n * es) != 0)
            return S_db_badField;
        n++;
        i = e;
    }
    *pn = n;
    return 0;
}

// Reports success with no elements and leaves buf alone, so the caller's field keeps the value it
// has, such as one loaded from the constant through loadScalar.
long constGet(DBLINK *, short, void *, long *pn)
{
    if (pn)
        *pn = 0;
    return 0;
}
long constPut(DBLINK *, short, const void *, long) { return 0; }
long constElements(const DBLINK *, long *n)
{
    *n = 0;
    return 0;
}

const lset constLset = {"CONSTANT", constGet, constPut, nullptr, nullptr, nullptr,
                        constLoadScalar, constLoadArray, constElements, nullptr, nullptr};

// ---- DB links ----

long dbLinkGet(DBLINK *l, short dbrType, void *buf, long *pn)
{
    dbLinkPvt *p = pvtOf(l);
    dbCommon *target = p->addr.precord;
    // A PP link processes a passive target first, so the read below sees the value that processing
    // produced.
    if ((l->flags & pvlOptPP) && target->scan == menuScanPassive)
        dbProcessTarget(p->owner, target);
    long n = pn ? *pn : 1;
    long status = dbGet(&p->addr, dbrType, buf, &n);
    if (pn)
        *pn = n;
    if (status)
        return status;
    recGblInheritSevr(l->flags & pvlOptMsMode, p->owner, target->stat, target->sevr);
    return 0;
}

long dbLinkPut(DBLINK *l, short dbrType, const void *buf, long n)
{
    dbLinkPvt *p = pvtOf(l);
    dbCommon *target = p->addr.precord;
    long status = dbPut(&p->addr, dbrType, buf, n);
    if (status)
        return status;
    // The owner's pending alarm (nsta, nsev) goes to the target before it is processed, so that
    // the processing can take it into account.
    recGblInheritSevr(l->flags & pvlOptMsMode, target, p->owner->nsta, p->owner->nsev);
    // A write to PROC processes the target whatever its scan setting or the PP flag; other fields
    // need both PP and a passive target.
    bool isProc = strcmp(p->addr.pfldDes->name, "PROC") == 0;
    if (isProc || ((l->flags & pvlOptPP) && target->scan == menuScanPassive))
        dbProcessTarget(p->owner, target);
    return 0;
}

void dbLinkForward(DBLINK *l)
{
    dbLinkPvt *p = pvtOf(l);
    dbScanPassive(p->owner, p->addr.precord);
}

long dbLinkAlarm(const DBLINK *l, epicsEnum16 *stat, epicsEnum16 *sevr)
{
    dbCommon *t = pvtOf(l)->addr.precord;
    if (stat)
        *stat = t->stat;
    if (sevr)
        *sevr = t->sevr;
    return 0;
}

long dbLinkTime(const DBLINK *l, epicsTimeStamp *ts)
{
    *ts = pvtOf(l)->addr.precord->time;
    return 0;
}

long dbLinkElements(const DBLINK *l, long *n)
{
    *n = pvtOf(l)->addr.no_elements;
    return 0;
}

long dbLinkPrecision(const DBLINK *l, short *prec)
{
    const dbAddr &a = pvtOf(l)->addr;
    long p = 0;
    if (a.precord->rset->get_precision)
        a.precord->rset->get_precision(&a, &p);
    *prec = static_cast<short>(p);
    return 0;
}

long dbLinkUnits(const DBLINK *l, char *units, int size)
{
    dbAddr a = pvtOf(l)->addr;
    char u[64] = "";
    if (a.precord->rset->get_units)
        a.precord->rset->get_units(&a, u);
    dbStrCopy(units, static_cast<size_t>(size), u);
    return 0;
}

const lset dbLset = {"DB_LINK", dbLinkGet, dbLinkPut, dbLinkForward, dbLinkAlarm, dbLinkTime,
                     nullptr, nullptr, dbLinkElements, dbLinkPrecision, dbLinkUnits};

// ---- Followed links (CA, CP, CPP to a record of this IOC) ----

void followUpdate(void *user, const dbChannelUpdate *u)
{
    DBLINK *l = static_cast<DBLINK *>(user);
    dbLinkPvt *p = pvtOf(l);
    {
        // The lock covers only the copy. It is released before scanOnce, because processing the
        // owner reads this link through followGet, which takes the same mutex.
        std::lock_guard<std::mutex> guard(p->mutex);
        p->dbrType = static_cast<short>(u->type);
        p->count = u->state.count;
        size_t bytes = static_cast<size_t>(std::max<long>(u->state.count, 0)) * dbrValueSize(u->type);
        p->value.assign(static_cast<const char *>(u->value), static_cast<const char *>(u->value) + bytes);
        p->stat = u->state.status;
        p->sevr = u->state.severity;
        p->time = u->state.time;
        p->hasValue = true;
    }
    bool cp = l->flags & pvlOptCP, cpp = l->flags & pvlOptCPP;
    if (cp || (cpp && p->owner->scan == menuScanPassive))
        scanOnce(p->owner);
}

long followGet(DBLINK *l, short dbrType, void *buf, long *pn)
{
    dbLinkPvt *p = pvtOf(l);
    std::lock_guard<std::mutex> guard(p->mutex);
    if (!p->hasValue)
        return S_db_badLink;
    // The cached elements through the conversion of a scratch address over them.
    static const dbFldDes scratchField[DBR_NTYPES] = {
        {"VAL", DBF_STRING, 0, MAX_STRING_SIZE, false, 0, 0, nullptr, 0, nullptr},
        {"VAL", DBF_SHORT, 0, 2, false, 0, 0, nullptr, 0, nullptr},
        {"VAL", DBF_FLOAT, 0, 4, false, 0, 0, nullptr, 0, nullptr},
        {"VAL", DBF_USHORT, 0, 2, false, 0, 0, nullptr, 0, nullptr},
        {"VAL", DBF_UCHAR, 0, 1, false, 0, 0, nullptr, 0, nullptr},
        {"VAL", DBF_LONG, 0, 4, false, 0, 0, nullptr, 0, nullptr},
        {"VAL", DBF_DOUBLE, 0, 8, false, 0, 0, nullptr, 0, nullptr},
    };
    // A copy of the target's address, redirected at the cached bytes, lets dbGet convert them as
    // it would a real field. The table is indexed by the network type, so its rows must stay in
    // dbrType order. The mutex is held throughout, since followUpdate may reallocate value.
    dbAddr a = p->addr;
    a.pfield = p->value.data();
    a.pfldDes = &scratchField[p->dbrType];
    a.field_type = scratchField[p->dbrType].type;
    a.field_size = static_cast<short>(dbrValueSize(p->dbrType));
    a.no_elements = std::max<long>(p->count, 1);
    a.special = 0;
    a.asString = false;
    long n = pn ? std::min(*pn, p->count) : 1;
    long status = dbGet(&a, dbrType, buf, &n);
    if (pn)
        *pn = n;
    if (!status)
        recGblInheritSevr(l->flags & pvlOptMsMode, p->owner, p->stat, p->sevr);
    return status;
}

long followPut(DBLINK *l, short dbrType, const void *buf, long n)
{
    // As a Channel Access put: queued to the target's own thread, which locks it there.
    dbLinkPvt *p = pvtOf(l);
    // The caller's buffer may be gone by the time the callback runs, so the bytes are copied and
    // the lambda carries its own address and data. The 0 returned means queued; the result of
    // dbPutField is not passed back.
    std::vector<char> copy(static_cast<const char *>(buf),
                           static_cast<const char *>(buf) + n * static_cast<long>(dbrValueSize(dbrType)));
    dbAddr addr = p->addr;
    callbackRequest(0, [addr, dbrType, copy, n]() mutable {
        dbPutField(&addr, dbrType, copy.data(), n);
    });
    return 0;
}

// A followed forward link acts only when it points to PROC, by queueing a write of 1 there; on
// another field it does nothing, which dbResolveLink has announced with a message.
void followForward(DBLINK *l)
{
    dbLinkPvt *p = pvtOf(l);
    if (strcmp(p->addr.pfldDes->name, "PROC") != 0)
        return;
    dbAddr addr = p->addr;
    callbackRequest(0, [addr]() mutable {
        epicsUInt8 one = 1;
        dbPutField(&addr, DBR_CHAR, &one, 1);
    });
}

long followAlarm(const DBLINK *l, epicsEnum16 *stat, epicsEnum16 *sevr)
{
    dbLinkPvt *p = pvtOf(l);
    std::lock_guard<std::mutex> guard(p->mutex);
    if (stat)
        *stat = p->stat;
    if (sevr)
        *sevr = p->sevr;
    return 0;
}

long followTime(const DBLINK *l, epicsTimeStamp *ts)
{
    dbLinkPvt *p = pvtOf(l);
    std::lock_guard<std::mutex> guard(p->mutex);
    *ts = p->time;
    return 0;
}

// Elements, precision and units come from the target's address, so the DB link functions serve
// here too. With no load functions, dbLoadLink and dbLoadLinkArray return S_db_badLink for these
// links.
const lset followLset = {"CA_LINK", followGet, followPut, followForward, followAlarm, followTime,
                         nullptr, nullptr, dbLinkElements, dbLinkPrecision, dbLinkUnits};

// Tells whether pvt holds a dbLinkPvt; with any other lset, the result of pvtOf must not be
// dereferenced.
bool isLocal(const DBLINK *l) { return l->lset == &dbLset || l->lset == &followLset; }

} // namespace

bool dbCaAddLink(dbCommon *owner, DBLINK *l, std::string *why);

// Raised by each dbParseLink, even one that fails, so a saved number that differs shows links were
// parsed since. The relaxed order only counts; it publishes no other data.
std::atomic<unsigned long long> dbLinkGeneration{1};

// Sorts the text into a constant, an '@' address or a record name with modifiers; dbResolveLink
// later connects the name. *l is zeroed without freeing anything, so text and pvt from an earlier
// use must be released first. On false, text is null and why, if given, holds the reason.
bool dbParseLink(const char *text, short kind, DBLINK *l, std::string *why)
{
    dbLinkGeneration.fetch_add(1, std::memory_order_relaxed);
    std::string t = trim(text ? text : "");
    memset(l, 0, sizeof *l);
    l->kind = kind;
    l->text = strdup(t.c_str());
    if (t.empty() || isNumber(t) || t[0] == '[') {
        l->type = CONSTANT;
        l->lset = &constLset;
        return true;
    }
    if (t[0] == '{') {
        if (t.find("const") != std::string::npos) {
            l->type = CONSTANT;
            l->lset = &constLset;
            return true;
        }
        if (why)
            *why = "JSON link \"" + t + "\" is not supported here (only {const: ...})";
        free(l->text);
        l->text = nullptr;
        return false;
    }
    if (t[0] == '@') {
        l->type = INST_IO;
        return true;
    }
    if (t[0] == '#') {
        if (why)
            *why = "bus link \"" + t + "\" is not supported here";
        free(l->text);
        l->text = nullptr;
        return false;
    }
    // Modifiers with no name ("$(XPOS=) CP MS" with the macro left empty) make no link.
    static const char *const modifiers[] = {"NPP", "PP", "CA", "CP", "CPP", "NMS", "MS", "MSI", "MSS"};
    const std::string first = t.substr(0, t.find(' '));
    for (const char *m : modifiers) {
        if (first == m) {
            free(l->text);
            l->text = strdup("");
            l->type = CONSTANT;
            l->lset = &constLset;
            return true;
        }
    }
    l->type = PV_LINK;
    size_t sp = t.find(' ');
    std::string mods = sp == std::string::npos ? "" : t.substr(sp + 1);
    short flags = 0;
    // The order matters because the names contain each other: CPP holds both PP and CP, and NPP
    // holds PP. "REC.VAL CPP MS" must match CPP before the PP test is reached.
    if (mods.find("NPP") != std::string::npos)
        ;
    else if (mods.find("CPP") != std::string::npos)
        flags |= pvlOptCPP;
    else if (mods.find("PP") != std::string::npos)
        flags |= pvlOptPP;
    else if (mods.find("CA") != std::string::npos)
        flags |= pvlOptCA;
    else if (mods.find("CP") != std::string::npos)
        flags |= pvlOptCP;
    // Likewise NMS, MSI and MSS all contain MS, so the plain MS test comes last.
    if (mods.find("NMS") != std::string::npos)
        ;
    else if (mods.find("MSI") != std::string::npos)
        flags |= pvlOptMSI;
    else if (mods.find("MSS") != std::string::npos)
        flags |= pvlOptMSS;
    else if (mods.find("MS") != std::string::npos)
        flags |= pvlOptMS;
    if (kind == DBF_OUTLINK)
        flags &= ~pvlOptCPP;
    if (kind == DBF_FWDLINK)
        flags &= pvlOptCA;
    l->flags = flags;
    // The name alone is kept; the modifiers are in flags.
    std::string name = t.substr(0, sp);
    free(l->text);
    l->text = strdup(name.c_str());
    return true;
}

// Chooses how a parsed name is served. Records must be loaded first, since a name dbNameToAddr
// cannot find is handed to dbCaAddLink as a network link. Constants and '@' links need nothing and
// return true.
bool dbResolveLink(dbCommon *owner, DBLINK *l, std::string *why)
{
    if (l->type != PV_LINK && l->type != DB_LINK && l->type != CA_LINK)
        return true;
    dbLinkPvt *p = new dbLinkPvt;
    p->owner = owner;
    if (dbNameToAddr(l->text, &p->addr) != 0) {
        delete p;
        return dbCaAddLink(owner, l, why);
    }
    // CA asks for the network even to a record of this IOC (it then sees this IOC's server as
    // any client would); without a client it follows the record here instead.
    std::string noClient;
    if ((l->flags & pvlOptCA) && caClientAvailable(noClient)) {
        delete p;
        return dbCaAddLink(owner, l, why);
    }
    l->pvt = p;
    if (l->flags & (pvlOptCA | pvlOptCP | pvlOptCPP)) {
        l->type = CA_LINK;
        l->lset = &followLset;
        if (l->kind == DBF_FWDLINK && strcmp(p->addr.pfldDes->name, "PROC") != 0)
            epicsStdoutPrintf("%s: Forward-link uses Channel Access without pointing to PROC field\n", owner->name);
        // Only input links need the target's updates. The subscription is given l itself, so the
        // DBLINK must stay at this address while the subscription exists.
        if (l->kind == DBF_INLINK) {
            p->chan = dbChannelCreate(l->text);
            if (p->chan)
                p->sub = dbChannelSubscribe(p->chan, DBE_VALUE | DBE_ALARM, followUpdate, l);
            // The channel stays open for the life of the link.
        }
    } else {
        l->type = DB_LINK;
        l->lset = &dbLset;
        // dbLinkGet and dbLinkPut touch the target directly with no locking of their own, so both
        // records must share one lock set. Followed links skip this: they use the cache or queued
        // puts.
        dbLockJoin(owner, p->addr.precord);
    }
    return true;
}

// Clearing pvt makes a second call do nothing and lets dbLinkTarget and dbLinkAddr return null. A
// followed link keeps its pvt, since its subscription still delivers through it.
void dbLinkReleasePvt(DBLINK *l)
{
    // A DB link's own: only its record, whose lock the caller holds, uses it.
    if (l->lset == &dbLset && l->pvt) {
        delete pvtOf(l);
        l->pvt = nullptr;
    }
}

void dbLinkPrimePvt(DBLINK *l)
{
    // A followed input link starts with the target's value as it is now.
    dbLinkPvt *p = pvtOf(l);
    if (l->type != CA_LINK || l->kind != DBF_INLINK || !p || !isLocal(l))
        return;
    dbChannel *chan = dbChannelCreate(l->text);
    if (!chan)
        return;
    std::vector<char> buf(static_cast<size_t>(dbChannelElements(chan)) * dbrValueSize(dbChannelType(chan)) + 8);
    dbChannelState st{};
    long n = dbChannelGet(chan, buf.data(), dbChannelElements(chan), &st);
    short type = static_cast<short>(dbChannelType(chan));
    dbChannelDelete(chan);
    if (n < 0)
        return;
    std::lock_guard<std::mutex> guard(p->mutex);
    // The read above ran without the mutex; an update that arrived meanwhile wins over the value
    // read here.
    if (p->hasValue)
        return;
    p->dbrType = type;
    p->value = buf;
    p->count = n;
    p->stat = st.status;
    p->sevr = st.severity;
    p->time = st.time;
    p->hasValue = true;
}

dbCommon *dbLinkTarget(const DBLINK *l)
{
    return isLocal(l) && l->pvt ? pvtOf(l)->addr.precord : nullptr;
}

const dbAddr *dbLinkAddr(const DBLINK *l)
{
    return isLocal(l) && l->pvt ? &pvtOf(l)->addr : nullptr;
}

// Rebuilds the text from the name and flags with the defaults spelled out: an input link given as
// "REC.VAL" comes back as "REC.VAL NPP NMS".
std::string dbLinkText(const DBLINK *l)
{
    std::string t = l->text ? l->text : "";
    if (l->type != PV_LINK && l->type != DB_LINK && l->type != CA_LINK)
        return t;
    short f = l->flags;
    if (l->kind == DBF_FWDLINK)
        return (f & pvlOptCA) ? t + " CA" : t;
    const char *pp = (f & pvlOptCPP) ? "CPP" : (f & pvlOptCP) ? "CP" : (f & pvlOptCA) ? "CA" : (f & pvlOptPP) ? "PP" : "NPP";
    const char *ms = (f & pvlOptMSI) ? "MSI" : (f & pvlOptMSS) ? "MSS" : (f & pvlOptMS) ? "MS" : "NMS";
    return t + " " + pp + " " + ms;
}


// getValue is called without a null test, unlike the optional entries further on, so each lset
// must supply it, and putValue as well.
long dbGetLink(DBLINK *l, short dbrType, void *buf, long *pn)
{
    if (!l->lset)
        return S_db_badLink;
    return l->lset->getValue(l, dbrType, buf, pn);
}

long dbPutLink(DBLINK *l, short dbrType, const void *buf, long n)
{
    if (!l->lset)
        return S_db_badLink;
    return l->lset->putValue(l, dbrType, buf, n);
}

long dbLoadLink(DBLINK *l, short dbrType, void *buf)
{
    if (!l->lset || !l->lset->loadScalar)
        return S_db_badLink;
    return l->lset->loadScalar(l, dbrType, buf);
}

long dbLoadLinkArray(DBLINK *l, short dbrType, void *buf, long *pn)
{
    if (!l->lset || !l->lset->loadArray)
        return S_db_badLink;
    return l->lset->loadArray(l, dbrType, buf, pn);
}

long dbGetTimeStamp(const DBLINK *l, epicsTimeStamp *ts)
{
    if (!l->lset || !l->lset->getTimeStamp)
        return S_db_badLink;
    return l->lset->getTimeStamp(l, ts);
}

void dbScanFwdLink(DBLINK *l)
{
    if (l->lset && l->lset->scanForward)
        l->lset->scanForward(l);
}

// An empty constant gives false, so the caller can tell an unset link from one that supplied a
// starting value.
bool recGblInitConstantLink(DBLINK *l, short dbrType, void *buf)
{
    return l->type == CONSTANT && l->text && *l->text && dbLoadLink(l, dbrType, buf) == 0;
}

long dbGetLinkAlarm(dbCommon *prec, DBLINK *l, const char *fieldName, short dbrType, void *buf)
{
    long n = 1;
    long status = dbGetLink(l, dbrType, buf, &n);
    if (status)
        recGblSetSevrMsg(prec, LINK_ALARM, INVALID_ALARM, "field %s", fieldName);
    return status;
}

// ---- Puts with completion ----

struct dbLinkPutOp : std::enable_shared_from_this<dbLinkPutOp> {
    processNotify pn;
    bool notifying = false; /* pn was given to the database */
    int priority = 0;
    std::mutex mutex;
    bool cancelled = false;
    std::function<void(long)> done;
};

namespace {

// Queues the report, so done runs from a callback at the put's priority and not inside the call
// that finished the put. The lambda's copy of op keeps the object alive until then.
void completePut(const dbLinkPutHandle &op, long status)
{
    callbackRequest(op->priority, [op, status] {
        // A notify's end is reported under the database's notify lock: cancelling waits for it
        // to be over, after which nothing refers to the request.
        if (op->notifying)
            dbNotifyCancel(&op->pn);
        // done is swapped out under the lock and called after it, so it runs at most once and may
        // itself call dbPutLinkCancel without waiting on a mutex its own thread holds.
        std::function<void(long)> done;
        {
            std::lock_guard<std::mutex> guard(op->mutex);
            if (op->cancelled)
                return;
            done.swap(op->done);
        }
        if (done)
            done(status);
    });
}

void startNotify(const dbLinkPutHandle &op, const dbAddr &addr, short dbrType, const void *buf, long n)
{
    op->pn.addr = addr;
    op->pn.dbrType = dbrType;
    op->pn.count = n;
    const char *b = static_cast<const char *>(buf);
    op->pn.value.assign(b, b + static_cast<size_t>(n) * dbrValueSize(dbrType));
    // A raw pointer, because a shared one stored inside op would make op own itself and never be
    // freed. The caller must therefore keep the handle until the end is reported or the put is
    // cancelled.
    dbLinkPutOp *raw = op.get();
    op->pn.done = [raw](long status) { completePut(raw->shared_from_this(), status); };
    op->notifying = true;
}

} // namespace

// Starts a put and reports its end through done. A put that fails at once returns null with the
// error in *status, if given, and done is not called; otherwise the handle serves dbPutLinkCancel.
dbLinkPutHandle dbPutLinkCallback(DBLINK *l, short dbrType, const void *buf, long n, int priority,
                                  std::function<void(long)> done, long *status)
{
    auto op = std::make_shared<dbLinkPutOp>();
    op->priority = priority;
    op->done = std::move(done);
    long st = 0;
    if (l->lset == &dbLset) {
        // The put and its processing are made now, in the writer's lock set, as a DB link's.
        dbLinkPvt *p = pvtOf(l);
        const dbAddr &a = p->addr;
        bool isProc = strcmp(a.pfldDes->name, "PROC") == 0;
        // These are the cases where done has to wait for the target's processing: a write to PROC,
        // or a PP link to a passive target's field marked pp. Otherwise a plain put that succeeds
        // is followed by a completion with status 0.
        if (n >= 1 && (isProc || ((l->flags & pvlOptPP) && a.pfldDes->pp && a.precord->scan == menuScanPassive))) {
            startNotify(op, a, dbrType, buf, n);
            dbProcessNotify(&op->pn);
            return op;
        }
        st = dbPutLink(l, dbrType, buf, n);
    } else if (l->lset == &followLset) {
        // As a Channel Access put: on the target's own thread, processing as its field says.
        if (n >= 1) {
            startNotify(op, pvtOf(l)->addr, dbrType, buf, n);
            callbackRequest(0, [op] { dbProcessNotify(&op->pn); });
            return op;
        }
    } else if (l->lset && dbCaIsRemote(l)) {
        st = dbCaPutLinkCallback(l, dbrType, buf, n, [op](long s) { completePut(op, s); });
        if (!st)
            return op;
    } else {
        st = dbPutLink(l, dbrType, buf, n);
    }
    if (st) {
        if (status)
            *status = st;
        return nullptr;
    }
    completePut(op, 0);
    return op;
}

// The notify is cancelled before op->mutex is taken. A done not yet swapped out by completePut is
// dropped; one already taken still runs. A null handle is ignored.
void dbPutLinkCancel(const dbLinkPutHandle &op)
{
    if (!op)
        return;
    if (op->notifying)
        dbNotifyCancel(&op->pn);
    std::lock_guard<std::mutex> guard(op->mutex);
    op->cancelled = true;
    op->done = nullptr;
}

// Converts by cast, so fractions are cut toward zero: 3.9 stored as DBR_LONG is 3. DBR_STRING and
// unknown types return S_db_badDbrtype with buf untouched.
long dbStoreNumber(short dbrType, double d, void *buf)
{
    switch (dbrType) {
    case DBR_SHORT: *static_cast<epicsInt16 *>(buf) = static_cast<epicsInt16>(d); break;
    case DBR_FLOAT: *static_cast<epicsFloat32 *>(buf) = static_cast<epicsFloat32>(d); break;
    case DBR_ENUM: *static_cast<epicsUInt16 *>(buf) = static_cast<epicsUInt16>(d); break;
    case DBR_CHAR: *static_cast<epicsUInt8 *>(buf) = static_cast<epicsUInt8>(d); break;
    case DBR_LONG: *static_cast<epicsInt32 *>(buf) = static_cast<epicsInt32>(d); break;
    case DBR_DOUBLE: *static_cast<epicsFloat64 *>(buf) = d; break;
    default: return S_db_badDbrtype;
    }
    return 0;
}
