// autosaveBuild: request files built as databases load. Each dbLoadRecords of "NAME.db" (or
// .vdb, .template) with macros adds "file NAME<suffix> <macros>" to the build file of every
// enabled (build file, suffix) pair whose NAME<suffix> is on the request path; eraseFile and
// appendToFile edit such files by hand.
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "autosavePvt.h"
#include "dbAccess.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "macLib.h"
#include "requestFile.h"

namespace autosave {

namespace {

/* Longest line the build writes. */
constexpr size_t maxBuildLine = 300;

struct BuildPair {
    std::string file, suffix;
    bool enabled = true;
};

std::mutex buildLock;
std::vector<BuildPair> &pairs()
{
    static std::vector<BuildPair> *p = new std::vector<BuildPair>;
    return *p;
}
DB_LOAD_RECORDS_HOOK_ROUTINE previousHook = nullptr;

std::string envExpanded(const char *name)
{
    if (!name) return std::string();
    char *e = macEnvExpand(name);
    if (!e) return name;
    std::string s(e);
    free(e);
    return s;
}

/* The macro list with its references to its own macros expanded ("P=a,R=$(P)b" -> "P=a,R=ab"). */
std::string selfExpanded(const std::string &macros)
{
    if (macros.find('$') == std::string::npos) return macros;
    return expandMacros(macros, macros);
}

/* The database's name without folder and extension; "" when it has none of the three. */
std::string baseName(const std::string &file)
{
    size_t slash = file.find_last_of("/\\");
    std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
    size_t cut = std::string::npos;
    for (const char *ext : {".db", ".vdb", ".template"}) {
        size_t at = base.find(ext);
        if (at != std::string::npos && at < cut) cut = at;
    }
    return cut == std::string::npos ? std::string() : base.substr(0, cut);
}

void appendLine(const std::string &file, const std::string &line)
{
    std::ofstream out(file, std::ios::app);
    if (!(out << line << '\n'))
        epicsStdoutPrintf("autosaveBuild: can't append to '%s': %s\n", file.c_str(), strerror(errno));
}

void onLoad(const char *file, const char *macros)
{
    if (previousHook) previousHook(file, macros);
    if (!file) return;
    std::lock_guard<std::mutex> g(buildLock);
    bool any = false;
    for (const BuildPair &p : pairs()) any = any || p.enabled;
    if (!any) return;
    const std::string base = baseName(file);
    if (base.empty()) {
        epicsStdoutPrintf("autosaveBuild: '%s' is not a .db, .vdb or .template file\n", file);
        return;
    }
    const std::string m = selfExpanded(macros ? macros : "");
    for (const BuildPair &p : pairs()) {
        if (!p.enabled) continue;
        const std::string req = base + p.suffix;
        if (findRequestFile(req, settings().requestPath).empty()) continue;
        std::string line = "file " + req + (m.empty() ? "" : " " + m);
        if (line.size() >= maxBuildLine) {
            epicsStdoutPrintf("autosaveBuild: the line for '%s' is %zu characters, %zu or more: not added to '%s'\n",
                              req.c_str(), line.size(), maxBuildLine, p.file.c_str());
            continue;
        }
        appendLine(p.file, line);
    }
}

void truncate(const std::string &file, const char *command)
{
    std::ofstream out(file, std::ios::trunc);
    if (!out) epicsStdoutPrintf("%s: can't write '%s': %s\n", command, file.c_str(), strerror(errno));
}

/* autosaveBuild(buildFile, suffix, on): a new pair, or one enabled or disabled; no suffix ("*"
   or none) applies to every pair of the file. The first mention of a build file empties it. */
void autosaveBuild(const char *fileArg, const char *suffixArg, int on)
{
    const std::string file = envExpanded(fileArg);
    const std::string suffix = suffixArg ? suffixArg : "";
    if (file.empty()) {
        epicsStdoutPrintf("autosaveBuild: a build file name is required\n");
        return;
    }
    std::lock_guard<std::mutex> g(buildLock);
    static std::once_flag once;
    std::call_once(once, [] {
        previousHook = dbLoadRecordsHook;
        dbLoadRecordsHook = onLoad;
    });
    bool known = false, pairFound = false;
    for (BuildPair &p : pairs()) {
        if (p.file != file) continue;
        known = true;
        if (suffix.empty() || suffix == "*" || p.suffix == suffix) {
            p.enabled = on != 0;
            pairFound = true;
        }
    }
    if (!known) truncate(file, "autosaveBuild");
    if (!pairFound && !suffix.empty() && suffix != "*") pairs().push_back({file, suffix, on != 0});
}


const iocshArg aFile = {"file", iocshArgString};
const iocshArg aSuffix = {"suffix", iocshArgString};
const iocshArg aOn = {"on", iocshArgInt};
const iocshArg aLine = {"line", iocshArgString};
const iocshArg *const buildArgs[] = {&aFile, &aSuffix, &aOn};
const iocshArg *const fileArgs[] = {&aFile};
const iocshArg *const appendArgs[] = {&aFile, &aLine};

struct Command {
    iocshFuncDef def;
    iocshCallFunc call;
};

const Command commands[] = {
    {{"autosaveBuild", 3, buildArgs,
      "autosaveBuild buildFile suffix on: add 'file NAME<suffix> macros' for each database loaded\n"},
     [](const iocshArgBuf *a) { autosaveBuild(a[0].sval, a[1].sval, a[2].ival); }},
    {{"eraseFile", 1, fileArgs, "eraseFile file: empty the file\n"},
     [](const iocshArgBuf *a) {
         std::string f = envExpanded(a[0].sval);
         if (f.empty()) epicsStdoutPrintf("eraseFile: a file name is required\n");
         else truncate(f, "eraseFile");
     }},
    {{"appendToFile", 2, appendArgs, "appendToFile file line: add a line to the file\n"},
     [](const iocshArgBuf *a) {
         std::string f = envExpanded(a[0].sval);
         if (f.empty()) epicsStdoutPrintf("appendToFile: a file name is required\n");
         else appendLine(f, envExpanded(a[1].sval));
     }},
};

} // namespace

} // namespace autosave

static void autosaveBuildRegister(void)
{
    for (const autosave::Command &c : autosave::commands) iocshRegister(&c.def, c.call);
}
epicsExportRegistrar(autosaveBuildRegister);
