// Records served over Channel Access: reads, writes and subscriptions through dbChannel.
//
// Clients' subscriptions on one channel share one database subscription (a hub), so an update is
// copied once however many clients watch it. The database calls the hub with the record lock
// (and for I/O Intr records the port lock) held: the hub only copies the value and hands it to
// each circuit's queue, which never waits.
#include "epicsThread.h"
#include "rsrvDatabase.h"

#include <string.h>

#include <algorithm>

#include "asLib.h"
#include "dbChannel.h"

namespace ca {

namespace {

// Without a default case, a compiler that warns about enumerators missing from a switch can point
// out a newly added type. Any value outside the listed ones falls through to Float64.
Elem elemOf(dbrType t)
{
    switch (t) {
    case DBR_STRING: return Elem::String;
    case DBR_SHORT: return Elem::Int16;
    case DBR_FLOAT: return Elem::Float32;
    case DBR_ENUM: return Elem::Enum;
    case DBR_CHAR: return Elem::UInt8;
    case DBR_LONG: return Elem::Int32;
    case DBR_DOUBLE: return Elem::Float64;
    }
    return Elem::Float64;
}

// Strict order: seconds decide and nanoseconds break a tie, so equal stamps are not newer. With 10
// s 900 ns against 10 s 5 ns the result is true; the other way round it is false.
bool newer(const epicsTimeStamp &a, const epicsTimeStamp &b)
{
    return a.secPastEpoch != b.secPastEpoch ? a.secPastEpoch > b.secPastEpoch : a.nsec > b.nsec;
}

// Reads the display data afresh into a new object each time, so Readings already queued keep the
// Meta they were given. If the database gives none, the fields stay at Meta's defaults and only
// the class name is set.
std::shared_ptr<const Meta> readMeta(dbChannel *chan)
{
    auto m = std::make_shared<Meta>();
    dbChannelMeta dm;
    memset(&dm, 0, sizeof dm);
    if (dbChannelGetMeta(chan, &dm) == 0) {
        // strnlen stops at the array's end, so units that fill the array without a terminator are
        // not read past it.
        m->units.assign(dm.units, strnlen(dm.units, sizeof dm.units));
        m->precision = dm.precision;
        m->upperDisp = dm.upperDisp;
        m->lowerDisp = dm.lowerDisp;
        m->upperAlarm = dm.upperAlarm;
        m->upperWarning = dm.upperWarning;
        m->lowerWarning = dm.lowerWarning;
        m->lowerAlarm = dm.lowerAlarm;
        m->upperCtrl = dm.upperCtrl;
        m->lowerCtrl = dm.lowerCtrl;
        // Bounds the loop whatever the database reports: -1 becomes 0, and a number above
        // MAX_ENUM_STATES becomes MAX_ENUM_STATES.
        int n = std::min<int>(std::max<int>(dm.numStates, 0), MAX_ENUM_STATES);
        for (int i = 0; i < n; i++)
            m->states.emplace_back(dm.states[i], strnlen(dm.states[i], MAX_ENUM_STRING_SIZE));
    }
    m->className = dbChannelRecordType(chan);
    return m;
}

// Fills r from count elements of type at value, copying them unless owned already holds them.
void fillReading(Reading &r, dbrType type, const void *value, long count, const dbChannelState &st,
                 const dbChannel *chan, std::shared_ptr<std::vector<uint8_t>> owned)
{
    r.type = elemOf(type);
    r.count = static_cast<uint32_t>(std::max<long>(count, 0));
    r.status = static_cast<int16_t>(st.status);
    r.severity = static_cast<int16_t>(st.severity);
    r.stamp = st.time;
    // Strings lie in fixed slots of MAX_STRING_SIZE bytes, so element 2 starts at 2 *
    // MAX_STRING_SIZE. Each is copied into a std::string, so the caller's buffer may go
    // afterwards; a slot filled to its last byte needs no terminator.
    if (type == DBR_STRING) {
        const char *s = static_cast<const char *>(value);
        r.strings.reserve(r.count);
        for (uint32_t i = 0; i < r.count; i++)
            r.strings.emplace_back(s + i * MAX_STRING_SIZE, strnlen(s + i * MAX_STRING_SIZE, MAX_STRING_SIZE));
        return;
    }
    size_t bytes = r.count * dbrValueSize(type);
    // A lone number is kept inside the Reading and needs no allocation. Everything else goes to a
    // shared byte vector: three doubles without owned make a 24-byte copy.
    if (r.count == 1 && !owned) {
        memcpy(&r.scalar, value, bytes);
    } else if (r.count > 0) {
        if (!owned)
            owned = std::make_shared<std::vector<uint8_t>>(static_cast<const uint8_t *>(value),
                                                           static_cast<const uint8_t *>(value) + bytes);
        // When owned is given, value must be its start, because the elements are read from owned
        // from here on. keep holds the vector alive as long as any copy of the Reading points into
        // it.
        r.array = owned->data();
        r.keep = owned;
    }
    if (type == DBR_ENUM) {
        // The platform's text of each state, also past the 16 a CTRL_ENUM carries.
        const uint16_t *idx = static_cast<const uint16_t *>(r.elements());
        // strings runs parallel to the indices, one text for each element. An index without text
        // still gets an empty entry, so the two stay aligned.
        for (uint32_t i = 0; i < r.count; i++) {
            const char *t = dbChannelEnumString(chan, idx[i]);
            r.strings.emplace_back(t ? t : "");
        }
    }
}

// Read-only and bad-argument failures keep their own codes; a bad value, a refusal and any
// unlisted status all become ECA_PUTFAIL.
uint32_t putStatus(dbPutStatus s)
{
    switch (s) {
    case dbPutOk: return ECA_NORMAL;
    case dbPutReadOnly: return ECA_NOWTACCESS;
    case dbPutBadArgs: return ECA_BADCOUNT;
    case dbPutBadValue:
    case dbPutRefused: return ECA_PUTFAIL;
    }
    return ECA_PUTFAIL;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Hubs

struct HubSub {
    // The client's own event bits. The hub's database subscription asks for more, and dispatch
    // filters by this mask.
    unsigned mask = 0;
    EventCallback cb;
    // False from attach until prime has delivered the first value; meanwhile updates go to early
    // instead of cb. Both fields are guarded by the hub's mutex_.
    bool primed = false;
    std::deque<std::pair<unsigned, std::shared_ptr<const Reading>>> early;
};

// One database subscription shared by the watchers of a name. subscribeMutex_ covers opening and
// closing it; mutex_ covers the watcher list, the metadata and the last value. Where both are
// needed, subscribeMutex_ is taken first. mutex_ must not be held across calls into the database,
// since callbacks take it while the record is locked.
class Hub : public std::enable_shared_from_this<Hub> {
public:
    Hub(DatabaseSource &source, const std::string &name)
        : source_(source), chan_(dbChannelCreate(name.c_str()))
    {
        if (chan_)
            meta_ = readMeta(chan_);
    }

    ~Hub()
    {
        if (dbsub_)
            dbChannelUnsubscribe(dbsub_);
        dbChannelDelete(chan_);
    }

    bool valid() const { return chan_ != nullptr; }

    void attach(const std::shared_ptr<HubSub> &s)
    {
        // Serialises the database subscription; callbacks never take this lock.
        std::lock_guard<std::mutex> guard(subscribeMutex_);
        // The first watcher opens the subscription and later ones reuse it. It asks for all four
        // kinds of event because watchers with different masks may join at any time.
        if (!dbsub_)
            dbsub_ = dbChannelSubscribe(chan_, DBE_VALUE | DBE_LOG | DBE_ALARM | DBE_PROPERTY,
                                        &Hub::callback, this);
        std::lock_guard<std::mutex> g(mutex_);
        subs_.push_back(s);
    }

    // Gives s its first value, then the updates that came while it was read and are newer.
    void prime(const std::shared_ptr<HubSub> &s, std::shared_ptr<const Reading> initial)
    {
        // Holding mutex_ throughout keeps a new update from slipping in between the first value
        // and the saved ones. If the first value is stamped 5, a saved update stamped 4 or 5 is
        // dropped, since the read already covers that time, and one stamped 6 is passed on.
        std::lock_guard<std::mutex> guard(mutex_);
        s->cb(0, initial);
        for (auto &e : s->early)
            if ((e.first & s->mask) && newer(e.second->stamp, initial->stamp))
                s->cb(e.first, e.second);
        s->early.clear();
        s->primed = true;
    }

    // Watcher callbacks run under mutex_, so once the removal below has had that lock, none is
    // running for s and none will start. subscribeMutex_ stays held to the end so that attach
    // cannot add a watcher between the emptiness test and the unsubscribe.
    void detach(const std::shared_ptr<HubSub> &s)
    {
        std::lock_guard<std::mutex> guard(subscribeMutex_);
        bool last;
        {
            std::lock_guard<std::mutex> g(mutex_);
            subs_.erase(std::remove(subs_.begin(), subs_.end(), s), subs_.end());
            last = subs_.empty();
        }
        // Unlocked: the database waits for a running callback, which takes mutex_.
        if (last && dbsub_) {
            dbChannelUnsubscribe(dbsub_);
            // Cleared so that a later attach to this same hub subscribes again.
            dbsub_ = nullptr;
        }
    }

    // Runs on the refresher thread after a property event. The database is read before mutex_ is
    // taken, because a callback may hold the record and be waiting for that mutex.
    void refresh()
    {
        std::shared_ptr<const Meta> m = readMeta(chan_);
        std::lock_guard<std::mutex> guard(mutex_);
        meta_ = m;
        // No update has arrived yet, so there is no value to send the new metadata with.
        if (!last_)
            return;
        // Published Readings are shared with the circuits and must not change, so the new metadata
        // goes into a copy. The copy keeps the old value and time stamp.
        auto r = std::make_shared<Reading>(*last_);
        r->meta = m;
        last_ = r;
        dispatch(DBE_PROPERTY, r);
    }

    std::shared_ptr<const Meta> meta()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return meta_;
    }

private:
    // Called by the database for each update. The value is copied before mutex_ is taken, which
    // keeps the locked part short.
    static void callback(void *user, const dbChannelUpdate *u)
    {
        Hub *h = static_cast<Hub *>(user);
        auto r = std::make_shared<Reading>();
        fillReading(*r, u->type, u->value, u->state.count, u->state, h->chan_, nullptr);
        unsigned bits = u->mask;
        std::lock_guard<std::mutex> guard(h->mutex_);
        r->meta = h->meta_;
        h->last_ = r;
        if (bits & DBE_PROPERTY) {
            // Sent once the new display data is read, with the value of that moment.
            bits &= ~static_cast<unsigned>(DBE_PROPERTY);
            h->source_.refreshLater(h->weak_from_this());
        }
        if (bits)
            h->dispatch(bits, r);
    }

    // Under mutex_.
    void dispatch(unsigned bits, const std::shared_ptr<const Reading> &r)
    {
        for (const std::shared_ptr<HubSub> &s : subs_) {
            if (!s->primed) {
                // Being read for its first value: kept to see which of these are newer.
                s->early.emplace_back(bits, r);
                // Bounds the memory used while a first read is slow: the 65th update pushes out
                // the oldest, as the newer ones are the likeliest to outlast the comparison in
                // prime.
                if (s->early.size() > 64)
                    s->early.pop_front();
            } else if (bits & s->mask) {
                s->cb(bits, r);
            }
        }
    }

    DatabaseSource &source_;
    dbChannel *chan_;
    std::mutex subscribeMutex_;
    dbSubscription *dbsub_ = nullptr;
    std::mutex mutex_;
    std::vector<std::shared_ptr<HubSub>> subs_;
    std::shared_ptr<const Meta> meta_;
    std::shared_ptr<const Reading> last_;
};

namespace {

class HubSubscription : public SourceSubscription {
public:
    HubSubscription(std::shared_ptr<Hub> hub, std::shared_ptr<HubSub> sub)
        : hub_(std::move(hub)), sub_(std::move(sub))
    {
    }
    ~HubSubscription() override { hub_->detach(sub_); }

private:
    // Keeps the hub alive while the subscription exists; the source itself holds only a weak
    // reference.
    std::shared_ptr<Hub> hub_;
    std::shared_ptr<HubSub> sub_;
};

// ---------------------------------------------------------------------------------------------
// Channels

class DatabaseChannel : public SourceChannel {
public:
    // Takes over chan, which the destructor deletes. The type and element count are read once here
    // and used for the channel's whole life.
    DatabaseChannel(DatabaseSource &source, dbChannel *chan) : source_(source), chan_(chan)
    {
        type_ = dbChannelType(chan);
        count_ = static_cast<uint32_t>(std::max<long>(dbChannelElements(chan), 1));
    }
    ~DatabaseChannel() override { dbChannelDelete(chan_); }

