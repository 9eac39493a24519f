/*
 * Gives the benchmarks their clocks, result lines, console capture, process figures and small
 * numeric helpers. The readers of /proc open their file afresh on each call and return a struct or
 * map whose defaults stand when it cannot be opened. CPU times are running totals, so a caller
 * takes a reading before and after the work and subtracts, as machineBusy does. Text for rows and
 * notes is formatted through vfmt, and a finished line is flushed at once.
 */
#include "benchCommon.h"

#include <dirent.h>
#include <math.h>
#include <stdlib.h>
#include <unistd.h>
#include <stdlib.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "NDArray.h"
#include "asynPortClient.h"
#include "epicsStdio.h"

namespace bench {

bool smoke = false;

static double seconds(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

uint64_t monoNs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

double monoSeconds() { return seconds(CLOCK_MONOTONIC); }
double threadCpuSeconds() { return seconds(CLOCK_THREAD_CPUTIME_ID); }
double processCpuSeconds() { return seconds(CLOCK_PROCESS_CPUTIME_ID); }

void row(const std::string &name, const std::string &driver, const std::string &reference,
         const std::string &ratio, const std::string &target, const std::string &met)
{
    printf("@row\t%s\t%s\t%s\t%s\t%s\t%s\n", name.c_str(), driver.c_str(), reference.c_str(),
           ratio.c_str(), target.c_str(), met.c_str());
    // Standard output is block buffered when it is a pipe; flushing here gets the row out even if
    // the process dies later in the run.
    fflush(stdout);
}

void skippedRow(const std::string &name, const std::string &reason)
{
    row(name, "skipped: " + reason, "-", "-", "-", "-");
}

static std::string vfmt(const char *format, va_list args)
{
    char buf[512];
    // Longer text is cut to 511 characters and the terminating zero.
    vsnprintf(buf, sizeof buf, format, args);
    return buf;
}

void note(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vfmt(format, args);
    va_end(args);
    printf("@note\t%s\n", text.c_str());
    fflush(stdout);
}

std::string fmt(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    std::string text = vfmt(format, args);
    va_end(args);
    return text;
}

const char *yesNo(bool met) { return met ? "yes" : "no"; }

ConsoleCounter::ConsoleCounter() { epicsStdoutSetHook(&ConsoleCounter::hook, this); }

// The hook holds a pointer to this object, so it must be cleared before the object goes.
ConsoleCounter::~ConsoleCounter() { epicsStdoutSetHook(nullptr, nullptr); }

void ConsoleCounter::reset()
{
    badFrames_ = 0;
}

void ConsoleCounter::hook(void *arg, const char *text)
{
    ConsoleCounter *self = static_cast<ConsoleCounter *>(arg);
    /* Each message of the stream's thread is printed in one call. */
    if (strstr(text, "Bad frame status"))
        self->badFrames_++;
    // Text is passed on whether or not it was counted, and to stderr, so that stdout keeps only
    // the tab-separated lines.
    fputs(text, stderr);
}

ResidentMemory residentMemory()
{
    ResidentMemory m;
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return m;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        long v;
        // sscanf returns 1 only when the literal label matched too, and the blank in the format
        // takes any run of tabs and spaces: "VmRSS:   5120 kB" gives 5120.
        if (sscanf(line, "VmRSS: %ld kB", &v) == 1)
            m.rssKiB = v;
        else if (sscanf(line, "VmHWM: %ld kB", &v) == 1)
            m.hwmKiB = v;
    }
    fclose(f);
    return m;
}

ResidentByKind residentByKind()
{
    ResidentByKind r;
    FILE *f = fopen("/proc/self/smaps", "r");
    if (!f)
        return r;
    char line[512];
    bool file = false;
    while (fgets(line, sizeof line, f)) {
        unsigned long lo, hi;
        char path[400] = "";
        long kib;
        // A mapping's header line sets the kind for the Rss line that follows it. Two conversions
        // are enough because an anonymous mapping has no path; one is not, since "Anonymous:" also
        // starts with a hex digit. A path such as "[heap]" has no leading slash and counts as
        // anonymous.
        if (sscanf(line, "%lx-%lx %*s %*s %*s %*s %399s", &lo, &hi, path) >= 2)
            file = path[0] == '/';
        else if (sscanf(line, "Rss: %ld kB", &kib) == 1)
            (file ? r.fileKiB : r.anonKiB) += kib;
    }
    fclose(f);
    return r;
}

std::map<int, ThreadTimes> threadTimes()
{
    std::map<int, ThreadTimes> threads;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return threads;
    while (struct dirent *e = readdir(dir)) {
        int tid = atoi(e->d_name);
        // "." and ".." convert to 0 and are skipped here.
        if (tid <= 0)
            continue;
        ThreadTimes t;
        char path[64], name[64] = "";
        snprintf(path, sizeof path, "/proc/self/task/%d/comm", tid);
        // A thread may end between the listing and this open; it then keeps an empty name and zero
        // times.
        if (FILE *f = fopen(path, "r")) {
            if (fgets(name, sizeof name, f))
                name[strcspn(name, "\n")] = 0;
            fclose(f);
        }
        t.name = name;
        snprintf(path, sizeof path, "/proc/self/task/%d/schedstat", tid);
        if (FILE *f = fopen(path, "r")) {
            unsigned long long run = 0, wait = 0, slices = 0;
            // The waiting time is read only to reach the slice count behind it.
            if (fscanf(f, "%llu %llu %llu", &run, &wait, &slices) == 3) {
                t.runNs = run;
                t.slices = slices;
            }
            fclose(f);
        }
        threads[tid] = t;
    }
    closedir(dir);
    return threads;
}

MachineTimes machineTimes()
{
    MachineTimes m;
    FILE *f = fopen("/proc/stat", "r");
    if (!f)
        return m;
    unsigned long long v[8] = {};
    // Only the first eight columns are summed: the guest times after them are already contained in
    // user and nice time.
    if (fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
               &v[4], &v[5], &v[6], &v[7]) == 8) {
        for (unsigned long long x : v)
            m.total += x;
        m.busy = m.total - v[3] - v[4];  /* all but idle and iowait */
    }
    fclose(f);
    return m;
}

