// A client's virtual circuit: requests in, replies and updates out.
#include "caCircuit.h"

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "caServer.h"
#include "epicsStdio.h"

namespace ca {

namespace {

// Replies the receiver may leave unsent before it stops reading requests of this client.
constexpr size_t replyQueueLimit = 1u << 20;
// Updates a subscription keeps while its client reads along, so a burst reaches it whole; a
// large value keeps fewer. All of a circuit's subscriptions together keep at most
// circuitQueue; past that each keeps its newest.
constexpr size_t subscriptionQueue = 64;
// With two entries waiting, a third reading takes the place of the second, so the oldest still
// goes out and the newest is kept.
constexpr size_t largeSubscriptionQueue = 2;
// Compared as strictly greater: 8192 elements of 8 bytes are exactly 65536 and still get the long
// queue.
constexpr size_t largeReadingBytes = 64 * 1024;
// Checked against queued_, the sum over the subscriptions' queues; 64 subscriptions with 64
// entries each reach it. A subscription whose queue is empty may still add its one entry beyond
// it, so no client variable goes silent.
constexpr size_t circuitQueue = 4096;
// What one pass of the sender gathers before it writes.
constexpr size_t eventBatch = 256;
// Tested before an entry is taken, so a batch can pass it by the size of one reading, and a
// reading larger than the limit still gets sent.
constexpr size_t eventBatchBytes = 256 * 1024;
// How long a closing circuit waits for its last replies (an error) to leave.
constexpr int flushMillis = 2000;

// Seconds on a clock that setting the system time does not move. The zero point means nothing, so
// use differences between two calls.
double monotonic()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Size in the source's own element type, not in the type the client asked for, so it estimates
// what an update costs to hold rather than its length on the wire.
uint32_t readingBytes(const Reading &r)
{
    return r.count * valueSize(nativeValueType(r.type));
}

// The rights bits index the table: 1 is read, 2 is write, 3 both. The mask drops higher bits that
// would index past the four texts.
const char *rightsText(uint32_t rights)
{
    static const char *const text[] = {"no access", "read", "write", "read/write"};
    return text[rights & 3];
}

} // namespace

// One channel of the client. channels_ owns it under sid, the server's number, which requests
// carry; cid is the client's own number and goes into answers. Subscriptions point back to it
// without owning it, so removeChannel cancels them before it lets the channel go.
struct Channel {
    uint32_t cid = 0;
    uint32_t sid = 0;
    std::string name;
    std::unique_ptr<SourceChannel> src;
    // Declared after src because members are destroyed in reverse order: the pending put goes
    // while the source channel still exists.
    std::shared_ptr<void> notify; /* the pending put with completion; released first */
    // Answer of the latest put-notify, kept so that a following one can end it with
    // ECA_PUTCBINPROG. It answers once at most, however often it is called.
    std::function<void(uint32_t, const std::string &)> notifyAnswer;
    uint32_t count = 1;
    DbrValue native = valDouble;
    // Atomic because refreshRights stores it on the sender thread while handleRead and handleWrite
    // test it on the receiver thread.
    std::atomic<uint32_t> rights{0};
    // Keys into subs_, changed under chanMutex_ together with that map.
    std::vector<uint32_t> subids;
};

// Lets a database callback reach its subscription only while the subscription lives.
struct Gate {
    // Held for as long as a callback posts. cancel takes it to clear sub, and so waits for a
    // callback already inside post.
    std::mutex mutex;
    Circuit *circuit = nullptr;
    // Null once the subscription is cancelled; a callback that arrives later finds that and does
    // nothing.
    Subscription *sub = nullptr;
};

// Shared because subs_ and the pending list both hold it, and the pending list may keep it after a
// cancel. post makes its reference from the bare pointer through shared_from_this.
struct Subscription : std::enable_shared_from_this<Subscription> {
    struct Entry {
        // Null when status is an error. The reading is const, so it can be shared without a copy
        // of its elements.
        std::shared_ptr<const Reading> reading;
        uint32_t status;
    };
    uint32_t subid = 0;
    uint16_t type = 0;
    uint32_t count = 0;
    uint16_t mask = 0;
    // Not owned. removeChannel takes the subscription out of both subs_ and pending_ before the
    // channel is freed.
    Channel *chan = nullptr;
    std::shared_ptr<Gate> gate;
    // Holds the registration with the source. cancel releases it while none of the circuit's locks
    // is held.
    std::unique_ptr<SourceSubscription> token;
    // Under the circuit's queue mutex.
    std::deque<Entry> queue;
    // Set when a newer reading replaced a queued one; handed on with the next event taken and
    // cleared then.
    bool coalesced = false;
    // Keeps the subscription from standing in pending_ twice, which would give it two turns per
    // round.
    bool inPending = false;
    bool cancelled = false;
    // While false, post drops normal values but still lets error entries through, which is how the
    // loss of access reaches the client.
    bool readable = true;
};

// The constructor starts no thread and sends nothing; start() does. With a negative fd the circuit
// works without a socket: feed() takes the request bytes, and drain() hands out the replies and
// updates.
Circuit::Circuit(Server &server, int fd, const sockaddr_in &peer)
    : notifyGate_(std::make_shared<NotifyGate>()), server_(server), fd_(fd), framer_(server.receiveLimit())
{
    // Completions of puts may come after the circuit is gone. They hold the shared gate, not the
    // circuit, and look through it.
    notifyGate_->circuit = this;
    char addr[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, addr, sizeof addr);
    who_.address = addr;
    peerText_ = std::string(addr) + ":" + std::to_string(ntohs(peer.sin_port));
    lastSend_ = lastReceive_ = monotonic();
}

// The order matters: completions are cut off first, then the threads are stopped and joined, and
// the descriptor is closed last because both threads use it until they end.
Circuit::~Circuit()
{
    {
        // A completion already queueing its reply holds this mutex, so the destructor waits for it
        // before going on.
        std::lock_guard<std::mutex> guard(notifyGate_->mutex);
        notifyGate_->circuit = nullptr;
    }
    requestStop();
    join();
    if (fd_ >= 0)
        close(fd_);
    if (fd_ < 0) {
        // Without threads nobody else cleaned up.
        std::vector<Channel *> all;
        // The pointers are copied first because removeChannel erases from channels_, which would
        // upset an iteration over the map.
        for (auto &c : channels_)
            all.push_back(c.second.get());
        for (Channel *c : all)
            removeChannel(c);
    }
}

void Circuit::start()
{
    // The server's VERSION goes first, before anything is read.
    reply(Header(cmdVersion, 0, 0, minorVersion, 0, 0));
    // The sender starts first: the receiver joins it in finish(), which a client that hangs up at
    // once can bring about immediately.
    sender_ = std::thread([this] { senderLoop(); });
    receiver_ = std::thread([this] { receiverLoop(); });
}

// May be called repeatedly and from any thread, the receiver itself included. It only starts the
// end; join() waits for it.
void Circuit::requestStop()
{
    stop_ = true;
    // Shutting the socket down makes a blocked recv or poll return, while the descriptor number
    // stays taken.
    if (fd_ >= 0)
        shutdown(fd_, SHUT_RDWR);
    // The lock is needed although stop_ is already set: a thread that has just tested its
    // condition but is not yet asleep would miss the notification.
    std::lock_guard<std::mutex> guard(queueMutex_);
    wake_.notify_all();
    drained_.notify_all();
}

// Joins the receiver alone, as that thread joins the sender in finish(). Do not call it on the
// receiver thread, which cannot wait for itself.
void Circuit::join()
{
    if (receiver_.joinable())
        receiver_.join();
}

// ---------------------------------------------------------------------------------------------
// Receiving

void Circuit::receiverLoop()
{
    // Set when a request made the circuit close. After a hangup or a recv error there is no use in
    // waiting for the last replies to leave.
    bool flush = false;
    while (!stop_) {
        size_t room;
        uint8_t *p = framer_.space(64 * 1024, room);
        ssize_t n = recv(fd_, p, room, 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        framer_.commit(static_cast<size_t>(n));
        receivedBytes_ += static_cast<uint64_t>(n);
        lastReceive_ = monotonic();
        Header h;
        const uint8_t *payload = nullptr;
        bool ok = true;
        // One recv may bring several requests or just part of one. The whole ones are handled here
        // and the remainder stays in the framer for the next recv.
        while (ok) {
            Framer::Kind k = framer_.next(h, payload);
            if (k == Framer::None)
                break;
            if (k == Framer::Message) {
                ok = handle(h, payload);
            } else if (k == Framer::Oversized) {
                // The first parameter is tried as a sid. If it matches no channel, the error goes
                // out with cid 0xffffffff. Either way the circuit continues with the next request.
                Channel *c = findChannel(h.param1);
                error(h, c ? c->cid : 0xffffffffu, ECA_TOLARGE,
                      "request of " + std::to_string(h.payloadSize) + " bytes is larger than " +
                          std::to_string(framer_.maxPayload()));
            } else {
                error(h, 0xffffffffu, ECA_INTERNAL, "Missaligned protocol rejected");
                // After a misaligned message the start of the next one is not known, so the
                // circuit has to close.
                ok = false;
            }
        }
        // Copied to a counter of its own so that report() need not touch the framer, which belongs
        // to this thread.
        unprocessed_ = framer_.pending();
        if (!ok) {
            flush = true;
            break;
        }
    }
    if (flush && !stop_) {
        // Let the sender write the error that explains the close, within bounds: a client that
        // does not read does not keep the circuit.
        std::unique_lock<std::mutex> lock(queueMutex_);
        // An empty replies_ is not enough: the sender swaps the bytes out before it writes them,
        // so writing_ has to be false too.
        drained_.wait_for(lock, std::chrono::milliseconds(flushMillis),
                          [this] { return (replies_.empty() && !writing_) || senderDone_; });
    }
    finish();
}

// Runs at the end of the receiver thread. The sender is joined before the channels go, because
// refreshRights on that thread works with bare Channel pointers.
void Circuit::finish()
{
    requestStop();
    if (sender_.joinable())
        sender_.join();
    // Collected under the lock and removed after it, since removeChannel takes chanMutex_ itself
    // and a std::mutex cannot be locked twice by one thread.
    std::vector<Channel *> all;
    {
        std::lock_guard<std::mutex> guard(chanMutex_);
        for (auto &c : channels_)
            all.push_back(c.second.get());
    }
    for (Channel *c : all)
        removeChannel(c);
    // The socket stays open (shut down) until the circuit is destroyed, so its number is not
    // reused while someone may still shut it down.
    finished_ = true;
}

// The receiver's inner loop for bytes handed in by the caller. True means the whole messages so
// far are handled and more may follow, false that the circuit has to end.
bool Circuit::feed(const uint8_t *data, size_t n)
{
    framer_.feed(data, n);
    Header h;
    const uint8_t *payload = nullptr;
    for (;;) {
        Framer::Kind k = framer_.next(h, payload);
        if (k == Framer::None)
            return true;
        if (k == Framer::Message) {
            if (!handle(h, payload))
                return false;
        } else if (k == Framer::Oversized) {
            Channel *c = findChannel(h.param1);
            error(h, c ? c->cid : 0xffffffffu, ECA_TOLARGE, "request too large");
        } else {
            error(h, 0xffffffffu, ECA_INTERNAL, "Missaligned protocol rejected");
            return false;
        }
    }
}

// Returns false when the connection cannot go on. A request that merely fails is answered with an
// error and returns true, so one bad request does not cost the client its other channels.
bool Circuit::handle(const Header &h, const uint8_t *payload)
{
    switch (h.command) {
    case cmdVersion:
        return handleVersion(h);
    case cmdEcho:
        reply(h, payload, h.payloadSize);
        return true;
    case cmdReadSync:
        reply(Header(h.command, 0, h.dataType, h.count, h.param1, h.param2));
        return true;
    case cmdClientName:
    case cmdHostName:
        return handleIdentity(h, payload);
    case cmdCreateChan:
        return handleCreate(h, payload);
    case cmdClearChannel:
        return handleClear(h);
    case cmdReadNotify:
        return handleRead(h);
    case cmdWrite:
        return handleWrite(h, payload, false);
    case cmdWriteNotify:
        return handleWrite(h, payload, true);
    case cmdEventAdd:
        return handleEventAdd(h, payload);
    case cmdEventCancel:
        return handleEventCancel(h);
    // Stops updates but not replies. Meanwhile post keeps replacing the newest queued entry, so
    // the queues do not grow with each change.
    case cmdEventsOff: {
        std::lock_guard<std::mutex> guard(queueMutex_);
        eventsOff_ = true;
        return true;
    }
    case cmdEventsOn: {
        std::lock_guard<std::mutex> guard(queueMutex_);
        eventsOff_ = false;
        // The sender's wait condition ignores pending_ while events are off, so it has to be woken
        // to look at what collected.
        wake_.notify_all();
        return true;
    }
    case cmdSearch:
        return handleSearch(h, payload);
    default:
        // Obsolete and unknown commands: the client speaks something else.
        error(h, 0xffffffffu, ECA_INTERNAL, "unknown or obsolete command " + std::to_string(h.command));
        return false;
    }
}

// The message carries the client's minor version in its count and the priority in its data type.
bool Circuit::handleVersion(const Header &h)
{
    if (h.count < minorOldestClient) {
        error(h, 0xffffffffu, ECA_DEFUNCT, "client protocol 4." + std::to_string(h.count) + " is too old");
        return false;
    }
    if (h.dataType > maxPriority) {
        error(h, 0xffffffffu, ECA_INTERNAL, "priority " + std::to_string(h.dataType) + " out of range");
        return false;
    }
    // The count can be wider than 16 bits; a plain cast would turn 70000 into 4464, so it is
    // capped at 65535 instead.
    clientMinor_ = static_cast<uint16_t>(std::min<uint32_t>(h.count, 0xffff));
    priority_ = h.dataType;
    versionSeen_ = true;
    // Has to be set before the framer takes out the next message, which may already use the
    // extended header.
    framer_.setExtendedAllowed(clientMinor_ >= minorExtendedHeader);
    return true;
}

bool Circuit::handleIdentity(const Header &h, const uint8_t *payload)
{
    std::string name;
    if (!payloadString(payload, h.payloadSize, maxIdentityLength, name)) {
        error(h, 0xffffffffu, ECA_INTERNAL, "user or host name without an end or too long");
        return false;
    }
    std::lock_guard<std::mutex> guard(chanMutex_);
    if (!channels_.empty()) {
        // Rights were given for the identity the channels were created with.
        error(h, 0xffffffffu, ECA_INTERNAL, "user or host name changed after channels were created");
        // The request is refused and the old identity stays, but the circuit goes on.
        return true;
    }
    // Written under chanMutex_ because refreshRights and report read who_ under it on other
    // threads.
    if (h.command == cmdClientName)
        who_.user = name;
    else
        who_.host = name;
    return true;
}

// A name the source does not know is answered with a failure and the circuit goes on. For a known
// one the channel is stored with its rights before the client learns its sid, so the first request
// for that sid finds it.
bool Circuit::handleCreate(const Header &h, const uint8_t *payload)
{
    std::string name;
    if (!payloadString(payload, h.payloadSize, maxNameLength, name) || name.empty()) {
        error(h, h.param1, ECA_BADSTR, "channel name without an end, empty or too long");
        return true;
    }
    // Older clients announce their version only here.
    if (h.param2 != 0) {
        clientMinor_ = static_cast<uint16_t>(std::min<uint32_t>(h.param2, 0xffff));
        framer_.setExtendedAllowed(clientMinor_ >= minorExtendedHeader);
    }
    if (clientMinor_ < minorOldestClient) {
        error(h, h.param1, ECA_DEFUNCT, "client protocol too old");
        return false;
    }
    std::unique_ptr<SourceChannel> src = server_.source().open(name);
    if (!src) {
        reply(Header(cmdCreateChFail, 0, 0, 0, h.param1, 0));
        return true;
    }
    std::unique_ptr<Channel> chan(new Channel);
    chan->cid = h.param1;
    chan->sid = server_.newSid();
    chan->name = name;
    chan->native = nativeValueType(src->type());
    // A source that reports no elements still counts as one, so a request for a single value
    // passes typeAndCountFit.
    chan->count = std::max<uint32_t>(src->count(), 1);
    uint32_t count = chan->count;
    // Without the extended header the count field has 16 bits: 100000 elements are announced as
    // 65534, while chan->count keeps the true number.
    if (clientMinor_ < minorExtendedHeader)
        count = std::min<uint32_t>(count, 0xfffe);
    // Moving the unique_ptr into the map leaves the object where it is, so this pointer remains
    // good for the replies below.
    Channel *c = chan.get();
    {
        std::lock_guard<std::mutex> guard(chanMutex_);
        // Read under the lock that also stores the channel, so refreshRights sees the channel
        // either not at all or with its first rights set.
        chan->rights = src->rights(who_);
        chan->src = std::move(src);
        channels_[c->sid] = std::move(chan);
    }
    // Rights first: the client starts a channel with none.
    reply(Header(cmdAccessRights, 0, 0, 0, c->cid, c->rights));
    reply(Header(cmdCreateChan, 0, c->native, count, c->cid, c->sid));
    return true;
}

// The pointer outlives the lock because channels are removed on the thread that handles requests,
// the same one that calls this, or at the circuit's end.
Channel *Circuit::findChannel(uint32_t sid)
{
    std::lock_guard<std::mutex> guard(chanMutex_);
    auto it = channels_.find(sid);
    return it == channels_.end() ? nullptr : it->second.get();
}

// No channel means no cid to name, hence 0xffffffff; the text gives the sid the client sent.
void Circuit::badChannel(const Header &h)
{
    error(h, 0xffffffffu, ECA_BADCHID, "Bad Resource ID " + std::to_string(h.param1));
}

bool Circuit::handleClear(const Header &h)
{
    Channel *c = findChannel(h.param1);
    if (!c) {
        badChannel(h);
        return true;
    }
    // Copied now, because removeChannel frees the channel that holds them.
    uint32_t sid = c->sid, cid = c->cid;
    removeChannel(c);
    reply(Header(cmdClearChannel, 0, 0, 0, sid, cid));
    return true;
}

// A count of 0 asks for as many elements as there are now: with 30 of at most 100 present it gives
// 30. Any other count is kept even beyond what is present, so a request for 50 stays 50.
uint32_t Circuit::replyCount(uint32_t requested, uint32_t available, uint32_t native) const
{
    if (requested)
        return requested;
    return std::min(available, native);
}

// Appends one message to out, or returns false with out unchanged when the value exceeds the send
// limit or needs a header the client does not know. The passed header is a template; size, count
// and status are filled in here.
bool Circuit::encodeValue(std::vector<uint8_t> &out, const Header &h, uint32_t status,
                          const Reading *r, uint32_t requested, uint32_t native)
{
    // A failed count-0 request still carries one zeroed structure, with count 0.
    uint32_t n = replyCount(requested, r ? r->count : 0, native);
    uint32_t size = padded(dbrSize(h.dataType, n));
    bool extended = needsExtended(size, n);
    if (size > server_.sendLimit() || (extended && clientMinor_ < minorExtendedHeader))
        return false;
    size_t hsize = extended ? extendedHeaderSize : headerSize;
    // Kept as an offset, not a pointer: out may already hold earlier messages, and a resize can
    // move them.
    size_t at = out.size();
    Header w = h;
    w.payloadSize = size;
    w.count = n;
    w.param1 = status;
    // The DBR types run in groups of seven, and below 35 the remainder tells the value type:
    // DBR_TIME_CHAR is 18, and 18 % 7 is 4, the char type. One-byte elements need no byte
    // swapping, so they can be copied as a block.
    if (status == ECA_NORMAL && r && r->array && n > 1 && h.dataType < 35 && h.dataType % 7 == valChar &&
        (r->type == Elem::UInt8 || r->type == Elem::Int8)) {
        // Bytes as they are (images): one copy of the elements, none zeroed first.
        Reading head = *r;
        // With no elements the call below gives the part before the values; the elements
        // themselves are appended straight from the reading.
        head.count = 0;
        uint8_t prefix[32] = {};
        // Where the values start: the size with one element less that one byte. For DBR_TIME_CHAR
        // that is 16 - 1 = 15.
        uint32_t valueAt = dbrSize(h.dataType, 1) - 1;
        dbrEncode(h.dataType, 1, head, prefix);
        // The client may ask for more than is present. With 100 asked and 30 present, 30 bytes are
        // copied and the last resize fills the other 70 and the padding with zeros.
        uint32_t m = std::min(n, r->count);
        out.resize(at + hsize + valueAt);
        encodeHeader(&out[at], w);
        memcpy(&out[at + hsize], prefix, valueAt);
        const uint8_t *bytes = static_cast<const uint8_t *>(r->array);
        out.insert(out.end(), bytes, bytes + m);
        out.resize(at + hsize + size, 0);
        return true;
    }
    // Zero-filled, so a failed request carries a body of the right size with no leftover bytes in
    // it.
    out.resize(at + hsize + size, 0);
    uint8_t *body = &out[at + hsize];
    if (status == ECA_NORMAL && r) {
        status = dbrEncode(h.dataType, n, *r, body);
        if (status != ECA_NORMAL)
            memset(body, 0, size);
    }
    // The header is encoded after the body because a failed conversion changes the status it
    // carries.
    w.param1 = status;
    encodeHeader(&out[at], w);
    return true;
}

// Sends the error itself, so callers just return. A count of 0 passes, as it is never above the
// channel's count.
bool Circuit::typeAndCountFit(const Header &h, const Channel *c)
{
    if (!dbrValid(h.dataType)) {
        error(h, c->cid, ECA_BADTYPE, c->name);
        return false;
    }
    if (h.count > c->count) {
        error(h, c->cid, ECA_BADCOUNT, c->name);
        return false;
    }
    return true;
}

// Missing read access and a failed read come back as a normal read reply with an error status; an
// unfit type, count or size comes back as an error message. The second parameter returns unchanged
// so the client can match the reply.
bool Circuit::handleRead(const Header &h)
{
    Channel *c = findChannel(h.param1);
    if (!c) {
        badChannel(h);
        return true;
    }
    if (!typeAndCountFit(h, c))
        return true;
    Reading r;
    uint32_t status = ECA_NORMAL;
    std::string why;
    if (!(c->rights & accessRead))
        status = ECA_NORDACCESS;
    else if (!c->src->read(r, why))
        status = ECA_GETFAIL;
    std::vector<uint8_t> out;
    Header w(cmdReadNotify, 0, h.dataType, 0, 0, h.param2);
    if (!encodeValue(out, w, status, status == ECA_NORMAL ? &r : nullptr, h.count, c->count)) {
        error(h, c->cid, clientMinor_ < minorExtendedHeader ? ECA_16KARRAYCLIENT : ECA_TOLARGE, c->name);
        return true;
    }
    queueReply(out);
    return true;
}

bool Circuit::handleWrite(const Header &h, const uint8_t *payload, bool notify)
{
    Channel *c = findChannel(h.param1);
    if (!c) {
        badChannel(h);
        return true;
    }
    // A put-notify is answered in its own reply; a plain put only when it fails.
    auto fail = [&](uint32_t status, const std::string &text) {
        if (notify)
            reply(Header(cmdWriteNotify, 0, h.dataType, h.count, status, h.param2));
        else
            error(h, c->cid, status, text);
        return true;
    };
    if (!(c->rights & accessWrite))
        return fail(ECA_NOWTACCESS, c->name);
    if (!dbrValid(h.dataType))
        return fail(ECA_BADTYPE, c->name);
    if (h.count > c->count)
        return fail(ECA_BADCOUNT, c->name);
    WriteValue value;
    uint32_t status = decodeWrite(h.dataType, h.count, payload, h.payloadSize, value);
    if (status != ECA_NORMAL)
        return fail(status, c->name);
    if (notify) {
        // Answered when the processing the put started has ended. A second one on the channel
        // while the first pends ends the first (ECA_PUTCBINPROG) rather than stalling the client.
        std::shared_ptr<NotifyGate> gate = notifyGate_;
        // Shared by the copies of the answer. Whichever call comes first, the put's completion or
        // a newer put displacing it, sends the reply, and the exchange turns the others away.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        Header done(cmdWriteNotify, 0, h.dataType, h.count, ECA_NORMAL, h.param2);
        auto answer = [gate, done, answered](uint32_t st, const std::string &) {
            if (answered->exchange(true))
                return;
            Header hd = done;
            hd.param1 = st;
            std::vector<uint8_t> out;
            appendMessage(out, hd, nullptr, 0);
            // Keeps the circuit from being destroyed while the reply is queued. The no-wait form
            // is used so that a client that does not read cannot hold up the completing thread
            // here.
            std::lock_guard<std::mutex> guard(gate->mutex);
            if (gate->circuit)
                gate->circuit->queueReplyNoWait(out);
        };
        if (c->notify) {
            // The old put is released before it is answered. If it completed in the meantime, its
            // reply is already queued and the answer below does nothing.
            c->notify.reset();
            if (c->notifyAnswer)
                c->notifyAnswer(ECA_PUTCBINPROG, "");
        }
        c->notifyAnswer = answer;
        c->notify = c->src->writeNotify(value, answer);
        return true;
    }
    std::string message;
    status = c->src->write(value, message);
    if (status != ECA_NORMAL)
        return fail(status, message.empty() ? c->name : c->name + ": " + message);
    return true;
}

// For completion threads: unlike queueReply it neither waits for room nor writes to the socket.
// After the circuit has stopped, the bytes are dropped.
void Circuit::queueReplyNoWait(const std::vector<uint8_t> &bytes)
{
    std::lock_guard<std::mutex> lock(queueMutex_);
    if (stop_ || senderDone_)
        return;
    replies_.insert(replies_.end(), bytes.begin(), bytes.end());
    wake_.notify_one();
}

bool Circuit::handleEventAdd(const Header &h, const uint8_t *payload)
{
    Channel *c = findChannel(h.param1);
    if (!c) {
        badChannel(h);
        return true;
    }
    // The mask lies at offset 12 of a 16-byte payload, so anything shorter cannot be read below.
    if (h.payloadSize < 16) {
        error(h, c->cid, ECA_INTERNAL, "subscription request without its mask");
        return true;
    }
    if (!typeAndCountFit(h, c))
        return true;
    // Read without chanMutex_: subs_ is changed on this thread alone while the circuit runs, so no
    // one can be changing it now.
    if (subs_.count(h.param2)) {
        error(h, c->cid, ECA_BADMONID, "subscription id " + std::to_string(h.param2) + " is in use");
        return true;
    }
    std::shared_ptr<Subscription> sub(new Subscription);
    sub->subid = h.param2;
    sub->type = h.dataType;
    sub->count = h.count;
    sub->mask = get16(payload + 12);
    sub->chan = c;
    sub->gate = std::make_shared<Gate>();
    sub->gate->circuit = this;
    sub->gate->sub = sub.get();
    bool readable = (c->rights & accessRead) != 0;
    sub->readable = readable;
    {
        std::lock_guard<std::mutex> guard(chanMutex_);
        subs_[sub->subid] = sub;
        c->subids.push_back(sub->subid);
    }
    // The callback holds the gate rather than the subscription. A shared pointer to the
    // subscription would make a cycle through its token, and a bare one could outlive it.
    std::shared_ptr<Gate> gate = sub->gate;
    uint16_t mask = sub->mask;
    // Without read access the first update says so, and the value stays back until it returns.
    if (!readable)
        post(sub.get(), nullptr, ECA_NORDACCESS);
    std::unique_ptr<SourceSubscription> token = c->src->subscribe(
        mask, [gate, mask](unsigned bits, std::shared_ptr<const Reading> r) {
            // The first call is the value now, sent whatever the mask.
            if (bits && !(bits & mask))
                return;
            uint32_t status = r ? ECA_NORMAL : ECA_GETFAIL;
            // The gate's mutex is taken before queueMutex_, which post locks. Do not take a gate
            // while holding the queue mutex.
            std::lock_guard<std::mutex> guard(gate->mutex);
            if (gate->sub)
                gate->circuit->post(gate->sub, std::move(r), status);
        });
    sub->token = std::move(token);
    return true;
}

// The id has to belong to the channel the request names; otherwise it is reported as unknown and
// nothing is cancelled. The local shared pointer keeps the subscription alive for the confirmation
// after it has left subs_.
bool Circuit::handleEventCancel(const Header &h)
{
    std::shared_ptr<Subscription> sub;
    {
        std::lock_guard<std::mutex> guard(chanMutex_);
        auto it = subs_.find(h.param2);
        if (it != subs_.end() && it->second->chan->sid == h.param1)
            sub = it->second;
    }
    if (!sub) {
        Channel *c = findChannel(h.param1);
        error(h, c ? c->cid : 0xffffffffu, ECA_BADMONID,
              "no subscription " + std::to_string(h.param2) + " on channel " + std::to_string(h.param1));
        return true;
    }
    Channel *c = sub->chan;
    // Called with chanMutex_ free, because releasing the token may have to wait for a callback.
    // The maps are tidied afterwards under the lock.
    cancel(sub.get());
    {
        std::lock_guard<std::mutex> guard(chanMutex_);
        subs_.erase(sub->subid);
        c->subids.erase(std::remove(c->subids.begin(), c->subids.end(), sub->subid), c->subids.end());
    }
    // Confirmed with command 1 and no payload, which no update ever has.
    reply(Header(cmdEventAdd, 0, sub->type, sub->count, c->sid, sub->subid));
    return true;
}

// An unknown name gets no reply at all, unlike in a create. A hit returns the server's TCP port in
// the data type field and the client's search id in the second parameter.
bool Circuit::handleSearch(const Header &h, const uint8_t *payload)
{
    std::string name;
    if (!payloadString(payload, h.payloadSize, maxNameLength, name)) {
        error(h, h.param1, ECA_BADSTR, "search for a name without an end or too long");
        return true;
    }
    // Only found names are answered, as on UDP.
    if (server_.source().exists(name))
        reply(Header(cmdSearch, 0, server_.tcpPort(), 0, 0xffffffffu, h.param1));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Subscriptions

void Circuit::post(Subscription *sub, std::shared_ptr<const Reading> r, uint32_t status)
{
    // Decided under the lock but acted on after it, so the woken sender does not run straight into
    // a mutex still held here.
    bool notify;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        if (sub->cancelled || (!sub->readable && status == ECA_NORMAL))
            return;
        size_t cap = r && readingBytes(*r) > largeReadingBytes ? largeSubscriptionQueue : subscriptionQueue;
        // The client is not taking updates now: keep only the newest.
        if (socketFull_ || eventsOff_ || queued_ >= circuitQueue)
            cap = 1;
        // Only the last entry is replaced. If the cap falls to 1 while ten entries wait, the nine
        // older ones stay in order and the tenth becomes the newest reading.
        if (!sub->queue.empty() && sub->queue.size() >= cap) {
            sub->queue.back() = Subscription::Entry{std::move(r), status};
            sub->coalesced = true;
            coalesced_++;
        } else {
            sub->queue.push_back(Subscription::Entry{std::move(r), status});
            queued_++;
        }
        if (!sub->inPending) {
            sub->inPending = true;
            // Held by the pending list too: a cancel does not free what the sender may still take.
            pending_.push_back(sub->shared_from_this());
        }
        notify = !eventsOff_;
    }
    if (notify)
        wake_.notify_one();
}

// Closes the gate, releases the token, then empties the queue. After the first step no callback
// can reach the subscription, so nothing is queued behind the last one. The caller has to hold a
// reference to it.
void Circuit::cancel(Subscription *sub)
{
    {
        std::lock_guard<std::mutex> guard(sub->gate->mutex);
        sub->gate->sub = nullptr;
    }
    // Outside every lock of ours: the database may be inside our callback, waiting on the gate.
    sub->token.reset();
    std::lock_guard<std::mutex> guard(queueMutex_);
    sub->cancelled = true;
    // queued_ has to stay the sum of the queue sizes; entries dropped without this would count
    // against the circuit's limit for good.
    queued_ -= sub->queue.size();
    sub->queue.clear();
}

// Takes the subscriptions down first, then the channel they point to. Call it without chanMutex_
// or queueMutex_, as it locks each in turn.
void Circuit::removeChannel(Channel *chan)
{
    // These references keep the subscriptions alive after they are erased from subs_ below.
    std::vector<std::shared_ptr<Subscription>> subs;
    {
        std::lock_guard<std::mutex> guard(chanMutex_);
        for (uint32_t id : chan->subids) {
            auto it = subs_.find(id);
            if (it != subs_.end())
                subs.push_back(it->second);
        }
    }
    for (auto &s : subs)
        cancel(s.get());
    {
        // Cancelled subscriptions may still sit in the pending list; it lets go of them.
        std::lock_guard<std::mutex> guard(queueMutex_);
        // Matched by channel, not by the list above: a subscription cancelled earlier by the
        // client may still be pending, and it too points to this channel.
        pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                      [chan](const std::shared_ptr<Subscription> &s) {
                                          return s->chan == chan;
                                      }),
                       pending_.end());
    }
    // Takes the channel out of the map so that it is destroyed at the end of the method, after
    // chanMutex_ is released.
    std::unique_ptr<Channel> owned;
    {
        std::lock_guard<std::mutex> guard(chanMutex_);
        for (auto &s : subs)
            subs_.erase(s->subid);
        auto it = channels_.find(chan->sid);
        if (it != channels_.end()) {
            owned = std::move(it->second);
            channels_.erase(it);
        }
    }
    // The channel's database handle goes last, after its subscriptions.
}

