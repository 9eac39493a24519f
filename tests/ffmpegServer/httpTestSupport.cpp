/*
 * Runs HTTP exchanges from the client's side and takes the answers apart. Ordinary requests go
 * through a curl child process whose headers and body pass through temporary files, while raw
 * loopback sockets give control over single bytes and over when to read. Multipart bodies are
 * split into JPEGs by mjpegParts(), and decodeJpeg() turns such a part into pixels. MjpegReader
 * keeps a stream open on its own thread and shares just atomics with the test. Waits measure their
 * deadlines on a monotonic clock.
 */
#include "httpTestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

#include <turbojpeg.h>

namespace httptest {

namespace {

double now()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// A file that cannot be opened reads as "", so a curl run that wrote no body or headers leaves
// those results empty.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string lower(std::string s)
{
    // tolower is undefined for negative values, which a plain char above 127 can be.
    for (char &c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

bool waitFor(const std::function<bool()> &pred, double timeoutSeconds)
{
    double end = now() + timeoutSeconds;
    while (!pred()) {
        // One last look after the deadline, so a condition that came true during the final sleep
        // still counts.
        if (now() > end) return pred();
        usleep(10000);
    }
    return true;
}

CurlResult curl(const std::string &url, const std::vector<std::string> &args, double maxTime)
{
    char dir[] = "/tmp/gemlo-curl-XXXXXX";
    CurlResult r;
    if (!mkdtemp(dir)) return r;
    std::string headers = std::string(dir) + "/headers", body = std::string(dir) + "/body";
    // --noproxy * keeps proxy settings in the environment from diverting requests meant for the
    // local server.
    std::vector<std::string> argv = {"curl", "-s", "-S", "--noproxy", "*", "-D", headers, "-o", body,
                                     "--max-time", std::to_string(maxTime)};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url);
    std::vector<char *> cargv;
    // These pointers lead into argv's strings, so argv must not change from here on. The list is
    // complete before fork, which spares the child of a threaded process from allocating memory.
    for (std::string &a : argv) cargv.push_back(&a[0]);
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, STDERR_FILENO);
        execvp("curl", cargv.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // 127 means curl could not be started, -1 that a signal ended it; other values are curl's own
    // exit codes.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.body = readFile(body);
    std::istringstream hs(readFile(headers));
    std::string line;
    while (std::getline(hs, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.compare(0, 5, "HTTP/") == 0) {
            // In "HTTP/1.1 200 OK" the space is at 8, so atoi reads from 9 and gives 200. Without
            // a space, npos + 1 wraps to 0 and atoi gives 0 on the "H".
            r.status = atoi(line.c_str() + line.find(' ') + 1);
            r.headers.clear(); // only the last response's
        } else if (line.find(':') != std::string::npos) {
            size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            value.erase(0, value.find_first_not_of(' '));
            // A header name that repeats within one response keeps its last value.
            r.headers[lower(line.substr(0, colon))] = value;
        }
    }
    unlink(headers.c_str());
    unlink(body.c_str());
    // rmdir removes only an empty directory, so both files go first.
    rmdir(dir);
    return r;
}

std::vector<std::string> mjpegParts(const std::string &body, std::string &error)
{
    std::vector<std::string> parts;
    const std::string boundary = "--BOUNDARY\r\n";
    size_t pos = body.find(boundary);
    if (pos == std::string::npos) {
        error = "no boundary line";
        return parts;
    }
    // Before the first boundary only empty lines (the preamble of an idle stream).
    if (body.find_first_not_of("\r\n") != pos) {
        error = "text before the first boundary";
        return parts;
    }
    pos += boundary.size();
    for (;;) {
        size_t end = body.find("\r\n\r\n", pos);
        if (end == std::string::npos) return parts;
        std::string head = body.substr(pos, end - pos);
        std::istringstream hs(head);
        std::string line, type;
        // Stays -1 when the header is absent, which the length check below rejects together with
        // zero.
        long length = -1;
        while (std::getline(hs, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            std::string l = lower(line);
            if (l.compare(0, 13, "content-type:") == 0) type = l.substr(13);
            if (l.compare(0, 15, "content-length:") == 0) length = atol(l.c_str() + 15);
        }
        type.erase(0, type.find_first_not_of(' '));
        if (type != "image/jpeg" || length <= 0) {
            error = "part without image/jpeg and a length: " + head;
            return parts;
        }
        size_t data = end + 4;
        // A part counts once the CRLF and the next boundary line, 2 + 12 bytes, are there too.
        // With data at 60 and length 100 the body needs 174 bytes; a shorter one ends the parse
        // without an error.
        if (data + static_cast<size_t>(length) + 2 + boundary.size() > body.size()) return parts;
        if (body.compare(data + length, 2 + boundary.size(), "\r\n" + boundary) != 0) {
            error = "part not followed by CRLF and the boundary";
            return parts;
        }
        parts.push_back(body.substr(data, static_cast<size_t>(length)));
        // Past the boundary line, at the headers of the next part.
        pos = data + length + 2 + boundary.size();
    }
}

bool decodeJpeg(const std::string &jpeg, int channels, Image &image)
{
    tjhandle tj = tjInitDecompress();
    int subsamp, colorspace;
    const unsigned char *data = reinterpret_cast<const unsigned char *>(jpeg.data());
    // The header is read first because the pixel buffer must be sized before decoding.
    bool ok = tjDecompressHeader3(tj, data, jpeg.size(), &image.width, &image.height, &subsamp,
                                  &colorspace) == 0;
    if (ok) {
        image.channels = channels;
        image.pixels.resize(static_cast<size_t>(image.width) * image.height * channels);
        // Pitch 0 means rows without padding, which matches the buffer size above. A channels
        // value other than 1 decodes as RGB.
        ok = tjDecompress2(tj, data, jpeg.size(), image.pixels.data(), image.width, 0,
                           image.height, channels == 1 ? TJPF_GRAY : TJPF_RGB, 0) == 0;
    }
    tjDestroy(tj);
    return ok;
}

int connectTo(int port)
{
    // Close-on-exec keeps curl children from inheriting the socket; their copy would hold the
    // connection open after close() here.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        // send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return where SIGPIPE would end the process.
        ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string readAll(int fd, double timeoutSeconds, bool *closed)
{
    std::string out;
    double end = now() + timeoutSeconds;
    *closed = false;
    char buf[65536];
    while (now() < end) {
        pollfd p{fd, POLLIN, 0};
        int ms = static_cast<int>((end - now()) * 1000) + 1;
        if (poll(&p, 1, ms) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // A receive error, such as a reset connection, counts as closed just like an orderly end.
        if (n <= 0) {
            *closed = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

int statusOf(const std::string &response)
{
    if (response.compare(0, 5, "HTTP/") != 0) return 0;
    size_t sp = response.find(' ');
    // "HTTP/1.1 404 Not Found" gives 404.
    return sp == std::string::npos ? 0 : atoi(response.c_str() + sp + 1);
}

MjpegReader::MjpegReader(int port, const std::string &path) : fd_(connectTo(port))
{
    if (fd_ < 0) return;
    sendAll(fd_, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Started only on a live connection; otherwise thread_ stays unjoinable and the destructor
    // skips the join.
    thread_ = std::thread([this] {
        const std::string tail = "\r\n--BOUNDARY\r\n";
        std::string window;
        char buf[65536];
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The 50 ms limit bounds how long a silent stream can delay noticing stop_, and with
            // it the destructor.
            if (poll(&p, 1, 50) <= 0) continue;
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) {
                closed_ = true;
                return;
            }
            window.append(buf, static_cast<size_t>(n));
            size_t at;
            while ((at = window.find(tail)) != std::string::npos) {
                parts_++;
                window.erase(0, at + tail.size());
            }
            // Keeps the last 14 bytes, so a boundary split between two reads is still found. The
            // loop above has removed complete ones, so none is counted twice.
            if (window.size() > tail.size()) window.erase(0, window.size() - tail.size());
        }
    });
}

MjpegReader::~MjpegReader()
{
    stop_ = true;
    // The join comes before close, because the thread still polls fd_ and the number could be
    // reused for another descriptor.
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) close(fd_);
}

} // namespace httptest
