// The Channel Access server on the record layer, against raw sockets: searches and beacons, the
// circuit's replies and errors, malformed input, flow control and slow clients, and many clients
// at once. What a real client sees is tested with pyepics in tests/ca.
#include <gtest/gtest.h>

#include <dirent.h>
#include <malloc.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "asLib.h"
#include "asynPortDriver.h"
#include "caDbr.h"
#include "caServer.h"
#include "caTestClient.h"
#include "dbAccess.h"
#include "epicsStdio.h"
#include "rsrvDatabase.h"
#include "SettingsPort.h"

using namespace ca;
using catest::Message;
using catest::RawClient;

namespace {

// Runs a Channel Access server inside the test process and checks, byte by byte, what raw TCP and
// UDP clients get back. Values start in ServerPort, pass through the records that serverDb() links
// to its parameters, and leave through DatabaseSource and Server to the client sockets; writes
// take the same path backwards. The CaServer fixture needs this order: console hook, port,
// records, then source and server, and it stops the server before the source. Tests change values
// with publish(), read printed lines from Console, and restart the server through startServer()
// when they need other limits.
constexpr int manyRecords = 50;

// The settings port with arrays and counters the test publishes.
class ServerPort : public gemlo_test::SettingsPort {
public:
    // The parameter names created here are the last part of the "@asyn(SP)NAME" links in
    // serverDb(), so a name changed in one place must change in the other.
    explicit ServerPort(const char *name)
        : SettingsPort(name, asynInt8ArrayMask | asynInt16ArrayMask, asynInt8ArrayMask, 1.5, "Basler")
    {
        createParam("BYTES", asynParamInt8Array, &bytesParam);
        createParam("SHORTS", asynParamInt16Array, &shortsParam);
        createParam("COUNTER", asynParamInt32, &counterParam);
        createParam("BIG", asynParamInt8Array, &bigParam);
        // The counter gets a value before the records load, and
        // MonitorsFirstUpdateEveryChangeAndCancel relies on its first update being this 0.
        setIntegerParam(counterParam, 0);
        // Creates N0 to N49, one for each S:N record of serverDb(), with N7 starting at 7 and so
        // on. Their indices go into many, so that a test can publish to them all without looking
        // up names.
        for (int i = 0; i < manyRecords; i++) {
            int index;
            createParam(("N" + std::to_string(i)).c_str(), asynParamInt32, &index);
            setIntegerParam(index, i);
            many.push_back(index);
        }
    }
    // The written array replaces the old one whole, so its length becomes nElements. The asynUser
    // is not looked at: every 16-bit array parameter of this port would share the one vector.
    asynStatus writeInt16Array(asynUser *, epicsInt16 *value, size_t nElements) override
    {
        shorts.assign(value, value + nElements);
        return asynSuccess;
    }
    // Gives back what was last written, cut to the caller's room, and reports the real length in
    // nIn. With three elements held and room for 20, nIn is 3.
    asynStatus readInt16Array(asynUser *, epicsInt16 *value, size_t nElements, size_t *nIn) override
    {
        *nIn = std::min(nElements, shorts.size());
        std::copy(shorts.begin(), shorts.begin() + static_cast<long>(*nIn), value);
        return asynSuccess;
    }
    // Keeps the last 8-bit array written, whichever parameter it was for. S:Big is the record that
    // writes such arrays, S:Bytes being an input.
    asynStatus writeInt8Array(asynUser *, epicsInt8 *value, size_t nElements) override
    {
        big.assign(value, value + nElements);
        return asynSuccess;
    }
    // Before the first write the vector is empty, so nIn is 0 and the caller's buffer is left as
    // it was.
    asynStatus readInt8Array(asynUser *, epicsInt8 *value, size_t nElements, size_t *nIn) override
    {
        *nIn = std::min(nElements, big.size());
        std::copy(big.begin(), big.begin() + static_cast<long>(*nIn), value);
        return asynSuccess;
    }
    // Indices filled in by createParam(); publish() and the array callbacks take them to say which
    // parameter changed.
    int counterParam, bytesParam, shortsParam, bigParam;
    std::vector<epicsInt8> big;
    std::vector<int> many;
    // Tests look at this directly to see what reached the driver, past the record and the server.
    std::vector<epicsInt16> shorts;
};

// Returns the database as text: a fixed block with one record for each kind of behaviour, then the
// numbered ones. S:Int, S:Guarded and S:Console all write the parameter INT and differ in their
// access group, so a value published to INT concerns all three.
std::string serverDb()
{
    std::string db = R"DB(
record(longout, "S:Int") { field(DTYP, "asynInt32") field(OUT, "@asyn(SP)INT") field(EGU, "counts") }
record(ai, "S:Dbl") { field(DTYP, "asynFloat64") field(INP, "@asyn(SP)DBL") field(PREC, "3") field(EGU, "mm") }
record(stringin, "S:Str") { field(DTYP, "asynOctetRead") field(INP, "@asyn(SP)STR") }
record(longout, "S:Limited") { field(DTYP, "asynInt32") field(OUT, "@asyn(SP)LIMITED") }
record(longin, "S:Counter") { field(DTYP, "asynInt32") field(INP, "@asyn(SP)COUNTER") field(SCAN, "I/O Intr") }
record(waveform, "S:Bytes") { field(DTYP, "asynInt8ArrayIn") field(INP, "@asyn(SP)BYTES") field(FTVL, "UCHAR")
    field(NELM, "100000") field(SCAN, "I/O Intr") }
record(waveform, "S:Shorts") { field(DTYP, "asynInt16ArrayOut") field(INP, "@asyn(SP)SHORTS") field(FTVL, "SHORT")
    field(NELM, "20") }
record(waveform, "S:Big") { field(DTYP, "asynInt8ArrayOut") field(INP, "@asyn(SP)BIG") field(FTVL, "UCHAR")
    field(NELM, "100000") }
record(longout, "S:Guarded") { field(DTYP, "asynInt32") field(OUT, "@asyn(SP)INT") field(ASG, "OPS") }
record(longout, "S:Console") { field(DTYP, "asynInt32") field(OUT, "@asyn(SP)INT") field(ASG, "CONSOLES") }
)DB";
    // With "I/O Intr" scanning a record processes when the port calls back its parameter, so
    // publish() is enough to send an update to its subscribers.
    for (int i = 0; i < manyRecords; i++)
        db += "record(longin, \"S:N" + std::to_string(i) + "\") { field(DTYP, \"asynInt32\") field(INP, \"@asyn(SP)N" +
              std::to_string(i) + "\") field(SCAN, \"I/O Intr\") }\n";
    return db;
}

// Counts the entries whose name does not begin with a dot, which leaves out "." and "..". For
// /proc/self/fd the count includes the descriptor opendir() itself holds; since that is so before
// and after, two counts can still be compared.
int countEntries(const char *dir)
{
    DIR *d = opendir(dir);
    int n = 0;
    while (dirent *e = readdir(d))
        n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Heap in use, in KiB. The sanitizers keep freed blocks in quarantine and answer zeros here, so
// only the plain build measures it (AddressSanitizer's leak check covers the other).
long heapInUseKiB()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // Both samples of the last test are then 0, so their difference of 0 stays under its bound.
    return 0;
#else
    // Large blocks are mapped on their own and are counted in hblkhd, not in uordblks, so both are
    // needed. With 3 MiB in the arenas and 1 MiB mapped the answer is 4096.
    struct mallinfo2 mi = mallinfo2();
    return static_cast<long>((mi.uordblks + mi.hblkhd) / 1024);
#endif
}

// Reads a signed 32-bit value at a byte offset, which needs four bytes there. Callers pass 0 for a
// plain DBR_LONG and 12 for a DBR_TIME_LONG, whose value follows two 2-byte fields, status and
// severity, and an 8-byte time stamp.
int32_t longAt(const std::vector<uint8_t> &p, size_t at) { return static_cast<int32_t>(get32(&p[at])); }

// What the server printed: kept for the tests that count its console lines.
struct Console {
    // The server's threads print through hook() while the test's thread calls take(), so both hold
    // this while they touch text.
    std::mutex mutex;
    std::string text;
    // Has the plain function form that epicsStdoutSetHook() wants; self is the pointer registered
    // with it. Pieces are appended as they come, so a line printed in several calls is whole again
    // by the time linesWith() splits the text.
    static void hook(void *self, const char *s)
    {
        Console *c = static_cast<Console *>(self);
        std::lock_guard<std::mutex> guard(c->mutex);
        c->text += s;
    }
    // Hands over the text and leaves it empty, so a later call sees just what was printed since.
    // Tests also call it and drop the result, to keep earlier lines out of a count.
    std::string take()
    {
        std::lock_guard<std::mutex> guard(mutex);
        std::string out;
        out.swap(text);
        return out;
    }
};

// Lines of text that contain what.
int linesWith(const std::string &text, const std::string &what)
{
    int n = 0;
    size_t at = 0;
    while (at < text.size()) {
        // A last line without its newline counts as well. For "a\nb" the first line ends at 1 and
        // the second starts at 2; no newline is found there, so end becomes 3, at becomes 4 and
        // the loop stops.
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        // A line adds one however often it contains the words.
        n += text.substr(at, end - at).find(what) != std::string::npos;
        at = end + 1;
    }
    return n;
}

// The text of an ERROR, after the request's header it carries.
std::string errorText(const Message &m)
{
    Header h;
    // The words begin where the embedded header ends, and n is that header's length, which differs
    // between the ordinary and the extended form.
    size_t n = decodeHeader(m.payload.data(), m.payload.size(), true, h);
    // An undecodable header, or one with nothing after it, gives an empty string, so a test's
    // search for words fails cleanly instead of reading past the payload.
    if (!n || n >= m.payload.size())
        return std::string();
    const char *p = reinterpret_cast<const char *>(m.payload.data() + n);
    // The text stops at its NUL, or at the payload's end if there is none, so padding bytes are
    // left out.
    return std::string(p, strnlen(p, m.payload.size() - n));
}

// The names of this process's threads.
std::vector<std::string> threadNames()
{
    std::vector<std::string> out;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        // Linux lists one directory per thread, with the name in comm. A thread may end between
        // the listing and the open; getline() then fails and the thread is simply left out.
        std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        if (std::getline(in, name))
            out.push_back(name);
    }
    closedir(d);
    return out;
}

