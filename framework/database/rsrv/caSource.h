/* What the Channel Access server needs of the database: names to channels, values with their
 * metadata, writes, subscriptions and access rights. The IOC's adapter (rsrvDatabase.cpp) serves
 * the records; tests and the fuzz target may bring their own. */
#ifndef INC_caSource_H
#define INC_caSource_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "caDbr.h"

namespace ca {

/* Who is asking: what the client claimed and where its connection comes from. */
struct ClientIdentity {
    std::string user;
    std::string host;    /* HOST_NAME as sent */
    std::string address; /* the peer's address, dotted quad */
};

/* An event: its mask and the channel's value at that moment. Mask 0 is the first call of a
   subscription: the value when it began. */
using EventCallback = std::function<void(unsigned mask, std::shared_ptr<const Reading> reading)>;

/* Ends its subscription when destroyed; after that no callback of it runs or is running. */
class SourceSubscription {
public:
    virtual ~SourceSubscription() = default;
};

/* One record field a client opened. Calls come from the circuit's own threads, never while the
   server holds the lock that database callbacks take to post an update. */
class SourceChannel {
public:
    virtual ~SourceChannel() = default;
    /* Native element type and element count (NELM of an array). */
    virtual Elem type() const = 0;
    virtual uint32_t count() const = 0;
    /* The value now, with metadata. False with the reason when there is none to give. */
    virtual bool read(Reading &out, std::string &error) = 0;
    /* Writes through the record as the shell's dbpf does. ECA_NORMAL, or ECA_PUTFAIL with the
       reason in message. */
    virtual uint32_t write(const WriteValue &value, std::string &message) = 0;
    /* Put with completion: done(status, message) is called once when the processing the
       write started has ended, from any thread, possibly before this returns; it must not block.
       The handle cancels the request when it is released (done is not called after that). */
    virtual std::shared_ptr<void> writeNotify(const WriteValue &value,
                                              std::function<void(uint32_t, const std::string &)> done)
    {
        std::string message;
        uint32_t status = write(value, message);
        done(status, message);
        return nullptr;
    }
    /* accessRead | accessWrite for this client. */
    virtual uint32_t rights(const ClientIdentity &who) = 0;
    /* Calls cb once with the value now (mask 0), before this returns, then for every event
       whose bits meet mask, each newer than the one before: none lost, none twice. cb must not
       block nor call into the source. */
    virtual std::unique_ptr<SourceSubscription> subscribe(unsigned mask, EventCallback cb) = 0;
};

class Source {
public:
    virtual ~Source() = default;
    /* Whether a channel of this name ("REC" or "REC.FIELD") exists; cheap, for searches. */
    virtual bool exists(const std::string &name) = 0;
    /* Opens the channel, or returns NULL. */
    virtual std::unique_ptr<SourceChannel> open(const std::string &name) = 0;
    /* Largest element count of any channel (sizes what a client may write). */
    virtual uint32_t largestCount() = 0;
    /* cb is called whenever the rights of open channels may have changed (access rules read
       again, a rule's input changed). */
    virtual void onRightsChanged(std::function<void()> cb) = 0;
};

} // namespace ca

#endif
