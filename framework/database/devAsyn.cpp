// Asyn device support: asynInt32, asynInt64, asynUInt32Digital, asynFloat64, asynOctetRead/Write
// and the array interfaces for the record types that have them. Links are
// "@asyn(PORT[,ADDR[,TIMEOUT]])DRVINFO", digital ones "@asynMask(PORT,ADDR,MASK[,TIMEOUT])DRVINFO". Reads run on
// the processing thread under the port lock; I/O Intr values arrive on port threads, are queued
// here (never waiting on a record) and processed on the callback thread of the record's PRIO.
// Output records read the driver's value at init and take its callbacks as their own value,
// processing without a write (busy records only for the end of the work), unless
// info(asyn:READBACK, "0") is given.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <memory>
#include <sstream>

#include "asynPortClient.h"
#include "dbRecSupport.h"
#include "epicsStdio.h"

namespace {

enum class Iface { Int32, Int64, UInt32Digital, Float64, Octet, Int8Array, Int16Array, Int32Array, Float32Array, Float64Array };

/* Where each record type keeps the value an interface carries, and how its process() takes it:
   one row per (interface, record type). */
struct Binding {
    const char *dtyp;
    Iface iface;
    bool output;
    const char *recordType;
    const char *field;   /* the field read into or written from */
    short dbr;           /* as this type */
    long readStatus;     /* what the read returns: 0 convert from RVAL, 2 VAL set */
};

const Binding bindings[] = {
    {"asynInt32", Iface::Int32, false, "ai", "RVAL", DBR_LONG, 0},
    {"asynInt32", Iface::Int32, false, "longin", "VAL", DBR_LONG, 2},
    {"asynInt32", Iface::Int32, false, "bi", "RVAL", DBR_LONG, 0},
    {"asynInt32", Iface::Int32, false, "mbbi", "RVAL", DBR_LONG, 0},
    {"asynInt32", Iface::Int32, false, "mbbiDirect", "RVAL", DBR_LONG, 0},
    {"asynInt32", Iface::Int32, true, "ao", "RVAL", DBR_LONG, 0},
    {"asynInt32", Iface::Int32, true, "longout", "VAL", DBR_LONG, 0},
    {"asynInt32", Iface::Int32, true, "bo", "RVAL", DBR_LONG, 0},
    {"asynInt32", Iface::Int32, true, "busy", "RVAL", DBR_LONG, 0},
    {"asynInt32", Iface::Int32, true, "mbbo", "RVAL", DBR_LONG, 0},
    {"asynInt32", Iface::Int32, true, "mbboDirect", "RVAL", DBR_LONG, 0},
    {"asynInt64", Iface::Int64, false, "int64in", "VAL", 0, 2},
    {"asynInt64", Iface::Int64, true, "int64out", "VAL", 0, 0},
    {"asynUInt32Digital", Iface::UInt32Digital, false, "bi", "RVAL", DBR_LONG, 0},
    {"asynUInt32Digital", Iface::UInt32Digital, false, "mbbi", "RVAL", DBR_LONG, 0},
    {"asynUInt32Digital", Iface::UInt32Digital, false, "mbbiDirect", "RVAL", DBR_LONG, 0},
    {"asynUInt32Digital", Iface::UInt32Digital, true, "bo", "RVAL", DBR_LONG, 0},
    {"asynUInt32Digital", Iface::UInt32Digital, true, "mbbo", "RVAL", DBR_LONG, 0},
    {"asynUInt32Digital", Iface::UInt32Digital, true, "mbboDirect", "RVAL", DBR_LONG, 0},
    {"asynFloat64", Iface::Float64, false, "ai", "VAL", DBR_DOUBLE, 2},
    {"asynFloat64", Iface::Float64, true, "ao", "OVAL", DBR_DOUBLE, 0},
    {"asynOctetRead", Iface::Octet, false, "stringin", "VAL", DBR_STRING, 2},
    {"asynOctetRead", Iface::Octet, false, "lsi", "VAL", DBR_CHAR, 2},
    {"asynOctetRead", Iface::Octet, false, "waveform", "VAL", DBR_CHAR, 2},
    {"asynOctetWrite", Iface::Octet, true, "stringout", "VAL", DBR_STRING, 0},
    {"asynOctetWrite", Iface::Octet, true, "lso", "VAL", DBR_CHAR, 0},
    {"asynOctetWrite", Iface::Octet, true, "waveform", "VAL", DBR_CHAR, 0},
    // The old names of the octet supports on string records read and write both ways.
    {"asynOctetRead", Iface::Octet, true, "stringout", "VAL", DBR_STRING, 0},
    {"asynOctetWrite", Iface::Octet, false, "stringin", "VAL", DBR_STRING, 2},
#define ARRAYS(name, iface)                                                                        \
    {name "In", iface, false, "waveform", "VAL", 0, 2}, {name "Out", iface, true, "waveform", "VAL", 0, 0}, \
    {name "In", iface, false, "aai", "VAL", 0, 2}, {name "Out", iface, true, "aao", "VAL", 0, 0}
    ARRAYS("asynInt8Array", Iface::Int8Array),
    ARRAYS("asynInt16Array", Iface::Int16Array),
    ARRAYS("asynInt32Array", Iface::Int32Array),
    ARRAYS("asynFloat32Array", Iface::Float32Array),
    ARRAYS("asynFloat64Array", Iface::Float64Array),
#undef ARRAYS
};

bool isArray(Iface i) { return i >= Iface::Int8Array; }

asynParamType paramTypeFor(Iface i)
{
    static const asynParamType t[] = {asynParamInt32, asynParamInt64, asynParamUInt32Digital,
                                      asynParamFloat64, asynParamOctet,
                                      asynParamInt8Array, asynParamInt16Array, asynParamInt32Array,
                                      asynParamFloat32Array, asynParamFloat64Array};
    return t[static_cast<int>(i)];
}

const char *paramTypeName(asynParamType t)
{
    switch (t) {
    case asynParamInt32: return "int32";
    case asynParamInt64: return "int64";
    case asynParamUInt32Digital: return "uint32 digital";
    case asynParamFloat64: return "float64";
    case asynParamOctet: return "octet";
    case asynParamGenericPointer: return "generic pointer";
    case asynParamInt8Array: return "int8 array";
    case asynParamInt16Array: return "int16 array";
    case asynParamInt32Array: return "int32 array";
    case asynParamInt64Array: return "int64 array";
    case asynParamFloat32Array: return "float32 array";
    case asynParamFloat64Array: return "float64 array";
    default: return "undefined";
    }
}

const char *statusName(asynStatus s)
{
    switch (s) {
    case asynSuccess: return "asynSuccess";
    case asynTimeout: return "asynTimeout";
    case asynOverflow: return "asynOverflow";
    case asynError: return "asynError";
    case asynDisconnected: return "asynDisconnected";
    case asynDisabled: return "asynDisabled";
    }
    return "unknown status";
}

std::string trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string quote(const std::string &s) { return "\"" + s + "\""; }

} // namespace

