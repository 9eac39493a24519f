/*
 * Turns an XML description of attributes into source objects, and on each update writes their
 * present values into an attribute list. load expands macros in the text, parses it and has
 * makeSource build one source per element; the new set replaces the old one only when the whole
 * text was good. Sources for records share a PvLink with a background connector thread: updates
 * leave the newest value in the link and update copies it out, without waiting for a connection.
 * Functions must be registered before a text that names them is loaded.
 */
#include "NDAttributesFile.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "asynPortDriver.h"
#include "dbBase.h"
#include "dbCaClient.h"
#include "dbChannel.h"
#include "epicsStdio.h"

namespace {

/* ---- FUNCTION attributes' registry ---- */

std::mutex &functionMutex()
{
    // Made on first use and never destroyed, so registration works from static constructors in any
    // order and while the process exits. The map below is kept the same way.
    static std::mutex *m = new std::mutex;
    return *m;
}
std::map<std::string, NDAttributeFunction> &functions()
{
    static auto *f = new std::map<std::string, NDAttributeFunction>;
    return *f;
}

/* ---- macros: "A=1,B=two", references $(A), ${A} and $(A=default) ---- */

bool defineMacros(const std::string &defs, std::map<std::string, std::string> *out,
                  std::string *why)
{
    std::stringstream in(defs);
    std::string item;
    while (std::getline(in, item, ',')) {
        size_t b = item.find_first_not_of(" \t");
        // Blank items are skipped, so a trailing or doubled comma does no harm.
        if (b == std::string::npos) continue;
        size_t eq = item.find('=');
        if (eq == std::string::npos) {
            *why = "macro definition \"" + item.substr(b) + "\" has no '='";
            return false;
        }
        // Blanks around the name are dropped, but the value is kept exactly as written after the
        // '=': "A=1, B = two" defines A as "1" and B as " two". A value cannot hold a comma, and a
        // name defined twice keeps its last value.
        std::string name = item.substr(b, eq - b);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        if (name.empty()) {
            *why = "macro definition without a name";
            return false;
        }
        (*out)[name] = item.substr(eq + 1);
    }
    return true;
}

// Copies text to *out in one pass, replacing references. Inserted values are not scanned again, so
// a value containing "$(B)" comes out as those characters. On failure *out holds a partial result
// and must not be used.
bool expandMacros(const std::string &text, const std::map<std::string, std::string> &macros,
                  std::string *out, std::string *why)
{
    out->clear();
    int line = 1;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\n') ++line;
        // A '$' that does not start a reference is ordinary text.
        if (c != '$' || i + 1 >= text.size() || (text[i + 1] != '(' && text[i + 1] != '{')) {
            out->push_back(c);
            continue;
        }
        char close = text[i + 1] == '(' ? ')' : '}';
        size_t end = text.find(close, i + 2);
        if (end == std::string::npos) {
            *why = "line " + std::to_string(line) + ": unterminated macro reference";
            return false;
        }
        std::string name = text.substr(i + 2, end - i - 2);
        // $(NAME=default): the default when NAME has no value.
        size_t eq = name.find('=');
        // With no '=' eq is npos and substr takes the whole name. A defined macro wins over the
        // default: $(A=5) gives 7 when A is 7, and 5 only when A is undefined.
        auto it = macros.find(name.substr(0, eq));
        if (it != macros.end()) {
            out->append(it->second);
        } else if (eq != std::string::npos) {
            out->append(name.substr(eq + 1));
        } else {
            *why = "line " + std::to_string(line) + ": macro \"" + name + "\" is undefined";
            return false;
        }
        // Continues after the closing bracket, which the loop's ++i steps over.
        i = end;
    }
    return true;
}

/* ---- the record connections of EPICS_PV attributes ---- */

enum class PvRequest { Native, String, Short, Enum, Char, Long, Float, Double };

struct PvRequestName {
    const char *name;
    PvRequest request;
};
// Names are matched exactly, including case; DBR_SHORT and DBR_INT are two names for one request.
const PvRequestName pvRequests[] = {
    {"DBR_NATIVE", PvRequest::Native}, {"DBR_STRING", PvRequest::String},
    {"DBR_SHORT", PvRequest::Short},   {"DBR_INT", PvRequest::Short},
    {"DBR_ENUM", PvRequest::Enum},     {"DBR_CHAR", PvRequest::Char},
    {"DBR_LONG", PvRequest::Long},     {"DBR_FLOAT", PvRequest::Float},
    {"DBR_DOUBLE", PvRequest::Double},
};

