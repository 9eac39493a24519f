// The HTTP side of the live view, on libmicrohttpd: a small pool of poll threads serves every
// connection, and nothing on them waits. A connection that has nothing to send is suspended and
// resumed by whoever has something for it: the stream when it publishes a frame, the control
// thread when a write is done, the ticker when a wait times out. The ticker also closes
// connections whose request has not arrived in time (slowloris), which libmicrohttpd's idle
// timeout alone does not catch.
#include "epicsThread.h"
#include "ffmpegServer.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <linux/tcp.h> /* tcp_info with the peer's window, which glibc's lacks */
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <thread>

#include <microhttpd.h>

// Both texts must be NUL-terminated and must outlive the server: sendPage measures them with
// strlen and passes the pointers on without a copy.
extern const char ffmpegPageHtml[];
extern const char ffmpegPageScript[];

struct ffmpegWaiter {
    MHD_Connection *connection = nullptr;
    double deadline = 0.0;
    bool expired = false; /* resumed by the ticker, not by a frame */
    bool snapshot = false; /* a .jpg request, which takes the newest once the camera stops */
};

namespace {

// Seconds on the steady clock, so that setting the system time neither triggers nor delays a
// deadline.
double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

const char boundaryLine[] = "--BOUNDARY\r\n";
const char partTail[] = "\r\n--BOUNDARY\r\n";
const char mjpegType[] = "multipart/x-mixed-replace;boundary=BOUNDARY";
// The tab's icon: a lens, asked for by every browser whether the page names one or not.
const char pageIcon[] =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 16 16\">"
    "<rect x=\"1\" y=\"4\" width=\"14\" height=\"10\" rx=\"2\" fill=\"#1565c0\"/>"
    "<circle cx=\"8\" cy=\"9\" r=\"3\" fill=\"#fff\"/></svg>";
// The request body of a control write is a few short fields.
constexpr size_t maxControlBody = 1024;
constexpr size_t maxControlField = 256;
constexpr size_t maxPendingControls = 16;
// A .jpg request takes the newest frame if others watch and it is this young, else waits for
// the next.
constexpr double freshFrameAge = 0.5;
// Bytes the kernel may hold for one MJPEG viewer (it doubles the figure for its own use).
constexpr size_t viewerSendBuffer = 256 * 1024;
// Seconds a request may take to arrive while the server is nearly full.
constexpr double crowdedRequestTimeout = 1.0;
// Room is made for newcomers by closing, oldest first, connections that have not sent a request
// for this long, and MJPEG viewers whose window has been shut for this long: a viewer that
// reads has a receive buffer the kernel grows as it reads, and is never that long without room.
constexpr double idleGrace = 0.25;
constexpr double stallGrace = 0.5;
// A peer's receive window below this has no room for the stream.
constexpr unsigned int noRoomWindow = 4096;
// Arrays have stopped coming when none came for this long, or for three of their intervals.
constexpr double stoppedAfter = 1.0;

std::mutex registryMutex;
// The map is built on first use. It is touched only with registryMutex held, which the callers
// take themselves.
std::map<std::string, std::shared_ptr<ffmpegChannel>> &registry()
{
    static std::map<std::string, std::shared_ptr<ffmpegChannel>> channels;
    return channels;
}

} // namespace

std::string ffmpegJsonString(const std::string &text)
{
    std::string out = "\"";
    // The unsigned type matters: as signed chars, bytes from 0x80 up would be negative and pass
    // the test for control characters. They are copied unchanged, so the input has to be UTF-8 for
    // the JSON to be valid.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == '<' || c == '>' || c == '&') {
                char esc[8];
                snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// ---------------------------------------------------------------------------------------------
// Channels

ffmpegChannel::ffmpegChannel(const std::string &name) : name_(name) {}
ffmpegChannel::~ffmpegChannel() = default;

// True only while a connection is waiting for a frame. A viewer still receiving the previous one
// is not in the list, so slow viewers alone do not ask for new frames.
bool ffmpegChannel::wanted()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return !waiters_.empty();
}

ffmpegFramePtr ffmpegChannel::latest()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return latest_;
}

unsigned long long ffmpegChannel::published()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return sequence_;
}

void ffmpegChannel::arrived()
{
    const double t = now(), last = arrivedAt_.load(std::memory_order_relaxed);
    if (last > 0.0) arrivalGap_.store(t - last, std::memory_order_relaxed);
    arrivedAt_.store(t, std::memory_order_relaxed);
}

void ffmpegChannel::addClients(int delta)
{
    // fetch_add returns the count before the change, so delta is added again to get the new one.
    // The callers here do not hold the channel's mutex, which leaves clientsChanged free to call
    // methods that lock it.
    int n = clients_.fetch_add(delta) + delta;
    clientsChanged(n);
}

void ffmpegRegisterChannel(const std::shared_ptr<ffmpegChannel> &channel)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    // A second channel of the same name replaces the first in the map. Requests already running
    // keep the one they looked up, through their own shared pointer.
    registry()[channel->name()] = channel;
}