/* A value the port published, queued for the record's next processing. */
struct Update {
    epicsInt32 ival = 0; /* digital: the bits of the mask */
    epicsInt64 i64 = 0;
    double dval = 0;
    std::string sval;
};

struct AsynPvt {
    const Binding *b = nullptr;
    std::string portName, drvInfo, paramName;
    int addr = 0;
    double timeout = 1.0;
    epicsUInt32 mask = 0xFFFFFFFFu; /* digital: the bits this record reads and writes */
    std::unique_ptr<asynPortClient> client;
    int reason = -1;
    dbAddr field{};
    bool readback = false;     /* outputs: the driver's callbacks set the value */
    bool fromCallback = false; /* this pass takes a callback's value: no port I/O */
    bool callbackPending = false; /* outputs: callbackValue is still to be taken */
    Update callbackValue;
    bool primed = false;       /* I/O Intr: the first value was read */
    std::atomic<unsigned> writes{0}; /* outputs: writes made, to know a callback older than one */
    /* Filled by port threads. */
    std::mutex mutex;
    std::deque<Update> updates;
    unsigned long dropped = 0;
    std::vector<char> filling, ready; /* arrays: the newest one and the one being filled */
    size_t readyCount = 0;
    bool arrayPending = false;
    int listener = -1;
    /* Arrays: capacity and element size, fixed at init (port threads read them). */
    size_t nelm = 0, elementSize = 1;
};

void devAsynOutputFromPort(dbCommon *prec, AsynPvt *p, const Update &v);