// Only sets a flag for the sender, so several changes in a row may be handled as one.
void Circuit::rightsChanged()
{
    std::lock_guard<std::mutex> guard(queueMutex_);
    rightsDirty_ = true;
    wake_.notify_one();
}

// Holds chanMutex_ throughout and takes queueMutex_ inside it; enter it with neither held. Rights
// messages go straight into out while the updates they cause go through the queues, so the client
// learns of its rights first.
void Circuit::refreshRights(std::vector<uint8_t> &out)
{
    struct Change {
        Channel *chan;
        uint32_t rights;
        bool gainedRead, lostRead;
    };
    std::vector<Change> changes;
    std::lock_guard<std::mutex> guard(chanMutex_);
    for (auto &entry : channels_) {
        Channel *c = entry.second.get();
        uint32_t now = c->src->rights(who_);
        uint32_t before = c->rights.exchange(now);
        if (now == before)
            continue;
        appendMessage(out, Header(cmdAccessRights, 0, 0, 0, c->cid, now), nullptr, 0);
        bool gained = (now & accessRead) && !(before & accessRead);
        bool lost = !(now & accessRead) && (before & accessRead);
        // A change of write access alone concerns no subscription.
        if (gained || lost)
            changes.push_back({c, now, gained, lost});
    }
    for (const Change &ch : changes) {
        for (uint32_t id : ch.chan->subids) {
            auto it = subs_.find(id);
            if (it == subs_.end())
                continue;
            Subscription *s = it->second.get();
            if (ch.lostRead) {
                post(s, nullptr, ECA_NORDACCESS);
                std::lock_guard<std::mutex> q(queueMutex_);
                s->readable = false;
            } else {
                {
                    std::lock_guard<std::mutex> q(queueMutex_);
                    // Has to come before the post, which drops normal values while this is false.
                    s->readable = true;
                }
                // Changes made while access was missing were dropped, so the present value is read
                // afresh.
                auto r = std::make_shared<Reading>();
                std::string why;
                if (ch.chan->src->read(*r, why))
                    post(s, r, ECA_NORMAL);
                else
                    post(s, nullptr, ECA_GETFAIL);
            }
        }
    }
}

