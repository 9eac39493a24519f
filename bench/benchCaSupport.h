/* What the Channel Access benchmarks share: the bench port's records served by the IOC's server
 * on loopback, a message-level client of it, and a client's tally of an image plugin's waveform
 * (13GEM1:<R>ArrayData of the shipped templates) with the plugin's unique id.
 */
#ifndef INC_benchCaSupport_H
#define INC_benchCaSupport_H

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "asynPortDriver.h"
#include "benchCommon.h"
#include "caServer.h"
#include "caTestClient.h"
#include "dbAccess.h"
#include "epicsStdio.h"
#include "initHooks.h"
#include "rsrvDatabase.h"
#include "SettingsPort.h"

namespace bench {

constexpr size_t frameBytes = 1 << 20;

class CaPort : public asynPortDriver {
public:
    CaPort()
        : asynPortDriver("CABENCH", 1, asynInt32Mask | asynFloat64Mask | asynInt8ArrayMask,
                         asynInt32Mask | asynFloat64Mask | asynInt8ArrayMask, 0, 1, 0, 0)
    {
        createParam("VALUE", asynParamFloat64, &valueParam);
        createParam("COUNTER", asynParamInt32, &counterParam);
        createParam("FRAME", asynParamInt8Array, &frameParam);
        setDoubleParam(valueParam, 1.25);
        setIntegerParam(counterParam, 0);
    }
    int valueParam, counterParam, frameParam;
};

constexpr const char *caDb = R"DB(
record(ai, "B:Value_RBV") { field(DTYP, "asynFloat64") field(INP, "@asyn(CABENCH)VALUE") field(SCAN, "I/O Intr") field(PREC, "3") }
record(longin, "B:Counter_RBV") { field(DTYP, "asynInt32") field(INP, "@asyn(CABENCH)COUNTER") field(SCAN, "I/O Intr") }
record(waveform, "B:Frame") { field(DTYP, "asynInt8ArrayIn") field(INP, "@asyn(CABENCH)FRAME") field(FTVL, "UCHAR")
    field(NELM, "1048576") field(SCAN, "I/O Intr") }
)DB";

struct Served {
    CaPort *port = nullptr;
    std::unique_ptr<ca::DatabaseSource> source;
    std::unique_ptr<ca::Server> server;
    std::string error;

    /* The bench port and its records, served. */
    Served() : Served(nullptr)
    {
        port = new CaPort; // lives until the process ends, as ports do
        if (gemlo_test::loadDbText(caDb, "/tmp/") != 0)
            error = "records did not load";
        else
            serve();
    }
    /* Nothing loaded yet: the caller loads its records, then serves them. */
    explicit Served(std::nullptr_t)
    {
        epicsStdoutSetHook([](void *, const char *text) { fputs(text, stderr); }, nullptr);
    }
    ~Served()
    {
        server.reset();
        source.reset();
        epicsStdoutSetHook(nullptr, nullptr);
    }

    bool load(const std::string &path, const std::string &macros)
    {
        if (dbLoadRecords(path.c_str(), macros.c_str()) != 0) {
            error = "records of " + path + " did not load";
            return false;
        }
        return true;
    }
    bool serve()
    {
        // The records start (device support, scans) before they are served.
        initHookAnnounce(initHookAtIocRun);
        source.reset(new ca::DatabaseSource);
        ca::ServerConfig cfg;
        cfg.port = 0;
        in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        cfg.interfaces = {lo};
        cfg.autoBeaconAddresses = false;
        server.reset(new ca::Server(*source, cfg));
        if (!server->bind(error))
            return false;
        server->start();
        return true;
    }
};

std::unique_ptr<catest::RawClient> caClient(Served &s);

/* What a client subscribed to an image waveform and to its plugin's unique id received. */
struct ImageTally {
    uint32_t arrays = 0, ids = 0;
    uint32_t missedIds = 0;     /* gaps in the unique ids */
    uint32_t patternBreaks = 0; /* arrays whose first pixel is not the previous one's plus one */
    bool ordered = true;
    int32_t lastId = 0;
    uint32_t lastTag = 0; /* the first four bytes of the newest array */
    size_t bytes = 0;
    double firstArray = 0, lastArray = 0;
};

/* Subscribes on one circuit to NAME:ArrayData (all its elements) and NAME:UniqueId_RBV, and takes
   the first update of each (the values from before). */

bool subscribeImage(catest::RawClient &c, const std::string &prefix, int32_t &id0);

/* Receives until done(tally) once the last unique id `final` is known (non-zero), or until
   `idle` seconds pass without a message. */
template <class Done>
ImageTally receiveImages(catest::RawClient &c, int32_t id0, size_t arrayBytes,
                         const std::atomic<int32_t> &final, double idle, Done done)
{
    ImageTally t;
    t.lastId = id0;
    int lastPixel = -1;
    double lastMessage = monoSeconds();
    catest::Message m;
    for (;;) {
        int32_t end = final.load();
        if (end && done(t, end))
            break;
        // In slices, so that a `final` set while nothing arrives is seen.
        if (!c.recv(m, 0.1)) {
            if (c.eof() || monoSeconds() - lastMessage > idle)
                break;
            continue;
        }
        lastMessage = monoSeconds();
        if (m.h.command != ca::cmdEventAdd)
            continue;
        if (m.h.param2 == 2 && m.payload.size() >= 4) {
            int32_t id = static_cast<int32_t>(ca::get32(m.payload.data()));
            t.ordered = t.ordered && id > t.lastId;
            if (id > t.lastId)
                t.missedIds += static_cast<uint32_t>(id - t.lastId - 1);
            t.lastId = id;
            t.ids++;
        } else if (m.h.param2 == 1 && m.payload.size() >= arrayBytes) {
            double now = monoSeconds();
            if (!t.arrays)
                t.firstArray = now;
            t.lastArray = now;
            t.arrays++;
            t.bytes += m.payload.size() + 24;
            memcpy(&t.lastTag, m.payload.data(), sizeof t.lastTag);
            int pixel = m.payload[0];
            if (lastPixel >= 0 && pixel != (lastPixel + 1) % 255)
                t.patternBreaks++;
            lastPixel = pixel;
        }
    }
    return t;
}

/* The image plugin's records of the shipped templates, 13GEM1:<r>..., on port, fed by source. */
void loadImageRecords(Served &s, const char *r, const char *port, const char *source);

} // namespace bench

#endif
