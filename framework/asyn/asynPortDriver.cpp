/*
 * Implements a named port as a table of typed parameters per address, with listeners that are told
 * when values change. Request methods resolve the address in the asynUser, use its reason as the
 * parameter index, then go through the typed setters and getters. A setter only stores the value
 * and flags it; callParamCallbacks later turns the flags into listener calls, so code that sets
 * parameters directly must call it afterwards. Parameters, flags and the time stamp share one
 * recursive port lock, while array and generic-pointer deliveries bypass the table and use their
 * own locks. Named ports also enter a process-wide registry for lookup by name.
 */
#include "asynPortDriver.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "asynInternal.h"
#include "epicsStdio.h"
#include "epicsString.h"

namespace {

// One table entry. The type chosen at creation decides which value field is used: each typed
// setter and getter refuses an entry of another type. No setter here accepts the array or
// generic-pointer types, so such entries keep defined false and are passed over by
// callParamCallbacks.
struct Param {
    Param(const char *n, asynParamType t) : name(n), type(t) {}
    std::string name;
    asynParamType type;
    // Stays false until the first successful set, and getters fail until then. This separates a
    // stored 0 or empty string from no value at all.
    bool defined = false;
    // Set by the setters and cleared by callParamCallbacks just before it tells the listeners.
    // Several sets between two callback passes therefore give one update, with the latest value.
    bool changed = false;
    epicsInt32 ival = 0;
    epicsInt64 i64val = 0;
    epicsUInt32 uval = 0;
    // Accumulates over successive sets until the next callback pass. A bit that goes from 0 to 1
    // and back to 0 in between is still published.
    epicsUInt32 interruptBits = 0; /* UInt32Digital bits to publish */
    double dval = 0.0;
    std::string sval;
};

struct ParamList {
    // Held by pointer: names handed out by getParamName and drvUserCreate must stay put.
    std::vector<std::unique_ptr<Param>> params;
    // Maps a name to its position in params. Both containers only grow, and they grow together, so
    // an index stays valid for the life of the port.
    std::unordered_map<std::string, int> byName;
};

// The ports are not owned: a port adds itself in its constructor and takes itself out in its
// destructor. Hold mutex for as long as ports is read or changed.
struct PortRegistry {
    std::mutex mutex;
    std::vector<asynPortDriver *> ports;
};

PortRegistry &registry()
{
    // Never destroyed: ports live until the process ends, and exit handlers and the leak check
    // that runs after the static destructors still find them here.
    static PortRegistry *r = new PortRegistry;
    return *r;
}

const char *paramTypeName(asynParamType type)
{
    switch (type) {
    case asynParamInt32: return "asynInt32";
    case asynParamInt64: return "asynInt64";
    case asynParamUInt32Digital: return "asynUInt32Digital";
    case asynParamFloat64: return "asynFloat64";
    case asynParamOctet: return "asynOctet";
    case asynParamInt8Array: return "asynInt8Array";
    case asynParamInt16Array: return "asynInt16Array";
    case asynParamInt32Array: return "asynInt32Array";
    case asynParamInt64Array: return "asynInt64Array";
    case asynParamFloat32Array: return "asynFloat32Array";
    case asynParamFloat64Array: return "asynFloat64Array";
    case asynParamGenericPointer: return "asynGenericPointer";
    default: return "undefined";
    }
}

} // namespace

class asynPortDriverPvt {
public:
    // The port lock; the parameter library also takes it, so it is consistent for callers that
    // forget to lock (drivers hold it anyway, and it is recursive).
    std::recursive_mutex lock;
    // Sized once in the constructor, one list per address, and not resized afterwards.
    // callParamCallbacks depends on this, since it keeps a reference into a list while listeners
    // run.
    std::vector<ParamList> lists;
    asynListenerTable<asynParamListener> paramListeners;

    // Generic-pointer listeners have a lock of their own: arrays are passed without the port lock.
    std::recursive_mutex gpLock;
    asynListenerTable<asynGenericPointerListener> gpListeners;

    // Array listeners likewise.
    std::recursive_mutex arrayLock;
    asynListenerTable<asynArrayListener> arrayListeners;

    epicsTimeStamp timeStamp{};
    asynTimeStampSource timeStampSource = nullptr;
    void *timeStampPvt = nullptr;

    // The trace masks are atomic because their accessors do not take the port lock.
    std::atomic<int> traceMask{ASYN_TRACE_ERROR};
    std::atomic<int> traceIOMask{ASYN_TRACEIO_NODATA};

    bool registered = false;
    int interfaceMask = 0;
    int interruptMask = 0;
    int asynFlags = 0;
    int autoConnect = 0;
    int priority = 0;
    int stackSize = 0;

    // The single bounds check for list and index; a null result is what setters and getters turn
    // into asynError. It does not lock, so the caller must already hold the port lock. The
    // returned entry stays at its address even when more parameters are created.
    Param *param(int list, int index)
    {
        if (list < 0 || static_cast<size_t>(list) >= lists.size()) return nullptr;
        std::vector<std::unique_ptr<Param>> &v = lists[static_cast<size_t>(list)].params;
        if (index < 0 || static_cast<size_t>(index) >= v.size()) return nullptr;
        return v[static_cast<size_t>(index)].get();
    }
};

/* ---- helpers shared with the other asyn sources ---- */

