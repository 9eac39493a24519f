/*
 * Provides Channel Access channels by loading libca at run time into a link namespace of its own
 * and calling it through a table of function pointers. Requests pass from the caller's thread to a
 * single worker thread, and the caller waits for their return; answers arrive on libca's threads.
 * Those handlers turn the number given as user data back into the channel's shared state, change
 * its cached value under its lock, then give the listener a copy. A channel's first connection
 * starts the monitor that feeds the cache. If the library cannot be loaded, a channel only carries
 * the error text and its puts fail with that reason.
 */
#include "dbCaClient.h"

#include <dlfcn.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <thread>

#include "epicsStdio.h"

extern char **environ;

namespace {

/* libca's public C API, as its reference manual gives it: the calls made here and the structures
   its callbacks receive by value. */
typedef void *caChid;
typedef void *caEvid;

// These structures must match libca's in member order and types, since they are passed by value.
// Loading looks up names only and would not notice a difference.
struct caConnectionArgs {
    caChid chid;
    long op;
};
struct caEventArgs {
    void *usr;
    caChid chid;
    long type;
    long count;
    const void *dbr;
    int status;
};
struct caAccessRights {
    unsigned readAccess : 1;
    unsigned writeAccess : 1;
};
struct caAccessArgs {
    caChid chid;
    caAccessRights ar;
};
struct caExceptionArgs {
    void *usr;
    caChid chid;
    long type;
    long count;
    void *addr;
    long stat;
    long op;
    const char *ctx;
    const char *pFile;
    unsigned lineNo;
};

// A connection callback with another op than this one is taken as a disconnection.
constexpr long opConnUp = 6;
constexpr int ecaNormal = 1;
constexpr int enablePreemptiveCallback = 1;
constexpr long dbeValue = 1, dbeAlarm = 4;
constexpr long dbrString = 0, dbrDouble = 6;
constexpr long dbrTimeString = 14, dbrTimeDouble = 20;
constexpr size_t stringSize = 40;

/* The layouts of DBR_TIME_STRING and DBR_TIME_DOUBLE: status, severity, time stamp, then the
   value (the double after four bytes of padding). */
constexpr size_t timeStringValue = 12, timeDoubleValue = 16;

// A new libca call needs a member here and a line in the symbols table of loadLibca. Loading fails
// if one of the listed names is not found, so users of the table need not test the pointers one by
// one.
struct Api {
    int (*contextCreate)(int);
    int (*attachContext)(void *);
    void *(*currentContext)();
    int (*createChannel)(const char *, void (*)(caConnectionArgs), void *, int, caChid *);
    int (*clearChannel)(caChid);
    int (*createSubscription)(long, unsigned long, caChid, long, void (*)(caEventArgs), void *,
                              caEvid *);
    int (*arrayPut)(long, unsigned long, caChid, const void *);
    int (*arrayPutCallback)(long, unsigned long, caChid, const void *, void (*)(caEventArgs),
                            void *);
    int (*flushIo)();
    short (*fieldType)(caChid);
    unsigned long (*elementCount)(caChid);
    void *(*puser)(caChid);
    unsigned (*readAccess)(caChid);
    unsigned (*writeAccess)(caChid);
    int (*replaceAccessRightsEvent)(caChid, void (*)(caAccessArgs));
    int (*addExceptionEvent)(void (*)(caExceptionArgs), void *);
    const char *(*message)(long);
    /* The namespace's own C library keeps an environment of its own. */
    int (*setenv)(const char *, const char *, int);
    void *context = nullptr;
};

struct Symbol {
    const char *name;
    void **slot;
};

Api api;
// Never destroyed: the worker writes it and any thread may read it until the process ends.
std::string &loadError = *new std::string;

// Gives dlsym's untyped result a place to go: the address of a typed function pointer, seen as the
// address of a void pointer.
template <class F>
void **slot(F &f)
{
    return reinterpret_cast<void **>(&f);
}

/* libca's exceptions, one console line each, instead of its own printing. */
[[maybe_unused]] void exceptionHandler(caExceptionArgs args)
{
    epicsStdoutPrintf("CA client: %s (%s)\n", args.ctx ? args.ctx : "exception",
                      api.message ? api.message(args.stat) : "?");
}

bool loadLibca()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Their runtimes follow neither a second C library's allocations nor the threads it makes.
    loadError = "the Channel Access client is not available in a sanitizer build: the "
                "sanitizer's runtime does not follow libca into a link namespace of its own";
    return false;
#else
    // The new namespace holds libca and the libraries it depends on, its C library included, so
    // their symbols do not mix with this program's symbols of the same name. RTLD_NOW makes an
    // unresolved function fail here and not at some later call.
    void *h = dlmopen(LM_ID_NEWLM, "libca.so.4.13.5", RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        const char *e = dlerror();
        loadError = std::string("libca could not be loaded: ") + (e ? e : "unknown reason");
        return false;
    }
    // setenv is looked up through the same handle, which finds the one in libca's namespace;
    // calling this program's own would change an environment that libca does not read.
    const Symbol symbols[] = {
        {"ca_context_create", slot(api.contextCreate)},
        {"ca_attach_context", slot(api.attachContext)},
        {"ca_current_context", slot(api.currentContext)},
        {"ca_create_channel", slot(api.createChannel)},
        {"ca_clear_channel", slot(api.clearChannel)},
        {"ca_create_subscription", slot(api.createSubscription)},
        {"ca_array_put", slot(api.arrayPut)},
        {"ca_array_put_callback", slot(api.arrayPutCallback)},
        {"ca_flush_io", slot(api.flushIo)},
        {"ca_field_type", slot(api.fieldType)},
        {"ca_element_count", slot(api.elementCount)},
        {"ca_puser", slot(api.puser)},
        {"ca_read_access", slot(api.readAccess)},
        {"ca_write_access", slot(api.writeAccess)},
        {"ca_replace_access_rights_event", slot(api.replaceAccessRightsEvent)},
        {"ca_add_exception_event", slot(api.addExceptionEvent)},
        {"ca_message", slot(api.message)},
        {"setenv", slot(api.setenv)},
    };
    for (const Symbol &s : symbols) {
        *s.slot = dlsym(h, s.name);
        if (!*s.slot) {
            loadError = std::string("libca has no ") + s.name;
            return false;
        }
    }
    // The namespace's C library took the environment as it was at its start; the shell's
    // epicsEnvSet lines since then must reach libca's configuration too.
    for (char **e = environ; e && *e; ++e) {
        // "EPICS_CA_MAX_ARRAY_BYTES=16384" is split at its first '=' into the name and "16384";
        // the last argument, 1, replaces a value already there. This has to come before the
        // context is created, which reads the configuration.
        if (strncmp(*e, "EPICS_", 6) != 0) continue;
        const char *eq = strchr(*e, '=');
        if (!eq) continue;
        api.setenv(std::string(*e, static_cast<size_t>(eq - *e)).c_str(), eq + 1, 1);
    }
    // With preemptive callbacks libca runs the handlers on its own threads, so nothing here has to
    // poll it. The context belongs to the thread that creates it, the worker, and later requests
    // are made from there for that reason too.
    int status = api.contextCreate(enablePreemptiveCallback);
    if (status != ecaNormal) {
        loadError = std::string("libca's client context: ") + api.message(status);
        return false;
    }
    api.context = api.currentContext();
    api.addExceptionEvent(exceptionHandler, nullptr);
    return true;
#endif
}

