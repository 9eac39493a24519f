#ifndef INC_dbChannel_H
#define INC_dbChannel_H

/* The record layer as a network server (or a plugin) sees it: channels on records and their
   fields, read with time stamp, alarm and display data, written as dbpf writes, and subscribed to.

   A channel is "NAME" (the record's VAL) or "NAME.FIELD". Values are passed in the channel's
   native type, one of the seven Channel Access value types below; strings are fixed slots of
   MAX_STRING_SIZE bytes, NUL-terminated. Records live until the process ends; a channel is a
   small handle of the caller's, freed with dbChannelDelete.

   Locking: every record has a lock of its own, held while the record is processed (read from its
   port, written, updated by a port callback or a periodic scan) and while its subscribers are
   called. The port lock is taken inside the record lock for reads and writes, and outside it for
   scalar I/O Intr callbacks (callParamCallbacks runs with the port lock held; array callbacks
   run under the port's array-listener lock instead); no record takes both orders. The functions here may block for as long as a port read or write takes, so call them
   from the server's own threads, never from a subscription callback. */

#include <stddef.h>

#include "alarm.h"
#include "epicsTime.h"
#include "epicsTypes.h"

/* Sizes of the Channel Access value types (the same values as db_access.h). */
#ifndef MAX_STRING_SIZE
#define MAX_STRING_SIZE 40
#endif
#ifndef MAX_UNITS_SIZE
#define MAX_UNITS_SIZE 8
#endif
#ifndef MAX_ENUM_STRING_SIZE
#define MAX_ENUM_STRING_SIZE 26
#endif
#ifndef MAX_ENUM_STATES
#define MAX_ENUM_STATES 16
#endif

/* Event bits of a subscription (the values of caeventmask.h). */
#ifndef DBE_VALUE
#define DBE_VALUE    1  /* the value changed */
#define DBE_LOG      2  /* the value changed, for archivers */
#define DBE_ALARM    4  /* alarm status or severity changed */
#define DBE_PROPERTY 8  /* units, limits, precision or state strings changed */
#endif

/* A channel's native type. The numbers are those of the plain Channel Access types (DBR_STRING 0
   ... DBR_DOUBLE 6), so a server uses them as they stand; element types in brackets. */
typedef enum {
    DBF_STRING = 0, /* char[MAX_STRING_SIZE] */
    DBF_SHORT = 1,  /* epicsInt16 */
    DBF_FLOAT = 2,  /* epicsFloat32 */
    DBF_ENUM = 3,   /* epicsUInt16, a state index */
    DBF_CHAR = 4,   /* epicsUInt8 */
    DBF_LONG = 5,   /* epicsInt32 */
    DBF_DOUBLE = 6  /* epicsFloat64 */
} dbfType;
#define DBF_NTYPES 7

typedef struct dbChannel dbChannel;
typedef struct dbSubscription dbSubscription;

