#include "saveFile.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace autosave {

namespace {

/* Names longer than this are not PV names (boot restore's limit). */
constexpr size_t maxNameLength = 80;

std::string errnoText(const std::string &what, const std::string &path)
{
    return what + " '" + path + "': " + strerror(errno);
}

bool isNameStart(char c) { return isalnum(static_cast<unsigned char>(c)) != 0; }

/* Writes all of text to fd; false with errno set. */
bool writeAll(int fd, const std::string &text)
{
    const char *p = text.data();
    size_t left = text.size();
    while (left > 0) {
        ssize_t n = write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

std::string directoryOf(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/* Writes text into fd, flushes it to the disk and closes it; false with errno set. */
bool fillAndClose(int fd, const std::string &text, int mode)
{
    bool ok = (mode <= 0 || fchmod(fd, static_cast<mode_t>(mode)) == 0) && writeAll(fd, text);
    // A file system without fsync (EINVAL, ENOTSUP) still has the data once close succeeds.
    if (ok && fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) ok = false;
    int saved = errno;
    if (close(fd) != 0 && ok) return false;
    errno = saved;
    return ok;
}

} // namespace

std::string stamp(time_t when)
{
    struct tm t;
    localtime_r(&when, &t);
    char buf[32];
    strftime(buf, sizeof buf, "%y%m%d-%H%M%S", &t);
    return buf;
}

std::string escapeValue(const std::string &raw)
{
    std::string out;
    out.reserve(raw.size());
    for (unsigned char c : raw) {
        switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        case '\\': out += "\\\\"; break;
        case '\'': out += "\\'"; break;
        case '"': out += "\\\""; break;
        default:
            if (isprint(c)) {
                out += static_cast<char>(c);
            } else {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            }
        }
    }
    return out;
}

std::string unescapeValue(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            continue;
        }
        char e = text[++i];
        switch (e) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x': {
            int value = 0, digits = 0;
            while (digits < 2 && i + 1 < text.size() && isxdigit(static_cast<unsigned char>(text[i + 1]))) {
                char h = text[++i];
                value = value * 16 + (isdigit(static_cast<unsigned char>(h)) ? h - '0' : (tolower(h) - 'a' + 10));
                digits++;
            }
            out += static_cast<char>(value);
            break;
        }
        default: out += e; // \\, \', \" and an unknown \d stand for the character itself
        }
    }
    return out;
}

std::string formatSavFile(const std::vector<SavEntry> &entries, int notSaved, time_t when)
{
    std::string out = "# autosave R5.3\tAutomatically generated - DO NOT MODIFY - " + stamp(when) + "\n";
    if (notSaved > 0)
        out += "! " + std::to_string(notSaved) +
               " channel(s) not connected - or not all gets were successful\n";
    for (const SavEntry &e : entries) {
        if (!e.fresh) out += '#';
        out += e.name;
        if (e.array && e.elements.size() >= 2) {
            out += " @array@ {";
            for (const std::string &el : e.elements) {
                out += " \"";
                for (char c : el) {
                    if (c == '"' || c == '\\') out += '\\';
                    if (c == '\n') out += "\\n";
                    else if (c == '\r') out += "\\r";
                    else out += c;
                }
                out += '"';
            }
            out += " }\n";
        } else {
            out += ' ';
            out += escapeValue(e.array ? (e.elements.empty() ? std::string() : e.elements[0]) : e.value);
            out += '\n';
        }
    }
    out += "<END>\n";
    return out;
}

bool trustedSavText(const std::string &text)
{
    if (text.empty()) return false;
    std::string first = text.substr(0, text.find('\n'));
    size_t at = first.find('R');
    if (at == std::string::npos) at = first.find('V');
    if (at == std::string::npos || at + 1 >= first.size() ||
        !isdigit(static_cast<unsigned char>(first[at + 1])))
        return true;
    if (strtod(first.c_str() + at + 1, nullptr) < 1.8) return true;
    // The end marker and then one or two bytes: "\n", or "\r\n", or a single stray byte.
    for (size_t tail : {1u, 2u}) {
        if (text.size() >= 5 + tail && text.compare(text.size() - tail - 5, 5, "<END>") == 0)
            return true;
    }
    return false;
}

