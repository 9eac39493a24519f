// asVerify and fdbrestoreX: a saved file compared with the live values, and any text file of
// saved values put back at run time.
#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "autosavePvt.h"
#include "dbChannel.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "iocsh.h"

namespace autosave {

namespace {

// True only when the text reads as a number to its end, so "1.50 " gives 1.5 while "1.5 mm" stops
// at the "m" and is refused. The strtod rules apply, so "nan", "inf" and hexadecimal text count as
// numbers too. Use v only after true: refused text may still have overwritten it.
bool number(const std::string &text, double &v)
{
    if (text.empty()) return false;
    char *end;
    errno = 0;
    v = strtod(text.c_str(), &end);
    while (*end == ' ' || *end == '\t') end++;
    return *end == 0 && end != text.c_str();
}

/* Numbers agree to the precision the file keeps (%.7g for the floats); text exactly. */
bool same(const std::string &saved, const std::string &live)
{
    double a, b;
    if (number(saved, a) && number(live, b)) {
        // NaN never equals itself, so two NaNs need their own test to count as unchanged.
        if (a == b || (isnan(a) && isnan(b))) return true;
        // The tolerance is relative to the larger magnitude: 1.234567 and 1.2345671 differ by
        // 1e-7, within about 1.2e-6, and agree. Zero gets no slack, so 0 against 1e-9 is a
        // difference.
        return fabs(a - b) <= 1e-6 * std::max(fabs(a), fabs(b));
    }
    return saved == live;
}

// Text for messages only: an array of 1 and 2 prints as "{ 1 2 }", an empty one as "{ }".
std::string shown(const SavEntry &e)
{
    if (!e.array) return e.value;
    std::string s = "{";
    for (const std::string &el : e.elements) s += " " + el;
    return s + " }";
}

/* A state's text saved by hand for an enum field is its index. */
bool sameState(const std::string &name, const std::string &saved, const std::string &live)
{
    // A bare record name means its VAL field; a name that already has a dot is used unchanged.
    std::string n = name;
    if (n.find('.') == std::string::npos) n += ".VAL";
    dbChannel *chan = dbChannelCreate(n.c_str());
    if (!chan) return false;
    bool same = false;
    if (dbChannelType(chan) == DBR_ENUM) {
        // The live value is the index and the saved one the state's text: with state 1 named "On",
        // saved "On" matches live "1".
        const char *state = dbChannelEnumString(chan, static_cast<unsigned>(atoi(live.c_str())));
        same = state && saved == state;
    }
    dbChannelDelete(chan);
    return same;
}

} // namespace

// Compares each entry with its live value and counts PVs that can't be read apart from those that
// differ. When live is not null it receives the values found, in file order and without the
// missing PVs.
VerifyResult verifyEntries(const std::vector<SavEntry> &entries, bool verbose,
                           std::vector<SavEntry> *live)
{
    VerifyResult r;
    for (const SavEntry &saved : entries) {
        SavEntry now;
        if (!readLive(saved.name, now)) {
            r.notFound++;
            epicsStdoutPrintf("asVerify: '%s' is not in this IOC\n", saved.name.c_str());
            continue;
        }
        if (live) live->push_back(now);
        // A scalar line stands for an array of one element, and the other way round.
        std::vector<std::string> a = saved.array ? saved.elements : std::vector<std::string>{saved.value};
        std::vector<std::string> b = now.array ? now.elements : std::vector<std::string>{now.value};
        bool equal = a.size() == b.size();
        // Arrays of different length differ without a look at their elements; otherwise the loop
        // ends at the first unequal pair.
        for (size_t i = 0; equal && i < a.size(); i++) equal = same(a[i], b[i]);
        // Last resort for scalars that don't match as they stand, so a channel is created only for
        // these.
        if (!equal && !saved.array && !now.array) equal = sameState(saved.name, saved.value, now.value);
        if (!equal) r.differences++;
        if (!equal || verbose)
            epicsStdoutPrintf("asVerify: %s '%s': saved '%s', now '%s'\n", equal ? "same" : "DIFFERENT",
                              saved.name.c_str(), shown(saved).c_str(), shown(now).c_str());
    }
    return r;
}

namespace {

/* asVerify: the file's values against the live ones; restoreFile, when given, gets the live
   values of the same PVs as a save would write them. */
void asVerifyFile(const std::string &file, int verbose, const std::string &restoreFile)
{
    std::string text, why;
    const std::string path = savePathOf(file);
    if (!readFile(path, text, why)) {
        epicsStdoutPrintf("asVerify: can't read '%s': %s\n", path.c_str(), why.c_str());
        return;
    }
    SavContents contents = parseSavText(text);
    std::vector<SavEntry> live;
    VerifyResult r = verifyEntries(contents.entries, verbose != 0, &live);
    epicsStdoutPrintf("asVerify: '%s': %d difference(s), %d PV(s) not in this IOC\n", path.c_str(),
                      r.differences, r.notFound);
    // The restore file is written whether or not differences were found; only its absence, or an
    // unreadable input file, prevents it.
    if (restoreFile.empty()) return;
    const std::string out = savePathOf(restoreFile);
    if (!writeWholeFile(out, formatSavFile(live, 0, time(nullptr)), settings().filePermissions, why))
        epicsStdoutPrintf("asVerify: can't write '%s': %s\n", out.c_str(), why.c_str());
}

/* fdbrestoreX: any text file of saved values (no end marker needed, no backup tried), macros on
   every line, each value put as a client would; then the values are verified. */
void restoreAnyFile(const std::string &file, const std::string &macros)
{
    epicsStdoutPrintf("save_restore:fdbrestoreX:entry\n");
    const std::string path = savePathOf(file);
    std::string text, why;
    int status = 0;
    if (!readFile(path, text, why)) {
        epicsStdoutPrintf("save_restore: fdbrestoreX: can't read '%s': %s\n", path.c_str(), why.c_str());
        status = -1;
    } else {
        // Macros are expanded in the whole text before parsing, so they work in PV names as well
        // as in values.
        SavContents contents = parseSavText(expandMacros(text, macros));
        // Checked before the first put, so an aborted restore leaves every PV as it was.
        if (contents.hadNotSavedLine && !settings().incompleteSetsOk) {
            epicsStdoutPrintf("save_restore: fdbrestoreX: '%s' has values that were not saved: aborting restore\n",
                              path.c_str());
            status = -1;
        } else {
            // Parse problems are reported but don't fail the restore; the entries that did parse
            // are still put.
            for (const std::string &p : contents.problems)
                epicsStdoutPrintf("save_restore: fdbrestoreX: '%s': %s\n", path.c_str(), p.c_str());
            // A failed put marks the whole restore as failed, yet the remaining entries are still
            // tried.
            for (const SavEntry &e : contents.entries)
                if (!restoreLive(e, why)) {
                    status = -1;
                    epicsStdoutPrintf("save_restore: fdbrestoreX: %s\n", why.c_str());
                }
            // Verification runs only after every put succeeded. Its differences are printed and
            // leave status at 0, so the restore still counts as succeeded.
            if (status == 0) {
                VerifyResult r = verifyEntries(contents.entries, false, nullptr);
                epicsStdoutPrintf("asVerify: '%s': %d difference(s), %d PV(s) not in this IOC\n",
                                  path.c_str(), r.differences, r.notFound);
            }
        }
    }
    setRecently("Restore of '" + file + (status == 0 ? "' Succeeded" : "' Failed"));
    epicsStdoutPrintf("save_restore:defaultCallback:status=%d\n", status);
}

// iocsh passes a null pointer for an omitted string argument, and a std::string must not be built
// from null.
std::string arg(const char *s) { return s ? s : ""; }

const iocshArg aFile = {"file", iocshArgString};
const iocshArg aVerbose = {"verbose", iocshArgInt};
const iocshArg aRestore = {"restoreFile", iocshArgString};
const iocshArg aMacros = {"macros", iocshArgString};
// The order here fixes the indices that verifyCall reads: file in a[0], verbose in a[1],
// restoreFile in a[2].
const iocshArg *const verifyArgs[] = {&aFile, &aVerbose, &aRestore};
const iocshArg *const restoreArgs[] = {&aFile, &aMacros};
const iocshFuncDef verifyDef = {"asVerify", 3, verifyArgs,
                                "asVerify file [verbose] [restoreFile]: compare a saved file with the live values\n"};
const iocshFuncDef restoreDef = {"fdbrestoreX", 2, restoreArgs,
                                 "fdbrestoreX file [macros]: put any file of saved values back at run time\n"};

void verifyCall(const iocshArgBuf *a)
{
    std::string file = arg(a[0].sval), restore = arg(a[2].sval);
    int verbose = a[1].ival;
    if (file.empty()) {
        epicsStdoutPrintf("asVerify: a file name is required\n");
        return;
    }
    // Captures by value: the operation owns its strings and doesn't depend on the argument buffer,
    // which belongs to the iocsh call.
    queueOperation([=] { asVerifyFile(file, verbose, restore); });
}

void restoreCall(const iocshArgBuf *a)
{
    std::string file = arg(a[0].sval), macros = arg(a[1].sval);
    if (file.empty()) {
        epicsStdoutPrintf("fdbrestoreX: a file name is required\n");
        return;
    }
    queueOperation([=] { restoreAnyFile(file, macros); });
}

} // namespace

} // namespace autosave

// iocshRegister keeps the pointers it is given, so the definitions must last as long as the
// program, as these namespace-scope constants do.
static void asVerifyRegister(void)
{
    iocshRegister(&autosave::verifyDef, autosave::verifyCall);
    iocshRegister(&autosave::restoreDef, autosave::restoreCall);
}
epicsExportRegistrar(asVerifyRegister);