// Counts by the start of the name, so "CAS-" takes in all the server's threads and "CAS-client"
// just those serving circuits.
int threadsNamed(const std::string &prefix)
{
    int n = 0;
    for (const std::string &name : threadNames())
        n += name.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// Gives each test a port, its records and a running server on the loopback. Tests with special
// limits call startServer() again, which replaces the server but keeps the port and the records
// with their values.
class CaServer : public testing::Test {
protected:
    void SetUp() override
    {
        // The hook goes in first, so that what loading and starting print is captured too.
        epicsStdoutSetHook(Console::hook, &console);
        port = new ServerPort("SP"); // lives until the process ends, as ports do in the IOC
        ASSERT_EQ(gemlo_test::loadDbAndStart(serverDb(), testing::TempDir()), 0);
        startServer();
    }
    void TearDown() override
    {
        // The server holds a reference to the source, so it must go first. The hook is taken out
        // last, because the server's threads may print until they are joined and the console they
        // print to is a member of this fixture.
        server.reset();
        source.reset();
        epicsStdoutSetHook(nullptr, nullptr);
    }
    // Replaces any running server by a new one. The tweak runs last, after all the settings below,
    // so it can override each of them; an empty one is skipped.
    void startServer(uint32_t maxArrayBytes = 0, const std::function<void(ServerConfig &)> &tweak = nullptr)
    {
        server.reset();
        source.reset();
        source.reset(new DatabaseSource);
        ServerConfig cfg;
        // Port 0 lets the system pick a free one, so tests must ask tcpPort() and udpPort() rather
        // than assume a number.
        cfg.port = 0;
        in_addr lo;
        lo.s_addr = htonl(INADDR_LOOPBACK);
        cfg.interfaces = {lo};
        // With the automatic addresses off, beacons go to the one address below, the fixture's own
        // socket, and not out to the network of the machine that runs the tests.
        cfg.autoBeaconAddresses = false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr = lo;
        to.sin_port = htons(beacons.port());
        cfg.beaconAddresses = {to};
        // A short period, so that the test that collects four beacons waits for less than a second
        // or so.
        cfg.beaconPeriod = 0.2;
        cfg.maxArrayBytes = maxArrayBytes;
        if (tweak)
            tweak(cfg);
        server.reset(new Server(*source, cfg));
        std::string error;
        // A failed bind ends the function here with the server's own words, before start() is
        // reached.
        ASSERT_TRUE(server->bind(error)) << error;
        server->start();
    }
    // Sets a parameter as a driver would, with the port locked around both steps as asyn requires.
    // callParamCallbacks() tells of parameters that changed, so publishing the value already held
    // causes no update; this is why the tests count upwards.
    void publish(int index, int value)
    {
        port->lock();
        port->setIntegerParam(index, value);
        port->callParamCallbacks();
        port->unlock();
    }
    // A client with its hello done.
    std::unique_ptr<RawClient> client(int rcvbuf = 0)
    {
        std::unique_ptr<RawClient> c(new RawClient);
        // EXPECT and not ASSERT, since an ASSERT returns without a value and cannot stand in a
        // function that returns one. Tests of slow clients pass 4096 as rcvbuf, so that little
        // unread data is enough to block the server's sends.
        EXPECT_TRUE(c->connect(server->tcpPort(), rcvbuf));
        EXPECT_TRUE(c->hello());
        return c;
    }
    ServerPort *port = nullptr;
    Console console;
    // Exists before startServer() runs, because its port goes into the server's settings; even the
    // first beacon finds the socket open.
    catest::UdpClient beacons;
    // Declared before the server that refers to it, so that destruction in reverse order also ends
    // the server first.
    std::unique_ptr<DatabaseSource> source;
    std::unique_ptr<Server> server;
};

// ---------------------------------------------------------------------------------------------
// Searches and beacons

TEST_F(CaServer, SearchAnswersOnlyTheNamesItHas)
{
    catest::UdpClient udp;
    // Asks for two names that exist, one of them with a field, and one that does not. The ids 11
    // to 13 tell the answers apart.
    udp.sendTo(server->udpPort(), catest::searchDatagram({{"S:Int", 11}, {"Nobody:Here", 12}, {"S:Dbl.EGU", 13}},
                                                         77, searchDoReply));
    std::vector<Message> reply = catest::splitDatagram(udp.receive(10));
    // One version message and two answers; the unknown name with id 12 adds nothing.
    ASSERT_EQ(reply.size(), 3u);
    EXPECT_EQ(reply[0].h.command, cmdVersion);
    EXPECT_EQ(reply[0].h.count, minorVersion);
    EXPECT_EQ(reply[0].h.param1, 77u) << "the request's sequence number";
    for (int i : {1, 2}) {
        EXPECT_EQ(reply[i].h.command, cmdSearch);
        // In a search answer the type field carries the TCP port, which is how the client learns
        // where to connect.
        EXPECT_EQ(reply[i].h.dataType, server->tcpPort());
        EXPECT_EQ(reply[i].h.param1, 0xffffffffu) << "use the datagram's source address";
        ASSERT_EQ(reply[i].payload.size(), 8u);
        EXPECT_EQ(get16(reply[i].payload.data()), minorVersion);
    }
    // The client's own id comes back in param2, and 12 is missing between these two.
    EXPECT_EQ(reply[1].h.param2, 11u);
    EXPECT_EQ(reply[2].h.param2, 13u);
    // Nothing at all for a name it does not have, DOREPLY or not.
    udp.sendTo(server->udpPort(), catest::searchDatagram({{"Nobody:Here", 14}}, 78, searchDoReply));
    EXPECT_TRUE(udp.receive(1).empty());
}

// Sends seven datagrams, each broken in its own way, and expects silence. The good search at the
// end shows that the silence came from refusing them and not from a server that had stopped.
TEST_F(CaServer, MalformedDatagramsAreIgnored)
{
    catest::UdpClient udp;
    std::vector<std::vector<uint8_t>> bad;
    // A search without the version first; a name without its NUL; a size past the datagram; a
    // misaligned size; a header cut short; a name too long.
    std::vector<uint8_t> d;
    // The name itself is good and has its NUL; what is wrong is that no version message precedes
    // it.
    appendMessage(d, Header(cmdSearch, 0, 5, 13, 1, 1), "S:Int", 6);
    bad.push_back(d);
    d = catest::searchDatagram({});
    appendMessage(d, Header(cmdSearch, 0, 5, 13, 1, 1), "S:Intxxx", 8);
    bad.push_back(d);
    d = catest::searchDatagram({{"S:Int", 1}});
    // The version header takes bytes 0 to 15, so the search header starts at 16 and its payload
    // size is at 18. The size becomes 256, far more than the datagram holds.
    put16(&d[16 + 2], 0x100);
    bad.push_back(d);
    d = catest::searchDatagram({{"S:Int", 1}});
    put16(&d[16 + 2], 7);
    bad.push_back(d);
    // Twenty bytes are the whole version header and the first four bytes of the next.
    bad.push_back(std::vector<uint8_t>(d.begin(), d.begin() + 20));
    bad.push_back(catest::searchDatagram({{std::string(600, 'S'), 1}}));
    std::vector<uint8_t> old = catest::searchDatagram({{"S:Int", 1}});
    // Bytes 6 and 7 of the first header are its count field, where a version message carries the
    // minor version.
    put16(&old[6], 2); // a client older than 4.4
    bad.push_back(old);
    for (const auto &b : bad)
        udp.sendTo(server->udpPort(), b);
    EXPECT_TRUE(udp.receive(1).empty());
    udp.sendTo(server->udpPort(), catest::searchDatagram({{"S:Int", 21}}));
    std::vector<Message> reply = catest::splitDatagram(udp.receive(10));
    // The version and the one answer, with the id of the good search.
    ASSERT_EQ(reply.size(), 2u) << "the server goes on";
    EXPECT_EQ(reply[1].h.param2, 21u);
}

// An answer is a 16-byte header and 8 bytes of payload, so 60 of them need 1440 bytes and cannot
// fit one datagram of 1024. After the 16-byte version there is room for 42 at most.
TEST_F(CaServer, ManyNamesSplitIntoDatagramsOfAtMost1024Bytes)
{
    catest::UdpClient udp;
    std::vector<std::pair<std::string, uint32_t>> names;
    // From 50 on the names repeat, S:N0 with ids 1000 and 1050 for example. The ids stay distinct,
    // so a repeated name must be answered each time it is asked for.
    for (uint32_t i = 0; i < 60; i++)
        names.push_back({"S:N" + std::to_string(i % manyRecords), 1000 + i});
    udp.sendTo(server->udpPort(), catest::searchDatagram(names));
    std::vector<uint32_t> cids;
    // Reads until no datagram comes within the wait, since the number of datagrams is not fixed by
    // the protocol.
    for (std::vector<uint8_t> dg; !(dg = udp.receive(2)).empty();) {
        EXPECT_LE(dg.size(), 1024u);
        std::vector<Message> msgs = catest::splitDatagram(dg);
        ASSERT_FALSE(msgs.empty());
        EXPECT_EQ(msgs[0].h.command, cmdVersion) << "every datagram starts with the version";
        for (size_t i = 1; i < msgs.size(); i++)
            cids.push_back(msgs[i].h.param2);
    }
    // No answer is lost or doubled at a datagram's border, and across all of them the order is
    // that of the request.
    ASSERT_EQ(cids.size(), names.size());
    for (size_t i = 0; i < cids.size(); i++)
        EXPECT_EQ(cids[i], 1000 + i);
}

TEST_F(CaServer, BeaconsCountUpAndCarryTheTcpPort)
{
    std::vector<uint32_t> ids;
    while (ids.size() < 4) {
        std::vector<Message> m = catest::splitDatagram(beacons.receive(10));
        ASSERT_EQ(m.size(), 1u);
        EXPECT_EQ(m[0].h.command, cmdBeacon);
        EXPECT_EQ(m[0].h.dataType, minorVersion);
        EXPECT_EQ(m[0].h.count, server->tcpPort()) << "the port is in the count field here";
        EXPECT_EQ(m[0].h.payloadSize, 0u);
        ids.push_back(m[0].h.param1);
    }
    // The count begins at 0 for a new server and has no gaps, which also shows that the first
    // beacon was sent to the configured address.
    EXPECT_EQ(ids, (std::vector<uint32_t>{0, 1, 2, 3}));
}

// ---------------------------------------------------------------------------------------------
// Circuits

TEST_F(CaServer, BindMovesOffATcpPortInUseAndFailsOnAUdpPortInUse)
{
    // Another server's ports on the loopback: its circuit listener, then its search socket.
    in_addr lo;
    lo.s_addr = htonl(INADDR_LOOPBACK);
    int tcp = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = lo;
    socklen_t len = sizeof a;
    // Binding with port 0 takes any free port; getsockname() below then tells which one it was.
    ASSERT_EQ(::bind(tcp, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(tcp, 1), 0);
    getsockname(tcp, reinterpret_cast<sockaddr *>(&a), &len);
    uint16_t taken = ntohs(a.sin_port);

    static std::string text; // outlives the test: the hook stays until TearDown
    text.clear();
    epicsStdoutSetHook([](void *t, const char *s) { *static_cast<std::string *>(t) += s; }, &text);
    ServerConfig cfg;
    // Asks for the port already in use by the TCP listener. TCP and UDP ports are separate, so the
    // same number is still free for searches.
    cfg.port = taken;
    cfg.interfaces = {lo};
    cfg.autoBeaconAddresses = false;
    std::string error;
    {
        Server other(*source, cfg);
        ASSERT_TRUE(other.bind(error)) << error;
        // The circuits may move, since search answers and beacons tell clients the TCP port. The
        // search socket must stay on the configured number, as clients send their searches there.
        EXPECT_NE(other.tcpPort(), taken);
        EXPECT_NE(other.tcpPort(), 0);
        EXPECT_EQ(other.udpPort(), taken);
        EXPECT_NE(text.find("CAS: TCP port " + std::to_string(taken) +
                            " is in use at 127.0.0.1; using a free port\n"),
                  std::string::npos)
            << text;
    }

    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    // Works because the block above has ended and its server has given the UDP port back. Now both
    // the TCP and the UDP port are taken.
    ASSERT_EQ(::bind(udp, reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << "UDP port " << taken;
    // Counted after the test's own two sockets are open, so any difference would come from the
    // failed bind below.
    int fds = countEntries("/proc/self/fd");
    {
        Server other(*source, cfg);
        EXPECT_FALSE(other.bind(error));
        EXPECT_EQ(error, "UDP bind to 127.0.0.1:" + std::to_string(taken) + ": " + strerror(EADDRINUSE));
        // Checked while the object still exists, so bind() itself must have closed the sockets and
        // not left them to the destructor.
        EXPECT_EQ(countEntries("/proc/self/fd"), fds) << "the sockets it had made are closed";
    }
    close(udp);
    close(tcp);
}

TEST_F(CaServer, ChannelsOpenWithRightsFirst)
{
    auto c = client();
    uint32_t rights = 0, count = 0;
    // Starts at a value no answer here has, so a type that was not filled in would fail the check
    // below.
    uint16_t type = 99;
    uint32_t sid = c->create("S:Int", 5, &rights, &type, &count);
    ASSERT_NE(sid, 0u);
    EXPECT_EQ(rights, accessRead | accessWrite);
    EXPECT_EQ(type, valLong);
    EXPECT_EQ(count, 1u);
    uint32_t sid2 = c->create("S:Dbl", 6, &rights, &type);
    EXPECT_NE(sid2, sid) << "every channel its own id";
    EXPECT_EQ(rights, accessRead | accessWrite) << "an input's value takes puts too, as on the platform";
    EXPECT_EQ(type, valDouble);
    c->sendName(cmdCreateChan, "No:Such", 7, 13);
    Message m;
    // Uses recv() and not expect(), so the failure must be the very next message; the id 7 ties it
    // to the request.
    ASSERT_TRUE(c->recv(m));
    EXPECT_EQ(m.h.command, cmdCreateChFail);
    EXPECT_EQ(m.h.param1, 7u);
    // Clearing answers with the ids, after which the channel is gone.
    ASSERT_TRUE(c->send(Header(cmdClearChannel, 0, 0, 0, sid, 5)));
    ASSERT_TRUE(c->expect(cmdClearChannel, m));
    EXPECT_EQ(m.h.param1, sid);
    EXPECT_EQ(m.h.param2, 5u);
    // Reads through the id just cleared. The server answers with an error in place of data, and
    // the circuit stays open to carry it.
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, 19, 1, sid, 1)));
    ASSERT_TRUE(c->expect(cmdError, m));
    EXPECT_EQ(m.h.param2, static_cast<uint32_t>(ECA_BADCHID));
}

// Checks the layout of the replies by offset. In the TIME types the time stamp starts at 4 and a
// string value at 12; in CTRL_DOUBLE the precision is at 4 and the units are at 8.
TEST_F(CaServer, ReadsInTheRequestedTypeAndCount)
{
    auto c = client();
    uint32_t sid = c->create("S:Dbl", 1);
    Message m;
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, 20, 0, sid, 42))); // TIME_DOUBLE, count 0
    ASSERT_TRUE(c->expect(cmdReadNotify, m));
    EXPECT_EQ(m.h.param1, static_cast<uint32_t>(ECA_NORMAL)) << "a status, not the channel id";
    EXPECT_EQ(m.h.param2, 42u);
    // Count 0 asks for as many elements as there are now, which is 1 for a scalar.
    EXPECT_EQ(m.h.count, 1u);
    // Status and severity take 4 bytes, the time stamp 8, padding 4 and the double 8, together 24.
    ASSERT_EQ(m.payload.size(), 24u);
    EXPECT_NE(get32(&m.payload[4]), 0u) << "a time stamp";
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, 14, 1, sid, 43))); // TIME_STRING
    ASSERT_TRUE(c->expect(cmdReadNotify, m));
    EXPECT_STREQ(reinterpret_cast<const char *>(&m.payload[12]), "1.500") << "with PREC decimals";
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, 34, 1, sid, 44))); // CTRL_DOUBLE
    ASSERT_TRUE(c->expect(cmdReadNotify, m));
    EXPECT_EQ(get16(&m.payload[4]), 3);
    EXPECT_STREQ(reinterpret_cast<const char *>(&m.payload[8]), "mm");

    uint32_t str = c->create("S:Str", 2);
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, 20, 1, str, 45))); // a string as a number
    ASSERT_TRUE(c->expect(cmdReadNotify, m));
    // The text in this record does not convert to a number. The reply still has its full size, so
    // a client that looks at the payload before the status reads zeros.
    EXPECT_EQ(m.h.param1, static_cast<uint32_t>(ECA_GETFAIL));
    EXPECT_EQ(m.payload.size(), 24u) << "zeroed, of the requested size";
    EXPECT_EQ(m.payload[16], 0);
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, dbrClassName, 1, str, 46)));
    ASSERT_TRUE(c->expect(cmdReadNotify, m));
    EXPECT_STREQ(reinterpret_cast<const char *>(m.payload.data()), "stringin");
}