// The caller holds queueMutex_ where threads run. Subscriptions take turns, one entry each: with
// three entries for A and one for B the order is A, B, A, A. A busy subscription does not hold up
// the others, and each keeps its own order.
void Circuit::collectEvents(std::vector<Event> &events, size_t most)
{
    size_t bytes = 0;
    while (!pending_.empty() && events.size() < most && bytes < eventBatchBytes) {
        std::shared_ptr<Subscription> s = std::move(pending_.front());
        pending_.pop_front();
        // A cancelled or emptied subscription leaves the list here, and its last reference may go
        // with it.
        if (s->cancelled || s->queue.empty()) {
            s->inPending = false;
            continue;
        }
        Subscription::Entry e = std::move(s->queue.front());
        s->queue.pop_front();
        queued_--;
        if (e.reading)
            bytes += readingBytes(*e.reading);
        // Copies what encoding needs, so encodeEvents can work without the lock, even if the
        // subscription or its channel goes away meanwhile.
        events.push_back(Event{s->subid, s->type, s->count, s->chan->count, e.status,
                               std::move(e.reading), s->coalesced});
        s->coalesced = false;
        if (s->queue.empty())
            s->inPending = false;
        else
            pending_.push_back(std::move(s));
    }
}

// Runs without queueMutex_, so converting large arrays does not hold up database callbacks in
// post. The list is left empty for the next batch.
void Circuit::encodeEvents(std::vector<Event> &events, std::vector<uint8_t> &out)
{
    for (Event &e : events) {
        Header h(cmdEventAdd, 0, e.type, 0, 0, e.subid);
        if (!encodeValue(out, h, e.status, e.reading.get(), e.count, e.nativeCount)) {
            // The error carries a request header, so the subscription's own is rebuilt here with
            // its 16-byte payload size.
            Header req(cmdEventAdd, 16, e.type, e.count, 0, e.subid);
            appendError(out, req, 0xffffffffu,
                        clientMinor_ < minorExtendedHeader ? ECA_16KARRAYCLIENT : ECA_TOLARGE,
                        "update larger than the array limit");
        }
    }
    events.clear();
}

