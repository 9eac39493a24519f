// The shell's view of the database: dbpf, dbgf, dbl and the lookups programs and tests use.
#include <fnmatch.h>
#include <string>

#include "dbAccess.h"
#include "dbRecordsPvt.h"
#include "epicsStdio.h"

namespace {

// Prints the record's value, or why there is none; true when a value was printed.
bool printValue(dbRecord *rec, const char *command)
{
    dbReading reading;
    dbReadRecordPvt(rec, reading);
    const char *dbf = rec->type->dbfName;
    switch (reading.state) {
    case dbReading::Value:
        epicsStdoutPrintf("%s: %s\n", dbf, dbFormatValuePvt(rec, reading.raw, true).c_str());
        return true;
    case dbReading::NoValue:
        epicsStdoutPrintf("%s: no value (%s)\n", dbf, reading.error.c_str());
        return false;
    case dbReading::Failed:
        epicsStdoutPrintf("%s: %s: %s\n", command, rec->name.c_str(), reading.error.c_str());
        return false;
    }
    return false;
}

// The usable record of that name, or NULL after a message naming the reason.
dbRecord *usableRecord(const char *name, const char *command)
{
    if (!name || !*name) {
        epicsStdoutPrintf("%s: no record name given\n", command);
        return nullptr;
    }
    dbRecord *rec = dbFindRecordPvt(name);
    if (!rec) {
        epicsStdoutPrintf("%s: no record named \"%s\"\n", command, name);
        return nullptr;
    }
    if (!rec->usable) {
        epicsStdoutPrintf("%s: %s: record is unusable: %s\n", command, name, rec->problem.c_str());
        return nullptr;
    }
    return rec;
}

} // namespace

extern "C" int dbpf(const char *record, const char *value)
{
    dbRecord *rec = usableRecord(record, "dbpf");
    if (!rec)
        return -1;
    if (!rec->type->output) {
        epicsStdoutPrintf("dbpf: %s: a %s record is an input; only output records take a value\n",
                          record, rec->type->name);
        return -1;
    }
    if (!value) {
        epicsStdoutPrintf("dbpf: %s: no value given\n", record);
        return -1;
    }
    dbRaw raw;
    std::string error;
    if (!dbParseValuePvt(rec, value, raw, error)) {
        epicsStdoutPrintf("dbpf: %s: %s; nothing written\n", record, error.c_str());
        return -1;
    }
    asynStatus status;
    {
        std::lock_guard<std::mutex> guard(rec->lock);
        status = dbProcessWritePvt(rec, raw, error);
    }
    if (status != asynSuccess)
        epicsStdoutPrintf("dbpf: %s: write of %s refused: %s\n", record,
                          dbFormatValuePvt(rec, raw, true).c_str(), error.c_str());
    // What the driver left, also after a refusal.
    printValue(rec, "dbpf");
    return status == asynSuccess ? 0 : -1;
}

extern "C" int dbgf(const char *record)
{
    dbRecord *rec = usableRecord(record, "dbgf");
    if (!rec)
        return -1;
    return printValue(rec, "dbgf") ? 0 : -1;
}

extern "C" int dbl(const char *pattern)
{
    bool all = !pattern || !*pattern || std::string(pattern) == "*";
    int listed = 0;
    for (dbRecord *rec : dbAllRecordsPvt()) {
        if (all || fnmatch(pattern, rec->name.c_str(), 0) == 0 || rec->type->name == std::string(pattern)) {
            epicsStdoutPrintf("%s\n", rec->name.c_str());
            listed++;
        }
    }
    return listed;
}

extern "C" int dbGetValueString(const char *record, char *buffer, size_t size)
{
    dbRecord *rec = dbFindRecordPvt(record);
    if (!rec || !rec->usable || !buffer || size == 0)
        return -1;
    dbReading reading;
    dbReadRecordPvt(rec, reading);
    if (reading.state != dbReading::Value)
        return -1;
    snprintf(buffer, size, "%s", dbFormatValuePvt(rec, reading.raw, false).c_str());
    return 0;
}

extern "C" int dbRecordUsable(const char *record)
{
    dbRecord *rec = dbFindRecordPvt(record);
    return rec ? (rec->usable ? 1 : 0) : -1;
}

extern "C" int dbRecordCount(void) { return static_cast<int>(dbAllRecordsPvt().size()); }

