// The server's sockets and threads: one per search socket, one accepting circuits, one sending
// beacons, two per circuit.
#include "caServer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "epicsStdio.h"

namespace ca {

namespace {

std::string addressText(const in_addr &a)
{
    char buf[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a, buf, sizeof buf);
    return buf;
}

std::string addressText(const sockaddr_in &a)
{
    return addressText(a.sin_addr) + ":" + std::to_string(ntohs(a.sin_port));
}

// port is written only on success, so a caller's default survives a bad text. "5064" is taken;
// "5064x", "0" and an empty text are refused.
bool parsePort(const char *text, uint16_t &port)
{
    char *end = nullptr;
    // strtol reports overflow through errno and does not clear it on success, so an old error
    // would otherwise refuse a good number.
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno || end == text || *end || v < 1 || v > 65535)
        return false;
    port = static_cast<uint16_t>(v);
    return true;
}

// Upper and lower case count the same. Any other word returns false and leaves yes as it was.
bool parseYes(const char *text, bool &yes)
{
    if (strcasecmp(text, "YES") == 0 || strcasecmp(text, "Y") == 0) {
        yes = true;
        return true;
    }
    if (strcasecmp(text, "NO") == 0 || strcasecmp(text, "N") == 0) {
        yes = false;
        return true;
    }
    return false;
}

// A host name or dotted quad, looked up without leaving the machine when it is an address.
bool resolveHost(const std::string &host, in_addr &out)
{
    if (inet_pton(AF_INET, host.c_str(), &out) == 1)
        return true;
    // Only names get this far. The lookup may wait for a name server, and the first IPv4 address
    // it finds is used.
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo *res = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res)
        return false;
    out = reinterpret_cast<sockaddr_in *>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return true;
}

