/* Clients of the live view for the benchmarks: an MJPEG viewer that reads as fast as it can, and
 * headless Chromium showing the page. */
#ifndef INC_benchViewers_H
#define INC_benchViewers_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "benchCommon.h"

namespace bench {

/* An MJPEG viewer that reads as fast as it can, counting whole parts, in a thread. */
class FastViewer {
public:
    explicit FastViewer(int port, const std::string &stream = "FFM1")
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return;
        const std::string req = "GET /" + stream + ".mjpg HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        if (send(fd_, req.data(), req.size(), MSG_NOSIGNAL) < 0) return;
        thread_ = std::thread([this] {
            const std::string tail = "\r\n--BOUNDARY\r\n";
            std::string window;
            std::vector<char> buf(1 << 20);
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 50) <= 0) continue;
                ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
                if (n <= 0) return;
                window.append(buf.data(), static_cast<size_t>(n));
                size_t at;
                while ((at = window.find(tail)) != std::string::npos) {
                    parts_++;
                    window.erase(0, at + tail.size());
                }
                if (window.size() > tail.size()) window.erase(0, window.size() - tail.size());
            }
        });
    }
    ~FastViewer()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        close(fd_);
    }
    long parts() const { return parts_.load(); }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<long> parts_{0};
    std::thread thread_;
};

/* Headless Chromium with the page open, until destroyed. */
class Chromium {
public:
    explicit Chromium(const std::string &url)
    {
        char dir[] = "/tmp/gemlo-bench-chromium-XXXXXX";
        if (!mkdtemp(dir)) return;
        profile_ = dir;
        std::string profileArg = "--user-data-dir=" + profile_;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            int devnull = open("/dev/null", O_WRONLY);
            dup2(devnull, STDOUT_FILENO);
            dup2(devnull, STDERR_FILENO);
            execlp("chromium", "chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                   "--no-first-run", "--disable-extensions", "--disable-background-networking",
                   "--disable-component-update", "--window-size=1400,1200", profileArg.c_str(),
                   url.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
    }
    ~Chromium()
    {
        if (pid_ > 0) {
            kill(-pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (!profile_.empty()) {
            std::string cmd = "rm -rf '" + profile_ + "'";
            if (system(cmd.c_str()) != 0) note("could not remove %s", profile_.c_str());
        }
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    std::string profile_;
};

} // namespace bench

#endif
