// Processing: what a read, a write or a port callback does to a record's value, time stamp and
// alarm, and the updates its subscribers get for each change.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dbRecordsPvt.h"
#include "epicsStdio.h"

namespace {

struct dbAlarm {
    epicsUInt16 stat = NO_ALARM, sevr = NO_ALARM;
    // The first alarm of the highest severity wins.
    void raise(epicsUInt16 s, epicsUInt16 v)
    {
        if (v > sevr) {
            stat = s;
            sevr = v;
        }
    }
};

// The native value of a scalar record from what the port gave.
void setNative(dbRecord *rec, const dbRaw &raw)
{
    dbNative &n = rec->native;
    switch (rec->type->kind) {
    case dbKind::Analog:
        n.d = rec->dtyp == dbDtyp::Int32 ? static_cast<double>(raw.ival) : raw.dval;
        break;
    case dbKind::Long:
        n.l = raw.ival;
        break;
    case dbKind::Binary:
        n.e = raw.ival != 0 ? 1 : 0;
        break;
    case dbKind::Multibit:
        // With state values of its own the state whose value it is (65535 when none is), else
        // the value itself, as the platform's multi-bit records do.
        if (rec->sdef) {
            n.e = 65535;
            for (int s = 0; s < dbMaxStates; s++)
                if (rec->stateValues[s] == raw.ival) {
                    n.e = static_cast<epicsUInt16>(s);
                    break;
                }
        } else {
            n.e = static_cast<epicsUInt16>(std::min(std::max(raw.ival, 0), 65535));
        }
        break;
    case dbKind::String:
        memset(n.s, 0, sizeof n.s);
        memcpy(n.s, raw.sval.data(), std::min(raw.sval.size(), sizeof n.s - 1));
        break;
    case dbKind::Array:
        break;
    }
}

// HIHI, LOLO, HIGH, LOW, in the platform's order, for numeric records.
void limitAlarm(const dbRecord *rec, dbAlarm &alarm)
{
    double v;
    if (rec->type->kind == dbKind::Analog)
        v = rec->native.d;
    else if (rec->type->kind == dbKind::Long)
        v = rec->native.l;
    else
        return;
    const dbAlarmLimits &l = rec->limits;
    if (l.hhsv && v >= l.hihi)
        alarm.raise(HIHI_ALARM, static_cast<epicsUInt16>(l.hhsv));
    if (l.llsv && v <= l.lolo)
        alarm.raise(LOLO_ALARM, static_cast<epicsUInt16>(l.llsv));
    if (l.hsv && v >= l.high)
        alarm.raise(HIGH_ALARM, static_cast<epicsUInt16>(l.hsv));
    if (l.lsv && v <= l.low)
        alarm.raise(LOW_ALARM, static_cast<epicsUInt16>(l.lsv));
}

bool sameNative(const dbRecord *rec, const dbNative &a, const dbNative &b)
{
    switch (rec->type->kind) {
    case dbKind::Analog:
        return a.d == b.d || (std::isnan(a.d) && std::isnan(b.d));
    case dbKind::Long:
        return a.l == b.l;
    case dbKind::Binary:
    case dbKind::Multibit:
        return a.e == b.e;
    case dbKind::String:
        return strcmp(a.s, b.s) == 0;
    case dbKind::Array:
        return false;
    }
    return false;
}

// Takes the outcome of a read (or of the read-back after a write) into the record's state and
// posts what changed. Record lock held.
void takeReading(dbRecord *rec, const dbReading &r)
{
    const dbNative before = rec->native;
    const bool udfBefore = rec->udf;
    const epicsUInt16 statBefore = rec->stat, sevrBefore = rec->sevr;

    dbAlarm alarm;
    switch (r.state) {
    case dbReading::Value:
        rec->raw = r.raw;
        rec->udf = false;
        rec->readFailed = false;
        rec->why.clear();
        setNative(rec, r.raw);
        limitAlarm(rec, alarm);
        break;
    case dbReading::NoValue:
        rec->udf = true;
        rec->readFailed = false;
        rec->why = r.error;
        alarm.raise(UDF_ALARM, INVALID_ALARM);
        break;
    case dbReading::Failed:
        // The value stays what it was.
        rec->readFailed = true;
        rec->why = r.error;
        alarm.raise(r.raw.ival == asynDisconnected ? COMM_ALARM : READ_ALARM, INVALID_ALARM);
        break;
    }
    if (rec->output)
        alarm.raise(rec->writeStat, rec->writeSevr);
    rec->stat = alarm.stat;
    rec->sevr = alarm.sevr;
    epicsTimeGetCurrent(&rec->time);

    unsigned events = 0;
    unsigned long long fields = 0;
    if (udfBefore != rec->udf || !sameNative(rec, before, rec->native))
        events |= DBE_VALUE | DBE_LOG;
    if (udfBefore != rec->udf)
        fields |= dbFieldBit(dbfUDF);
    if (statBefore != rec->stat || sevrBefore != rec->sevr) {
        events |= DBE_ALARM;
        fields |= dbFieldBit(dbfSTAT) | dbFieldBit(dbfSEVR);
    }
    if (events || fields)
        dbPostPvt(rec, events, fields);
}

// Takes the outcome of an array read, callback or write whose elements (when good) are already
// in the record's storage, and posts. Record lock held.
void takeArray(dbRecord *rec, dbReading::State state, long n, asynStatus status, const std::string &why)
{
    const bool udfBefore = rec->udf;
    const long nordBefore = rec->nord;
    const epicsUInt16 statBefore = rec->stat, sevrBefore = rec->sevr;
    dbAlarm alarm;
    unsigned events = 0;
    if (state == dbReading::Value) {
        rec->udf = false;
        rec->readFailed = false;
        rec->why.clear();
        rec->nord = n;
        // Every new array is posted, equal or not (the platform's MPST "Always").
        events |= DBE_VALUE | DBE_LOG;
    } else {
        rec->readFailed = true;
        rec->why = why;
        alarm.raise(status == asynDisconnected ? COMM_ALARM : READ_ALARM, INVALID_ALARM);
    }
    if (rec->udf)
        alarm.raise(UDF_ALARM, INVALID_ALARM);
    if (rec->output)
        alarm.raise(rec->writeStat, rec->writeSevr);
    rec->stat = alarm.stat;
    rec->sevr = alarm.sevr;
    epicsTimeGetCurrent(&rec->time);
    unsigned long long fields = 0;
    if (udfBefore != rec->udf)
        fields |= dbFieldBit(dbfUDF);
    if (nordBefore != rec->nord)
        fields |= dbFieldBit(dbfNORD);
    if (statBefore != rec->stat || sevrBefore != rec->sevr) {
        events |= DBE_ALARM;
        fields |= dbFieldBit(dbfSTAT) | dbFieldBit(dbfSEVR);
    }
    if (events || fields)
        dbPostPvt(rec, events, fields);
}

} // namespace