// Splits at any run of white space, so no word is empty; a null text gives an empty list.
std::vector<std::string> words(const char *text)
{
    std::vector<std::string> out;
    std::istringstream in(text ? text : "");
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// addr is already in network byte order, while port is in host order and converted here.
sockaddr_in socketAddress(in_addr addr, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = addr;
    a.sin_port = htons(port);
    return a;
}

// Returns -1 with the errno of socket(); otherwise the caller owns the descriptor. It is not
// inherited by programs the process starts.
int reusableSocket(int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        int one = 1;
        // Lets a restarted server bind its TCP port while connections of the previous run are
        // still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    }
    return fd;
}

bool bindTo(int fd, const sockaddr_in &a)
{
    return ::bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
}

// The port socket fd was bound to at a, the one the system chose where a asked for 0.
uint16_t boundPort(int fd, sockaddr_in a)
{
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Settings

namespace {

bool parseCount(const char *text, uint64_t most, uint64_t &out)
{
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(text, &end, 10);
    // strtoull accepts "-1" and wraps it to a huge number, hence the look at the sign. Zero
    // passes; a caller that cannot use it tests for it.
    if (errno || end == text || *end || text[0] == '-' || v > most)
        return false;
    out = v;
    return true;
}

bool parseSeconds(const char *text, bool zeroAllowed, double &out)
{
    char *end = nullptr;
    double v = strtod(text, &end);
    // Written as !(v >= 0) so that NaN, which fails every ordered comparison, is refused too. The
    // upper bound also keeps out infinity.
    if (end == text || *end || !(v >= 0) || (!zeroAllowed && v == 0) || v > 1e6)
        return false;
    out = v;
    return true;
}

// What the table's parsers fill in before the settings that depend on each other are combined.
struct EnvValues {
    ServerConfig c;
    // Held beside the configuration because this and maxArrayBytes become one setting only after
    // the whole table has been applied.
    bool autoArrayBytes = true;
    uint32_t maxArrayBytes = 16384;
};

// One variable: its name, the variable read when it is unset or empty, its default as text, and
// how a value applies. apply adds to why what it refused, each a short phrase with the value and
// what is used instead; the caller puts the variable's name in front.
struct EnvSetting {
    const char *name;
    const char *fallback;
    // Only shown by describeEnvironment(). The value in force comes from the initialisers of
    // ServerConfig and EnvValues, so a changed default must be changed in both places.
    const char *defaultText;
    const char *meaning;
    // A plain function pointer, so the table's lambdas capture nothing and reach everything
    // through v.
    void (*apply)(EnvValues &v, const char *text, std::vector<std::string> &why);
};

std::string quoted(const std::string &s) { return "\"" + s + "\""; }

/* A limit from 1 to most; a bad one keeps the default and says so. */
void parseLimit(const char *text, uint64_t most, uint32_t &limit, std::vector<std::string> &why)
{
    // limit still holds the default here, which is what the message prints. With most at 1000000,
    // both "0" and "1000001" are refused.
    uint64_t n;
    if (!parseCount(text, most, n) || n == 0)
        why.push_back(quoted(text) + " is not a count from 1 to " + std::to_string(most) + "; using " +
                      std::to_string(limit));
    else
        limit = static_cast<uint32_t>(n);
}

// Applied from top to bottom by fromEnvironment() and listed in the same order by
// describeEnvironment(). An entry whose default depends on another must come after it.
const EnvSetting envSettings[] = {
    {"EPICS_CAS_SERVER_PORT", "EPICS_CA_SERVER_PORT", "5064", "search and circuit port",
     [](EnvValues &v, const char *t, std::vector<std::string> &why) {
         if (!parsePort(t, v.c.port))
             why.push_back(quoted(t) + " is not a port number; using " + std::to_string(v.c.port));
     }},
    {"EPICS_CAS_INTF_ADDR_LIST", nullptr, "", "interfaces served (empty: all)",
     [](EnvValues &v, const char *t, std::vector<std::string> &why) {
         for (const std::string &w : words(t)) {
             in_addr a;
             // Host names are not looked up here: an entry must be a dotted quad.
             if (inet_pton(AF_INET, w.c_str(), &a) != 1) {
                 why.push_back(quoted(w) + " is not an IPv4 address; ignored");
                 continue;
             }
             // Turned into host order so that the multicast range, 224 to 239 in the first byte,
             // can be compared as plain numbers.
             uint32_t h = ntohl(a.s_addr);
             if (h >= 0xe0000000u && h <= 0xefffffffu) {
                 why.push_back("multicast " + w + " is not served; ignored");
                 continue;
             }
             v.c.interfaces.push_back(a);
         }
         if (v.c.interfaces.size() > 1) {
             for (const in_addr &a : v.c.interfaces)
                 if (a.s_addr == htonl(INADDR_ANY)) {
                     why.push_back("0.0.0.0 stands alone; serving all interfaces");
                     // An empty list is what stands for all interfaces. The break must follow at
                     // once, because the loop is walking the vector just cleared.
                     v.c.interfaces.clear();
                     break;
                 }
         }
     }},
    {"EPICS_CAS_BEACON_PORT", "EPICS_CA_REPEATER_PORT", "5065", "beacons' default destination port",
     [](EnvValues &v, const char *t, std::vector<std::string> &why) {
         if (!parsePort(t, v.c.beaconPort))
             why.push_back(quoted(t) + " is not a port number; using " + std::to_string(v.c.beaconPort));
     }},
    // After the beacon port: its entries default to it.
    {"EPICS_CAS_BEACON_ADDR_LIST", nullptr, "", "beacon destinations, host[:port]",
     [](EnvValues &v, const char *t, std::vector<std::string> &why) {
         for (const std::string &w : words(t)) {
             std::string host = w;
             uint16_t port = v.c.beaconPort;
             // "host:6000" is split into its name and port 6000; a bare "host" keeps the beacon
             // port set by the entry above.
             size_t colon = w.rfind(':');
             if (colon != std::string::npos) {
                 host = w.substr(0, colon);
                 if (!parsePort(w.substr(colon + 1).c_str(), port)) {
                     why.push_back("bad port in " + quoted(w) + "; ignored");
                     continue;
                 }
             }
             sockaddr_in to{};
             to.sin_family = AF_INET;
             to.sin_port = htons(port);
             if (!resolveHost(host, to.sin_addr)) {
                 why.push_back("cannot resolve " + quoted(host) + "; ignored");
                 continue;
             }
             v.c.beaconAddresses.push_back(to);
         }
     }},
    {"EPICS_CAS_AUTO_BEACON_ADDR_LIST", nullptr, "YES", "beacons to every served interface's broadcast address",
     [](EnvValues &v, const char *t, std::vector<std::string> &why) {
         if (!parseYes(t, v.c.autoBeaconAddresses))
             why.push_back(quoted(t) + " is not YES or NO; using YES");
     }},
    {"EPICS_CAS_BEACON_PERIOD", "EPICS_CA_BEACON_PERIOD", "15", "longest time between beacons, seconds",
     [](EnvValues &v, const char *t, std::vector<std::string> &why) {
         // Zero is refused because beaconLoop() waits for this period: a period of 0 would make it
         // send without pause.
         if (!parseSeconds(t, false, v.c.beaconPeriod))
             why.push_back(quoted(t) + " is not a positive number of seconds; using 15");
     }},
    {"EPICS_CAS_IGNORE_ADDR_LIST", nullptr, "", "addresses whose searches go unanswered",
     [](EnvValues &v, const char *t, std::vector<std::string> &why) {
         for (const std::string &w : words(t)) {
             in_addr a;
             // Names are looked up once, while the settings are read; udpLoop() then compares
             // plain addresses.
             if (!resolveHost(w, a))
                 why.push_back(quoted(w) + " is not an address; ignored");
             else
                 v.c.ignore.push_back(a);
         }
     }},
    {"EPICS_CA_AUTO_ARRAY_BYTES", nullptr, "YES", "messages as large as the largest array (NO: EPICS_CA_MAX_ARRAY_BYTES)",
     [](EnvValues &v, const char *t, std::vector<std::string> &why) {
         if (!parseYes(t, v.autoArrayBytes))
             why.push_back(quoted(t) + " is not YES or NO; using YES");
     }},
    {"EPICS_CA_MAX_ARRAY_BYTES", nullptr, "16384", "largest array payload when EPICS_CA_AUTO_ARRAY_BYTES=NO",
     [](EnvValues &v, const char *t, std::vector<std::string> &why) {
         uint64_t m;
         // The upper bound leaves room for Server to add the 24 header bytes without wrapping 32
         // bits: 0xffffff00 + 24 is 0xffffff18.
         if (!parseCount(t, 0xffffff00ull, m))
             why.push_back(quoted(t) + " is not a byte count; using 16384");
         else
             v.maxArrayBytes = static_cast<uint32_t>(std::max<uint64_t>(m, 16384));
     }},
    {"GEMLO_CAS_MAX_CIRCUITS", nullptr, "1000", "clients served at once",
     [](EnvValues &v, const char *t, std::vector<std::string> &why) { parseLimit(t, 1000000, v.c.maxCircuits, why); }},
    {"GEMLO_CAS_MAX_CHANNELS", nullptr, "20000", "channels one client may open",
     [](EnvValues &v, const char *t, std::vector<std::string> &why) { parseLimit(t, 100000000, v.c.maxChannels, why); }},
    {"GEMLO_CAS_MAX_SUBSCRIPTIONS", nullptr, "256", "subscriptions one client may make on one channel",
     [](EnvValues &v, const char *t, std::vector<std::string> &why) { parseLimit(t, 100000000, v.c.maxSubscriptions, why); }},
    {"GEMLO_CAS_MAX_CIRCUIT_SUBSCRIPTIONS", nullptr, "20000", "subscriptions one client may make in all",
     [](EnvValues &v, const char *t, std::vector<std::string> &why) { parseLimit(t, 100000000, v.c.maxCircuitSubscriptions, why); }},
    {"GEMLO_CAS_MESSAGE_TMO", nullptr, "60", "seconds a message may stop half-way (0: forever)",
     [](EnvValues &v, const char *t, std::vector<std::string> &why) {
         if (!parseSeconds(t, true, v.c.messageTimeout))
             why.push_back(quoted(t) + " is not a number of seconds; using 60");
     }},
    {"GEMLO_CAS_IDLE_TMO", nullptr, "300", "seconds a circuit may stay silent both ways (0: forever)",
     [](EnvValues &v, const char *t, std::vector<std::string> &why) {
         if (!parseSeconds(t, true, v.c.idleTimeout))
             why.push_back(quoted(t) + " is not a number of seconds; using 300");
     }},
};

} // namespace

// Starts from the built-in defaults and applies each variable that is set. A bad value never stops
// the server: it is described in problems, which is added to and not cleared.
ServerConfig ServerConfig::fromEnvironment(std::vector<std::string> &problems)
{
    EnvValues v;
    for (const EnvSetting &s : envSettings) {
        const char *name = s.name;
        const char *text = getenv(name);
        // A variable set to nothing counts as unset, so the fallback is still tried.
        if ((!text || !*text) && s.fallback) {
            name = s.fallback;
            text = getenv(name);
        }
        if (!text || !*text)
            continue;
        std::vector<std::string> why;
        s.apply(v, text, why);
        // name is the variable the text was read from, so a bad fallback value is blamed on the
        // fallback.
        for (const std::string &w : why)
            problems.push_back(std::string(name) + ": " + w);
    }
    // Zero tells the Server constructor to size messages by the largest array. A size given while
    // the automatic mode is on has no effect.
    v.c.maxArrayBytes = v.autoArrayBytes ? 0 : v.maxArrayBytes;
    return v.c;
}

// Shows the text found in the environment, not the value in force, so a refused value still
// appears here as it was set.
void ServerConfig::describeEnvironment(std::vector<std::string> &lines)
{
    for (const EnvSetting &s : envSettings) {
        const char *name = s.name;
        const char *text = getenv(name);
        if ((!text || !*text) && s.fallback) {
            name = s.fallback;
            text = getenv(name);
        }
        // With only the fallback set to 6000, the first line reads: EPICS_CAS_SERVER_PORT="6000"
        // from EPICS_CA_SERVER_PORT: search and circuit port.
        std::string line = std::string(s.name) + "=" + (text && *text ? quoted(text) : "(default " + quoted(s.defaultText) + ")");
        if (text && *text && name != s.name)
            line += " from " + std::string(name);
        lines.push_back(line + ": " + s.meaning);
    }
}

// ---------------------------------------------------------------------------------------------
// The server

struct RightsLink {
    // Held for the whole of a rights callback, so stop() cannot clear server while the callback is
    // still using it.
    std::mutex mutex;
    // Null once stop() has run; a later callback then does nothing.
    Server *server = nullptr;
};

// Fixes the message limits for the server's whole life. source is kept and used by the search and
// rights code, so it must outlive the server.
Server::Server(Source &source, const ServerConfig &config) : source_(source), config_(config)
{
    if (config_.maxArrayBytes) {
        // The configured size is for the array alone, so the header's 24 bytes are added: 16384
        // becomes 16408.
        sendLimit_ = std::max<uint32_t>(maxTcpSmall, config_.maxArrayBytes + extendedHeaderSize);
        receiveLimit_ = sendLimit_;
    } else {
        // A multiple of 8 just below the 32-bit limit, so padding a payload of this size does not
        // wrap to zero.
        sendLimit_ = 0xfffffff0u;
        // A client may write the largest array as doubles; past that a write is refused.
        uint64_t largest = static_cast<uint64_t>(source_.largestCount()) * 8 + 128;
        // Kept between 16408 bytes and 1 GiB. A largest array of 1000 elements needs 8128 and gets
        // 16408; one of 100000 elements gets 800128.
        receiveLimit_ = static_cast<uint32_t>(std::min<uint64_t>(
            std::max<uint64_t>(largest, maxTcpSmall + extendedHeaderSize), 0x40000000u));
    }
}

// stop() can run twice: after an explicit call it finds no threads, circuits or sockets left.
Server::~Server() { stop(); }

// Opens the TCP sockets, then the UDP ones, then the beacon socket, and works out where beacons
// go. It must succeed before start(), which hands these descriptors to the threads. On failure
// error is set and the sockets opened so far are closed.
bool Server::bind(std::string &error)
{
    std::vector<in_addr> intfs = config_.interfaces;
    if (intfs.empty()) {
        in_addr any;
        any.s_addr = htonl(INADDR_ANY);
        intfs.push_back(any);
    }
    auto fail = [&](const std::string &what) {
        // The text is built before closeSockets(), whose calls may change errno.
        error = what + ": " + strerror(errno);
        closeSockets();
        return false;
    };
    // The socket of a step that failed is closed without losing the errno that fail() reports.
    auto failClosing = [&](int fd, const std::string &what) {
        int e = errno;
        close(fd);
        errno = e;
        return fail(what);
    };
    // Carries the port from one interface to the next: search replies announce a single TCP port,
    // so every interface must listen on the same one.
    uint16_t tcpPort = config_.port;
    for (size_t i = 0; i < intfs.size(); i++) {
        int fd = reusableSocket(SOCK_STREAM);
        if (fd < 0)
            return fail("TCP socket");
        sockaddr_in a = socketAddress(intfs[i], tcpPort);
        if (!bindTo(fd, a)) {
            // Only the first interface may move to a free port. From the second on the number is
            // settled, and a port in use there is an error.
            if (errno != EADDRINUSE || i > 0 || tcpPort == 0)
                return failClosing(fd, "TCP bind to " + addressText(a));
            // Another server has the port: circuits on a free one, announced in search replies.
            epicsStdoutPrintf("CAS: TCP port %u is in use at %s; using a free port\n", tcpPort,
                              addressText(intfs[i]).c_str());
            a.sin_port = 0;
            if (!bindTo(fd, a))
                return failClosing(fd, "TCP bind to " + addressText(a));
        }
        if (listen(fd, 128) != 0)
            return failClosing(fd, "TCP listen");
        tcpPort = boundPort(fd, a);
        tcpFds_.push_back(fd);
    }
    tcpPort_ = tcpPort;
    // Starts again from the configured port, not from tcpPort: clients send searches to the known
    // port even when circuits had to move. There is no free-port fallback here.
    uint16_t udpPort = config_.port;
    for (const in_addr &intf : intfs) {
        // Several servers on one host share the search port.
        int fd = reusableSocket(SOCK_DGRAM);
        if (fd < 0)
            return fail("UDP socket");
        sockaddr_in a = socketAddress(intf, udpPort);
        if (!bindTo(fd, a))
            return failClosing(fd, "UDP bind to " + addressText(a));
        udpPort = boundPort(fd, a);
        udpFds_.push_back(fd);
        // udpReplyFds_ runs parallel to udpFds_: entry i is the socket that answers what arrives
        // on entry i. An ordinary socket answers for itself.
        udpReplyFds_.push_back(fd);
    }
    udpPort_ = udpPort;
    // A socket bound to one interface's address hears no broadcasts: each such interface gets a
    // second one bound to its broadcast address, whose searches are answered from the first (the
    // source a client then connects to).
    if (!config_.interfaces.empty()) {
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0)
            return fail("interface list");
        for (size_t k = 0; k < config_.interfaces.size(); k++) {
            for (ifaddrs *i = list; i; i = i->ifa_next) {
                // Looks for the system interface that owns configured address k and can broadcast.
                // An address with no such interface, such as loopback, gets no second socket.
                if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_BROADCAST) ||
                    !i->ifa_broadaddr ||
                    reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr != config_.interfaces[k].s_addr)
                    continue;
                int fd = reusableSocket(SOCK_DGRAM);
                sockaddr_in a = socketAddress(reinterpret_cast<sockaddr_in *>(i->ifa_broadaddr)->sin_addr, udpPort);
                if (fd < 0 || !bindTo(fd, a)) {
                    // close() and freeifaddrs() may change errno, which fail() still has to
                    // report.
                    int e = errno;
                    if (fd >= 0)
                        close(fd);
                    freeifaddrs(list);
                    errno = e;
                    return fail("UDP bind to " + addressText(a));
                }
                udpFds_.push_back(fd);
                // The first loop added one socket per configured interface in the same order, so
                // index k is the socket bound to this interface's own address.
                udpReplyFds_.push_back(udpFds_[k]);
                break;
            }
        }
        freeifaddrs(list);
    }

    beaconFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (beaconFd_ < 0)
        return fail("beacon socket");
    int one = 1;
    // Without this option the system refuses to send to a broadcast address.
    setsockopt(beaconFd_, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    if (config_.interfaces.size() == 1) {
        // Beacons leave from the one interface served.
        if (!bindTo(beaconFd_, socketAddress(config_.interfaces[0], 0)))
            return fail("beacon socket bind to " + addressText(config_.interfaces[0]));
    }
    beaconTo_ = config_.beaconAddresses;
    if (config_.autoBeaconAddresses) {
        ifaddrs *list = nullptr;
        // Unlike the search sockets above, a failure here is not fatal: beacons then go only to
        // the configured destinations.
        if (getifaddrs(&list) == 0) {
            for (ifaddrs *i = list; i; i = i->ifa_next) {
                if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP) ||
                    !(i->ifa_flags & IFF_BROADCAST) || !i->ifa_broadaddr)
                    continue;
                in_addr own = reinterpret_cast<sockaddr_in *>(i->ifa_addr)->sin_addr;
                // With no interfaces configured each one is served; otherwise only those whose
                // address is in the list.
                bool served = config_.interfaces.empty();
                for (const in_addr &a : config_.interfaces)
                    served = served || a.s_addr == own.s_addr;
                if (!served)
                    continue;
                sockaddr_in to = *reinterpret_cast<sockaddr_in *>(i->ifa_broadaddr);
                to.sin_port = htons(config_.beaconPort);
                // Address and port must both match to count as a duplicate, so a configured
                // destination with another port stays beside the automatic one.
                bool known = false;
                for (const sockaddr_in &b : beaconTo_)
                    known = known || (b.sin_addr.s_addr == to.sin_addr.s_addr && b.sin_port == to.sin_port);
                if (!known)
                    beaconTo_.push_back(to);
            }
            freeifaddrs(list);
        }
    }
    return true;
}

