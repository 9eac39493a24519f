// Macro substitution. The expander reads a string once, left to right: a reference's name,
// default and temporary definitions are found by the same scanner that expands them, so
// quotes, escapes and nested references bound them the same way everywhere.
#include "macLib.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "epicsStdio.h"

namespace {

// One definition in a handle's list. An entry with defined false is kept on purpose: find() stops
// at it and so never reaches an older entry of the same name. The expanding flag is set only while
// resolve() expands the value, which is how a macro that refers to itself is noticed.
struct Macro {
    std::string name;
    std::string value;
    bool defined;  // false: undefined at this scope, hiding outer definitions
    int scope;
    bool expanding = false;
};

}  // namespace

// The list is ordered by scope, oldest first: macPutValue appends at the current scope and
// macPopScope removes that scope's entries before lowering the number. Lookups, replacement and
// popping all work from the back and depend on this order.
struct mac_handle {
    std::vector<Macro> macros;  // later ones win
    int scope = 0;
    bool environment = false;
    bool suppressWarnings = false;
};

namespace {

// One expansion of one string. Looks names up in the handle, then (when asked) the
// environment.
class Expander {
public:
    // The environment is consulted when either the caller or the handle asks for it. The source
    // pointer is kept for messages, so the string must outlive the expander.
    Expander(MAC_HANDLE *handle, bool environment, const char *source)
        : h_(handle), environment_(environment || (handle && handle->environment)),
          quiet_(handle && handle->suppressWarnings), source_(source)
    {
    }

    bool failed() const { return failed_; }

    // Expands from p up to the end or, outside quotes, a character of stops. Top-level text
    // (level 0) keeps its quotes and backslashes; values and defaults lose them. With out
    // NULL it only moves past the text.
    void text(const char *&p, std::string *out, int level, const char *stops)
    {
        // Quote state belongs to one call, so a quote opened inside a macro's value cannot run on
        // into the text around the reference.
        char quote = 0;
        while (*p) {
            char c = *p;
            if (quote == '\'') {
                if (c == '\'') quote = 0;
                if (out && (c != '\'' || level == 0)) *out += c;
                ++p;
                continue;
            }
            // Tested before quotes, stops and references, so an escaped quote, comma or dollar
            // sign is plain text. It also applies inside double quotes, but not inside single
            // quotes, which were handled above. A lone backslash at the end of the string falls
            // through and is copied.
            if (c == '\\' && p[1]) {
                if (out) {
                    if (level == 0) *out += c;
                    *out += p[1];
                }
                p += 2;
                continue;
            }
            // A single quote inside double quotes fails this test and is copied as an ordinary
            // character.
            if (c == '"' || (c == '\'' && !quote)) {
                quote = quote == c ? 0 : (quote ? quote : c);
                if (out && level == 0) *out += c;
                ++p;
                continue;
            }
            // The terminator can never match here because the loop has already excluded it, so
            // empty stops mean reading to the end. References are not guarded by the quote state
            // and still expand inside double quotes.
            if (!quote && strchr(stops, c)) return;
            if (c == '$' && (p[1] == '(' || p[1] == '{')) {
                reference(p, out, level);
                continue;
            }
            if (out) *out += c;
            ++p;
        }
    }

private:
    void reference(const char *&p, std::string *out, int level)
    {
        // References nest as deep as the text does; past a bound the rest stays as written
        // rather than run the stack out.
        if (nesting_ >= maxNesting) {
            // The message appears once per expander, however many references go past the bound.
            if (!tooDeep_)
                epicsStdoutPrintf("macLib: macro references nested too deeply (expanding string %.80s...)\n",
                                  source_);
            tooDeep_ = failed_ = true;
            if (out) out->append(p);
            // Moving to the end makes the enclosing loops over this same string finish. References
            // still open in it then find no closing character and copy themselves as written.
            p += strlen(p);
            return;
        }
        // The count covers nesting through values and defaults as well as through the text,
        // because resolve() comes back here by way of text().
        ++nesting_;
        referenceBody(p, out, level);
        --nesting_;
    }