// Sends one wrong request after another on the same circuit. Each must bring an ERROR with the
// right status and the request's own header inside, and the next request must still be understood.
TEST_F(CaServer, BadRequestsGetTheirErrorAndTheCircuitGoesOn)
{
    auto c = client();
    uint32_t sid = c->create("S:Int", 9);
    Message m;
    // A request and the status it must bring. The payload size in h says how many zero bytes go
    // with it, 16 for the mask of a subscription and 8 for two longs.
    struct Case {
        Header h;
        uint32_t status;
    };
    const Case cases[] = {
        {Header(cmdReadNotify, 0, 19, 1, 123456, 1), ECA_BADCHID},
        {Header(cmdReadNotify, 0, 99, 1, sid, 2), ECA_BADTYPE},
        {Header(cmdReadNotify, 0, 19, 5, sid, 3), ECA_BADCOUNT},
        {Header(cmdEventAdd, 16, 19, 1, 123456, 4), ECA_BADCHID},
        {Header(cmdEventAdd, 16, 99, 1, sid, 5), ECA_BADTYPE},
        {Header(cmdEventAdd, 16, 19, 5, sid, 6), ECA_BADCOUNT},
        {Header(cmdEventCancel, 0, 19, 1, sid, 4321), ECA_BADMONID},
        {Header(cmdClearChannel, 0, 0, 0, 123456, 9), ECA_BADCHID},
        {Header(cmdWrite, 8, 5, 2, sid, 9), ECA_BADCOUNT},
    };
    for (const Case &k : cases) {
        std::vector<uint8_t> zeros(k.h.payloadSize, 0);
        Header h = k.h;
        // The size is cleared here because the bytes are passed to send() separately; k.h keeps
        // the original for the comparison below.
        h.payloadSize = 0;
        ASSERT_TRUE(c->send(h, zeros.data(), zeros.size()));
        ASSERT_TRUE(c->expect(cmdError, m)) << "command " << k.h.command;
        EXPECT_EQ(m.h.param2, k.status) << "command " << k.h.command;
        // An ERROR carries the header of the request it answers at the start of its payload, ahead
        // of the text.
        Header embedded;
        decodeHeader(m.payload.data(), m.payload.size(), false, embedded);
        EXPECT_EQ(embedded.command, k.h.command);
        EXPECT_EQ(embedded.param2, k.h.param2) << "the client finds its request by these ids";
    }
    // A name without its NUL, or empty, is refused; the circuit stays.
    ASSERT_TRUE(c->send(Header(cmdCreateChan, 0, 0, 0, 3, 13), "S:Intxxx", 8));
    ASSERT_TRUE(c->expect(cmdError, m));
    EXPECT_EQ(m.h.param2, static_cast<uint32_t>(ECA_BADSTR));
    EXPECT_TRUE(c->echo());
}

// Bytes that must end a circuit, and a label that is used both in messages and as the test's name.
struct ClosingCase {
    const char *what;
    std::vector<uint8_t> bytes;
};

// The parameter is an index into closingCases(), so the cases themselves stay in one list and the
// range below follows its length.
class CaServerClosing : public CaServer, public testing::WithParamInterface<int> {};

