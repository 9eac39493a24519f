// Restore: saved values into record memory at boot (passes 0 and 1), into live records through a
// client's put at run time, and the reading of live values the save writes.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "autosavePvt.h"
#include "dbBase.h"
#include "dbChannel.h"
#include "epicsStdio.h"
#include "macLib.h"

namespace autosave {

namespace {

/* Lines said at boot: a file restored in both passes names each bad line once. */
std::set<std::string> &saidAtBoot()
{
    // The set is made on first use and never deleted, so it stays usable while static objects are
    // destroyed at exit. Nothing here empties it: a line said once stays silent for the life of
    // the process.
    static std::set<std::string> *said = new std::set<std::string>;
    return *said;
}

// The text itself is the key: insert reports true only for a line not seen before. The same
// failure therefore has to be worded identically in both passes, and a varying part such as the
// pass number in the text would make it print twice.
void sayOnce(const std::string &line)
{
    if (saidAtBoot().insert(line).second) epicsStdoutPrintf("%s\n", line.c_str());
}

/* Long strings are saved to this many characters. */
constexpr size_t maxLongString = 199;

struct PvName {
    std::string record, field, full;
    bool longString = false;
};

// The trailing '$' is taken off before the name is split, so full never carries it and can be used
// for lookups. "m1.DESC$" gives record "m1", field "DESC", full "m1.DESC" and longString true;
// "m1" gives field "VAL" and full "m1.VAL".
PvName splitName(const std::string &name)
{
    PvName p;
    std::string n = name;
    if (!n.empty() && n.back() == '$') {
        p.longString = true;
        n.pop_back();
    }
    size_t dot = n.find('.');
    p.record = n.substr(0, dot);
    p.field = dot == std::string::npos ? "VAL" : n.substr(dot + 1);
    p.full = p.record + "." + p.field;
    return p;
}

/* Blanks after a number are allowed; anything else is not a number. */
bool onlyBlanks(const char *p)
{
    while (*p == ' ' || *p == '\t') p++;
    return *p == 0;
}

// Blank or empty text counts as 0 and succeeds. Base 0 lets the prefix choose the radix: "0x10" is
// 16 and "010" is 8. v may have been overwritten even when the result is false.
bool parseInteger(const std::string &text, long long &v)
{
    if (text.find_first_not_of(" \t") == std::string::npos) {
        v = 0;
        return true;
    }
    errno = 0;
    char *end;
    v = strtoll(text.c_str(), &end, 0);
    if (end == text.c_str() || !onlyBlanks(end)) return false;
    if (errno == ERANGE) {
        // Out of 64-bit range: as an unsigned value, truncated later like any other.
        errno = 0;
        // "18446744073709551615" does not fit a signed 64-bit value but does fit an unsigned one;
        // the cast keeps its bits, giving -1, which putInteger then narrows to the field. Text
        // beyond the unsigned range sets errno again and is refused by the return below.
        v = static_cast<long long>(strtoull(text.c_str(), &end, 0));
    }
    return errno == 0;
}

// Blank text is 0 here too. A value that overflows, such as "1e400", is refused through ERANGE,
// while "nan" and "inf" pass because strtod accepts them.
bool parseReal(const std::string &text, double &v)
{
    if (text.find_first_not_of(" \t") == std::string::npos) {
        v = 0;
        return true;
    }
    errno = 0;
    char *end;
    v = strtod(text.c_str(), &end);
    return end != text.c_str() && onlyBlanks(end) && errno != ERANGE;
}

bool isLinkType(int t) { return t == DBF_INLINK || t == DBF_OUTLINK || t == DBF_FWDLINK; }
// A range test, so it depends on the integer types standing next to each other in the DBF
// numbering. Enum fields are dealt with before it is reached in restoreStatic.
bool isIntegerType(int t) { return t >= DBF_CHAR && t <= DBF_UINT64; }

/* Integer text into a field of an integer type, wrapped to its width as a C cast would. */
long putInteger(dbAddr *a, long long v)
{
    switch (a->field_type) {
    // The cast does the wrapping: 300 keeps its low eight bits and is stored as 44. Range is never
    // an error in this function; only the status of the raw put is returned.
    case DBF_CHAR: { epicsInt8 x = static_cast<epicsInt8>(v); return dbPutRaw(a, DBR_CHAR, &x, 1); }
    case DBF_UCHAR: { epicsUInt8 x = static_cast<epicsUInt8>(v); return dbPutRaw(a, DBR_CHAR, &x, 1); }
    case DBF_SHORT: { epicsInt16 x = static_cast<epicsInt16>(v); return dbPutRaw(a, DBR_SHORT, &x, 1); }
    case DBF_USHORT: case DBF_ENUM: {
        epicsUInt16 x = static_cast<epicsUInt16>(v);
        return dbPutRaw(a, DBR_ENUM, &x, 1);
    }
    case DBF_LONG: { epicsInt32 x = static_cast<epicsInt32>(v); return dbPutRaw(a, DBR_LONG, &x, 1); }
    case DBF_ULONG: {
        // The value is first cut to 32 bits, so -1 becomes 4294967295. A double represents every
        // 32-bit unsigned value exactly, so this detour loses nothing.
        double x = static_cast<double>(static_cast<epicsUInt32>(v));
        return dbPutRaw(a, DBR_DOUBLE, &x, 1);
    }
    default: { double x = static_cast<double>(v); return dbPutRaw(a, DBR_DOUBLE, &x, 1); }
    }
}

/* The elements of an array line (or the one value of a scalar line) into an array field:
   lenient as boot restore is, extra elements dropped, fewer set the element count. */
long putArray(dbAddr *a, const std::vector<std::string> &elements)
{
    long n = std::min<long>(static_cast<long>(elements.size()), a->no_elements);
    if (a->field_type == DBF_STRING) {
        // One slot is allocated even when n is 0, so data() points to real storage for an empty
        // array. The zero fill also pads each string up to its fixed slot width.
        std::vector<char> slots(static_cast<size_t>(std::max<long>(n, 1)) * MAX_STRING_SIZE, 0);
        for (long i = 0; i < n; i++)
            dbStrCopy(&slots[static_cast<size_t>(i) * MAX_STRING_SIZE], MAX_STRING_SIZE,
                      elements[static_cast<size_t>(i)].c_str());
        return dbPutRaw(a, DBR_STRING, slots.data(), n);
    }
    std::vector<double> v(static_cast<size_t>(std::max<long>(n, 1)), 0.0);
    for (long i = 0; i < n; i++) {
        const char *s = elements[static_cast<size_t>(i)].c_str();
        // No element is refused: text that is no number becomes 0 and trailing text is ignored, so
        // "12abc" gives 12. Integers are read in base 10 here, unlike in parseInteger, so "010" is
        // 10.
        double d = (a->field_type == DBF_FLOAT || a->field_type == DBF_DOUBLE)
                       ? atof(s) : static_cast<double>(strtoll(s, nullptr, 10));
        if (!std::isfinite(d) && a->field_type != DBF_FLOAT && a->field_type != DBF_DOUBLE) d = 0;
        v[static_cast<size_t>(i)] = d;
    }
    long status = dbPutRaw(a, DBR_DOUBLE, v.data(), n);
    // dbPutRaw tells the record its new count only for fields of typed storage.
    if (status == 0 && a->special != SPC_DBADDR && a->precord->rset->put_array_info)
        a->precord->rset->put_array_info(a, n);
    return status;
}

/* The index of the state whose text is text, of an enum field. */
bool enumIndex(const std::string &name, const std::string &text, long long &index)
{
    // The state texts belong to the record rather than to the field's type, so they are asked for
    // through a channel. The channel must be deleted on each path after this point, which is why
    // the loop ends through found instead of returning.
    dbChannel *chan = dbChannelCreate(name.c_str());
    if (!chan) return false;
    bool found = false;
    for (unsigned i = 0; i < MAX_ENUM_STATES && !found; i++) {
        const char *state = dbChannelEnumString(chan, i);
        // Empty states are skipped, so empty text matches nothing. When two states share a text,
        // the lower index wins.
        if (state && *state && text == state) {
            index = i;
            found = true;
        }
    }
    dbChannelDelete(chan);
    return found;
}

bool isCharArray(const dbAddr &a)
{
    return a.no_elements > 1 && (a.field_type == DBF_CHAR || a.field_type == DBF_UCHAR);
}

std::string expandMacros(const std::string &text, const std::string &macros)
{
    // Without macros the text goes through untouched, including any "$(P)" in it; restoreStatic
    // then refuses the lines whose values still hold one.
    if (macros.empty()) return text;
    MAC_HANDLE *h = nullptr;
    if (macCreateHandle(&h, nullptr) != 0) return text;
    char **pairs = nullptr;
    if (macParseDefns(h, macros.c_str(), &pairs) >= 0 && pairs) {
        macInstallMacros(h, pairs);
        free(pairs);
    }
    // Undefined macros are not reported here, since restoreStatic names the PV whose value still
    // has one.
    macSuppressWarning(h, 1);
    std::string out;
    size_t pos = 0;
    // Each line is expanded by itself and the line breaks are put back by hand, so the number of
    // lines stays the same. Text without a final newline leaves through the break below and gets
    // none added.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        std::string buf(line.size() * 4 + 400, '\0');
        long n = macExpandString(h, line.c_str(), &buf[0], static_cast<long>(buf.size()));
        // macExpandString returns a negative count when a macro was undefined; its magnitude is
        // still the length written, so the line is kept rather than dropped.
        buf.resize(static_cast<size_t>(n < 0 ? -n : n));
        out += buf;
        if (end == std::string::npos) break;
        out += '\n';
        pos = end + 1;
    }
    macDeleteHandle(h);
    return out;
}

} // namespace