#ifdef __cplusplus
extern "C" {
#endif

/* Size of one element of the type; 0 for a number that is not a dbfType. */
size_t dbfTypeSize(int type);
/* "DBF_STRING" ... "DBF_DOUBLE"; "DBF_unknown" out of range. */
const char *dbfTypeName(int type);

/* ---- Finding and listing ---- */

/* The channel of "NAME" or "NAME.FIELD" (VAL when no field is named), or NULL when there is no
   such record or the record type has no such field. A record whose link did not resolve is still
   found: it reads as UDF/INVALID and refuses writes. */
dbChannel *dbChannelCreate(const char *name);
void dbChannelDelete(dbChannel *chan);

/* Calls fn for every record in load order; returns the number of records. fn must not load
   records. */
typedef void (*dbRecordFunc)(void *user, const char *recordName, const char *recordType);
long dbForEachRecord(dbRecordFunc fn, void *user);

/* ---- What a channel is ---- */

const char *dbChannelName(const dbChannel *chan);        /* "NAME.FIELD" as it was found */
const char *dbChannelRecordName(const dbChannel *chan);  /* "NAME" */
const char *dbChannelFieldName(const dbChannel *chan);   /* "VAL", "EGU", ... */
const char *dbChannelRecordType(const dbChannel *chan);  /* "ai", "waveform", ... */
dbfType dbChannelType(const dbChannel *chan);            /* native type */
long dbChannelElements(const dbChannel *chan);           /* capacity: NELM for arrays, else 1 */
/* The record's access security group (its ASG field, "DEFAULT" when empty) and the field's
   security level (0 for VAL, 1 for the configuration fields). */
const char *dbChannelAsg(const dbChannel *chan);
int dbChannelAsl(const dbChannel *chan);
/* 1 when a put may change the field: the VAL of output records and the fields a user configures
   (DESC, EGU, PREC, HOPR, LOPR, DRVH, DRVL, alarm limits). 0 for inputs' VAL and for what the
   record computes (NAME, RTYP, STAT, SEVR, NORD, NELM, SCAN, ...); a server may grant no write
   access to those. */
int dbChannelWritable(const dbChannel *chan);

/* ---- Reading ---- */

/* What comes with the elements of a read or an update. */
typedef struct dbChannelState {
    epicsTimeStamp time;  /* when the record was last processed */
    epicsUInt16 status;   /* alarm condition (alarm.h) */
    epicsUInt16 severity; /* alarm severity */
    long count;           /* elements the field holds now: NORD of an array, else 1 */
} dbChannelState;

/* Reads the channel into buffer (at most capacity elements of the native type) and its state.
   The elements beyond state->count up to capacity are zeroed, so a caller that wants a fixed
   count gets the array zero-padded. Returns the number of elements copied (min(count, capacity)),
   or -1 for a NULL channel or state.
   Reading processes a Passive record: its port is read now (under the port lock), and changes
   are posted to its subscribers; an output waveform holds what was last written. An I/O Intr record gives what its port last
   published, a periodically scanned one what its last scan read. A read the port refused keeps
   the previous value and sets READ/INVALID; a parameter that has no value yet reads as zero with
   UDF/INVALID; a port that says it is disconnected gives COMM/INVALID; a good read clears them. */
long dbChannelGet(dbChannel *chan, void *buffer, long capacity, dbChannelState *state);

/* Display and control data of the channel, as the GR and CTRL types carry it. What a record does
   not have is 0 or empty; alarm limits without a severity are NaN. */
typedef struct dbChannelMeta {
    char units[MAX_UNITS_SIZE]; /* EGU, cut to 7 characters */
    epicsInt16 precision;       /* PREC */
    double upperDisp, lowerDisp; /* HOPR, LOPR */
    double upperAlarm, upperWarning, lowerWarning, lowerAlarm; /* HIHI, HIGH, LOW, LOLO */
    double upperCtrl, lowerCtrl; /* DRVH, DRVL of outputs; HOPR, LOPR of inputs */
    epicsInt16 numStates;        /* enum channels: the states defined (<= MAX_ENUM_STATES) */
    char states[MAX_ENUM_STATES][MAX_ENUM_STRING_SIZE];
} dbChannelMeta;

/* Fills meta; returns 0, or -1 for NULL arguments. Does not read the port. */
long dbChannelGetMeta(dbChannel *chan, dbChannelMeta *meta);

/* The text of state index of an enum channel, as the platform shows it ("" for a state without
   a string, "Illegal Value" past the states of a bi/bo/mbbi/mbbo); NULL for channels that are not
   enums. Covers every state, also past MAX_ENUM_STATES (STAT has 22). State strings do not change
   at run time, so this takes no lock and may be called anywhere, also from a callback. */
const char *dbChannelEnumString(const dbChannel *chan, unsigned index);

/* ---- Writing ---- */

typedef enum {
    dbPutOk = 0,
    dbPutReadOnly,  /* the field takes no puts (dbChannelWritable is 0) */
    dbPutBadValue,  /* the value does not convert (no such state, not a number, out of range) */
    dbPutRefused,   /* the record is unusable, or its driver refused the write */
    dbPutBadArgs    /* NULL channel or buffer, unknown type, count < 1 */
} dbPutStatus;

/* Writes count elements of type (a dbfType; strings as MAX_STRING_SIZE slots) to the channel,
   converted as the platform converts: numbers by cast (saturating), a string to a number by
   parsing it (empty is 0), a string to an enum by its state name first, then as an index
   below the number of states, a number to an enum as its index, a number to a string as text.
   A scalar takes the first element; an array takes count elements (at most NELM) and its
   length becomes count. The VAL of an output record goes to the driver under the port lock, as
   dbpf does, after the output limits DRVH/DRVL; its new value is what the driver left. A refused
   write sets WRITE/INVALID, and a good one clears it. Subscribers see the change before this
   returns. On failure message (when not NULL) gets one line saying why, with the driver's own
   message when it gave one. */
dbPutStatus dbChannelPut(dbChannel *chan, int type, const void *buffer, long count, char *message,
                         size_t messageSize);

/* ---- Subscribing ---- */

/* One update: the events that happened, and the channel's value after them. value points at
   state.count elements of the native type and is valid during the call only: a server copies
   what it needs (the newest value per subscription) and wakes its own thread to send it. */
typedef struct dbChannelUpdate {
    unsigned mask;        /* DBE_* bits of this update, only those the subscription asked for */
    dbfType type;
    const void *value;
    dbChannelState state;
} dbChannelUpdate;

/* Called with the record lock held, and for scalar I/O Intr records with the port lock held
   too, from port threads, plugin threads, scan threads and the thread of a read or a write. It must never block and must not call
   any function of this interface (nor take a lock that a thread calling this interface may
   hold); it must not write to a socket. */
typedef void (*dbChannelCallback)(void *user, const dbChannelUpdate *update);

/* Subscribes to the events of mask (DBE_*) of the channel; NULL for bad arguments. Updates are
   passed in the order the record changed. The first update is not sent on subscribing: to give a
   client one at once, read the channel with dbChannelGet after this returns. A change between the
   two is then both read and posted, so the client may see a value twice but never misses one. */
dbSubscription *dbChannelSubscribe(dbChannel *chan, unsigned mask, dbChannelCallback callback,
                                   void *user);
/* Ends a subscription. When this returns the callback is not running and will not be called
   again; so do not call it from the callback, nor while holding a lock the callback takes. */
void dbChannelUnsubscribe(dbSubscription *sub);

#ifdef __cplusplus
}
#endif

#endif
