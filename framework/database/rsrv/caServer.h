/* The Channel Access server: name searches over UDP, virtual circuits over TCP, beacons. */
#ifndef INC_caServer_H
#define INC_caServer_H

#include <netinet/in.h>
#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "caCircuit.h"
#include "caSource.h"
#include "epicsThread.h"

namespace ca {

struct ServerConfig {
    /* Search and circuit port; 0 picks free ports (tests), which may then differ. */
    uint16_t port = serverPortDefault;
    /* Interfaces to serve on; empty: all. */
    std::vector<in_addr> interfaces;
    std::vector<sockaddr_in> beaconAddresses;
    bool autoBeaconAddresses = true;
    double beaconPeriod = 15.0;
    uint16_t beaconPort = repeaterPortDefault;
    /* Search requests from these addresses are not answered. */
    std::vector<in_addr> ignore;
    /* Largest message payload; 0: as large as each needs (EPICS_CA_AUTO_ARRAY_BYTES). */
    uint32_t maxArrayBytes = 0;

    /* What one client may make the IOC hold. The platform bounds none of these; the defaults
       are far above what a beamline's clients use. */
    uint32_t maxCircuits = 1000;
    uint32_t maxChannels = 20000;               /* per circuit */
    uint32_t maxSubscriptions = 256;            /* per channel */
    uint32_t maxCircuitSubscriptions = 20000;   /* per circuit, all channels */
    /* Seconds a message may stay half-received without a byte arriving; 0: forever. */
    double messageTimeout = 60;
    /* Seconds a circuit may go without a byte in either direction; 0: forever. A live client
       probes a quiet circuit with ECHO every EPICS_CA_CONN_TMO (30 s). */
    double idleTimeout = 300;

    /* From the EPICS_CAS_* and EPICS_CA_* variables and the layer's GEMLO_CAS_* (one table in
       caServer.cpp); a value that does not parse is named in problems with its variable, and the
       default kept. */
    static ServerConfig fromEnvironment(std::vector<std::string> &problems);
    /* The table's variables and their meaning, for casr. */
    static void describeEnvironment(std::vector<std::string> &lines);
};

struct RightsLink;

class Server {
public:
    Server(Source &source, const ServerConfig &config);
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    /* Binds the sockets; false with the reason. */
    bool bind(std::string &error);
    /* Starts answering: search, accept and beacon threads. */
    void start();
    /* Closes every circuit and socket and waits for every thread. */
    void stop();

    uint16_t tcpPort() const { return tcpPort_; }
    uint16_t udpPort() const { return udpPort_; }
    Source &source() { return source_; }
    const ServerConfig &config() const { return config_; }
    /* Largest payload a circuit accepts and sends. */
    uint32_t receiveLimit() const { return receiveLimit_; }
    uint32_t sendLimit() const { return sendLimit_; }
    uint32_t newSid() { return nextSid_++; }

    /* casr */
    void report(unsigned level);
    size_t circuitCount();
    size_t channelCount();
    /* For tests: beacons sent so far. */
    uint32_t beaconsSent() const { return beaconId_; }

    /* Answers one search datagram: the reply datagrams (none, one, or several of at most 1024
       bytes) appended to replies. Public for the fuzz target. */
    void answerSearch(const uint8_t *data, size_t n, std::vector<std::vector<uint8_t>> &replies);

private:
    /* Searches read from fd, answered from replyFd. */
    void udpLoop(int fd, int replyFd);
    void acceptLoop();
    /* False, with the reason sent and the socket closed, when the server serves its most. */
    bool admit(int fd, const sockaddr_in &peer);
    void beaconLoop();
    void reap(bool all);
    void rightsChanged();
    /* Closes the search, circuit and beacon sockets. */
    void closeSockets();

    Source &source_;
    ServerConfig config_;
    std::vector<int> udpFds_, tcpFds_;
    std::vector<int> udpReplyFds_; /* beside udpFds_: the socket each one's replies leave from */
    int beaconFd_ = -1;
    int wakeFds_[2] = {-1, -1};
    uint16_t tcpPort_ = 0, udpPort_ = 0;
    uint32_t receiveLimit_ = 0, sendLimit_ = 0;
    std::vector<sockaddr_in> beaconTo_;
    std::atomic<uint32_t> nextSid_{1};
    std::atomic<uint32_t> beaconId_{0};
    std::atomic<bool> stopping_{false};
    bool started_ = false;

    std::vector<epicsThreadId> threads_;
    /* Circuits refused at the limit since it was last reported. */
    uint64_t refusedCircuits_ = 0;
    std::mutex beaconMutex_;
    std::condition_variable beaconWake_;

    std::mutex circuitsMutex_;
    std::list<std::unique_ptr<Circuit>> circuits_;
    /* How the database reaches this server when rights change; cut before it goes. */
    std::shared_ptr<RightsLink> rightsLink_;
};

} // namespace ca

#endif