/* Every call into libca runs on this one thread of ours, which does nothing else. The second C
   library keeps a table of thread-specific keys of its own whose slots are the same slots of the
   same threads as the first's: libCom's keys set on a thread that also runs code using the first
   library's keys (the shell's thread, GLib's, a test runner's) would overwrite theirs. libca's own
   threads run only its work and the listeners. */
class Worker {
public:
    Worker() : thread_([this] { run(); }) { thread_.detach(); }
    /* Runs f on the worker and waits for it. */
    template <class F>
    auto call(F f) -> decltype(f())
    {
        // An exception thrown by f is kept in the task and thrown again to the caller by get(). A
        // job must not use call() itself: it would wait for the thread it is running on.
        std::packaged_task<decltype(f())()> task(std::move(f));
        auto result = task.get_future();
        {
            std::lock_guard<std::mutex> guard(lock_);
            // A packaged_task cannot be copied, which std::function demands, so the queue gets a
            // small lambda that refers to the local task.
            queue_.emplace_back([&task] { task(); });
        }
        wake_.notify_one();
        return result.get();
    }

private:
    void run()
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock<std::mutex> guard(lock_);
                wake_.wait(guard, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            // Run with the lock released, so other threads can queue work during a slow call into
            // libca.
            job();
        }
    }
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    // Declared last, so the lock, the condition and the queue are built before the thread starts
    // using them.
    std::thread thread_;
};