bool restoreStatic(const SavEntry &e, int pass, std::string &why)
{
    PvName p = splitName(e.name);
    dbCommon *prec = dbFindRecord(p.record.c_str());
    if (!prec) {
        why = "dbFindRecord for '" + e.name + "' failed";
        return false;
    }
    dbAddr a;
    if (!dbFieldAddr(prec, p.field.c_str(), &a)) {
        why = "dbFindRecord did not find field '" + e.name + "'";
        return false;
    }
    // Stands for the value in failure messages, so a long array does not flood the console.
    const std::string shown = e.array ? std::string("@array@") : e.value;
    auto refuse = [&](const std::string &reason) {
        why = "restore of '" + shown + "' for '" + e.name + "' failed: " + reason;
        return false;
    };
    auto hasMacro = [](const std::string &s) {
        return s.find("$(") != std::string::npos || s.find("${") != std::string::npos;
    };
    // Tested before any pass rule, so a macro left in an array value is refused in pass 0 as well.
    // Both passes build the same text, which lets sayOnce print it a single time.
    bool macro = hasMacro(e.value);
    for (const std::string &el : e.elements) macro = macro || hasMacro(el);
    if (macro) return refuse(p.full + " Has unexpanded macro");

    // Held until the function returns, so the put, the compiling of an expression and the change
    // of udf form one step. The nested call for one-element fields below takes it again on the
    // same thread, so the lock has to allow that.
    dbLocker lock(prec);
    const int t = a.field_type;
    long status = 0;
    std::string reason;
    if (isLinkType(t)) {
        // Links are parsed by iocInit after pass 0; later they are live.
        if (pass != 0) return true;
        status = dbPutStringStatic(&a, e.value.c_str(), &reason);
    } else if (t == DBF_DEVICE) {
        return refuse("device support cannot be restored");
    } else if (isCharArray(a) && p.longString) {
        if (pass != 1) return true;
        // One element is kept back for the terminating zero: a field of 256 characters takes at
        // most 255 from the file, and the rest is cut without an error.
        std::string v = e.value.substr(0, std::min(e.value.size(), static_cast<size_t>(a.no_elements - 1)));
        status = dbPutStringStatic(&a, v.c_str(), &reason);
    } else if (a.no_elements > 1 || e.array) {
        // Arrays are sized by record support, which pass 0 has not run yet.
        if (pass != 1) return true;
        if (a.no_elements <= 1) {
            if (e.elements.empty()) return refuse("no elements");
            // An array line for a scalar field restores its first element only: "5" and "6" give
            // 5. The copy has array cleared, so the nested call goes to the branch for the field's
            // type and cannot come back here.
            SavEntry first = e;
            first.array = false;
            first.value = e.elements[0];
            first.elements.clear();
            return restoreStatic(first, pass, why);
        }
        // A scalar line for an array field is treated as an array of one element. The save relies
        // on this, because readLive writes an array holding a single element as a scalar.
        status = putArray(&a, e.array ? e.elements : std::vector<std::string>{e.value});
    } else if (t == DBF_MENU) {
        long idx = atol(e.value.c_str());
        if (!a.pfldDes->menu || idx < 0 || idx >= a.pfldDes->menu->nChoice)
            return refuse("menu index out of range");
        epicsUInt16 x = static_cast<epicsUInt16>(idx);
        status = dbPutRaw(&a, DBR_ENUM, &x, 1);
    } else if (t == DBF_STRING) {
        // The field's size includes the terminating zero, so a 40-byte field takes 39 characters.
        // Longer text is refused whole, not shortened.
        if (e.value.size() >= a.pfldDes->size)
            return refuse("string of " + std::to_string(e.value.size()) + " characters is too long for the field");
        status = dbPutStringStatic(&a, e.value.c_str(), &reason);
    } else if (t == DBF_ENUM) {
        // Saved as the state's index; a state's text (a hand-edited file) is taken too.
        long long v;
        // The number is tried first, so a state whose text is "1" is still taken as index 1. Blank
        // text counts as index 0 and never reaches the search by state text.
        if (!parseInteger(e.value, v) && !enumIndex(p.full, e.value, v))
            return refuse("not a state of the record nor a number");
        status = putInteger(&a, v);
    } else if (isIntegerType(t)) {
        long long v;
        if (!parseInteger(e.value, v)) return refuse("not an integer");
        status = putInteger(&a, v);
    } else if (t == DBF_FLOAT || t == DBF_DOUBLE) {
        double v;
        if (!parseReal(e.value, v)) return refuse("not a number");
        status = dbPutRaw(&a, DBR_DOUBLE, &v, 1);
    } else {
        // Fields typed by record support at init: only after it.
        if (pass != 1) return true;
        status = dbPutString(&a, e.value.c_str(), &reason);
    }
    if (status != 0) return refuse(reason.empty() ? "bad value" : reason);
    // An expression is compiled when it is set, as the loader compiles it.
    if (a.special == SPC_CALC && prec->rset->special) {
        // Clearing the last error first ensures that the message read after a failure comes from
        // this call. The new expression is already in the field by then, so a refusal here does
        // not bring the old one back.
        dbSetPutError("");
        if (prec->rset->special(&a, 1) != 0) return refuse(dbLastPutError());
    }
    // A restore does not process the record, so nothing else here would mark its value as defined.
    // Arrays leave udf as it was.
    if (p.field == "VAL" && a.no_elements <= 1) prec->udf = 0;
    return true;
}