// ---------------------------------------------------------------------------------------------
// Sending

void Circuit::error(const Header &h, uint32_t cid, uint32_t status, const std::string &text)
{
    std::vector<uint8_t> out;
    appendError(out, h, cid, status, text);
    queueReply(out);
}

void Circuit::reply(const Header &h, const void *payload, size_t size)
{
    std::vector<uint8_t> out;
    appendMessage(out, h, payload, size);
    queueReply(out);
}

// May wait until the sender has made room, which also stops the reading of further requests. Once
// the circuit stops or the sender has ended, the reply is dropped.
void Circuit::queueReply(std::vector<uint8_t> &bytes)
{
    std::unique_lock<std::mutex> lock(queueMutex_);
    // A client that does not read its replies is not read from either.
    if (fd_ >= 0)
        drained_.wait(lock, [this] { return replies_.size() < replyQueueLimit || stop_ || senderDone_; });
    if (stop_ || senderDone_)
        return;
    if (fd_ >= 0 && replies_.empty() && !writing_) {
        // Nothing ahead of it and nobody writing: the reply goes out from here without waking the
        // sender, as far as the socket takes it now; the sender writes the rest.
        writing_ = true;
        // Callbacks can queue updates during the send. writing_ keeps the sender from writing at
        // the same time and mixing its bytes with these.
        lock.unlock();
        ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        // A failed send counts as nothing sent. The bytes then go to the sender, which meets the
        // error itself and ends the circuit.
        size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
        if (sent) {
            sentBytes_ += sent;
            lastSend_ = monotonic();
        }
        lock.lock();
        writing_ = false;
        // The rest goes to the front because other replies may have been queued during the send.
        // With 60 of 100 bytes gone, the other 40 must follow before anything else.
        replies_.insert(replies_.begin(), bytes.begin() + static_cast<ptrdiff_t>(sent), bytes.end());
        // The sender only if there is something for it (the rest, or updates that came meanwhile).
        if (!replies_.empty() || rightsDirty_ || (!eventsOff_ && !pending_.empty()))
            wake_.notify_one();
        drained_.notify_all();
        return;
    }
    replies_.insert(replies_.end(), bytes.begin(), bytes.end());
    wake_.notify_one();
}