void asynSetError(asynUser *pasynUser, const char *format, ...)
{
    // Does nothing without a usable buffer, so error paths may call this with a null asynUser.
    // Longer messages are cut to errorMessageSize by vsnprintf, which still terminates them.
    if (!pasynUser || !pasynUser->errorMessage || pasynUser->errorMessageSize <= 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(pasynUser->errorMessage, static_cast<size_t>(pasynUser->errorMessageSize), format,
              args);
    va_end(args);
}

asynUser *asynUserNew(asynPortDriver *port, int addr)
{
    asynUser *pasynUser = new asynUser();
    // The message pointer refers to the buffer inside this same object. Copying an asynUser by
    // value would leave the copy writing its errors into the original.
    pasynUser->errorMessage = pasynUser->errorMessageBuffer;
    pasynUser->errorMessageSize = static_cast<int>(sizeof(pasynUser->errorMessageBuffer));
    pasynUser->timeout = 1.0;
    pasynUser->port = port;
    pasynUser->addr = addr;
    return pasynUser;
}

void asynReportPrintf(FILE *fp, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // A null fp is treated like stdout. Both go through epicsStdoutVPrintf, the same family of
    // calls used for the console messages in this code; other streams are written directly.
    if (!fp || fp == stdout)
        epicsStdoutVPrintf(format, args);
    else
        vfprintf(fp, format, args);
    va_end(args);
}

std::vector<asynPortDriver *> asynRegisteredPorts()
{
    PortRegistry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    // Returns a copy made under the registry mutex, so the caller can walk the list and call into
    // ports without holding that mutex.
    return r.ports;
}

// Compares names exactly, including case, and returns null for a null or unknown name. Ports that
// the constructor declined to register are not found here.
asynPortDriver *findAsynPortDriver(const char *portName)
{
    if (!portName) return nullptr;
    PortRegistry &r = registry();
    std::lock_guard<std::mutex> guard(r.mutex);
    for (asynPortDriver *port : r.ports)
        if (strcmp(port->portName, portName) == 0) return port;
    return nullptr;
}

/* ---- construction ---- */

asynPortDriver::asynPortDriver(const char *portName_, int maxAddr_, int interfaceMask,
                               int interruptMask, int asynFlags, int autoConnect, int priority,
                               int stackSize)
    : portName(epicsStrDup(portName_ ? portName_ : "")),
      maxAddr(maxAddr_ < 1 ? 1 : maxAddr_),
      pasynUserSelf(nullptr),
      pvt_(new asynPortDriverPvt)
{
    // maxAddr has already been raised to at least 1, so a request for 0 addresses still gives one
    // list. getNumParams and the overloads without a list argument rely on list 0 being there.
    pvt_->lists.resize(static_cast<size_t>(maxAddr));
    pvt_->interfaceMask = interfaceMask;
    pvt_->interruptMask = interruptMask;
    pvt_->asynFlags = asynFlags;
    pvt_->autoConnect = autoConnect;
    pvt_->priority = priority;
    pvt_->stackSize = stackSize;
    pasynUserSelf = createAsynUser(0);

    // Both refusals below leave a working object with its parameter lists and pasynUserSelf; it
    // merely cannot be found by name. Callers that care must ask isRegistered.
    if (portName[0] == '\0') {
        epicsStdoutPrintf("asynPortDriver: a port needs a name; this port is not registered\n");
        return;
    }
    PortRegistry &r = registry();
    // The search for a duplicate and the push_back happen under one hold of the mutex. Releasing
    // it in between would let two threads register the same name.
    std::lock_guard<std::mutex> guard(r.mutex);
    for (asynPortDriver *port : r.ports) {
        if (strcmp(port->portName, portName) == 0) {
            epicsStdoutPrintf(
                "asynPortDriver: port %s already exists; this port is not registered\n", portName);
            return;
        }
    }
    r.ports.push_back(this);
    pvt_->registered = true;
}

asynPortDriver::~asynPortDriver()
{
    // Leaves the registry before the name is freed, because findAsynPortDriver compares against
    // the portName of the ports it finds there.
    if (pvt_->registered) {
        PortRegistry &r = registry();
        std::lock_guard<std::mutex> guard(r.mutex);
        for (size_t i = 0; i < r.ports.size(); ++i) {
            if (r.ports[i] == this) {
                r.ports.erase(r.ports.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    freeAsynUser(pasynUserSelf);
    // portName came from epicsStrDup, which allocates with malloc, so it takes free and not
    // delete.
    free(portName);
}

bool asynPortDriver::isRegistered() const { return pvt_->registered; }
int asynPortDriver::getAsynFlags() const { return pvt_->asynFlags; }
int asynPortDriver::getPriority() const { return pvt_->priority; }
int asynPortDriver::getStackSize() const { return pvt_->stackSize; }

asynUser *asynPortDriver::createAsynUser(int addr) { return asynUserNew(this, addr); }

void asynPortDriver::freeAsynUser(asynUser *pasynUser) { delete pasynUser; }

// The lock is recursive: a thread that already holds it may take it again, but needs one unlock
// for each lock before another thread can enter.
asynStatus asynPortDriver::lock()
{
    pvt_->lock.lock();
    return asynSuccess;
}

asynStatus asynPortDriver::unlock()
{
    pvt_->lock.unlock();
    return asynSuccess;
}

// Turns the address of a request into a list number. Negative addresses mean list 0; with maxAddr
// 4, address 3 is accepted and 4 fails with a message. The request methods call this first, and
// its null check is what allows them to read pasynUser->reason afterwards.
asynStatus asynPortDriver::getAddress(asynUser *pasynUser, int *address)
{
    if (!pasynUser || !address) return asynError;
    int addr = pasynUser->addr < 0 ? 0 : pasynUser->addr;
    if (addr >= maxAddr) {
        asynSetError(pasynUser, "%s: address %d out of range (maxAddr %d)", portName, addr,
                     maxAddr);
        return asynError;
    }
    *address = addr;
    return asynSuccess;
}

/* ---- parameter library ---- */

asynStatus asynPortDriver::createParam(const char *name, asynParamType type, int *index)
{
    if (!name) return asynError;
    // Held over all the lists, so no other thread sees the parameter at some addresses only. The
    // calls below take the same lock again, which works because it is recursive.
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    int first = -1;
    // A name already in list 0 gives asynError but still hands back the existing index, and no
    // list is changed.
    if (findParam(0, name, &first) == asynSuccess) {
        if (index) *index = first;
        return asynError;
    }
    asynStatus status = asynSuccess;
    for (int list = 0; list < maxAddr; ++list) {
        int i = -1;
        // A failure at one address does not stop the loop; the remaining lists still get the
        // parameter and the status reports the error. The index returned is that of list 0. It
        // fits the other addresses only while the lists were filled in the same order, which
        // adding parameters to a single list can upset.
        if (createParam(list, name, type, &i) != asynSuccess) status = asynError;
        if (list == 0) first = i;
    }
    if (index) *index = first;
    return status;
}

asynStatus asynPortDriver::createParam(int list, const char *name, asynParamType type, int *index)
{
    if (!name || list < 0 || list >= maxAddr) return asynError;
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    ParamList &pl = pvt_->lists[static_cast<size_t>(list)];
    auto it = pl.byName.find(name);
    if (it != pl.byName.end()) {
        if (index) *index = it->second;
        return asynError;
    }
    // The new index is the size before the append: with three parameters present, the new one gets
    // index 3. The map must record the same number.
    int i = static_cast<int>(pl.params.size());
    pl.params.emplace_back(new Param(name, type));
    pl.byName.emplace(name, i);
    if (index) *index = i;
    return asynSuccess;
}

asynStatus asynPortDriver::findParam(const char *name, int *index)
{
    return findParam(0, name, index);
}

asynStatus asynPortDriver::findParam(int list, const char *name, int *index)
{
    if (!name || list < 0 || list >= maxAddr) return asynError;
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    const ParamList &pl = pvt_->lists[static_cast<size_t>(list)];
    auto it = pl.byName.find(name);
    if (it == pl.byName.end()) return asynError;
    if (index) *index = it->second;
    return asynSuccess;
}

asynStatus asynPortDriver::getParamName(int index, const char **name)
{
    return getParamName(0, index, name);
}

// The pointer handed out refers to the name inside the parameter and is not a copy. It lives as
// long as the port and must not be freed by the caller.
asynStatus asynPortDriver::getParamName(int list, int index, const char **name)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    Param *p = pvt_->param(list, index);
    if (!p || !name) return asynError;
    *name = p->name.c_str();
    return asynSuccess;
}

asynStatus asynPortDriver::getParamType(int index, asynParamType *type)
{
    return getParamType(0, index, type);
}

asynStatus asynPortDriver::getParamType(int list, int index, asynParamType *type)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    Param *p = pvt_->param(list, index);
    if (!p || !type) return asynError;
    *type = p->type;
    return asynSuccess;
}

int asynPortDriver::getNumParams()
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    return static_cast<int>(pvt_->lists[0].params.size());
}

asynStatus asynPortDriver::setIntegerParam(int index, int value)
{
    return setIntegerParam(0, index, value);
}

asynStatus asynPortDriver::setIntegerParam(int list, int index, int value)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    Param *p = pvt_->param(list, index);
    if (!p || p->type != asynParamInt32) return asynError;
    // The test of defined makes a first set to 0 count as a change, although ival already starts
    // at 0. Setting an equal value later flags nothing, so listeners are not called again for it.
    // The 64-bit, double and string setters follow the same pattern.
    if (!p->defined || p->ival != value) {
        p->ival = value;
        p->defined = true;
        p->changed = true;
    }
    return asynSuccess;
}

asynStatus asynPortDriver::setInteger64Param(int index, epicsInt64 value)
{
    return setInteger64Param(0, index, value);
}

asynStatus asynPortDriver::setInteger64Param(int list, int index, epicsInt64 value)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    Param *p = pvt_->param(list, index);
    if (!p || p->type != asynParamInt64) return asynError;
    if (!p->defined || p->i64val != value) {
        p->i64val = value;
        p->defined = true;
        p->changed = true;
    }
    return asynSuccess;
}

