#ifndef INC_dbCommon_H
#define INC_dbCommon_H

/* The fields every record has, first in every record type's structure, and the links between
   records and their devices. Plain data: the field table addresses them by offset. */

#include "alarm.h"
#include "dbFldTypes.h"
#include "epicsTime.h"
#include "epicsTypes.h"

typedef epicsUInt16 epicsEnum16;

/* Link kinds (the platform's link.h numbers). */
#define CONSTANT 0
#define PV_LINK 10
#define DB_LINK 12
#define CA_LINK 14
#define INST_IO 15
#define JSON_LINK 18

/* Link modifiers. */
#define pvlOptPP 0x2
#define pvlOptCA 0x4
#define pvlOptCP 0x8
#define pvlOptCPP 0x10
#define pvlOptMS 0x40   /* severity flag bits: pvlOptMsMode */
#define pvlOptMSI 0x80
#define pvlOptMSS 0x100
#define pvlOptMsMode 0x1c0

typedef enum { pvlOptNMS = 0 } pvlOptNone;

struct lset;
struct dbRecordNode;
struct dbRecordType;
struct dset;
struct rset;
struct processNotify;

typedef struct link {
    char *text;              /* as written (leading and trailing blanks gone); never NULL after load */
    short type;              /* CONSTANT, DB_LINK, INST_IO ... */
    short flags;             /* pvlOpt* */
    short kind;              /* DBF_INLINK, DBF_OUTLINK or DBF_FWDLINK */
    const struct lset *lset; /* what reads, writes and processes through it */
    void *pvt;               /* the link support's own */
} DBLINK;

typedef struct dbCommon {
    char name[61];
    char desc[41];
    char asg[29];
    epicsEnum16 scan;
    epicsEnum16 pini;
    epicsInt16 phas;
    char evnt[40];
    epicsInt16 tse;
    DBLINK tsel;
    epicsEnum16 dtyp;
    epicsInt16 disv;
    epicsInt16 disa;
    DBLINK sdis;
    epicsEnum16 diss;
    epicsEnum16 prio;
    epicsUInt8 disp;
    epicsUInt8 proc;
    epicsEnum16 stat;
    epicsEnum16 sevr;
    char amsg[40];
    epicsEnum16 nsta;
    epicsEnum16 nsev;
    char namsg[40];
    epicsEnum16 ackt;
    epicsEnum16 acks;
    epicsUInt8 udf;
    epicsEnum16 udfs;
    epicsUInt8 pact;
    epicsUInt8 putf;
    epicsUInt8 rpro;
    epicsUInt8 lcnt;
    epicsUInt8 tpro;
    epicsTimeStamp time;
    epicsUInt64 utag;
    DBLINK flnk;

    /* Not fields of the network: the database's own. */
    struct dbRecordNode *node;
    const struct dbRecordType *rdes;
    const struct rset *rset;
    const struct dset *dset;
    void *dpvt;
    struct processNotify *ppn;
    char rtyp[40]; /* the RTYP pseudo-field: the record type's name */
} dbCommon;

#endif
