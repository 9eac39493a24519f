// The process database inside the record layer: field tables, record and device support,
// processing, links, scans, put with completion. Not part of its public interface: the world
// outside goes through dbChannel.h, dbAccess.h and the shell.
#ifndef INC_dbBase_H
#define INC_dbBase_H

#include <stddef.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dbChannel.h"
#include "dbCommon.h"

/* ---- Status codes (the platform's S_db_* values) ---- */
#define S_db_notFound 0x01F90001
#define S_db_badDbrtype 0x01F90003
#define S_db_noMod 0x01F90019
#define S_db_badField 0x01F9001B
#define S_db_badChoice 0x01F9001D
#define S_db_putDisabled 0x01F90025
#define S_db_errArg 0x01F90017
#define S_db_badLink 0x01F9002F
#define S_dev_noDevSup 0x01FB0001

/* ---- Special codes of fields ---- */
#define SPC_NOMOD 1
#define SPC_DBADDR 2
#define SPC_SCAN 3
#define SPC_ALARMACK 5
#define SPC_AS 6
#define SPC_ATTRIBUTE 7
#define SPC_MOD 100
#define SPC_RESET 101
#define SPC_LINCONV 102
#define SPC_CALC 103

/* ---- Menus ---- */
struct dbMenu {
    const char *name;
    int nChoice;
    const char *const *choices;
};
extern const dbMenu menuScan, menuPini, menuPriority, menuAlarmSevr, menuAlarmStat, menuYesNo,
    menuOmsl, menuIvoa, menuFtype, menuConvert, menuSimm, menuPost, menuOoptLongout, menuFanout,
    menuOmslOif, menuSelm, menuSeqSelm, menuCalcoutOopt, menuCalcoutDopt, menuSelSelm,
    menuCompressAlg, menuBufferAlg;
/* Index of choice in menu, or -1. */
int dbMenuIndex(const dbMenu *menu, const char *choice);

enum { menuScanPassive, menuScanEvent, menuScanIoIntr, menuScanFirstPeriodic };
enum { menuOmslsupervisory, menuOmslclosed_loop };
enum { menuIvoaContinue, menuIvoaDontDrive, menuIvoaSetIVOV };

/* ---- Field descriptors: one row per field of a record type ---- */
struct dbFldDes {
    const char *name;
    dbfType type;
    unsigned offset;   /* in the record's structure */
    unsigned size;     /* bytes of the member (strings: capacity with the NUL) */
    bool pp;           /* a put processes a Passive record */
    short special;     /* SPC_* */
    short interest;    /* dbpr level */
    const dbMenu *menu;
    unsigned char asl; /* access security level */
    const char *initial; /* default as text, NULL for none */
};

/* Member access: a row from the structure and member. */
#define DBF_ROW(rt, member) offsetof(rt, member), sizeof(((rt *)0)->member)

/* ---- Addresses ---- */
struct dbAddr {
    dbCommon *precord;
    void *pfield;            /* the field's storage (arrays: the first element) */
    const dbFldDes *pfldDes;
    long no_elements;        /* capacity */
    short field_type;        /* DBF_* of an element */
    short field_size;        /* bytes of one element */
    short special;
    short dbr_field_type;    /* the network type it is served as */
    bool asString;           /* "NAME.FIELD$": a string field served as characters */
};

/* ---- Record support ---- */
struct rset {
    long (*init_record)(dbCommon *prec, int pass);
    long (*process)(dbCommon *prec);
    long (*special)(dbAddr *paddr, int after);
    /* Arrays and long strings: where the elements are and how many there are. */
    long (*cvt_dbaddr)(dbAddr *paddr);
    long (*get_array_info)(dbAddr *paddr, long *no_elements, long *offset);
    long (*put_array_info)(dbAddr *paddr, long nNew);
    long (*get_units)(dbAddr *paddr, char *units);
    long (*get_precision)(const dbAddr *paddr, long *precision);
    /* Enum fields: the text of the current value, the list of states, a state by text. */
    long (*get_enum_str)(const dbAddr *paddr, char *pbuffer);
    long (*get_enum_strs)(const dbAddr *paddr, dbChannelMeta *meta);
    long (*put_enum_str)(const dbAddr *paddr, const char *pbuffer);
    long (*get_graphic_double)(dbAddr *paddr, double *upper, double *lower);
    long (*get_control_double)(dbAddr *paddr, double *upper, double *lower);
    long (*get_alarm_double)(dbAddr *paddr, double *hihi, double *high, double *low, double *lolo);
};

