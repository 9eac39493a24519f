/*
 * Turns a request file and the files it includes into one flat list of PV names. readRequestFile
 * starts readInto with an empty stack of open files; each line is cut to length, macro-expanded
 * and then taken as a comment, an include or a PV name. An include calls readInto again on the
 * same result, so its names land where the include stands, and duplicates are kept. The stack of
 * resolved paths keeps a file from including itself, directly or through others. Problems are
 * collected in the result, and reading goes on with the next line.
 */
#include "requestFile.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>

#include "macLib.h"

namespace autosave {

namespace {

/* Lines are taken in pieces of this many characters, a longer one cut back to its last comma or
   blank; a PV name keeps this many. */
constexpr size_t maxLine = 199;
constexpr size_t maxPvName = 63;

bool pvStart(char c)
{
    return isalnum(static_cast<unsigned char>(c)) || strchr("_-+:[]<>;$", c) != nullptr;
}

/* The macro list of a "file" line: quotes dropped, runs of blanks and commas one comma, no
   trailing comma; fewer than three characters is no list. */
std::string normaliseMacros(const std::string &rest)
{
    std::string out;
    bool separator = false;
    for (char c : rest) {
        if (c == '"') continue;
        if (c == ' ' || c == '\t' || c == ',') {
            separator = true;
            continue;
        }
        // The comma is written only once another character follows, so none can lead or trail. "
        // P=a, Q=b" becomes "P=a,Q=b".
        if (separator && !out.empty()) out += ',';
        separator = false;
        out += c;
    }
    return out.size() < 3 ? std::string() : out;
}

std::string expand(const std::string &line, const std::string &macros)
{
    if (macros.empty()) return line;
    MAC_HANDLE *h = nullptr;
    if (macCreateHandle(&h, nullptr) != 0) return line;
    char **pairs = nullptr;
    if (macParseDefns(h, macros.c_str(), &pairs) >= 0 && pairs) {
        macInstallMacros(h, pairs);
        free(pairs);
    }
    std::string out(line.size() * 4 + 400, '\0');
    long n = macExpandString(h, line.c_str(), &out[0], static_cast<long>(out.size()));
    macDeleteHandle(h);
    out.resize(static_cast<size_t>(n < 0 ? -n : n));
    return out;
}

// Links and ".." are resolved so that two spellings of one file compare equal in the include
// check. A path that cannot be resolved is compared as written.
std::string canonical(const std::string &path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : path;
}

void readInto(const std::string &name, const std::string &macros,
              const std::vector<std::string> &searchPath, std::vector<std::string> &open,
              RequestList &out, bool top)
{
    const std::string path = findRequestFile(name, searchPath);
    std::ifstream in;
    if (!path.empty()) in.open(path);
    if (!in.is_open()) {
        out.problems.push_back("save_restore:readReqFile: unable to open file " + name +
                               ". Exiting.");
        // A missing include is flagged apart from a missing top file, which shows as found staying
        // false.
        if (!top) out.includeMissing = true;
        return;
    }
    if (top) out.found = true;
    open.push_back(canonical(path));
    std::string raw;
    while (std::getline(in, raw)) {
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        if (raw.size() > maxLine) {
            // A line of 250 characters whose last comma or blank within reach is at index 180
            // keeps its first 180. The cut comes before expansion, so macros may still make the
            // line longer than maxLine.
            size_t cut = raw.find_last_of(", \t", maxLine);
            raw.resize(cut == std::string::npos ? maxLine : cut);
        }
        std::string line = expand(raw, macros);
        size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#') continue;
        // Only in column 0, and then also the start of a name such as "fileX".
        if (line.compare(0, 4, "file") == 0) {
            size_t at = line.find_first_not_of(" \t", 4);
            if (at != std::string::npos && line[at] == '"') ++at;
            size_t end = at == std::string::npos ? std::string::npos : line.find_first_of(" \t\"#", at);
            std::string child = at == std::string::npos ? std::string() : line.substr(at, end == std::string::npos ? std::string::npos : end - at);
            // The included file sees only these macros, not those of its parent. The line is
            // already expanded, so with P=x the parent hands its value on by writing "P=$(P)".
            std::string childMacros = end == std::string::npos ? std::string() : normaliseMacros(line.substr(end));
            if (child.empty()) continue;
            std::string childPath = findRequestFile(child, searchPath);
            // Only files still being read count, so one file may be included several times in a
            // row, for example with different macros.
            bool cycle = false;
            for (const std::string &o : open)
                cycle = cycle || (!childPath.empty() && canonical(childPath) == o);
            if (cycle) {
                out.problems.push_back("save_restore:readReqFile: '" + child + "' includes itself (from " + name + "); the include is skipped");
                continue;
            }
            readInto(child, childMacros, searchPath, open, out, false);
            continue;
        }
        if (!pvStart(line[first])) continue;
        // Whatever follows the name on its line is ignored.
        size_t end = line.find_first_of(" \t", first);
        std::string pv = line.substr(first, end == std::string::npos ? std::string::npos : end - first);
        if (pv.size() > maxPvName) pv.resize(maxPvName);
        out.pvs.push_back(pv);
    }
    // Matches the push above; the return for a file that cannot be opened comes before that push,
    // so the stack stays balanced.
    open.pop_back();
}

} // namespace

std::string findRequestFile(const std::string &name, const std::vector<std::string> &searchPath)
{
    if (searchPath.empty()) return access(name.c_str(), R_OK) == 0 ? name : std::string();
    for (const std::string &dir : searchPath) {
        std::string p = dir;
        if (!p.empty() && p.back() != '/') p += '/';
        // With a search path even an absolute name is looked up below each directory: "/a.req" in
        // "/b/" is tried as "/b/a.req". The first readable match wins, so the order of directories
        // matters.
        p += name[0] == '/' ? name.substr(1) : name;
        if (access(p.c_str(), R_OK) == 0) return p;
    }
    return std::string();
}

RequestList readRequestFile(const std::string &name, const std::string &macros,
                            const std::vector<std::string> &searchPath)
{
    RequestList out;
    std::vector<std::string> open;
    readInto(name, macros, searchPath, open, out, true);
    return out;
}

} // namespace autosave