namespace {

/* The output whose write this thread is making: a callback it causes is the write's echo. */
thread_local const AsynPvt *writing = nullptr;
struct WriteScope {
    explicit WriteScope(const AsynPvt *p) { writing = p; }
    ~WriteScope() { writing = nullptr; }
};

AsynPvt *pvt(dbCommon *prec) { return static_cast<AsynPvt *>(prec->dpvt); }

std::string userMessage(asynPortClient *c)
{
    asynUser *u = c ? c->user() : nullptr;
    if (!u || !u->errorMessage || !u->errorMessage[0])
        return "";
    return trim(u->errorMessage);
}
void clearMessage(asynPortClient *c)
{
    asynUser *u = c ? c->user() : nullptr;
    if (u && u->errorMessage)
        u->errorMessage[0] = 0;
}

const Binding *bindingFor(dbCommon *prec)
{
    const char *dtyp = prec->dset ? prec->dset->name : "";
    for (const Binding &b : bindings)
        if (strcmp(b.dtyp, dtyp) == 0 && strcmp(b.recordType, prec->rdes->name) == 0)
            return &b;
    return nullptr;
}

DBLINK *ioLink(dbCommon *prec, const Binding *b)
{
    dbAddr a;
    // A waveform reads and writes through INP, as on the platform.
    if (b->output && dbFieldAddr(prec, "OUT", &a))
        return static_cast<DBLINK *>(a.pfield);
    if (dbFieldAddr(prec, "INP", &a))
        return static_cast<DBLINK *>(a.pfield);
    return nullptr;
}

bool parseLink(AsynPvt *p, const std::string &text, std::string &why)
{
    std::string l = trim(text);
    const bool digital = p->b->iface == Iface::UInt32Digital;
    const std::string prefix = digital ? "@asynMask(" : "@asyn(";
    if (l.compare(0, prefix.size(), prefix) != 0) {
        why = "link " + quote(l) + " is not of the form " +
              (digital ? "@asynMask(PORT,ADDR,MASK,TIMEOUT)DRVINFO" : "@asyn(PORT,ADDR,TIMEOUT)DRVINFO");
        return false;
    }
    size_t close = l.find(')', prefix.size());
    if (close == std::string::npos) {
        why = "link " + quote(l) + " has no ')'";
        return false;
    }
    std::vector<std::string> parts;
    std::stringstream ss(l.substr(prefix.size(), close - prefix.size()));
    for (std::string item; std::getline(ss, item, ',');) {
        std::istringstream words(item);
        bool any = false;
        for (std::string w; words >> w;) {
            parts.push_back(w);
            any = true;
        }
        if (!any)
            parts.push_back("");
    }
    if (digital) {
        // The mask sits between the address and the timeout.
        char *end = nullptr;
        unsigned long m = parts.size() > 2 ? strtoul(parts[2].c_str(), &end, 0) : 0;
        if (parts.size() < 3 || parts.size() > 4 || parts[2].empty() || *end || m == 0 || m > 0xFFFFFFFFul) {
            why = "link " + quote(l) + " needs a port name, an address, a non-zero 32-bit mask and at most a timeout";
            return false;
        }
        p->mask = static_cast<epicsUInt32>(m);
        parts.erase(parts.begin() + 2);
    }
    if (parts.empty() || parts[0].empty() || parts.size() > 3) {
        why = "link " + quote(l) + " needs a port name, and at most an address and a timeout";
        return false;
    }
    p->portName = parts[0];
    if (parts.size() > 1 && !parts[1].empty()) {
        char *end;
        long a = strtol(parts[1].c_str(), &end, 0);
        if (*end || a < 0 || a > 65535) {
            why = "link " + quote(l) + ": address " + quote(parts[1]) + " is not a non-negative integer";
            return false;
        }
        p->addr = static_cast<int>(a);
    }
    if (parts.size() > 2 && !parts[2].empty()) {
        char *end;
        double t = strtod(parts[2].c_str(), &end);
        if (*end || t < 0) {
            why = "link " + quote(l) + ": timeout " + quote(parts[2]) + " is not a number of seconds";
            return false;
        }
        p->timeout = t;
    }
    p->drvInfo = trim(l.substr(close + 1));
    if (p->drvInfo.empty()) {
        why = "link " + quote(l) + " names no parameter after the ')'";
        return false;
    }
    return true;
}

// Each array device support serves its signed and unsigned element type.
bool ftvlFits(dbCommon *, const AsynPvt *p, std::string &why)
{
    static const struct {
        Iface iface;
        short a, b;
        const char *names;
    } fits[] = {
        {Iface::Int8Array, DBF_CHAR, DBF_UCHAR, "CHAR or UCHAR"},
        {Iface::Int16Array, DBF_SHORT, DBF_USHORT, "SHORT or USHORT"},
        {Iface::Int32Array, DBF_LONG, DBF_ULONG, "LONG or ULONG"},
        {Iface::Float32Array, DBF_FLOAT, DBF_FLOAT, "FLOAT"},
        {Iface::Float64Array, DBF_DOUBLE, DBF_DOUBLE, "DOUBLE"},
        {Iface::Octet, DBF_CHAR, DBF_UCHAR, "CHAR or UCHAR"},
    };
    for (const auto &f : fits) {
        if (f.iface != p->b->iface)
            continue;
        if (p->field.field_type == f.a || p->field.field_type == f.b)
            return true;
        why = std::string(p->b->dtyp) + " needs FTVL " + f.names + ", not " +
              menuFtype.choices[p->field.field_type];
        return false;
    }
    return true;
}

void queueArray(dbCommon *prec, const asynArrayUpdate &u)
{
    AsynPvt *p = pvt(prec);
    static const asynParamType types[] = {asynParamInt8Array, asynParamInt16Array, asynParamInt32Array,
                                          asynParamFloat32Array, asynParamFloat64Array};
    int k = static_cast<int>(p->b->iface) - static_cast<int>(Iface::Int8Array);
    if (u.reason != p->reason || u.addr != p->addr || k < 0 || k > 4 || u.type != types[k])
        return;
    size_t n = std::min<size_t>(u.nElements, p->nelm);
    size_t bytes = n * p->elementSize;
    {
        std::lock_guard<std::mutex> guard(p->mutex);
        p->filling.resize(p->nelm * p->elementSize);
        memcpy(p->filling.data(), u.data, bytes);
        std::swap(p->filling, p->ready);
        p->readyCount = n;
        if (p->arrayPending) {
            p->dropped++;
            return;
        }
        p->arrayPending = true;
    }
    scanIoRequest(prec);
}

void queueScalar(dbCommon *prec, const asynParamUpdate &u)
{
    AsynPvt *p = pvt(prec);
    if (u.index != p->reason || u.addr != p->addr)
        return;
    Update v;
    switch (p->b->iface) {
    case Iface::Int32:
        if (u.type != asynParamInt32)
            return;
        v.ival = u.ival;
        break;
    case Iface::Int64:
        if (u.type != asynParamInt64)
            return;
        v.i64 = u.i64val;
        break;
    case Iface::UInt32Digital:
        // Only a change of this record's bits reaches it.
        if (u.type != asynParamUInt32Digital || !(u.interruptBits & p->mask))
            return;
        v.ival = static_cast<epicsInt32>(u.uval & p->mask);
        break;
    case Iface::Float64:
        if (u.type != asynParamFloat64)
            return;
        v.dval = u.dval;
        break;
    case Iface::Octet:
        if (u.type != asynParamOctet)
            return;
        v.sval = u.sval ? u.sval : "";
        break;
    default:
        return;
    }
    if (p->b->output) {
        // Outputs: the value is taken as the record's own, and the record processes without
        // writing; busy records only for the end of their work.
        if (strcmp(prec->rdes->name, "busy") == 0 ? v.ival != 0 : !p->readback)
            return;
        // Before the IOC runs the record's own value (its file's VAL, PINI) stands.
        if (!dbIocRunning())
            return;
        // A callback queued before the record's latest write is stale: that write's own
        // callback follows it.
        unsigned writes = p->writes.load();
        bool echo = writing == p;
        callbackRequest(prec->prio, [prec, v, writes, echo] {
            AsynPvt *q = pvt(prec);
            dbLocker lock(prec);
            if (prec->pact || q->writes.load() != writes)
                return;
            auto show = [prec, q, &v] {
                devAsynOutputFromPort(prec, q, v);
                epicsTimeGetCurrent(&prec->time);
                dbAddr val;
                if (dbFieldAddr(prec, "VAL", &val))
                    db_post_events(prec, val.pfield, DBE_VALUE | DBE_LOG);
            };
            bool busy = strcmp(prec->rdes->name, "busy") == 0;
            if (echo && !busy) {
                // The echo of the record's own write (the driver may have changed the value):
                // shown, without processing the record a second time for the one write.
                show();
                return;
            }
            // The driver's own change processes the record without a write: alarms, monitors,
            // its forward link; for busy the end of the work completes the put that started it.
            // The value is taken where the write would be, after the record's own conversion
            // and limits, which apply to what it writes and not to what the driver has.
            if (busy)
                devAsynOutputFromPort(prec, q, v);
            q->callbackValue = v;
            q->callbackPending = !busy;
            q->fromCallback = true;
            dbProcess(prec);
            q->fromCallback = false;
            if (q->callbackPending) {
                // The record did not reach its write (disabled, not driving an invalid output,
                // nothing to write by its option): the value is still the driver's.
                q->callbackPending = false;
                show();
            }
        });
        return;
    }
    {
        std::lock_guard<std::mutex> guard(p->mutex);
        if (p->updates.size() >= 1000) {
            p->updates.pop_front();
            p->dropped++;
        }
        p->updates.push_back(v);
    }
    scanIoRequest(prec);
}

} // namespace