/* ---- Device support ---- */
struct dset {
    const char *name;          /* the DTYP choice */
    long (*report)(int level);
    long (*init)(int after);
    long (*init_record)(dbCommon *prec);
    /* I/O Intr: NULL when the device cannot interrupt (SCAN falls back to Passive). */
    long (*get_ioint_info)(int cmd, dbCommon *prec, void **ppvt);
    /* The type's read or write routine (read_ai, write_bo ...). */
    long (*io)(dbCommon *prec);
    /* ai/ao: the slope conversion changed. */
    long (*special_linconv)(dbCommon *prec, int after);
    /* Link fields this support takes (INP/OUT text kinds): the INST_IO ones (asyn) or not. */
    bool instio;
};

/* ---- Record types ---- */
struct dbRecordType {
    const char *name;
    const dbFldDes *fields;   /* the type's own fields, after the common ones */
    int nFields;
    size_t recSize;
    const struct rset *recSup;
    const dset *const *devices; /* DTYP choices, first the default */
    int nDevices;
    const char *valName;      /* the value field ("VAL"), or NULL */
};
/* Registers a record type (static initialisation of its source file). */
void dbRegisterRecordType(const dbRecordType *type);
/* Adds a device support to a type; the type's table keeps soft support first. */
void dbRegisterDevice(const char *recordType, const dset *device);
const dbRecordType *dbFindRecordType(const char *name);
std::vector<const dbRecordType *> dbRecordTypes();
/* The row of field name (common fields first), or NULL; fills a dbAddr-less lookup. */
const dbFldDes *dbFindField(const dbRecordType *type, const char *name);
/* Every row of the type in dbpr's order (alphabetical), common ones included. */
std::vector<const dbFldDes *> dbAllFields(const dbRecordType *type);
extern const dbFldDes dbCommonFields[];
extern const int dbNCommonFields;

/* ---- The database ---- */

struct dbSubscription {
    dbCommon *prec;
    void *pfield;
    dbAddr addr;
    unsigned mask;
    dbChannelCallback callback;
    void *user;
};

struct lockSet {
    std::recursive_mutex mutex;
};

/* A field's value as a database file gives it: text, or a JSON array's elements. */
struct dbFileValue {
    std::string field;
    std::string text;                  /* as written (an array: its JSON text) */
    std::vector<std::string> elements; /* an array's elements, strings unquoted */
    bool array = false;
    bool quoted = false;
};

/* What the database keeps beside each record. */
struct dbRecordNode {
    dbCommon *prec;
    std::string file;
    int line = 0;
    std::vector<std::string> aliases;
    std::vector<std::pair<std::string, std::string>> info;
    lockSet *lset = nullptr;
    int order = 0;               /* load order */
    bool valGiven = false;       /* VAL was given at load */
    std::vector<dbFileValue> arrayValues; /* array fields of the file, stored after init pass 0 */
    std::vector<dbSubscription *> subs;
    /* Put with completion queued on the record (FIFO). */
    std::vector<processNotify *> restartList;
    processNotify *waitingNotify = nullptr; /* owns the record while it is PACT from elsewhere */
    bool processedByThis = false;
    int ioScanPrio = -1;
    bool onScanList = false;
    std::string problem;         /* why device support could not start it; "" when usable */
    bool processAtInit = false;
    std::atomic<int> ioPending{0}; /* interrupts that came before iocRun */  /* device support asks for one processing at iocInit */
    std::string ioError;         /* the device's whole message of its last failure (AMSG is short) */
    /* Async Soft Channel: the put with completion in flight, and its end for the pass it resumes. */
    std::shared_ptr<struct dbLinkPutOp> asyncPut;
    bool asyncDone = false;
    long asyncStatus = 0;
    struct dbSimPvt *sim = nullptr; /* the type's simulation fields, when it has them */
};

