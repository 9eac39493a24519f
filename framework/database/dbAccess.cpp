// The shell's database commands: dbpf, dbgf, dbl, dbpr, dbtr, dbnr, dbgrep, dbla, dbior,
// dbtgf, dbtpf, scanppl, scanpel, and the lookups programs and tests use.
#include <dirent.h>
#include <fnmatch.h>

#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dbAccess.h"
#include "dbBase.h"
#include "epicsStdio.h"

std::vector<const dset *> dbTypeDevices(const dbRecordType *type);
void dbScanEventReport();
int dbLockSetCount();

namespace {

// The elements of a field as dbgf shows them: numbers, enum texts quoted, strings quoted.
std::string formatField(dbAddr *a, long maxElements, std::string &label)
{
    // The caller must hold the record's lock, as the value is read straight from the record. nord
    // starts as the declared size, and get_array_info may replace it with the number of elements
    // in use.
    long nord = a->no_elements, off = 0;
    if (a->special == SPC_DBADDR && a->precord->rset->get_array_info)
        a->precord->rset->get_array_info(a, &nord, &off);
    label = dbfTypeName(a->field_type);
    if (a->asString)
        label = "DBF_CHAR";
    // A char array addressed as a string takes the single-value path below, not the list.
    bool array = a->no_elements > 1 && !a->asString;
    if (array && (a->field_type == DBF_CHAR || a->field_type == DBF_UCHAR) &&
        strcmp(a->precord->rdes->name, "waveform") != 0 && strcmp(a->precord->rdes->name, "aai") != 0 &&
        strcmp(a->precord->rdes->name, "aao") != 0) {
        // Long strings show as their text.
        const char *c = static_cast<const char *>(a->pfield);
        // strnlen stops at the end of the array when the text fills it without a NUL. maxElements
        // does not limit such text.
        return "\"" + std::string(c, strnlen(c, static_cast<size_t>(a->no_elements))) + "\"";
    }
    if (!array) {
        std::string v = dbGetString(a);
        short ft = a->field_type;
        // Link types and everything numbered after them are shown quoted, like strings.
        if (ft == DBF_STRING || ft == DBF_ENUM || ft == DBF_MENU || ft == DBF_DEVICE || ft >= DBF_INLINK) {
            if (ft == DBF_ENUM) {
                // A state without a name shows its number.
                epicsUInt16 idx = *static_cast<epicsUInt16 *>(a->pfield);
                if (v.empty() || v == "Illegal Value")
                    return std::to_string(idx);
            }
            return "\"" + v + "\"";
        }
        if (ft == DBF_DOUBLE || ft == DBF_FLOAT) {
            char buf[64];
            double d = ft == DBF_DOUBLE ? *static_cast<double *>(a->pfield) : *static_cast<float *>(a->pfield);
            // A float holds fewer true digits than a double: with %.12g a float 0.1 would show as
            // 0.10000000149, with %.6g it shows as 0.1.
            snprintf(buf, sizeof buf, ft == DBF_DOUBLE ? "%.12g" : "%.6g", d);
            return buf;
        }
        return v;
    }
    // The label counts all elements even when fewer are printed. With nord 12 and maxElements 10
    // it ends in "[12]", and the text has ten values followed by " ...".
    label += "[" + std::to_string(nord) + "]";
    std::string out;
    long n = std::min(nord, maxElements);
    // At least one element, so data() points at real storage even for an empty array.
    std::vector<double> v(static_cast<size_t>(std::max<long>(n, 1)));
    long got = n;
    // got goes in as the room in v and comes back as the number of elements delivered, which
    // bounds the loop below.
    if (n > 0)
        dbGet(a, DBR_DOUBLE, v.data(), &got);
    for (long i = 0; i < got; i++) {
        char buf[32];
        snprintf(buf, sizeof buf, "%.12g", v[static_cast<size_t>(i)]);
        out += (i ? " " : "") + std::string(buf);
    }
    if (nord > maxElements)
        out += " ...";
    return out;
}

// Looks the name up for the shell commands and prints the error itself, so callers just return.
bool findAddr(const char *name, dbAddr *a, const char *)
{
    if (!name || !*name) {
        epicsStdoutPrintf("PV '' not found\n");
        return false;
    }
    if (dbNameToAddr(name, a) != 0) {
        epicsStdoutPrintf("PV '%s' not found\n", name);
        return false;
    }
    return true;
}

void printField(dbAddr *a)
{
    std::string label;
    std::string v;
    {
        // The lock covers only the formatting. Printing after it is released keeps a slow console
        // from holding up the record.
        dbLocker lock(a->precord);
        v = formatField(a, 10, label);
    }
    epicsStdoutPrintf("%s: %s\n", label.c_str(), v.c_str());
}

// With no flags set, '*' also matches '/' and a leading '.', which suits record names better than
// file name rules would.
bool globMatch(const char *pattern, const char *name) { return fnmatch(pattern, name, 0) == 0; }

} // namespace