// Builds the raw stream of each case. These faults close the circuit, unlike those of
// BadRequestsGetTheirErrorAndTheCircuitGoesOn, which are answered with an error.
std::vector<ClosingCase> closingCases()
{
    std::vector<ClosingCase> out;
    std::vector<uint8_t> b;
    appendMessage(b, Header(cmdEcho, 0, 0, 0, 0, 0), nullptr, 0);
    // Bytes 2 and 3 are the payload size. Payloads go in multiples of 8, so 4 is wrong; the resize
    // to 16 + 4 bytes then really delivers them, which leaves the alignment as the fault.
    put16(&b[2], 4);
    b.resize(20, 0);
    out.push_back({"misaligned size", b});
    b.clear();
    appendMessage(b, Header(99, 0, 0, 0, 0, 0), nullptr, 0);
    out.push_back({"unknown command", b});
    b.clear();
    appendMessage(b, Header(cmdSnapshot, 0, 0, 0, 0, 0), nullptr, 0);
    out.push_back({"obsolete command", b});
    b.clear();
    // All eight bytes are letters, so there is no NUL inside the payload to end the name.
    appendMessage(b, Header(cmdClientName, 0, 0, 0, 0, 0), "abcdefgh", 8);
    out.push_back({"user name without its end", b});
    b.clear();
    std::string longName(600, 'u');
    appendMessage(b, Header(cmdHostName, 0, 0, 0, 0, 0), longName.c_str(), longName.size() + 1);
    out.push_back({"host name too long", b});
    b.clear();
    appendMessage(b, Header(cmdVersion, 0, 0, 2, 0, 0), nullptr, 0);
    out.push_back({"protocol too old", b});
    b.clear();
    // In a version message the type field carries the priority, which in Channel Access runs from
    // 0 to 99.
    appendMessage(b, Header(cmdVersion, 0, 500, 13, 0, 0), nullptr, 0);
    out.push_back({"priority out of range", b});
    return out;
}

TEST_P(CaServerClosing, ClosesTheCircuitAndServesTheOthers)
{
    ClosingCase k = closingCases()[GetParam()];
    // Connected before the bad client, so that it would notice if the server dropped more than the
    // one circuit.
    auto bystander = client();
    uint32_t sid = bystander->create("S:Int", 1);
    RawClient c;
    // No hello is sent: the bad bytes are the first the server sees on this circuit.
    ASSERT_TRUE(c.connect(server->tcpPort()));
    c.sendRaw(k.bytes.data(), k.bytes.size());
    EXPECT_TRUE(c.closedByServer()) << k.what;
    Message m;
    ASSERT_TRUE(bystander->send(Header(cmdReadNotify, 0, 19, 1, sid, 7)));
    ASSERT_TRUE(bystander->expect(cmdReadNotify, m)) << k.what;
    EXPECT_EQ(longAt(m.payload, 12), 7);
}

INSTANTIATE_TEST_SUITE_P(Cases, CaServerClosing, testing::Range(0, static_cast<int>(closingCases().size())),
                         [](const testing::TestParamInfo<int> &i) {
                             // GoogleTest accepts letters, digits and underscores in test names,
                             // so everything else is replaced: "misaligned size" becomes
                             // "misaligned_size". The cast matters because isalnum() is undefined
                             // for negative char values.
                             std::string n = closingCases()[i.param].what;
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return n;
                         });

TEST_F(CaServer, OversizedRequestsAreDrainedAndAnswered)
{
    startServer(16384); // EPICS_CA_AUTO_ARRAY_BYTES=NO, the default maximum
    auto c = client();
    uint32_t sid = c->create("S:Int", 4);
    std::vector<uint8_t> big(100000, 0);
    // 25000 longs of 4 bytes are 100000 bytes, well past the limit of 16384.
    ASSERT_TRUE(c->send(Header(cmdWrite, 0, 5, 25000, sid, 4), big.data(), big.size()));
    Message m;
    ASSERT_TRUE(c->expect(cmdError, m));
    EXPECT_EQ(m.h.param2, static_cast<uint32_t>(ECA_TOLARGE));
    EXPECT_EQ(m.h.param1, 4u) << "the channel's CID";
    std::string text = errorText(m);
    // The text names the request, the channel, its size, the bound and the setting behind it. The
    // bound 16408 is 16384 plus 24, as many bytes as an extended header takes.
    for (const char *part : {"WRITE", "S:Int", "100000", "16408", "EPICS_CA_MAX_ARRAY_BYTES=16384"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in: " << text;
    EXPECT_TRUE(c->echo()) << "the payload was skipped, the stream is in step";

    // The same bytes fed to a circuit without a socket are framed and answered the same way.
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    // The descriptor is -1, so nothing is sent: feed() takes the bytes a socket would have
    // brought, and drain() gives the replies that would have left.
    Circuit fed(*server, -1, peer);
    std::vector<uint8_t> bytes;
    appendMessage(bytes, Header(cmdVersion, 0, 0, 13, 0, 0), nullptr, 0);
    appendMessage(bytes, Header(cmdCreateChan, 0, 0, 0, 4, 13), "S:Int", 6);
    ASSERT_TRUE(fed.feed(bytes.data(), bytes.size()));
    std::vector<uint8_t> out;
    fed.drain(out);
    uint32_t fedSid = 0;
    // A reply to CREATE_CHAN has the server's id for the channel in param2, which the write below
    // must use.
    for (const Message &k : catest::splitDatagram(out))
        if (k.h.command == cmdCreateChan)
            fedSid = k.h.param2;
    ASSERT_NE(fedSid, 0u);
    bytes.clear();
    appendMessage(bytes, Header(cmdWrite, 0, 5, 25000, fedSid, 4), big.data(), big.size());
    // In pieces, as a socket delivers them.
    for (size_t at = 0; at < bytes.size(); at += 7000)
        ASSERT_TRUE(fed.feed(&bytes[at], std::min<size_t>(7000, bytes.size() - at)));
    // The earlier replies are dropped, so the count of exactly one below is for the oversized
    // write alone, however many pieces it came in.
    out.clear();
    fed.drain(out);
    std::vector<Message> replies = catest::splitDatagram(out);
    ASSERT_EQ(replies.size(), 1u);
    ASSERT_EQ(replies[0].h.command, cmdError);
    EXPECT_EQ(replies[0].h.param2, static_cast<uint32_t>(ECA_TOLARGE));
    EXPECT_EQ(errorText(replies[0]), text);
}

// Sends the start of a large write, looks at the server's report while the rest is held back, and
// then completes it. The buffer must grow with what arrived and the value must still be whole at
// the end.
TEST_F(CaServer, AnnouncedPayloadIsNotReservedBeforeItArrives)
{
    // An array of 100000 bytes: writes of it are within the receive limit.
    auto c = client();
    uint32_t sid = c->create("S:Big", 5);
    ASSERT_NE(sid, 0u);
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> payload(100000, 7);
    appendMessage(bytes, Header(cmdWrite, 0, valChar, 100000, sid, 5), payload.data(), payload.size());
    // 100000 does not fit the 16-bit size field of the ordinary header, so the message uses the
    // longer form of 24 bytes.
    ASSERT_EQ(bytes.size(), 24u + 100000u) << "the extended header";
    // The header and a little of the payload, then a pause.
    ASSERT_TRUE(c->sendRaw(bytes.data(), 24 + 1000));
    auto report = [&] {
        // Throws away what was printed before, so that the numbers found are those of this report
        // and not of an earlier one.
        console.take();
        server->report(1);
        return console.take();
    };
    auto number = [](const std::string &text, const std::string &key) {
        size_t at = text.find(key);
        // Gives -1 when the key is missing, so that an absent line is not mistaken for a count of
        // 0.
        return at == std::string::npos ? -1L : atol(text.c_str() + at + key.size());
    };
    std::string r;
    // The server reads on its own thread, so the report is asked for again every 20 ms, for about
    // 4 s at most, until all 1024 bytes are in.
    for (int retry = 0; retry < 200 && number(r = report(), "Unprocessed request bytes=") != 1024; retry++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(number(r, "Unprocessed request bytes="), 1024) << r;
    long room = number(r, "Receive buffer=");
    EXPECT_GT(room, 0) << r;
    EXPECT_LT(room, 100000) << "room for what came, not for what was announced: " << r;
    // The rest arrives: the write is taken, and the room goes back.
    ASSERT_TRUE(c->sendRaw(bytes.data() + 1024, bytes.size() - 1024));
    // Requests on a circuit are taken in order, so the answer to the echo means the write was
    // dealt with. An error about it would be among the messages skipped on the way.
    ASSERT_TRUE(c->echo());
    for (const Message &k : c->skipped)
        EXPECT_NE(k.h.command, cmdError) << errorText(k);
    Message m;
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, valChar, 100000, sid, 6)));
    ASSERT_TRUE(c->expect(cmdReadNotify, m));
    EXPECT_EQ(m.payload, payload) << "the whole write arrived";
    r = report();
    EXPECT_EQ(number(r, "Unprocessed request bytes="), 0) << r;
    // The buffer may keep some room for the next message, but no more than 256 KiB.
    EXPECT_LE(number(r, "Receive buffer="), 256 * 1024) << r;
}

