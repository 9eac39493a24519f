// The records themselves, shared by the sources of the record layer (loading, processing,
// channels, scans). Everything outside the layer goes through dbChannel.h and dbAccess.h.
#ifndef INC_dbRecordsPvt_H
#define INC_dbRecordsPvt_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asynPortClient.h"
#include "dbChannel.h"

/* What a record's value is, and so how it is parsed, shown and converted for the port. */
enum class dbKind { Analog, Long, Binary, Multibit, String, Array };

/* Device support: which client of the port a record uses. */
enum class dbDtyp {
    Int32, Float64, OctetRead, OctetWrite,
    Int8Array, Int16Array, Int32Array, Float32Array, Float64Array
};

/* Element types of a waveform (FTVL). */
enum class dbFtvl { Char, UChar, Short, UShort, Long, ULong, Float, Double };

/* Scan of a record: passive (read when asked), I/O Intr, or one of the periodic scans. */
enum class dbScan { Passive, IoIntr, Periodic };

enum class dbFieldKind {
    Text, Number, Integer, Scan, Pini, Dtyp, Link, Value, StateString, StateValue, Severity, Ftvl,
    Elements
};

struct dbFieldDef {
    const char *name;
    dbFieldKind kind;
    int slot; /* state index for StateString / StateValue */
};

struct dbRecordType {
    const char *name;
    dbKind kind;
    bool output;
    const char *dbfName;   /* how dbgf labels the value */
    unsigned dtypMask;     /* bits (1 << dbDtyp) of the device supports allowed */
    const dbFieldDef *fields;
    size_t nFields;
};

constexpr int dbMaxStates = 16;

/* A converted value, in the form the record's device support passes to the port. */
struct dbRaw {
    epicsInt32 ival = 0;
    double dval = 0.0;
    std::string sval;
};

/* The outcome of reading the value behind a record. */
struct dbReading {
    enum State { Value, NoValue, Failed } state = Failed;
    dbRaw raw;         /* arrays: sval holds the first elements as text */
    std::string error; /* why there is no value, or why the read failed */
    std::string label; /* how dbgf labels the value: "DBF_LONG", "DBF_SHORT[5]" */
};

/* Alarm limits of a numeric record: HIHI/HIGH/LOW/LOLO with their severities. */
struct dbAlarmLimits {
    double hihi = 0, high = 0, low = 0, lolo = 0;
    int hhsv = 0, hsv = 0, lsv = 0, llsv = 0;
};

/* The value of a record in its channel's native type. */
union dbNative {
    epicsFloat64 d;
    epicsInt32 l;
    epicsUInt16 e;
    char s[MAX_STRING_SIZE];
};

struct dbRecord;

struct dbSubscription {
    dbRecord *rec;
    int field;      /* dbServedField index of the channel */
    unsigned mask;
    dbChannelCallback callback;
    void *user;
};

struct dbRecord {
    std::string name;
    const dbRecordType *type = nullptr;
    std::string file;
    int line = 0;

    dbDtyp dtyp = dbDtyp::Int32;
    std::string dtypName;
    bool output = false;       /* writes to its port: the output types, and Out waveforms */
    dbScan scan = dbScan::Passive;
    int scanPeriod = -1;       /* index into the periodic scan table */
    bool ioIntr = false;
    bool pini = false;
    bool hasVal = false;
    std::string valText;       /* VAL as given, checked at load */
    bool hasDrvLimits = false; /* DRVH > DRVL */
    double drvh = 0.0, drvl = 0.0;
    double hopr = 0.0, lopr = 0.0;
    int prec = 0;
    std::string desc, egu, asg;
    dbAlarmLimits limits;
    std::string states[dbMaxStates];
    long long stateValues[dbMaxStates] = {};
    bool sdef = false;         /* a multi-bit record with state strings or values of its own */

    /* Waveforms */
    dbFtvl ftvl = dbFtvl::UChar;
    bool hasFtvl = false;
    long nelm = 1;

    std::string link;
    std::string portName;
    int addr = 0;
    double timeout = 1.0;
    std::string drvInfo;
    std::unique_ptr<asynPortClient> client;
    int reason = -1;
    std::string paramName;

    bool usable = false;
    std::string problem;       /* why it is unusable */

    /* The record lock: processing, the state below, configuration changes at run time and the
       subscription list. Taken inside the port lock only by I/O Intr updates. */
    std::mutex lock;
    bool udf = true;           /* no value yet */
    bool readFailed = false;   /* the last read failed; the value is older */
    dbRaw raw;                 /* the value as the port gave or took it */
    std::string why;           /* why there is no value, or why the last read failed */
    dbNative native{};
    std::vector<char> array;   /* NELM elements of the native type */
    long nord = 0;
    epicsTimeStamp time{};
    epicsUInt16 stat = UDF_ALARM, sevr = INVALID_ALARM;
    /* The alarm of the last write of an output record: kept until the next write. */
    epicsUInt16 writeStat = NO_ALARM, writeSevr = NO_ALARM;
    std::vector<dbSubscription *> subs;
};

/* ---- dbRecords.cpp: the database ---- */

/* The record of that name, or NULL. Records live until the process ends. */
dbRecord *dbFindRecordPvt(const char *name);
/* Every record in load order. */
std::vector<dbRecord *> dbAllRecordsPvt();

