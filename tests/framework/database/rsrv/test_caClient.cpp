// The IOC's own Channel Access client (libca in a link namespace of its own) against the IOC's
// server on loopback: monitors with alarm and time, writes with and without completion, a name
// nobody serves, and a server that goes and comes back on the same port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "caServer.h"
#include "caTestClient.h"
#include "dbCaClient.h"
#include "epicsStdio.h"
#include "rsrvDatabase.h"
#include "SettingsPort.h"

using namespace ca;

namespace {

const char *clientDb = R"DB(
record(longout, "C:Int") { field(DTYP, "asynInt32") field(OUT, "@asyn(CCP)INT") }
record(ai, "C:Dbl") { field(DTYP, "asynFloat64") field(INP, "@asyn(CCP)DBL") field(PREC, "3") field(SCAN, "I/O Intr") }
record(stringin, "C:Str") { field(DTYP, "asynOctetRead") field(INP, "@asyn(CCP)STR") }
)DB";

// The newest value a channel's listener saw, and a wait for a condition on it.
struct Seen {
    std::mutex m;
    std::condition_variable cv;
    caClientValue last;
    int updates = 0;

    caClientChannel::Listener listener()
    {
        return [this](const caClientValue &v) {
            std::lock_guard<std::mutex> g(m);
            last = v;
            updates++;
            cv.notify_all();
        };
    }
    bool waitFor(std::function<bool(const caClientValue &)> pred, double seconds = 30)
    {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::duration<double>(seconds), [&] { return pred(last); });
    }
};

class CaClient : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        epicsStdoutSetHook([](void *, const char *) {}, nullptr);
        port = new gemlo_test::SettingsPort("CCP", 0, 0, 2.5, "hello"); // lives as ports do
        ASSERT_EQ(gemlo_test::loadDbAndStart(clientDb, testing::TempDir()), 0);
        serverPort = catest::freePort();
        ASSERT_NE(serverPort, 0);
        // Read by libca when it loads, at the first channel.
        std::string list = "127.0.0.1:" + std::to_string(serverPort);
        setenv("EPICS_CA_ADDR_LIST", list.c_str(), 1);
        setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
    }
    void SetUp() override
    {
        std::string why;
        if (!caClientAvailable(why)) GTEST_SKIP() << why;
        startServer();
    }
    void TearDown() override
    {
        server.reset();
        source.reset();
    }
    void startServer()
    {
        source.reset(new DatabaseSource);
        ServerConfig cfg;
        cfg.port = serverPort;
        in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        cfg.interfaces = {lo};
        cfg.autoBeaconAddresses = false;
        server.reset(new Server(*source, cfg));
        std::string error;
        ASSERT_TRUE(server->bind(error)) << error;
        server->start();
    }
    static gemlo_test::SettingsPort *port;
    static uint16_t serverPort;
    std::unique_ptr<DatabaseSource> source;
    std::unique_ptr<Server> server;
};

gemlo_test::SettingsPort *CaClient::port = nullptr;
uint16_t CaClient::serverPort = 0;

bool hasNumber(const caClientValue &v, double x)
{
    return v.connected && v.hasValue && v.numbers.size() == 1 && v.numbers[0] == x;
}

TEST_F(CaClient, MonitorsTheValueWithItsAlarmAndTime)
{
    Seen seen;
    caClientChannel dbl("C:Dbl", seen.listener());
    ASSERT_EQ(dbl.error(), "");
    ASSERT_TRUE(seen.waitFor([](const caClientValue &v) { return hasNumber(v, 2.5); }))
        << "connected " << dbl.value().connected;
    caClientValue v = dbl.value();
    EXPECT_EQ(v.nativeType, 6); // DBF_DOUBLE as the network numbers it
    EXPECT_EQ(v.nativeCount, 1u);
    EXPECT_TRUE(v.readAccess);
    EXPECT_EQ(v.severity, 0);
    EXPECT_NE(v.time.secPastEpoch, 0u);

    Seen text;
    caClientChannel str("C:Str", text.listener());
    ASSERT_TRUE(text.waitFor([](const caClientValue &v) { return v.hasValue && v.text == "hello"; }));
}

TEST_F(CaClient, WritesReachTheRecordAndCompletionsReport)
{
    Seen seen;
    caClientChannel c("C:Int", seen.listener());
    ASSERT_TRUE(seen.waitFor([](const caClientValue &v) { return v.connected && v.hasValue; }));
    std::string why;
    ASSERT_TRUE(c.put(11.0, why)) << why;
    ASSERT_TRUE(seen.waitFor([](const caClientValue &v) { return hasNumber(v, 11); }));
    int value = 0;
    port->getIntegerParam(port->intParam, &value);
    EXPECT_EQ(value, 11);

    std::mutex m;
    std::condition_variable cv;
    int status = 0;
    ASSERT_TRUE(c.putCallback(12.0, [&](int s, const std::string &) {
        std::lock_guard<std::mutex> g(m);
        status = s;
        cv.notify_all();
    }, why)) << why;
    {
        std::unique_lock<std::mutex> g(m);
        ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(30), [&] { return status != 0; }));
    }
    EXPECT_EQ(status, 1); // ECA_NORMAL
    port->getIntegerParam(port->intParam, &value);
    EXPECT_EQ(value, 12);
}

TEST_F(CaClient, ANameNobodyServesStaysDisconnectedAndRefusesWrites)
{
    Seen known;
    caClientChannel served("C:Dbl", known.listener());
    caClientChannel unknown("C:NoSuchRecord");
    // The served channel's search went out with the other's: by now the other had its answer.
    ASSERT_TRUE(known.waitFor([](const caClientValue &v) { return v.connected; }));
    EXPECT_FALSE(unknown.connected());
    EXPECT_FALSE(unknown.value().hasValue);
    std::string why;
    EXPECT_FALSE(unknown.put(1.0, why));
    EXPECT_EQ(why, "C:NoSuchRecord: not connected");
}

TEST_F(CaClient, AServerThatGoesIsSeenAndItsReturnReconnectsWithFreshValues)
{
    Seen seen;
    caClientChannel c("C:Dbl", seen.listener());
    ASSERT_TRUE(seen.waitFor([](const caClientValue &v) { return hasNumber(v, 2.5); }));

    server.reset();
    source.reset();
    // No stale value shown as good while disconnected.
    ASSERT_TRUE(seen.waitFor([](const caClientValue &v) { return !v.connected; }));
    caClientValue gone = c.value();
    EXPECT_FALSE(gone.hasValue);
    EXPECT_EQ(gone.severity, 3);

    port->lock();
    port->setDoubleParam(port->dblParam, 4.75);
    port->callParamCallbacks();
    port->unlock();
    startServer();
    // libca searches again by itself and its monitor brings the value as it is now.
    ASSERT_TRUE(seen.waitFor([](const caClientValue &v) { return hasNumber(v, 4.75); }, 120));
}

} // namespace