/* The attribute type each request gives; Native follows the record's type. */
NDAttrDataType_t requestType(PvRequest r, dbrType native)
{
    switch (r) {
    case PvRequest::String: return NDAttrString;
    case PvRequest::Short:
    case PvRequest::Enum: return NDAttrInt16;
    case PvRequest::Char: return NDAttrInt8;
    case PvRequest::Long: return NDAttrInt32;
    case PvRequest::Float: return NDAttrFloat32;
    case PvRequest::Double: return NDAttrFloat64;
    // Leaves this switch so that the record's own type decides below; an explicit request has
    // returned by now and ignores native.
    case PvRequest::Native: break;
    }
    switch (native) {
    case DBR_STRING: return NDAttrString;
    case DBR_SHORT:
    case DBR_ENUM: return NDAttrInt16;
    case DBR_FLOAT: return NDAttrFloat32;
    case DBR_CHAR: return NDAttrInt8;
    case DBR_LONG: return NDAttrInt32;
    case DBR_DOUBLE: return NDAttrFloat64;
    }
    // A native type outside the list gives an attribute that is present but has no value.
    return NDAttrUndefined;
}

/* One record an attribute follows: the newest value it posted, in the requested type. */
struct PvLink {
    // Set before the link is handed to the connector and not changed afterwards, so they are read
    // without the mutex.
    std::string attribute, record;
    PvRequest request = PvRequest::Native;

    std::mutex mutex; // guards what follows; held only to copy a value in or out
    NDAttrDataType_t type = NDAttrUndefined;
    NDAttrValue value{};
    std::string text;

    // The connector's own.
    dbChannel *chan = nullptr;
    dbSubscription *sub = nullptr;
    std::unique_ptr<caClientChannel> remote; /* a name not in this IOC, over Channel Access */
    // Set once the matching message has been printed, since a missing name is tried again about
    // once a second and would otherwise repeat it each time.
    bool reported = false, remoteRefused = false;

    /* On libca's thread only the copy: formatting there would use the other C library's
       thread state. */
    std::mutex remoteMutex;
    caClientValue remoteValue;
    bool remoteFresh = false;
    void keepRemote(const caClientValue &v)
    {
        // Keeps just the newest update; those that arrive between two calls of takeRemote
        // overwrite one another.
        std::lock_guard<std::mutex> guard(remoteMutex);
        remoteValue = v;
        remoteFresh = true;
    }
    /* The newest update of a remote channel, in its native type as a record's would come. */
    void takeRemote()
    {
        caClientValue v;
        {
            // The lock covers only the copy, so the Channel Access callback is not held up while
            // the value is converted below.
            std::lock_guard<std::mutex> guard(remoteMutex);
            if (!remoteFresh) return;
            remoteFresh = false;
            v = remoteValue;
        }
        // A disconnected channel leaves the last value in place rather than clearing it.
        if (!v.connected || !v.hasValue) return;
        // An update without numbers carries text. It is cut to fit a record string,
        // MAX_STRING_SIZE with its NUL, and handed on as one.
        if (v.numbers.empty()) {
            char text[MAX_STRING_SIZE] = {};
            snprintf(text, sizeof text, "%s", v.text.c_str());
            take(DBR_STRING, text, 1);
            return;
        }
        // A type outside this range is treated as a double, the form the numbers already have.
        dbrType native = v.nativeType >= DBR_SHORT && v.nativeType <= DBR_DOUBLE
                             ? static_cast<dbrType>(v.nativeType) : DBR_DOUBLE;
        size_t size = dbrValueSize(native);
        // The numbers arrive as doubles and are packed back into the native layout, so that take
        // handles remote and local values through one path.
        std::vector<char> buf(v.numbers.size() * size);
        for (size_t i = 0; i < v.numbers.size(); i++) {
            char *at = buf.data() + i * size;
            double d = v.numbers[i];
            switch (native) {
            case DBR_SHORT: { epicsInt16 x = static_cast<epicsInt16>(d); memcpy(at, &x, sizeof x); break; }
            case DBR_ENUM: { epicsUInt16 x = static_cast<epicsUInt16>(d); memcpy(at, &x, sizeof x); break; }
            case DBR_FLOAT: { epicsFloat32 x = static_cast<epicsFloat32>(d); memcpy(at, &x, sizeof x); break; }
            // Goes through int because casting a negative double straight to an unsigned type is
            // undefined: -1.0 becomes 255 here, and take reads that byte as signed, giving -1
            // again.
            case DBR_CHAR: { epicsUInt8 x = static_cast<epicsUInt8>(static_cast<int>(d)); memcpy(at, &x, sizeof x); break; }
            case DBR_LONG: { epicsInt32 x = static_cast<epicsInt32>(d); memcpy(at, &x, sizeof x); break; }
            default: memcpy(at, &d, sizeof d); break;
            }
        }
        take(native, buf.data(), static_cast<long>(v.numbers.size()));
    }