dbCommon *dbFindRecord(const char *name);      /* by name or alias; NULL */
std::vector<dbCommon *> dbAllRecords();         /* in load order */
std::vector<std::pair<std::string, dbCommon *>> dbAllAliases();
bool dbIocInitStarted();
bool dbIocRunning();

/* "NAME[.FIELD[$]]" to an address; 0 or S_db_notFound / S_db_badField. */
long dbNameToAddr(const char *pname, dbAddr *paddr);
/* The address of field name of the record; false when it has none. */
bool dbFieldAddr(dbCommon *prec, const char *field, dbAddr *paddr);

/* ---- Locking ---- */
void dbScanLock(dbCommon *prec);
void dbScanUnlock(dbCommon *prec);
struct dbLocker {
    explicit dbLocker(dbCommon *p) : prec(p) { dbScanLock(p); }
    ~dbLocker() { dbScanUnlock(prec); }
    dbCommon *prec;
};
/* Joins the lock sets of two records (DB links); before iocRun only. */
void dbLockJoin(dbCommon *a, dbCommon *b);

/* ---- Getting and putting ---- */
/* Reads *nRequest elements (in: wanted, out: delivered) of paddr as network type dbrType. */
long dbGet(dbAddr *paddr, short dbrType, void *pbuffer, long *nRequest);
/* Stores nRequest elements; special passes, UDF, the monitor post (§ put rules). Lock held. */
long dbPut(dbAddr *paddr, short dbrType, const void *pbuffer, long nRequest);
/* Stores nRequest elements and nothing else: no special passes, no posts (device support). */
long dbPutRaw(dbAddr *paddr, short dbrType, const void *pbuffer, long nRequest);
/* Sets field of the record from a value of dbrType, as device support does; 0 or failure. */
long dbSetField(dbCommon *prec, const char *field, short dbrType, const void *pbuffer, long n = 1);
/* A client's put: DISP, link fields, processing of pp fields. Takes the lock. */
long dbPutField(dbAddr *paddr, short dbrType, const void *pbuffer, long nRequest);
/* The value as text, a text into the field; reason on failure in why. */
long dbPutString(dbAddr *paddr, const char *text, std::string *why);
/* The loader's put: no special passes, no processing, links parsed only. */
long dbPutStringStatic(dbAddr *paddr, const char *text, std::string *why);
/* The loader's put of an array's elements, each from its text; NORD is their count. */
long dbPutStaticElements(dbAddr *paddr, const std::vector<std::string> &elements, std::string *why);
/* Stores the array values the file gave the record (after its first init pass). */
void dbApplyFileArraysPvt(dbCommon *prec);
std::string dbGetString(dbAddr *paddr);
/* The record's error reporting into one line: last reason of a refused put. */
const char *dbLastPutError();
void dbSetPutError(const std::string &why);

/* ---- Processing ---- */
long dbProcess(dbCommon *prec);
/* FLNK semantics: process a Passive target. */
void dbScanPassive(dbCommon *from, dbCommon *to);
/* Processes through a link (PP links, FLNK): put-notify extension and RPRO rules. */
void dbProcessTarget(dbCommon *src, dbCommon *dst);
void dbScanFwdLink(DBLINK *plink);

