#ifndef INC_epicsStdio_H
#define INC_epicsStdio_H

#include <stdarg.h>
#include <stdio.h>

/* Receives each piece of console output instead of standard output (tests, log capture). */
typedef void (*epicsStdoutHook)(void *arg, const char *text);

#ifdef __cplusplus
extern "C" {
#endif
/* Prints to the IOC's standard output (or the hook) and flushes, so logs and pipes see it at once.
   Safe from any thread; pieces from different threads never interleave within one call. */
int epicsStdoutPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
int epicsStdoutVPrintf(const char *format, va_list args);
/* Writes text as it stands. */
int epicsStdoutPuts(const char *text);
/* Installs a hook (NULL restores standard output). */
void epicsStdoutSetHook(epicsStdoutHook hook, void *arg);
#ifdef __cplusplus
}
#endif

#endif