TEST_F(CaServer, LimitsRefuseWithTheirReasonAndTheCircuitGoesOn)
{
    // Three small limits with different reach: channels on a circuit, subscriptions on one
    // channel, and subscriptions on the whole circuit.
    startServer(0, [](ServerConfig &cfg) {
        cfg.maxChannels = 3;
        cfg.maxSubscriptions = 2;
        cfg.maxCircuitSubscriptions = 3;
    });
    auto c = client();
    // Uses up all three channels, so the next create must be refused.
    const uint32_t sid1 = c->create("S:Int", 1), sid2 = c->create("S:Dbl", 2), sid3 = c->create("S:Str", 3);
    ASSERT_TRUE(sid1 && sid2 && sid3);
    console.take();
    Message m;
    // What a refusal must carry: the status, the client's id for the request, and the words.
    auto refused = [&](uint32_t cid, uint32_t embeddedParam2, std::vector<std::string> words) {
        ASSERT_TRUE(c->expect(cmdError, m));
        EXPECT_EQ(m.h.param2, static_cast<uint32_t>(ECA_ALLOCMEM));
        EXPECT_EQ(m.h.param1, cid);
        Header embedded;
        decodeHeader(m.payload.data(), m.payload.size(), false, embedded);
        // For a refused channel this is the client's minor version, 13, and for a refused
        // subscription it is the subscription's id; both stand in param2 of the request.
        EXPECT_EQ(embedded.param2, embeddedParam2);
        std::string text = errorText(m);
        for (const std::string &w : words)
            EXPECT_NE(text.find(w), std::string::npos) << w << " in: " << text;
    };
    for (uint32_t cid : {4u, 5u}) {
        ASSERT_TRUE(c->sendName(cmdCreateChan, "S:Counter", cid, 13));
        refused(cid, 13, {"S:Counter", "has 3 channels", "GEMLO_CAS_MAX_CHANNELS=3"});
    }
    EXPECT_EQ(linesWith(console.take(), "GEMLO_CAS_MAX_CHANNELS"), 1) << "one console line, however many refusals";
    // The bound is on channels open now.
    ASSERT_TRUE(c->send(Header(cmdClearChannel, 0, 0, 0, sid3, 3)));
    ASSERT_TRUE(c->expect(cmdClearChannel, m));
    const uint32_t sid4 = c->create("S:Counter", 6);
    ASSERT_NE(sid4, 0u);

    // Two subscriptions on a channel, three on the circuit.
    ASSERT_TRUE(c->subscribe(19, 1, sid1, 11));
    ASSERT_TRUE(c->subscribe(19, 1, sid1, 12));
    // The channel already has 11 and 12, so the limit per channel refuses 13. A refused
    // subscription is not counted: the circuit still has two.
    ASSERT_TRUE(c->subscribe(19, 1, sid1, 13));
    refused(1, 13, {"S:Int", "subscription 13", "GEMLO_CAS_MAX_SUBSCRIPTIONS=2"});
    ASSERT_TRUE(c->subscribe(19, 1, sid2, 14));
    // With 11, 12 and 14 the circuit has its three. This channel holds just one, so it is the
    // circuit's limit that refuses 15.
    ASSERT_TRUE(c->subscribe(19, 1, sid2, 15));
    refused(2, 15, {"S:Dbl", "has 3 subscriptions", "GEMLO_CAS_MAX_CIRCUIT_SUBSCRIPTIONS=3"});
    EXPECT_EQ(linesWith(console.take(), "refused"), 1) << "one console line for the subscription limits";
    // A cancel makes room again.
    ASSERT_TRUE(c->send(Header(cmdEventCancel, 0, 19, 1, sid1, 11)));
    ASSERT_TRUE(c->subscribe(19, 1, sid2, 16));
    // Updates leave on their own thread, in no order with the errors: the first update of each
    // subscription taken, and none of a refused one. Subscription 11 was cancelled, so its first
    // update may or may not have left before the cancel came.
    std::set<uint32_t> updated;
    // Updates that came while expect() was looking for other messages were set aside in skipped;
    // they count too, so the search starts with them.
    std::vector<Message> seen(c->skipped.begin(), c->skipped.end());
    for (int i = 0; i < 100 && (updated.count(12) + updated.count(14) + updated.count(16)) < 3; i++) {
        for (const Message &k : seen) {
            EXPECT_NE(k.h.command, cmdError) << errorText(k);
            // The confirmation of a cancel is also an EVENT_ADD, but without a payload, and must
            // not pass for an update.
            if (k.h.command == cmdEventAdd && k.h.payloadSize > 0)
                updated.insert(k.h.param2);
        }
        seen.clear();
        if ((updated.count(12) + updated.count(14) + updated.count(16)) < 3 && c->recv(m, 0.1))
            seen.push_back(m);
    }
    // Whether 11 was seen is a matter of timing, so it is taken out before the exact comparison.
    updated.erase(11);
    EXPECT_EQ(updated, (std::set<uint32_t>{12, 14, 16}));
    EXPECT_TRUE(c->echo());
}