/* Reads the port for the record: no state changes. Call with the record lock held. */
void dbReadPortPvt(dbRecord *rec, dbReading &reading);
/* The value as text: quoted for dbgf (quoted = true) or bare. */
std::string dbFormatValuePvt(const dbRecord *rec, const dbRaw &raw, bool quoted);
/* Parses text as a value of the record (states, numbers, limits); false with a reason. */
bool dbParseValuePvt(const dbRecord *rec, const std::string &text, dbRaw &raw, std::string &error);
/* Output limits and the integer form of an analog value, after dbParseValuePvt's parse. */
bool dbFinishValuePvt(const dbRecord *rec, dbRaw &raw, std::string &error);
/* Writes through the port; asynSuccess or the failure with the port's message in error. */
asynStatus dbWritePortPvt(dbRecord *rec, const dbRaw &raw, std::string &error);
/* The port's status as a name ("asynError"). */
const char *dbStatusNamePvt(asynStatus status);

/* Registers the init hook that ends loading, runs PINI and starts the scans (once). */
void dbRegisterInitHookPvt();
bool dbIocInitStartedPvt();

/* ---- dbProcess.cpp: the state of records and their subscribers ---- */

/* Processes a Passive or periodic record: reads the port and posts what changed. Record lock
   held. */
void dbProcessReadPvt(dbRecord *rec);
/* Takes a value the port published (I/O Intr), under the port lock. */
void dbTakeUpdatePvt(dbRecord *rec, const asynParamUpdate &u);
void dbTakeArrayUpdatePvt(dbRecord *rec, const asynArrayUpdate &u);
/* Writes raw to the port and takes the result; record lock held. asynSuccess or the failure
   with its message. */
asynStatus dbProcessWritePvt(dbRecord *rec, const dbRaw &raw, std::string &error);
/* Writes count elements (native type) of a waveform; record lock held. */
asynStatus dbProcessArrayWritePvt(dbRecord *rec, const void *data, long count, std::string &error);
/* Converts count elements of type and writes them to a waveform (dbChannelPut's array case). */
dbPutStatus dbPutArrayPvt(dbRecord *rec, int type, const void *buffer, long count, char *message,
                          size_t messageSize);
/* Calls the subscribers of the record: events is what changed on VAL, fields the served fields
   (bits of 1 << dbServedField) whose own values changed. Record lock held. */
void dbPostPvt(dbRecord *rec, unsigned events, unsigned long long fields);
/* Refreshes the record (a Passive one is read now), then the value as dbgf shows it. */
void dbReadRecordPvt(dbRecord *rec, dbReading &reading);
/* Processes the output records with PINI YES. */
void dbProcessPiniPvt();

/* ---- dbWaveform.cpp: arrays ---- */

const char *dbFtvlNamePvt(dbFtvl f);
/* n elements of the port's type into the record's native storage, and back. */
void dbArrayFromPortPvt(dbRecord *rec, const void *data, long n);
void dbArrayToPortPvt(const dbRecord *rec, const char *native, long n, std::vector<char> &out);
/* Reads the port's array into the record's storage (n elements), or fails with the reason. */
asynStatus dbReadArrayPortPvt(dbRecord *rec, long &n, std::string &error);
asynStatus dbWriteArrayPortPvt(dbRecord *rec, const char *native, long n, std::string &error);
/* The first elements as dbgf shows them ("1 2 3 ..."), and the label ("DBF_USHORT"). */
std::string dbFormatArrayPvt(const dbRecord *rec, long maxElements);
std::string dbArrayLabelPvt(const dbRecord *rec);

/* ---- dbScan.cpp: periodic scans ---- */

/* Index of a periodic SCAN value (".1 second" ... "10 second"), or -1. */
int dbScanPeriodIndexPvt(const std::string &scan);
const char *dbScanPeriodNamePvt(int index);
void dbScanStartPvt();

/* ---- dbChannel.cpp: served fields ---- */

/* The fields served as NAME.FIELD, in the order of their bits in dbPostPvt. */
enum dbServedField {
    dbfVAL, dbfDESC, dbfEGU, dbfPREC, dbfHOPR, dbfLOPR, dbfDRVH, dbfDRVL,
    dbfHIHI, dbfHIGH, dbfLOW, dbfLOLO, dbfHHSV, dbfHSV, dbfLSV, dbfLLSV,
    dbfSEVR, dbfSTAT, dbfNAME, dbfRTYP, dbfSCAN, dbfNELM, dbfNORD, dbfFTVL, dbfASG, dbfPINI,
    dbfDTYP, dbfINP, dbfOUT, dbfZNAM, dbfONAM, dbfUDF, dbfNSERVED
};
constexpr unsigned long long dbFieldBit(dbServedField f) { return 1ull << f; }

/* Channel fields past the named ones: the state strings and values of multi-bit records. */
constexpr int dbfStateString = dbfNSERVED;           /* + state index: ZRST ... FFST */
constexpr int dbfStateValue = dbfNSERVED + dbMaxStates; /* + state index: ZRVL ... FFVL */

/* The current value of a channel field in its native type: a pointer into the record (VAL) or
   into scratch, with its type and element count. Record lock held. */
const void *dbFieldViewPvt(const dbRecord *rec, int field, void *scratch, dbfType *type, long *count);
/* Native type of the record's VAL. */
dbfType dbNativeTypePvt(const dbRecord *rec);
/* Whether the record type has the load field of that name (dbRecords.cpp). */
bool dbTypeHasFieldPvt(const dbRecordType *type, const char *name);

#endif
