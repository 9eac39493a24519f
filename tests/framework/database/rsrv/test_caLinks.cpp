// Links to another IOC over Channel Access. The other IOC's records are served by a CA server of
// the test under a prefix ("far:") that no record of this IOC has, so the links of this IOC's
// records to those names go through the IOC's CA client, over loopback, as to another host. The
// same server also serves this IOC's names as they are, as this IOC's own server would, for the
// links that ask for Channel Access to a record of this IOC.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "NDAttributeList.h"
#include "NDAttributesFile.h"
#include "caServer.h"
#include "caTestClient.h"
#include "dbAccess.h"
#include "dbBase.h"
#include "dbCaClient.h"
#include "epicsStdio.h"
#include "epicsThread.h"
#include "rsrvDatabase.h"
#include "SettingsPort.h"

using namespace ca;

namespace {

// The "S:" records are the targets, the "L:" records hold the links. Fifteen of the links go over
// Channel Access, and all but the one of L:none find a server. SetUp and the reconnection test
// look for these numbers in the dbcar report, so adding or removing such a link means changing
// them too.
const char *db = R"DB(
record(ao, "S:cnt") { field(VAL, "1") }
record(ao, "S:out") { field(VAL, "0") }
record(calc, "S:fl") { field(CALC, "VAL+1") }
record(ai, "S:alarm") { field(HIHI, "10") field(HHSV, "MAJOR") field(HIGH, "5") field(HSV, "MINOR") }

record(calc, "L:cp") { field(INPA, "far:S:cnt CP") field(CALC, "A") }
record(calc, "L:cpp") { field(INPA, "far:S:cnt CPP") field(CALC, "A") }
record(ai, "L:in") { field(INP, "far:S:cnt") }
record(calc, "L:ms") { field(INPA, "far:S:alarm CP MS") field(CALC, "A") }
record(calc, "L:mss") { field(INPA, "far:S:alarm CP MSS") field(CALC, "A") }
record(calc, "L:msi") { field(INPA, "far:S:alarm CP MSI") field(CALC, "A") }
record(calc, "L:nms") { field(INPA, "far:S:alarm CP NMS") field(CALC, "A") }
record(ao, "L:out") { field(OUT, "far:S:out") }
record(calc, "L:fwd") { field(CALC, "1") field(FLNK, "far:S:fl.PROC") }
record(ai, "L:none") { field(INP, "nobody:serves.this") }
record(calc, "L:re") { field(INPA, "far:S:cnt CP") field(CALC, "A") }
record(ai, "L:ca") { field(INP, "S:alarm CA MS") }
record(ao, "L:caout") { field(OUT, "S:out CA") }
record(busy, "S:busy") {}
record(busy, "S:busy2") {}
record(longout, "L:async") { field(DTYP, "Async Soft Channel") field(OUT, "far:S:busy") field(FLNK, "L:after") }
record(calc, "L:after") { field(CALC, "VAL+1") }
record(calcout, "L:acalc") { field(DTYP, "Async Soft Channel") field(CALC, "1") field(OUT, "far:S:busy2") }
)DB";

/* Serves the database's records under "far:", and the "S:" ones under their own names. */
class FarSource : public DatabaseSource {
public:
    // A name without either prefix is denied, even if this IOC has the record. That is why the
    // link to "nobody:serves.this" stays unconnected.
    bool exists(const std::string &name) override
    {
        return (name.compare(0, 4, "far:") == 0 && DatabaseSource::exists(name.substr(4))) ||
               (name.compare(0, 2, "S:") == 0 && DatabaseSource::exists(name));
    }
    std::unique_ptr<SourceChannel> open(const std::string &name) override
    {
        // Drops the four characters of "far:" and passes on the rest, which may include a field,
        // as in "S:fl.PROC".
        return DatabaseSource::open(name.compare(0, 4, "far:") == 0 ? name.substr(4) : name);
    }
};

std::mutex outputLock;
// Guarded by outputLock, because the hook that appends to it runs in whichever thread prints.
std::string output;

double number(const std::string &name)
{
    dbAddr a;
    // An unknown name gives a value no test expects, so the comparison fails and the test does not
    // crash.
    if (dbNameToAddr(name.c_str(), &a) != 0) return -1e300;
    // dbGet does not lock the record itself, so the lock is held here while the value is read.
    dbLocker lock(a.precord);
    double d = 0;
    long n = 1;
    dbGet(&a, DBR_DOUBLE, &d, &n);
    return d;
}