namespace {

// The value of a read or an update into the record's field.
void store(dbCommon *prec, AsynPvt *p, const Update &v)
{
    switch (p->b->iface) {
    case Iface::Int32:
    case Iface::UInt32Digital: dbPutRaw(&p->field, DBR_LONG, &v.ival, 1); break;
    // The network types have no 64-bit integer: the field is written as what it is.
    case Iface::Int64: *static_cast<epicsInt64 *>(p->field.pfield) = v.i64; break;
    case Iface::Float64: dbPutRaw(&p->field, DBR_DOUBLE, &v.dval, 1); break;
    case Iface::Octet:
        if (p->b->dbr == DBR_STRING) {
            char s[MAX_STRING_SIZE];
            dbStrCopy(s, sizeof s, v.sval.c_str());
            dbPutRaw(&p->field, DBR_STRING, s, 1);
        } else {
            std::vector<char> c(v.sval.begin(), v.sval.end());
            c.push_back(0);
            long n = std::min<long>(static_cast<long>(c.size()), p->field.no_elements);
            c[static_cast<size_t>(n - 1)] = 0;
            dbPutRaw(&p->field, DBR_CHAR, c.data(), n);
        }
        break;
    default:
        break;
    }
    (void)prec;
}

void raise(dbCommon *prec, asynStatus s, bool write, const std::string &msg)
{
    prec->node->ioError = std::string(statusName(s)) + (msg.empty() ? "" : ": " + msg);
    epicsEnum16 stat = s == asynDisconnected ? COMM_ALARM : s == asynTimeout ? TIMEOUT_ALARM : write ? WRITE_ALARM : READ_ALARM;
    recGblSetSevrMsg(prec, stat, INVALID_ALARM, "%s%s%s", statusName(s), msg.empty() ? "" : ": ", msg.c_str());
}

bool paramHasValue(AsynPvt *p)
{
    asynPortDriver *port = p->client->port();
    if (!port)
        return false;
    port->lock();
    bool has = port->paramHasValue(p->reason);
    port->unlock();
    return has;
}

// Reads the port now; 0, or the failure with its alarm raised.
long readPort(dbCommon *prec, AsynPvt *p, Update &v)
{
    clearMessage(p->client.get());
    asynStatus s = asynError;
    switch (p->b->iface) {
    case Iface::Int32: s = static_cast<asynInt32Client *>(p->client.get())->read(&v.ival); break;
    case Iface::Int64: s = static_cast<asynInt64Client *>(p->client.get())->read(&v.i64); break;
    case Iface::UInt32Digital: {
        epicsUInt32 u = 0;
        s = static_cast<asynUInt32DigitalClient *>(p->client.get())->read(&u, p->mask);
        v.ival = static_cast<epicsInt32>(u);
        break;
    }
    case Iface::Float64: s = static_cast<asynFloat64Client *>(p->client.get())->read(&v.dval); break;
    case Iface::Octet: s = static_cast<asynOctetClient *>(p->client.get())->read(v.sval); break;
    default: break;
    }
    if (s == asynSuccess)
        return 0;
    if (s != asynDisconnected && !paramHasValue(p)) {
        recGblSetSevrMsg(prec, UDF_ALARM, INVALID_ALARM, "parameter \"%s\" has not been set", p->paramName.c_str());
        return -1;
    }
    raise(prec, s, false, userMessage(p->client.get()));
    return -1;
}

template <class T, class C> asynStatus arrayRead(AsynPvt *p, void *buf, size_t n, size_t *nIn)
{
    return static_cast<C *>(p->client.get())->read(static_cast<T *>(buf), n, nIn);
}
template <class T, class C> asynStatus arrayWrite(AsynPvt *p, void *buf, size_t n)
{
    return static_cast<C *>(p->client.get())->write(static_cast<T *>(buf), n);
}

asynStatus arrayIo(AsynPvt *p, bool write, void *buf, size_t n, size_t *nIn)
{
    switch (p->b->iface) {
    case Iface::Int8Array: return write ? arrayWrite<epicsInt8, asynInt8ArrayClient>(p, buf, n) : arrayRead<epicsInt8, asynInt8ArrayClient>(p, buf, n, nIn);
    case Iface::Int16Array: return write ? arrayWrite<epicsInt16, asynInt16ArrayClient>(p, buf, n) : arrayRead<epicsInt16, asynInt16ArrayClient>(p, buf, n, nIn);
    case Iface::Int32Array: return write ? arrayWrite<epicsInt32, asynInt32ArrayClient>(p, buf, n) : arrayRead<epicsInt32, asynInt32ArrayClient>(p, buf, n, nIn);
    case Iface::Float32Array: return write ? arrayWrite<epicsFloat32, asynFloat32ArrayClient>(p, buf, n) : arrayRead<epicsFloat32, asynFloat32ArrayClient>(p, buf, n, nIn);
    case Iface::Float64Array: return write ? arrayWrite<epicsFloat64, asynFloat64ArrayClient>(p, buf, n) : arrayRead<epicsFloat64, asynFloat64ArrayClient>(p, buf, n, nIn);
    default: return asynError;
    }
}

long nordOf(dbCommon *prec)
{
    epicsUInt32 n = 0;
    dbAddr a;
    if (dbFieldAddr(prec, "NORD", &a))
        n = *static_cast<epicsUInt32 *>(a.pfield);
    return static_cast<long>(n);
}
void setNord(dbCommon *prec, long n)
{
    dbAddr a;
    if (dbFieldAddr(prec, "NORD", &a))
        *static_cast<epicsUInt32 *>(a.pfield) = static_cast<epicsUInt32>(n);
}

long readArray(dbCommon *prec, AsynPvt *p)
{
    dbAddr field;
    dbFieldAddr(prec, "VAL", &field);
    if (prec->scan == menuScanIoIntr) {
        std::lock_guard<std::mutex> guard(p->mutex);
        if (!p->arrayPending)
            return 2;
        memcpy(field.pfield, p->ready.data(), p->readyCount * p->elementSize);
        setNord(prec, static_cast<long>(p->readyCount));
        p->arrayPending = false;
        return 2;
    }
    clearMessage(p->client.get());
    size_t nIn = 0;
    asynStatus s = arrayIo(p, false, field.pfield, static_cast<size_t>(field.no_elements), &nIn);
    if (s != asynSuccess) {
        raise(prec, s, false, userMessage(p->client.get()));
        return -1;
    }
    setNord(prec, static_cast<long>(nIn));
    return 2;
}

long writeArray(dbCommon *prec, AsynPvt *p)
{
    dbAddr field;
    dbFieldAddr(prec, "VAL", &field);
    clearMessage(p->client.get());
    asynStatus s = arrayIo(p, true, field.pfield, static_cast<size_t>(nordOf(prec)), nullptr);
    if (s != asynSuccess) {
        raise(prec, s, true, userMessage(p->client.get()));
        return -1;
    }
    return 0;
}

long io(dbCommon *prec)
{
    AsynPvt *p = pvt(prec);
    if (!p) {
        recGblSetSevrMsg(prec, UDF_ALARM, INVALID_ALARM, "%.39s", prec->node->problem.c_str());
        return -1;
    }
    if (isArray(p->b->iface))
        return p->b->output ? writeArray(prec, p) : readArray(prec, p);
    if (p->b->output) {
        if (p->fromCallback) {
            if (p->callbackPending)
                devAsynOutputFromPort(prec, p, p->callbackValue);
            p->callbackPending = false;
            return 0;
        }
        p->writes++;
        WriteScope scope(p);
        // Octet writes of character arrays take NORD/LEN characters.
        clearMessage(p->client.get());
        asynStatus s = asynError;
        dbAddr &a = p->field;
        if (p->b->iface == Iface::Int32) {
            epicsInt32 v = 0;
            long n = 1;
            dbGet(&a, DBR_LONG, &v, &n);
            s = static_cast<asynInt32Client *>(p->client.get())->write(v);
        } else if (p->b->iface == Iface::Int64) {
            s = static_cast<asynInt64Client *>(p->client.get())->write(*static_cast<epicsInt64 *>(a.pfield));
        } else if (p->b->iface == Iface::UInt32Digital) {
            epicsInt32 v = 0;
            long n = 1;
            dbGet(&a, DBR_LONG, &v, &n);
            s = static_cast<asynUInt32DigitalClient *>(p->client.get())->write(static_cast<epicsUInt32>(v), p->mask);
        } else if (p->b->iface == Iface::Float64) {
            double v = 0;
            long n = 1;
            dbGet(&a, DBR_DOUBLE, &v, &n);
            s = static_cast<asynFloat64Client *>(p->client.get())->write(v);
        } else {
            dbFieldAddr(prec, p->b->field, &a);
            std::string text;
            if (a.field_type == DBF_STRING) {
                text = static_cast<const char *>(a.pfield);
            } else {
                long nord = a.no_elements, off = 0;
                if (prec->rset->get_array_info)
                    prec->rset->get_array_info(&a, &nord, &off);
                const char *c = static_cast<const char *>(a.pfield);
                text.assign(c, strnlen(c, static_cast<size_t>(nord)));
            }
            s = static_cast<asynOctetClient *>(p->client.get())->write(text);
        }
        if (s != asynSuccess) {
            raise(prec, s, true, userMessage(p->client.get()));
            return -1;
        }
        return 0;
    }
    Update v;
    bool fromQueue = false;
    if (prec->scan == menuScanIoIntr) {
        std::lock_guard<std::mutex> guard(p->mutex);
        if (!p->updates.empty()) {
            v = p->updates.front();
            p->updates.pop_front();
            fromQueue = true;
        } else if (p->primed) {
            return 2; // nothing new: the value stays
        }
    }
    // The first processing of an I/O Intr record (at iocInit) reads the port for its start.
    p->primed = true;
    if (!fromQueue && readPort(prec, p, v) != 0)
        return -1;
    if (p->b->iface == Iface::Octet)
        dbFieldAddr(prec, p->b->field, &p->field);
    store(prec, p, v);
    prec->udf = 0;
    return p->b->readStatus;
}

long ioint(int cmd, dbCommon *prec, void **)
{
    AsynPvt *p = pvt(prec);
    if (!p)
        return cmd == 0 ? -1 : 0;
    return 0; // the listeners are there from init; scanIoRequest checks SCAN
}

long initRecord(dbCommon *prec)
{
    const Binding *b = bindingFor(prec);
    std::string why;
    auto fail = [&](const std::string &w) {
        prec->node->problem = w;
        epicsStdoutPrintf("iocInit: %s: link does not resolve: %s\n", prec->name, w.c_str());
        return -1;
    };
    if (!b)
        return fail(std::string("device support \"") + (prec->dset ? prec->dset->name : "") +
                    "\" does not serve a " + prec->rdes->name + " record");
    std::unique_ptr<AsynPvt> p(new AsynPvt);
    p->b = b;
    DBLINK *l = ioLink(prec, b);
    if (!l || !l->text || !*l->text)
        return fail(std::string("no ") + (b->output && strcmp(prec->rdes->name, "waveform") ? "OUT" : "INP") + " link");
    if (!dbFieldAddr(prec, b->field, &p->field))
        return fail("no field " + std::string(b->field));
    if (b->iface == Iface::Int64 && p->field.field_type != DBF_INT64)
        return fail(std::string(b->dtyp) + " needs an INT64 value field");
    if ((isArray(b->iface) || (b->iface == Iface::Octet && p->field.field_type != DBF_STRING)) && !ftvlFits(prec, p.get(), why))
        return fail(why);
    if (!parseLink(p.get(), l->text, why))
        return fail(why);
    asynPortDriver *port = findAsynPortDriver(p->portName.c_str());
    if (!port)
        return fail("no port named " + quote(p->portName));
    const char *pn = p->portName.c_str(), *info = p->drvInfo.c_str();
    switch (b->iface) {
    case Iface::Int32: p->client.reset(new asynInt32Client(pn, p->addr, info, p->timeout)); break;
    case Iface::Int64: p->client.reset(new asynInt64Client(pn, p->addr, info, p->timeout)); break;
    case Iface::UInt32Digital: p->client.reset(new asynUInt32DigitalClient(pn, p->addr, info, p->timeout)); break;
    case Iface::Float64: p->client.reset(new asynFloat64Client(pn, p->addr, info, p->timeout)); break;
    case Iface::Octet: p->client.reset(new asynOctetClient(pn, p->addr, info, p->timeout)); break;
    case Iface::Int8Array: p->client.reset(new asynInt8ArrayClient(pn, p->addr, info, p->timeout)); break;
    case Iface::Int16Array: p->client.reset(new asynInt16ArrayClient(pn, p->addr, info, p->timeout)); break;
    case Iface::Int32Array: p->client.reset(new asynInt32ArrayClient(pn, p->addr, info, p->timeout)); break;
    case Iface::Float32Array: p->client.reset(new asynFloat32ArrayClient(pn, p->addr, info, p->timeout)); break;
    case Iface::Float64Array: p->client.reset(new asynFloat64ArrayClient(pn, p->addr, info, p->timeout)); break;
    }
    if (p->client->connectStatus() != asynSuccess) {
        std::string msg = userMessage(p->client.get());
        return fail("port " + p->portName + " refused " + quote(p->drvInfo) + (msg.empty() ? "" : ": " + msg));
    }
    p->reason = p->client->reason();
    asynParamType type = asynParamNotDefined;
    const char *pname = nullptr;
    port->lock();
    bool typed = port->getParamType(p->reason, &type) == asynSuccess;
    p->paramName = port->getParamName(p->reason, &pname) == asynSuccess && pname ? pname : p->drvInfo;
    port->unlock();
    bool ok = typed && (type == paramTypeFor(b->iface) ||
                        (isArray(b->iface) && (type == asynParamGenericPointer ||
                                               (type >= asynParamInt8Array && type <= asynParamFloat64Array))));
    if (!ok)
        return fail("parameter " + quote(p->paramName) + " is " + (typed ? paramTypeName(type) : "of unknown type") +
                    ", " + b->dtyp + " needs " + paramTypeName(paramTypeFor(b->iface)));
    // Outputs follow the driver's callbacks unless info(asyn:READBACK, "0") says not to: the
    // databases written for this layer show what the driver left in their output records.
    p->readback = true;
    for (const auto &i : prec->node->info)
        if (i.first == "asyn:READBACK")
            p->readback = trim(i.second) != "0";
    if (b->iface == Iface::UInt32Digital) {
        // The record converts its raw value through the link's mask, shifted to its lowest bit
        // where the record has a shift.
        dbAddr m;
        if (dbFieldAddr(prec, "MASK", &m))
            *static_cast<epicsUInt32 *>(m.pfield) = p->mask;
        if (strcmp(prec->rdes->name, "bi") != 0 && strcmp(prec->rdes->name, "bo") != 0) {
            epicsInt16 shift = 0;
            while (!(p->mask & (1u << shift)))
                shift++;
            dbAddr s;
            if (dbFieldAddr(prec, "SHFT", &s))
                *static_cast<epicsInt16 *>(s.pfield) = shift;
        }
    }
    p->nelm = static_cast<size_t>(std::max<long>(p->field.no_elements, 1));
    p->elementSize = static_cast<size_t>(std::max<short>(p->field.field_size, 1));
    AsynPvt *raw = p.release();
    prec->dpvt = raw;
    if (isArray(b->iface)) {
        if (!b->output) {
            port->addArrayListener(raw->reason, paramTypeFor(b->iface),
                                   [prec](const asynArrayUpdate &u) { queueArray(prec, u); });
            // A Passive array input reads its port once at iocInit, as the scalar inputs do.
            if (prec->scan == menuScanPassive)
                prec->node->processAtInit = true;
        }
        return 0;
    }
    {
        // The driver's value is the record's first value, when it has one: outputs start from
        // it, inputs show it until they first process.
        Update v;
        port->lock();
        bool has = port->paramHasValue(raw->reason);
        port->unlock();
        // Outputs take the driver's value over the one the file gives, as a read back at init,
        // unless they write the file's value at init themselves (PINI): drivers here set
        // defaults the templates' initial writes are meant to replace.
        if (has && !(b->output && prec->node->valGiven && prec->pini) && readPort(prec, raw, v) == 0) {
            if (b->output) {
                devAsynOutputFromPort(prec, raw, v);
                prec->udf = 0;
                prec->stat = NO_ALARM;
                prec->sevr = NO_ALARM;
                epicsTimeGetCurrent(&prec->time);
            } else {
                // Processed once at iocInit (with the initial processing), which reads the port.
                prec->node->processAtInit = true;
            }
        }
        prec->nsta = prec->nsev = 0;
        prec->namsg[0] = 0;
    }
    port->addParamListener([prec](const asynParamUpdate &u) { queueScalar(prec, u); });
    return 0;
}

long report(int)
{
    int n = 0;
    for (dbCommon *r : dbAllRecords())
        if (r->dpvt && r->dset && strncmp(r->dset->name, "asyn", 4) == 0) {
            AsynPvt *p = pvt(r);
            epicsStdoutPrintf("    %s %s port %s addr %d \"%s\"%s\n", r->name, r->dset->name, p->portName.c_str(),
                              p->addr, p->drvInfo.c_str(), p->dropped ? " (updates dropped)" : "");
            n++;
        }
    return n;
}

#define DSET(var, name) const dset var = {name, report, nullptr, initRecord, ioint, io, nullptr, true};
DSET(devInt32, "asynInt32")
DSET(devInt64, "asynInt64")
DSET(devUInt32Digital, "asynUInt32Digital")
DSET(devFloat64, "asynFloat64")
DSET(devOctetRead, "asynOctetRead")
DSET(devOctetWrite, "asynOctetWrite")
DSET(devInt8In, "asynInt8ArrayIn")
DSET(devInt8Out, "asynInt8ArrayOut")
DSET(devInt16In, "asynInt16ArrayIn")
DSET(devInt16Out, "asynInt16ArrayOut")
DSET(devInt32In, "asynInt32ArrayIn")
DSET(devInt32Out, "asynInt32ArrayOut")
DSET(devFloat32In, "asynFloat32ArrayIn")
DSET(devFloat32Out, "asynFloat32ArrayOut")
DSET(devFloat64In, "asynFloat64ArrayIn")
DSET(devFloat64Out, "asynFloat64ArrayOut")

const dset *const allDsets[] = {&devInt32, &devInt64, &devUInt32Digital, &devFloat64, &devOctetRead, &devOctetWrite, &devInt8In,
                                &devInt8Out, &devInt16In, &devInt16Out, &devInt32In, &devInt32Out,
                                &devFloat32In, &devFloat32Out, &devFloat64In, &devFloat64Out};

struct Registrar {
    Registrar()
    {
        // Every DTYP goes on every record type that has a row for it.
        for (const dset *d : allDsets) {
            std::vector<std::string> done;
            for (const Binding &b : bindings)
                if (strcmp(b.dtyp, d->name) == 0 &&
                    std::find(done.begin(), done.end(), b.recordType) == done.end()) {
                    dbRegisterDevice(b.recordType, d);
                    done.push_back(b.recordType);
                }
        }
    }
} registrar;

} // namespace