// The sender's work without a socket: replies, rights, then updates, batch after batch until none
// is left, unless events are off.
void Circuit::drain(std::vector<uint8_t> &out)
{
    std::vector<Event> events;
    bool rights;
    {
        std::lock_guard<std::mutex> guard(queueMutex_);
        out.insert(out.end(), replies_.begin(), replies_.end());
        replies_.clear();
        rights = rightsDirty_;
        rightsDirty_ = false;
    }
    if (rights)
        refreshRights(out);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(queueMutex_);
            if (eventsOff_)
                break;
            collectEvents(events, eventBatch);
        }
        if (events.empty())
            break;
        encodeEvents(events, out);
    }
}

// Writes everything or returns false, when the circuit stops or the socket fails. Called with
// writing_ set and without queueMutex_, which it takes itself.
bool Circuit::writeAll(const std::vector<uint8_t> &bytes)
{
    size_t off = 0;
    bool full = false;
    while (off < bytes.size()) {
        ssize_t n = send(fd_, bytes.data() + off, bytes.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
            sentBytes_ += static_cast<uint64_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!full) {
                // From here post keeps just the newest reading per subscription, so a client that
                // stops reading does not pile up updates.
                std::lock_guard<std::mutex> guard(queueMutex_);
                socketFull_ = true;
                full = true;
            }
            pollfd p{fd_, POLLOUT, 0};
            // The limit of one second makes the loop look at stop_ now and then, even if the
            // client takes nothing.
            int rc = poll(&p, 1, 1000);
            if (stop_)
                return false;
            if (rc > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
                return false;
            continue;
        }
        return false;
    }
    if (full) {
        std::lock_guard<std::mutex> guard(queueMutex_);
        socketFull_ = false;
    }
    lastSend_ = monotonic();
    return true;
}

