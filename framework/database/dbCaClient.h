/* The IOC's Channel Access client: Debian's libca, loaded at first use into a link namespace of
 * its own (dlmopen), so that its libCom's names (epicsThread, epicsEvent, calcPerform, ...) never
 * meet this layer's. One client context serves the whole IOC, with preemptive callbacks: updates
 * and connection changes arrive on libca's own threads.
 *
 * A caClientChannel is one channel by name: it connects and reconnects by itself, keeps a
 * monitor of its value with alarm and time stamp, and writes with or without completion.
 */
#ifndef INC_dbCaClient_H
#define INC_dbCaClient_H

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "epicsTime.h"

/* The value of a channel as its monitor last delivered it. */
struct caClientValue {
    bool connected = false;
    bool hasValue = false;     /* an update arrived since the last connection */
    bool readAccess = false, writeAccess = false;
    short nativeType = -1;     /* the server's DBF type of the field (DBR_* numbering) */
    unsigned long nativeCount = 0;
    std::vector<double> numbers; /* numeric and enum channels: every element (an enum's index) */
    std::string text;          /* string channels: the value */
    short status = 0, severity = 3;
    epicsTimeStamp time{0, 0};
};

class caClientChannel {
public:
    /* Called on libca's thread after each update and each change of connection or rights. */
    typedef std::function<void(const caClientValue &)> Listener;

    /* Starts connecting; a channel that cannot be made (no libca) says why in error(). Not to be
       made or destroyed inside a listener: libca holds its callback lock there. */
    caClientChannel(const std::string &name, Listener listener = Listener());
    ~caClientChannel();
    caClientChannel(const caClientChannel &) = delete;
    caClientChannel &operator=(const caClientChannel &) = delete;

    const std::string &name() const { return name_; }
    const std::string &error() const { return error_; }
    caClientValue value() const;
    bool connected() const;

    /* Fire-and-forget writes; false with the reason (not connected, no write access). */
    bool put(double value, std::string &why);
    bool put(const std::string &value, std::string &why);
    /* A write whose completion (the server's WRITE_NOTIFY reply) calls done with the status
       libca gives (1 = normal) and its message. */
    bool putCallback(double value, std::function<void(int status, const std::string &message)> done,
                     std::string &why);

    /* Connected channels whose first update came, out of all, for dbcar-style reports. */
    static void counts(int &channels, int &connected);

    struct Pvt;

private:
    std::string name_;
    std::string error_;
    std::shared_ptr<Pvt> pvt_;
};

/* Whether libca can be loaded in this process, with the reason when not (a sanitizer build:
   its runtime does not follow a second link namespace). */
bool caClientAvailable(std::string &why);

#endif
