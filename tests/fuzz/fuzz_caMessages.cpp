/* Fuzz target: the Channel Access server's message decoding. Each input is fed, as a client's
 * byte stream, to a circuit without a socket over real records (framing, the extended header,
 * every command, DBR decoding of writes, reads and subscriptions), and what the circuit would
 * send is drained; the same bytes are then taken as a search datagram.
 *
 * The records sit on a port of this file's own that keeps whatever is written, so inputs cannot
 * reach anything outside the process. No socket is opened: the server is never bound. What
 * comes out must be whole messages padded to 8, and search replies datagrams of at most 1024
 * bytes.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "asynPortDriver.h"
#include "caCircuit.h"
#include "caServer.h"
#include "dbAccess.h"
#include "epicsStdio.h"
#include "rsrvDatabase.h"
#include "SettingsPort.h"

namespace {

class FuzzPort : public gemlo_test::SettingsPort {
public:
    FuzzPort()
        : SettingsPort("FUZZCA", asynInt32Mask | asynFloat64Mask | asynOctetMask | asynInt16ArrayMask,
                       asynInt32Mask | asynFloat64Mask | asynOctetMask | asynInt16ArrayMask, 1.5, "fuzz")
    {
        createParam("WAVE", asynParamInt16Array, &waveParam);
        setIntegerParam(modeParam, 1);
        for (int i = 0; i < 10; i++)
            wave[i] = static_cast<epicsInt16>(i * 100);
    }
    asynStatus readInt16Array(asynUser *pasynUser, epicsInt16 *value, size_t nElements, size_t *nIn) override
    {
        (void)pasynUser;
        size_t n = nElements < 10 ? nElements : 10;
        memcpy(value, wave, n * sizeof wave[0]);
        *nIn = n;
        return asynSuccess;
    }
    asynStatus writeInt16Array(asynUser *pasynUser, epicsInt16 *value, size_t nElements) override
    {
        (void)pasynUser;
        memcpy(wave, value, (nElements < 10 ? nElements : 10) * sizeof wave[0]);
        return asynSuccess;
    }
    int waveParam;
    epicsInt16 wave[10];
};

const char *fuzzDb = R"DB(
record(longout, "F:Int") { field(DTYP, "asynInt32") field(OUT, "@asyn(FUZZCA)INT") field(EGU, "n") field(DRVH, "100") }
record(longin, "F:Int_RBV") { field(DTYP, "asynInt32") field(INP, "@asyn(FUZZCA)INT") field(SCAN, "I/O Intr") }
record(ao, "F:Dbl") { field(DTYP, "asynFloat64") field(OUT, "@asyn(FUZZCA)DBL") field(PREC, "3") }
record(stringout, "F:Str") { field(DTYP, "asynOctetWrite") field(OUT, "@asyn(FUZZCA)STR") }
record(mbbo, "F:Mode") { field(DTYP, "asynInt32") field(OUT, "@asyn(FUZZCA)MODE") field(ZRST, "Off") field(ONST, "On") }
record(waveform, "F:Wave") { field(DTYP, "asynInt16ArrayIn") field(INP, "@asyn(FUZZCA)WAVE") field(FTVL, "SHORT") field(NELM, "10") }
)DB";

ca::DatabaseSource *source;
ca::ServerConfig config;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (source)
        return 0;
    epicsStdoutSetHook([](void *, const char *) {}, nullptr);
    new FuzzPort; // lives until the process ends, as ports do
    gemlo_test::loadDbText(fuzzDb, "/tmp/");
    source = new ca::DatabaseSource;
    config.autoBeaconAddresses = false;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A server of its own for each input, so channel ids start over as in a fresh IOC.
    ca::Server server(*source, config);
    {
        ca::Circuit circuit(server, -1, peer);
        circuit.feed(data, size);
        std::vector<uint8_t> out;
        circuit.drain(out);
        // Everything sent is whole messages, padded to 8.
        ca::Framer check(0xffffffffu);
        check.setExtendedAllowed(true);
        check.feed(out.data(), out.size());
        ca::Header h;
        const uint8_t *p;
        while (check.next(h, p) == ca::Framer::Message) {
        }
        if (check.pending() != 0)
            __builtin_trap();
    }
    std::vector<std::vector<uint8_t>> replies;
    server.answerSearch(data, size, replies);
    for (const std::vector<uint8_t> &r : replies)
        if (r.size() > ca::maxUdpSend || r.size() % 8)
            __builtin_trap();
    return 0;
}