void dbProcessReadPvt(dbRecord *rec)
{
    if (rec->type->kind == dbKind::Array) {
        if (!rec->client)
            return;
        long n = 0;
        std::string why;
        asynStatus status = dbReadArrayPortPvt(rec, n, why);
        takeArray(rec, status == asynSuccess ? dbReading::Value : dbReading::Failed, n, status, why);
        return;
    }
    dbReading r;
    dbReadPortPvt(rec, r);
    takeReading(rec, r);
}

void dbTakeArrayUpdatePvt(dbRecord *rec, const asynArrayUpdate &u)
{
    // A plugin passes one array on each of its interfaces: take the one of this device support.
    static const asynParamType types[] = {asynParamInt8Array, asynParamInt16Array, asynParamInt32Array,
                                          asynParamFloat32Array, asynParamFloat64Array};
    int k = static_cast<int>(rec->dtyp) - static_cast<int>(dbDtyp::Int8Array);
    if (u.reason != rec->reason || u.addr != rec->addr || k < 0 || k > 4 || u.type != types[k])
        return;
    long n = static_cast<long>(std::min(u.nElements, static_cast<size_t>(rec->nelm)));
    std::lock_guard<std::mutex> guard(rec->lock);
    dbArrayFromPortPvt(rec, u.data, n);
    takeArray(rec, dbReading::Value, n, asynSuccess, "");
}

asynStatus dbProcessArrayWritePvt(dbRecord *rec, const void *data, long count, std::string &error)
{
    asynStatus status = dbWriteArrayPortPvt(rec, static_cast<const char *>(data), count, error);
    if (status == asynSuccess) {
        rec->writeStat = rec->writeSevr = NO_ALARM;
    } else {
        rec->writeStat = status == asynDisconnected ? COMM_ALARM : WRITE_ALARM;
        rec->writeSevr = INVALID_ALARM;
    }
    // The record holds what was written, refused or not, with the alarm of the write.
    memcpy(rec->array.data(), data, static_cast<size_t>(count) * dbfTypeSize(dbNativeTypePvt(rec)));
    takeArray(rec, dbReading::Value, count, status, error);
    return status;
}

void dbTakeUpdatePvt(dbRecord *rec, const asynParamUpdate &u)
{
    if (u.index != rec->reason || u.addr != rec->addr)
        return;
    dbReading r;
    r.state = dbReading::Value;
    switch (rec->dtyp) {
    case dbDtyp::Int32:
        if (u.type != asynParamInt32)
            return;
        r.raw.ival = u.ival;
        break;
    case dbDtyp::Float64:
        if (u.type != asynParamFloat64)
            return;
        r.raw.dval = u.dval;
        break;
    case dbDtyp::OctetRead:
    case dbDtyp::OctetWrite:
        if (u.type != asynParamOctet)
            return;
        r.raw.sval = u.sval ? u.sval : "";
        break;
    default:
        return;
    }
    std::lock_guard<std::mutex> guard(rec->lock);
    takeReading(rec, r);
}

