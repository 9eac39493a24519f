// The shell's view of the database: dbpf, dbgf, dbl and the lookups programs and tests use.
#include <fnmatch.h>
#include <cstdlib>
#include <vector>
#include <string>

#include "dbAccess.h"
#include "dbRecordsPvt.h"
#include "epicsStdio.h"

namespace {

// Prints the record's value, or why there is none; true when a value was printed.
bool printValue(dbRecord *rec, const char *command)
{
    // One read gives both the value and the type label printed in front of it. A record without a
    // value and a failed read are told apart in the message, yet both return false, which dbgf
    // turns into -1.
    dbReading reading;
    dbReadRecordPvt(rec, reading);
    const char *dbf = reading.label.c_str();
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

// "1 2 3", "1,2,3" or "[1, 2, 3]": the elements of an array, written as a put would.
int putArray(dbRecord *rec, const char *value)
{
    // Commas and brackets become blanks, so the three notations share one loop: "[1, 2]" turns
    // into " 1  2 " and yields 1 and 2. The loop parses the complete list before anything is
    // written, so one bad element leaves the record untouched.
    std::string text(value);
    for (char &c : text)
        if (c == ',' || c == '[' || c == ']')
            c = ' ';
    std::vector<double> elements;
    const char *p = text.c_str();
    for (;;) {
        while (*p == ' ' || *p == '\t')
            p++;
        if (!*p)
            break;
        char *end = nullptr;
        double v = strtod(p, &end);
        // strtod stops at the first character it cannot use. Requiring a blank or the end there
        // refuses "1x", and end == p refuses text with no number at its start.
        if (end == p || (*end && *end != ' ' && *end != '\t')) {
            epicsStdoutPrintf("dbpf: %s: \"%s\" is not a list of numbers; nothing written\n",
                              rec->name.c_str(), value);
            return -1;
        }
        elements.push_back(v);
        p = end;
    }
    if (elements.empty()) {
        epicsStdoutPrintf("dbpf: %s: no elements given; nothing written\n", rec->name.c_str());
        return -1;
    }
    char message[512];
    // Called without taking the record lock here, as dbChannelPut also does for arrays; the scalar
    // path in dbpf locks around dbProcessWritePvt itself.
    dbPutStatus status = dbPutArrayPvt(rec, DBF_DOUBLE, elements.data(),
                                       static_cast<long>(elements.size()), message, sizeof message);
    if (status != dbPutOk)
        epicsStdoutPrintf("dbpf: %s: %s\n", rec->name.c_str(), message);
    printValue(rec, "dbpf");
    return status == dbPutOk ? 0 : -1;
}

} // namespace

extern "C" int dbpf(const char *record, const char *value)
{
    dbRecord *rec = usableRecord(record, "dbpf");
    if (!rec)
        return -1;
    if (!rec->output) {
        epicsStdoutPrintf("dbpf: %s: a %s record is an input; only output records take a value\n",
                          record, rec->type->name);
        return -1;
    }
    if (!value) {
        epicsStdoutPrintf("dbpf: %s: no value given\n", record);
        return -1;
    }
    // Arrays branch off before dbParseValuePvt, which handles one scalar value. The checks above
    // for output, usability and a NULL value apply to both paths.
    if (rec->type->kind == dbKind::Array)
        return putArray(rec, value);
    dbRaw raw;
    std::string error;
    if (!dbParseValuePvt(rec, value, raw, error)) {
        epicsStdoutPrintf("dbpf: %s: %s; nothing written\n", record, error.c_str());
        return -1;
    }
    asynStatus status;
    {
        // The lock covers the write alone and is released before the result is printed, so console
        // output does not hold up other users of the record.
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
    // Tested first below, so a NULL pattern never reaches fnmatch or the std::string constructor.
    bool all = !pattern || !*pattern || std::string(pattern) == "*";
    int listed = 0;
    for (dbRecord *rec : dbAllRecordsPvt()) {
        // The pattern is tried as a glob on the record name and as an exact record type, so "ai"
        // lists records of type ai as well as one named ai. A record that fits both ways is listed
        // once.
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
    // Unlike dbpf and dbgf, this prints no reason for a refusal; callers see just -1.
    if (!rec || !rec->usable || !buffer || size == 0)
        return -1;
    dbReading reading;
    dbReadRecordPvt(rec, reading);
    if (reading.state != dbReading::Value)
        return -1;
    // Text longer than size - 1 characters is cut and terminated, and the call still returns 0.
    snprintf(buffer, size, "%s", dbFormatValuePvt(rec, reading.raw, false).c_str());
    return 0;
}

extern "C" int dbRecordUsable(const char *record)
{
    dbRecord *rec = dbFindRecordPvt(record);
    // Separates a missing record (-1) from one that was loaded but is unusable (0).
    return rec ? (rec->usable ? 1 : 0) : -1;
}

// Counts unusable records too.
extern "C" int dbRecordCount(void) { return static_cast<int>(dbAllRecordsPvt().size()); }