TEST_F(CaServer, CircuitsPastTheLimitHearWhyAndCloseOthersStay)
{
    startServer(0, [](ServerConfig &cfg) { cfg.maxCircuits = 2; });
    auto a = client();
    auto b = client();
    console.take();
    // Two refused clients, so that the check for a single console line below means something.
    for (int attempt = 0; attempt < 2; attempt++) {
        RawClient extra;
        ASSERT_TRUE(extra.connect(server->tcpPort()));
        Message m;
        // The refused client has sent nothing, yet it gets the version and then the reason before
        // the server closes.
        ASSERT_TRUE(extra.recv(m));
        EXPECT_EQ(m.h.command, cmdVersion);
        ASSERT_TRUE(extra.recv(m));
        ASSERT_EQ(m.h.command, cmdError);
        EXPECT_EQ(m.h.param2, static_cast<uint32_t>(ECA_ALLOCMEM));
        std::string text = errorText(m);
        EXPECT_NE(text.find("GEMLO_CAS_MAX_CIRCUITS=2"), std::string::npos) << text;
        EXPECT_NE(text.find("has 2 clients"), std::string::npos) << text;
        EXPECT_TRUE(extra.closedByServer());
    }
    EXPECT_TRUE(a->echo());
    EXPECT_TRUE(b->echo());
    EXPECT_EQ(linesWith(console.take(), "GEMLO_CAS_MAX_CIRCUITS"), 1);
    // One leaves: the next is served, and the console says how many were turned away.
    a.reset();
    // The server notices the closed socket on its own thread, so the count is polled for up to
    // about 8 s.
    for (int retry = 0; retry < 400 && server->circuitCount() != 1; retry++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(server->circuitCount(), 1u);
    for (int retry = 0; retry < 100; retry++) {
        // The closed circuit is let go of by the accepting thread; until then a newcomer may be
        // refused once more.
        auto c = std::unique_ptr<RawClient>(new RawClient);
        ASSERT_TRUE(c->connect(server->tcpPort()));
        if (c->hello() && c->echo()) {
            // Moved into a, so the new circuit outlives the loop and its being set shows that one
            // attempt succeeded.
            a = std::move(c);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(a);
    EXPECT_NE(console.take().find("accepting clients again"), std::string::npos);
}

TEST_F(CaServer, AMessageThatStopsHalfWayTimesOutOneThatTricklesDoesNot)
{
    startServer(0, [](ServerConfig &cfg) { cfg.messageTimeout = 2; });
    auto stalled = client();
    auto trickle = client();
    console.take();
    // An ECHO announcing 64 bytes of which 8 come.
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> payload(64, 1);
    appendMessage(bytes, Header(cmdEcho, 0, 0, 0, 0, 0), payload.data(), payload.size());
    // The 16-byte header and 8 of the 64 payload bytes leave 56 to come, the number the error text
    // must name.
    ASSERT_TRUE(stalled->sendRaw(bytes.data(), 24));
    // The same message 8 bytes at a time, far more often than the timeout.
    for (size_t at = 0; at < bytes.size(); at += 8) {
        ASSERT_TRUE(trickle->sendRaw(&bytes[at], 8));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Message m;
    ASSERT_TRUE(trickle->expect(cmdEcho, m));
    EXPECT_EQ(m.payload, payload);
    // The server explains itself with an ERROR before it closes, so the client can tell a timeout
    // from a lost connection.
    ASSERT_TRUE(stalled->expect(cmdError, m, 60));
    EXPECT_EQ(m.h.param2, static_cast<uint32_t>(ECA_TIMEOUT));
    std::string text = errorText(m);
    for (const char *w : {"ECHO", "64 payload bytes", "56 still to come", "GEMLO_CAS_MESSAGE_TMO=2"})
        EXPECT_NE(text.find(w), std::string::npos) << w << " in: " << text;
    EXPECT_TRUE(stalled->closedByServer());
    EXPECT_EQ(linesWith(console.take(), "GEMLO_CAS_MESSAGE_TMO"), 1);
    EXPECT_TRUE(trickle->echo()) << "a circuit between whole messages is not timed";
}

TEST_F(CaServer, ASilentCircuitTimesOutOneThatEchoesDoesNot)
{
    startServer(0, [](ServerConfig &cfg) { cfg.idleTimeout = 2; });
    auto silent = client();
    auto talking = client();
    // Echoes every 0.2 s, as a live client's watchdog would, for more than twice the timeout.
    for (int i = 0; i < 25; i++) {
        ASSERT_TRUE(talking->echo());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    Message m;
    ASSERT_TRUE(silent->expect(cmdError, m, 60));
    EXPECT_EQ(m.h.param2, static_cast<uint32_t>(ECA_TIMEOUT));
    EXPECT_NE(errorText(m).find("GEMLO_CAS_IDLE_TMO=2"), std::string::npos) << errorText(m);
    EXPECT_TRUE(silent->closedByServer());
    EXPECT_TRUE(talking->echo());
}

// Sending alone does not keep a circuit alive here: the client talks all the time, but since it
// takes nothing the server's own sends are stuck, and that is what it is dropped for.
TEST_F(CaServer, AClientThatReadsNothingIsDroppedThoughItTalks)
{
    startServer(0, [](ServerConfig &cfg) { cfg.idleTimeout = 2; });
    auto stalled = client(4096);
    uint32_t sid = stalled->create("S:Counter", 1);
    ASSERT_TRUE(stalled->subscribe(14, 1, sid, 1)); // strings: the socket fills quickly
    console.take();
    std::atomic<bool> stop{false};
    // Publishes without a pause, so updates keep coming until the client's small buffer is full.
    std::thread driver([&] {
        for (int i = 1; !stop; i++)
            publish(port->counterParam, i);
    });
    // It keeps sending (an echo every 0.2 s) and never reads what comes back.
    for (int i = 0; i < 300 && server->circuitCount() > 0; i++) {
        Header echo(cmdEcho, 0, 0, 0, 0, 0);
        std::vector<uint8_t> b;
        appendMessage(b, echo, nullptr, 0);
        if (!stalled->sendRaw(b.data(), b.size()))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // The driver loops until this is set, so it must come before the join.
    stop = true;
    driver.join();
    for (int retry = 0; retry < 200 && server->circuitCount() > 0; retry++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(server->circuitCount(), 0u);
    std::string printed = console.take();
    // The "read nothing" line appears once for the dropped circuit and names the setting that
    // decided it.
    EXPECT_EQ(linesWith(printed, "read nothing"), 1) << printed;
    EXPECT_NE(printed.find("GEMLO_CAS_IDLE_TMO"), std::string::npos) << printed;
    EXPECT_TRUE(stalled->closedByServer());
    auto next = client();
    EXPECT_TRUE(next->echo()) << "the server serves on";
}

TEST_F(CaServer, ThreadsAreNamedAndJoined)
{
    EXPECT_EQ(threadsNamed("CAS-TCP"), 1);
    EXPECT_EQ(threadsNamed("CAS-UDP"), 1);
    EXPECT_EQ(threadsNamed("CAS-beacon"), 1);
    {
        auto c = client();
        // The answered echo shows that the circuit's threads are up before they are counted.
        ASSERT_TRUE(c->echo());
        EXPECT_EQ(threadsNamed("CAS-client"), 1);
        // Each circuit has two threads, one for requests and one for updates; the second exists
        // even though nothing is subscribed.
        EXPECT_EQ(threadsNamed("CAS-event"), 1);
        auto d = client();
        ASSERT_TRUE(d->echo());
        EXPECT_EQ(threadsNamed("CAS-client"), 2);
        // Both clients are still connected, so the server must end their threads itself and not
        // wait for the clients to leave.
        server.reset();
    }
    // Joined: gone once the kernel has let go of their entries.
    for (int retry = 0; retry < 200 && threadsNamed("CAS-"); retry++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(threadsNamed("CAS-"), 0);
}

// Follows writes to S:Limited, whose driver accepts 3 and 4 and refuses 9 with the words "at most
// 5". WRITE_NOTIFY brings the outcome in its reply, while a plain WRITE is answered when it fails.
TEST_F(CaServer, WritesGoThroughTheDriver)
{
    auto c = client();
    uint32_t sid = c->create("S:Limited", 8);
    uint8_t v[8] = {};
    Message m;
    put32(v, 3);
    ASSERT_TRUE(c->send(Header(cmdWriteNotify, 0, 5, 1, sid, 100), v, 8));
    ASSERT_TRUE(c->expect(cmdWriteNotify, m));
    EXPECT_EQ(m.h.param1, static_cast<uint32_t>(ECA_NORMAL));
    EXPECT_EQ(m.h.param2, 100u);
    put32(v, 9);
    ASSERT_TRUE(c->send(Header(cmdWriteNotify, 0, 5, 1, sid, 101), v, 8));
    ASSERT_TRUE(c->expect(cmdWriteNotify, m));
    EXPECT_EQ(m.h.param1, static_cast<uint32_t>(ECA_PUTFAIL)) << "the driver refused";
    // A plain write reports its failure with ERROR, and the driver's own words.
    ASSERT_TRUE(c->send(Header(cmdWrite, 0, 5, 1, sid, 8), v, 8));
    ASSERT_TRUE(c->expect(cmdError, m));
    EXPECT_EQ(m.h.param2, static_cast<uint32_t>(ECA_PUTFAIL));
    // The driver's words start after the 16 bytes of the embedded request header.
    EXPECT_NE(std::string(reinterpret_cast<const char *>(&m.payload[16])).find("at most 5"), std::string::npos);
    // A string written to a number is parsed.
    ASSERT_TRUE(c->send(Header(cmdWriteNotify, 0, 0, 1, sid, 102), "4", 2));
    ASSERT_TRUE(c->expect(cmdWriteNotify, m));
    EXPECT_EQ(m.h.param1, static_cast<uint32_t>(ECA_NORMAL));
    // Read back to show that the string "4" was stored as the number 4 and that the refused 9 left
    // nothing behind.
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, 5, 1, sid, 103)));
    ASSERT_TRUE(c->expect(cmdReadNotify, m));
    EXPECT_EQ(longAt(m.payload, 0), 4);
    // No write access: refused by the server before the record sees it.
    uint32_t in = c->create("S:Dbl.SEVR", 9);
    ASSERT_TRUE(c->send(Header(cmdWriteNotify, 0, 5, 1, in, 104), v, 8));
    ASSERT_TRUE(c->expect(cmdWriteNotify, m));
    EXPECT_EQ(m.h.param1, static_cast<uint32_t>(ECA_NOWTACCESS));
}

TEST_F(CaServer, MonitorsFirstUpdateEveryChangeAndCancel)
{
    auto c = client();
    uint32_t sid = c->create("S:Counter", 1);
    ASSERT_TRUE(c->subscribe(19, 0, sid, 55, eventValue | eventAlarm));
    Message m;
    ASSERT_TRUE(c->expect(cmdEventAdd, m));
    EXPECT_EQ(m.h.param1, static_cast<uint32_t>(ECA_NORMAL));
    EXPECT_EQ(m.h.param2, 55u);
    EXPECT_EQ(longAt(m.payload, 12), 0) << "the value when it began";
    // Bursts as fast as the port can post them, each of which the subscription holds whole.
    for (int burst = 0; burst < 10; burst++) {
        // The whole burst is published before the first of its updates is read. Burst 2 publishes
        // 101 to 150, and all fifty must arrive, none merged.
        for (int i = 1; i <= 50; i++)
            publish(port->counterParam, burst * 50 + i);
        for (int i = 1; i <= 50; i++) {
            ASSERT_TRUE(c->expect(cmdEventAdd, m));
            ASSERT_EQ(longAt(m.payload, 12), burst * 50 + i) << "every change, in order, to a client that reads";
        }
    }
    ASSERT_TRUE(c->send(Header(cmdEventCancel, 0, 19, 0, sid, 55)));
    ASSERT_TRUE(c->expect(cmdEventAdd, m));
    EXPECT_EQ(m.h.payloadSize, 0u) << "the confirmation has no payload";
    EXPECT_EQ(m.h.param2, 55u);
    // A change after the cancel. The echo that follows collects whatever the server sent
    // meanwhile, and none of it may be an update.
    publish(port->counterParam, 501);
    EXPECT_TRUE(c->echo());
    for (const Message &s : c->skipped)
        EXPECT_NE(s.h.command, cmdEventAdd) << "nothing after the cancel";
}

TEST_F(CaServer, EventsOffKeepsTheNewestOnly)
{
    auto c = client();
    uint32_t sid = c->create("S:Counter", 1);
    ASSERT_TRUE(c->subscribe(5, 1, sid, 1));
    Message m;
    ASSERT_TRUE(c->expect(cmdEventAdd, m));
    ASSERT_TRUE(c->send(Header(cmdEventsOff, 0, 0, 0, 0, 0)));
    ASSERT_TRUE(c->echo()); // the server has taken EVENTS_OFF
    // Publishes 1001 to 1300 during the pause, many more than one message could carry, so the
    // single update that follows must be a merged one.
    for (int i = 1; i <= 300; i++)
        publish(port->counterParam, 1000 + i);
    dbCallbackFlush(); // the record has processed every value published
    ASSERT_TRUE(c->echo());
    for (const Message &s : c->skipped)
        EXPECT_NE(s.h.command, cmdEventAdd) << "nothing sent while events are off";
    ASSERT_TRUE(c->send(Header(cmdEventsOn, 0, 0, 0, 0, 0)));
    ASSERT_TRUE(c->expect(cmdEventAdd, m));
    EXPECT_EQ(longAt(m.payload, 0), 1300) << "the newest value";
    // Drops what came earlier, so the last loop looks just at what followed the one update.
    c->skipped.clear();
    ASSERT_TRUE(c->echo());
    for (const Message &s : c->skipped)
        EXPECT_NE(s.h.command, cmdEventAdd) << "one update for the whole pause";
}

// A client that stops reading fills its socket; the others go on, the port is never held up, and
// the stalled one gets the newest value when it reads again.
TEST_F(CaServer, StalledClientCostsBoundedMemoryAndDelaysNobody)
{
    // The small receive buffer and the long string updates make this client's socket fill early in
    // the run.
    auto stalled = client(4096);
    auto reader = client();
    uint32_t s1 = stalled->create("S:Counter", 1);
    uint32_t s2 = reader->create("S:Counter", 1);
    Message m;
    // Strings make the updates large enough to fill the socket quickly.
    ASSERT_TRUE(stalled->subscribe(14, 1, s1, 1));
    ASSERT_TRUE(reader->subscribe(19, 1, s2, 1));
    ASSERT_TRUE(reader->expect(cmdEventAdd, m));
    ASSERT_TRUE(stalled->expect(cmdEventAdd, m));
    const int updates = 200000;
    std::atomic<bool> done{false};
    std::thread driver([&] {
        for (int i = 1; i <= updates; i++)
            publish(port->counterParam, i);
        done = true;
    });
    int last = 0;
    while (last < updates) {
        ASSERT_TRUE(reader->expect(cmdEventAdd, m, 60)) << "the reading client is served throughout";
        int v = longAt(m.payload, 12);
        // Larger than the last, not last plus one: a reader that falls behind may have updates
        // merged, but must not see an old value again.
        ASSERT_GT(v, last) << "in order";
        last = v;
    }
    driver.join();
    EXPECT_TRUE(done);
    // Now the stalled one reads again: it ends on the newest value, and got far fewer.
    int got = 0;
    std::string value;
    // The loop ends on the newest value, so it also proves that merging kept the last one. The
    // value is compared as text because this client subscribed to strings.
    while (value != std::to_string(updates)) {
        ASSERT_TRUE(stalled->expect(cmdEventAdd, m, 60)) << "after " << got << " updates, at " << value;
        value = reinterpret_cast<const char *>(&m.payload[12]);
        got++;
    }
    EXPECT_LT(got, updates / 2) << "updates were merged while it did not read";
}

// ---------------------------------------------------------------------------------------------
// Arrays

TEST_F(CaServer, WaveformsTheirCountsAndTheExtendedHeader)
{
    auto c = client();
    uint16_t type = 0;
    uint32_t count = 0;
    uint32_t sid = c->create("S:Bytes", 1, nullptr, &type, &count);
    ASSERT_NE(sid, 0u);
    EXPECT_EQ(type, valChar);
    EXPECT_EQ(count, 100000u) << "the capacity, NELM";
    ASSERT_TRUE(c->subscribe(18, 0, sid, 9)); // TIME_CHAR, count 0
    Message m;
    ASSERT_TRUE(c->expect(cmdEventAdd, m));
    EXPECT_EQ(m.h.count, 0u) << "nothing held yet: count 0";
    EXPECT_EQ(m.payload.size(), 16u) << "and one structure";
    std::vector<epicsInt8> frame(70000);
    // The pattern repeats after 256 elements, as 7 and 256 share no factor, so a shifted or cut
    // array would not compare equal.
    for (size_t i = 0; i < frame.size(); i++)
        frame[i] = static_cast<epicsInt8>(i * 7);
    port->lock();
    // S:Bytes scans on "I/O Intr", so this callback processes the record with the frame, and the
    // subscription then sends it.
    port->doCallbacksInt8Array(frame.data(), frame.size(), port->bytesParam, 0);
    port->unlock();
    ASSERT_TRUE(c->expect(cmdEventAdd, m));
    EXPECT_TRUE(m.h.extended) << "past 0xffff bytes";
    ASSERT_EQ(m.h.count, 70000u) << "the length it holds now";
    // In TIME_CHAR the value starts at 15, so the message needs 70015 bytes; padded to a multiple
    // of 8 that is 70016.
    ASSERT_GE(m.payload.size(), 15u + 70000u);
    EXPECT_EQ(memcmp(&m.payload[15], frame.data(), frame.size()), 0);
    EXPECT_EQ(m.payload.size() % 8, 0u);

    // A fixed count beyond the length is zero-filled; other types convert every element.
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, 4, 100000, sid, 1)));
    ASSERT_TRUE(c->expect(cmdReadNotify, m));
    ASSERT_EQ(m.h.count, 100000u);
    // The last real element: 69999 * 7 is 489993, whose low byte is 9. From 70000 on the reply is
    // zeros up to the count asked for.
    EXPECT_EQ(m.payload[69999], static_cast<uint8_t>(69999 * 7));
    EXPECT_EQ(m.payload[70000], 0);
    EXPECT_EQ(m.payload[99999], 0);
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, 29, 5, sid, 2))); // CTRL_SHORT
    ASSERT_TRUE(c->expect(cmdReadNotify, m));
    // Status and severity take 4 bytes, the units 8 and eight limits of 2 bytes 16, so the values
    // start at 28. The record's elements are unsigned, hence the comparison without sign.
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(static_cast<int16_t>(get16(&m.payload[28 + 2 * i])), static_cast<uint8_t>(i * 7));
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, 0, 3, sid, 3))); // STRING: each element's number
    ASSERT_TRUE(c->expect(cmdReadNotify, m));
    // Strings take 40 bytes each, so the third starts at 80; that element is 2 * 7.
    EXPECT_STREQ(reinterpret_cast<const char *>(&m.payload[80]), "14");
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, 5, 1, c->create("S:Bytes.NORD", 2), 4)));
    ASSERT_TRUE(c->expect(cmdReadNotify, m));
    EXPECT_EQ(longAt(m.payload, 0), 70000);
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, 5, 1, c->create("S:Bytes.NELM", 3), 5)));
    ASSERT_TRUE(c->expect(cmdReadNotify, m));
    EXPECT_EQ(longAt(m.payload, 0), 100000);

    // A client before 4.9 has no extended header: told its count is at most 0xfffe, and refused.
    RawClient old;
    ASSERT_TRUE(old.connect(server->tcpPort()));
    ASSERT_TRUE(old.hello("tester", "testhost", 8));
    ASSERT_TRUE(old.sendName(cmdCreateChan, "S:Bytes", 1, 8));
    ASSERT_TRUE(old.expect(cmdCreateChan, m));
    EXPECT_EQ(m.h.count, 0xfffeu);
    // 65534 bytes padded to a multiple of 8 are 65536, one more than the 16-bit size field of the
    // ordinary header can hold.
    ASSERT_TRUE(old.send(Header(cmdReadNotify, 0, 4, 0xfffe, m.h.param2, 5)));
    ASSERT_TRUE(old.expect(cmdError, m));
    EXPECT_EQ(m.h.param2, static_cast<uint32_t>(ECA_16KARRAYCLIENT));
    EXPECT_TRUE(old.echo());
}