Worker &worker()
{
    // Lives until the process ends, as the IOC's threads do.
    static Worker *w = new Worker;
    return *w;
}

// The first caller loads the library and the others wait for it. The outcome is final: after a
// failure each later call returns NULL with the same reason and does not try again.
const Api *library(std::string &why)
{
    static std::once_flag once;
    static bool loaded = false;
    std::call_once(once, [] { loaded = worker().call([] { return loadLibca(); }); });
    if (!loaded) {
        why = loadError;
        return nullptr;
    }
    return &api;
}

} // namespace

// Owned by the channel object; the registry holds only a weak reference, and a callback in
// progress a strong one. The lock guards value, chid and subscribed, which libca's threads and the
// callers share.
struct caClientChannel::Pvt {
    std::mutex lock;
    caClientValue value;
    Listener listener;
    caChid chid = nullptr;
    bool subscribed = false;
    uintptr_t id = 0;
};

namespace {

/* Callbacks find their channel by number, so one that comes after the channel went finds
   nothing instead of freed memory. */
std::mutex registryLock;
std::map<uintptr_t, std::weak_ptr<caClientChannel::Pvt>> registry;
// Guarded by registryLock. Numbers start at 1, so an id of 0 marks a channel that was never
// registered.
uintptr_t nextId = 1;

// The returned pointer keeps the Pvt alive for the length of the callback, even if the channel
// object is destroyed meanwhile.
std::shared_ptr<caClientChannel::Pvt> find(void *usr)
{
    std::lock_guard<std::mutex> guard(registryLock);
    auto it = registry.find(reinterpret_cast<uintptr_t>(usr));
    return it == registry.end() ? nullptr : it->second.lock();
}

// The listener runs on a copy with the lock released, so it may ask the channel for value() or
// connected(), which take the same lock, without blocking itself.
void notify(const std::shared_ptr<caClientChannel::Pvt> &p)
{
    caClientValue v;
    caClientChannel::Listener l;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        v = p->value;
        l = p->listener;
    }
    if (l) l(v);
}

void eventHandler(caEventArgs args)
{
    auto p = find(args.usr);
    if (!p || args.status != ecaNormal || !args.dbr) return;
    const char *dbr = static_cast<const char *>(args.dbr);
    {
        std::lock_guard<std::mutex> guard(p->lock);
        caClientValue &v = p->value;
        // Status is at offset 0, severity at 2 and the time stamp at 4. Its eight bytes end at 12,
        // where a string starts; a double starts at 16, after the padding.
        memcpy(&v.status, dbr, sizeof v.status);
        memcpy(&v.severity, dbr + 2, sizeof v.severity);
        memcpy(&v.time, dbr + 4, sizeof v.time);
        if (args.type == dbrTimeString) {
            v.text.assign(dbr + timeStringValue, strnlen(dbr + timeStringValue, stringSize));
            // Either text or numbers is filled and the other emptied, so a reader can tell from an
            // empty numbers that the value is text.
            v.numbers.clear();
        } else {
            v.numbers.resize(static_cast<size_t>(args.count));
            memcpy(v.numbers.data(), dbr + timeDoubleValue,
                   sizeof(double) * static_cast<size_t>(args.count));
            v.text.clear();
        }
        v.hasValue = true;
    }
    notify(p);
}

void accessHandler(caAccessArgs args)
{
    // The access arguments carry no user pointer, so the channel's number is fetched from the
    // channel itself.
    auto p = find(api.puser(args.chid));
    if (!p) return;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        p->value.readAccess = args.ar.readAccess;
        p->value.writeAccess = args.ar.writeAccess;
    }
    notify(p);
}