    // Converts one update to the requested type and publishes it. It runs on the thread that posts
    // a record's update, on the connector's thread for the first read, and on the updating thread
    // for remote values. Numbers use the first element; a string made from a character array uses
    // up to count of them.
    void take(dbrType native, const void *data, long count)
    {
        NDAttrDataType_t t = requestType(request, native);
        double d = 0.0;
        std::string s;
        bool numeric = true;
        // An empty update keeps the previous value.
        if (count < 1 || !data) return;
        switch (native) {
        case DBR_STRING:
            // The length is bounded because a string that fills its field need not end in a NUL.
            s.assign(static_cast<const char *>(data), strnlen(static_cast<const char *>(data), MAX_STRING_SIZE));
            numeric = false;
            break;
        case DBR_SHORT: d = *static_cast<const epicsInt16 *>(data); break;
        case DBR_ENUM: d = *static_cast<const epicsUInt16 *>(data); break;
        case DBR_FLOAT: d = *static_cast<const epicsFloat32 *>(data); break;
        case DBR_CHAR: d = static_cast<epicsInt8>(*static_cast<const epicsUInt8 *>(data)); break;
        case DBR_LONG: d = *static_cast<const epicsInt32 *>(data); break;
        case DBR_DOUBLE: d = *static_cast<const epicsFloat64 *>(data); break;
        }
        if (t == NDAttrString && native == DBR_CHAR) {
            // A character array read as a string: the text up to its end or its first NUL.
            const char *p = static_cast<const char *>(data);
            s.assign(p, strnlen(p, static_cast<size_t>(count)));
        } else if (t == NDAttrString && native == DBR_ENUM && chan &&
                   dbChannelEnumString(chan, static_cast<unsigned>(d))) {
            // A menu read as a string is its state's text, as a client asking for DBR_STRING gets.
            s = dbChannelEnumString(chan, static_cast<unsigned>(d));
        } else if (t == NDAttrString && numeric) {
            // Floating values get six significant digits, 0.1234567 giving "0.123457", and
            // integers are written in full. A menu whose state has no text here, or that has no
            // local channel, becomes its state number.
            char buf[64];
            if (native == DBR_FLOAT || native == DBR_DOUBLE)
                snprintf(buf, sizeof buf, "%g", d);
            else
                snprintf(buf, sizeof buf, "%.0f", d);
            s = buf;
        } else if (t != NDAttrString && !numeric) {
            char *end = nullptr;
            // Takes the leading number and ignores what follows: "12 mA" gives 12.
            d = strtod(s.c_str(), &end);
            if (end == s.c_str()) return; // not a number: the last value stays
        }
        NDAttrValue v{};
        // For a string v stays zero, as the result is in s.
        switch (t) {
        case NDAttrInt8: v.i8 = static_cast<epicsInt8>(d); break;
        case NDAttrInt16: v.i16 = static_cast<epicsInt16>(d); break;
        case NDAttrInt32: v.i32 = static_cast<epicsInt32>(d); break;
        case NDAttrFloat32: v.f32 = static_cast<epicsFloat32>(d); break;
        case NDAttrFloat64: v.f64 = d; break;
        default: break;
        }
        // Type, value and text change under one lock, so a reader cannot pair the type of one
        // update with the value of another. All conversion is done before, which keeps the lock
        // short.
        std::lock_guard<std::mutex> guard(mutex);
        type = t;
        value = v;
        text = s;
    }
};

/* Connects links off every lock a port or record holds: making a subscription and the first
   read take record locks (and a Passive record's port lock), which a port thread must not take
   while it holds its own. Names not (yet) in the IOC are tried again each second. */