// Each round takes the waiting replies and one batch of updates under the lock, then encodes and
// writes them without it. On the wire replies come first, then rights, then updates.
void Circuit::senderLoop()
{
    std::vector<uint8_t> out;
    std::vector<Event> events;
    for (;;) {
        bool rights;
        {
            std::unique_lock<std::mutex> lock(queueMutex_);
            // One writer at a time: the receiver may be writing a reply of its own.
            wake_.wait(lock, [this] {
                return stop_ ||
                       (!writing_ && (!replies_.empty() || rightsDirty_ || (!eventsOff_ && !pending_.empty())));
            });
            if (stop_)
                break;
            // out is empty here, so the swap also empties replies_, which is why threads waiting
            // for room are notified next.
            out.swap(replies_);
            writing_ = true;
            drained_.notify_all();
            rights = rightsDirty_;
            rightsDirty_ = false;
            if (!eventsOff_)
                collectEvents(events, eventBatch);
        }
        if (rights)
            refreshRights(out);
        encodeEvents(events, out);
        bool ok = writeAll(out);
        {
            std::lock_guard<std::mutex> guard(queueMutex_);
            writing_ = false;
            drained_.notify_all();
        }
        if (!ok)
            break;
        out.clear();
        // One large image should not keep its buffer for the circuit's lifetime.
        if (out.capacity() > 4 * replyQueueLimit)
            std::vector<uint8_t>().swap(out);
    }
    {
        // Frees threads that wait for room in queueReply and ends the receiver's wait for the last
        // replies.
        std::lock_guard<std::mutex> guard(queueMutex_);
        senderDone_ = true;
        drained_.notify_all();
    }
    // The receiver may be waiting for a request; without a sender the circuit is over.
    if (fd_ >= 0)
        shutdown(fd_, SHUT_RDWR);
}

