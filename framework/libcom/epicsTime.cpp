// Wall-clock time stamps counted from the EPICS epoch.
#include "epicsTime.h"

#include <math.h>
#include <stdio.h>
#include <time.h>

extern "C" int epicsTimeGetCurrent(epicsTimeStamp *pDest)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    pDest->secPastEpoch = static_cast<epicsUInt32>(ts.tv_sec - POSIX_TIME_AT_EPICS_EPOCH);
    pDest->nsec = static_cast<epicsUInt32>(ts.tv_nsec);
    return 0;
}

extern "C" double epicsTimeDiffInSeconds(const epicsTimeStamp *pLeft, const epicsTimeStamp *pRight)
{
    // Signed arithmetic: the unsigned fields would wrap when left is earlier than right.
    double sec = static_cast<double>(static_cast<epicsInt64>(pLeft->secPastEpoch) -
                                     static_cast<epicsInt64>(pRight->secPastEpoch));
    // May be negative and then borrows from the seconds: 5 s 0 ns minus 4 s 900000000 ns is 1 -
    // 0.9 = 0.1.
    double nsec = static_cast<double>(static_cast<epicsInt64>(pLeft->nsec) -
                                      static_cast<epicsInt64>(pRight->nsec));
    return sec + nsec * 1e-9;
}

extern "C" void epicsTimeAddSeconds(epicsTimeStamp *pDest, double seconds)
{
    // One signed nanosecond count makes carry and borrow automatic: 10 s 900000000 ns plus 0.2 is
    // 11100000000, split below into 11 s and 100000000 ns.
    epicsInt64 total = static_cast<epicsInt64>(pDest->secPastEpoch) * 1000000000LL + pDest->nsec +
                       static_cast<epicsInt64>(llround(seconds * 1e9));
    // The unsigned fields cannot hold a time before the EPICS epoch, so such a result becomes the
    // epoch itself.
    if (total < 0)
        total = 0;
    pDest->secPastEpoch = static_cast<epicsUInt32>(total / 1000000000LL);
    pDest->nsec = static_cast<epicsUInt32>(total % 1000000000LL);
}

extern "C" int epicsTimeToStrftimeMs(char *buf, unsigned bufLen, const epicsTimeStamp *pTS)
{
    if (!buf || bufLen == 0)
        return 0;
    time_t posix = static_cast<time_t>(pTS->secPastEpoch) + POSIX_TIME_AT_EPICS_EPOCH;
    struct tm local;
    if (!localtime_r(&posix, &local)) {
        buf[0] = '\0';
        return 0;
    }
    // Milliseconds are cut, not rounded: 999999999 ns prints as .999 and never as a four-digit
    // 1000.
    int n = snprintf(buf, bufLen, "%04d/%02d/%02d %02d:%02d:%02d.%03u", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     static_cast<unsigned>(pTS->nsec / 1000000u));
    if (n < 0) {
        buf[0] = '\0';
        return 0;
    }
    // snprintf returns the length it wanted, not what fitted. With bufLen 10 the 23-character
    // stamp is cut to 9 characters plus the terminator, and 9 is returned.
    return static_cast<unsigned>(n) < bufLen ? n : static_cast<int>(bufLen - 1);
}
