#ifndef INC_dbAccess_H
#define INC_dbAccess_H

#include <stddef.h>

/* The IOC's process database as the shell and programs use it. Messages go to the console
   (epicsStdoutPrintf). */

#ifdef __cplusplus
extern "C" {
#endif
/* Reads a database file, expanding $(M) and $(M=default) from macros ("P=13GEM1:,R=cam1:").
   Records are created as they are read. Returns 0, -1 when the file or any of its records had an
   error (each reported with its file, line and reason), -2 after iocInit. */
int dbLoadRecords(const char *file, const char *macros);
/* A client's put of the text value to NAME[.FIELD] (processing a Passive record when the field
   processes), then the field as dbgf shows it. Returns 0, or -1 when the put or the write that
   processing made was refused. */
int dbpf(const char *name, const char *value);
/* Prints NAME[.FIELD] ("DBF_LONG: 10", "DBF_ENUM: \"Done\""). Returns 0, -1 when not found. */
int dbgf(const char *name);
/* Lists the records whose name matches the glob pattern, or whose type is pattern; NULL, "" or
   "*" lists all. Returns the number listed. */
int dbl(const char *pattern);
int dbgrep(const char *pattern);
int dbla(const char *pattern);
int dbnr(int verbose);
/* The fields of a record up to an interest level (0..4), alphabetical, in 20-column cells. */
int dbpr(const char *name, int level);
/* The Channel Access links of one record (or all: NULL, "", "*"); level 1 lists the
   unconnected ones, 2 every one. */
void dbcar(const char *recordName, int level);
/* Processes the record once, then dbpr level 3. */
int dbtr(const char *name);
int dbtgf(const char *name);
int dbtpf(const char *name, const char *value);
int dbior(const char *driver, int level);
int scanppl(double rate);
int scanpel(const char *pattern);
int epicsThreadShowAll(int level);

/* For programs and tests: the field's value as dbgf shows it, without type and quotes ("10",
   "0.5", "Basler", "Multiple"). Returns 0, or -1 (no such record or field, or unusable). */
int dbGetValueString(const char *name, char *buffer, size_t size);
/* 1 when the record exists and its device support started, 0 when it exists but its device
   support could not start (its link did not resolve), -1 when there is no such record. */
int dbRecordUsable(const char *record);
/* Number of records loaded. */
int dbRecordCount(void);
/* Waits until the callback threads have run every request queued before the call (I/O Intr
   processing, async completions), and then the scanOnce queue: for tests and programs. */
void dbCallbackFlush(void);
#ifdef __cplusplus
}
#endif

#endif