void Server::start()
{
    // started_ is not reset by stop(), so a server that has been stopped cannot be started again.
    if (started_)
        return;
    started_ = true;
    if (pipe2(wakeFds_, O_CLOEXEC) != 0)
        wakeFds_[0] = wakeFds_[1] = -1;
    auto link = std::make_shared<RightsLink>();
    link->server = this;
    rightsLink_ = link;
    // The callback owns a share of the link rather than a bare pointer to the server, so it may
    // still be called after the server is gone.
    source_.onRightsChanged([link] {
        std::lock_guard<std::mutex> guard(link->mutex);
        if (link->server)
            link->server->rightsChanged();
    });
    // A thread that cannot be created is reported and left out, and the others still run. Created
    // threads are kept for stop() to join.
    auto run = [this](const char *name, unsigned stack, std::function<void()> body) {
        epicsThreadId t = epicsThreadCreateJoinable(name, stack, std::move(body));
        if (t)
            threads_.push_back(t);
        else
            epicsStdoutPrintf("CAS: cannot start the %s thread; the server is not complete\n", name);
    };
    for (size_t i = 0; i < udpFds_.size(); i++)
        run("CAS-UDP", epicsThreadGetStackSize(epicsThreadStackMedium),
            [this, fd = udpFds_[i], reply = udpReplyFds_[i]] { udpLoop(fd, reply); });
    run("CAS-TCP", epicsThreadGetStackSize(epicsThreadStackMedium), [this] { acceptLoop(); });
    run("CAS-beacon", epicsThreadGetStackSize(epicsThreadStackSmall), [this] { beaconLoop(); });
}