void put(const std::string &name, double d)
{
    dbAddr a;
    ASSERT_EQ(dbNameToAddr(name.c_str(), &a), 0) << name;
    // dbPutField takes the record's lock itself and may process the record, which is how a put to
    // .PROC or to an output's VAL sets a link going. A failed ASSERT returns from this helper
    // only; the calling test goes on.
    ASSERT_EQ(dbPutField(&a, DBR_DOUBLE, &d, 1), 0) << name;
}

/* Waits (generously: a loaded machine) until the condition holds; false if it never did. */
bool eventually(std::function<bool()> cond)
{
    // 1200 rounds of 0.05 s give about a minute, with one more check after the last sleep. The
    // condition may run many times, so it must bear repetition.
    for (int i = 0; i < 1200; i++) {
        if (cond()) return true;
        epicsThreadSleep(0.05);
    }
    return cond();
}

std::string dbcarText(const char *rec, int level)
{
    {
        std::lock_guard<std::mutex> g(outputLock);
        output.clear();
    }
    // Called without outputLock, because the hook takes that lock for each piece of text and
    // std::mutex is not recursive. Text printed by other threads meanwhile lands in the output
    // too, so the tests search it and do not compare it whole.
    dbcar(rec, level);
    std::lock_guard<std::mutex> g(outputLock);
    return output;
}

class CaLinks : public testing::Test {
protected:
    // The order matters: the port has to be known before the address list is set, and the list has
    // to be set before the client library is loaded. The server comes last, so the links start out
    // unconnected and find it by searching.
    static void SetUpTestSuite()
    {
        epicsStdoutSetHook(
            [](void *, const char *text) {
                std::lock_guard<std::mutex> g(outputLock);
                output += text;
            },
            nullptr);
        serverPort = catest::freePort();
        ASSERT_NE(serverPort, 0);
        // Read by libca when it loads.
        std::string list = "127.0.0.1:" + std::to_string(serverPort);
        setenv("EPICS_CA_ADDR_LIST", list.c_str(), 1);
        // Switches off the search on the local interfaces, so that a server elsewhere on the
        // network cannot answer for these names.
        setenv("EPICS_CA_AUTO_ADDR_LIST", "NO", 1);
        // Without a client library the reason is kept, and neither database nor server is started.
        // SetUp then skips each test with that reason.
        if (!caClientAvailable(skipReason)) return;
        ASSERT_EQ(gemlo_test::loadDbAndStart(db, testing::TempDir()), 0);
        startServer();
    }
    void SetUp() override
    {
        if (!skipReason.empty()) GTEST_SKIP() << skipReason;
        // Every link but the one to a name nobody serves is up before each test.
        ASSERT_TRUE(eventually([] { return dbcarText("*", 0).find("; 14 connected, 1 not") != std::string::npos; }))
            << dbcarText("*", 2);
    }
    static void startServer()
    {
        source.reset(new FarSource);
        ServerConfig cfg;
        // The same port is used after a restart, since the client's address list was fixed when
        // the library loaded.
        cfg.port = serverPort;
        in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        // Listens on loopback only, which keeps the test records off the network.
        cfg.interfaces = {lo};
        cfg.autoBeaconAddresses = false;
        server.reset(new Server(*source, cfg));
        std::string error;
        ASSERT_TRUE(server->bind(error)) << error;
        server->start();
    }
    static void stopServer()
    {
        // The server was built on a reference to the source, so it has to go first.
        server.reset();
        source.reset();
    }
    static std::string skipReason;
    static uint16_t serverPort;
    static std::unique_ptr<FarSource> source;
    static std::unique_ptr<Server> server;
};

std::string CaLinks::skipReason;
uint16_t CaLinks::serverPort = 0;
// Defined before the server on purpose of order: statics are destroyed in reverse, so at exit the
// server is gone before the source it refers to.
std::unique_ptr<FarSource> CaLinks::source;
std::unique_ptr<Server> CaLinks::server;

struct Alarm {
    epicsEnum16 stat, sevr;
};

Alarm alarmOf(const char *name)
{
    dbCommon *r = dbFindRecord(name);
    // Status and severity are read under one lock, so both come from the same processing of the
    // record. The name must be that of a loaded record, as the pointer is used unchecked.
    dbLocker lock(r);
    return {r->stat, r->sevr};
}

TEST_F(CaLinks, CpAndCppFollowEveryUpdateAndAPlainInputReadsTheCachedValue)
{
    for (double v : {5.0, 6.0, 7.5}) {
        put("S:cnt", v);
        EXPECT_TRUE(eventually([v] { return number("L:cp") == v && number("L:cpp") == v; }))
            << v << ": L:cp " << number("L:cp") << ", L:cpp " << number("L:cpp");
    }
    // Not processed by updates; when processed it reads the monitor's newest value.
    put("L:in.PROC", 1);
    EXPECT_EQ(number("L:in"), 7.5);
    EXPECT_EQ(alarmOf("L:in").sevr, NO_ALARM);
}