    Elem type() const override { return elemOf(type_); }
    uint32_t count() const override { return count_; }

    bool read(Reading &out, std::string &error) override
    {
        size_t size = count_ * dbrValueSize(type_);
        dbChannelState st{};
        long n;
        // A single number fits in eight bytes on the stack, so the commonest read needs no heap
        // buffer.
        if (type_ != DBR_STRING && count_ == 1) {
            uint8_t value[8] = {};
            n = dbChannelGet(chan_, value, 1, &st);
            if (n < 0) {
                error = "no value";
                return false;
            }
            fillReading(out, type_, value, std::min<long>(n, 1), st, chan_, nullptr);
        } else {
            auto buf = std::make_shared<std::vector<uint8_t>>(size);
            n = dbChannelGet(chan_, buf->data(), count_, &st);
            if (n < 0) {
                error = "no value";
                return false;
            }
            // A numeric buffer is handed over and not copied again. For strings nothing is handed
            // over, because fillReading copies them out of the buffer.
            fillReading(out, type_, buf->data(), n, st, chan_, type_ == DBR_STRING ? nullptr : buf);
        }
        out.meta = readMeta(chan_);
        return true;
    }

    uint32_t write(const WriteValue &v, std::string &message) override
    {
        if (v.ack) {
            message = "alarm acknowledgement is not kept by these records";
            return ECA_PUTFAIL;
        }
        std::vector<uint8_t> buf;
        dbrType type = encode(v, buf);
        char msg[256] = "";
        dbPutStatus s = dbChannelPut(chan_, type, buf.data(), static_cast<long>(v.count), msg, sizeof msg);
        if (s != dbPutOk)
            message = msg;
        return putStatus(s);
    }