// Picks the form of the put from the field: a list of doubles for numeric arrays, characters for
// long text, otherwise a plain string. The field is read back and printed even when the put was
// refused, and the result is -1 for any failure.
extern "C" int dbpf(const char *name, const char *value)
{
    dbAddr a;
    if (!findAddr(name, &a, "dbpf"))
        return -1;
    if (!value) {
        epicsStdoutPrintf("dbpf: %s: no value given\n", name);
        return -1;
    }
    std::string v(value);
    long st;
    // Clears the reason of an earlier put, so dbLastPutError below can only speak of this one.
    dbSetPutError("");
    bool charArray = (a.field_type == DBF_CHAR || a.field_type == DBF_UCHAR) && a.no_elements > 1;
    if (a.no_elements > 1 && !charArray && !a.asString) {
        // "1 2 3", "1,2,3" or "[1, 2, 3]".
        std::string t = v;
        // "[1, 2, 3]" becomes " 1  2  3 ", and strtod then finds three numbers between the blanks.
        for (char &c : t)
            if (c == ',' || c == '[' || c == ']')
                c = ' ';
        std::vector<double> e;
        const char *p = t.c_str();
        bool bad = false;
        while (*p) {
            while (*p == ' ' || *p == '\t')
                p++;
            if (!*p)
                break;
            char *end;
            double d = strtod(p, &end);
            // strtod leaves end at p when it finds no number. One bad word, as in "1 2 x", refuses
            // the whole list, so no partial array is written.
            if (end == p) {
                bad = true;
                break;
            }
            e.push_back(d);
            p = end;
        }
        if (bad || e.empty()) {
            epicsStdoutPrintf("dbpf: %s: \"%s\" is not a list of numbers; nothing written\n", name, value);
            return -1;
        }
        st = dbPutField(&a, DBR_DOUBLE, e.data(), static_cast<long>(e.size()));
    } else if (charArray || a.asString || v.size() >= MAX_STRING_SIZE) {
        std::vector<char> c(v.begin(), v.end());
        // The NUL is sent as an element too: "abc" goes out as four characters. Text of
        // MAX_STRING_SIZE or more comes this way because a DBR_STRING buffer has no room for it.
        c.push_back(0);
        st = dbPutField(&a, DBR_CHAR, c.data(), static_cast<long>(c.size()));
    } else {
        char buf[MAX_STRING_SIZE];
        dbStrCopy(buf, sizeof buf, value);
        st = dbPutField(&a, DBR_STRING, buf, 1);
    }
    // A put refused because puts are disabled prints no error line, but the command still returns
    // -1.
    if (st && st != S_db_putDisabled) {
        std::string why = dbLastPutError();
        if (st == S_db_noMod && why.empty())
            why = "dbPut Attempt to modify noMod field";
        epicsStdoutPrintf("%s: %s PV: %s\n", st == S_db_badChoice ? "recGblRecordError" : "recGblDbaddrError",
                          why.empty() ? "put refused" : why.c_str(), name);
    }
    printField(&a);
    if (st)
        return -1;
    // The put itself succeeded if we get here. What remains is to see whether processing the
    // record left it in an alarm.
    dbCommon *prec = a.precord;
    dbLocker lock(prec);
    // A write the driver refused: its reason, from the record's alarm message.
    if (prec->sevr >= INVALID_ALARM && (prec->stat == WRITE_ALARM || prec->stat == COMM_ALARM) && prec->amsg[0]) {
        // Text values are quoted in the message, numbers are not.
        bool text = a.field_type == DBF_STRING || charArray || a.asString;
        epicsStdoutPrintf(text ? "dbpf: %s: write of \"%s\" refused: %s\n" : "dbpf: %s: write of %s refused: %s\n", name, value,
                          prec->node->ioError.empty() ? prec->amsg : prec->node->ioError.c_str());
        return -1;
    }
    return 0;
}