// The order matters: first no more rights callbacks, then the flag, then the wake-ups, then the
// joins. Circuits and sockets go last, because the accept thread may add a circuit until it has
// ended and the loops use the sockets.
void Server::stop()
{
    if (rightsLink_) {
        // Waits for a callback already running, since that holds the same mutex.
        std::lock_guard<std::mutex> guard(rightsLink_->mutex);
        rightsLink_->server = nullptr;
    }
    stopping_ = true;
    if (wakeFds_[1] >= 0) {
        char c = 1;
        // The byte is never read, so the pipe stays readable and one write wakes every thread that
        // polls it.
        ssize_t n = write(wakeFds_[1], &c, 1);
        (void)n;
    }
    {
        // Taking the mutex closes the gap between the beacon thread's test of stopping_ and its
        // sleep. A notification in that gap would be lost, and the join would wait for up to a
        // beacon period.
        std::lock_guard<std::mutex> guard(beaconMutex_);
        beaconWake_.notify_all();
    }
    for (epicsThreadId t : threads_)
        epicsThreadMustJoin(t);
    threads_.clear();
    reap(true);
    closeSockets();
    for (int fd : wakeFds_)
        if (fd >= 0)
            close(fd);
    wakeFds_[0] = wakeFds_[1] = -1;
}

