/* What every benchmark of gemloBench shares: clocks, result rows, console capture, process
 * memory, percentiles.
 *
 * Each benchmark runs in a process of its own (bench/run starts one per benchmark), so global
 * state such as the "IOC running" flag, exit handlers and the stdout hook starts fresh.
 * Results go to standard output as tab-separated lines that bench/run turns into one table:
 *   @row  <name> <driver figure> <reference figure> <ratio> <target> <met>
 *   @note <text>
 * Everything else (the driver's console, Aravis) goes to standard error.
 */
#ifndef INC_benchCommon_H
#define INC_benchCommon_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

class NDArray;

namespace bench {

/* Short runs that only show the benchmarks still work (bench/run --smoke). */
extern bool smoke;

uint64_t monoNs();
double monoSeconds();
double threadCpuSeconds();
double processCpuSeconds();

/* One row of the table. Figures are already formatted; met is "yes", "no" or "-". */
void row(const std::string &name, const std::string &driver, const std::string &reference,
         const std::string &ratio, const std::string &target, const std::string &met);
/* A row whose benchmark could not run here. */
void skippedRow(const std::string &name, const std::string &reason);
void note(const char *format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char *format, ...) __attribute__((format(printf, 1, 2)));
const char *yesNo(bool met);

/* Counts the driver's console lines while it lives and passes all console text on to standard
   error. Only one may live at a time. */
class ConsoleCounter {
public:
    ConsoleCounter();
    ~ConsoleCounter();
    ConsoleCounter(const ConsoleCounter &) = delete;
    ConsoleCounter &operator=(const ConsoleCounter &) = delete;

    /* "Bad frame status" lines (throttled: the driver's GEMLO_FAILURES counts them all) */
    long badFrames() const { return badFrames_.load(); }
    void reset();

private:
    static void hook(void *arg, const char *text);
    std::atomic<long> badFrames_{0};
};

/* VmRSS and VmHWM of this process, in KiB (-1 when /proc cannot be read). */
struct ResidentMemory {
    long rssKiB = -1;
    long hwmKiB = -1;
};
ResidentMemory residentMemory();
/* Resident memory of this process by kind of mapping, in KiB (/proc/self/smaps): anonymous
   (heap, stacks, malloc's mappings) and file-backed (code and data of libraries). */
struct ResidentByKind {
    long anonKiB = 0;
    long fileKiB = 0;
};
ResidentByKind residentByKind();

/* CPU time and time slices of each thread of this process, by thread id (/proc schedstat). */
struct ThreadTimes {
    std::string name;
    uint64_t runNs = 0;
    uint64_t slices = 0;
};
std::map<int, ThreadTimes> threadTimes();

/* A new directory beside the benchmark's executable, "<name>.XXXXXX/" (with the slash), on the
   build's own disk; "" when none could be made. */
std::string benchDirectory(const char *name);

/* CPU time of the threads of this process whose name starts with prefix, in ns. */
uint64_t threadsCpuNs(const std::string &prefix);

/* The highest rate at or below `rate` whose period is a whole number of microseconds: the
   simulators keep the period in whole microseconds, so another rate reads back otherwise and
   the driver refuses it. 0 when there is none. */
double wholePeriodRate(double rate);

/* Busy and total CPU time of the whole machine so far, in clock ticks (/proc/stat). */
struct MachineTimes {
    unsigned long long busy = 0, total = 0;
};
MachineTimes machineTimes();
/* Share of all cores busy between two readings, 0..1. */
double machineBusy(const MachineTimes &from, const MachineTimes &to);

/* The p-quantile (0..1) of values by nearest rank; sorts a copy. NAN when empty. */
double quantile(std::vector<double> values, double p);
double median(const std::vector<double> &values);

/* Keeps the optimiser from dropping work whose result is otherwise unused. */
void consume(const void *p);

/* A camera-like UInt16 frame k: a smooth scene, a little noise, different in every frame;
   its unique id and time stamp are k. */
void fillCameraFrame(NDArray *a, int k);

/* A port's Int32 parameter by drvInfo (-1 when it cannot be read), and a write of one. */
int readPortInt(const char *port, const char *drvInfo);
void writePortInt(const char *port, const char *drvInfo, int value);

} // namespace bench

#endif