double machineBusy(const MachineTimes &from, const MachineTimes &to)
{
    unsigned long long total = to.total - from.total;
    // Two readings within the same clock tick give a total of 0, reported as 0.0 instead of
    // dividing by it.
    return total ? static_cast<double>(to.busy - from.busy) / static_cast<double>(total) : 0.0;
}

double quantile(std::vector<double> values, double p)
{
    if (values.empty())
        return NAN;
    std::sort(values.begin(), values.end());
    // Ranks count from 1: five values at p = 0.5 give ceil(2.5) = 3, index 2. Four values give
    // rank 2, index 1, so an even count yields the lower middle value, not an average.
    size_t rank = static_cast<size_t>(ceil(p * static_cast<double>(values.size())));
    if (rank > 0)
        rank--;
    return values[std::min(rank, values.size() - 1)];
}

double median(const std::vector<double> &values) { return quantile(values, 0.5); }

void consume(const void *p) { asm volatile("" : : "g"(p) : "memory"); }

uint64_t threadsCpuNs(const std::string &prefix)
{
    uint64_t ns = 0;
    // Threads that share the prefix are added together, so "ROI1" would also take in "ROI10". An
    // ended thread is no longer listed and its time leaves the sum. Linux keeps 15 characters of a
    // thread name, so a longer prefix matches nothing.
    for (auto &t : threadTimes())
        if (t.second.name.compare(0, prefix.size(), prefix) == 0) ns += t.second.runNs;
    return ns;
}

double wholePeriodRate(double rate)
{
    // Walks down the whole rates until one divides a million: 700 ends at 625, a period of 1600
    // us. Since 1 always divides, only a rate below 1 gives 0.
    for (long r = static_cast<long>(floor(rate)); r >= 1; r--)
        if (1000000 % r == 0) return static_cast<double>(r);
    return 0;
}

std::string benchDirectory(const char *name)
{
    char exe[4096];
    // readlink adds no terminating zero, hence the explicit length below.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("./x");
    dir = dir.substr(0, dir.find_last_of('/') + 1) + name + ".XXXXXX";
    // mkdtemp overwrites the X's in place, so dir holds the real name afterwards.
    return mkdtemp(&dir[0]) ? dir + "/" : std::string();
}

void fillCameraFrame(NDArray *a, int k)
{
    const size_t X = a->dims[0].size, Y = a->ndims > 1 ? a->dims[1].size : 1;
    epicsUInt16 *p = static_cast<epicsUInt16 *>(a->pData);
    // A xorshift state of zero would stay zero, hence the large offset. The seed depends on k
    // alone, so the same k gives the same frame.
    uint32_t noise = 2463534242u + static_cast<uint32_t>(k);
    for (size_t y = 0; y < Y; ++y)
        for (size_t x = 0; x < X; ++x) {
            noise ^= noise << 13, noise ^= noise >> 17, noise ^= noise << 5;
            // The diagonal ramp wraps at 1024 and moves by 3 per frame; noise adds 0 to 31, so
            // pixels stay at or below 1054.
            p[y * X + x] = static_cast<epicsUInt16>(((x + y + 3 * static_cast<size_t>(k)) & 0x3ff) +
                                                    (noise & 0x1f));
        }
    a->uniqueId = k;
    a->timeStamp = k;
}

int readPortInt(const char *port, const char *drvInfo)
{
    epicsInt32 v = -1;
    asynInt32Client(port, 0, drvInfo).read(&v);
    return v;
}

void writePortInt(const char *port, const char *drvInfo, int value)
{
    asynInt32Client(port, 0, drvInfo).write(value);
}

} // namespace bench