// ---------------------------------------------------------------------------------------------
// Reports

size_t Circuit::channelCount()
{
    std::lock_guard<std::mutex> guard(chanMutex_);
    return channels_.size();
}

// Level 0 prints one line, 1 adds times and byte counts, 2 the channels. chanMutex_ is held while
// printing, so channels cannot vanish from the list.
void Circuit::report(unsigned level)
{
    std::lock_guard<std::mutex> guard(chanMutex_);
    epicsStdoutPrintf("TCP %s(%s): User=\"%s\", V4.%u, %zu Channels, Priority=%u\n", peerText_.c_str(),
                      who_.host.c_str(), who_.user.c_str(), clientMinor_.load(), channels_.size(),
                      priority_.load());
    if (level >= 1) {
        double now = monotonic();
        size_t unsent;
        bool off, full;
        {
            // Taken inside chanMutex_, the same order as in refreshRights, and released before
            // printing so that slow output does not block post.
            std::lock_guard<std::mutex> q(queueMutex_);
            // Counts the queued replies, not waiting updates or bytes the sender has already taken
            // over.
            unsent = replies_.size();
            off = eventsOff_;
            full = socketFull_;
        }
        epicsStdoutPrintf("\tSecs since last send %6.2f, Secs since last receive %6.2f\n",
                          now - lastSend_.load(), now - lastReceive_.load());
        epicsStdoutPrintf("\tUnprocessed request bytes=%zu, Undelivered response bytes=%zu\n",
                          unprocessed_.load(), unsent);
        epicsStdoutPrintf("\tBytes sent=%llu, received=%llu, coalesced updates=%llu%s%s\n",
                          static_cast<unsigned long long>(sentBytes_.load()),
                          static_cast<unsigned long long>(receivedBytes_.load()),
                          static_cast<unsigned long long>(coalesced_.load()),
                          off ? ", events off" : "", full ? ", socket full" : "");
    }
    if (level >= 2) {
        for (auto &entry : channels_) {
            Channel *c = entry.second.get();
            epicsStdoutPrintf("\t%s (%s, %zu subscription%s)\n", c->name.c_str(), rightsText(c->rights),
                              c->subids.size(), c->subids.size() == 1 ? "" : "s");
        }
    }
}

} // namespace ca