extern "C" int dbgf(const char *name)
{
    dbAddr a;
    if (!findAddr(name, &a, "dbgf"))
        return -1;
    printField(&a);
    return 0;
}

// The pattern may be a glob for record names or the exact name of a record type, so "ai" lists all
// ai records. Returns the number listed.
extern "C" int dbl(const char *pattern)
{
    // Tested first in the loop, which keeps a null pattern away from fnmatch and strcmp.
    bool all = !pattern || !*pattern || std::string(pattern) == "*";
    int listed = 0;
    for (dbCommon *r : dbAllRecords()) {
        if (all || globMatch(pattern, r->name) || strcmp(r->rdes->name, pattern) == 0) {
            epicsStdoutPrintf("%s\n", r->name);
            listed++;
        }
    }
    return listed;
}

// Differs from dbl in that a null pattern lists nothing and record type names are not considered.
extern "C" int dbgrep(const char *pattern)
{
    int n = 0;
    for (dbCommon *r : dbAllRecords())
        if (pattern && globMatch(pattern, r->name)) {
            epicsStdoutPrintf("%s\n", r->name);
            n++;
        }
    return n;
}

extern "C" int dbla(const char *pattern)
{
    int n = 0;
    // The pattern is matched against the alias, not the record it stands for.
    for (auto &a : dbAllAliases())
        if (!pattern || !*pattern || globMatch(pattern, a.first.c_str())) {
            epicsStdoutPrintf("%s -> %s\n", a.first.c_str(), a.second->name);
            n++;
        }
    return n;
}

// The table leaves out types without records, while the totals are summed over all types and
// printed even when verbose is 0. Returns the number of records without aliases.
extern "C" int dbnr(int verbose)
{
    int records = 0, aliases = 0;
    auto all = dbAllRecords();
    auto al = dbAllAliases();
    if (verbose)
        epicsStdoutPrintf("Records  Aliases  Record Type\n");
    for (const dbRecordType *t : dbRecordTypes()) {
        int nr = 0, na = 0;
        // The comparison adds 1 or 0, counting the records of this type.
        for (dbCommon *r : all)
            nr += r->rdes == t;
        for (auto &a : al)
            na += a.second->rdes == t;
        records += nr;
        aliases += na;
        if (nr && verbose)
            epicsStdoutPrintf("%7d  %7d    %s\n", nr, na, t->name);
    }
    epicsStdoutPrintf("Total %d records, %d aliases\n", records, aliases);
    return records;
}