class PvConnector {
public:
    static PvConnector &instance()
    {
        // Never destroyed: its thread may still run while the process ends.
        static PvConnector *c = new PvConnector;
        return *c;
    }
    // Only queues the link, so it returns without touching a record and may be called with a
    // port's lock held.
    void connect(const std::shared_ptr<PvLink> &link)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        pending_.push_back(link);
        start();
        wake_.notify_one();
    }
    // The queue's shared pointer keeps the link alive after its source is gone. That is needed
    // because the subscription holds a plain pointer to it until the connector's thread has
    // unsubscribed.
    void disconnect(const std::shared_ptr<PvLink> &link)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        closing_.push_back(link);
        start();
        wake_.notify_one();
    }

private:
    // Must be called with mutex_ held, which makes the test and the setting of started_ one step.
    // The thread is created with the first link, so a process without record attributes has none.
    void start()
    {
        if (started_) return;
        started_ = true;
        std::thread([this] { run(); }).detach();
    }
    // user is the plain PvLink pointer given to dbChannelSubscribe in tryConnect.
    static void onUpdate(void *user, const dbChannelUpdate *u)
    {
        static_cast<PvLink *>(user)->take(u->type, u->value, u->state.count);
    }
    // The connector thread's loop: take the queued work, close and connect with mutex_ released,
    // then put back what did not connect.
    void run()
    {
        std::unique_lock<std::mutex> guard(mutex_);
        for (;;) {
            // New work at once; names not found yet once a second.
            if (!wake_.wait_for(guard, std::chrono::seconds(1),
                                [this] { return !pending_.empty() || !closing_.empty(); })) {
                // Reached only after a full second with both queues empty; new work postpones the
                // retries.
                for (auto &link : retry_) pending_.push_back(link);
                retry_.clear();
            }
            // The queues are swapped out and mutex_ released because the calls below may block on
            // record locks, and a port thread must not have to wait for them in connect or
            // disconnect.
            std::deque<std::shared_ptr<PvLink>> closing, pending;
            closing.swap(closing_);
            pending.swap(pending_);
            guard.unlock();
            for (auto &link : closing) {
                // The subscription goes before the channel it was made on. Both are NULL for a
                // link that did not connect or is read remotely.
                if (link->sub) dbChannelUnsubscribe(link->sub);
                if (link->chan) dbChannelDelete(link->chan);
                link->sub = nullptr;
                link->chan = nullptr;
                link->remote.reset();
                // One given up before it was tried is not tried.
                for (auto it = pending.begin(); it != pending.end();)
                    it = *it == link ? pending.erase(it) : it + 1;
            }
            std::deque<std::shared_ptr<PvLink>> retry;
            for (auto &link : pending) {
                if (!tryConnect(link)) retry.push_back(link);
            }
            // Links may have been queued or given up meanwhile. One given up during its own
            // attempt is in closing_ by now, so the next wait ends at once and the link is closed
            // and dropped from retry_ in that round.
            guard.lock();
            for (auto &link : retry) retry_.push_back(link);
            // A link given up before it connected is not tried again.
            for (auto &link : closing)
                for (auto it = retry_.begin(); it != retry_.end();)
                    it = *it == link ? retry_.erase(it) : it + 1;
        }
    }
    // Returns true when the link needs no further attempt, being either subscribed to a local
    // record or given a remote channel, and false to have it tried again.
    bool tryConnect(const std::shared_ptr<PvLink> &shared)
    {
        PvLink &link = *shared;
        dbChannel *chan = dbChannelCreate(link.record.c_str());
        // Once the IOC has all its records, a name it has not is another IOC's.
        bool remote = !chan && dbIocInitStarted();
        if (!chan && !link.reported)
            epicsStdoutPrintf("NDAttributes: attribute %s: no record \"%s\" in this IOC; %s\n",
                              link.attribute.c_str(), link.record.c_str(),
                              remote ? "it is read over Channel Access" : "it has no value until there is one");
        link.reported = link.reported || !chan;
        std::string why;
        if (remote && caClientAvailable(why)) {
            // The callback holds a weak pointer because the link owns the channel that owns the
            // callback; a shared one would form a cycle and the link would not be freed.
            std::weak_ptr<PvLink> weak = shared;
            link.remote.reset(new caClientChannel(link.record, [weak](const caClientValue &v) {
                if (auto l = weak.lock()) l->keepRemote(v);
            }));
            // An empty error means the channel object was made, not that it is connected; values
            // come later through keepRemote.
            if (link.remote->error().empty()) return true;
            why = link.remote->error();
            link.remote.reset();
        }
        // Printed once, but the link still returns false below and keeps being tried.
        if (remote && !link.remoteRefused) {
            epicsStdoutPrintf("NDAttributes: attribute %s: %s\n", link.attribute.c_str(), why.c_str());
            link.remoteRefused = true;
        }
        if (!chan) return false;
        // Set before subscribing, since an update may arrive at once and take looks up menu texts
        // through chan.
        link.chan = chan;
        link.sub = dbChannelSubscribe(chan, DBE_VALUE, onUpdate, &link);
        // At least one element, so the buffer has room for a value even when the channel reports
        // none.
        long n = dbChannelElements(chan);
        if (n < 1) n = 1;
        std::vector<char> buffer(static_cast<size_t>(n) * dbrValueSize(dbChannelType(chan)) + 1);
        dbChannelState state;
        long got = dbChannelGet(chan, buffer.data(), n, &state);
        // Gives the attribute a value without waiting for the record to change. When the read
        // returns nothing the link still counts as connected and waits for an update.
        if (got > 0) link.take(dbChannelType(chan), buffer.data(), got);
        return true;
    }

    // Guards the three queues and started_. The links' own connection fields need no lock for the
    // connector's work, as only its thread sets them.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<PvLink>> pending_, closing_, retry_;
    bool started_ = false;
};

} // namespace