void restoreBootFile(RestoreEntry &entry, int pass, bool inPass0Too)
{
    const Settings &s = settings();
    const std::string path = savePathOf(entry.file);
    const bool absolute = !entry.file.empty() && entry.file[0] == '/';
    // The choice may be a file other than path. c.path names the file actually read, and the
    // messages about its contents use that name.
    RestoreChoice c = chooseRestoreFile(path, s.numSeqFiles);
    if (!c.found) {
        // When pass 0 has already handled this file it has also said this, so pass 1 only sets the
        // status. The same condition silences the messages about the chosen file and its problems,
        // and skips the boot backup.
        if (!(pass == 1 && inPass0Too))
            epicsStdoutPrintf("save_restore: no whole file to restore '%s' from (%s); records keep "
                          "their database values\n", path.c_str(),
                          c.log.empty() ? "none found" : c.log.front().c_str());
        entry.status = StFailure;
        entry.message = "Can't open save file.";
        return;
    }
    if (c.path != path && !(pass == 1 && inPass0Too))
        epicsStdoutPrintf("save_restore: %s Restored from '%s' instead.\n",
                          c.log.empty() ? "" : c.log.front().c_str(), c.path.c_str());
    // Macros are expanded before the text is parsed, so they may stand in PV names as well as in
    // values.
    SavContents contents = parseSavText(expandMacros(c.text, entry.macros));
    for (const std::string &p : contents.problems)
        if (!(pass == 1 && inPass0Too))
            epicsStdoutPrintf("save_restore: '%s': %s\n", c.path.c_str(), p.c_str());
    // Decided before the first put, so a refused file changes no record in this pass.
    if (contents.hadNotSavedLine && !s.incompleteSetsOk) {
        epicsStdoutPrintf("save_restore: '%s' has values that were not saved: aborting restore\n",
                          c.path.c_str());
        entry.status = StFailure;
        entry.message = "restore aborted";
        return;
    }
    int errors = 0;
    entry.restored.clear();
    for (const SavEntry &e : contents.entries) {
        std::string why;
        if (!restoreStatic(e, pass, why)) {
            errors++;
            sayOnce("save_restore: " + why);
        } else {
            // A line left for the other pass also returns true, so it is listed here although this
            // pass wrote nothing for it.
            entry.restored.push_back(e);
        }
    }
    // Use of a sequence file outranks line errors: with three bad lines as well, the status is
    // still StWarning but the message speaks only of the backup.
    if (c.fromSequence) {
        entry.status = StWarning;
        entry.message = "Bad .sav(B) files; used seq. backup";
    } else if (errors > 0 || contents.hadNotSavedLine) {
        entry.status = StWarning;
        entry.message = errors > 0 ? std::to_string(errors) + " PV error(s)"
                                   : ".sav file contained an error message";
    } else {
        entry.status = StOk;
        entry.message = "No errors";
    }
    if (absolute || (pass == 1 && inPass0Too)) return;
    std::string text, why;
    std::string backup = s.datedBackups ? path + "_" + stamp(time(nullptr)) : path + ".bu";
    if (!readFile(path, text, why) || !writeWholeFile(backup, text, s.filePermissions, why)) {
        epicsStdoutPrintf("save_restore: can't write the boot backup '%s': %s\n", backup.c_str(),
                          why.c_str());
        // Replaces the result set above, so even a restore without errors ends as StWarning when
        // its backup cannot be written.
        entry.status = StWarning;
        entry.message = "Can't write backup file";
    }
}

