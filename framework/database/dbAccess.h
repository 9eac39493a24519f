#ifndef INC_dbAccess_H
#define INC_dbAccess_H

#include <stddef.h>

/* The IOC's record database: the record types and asyn device support that drive a port from the
   shell. Messages go to the console (epicsStdoutPrintf), one line per problem, naming the file and
   line or the record. */

#ifdef __cplusplus
extern "C" {
#endif
/* Reads a database file, expanding $(M) and $(M=default) from macros ("P=13GEM1:,R=cam1:").
   Returns -1 when nothing was loaded (unreadable file, syntax, unknown macro, after iocInit),
   otherwise the number of records whose link did not resolve (0: all usable). */
int dbLoadRecords(const char *file, const char *macros);
/* Writes value to an output record through its port, then prints the value the driver left.
   Returns 0, or -1 when the record, the value or the write was refused. */
int dbpf(const char *record, const char *value);
/* Prints the value behind a record ("DBF_LONG: 10"). Returns 0 when a value was printed. */
int dbgf(const char *record);
/* Lists the records whose name matches the glob pattern, or whose type is pattern; NULL, "" or
   "*" lists all. Returns the number listed. */
int dbl(const char *pattern);

/* For programs and tests: the record's value as dbgf shows it, without type and quotes ("10",
   "0.5", "Basler", "Multiple"). Returns 0, or -1 (no record, unusable, no value, read failed). */
int dbGetValueString(const char *record, char *buffer, size_t size);
/* 1 when the record exists and its link resolved, 0 when it exists but is unusable, -1 when there
   is no such record. */
int dbRecordUsable(const char *record);
/* Number of records loaded. */
int dbRecordCount(void);
#ifdef __cplusplus
}
#endif

#endif