asynStatus asynPortDriver::setUIntDigitalParam(int index, epicsUInt32 value, epicsUInt32 valueMask)
{
    return setUIntDigitalParam(0, index, value, valueMask, 0);
}

asynStatus asynPortDriver::setUIntDigitalParam(int list, int index, epicsUInt32 value,
                                               epicsUInt32 valueMask)
{
    return setUIntDigitalParam(list, index, value, valueMask, 0);
}

// Only the bits in valueMask are replaced. With uval 0x0F, value 0x3C and mask 0x30, the kept part
// is 0x0F and the new part 0x30, so next is 0x3F and the changed bits are 0x30. Value bits outside
// the mask, here 0x0C, are ignored.
asynStatus asynPortDriver::setUIntDigitalParam(int list, int index, epicsUInt32 value,
                                               epicsUInt32 valueMask, epicsUInt32 interruptMask)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    Param *p = pvt_->param(list, index);
    if (!p || p->type != asynParamUInt32Digital) return asynError;
    epicsUInt32 next = (p->uval & ~valueMask) | (value & valueMask);
    // A first value publishes every bit it sets.
    epicsUInt32 changed = p->defined ? (next ^ p->uval) : valueMask;
    p->uval = next;
    // Adds to the bits still waiting instead of replacing them, so earlier changes are not lost
    // before the callback pass. interruptMask forces its bits to be published even when their
    // value stayed the same.
    p->interruptBits |= changed | interruptMask;
    // A first set with an empty mask leaves no interrupt bits, but is still flagged because the
    // parameter becomes defined.
    if (!p->defined || p->interruptBits) p->changed = true;
    p->defined = true;
    return asynSuccess;
}