SavContents parseSavText(const std::string &text)
{
    SavContents c;
    size_t pos = 0;
    const size_t n = text.size();
    auto lineAt = [&](size_t from, size_t &next) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = n;
        next = end < n ? end + 1 : n;
        std::string line = text.substr(from, end - from);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    };
    // An array body "{ "e0" "e1" }" from at; the elements, or false at the end of the text.
    auto arrayBody = [&](size_t at, std::vector<std::string> &elements, size_t &next) {
        at = text.find('{', at);
        if (at == std::string::npos) return false;
        ++at;
        for (;;) {
            while (at < n && isspace(static_cast<unsigned char>(text[at]))) ++at;
            if (at >= n) return false;
            if (text[at] == '}') {
                size_t end = text.find('\n', at);
                next = end == std::string::npos ? n : end + 1;
                return true;
            }
            if (text[at] != '"') {
                // An unquoted element: up to the next blank or brace.
                size_t end = at;
                while (end < n && !isspace(static_cast<unsigned char>(text[end])) && text[end] != '}') ++end;
                elements.push_back(text.substr(at, end - at));
                at = end;
                continue;
            }
            std::string el;
            ++at;
            while (at < n && text[at] != '"') {
                if (text[at] == '\\' && at + 1 < n) {
                    char e = text[++at];
                    el += e == 'n' ? '\n' : e == 'r' ? '\r' : e;
                } else {
                    el += text[at];
                }
                ++at;
            }
            if (at >= n) return false;
            ++at;
            elements.push_back(el);
        }
    };
    while (pos < n) {
        size_t next;
        std::string line = lineAt(pos, next);
        size_t start = pos;
        pos = next;
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        if (line[0] == '<') break;
        if (line[0] == '#') {
            // A stale array's body is consumed with it.
            size_t tag = line.find("@array@");
            if (tag != std::string::npos) {
                std::vector<std::string> ignored;
                size_t after = n;
                if (arrayBody(start + tag, ignored, after)) pos = after;
                else break;
            }
            continue;
        }
        if (line[0] == '!') {
            c.hadNotSavedLine = true;
            c.notSaved += atoi(line.c_str() + 1);
            c.problems.push_back(std::to_string(atoi(line.c_str() + 1)) + " PV(s) had no saved value.");
            continue;
        }
        if (!isNameStart(line[0])) continue;
        size_t sep = line.find_first_of(" \t");
        std::string name = line.substr(0, sep);
        if (name.size() >= maxNameLength) {
            c.problems.push_back("'" + name + "' is too long to be a PV name.");
            continue;
        }
        SavEntry e;
        e.name = name;
        // One separator, then the value to the end of the line, blanks and all.
        std::string value = sep == std::string::npos ? std::string() : line.substr(sep + 1);
        if (value.compare(0, 7, "@array@") == 0) {
            e.array = true;
            size_t after = n;
            if (!arrayBody(start + sep + 1, e.elements, after)) {
                c.problems.push_back("*** EOF during array-parse for '" + name + "'");
                break;
            }
            pos = after;
        } else {
            e.value = unescapeValue(value);
        }
        c.entries.push_back(e);
    }
    return c;
}

bool readFile(const std::string &path, std::string &text, std::string &why)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        why = errnoText("Can't open file", path);
        return false;
    }
    text.clear();
    char buf[65536];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, got);
    bool ok = !ferror(f);
    fclose(f);
    if (!ok) why = errnoText("Can't read file", path);
    return ok;
}

RestoreChoice chooseRestoreFile(const std::string &savPath, int numSeqFiles)
{
    RestoreChoice r;
    auto tryFile = [&](const std::string &path) {
        std::string text, why;
        if (!readFile(path, text, why) || text.empty()) {
            r.log.push_back("Can't open file '" + path + "'.");
            return false;
        }
        if (!trustedSavText(text)) {
            r.log.push_back("File '" + path + "' is not trusted.");
            // Kept aside for whoever wants to see what the interrupted writer left.
            std::string bad = path + "_RBAD_" + stamp(time(nullptr)), ignored;
            writeWholeFile(bad, text, 0, ignored);
            return false;
        }
        r.found = true;
        r.path = path;
        r.text = text;
        return true;
    };
    if (tryFile(savPath)) return r;
    r.log.push_back("Trying backup file '" + savPath + "B'");
    if (tryFile(savPath + "B")) return r;
    // Sequence files, newest first.
    std::vector<std::pair<time_t, std::string>> seq;
    for (int i = 0; i < numSeqFiles; ++i) {
        std::string p = savPath + std::to_string(i);
        struct stat st;
        if (stat(p.c_str(), &st) == 0) seq.emplace_back(st.st_mtime, p);
    }
    std::sort(seq.begin(), seq.end(), [](const auto &a, const auto &b) { return a.first > b.first; });
    for (const auto &s : seq) {
        if (tryFile(s.second)) {
            r.fromSequence = true;
            return r;
        }
    }
    r.log.push_back("Can't find a file to restore from...");
    r.log.push_back("...last tried '" + (seq.empty() ? savPath + "B" : seq.back().second) +
                    "'. I give up.");
    return r;
}