void connectionHandler(caConnectionArgs args)
{
    void *usr = api.puser(args.chid);
    auto p = find(usr);
    if (!p) return;
    bool up = args.op == opConnUp;
    bool subscribe = false;
    long type = dbrTimeDouble;
    unsigned long count = 1;
    {
        std::lock_guard<std::mutex> guard(p->lock);
        caClientValue &v = p->value;
        v.connected = up;
        // A disconnected channel's value is not shown as good: no value until the next update.
        v.hasValue = false;
        // The access rights and native type keep their last values while the channel is down, so
        // connected has to be tested before them.
        if (!up) {
            v.status = 9; /* COMM */
            v.severity = 3;
        } else {
            v.nativeType = api.fieldType(args.chid);
            v.nativeCount = api.elementCount(args.chid);
            v.readAccess = api.readAccess(args.chid);
            v.writeAccess = api.writeAccess(args.chid);
            // Set under the lock, so a reconnection does not add a second monitor that would
            // deliver each update twice.
            if (!p->subscribed) {
                // libca keeps the subscription over later reconnections.
                p->subscribed = subscribe = true;
                // An enum is followed by its index: links read it as a number.
                if (v.nativeType == dbrString) {
                    type = dbrTimeString;
                } else {
                    count = v.nativeCount ? v.nativeCount : 1;
                }
            }
        }
    }
    // Done after p->lock is released, because eventHandler and accessHandler take that lock; one
    // called from within these functions would otherwise block for good.
    if (subscribe) {
        caEvid evid = nullptr;
        int status = api.createSubscription(type, count, args.chid, dbeValue | dbeAlarm,
                                            eventHandler, usr, &evid);
        if (status != ecaNormal)
            epicsStdoutPrintf("CA client: no monitor of a channel: %s\n", api.message(status));
        api.replaceAccessRightsEvent(args.chid, accessHandler);
        api.flushIo();
    }
    // Listeners hear of a new connection before there is data: connected is true and hasValue
    // still false until the first event.
    notify(p);
}

struct PutDone {
    std::function<void(int, const std::string &)> done;
};

// Takes over the PutDone that putCallback allocated and frees it once done has returned. It runs
// on a thread of libca, not on the one that asked for the write.
void putHandler(caEventArgs args)
{
    std::unique_ptr<PutDone> d(static_cast<PutDone *>(args.usr));
    if (d && d->done) d->done(args.status, api.message ? api.message(args.status) : "");
}

} // namespace

// The first call may take a while, since it loads the library and creates the context.
bool caClientAvailable(std::string &why)
{
    return library(why) != nullptr;
}

caClientChannel::caClientChannel(const std::string &name, Listener listener)
    : name_(name), pvt_(std::make_shared<Pvt>())
{
    pvt_->listener = std::move(listener);
    const Api *a = library(error_);
    if (!a) return;
    {
        // Registered before the channel is created, because the connection callback can come
        // before createChannel returns and must find its number. The listener can therefore run
        // before this constructor has finished, and must not count on the finished object.
        std::lock_guard<std::mutex> guard(registryLock);
        pvt_->id = nextId++;
        registry[pvt_->id] = pvt_;
    }
    caChid chid = nullptr;
    void *usr = reinterpret_cast<void *>(pvt_->id);
    int status = worker().call([&] {
        int st = a->createChannel(name.c_str(), connectionHandler, usr, 0, &chid);
        a->flushIo();
        return st;
    });
    // The object stays usable after a failure: chid remains null, so puts report "not connected"
    // and the destructor has no channel to clear.
    if (status != ecaNormal) {
        error_ = std::string("channel ") + name + ": " + a->message(status);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(pvt_->lock);
        // A connection callback may already have set connected by now; writable() therefore tests
        // chid as well.
        pvt_->chid = chid;
    }
}