asynStatus asynPortDriver::setDoubleParam(int index, double value)
{
    return setDoubleParam(0, index, value);
}

asynStatus asynPortDriver::setDoubleParam(int list, int index, double value)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    Param *p = pvt_->param(list, index);
    if (!p || p->type != asynParamFloat64) return asynError;
    // NaN compares unequal to itself, so storing NaN repeatedly flags a change each time. Setting
    // -0.0 over 0.0 compares equal and leaves the old value in place.
    if (!p->defined || p->dval != value) {
        p->dval = value;
        p->defined = true;
        p->changed = true;
    }
    return asynSuccess;
}

asynStatus asynPortDriver::setStringParam(int index, const char *value)
{
    return setStringParam(0, index, value);
}

asynStatus asynPortDriver::setStringParam(int list, int index, const char *value)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    Param *p = pvt_->param(list, index);
    if (!p || p->type != asynParamOctet) return asynError;
    // Null is stored as an empty string, and the parameter then counts as defined.
    if (!value) value = "";
    if (!p->defined || p->sval != value) {
        p->sval.assign(value);
        p->defined = true;
        p->changed = true;
    }
    return asynSuccess;
}

asynStatus asynPortDriver::setStringParam(int index, const std::string &value)
{
    // Passes through a C string, so text after an embedded NUL is not stored.
    return setStringParam(0, index, value.c_str());
}

asynStatus asynPortDriver::getIntegerParam(int index, epicsInt32 *value)
{
    return getIntegerParam(0, index, value);
}

asynStatus asynPortDriver::getIntegerParam(int list, int index, epicsInt32 *value)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    Param *p = pvt_->param(list, index);
    // A bad index, another type and a value not yet set all give the same asynError, and *value is
    // left untouched. Callers that need a default can therefore assign it before the call. The
    // other scalar getters behave alike.
    if (!p || !value || p->type != asynParamInt32 || !p->defined) return asynError;
    *value = p->ival;
    return asynSuccess;
}

asynStatus asynPortDriver::getInteger64Param(int index, epicsInt64 *value)
{
    return getInteger64Param(0, index, value);
}

asynStatus asynPortDriver::getInteger64Param(int list, int index, epicsInt64 *value)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    Param *p = pvt_->param(list, index);
    if (!p || !value || p->type != asynParamInt64 || !p->defined) return asynError;
    *value = p->i64val;
    return asynSuccess;
}

asynStatus asynPortDriver::getUIntDigitalParam(int index, epicsUInt32 *value, epicsUInt32 mask)
{
    return getUIntDigitalParam(0, index, value, mask);
}

asynStatus asynPortDriver::getUIntDigitalParam(int list, int index, epicsUInt32 *value,
                                               epicsUInt32 mask)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    Param *p = pvt_->param(list, index);
    if (!p || !value || p->type != asynParamUInt32Digital || !p->defined) return asynError;
    *value = p->uval & mask;
    return asynSuccess;
}

asynStatus asynPortDriver::getDoubleParam(int index, double *value)
{
    return getDoubleParam(0, index, value);
}

asynStatus asynPortDriver::getDoubleParam(int list, int index, double *value)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    Param *p = pvt_->param(list, index);
    if (!p || !value || p->type != asynParamFloat64 || !p->defined) return asynError;
    *value = p->dval;
    return asynSuccess;
}

asynStatus asynPortDriver::getStringParam(int index, int maxChars, char *value)
{
    return getStringParam(0, index, maxChars, value);
}

asynStatus asynPortDriver::getStringParam(int list, int index, int maxChars, char *value)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    Param *p = pvt_->param(list, index);
    if (!p || !value || maxChars <= 0 || p->type != asynParamOctet || !p->defined)
        return asynError;
    size_t n = p->sval.size();
    // maxChars includes the terminator. A 5-character value read with maxChars 4 yields 3
    // characters and a NUL, still with asynSuccess, so this overload does not reveal the cut;
    // readOctet does through eomReason.
    if (n > static_cast<size_t>(maxChars) - 1) n = static_cast<size_t>(maxChars) - 1;
    memcpy(value, p->sval.data(), n);
    value[n] = '\0';
    return asynSuccess;
}