    std::shared_ptr<void> writeNotify(const WriteValue &v,
                                      std::function<void(uint32_t, const std::string &)> done) override
    {
        if (v.ack) {
            done(ECA_PUTFAIL, "alarm acknowledgement is not kept by these records");
            return nullptr;
        }
        std::vector<uint8_t> buf;
        dbrType type = encode(v, buf);
        // The database takes a plain function and a pointer, so done moves to the heap, where it
        // must live until the request is over.
        auto *ctx = new std::function<void(uint32_t, const std::string &)>(std::move(done));
        dbPutNotify *n = dbChannelPutNotify(
            chan_, type, buf.data(), static_cast<long>(v.count),
            [](void *user, dbPutStatus s, const char *message) {
                (*static_cast<std::function<void(uint32_t, const std::string &)> *>(user))(putStatus(s),
                                                                                        message ? message : "");
            },
            ctx);
        // No request was started, so the failure is reported and ctx freed here; no handle exists
        // to do it later.
        if (!n) {
            (*ctx)(ECA_BADCOUNT, "bad put");
            delete ctx;
            return nullptr;
        }
        return std::shared_ptr<void>(n, [ctx](void *p) {
            // The request must end before ctx is freed: until then its completion may still call
            // through ctx.
            dbChannelPutNotifyEnd(static_cast<dbPutNotify *>(p));
            delete ctx;
        });
    }