int NDAttributeFunctionRegister(const char *name, NDAttributeFunction fn)
{
    if (!name || !fn) return -1;
    std::lock_guard<std::mutex> guard(functionMutex());
    // Registering a name again replaces the function for later loads; sources already built keep
    // the pointer they found.
    functions()[name] = fn;
    return 0;
}

/* ---- the sources ---- */

class NDAttributeSource {
public:
    NDAttributeSource(const std::string &name, const std::string &description,
                      NDAttrSource_t kind, const std::string &source)
        : name_(name), description_(description), kind_(kind), source_(source)
    {
    }
    virtual ~NDAttributeSource() = default;
    // Puts the attribute's present value into pList. owner is the port whose parameters are read;
    // the other kinds ignore it.
    virtual void update(asynPortDriver *owner, NDAttributeList *pList) = 0;

protected:
    // The source is set after every add because add leaves an existing attribute's source alone
    // and gives a new one the driver's.
    void put(NDAttributeList *pList, NDAttrDataType_t type, const void *pValue)
    {
        NDAttribute *a = pList->add(name_.c_str(), description_.c_str(), type, pValue);
        if (a) a->setSource(kind_, source_.c_str());
    }
    std::string name_, description_;
    NDAttrSource_t kind_;
    std::string source_;
};