TEST_F(CaServer, ArrayBytesLimitRefusesLargerReplies)
{
    startServer(16384); // EPICS_CA_AUTO_ARRAY_BYTES=NO, EPICS_CA_MAX_ARRAY_BYTES=16384
    auto c = client();
    uint32_t sid = c->create("S:Bytes", 1);
    Message m;
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, 4, 50000, sid, 1)));
    ASSERT_TRUE(c->expect(cmdError, m));
    EXPECT_EQ(m.h.param2, static_cast<uint32_t>(ECA_TOLARGE));
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, 4, 16000, sid, 2)));
    ASSERT_TRUE(c->expect(cmdReadNotify, m)) << "within the limit";
    EXPECT_EQ(m.h.count, 16000u);
}

TEST_F(CaServer, WaveformWriteSetsItsLength)
{
    auto c = client();
    uint32_t sid = c->create("S:Shorts", 1);
    uint8_t v[16] = {};
    put32(v, 5);
    // The negative value checks that the sign survives the way from a 32-bit element on the wire
    // to a 16-bit one in the record.
    put32(v + 4, static_cast<uint32_t>(-6));
    put32(v + 8, 7);
    Message m;
    ASSERT_TRUE(c->send(Header(cmdWriteNotify, 0, 5, 3, sid, 1), v, 12)); // LONG into SHORT
    ASSERT_TRUE(c->expect(cmdWriteNotify, m));
    ASSERT_EQ(m.h.param1, static_cast<uint32_t>(ECA_NORMAL));
    EXPECT_EQ(port->shorts, (std::vector<epicsInt16>{5, -6, 7})) << "through the driver";
    ASSERT_TRUE(c->send(Header(cmdReadNotify, 0, 15, 0, sid, 2))); // TIME_SHORT, count 0
    ASSERT_TRUE(c->expect(cmdReadNotify, m));
    ASSERT_EQ(m.h.count, 3u);
    // In TIME_SHORT the value starts at 14, and the second element is 2 bytes further on.
    EXPECT_EQ(static_cast<int16_t>(get16(&m.payload[14 + 2])), -6);
    // 21 longs are 84 bytes, one element more than the 20 that S:Shorts can hold.
    ASSERT_TRUE(c->send(Header(cmdWriteNotify, 0, 5, 21, sid, 3), std::vector<uint8_t>(84).data(), 84));
    ASSERT_TRUE(c->expect(cmdWriteNotify, m)) << "more than NELM: refused in the reply";
    EXPECT_EQ(m.h.param1, static_cast<uint32_t>(ECA_BADCOUNT));
}

// ---------------------------------------------------------------------------------------------
// Access security

const char *accessRules = R"ACF(
UAG(ops) { operator }
HAG(consoles) { opi1 }
ASG(DEFAULT) { RULE(1, WRITE) }
ASG(OPS) { RULE(1, READ) RULE(1, WRITE) { UAG(ops) } }
ASG(CONSOLES) { RULE(1, READ) RULE(1, WRITE) { HAG(consoles) } }
)ACF";

// One client and the rights it must get on one record. With checkClientIP 1 the host is judged by
// its address, and with 0 by the name it claims.
struct RightsCase {
    const char *name;
    const char *record;
    const char *user;
    const char *host; /* claimed; the connection always comes from 127.0.0.1 */
    int checkClientIP;
    uint32_t rights;
};

// GoogleTest finds this by its name and uses it to print the parameter, which it would otherwise
// show as raw bytes.
void PrintTo(const RightsCase &c, std::ostream *os) { *os << c.name; }

class CaServerAccess : public CaServer, public testing::WithParamInterface<RightsCase> {};

// The rights of every channel follow the client's user and host, a host by the address its
// connection comes from unless the start-up script says otherwise.
TEST_P(CaServerAccess, RightsAndRefusedWrites)
{
    const RightsCase &k = GetParam();
    // The process id keeps test processes that run side by side from overwriting each other's
    // file.
    std::string path = testing::TempDir() + "caserver-" + std::to_string(getpid()) + ".acf";
    // The unnamed stream closes at the end of the statement, so the file is complete when asInit()
    // reads it.
    std::ofstream(path) << accessRules;
    asCheckClientIP = k.checkClientIP; // as "var asCheckClientIP" sets it, before the file loads
    asSetFilename(path.c_str());
    ASSERT_EQ(asInit(), 0);
    RawClient c;
    ASSERT_TRUE(c.connect(server->tcpPort()));
    ASSERT_TRUE(c.hello(k.user, k.host));
    uint32_t rights = 99;
    uint32_t sid = c.create(k.record, 1, &rights);
    ASSERT_NE(sid, 0u);
    EXPECT_EQ(rights, k.rights);
    // A write the rules refuse changes nothing and says so, whatever the client believes.
    Message m;
    ASSERT_TRUE(c.send(Header(cmdReadNotify, 0, 5, 1, sid, 1)));
    ASSERT_TRUE(c.expect(cmdReadNotify, m));
    int32_t before = longAt(m.payload, 0);
    uint8_t v[8] = {};
    // One more than the current value, so that a write that went through can be told from one that
    // did not.
    put32(v, static_cast<uint32_t>(before + 1));
    ASSERT_TRUE(c.send(Header(cmdWriteNotify, 0, 5, 1, sid, 2), v, 8));
    ASSERT_TRUE(c.expect(cmdWriteNotify, m));
    bool writable = (k.rights & accessWrite) != 0;
    EXPECT_EQ(m.h.param1, static_cast<uint32_t>(writable ? ECA_NORMAL : ECA_NOWTACCESS));
    if (!writable) {
        // A plain write has no reply to carry the refusal, so it must come as an ERROR with the
        // client's channel id.
        ASSERT_TRUE(c.send(Header(cmdWrite, 0, 5, 1, sid, 1), v, 8));
        ASSERT_TRUE(c.expect(cmdError, m));
        EXPECT_EQ(m.h.param2, static_cast<uint32_t>(ECA_NOWTACCESS));
        EXPECT_EQ(m.h.param1, 1u) << "the channel's CID";
    }
    ASSERT_TRUE(c.send(Header(cmdReadNotify, 0, 5, 1, sid, 3)));
    ASSERT_TRUE(c.expect(cmdReadNotify, m));
    EXPECT_EQ(longAt(m.payload, 0), writable ? before + 1 : before);
}

