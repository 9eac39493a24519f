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

#include "dbFldTypes.h"

typedef struct dbChannel dbChannel;
typedef struct dbSubscription dbSubscription;

#ifdef __cplusplus
extern "C" {
#endif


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
dbrType dbChannelType(const dbChannel *chan);            /* the network type it is served as */
dbfType dbChannelFieldType(const dbChannel *chan);       /* the field's own type */
long dbChannelElements(const dbChannel *chan);           /* capacity: NELM for arrays, else 1 */
/* The record's access security group (its ASG field, "DEFAULT" when empty) and the field's
   security level (0 for VAL, 1 for the configuration fields). */
const char *dbChannelAsg(const dbChannel *chan);
int dbChannelAsl(const dbChannel *chan);
/* 1 when a put may change the field; 0 for what the record computes or keeps fixed (NAME,
   STAT, SEVR, NORD, NELM, ...: the fields its table marks read-only). */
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
   A read gives the value, alarm and time stamp of the record's last processing: it never
   processes the record nor reads a port (a put to PROC, a scan or a link does that). */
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

/* Writes count elements of type (a dbrType; strings as MAX_STRING_SIZE slots) to the channel
   as a client's put (dbPutField): numbers by cast (saturating), a string to a number by parsing
   it, a string to an enum by its state name first, then as an index. A put to PROC, or to a
   field that processes a Passive record, processes the record before this returns; the driver
   is written by that processing. On failure message (when not NULL) gets one line saying why. */
dbPutStatus dbChannelPut(dbChannel *chan, int type, const void *buffer, long count, char *message,
                         size_t messageSize);

/* ---- Subscribing ---- */

/* One update: the events that happened, and the channel's value after them. value points at
   state.count elements of the native type and is valid during the call only: a server copies
   what it needs (the newest value per subscription) and wakes its own thread to send it. */
typedef struct dbChannelUpdate {
    unsigned mask;        /* DBE_* bits of this update, only those the subscription asked for */
    dbrType type;
    const void *value;
    dbChannelState state;
} dbChannelUpdate;

/* Called with the record lock held, and for scalar I/O Intr records with the port lock held
   too, from port threads, plugin threads, scan threads and the thread of a read or a write. It must never block and must not call
   any function of this interface (nor take a lock that a thread calling this interface may
   hold); it must not write to a socket. */
typedef void (*dbChannelCallback)(void *user, const dbChannelUpdate *update);

/* Put with completion: done(user, status) is called once, from a callback thread, when the
   processing the put started has ended (through forward links, processing links, asynchronous
   and busy records), with dbPutOk or the failure. The handle ends with dbChannelPutNotifyEnd,
   which cancels it if it is still pending; after that done is not called. */
typedef struct dbPutNotify dbPutNotify;
typedef void (*dbPutNotifyDone)(void *user, dbPutStatus status, const char *message);
dbPutNotify *dbChannelPutNotify(dbChannel *chan, int type, const void *buffer, long count,
                                dbPutNotifyDone done, void *user);
void dbChannelPutNotifyEnd(dbPutNotify *notify);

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