// The driver's value as the output's own: its value field, for the record to show.
void devAsynOutputFromPort(dbCommon *prec, AsynPvt *p, const Update &v)
{
    const char *t = prec->rdes->name;
    auto setVal = [prec](short dbr, const void *x) { dbSetField(prec, "VAL", dbr, x); };
    if (p->b->iface == Iface::Octet) {
        store(prec, p, v);
        return;
    }
    if (p->b->iface == Iface::Int64) {
        store(prec, p, v);
        return;
    }
    if (p->b->iface == Iface::Float64) {
        setVal(DBR_DOUBLE, &v.dval);
        dbSetField(prec, "OVAL", DBR_DOUBLE, &v.dval);
        dbSetField(prec, "PVAL", DBR_DOUBLE, &v.dval);
        return;
    }
    epicsInt32 raw = v.ival;
    // Multi-bit values sit at the record's shift.
    epicsInt16 shft = 0;
    dbAddr sh;
    if (strcmp(t, "mbbo") == 0 || strcmp(t, "mbboDirect") == 0) {
        if (dbFieldAddr(prec, "SHFT", &sh))
            shft = std::max<epicsInt16>(*static_cast<epicsInt16 *>(sh.pfield), 0);
    }
    epicsInt32 shifted = static_cast<epicsInt32>(static_cast<epicsUInt32>(raw) >> shft);
    if (strcmp(t, "longout") == 0) {
        setVal(DBR_LONG, &raw);
    } else if (strcmp(t, "bo") == 0 || strcmp(t, "busy") == 0) {
        epicsUInt32 mask = 0;
        dbAddr a;
        if (dbFieldAddr(prec, "MASK", &a))
            mask = *static_cast<epicsUInt32 *>(a.pfield);
        epicsUInt16 val = (mask ? (static_cast<epicsUInt32>(raw) & mask) : static_cast<epicsUInt32>(raw)) != 0;
        dbSetField(prec, "RVAL", DBR_LONG, &raw);
        setVal(DBR_ENUM, &val);
    } else if (strcmp(t, "mbbo") == 0) {
        dbSetField(prec, "RVAL", DBR_LONG, &raw);
        bool sdef = false;
        epicsUInt16 val = static_cast<epicsUInt16>(shifted);
        static const char *const pre[16] = {"ZR", "ON", "TW", "TH", "FR", "FV", "SX", "SV",
                                            "EI", "NI", "TE", "EL", "TV", "TT", "FT", "FF"};
        for (int i = 0; i < 16 && !sdef; i++) {
            dbAddr vl, st;
            dbFieldAddr(prec, (std::string(pre[i]) + "VL").c_str(), &vl);
            dbFieldAddr(prec, (std::string(pre[i]) + "ST").c_str(), &st);
            sdef = *static_cast<epicsUInt32 *>(vl.pfield) || static_cast<char *>(st.pfield)[0];
        }
        if (sdef) {
            val = 65535;
            for (int i = 0; i < 16; i++) {
                dbAddr vl;
                dbFieldAddr(prec, (std::string(pre[i]) + "VL").c_str(), &vl);
                if (*static_cast<epicsUInt32 *>(vl.pfield) == static_cast<epicsUInt32>(shifted)) {
                    val = static_cast<epicsUInt16>(i);
                    break;
                }
            }
        }
        setVal(DBR_ENUM, &val);
    } else if (strcmp(t, "mbboDirect") == 0) {
        dbSetField(prec, "RVAL", DBR_LONG, &raw);
        setVal(DBR_LONG, &shifted);
    } else if (strcmp(t, "ao") == 0) {
        double d = raw;
        dbSetField(prec, "RVAL", DBR_LONG, &raw);
        setVal(DBR_DOUBLE, &d);
        dbSetField(prec, "OVAL", DBR_DOUBLE, &d);
        dbSetField(prec, "PVAL", DBR_DOUBLE, &d);
    }
}