// The cases come in pairs that differ in one thing: user operator or not for S:Guarded, and the
// claimed host believed or not for S:Console. "OPI1" matches opi1 because host names compare
// without regard to case. The last one claims the right user and host and still cannot write a
// computed field.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaServerAccess,
    testing::Values(RightsCase{"default", "S:Int", "tester", "testhost", 1, accessRead | accessWrite},
                    RightsCase{"notInGroup", "S:Guarded", "tester", "testhost", 1, accessRead},
                    RightsCase{"inGroup", "S:Guarded", "operator", "testhost", 1, accessRead | accessWrite},
                    RightsCase{"claimedHostIsNoProof", "S:Console", "tester", "opi1", 1, accessRead},
                    RightsCase{"claimedHostWhenAsked", "S:Console", "tester", "OPI1", 0, accessRead | accessWrite},
                    RightsCase{"computedFieldsStayReadOnly", "S:Dbl.SEVR", "operator", "opi1", 0, accessRead}),
    [](const testing::TestParamInfo<RightsCase> &i) { return std::string(i.param.name); });

// Rules read again at run time reach the channels already open: new rights, and a monitor that
// loses read access says so once and is silent until it has it again.
TEST_F(CaServer, RulesReadAgainChangeOpenChannelsAtOnce)
{
    std::string path = testing::TempDir() + "caserver-" + std::to_string(getpid()) + ".acf";
    // S:Guarded is in OPS and starts read-only, while S:Int is in the default group; the reloads
    // below change just the rule of OPS.
    std::ofstream(path) << "ASG(DEFAULT) { RULE(1, WRITE) }\nASG(OPS) { RULE(1, READ) }\n";
    asSetFilename(path.c_str());
    ASSERT_EQ(asInit(), 0);
    auto c = client();
    uint32_t rights = 0;
    uint32_t sid = c->create("S:Guarded", 4, &rights);
    ASSERT_EQ(rights, accessRead);
    uint32_t other = c->create("S:Int", 5, &rights);
    ASSERT_EQ(rights, accessRead | accessWrite);
    ASSERT_TRUE(c->subscribe(19, 1, sid, 8));
    Message m;
    ASSERT_TRUE(c->expect(cmdEventAdd, m));
    ASSERT_EQ(m.h.param1, static_cast<uint32_t>(ECA_NORMAL));
    (void)other;

    // The rules are read again: the new rights come before the answer to anything asked after.
    // Only the channel whose rights changed hears of it.
    auto reload = [&](const char *rules, std::vector<Message> &before) {
        // Overwrites the same file and runs asInit() again; the name set above still holds.
        std::ofstream(path) << rules;
        ASSERT_EQ(asInit(), 0);
        c->skipped.clear();
        // Everything the server sent ahead of the echo's answer ends up in skipped, which gives
        // the set of messages the caller checks.
        ASSERT_TRUE(c->echo());
        before.assign(c->skipped.begin(), c->skipped.end());
        c->skipped.clear();
    };
    // Collects every rights message for one channel, so comparing with a list of one value also
    // shows that it was sent once.
    auto rightsIn = [](const std::vector<Message> &ms, uint32_t cid) {
        std::vector<uint32_t> out;
        for (const Message &k : ms)
            if (k.h.command == cmdAccessRights && k.h.param1 == cid)
                out.push_back(k.h.param2);
        return out;
    };
    auto updatesIn = [](const std::vector<Message> &ms) {
        std::vector<Message> out;
        for (const Message &k : ms)
            if (k.h.command == cmdEventAdd)
                out.push_back(k);
        return out;
    };
    std::vector<Message> before;
    reload("ASG(DEFAULT) { RULE(1, WRITE) }\nASG(OPS) { RULE(1, WRITE) }\n", before);
    EXPECT_EQ(rightsIn(before, 4), std::vector<uint32_t>{accessRead | accessWrite});
    EXPECT_TRUE(rightsIn(before, 5).empty()) << "unchanged rights are not sent";

    reload("ASG(DEFAULT) { RULE(1, WRITE) }\nASG(OPS) { RULE(1, NONE) }\n", before);
    EXPECT_EQ(rightsIn(before, 4), std::vector<uint32_t>{0u});
    std::vector<Message> updates = updatesIn(before);
    if (updates.empty()) {
        // The update is posted with the rights and may follow the echo's answer.
        ASSERT_TRUE(c->expect(cmdEventAdd, m));
        updates.push_back(m);
    }
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].h.param1, static_cast<uint32_t>(ECA_NORDACCESS));
    EXPECT_GT(updates[0].h.payloadSize, 0u) << "an update, not a cancel";
    // S:Guarded is linked to INT as well, so this changes its value while its subscriber may not
    // read it. The 99 must show up after the next reload and not before.
    publish(port->intParam, 99);
    dbCallbackFlush(); // the record has taken 99 before its rights come back
    ASSERT_TRUE(c->echo());
    for (const Message &k : c->skipped)
        EXPECT_NE(k.h.command, cmdEventAdd) << "silent without read access";
    c->skipped.clear();

    reload("ASG(DEFAULT) { RULE(1, WRITE) }\nASG(OPS) { RULE(1, READ) }\n", before);
    EXPECT_EQ(rightsIn(before, 4), std::vector<uint32_t>{accessRead});
    updates = updatesIn(before);
    if (updates.empty()) {
        ASSERT_TRUE(c->expect(cmdEventAdd, m));
        updates.push_back(m);
    }
    // The fresh value when read access returns (the record's own event of 99 may come too).
    for (const Message &u : updates) {
        EXPECT_EQ(u.h.param1, static_cast<uint32_t>(ECA_NORMAL));
        EXPECT_EQ(longAt(u.payload, 12), 99) << "a fresh value when read access returns";
    }
    // Access security is global to the process, so the file name is cleared and the rules set up
    // again for whatever runs next.
    asSetFilename(nullptr);
    asInit();
}

// ---------------------------------------------------------------------------------------------
// Many at once

TEST_F(CaServer, HundredCircuitsTenThousandChannelsClientsComeAndGo)
{
    const int circuits = 100, perCircuit = 100;
    // Taken before the driver thread and the clients exist; both are gone again when the counts
    // are compared at the end.
    int fds0 = countEntries("/proc/self/fd"), threads0 = countEntries("/proc/self/task");
    std::atomic<bool> stop{false};
    std::thread driver([&] {
        int v = 0;
        while (!stop) {
            // The value rises with each publish, so every parameter changes on every pass and each
            // pass causes updates for all fifty records.
            for (int idx : port->many)
                publish(idx, ++v);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Opens a circuit with its channels, each subscribed.
    auto open = [&](RawClient &c) {
        if (!c.connect(server->tcpPort()) || !c.hello())
            return false;
        std::vector<uint8_t> burst;
        for (int k = 0; k < perCircuit; k++) {
            // 100 channels share 50 records, so each circuit has every record open twice.
            std::string name = "S:N" + std::to_string(k % manyRecords);
            appendMessage(burst, Header(cmdCreateChan, 0, 0, 0, static_cast<uint32_t>(k), 13), name.c_str(),
                          name.size() + 1);
        }
        if (!c.sendRaw(burst.data(), burst.size()))
            return false;
        std::vector<uint8_t> subs;
        std::vector<uint8_t> mask = catest::eventMask(eventValue);
        Message m;
        for (int k = 0; k < perCircuit; k++) {
            // Waits for each channel's reply, as the subscription needs the server's id in param2.
            // The client's id in param1 is reused as the subscription's id.
            if (!c.expect(cmdCreateChan, m))
                return false;
            appendMessage(subs, Header(cmdEventAdd, 0, 19, 1, m.h.param2, m.h.param1), mask.data(), mask.size());
        }
        c.skipped.clear();
        return c.sendRaw(subs.data(), subs.size());
    };
    std::vector<std::unique_ptr<RawClient>> clients(circuits);
    for (auto &c : clients) {
        c.reset(new RawClient);
        ASSERT_TRUE(open(*c));
    }
    // Each circuit sees updates on every channel; then clients drop and others come.
    auto drainSome = [&](RawClient &c) {
        Message m;
        // Counts updates only, up to 50, and stops early when nothing comes for a moment, so a
        // quiet circuit does not hold up the round.
        for (int k = 0; k < 50 && c.recv(m, 0.01);)
            k += m.h.command == cmdEventAdd;
    };
    for (int retry = 0; retry < 200 && server->channelCount() < size_t(circuits * perCircuit); retry++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server->circuitCount(), size_t(circuits));
    EXPECT_EQ(server->channelCount(), size_t(circuits * perCircuit));
    // A fixed seed, so each run replaces the same clients in the same order.
    std::mt19937 rng(16);
    long heap1 = 0;
    for (int round = 0; round < 6; round++) {
        for (auto &c : clients)
            drainSome(*c);
        for (int k = 0; k < 30; k++) {
            auto &c = clients[rng() % circuits];
            // The old client is destroyed here without clearing its channels, so the server has to
            // clean up after a connection that just ends, with updates still on their way.
            c.reset(new RawClient);
            ASSERT_TRUE(open(*c));
        }
        // The first two rounds let caches and arenas reach their usual size; growth is measured
        // from here.
        if (round == 1)
            heap1 = heapInUseKiB();
    }
    for (auto &c : clients)
        EXPECT_TRUE(c->echo(30)) << "every circuit still answers";
    // Taken while all the clients are still connected, as the first sample was, so the two compare
    // like with like.
    long heap2 = heapInUseKiB();
    stop = true;
    driver.join();
    clients.clear();
    // The server ends circuits on its own threads, so the test waits up to about 20 s for the
    // counts to come back before it checks them.
    for (int retry = 0; retry < 400 && (server->circuitCount() || countEntries("/proc/self/task") > threads0 ||
                                        countEntries("/proc/self/fd") > fds0);
         retry++)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(server->circuitCount(), 0u);
    EXPECT_EQ(countEntries("/proc/self/task"), threads0) << "each circuit's threads ended";
    EXPECT_EQ(countEntries("/proc/self/fd"), fds0) << "each circuit's socket closed";
    // Rounds of clients coming and going after the second do not add up.
    EXPECT_LT(heap2 - heap1, 16 * 1024) << heap1 << " KiB then " << heap2 << " KiB";
}

} // namespace
