/*
 * Supplies the function table behind pasynTrace: getters and setters for two masks, and printing
 * that the trace mask switches on or off. Both print entries go through vprintIf, which tests the
 * mask of the user's port, or the global one, and only then lets vprintLine format and write the
 * message. The I/O mask is just stored and returned here.
 */
#include <stdarg.h>
#include <stdio.h>

#include <atomic>
#include <string>

#include "asynDriver.h"
#include "asynPortDriver.h"
#include "epicsStdio.h"
#include "epicsTime.h"

namespace {

// The trace mask and the I/O mask: a user's port keeps its own, a user without a port has the
// global one.
struct TraceMask {
    // Atomic because one thread may print while another sets the mask; relaxed order is enough, as
    // the mask guards no other data.
    std::atomic<int> global;
    int (asynPortDriver::*get)() const;
    void (asynPortDriver::*set)(int);
};

// These values index masks, so the two must keep the same order.
enum { traceMask, traceIOMask };
TraceMask masks[] = {
    {{ASYN_TRACE_ERROR}, &asynPortDriver::getTraceMask, &asynPortDriver::setTraceMask},
    {{ASYN_TRACEIO_NODATA}, &asynPortDriver::getTraceIOMask, &asynPortDriver::setTraceIOMask},
};

// The mask is chosen by a template parameter so that each instance has the plain signature
// traceTable needs.
template <int which>
int getMask(asynUser *pasynUser)
{
    const TraceMask &m = masks[which];
    if (pasynUser && pasynUser->port) return (pasynUser->port->*m.get)();
    return m.global.load(std::memory_order_relaxed);
}

template <int which>
asynStatus setMask(asynUser *pasynUser, int mask)
{
    TraceMask &m = masks[which];
    if (pasynUser && pasynUser->port)
        (pasynUser->port->*m.set)(mask);
    else
        m.global.store(mask, std::memory_order_relaxed);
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
    // The first vsnprintf uses up args, so the second pass for a long message needs this copy.
    va_copy(again, args);
    int n = vsnprintf(text, sizeof(text), format, args);
    int written = 0;
    if (n < 0) {
        written = 0;
    } else if (static_cast<size_t>(n) < sizeof(text)) {
        written = epicsStdoutPrintf("%s %s", stamp, text);
    } else {
        // n leaves out the terminator: 1023 characters still fit in text, while 1024 come here and
        // get a buffer of 1025.
        std::string big(static_cast<size_t>(n) + 1, '\0');
        vsnprintf(&big[0], big.size(), format, again);
        written = epicsStdoutPrintf("%s %s", stamp, big.c_str());
    }
    va_end(again);
    return written;
}

int vprintIf(asynUser *pasynUser, int reason, const char *format, va_list args)
{
    // One bit shared by reason and the mask is enough to print.
    if (!format || !(getMask<traceMask>(pasynUser) & reason)) return 0;
    return vprintLine(format, args);
}

int print(asynUser *pasynUser, int reason, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
int print(asynUser *pasynUser, int reason, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vprintIf(pasynUser, reason, format, args);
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
    va_list args;
    va_start(args, format);
    int n = vprintIf(pasynUser, reason, format, args);
    va_end(args);
    return n;
}

// Filled by position, so the order must follow the members of asynTrace.
asynTrace traceTable = {getMask<traceMask>, setMask<traceMask>, getMask<traceIOMask>,
                        setMask<traceIOMask>, print, printSource};

} // namespace

extern "C" {
asynTrace *pasynTrace = &traceTable;
}