/* Alarms */
int recGblSetSevr(dbCommon *prec, epicsEnum16 stat, epicsEnum16 sevr);
int recGblSetSevrMsg(dbCommon *prec, epicsEnum16 stat, epicsEnum16 sevr, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
unsigned short recGblResetAlarms(dbCommon *prec);
void recGblInheritSevr(int msMode, dbCommon *prec, epicsEnum16 stat, epicsEnum16 sevr);
void recGblFwdLink(dbCommon *prec);
void recGblGetTimeStamp(dbCommon *prec);
/* Simulation mode: found at init for the types with SIMM; the device routine's replacement
   while SIMM is not NO (*simulated), with the status the device routine would give. */
void dbSimInitPvt(dbCommon *prec);
long dbSimIo(dbCommon *prec, bool *simulated);
/* Device I/O may take time: the next time stamp of this thread's processing chain reads the
   clock again. */
void dbChainTimeStale();
void recGblCheckLimits(dbCommon *prec, double val, double hihi, double high, double low,
                       double lolo, epicsEnum16 hhsv, epicsEnum16 hsv, epicsEnum16 lsv,
                       epicsEnum16 llsv, double hyst, double *lalm);
void recGblRecordError(long status, dbCommon *prec, const char *msg);
/* Posts the event mask on a field (NULL pfield: every subscription of the record). */
void db_post_events(dbCommon *prec, void *pfield, unsigned mask);
/* Posts the value field with the alarm's bits: the common monitor step of simple types. */
void dbMonitorValue(dbCommon *prec, void *pval, bool changed);
/* Whether |a-b| exceeds the deadband (MDEL < 0: always; NaN transitions always). Inline: every
   numeric record's monitor step asks it twice. */
inline bool dbDeadband(double a, double b, double mdel)
{
    if (mdel < 0)
        return true;
    bool na = a != a, nb = b != b;
    if (na || nb)
        return na != nb;
    double d = a - b;
    if (d != d) // both infinite, same sign
        return false;
    return (d < 0 ? -d : d) > mdel || ((a - a != 0) != (b - b != 0));
}

/* ---- Links ---- */
struct lset {
    const char *name;
    long (*getValue)(DBLINK *plink, short dbrType, void *pbuffer, long *pnRequest);
    long (*putValue)(DBLINK *plink, short dbrType, const void *pbuffer, long nRequest);
    void (*scanForward)(DBLINK *plink);
    long (*getAlarm)(const DBLINK *plink, epicsEnum16 *stat, epicsEnum16 *sevr);
    long (*getTimeStamp)(const DBLINK *plink, epicsTimeStamp *stamp);
    long (*loadScalar)(DBLINK *plink, short dbrType, void *pbuffer);
    long (*loadArray)(DBLINK *plink, short dbrType, void *pbuffer, long *pnRequest);
    long (*getElements)(const DBLINK *plink, long *nelements);
    long (*getPrecision)(const DBLINK *plink, short *precision);
    long (*getUnits)(const DBLINK *plink, char *units, int size);
};
/* Counts the links parsed: record support that keeps which of its links are constants knows
   from it when to look again. Starts at 1. */
extern std::atomic<unsigned long long> dbLinkGeneration;
/* Parses link text into plink (kind = DBF_*LINK); false with a reason. */
bool dbParseLink(const char *text, short kind, DBLINK *plink, std::string *why);
/* Resolves a PV link to a DB link at iocInit; false with the reason (not in this IOC). */
bool dbResolveLink(dbCommon *owner, DBLINK *plink, std::string *why);
/* A link being replaced lets go of what a DB link kept. */
void dbLinkReleasePvt(DBLINK *plink);
/* The record a DB link points at, or NULL. */
dbCommon *dbLinkTarget(const DBLINK *plink);
const dbAddr *dbLinkAddr(const DBLINK *plink);
/* The read-back text of a link field ("src PP NMS"). */
std::string dbLinkText(const DBLINK *plink);

/* A number into a buffer of one of the numeric DBR types a link reads (S_db_badDbrtype for the
   others). */
long dbStoreNumber(short dbrType, double d, void *buf);
long dbGetLink(DBLINK *plink, short dbrType, void *pbuffer, long *nRequest);
long dbPutLink(DBLINK *plink, short dbrType, const void *pbuffer, long nRequest);
long dbLoadLink(DBLINK *plink, short dbrType, void *pbuffer);
long dbLoadLinkArray(DBLINK *plink, short dbrType, void *pbuffer, long *nRequest);
inline bool dbLinkIsConstant(const DBLINK *plink) { return plink->type == CONSTANT; }
inline bool dbLinkIsDefined(const DBLINK *plink)
{
    return !(plink->type == CONSTANT && (!plink->text || !*plink->text));
}
long dbGetTimeStamp(const DBLINK *plink, epicsTimeStamp *stamp);
/* recGblInitConstantLink: a constant link loads the field once; true when it did. */
bool recGblInitConstantLink(DBLINK *plink, short dbrType, void *pbuffer);
/* Reads an input link with the link-failure alarm ("field INPA"): 0 or the failure. */
long dbGetLinkAlarm(dbCommon *prec, DBLINK *plink, const char *fieldName, short dbrType,
                    void *pbuffer);

/* Puts with completion through a link. done(0 or the failure) is called once, from a callback
   thread of the priority, when the put has completed: over a DB or local link when the
   processing it starts has ended (put with completion of the target), over a CA link when the
   server's reply comes, at once when the put processes nothing. The caller keeps the handle
   until done is called or it cancels. Null with *status when the put could not start. */
struct dbLinkPutOp;
typedef std::shared_ptr<dbLinkPutOp> dbLinkPutHandle;
dbLinkPutHandle dbPutLinkCallback(DBLINK *plink, short dbrType, const void *pbuffer, long nRequest,
                                  int priority, std::function<void(long status)> done, long *status);
/* After this returns done is not called. */
void dbPutLinkCancel(const dbLinkPutHandle &handle);
/* The CA link's part: done from libca's thread with the reply (numbers; a string that is not a
   number goes without completion and done at once). 0, or why it could not start. */
long dbCaPutLinkCallback(DBLINK *plink, short dbrType, const void *pbuffer, long nRequest,
                         std::function<void(long status)> done);
bool dbCaIsRemote(const DBLINK *plink);

/* ---- Scanning ---- */
int dbScanPeriodCount();
double dbScanPeriodSeconds(int index); /* index into menuScan's periodic choices */
void scanAdd(dbCommon *prec);
void scanDelete(dbCommon *prec);
void scanOnce(dbCommon *prec);
void scanIoRequest(dbCommon *prec);     /* the record processes on the callback thread of PRIO */
void postEvent(int eventNumber);
int eventNameToNumber(const char *name);
void dbScanInitPvt();                   /* builds the lists, starts the threads */
void dbScanReport(double rate);         /* scanppl */

/* Callbacks on the threads cbLow, cbMedium, cbHigh. */
void callbackRequest(int priority, std::function<void()> fn);
void callbackRequestDelayed(int priority, double seconds, std::function<void()> fn);
/* Processes the record from a callback thread with its lock taken (async completion). */
void callbackRequestProcessCallback(int priority, dbCommon *prec);
void callbackRequestProcessCallbackDelayed(int priority, dbCommon *prec, double seconds);

/* ---- Put with completion ---- */
struct processNotify {
    dbChannel *chan = nullptr;
    dbAddr addr{};
    short dbrType = DBR_DOUBLE;
    std::vector<char> value;
    long count = 1;
    /* Called once, from a callback thread, with 0 or the failure. */
    std::function<void(long status)> done;
    /* State, under the database's notify lock. */
    std::vector<dbCommon *> waitList;
    dbCommon *owner = nullptr;   /* the record that started it */
    long status = 0;
    int state = 0;
    bool cancelled = false;
    bool processed = false;
};
/* Starts it; done is called when every record reached has ended its processing. */
void dbProcessNotify(processNotify *ppn);
/* Removes it from every list; done is not called after this returns. */
void dbNotifyCancel(processNotify *ppn);
/* From recGblFwdLink: prec finished; completes notifies waiting on it. */
void dbNotifyCompletion(dbCommon *prec);
/* From dbProcessTarget: the notify of src extends to dst if dst is idle and unowned. */
void dbNotifyAdd(dbCommon *src, dbCommon *dst);

/* ---- Trace ---- */
bool dbTraceOn();
const char *dbTraceContext();
void dbSetTraceContext(const char *ctx); /* for this thread ("ca:user@host") */

/* ---- Helpers for record support ---- */
inline double dbNaN() { return __builtin_nan(""); }
/* Text copy into a fixed field, always terminated. */
void dbStrCopy(char *dst, size_t size, const char *src);

/* The console message of a record at init ("rec: reason"). */
void dbInitError(dbCommon *prec, const std::string &why);

#endif