// Also used by bind() after a failure, so any part of the lists may be empty. udpReplyFds_ is only
// cleared: its descriptors are those of udpFds_ again and must not be closed twice.
void Server::closeSockets()
{
    for (int fd : udpFds_)
        close(fd);
    for (int fd : tcpFds_)
        close(fd);
    if (beaconFd_ >= 0)
        close(beaconFd_);
    udpFds_.clear();
    udpReplyFds_.clear();
    tcpFds_.clear();
    beaconFd_ = -1;
}

void Server::rightsChanged()
{
    // Keeps reap() from removing a circuit while it is being told.
    std::lock_guard<std::mutex> guard(circuitsMutex_);
    for (auto &c : circuits_)
        c->rightsChanged();
}

// ---------------------------------------------------------------------------------------------
// Name searches

void Server::answerSearch(const uint8_t *data, size_t n, std::vector<std::vector<uint8_t>> &replies)
{
    size_t at = 0;
    Header h;
    // The extended header is not accepted in datagrams. In a VERSION message the count field
    // carries the sender's minor version, here compared with the oldest one served.
    size_t hs = decodeHeader(data, n, false, h);
    // Every client of interest opens its datagram with its version.
    if (!hs || h.command != cmdVersion || h.count < minorOldestClient || h.payloadSize > n - hs)
        return;
    uint16_t clientMinor = static_cast<uint16_t>(h.count);
    uint32_t sequence = h.param1;
    at = hs + h.payloadSize;
    std::vector<uint8_t> *out = nullptr;
    auto startDatagram = [&] {
        // Adding a vector may move the earlier ones, so out is taken again from the end of replies
        // each time.
        replies.emplace_back();
        out = &replies.back();
        // The sequence number goes back unchanged, so the client can tell which of its datagrams
        // is answered. Older clients get the search replies alone.
        if (clientMinor >= minorUdpSequence)
            appendMessage(*out, Header(cmdVersion, 0, 1, minorVersion, sequence, 0), nullptr, 0);
    };
    while (at < n) {
        hs = decodeHeader(data + at, n - at, false, h);
        // A message that is cut short or misaligned ends the datagram, while replies already built
        // are still sent. The subtraction cannot wrap: decodeHeader() has shown that hs bytes are
        // present.
        if (!hs || (h.payloadSize & 7u) || h.payloadSize > n - at - hs)
            return;
        const uint8_t *payload = data + at + hs;
        at += hs + h.payloadSize;
        if (h.command == cmdVersion) {
            if (h.count < minorOldestClient)
                return;
            // A later VERSION in the same datagram applies to reply datagrams started after it.
            clientMinor = static_cast<uint16_t>(h.count);
            sequence = h.param1;
            continue;
        }
        if (h.command != cmdSearch)
            return;
        std::string name;
        if (!payloadString(payload, h.payloadSize, maxNameLength, name))
            return;
        // Names this IOC does not have get no answer at all.
        if (name.empty() || !source_.exists(name))
            continue;
        // The reply's payload is the server's minor version in the first two bytes, then six
        // zeros.
        uint8_t version[8] = {};
        put16(version, minorVersion);
        // Each reply takes 16 + 8 = 24 bytes. After a 16-byte VERSION, 42 of them fill the 1024
        // bytes exactly, and the 43rd starts a new datagram.
        if (!out || out->size() + headerSize + sizeof version > maxUdpSend)
            startDatagram();
        // The type field carries the TCP port, and 0xffffffff in place of an address tells the
        // client to use the one this reply came from. The request's param1 returns in param2,
        // where the client finds its search again.
        appendMessage(*out, Header(cmdSearch, 8, tcpPort_, 0, 0xffffffffu, h.param1), version,
                      sizeof version);
    }
}