asynStatus asynPortDriver::getStringParam(int index, std::string &value)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    Param *p = pvt_->param(0, index);
    if (!p || p->type != asynParamOctet || !p->defined) return asynError;
    value = p->sval;
    return asynSuccess;
}

// Looks at list 0 only; a value set at another address does not count here.
bool asynPortDriver::paramHasValue(int index)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    Param *p = pvt_->param(0, index);
    return p && p->defined;
}

/* ---- parameter callbacks ---- */

asynStatus asynPortDriver::callParamCallbacks() { return callParamCallbacks(0, 0); }

// The address is used directly as the list number. Unlike in getAddress, a negative one is an
// error and is not mapped to 0.
asynStatus asynPortDriver::callParamCallbacks(int addr) { return callParamCallbacks(addr, addr); }

// Walks one list in index order and sends an update for each parameter that is flagged and
// defined. The port lock is held while listeners run, so a slow listener delays other users of the
// port. The time stamp is not refreshed here; a driver that wants a new one calls updateTimeStamp
// first.
asynStatus asynPortDriver::callParamCallbacks(int list, int addr)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    if (list < 0 || list >= maxAddr) return asynError;
    std::vector<std::unique_ptr<Param>> &params = pvt_->lists[static_cast<size_t>(list)].params;
    // By index, re-reading the size: a listener may create parameters or set later ones.
    for (size_t i = 0; i < params.size(); ++i) {
        Param *p = params[i].get();
        if (!p->changed || !p->defined) continue;
        // Cleared before the listeners run, so a set made by a listener is not wiped out. If the
        // listener for index 2 sets index 5, that goes out in this same pass; if it sets index 1
        // or 2 to a new value, that waits for the next call.
        p->changed = false;
        asynParamUpdate update{};
        update.index = static_cast<int>(i);
        update.addr = addr;
        update.type = p->type;
        update.ival = p->ival;
        update.dval = p->dval;
        // Points into the parameter's own string, without a copy. A listener that needs the text
        // later must copy it before the parameter is set again.
        update.sval = p->type == asynParamOctet ? p->sval.c_str() : nullptr;
        update.i64val = p->i64val;
        update.uval = p->uval;
        update.interruptBits = p->interruptBits;
        // The pending bits are already in update, so they are reset before the call; bits changed
        // by a listener then start a fresh set.
        p->interruptBits = 0;
        pvt_->paramListeners.call(-1, static_cast<const asynParamUpdate &>(update));
    }
    return asynSuccess;
}

int asynPortDriver::addParamListener(asynParamListener listener)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    return pvt_->paramListeners.add(0, std::move(listener));
}

void asynPortDriver::removeParamListener(int id)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    pvt_->paramListeners.remove(id);
}

// Hands the pointer straight to the listeners without storing it in the parameter table. gpLock is
// held throughout, so removeGenericPointerListener on another thread waits until the delivery has
// finished.
asynStatus asynPortDriver::doCallbacksGenericPointer(void *pointer, int reason, int addr)
{
    if (reason < 0) return asynError;
    std::lock_guard<std::recursive_mutex> guard(pvt_->gpLock);
    pvt_->gpListeners.call(reason, addr < 0 ? 0 : addr, pointer);
    return asynSuccess;
}

int asynPortDriver::addGenericPointerListener(int reason, asynGenericPointerListener listener)
{
    return addGenericPointerListener(reason, -1, std::move(listener));
}

int asynPortDriver::addGenericPointerListener(int reason, int addr,
                                              asynGenericPointerListener listener)
{
    if (reason < 0) return -1;
    std::lock_guard<std::recursive_mutex> guard(pvt_->gpLock);
    // Negative addresses are treated differently on the two sides: -5 is stored here as -1, while
    // doCallbacksGenericPointer turns it into 0.
    return pvt_->gpListeners.add(reason, addr < 0 ? -1 : addr, std::move(listener));
}

void asynPortDriver::removeGenericPointerListener(int id)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->gpLock);
    pvt_->gpListeners.remove(id);
}

asynStatus asynPortDriver::doCallbacksInt8Array(epicsInt8 *value, size_t nElements, int reason,
                                                int addr)
{
    return callArrayListeners(reason, addr, asynParamInt8Array, value, nElements);
}

asynStatus asynPortDriver::doCallbacksInt16Array(epicsInt16 *value, size_t nElements,
                                                 int reason, int addr)
{
    return callArrayListeners(reason, addr, asynParamInt16Array, value, nElements);
}

asynStatus asynPortDriver::doCallbacksInt32Array(epicsInt32 *value, size_t nElements,
                                                 int reason, int addr)
{
    return callArrayListeners(reason, addr, asynParamInt32Array, value, nElements);
}

asynStatus asynPortDriver::doCallbacksFloat32Array(epicsFloat32 *value, size_t nElements,
                                                   int reason, int addr)
{
    return callArrayListeners(reason, addr, asynParamFloat32Array, value, nElements);
}

asynStatus asynPortDriver::doCallbacksFloat64Array(epicsFloat64 *value, size_t nElements,
                                                   int reason, int addr)
{
    return callArrayListeners(reason, addr, asynParamFloat64Array, value, nElements);
}