asynStatus dbProcessWritePvt(dbRecord *rec, const dbRaw &raw, std::string &error)
{
    asynStatus status = dbWritePortPvt(rec, raw, error);
    if (status == asynSuccess) {
        rec->writeStat = rec->writeSevr = NO_ALARM;
    } else {
        rec->writeStat = status == asynDisconnected ? COMM_ALARM : WRITE_ALARM;
        rec->writeSevr = INVALID_ALARM;
    }
    // The record holds what the driver left; what was written when the driver cannot say.
    dbReading r;
    dbReadPortPvt(rec, r);
    if (r.state != dbReading::Value && status == asynSuccess) {
        r = dbReading();
        r.state = dbReading::Value;
        r.raw = raw;
    }
    takeReading(rec, r);
    return status;
}

void dbPostPvt(dbRecord *rec, unsigned events, unsigned long long fields)
{
    if (rec->subs.empty())
        return;
    dbNative scratch;
    for (dbSubscription *sub : rec->subs) {
        unsigned mask = 0;
        if (sub->field == dbfVAL) {
            mask = events;
        } else if (fields & dbFieldBit(static_cast<dbServedField>(sub->field))) {
            mask = DBE_VALUE | DBE_LOG;
            if (sub->field == dbfSEVR || sub->field == dbfSTAT)
                mask |= DBE_ALARM;
        }
        mask &= sub->mask;
        if (!mask)
            continue;
        dbChannelUpdate update;
        update.mask = mask;
        update.value = dbFieldViewPvt(rec, sub->field, &scratch, &update.type, &update.state.count);
        update.state.time = rec->time;
        update.state.status = rec->stat;
        update.state.severity = rec->sevr;
        sub->callback(sub->user, &update);
    }
}

void dbReadRecordPvt(dbRecord *rec, dbReading &reading)
{
    reading = dbReading();
    reading.label = rec->type->kind == dbKind::Array ? dbArrayLabelPvt(rec) : rec->type->dbfName;
    if (!rec->usable) {
        reading.state = dbReading::NoValue;
        reading.error = "record is unusable: " + rec->problem;
        return;
    }
    // Whether the parameter has a value, asked before the record lock: the port lock comes first
    // for records that take callbacks.
    bool hasValue = false;
    if (rec->scan != dbScan::Passive) {
        asynPortDriver *port = rec->client ? rec->client->port() : nullptr;
        if (port) {
            port->lock();
            hasValue = port->paramHasValue(rec->reason);
            port->unlock();
        }
    }
    std::lock_guard<std::mutex> guard(rec->lock);
    if (rec->scan == dbScan::Passive)
        dbProcessReadPvt(rec);
    bool isArray = rec->type->kind == dbKind::Array;
    reading.label = isArray ? dbArrayLabelPvt(rec) : rec->type->dbfName;
    if (rec->udf) {
        reading.state = dbReading::NoValue;
        reading.error = rec->why;
        if (rec->scan == dbScan::IoIntr && hasValue)
            reading.error = "parameter \"" + rec->paramName + "\" has had no callback since the record was loaded";
        else if (rec->scan == dbScan::Periodic && hasValue)
            reading.error = "parameter \"" + rec->paramName + "\" has not been scanned yet";
        else if (isArray && reading.error.empty())
            reading.error = "no array since the record was loaded";
        return;
    }
    if (rec->readFailed) {
        reading.state = dbReading::Failed;
        reading.error = rec->why;
        return;
    }
    reading.state = dbReading::Value;
    reading.raw = rec->raw;
    if (isArray) {
        // The first elements and the count, as dbgf shows an array.
        reading.label += "[" + std::to_string(rec->nord) + "]";
        reading.raw.sval = dbFormatArrayPvt(rec, 10);
    }
}

void dbProcessPiniPvt()
{
    for (dbRecord *rec : dbAllRecordsPvt()) {
        if (!rec->pini || !rec->output || !rec->usable)
            continue;
        std::lock_guard<std::mutex> guard(rec->lock);
        dbRaw raw;
        if (rec->hasVal) {
            std::string why;
            if (!dbParseValuePvt(rec, rec->valText, raw, why)) {
                epicsStdoutPrintf("iocInit: %s: PINI: %s\n", rec->name.c_str(), why.c_str());
                continue;
            }
        } else {
            // Without a VAL the record writes back what it read, as an output record does.
            dbReading reading;
            dbReadPortPvt(rec, reading);
            if (reading.state != dbReading::Value)
                continue;
            raw = reading.raw;
        }
        std::string error;
        if (dbProcessWritePvt(rec, raw, error) != asynSuccess)
            epicsStdoutPrintf("iocInit: %s: PINI write of %s failed: %s\n", rec->name.c_str(),
                              dbFormatValuePvt(rec, raw, true).c_str(), error.c_str());
    }
}

