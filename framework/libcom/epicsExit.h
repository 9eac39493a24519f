#ifndef INC_epicsExit_H
#define INC_epicsExit_H

typedef void (*epicsExitFunc)(void *arg);

#ifdef __cplusplus
extern "C" {
#endif
/* Registers func(arg) to run at exit; returns 0. */
int epicsAtExit3(epicsExitFunc func, void *arg, const char *name);
#define epicsAtExit(F, A) epicsAtExit3((F), (A), #F)
/* Runs the handlers not yet run, newest first, each once. */
void epicsExitCallAtExits(void);
/* Runs the handlers, flushes standard output and ends the process with status. */
void epicsExit(int status);
#ifdef __cplusplus
}
#endif

#endif