// Common path of the typed array callbacks. Nothing is copied or kept: the update carries the
// caller's own pointer, so the buffer must stay intact until this returns. A null pointer is
// accepted only together with nElements 0.
asynStatus asynPortDriver::callArrayListeners(int reason, int addr, asynParamType type,
                                              const void *data, size_t nElements)
{
    if (reason < 0 || (nElements > 0 && !data)) return asynError;
    const asynArrayUpdate update{reason, addr, type, data, nElements};
    std::lock_guard<std::recursive_mutex> guard(pvt_->arrayLock);
    // The second key is the element type, not the address. The address travels only inside the
    // update, so a listener interested in one address must check update.addr itself.
    pvt_->arrayListeners.call(reason, static_cast<int>(type), update);
    return asynSuccess;
}

int asynPortDriver::addArrayListener(int reason, asynArrayListener listener)
{
    if (reason < 0) return -1;
    std::lock_guard<std::recursive_mutex> guard(pvt_->arrayLock);
    return pvt_->arrayListeners.add(reason, std::move(listener));
}

int asynPortDriver::addArrayListener(int reason, asynParamType type, asynArrayListener listener)
{
    if (reason < 0) return -1;
    std::lock_guard<std::recursive_mutex> guard(pvt_->arrayLock);
    return pvt_->arrayListeners.add(reason, static_cast<int>(type), std::move(listener));
}

bool asynPortDriver::hasArrayListeners(int reason, asynParamType type)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->arrayLock);
    return pvt_->arrayListeners.has(reason, static_cast<int>(type));
}

void asynPortDriver::removeArrayListener(int id)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->arrayLock);
    pvt_->arrayListeners.remove(id);
}

/* ---- time stamp ---- */

asynStatus asynPortDriver::updateTimeStamp() { return updateTimeStamp(nullptr); }

// Stores a new stamp and optionally copies it out. A registered source writes directly into the
// stored stamp while the port lock is held; without one the current time is used.
asynStatus asynPortDriver::updateTimeStamp(epicsTimeStamp *pTimeStamp)
{
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    if (pvt_->timeStampSource)
        pvt_->timeStampSource(pvt_->timeStampPvt, &pvt_->timeStamp);
    else
        epicsTimeGetCurrent(&pvt_->timeStamp);
    if (pTimeStamp) *pTimeStamp = pvt_->timeStamp;
    return asynSuccess;
}

// Returns the stored stamp without refreshing it. Until the first updateTimeStamp or setTimeStamp
// it is all zero.
asynStatus asynPortDriver::getTimeStamp(epicsTimeStamp *pTimeStamp)
{
    if (!pTimeStamp) return asynError;
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    *pTimeStamp = pvt_->timeStamp;
    return asynSuccess;
}

asynStatus asynPortDriver::setTimeStamp(const epicsTimeStamp *pTimeStamp)
{
    if (!pTimeStamp) return asynError;
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    pvt_->timeStamp = *pTimeStamp;
    return asynSuccess;
}

void asynPortDriver::registerTimeStampSource(void *userPvt, asynTimeStampSource source)
{
    // Function and argument change together under the lock, so updateTimeStamp cannot combine a
    // new source with the old argument. A null source goes back to the current time.
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    pvt_->timeStampSource = source;
    pvt_->timeStampPvt = userPvt;
}

/* ---- trace masks ---- */

int asynPortDriver::getTraceMask() const
{
    // Relaxed order is enough because the mask stands alone; no other data is published through
    // it.
    return pvt_->traceMask.load(std::memory_order_relaxed);
}

void asynPortDriver::setTraceMask(int mask)
{
    pvt_->traceMask.store(mask, std::memory_order_relaxed);
}

int asynPortDriver::getTraceIOMask() const
{
    return pvt_->traceIOMask.load(std::memory_order_relaxed);
}

void asynPortDriver::setTraceIOMask(int mask)
{
    pvt_->traceIOMask.store(mask, std::memory_order_relaxed);
}

/* ---- default request handling: the parameter library ---- */

asynStatus asynPortDriver::readInt32(asynUser *pasynUser, epicsInt32 *value)
{
    int addr = 0;
    if (getAddress(pasynUser, &addr) != asynSuccess) return asynError;
    // The parameter's last stored value is the answer; no device is touched. The message covers an
    // unknown index and a wrong type as well as a value that was not set yet. The other scalar
    // reads work the same way.
    if (getIntegerParam(addr, pasynUser->reason, value) != asynSuccess) {
        asynSetError(pasynUser, "%s: readInt32: parameter %d has no int32 value", portName,
                     pasynUser->reason);
        return asynError;
    }
    return asynSuccess;
}

asynStatus asynPortDriver::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    int addr = 0;
    if (getAddress(pasynUser, &addr) != asynSuccess) return asynError;
    if (setIntegerParam(addr, pasynUser->reason, value) != asynSuccess) {
        asynSetError(pasynUser, "%s: writeInt32: parameter %d is not an int32 parameter", portName,
                     pasynUser->reason);
        return asynError;
    }
    // Publishes whatever is pending at this address, not just the value written. Writing the value
    // already stored adds no flag, so by itself it causes no listener call. The other default
    // writes end the same way.
    return callParamCallbacks(addr, addr);
}