TEST_F(CaLinks, TheRemoteAlarmReachesTheRecordAsItsSeverityModifierSays)
{
    struct Case {
        const char *record;
        double value;
        Alarm expected;
    };
    // With 20 the source is above HIHI (10) and in MAJOR alarm, with 7 it is above HIGH (5) and in
    // MINOR, with 1 it is in none. MS passes the severity on as a link alarm, MSS passes the
    // status too, MSI lets nothing below INVALID through, and NMS passes nothing. The last two
    // rows check that the alarm clears again.
    const Case cases[] = {
        {"L:ms", 20, {LINK_ALARM, MAJOR_ALARM}},   {"L:mss", 20, {HIHI_ALARM, MAJOR_ALARM}},
        {"L:msi", 20, {NO_ALARM, NO_ALARM}},       {"L:nms", 20, {NO_ALARM, NO_ALARM}},
        {"L:ms", 7, {LINK_ALARM, MINOR_ALARM}},    {"L:mss", 7, {HIGH_ALARM, MINOR_ALARM}},
        {"L:ms", 1, {NO_ALARM, NO_ALARM}},         {"L:mss", 1, {NO_ALARM, NO_ALARM}},
    };
    for (const Case &c : cases) {
        put("S:alarm", c.value);
        EXPECT_TRUE(eventually([&] {
            Alarm a = alarmOf(c.record);
            // The value is part of the condition because the rows that expect no alarm could
            // otherwise pass before the update has arrived.
            return number(c.record) == c.value && a.stat == c.expected.stat && a.sevr == c.expected.sevr;
        })) << c.record << " at " << c.value << ": stat " << alarmOf(c.record).stat << " sevr "
            << alarmOf(c.record).sevr;
    }
}

TEST_F(CaLinks, OutputAndForwardLinksWriteToTheOtherIoc)
{
    for (double v : {3.0, 42.0}) {
        put("L:out", v);
        // The write travels over the circuit and arrives after the put has returned, so the target
        // is polled.
        EXPECT_TRUE(eventually([v] { return number("S:out") == v; })) << v << ": " << number("S:out");
        EXPECT_EQ(alarmOf("L:out").sevr, NO_ALARM);
    }
    // S:fl adds 1 each time it is processed and keeps its count from test to test, so the checks
    // are relative to this value. Exactly one more per put shows that the forward link is neither
    // lost nor doubled.
    double before = number("S:fl");
    put("L:fwd.PROC", 1);
    EXPECT_TRUE(eventually([before] { return number("S:fl") == before + 1; })) << number("S:fl");
    put("L:fwd.PROC", 1);
    EXPECT_TRUE(eventually([before] { return number("S:fl") == before + 2; })) << number("S:fl");
}

TEST_F(CaLinks, AnAsyncSoftChannelOutputStaysActiveUntilTheOtherIocCompletesThePut)
{
    for (const char *rec : {"L:async", "L:acalc"}) {
        std::string target = std::string(rec) == "L:async" ? "S:busy" : "S:busy2";
        double after = number("L:after");
        // L:async is set going by a value written to it, L:acalc by processing, since its value
        // comes from its CALC expression. Both then write 1 to their busy record.
        put(std::string(rec) + (target == "S:busy" ? "" : ".PROC"), 1);
        ASSERT_TRUE(eventually([&] { return number(target) == 1; })) << rec;
        // A busy record holds back the completion of a put until it returns to 0, so the writing
        // record must still be active here and its forward link not yet run.
        EXPECT_EQ(number(std::string(rec) + ".PACT"), 1) << rec << ": the remote busy record holds the put";
        EXPECT_EQ(number("L:after"), after);
        // Setting the busy record to 0 completes the remote put. The completion travels back and
        // lets the waiting record finish.
        put(target, 0);
        EXPECT_TRUE(eventually([&] { return number(std::string(rec) + ".PACT") == 0; })) << rec;
        EXPECT_EQ(alarmOf(rec).sevr, NO_ALARM) << rec;
    }
    // L:after counts from 0 and is processed through the forward link of L:async alone, so a total
    // of 1 means that it ran neither at the start of the put nor twice.
    EXPECT_EQ(number("L:after"), 1) << "the forward link ran once, at the completion";
}

