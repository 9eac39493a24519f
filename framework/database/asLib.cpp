// Access security: reading the configuration file (with macros), and the rights of a client.
#include "asLib.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dbLexer.h"
#include "epicsStdio.h"
#include "initHooks.h"
#include "macLib.h"

extern "C" {
// Read both by load() and by asRights(). load() turns HAG names into addresses only while this is
// nonzero, so after changing it from 0 to 1 asInit must run again before HAGs have addresses to
// match.
int asCheckClientIP = 1;
}

namespace {

// One RULE of an ASG. An empty uags or hags sets no condition of that kind. Within one list a
// single matching group is enough, but both lists must be satisfied.
struct asRule {
    // The rule covers fields whose ASL is not above this: level 1 covers ASL 0 and 1, level 0
    // covers ASL 0 only.
    int level = 1;
    asAccessRights access = asNOACCESS;
    std::vector<std::string> uags, hags;
    bool calc = false; /* CALC conditions are not evaluated: such a rule grants nothing */
};

// Both sets are kept because asCheckClientIP decides at each asRights call which of them is
// searched. addresses stays empty when the file was loaded with asCheckClientIP at 0.
struct asHag {
    std::set<std::string> names;     /* lower-cased */
    std::set<std::string> addresses; /* dotted quads the names resolved to */
};

// Filled by load() and from then on only read, through a shared_ptr to const. That is why asRights
// can walk it without holding a lock.
struct asConfig {
    std::map<std::string, std::set<std::string>> uags;
    std::map<std::string, asHag> hags;
    std::map<std::string, std::vector<asRule>> asgs;
};

// The mutex covers all the fields here. It is held just long enough to copy or swap them, not
// while a file is read or listeners are called.
struct asState {
    std::mutex mutex;
    std::string filename;
    std::string substitutions;
    std::shared_ptr<const asConfig> config; /* NULL: no rules */
    // Set when a load fails with no rules in force; cleared by a good load or by asInit without a
    // file name.
    bool failed = false;
    // Keeps asSetFilename from registering the hook a second time.
    bool hooked = false;
};

// Who hears of new rules; its own lock, held while they are told, so a cancel waits for them.
struct asListener {
    asRulesChangedFunc func;
    void *arg;
};
struct asListeners {
    std::mutex mutex;
    // Each listener is allocated by itself so that its address, which is the handle given out,
    // stays the same when the vector grows or shrinks.
    std::vector<std::unique_ptr<asListener>> list;
};
// Allocated on first use and not freed, so registering and cancelling still work while the process
// is exiting.
asListeners &listeners()
{
    static asListeners *l = new asListeners;
    return *l;
}

// Call this without the asState mutex held: a listener will usually ask asRights for new rights,
// and that takes the same mutex.
void tellListeners()
{
    asListeners &l = listeners();
    // std::mutex is not recursive, so a listener that registered or cancelled from inside its call
    // would block on this lock for good.
    std::lock_guard<std::mutex> guard(l.mutex);
    for (auto &entry : l.list)
        entry->func(entry->arg);
}

// Never destroyed: the server may ask for rights until the process ends.
asState &state()
{
    static asState *s = new asState;
    return *s;
}

std::string lower(std::string s)
{
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char for bytes above 127.
    for (char &c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

struct asError {
    int line;
    std::string message;
};

// ---------------------------------------------------------------------------------------------
// Macros "A=B,C=D" in the file, by macLib's rules. A line that does not expand is refused,
// naming the macros that did not.
bool expandLine(MAC_HANDLE *macros, const std::string &line, std::string &out, std::string &why)
{
    // A first guess at the room needed: a line of 10 characters gets 10 * 4 + 256 = 296 bytes.
    // Longer results are handled below.
    std::vector<char> buf(line.size() * 4 + 256);
    long n = macExpandString(macros, line.c_str(), buf.data(), static_cast<long>(buf.size()));
    // The sign of n tells whether everything expanded; its size is the length of the result either
    // way.
    size_t length = static_cast<size_t>(n < 0 ? -n : n);
    if (length >= buf.size()) {   // again, quietly, into room enough
        // One more byte for the terminating NUL. Warnings are off for this second pass because the
        // first has already printed them.
        buf.resize(length + 1);
        macSuppressWarning(macros, 1);
        macExpandString(macros, line.c_str(), buf.data(), static_cast<long>(buf.size()));
        macSuppressWarning(macros, 0);
    }
    out.assign(buf.data(), length);
    if (n >= 0)
        return true;
    why.clear();
    // A reference that failed stays in the text with a marker. For "$(P,undefined)" the comma is
    // at i = 3 and '$' at ref = 0, so substr(2, 1) gives P and what + 1 skips the comma: macro "P"
    // is undefined.
    for (const char *what : {",undefined", ",recursive"}) {
        for (size_t i = out.find(what); i != std::string::npos; i = out.find(what, i + 1)) {
            size_t ref = out.rfind('$', i);
            // With fewer than two characters between '$' and the marker, i - ref - 2 would wrap
            // round, as size_t is unsigned.
            if (ref == std::string::npos || ref + 2 > i)
                continue;
            why += (why.empty() ? "macro \"" : ", macro \"") + out.substr(ref + 2, i - ref - 2) +
                   "\" is " + (what + 1);
        }
    }
    if (why.empty())
        why = "a macro did not expand";
    return false;
}

// ---------------------------------------------------------------------------------------------
// Tokens and the parser

using asToken = dbLexToken;

// Bare words take the characters of user, host and group names; any backslash escapes in strings.
const dbLexRules asFileRules = {"_-+:.[]<>;@/*", true, true, false};

// Recursive descent over the flat token list, with pos_ at the next token to read. Helpers either
// consume what they matched and return true, or fill err and return false, and the first error
// ends the parse. The configuration may then be half filled, so the caller must drop it.
class asParser {
public:
    // Only a reference to the tokens is kept; the vector must outlive the parser and not change
    // meanwhile.
    asParser(const std::vector<asToken> &t, int lastLine) : t_(t), lastLine_(lastLine) {}

    bool parse(asConfig &cfg, asError &err)
    {
        // Group names used by rules, with their lines. They are checked after the whole file has
        // been read, so a RULE may name a UAG or HAG defined further down.
        std::vector<std::pair<int, std::string>> uagRefs, hagRefs;
        while (pos_ < t_.size()) {
            const asToken &kw = t_[pos_];
            if (kw.kind != asToken::Word || (kw.text != "UAG" && kw.text != "HAG" && kw.text != "ASG")) {
                err = {kw.line, "expected UAG, HAG or ASG, found \"" + kw.text + "\""};
                return false;
            }
            pos_++;
            std::string name;
            if (!punct("(", err) || !value(name, "a group name", err) || !punct(")", err))
                return false;
            if (kw.text == "UAG" || kw.text == "HAG") {
                std::vector<std::string> members;
                // The braces are optional. "UAG(ops)" alone defines a group without members: rules
                // may name it, but no user matches it.
                if (more("{") && !list("}", members, err))
                    return false;
                if (kw.text == "UAG") {
                    // A group defined twice collects the members of both definitions. Indexing
                    // creates the entry even for an empty list, which the check at the end relies
                    // on.
                    cfg.uags[name].insert(members.begin(), members.end());
                } else {
                    // Stored in lower case because asRights lowers the claimed host name before
                    // looking it up.
                    asHag &h = cfg.hags[name];
                    for (const std::string &m : members)
                        h.names.insert(lower(m));
                }
                continue;
            }
            // Creates the group even when no body follows. Such a group grants nothing, whereas a
            // group not in the map falls back to DEFAULT in asRights.
            std::vector<asRule> &rules = cfg.asgs[name];
            if (!more("{"))
                continue;
            while (!more("}")) {
                if (pos_ >= t_.size()) {
                    err = {lastLine_, "unexpected end of file in ASG(" + name + "), expected '}'"};
                    return false;
                }
                const asToken &item = t_[pos_];
                // A quoted string is no keyword: it leaves word empty and ends in the error branch
                // below.
                std::string word = item.kind == asToken::Word ? item.text : "";
                // Accepts INPA to INPL; INPM is an error. The record name is checked for syntax
                // and then dropped, since nothing evaluates CALC.
                if (word.size() == 4 && word.compare(0, 3, "INP") == 0 && word[3] >= 'A' && word[3] <= 'L') {
                    pos_++;
                    std::string pv;
                    if (!punct("(", err) || !value(pv, "a record name", err) || !punct(")", err))
                        return false;
                } else if (word == "RULE") {
                    pos_++;
                    asRule rule;
                    if (!parseRule(rule, err, uagRefs, hagRefs))
                        return false;
                    rules.push_back(rule);
                } else {
                    err = {item.line, "expected RULE or INPA ... INPL in ASG(" + name + "), found \"" + item.text + "\""};
                    return false;
                }
            }
        }
        for (const auto &r : uagRefs)
            if (!cfg.uags.count(r.second)) {
                err = {r.first, "RULE names UAG(" + r.second + "), which is not defined"};
                return false;
            }
        for (const auto &r : hagRefs)
            if (!cfg.hags.count(r.second)) {
                err = {r.first, "RULE names HAG(" + r.second + "), which is not defined"};
                return false;
            }
        return true;
    }

    std::vector<int> calcLines; /* rules with CALC conditions, for the warning */

private:
    // Entered with pos_ just past the word RULE. Reads (level,access) with an optional third word,
    // then optional conditions in braces.
    bool parseRule(asRule &rule, asError &err, std::vector<std::pair<int, std::string>> &uagRefs,
                   std::vector<std::pair<int, std::string>> &hagRefs)
    {
        // The line of the word RULE itself, so a bad level or access is reported there even when
        // the arguments run over several lines.
        int line = t_[pos_ - 1].line;
        std::string level, access, trap;
        if (!punct("(", err) || !value(level, "a level (0 or 1)", err) || !punct(",", err) ||
            !value(access, "NONE, READ or WRITE", err))
            return false;
        if (more(",") && !value(trap, "TRAPWRITE or NOTRAPWRITE", err))
            return false;
        if (!punct(")", err))
            return false;
        // Compared as text, so "01" or "1.0" is refused and the digit arithmetic below can yield
        // only 0 or 1.
        if (level != "0" && level != "1") {
            err = {line, "RULE level \"" + level + "\" is not 0 or 1"};
            return false;
        }
        rule.level = level[0] - '0';
        if (access == "NONE")
            rule.access = asNOACCESS;
        else if (access == "READ")
            rule.access = asREAD;
        else if (access == "WRITE")
            rule.access = asWRITE;
        else {
            err = {line, "RULE access \"" + access + "\" is not NONE, READ or WRITE"};
            return false;
        }
        // The trap word is checked for spelling only; it is not stored in the rule.
        if (!trap.empty() && trap != "TRAPWRITE" && trap != "NOTRAPWRITE") {
            err = {line, "\"" + trap + "\" is not TRAPWRITE or NOTRAPWRITE"};
            return false;
        }
        // Without braces the rule has no conditions and applies to every user and host:
        // RULE(1,READ) lets everybody read.
        if (!more("{"))
            return true;
        while (!more("}")) {
            if (pos_ >= t_.size()) {
                err = {lastLine_, "unexpected end of file in RULE, expected '}'"};
                return false;
            }
            const asToken &c = t_[pos_];
            std::vector<std::string> names;
            if (c.kind == asToken::Word && (c.text == "UAG" || c.text == "HAG")) {
                pos_++;
                if (!punct("(", err) || !list(")", names, err))
                    return false;
                // Repeated conditions add to the same list, so "UAG(a,b) UAG(c)" means a member of
                // a, b or c.
                for (const std::string &n : names) {
                    (c.text == "UAG" ? rule.uags : rule.hags).push_back(n);
                    (c.text == "UAG" ? uagRefs : hagRefs).push_back({c.line, n});
                }
            } else if (c.kind == asToken::Word && c.text == "CALC") {
                pos_++;
                std::string expr;
                if (!punct("(", err) || !value(expr, "a CALC expression", err) || !punct(")", err))
                    return false;
                // The expression itself is not kept. The flag alone makes asRights pass over the
                // rule.
                rule.calc = true;
                calcLines.push_back(c.line);
            } else {
                err = {c.line, "expected UAG, HAG or CALC in RULE, found \"" + c.text + "\""};
                return false;
            }
        }
        return true;
    }

    // Takes an optional punctuation mark, moving on only when it is there. Checking the kind keeps
    // a quoted "{" from being taken for a brace.
    bool more(const char *p)
    {
        if (pos_ < t_.size() && t_[pos_].kind == asToken::Punct && t_[pos_].text == p) {
            pos_++;
            return true;
        }
        return false;
    }
    // The same for a mark that must be there. At the end of the tokens the error carries the
    // file's last line.
    bool punct(const char *p, asError &err)
    {
        if (more(p))
            return true;
        int line = pos_ < t_.size() ? t_[pos_].line : lastLine_;
        err = {line, std::string("expected '") + p + "'" +
                         (pos_ < t_.size() ? ", found \"" + t_[pos_].text + "\"" : " before the end of file")};
        return false;
    }
    // Takes any token that is not punctuation, so names may be bare words or quoted strings.
    bool value(std::string &out, const char *what, asError &err)
    {
        if (pos_ >= t_.size() || t_[pos_].kind == asToken::Punct) {
            int line = pos_ < t_.size() ? t_[pos_].line : lastLine_;
            err = {line, std::string("expected ") + what +
                             (pos_ < t_.size() ? ", found '" + t_[pos_].text + "'" : " before the end of file")};
            return false;
        }
        out = t_[pos_++].text;
        return true;
    }
    // Names separated by commas up to close.
    bool list(const char *close, std::vector<std::string> &names, asError &err)
    {
        // An empty list is accepted here, but a trailing comma is not: after "a," value() wants
        // another name.
        if (more(close))
            return true;
        for (;;) {
            std::string n;
            if (!value(n, "a name", err))
                return false;
            names.push_back(n);
            if (more(close))
                return true;
            if (!punct(",", err))
                return false;
        }
    }

    const std::vector<asToken> &t_;
    int lastLine_;
    size_t pos_ = 0;
};

// Reads and parses the file; prints one line and returns NULL when it is not good.
std::shared_ptr<asConfig> load(const std::string &file, const std::string &substitutions)
{
    std::string why;
    char **pairs = nullptr;
    // Nothing has been allocated for the handle yet, so this error can return directly.
    if (macParseDefns(nullptr, substitutions.c_str(), &pairs) < 0) {
        epicsStdoutPrintf("asInit: %s: bad substitutions \"%s\"; access security rules not loaded\n",
                          file.c_str(), substitutions.c_str());
        return nullptr;
    }
    MAC_HANDLE *macros = nullptr;
    macCreateHandle(&macros, nullptr);
    macInstallMacros(macros, pairs);
    free(pairs);
    // Deletes the macro handle on each of the return paths below.
    std::unique_ptr<MAC_HANDLE, long (*)(MAC_HANDLE *)> owner(macros, macDeleteHandle);
    std::ifstream in(file);
    if (!in) {
        epicsStdoutPrintf("asInit: cannot read \"%s\": %s; access security rules not loaded\n",
                          file.c_str(), strerror(errno));
        return nullptr;
    }
    std::vector<asToken> tokens;
    std::string line, expanded;
    int lineNo = 0;
    asError err{0, ""};
    // Returns nullptr, which becomes an empty shared_ptr, so each error exit can print and return
    // in one statement.
    auto fail = [&file](const asError &e) {
        epicsStdoutPrintf("asInit: %s:%d: %s; access security rules not loaded\n", file.c_str(), e.line,
                          e.message.c_str());
        return nullptr;
    };
    while (std::getline(in, line)) {
        lineNo++;
        // Expansion comes before splitting into tokens, so a macro's value may contain commas,
        // braces or whole conditions. Working line by line keeps each token's line number that of
        // the file.
        if (!expandLine(macros, line, expanded, why))
            return fail({lineNo, why});
        if (!dbLexLine(expanded, lineNo, asFileRules, tokens, why))
            return fail({lineNo, why});
    }
    // A file without any groups still yields a configuration. asRights then finds no DEFAULT and
    // gives asNOACCESS, quite unlike having no file at all.
    std::shared_ptr<asConfig> cfg = std::make_shared<asConfig>();
    asParser parser(tokens, lineNo);
    if (!parser.parse(*cfg, err))
        return fail(err);
    for (int l : parser.calcLines)
        epicsStdoutPrintf("asInit: %s:%d: CALC conditions are not evaluated here; this RULE grants nothing\n",
                          file.c_str(), l);
    // Host names to addresses, for matching connections by where they come from.
    if (__atomic_load_n(&asCheckClientIP, __ATOMIC_RELAXED)) {
        for (auto &entry : cfg->hags) {
            for (const std::string &name : entry.second.names) {
                in_addr a;
                // A dotted address is taken as it stands, without asking the resolver.
                if (inet_pton(AF_INET, name.c_str(), &a) == 1) {
                    entry.second.addresses.insert(name);
                    continue;
                }
                addrinfo hints{}, *res = nullptr;
                hints.ai_family = AF_INET;
                // With one socket type given, getaddrinfo does not repeat each address for every
                // type.
                hints.ai_socktype = SOCK_STREAM;
                int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
                // An unknown host costs only its own entry; the rest of the file still loads.
                if (rc != 0) {
                    epicsStdoutPrintf("asInit: %s: HAG(%s): host \"%s\" does not resolve (%s); it matches no client\n",
                                      file.c_str(), entry.first.c_str(), name.c_str(), gai_strerror(rc));
                    continue;
                }
                // A host with several addresses matches a connection from any of them.
                for (addrinfo *p = res; p; p = p->ai_next) {
                    char text[INET_ADDRSTRLEN];
                    const sockaddr_in *sin = reinterpret_cast<const sockaddr_in *>(p->ai_addr);
                    if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof text))
                        entry.second.addresses.insert(text);
                }
                freeaddrinfo(res);
            }
        }
    }
    return cfg;
}

void asInitHook(initHookState s)
{
    // First thing in iocInit, so the server knows before it starts.
    if (s == initHookAtBeginning) {
        // Copied out in a block of its own because asInit locks the same mutex, which must be free
        // by then.
        bool named;
        {
            asState &st = state();
            std::lock_guard<std::mutex> guard(st.mutex);
            named = !st.filename.empty();
        }
        if (named)
            asInit();
    }
}

} // namespace

