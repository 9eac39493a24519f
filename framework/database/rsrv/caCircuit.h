/* One client's TCP virtual circuit: its channels and subscriptions, the requests it sends and
 * everything sent back.
 *
 * Two threads serve it. The receiver reads requests and acts on them (reads, writes into the
 * database, subscriptions); replies go to a bounded queue, or straight out when nothing is ahead
 * of them and the socket takes them at once. The sender writes that queue and the subscriptions'
 * updates to the socket and is the only one that ever waits on it. An update is
 * posted by whoever changed the value (a driver's callback, a write, a scan) into the
 * subscription's own short queue without waiting for anything; while the client's socket is full
 * or it asked for EVENTS_OFF, a new update replaces the newest queued one, so a slow client costs
 * a bounded amount of memory and still receives the latest value. */
#ifndef INC_caCircuit_H
#define INC_caCircuit_H

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "caMessage.h"
#include "caSource.h"

namespace ca {

class Server;
struct Channel;
struct Subscription;

class Circuit {
public:
    /* fd < 0: no socket (the fuzz target and protocol tests feed bytes and drain the output). */
    Circuit(Server &server, int fd, const sockaddr_in &peer);
    ~Circuit();
    Circuit(const Circuit &) = delete;
    Circuit &operator=(const Circuit &) = delete;

    /* Starts the two threads on the socket. */
    void start();
    /* Asks both threads to end (the socket is shut down); finished() turns true once they did. */
    void requestStop();
    bool finished() const { return finished_; }
    /* Waits for the threads after finished() or requestStop(). */
    void join();

    /* Without a socket: takes bytes as if received; false once the circuit would close. */
    bool feed(const uint8_t *data, size_t n);
    /* Without a socket: everything the sender would write now (replies, then queued updates). */
    void drain(std::vector<uint8_t> &out);

    /* Access rules may have changed: the sender recomputes every channel's rights. */
    void rightsChanged();

    /* casr */
    void report(unsigned level);
    size_t channelCount();
    const std::string &peerText() const { return peerText_; }

    /* For tests: updates merged into a newer one because the client was not reading. */
    uint64_t coalescedCount() const { return coalesced_; }

private:
    friend struct Subscription;
    struct Event {
        uint32_t subid;
        uint16_t type;
        uint32_t count;
        uint32_t nativeCount;
        uint32_t status;
        std::shared_ptr<const Reading> reading;
        bool coalesced;
    };

    void receiverLoop();
    void senderLoop();
    void finish();

    /* Acts on one message; false closes the circuit. */
    bool handle(const Header &h, const uint8_t *payload);
    bool handleVersion(const Header &h);
    bool handleIdentity(const Header &h, const uint8_t *payload);
    bool handleCreate(const Header &h, const uint8_t *payload);
    bool handleClear(const Header &h);
    bool handleRead(const Header &h);
    bool handleWrite(const Header &h, const uint8_t *payload, bool notify);
    bool handleEventAdd(const Header &h, const uint8_t *payload);
    bool handleEventCancel(const Header &h);
    bool handleSearch(const Header &h, const uint8_t *payload);

    Channel *findChannel(uint32_t sid);
    /* Replies to a request on a channel the client named wrongly. */
    void badChannel(const Header &h);
    /* False, with the error sent, where the request's type or count does not fit the channel. */
    bool typeAndCountFit(const Header &h, const Channel *c);
    void error(const Header &h, uint32_t cid, uint32_t status, const std::string &text);
    void reply(const Header &h, const void *payload = nullptr, size_t size = 0);
    /* Queues finished bytes, waiting while the client leaves too much unread. */
    void queueReply(std::vector<uint8_t> &bytes);
    /* For completions from database threads: appends without waiting for room. */
    void queueReplyNoWait(const std::vector<uint8_t> &bytes);
    /* Lets a put-notify completion reach the circuit only while it lives. */
    struct NotifyGate {
        std::mutex mutex;
        Circuit *circuit = nullptr;
    };
    std::shared_ptr<NotifyGate> notifyGate_;
    /* The element count a reply carries for a requested count. */
    uint32_t replyCount(uint32_t requested, uint32_t available, uint32_t native) const;
    /* Appends one read reply or update; false when it is too large for the limit. */
    bool encodeValue(std::vector<uint8_t> &out, const Header &h, uint32_t status, const Reading *r,
                     uint32_t requested, uint32_t native);

    void post(Subscription *sub, std::shared_ptr<const Reading> r, uint32_t status);
    void cancel(Subscription *sub);
    void removeChannel(Channel *chan);
    void collectEvents(std::vector<Event> &events, size_t most);
    void encodeEvents(std::vector<Event> &events, std::vector<uint8_t> &out);
    void refreshRights(std::vector<uint8_t> &out);
    bool writeAll(const std::vector<uint8_t> &bytes);

    Server &server_;
    int fd_;
    std::string peerText_;
    Framer framer_;
    std::thread receiver_, sender_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> finished_{false};
    bool senderDone_ = false;

    /* Written by the receiver only; read by report() and refreshRights() under chanMutex_. */
    std::mutex chanMutex_;
    std::map<uint32_t, std::unique_ptr<Channel>> channels_;
    std::map<uint32_t, std::shared_ptr<Subscription>> subs_;
    ClientIdentity who_;
    /* Set by the receiver, read by the sender and casr. */
    std::atomic<uint16_t> clientMinor_{0};
    std::atomic<uint16_t> priority_{0};
    std::atomic<size_t> unprocessed_{0}; /* request bytes received and not yet acted on */
    bool versionSeen_ = false;

    /* The sender's side: replies, pending updates and flow state, under queueMutex_. Nobody holds
       it while calling into the database or writing to the socket. */
    std::mutex queueMutex_;
    std::condition_variable wake_;      /* the sender: something to send */
    std::condition_variable drained_;   /* the receiver: the reply queue has room */
    std::vector<uint8_t> replies_;
    std::deque<std::shared_ptr<Subscription>> pending_;
    size_t queued_ = 0; /* updates in all subscriptions' queues */
    bool eventsOff_ = false;
    bool socketFull_ = false;
    bool writing_ = false;
    bool rightsDirty_ = false;
    std::atomic<uint64_t> coalesced_{0};
    std::atomic<uint64_t> sentBytes_{0}, receivedBytes_{0};
    std::atomic<double> lastSend_{0}, lastReceive_{0};
};

} // namespace ca

#endif
