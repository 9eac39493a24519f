// Channels: a record's fields as the network server and plugins see them, through the field
// table: reads of what the last processing left, display data from the record support, puts
// as a client's put, put with completion, and subscriptions.
#include "dbChannel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "dbBase.h"

// A handle is a resolved address plus the name it was asked for. It holds no lock and no count on
// the record, and for SPC_DBADDR fields the address can go stale, so functions that touch the data
// call refresh first.
struct dbChannel {
    dbAddr addr;
    std::string name;
};

struct dbPutNotify {
    processNotify pn;
};

namespace {

void refresh(dbChannel *c)
{
    // Arrays and long strings may move their storage: take the address again.
    if (c->addr.special == SPC_DBADDR) {
        // The new lookup goes by the bare field name, so asString is carried over by hand. Without
        // that a field served as a string would change its form after the first access.
        bool asString = c->addr.asString;
        dbFieldAddr(c->addr.precord, c->addr.pfldDes->name, &c->addr);
        c->addr.asString = asString;
    }
}

// Codes without a case of their own, S_db_putDisabled among them, become dbPutRefused; callers
// that want a better reason add it as message text.
dbPutStatus statusOf(long st)
{
    switch (st) {
    case 0: return dbPutOk;
    case S_db_noMod: return dbPutReadOnly;
    case S_db_badDbrtype: return dbPutBadArgs;
    case S_db_badChoice: return dbPutBadValue;
    default: return dbPutRefused;
    }
}

} // namespace

extern "C" dbChannel *dbChannelCreate(const char *name)
{
    if (!name)
        return nullptr;
    dbAddr a;
    // A DBF_NOACCESS field exists in the table but has no network form, so it is treated like an
    // unknown name.
    if (dbNameToAddr(name, &a) != 0 || a.field_type == DBF_NOACCESS)
        return nullptr;
    dbChannel *c = new dbChannel;
    c->addr = a;
    c->name = name;
    return c;
}

extern "C" void dbChannelDelete(dbChannel *chan) { delete chan; }

extern "C" long dbForEachRecord(dbRecordFunc fn, void *user)
{
    // The list is a local copy and no record lock is held around fn, so fn may open and read
    // channels.
    std::vector<dbCommon *> all = dbAllRecords();
    for (dbCommon *r : all)
        fn(user, r->name, r->rdes->name);
    return static_cast<long>(all.size());
}

extern "C" const char *dbChannelName(const dbChannel *c) { return c->name.c_str(); }
extern "C" const char *dbChannelRecordName(const dbChannel *c) { return c->addr.precord->name; }
extern "C" const char *dbChannelFieldName(const dbChannel *c) { return c->addr.pfldDes->name; }
extern "C" const char *dbChannelRecordType(const dbChannel *c) { return c->addr.precord->rdes->name; }
extern "C" dbrType dbChannelType(const dbChannel *c) { return static_cast<dbrType>(c->addr.dbr_field_type); }
extern "C" dbfType dbChannelFieldType(const dbChannel *c) { return static_cast<dbfType>(c->addr.field_type); }
extern "C" long dbChannelElements(const dbChannel *c) { return c->addr.no_elements; }
extern "C" const char *dbChannelAsg(const dbChannel *c)
{
    return c->addr.precord->asg[0] ? c->addr.precord->asg : "DEFAULT";
}
extern "C" int dbChannelAsl(const dbChannel *c) { return c->addr.pfldDes->asl; }
extern "C" int dbChannelWritable(const dbChannel *c)
{
    // Only the field table decides here. A record that refuses puts at run time, as with DISP,
    // still counts as writable and fails later in the put itself.
    short s = c->addr.pfldDes->special;
    return s != SPC_NOMOD && s != SPC_ATTRIBUTE;
}

extern "C" long dbChannelGet(dbChannel *c, void *buffer, long capacity, dbChannelState *state)
{
    if (!c || !state || !buffer)
        return -1;
    dbCommon *prec = c->addr.precord;
    // Taken before refresh, so array storage cannot move between looking up its address and
    // copying from it, and value, time and alarm come from the same processing.
    dbLocker lock(prec);
    refresh(c);
    long n = std::min(capacity, c->addr.no_elements);
    short type = c->addr.dbr_field_type;
    unsigned es = dbrValueSize(type);
    // The buffer must hold capacity elements, not just those present. With capacity 100, NELM 10
    // and NORD 3, n starts at 10, dbGet lowers it to 3, and elements 3 to 99 stay zero.
    memset(buffer, 0, static_cast<size_t>(capacity) * es);
    // A failed read is not reported as -1: it gives zero elements, while the state still carries
    // the record's time and alarm.
    if (dbGet(&c->addr, type, buffer, &n) != 0)
        n = 0;
    state->time = prec->time;
    state->status = prec->stat;
    state->severity = prec->sevr;
    state->count = n;
    return n;
}