bool restoreLive(const SavEntry &e, std::string &why)
{
    PvName p = splitName(e.name);
    dbChannel *chan = dbChannelCreate(p.full.c_str());
    if (!chan) {
        why = "no PV '" + e.name + "'";
        return false;
    }
    char message[256] = "";
    dbPutStatus st;
    const long capacity = dbChannelElements(chan);
    const dbrType type = dbChannelType(chan);
    if (type == DBR_CHAR && capacity > 1 && p.longString) {
        // Cut to leave room for the terminating zero, which the put below sends along by counting
        // one more than the text's length. Without it the remains of a longer old string could
        // follow the new one.
        std::string v = e.value.substr(0, std::min(e.value.size(), static_cast<size_t>(capacity - 1)));
        st = dbChannelPut(chan, DBR_CHAR, v.c_str(), static_cast<long>(v.size()) + 1, message, sizeof message);
    } else if (e.array || capacity > 1) {
        SavEntry one = e;
        if (!e.array) one.elements = {e.value};
        // At least one element is sent. An array line without elements therefore puts a single 0
        // or empty string, and the loops below test the element count too, so they do not read
        // past the empty list.
        long n = std::max<long>(1, std::min<long>(static_cast<long>(one.elements.size()), capacity));
        if (type == DBR_STRING) {
            std::vector<char> slots(static_cast<size_t>(n) * MAX_STRING_SIZE, 0);
            for (long i = 0; i < n && i < static_cast<long>(one.elements.size()); i++)
                dbStrCopy(&slots[static_cast<size_t>(i) * MAX_STRING_SIZE], MAX_STRING_SIZE,
                          one.elements[static_cast<size_t>(i)].c_str());
            st = dbChannelPut(chan, DBR_STRING, slots.data(), n, message, sizeof message);
        } else {
            std::vector<double> v(static_cast<size_t>(n), 0.0);
            for (long i = 0; i < n && i < static_cast<long>(one.elements.size()); i++)
                v[static_cast<size_t>(i)] = atof(one.elements[static_cast<size_t>(i)].c_str());
            st = dbChannelPut(chan, DBR_DOUBLE, v.data(), n, message, sizeof message);
        }
    } else {
        char buf[MAX_STRING_SIZE];
        // A scalar travels as text whatever its type, so the conversion is left to the put. The
        // buffer limits it to MAX_STRING_SIZE bytes.
        dbStrCopy(buf, sizeof buf, e.value.c_str());
        st = dbChannelPut(chan, DBR_STRING, buf, 1, message, sizeof message);
    }
    // The reason was written to the local message buffer, so the channel can go before the outcome
    // is looked at, and both outcomes release it.
    dbChannelDelete(chan);
    if (st != dbPutOk) {
        why = "put of '" + e.value + "' to '" + e.name + "' failed: " + message;
        return false;
    }
    return true;
}