    // Splits a reference into name, default and definitions, then hands them to resolve(). For
    // $(A=1,X=2) the name is A, the default 1 and the definitions X=2. On return p is just past
    // the closing character, or at the end of the string if there was none.
    void referenceBody(const char *&p, std::string *out, int level)
    {
        const char *start = p;
        char open = p[1];
        char close = open == '(' ? ')' : '}';
        const char stopsName[] = {'=', ',', close, '\0'};
        const char stopsDefault[] = {',', close, '\0'};
        const char stopsDefs[] = {close, '\0'};
        p += 2;

        std::string name;
        // The name is expanded while it is read, before its own definitions are in force, so those
        // cannot affect it. For $(A$(B)) with B=1 the name becomes A1.
        text(p, out ? &name : nullptr, 1, stopsName);
        const char *defaultText = nullptr;
        size_t defaultLength = 0;
        if (*p == '=') {
            defaultText = ++p;
            // The default is only measured here. It is expanded in resolve() if it turns out to be
            // needed, so an unused default gives no messages and cannot make the expansion fail.
            text(p, nullptr, 1, stopsDefault);
            defaultLength = p - defaultText;
        }
        std::string defs;
        if (*p == ',') {
            const char *d = ++p;
            text(p, nullptr, 1, stopsDefs);
            defs.assign(d, p - d);
        }
        if (*p != close) {
            // Not a reference after all: the text stays as it is.
            if (out) out->append(start, p - start);
            return;
        }
        ++p;
        // When only moving past the text, finding the end is enough; nothing is looked up,
        // reported or defined.
        if (!out) return;

        // The definitions get a scope of their own, which lasts through resolve() so that both the
        // value and the default see them. Without a handle there is nowhere to put them and they
        // are ignored.
        bool scoped = !defs.empty() && h_;
        if (scoped) {
            macPushScope(h_);
            char **pairs = nullptr;
            // When parsing fails no block is handed back, and the reference is expanded with the
            // new scope left empty. The block can be freed straight after installing because
            // macPutValue copies the strings.
            if (macParseDefns(nullptr, defs.c_str(), &pairs) >= 0) {
                macInstallMacros(h_, pairs);
                free(pairs);
            }
        }
        resolve(name, std::string(defaultText ? defaultText : "", defaultLength),
                defaultText != nullptr, start, p, open, close, *out, level);
        if (scoped) macPopScope(h_);
    }

    // Appends what the reference stands for, trying in turn the handle, the environment and the
    // default. Values are expanded at level + 1, so they lose their quotes and backslashes even
    // when the reference stands in top-level text.
    void resolve(const std::string &name, const std::string &fallback, bool hasDefault,
                 const char *start, const char *end, char open, char close, std::string &out,
                 int level)
    {
        Macro *m = find(name);
        const char *env = nullptr;
        // A name undefined in the handle also arrives here as not found, so it can still take its
        // value from the environment.
        if (!m && environment_) env = getenv(name.c_str());
        bool envActive = false;
        if (env)
            for (const std::string &n : activeEnv_) envActive = envActive || n == name;

        if ((m && m->expanding) || envActive) {
            failed_ = true;
            out += std::string(1, '$') + open + name + ",recursive" + close;
            epicsStdoutPrintf("macLib: macro %s is recursive (expanding string %s)\n", name.c_str(),
                              source_);
        } else if (m) {
            // The entry stays where it is while its value expands: scopes pushed meanwhile
            // are popped before this returns, and they only ever remove newer entries.
            size_t index = m - h_->macros.data();
            // Works on a copy, and clears the flag by index afterwards, because definitions
            // installed by a nested reference can grow the list and move its entries, leaving m
            // dangling.
            std::string value = m->value;
            m->expanding = true;
            const char *v = value.c_str();
            text(v, &out, level + 1, "");
            h_->macros[index].expanding = false;
        } else if (env) {
            // Environment variables have no entry to flag, so the names being expanded are kept in
            // a list that serves the same purpose.
            activeEnv_.push_back(name);
            std::string value = env;
            const char *v = value.c_str();
            text(v, &out, level + 1, "");
            activeEnv_.pop_back();
        } else if (hasDefault) {
            // Whether a default was given is passed separately from its text, so $(A=) yields an
            // empty string and is not reported as undefined.
            const char *v = fallback.c_str();
            text(v, &out, level + 1, "");
        } else {
            failed_ = true;
            if (quiet_) {
                // The failure is still recorded in quiet mode; only the message and the
                // ",undefined" mark are left out.
                out.append(start, end - start);
            } else {
                out += std::string(1, '$') + open + name + ",undefined" + close;
                epicsStdoutPrintf("macLib: macro %s is undefined (expanding string %s)\n",
                                  name.c_str(), source_);
            }
        }
    }

