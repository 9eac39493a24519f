#ifndef INC_alarm_H
#define INC_alarm_H

/* Alarm severities and conditions of records, with the values Channel Access carries. */

#define NO_ALARM 0

/* Severities */
#define MINOR_ALARM   1
#define MAJOR_ALARM   2
#define INVALID_ALARM 3
#define ALARM_NSEV    4

/* Conditions (the record's STAT) */
#define READ_ALARM         1
#define WRITE_ALARM        2
#define HIHI_ALARM         3
#define HIGH_ALARM         4
#define LOLO_ALARM         5
#define LOW_ALARM          6
#define STATE_ALARM        7
#define COS_ALARM          8
#define COMM_ALARM         9
#define TIMEOUT_ALARM      10
#define HW_LIMIT_ALARM     11
#define CALC_ALARM         12
#define SCAN_ALARM         13
#define LINK_ALARM         14
#define SOFT_ALARM         15
#define BAD_SUB_ALARM      16
#define UDF_ALARM          17
#define DISABLE_ALARM      18
#define SIMM_ALARM         19
#define READ_ACCESS_ALARM  20
#define WRITE_ACCESS_ALARM 21
#define ALARM_NSTATUS      22

#ifdef __cplusplus
extern "C" {
#endif
/* "NO_ALARM", "MINOR", "MAJOR", "INVALID"; "" out of range. */
const char *epicsAlarmSeverityString(int severity);
/* "NO_ALARM", "READ", "WRITE", "HIHI", ... "WRITE_ACCESS"; "" out of range. */
const char *epicsAlarmConditionString(int status);
#ifdef __cplusplus
}
#endif

#endif
