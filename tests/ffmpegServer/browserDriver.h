/* Headless Chromium for the tests, through browser.py (the DevTools protocol on a pipe): one
 * command a line, one answer a line; and what it shows of an element, as RGB pixels. */
#ifndef INC_browserDriver_H
#define INC_browserDriver_H

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace browsertest {

inline double now()
{
    using namespace std::chrono;
    // The steady clock cannot jump when the system time is set, so the deadlines computed from it
    // hold.
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// browser.py in a child process: one command a line, one answer a line.
class Browser {
public:
    Browser()
    {
        // Ignored for the whole process: with the child gone, write() in command() then fails and
        // gives "", where the signal would end the test program.
        signal(SIGPIPE, SIG_IGN);
        int in[2], out[2];
        // dup2 clears close-on-exec on its copies, so the child keeps just its stdin and stdout.
        // An inherited write end of its own stdin would keep it from seeing end of file.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            execl(GEMLO_PYTHON, GEMLO_PYTHON, GEMLO_BROWSER_SCRIPT, static_cast<char *>(nullptr));
            // Reached when execl fails. _exit skips the parent's exit handlers and buffered
            // output, which fork duplicated.
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        toBrowser_ = in[1];
        fromBrowser_ = out[0];
        ready_ = readLine(90) == "ok ready";
    }
    ~Browser()
    {
        if (toBrowser_ >= 0) {
            // waitpid below has no time limit, so it comes after the quit command and after both
            // pipes are closed.
            command("quit", 30);
            close(toBrowser_);
        }
        if (fromBrowser_ >= 0) close(fromBrowser_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    bool ready() const { return ready_; }

    /* The answer to one command, "ok ..." or "error ..." ("" when none came in time). */
    std::string command(const std::string &line, double timeout = 60)
    {
        std::string l = line + "\n";
        if (write(toBrowser_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) return "";
        return readLine(timeout);
    }
    /* The value of a JavaScript expression as text. */
    std::string eval(const std::string &expression)
    {
        std::string a = command("eval " + expression);
        // "ok 256" gives "256" and a bare "ok" gives "". Other answers come back in angle
        // brackets, such as "<error ...>", or "<>" after a timeout, so a failed evaluation shows
        // up in the test's comparison.
        return a.compare(0, 3, "ok ") == 0 ? a.substr(3) : (a == "ok" ? "" : "<" + a + ">");
    }
    bool wait(double seconds, const std::string &expression)
    {
        // The 30 extra seconds leave room for the answer to a wait that uses up its whole time.
        return command("wait " + std::to_string(seconds) + " " + expression, seconds + 30) == "ok";
    }

private:
    std::string readLine(double timeout)
    {
        double end = now() + timeout;
        for (;;) {
            size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                // One read may bring more than a line; the rest stays in buffer_ for the next
                // call.
                buffer_.erase(0, nl + 1);
                return line;
            }
            double left = end - now();
            if (left <= 0) return "";
            pollfd p{fromBrowser_, POLLIN, 0};
            // Rounded up, since 0.4 ms left would otherwise become a zero timeout and a busy loop.
            if (poll(&p, 1, static_cast<int>(left * 1000) + 1) <= 0) continue;
            char buf[4096];
            ssize_t n = read(fromBrowser_, buf, sizeof buf);
            if (n <= 0) return "";
            buffer_.append(buf, static_cast<size_t>(n));
        }
    }
    pid_t pid_ = -1;
    int toBrowser_ = -1, fromBrowser_ = -1;
    std::string buffer_;
    bool ready_ = false;
};

struct Picture {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
};

// What the browser shows of the element, from browser.py's binary PPM.
inline bool crop(Browser &b, const std::string &selector, Picture &p)
{
    char path[] = "/tmp/gemlo-crop-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    close(fd);
    std::string answer = b.command("crop " + selector + " " + path);
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> p.width >> p.height >> maxval;
    // Takes the single whitespace byte after maxval. Skipping whitespace in general could swallow
    // first pixels whose values look like blanks.
    in.get();
    bool ok = answer.compare(0, 3, "ok ") == 0 && magic == "P6" && maxval == 255;
    if (ok) {
        p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
        in.read(reinterpret_cast<char *>(p.rgb.data()), static_cast<std::streamsize>(p.rgb.size()));
        ok = in.gcount() == static_cast<std::streamsize>(p.rgb.size());
    }
    unlink(path);
    if (!ok) ADD_FAILURE() << "crop " << selector << ": " << answer;
    return ok;
}

inline double meanDifference(const Picture &a, const Picture &b)
{
    // -1 lies below a real mean, so a test that expects a difference above some limit also fails
    // on pictures of unequal size or without pixels.
    if (a.rgb.size() != b.rgb.size() || a.rgb.empty()) return -1;
    double sum = 0;
    for (size_t i = 0; i < a.rgb.size(); ++i) sum += std::abs(int(a.rgb[i]) - int(b.rgb[i]));
    // The mean is per colour byte: 10, 20, 30 against 13, 20, 24 gives (3 + 0 + 6) / 3 = 3.
    return sum / a.rgb.size();
}

} // namespace browsertest

#endif