void Server::udpLoop(int fd, int replyFd)
{
    // Large enough for any UDP datagram, so none is cut short on receipt.
    std::vector<uint8_t> buf(maxUdpRecv);
    std::vector<std::vector<uint8_t>> replies;
    while (!stopping_) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wakeFds_[0], POLLIN, 0}};
        // The timeout bounds how long a stop goes unnoticed when there is no wake pipe.
        int rc = poll(p, wakeFds_[0] >= 0 ? 2 : 1, 1000);
        if (rc <= 0 || stopping_)
            continue;
        if (!(p[0].revents & POLLIN))
            continue;
        sockaddr_in from{};
        socklen_t len = sizeof from;
        // poll() can report a datagram that the system then drops, for example for a bad checksum.
        // A blocking read would hang there and keep stop() waiting.
        ssize_t n = recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &len);
        if (n <= 0 || from.sin_family != AF_INET)
            continue;
        bool ignored = false;
        // Compared by address alone, whatever the port, and before the datagram is looked at.
        for (const in_addr &a : config_.ignore)
            ignored = ignored || a.s_addr == from.sin_addr.s_addr;
        if (ignored)
            continue;
        replies.clear();
        answerSearch(buf.data(), static_cast<size_t>(n), replies);
        // Sending does not wait either: a reply that cannot go out at once is dropped.
        for (const std::vector<uint8_t> &r : replies)
            sendto(replyFd, r.data(), r.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), sizeof from);
    }
}

