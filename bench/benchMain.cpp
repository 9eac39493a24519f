/* gemloBench BENCHMARK [ARGS] [--smoke]: runs one benchmark and prints its rows (benchCommon.h). */
#include <stdio.h>
#include <string.h>

#include "benchCommon.h"
#include "benchMain.h"
#include "epicsExit.h"

namespace {

// Ties a command-line word to the function that runs it. The function takes no parameters, so a
// benchmark that needs more input reads bench::args.
struct Entry {
    const char *name;
    int (*run)();
};

// Both the lookup in main and the list printed by usage() walk this table, so a benchmark added
// here becomes runnable and listed at once. Names must be unique, as the first match ends the
// process.
const Entry entries[] = {
    {"shift", bench::benchShift},
    {"framecost", bench::benchFrameCost},
    {"throughput-fake", bench::benchThroughputFake},
    {"throughput-gige", bench::benchThroughputGigE},
    {"gige-raw", bench::benchGigERawSide},
    {"gige-driver", bench::benchGigEDriverSide},
    {"latency", bench::benchLatency},
    {"idle", bench::benchIdle},
    {"memory", bench::benchMemory},
    {"ca-read", bench::benchCaRead},
    {"ca-monitor", bench::benchCaMonitor},
    {"ca-waveform", bench::benchCaWaveform},
    {"ca-image", bench::benchCaImage},
    {"plugins", bench::benchPluginsThroughput},
    {"stats", bench::benchStatsCost},
    {"image-plugins", bench::benchImagePluginsCost},
    {"waveform", bench::benchWaveformConversion},
    {"files", bench::benchFiles},
    {"files-stream", bench::benchFilesStream},
    {"codec", bench::benchCodec},
    {"liveview", bench::benchLiveView},
    {"all-at-once", bench::benchAllAtOnce},
    {"common-plugins", bench::benchCommonPlugins},
    {"gige-tuning", bench::benchGigETuning},
    {"gige-tune-side", bench::benchGigETuneSide},
    {"database", bench::benchDatabase},
};

// Returns 2 as the exit status, which keeps a bad command line apart from the 1 that benchmarks
// such as benchLatency return on failure.
int usage()
{
    fprintf(stderr, "usage: gemloBench BENCHMARK [--smoke]\nbenchmarks:");
    for (const Entry &e : entries)
        fprintf(stderr, " %s", e.name);
    fprintf(stderr, "\n");
    return 2;
}

} // namespace

// Filled by main before the benchmark is called, in command-line order.
std::vector<std::string> bench::args;

int main(int argc, char **argv)
{
    const char *name = nullptr;
    for (int i = 1; i < argc; i++) {
        // Tested first, so the flag works in any position and never lands in the name or args:
        // "gige-raw --smoke a 5" gives the name gige-raw and args {a, 5}.
        if (strcmp(argv[i], "--smoke") == 0)
            bench::smoke = true;
        else if (!name)
            name = argv[i];
        else
            bench::args.push_back(argv[i]);
    }
    if (!name)
        return usage();
    // The match is exact and case-sensitive. epicsExit does not return, so the loop goes no
    // further once a benchmark has run, and its result becomes the exit status.
    for (const Entry &e : entries)
        if (strcmp(e.name, name) == 0)
            epicsExit(e.run());  /* the drivers' exit handlers stop their cameras, as in an IOC */
    // Reached only when no entry has the given name.
    return usage();
}