namespace {

// Reads a parameter of the owner port at each update. The index was looked up when the text was
// loaded, so no name search is needed here, and it is valid only for the port that load was given.
class ParamSource : public NDAttributeSource {
public:
    ParamSource(const std::string &name, const std::string &description, const std::string &drvInfo,
                int addr, int index, NDAttrDataType_t type)
        : NDAttributeSource(name, description, NDAttrSourceParam, drvInfo), addr_(addr), index_(index), type_(type)
    {
    }
    void update(asynPortDriver *owner, NDAttributeList *pList) override
    {
        // A parameter never set gives 0 or "".
        NDAttrValue v{};
        switch (type_) {
        case NDAttrInt32:
        case NDAttrInt64: {
            // INT64 also reads a 32-bit parameter and widens it, so the datatype sets the
            // attribute's type and not the range of the parameter.
            epicsInt32 i = 0;
            owner->getIntegerParam(addr_, index_, &i);
            if (type_ == NDAttrInt32) v.i32 = i; else v.i64 = i;
            put(pList, type_, &v);
            break;
        }
        case NDAttrFloat64:
            v.f64 = 0.0;
            owner->getDoubleParam(addr_, index_, &v.f64);
            put(pList, type_, &v);
            break;
        case NDAttrString: {
            // Limits the text to this buffer, terminating NUL included.
            char s[4096];
            if (owner->getStringParam(addr_, index_, static_cast<int>(sizeof s), s) != asynSuccess)
                s[0] = '\0';
            put(pList, NDAttrString, s);
            break;
        }
        default:
            // Without a known datatype the attribute is there but has no value.
            put(pList, NDAttrUndefined, nullptr);
            break;
        }
    }

private:
    int addr_, index_;
    NDAttrDataType_t type_;
};

// Follows a record through a link shared with the connector thread. Until a first value arrives
// the type is undefined, so the attribute is in the list but has no value.
class PvSource : public NDAttributeSource {
public:
    PvSource(const std::string &name, const std::string &description, const std::string &record,
             PvRequest request)
        : NDAttributeSource(name, description, NDAttrSourceEPICSPV, record),
          link_(std::make_shared<PvLink>())
    {
        // Filled in before connect, because the connector's thread may read them as soon as the
        // link is queued.
        link_->attribute = name;
        link_->record = record;
        link_->request = request;
        PvConnector::instance().connect(link_);
    }
    // The connector closes the link later on its own thread, so destroying a source does not wait
    // for record locks.
    ~PvSource() override { PvConnector::instance().disconnect(link_); }
    void update(asynPortDriver *, NDAttributeList *pList) override
    {
        NDAttrDataType_t type;
        NDAttrValue value;
        // Converts a pending remote value on this thread first, so the copy below already includes
        // it.
        link_->takeRemote();
        {
            std::lock_guard<std::mutex> guard(link_->mutex);
            type = link_->type;
            value = link_->value;
            // Copied to a member rather than a local so that its storage is reused from one update
            // to the next, and so that the text outlives the lock until put has stored it.
            if (type == NDAttrString) text_ = link_->text;
        }
        put(pList, type, type == NDAttrString ? static_cast<const void *>(text_.c_str())
                                              : static_cast<const void *>(&value));
    }

private:
    std::shared_ptr<PvLink> link_;
    std::string text_;
};

// Calls a registered function at each update. pvt_ starts as NULL and is passed by address, so the
// function can keep state per attribute; attr_ is kept as well, so a call that sets nothing
// repeats the previous value.
class FunctSource : public NDAttributeSource {
public:
    FunctSource(const std::string &name, const std::string &description, const std::string &function,
                NDAttributeFunction fn, const std::string &param)
        : NDAttributeSource(name, description, NDAttrSourceFunct, function), fn_(fn), param_(param),
          attr_(name.c_str(), description.c_str(), NDAttrUndefined, nullptr)
    {
    }
    void update(asynPortDriver *, NDAttributeList *pList) override
    {
        fn_(param_.c_str(), &pvt_, &attr_);
        std::string s;
        NDAttrDataType_t type = attr_.getDataType();
        if (type == NDAttrString) {
            // A longer string is cut to 4095 characters and its NUL.
            char buf[4096];
            if (attr_.getValue(NDAttrString, buf, sizeof buf) == 0) s = buf;
            put(pList, type, s.c_str());
            return;
        }
        NDAttrValue v{};
        // Asking for the attribute's own type copies the number unchanged; v stays zero when the
        // function has set no value yet.
        if (type != NDAttrUndefined) attr_.getValue(type, &v);
        put(pList, type, &v);
    }

private:
    NDAttributeFunction fn_;
    std::string param_;
    void *pvt_ = nullptr;
    NDAttribute attr_;
};

// The text is put as a string even when it looks like a number: for source "5", getValue as Int32
// returns -1.
class ConstSource : public NDAttributeSource {
public:
    ConstSource(const std::string &name, const std::string &description, const std::string &text)
        : NDAttributeSource(name, description, NDAttrSourceConst, text), text_(text)
    {
    }
    void update(asynPortDriver *, NDAttributeList *pList) override
    {
        put(pList, NDAttrString, text_.c_str());
    }

private:
    std::string text_;
};

struct ParamTypeName {
    const char *name;
    NDAttrDataType_t type;
};
// The spellings accepted for datatype, matched exactly.
const ParamTypeName paramTypes[] = {
    {"INT", NDAttrInt32}, {"INT64", NDAttrInt64}, {"DOUBLE", NDAttrFloat64}, {"STRING", NDAttrString}};

// Returns "" both for a missing attribute and for an empty one; present tells them apart. libxml2
// hands out a copy, which is freed here after conversion.
std::string xmlProp(xmlNode *node, const char *name, bool *present = nullptr)
{
    xmlChar *v = xmlGetProp(node, reinterpret_cast<const xmlChar *>(name));
    if (present) *present = v != nullptr;
    if (!v) return std::string();
    std::string s(reinterpret_cast<const char *>(v));
    xmlFree(v);
    return s;
}

/* One <Attribute> element; NULL with *why when it is not usable. */
std::unique_ptr<NDAttributeSource> makeSource(asynPortDriver *owner, xmlNode *node,
                                              std::string *why)
{
    bool hasName = false, hasSource = false, hasType = false;
    std::string name = xmlProp(node, "name", &hasName);
    std::string source = xmlProp(node, "source", &hasSource);
    std::string type = xmlProp(node, "type", &hasType);
    std::string description = xmlProp(node, "description");
    if (!hasName || name.empty()) {
        *why = "an Attribute without a name";
        return nullptr;
    }
    // Only a missing source is refused here; an empty one passes, so a CONST may have an empty
    // text.
    if (!hasSource) {
        *why = "attribute " + name + " has no source";
        return nullptr;
    }
    if (!hasType) type = "EPICS_PV";

    if (type == "CONST") return std::unique_ptr<NDAttributeSource>(new ConstSource(name, description, source));
    if (type == "PARAM") {
        std::string addrText = xmlProp(node, "addr");
        // Base 0 accepts C notation: "0x10" is address 16 and "010" is 8.
        int addr = addrText.empty() ? 0 : static_cast<int>(strtol(addrText.c_str(), nullptr, 0));
        bool hasDatatype = false;
        std::string datatype = xmlProp(node, "datatype", &hasDatatype);
        NDAttrDataType_t t = NDAttrUndefined;
        for (const ParamTypeName &p : paramTypes)
            if (datatype == p.name) t = p.type;
        // A datatype that is given must be known. Without one the type stays undefined, and
        // ParamSource then adds an attribute with no value.
        if (hasDatatype && t == NDAttrUndefined) {
            *why = "attribute " + name + ": unknown datatype \"" + datatype +
                   "\" (INT, INT64, DOUBLE or STRING)";
            return nullptr;
        }
        int index = -1;
        // Valid addresses are 0 to maxAddr - 1; the check comes before the address is used for the
        // lookup.
        if (addr < 0 || addr >= owner->maxAddr) {
            *why = "attribute " + name + ": address " + std::to_string(addr) + " is not one of port " +
                   owner->portName + "'s (0 to " + std::to_string(owner->maxAddr - 1) + ")";
            return nullptr;
        }
        // The parameter must exist when the text is loaded; a name created later is not found
        // until the next load.
        if (owner->findParam(addr, source.c_str(), &index) != asynSuccess) {
            *why = "attribute " + name + ": port " + owner->portName + " has no parameter \"" +
                   source + "\"";
            return nullptr;
        }
        return std::unique_ptr<NDAttributeSource>(new ParamSource(name, description, source, addr, index, t));
    }
    if (type == "EPICS_PV") {
        bool hasDbr = false;
        std::string dbr = xmlProp(node, "dbrtype", &hasDbr);
        PvRequest request = PvRequest::Native;
        // No dbrtype means the native type and is not an error; one that is given must match the
        // table.
        bool known = !hasDbr;
        for (const PvRequestName &r : pvRequests)
            if (dbr == r.name) {
                request = r.request;
                known = true;
            }
        if (!known) {
            *why = "attribute " + name + ": unknown dbrtype \"" + dbr + "\"";
            return nullptr;
        }
        // The constructor already queues the connection. A name that is no record is therefore not
        // a load error: the connector reports it and tries again.
        return std::unique_ptr<NDAttributeSource>(new PvSource(name, description, source, request));
    }
    if (type == "FUNCTION") {
        NDAttributeFunction fn = nullptr;
        {
            // Held for the lookup alone; the function is later called without the registry's lock.
            std::lock_guard<std::mutex> guard(functionMutex());
            auto it = functions().find(source);
            if (it != functions().end()) fn = it->second;
        }
        if (!fn) {
            *why = "attribute " + name + ": no function \"" + source + "\" is registered";
            return nullptr;
        }
        return std::unique_ptr<NDAttributeSource>(
            new FunctSource(name, description, source, fn, xmlProp(node, "param")));
    }
    *why = "attribute " + name + ": unknown type \"" + type +
           "\" (PARAM, EPICS_PV, FUNCTION or CONST)";
    return nullptr;
}

} // namespace