TEST_F(CaLinks, ANameNobodyServesIsALinkAlarmAndDbcarListsIt)
{
    put("L:none.PROC", 1);
    Alarm a = alarmOf("L:none");
    EXPECT_EQ(a.stat, LINK_ALARM);
    EXPECT_EQ(a.sevr, INVALID_ALARM);
    std::string level1 = dbcarText("*", 1);
    // The arrow "-->" marks a link that is not connected, "==>" one that is. Level 1 lists the
    // first kind only, which the next check confirms; level 2 lists both.
    EXPECT_NE(level1.find("L:none.INP  --> nobody:serves.this"), std::string::npos) << level1;
    EXPECT_EQ(level1.find("==>"), std::string::npos) << level1;
    std::string level2 = dbcarText("L:out", 2);
    EXPECT_NE(level2.find("CA links in record named 'L:out'"), std::string::npos) << level2;
    EXPECT_NE(level2.find("L:out.OUT  ==> far:S:out"), std::string::npos) << level2;
    // Naming a record limits the totals as well as the list, so L:out counts as one link.
    EXPECT_NE(level2.find("Total 1 CA link; 1 connected, 0 not connected."), std::string::npos) << level2;
}

TEST_F(CaLinks, WhileTheOtherIocIsGoneLinksAreInvalidAndTheyReconnectByThemselves)
{
    put("S:cnt", 11);
    ASSERT_TRUE(eventually([] { return number("L:cp") == 11; }));
    stopServer();
    // A CP link processes its record on the disconnection: the link alarm, no stale value as good.
    EXPECT_TRUE(eventually([] {
        Alarm a = alarmOf("L:cp");
        return a.stat == LINK_ALARM && a.sevr == INVALID_ALARM;
    }));
    put("L:in.PROC", 1);
    EXPECT_EQ(alarmOf("L:in").sevr, INVALID_ALARM);
    // A write without a connection must show in the record as a link alarm. The value 99 does not
    // count as delivered.
    put("L:out", 99);
    EXPECT_EQ(alarmOf("L:out").stat, LINK_ALARM);
    EXPECT_EQ(alarmOf("L:out").sevr, INVALID_ALARM);
    // Read before the forward link is triggered with no server there. The last check of this test
    // expects just one more than this, so the lost write must not be made up for after the
    // reconnection.
    double processed = number("S:fl");
    put("L:fwd.PROC", 1);
    // Each channel hears of the loss in its own callback, one after the other.
    std::string report;
    EXPECT_TRUE(eventually([&report] {
        report = dbcarText("*", 0);
        return report.find("Total 15 CA links; 0 connected, 15 not connected.") != std::string::npos;
    })) << report;
    // The link total carries a count of disconnections, which must have moved from zero.
    EXPECT_EQ(report.find("(0 disconnects"), std::string::npos) << report;
    // A link to a record of this IOC that asked for Channel Access went with the server too.
    put("L:ca.PROC", 1);
    EXPECT_EQ(alarmOf("L:ca").stat, LINK_ALARM);
    EXPECT_EQ(alarmOf("L:ca").sevr, INVALID_ALARM);

    // Changed while no server is running, so L:cp can reach 12 only through a fresh value sent on
    // reconnection, without a further put.
    put("S:cnt", 12);
    startServer();
    EXPECT_TRUE(eventually([] {
        Alarm a = alarmOf("L:cp");
        return number("L:cp") == 12 && a.sevr == NO_ALARM;
    })) << number("L:cp");
    // L:cp being back says nothing about the other channels, so the output and forward links are
    // used only once the report shows the 14 connected again.
    ASSERT_TRUE(eventually([] { return dbcarText("*", 0).find("; 14 connected") != std::string::npos; }));
    put("L:out", 13);
    EXPECT_TRUE(eventually([] { return number("S:out") == 13; }));
    // The forward link that found nobody left no alarm for the next processing.
    put("L:fwd.PROC", 1);
    EXPECT_TRUE(eventually([processed] { return number("S:fl") == processed + 1; })) << number("S:fl");
    EXPECT_EQ(alarmOf("L:fwd").sevr, NO_ALARM);
}