asynStatus asynPortDriver::readInt64(asynUser *pasynUser, epicsInt64 *value)
{
    int addr = 0;
    if (getAddress(pasynUser, &addr) != asynSuccess) return asynError;
    if (getInteger64Param(addr, pasynUser->reason, value) != asynSuccess) {
        asynSetError(pasynUser, "%s: readInt64: parameter %d has no int64 value", portName,
                     pasynUser->reason);
        return asynError;
    }
    return asynSuccess;
}

asynStatus asynPortDriver::writeInt64(asynUser *pasynUser, epicsInt64 value)
{
    int addr = 0;
    if (getAddress(pasynUser, &addr) != asynSuccess) return asynError;
    if (setInteger64Param(addr, pasynUser->reason, value) != asynSuccess) {
        asynSetError(pasynUser, "%s: writeInt64: parameter %d is not an int64 parameter", portName,
                     pasynUser->reason);
        return asynError;
    }
    return callParamCallbacks(addr, addr);
}

asynStatus asynPortDriver::readUInt32Digital(asynUser *pasynUser, epicsUInt32 *value,
                                             epicsUInt32 mask)
{
    int addr = 0;
    if (getAddress(pasynUser, &addr) != asynSuccess) return asynError;
    if (getUIntDigitalParam(addr, pasynUser->reason, value, mask) != asynSuccess) {
        asynSetError(pasynUser, "%s: readUInt32Digital: parameter %d has no uint32 digital value",
                     portName, pasynUser->reason);
        return asynError;
    }
    return asynSuccess;
}

asynStatus asynPortDriver::writeUInt32Digital(asynUser *pasynUser, epicsUInt32 value,
                                              epicsUInt32 mask)
{
    int addr = 0;
    if (getAddress(pasynUser, &addr) != asynSuccess) return asynError;
    if (setUIntDigitalParam(addr, pasynUser->reason, value, mask) != asynSuccess) {
        asynSetError(pasynUser,
                     "%s: writeUInt32Digital: parameter %d is not a uint32 digital parameter",
                     portName, pasynUser->reason);
        return asynError;
    }
    return callParamCallbacks(addr, addr);
}

asynStatus asynPortDriver::readFloat64(asynUser *pasynUser, epicsFloat64 *value)
{
    int addr = 0;
    if (getAddress(pasynUser, &addr) != asynSuccess) return asynError;
    if (getDoubleParam(addr, pasynUser->reason, value) != asynSuccess) {
        asynSetError(pasynUser, "%s: readFloat64: parameter %d has no float64 value", portName,
                     pasynUser->reason);
        return asynError;
    }
    return asynSuccess;
}

asynStatus asynPortDriver::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    int addr = 0;
    if (getAddress(pasynUser, &addr) != asynSuccess) return asynError;
    if (setDoubleParam(addr, pasynUser->reason, value) != asynSuccess) {
        asynSetError(pasynUser, "%s: writeFloat64: parameter %d is not a float64 parameter",
                     portName, pasynUser->reason);
        return asynError;
    }
    return callParamCallbacks(addr, addr);
}

asynStatus asynPortDriver::readOctet(asynUser *pasynUser, char *value, size_t maxChars,
                                     size_t *nActual, int *eomReason)
{
    int addr = 0;
    if (getAddress(pasynUser, &addr) != asynSuccess) return asynError;
    // Taken here because this method reads the parameter directly, where the other reads leave
    // locking to a getter. It keeps the size and the text consistent while they are copied.
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    Param *p = pvt_->param(addr, pasynUser->reason);
    if (!p || !value || maxChars == 0 || p->type != asynParamOctet || !p->defined) {
        asynSetError(pasynUser, "%s: readOctet: parameter %d has no octet value", portName,
                     pasynUser->reason);
        return asynError;
    }
    // One place is kept for the terminator. For "ABCDE" and maxChars 4, n is 3 and the reason is
    // ASYN_EOM_CNT; with maxChars 6, n is 5 and the reason is ASYN_EOM_END. nActual does not count
    // the NUL.
    size_t n = p->sval.size() < maxChars - 1 ? p->sval.size() : maxChars - 1;
    memcpy(value, p->sval.data(), n);
    value[n] = '\0';
    if (nActual) *nActual = n;
    if (eomReason) *eomReason = n < p->sval.size() ? ASYN_EOM_CNT : ASYN_EOM_END;
    return asynSuccess;
}

asynStatus asynPortDriver::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                      size_t *nActual)
{
    int addr = 0;
    if (getAddress(pasynUser, &addr) != asynSuccess || !value) return asynError;
    // Stops at maxChars or at the first NUL, so the caller's buffer needs no terminator. The bytes
    // A, B, NUL, C with maxChars 4 store "AB" and report 2 in nActual.
    std::string s(value, strnlen(value, maxChars));
    if (setStringParam(addr, pasynUser->reason, s.c_str()) != asynSuccess) {
        asynSetError(pasynUser, "%s: writeOctet: parameter %d is not an octet parameter", portName,
                     pasynUser->reason);
        return asynError;
    }
    if (nActual) *nActual = s.size();
    return callParamCallbacks(addr, addr);
}

// The base class keeps no array contents, so its array reads and writes all end here with an
// error. The caller's buffers and element counts are left untouched.
asynStatus asynPortDriver::refuseArray(asynUser *pasynUser, const char *operation)
{
    asynSetError(pasynUser, "%s: %s: parameter %d has no array of that type", portName, operation,
                 pasynUser ? pasynUser->reason : -1);
    return asynError;
}