// Only remembers the name. The file is opened at iocInit, or when asInit is called directly.
extern "C" int asSetFilename(const char *acf)
{
    asState &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.filename = acf ? acf : "";
    if (!s.hooked) {
        s.hooked = true;
        initHookRegister(asInitHook);
    }
    return 0;
}

extern "C" int asSetSubstitutions(const char *substitutions)
{
    asState &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    s.substitutions = substitutions ? substitutions : "";
    return 0;
}

// Takes a copy of the settings, loads without the lock, then swaps the new rules in and tells the
// listeners. It can be called again at run time to reread the file.
extern "C" int asInit(void)
{
    asState &s = state();
    std::string file, substitutions;
    bool hadRules;
    {
        // The lock ends with this block because load() may wait on the disk or on host lookups.
        // Meanwhile asRights goes on answering from the old rules.
        std::lock_guard<std::mutex> guard(s.mutex);
        file = s.filename;
        substitutions = s.substitutions;
        hadRules = s.config != nullptr;
    }
    if (file.empty()) {
        {
            std::lock_guard<std::mutex> guard(s.mutex);
            // With no file named, any earlier rules are dropped and everybody gets asWRITE again.
            s.config.reset();
            s.failed = false;
        }
        // Listeners are left alone when there were no rules to take away.
        if (hadRules)
            tellListeners();
        return 0;
    }
    std::shared_ptr<asConfig> cfg = load(file, substitutions);
    {
        std::lock_guard<std::mutex> guard(s.mutex);
        if (!cfg) {
            // A failed reload keeps the rules in force; a failed first load leaves none.
            if (!hadRules)
                s.failed = true;
            return -1;
        }
        // An asRights call still working on the old configuration holds its own shared_ptr, so the
        // old one is freed only after that call ends.
        s.config = cfg;
        s.failed = false;
    }
    tellListeners();
    return 0;
}