TEST_F(CaLinks, TheCaModifierTakesTheNetworkToARecordOfThisIoc)
{
    std::string report = dbcarText("*", 2);
    // S:alarm and S:out are records of this IOC, and a link to them would normally stay inside the
    // database. That dbcar lists these two shows that the CA modifier sent them over the network.
    EXPECT_NE(report.find("L:ca.INP  ==> S:alarm"), std::string::npos) << report;
    EXPECT_NE(report.find("L:caout.OUT  ==> S:out"), std::string::npos) << report;
    char text[512];
    // Reading the link field gives the text back with its modifiers.
    ASSERT_EQ(dbGetValueString("L:ca.INP", text, sizeof text), 0);
    EXPECT_STREQ(text, "S:alarm CA MS");
    // The input reads its monitor's value with the remote alarm (MS); the output writes over
    // the circuit, so the value arrives later than the put returns, not within it.
    put("S:alarm", 20);
    EXPECT_TRUE(eventually([] {
        // L:ca has no CP, so an update does not process it. Each attempt processes it again until
        // the monitor has brought the new value and its alarm.
        put("L:ca.PROC", 1);
        Alarm a = alarmOf("L:ca");
        return number("L:ca") == 20 && a.stat == LINK_ALARM && a.sevr == MAJOR_ALARM;
    })) << number("L:ca") << " sevr " << alarmOf("L:ca").sevr;
    put("S:alarm", 1);
    EXPECT_TRUE(eventually([] {
        put("L:ca.PROC", 1);
        return number("L:ca") == 1 && alarmOf("L:ca").sevr == NO_ALARM;
    })) << number("L:ca");
    for (double v : {4.0, 17.0}) {
        put("L:caout", v);
        EXPECT_TRUE(eventually([v] { return number("S:out") == v; })) << v << ": " << number("S:out");
        EXPECT_EQ(alarmOf("L:caout").sevr, NO_ALARM);
    }
}

TEST_F(CaLinks, ALinkWrittenAtRunTimeFollowsItsNewNameAndClosesTheOldChannel)
{
    put("S:cnt", 21);
    ASSERT_TRUE(eventually([] { return number("L:re") == 21; }));
    int channels = 0, connected = 0;
    caClientChannel::counts(channels, connected);
    dbAddr a;
    ASSERT_EQ(dbNameToAddr("L:re.INPA", &a), 0);
    // A DBR_STRING put works with elements of MAX_STRING_SIZE bytes, so the buffer has that full
    // size even though the text is shorter.
    char text[MAX_STRING_SIZE] = "far:S:out CP";
    ASSERT_EQ(dbPutField(&a, DBR_STRING, text, 1), 0) << dbLastPutError();
    // 31 differs from the 21 of S:cnt, so L:re can show it only through the new link. The CP in
    // the new text makes the record follow by itself.
    put("S:out", 31);
    EXPECT_TRUE(eventually([] { return number("L:re") == 31; })) << number("L:re");
    int after = 0;
    caClientChannel::counts(after, connected);
    // One channel was opened and one closed, so the number stays the same. The number connected is
    // fetched because counts fills both, but it is not compared.
    EXPECT_EQ(after, channels) << "the old link's channel stays open";
    std::string report = dbcarText("L:re", 2);
    EXPECT_NE(report.find("L:re.INPA ==> far:S:out"), std::string::npos) << report;
}

TEST_F(CaLinks, AnAttributeOfAnotherIocsRecordReadsThroughTheSameClient)
{
    put("S:cnt", 5.25);
    put("S:out", 8);
    NDAttributeSources sources;
    std::string why;
    // Two attributes read the same record with different types, so the number and the text each
    // have to arrive in the form that was asked for.
    ASSERT_EQ(sources.load(nullptr, R"XML(<Attributes>
  <Attribute name="Count" type="EPICS_PV" source="far:S:cnt" dbrtype="DBR_DOUBLE"/>
  <Attribute name="CountText" type="EPICS_PV" source="far:S:cnt" dbrtype="DBR_STRING"/>
  <Attribute name="OutLong" type="EPICS_PV" source="far:S:out" dbrtype="DBR_LONG"/>
</Attributes>)XML", "", &why), NDAttributesFileOK) << why;
    NDAttributeList list;
    // Requires the attribute to exist and to have exactly the expected type before it copies the
    // value. MAX_STRING_SIZE is the room in the text buffer.
    auto value = [&](const char *name, NDAttrDataType_t type, void *out) {
        NDAttribute *a = list.find(name);
        return a && a->getDataType() == type && a->getValue(type, out, MAX_STRING_SIZE) == 0;
    };
    double count = 0;
    epicsInt32 out = 0;
    char text[MAX_STRING_SIZE] = "";
    EXPECT_TRUE(eventually([&] {
        // The list is emptied for each attempt, so an attribute left from an earlier one cannot
        // satisfy the check. The values come from monitors and may need several updates to appear.
        list.clear();
        sources.update(nullptr, &list);
        return value("Count", NDAttrFloat64, &count) && count == 5.25 && value("OutLong", NDAttrInt32, &out) &&
               out == 8 && value("CountText", NDAttrString, text) && std::string(text) == "5.25";
    })) << count << " " << out << " " << text;
}

} // namespace