extern "C" long dbChannelGetMeta(dbChannel *c, dbChannelMeta *m)
{
    if (!c || !m)
        return -1;
    memset(m, 0, sizeof *m);
    dbCommon *prec = c->addr.precord;
    const rset *rs = prec->rset;
    dbLocker lock(prec);
    dbAddr a = c->addr;
    double nan = dbNaN();
    // Set before the record support is asked, so fields it is not asked about keep NaN; the zero
    // left by memset would look like a real limit.
    m->upperAlarm = m->upperWarning = m->lowerWarning = m->lowerAlarm = nan;
    bool isValue = prec->rdes->valName && strcmp(a.pfldDes->name, prec->rdes->valName) == 0;
    short ft = a.field_type;
    bool numeric = ft >= DBF_CHAR && ft <= DBF_DOUBLE;
    if (numeric) {
        // Record support writes into this larger buffer first and the copy then cuts the text:
        // "degrees C" arrives as "degrees".
        char units[64] = "";
        if (rs->get_units)
            rs->get_units(&a, units);
        dbStrCopy(m->units, sizeof m->units, units);
        long prec_ = 0;
        // Within the numeric types only DBF_FLOAT and DBF_DOUBLE pass this test; integer fields
        // keep precision 0.
        if (rs->get_precision && ft >= DBF_FLOAT)
            rs->get_precision(&a, &prec_);
        m->precision = static_cast<epicsInt16>(prec_);
        // Limits describe the record's value. Other scalar numeric fields get units and precision
        // but keep zero display and control limits.
        if (isValue || a.no_elements > 1) {
            if (rs->get_graphic_double)
                rs->get_graphic_double(&a, &m->upperDisp, &m->lowerDisp);
            if (rs->get_control_double)
                rs->get_control_double(&a, &m->upperCtrl, &m->lowerCtrl);
            if (rs->get_alarm_double)
                rs->get_alarm_double(&a, &m->upperAlarm, &m->upperWarning, &m->lowerWarning, &m->lowerAlarm);
        }
    }
    if (ft == DBF_ENUM && rs->get_enum_strs) {
        rs->get_enum_strs(&a, m);
    } else if (ft == DBF_MENU) {
        // A menu of 22 choices gives 16 states here; the texts of the rest can still be had from
        // dbChannelEnumString.
        int n = std::min(a.pfldDes->menu->nChoice, MAX_ENUM_STATES);
        for (int i = 0; i < n; i++)
            dbStrCopy(m->states[i], MAX_ENUM_STRING_SIZE, a.pfldDes->menu->choices[i]);
        m->numStates = static_cast<epicsInt16>(n);
    } else if (ft == DBF_DEVICE) {
        dbChannelMeta tmp{};
        (void)tmp;
        m->numStates = 0;
    }
    return 0;
}

extern "C" const char *dbChannelEnumString(const dbChannel *c, unsigned index)
{
    const dbAddr &a = c->addr;
    if (a.field_type == DBF_MENU)
        return index < static_cast<unsigned>(a.pfldDes->menu->nChoice) ? a.pfldDes->menu->choices[index] : "";
    if (a.field_type != DBF_ENUM)
        return nullptr;
    // State strings are fixed once loaded: read without the lock.
    thread_local char buf[MAX_STRING_SIZE + 1];
    epicsUInt16 v = static_cast<epicsUInt16>(index);
    dbAddr tmp = a;
    // The copied address points at the local index, so the record support formats that state
    // instead of the record's current one, and the record is not touched.
    tmp.pfield = &v;
    buf[0] = 0;
    if (a.precord->rset->get_enum_str)
        a.precord->rset->get_enum_str(&tmp, buf);
    // The text lies in this thread's buffer and lasts until its next lookup of a DBF_ENUM state;
    // menu texts come straight from the menu table.
    return buf;
}