    // The newest entry of that name decides, even while its own value is being expanded. A
    // temporary definition X=$(X) is therefore recursive and does not reach an outer X.
    Macro *find(const std::string &name)
    {
        if (!h_) return nullptr;
        for (size_t i = h_->macros.size(); i-- > 0;) {
            Macro &m = h_->macros[i];
            if (m.name == name) return m.defined ? &m : nullptr;
        }
        return nullptr;
    }

    MAC_HANDLE *h_;
    bool environment_;
    bool quiet_;
    const char *source_;
    bool failed_ = false;
    int nesting_ = 0;
    bool tooDeep_ = false;
    static constexpr int maxNesting = 200;
    std::vector<std::string> activeEnv_;
};

// Returns the full length even if the text was cut, so a result of capacity or more tells the
// caller it did not fit. "hello" with capacity 4 stores "hel" and returns 5. With a NULL dest or
// no capacity it only measures.
long copyOut(const std::string &s, char *dest, long capacity)
{
    if (dest && capacity > 0) {
        size_t n = std::min(s.size(), static_cast<size_t>(capacity - 1));
        memcpy(dest, s.data(), n);
        dest[n] = '\0';
    }
    return static_cast<long>(s.size());
}

std::string expandToString(MAC_HANDLE *handle, bool environment, const char *src, bool *failed)
{
    Expander x(handle, environment, src);
    std::string out;
    const char *p = src;
    x.text(p, &out, 0, "");
    *failed = x.failed();
    return out;
}

// Always allows the environment, whatever the handle says. The result comes from malloc because
// callers release it with free(); a failed expansion gives NULL rather than partial text.
char *expandToCopy(const char *str, MAC_HANDLE *handle)
{
    if (!str) return nullptr;
    // A handle of its own when none is given, for the definitions a reference may carry.
    MAC_HANDLE *own = nullptr;
    if (!handle) macCreateHandle(&own, nullptr);
    bool failed;
    std::string out = expandToString(handle ? handle : own, true, str, &failed);
    macDeleteHandle(own);
    if (failed) return nullptr;
    char *copy = static_cast<char *>(malloc(out.size() + 1));
    if (copy) memcpy(copy, out.c_str(), out.size() + 1);
    return copy;
}

// Reads one name or value of a definition string up to an unquoted ',' (and for a name '=')
// outside references. Names lose their quotes and escapes; values keep them.
std::string definitionPart(const char *&p, bool isName)
{
    std::string s;
    char quote = 0;
    // Counts open references, so the comma in A=$(B,C=1) belongs to the value and does not end it.
    // Either closing character lowers the count.
    int nesting = 0;
    size_t kept = 0;  // length without trailing unquoted blanks
    while (*p) {
        char c = *p;
        if (!quote && nesting == 0 && (c == ',' || (isName && c == '='))) break;
        if (c == '\\' && p[1]) {
            if (!isName) s += c;
            s += p[1];
            p += 2;
            // Escaped and quoted characters move the kept length forward, so blanks protected in
            // this way survive the trimming at the end.
            kept = s.size();
            continue;
        }
        if (quote ? c == quote : (c == '"' || c == '\'')) {
            quote = quote ? 0 : c;
            if (!isName) s += c;
            ++p;
            kept = s.size();
            continue;
        }
        if (!quote) {
            if (c == '$' && (p[1] == '(' || p[1] == '{')) {
                ++nesting;
                s += c;
                s += p[1];
                p += 2;
                kept = s.size();
                continue;
            }
            if ((c == ')' || c == '}') && nesting > 0) --nesting;
        }
        s += c;
        ++p;
        // An unquoted blank is stored but not yet counted. Reading "x y ," the inner blank is
        // counted once y arrives, while the last one is not, leaving "x y".
        if (quote || (c != ' ' && c != '\t')) kept = s.size();
    }
    s.resize(kept);
    return s;
}

}  // namespace