// ---------------------------------------------------------------------------------------------
// Circuits

void Server::acceptLoop()
{
    bool reportedFull = false;
    while (!stopping_) {
        std::vector<pollfd> p;
        // The listening sockets come first, so p[i] below belongs to tcpFds_[i]; the wake pipe
        // goes after them.
        for (int fd : tcpFds_)
            p.push_back({fd, POLLIN, 0});
        if (wakeFds_[0] >= 0)
            p.push_back({wakeFds_[0], POLLIN, 0});
        int rc = poll(p.data(), p.size(), 1000);
        // Runs after each wake-up and at least once a second, and before new clients are admitted,
        // so circuits that have ended do not count against the limit.
        reap(false);
        if (rc <= 0 || stopping_)
            continue;
        for (size_t i = 0; i < tcpFds_.size(); i++) {
            if (!(p[i].revents & POLLIN))
                continue;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            int fd = accept4(tcpFds_[i], reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
            if (fd < 0) {
                // Reported once per shortage of descriptors; the next successful accept arms the
                // message again.
                if ((errno == EMFILE || errno == ENFILE) && !reportedFull) {
                    epicsStdoutPrintf("CAS: cannot accept a client: %s\n", strerror(errno));
                    reportedFull = true;
                }
                // The waiting connection stays in the queue and poll() returns at once, so without
                // this pause the loop would spin until a descriptor is free.
                if (errno == EMFILE || errno == ENFILE)
                    usleep(100000);
                continue;
            }
            reportedFull = false;
            // admit() has already closed fd when it refuses.
            if (!admit(fd, peer))
                continue;
            int one = 1;
            // Small replies leave at once instead of waiting to be joined with later ones.
            // Keepalive lets the system discover a peer that vanished without closing.
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
            std::unique_ptr<Circuit> c(new Circuit(*this, fd, peer));
            // The pointer stays good after the move: only reap() removes circuits, and it runs on
            // this thread or in stop() after this thread has been joined.
            Circuit *raw = c.get();
            {
                std::lock_guard<std::mutex> guard(circuitsMutex_);
                circuits_.push_back(std::move(c));
            }
            if (!raw->start())
                epicsStdoutPrintf("CAS: client %s: no threads for its circuit; closed\n", raw->peerText().c_str());
        }
    }
}

// Returns true with fd still open and owned by the caller, or false with fd closed.
bool Server::admit(int fd, const sockaddr_in &peer)
{
    size_t live;
    {
        std::lock_guard<std::mutex> guard(circuitsMutex_);
        // Counts each circuit in the list, so one that has finished but is not yet reaped still
        // takes a place.
        live = circuits_.size();
    }
    if (live < config_.maxCircuits) {
        // Reports the end of a run of refusals together with its total, then starts counting
        // afresh.
        if (refusedCircuits_) {
            epicsStdoutPrintf("CAS: accepting clients again; %llu refused while %u were connected\n",
                              static_cast<unsigned long long>(refusedCircuits_), config_.maxCircuits);
            refusedCircuits_ = 0;
        }
        return true;
    }
    // The client hears why before the circuit closes: the server's VERSION, then the error.
    std::string why = "the server has " + std::to_string(live) + " clients, the most it serves (GEMLO_CAS_MAX_CIRCUITS=" +
                      std::to_string(config_.maxCircuits) + ")";
    std::vector<uint8_t> out;
    appendMessage(out, Header(cmdVersion, 0, 0, minorVersion, 0, 0), nullptr, 0);
    appendError(out, Header(cmdVersion, 0, 0, 0, 0, 0), 0xffffffffu, ECA_ALLOCMEM, why);
    // Must not wait, because a refused client that does not read would hold up the accept thread.
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    ssize_t n = send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)n;
    close(fd);
    // Only the first refusal of a run is printed, so a client that keeps trying does not fill the
    // log.
    if (refusedCircuits_++ == 0)
        epicsStdoutPrintf("CAS: client %s refused: %s\n", addressText(peer).c_str(), why.c_str());
    return false;
}

