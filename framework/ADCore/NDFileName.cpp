/*
 * Builds a full file name from a printf-style template and creates the directories of a path.
 * NDFileBuildName passes the template to NDFileTemplateCheck before it reaches snprintf, because a
 * conversion that doesn't match its argument would be undefined behaviour. The directory functions
 * are independent of the naming ones and take the path as given. No state is kept between calls;
 * failures that carry a reason go through refuse, and a successful call leaves *why untouched.
 */
#include "NDFileName.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <vector>

namespace {

// What each conversion of a template is given, in order.
const char *const argumentNames[] = {"the path", "the name", "the number"};

// The constant false result lets a caller store the reason and fail in one return statement; why
// may be NULL.
bool refuse(std::string *why, const std::string &reason)
{
    if (why) *why = reason;
    return false;
}

// Reads at most three digits at s[i]; false when there are more.
bool readDigits(const char *s, size_t &i)
{
    // Moves i past the whole run of digits even when it is too long, so the caller still finds the
    // conversion character behind it. No digits at all is accepted.
    size_t start = i;
    while (s[i] >= '0' && s[i] <= '9') ++i;
    return i - start <= 3;
}

} // namespace

// Walks the template once, with used as the index of the argument the next conversion would
// consume. Fewer than three conversions pass, so "%s%s" without a number is valid, as is plain
// text.
bool NDFileTemplateCheck(const char *fileTemplate, std::string *why)
{
    if (!fileTemplate) return refuse(why, "no file template");
    int used = 0;
    for (size_t i = 0; fileTemplate[i]; ++i) {
        if (fileTemplate[i] != '%') continue;
        const size_t start = i++;
        // "%%" prints a percent sign and consumes no argument, so used stays as it is.
        if (fileTemplate[i] == '%') continue;
        std::string flags;
        while (fileTemplate[i] && strchr("-+ #0", fileTemplate[i])) flags += fileTemplate[i++];
        bool digitsOk = readDigits(fileTemplate, i);
        if (fileTemplate[i] == '.') {
            ++i;
            // readDigits stands first so that it runs, and moves i, even when the width was
            // already too long.
            digitsOk = readDigits(fileTemplate, i) && digitsOk;
        }
        const char conversion = fileTemplate[i];
        std::string spec(fileTemplate + start, conversion ? i + 1 - start : i - start);
        // Has to come before the strchr tests below, since strchr also matches the terminating
        // null.
        if (!conversion)
            return refuse(why, "file template ends inside the conversion \"" + spec + "\"");
        if (conversion == '*' || conversion == '$' || strchr("hlLqjzt", conversion))
            return refuse(why, "file template conversion \"" + spec +
                                   "...\" is not allowed: only %s, %s and an integer "
                                   "conversion without length modifier, '*' or '$'");
        if (!digitsOk)
            return refuse(why, "file template conversion \"" + spec +
                                   "\" has a width or precision of more than three digits");
        // Also keeps used within argumentNames for the messages below.
        if (used >= 3)
            return refuse(why, "file template conversion \"" + spec +
                                   "\" has no argument: only the path, the name and the "
                                   "number are given");
        const bool wantString = used < 2;
        if (wantString && conversion != 's')
            return refuse(why, "file template conversion \"" + spec + "\" would read " +
                                   argumentNames[used] + ", which is a string (%s)");
        // "%-20s" passes, "%05s" is refused.
        if (wantString && flags.find_first_not_of('-') != std::string::npos)
            return refuse(why, "file template conversion \"" + spec +
                                   "\" has a flag a string conversion does not take");
        if (!wantString && !strchr("diuoxX", conversion))
            return refuse(why, "file template conversion \"" + spec + "\" would read " +
                                   argumentNames[used] + ", which is an integer (d, i, u, o, x, X)");
        ++used;
    }
    return true;
}

bool NDFileBuildName(const char *fileTemplate, const char *path, const char *name, int number,
                     std::string &out, std::string *why)
{
    if (!NDFileTemplateCheck(fileTemplate, why)) return false;
    char buffer[ND_FILE_NAME_MAX];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The template was checked above to read no more than these three arguments, in their types.
    const int n = snprintf(buffer, sizeof(buffer), fileTemplate, path ? path : "",
                           name ? name : "", number);
#pragma GCC diagnostic pop
    if (n < 0) return refuse(why, "file template could not be formatted");
    // snprintf returns the length the whole name would have had, so a result equal to the buffer
    // size already means the last character was cut off. out is assigned only after this test and
    // keeps its old value on failure.
    if (static_cast<size_t>(n) >= sizeof(buffer))
        return refuse(why, "full file name would be " + std::to_string(n) +
                               " characters, more than " + std::to_string(sizeof(buffer) - 1));
    out.assign(buffer, static_cast<size_t>(n));
    return true;
}

// Leaves exactly one slash at the end: "/a//" becomes "/a/" and "///" becomes "/". An empty path
// stays empty rather than turning into the root, and repeated slashes inside the path are kept.
std::string NDFilePathNormalize(const std::string &path)
{
    if (path.empty()) return path;
    size_t end = path.find_last_not_of('/');
    if (end == std::string::npos) return "/";
    return path.substr(0, end + 1) + "/";
}

bool NDFileDirectoryExists(const std::string &path)
{
    struct stat st;
    // stat follows symbolic links, so a link to a directory counts; a path that can't be examined
    // counts as absent.
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool NDFileMakeDirectories(const std::string &path, int depth, std::string *why)
{
    if (path.empty()) return refuse(why, "no directory given");
    // An existing directory succeeds whatever depth is, even 0.
    if (NDFileDirectoryExists(path)) return true;
    if (depth == 0) return refuse(why, "directory " + path + " does not exist");

    // Ends of each named component: "/a/b/" gives the prefixes "/a" and "/a/b".
    std::vector<std::string> prefixes;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '/') continue;
        size_t end = path.find('/', i);
        if (end == std::string::npos) end = path.size();
        prefixes.push_back(path.substr(0, end));
        // The loop's ++i then steps over the slash that ended this component.
        i = end;
    }
    const int count = static_cast<int>(prefixes.size());
    // A positive depth is the number of leading components that are not created, a negative one
    // how many trailing components may be. For "/a/b/c/", depth 1 starts at "/a/b", while -1
    // creates only "/a/b/c"; -5 gives -2, raised to 0, so all three are tried.
    int first = depth > 0 ? depth : count + depth;
    if (first < 0) first = 0;
    if (first >= count)
        return refuse(why, "directory " + path + " does not exist, and CreateDirectory " +
                               std::to_string(depth) + " creates none of its " +
                               std::to_string(count) + " components");
    for (int k = first; k < count; ++k) {
        const std::string &dir = prefixes[static_cast<size_t>(k)];
        // Parents come before children, as mkdir creates a single level. EEXIST is accepted
        // because a prefix may already be there or be created meanwhile by another process.
        if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST)
            return refuse(why, "cannot create directory " + dir + ": " + strerror(errno));
    }
    // EEXIST is also reported for a plain file of that name, so the result is confirmed to be a
    // directory.
    if (!NDFileDirectoryExists(path))
        return refuse(why, "directory " + path + " does not exist after creating it");
    return true;
}