bool readLive(const std::string &name, SavEntry &e)
{
    PvName p = splitName(name);
    // Cleared first, so nothing of an earlier value survives in e, even when the PV does not
    // exist.
    e = SavEntry();
    e.name = name;
    dbChannel *chan = dbChannelCreate(p.full.c_str());
    if (!chan) return false;
    const dbrType type = dbChannelType(chan);
    const long capacity = std::max<long>(1, dbChannelElements(chan));
    const unsigned size = dbrValueSize(type);
    // The extra zero byte keeps the buffer terminated even when the value fills it completely.
    std::vector<char> buf(static_cast<size_t>(capacity) * size + 1, 0);
    dbChannelState state;
    long n = dbChannelGet(chan, buf.data(), capacity, &state);
    dbChannelDelete(chan);
    if (n < 0) return false;
    // Numbers are written in a form the restore reads back. "%.7g" keeps a float of 0.1 as "0.1"
    // instead of showing its binary rounding. Characters are written unsigned: a signed -1 is
    // saved as "255", and putInteger wraps that back to -1. Enums are saved as the index, not the
    // state's text.
    auto element = [&](long i) -> std::string {
        const char *at = buf.data() + static_cast<size_t>(i) * size;
        char text[64];
        switch (type) {
        case DBR_STRING: return std::string(at, strnlen(at, MAX_STRING_SIZE));
        case DBR_SHORT: snprintf(text, sizeof text, "%d", *reinterpret_cast<const epicsInt16 *>(at)); break;
        case DBR_FLOAT: snprintf(text, sizeof text, "%.7g", *reinterpret_cast<const epicsFloat32 *>(at)); break;
        case DBR_ENUM: snprintf(text, sizeof text, "%u", *reinterpret_cast<const epicsUInt16 *>(at)); break;
        case DBR_CHAR: snprintf(text, sizeof text, "%u", *reinterpret_cast<const epicsUInt8 *>(at)); break;
        case DBR_LONG: snprintf(text, sizeof text, "%d", *reinterpret_cast<const epicsInt32 *>(at)); break;
        case DBR_DOUBLE: snprintf(text, sizeof text, "%.14g", *reinterpret_cast<const epicsFloat64 *>(at)); break;
        }
        return text;
    };
    if (p.longString) {
        if (type == DBR_CHAR) {
            // Stops at the first zero or at the n characters received, whichever comes first.
            e.value.assign(buf.data(), strnlen(buf.data(), static_cast<size_t>(n)));
        } else {
            e.value = element(0);
        }
        if (e.value.size() > maxLongString) e.value.resize(maxLongString);
        return true;
    }
    // The number of elements now in use decides, not the capacity: a large waveform holding one
    // element is saved as a scalar line, and an empty one as an empty value.
    if (capacity > 1 && n >= 2) {
        e.array = true;
        for (long i = 0; i < n; i++) e.elements.push_back(element(i));
        return true;
    }
    e.value = n >= 1 ? element(0) : std::string();
    if (type == DBR_STRING && e.value.size() > MAX_STRING_SIZE - 1) e.value.resize(MAX_STRING_SIZE - 1);
    return true;
}

} // namespace autosave