caClientChannel::~caClientChannel()
{
    {
        std::lock_guard<std::mutex> guard(registryLock);
        // Taken out first, so callbacks that arrive while the channel is being cleared find
        // nothing. For a channel that was never registered the id is 0 and nothing is erased.
        registry.erase(pvt_->id);
    }
    std::string why;
    const Api *a = library(why);
    caChid chid;
    {
        std::lock_guard<std::mutex> guard(pvt_->lock);
        chid = pvt_->chid;
    }
    if (a && chid) {
        worker().call([&] {
            a->clearChannel(chid);
            a->flushIo();
        });
    }
}

caClientValue caClientChannel::value() const
{
    std::lock_guard<std::mutex> guard(pvt_->lock);
    return pvt_->value;
}

bool caClientChannel::connected() const
{
    std::lock_guard<std::mutex> guard(pvt_->lock);
    return pvt_->value.connected;
}

namespace {

/* The channel, when it can be written; else why not. */
caChid writable(caClientChannel::Pvt &p, const std::string &name, std::string &why)
{
    // The lock is held for the check only. Keeping it while waiting for the worker could block a
    // libca handler that needs it. A channel lost after the check shows up in the status of the
    // libca call.
    std::lock_guard<std::mutex> guard(p.lock);
    if (!p.chid || !p.value.connected) {
        why = name + ": not connected";
        return nullptr;
    }
    if (!p.value.writeAccess) {
        why = name + ": write access denied";
        return nullptr;
    }
    return p.chid;
}

} // namespace

bool caClientChannel::put(double value, std::string &why)
{
    const Api *a = library(why);
    caChid chid = a ? writable(*pvt_, name_, why) : nullptr;
    if (!chid) return false;
    // The lambda may refer to locals because call() waits for it. libca collects requests in a
    // buffer, so flushIo is needed to send this one now. True means that the request was accepted,
    // not that the server has written the value.
    int status = worker().call([&] {
        int st = a->arrayPut(dbrDouble, 1, chid, &value);
        a->flushIo();
        return st;
    });
    if (status != ecaNormal) {
        why = name_ + ": " + a->message(status);
        return false;
    }
    return true;
}

bool caClientChannel::put(const std::string &value, std::string &why)
{
    const Api *a = library(why);
    caChid chid = a ? writable(*pvt_, name_, why) : nullptr;
    if (!chid) return false;
    // 39 characters fit, leaving the last zero of buf as terminator; 40 are refused rather than
    // cut short.
    if (value.size() >= stringSize) {
        why = name_ + ": a string of " + std::to_string(value.size()) +
              " characters does not fit in 39";
        return false;
    }
    char buf[stringSize] = {};
    memcpy(buf, value.data(), value.size());
    int status = worker().call([&] {
        int st = a->arrayPut(dbrString, 1, chid, buf);
        a->flushIo();
        return st;
    });
    if (status != ecaNormal) {
        why = name_ + ": " + a->message(status);
        return false;
    }
    return true;
}

bool caClientChannel::putCallback(double value,
                                  std::function<void(int, const std::string &)> done,
                                  std::string &why)
{
    const Api *a = library(why);
    caChid chid = a ? writable(*pvt_, name_, why) : nullptr;
    if (!chid) return false;
    // On the heap because it must outlive this call: the answer comes later, in putHandler, which
    // then owns it. If libca refuses the request no answer follows, so it is deleted here and done
    // is not called.
    PutDone *d = new PutDone{std::move(done)};
    int status = worker().call([&] {
        int st = a->arrayPutCallback(dbrDouble, 1, chid, &value, putHandler, d);
        a->flushIo();
        return st;
    });
    if (status != ecaNormal) {
        delete d;
        why = name_ + ": " + a->message(status);
        return false;
    }
    return true;
}

void caClientChannel::counts(int &channels, int &connectedChannels)
{
    // The channels are gathered under registryLock and looked at after its release, so that lock
    // is not held while waiting for a channel's own. Channels that have not connected count in the
    // total too.
    std::vector<std::shared_ptr<Pvt>> all;
    {
        std::lock_guard<std::mutex> guard(registryLock);
        for (auto &e : registry)
            if (auto p = e.second.lock()) all.push_back(p);
    }
    channels = static_cast<int>(all.size());
    connectedChannels = 0;
    for (auto &p : all) {
        std::lock_guard<std::mutex> guard(p->lock);
        if (p->value.connected) connectedChannels++;
    }
}
