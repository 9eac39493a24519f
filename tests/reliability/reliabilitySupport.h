/* What the reliability tests share: the process's own resources (threads, sockets, memory) read
 * from /proc, a record of what GLib logged, and a bound on calls that must not hang.
 */
#ifndef INC_reliabilitySupport_H
#define INC_reliabilitySupport_H

#include <stddef.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>

/* Sanitizer builds run the same tests; a few loops are shortened there (said where). */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define GEMLO_UNDER_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define GEMLO_UNDER_SANITIZER 1
#endif
#endif
#ifndef GEMLO_UNDER_SANITIZER
#define GEMLO_UNDER_SANITIZER 0
#endif

namespace reltest {

/* Entries of /proc/self/task. */
int threadCount();
/* Descriptors of /proc/self/fd that are sockets. */
int socketCount();
/* VmRSS of /proc/self/status in KiB. */
long residentKiB();
/* Bytes the heap holds for the program: the sanitizer allocator's live bytes in a sanitizer
   build (its quarantine and shadow make the resident size grow without a leak), VmRSS
   otherwise. */
long long memoryBytes();
/* "threads=.. sockets=.. memory=.." for messages. */
std::string resourceLine();

/* Everything GLib logs (g_warning, g_critical, g_message, ...) from every thread, from the
   moment install() is called; GLib's default writer still prints it. GLib takes one writer per
   process, so install once, before anything logs. */
class GLibLog {
public:
    static GLibLog &install();
    /* Messages at WARNING level or worse (CRITICAL, ERROR), as "domain: text". */
    std::vector<std::string> problems() const;
    void clear();

private:
    GLibLog() = default;
    static GLogWriterOutput writer(GLogLevelFlags level, const GLogField *fields, gsize n,
                                   gpointer data);
    mutable std::mutex mutex_;
    std::vector<std::string> problems_;
};

/* Runs fn on a worker thread and waits up to seconds for it. true when it returned; on a hang
   the test fails and the process ends (a stuck call cannot be taken back). */
bool finishesWithin(double seconds, const std::string &what, const std::function<void()> &fn);

}  // namespace reltest

#endif
