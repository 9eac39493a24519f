#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <string>

#include "asynDriver.h"
#include "asynPortDriver.h"
#include "epicsStdio.h"
#include "epicsTime.h"

namespace {

// Masks of users that are not connected to a port.
std::atomic<int> globalTraceMask{ASYN_TRACE_ERROR};
std::atomic<int> globalTraceIOMask{ASYN_TRACEIO_NODATA};

int getTraceMask(asynUser *pasynUser)
{
    if (pasynUser && pasynUser->port) return pasynUser->port->getTraceMask();
    return globalTraceMask.load(std::memory_order_relaxed);
}

asynStatus setTraceMask(asynUser *pasynUser, int mask)
{
    if (pasynUser && pasynUser->port)
        pasynUser->port->setTraceMask(mask);
    else
        globalTraceMask.store(mask, std::memory_order_relaxed);
    return asynSuccess;
}

int getTraceIOMask(asynUser *pasynUser)
{
    if (pasynUser && pasynUser->port) return pasynUser->port->getTraceIOMask();
    return globalTraceIOMask.load(std::memory_order_relaxed);
}

asynStatus setTraceIOMask(asynUser *pasynUser, int mask)
{
    if (pasynUser && pasynUser->port)
        pasynUser->port->setTraceIOMask(mask);
    else
        globalTraceIOMask.store(mask, std::memory_order_relaxed);
    return asynSuccess;
}

/* One console line: the time, then the message (which brings its own newline), written in a
   single epicsStdoutPrintf so lines of different threads never mix. */
int vprintLine(const char *format, va_list args)
{
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    char stamp[64];
    stamp[0] = '\0';
    epicsTimeToStrftimeMs(stamp, sizeof(stamp), &now);

    char text[1024];
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(text, sizeof(text), format, args);
    int written = 0;
    if (n < 0) {
        written = 0;
    } else if (static_cast<size_t>(n) < sizeof(text)) {
        written = epicsStdoutPrintf("%s %s", stamp, text);
    } else {
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&big[0], big.size(), format, again);
        written = epicsStdoutPrintf("%s %s", stamp, big.c_str());
    }
    va_end(again);
    return written;
}

int print(asynUser *pasynUser, int reason, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int print(asynUser *pasynUser, int reason, const char *format, ...)
{
    if (!format || !(getTraceMask(pasynUser) & reason)) return 0;
    va_list args;
    va_start(args, format);
    int n = vprintLine(format, args);
    va_end(args);
    return n;
}

int printSource(asynUser *pasynUser, int reason, const char *fileName, int line,
                const char *format, ...) __attribute__((format(printf, 5, 6)));
int printSource(asynUser *pasynUser, int reason, const char *fileName, int line,
                const char *format, ...)
{
    (void)fileName;
    (void)line;
    if (!format || !(getTraceMask(pasynUser) & reason)) return 0;
    va_list args;
    va_start(args, format);
    int n = vprintLine(format, args);
    va_end(args);
    return n;
}

asynTrace traceTable = {getTraceMask, setTraceMask, getTraceIOMask, setTraceIOMask, print,
                        printSource};

} // namespace

extern "C" {
asynTrace *pasynTrace = &traceTable;
}
