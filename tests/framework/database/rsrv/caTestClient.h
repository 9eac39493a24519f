/* A Channel Access client at the level of messages, for tests that send what no real client would
 * (or more than one can): it frames what it receives with the server's own framer, so a test
 * asserts on headers and payloads. */
#ifndef INC_caTestClient_H
#define INC_caTestClient_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "caMessage.h"

namespace catest {

using ca::Header;

// A port free for both UDP and TCP on loopback, so a server started again can take it again.
inline uint16_t freePort()
{
    for (int tries = 0; tries < 50; ++tries) {
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(u, reinterpret_cast<sockaddr *>(&a), sizeof a);
        getsockname(u, reinterpret_cast<sockaddr *>(&a), &len);
        int t = socket(AF_INET, SOCK_STREAM, 0);
        bool free = bind(t, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        close(t);
        close(u);
        if (free) return ntohs(a.sin_port);
    }
    return 0;
}

inline double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

struct Message {
    Header h;
    std::vector<uint8_t> payload;
};

/* The payload of EVENT_ADD: the events of mask (ca::eventValue, ...). */
inline std::vector<uint8_t> eventMask(uint16_t mask)
{
    std::vector<uint8_t> p(16, 0);
    ca::put16(&p[12], mask);
    return p;
}

class RawClient {
public:
    RawClient() : framer_(1u << 30) { framer_.setExtendedAllowed(true); }
    ~RawClient() { disconnect(); }
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    bool connect(uint16_t port, int rcvbuf = 0)
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0)
            return false;
        if (rcvbuf)
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }

    void disconnect()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }

    bool sendRaw(const void *data, size_t n)
    {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        while (n) {
            ssize_t k = ::send(fd_, p, n, MSG_NOSIGNAL);
            if (k <= 0)
                return false;
            p += k;
            n -= static_cast<size_t>(k);
        }
        return true;
    }

    bool send(const Header &h, const void *payload = nullptr, size_t size = 0)
    {
        std::vector<uint8_t> out;
        ca::appendMessage(out, h, payload, size);
        return sendRaw(out.data(), out.size());
    }

    /* EVENT_ADD on channel sid as subscription subid, of type and count (0: all elements). */
    bool subscribe(uint16_t type, uint32_t count, uint32_t sid, uint32_t subid,
                   uint16_t mask = ca::eventValue)
    {
        std::vector<uint8_t> p = eventMask(mask);
        return send(Header(ca::cmdEventAdd, 0, type, count, sid, subid), p.data(), p.size());
    }

    bool sendName(uint16_t cmd, const std::string &name, uint32_t p1 = 0, uint32_t p2 = 0)
    {
        return send(Header(cmd, 0, 0, 0, p1, p2), name.c_str(), name.size() + 1);
    }

    /* The next message, waiting up to timeout seconds; false at the end of the stream or on
       timeout (eof() tells which). */
    bool recv(Message &m, double timeout = 10)
    {
        double end = now() + timeout;
        for (;;) {
            const uint8_t *p;
            ca::Framer::Kind k = framer_.next(m.h, p);
            if (k == ca::Framer::Message) {
                m.payload.assign(p, p + m.h.payloadSize);
                return true;
            }
            if (k != ca::Framer::None)
                return false;
            double left = end - now();
            if (left <= 0 || eof_)
                return false;
            pollfd pfd{fd_, POLLIN, 0};
            if (poll(&pfd, 1, static_cast<int>(left * 1000) + 1) <= 0)
                continue;
            size_t room;
            uint8_t *buf = framer_.space(256 * 1024, room);
            ssize_t n = ::recv(fd_, buf, room, 0);
            if (n <= 0) {
                eof_ = true;
                continue;
            }
            framer_.commit(static_cast<size_t>(n));
        }
    }

    /* The next message with command cmd; those before it are kept in skipped. */
    bool expect(uint16_t cmd, Message &m, double timeout = 10)
    {
        double end = now() + timeout;
        while (recv(m, end - now())) {
            if (m.h.command == cmd)
                return true;
            skipped.push_back(m);
        }
        return false;
    }

    /* Whether the server closed the circuit within timeout (messages before are dropped). */
    bool closedByServer(double timeout = 10)
    {
        Message m;
        double end = now() + timeout;
        while (now() < end) {
            if (!recv(m, end - now()) && eof_)
                return true;
        }
        return eof_;
    }
    bool eof() const { return eof_; }

    /* VERSION, CLIENT_NAME and HOST_NAME, as libca opens a circuit; takes the server's VERSION. */
    bool hello(const std::string &user = "tester", const std::string &host = "testhost", uint16_t minor = 13)
    {
        Message m;
        return send(Header(ca::cmdVersion, 0, 0, minor, 0, 0)) && sendName(ca::cmdClientName, user) &&
               sendName(ca::cmdHostName, host) && recv(m) && m.h.command == ca::cmdVersion &&
               m.h.count == ca::minorVersion;
    }

    /* Creates a channel: its SID, or 0 when the server refused it. rights/type/count when given. */
    uint32_t create(const std::string &name, uint32_t cid, uint32_t *rights = nullptr,
                    uint16_t *type = nullptr, uint32_t *count = nullptr)
    {
        if (!sendName(ca::cmdCreateChan, name, cid, 13))
            return 0;
        Message m;
        if (!recv(m))
            return 0;
        if (m.h.command == ca::cmdCreateChFail)
            return 0;
        if (m.h.command != ca::cmdAccessRights || m.h.param1 != cid)
            return 0;
        if (rights)
            *rights = m.h.param2;
        if (!recv(m) || m.h.command != ca::cmdCreateChan || m.h.param1 != cid)
            return 0;
        if (type)
            *type = m.h.dataType;
        if (count)
            *count = m.h.count;
        return m.h.param2;
    }

    /* A round trip: true when the server still answers on this circuit. */
    bool echo(double timeout = 10)
    {
        Message m;
        return send(Header(ca::cmdEcho, 0, 0, 0, 0, 0)) && expect(ca::cmdEcho, m, timeout);
    }

    std::deque<Message> skipped;

