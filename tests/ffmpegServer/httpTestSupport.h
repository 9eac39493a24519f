/* What the live-view tests share: curl runs, raw sockets for the clients that misbehave, MJPEG
 * parsing, JPEG decoding, bounded waits. */
#ifndef INC_httpTestSupport_H
#define INC_httpTestSupport_H

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

/* Polls pred every 10 ms until it holds (true) or timeoutSeconds passed (false). */
bool waitFor(const std::function<bool()> &pred, double timeoutSeconds);

/* One curl run: its exit code, the response's status, headers (names lower case) and body. */
struct CurlResult {
    int exitCode = -1;
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};
/* curl -s -S -D <headers> -o <body> --max-time <maxTime> args... url */
CurlResult curl(const std::string &url, const std::vector<std::string> &args = {},
                double maxTime = 10.0);

/* The parts of a multipart/x-mixed-replace body with boundary BOUNDARY, each checked for the
   framing the viewers expect (a "--BOUNDARY" line, Content-Type image/jpeg, Content-Length, the
   bytes, CRLF); a part cut off at the end is left out. error says what broke the framing. */
std::vector<std::string> mjpegParts(const std::string &body, std::string &error);

struct Image {
    int width = 0, height = 0, channels = 0;
    std::vector<unsigned char> pixels;
};
/* Decodes a JPEG to grey (channels 1) or RGB (3); false when it is not one. */
bool decodeJpeg(const std::string &jpeg, int channels, Image &image);

/* A TCP connection to 127.0.0.1:port (-1 when refused). */
int connectTo(int port);
bool sendAll(int fd, const std::string &data);
/* Reads until the peer closes or timeoutSeconds pass; closed tells which. */
std::string readAll(int fd, double timeoutSeconds, bool *closed);
/* The status of an HTTP response's first line, 0 if none. */
int statusOf(const std::string &response);

/* An MJPEG viewer on a raw socket in a thread of its own, counting the parts it has received
   whole. */
class MjpegReader {
public:
    MjpegReader(int port, const std::string &path);
    ~MjpegReader();
    MjpegReader(const MjpegReader &) = delete;
    MjpegReader &operator=(const MjpegReader &) = delete;
    long parts() const { return parts_.load(); }
    bool closed() const { return closed_.load(); }

private:
    int fd_;
    std::atomic<bool> stop_{false};
    std::atomic<long> parts_{0};
    std::atomic<bool> closed_{false};
    std::thread thread_;
};

} // namespace httptest

#endif