extern "C" int dbpr(const char *name, int level)
{
    dbCommon *prec = dbFindRecord(name);
    if (!prec) {
        epicsStdoutPrintf("PV '%s' not found\n", name ? name : "");
        return -1;
    }
    // Held to the end, so all the fields shown belong to the same moment.
    dbLocker lock(prec);
    std::string line;
    // Prints the line collected so far, without the blanks that pad its last cell. It does nothing
    // when the line is empty, so no blank lines appear.
    auto flush = [&line] {
        if (!line.empty()) {
            while (!line.empty() && line.back() == ' ')
                line.pop_back();
            epicsStdoutPrintf("%s\n", line.c_str());
            line.clear();
        }
    };
    for (const dbFldDes *f : dbAllFields(prec->rdes)) {
        if (f->interest > level)
            continue;
        dbAddr a;
        dbFieldAddr(prec, f->name, &a);
        char name4[8];
        // Pads short names to four characters so that the colons line up.
        snprintf(name4, sizeof name4, "%-4s", f->name);
        std::string cell;
        if (strcmp(f->name, "TIME") == 0) {
            char buf[64];
            // Record times count from the start of 1990 UTC and time_t from 1970. The 20 years
            // between have 7305 days, and 7305 * 86400 = 631152000.
            time_t t = static_cast<time_t>(prec->time.secPastEpoch) + 631152000;
            struct tm tmv;
            gmtime_r(&t, &tmv);
            strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tmv);
            // Adding 1000000000 and dropping the first digit keeps the leading zeros: 5000000 ns
            // gives 1005000000 and so "005000000".
            cell = std::string(name4) + ": " + buf + "." + std::to_string(1000000000 + prec->time.nsec).substr(1);
        } else if (a.field_type == DBF_NOACCESS) {
            continue;
        } else if (f->type >= DBF_INLINK && f->type <= DBF_FWDLINK) {
            const DBLINK *l = static_cast<const DBLINK *>(a.pfield);
            const char *kind = l->type == DB_LINK ? "DB_LINK" : l->type == CA_LINK ? "CA_LINK" : l->type == INST_IO ? "INST_IO" : l->type == PV_LINK ? "PV_LINK" : "CONSTANT";
            cell = std::string(name4) + ": " + kind + " " + dbLinkText(l);
        } else {
            std::string label;
            std::string v = formatField(&a, 10, label);
            // formatField quotes strings, but the cells here show them bare.
            if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
                v = v.substr(1, v.size() - 2);
            cell = std::string(name4) + ": " + v;
        }
        // 20-column cells, lines of at most 80.
        size_t width = ((cell.size() + 1 + 19) / 20) * 20;
        // A cell of 12 characters takes (12 + 20) / 20 * 20 = 20 columns and one of 20 takes 40,
        // so at least one blank follows each. The test leaves out the padding, as flush trims it.
        // A cell longer than 80 gets a line to itself.
        if (line.size() + cell.size() > 80)
            flush();
        line += cell;
        line.append(width - cell.size(), ' ');
    }
    flush();
    return 0;
}

extern "C" int dbtr(const char *name)
{
    dbCommon *prec = dbFindRecord(name);
    if (!prec) {
        epicsStdoutPrintf("PV '%s' not found\n", name ? name : "");
        return -1;
    }
    {
        // The lock ends with this block; dbpr then takes its own for printing.
        dbLocker lock(prec);
        // pact set means earlier processing has not finished, so the record is not started again.
        if (prec->pact) {
            epicsStdoutPrintf("record active\n");
            return -1;
        }
        dbProcess(prec);
    }
    return dbpr(name, 3);
}