private:
    int fd_ = -1;
    ca::Framer framer_;
    bool eof_ = false;
};

/* Search datagrams. */
class UdpClient {
public:
    UdpClient()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    ~UdpClient() { close(fd_); }
    uint16_t port() const
    {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        return ntohs(a.sin_port);
    }
    void sendTo(uint16_t port, const std::vector<uint8_t> &d)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    /* One datagram within timeout, or an empty vector. */
    std::vector<uint8_t> receive(double timeout)
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(timeout * 1000)) <= 0)
            return {};
        std::vector<uint8_t> buf(70000);
        ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
        buf.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return buf;
    }

private:
    int fd_;
};

/* Messages of a datagram. */
inline std::vector<Message> splitDatagram(const std::vector<uint8_t> &d)
{
    std::vector<Message> out;
    size_t at = 0;
    while (at < d.size()) {
        Message m;
        size_t hs = ca::decodeHeader(d.data() + at, d.size() - at, false, m.h);
        if (!hs || m.h.payloadSize > d.size() - at - hs)
            break;
        m.payload.assign(d.begin() + at + hs, d.begin() + at + hs + m.h.payloadSize);
        out.push_back(m);
        at += hs + m.h.payloadSize;
    }
    return out;
}

inline std::vector<uint8_t> searchDatagram(const std::vector<std::pair<std::string, uint32_t>> &names,
                                           uint32_t sequence = 7, uint16_t flag = ca::searchDontReply)
{
    std::vector<uint8_t> d;
    ca::appendMessage(d, Header(ca::cmdVersion, 0, 1, 13, sequence, 0), nullptr, 0);
    for (auto &n : names)
        ca::appendMessage(d, Header(ca::cmdSearch, 0, flag, 13, n.second, n.second), n.first.c_str(),
                          n.first.size() + 1);
    return d;
}

} // namespace catest

#endif