extern "C" void *asRegisterRulesChanged(asRulesChangedFunc func, void *arg)
{
    if (!func)
        return nullptr;
    asListeners &l = listeners();
    std::lock_guard<std::mutex> guard(l.mutex);
    l.list.emplace_back(new asListener{func, arg});
    return l.list.back().get();
}

// Waits on the lock tellListeners holds during its calls, which is how the promise in the header
// is kept. A null or unknown handle matches no entry and changes nothing.
extern "C" void asCancelRulesChanged(void *handle)
{
    asListeners &l = listeners();
    std::lock_guard<std::mutex> guard(l.mutex);
    l.list.erase(std::remove_if(l.list.begin(), l.list.end(),
                                [handle](const std::unique_ptr<asListener> &e) { return e.get() == handle; }),
                 l.list.end());
}

extern "C" int asInitFailed(void)
{
    asState &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.failed ? 1 : 0;
}

// Stays 1 after a failed reload, as the earlier configuration is kept.
extern "C" int asActive(void)
{
    asState &s = state();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.config ? 1 : 0;
}

// Gives the highest access among the matching rules, so their order in the file does not matter.
extern "C" asAccessRights asRights(const char *asg, int asl, const char *user, const char *hostName,
                                   const char *peerAddress)
{
    std::shared_ptr<const asConfig> cfg;
    {
        asState &s = state();
        std::lock_guard<std::mutex> guard(s.mutex);
        // Must come before the test of config: after a failed first load config is null too, and
        // the next test would grant asWRITE.
        if (s.failed)
            return asNOACCESS;
        if (!s.config)
            return asWRITE;
        cfg = s.config;
    }
    // A null, empty or unknown group uses DEFAULT. If the file has no DEFAULT either, the answer
    // is asNOACCESS.
    auto group = cfg->asgs.find(asg && *asg ? asg : "DEFAULT");
    if (group == cfg->asgs.end())
        group = cfg->asgs.find("DEFAULT");
    if (group == cfg->asgs.end())
        return asNOACCESS;
    const std::string who = user ? user : "";
    const bool byAddress = __atomic_load_n(&asCheckClientIP, __ATOMIC_RELAXED) != 0;
    // Compared as text with the set load() built. A missing address or name becomes empty and
    // matches no HAG, though rules without a HAG can still apply.
    const std::string host = byAddress ? (peerAddress ? peerAddress : "") : lower(hostName ? hostName : "");
    asAccessRights best = asNOACCESS;
    for (const asRule &rule : group->second) {
        // Skips rules that do not cover the field's level and those that could not improve the
        // result. With RULE(1,READ) and RULE(0,WRITE), a field of ASL 1 gets asREAD because 1 > 0
        // rules out the second, while ASL 0 gets asWRITE.
        if (asl > rule.level || rule.calc || rule.access <= best)
            continue;
        bool userOk = rule.uags.empty();
        for (const std::string &u : rule.uags) {
            auto it = cfg->uags.find(u);
            if (it != cfg->uags.end() && it->second.count(who))
                userOk = true;
        }
        bool hostOk = rule.hags.empty();
        for (const std::string &h : rule.hags) {
            auto it = cfg->hags.find(h);
            if (it == cfg->hags.end() || host.empty())
                continue;
            if ((byAddress ? it->second.addresses : it->second.names).count(host))
                hostOk = true;
        }
        if (userOk && hostOk)
            best = rule.access;
    }
    return best;
}

extern "C" asAccessRights asChannelRights(const dbChannel *chan, const char *user, const char *hostName,
                                          const char *peerAddress)
{
    // Unlike asRights, which gives asWRITE without rules, a null channel gets nothing in any
    // state.
    if (!chan)
        return asNOACCESS;
    return asRights(dbChannelAsg(chan), dbChannelAsl(chan), user, hostName, peerAddress);
}