// The definitions go in at scope 0, which macPopScope refuses to remove. The caller owns the
// handle and ends it with macDeleteHandle.
long macCreateHandle(MAC_HANDLE **handle, const char *pairs[])
{
    if (!handle) return -1;
    MAC_HANDLE *h = new mac_handle;
    for (int i = 0; pairs && pairs[i]; i += 2) {
        if (pairs[i][0] == '\0' && pairs[i + 1] && strcmp(pairs[i + 1], "environ") == 0)
            h->environment = true;
        else
            macPutValue(h, pairs[i], pairs[i + 1]);
    }
    *handle = h;
    return 0;
}

void macSuppressWarning(MAC_HANDLE *handle, int falseTrue)
{
    if (handle) handle->suppressWarnings = falseTrue != 0;
}

long macExpandString(MAC_HANDLE *handle, const char *src, char *dest, long capacity)
{
    if (!src) return -1;
    bool failed;
    std::string out = expandToString(handle, false, src, &failed);
    long n = copyOut(out, dest, capacity);
    // The sign carries the failure and the size still gives the length; dest has received the
    // text, marks for failed macros included.
    return failed ? -n : n;
}

long macPutValue(MAC_HANDLE *handle, const char *name, const char *value)
{
    if (!handle || !name || !*name) return -1;
    // Only entries of the current scope are searched, and the first one from another scope ends
    // the search. Redefining a name in an inner scope thus leaves the outer entry in place, to
    // reappear after the pop.
    for (size_t i = handle->macros.size(); i-- > 0;) {
        Macro &m = handle->macros[i];
        if (m.scope != handle->scope) break;
        if (m.name == name) {
            handle->macros.erase(handle->macros.begin() + static_cast<long>(i));
            break;
        }
    }
    handle->macros.push_back({name, value ? value : "", value != nullptr, handle->scope});
    return value ? static_cast<long>(strlen(value)) : 0;
}

long macGetValue(MAC_HANDLE *handle, const char *name, char *value, long capacity)
{
    if (!handle || !name) return -1;
    // The name is wrapped as a reference and run through the normal expander, so the result has
    // nested macros expanded and quotes removed.
    std::string ref = std::string("$(") + name + ")";
    bool defined = false;
    for (size_t i = handle->macros.size(); i-- > 0;)
        if (handle->macros[i].name == name) {
            defined = handle->macros[i].defined;
            break;
        }
    // Checked before expanding, so asking for an undefined name prints no message and leaves the
    // buffer untouched.
    if (!defined && !(handle->environment && getenv(name))) return -1;
    bool failed;
    std::string out = expandToString(handle, false, ref.c_str(), &failed);
    long n = copyOut(out, value, capacity);
    return failed ? -n : n;
}

long macDeleteHandle(MAC_HANDLE *handle)
{
    delete handle;
    return 0;
}

long macPushScope(MAC_HANDLE *handle)
{
    if (!handle) return -1;
    ++handle->scope;
    return 0;
}

long macPopScope(MAC_HANDLE *handle)
{
    if (!handle || handle->scope == 0) return -1;
    // An inner scope may have no entries at all; then only the number goes down.
    while (!handle->macros.empty() && handle->macros.back().scope == handle->scope)
        handle->macros.pop_back();
    --handle->scope;
    return 0;
}

