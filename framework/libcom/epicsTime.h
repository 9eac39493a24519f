#ifndef INC_epicsTime_H
#define INC_epicsTime_H

#include "epicsTypes.h"

/* Seconds between the POSIX epoch and the EPICS epoch, 1990-01-01 00:00:00 UTC. */
#define POSIX_TIME_AT_EPICS_EPOCH 631152000u

typedef struct epicsTimeStamp {
    epicsUInt32 secPastEpoch;
    epicsUInt32 nsec;
} epicsTimeStamp;

#ifdef __cplusplus
extern "C" {
#endif

/* Wall-clock time; returns 0. */
int epicsTimeGetCurrent(epicsTimeStamp *pDest);
/* left - right, in seconds. */
double epicsTimeDiffInSeconds(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight);
void epicsTimeAddSeconds(epicsTimeStamp *pDest, double seconds);
/* Formats as "YYYY/MM/DD HH:MM:SS.mmm" (local time) into buf; returns the length written. */
int epicsTimeToStrftimeMs(char *buf, unsigned bufLen, const epicsTimeStamp *pTS);

#ifdef __cplusplus
}
#endif

#endif