bool writeWholeFile(const std::string &path, const std::string &text, int mode, std::string &why)
{
    const std::string temp = path + ".tmp";
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode > 0 ? mode : 0664);
    if (fd < 0) {
        if (errno != EACCES && errno != EPERM) {
            why = errnoText("unable to open file", temp);
            return false;
        }
        // A directory that takes no new file, whose files may still be writable: in place.
        fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode > 0 ? mode : 0664);
        if (fd < 0) {
            why = errnoText("unable to open file", path);
            return false;
        }
        if (!fillAndClose(fd, text, mode)) {
            why = errnoText("unable to write file", path);
            return false;
        }
        return true;
    }
    if (!fillAndClose(fd, text, mode)) {
        why = errnoText("unable to write file", temp);
        unlink(temp.c_str());
        return false;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        why = errnoText("unable to rename file", temp);
        unlink(temp.c_str());
        return false;
    }
    // The rename itself reaches the disk with the directory.
    int dir = open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

SaveOutcome saveSet(const std::string &savPath, const std::string &text, bool backups, int mode)
{
    SaveOutcome o;
    o.message = "Ok";
    const std::string backup = savPath + "B";
    bool backupJustWritten = false;
    std::string why, old;
    if (backups) {
        bool exists = readFile(backup, old, why);
        if (!exists || !trustedSavText(old)) {
            o.log.push_back("Backup file (" + backup + ") bad or not found.  Writing a new one.");
            if (exists && !old.empty()) {
                std::string ignored;
                writeWholeFile(backup + "_SBAD_" + stamp(time(nullptr)), old, mode, ignored);
            }
            if (!writeWholeFile(backup, text, mode, why)) {
                // The .sav stays as it was: the one whole copy.
                o.status = SaveOutcome::Failure;
                o.message = "Can't write .savB file";
                o.log.push_back(why);
                return o;
            }
            backupJustWritten = true;
            o.status = SaveOutcome::Warning;
            o.message = ".savB file was bad";
        }
    }
    if (!writeWholeFile(savPath, text, mode, why)) {
        o.status = SaveOutcome::Failure;
        o.message = "Can't write .sav file";
        o.log.push_back(why);
        return o;
    }
    std::string check;
    if (!readFile(savPath, check, why) || check != text || !trustedSavText(check)) {
        o.status = SaveOutcome::Failure;
        o.message = "Can't write .sav file";
        o.log.push_back("file-check failure of '" + savPath + "'");
        return o;
    }
    if (backups && !backupJustWritten && !writeWholeFile(backup, text, mode, why)) {
        o.status = SaveOutcome::Warning;
        o.message = "Can't copy .sav to .savB file";
        o.log.push_back(why);
    }
    return o;
}

bool writeSequenceFile(const std::string &savPath, int numSeqFiles, std::string &why)
{
    if (numSeqFiles <= 0) return true;
    std::string text;
    if (!readFile(savPath, text, why)) return false;
    // The first missing sequence file, else the oldest.
    int chosen = 0;
    time_t oldest = 0;
    for (int i = 0; i < numSeqFiles; ++i) {
        struct stat st;
        if (stat((savPath + std::to_string(i)).c_str(), &st) != 0) {
            chosen = i;
            break;
        }
        if (i == 0 || st.st_mtime < oldest) {
            oldest = st.st_mtime;
            chosen = i;
        }
    }
    return writeWholeFile(savPath + std::to_string(chosen), text, 0, why);
}

} // namespace autosave