long macReportMacros(MAC_HANDLE *handle)
{
    if (!handle) return -1;
    epicsStdoutPrintf("%-1s %-16s %s\n", "e", "Macro", "Value");
    epicsStdoutPrintf("%-1s %-16s %s\n", "-", "-----", "-----");
    int scope = handle->scope;
    for (size_t i = handle->macros.size(); i-- > 0;) {
        const Macro &m = handle->macros[i];
        // Starts from the current scope, so its own entries get no heading, but a heading does
        // appear first when that scope is empty.
        if (m.scope != scope) {
            epicsStdoutPrintf("  -- scope %d --\n", m.scope);
            scope = m.scope;
        }
        epicsStdoutPrintf("%-1s %-16s %s\n", m.defined ? "" : "u", m.name.c_str(),
                          m.defined ? m.value.c_str() : "");
    }
    if (handle->environment) epicsStdoutPrintf("  (then the environment)\n");
    return 0;
}

// Works in two passes: it collects the parts in vectors, then copies them into one block whose
// size is known by then. Extra commas and blanks between definitions are skipped, so "A=1,,B=2"
// gives two pairs. The handle is not used.
long macParseDefns(MAC_HANDLE *, const char *defns, char **pairs[])
{
    if (!pairs) return -1;
    *pairs = nullptr;
    if (!defns) return -1;
    std::vector<std::string> names, values;
    std::vector<bool> hasValue;
    const char *p = defns;
    for (;;) {
        while (*p == ' ' || *p == '\t' || *p == ',') ++p;
        if (!*p) break;
        std::string name = definitionPart(p, true);
        bool valued = *p == '=';
        std::string value;
        if (valued) {
            ++p;
            while (*p == ' ' || *p == '\t') ++p;
            value = definitionPart(p, false);
        }
        if (name.empty()) {
            epicsStdoutPrintf("macParseDefns: a definition without a name in \"%s\"\n", defns);
            return -1;
        }
        names.push_back(name);
        values.push_back(value);
        hasValue.push_back(valued);
    }
    // One block: the pointers, then the strings they point into.
    size_t n = names.size();
    // Two pointers per pair and one for the end. For "A=1,D" that is five pointers followed by the
    // 7 bytes "A", "1", "D" and an empty value, each with its terminator.
    size_t bytes = (2 * n + 1) * sizeof(char *);
    for (size_t i = 0; i < n; ++i) bytes += names[i].size() + 1 + values[i].size() + 1;
    char **block = static_cast<char **>(malloc(bytes));
    if (!block) return -1;
    char *text = reinterpret_cast<char *>(block + 2 * n + 1);
    for (size_t i = 0; i < n; ++i) {
        block[2 * i] = text;
        memcpy(text, names[i].c_str(), names[i].size() + 1);
        text += names[i].size() + 1;
        // A name without '=' gets a NULL pointer, while "A=" points to an empty string.
        // macPutValue treats the first as undefining the name and the second as defining it empty.
        block[2 * i + 1] = hasValue[i] ? text : nullptr;
        memcpy(text, values[i].c_str(), values[i].size() + 1);
        text += values[i].size() + 1;
    }
    block[2 * n] = nullptr;
    *pairs = block;
    return static_cast<long>(n);
}

long macInstallMacros(MAC_HANDLE *handle, char *pairs[])
{
    if (!handle) return -1;
    long n = 0;
    // Only the name of each pair is tested for the end, so a NULL value in the middle does not cut
    // the list short.
    for (int i = 0; pairs && pairs[i]; i += 2, ++n) macPutValue(handle, pairs[i], pairs[i + 1]);
    return n;
}

char *macEnvExpand(const char *str) { return expandToCopy(str, nullptr); }

char *macDefExpand(const char *str, MAC_HANDLE *macros) { return expandToCopy(str, macros); }
