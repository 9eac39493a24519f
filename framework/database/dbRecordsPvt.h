// The record database shared by the loader (dbRecords.cpp) and the shell commands (dbShell.cpp).
#ifndef INC_dbRecordsPvt_H
#define INC_dbRecordsPvt_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asynPortClient.h"

/* What a record's value is, and so how it is parsed, shown and converted for the port. */
enum class dbKind { Analog, Long, Binary, Multibit, String };

/* Device support: which client of the port a record uses. */
enum class dbDtyp { Int32, Float64, OctetRead, OctetWrite };

enum class dbFieldKind { Text, Number, Integer, Scan, Pini, Dtyp, Link, Value, StateString, StateValue };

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
    dbRaw raw;
    std::string error; /* why there is no value, or why the read failed */
};

struct dbRecord {
    std::string name;
    const dbRecordType *type = nullptr;
    std::string file;
    int line = 0;

    dbDtyp dtyp = dbDtyp::Int32;
    bool ioIntr = false;
    bool pini = false;
    bool hasVal = false;
    std::string valText;       /* VAL as given, checked at load */
    bool hasDrvLimits = false; /* DRVH > DRVL */
    double drvh = 0.0, drvl = 0.0;
    std::string states[dbMaxStates];
    long long stateValues[dbMaxStates] = {};
    bool sdef = false;         /* a multi-bit record with state strings or values of its own */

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

    /* I/O Intr records: the last value the port published, written under the port lock. */
    std::mutex cacheMutex;
    bool cached = false;
    dbRaw cache;
};

/* The record of that name, or NULL. Records live until the process ends. */
dbRecord *dbFindRecordPvt(const char *name);
/* Every record in load order. */
std::vector<dbRecord *> dbAllRecordsPvt();

/* Reads the value behind the record: the cache of an I/O Intr record, else the port. */
void dbReadRecordPvt(dbRecord *rec, dbReading &reading);
/* The value as text: quoted for dbgf (quoted = true) or bare. */
std::string dbFormatValuePvt(const dbRecord *rec, const dbRaw &raw, bool quoted);
/* Parses text as a value of the record (states, numbers, limits); false with a reason. */
bool dbParseValuePvt(const dbRecord *rec, const std::string &text, dbRaw &raw, std::string &error);
/* Writes through the port; asynSuccess or the failure with the port's message in error. */
asynStatus dbWriteRecordPvt(dbRecord *rec, const dbRaw &raw, std::string &error);

/* Registers the init hook that ends loading and runs PINI (once; the registrar and the loader). */
void dbRegisterInitHookPvt();
/* Called once the IOC begins iocInit: loading is refused from then on. */
void dbSetIocInitStartedPvt();
bool dbIocInitStartedPvt();
/* Processes the output records with PINI YES (their VAL, or the value they read back). */
void dbProcessPiniPvt();

#endif