// Takes circuits out of the list, the finished ones or all, and destroys them. They move to a
// local list first, so that other users of circuitsMutex_ are not held up meanwhile.
void Server::reap(bool all)
{
    std::list<std::unique_ptr<Circuit>> done;
    {
        std::lock_guard<std::mutex> guard(circuitsMutex_);
        for (auto it = circuits_.begin(); it != circuits_.end();) {
            if (all || (*it)->finished()) {
                done.push_back(std::move(*it));
                it = circuits_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Every circuit is asked to stop before the first is destroyed, so their threads wind down
    // side by side instead of one after another.
    for (auto &c : done)
        c->requestStop();
    // Destroyed outside the lock: each waits for its threads.
    done.clear();
}

// ---------------------------------------------------------------------------------------------
// Beacons

void Server::beaconLoop()
{
    // The wait doubles from 20 ms: 0.02, 0.04 and so on to 10.24 s, then the configured period, 15
    // s for example. The quick first beacons tell clients soon that a server has appeared.
    double delay = 0.02;
    // Held except during the wait below, which is what lets stop() deliver its notification
    // reliably.
    std::unique_lock<std::mutex> lock(beaconMutex_);
    while (!stopping_) {
        uint8_t msg[headerSize];
        uint32_t id = beaconId_.load();
        encodeHeader(msg, Header(cmdBeacon, 0, minorVersion, tcpPort_, id, 0));
        // A destination that cannot be reached now is passed over; the next round tries it again.
        for (const sockaddr_in &to : beaconTo_)
            sendto(beaconFd_, msg, sizeof msg, MSG_DONTWAIT, reinterpret_cast<const sockaddr *>(&to), sizeof to);
        // One number per round: each destination gets the same id, and the next round gets the
        // following one.
        beaconId_ = id + 1;
        // The predicate ends the wait early on a stop and sends a spurious wake-up back to sleep.
        beaconWake_.wait_for(lock, std::chrono::duration<double>(delay), [this] { return stopping_.load(); });
        delay = std::min(delay * 2, config_.beaconPeriod);
    }
}

// ---------------------------------------------------------------------------------------------
// Reports

size_t Server::circuitCount()
{
    std::lock_guard<std::mutex> guard(circuitsMutex_);
    size_t n = 0;
    // Finished circuits stay in the list until the accept thread reaps them, so they are left out
    // here.
    for (auto &c : circuits_)
        n += !c->finished();
    return n;
}

size_t Server::channelCount()
{
    std::lock_guard<std::mutex> guard(circuitsMutex_);
    size_t n = 0;
    // Unlike circuitCount(), this also asks circuits that have finished and are not yet reaped.
    for (auto &c : circuits_)
        n += c->channelCount();
    return n;
}

// Circuits are listed at any level, with level passed on to each. Addresses, limits and settings
// come from 2 up.
void Server::report(unsigned level)
{
    epicsStdoutPrintf("Channel Access Server V4.%u\n", minorVersion);
    {
        // Held while printing, so no circuit can be reaped in the middle of its report.
        std::lock_guard<std::mutex> guard(circuitsMutex_);
        size_t live = 0;
        for (auto &c : circuits_)
            live += !c->finished();
        if (!live) {
            epicsStdoutPrintf("No clients connected.\n");
        } else {
            epicsStdoutPrintf("Connected circuits:\n");
            for (auto &c : circuits_)
                if (!c->finished())
                    c->report(level);
        }
    }
    if (level >= 2) {
        std::string intfs;
        // Each address brings its own leading space, which is why the format below has none after
        // "on".
        for (const in_addr &a : config_.interfaces)
            intfs += " " + addressText(a);
        epicsStdoutPrintf("Server on%s, TCP port %u, UDP port %u\n", intfs.empty() ? " all interfaces" : intfs.c_str(),
                          tcpPort_, udpPort_);
        epicsStdoutPrintf("Sending CA beacons to:");
        if (beaconTo_.empty())
            epicsStdoutPrintf(" nowhere");
        for (const sockaddr_in &b : beaconTo_)
            epicsStdoutPrintf(" %s", addressText(b).c_str());
        epicsStdoutPrintf("\n%u beacons sent, period up to %g s\n", beaconId_.load(), config_.beaconPeriod);
        epicsStdoutPrintf("Largest message payload received %u bytes, sent %u bytes%s\n", receiveLimit_, sendLimit_,
                          config_.maxArrayBytes ? " (EPICS_CA_MAX_ARRAY_BYTES)" : "");
        epicsStdoutPrintf("At most %u clients, %u channels and %u subscriptions per client, %u per channel\n",
                          config_.maxCircuits, config_.maxChannels, config_.maxCircuitSubscriptions,
                          config_.maxSubscriptions);
        std::vector<std::string> env;
        // Read from the environment again now, so this shows what is set at the time of the
        // report, while the lines above show what the server uses.
        ServerConfig::describeEnvironment(env);
        for (const std::string &line : env)
            epicsStdoutPrintf("  %s\n", line.c_str());
    }
}

} // namespace ca
