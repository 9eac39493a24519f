// Names of alarm severities and conditions, as records show them in SEVR and STAT.
#include "alarm.h"

namespace {

const char *const severityNames[ALARM_NSEV] = {"NO_ALARM", "MINOR", "MAJOR", "INVALID"};

const char *const conditionNames[ALARM_NSTATUS] = {
    "NO_ALARM", "READ",  "WRITE",   "HIHI", "HIGH",     "LOLO",    "LOW",  "STATE",
    "COS",      "COMM",  "TIMEOUT", "HWLIMIT", "CALC",  "SCAN",    "LINK", "SOFT",
    "BAD_SUB",  "UDF",   "DISABLE", "SIMM", "READ_ACCESS", "WRITE_ACCESS"};

} // namespace

extern "C" const char *epicsAlarmSeverityString(int severity)
{
    return severity >= 0 && severity < ALARM_NSEV ? severityNames[severity] : "";
}

extern "C" const char *epicsAlarmConditionString(int status)
{
    return status >= 0 && status < ALARM_NSTATUS ? conditionNames[status] : "";
}