// Defined here because the list owns its sources through unique_ptr, and destroying those needs
// the full NDAttributeSource, which only this file has.
NDAttributeSources::NDAttributeSources() = default;
NDAttributeSources::~NDAttributeSources() = default;

// Loads all or nothing: on a failure *why says where and what, and the sources loaded before stay
// in use.
NDAttributesFileStatus_t NDAttributeSources::load(asynPortDriver *owner,
                                                  const std::string &fileOrXml,
                                                  const std::string &macros, std::string *why)
{
    why->clear();
    // An empty text is a valid request for no attributes; it drops the present sources.
    if (fileOrXml.empty()) {
        sources_.clear();
        return NDAttributesFileOK;
    }
    std::string text, where;
    // Text containing the root tag is taken as the XML itself, anything else as a file name.
    if (fileOrXml.find("<Attributes") != std::string::npos) {
        text = fileOrXml;
        where = "(inline XML)";
    } else {
        where = fileOrXml;
        std::ifstream in(fileOrXml, std::ios::binary);
        if (!in) {
            *why = fileOrXml + ": cannot read it: " + strerror(errno);
            return NDAttributesFileNotFound;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        text = ss.str();
    }

    std::map<std::string, std::string> table;
    std::string expanded, reason;
    // Macros are replaced before parsing, in inline text too, so a value may supply markup as well
    // as attribute text.
    if (!defineMacros(macros, &table, &reason) || !expandMacros(text, table, &expanded, &reason)) {
        *why = where + ": " + reason;
        return NDAttributesFileMacroError;
    }

    xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
    if (!ctxt) {
        *why = where + ": no memory for the XML parser";
        return NDAttributesFileSyntaxError;
    }
    // The parser may not fetch over the network and prints nothing itself; its error is read from
    // ctxt below. where serves as the document's name.
    xmlDocPtr doc = xmlCtxtReadMemory(ctxt, expanded.data(), static_cast<int>(expanded.size()),
                                      where.c_str(), nullptr,
                                      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) {
        // The error belongs to ctxt, so the message is copied before the context is freed.
        const xmlError *e = xmlCtxtGetLastError(ctxt);
        std::string msg = e && e->message ? e->message : "not XML";
        while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
        *why = where + ":" + std::to_string(e ? e->line : 0) + ": " + msg;
        xmlFreeParserCtxt(ctxt);
        return NDAttributesFileSyntaxError;
    }
    // The document does not depend on the context and lives until xmlFreeDoc.
    xmlFreeParserCtxt(ctxt);

    NDAttributesFileStatus_t status = NDAttributesFileOK;
    std::vector<std::unique_ptr<NDAttributeSource>> fresh;
    xmlNode *root = xmlDocGetRootElement(doc);
    if (!root || xmlStrcmp(root->name, reinterpret_cast<const xmlChar *>("Attributes")) != 0) {
        *why = where + ":" + std::to_string(root ? xmlGetLineNo(root) : 1) +
               ": the root element is not <Attributes>";
        status = NDAttributesFileSyntaxError;
    }
    for (xmlNode *n = root ? root->children : nullptr; n && status == NDAttributesFileOK;
         n = n->next) {
        // Skips the white space and comments between elements, which are nodes as well.
        if (n->type != XML_ELEMENT_NODE) continue;
        if (xmlStrcmp(n->name, reinterpret_cast<const xmlChar *>("Attribute")) != 0) {
            *why = where + ":" + std::to_string(xmlGetLineNo(n)) + ": unexpected element <" +
                   reinterpret_cast<const char *>(n->name) + ">";
            status = NDAttributesFileSyntaxError;
            break;
        }
        std::string reason;
        // The first unusable element ends the load, so *why describes that one.
        std::unique_ptr<NDAttributeSource> s = makeSource(owner, n, &reason);
        if (!s) {
            *why = where + ":" + std::to_string(xmlGetLineNo(n)) + ": " + reason;
            status = NDAttributesFileSyntaxError;
            break;
        }
        fresh.push_back(std::move(s));
    }
    // The sources hold their own copies of names and texts, so the document can go before they are
    // used.
    xmlFreeDoc(doc);
    // After the swap fresh holds the old sources, and they are destroyed on return; after a
    // failure it holds the partly built new set. Either way record links go to the connector to be
    // closed.
    if (status == NDAttributesFileOK) sources_.swap(fresh);
    return status;
}

void NDAttributeSources::update(asynPortDriver *owner, NDAttributeList *pList)
{
    // Runs in the order of the elements. When two have the same name, the later one overwrites the
    // earlier one's value and source, since add finds the attribute by name.
    for (auto &s : sources_) s->update(owner, pList);
}
