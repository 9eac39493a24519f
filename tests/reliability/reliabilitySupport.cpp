#include "reliabilitySupport.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#if GEMLO_UNDER_SANITIZER
/* From the sanitizer runtime (GCC ships no header for it): bytes allocated and not freed. */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace reltest {

namespace {

/* Calls fn with the name of every entry of dir but "." and "..". */
template <class F>
int forEachEntry(const char *dir, F fn)
{
    DIR *d = opendir(dir);
    if (d == nullptr)
        return -1;
    int n = 0;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        n += fn(e->d_name);
    }
    closedir(d);
    return n;
}

}  // namespace

int threadCount()
{
    return forEachEntry("/proc/self/task", [](const char *) { return 1; });
}

int socketCount()
{
    return forEachEntry("/proc/self/fd", [](const char *name) {
        std::string path = std::string("/proc/self/fd/") + name;
        char target[256];
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0)
            return 0; /* the descriptor of the directory itself, closed meanwhile */
        target[n] = '\0';
        return strncmp(target, "socket:", 7) == 0 ? 1 : 0;
    });
}

long residentKiB()
{
    FILE *f = fopen("/proc/self/status", "r");
    if (f == nullptr)
        return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1)
            break;
    }
    fclose(f);
    return kib;
}

long long memoryBytes()
{
#if GEMLO_UNDER_SANITIZER
    return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
    return static_cast<long long>(residentKiB()) * 1024;
#endif
}

std::string resourceLine()
{
    return "threads=" + std::to_string(threadCount()) + " sockets=" +
           std::to_string(socketCount()) + " memory=" + std::to_string(memoryBytes() / 1024) +
           " KiB";
}

/* ---- GLibLog ---- */

GLibLog &GLibLog::install()
{
    static GLibLog *log = [] {
        GLibLog *l = new GLibLog;
        g_log_set_writer_func(&GLibLog::writer, l, nullptr);
        return l;
    }();
    return *log;
}

GLogWriterOutput GLibLog::writer(GLogLevelFlags level, const GLogField *fields, gsize n,
                                 gpointer data)
{
    GLibLog *self = static_cast<GLibLog *>(data);
    if (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) {
        std::string domain = "?", text;
        for (gsize i = 0; i < n; ++i) {
            if (strcmp(fields[i].key, "GLIB_DOMAIN") == 0 && fields[i].value != nullptr)
                domain = static_cast<const char *>(fields[i].value);
            else if (strcmp(fields[i].key, "MESSAGE") == 0 && fields[i].value != nullptr)
                text = static_cast<const char *>(fields[i].value);
        }
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->problems_.push_back(domain + ": " + text);
    }
    return g_log_writer_default(level, fields, n, nullptr);
}

std::vector<std::string> GLibLog::problems() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return problems_;
}

void GLibLog::clear()
{
    std::lock_guard<std::mutex> guard(mutex_);
    problems_.clear();
}

/* ---- finishesWithin ---- */

bool finishesWithin(double seconds, const std::string &what, const std::function<void()> &fn)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([fn, done] {
        fn();
        done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::duration<double>(seconds)) == std::future_status::ready)
        return true;
    ADD_FAILURE() << what << " did not return within " << seconds << " s";
    /* The stuck call holds the port lock, so nothing after it (not even the exit handlers) could
       end. The simulator dies with the process (its death signal), and the next camera made
       removes the namespace left behind. */
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

}  // namespace reltest