asynStatus asynPortDriver::readInt8Array(asynUser *pasynUser, epicsInt8 *, size_t, size_t *)
{
    return refuseArray(pasynUser, "readInt8Array");
}
asynStatus asynPortDriver::writeInt8Array(asynUser *pasynUser, epicsInt8 *, size_t)
{
    return refuseArray(pasynUser, "writeInt8Array");
}
asynStatus asynPortDriver::readInt16Array(asynUser *pasynUser, epicsInt16 *, size_t, size_t *)
{
    return refuseArray(pasynUser, "readInt16Array");
}
asynStatus asynPortDriver::writeInt16Array(asynUser *pasynUser, epicsInt16 *, size_t)
{
    return refuseArray(pasynUser, "writeInt16Array");
}
asynStatus asynPortDriver::readInt32Array(asynUser *pasynUser, epicsInt32 *, size_t, size_t *)
{
    return refuseArray(pasynUser, "readInt32Array");
}
asynStatus asynPortDriver::writeInt32Array(asynUser *pasynUser, epicsInt32 *, size_t)
{
    return refuseArray(pasynUser, "writeInt32Array");
}
asynStatus asynPortDriver::readFloat32Array(asynUser *pasynUser, epicsFloat32 *, size_t,
                                            size_t *)
{
    return refuseArray(pasynUser, "readFloat32Array");
}
asynStatus asynPortDriver::writeFloat32Array(asynUser *pasynUser, epicsFloat32 *, size_t)
{
    return refuseArray(pasynUser, "writeFloat32Array");
}
asynStatus asynPortDriver::readFloat64Array(asynUser *pasynUser, epicsFloat64 *, size_t,
                                            size_t *)
{
    return refuseArray(pasynUser, "readFloat64Array");
}
asynStatus asynPortDriver::writeFloat64Array(asynUser *pasynUser, epicsFloat64 *, size_t)
{
    return refuseArray(pasynUser, "writeFloat64Array");
}

// Resolves a parameter name once, so that later requests carry only its index in reason. The
// lookup uses the list of the user's address, so set addr before calling. On failure reason keeps
// its old value.
asynStatus asynPortDriver::drvUserCreate(asynUser *pasynUser, const char *drvInfo,
                                         const char **pptypeName, size_t *psize)
{
    int addr = 0;
    if (!pasynUser || getAddress(pasynUser, &addr) != asynSuccess) return asynError;
    int index = -1;
    if (!drvInfo || findParam(addr, drvInfo, &index) != asynSuccess) {
        asynSetError(pasynUser, "%s: drvUserCreate: no parameter %s", portName,
                     drvInfo ? drvInfo : "(null)");
        return asynError;
    }
    pasynUser->reason = index;
    // Gives back the parameter's name, not the name of its type. The pointer belongs to the port,
    // as with getParamName.
    if (pptypeName) getParamName(addr, index, pptypeName);
    if (psize) *psize = 0;
    return asynSuccess;
}

// drvUserCreate allocates nothing, so there is nothing to release.
asynStatus asynPortDriver::drvUserDestroy(asynUser *) { return asynSuccess; }

/* ---- report ---- */

void asynPortDriver::report(FILE *fp, int details)
{
    asynReportPrintf(fp, "Port: %s%s\n", portName, pvt_->registered ? "" : " (not registered)");
    // With details below 1 only the heading is printed, and the port lock is not taken. Higher
    // values list the parameters of each address while holding it, so the printed values belong
    // together.
    if (details < 1) return;
    std::lock_guard<std::recursive_mutex> guard(pvt_->lock);
    asynReportPrintf(fp, "  traceMask 0x%x, traceIOMask 0x%x, maxAddr %d\n", getTraceMask(),
                     getTraceIOMask(), maxAddr);
    for (int list = 0; list < maxAddr; ++list) {
        const std::vector<std::unique_ptr<Param>> &params =
            pvt_->lists[static_cast<size_t>(list)].params;
        asynReportPrintf(fp, "  Parameters of address %d: %zu\n", list, params.size());
        for (size_t i = 0; i < params.size(); ++i) {
            const Param &p = *params[i];
            const char *type = paramTypeName(p.type);
            // Must come before the tests by type. Array and generic-pointer parameters are caught
            // here because they never become defined, which leaves only octet strings for the
            // final branch.
            if (!p.defined)
                asynReportPrintf(fp, "  %4zu %-28s %-18s undefined\n", i, p.name.c_str(), type);
            else if (p.type == asynParamInt32)
                asynReportPrintf(fp, "  %4zu %-28s %-18s %d\n", i, p.name.c_str(), type, p.ival);
            else if (p.type == asynParamInt64)
                asynReportPrintf(fp, "  %4zu %-28s %-18s %lld\n", i, p.name.c_str(), type,
                                 static_cast<long long>(p.i64val));
            else if (p.type == asynParamUInt32Digital)
                asynReportPrintf(fp, "  %4zu %-28s %-18s 0x%x\n", i, p.name.c_str(), type, p.uval);
            else if (p.type == asynParamFloat64)
                asynReportPrintf(fp, "  %4zu %-28s %-18s %g\n", i, p.name.c_str(), type, p.dval);
            else
                asynReportPrintf(fp, "  %4zu %-28s %-18s \"%s\"\n", i, p.name.c_str(), type,
                                 p.sval.c_str());
        }
    }
}