extern "C" int dbtgf(const char *name)
{
    dbAddr a;
    if (!findAddr(name, &a, "dbtgf"))
        return -1;
    dbCommon *prec = a.precord;
    {
        dbLocker lock(prec);
        epicsStdoutPrintf("status = %u, severity = %u\n", prec->stat, prec->sevr);
        // Starts empty, so a get_units that writes nothing shows as "".
        char units[64] = "";
        if (prec->rset->get_units)
            prec->rset->get_units(&a, units), epicsStdoutPrintf("units = \"%s\"\n", units);
        else
            epicsStdoutPrintf("units not returned\n");
        long p = 0;
        // The record support functions are optional. A null pointer and a failing call both print
        // "not returned".
        if (prec->rset->get_precision && prec->rset->get_precision(&a, &p) == 0)
            epicsStdoutPrintf("precision = %ld\n", p);
        else
            epicsStdoutPrintf("precision not returned\n");
        double hi = 0, lo = 0;
        if (prec->rset->get_graphic_double && prec->rset->get_graphic_double(&a, &hi, &lo) == 0)
            epicsStdoutPrintf("grDouble: %g .. %g\n", lo, hi);
        else
            epicsStdoutPrintf("grDouble not returned\n");
    }
    // Indexed by the request type t, so the order must follow the DBR numbers.
    static const char *const dbf[] = {"DBF_STRING", "DBF_SHORT", "DBF_FLOAT", "DBF_ENUM", "DBF_CHAR", "DBF_LONG", "DBF_DOUBLE"};
    for (short t = 0; t < DBR_NTYPES; t++) {
        char buf[MAX_STRING_SIZE * 2] = "";
        // Set for each type anew because dbGet may change it. One element is asked for, so arrays
        // show only their first.
        long n = 1;
        long st;
        {
            dbLocker lock(prec);
            st = dbGet(&a, t, buf, &n);
        }
        if (st) {
            epicsStdoutPrintf("%s: failed.\n", dbf[t]);
            continue;
        }
        char out[128];
        switch (t) {
        case DBR_STRING: snprintf(out, sizeof out, "\"%s\"", buf); break;
        case DBR_SHORT: snprintf(out, sizeof out, "%d", *reinterpret_cast<epicsInt16 *>(buf)); break;
        case DBR_FLOAT: snprintf(out, sizeof out, "%.6g", *reinterpret_cast<float *>(buf)); break;
        case DBR_ENUM: snprintf(out, sizeof out, "%u", *reinterpret_cast<epicsUInt16 *>(buf)); break;
        case DBR_CHAR: snprintf(out, sizeof out, "%u", *reinterpret_cast<epicsUInt8 *>(buf)); break;
        case DBR_LONG: snprintf(out, sizeof out, "%d", *reinterpret_cast<epicsInt32 *>(buf)); break;
        default: snprintf(out, sizeof out, "%.12g", *reinterpret_cast<double *>(buf)); break;
        }
        epicsStdoutPrintf("%-19s %s\n", (std::string(dbf[t]) + ":").c_str(), out);
    }
    return 0;
}

// Every pass is a real put that stays in the field, so the value left at the end is that of the
// last type that succeeded.
extern "C" int dbtpf(const char *name, const char *value)
{
    dbAddr a;
    if (!findAddr(name, &a, "dbtpf") || !value)
        return -1;
    static const char *const dbr[] = {"DBR_STRING", "DBR_SHORT", "DBR_FLOAT", "DBR_ENUM", "DBR_CHAR", "DBR_LONG", "DBR_DOUBLE"};
    char *end;
    double d = strtod(value, &end);
    // The whole text must be a number: "12abc" leaves end at 'a' and only the string put is tried.
    bool numeric = *value && !*end;
    for (short t = 0; t < DBR_NTYPES; t++) {
        char buf[MAX_STRING_SIZE];
        if (t == DBR_STRING) {
            dbStrCopy(buf, sizeof buf, value);
        } else if (!numeric) {
            epicsStdoutPrintf("Cvt to %s failed.\n", dbr[t]);
            continue;
        } else {
            switch (t) {
            case DBR_SHORT: *reinterpret_cast<epicsInt16 *>(buf) = static_cast<epicsInt16>(d); break;
            case DBR_FLOAT: *reinterpret_cast<float *>(buf) = static_cast<float>(d); break;
            case DBR_ENUM: *reinterpret_cast<epicsUInt16 *>(buf) = static_cast<epicsUInt16>(d); break;
            case DBR_CHAR: *reinterpret_cast<epicsUInt8 *>(buf) = static_cast<epicsUInt8>(d); break;
            case DBR_LONG: *reinterpret_cast<epicsInt32 *>(buf) = static_cast<epicsInt32>(d); break;
            default: *reinterpret_cast<double *>(buf) = d; break;
            }
        }
        long st = dbPutField(&a, t, buf, 1);
        if (st) {
            epicsStdoutPrintf("Put as %-10s Failed.\n", dbr[t]);
            continue;
        }
        std::string label, v;
        {
            // Read back after each put, to show what the field made of that type.
            dbLocker lock(a.precord);
            v = formatField(&a, 10, label);
        }
        epicsStdoutPrintf("Put as %-10s Ok, result as %s: %s\n", dbr[t], label.c_str(), v.c_str());
    }
    return 0;
}

