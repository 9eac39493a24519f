// Port clients: connection, refusal, round trips and locking.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "asynPortClient.h"
#include "asynTestSupport.h"

namespace {

/* A port that counts what clients ask of it and checks that requests never overlap. */
class CountingPort : public asynPortDriver {
public:
    // Creates its parameters without values, which the round-trip test relies on for its first
    // read.
    explicit CountingPort(const char *name) : asynPortDriver(name, 1, 0, 0, 0, 1, 0, 0)
    {
        createParam("COUNT", asynParamInt32, &Count);
        createParam("LEVEL", asynParamFloat64, &Level);
        createParam("NAME", asynParamOctet, &Name);
    }
    asynStatus readInt32(asynUser *u, epicsInt32 *v) override
    {
        // Counted before the base class is called, so a request that then fails is counted as
        // well.
        ++reads;
        return asynPortDriver::readInt32(u, v);
    }
    asynStatus writeInt32(asynUser *u, epicsInt32 v) override
    {
        ++writes;
        // inside is the number of threads now in this method. A result above 1 means a second
        // request entered before the first had left, and the flag stays set from then on.
        if (++inside > 1) overlapped = true;
        ++unguardedSum;  // a plain int: only the port lock keeps it consistent
        asynStatus status = asynPortDriver::writeInt32(u, v);
        --inside;
        return status;
    }
    asynStatus drvUserCreate(asynUser *u, const char *drvInfo, const char **t, size_t *s) override
    {
        // Counts the attempt and not the success: a lookup of an unknown drvInfo adds one here
        // too.
        ++creates;
        return asynPortDriver::drvUserCreate(u, drvInfo, t, s);
    }
    asynStatus drvUserDestroy(asynUser *u) override
    {
        ++destroys;
        return asynPortDriver::drvUserDestroy(u);
    }
    int Count = -1, Level = -1, Name = -1;
    // Atomic because the test's thread reads these without holding the port lock, and so that the
    // overlap check itself works when threads do collide.
    std::atomic<int> reads{0}, writes{0}, creates{0}, destroys{0}, inside{0};
    std::atomic<bool> overlapped{false};
    int unguardedSum = 0;
};

struct RefusedClient {
    const char *label;
    const char *port;
    const char *drvInfo;
    // drvUserCreate calls per client: 1 when the port is found and there is a drvInfo to look up,
    // otherwise 0. The test multiplies it by its three clients.
    int expectedCreates;
};

void PrintTo(const RefusedClient &c, std::ostream *os) { *os << c.label; }

class ClientRefused : public ::testing::TestWithParam<RefusedClient> {};

// The clients live in an inner block so that the counts after it also cover their destructors.
TEST_P(ClientRefused, EveryCallFailsWithoutTouchingThePort)
{
    const RefusedClient &c = GetParam();
    CountingPort port("CL");
    {
        asynInt32Client i32(c.port, 0, c.drvInfo);
        asynFloat64Client f64(c.port, 0, c.drvInfo);
        asynOctetClient oct(c.port, 0, c.drvInfo);
        EXPECT_EQ(i32.connectStatus(), asynError);
        EXPECT_EQ(f64.connectStatus(), asynError);
        EXPECT_EQ(oct.connectStatus(), asynError);
        // This holds for the unknown parameter as well, where the port itself exists: a client
        // that failed to connect exposes neither port nor reason.
        EXPECT_EQ(i32.port(), nullptr);
        EXPECT_EQ(i32.reason(), -1);
        // The asynUser is there even after a refusal, because it carries the message.
        ASSERT_NE(i32.user(), nullptr);
        EXPECT_NE(i32.user()->errorMessage[0], '\0') << "the refusal should say why";
        EXPECT_EQ(port.creates.load(), 3 * c.expectedCreates);

        // Values a read could not plausibly produce by itself, so the later checks show that a
        // failed read leaves its output untouched.
        epicsInt32 iv = 7;
        double dv = 7.5;
        std::string sv = "keep";
        EXPECT_NE(i32.read(&iv), asynSuccess);
        EXPECT_NE(i32.write(1), asynSuccess);
        EXPECT_NE(f64.read(&dv), asynSuccess);
        EXPECT_NE(f64.write(1.0), asynSuccess);
        EXPECT_NE(oct.read(sv), asynSuccess);
        EXPECT_NE(oct.write("x"), asynSuccess);
        EXPECT_EQ(iv, 7);
        EXPECT_EQ(dv, 7.5);
        EXPECT_EQ(sv, "keep");
    }
    EXPECT_EQ(port.reads.load(), 0);
    EXPECT_EQ(port.writes.load(), 0);
    // No drvUserCreate succeeded, so there must be no matching drvUserDestroy.
    EXPECT_EQ(port.destroys.load(), 0);
    EXPECT_EQ(port.creates.load(), 3 * c.expectedCreates);
}

INSTANTIATE_TEST_SUITE_P(Cases, ClientRefused,
                         ::testing::Values(RefusedClient{"unknownPort", "NOPE", "COUNT", 0},
                                           RefusedClient{"unknownParam", "CL", "NOPE", 1},
                                           RefusedClient{"nullPort", nullptr, "COUNT", 0},
                                           RefusedClient{"nullDrvInfo", "CL", nullptr, 0}),
                         [](const ::testing::TestParamInfo<RefusedClient> &info) {
                             return std::string(info.param.label);
                         });

TEST(Clients, RoundTripThroughTheParameterLibrary)
{
    CountingPort port("CL");
    std::vector<int> published;
    // Records the index of each published parameter in order. The list is complete as soon as a
    // write returns, because publishing happens within the write.
    port.addParamListener([&](const asynParamUpdate &u) { published.push_back(u.index); });
    {
        asynInt32Client count("CL", 0, "COUNT");
        asynFloat64Client level("CL", 0, "LEVEL");
        asynOctetClient name("CL", 0, "NAME");
        ASSERT_EQ(count.connectStatus(), asynSuccess);
        ASSERT_EQ(level.connectStatus(), asynSuccess);
        ASSERT_EQ(name.connectStatus(), asynSuccess);
        EXPECT_EQ(count.reason(), port.Count);
        EXPECT_EQ(level.reason(), port.Level);
        EXPECT_EQ(name.reason(), port.Name);
        EXPECT_EQ(count.port(), &port);

        epicsInt32 iv = 3;
        // A parameter that was created but not yet written has no value to give. The read fails
        // and leaves iv at 3.
        EXPECT_EQ(count.read(&iv), asynError) << "never set: no value";
        EXPECT_EQ(iv, 3);

        EXPECT_EQ(count.write(12), asynSuccess);
        EXPECT_EQ(level.write(0.125), asynSuccess);
        EXPECT_EQ(name.write("camera one"), asynSuccess);
        // One update for each write, in the order of the writes.
        EXPECT_EQ(published, (std::vector<int>{port.Count, port.Level, port.Name}));

        double dv = 0;
        std::string sv;
        EXPECT_EQ(count.read(&iv), asynSuccess);
        EXPECT_EQ(iv, 12);
        EXPECT_EQ(level.read(&dv), asynSuccess);
        EXPECT_EQ(dv, 0.125);
        EXPECT_EQ(name.read(sv), asynSuccess);
        EXPECT_EQ(sv, "camera one");

        // A value longer than the client's first read buffer comes back whole.
        std::string longText(5000, 'q');
        longText[4999] = 'z';
        EXPECT_EQ(name.write(longText), asynSuccess);
        EXPECT_EQ(name.read(sv), asynSuccess);
        EXPECT_EQ(sv, longText);

        // An int32 client on a float64 parameter is refused by the port.
        asynInt32Client wrong("CL", 0, "LEVEL");
        // Connecting looks up the name and does not compare types, so the mismatch appears at the
        // first read or write.
        ASSERT_EQ(wrong.connectStatus(), asynSuccess);
        EXPECT_EQ(wrong.write(1), asynError);
        EXPECT_EQ(wrong.read(&iv), asynError);
    }
    // One for each client of the block, including the one whose reads and writes were refused.
    EXPECT_EQ(port.destroys.load(), 4);
}

TEST(Clients, DetectorWriteInt32StoresAndCallsBack)
{
    TestDetector d("DETW");
    d.callParamCallbacks();  // publish the defaults first
    std::vector<asynParamUpdate> seen;
    d.addParamListener([&](const asynParamUpdate &u) { seen.push_back(u); });
    // Connected after the defaults were published, so seen holds just what the write below causes.
    asynInt32Client acquire("DETW", 0, ADAcquireString);
    ASSERT_EQ(acquire.connectStatus(), asynSuccess);
    EXPECT_EQ(acquire.reason(), d.ADAcquire);
    EXPECT_EQ(acquire.write(1), asynSuccess);
    // Acquire and, raised with it, the busy flag a put with completion waits on.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].index, d.ADAcquire);
    EXPECT_EQ(seen[0].ival, 1);
    int busy = -1;
    // TestDetector does not expose this parameter's index, so it is looked up by name.
    ASSERT_EQ(d.findParam(ADAcquireBusyString, &busy), asynSuccess);
    EXPECT_EQ(seen[1].index, busy);
    EXPECT_EQ(seen[1].ival, 1);
    epicsInt32 v = 0;
    EXPECT_EQ(acquire.read(&v), asynSuccess);
    EXPECT_EQ(v, 1);
}

TEST(Clients, WritesFromSeveralThreadsAreSerialisedByThePortLock)
{
    CountingPort port("CL");
    const int threads = 4, perThread = 2000, direct = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop changes it while the threads run. The other
        // captures are references, which stay valid because every worker is joined before the
        // function ends.
        workers.emplace_back([&, t] {
            asynInt32Client client("CL", 0, "COUNT");
            // A worker that cannot connect makes no writes, and the count of writes checked at the
            // end then falls short.
            if (client.connectStatus() != asynSuccess) return;
            for (int k = 0; k < perThread; ++k) client.write(t * perThread + k);
        });
    }
    // Code that holds the port lock itself is excluded from the clients' requests too.
    for (int k = 0; k < direct; ++k) {
        port.lock();
        ++port.unguardedSum;
        port.unlock();
    }
    // The joins come before the checks, as unguardedSum is a plain int and may be read without the
    // lock only once no worker is left.
    for (std::thread &w : workers) w.join();
    EXPECT_EQ(port.writes.load(), threads * perThread);
    EXPECT_FALSE(port.overlapped.load());
    // 4 * 2000 + 2000 = 10000. Two increments made at the same time could lose one and leave the
    // sum lower.
    EXPECT_EQ(port.unguardedSum, threads * perThread + direct);
}

} // namespace