    // The client's values in the type it sent, for the record layer to convert.
    static dbrType encode(const WriteValue &v, std::vector<uint8_t> &buf)
    {
        dbrType type = static_cast<dbrType>(v.type);
        if (v.type == valString) {
            // The slots start zeroed and at most MAX_STRING_SIZE - 1 bytes are copied, so every
            // string, even one cut short, keeps a terminator.
            buf.assign(v.strings.size() * MAX_STRING_SIZE, 0);
            for (size_t i = 0; i < v.strings.size(); i++)
                memcpy(&buf[i * MAX_STRING_SIZE], v.strings[i].data(),
                       std::min<size_t>(v.strings[i].size(), MAX_STRING_SIZE - 1));
        } else {
            size_t es = dbrValueSize(type);
            buf.assign(v.numbers.size() * es, 0);
            for (size_t i = 0; i < v.numbers.size(); i++) {
                uint8_t *p = &buf[i * es];
                // Numbers arrive as doubles whatever the client sent and are narrowed back to its
                // type; integer types drop the fraction, so 2.9 becomes 2. memcpy is used because
                // the target is a plain byte buffer.
                double d = v.numbers[i];
                switch (v.type) {
                case valShort: { epicsInt16 x = static_cast<epicsInt16>(d); memcpy(p, &x, 2); break; }
                case valFloat: { epicsFloat32 x = static_cast<epicsFloat32>(d); memcpy(p, &x, 4); break; }
                case valEnum: { epicsUInt16 x = static_cast<epicsUInt16>(d); memcpy(p, &x, 2); break; }
                case valChar: { epicsUInt8 x = static_cast<epicsUInt8>(d); memcpy(p, &x, 1); break; }
                case valLong: { epicsInt32 x = static_cast<epicsInt32>(d); memcpy(p, &x, 4); break; }
                case valDouble: memcpy(p, &d, 8); break;
                default: break;
                }
            }
        }
        return type;
    }

