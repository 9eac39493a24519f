/*
 * Opens message-level clients on a Served's loopback server, and loads and subscribes to an image
 * plugin's records. The order is load, serve, connect: a client asks the running server for its
 * port. Failure comes back as a null client or false, which the callers turn into a failed row.
 */
#include "benchCaSupport.h"

#include <stdlib.h>

namespace bench {

std::unique_ptr<catest::RawClient> caClient(Served &s)
{
    std::unique_ptr<catest::RawClient> c(new catest::RawClient);
    if (!c->connect(s.server->tcpPort()) || !c->hello())
        return nullptr;
    return c;
}

bool subscribeImage(catest::RawClient &c, const std::string &prefix, int32_t &id0)
{
    uint32_t data = c.create(prefix + "ArrayData", 1), uid = c.create(prefix + "UniqueId_RBV", 2);
    if (!data || !uid)
        return false;
    // The last argument comes back as param2 of each update, here and in receiveImages: 1 marks an
    // array, 2 a unique id.
    c.subscribe(ca::valChar, 0, data, 1);
    c.subscribe(ca::valLong, 1, uid, 2);
    bool gotData = false, gotId = false;
    catest::Message m;
    while ((!gotData || !gotId) && c.recv(m, 10)) {
        if (m.h.command != ca::cmdEventAdd)
            continue;
        if (m.h.param2 == 2 && m.payload.size() >= 4) {
            id0 = static_cast<int32_t>(ca::get32(m.payload.data()));
            gotId = true;
        }
        gotData = gotData || m.h.param2 == 1;
    }
    return gotData && gotId;
}

void loadImageRecords(Served &s, const char *r, const char *port, const char *source)
{
    const std::string db = std::string(GEMLO_SOURCE_DIR) + "/framework/ADCore/Db";
    // As a start-up script does: the templates find the ones they include on the path.
    setenv("EPICS_DB_INCLUDE_PATH", db.c_str(), 1);
    const std::string base = std::string("P=13GEM1:,R=") + r + ",PORT=" + port;
    // NELEMENTS is 1024 x 1024 = 1048576, one whole Mono8 frame.
    s.load(db + "/NDStdArrays.template",
           base + ",NDARRAY_PORT=" + source + ",ENABLED=1,TYPE=Int8,FTVL=UCHAR,NELEMENTS=1048576");
}

} // namespace bench
