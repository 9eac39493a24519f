#ifndef INC_epicsString_H
#define INC_epicsString_H

#ifdef __cplusplus
extern "C" {
#endif
/* A heap copy of s (freed with free()); aborts with a message when memory is exhausted. */
char *epicsStrDup(const char *s);
#ifdef __cplusplus
}
#endif

#endif