extern "C" dbPutStatus dbChannelPut(dbChannel *c, int type, const void *buffer, long count, char *message,
                                    size_t messageSize)
{
    auto say = [&](const std::string &m) {
        if (message && messageSize)
            dbStrCopy(message, messageSize, m.c_str());
    };
    say("");
    if (!c || !buffer || type < 0 || type >= DBR_NTYPES || count < 1) {
        say("bad arguments");
        return dbPutBadArgs;
    }
    if (!dbChannelWritable(c)) {
        say(std::string(c->addr.pfldDes->name) + " is read-only");
        return dbPutReadOnly;
    }
    refresh(c);
    // Cleared first so that a reason left by an earlier put is not reported as this one's.
    dbSetPutError("");
    long st = dbPutField(&c->addr, static_cast<short>(type), buffer, count);
    if (st) {
        std::string why = dbLastPutError();
        if (st == S_db_putDisabled)
            why = "puts to the record are disabled (DISP)";
        say(why.empty() ? "put refused" : why);
        return statusOf(st);
    }
    // A put that processed the record and ended in an alarm of the write says why.
    dbCommon *prec = c->addr.precord;
    dbLocker lock(prec);
    // The put was accepted, yet the write it caused may have failed. Only INVALID with a write,
    // communication or timeout alarm counts, so a record INVALID for another reason, such as a bad
    // input link, does not fail the put. While putf is set the alarm is not taken as the outcome.
    if (prec->sevr >= INVALID_ALARM && (prec->stat == WRITE_ALARM || prec->stat == COMM_ALARM ||
                                        prec->stat == TIMEOUT_ALARM) && prec->putf == 0) {
        say(prec->amsg);
        return dbPutRefused;
    }
    return dbPutOk;
}

// NULL means bad arguments, and done is then not called. Otherwise the caller owns the handle,
// even after done has run, and must end it.
extern "C" dbPutNotify *dbChannelPutNotify(dbChannel *c, int type, const void *buffer, long count,
                                           dbPutNotifyDone done, void *user)
{
    if (!c || !buffer || type < 0 || type >= DBR_NTYPES || count < 1)
        return nullptr;
    dbPutNotify *n = new dbPutNotify;
    refresh(c);
    n->pn.chan = c;
    n->pn.addr = c->addr;
    n->pn.dbrType = static_cast<short>(type);
    n->pn.count = count;
    const char *b = static_cast<const char *>(buffer);
    // The value is copied because processing can outlast this call: two strings take 80 bytes, and
    // the caller may reuse its buffer at once.
    n->pn.value.assign(b, b + static_cast<size_t>(count) * dbrValueSize(type));
    dbCommon *prec = c->addr.precord;
    // Everything is captured by copy and n is left out, so the function can outlive the handle.
    // The record pointer stays good because records live until the process ends.
    n->pn.done = [done, user, prec](long status) {
        std::string msg;
        dbPutStatus s = statusOf(status);
        if (status == S_db_putDisabled)
            msg = "puts to the record are disabled (DISP)";
        else if (status)
            msg = "put refused";
        if (!status) {
            dbLocker lock(prec);
            if (prec->sevr >= INVALID_ALARM && (prec->stat == WRITE_ALARM || prec->stat == COMM_ALARM)) {
                s = dbPutRefused;
                msg = prec->amsg;
            }
        }
        // The message is a local string, valid only during the call; done must copy what it keeps.
        done(user, s, msg.c_str());
    };
    if (!dbChannelWritable(c)) {
        // Nothing is started for a read-only field: done runs here on the caller's thread, before
        // the caller has the handle.
        done(user, dbPutReadOnly, "read-only field");
        n->pn.done = nullptr;
        return n;
    }
    dbProcessNotify(&n->pn);
    return n;
}

extern "C" void dbChannelPutNotifyEnd(dbPutNotify *n)
{
    if (!n)
        return;
    // Must come before the delete, so that a pending notify is withdrawn while its memory still
    // exists.
    dbNotifyCancel(&n->pn);
    // A completion already queued may still run: it holds no reference to n.
    delete n;
}

extern "C" dbSubscription *dbChannelSubscribe(dbChannel *c, unsigned mask, dbChannelCallback cb, void *user)
{
    if (!c || !cb || !mask)
        return nullptr;
    dbSubscription *s = new dbSubscription;
    s->prec = c->addr.precord;
    refresh(c);
    // The subscription keeps its own address, so it does not depend on the channel handle staying
    // alive.
    s->addr = c->addr;
    s->pfield = c->addr.pfield;
    // Arrays are matched by the record's value member, which stays where it is.
    if (c->addr.special == SPC_DBADDR)
        s->pfield = c->addr.pfield;
    s->mask = mask;
    s->callback = cb;
    s->user = user;
    // Taken once all members are set, because updates walk the list under this lock. The callback
    // may run before this function has returned the handle.
    dbLocker lock(s->prec);
    s->prec->node->subs.push_back(s);
    return s;
}

extern "C" void dbChannelUnsubscribe(dbSubscription *s)
{
    if (!s)
        return;
    {
        // Waits for an update in progress, since callbacks run under this lock. Once s is off the
        // list no update can reach it, so it can be deleted after the lock is released.
        dbLocker lock(s->prec);
        auto &v = s->prec->node->subs;
        v.erase(std::remove(v.begin(), v.end(), s), v.end());
    }
    delete s;
}