std::shared_ptr<ffmpegChannel> ffmpegFindChannel(const std::string &name)
{
    std::lock_guard<std::mutex> guard(registryMutex);
    auto it = registry().find(name);
    return it == registry().end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<ffmpegChannel>> ffmpegChannels()
{
    std::lock_guard<std::mutex> guard(registryMutex);
    // Returning a copy lets callers lock each channel in turn without holding registryMutex, and
    // the shared pointers keep the channels alive meanwhile.
    std::vector<std::shared_ptr<ffmpegChannel>> out;
    for (auto &entry : registry()) out.push_back(entry.second);
    return out;
}

// ---------------------------------------------------------------------------------------------
// The server's state

namespace {

struct MjpegState;

// One socket: when its current request began, to close those whose headers never come, and for
// an MJPEG viewer when its peer last had room for the stream.
struct SocketState {
    int fd = -1;
    double requestStart = 0.0;
    bool inRequest = false;
    bool shutDown = false;
    MjpegState *stream = nullptr; /* while an MJPEG response runs on it */
    double roomAt = 0.0;
};

enum class Route { Page, Script, Icon, List, Mjpeg, Snapshot, Index, Status, Control, NotFound };

struct Request {
    Route route = Route::NotFound;
    std::shared_ptr<ffmpegChannel> channel;
    // Snapshot: waiting for the next frame.
    ffmpegWaiter waiter;
    bool waiting = false;
    // Control write.
    MHD_PostProcessor *post = nullptr;
    std::map<std::string, std::string> fields;
    // Counted as the body arrives, because a request may come without a Content-Length.
    size_t bodyBytes = 0;
    bool badBody = false;
    bool dispatched = false;
    // Written by the control thread before it resumes the connection; the handler then finds
    // result filled in.
    bool done = false;
    std::string controlName, controlValue;
    ffmpegControlResult result;
};

// A running MJPEG response: the part being sent and the wait for the next.
struct MjpegState {
    ffmpegServerPvt *server = nullptr;
    std::shared_ptr<ffmpegChannel> channel;
    MHD_Connection *connection = nullptr;
    ffmpegWaiter waiter;
    ffmpegFramePtr frame;                 /* the part in progress, if any */
    unsigned long long sentSequence = 0;  /* of the last part sent */
    std::string head;
    size_t offset = 0;                    /* into head + jpeg + tail */
    bool started = false;                 /* the first boundary has gone out */
    SocketState *socket = nullptr;        /* under the server's socketMutex */
};

} // namespace

class ffmpegServerPvt {
public:
    ffmpegServerOptions options;
    MHD_Daemon *daemon = nullptr;
    std::atomic<int> port{0}; /* known once the daemon runs, and so read by its threads */
    std::string host;
    std::string hostName; /* the machine's, accepted in Host headers */
    std::atomic<bool> stopping{false};

    std::mutex socketMutex;
    std::set<SocketState *> sockets;
    std::atomic<unsigned long long> shed{0};

    // Control writes, done one at a time on their own thread.
    std::mutex controlMutex;
    std::condition_variable controlWake;
    std::deque<std::pair<MHD_Connection *, Request *>> controls;
    std::pair<MHD_Connection *, Request *> controlInFlight{nullptr, nullptr};
    epicsThreadId controlThread = nullptr;

    std::mutex tickMutex;
    std::condition_variable tickWake;
    epicsThreadId ticker = nullptr;

    void runControls();
    void runTicker();
    void makeRoom(double t);
    void shedSocket(SocketState *s);
    void wakeAll();
    bool hostAllowed(const char *hostHeader) const;
};

namespace {

// Resumes every waiter of the channel that passes the test; called with the channel's mutex.
template <class Pred>
void resumeWaiters(std::vector<ffmpegWaiter *> &waiters, Pred expired)
{
    for (auto it = waiters.begin(); it != waiters.end();) {
        ffmpegWaiter *w = *it;
        if (expired(w)) {
            // The connection may run on another thread at once, but its handler first takes the
            // channel's mutex, which is held here, so by the time it looks its waiter has left the
            // list.
            MHD_resume_connection(w->connection);
            it = waiters.erase(it);
        } else {
            ++it;
        }
    }
}

} // namespace

void ffmpegChannel::publish(const std::shared_ptr<ffmpegFrame> &frame)
{
    std::lock_guard<std::mutex> guard(mutex_);
    // The number is set before the frame becomes visible to others. From here on the frame is
    // shared with the connections and must not be changed.
    frame->sequence = ++sequence_;
    latest_ = frame;
    publishedAt_ = now();
    // Clearing expired tells mjpegRead that a frame woke it, not the keep-alive period.
    resumeWaiters(waiters_, [](ffmpegWaiter *w) { w->expired = false; return true; });
}

struct ffmpegServerAccess {
    static std::mutex &mutex(ffmpegChannel &c) { return c.mutex_; }
    // Arrays have stopped reaching the producer; false while that is unknown (none yet).
    static bool stopped(ffmpegChannel &c, double t)
    {
        const double at = c.arrivedAt_.load(std::memory_order_relaxed);
        const double gap = c.arrivalGap_.load(std::memory_order_relaxed);
        return at > 0.0 && t - at > std::max(stoppedAfter, 3.0 * gap);
    }
    static std::vector<ffmpegWaiter *> &waiters(ffmpegChannel &c) { return c.waiters_; }
    static ffmpegFramePtr &latest(ffmpegChannel &c) { return c.latest_; }
    static double publishedAt(ffmpegChannel &c) { return c.publishedAt_; }
    static void addClients(ffmpegChannel &c, int delta) { c.addClients(delta); }
};

void ffmpegServerPvt::wakeAll()
{
    // Works without regard to deadlines. It has to run after stopping is set, otherwise the
    // resumed connections would simply wait again.
    for (auto &channel : ffmpegChannels()) {
        std::lock_guard<std::mutex> guard(ffmpegServerAccess::mutex(*channel));
        resumeWaiters(ffmpegServerAccess::waiters(*channel),
                      [](ffmpegWaiter *w) { w->expired = true; return true; });
    }
}

void ffmpegServerPvt::runTicker()
{
    std::unique_lock<std::mutex> lock(tickMutex);
    while (!stopping) {
        tickWake.wait_for(lock, std::chrono::milliseconds(100));
        if (stopping) break;
        double t = now();
        for (auto &channel : ffmpegChannels()) {
            const bool stopped = ffmpegServerAccess::stopped(*channel, t);
            std::lock_guard<std::mutex> guard(ffmpegServerAccess::mutex(*channel));
            const bool newest = stopped && ffmpegServerAccess::latest(*channel);
            resumeWaiters(ffmpegServerAccess::waiters(*channel), [t, newest](ffmpegWaiter *w) {
                if (t < w->deadline && !(w->snapshot && newest)) return false;
                w->expired = true;
                return true;
            });
        }
        // Shutting the socket down (not closing it: it is libmicrohttpd's) makes the next read
        // fail, and the connection is closed by its own thread.
        // Near the connection limit the deadline shortens, so that a crowd of idle connections
        // cannot keep the next client waiting in the backlog for long.
        std::lock_guard<std::mutex> guard(socketMutex);
        double deadline = options.requestTimeout;
        if (sockets.size() * 4 >= static_cast<size_t>(options.maxConnections) * 3)
            deadline = std::min(deadline, crowdedRequestTimeout);
        for (SocketState *s : sockets) {
            if (!s->inRequest && !s->shutDown && t - s->requestStart > deadline) shedSocket(s);
        }
        makeRoom(t);
    }
}

// With socketMutex held. The socket is reset rather than closed gracefully, so that the kernel
// does not go on holding what a viewer never read; a viewer waiting for a frame is woken to
// find its socket gone.
void ffmpegServerPvt::shedSocket(SocketState *s)
{
    linger reset{1, 0};
    setsockopt(s->fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    shutdown(s->fd, SHUT_RDWR);
    s->shutDown = true;
    if (MjpegState *m = s->stream) {
        std::lock_guard<std::mutex> guard(ffmpegServerAccess::mutex(*m->channel));
        auto &w = ffmpegServerAccess::waiters(*m->channel);
        auto it = std::find(w.begin(), w.end(), &m->waiter);
        if (it != w.end()) {
            w.erase(it);
            m->waiter.expired = true;
            MHD_resume_connection(m->connection);
        }
    }
}

// With socketMutex held: notes which viewers have room, and once fewer than the spare
// connections are free, closes those idle or not reading, so that a newcomer is let in at once
// rather than after the idle timeout of a crowd that holds every connection. Viewers that read
// and requests under way are never closed for room.
void ffmpegServerPvt::makeRoom(double t)
{
    size_t open = 0;
    for (SocketState *s : sockets) {
        if (s->shutDown) continue;
        ++open;
        if (!s->stream) continue;
        tcp_info info{};
        socklen_t len = sizeof info;
        if (getsockopt(s->fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
            info.tcpi_snd_wnd >= noRoomWindow)
            s->roomAt = t;
    }
    const size_t limit = std::max(1u, options.maxConnections);
    // A small server keeps a quarter spare at most, so that it is not crowded all the time.
    const size_t keep = limit - std::min<size_t>(options.spareConnections, limit / 4);
    if (open <= keep) return;
    // Every one of them goes: a newcomer may be behind a backlog of hundreds like them.
    for (SocketState *s : sockets) {
        if (s->shutDown) continue;
        if ((s->stream && t - s->roomAt > stallGrace) ||
            (!s->stream && !s->inRequest && t - s->requestStart > idleGrace)) {
            shedSocket(s);
            ++shed;
        }
    }
}

void ffmpegServerPvt::runControls()
{
    std::unique_lock<std::mutex> lock(controlMutex);
    for (;;) {
        // The test of the queue comes after this wait, so on stopping the loop goes on until every
        // queued write has been answered and its connection resumed.
        controlWake.wait(lock, [this] { return stopping || !controls.empty(); });
        if (controls.empty()) break; // stopping with nothing left
        controlInFlight = controls.front();
        controls.pop_front();
        Request *r = controlInFlight.second;
        if (stopping) {
            r->result = {503, "{\"ok\":false,\"message\":\"server stopping\"}"};
        } else {
            // Unlocked: the write may wait for the camera's port, and new requests may queue.
            lock.unlock();
            // The Request can be used without the lock because its connection stays suspended, and
            // so keeps it alive, until the resume below. The result goes to a local first and is
            // stored once the lock is held again.
            ffmpegControlResult result = r->channel->control(r->controlName, r->controlValue);
            lock.lock();
            r->result = result;
        }
        // Result and done have to be complete before the resume, which lets another thread answer
        // with them and then delete the Request.
        r->done = true;
        MHD_resume_connection(controlInFlight.first);
        controlInFlight = {nullptr, nullptr};
    }
}

// Host header of a write: an address literal, "localhost" or the machine's name, with the port
// bound. Names other than those could be an attacker's, made to resolve to this machine.
bool ffmpegServerPvt::hostAllowed(const char *hostHeader) const
{
    // Splits the header into name and port, for example "localhost:8080" into "localhost" and
    // "8080". An IPv6 address contains colons itself, so it must come in brackets, and the port is
    // looked for after the closing one.
    if (!hostHeader || !*hostHeader) return false;
    std::string h(hostHeader), name, portText;
    if (h[0] == '[') {
        size_t close = h.find(']');
        if (close == std::string::npos) return false;
        name = h.substr(1, close - 1);
        if (close + 1 < h.size()) {
            if (h[close + 1] != ':') return false;
            portText = h.substr(close + 2);
        }
        in6_addr a6;
        if (inet_pton(AF_INET6, name.c_str(), &a6) != 1) return false;
    } else {
        size_t colon = h.rfind(':');
        // Without a colon, rfind returns npos and substr takes the whole header as the name;
        // portText then stays empty.
        name = h.substr(0, colon);
        if (colon != std::string::npos) portText = h.substr(colon + 1);
        in_addr a4;
        bool literal = inet_pton(AF_INET, name.c_str(), &a4) == 1;
        if (!literal && strcasecmp(name.c_str(), "localhost") != 0 &&
            strcasecmp(name.c_str(), hostName.c_str()) != 0)
            return false;
    }
    // Compared as text with the port actually bound, so a header without a port, or with a leading
    // zero in it, is refused.
    return portText == std::to_string(port.load());
}

// ---------------------------------------------------------------------------------------------
// Responses

namespace {

void commonHeaders(MHD_Response *r)
{
    // Frames, status and lists change all the time, so no browser or proxy should answer from a
    // stored copy.
    MHD_add_response_header(r, "Cache-Control", "no-store");
    MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
}

MHD_Result sendText(MHD_Connection *c, unsigned int status, const std::string &body,
                    const char *type)
{
    // The body is usually a temporary of the caller and is gone before libmicrohttpd sends it,
    // hence the copy.
    MHD_Response *r = MHD_create_response_from_buffer(body.size(), const_cast<char *>(body.data()),
                                                      MHD_RESPMEM_MUST_COPY);
    if (!r) return MHD_NO;
    commonHeaders(r);
    MHD_add_response_header(r, "Content-Type", type);
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(r, "Allow", "GET, HEAD");
    if (status == MHD_HTTP_SERVICE_UNAVAILABLE) MHD_add_response_header(r, "Retry-After", "1");
    MHD_Result ret = MHD_queue_response(c, status, r);
    // A queued response holds a reference of its own, so this gives up only the one from the
    // creation. If queueing failed, it frees the response.
    MHD_destroy_response(r);
    return ret;
}

MHD_Result sendJson(MHD_Connection *c, unsigned int status, const std::string &json)
{
    return sendText(c, status, json, "application/json");
}

MHD_Result sendError(MHD_Connection *c, unsigned int status, const char *message)
{
    return sendText(c, status, std::string(message) + "\n", "text/plain; charset=utf-8");
}

MHD_Result sendPage(MHD_Connection *c, const char *body, const char *type)
{
    MHD_Response *r = MHD_create_response_from_buffer(strlen(body), const_cast<char *>(body),
                                                      MHD_RESPMEM_PERSISTENT);
    if (!r) return MHD_NO;
    commonHeaders(r);
    MHD_add_response_header(r, "Content-Type", type);
    // Scripts load only from this server and inline ones are blocked, which is why the script has
    // a URL of its own. Inline styles are allowed, and other sites cannot show the page in a
    // frame.
    MHD_add_response_header(r, "Content-Security-Policy",
                            "default-src 'none'; script-src 'self'; connect-src 'self'; "
                            "img-src 'self'; style-src 'unsafe-inline'; base-uri 'none'; "
                            "form-action 'none'; frame-ancestors 'none'");
    MHD_add_response_header(r, "X-Frame-Options", "DENY");
    MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
    MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ret;
}

// A JPEG straight from the shared frame: the response holds a reference until it is sent.
ssize_t frameRead(void *cls, uint64_t pos, char *buf, size_t max)
{
    // The position is absolute within the JPEG, so no state is kept between calls; a published
    // frame does not change while it is read.
    const ffmpegFrame *f = static_cast<ffmpegFramePtr *>(cls)->get();
    if (pos >= f->size) return MHD_CONTENT_READER_END_OF_STREAM;
    size_t n = std::min(max, static_cast<size_t>(f->size - pos));
    memcpy(buf, f->jpeg.get() + pos, n);
    return static_cast<ssize_t>(n);
}

void frameFree(void *cls) { delete static_cast<ffmpegFramePtr *>(cls); }

// age: seconds since the frame was published.
MHD_Result sendFrame(MHD_Connection *c, const ffmpegFramePtr &frame, double age)
{
    auto *hold = new ffmpegFramePtr(frame);
    MHD_Response *r = MHD_create_response_from_callback(frame->size, 64 * 1024, frameRead, hold,
                                                        frameFree);
    if (!r) {
        delete hold;
        return MHD_NO;
    }
    commonHeaders(r);
    MHD_add_response_header(r, "Content-Type", "image/jpeg");
    char text[32];
    snprintf(text, sizeof text, "%.3f", std::max(0.0, age));
    MHD_add_response_header(r, "X-Frame-Age", text);
    snprintf(text, sizeof text, "%d", frame->uniqueId);
    MHD_add_response_header(r, "X-Frame-Id", text);
    MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ret;
}

// Fills buf from the part in progress, starts the newest frame when that part is done, and
// suspends the connection when nothing is left to send. The stream position is ignored because
// MjpegState tracks its own offset. libmicrohttpd calls again when it can take more bytes or after
// a resume.
ssize_t mjpegRead(void *cls, uint64_t, char *buf, size_t max)
{
    MjpegState *s = static_cast<MjpegState *>(cls);
    std::mutex &mutex = ffmpegServerAccess::mutex(*s->channel);
    size_t n = 0;
    for (;;) {
        // Sending needs no lock: s->frame keeps the frame alive, and published frames are
        // read-only.
        if (s->frame) {
            const size_t headLen = s->head.size(), jpegLen = s->frame->size;
            const size_t tailLen = sizeof partTail - 1, total = headLen + jpegLen + tailLen;
            // Head, JPEG and tail count as one run of bytes. With a later part's head of 50 bytes
            // and a JPEG of 1000, offsets 0..49 are the head, 50..1049 the JPEG and 1050..1063 the
            // tail. Each pass copies from one section, and a call may stop and continue anywhere.
            while (s->offset < total && n < max) {
                const char *from;
                size_t avail;
                if (s->offset < headLen) {
                    from = s->head.data() + s->offset;
                    avail = headLen - s->offset;
                } else if (s->offset < headLen + jpegLen) {
                    from = reinterpret_cast<const char *>(s->frame->jpeg.get()) + (s->offset - headLen);
                    avail = headLen + jpegLen - s->offset;
                } else {
                    from = partTail + (s->offset - headLen - jpegLen);
                    avail = total - s->offset;
                }
                size_t k = std::min(avail, max - n);
                memcpy(buf + n, from, k);
                n += k;
                s->offset += k;
            }
            if (s->offset < total) return static_cast<ssize_t>(n);
            s->sentSequence = s->frame->sequence;
            // Dropped as soon as the part is out, since the encoder can reuse the frame's memory
            // only when nobody holds it.
            s->frame.reset();
            s->offset = 0;
        }
        // Held from the look at the latest frame until the connection is suspended. Otherwise a
        // frame published in between would find no waiter to resume, and the viewer would miss it
        // until the next one or the timeout.
        std::lock_guard<std::mutex> guard(mutex);
        // Bytes already gathered go out first; the next call then finds nothing to send and ends
        // the stream.
        if (s->server->stopping)
            return n > 0 ? static_cast<ssize_t>(n) : MHD_CONTENT_READER_END_OF_STREAM;
        const ffmpegFramePtr &latest = ffmpegServerAccess::latest(*s->channel);
        // A new frame, or the same again once the stream has been idle for the keep-alive
        // period: a client that went away is only noticed when a write to it fails.
        if (latest && (latest->sequence != s->sentSequence || s->waiter.expired) &&
            n + 256 < max) {
            s->waiter.expired = false;
            // Takes the newest frame, so a slow viewer skips those published while its last part
            // was being sent. The loop then copies the start of the new part into what is left of
            // buf.
            s->frame = latest;
            s->head = s->started ? "" : boundaryLine;
            s->started = true;
            s->head += "Content-Type: image/jpeg\r\nContent-Length: " +
                       std::to_string(latest->size) + "\r\n\r\n";
            continue;
        }
        // Waiting now would hold back the end of the finished part, so it is delivered first and
        // the wait is left to the next call.
        if (n > 0) return static_cast<ssize_t>(n);
        if (s->waiter.expired && !latest) {
            // No frame yet: an empty line of the preamble, which multipart readers skip.
            s->waiter.expired = false;
            memcpy(buf, "\r\n", 2);
            return 2;
        }
        s->waiter.connection = s->connection;
        s->waiter.deadline = now() + s->server->options.keepAlivePeriod;
        s->waiter.expired = false;
        // The waiter is listed and the connection suspended under one lock, so nobody can resume
        // the connection before it has been suspended.
        ffmpegServerAccess::waiters(*s->channel).push_back(&s->waiter);
        MHD_suspend_connection(s->connection);
        // Zero means no data yet. It is right only together with the suspension; without it
        // libmicrohttpd would keep calling.
        return 0;
    }
}

void mjpegFree(void *cls)
{
    MjpegState *s = static_cast<MjpegState *>(cls);
    {
        std::lock_guard<std::mutex> guard(ffmpegServerAccess::mutex(*s->channel));
        auto &w = ffmpegServerAccess::waiters(*s->channel);
        w.erase(std::remove(w.begin(), w.end(), &s->waiter), w.end());
    }
    ffmpegServerAccess::addClients(*s->channel, -1);
    {
        std::lock_guard<std::mutex> guard(s->server->socketMutex);
        if (s->socket) s->socket->stream = nullptr;
    }
    delete s;
}

MHD_Result startMjpeg(ffmpegServerPvt *server, MHD_Connection *c,
                      const std::shared_ptr<ffmpegChannel> &channel)
{
    MjpegState *s = new MjpegState;
    s->server = server;
    s->channel = channel;
    s->connection = c;
    MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, 64 * 1024, mjpegRead,
                                                        s, mjpegFree);
    if (!r) {
        delete s;
        return MHD_NO;
    }
    ffmpegServerAccess::addClients(*channel, 1);
    const MHD_ConnectionInfo *socketInfo =
        MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (socketInfo && socketInfo->socket_context) {
        std::lock_guard<std::mutex> guard(server->socketMutex);
        s->socket = static_cast<SocketState *>(socketInfo->socket_context);
        s->socket->stream = s;
        s->socket->roomAt = now();
    }
    // A bounded send buffer: the kernel would otherwise take megabytes of frames for a slow
    // viewer, who would then watch the past, and the stream would be compressed faster than
    // anyone looks at it.
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (info) {
        int bytes = static_cast<int>(viewerSendBuffer);
        setsockopt(info->connect_fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
    }
    // Plain bytes until the connection closes, as MJPEG viewers expect: no chunked encoding.
    MHD_set_response_options(r, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
    commonHeaders(r);
    MHD_add_response_header(r, "Content-Type", mjpegType);
    MHD_Result ret = MHD_queue_response(c, MHD_HTTP_OK, r);
    MHD_destroy_response(r);
    return ret;
}

// "/<s>.<suffix>": the stream and what of it.
Route routeOf(const char *url, std::string &stream)
{
    std::string u(url ? url : "");
    if (u == "/" || u == "/index.html") return Route::Page;
    if (u == "/page.js") return Route::Script;
    if (u == "/favicon.ico" || u == "/favicon.svg") return Route::Icon;
    if (u == "/streams") return Route::List;
    if (u == "/control") return Route::Control;
    size_t dot = u.rfind('.');
    if (u.size() < 2 || u[0] != '/' || dot == std::string::npos || dot < 2) return Route::NotFound;
    stream = u.substr(1, dot - 1);
    std::string suffix = u.substr(dot + 1);
    if (suffix == "mjpg" || suffix == "mjpeg") return Route::Mjpeg;
    if (suffix == "jpg" || suffix == "jpeg") return Route::Snapshot;
    if (suffix == "index") return Route::Index;
    if (suffix == "json") return Route::Status;
    return Route::NotFound;
}

MHD_Result postField(void *cls, MHD_ValueKind, const char *key, const char *, const char *,
                     const char *, const char *data, uint64_t, size_t size)
{
    Request *r = static_cast<Request *>(cls);
    std::string k(key ? key : "");
    if (k != "stream" && k != "name" && k != "value") return MHD_YES; // others are ignored
    // A value may arrive in several pieces, so each is appended and the limit is tested on the
    // total: 200 bytes followed by 100 exceed 256. The entry exists even if the piece is empty,
    // which lets handleControl tell an empty value from an absent one.
    std::string &v = r->fields[k];
    if (v.size() + size > maxControlField) {
        r->badBody = true;
        return MHD_NO;
    }
    v.append(data ? data : "", size);
    return MHD_YES;
}

std::string resultJson(bool ok, const std::string &message)
{
    return std::string("{\"ok\":") + (ok ? "true" : "false") +
           ",\"message\":" + ffmpegJsonString(message) + "}";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// The request handler

namespace {

MHD_Result handleControl(ffmpegServerPvt *server, MHD_Connection *c, Request *r,
                         const char *upload, size_t *uploadSize)
{
    // One write takes several calls: the first with the headers only, then one for each piece of
    // the body, one with no data at its end, and a last one after the control thread has resumed
    // the connection. The existence of post marks that the headers have been accepted.
    if (!r->post) {
        // First call, headers only: refuse anything the page itself would not send.
        const char *host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Host");
        const char *origin = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Origin");
        if (!server->hostAllowed(host))
            return sendJson(c, MHD_HTTP_FORBIDDEN, resultJson(false, "host not accepted for writes"));
        // hostAllowed has already rejected a missing Host, so host can be used here. Browsers send
        // Origin with a POST, and it must name the same host and port as the Host header.
        if (!origin || strcasecmp(origin, (std::string("http://") + host).c_str()) != 0)
            return sendJson(c, MHD_HTTP_FORBIDDEN,
                            resultJson(false, "writes are accepted from this page's origin only"));
        const char *length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, "Content-Length");
        // Only an early refusal of what the client declares; the count kept below enforces the
        // limit on what really arrives.
        if (length && strtoull(length, nullptr, 10) > maxControlBody)
            return sendJson(c, MHD_HTTP_CONTENT_TOO_LARGE, resultJson(false, "request body too large"));
        // Creation fails unless the content type is one of the form encodings that the post
        // processor reads. The Request is passed as cls, so postField can fill in its fields.
        r->post = MHD_create_post_processor(c, 512, postField, r);
        if (!r->post)
            return sendJson(c, MHD_HTTP_UNSUPPORTED_MEDIA_TYPE,
                            resultJson(false, "send application/x-www-form-urlencoded"));
        // Returning without a queued response asks libmicrohttpd for the body.
        return MHD_YES;
    }
    if (*uploadSize > 0) {
        // A bad body is still taken in to its end, and the refusal follows with the final call.
        // Every piece is marked as consumed, since libmicrohttpd would offer unread bytes again.
        r->bodyBytes += *uploadSize;
        if (r->bodyBytes > maxControlBody) r->badBody = true;
        if (!r->badBody && MHD_post_process(r->post, upload, *uploadSize) != MHD_YES)
            r->badBody = true;
        *uploadSize = 0;
        return MHD_YES;
    }
    // Has to come before the checks below: the call after the resume looks like the one at the end
    // of the body, and without this the write would be queued a second time.
    if (r->done) return sendJson(c, r->result.httpStatus, r->result.json);
    if (r->badBody)
        return sendJson(c, MHD_HTTP_BAD_REQUEST, resultJson(false, "malformed or oversized body"));
    std::string stream = r->fields["stream"], name = r->fields["name"];
    // An empty value is allowed but the field must be there. count is used because operator[]
    // would create the entry.
    if (stream.empty() || name.empty() || !r->fields.count("value"))
        return sendJson(c, MHD_HTTP_BAD_REQUEST, resultJson(false, "stream, name and value are required"));
    r->channel = ffmpegFindChannel(stream);
    if (!r->channel)
        return sendJson(c, MHD_HTTP_NOT_FOUND, resultJson(false, "no stream named " + stream));
    r->controlName = name;
    r->controlValue = r->fields["value"];
    // Held until the connection is suspended, so the control thread cannot take the write and
    // resume too early. It also settles the race with stopping: a write queued in time is still
    // answered by runControls, a later one is refused here.
    std::lock_guard<std::mutex> guard(server->controlMutex);
    if (server->stopping)
        return sendJson(c, MHD_HTTP_SERVICE_UNAVAILABLE, resultJson(false, "server stopping"));
    if (server->controls.size() >= maxPendingControls)
        return sendJson(c, MHD_HTTP_SERVICE_UNAVAILABLE, resultJson(false, "too many writes pending"));
    r->dispatched = true;
    server->controls.emplace_back(c, r);
    MHD_suspend_connection(c);
    server->controlWake.notify_one();
    return MHD_YES;
}

MHD_Result handleSnapshot(ffmpegServerPvt *server, MHD_Connection *c, Request *r)
{
    ffmpegChannel &ch = *r->channel;
    const double t = now();
    const bool stopped = ffmpegServerAccess::stopped(ch, t);
    std::unique_lock<std::mutex> lock(ffmpegServerAccess::mutex(ch));
    ffmpegFramePtr latest = ffmpegServerAccess::latest(ch);
    const double age = t - ffmpegServerAccess::publishedAt(ch);
    if (r->waiting) {
        // Resumed: by a frame, by the timeout, because the camera stopped, or because the server
        // stops. Without a new frame the newest is the answer, with its age; only a stream that
        // never had one has nothing to show.
        r->waiting = false;
        lock.unlock();
        ffmpegServerAccess::addClients(ch, -1);
        if (server->stopping) return sendError(c, MHD_HTTP_SERVICE_UNAVAILABLE, "server stopping");
        if (latest) return sendFrame(c, latest, age);
        return sendError(c, MHD_HTTP_SERVICE_UNAVAILABLE, "no frame has arrived yet");
    }
    if (server->stopping) return sendError(c, MHD_HTTP_SERVICE_UNAVAILABLE, "server stopping");
    // Frames are being made for other viewers: the newest is the snapshot; the camera has
    // stopped: the newest is all there will be. Otherwise the next frame is, made with the
    // settings of now.
    if (latest && (stopped || (ch.clients() > 0 && age < freshFrameAge))) {
        lock.unlock();
        return sendFrame(c, latest, age);
    }
    r->waiting = true;
    r->waiter.connection = c;
    r->waiter.snapshot = true;
    r->waiter.deadline = t + server->options.snapshotTimeout;
    ffmpegServerAccess::waiters(ch).push_back(&r->waiter);
    MHD_suspend_connection(c);
    lock.unlock();
    ffmpegServerAccess::addClients(ch, 1);
    return MHD_YES;
}

MHD_Result handleRequest(void *cls, MHD_Connection *c, const char *url, const char *method,
                         const char *, const char *upload, size_t *uploadSize, void **con_cls)
{
    ffmpegServerPvt *server = static_cast<ffmpegServerPvt *>(cls);
    Request *r = static_cast<Request *>(*con_cls);
    if (!r) {
        r = new Request;
        *con_cls = r;
        const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        if (info && info->socket_context) {
            std::lock_guard<std::mutex> guard(server->socketMutex);
            static_cast<SocketState *>(info->socket_context)->inRequest = true;
        }
        std::string stream;
        r->route = routeOf(url, stream);
        if (!stream.empty()) {
            r->channel = ffmpegFindChannel(stream);
            if (!r->channel) r->route = Route::NotFound;
        }
        bool post = strcmp(method, MHD_HTTP_METHOD_POST) == 0;
        bool get = strcmp(method, MHD_HTTP_METHOD_GET) == 0 || strcmp(method, MHD_HTTP_METHOD_HEAD) == 0;
        if (r->route == Route::Control) {
            if (!post) {
                MHD_Response *resp = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
                MHD_add_response_header(resp, "Allow", "POST");
                MHD_Result ret = MHD_queue_response(c, MHD_HTTP_METHOD_NOT_ALLOWED, resp);
                MHD_destroy_response(resp);
                return ret;
            }
        } else if (!get) {
            return sendError(c, MHD_HTTP_METHOD_NOT_ALLOWED, "method not allowed");
        }
    }
    switch (r->route) {
    case Route::Page: return sendPage(c, ffmpegPageHtml, "text/html; charset=utf-8");
    case Route::Script: return sendPage(c, ffmpegPageScript, "text/javascript; charset=utf-8");
    case Route::Icon: return sendPage(c, pageIcon, "image/svg+xml");
    case Route::List: {
        std::string json = "{\"streams\":[";
        bool first = true;
        for (auto &ch : ffmpegChannels()) {
            json += (first ? "" : ",") + ffmpegJsonString(ch->name());
            first = false;
        }
        return sendJson(c, MHD_HTTP_OK, json + "]}");
    }
    case Route::Mjpeg: return startMjpeg(server, c, r->channel);
    case Route::Snapshot: return handleSnapshot(server, c, r);
    case Route::Index: {
        std::unique_lock<std::mutex> lock(ffmpegServerAccess::mutex(*r->channel));
        ffmpegFramePtr latest = ffmpegServerAccess::latest(*r->channel);
        const double age = now() - ffmpegServerAccess::publishedAt(*r->channel);
        lock.unlock();
        if (!latest) return sendError(c, MHD_HTTP_SERVICE_UNAVAILABLE, "no frame yet");
        return sendFrame(c, latest, age);
    }
    case Route::Status: return sendJson(c, MHD_HTTP_OK, r->channel->statusJson());
    case Route::Control: return handleControl(server, c, r, upload, uploadSize);
    case Route::NotFound: break;
    }
    return sendError(c, MHD_HTTP_NOT_FOUND, "not found");
}

void requestCompleted(void *cls, MHD_Connection *c, void **con_cls, MHD_RequestTerminationCode)
{
    ffmpegServerPvt *server = static_cast<ffmpegServerPvt *>(cls);
    Request *r = static_cast<Request *>(*con_cls);
    // Null when the connection ended before handleRequest was called for the request. Resetting
    // con_cls makes the next request on the same connection begin with a new Request.
    if (r) {
        if (r->post) MHD_destroy_post_processor(r->post);
        delete r;
        *con_cls = nullptr;
    }
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    if (info && info->socket_context) {
        std::lock_guard<std::mutex> guard(server->socketMutex);
        SocketState *s = static_cast<SocketState *>(info->socket_context);
        // The socket now waits for its next request, and the ticker times it from this moment.
        s->inRequest = false;
        s->requestStart = now();
    }
}

void connectionNotify(void *cls, MHD_Connection *c, void **socketContext,
                      MHD_ConnectionNotificationCode code)
{
    ffmpegServerPvt *server = static_cast<ffmpegServerPvt *>(cls);
    std::lock_guard<std::mutex> guard(server->socketMutex);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        SocketState *s = new SocketState;
        const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        s->fd = info ? info->connect_fd : -1;
        s->requestStart = now();
        server->sockets.insert(s);
        *socketContext = s;
        server->makeRoom(s->requestStart);
    } else if (*socketContext) {
        SocketState *s = static_cast<SocketState *>(*socketContext);
        if (s->stream) s->stream->socket = nullptr;
        server->sockets.erase(s);
        delete s;
        *socketContext = nullptr;
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Start and stop

ffmpegServer::ffmpegServer() : pvt_(new ffmpegServerPvt) {}

std::unique_ptr<ffmpegServer> ffmpegServer::start(const ffmpegServerOptions &options,
                                                  std::string &error)
{
    std::unique_ptr<ffmpegServer> server(new ffmpegServer);
    ffmpegServerPvt *p = server->pvt_.get();
    p->options = options;
    char name[256] = "";
    if (gethostname(name, sizeof name - 1) == 0) p->hostName = name;

    if (options.port < 0 || options.port > 65535) {
        error = "port " + std::to_string(options.port) + " is outside 0..65535";
        return nullptr;
    }
    std::string iface = options.interface;
    bool any = iface == "any" || iface == "0.0.0.0" || iface == "::";
    if (iface.empty()) iface = "127.0.0.1";
    if (iface == "any") iface = "0.0.0.0";

    sockaddr_storage address{};
    addrinfo hints{}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST;
    int rc = getaddrinfo(iface.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
        hints.ai_flags = AI_ADDRCONFIG;
        rc = getaddrinfo(iface.c_str(), nullptr, &hints, &found);
    }
    if (rc != 0 || !found) {
        error = "interface \"" + options.interface + "\": " + gai_strerror(rc);
        return nullptr;
    }
    memcpy(&address, found->ai_addr, found->ai_addrlen);
    freeaddrinfo(found);
    bool v6 = address.ss_family == AF_INET6;
    if (v6)
        reinterpret_cast<sockaddr_in6 *>(&address)->sin6_port = htons(static_cast<uint16_t>(options.port));
    else
        reinterpret_cast<sockaddr_in *>(&address)->sin_port = htons(static_cast<uint16_t>(options.port));

    // poll(), not epoll: with epoll (edge-triggered) libmicrohttpd 0.9.75 stops accepting for good
    // once it has been at its connection limit with a full backlog; poll() drains the backlog.
    unsigned int flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_ALLOW_SUSPEND_RESUME;
    if (v6) flags |= MHD_USE_IPv6;
    p->daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(options.port), nullptr, nullptr, handleRequest, p,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr *>(&address),
        MHD_OPTION_THREAD_POOL_SIZE, std::max(1u, options.threads),
        MHD_OPTION_CONNECTION_LIMIT, std::max(1u, options.maxConnections),
        MHD_OPTION_CONNECTION_TIMEOUT, options.idleTimeout,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, options.maxHeaderBytes,
        MHD_OPTION_LISTENING_ADDRESS_REUSE, 1u,
        MHD_OPTION_NOTIFY_COMPLETED, requestCompleted, p,
        MHD_OPTION_NOTIFY_CONNECTION, connectionNotify, p,
        MHD_OPTION_END);
    if (!p->daemon) {
        error = "cannot serve on " + iface + ":" + std::to_string(options.port) + ": " +
                strerror(errno);
        return nullptr;
    }
    const MHD_DaemonInfo *info = MHD_get_daemon_info(p->daemon, MHD_DAEMON_INFO_BIND_PORT);
    p->port = info ? info->port : options.port;
    p->host = any ? (p->hostName.empty() ? "localhost" : p->hostName)
                  : (v6 ? "[" + iface + "]" : iface);
    // Named and joined through the layer's threads, as the IOC's other servers are.
    const unsigned stack = epicsThreadGetStackSize(epicsThreadStackMedium);
    p->controlThread = epicsThreadCreateJoinable("ffmpeg-controls", stack, [p] { p->runControls(); });
    p->ticker = epicsThreadCreateJoinable("ffmpeg-ticker", stack, [p] { p->runTicker(); });
    return server;
}

ffmpegServer::~ffmpegServer()
{
    ffmpegServerPvt *p = pvt_.get();
    if (!p->daemon) return;
    {
        std::lock_guard<std::mutex> guard(p->tickMutex);
        p->stopping = true;
    }
    p->tickWake.notify_all();
    if (p->ticker) epicsThreadMustJoin(p->ticker);
    {
        std::lock_guard<std::mutex> guard(p->controlMutex);
    }
    p->controlWake.notify_all();
    if (p->controlThread) epicsThreadMustJoin(p->controlThread);
    // Nothing may stay suspended when the daemon stops: every waiter is resumed and, seeing
    // the server stop, ends its response.
    p->wakeAll();
    MHD_stop_daemon(p->daemon);
    p->daemon = nullptr;
}

int ffmpegServer::port() const { return pvt_->port; }
unsigned long long ffmpegServer::shedConnections() const { return pvt_->shed.load(); }
const std::string &ffmpegServer::host() const { return pvt_->host; }
std::string ffmpegServer::baseUrl() const
{
    return "http://" + pvt_->host + ":" + std::to_string(pvt_->port.load()) + "/";
}