extern "C" int dbior(const char *driver, int level)
{
    int n = 0;
    std::vector<const dset *> seen;
    for (const dbRecordType *t : dbRecordTypes())
        for (const dset *d : dbTypeDevices(t)) {
            // Several record types may share one device support, which is reported just once.
            if (std::find(seen.begin(), seen.end(), d) != seen.end())
                continue;
            seen.push_back(d);
            if (driver && *driver && strcmp(driver, d->name) != 0)
                continue;
            if (!d->report)
                continue;
            epicsStdoutPrintf("Device Support: %s\n", d->name);
            // Level 0 lists the names alone.
            if (level > 0)
                d->report(level);
            n++;
        }
    return n;
}

extern "C" int scanppl(double rate)
{
    dbScanReport(rate);
    return 0;
}

extern "C" int scanpel(const char *)
{
    dbScanEventReport();
    return 0;
}

// Lists the threads as Linux shows them under /proc/self/task, one directory for each thread,
// named by its id. Only NAME and LWP ID come from there; the other columns hold fixed text.
extern "C" int epicsThreadShowAll(int)
{
    epicsStdoutPrintf("            NAME       EPICS ID   LWP ID   OSIPRI  OSSPRI  STATE\n");
    DIR *d = opendir("/proc/self/task");
    if (!d)
        return -1;
    std::vector<std::pair<long, std::string>> threads;
    while (struct dirent *e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        // A thread may end between readdir and this open; its name is then left empty.
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string n;
        std::getline(comm, n);
        threads.emplace_back(atol(e->d_name), n);
    }
    closedir(d);
    // Pairs sort by their first member, so the list is in numeric order of thread id.
    std::sort(threads.begin(), threads.end());
    for (auto &t : threads)
        epicsStdoutPrintf("%16s %14s %8ld %8d %7d %7s\n", t.second.c_str(), "-", t.first, 0, 0, "OK");
    return 0;
}

// Gives the text dbgf would show, without label or quotes, cut to fit the buffer. Returns -1
// without touching the buffer when the name is unknown or the record has a problem noted.
extern "C" int dbGetValueString(const char *record, char *buffer, size_t size)
{
    dbAddr a;
    if (!buffer || size == 0 || dbNameToAddr(record, &a) != 0)
        return -1;
    if (!a.precord->node->problem.empty())
        return -1;
    std::string label, v;
    {
        dbLocker lock(a.precord);
        v = formatField(&a, 10, label);
    }
    // The length test keeps a value that is a single quote character from being taken for a quoted
    // pair.
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    snprintf(buffer, size, "%s", v.c_str());
    return 0;
}

// 1 for a record without a noted problem, 0 for one that has a problem, -1 when there is no such
// record. Test for 1, since -1 also counts as true in C.
extern "C" int dbRecordUsable(const char *record)
{
    dbCommon *prec = dbFindRecord(record);
    return prec ? (prec->node->problem.empty() ? 1 : 0) : -1;
}

extern "C" int dbRecordCount(void) { return static_cast<int>(dbAllRecords().size()); }