    uint32_t rights(const ClientIdentity &who) override
    {
        // The access levels are ordered, so asWRITE passes the read test too and gives both bits.
        asAccessRights r = asChannelRights(chan_, who.user.c_str(), who.host.c_str(), who.address.c_str());
        uint32_t bits = 0;
        if (r >= asREAD)
            bits |= accessRead;
        // A field that takes no puts is read-only whatever the rules say.
        if (r >= asWRITE && dbChannelWritable(chan_))
            bits |= accessWrite;
        return bits;
    }

    // The order attach, read, prime closes the gap between the first value and the updates: a
    // change during the read waits in early, and prime then sorts out whether the read already had
    // it. Reading before attaching would lose such a change.
    std::unique_ptr<SourceSubscription> subscribe(unsigned mask, EventCallback cb) override
    {
        std::shared_ptr<Hub> hub = source_.hub(dbChannelName(chan_));
        auto s = std::make_shared<HubSub>();
        s->mask = mask;
        s->cb = std::move(cb);
        hub->attach(s);
        auto initial = std::make_shared<Reading>();
        std::string why;
        // A failed read still starts the subscription, with an empty first value, so later updates
        // reach the client.
        if (!read(*initial, why))
            initial->count = 0;
        hub->prime(s, initial);
        return std::unique_ptr<SourceSubscription>(new HubSubscription(hub, s));
    }

private:
    DatabaseSource &source_;
    dbChannel *chan_;
    dbrType type_;
    uint32_t count_;
};

} // namespace

// ---------------------------------------------------------------------------------------------
// The source

DatabaseSource::DatabaseSource()
{
    refresher_ = epicsThreadCreateJoinable("rsrvRefresher", epicsThreadGetStackSize(epicsThreadStackSmall),
                                           [this] { refresherLoop(); });
}

DatabaseSource::~DatabaseSource()
{
    // The listener is copied out so that the cancel runs without rightsMutex_. The listener takes
    // that mutex under the rules' lock, and taking the two in opposite orders could deadlock.
    void *listener;
    {
        std::lock_guard<std::mutex> guard(rightsMutex_);
        listener = rulesListener_;
    }
    if (listener)
        asCancelRulesChanged(listener);
    {
        // Set under the mutex so that the refresher cannot miss the wake between its test and its
        // sleep. The guard ends before the join, because the refresher needs this mutex to leave
        // its wait.
        std::lock_guard<std::mutex> guard(refreshMutex_);
        stopping_ = true;
        refreshWake_.notify_all();
    }
    if (refresher_) epicsThreadMustJoin(refresher_);
}

bool DatabaseSource::exists(const std::string &name)
{
    dbChannel *c = dbChannelCreate(name.c_str());
    dbChannelDelete(c);
    // The pointer is only compared with NULL after the delete, not followed.
    return c != nullptr;
}

std::unique_ptr<SourceChannel> DatabaseSource::open(const std::string &name)
{
    dbChannel *c = dbChannelCreate(name.c_str());
    if (!c)
        return nullptr;
    // The channel keeps a reference to this source, so the source must outlive it.
    return std::unique_ptr<SourceChannel>(new DatabaseChannel(*this, c));
}

uint32_t DatabaseSource::largestCount()
{
    // Starts at 1, so a database without records still gives a usable size. Each record is opened
    // by its bare name, so only the field that name stands for is counted.
    long most = 1;
    dbForEachRecord(
        [](void *user, const char *recordName, const char *) {
            dbChannel *c = dbChannelCreate(recordName);
            long *m = static_cast<long *>(user);
            if (c)
                *m = std::max(*m, dbChannelElements(c));
            dbChannelDelete(c);
        },
        &most);
    return static_cast<uint32_t>(std::min<long>(most, 0x7fffffff));
}

void DatabaseSource::onRightsChanged(std::function<void()> cb)
{
    bool first;
    {
        std::lock_guard<std::mutex> guard(rightsMutex_);
        rightsCallbacks_.push_back(std::move(cb));
        // Only the first caller registers with the access rules; later callbacks join the list
        // that the one listener walks.
        first = !listening_;
        listening_ = true;
    }
    if (!first)
        return;
    // The access rules say when they are read again (asInit): open channels hear at once. Outside
    // rightsMutex_, which the listener takes under the rules' own lock.
    void *listener = asRegisterRulesChanged(
        [](void *self) {
            DatabaseSource *s = static_cast<DatabaseSource *>(self);
            std::vector<std::function<void()>> cbs;
            {
                std::lock_guard<std::mutex> guard(s->rightsMutex_);
                // Called from a copy, so no callback runs with rightsMutex_ held.
                cbs = s->rightsCallbacks_;
            }
            for (auto &f : cbs)
                f();
        },
        this);
    std::lock_guard<std::mutex> guard(rightsMutex_);
    rulesListener_ = listener;
}

std::shared_ptr<Hub> DatabaseSource::hub(const std::string &name)
{
    // Held while a missing hub is built, so two clients opening the same name at once cannot end
    // up with two hubs.
    std::lock_guard<std::mutex> guard(hubsMutex_);
    std::shared_ptr<Hub> h = hubs_[name].lock();
    if (!h) {
        h = std::make_shared<Hub>(*this, name);
        hubs_[name] = h;
    }
    // Let go of names nobody watches any more, now and then rather than at every call.
    if (hubs_.size() > 2 * hubsAfterSweep_ + 64) {
        for (auto it = hubs_.begin(); it != hubs_.end();)
            it = it->second.expired() ? hubs_.erase(it) : std::next(it);
        hubsAfterSweep_ = hubs_.size();
    }
    return h;
}

// Called from a database callback with the record locked, so it only queues the work. The weak
// reference lets a hub disappear before its turn.
void DatabaseSource::refreshLater(const std::weak_ptr<Hub> &hub)
{
    std::lock_guard<std::mutex> guard(refreshMutex_);
    refreshQueue_.push_back(hub);
    refreshWake_.notify_one();
}

void DatabaseSource::refresherLoop()
{
    std::unique_lock<std::mutex> lock(refreshMutex_);
    for (;;) {
        refreshWake_.wait(lock, [this] { return stopping_ || !refreshQueue_.empty(); });
        if (stopping_)
            return;
        std::weak_ptr<Hub> w = std::move(refreshQueue_.front());
        refreshQueue_.pop_front();
        // Unlocked for the refresh, since callbacks take a hub's mutex_ and then this one, while
        // refresh takes the hub's mutex_. h is also released before relocking: it may be the last
        // reference, and the hub's destructor then unsubscribes, which waits for a running
        // callback.
        lock.unlock();
        if (std::shared_ptr<Hub> h = w.lock())
            h->refresh();
        lock.lock();
    }
}

} // namespace ca
