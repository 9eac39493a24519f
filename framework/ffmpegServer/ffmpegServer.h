#ifndef INC_ffmpegServer_H
#define INC_ffmpegServer_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ffmpegJpeg.h"

/* The IOC's HTTP server for live images (libmicrohttpd): the page at "/", the list of streams at
   "/streams", and per stream <s>: "/<s>.mjpg" (or .mjpeg; multipart/x-mixed-replace, one part
   per new frame), "/<s>.jpg" (or .jpeg; the next frame), "/<s>.index" (the newest frame at
   once) and "/<s>.json" (the stream's status). "POST /control" writes one of the page's camera
   controls; it is accepted only from the page's own origin. */

struct MHD_Connection;

/* What a control write answers: the HTTP status and a JSON object. */
struct ffmpegControlResult {
    unsigned int httpStatus = 200;
    std::string json;
};

struct ffmpegWaiter;

/* One stream as the server sees it: the newest frame, and the connections waiting for a newer
   one. The producer publishes frames; the server's threads read them. */
class ffmpegChannel {
public:
    explicit ffmpegChannel(const std::string &name);
    virtual ~ffmpegChannel();
    ffmpegChannel(const ffmpegChannel &) = delete;
    ffmpegChannel &operator=(const ffmpegChannel &) = delete;

    const std::string &name() const { return name_; }

    /* Producer side. wanted(): a client waits for a frame newer than the newest, so the next
       array is worth compressing. publish() makes frame the newest (setting its sequence) and
       wakes the waiting clients; the producer must not change the frame afterwards, and may
       reuse it once it alone holds it (use_count() == 1 in its pool). */
    bool wanted();
    void publish(const std::shared_ptr<ffmpegFrame> &frame);
    /* An array reached the producer, shown or not: a snapshot waits for the next frame only
       while arrays come, and is given the newest at once when they have stopped. */
    void arrived();
    ffmpegFramePtr latest();
    /* Viewers: open MJPEG streams and snapshot requests waiting for a frame. */
    int clients() const { return clients_.load(); }
    /* Frames published so far. */
    unsigned long long published();

    /* Server side, called on the server's threads without any lock of the server held. */
    /* The stream's status as one JSON object. */
    virtual std::string statusJson() = 0;
    /* Writes a control ("Acquire", "ImageMode", ...) with its value as text; called on the
       server's control thread, one at a time, so it may wait for a port. */
    virtual ffmpegControlResult control(const std::string &name, const std::string &value) = 0;
    /* The number of viewers changed. */
    virtual void clientsChanged(int clients) { (void)clients; }

private:
    friend class ffmpegServer;
    friend struct ffmpegServerAccess;
    void addClients(int delta);

    const std::string name_;
    std::mutex mutex_;
    ffmpegFramePtr latest_;
    unsigned long long sequence_ = 0;
    double publishedAt_ = 0.0; /* steady clock, seconds */
    /* Written by the producer only; read by the server's threads without the mutex. */
    std::atomic<double> arrivedAt_{0.0}, arrivalGap_{0.0};
    std::vector<ffmpegWaiter *> waiters_;
    std::atomic<int> clients_{0};
};

/* Streams are served by name; a stream registers once, before or after the server starts. */
void ffmpegRegisterChannel(const std::shared_ptr<ffmpegChannel> &channel);
std::shared_ptr<ffmpegChannel> ffmpegFindChannel(const std::string &name);
std::vector<std::shared_ptr<ffmpegChannel>> ffmpegChannels();

struct ffmpegServerOptions {
    int port = 8080;                /* 0: any free port (see port()) */
    std::string interface;          /* address or host name; "" binds 127.0.0.1, "any" all */
    unsigned int threads = 2;       /* polling threads */
    unsigned int maxConnections = 256;
    /* Connections kept free for newcomers (at most a quarter of them): once fewer are free,
       the connections that are idle or whose viewer has stopped reading are closed. */
    unsigned int spareConnections = 32;
    unsigned int idleTimeout = 30;  /* seconds without traffic before a connection is closed */
    double requestTimeout = 10.0;   /* seconds a request's headers may take to arrive */
    size_t maxHeaderBytes = 16384;  /* memory for one request's headers */
    double snapshotTimeout = 5.0;   /* seconds a .jpg request waits for a frame */
    double keepAlivePeriod = 1.0;   /* an idle MJPEG stream repeats its frame this often */
};

class ffmpegServerPvt;

class ffmpegServer {
public:
    /* Starts the server; NULL with the reason when the address cannot be bound. */
    static std::unique_ptr<ffmpegServer> start(const ffmpegServerOptions &options,
                                               std::string &error);
    ~ffmpegServer(); /* stops: every connection is closed, nothing left suspended */
    ffmpegServer(const ffmpegServer &) = delete;
    ffmpegServer &operator=(const ffmpegServer &) = delete;

    /* The port bound and the host name for URLs (the address bound, or the machine's name when
       bound to every address). */
    int port() const;
    const std::string &host() const;
    /* "http://host:port/" */
    std::string baseUrl() const;
    /* Connections closed to make room for others, since the start. */
    unsigned long long shedConnections() const;

private:
    ffmpegServer();
    std::unique_ptr<ffmpegServerPvt> pvt_;
};

/* The server started by ffmpegServerConfigure, or NULL. */
ffmpegServer *ffmpegTheServer();

/* JSON text of a string, quoted and escaped. */
std::string ffmpegJsonString(const std::string &text);

#endif
