// Everything printed through the layer's console (epicsStdoutPrintf, trace lines, shell output)
// while it lives, for every test that checks what the IOC says. Header only, as the fuzz
// targets' build takes the support folder's headers too. One capture at a time: the console has
// one hook.
#ifndef INC_ConsoleCapture_H
#define INC_ConsoleCapture_H

#include <stdio.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "epicsStdio.h"

namespace gemlo_test {

class ConsoleCapture {
public:
    /* echo: pass everything on to standard error as well, for a test's own log. */
    explicit ConsoleCapture(bool echo = false) : echo_(echo) { epicsStdoutSetHook(&hook, this); }
    ~ConsoleCapture() { epicsStdoutSetHook(nullptr, nullptr); }
    ConsoleCapture(const ConsoleCapture &) = delete;
    ConsoleCapture &operator=(const ConsoleCapture &) = delete;

    /* Everything captured, as it was printed. */
    std::string text() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        std::string all;
        for (const std::string &p : pieces_) all += p;
        return all;
    }
    /* Each write of the layer as one piece (the console writes each call whole). */
    std::vector<std::string> pieces() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return pieces_;
    }
    /* Complete lines without their '\n', then an unterminated rest if there is one. */
    std::vector<std::string> lines() const
    {
        std::string all = text();
        std::vector<std::string> out;
        size_t pos = 0;
        while (pos < all.size()) {
            size_t nl = all.find('\n', pos);
            if (nl == std::string::npos) {
                out.push_back(all.substr(pos));
                break;
            }
            out.push_back(all.substr(pos, nl - pos));
            pos = nl + 1;
        }
        return out;
    }
    bool contains(const std::string &s) const { return text().find(s) != std::string::npos; }
    /* Non-overlapping occurrences of s. */
    size_t count(const std::string &s) const
    {
        if (s.empty()) return 0;
        std::string all = text();
        size_t n = 0;
        for (size_t pos = all.find(s); pos != std::string::npos; pos = all.find(s, pos + s.size())) ++n;
        return n;
    }
    /* Waits until s has been printed (true) or the timeout passed (false). */
    bool waitFor(const std::string &s, double timeoutSeconds) const
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeoutSeconds);
        while (!contains(s)) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        pieces_.clear();
    }

private:
    static void hook(void *arg, const char *text)
    {
        ConsoleCapture *self = static_cast<ConsoleCapture *>(arg);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->pieces_.push_back(text);
        if (self->echo_) fputs(text, stderr);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> pieces_;
    bool echo_;
};

} // namespace gemlo_test

#endif
