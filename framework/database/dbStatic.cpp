// The static database: record types and their field tables, the records and their aliases, and
// the reader of database files (include, path, alias, info, merging, "*" records).
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "dbAccess.h"
#include "dbBase.h"
#include "dbLexer.h"
#include "epicsStdio.h"
#include "initHooks.h"
#include "macLib.h"

namespace {


// What is compiled in: the record types, and for each type name its device supports. The position
// in a device list is the number a record stores in DTYP, so the order of a list matters.
struct dbTypes {
    std::vector<const dbRecordType *> types;
    std::map<std::string, std::vector<const dset *>> devices;
};
// Built on first use, so code that registers from static constructors can run before this file's
// own statics are set up. It has no mutex, so registration belongs before other threads start
// looking things up.
dbTypes &types()
{
    static dbTypes *t = new dbTypes;
    return *t;
}

// The loaded records. A name is a key in byName or in aliases but not in both, which addAlias
// checks. inOrder holds the real records in the order they were made, without aliases.
struct dbStore {
    // Not recursive: code that holds it must not call dbFindRecord, dbAllRecords or dbAllAliases,
    // which lock it themselves.
    std::mutex mutex;
    std::map<std::string, dbCommon *> byName;
    std::map<std::string, dbCommon *> aliases;
    std::vector<dbCommon *> inOrder;
    std::vector<std::string> path{"."};
    // Only goes up. Deleting a record leaves a gap in the numbers, so they give an order and not a
    // count.
    int nextOrder = 0;
};
// Never destroyed: threads may touch records until the process ends.
dbStore &store()
{
    static dbStore *s = new dbStore;
    return *s;
}

// Set by the first init hook call and not cleared again. From then on dbLoadRecords refuses to
// load.
std::atomic<bool> initStarted{false};

} // namespace

void dbRegisterRecordType(const dbRecordType *type) { types().types.push_back(type); }

// The types whose soft support has an "Async Soft Channel" twin: the same routines, the writes
// through a Channel Access link made with completion (devSoftWrite).
static const char *const asyncSoftTypes[] = {"ai", "ao", "bi", "bo", "mbbi", "mbbo", "mbbiDirect",
                                             "mbboDirect", "longin", "longout", "int64in", "int64out",
                                             "stringin", "stringout", "lso", "printf", "calcout"};

// Device supports are added in the order they register, except that "Soft Channel" goes to the
// front. That insertion moves the others up by one, so a DTYP number stored before it would select
// a different device; registration has to be finished before records are loaded.
void dbRegisterDevice(const char *recordType, const dset *device)
{
    auto &list = types().devices[recordType];
    // "Soft Channel" first: the default of DTYP.
    if (strcmp(device->name, "Soft Channel") == 0) {
        list.insert(list.begin(), device);
        for (const char *t : asyncSoftTypes)
            if (strcmp(t, recordType) == 0) {
                // The twin is a copy with another name, so it shares the routines of the original.
                // It is left allocated because the list keeps the pointer for the life of the
                // process.
                dset *twin = new dset(*device);
                twin->name = "Async Soft Channel";
                list.push_back(twin);
            }
    } else {
        list.push_back(device);
    }
}

// The lookup creates an empty list for a type that has no device support, so callers get a valid
// reference and need no missing case.
static const std::vector<const dset *> &devicesOf(const dbRecordType *type)
{
    return types().devices[type->name];
}

const dbRecordType *dbFindRecordType(const char *name)
{
    for (const dbRecordType *t : types().types)
        if (strcmp(t->name, name) == 0)
            return t;
    return nullptr;
}

std::vector<const dbRecordType *> dbRecordTypes()
{
    std::vector<const dbRecordType *> v = types().types;
    std::sort(v.begin(), v.end(), [](const dbRecordType *a, const dbRecordType *b) {
        return strcmp(a->name, b->name) < 0;
    });
    return v;
}

// The common fields are searched first, so a field of the record type with the same name as a
// common one would not be found.
const dbFldDes *dbFindField(const dbRecordType *type, const char *name)
{
    for (int i = 0; i < dbNCommonFields; i++)
        if (strcmp(dbCommonFields[i].name, name) == 0)
            return &dbCommonFields[i];
    for (int i = 0; i < type->nFields; i++)
        if (strcmp(type->fields[i].name, name) == 0)
            return &type->fields[i];
    return nullptr;
}

// Sorted by name, not in declaration order. create applies the defaults in this order, and
// setField takes its suggestion from it.
std::vector<const dbFldDes *> dbAllFields(const dbRecordType *type)
{
    std::vector<const dbFldDes *> v;
    for (int i = 0; i < dbNCommonFields; i++)
        v.push_back(&dbCommonFields[i]);
    for (int i = 0; i < type->nFields; i++)
        v.push_back(&type->fields[i]);
    std::sort(v.begin(), v.end(), [](const dbFldDes *a, const dbFldDes *b) { return strcmp(a->name, b->name) < 0; });
    return v;
}

// A DTYP number past the end of the list gives null, which is also the result for a type without
// any device support.
const dset *dbRecordDevice(const dbCommon *prec)
{
    const auto &list = devicesOf(prec->rdes);
    return prec->dtyp < list.size() ? list[prec->dtyp] : nullptr;
}

std::vector<const dset *> dbTypeDevices(const dbRecordType *type) { return devicesOf(type); }

// Real names are tried first, then aliases, and an alias yields the record it stands for. The
// commands of the database file use this too, so merging into or deleting an alias acts on its
// target. The lock is released before the return, so it guards the lookup and not the record.
dbCommon *dbFindRecord(const char *name)
{
    if (!name)
        return nullptr;
    dbStore &s = store();
    std::lock_guard<std::mutex> guard(s.mutex);
    auto it = s.byName.find(name);
    if (it != s.byName.end())
        return it->second;
    it = s.aliases.find(name);
    return it == s.aliases.end() ? nullptr : it->second;
}

// Returns a copy, so the caller can walk the list without holding the mutex and can look up
// records while doing so.
std::vector<dbCommon *> dbAllRecords()
{
    dbStore &s = store();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.inOrder;
}

std::vector<std::pair<std::string, dbCommon *>> dbAllAliases()
{
    dbStore &s = store();
    std::lock_guard<std::mutex> guard(s.mutex);
    return {s.aliases.begin(), s.aliases.end()};
}

bool dbIocInitStarted() { return initStarted; }

// Works from the field table alone: the address is the start of the record plus the field's
// offset. The record needs its rdes and rset set first, as create does before it applies defaults.
// Returns false, with paddr untouched, when the type has no such field.
bool dbFieldAddr(dbCommon *prec, const char *field, dbAddr *paddr)
{
    const dbFldDes *f = dbFindField(prec->rdes, field);
    if (!f)
        return false;
    memset(paddr, 0, sizeof *paddr);
    paddr->precord = prec;
    paddr->pfldDes = f;
    paddr->pfield = reinterpret_cast<char *>(prec) + f->offset;
    paddr->no_elements = 1;
    paddr->field_type = f->type;
    paddr->field_size = static_cast<short>(f->type == DBF_STRING ? f->size : f->size);
    paddr->special = f->special;
    paddr->dbr_field_type = static_cast<short>(dbDBRnewToDBRold(f->type));
    // Comes last because the record support replaces what was filled in above, such as the storage
    // address, type and element count of an array field.
    if (f->special == SPC_DBADDR && prec->rset->cvt_dbaddr)
        prec->rset->cvt_dbaddr(paddr);
    return true;
}

// Splits the name at its first dot, which is unambiguous because validName refuses dots in record
// names. "tank" and "tank." both mean tank.VAL, and "tank.DESC$" means DESC served as characters.
// The two error codes tell an unknown record from an unknown field.
long dbNameToAddr(const char *pname, dbAddr *paddr)
{
    if (!pname)
        return S_db_notFound;
    std::string name(pname), field = "VAL";
    bool asString = false;
    size_t dot = name.find('.');
    if (dot != std::string::npos) {
        field = name.substr(dot + 1);
        name = name.substr(0, dot);
        // The '$' is removed before the empty check, so "tank.$" becomes VAL with the character
        // form asked for.
        if (!field.empty() && field.back() == '$') {
            asString = true;
            field.pop_back();
        }
        if (field.empty())
            field = "VAL";
    }
    dbCommon *prec = dbFindRecord(name.c_str());
    if (!prec)
        return S_db_notFound;
    if (!dbFieldAddr(prec, field.c_str(), paddr))
        return S_db_badField;
    if (asString && (paddr->field_type == DBF_STRING || paddr->field_type >= DBF_INLINK)) {
        // Served as the characters of the string (long paths, long link text).
        paddr->asString = true;
        // Only the type and count offered to clients change; field_type keeps the real type, which
        // the next line still needs. A string field of 40 bytes gives 40 elements, a link field
        // 1024. For a numeric field the '$' has no effect.
        paddr->dbr_field_type = DBR_CHAR;
        paddr->no_elements = paddr->field_type == DBF_STRING ? paddr->pfldDes->size : 1024;
    }
    return 0;
}

// Copies at most size - 1 characters and fills the rest with zeros, so the result is terminated
// and holds no old bytes. With size 8, "abc" gives 3 characters and 5 zeros, and "abcdefghij"
// gives "abcdefg" and one zero. A null source counts as empty; a size of 0 writes nothing.
void dbStrCopy(char *dst, size_t size, const char *src)
{
    if (!size)
        return;
    size_t n = strnlen(src ? src : "", size - 1);
    memcpy(dst, src ? src : "", n);
    memset(dst + n, 0, size - n);
}

void dbInitError(dbCommon *prec, const std::string &why)
{
    epicsStdoutPrintf("%s: %s\n", prec->name, why.c_str());
}

// ---------------------------------------------------------------------------------------------
// Reading database files

namespace {

// The characters a word may hold without quotes. The brackets are among them, which is why value()
// meets "[1" and "2]" as words, and '*' lets record(*, name) be read.
const dbLexRules dbFileRules = {"_-+:.[]<>;*", false, false, true};

// Cuts a line at the first '#' outside quotes, so the '#' in "a#1" stays. It runs before macro
// expansion: an undefined macro in a comment does not stop the load, and a '#' that comes from a
// macro's value is kept. Quote state starts afresh on each line.
std::string stripComment(const std::string &line)
{
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        // Inside quotes a backslash takes the next character with it, so \" does not end the
        // string.
        if (quote && line[i] == '\\')
            i++;
        else if (line[i] == quote)
            quote = 0;
        else if (!quote && (line[i] == '"' || line[i] == '\''))
            quote = line[i];
        else if (!quote && line[i] == '#')
            return line.substr(0, i);
    }
    return line;
}

// The escapes of quoted values: \n \t \xHH ..., other \c is c (\" and \\ the lexer took).
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        // A backslash that is the last character has nothing to escape and is kept.
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        char c = s[++i];
        switch (c) {
        case 'a': out += '\a'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '\'': out += '\''; break;
        // A NUL would end the C string anyway, so the rest of the value is dropped here.
        case '0': return out;
        case 'x': {
            int v = 0, n = 0;
            // Takes at most two hex digits: "\x41B" gives 4 * 16 + 1 = 65, the letter A, and the B
            // that follows stays an ordinary character.
            while (n < 2 && i + 1 < s.size() && isxdigit(static_cast<unsigned char>(s[i + 1]))) {
                char h = s[++i];
                v = v * 16 + (isdigit(static_cast<unsigned char>(h)) ? h - '0' : (tolower(h) - 'a' + 10));
                n++;
            }
            out += static_cast<char>(v);
            break;
        }
        default:
            out += '\\';
            out += c;
        }
    }
    return out;
}

// Carries no data: fail() has already printed and counted the error when it throws this. file()
// catches it, so it ends one file and not the files that include it.
struct dbLoadError {};

class dbLoader {
public:
    explicit dbLoader(MAC_HANDLE *macros) : macros_(macros) {}

    // Reads a file in two passes: all lines are expanded and split into tokens, then item() works
    // through the tokens. An undefined macro or a bad token therefore stops the file before it
    // makes a record, while a syntax error in the second pass leaves the records made before it in
    // place. Included files come back through here on the same loader and add to the same error
    // count.
    bool file(const std::string &path, const std::string &includedFrom, int includedLine)
    {
        std::string full = findFile(path);
        std::ifstream in(full);
        if (!in) {
            if (includedFrom.empty())
                epicsStdoutPrintf("dbLoadRecords: cannot read \"%s\": %s\n", path.c_str(), strerror(errno));
            else
                report("Can't open include file \"" + path + "\"", includedFrom, includedLine, "");
            errors_++;
            return false;
        }
        // The outermost file counts as depth 1, so 20 files may be open at once and the 21st is
        // refused. This also ends a file that includes itself. Each return below has to undo the
        // increment.
        if (++depth_ > 20) {
            report("include nested too deeply", includedFrom, includedLine, "");
            errors_++;
            depth_--;
            return false;
        }
        std::vector<dbLexToken> tokens;
        std::vector<std::string> lines;
        std::string line, why;
        int lineNo = 0;
        bool ok = true;
        while (std::getline(in, line)) {
            lineNo++;
            lines.push_back(line);
            // Each line is expanded before it is read, with the given macros only.
            std::string text = stripComment(line);
            // A line of 100 characters starts with 656 bytes. If the length reported reaches the
            // buffer's size, the line is expanded again into a larger buffer. The sign of the
            // result marks an undefined macro, hence the absolute value in the test.
            std::vector<char> buf(text.size() * 4 + 256);
            long n = macExpandString(macros_, text.c_str(), buf.data(), static_cast<long>(buf.size()));
            if (static_cast<size_t>(n < 0 ? -n : n) >= buf.size()) {
                buf.resize(static_cast<size_t>(n < 0 ? -n : n) + 1);
                n = macExpandString(macros_, text.c_str(), buf.data(), static_cast<long>(buf.size()));
            }
            std::string expanded(buf.data());
            if (n < 0) {
                // One message for the file, naming the first macro that has no value; nothing
                // of the file is loaded (every line is read before any record is made).
                size_t at = expanded.find("$(");
                // The name is cut from the expanded text, where an undefined macro still shows its
                // "$(" or "${". It ends at the first closing bracket, comma or equals sign.
                if (at == std::string::npos)
                    at = expanded.find("${");
                std::string name = at == std::string::npos ? "" : expanded.substr(at + 2);
                name = name.substr(0, name.find_first_of(")},="));
                epicsStdoutPrintf("dbLoadRecords: macro %s is undefined in file \"%s\" line %d; nothing loaded "
                                  "from this file\n", name.c_str(), full.c_str(), lineNo);
                errors_++;
                depth_--;
                return false;
            }
            // Reading goes on after a bad line, so one load reports the lexical errors of the
            // whole file.
            if (!dbLexLine(expanded, lineNo, dbFileRules, tokens, why)) {
                report(why, full, lineNo, line);
                errors_++;
                ok = false;
            }
        }
        if (!ok) {
            depth_--;
            return false;
        }
        // Set only now, after the first pass: until here the parsing state is still that of the
        // including file. The pointers refer to locals of this call, so include() must put the old
        // ones back when it returns.
        file_ = full;
        t_ = &tokens;
        lines_ = &lines;
        pos_ = 0;
        try {
            while (pos_ < tokens.size())
                item();
        } catch (const dbLoadError &) {
            ok = false;
        }
        depth_--;
        return ok && errors_ == 0;
    }

    int errors() const { return errors_; }

private:
    // Parsing state of the file being read; an include saves and restores it.
    struct Saved {
        std::string file;
        std::vector<dbLexToken> *t;
        std::vector<std::string> *lines;
        size_t pos;
    };

    // A name with a slash is used as it stands. Otherwise the first directory of the search path
    // that holds a readable file wins. If none does, the bare name is returned, so the open in
    // file() is tried in the current directory and sets errno for the message.
    std::string findFile(const std::string &f) const
    {
        if (f.find('/') != std::string::npos)
            return f;
        for (const std::string &dir : store().path) {
            std::string p = dir + "/" + f;
            std::ifstream probe(p);
            if (probe)
                return dir == "." ? f : p;
        }
        return f;
    }

    void report(const std::string &msg, const std::string &file, int line, const std::string &token)
    {
        epicsStdoutPrintf("ERROR: %s\n", msg.c_str());
        std::string src;
        // The source line is shown only when the error lies in the file now being parsed, because
        // lines_ holds the text of that file alone.
        if (lines_ && line > 0 && static_cast<size_t>(line) <= lines_->size() && file == file_)
            src = (*lines_)[line - 1];
        if (token.empty())
            epicsStdoutPrintf(" in file \"%s\" line %d\n", file.c_str(), line);
        else
            epicsStdoutPrintf(" at or before '%s' in file \"%s\" line %d\n", token.c_str(), file.c_str(), line);
        if (!src.empty())
            epicsStdoutPrintf(" %d | %s\n", line, src.c_str());
    }

    [[noreturn]] void fail(const std::string &msg)
    {
        const dbLexToken *t = pos_ < t_->size() ? &(*t_)[pos_] : (t_->empty() ? nullptr : &t_->back());
        report(msg, file_, t ? t->line : 0, t ? t->text : "");
        errors_++;
        throw dbLoadError();
    }
    // An error that does not end the file: the rest is read.
    void soft(const std::string &msg, int line, const std::string &token)
    {
        report(msg, file_, line, token);
        errors_++;
    }

    // Fails at the end of the file, so callers can use the result unchecked. It does not move on;
    // the caller advances pos_.
    const dbLexToken &peek()
    {
        if (pos_ >= t_->size())
            fail("unexpected end of file");
        return (*t_)[pos_];
    }
    // Gives false at the end of the tokens instead of failing, so loops that wait for a bracket
    // need their own end check or a call to peek().
    bool isPunct(const char *p) { return pos_ < t_->size() && (*t_)[pos_].kind == dbLexToken::Punct && (*t_)[pos_].text == p; }
    void punct(const char *p)
    {
        if (!isPunct(p))
            fail(std::string("syntax error: expected '") + p + "'");
        pos_++;
    }
    // Takes a bare word or a quoted string and moves past it. Only quoted text has its escapes
    // resolved.
    std::string word(const char *what)
    {
        const dbLexToken &t = peek();
        if (t.kind == dbLexToken::Punct)
            fail(std::string("syntax error: expected ") + what);
        pos_++;
        return t.kind == dbLexToken::String ? unescape(t.text) : t.text;
    }

    // A field's value: a word, a quoted string, or a JSON array whose elements are numbers or
    // quoted strings (the lexer splits "[1, 2]" into words and commas).
    dbFileValue value()
    {
        // For [1, 2] the tokens are "[1", a comma and "2]". The first loses its bracket and adds
        // element 1, the comma goes into the text, and the last loses its bracket, adds element 2
        // and ends the loop. The result is the elements 1 and 2 and the text "[1,2]". The text is
        // for link fields and messages, the elements for array fields.
        dbFileValue v;
        const dbLexToken &t = peek();
        if (t.kind != dbLexToken::Word || t.text[0] != '[') {
            v.text = word("field value");
            v.quoted = t.kind == dbLexToken::String;
            return v;
        }
        v.array = true;
        v.text = "[";
        bool open = true, first = true;
        while (open) {
            const dbLexToken &e = peek();
            pos_++;
            if (e.kind == dbLexToken::Punct) {
                if (e.text != ",")
                    fail("syntax error: '" + e.text + "' in an array value");
                v.text += ",";
                continue;
            }
            if (e.kind == dbLexToken::String) {
                v.elements.push_back(unescape(e.text));
                // The elements get the plain string, but the text is rebuilt as JSON, so quotes
                // and backslashes are escaped again.
                std::string q;
                for (char c : e.text) {
                    if (c == '"' || c == '\\')
                        q += '\\';
                    q += c;
                }
                v.text += "\"" + q + "\"";
                continue;
            }
            std::string w = e.text;
            // Only the first word carries the opening bracket. For ["a"] it is that bracket alone
            // and leaves an empty word, which adds no element.
            if (first)
                w.erase(0, 1);
            first = false;
            if (!w.empty() && w.back() == ']') {
                w.pop_back();
                open = false;
            }
            if (w.find_first_of("[]") != std::string::npos)
                fail("syntax error: nested arrays are not taken as a field value");
            if (!w.empty())
                v.elements.push_back(w);
            v.text += w;
        }
        v.text += "]";
        return v;
    }

    // Handles one top-level statement. The keyword and its line are copied before pos_ moves on,
    // for use in later messages.
    void item()
    {
        const dbLexToken &kw = peek();
        if (kw.kind != dbLexToken::Word)
            fail("syntax error: expected a keyword");
        std::string k = kw.text;
        int line = kw.line;
        pos_++;
        if (k == "include") {
            include(word("file name"), line);
        } else if (k == "path" || k == "addpath") {
            std::string p = word("path");
            std::vector<std::string> dirs;
            std::stringstream ss(p);
            for (std::string d; std::getline(ss, d, ':');)
                if (!d.empty())
                    dirs.push_back(d);
            std::lock_guard<std::mutex> guard(store().mutex);
            // "path" replaces the search path and "addpath" extends it. Empty parts are dropped,
            // so "a::b" gives two directories. The change lasts beyond this file, for later loads
            // too.
            if (k == "path")
                store().path = dirs;
            else
                store().path.insert(store().path.end(), dirs.begin(), dirs.end());
        } else if (k == "record" || k == "grecord") {
            record(line);
        } else if (k == "alias") {
            punct("(");
            std::string rec = word("record name");
            punct(",");
            std::string alias = word("alias name");
            punct(")");
            dbCommon *prec = dbFindRecord(rec.c_str());
            if (!prec)
                soft("Alias \"" + alias + "\" refers to unknown record \"" + rec + "\"", line, alias);
            else
                addAlias(prec, alias, line);
        } else if (k == "menu" || k == "recordtype" || k == "device" || k == "driver" || k == "link" ||
                   k == "registrar" || k == "function" || k == "variable" || k == "breaktable") {
            // Definitions the record types here carry compiled in: skipped.
            if (isPunct("(")) {
                // The first token is known to be the opening bracket, so the depth is 1 after the
                // first pass. Nested pairs are counted until it returns to 0; an unclosed one runs
                // to the end of the tokens.
                int nest = 0;
                do {
                    if (isPunct("(")) nest++;
                    if (isPunct(")")) nest--;
                    pos_++;
                } while (nest > 0 && pos_ < t_->size());
            }
            if (isPunct("{")) {
                int nest = 0;
                do {
                    if (isPunct("{")) nest++;
                    if (isPunct("}")) nest--;
                    pos_++;
                } while (nest > 0 && pos_ < t_->size());
            }
        } else {
            fail("syntax error: unknown keyword \"" + k + "\"");
        }
    }

    // The result of file() is not needed here, since its errors are in the shared count. Reading
    // continues after the include statement even if the included file failed.
    void include(const std::string &f, int line)
    {
        Saved saved{file_, t_, lines_, pos_};
        file(f, file_, line);
        file_ = saved.file;
        t_ = saved.t;
        lines_ = saved.lines;
        pos_ = saved.pos;
    }

    // The name must be free among both records and aliases; repeating an alias for the same record
    // is an error too. It goes into the store for lookup and into the record's node, from which
    // deleteRecord learns which aliases to remove.
    void addAlias(dbCommon *prec, const std::string &alias, int line)
    {
        std::string why;
        if (!validName(alias, why)) {
            soft(why, line, alias);
            return;
        }
        dbStore &s = store();
        std::lock_guard<std::mutex> guard(s.mutex);
        if (s.byName.count(alias) || s.aliases.count(alias)) {
            soft("Can't create alias \"" + alias + "\" for \"" + prec->name + "\": the name is in use", line, alias);
            return;
        }
        s.aliases[alias] = prec;
        prec->node->aliases.push_back(alias);
    }

    // Keeps out characters that have a meaning elsewhere: the dot separates the field in
    // dbNameToAddr, and '$' starts a macro. A name of 60 characters passes, one of 61 does not.
    static bool validName(const std::string &n, std::string &why)
    {
        if (n.empty() || n.size() > 60) {
            why = "Record name \"" + n + "\" must be 1 to 60 characters";
            return false;
        }
        for (char c : n)
            if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '.' || c == '$') {
                why = std::string("Bad character '") + c + "' in record name \"" + n + "\"";
                return false;
            }
        return true;
    }

    // A type of "*" adds to an existing record, "#" deletes one, and a real type makes a record
    // or, if one of that type exists, merges into it. When prec ends up null the body is still
    // parsed, but its contents are dropped, so one bad record does not upset the reading of the
    // next.
    void record(int line)
    {
        punct("(");
        std::string typeName = word("record type");
        punct(",");
        std::string name = word("record name");
        punct(")");
        dbCommon *prec = nullptr;
        std::string why;
        if (!validName(name, why)) {
            soft(why, line, name);
        } else if (typeName == "*") {
            prec = dbFindRecord(name.c_str());
            if (!prec)
                soft("Record \"" + name + "\" not found", line, name);
        } else if (typeName == "#") {
            // In a file this type has to be quoted, because a bare '#' starts a comment. A missing
            // record gives only a warning and is not counted as an error.
            prec = dbFindRecord(name.c_str());
            if (!prec)
                epicsStdoutPrintf("Warning: record \"%s\" to delete not found\n", name.c_str());
            else
                deleteRecord(prec);
            prec = nullptr;
        } else {
            const dbRecordType *type = dbFindRecordType(typeName.c_str());
            prec = dbFindRecord(name.c_str());
            if (!type) {
                fail("Record \"" + name + "\" is of unknown type \"" + typeName + "\"");
            } else if (prec && prec->rdes != type) {
                // Existing records keep their type. The new definition is reported and its body
                // ignored, and the old record stays as it was.
                soft("Record \"" + name + "\" of type \"" + prec->rdes->name + "\" redefined with new type \"" +
                         typeName + "\"",
                     line, name);
                prec = nullptr;
            } else if (!prec) {
                prec = create(type, name, line);
            }
        }
        if (isPunct("{")) {
            pos_++;
            body(prec);
        }
    }

    // Builds the record completely before it enters the store, so a lookup from another thread
    // cannot find it half filled. The default values are put without holding the mutex.
    dbCommon *create(const dbRecordType *type, const std::string &name, int line)
    {
        // The whole record starts as zero bytes, so fields without a default are 0 or empty. The
        // size comes from the record type, which has its own fields after the common ones.
        dbCommon *prec = static_cast<dbCommon *>(calloc(1, type->recSize));
        dbStrCopy(prec->name, sizeof prec->name, name.c_str());
        prec->rdes = type;
        prec->rset = type->recSup;
        dbStrCopy(prec->rtyp, sizeof prec->rtyp, type->name);
        prec->node = new dbRecordNode;
        prec->node->prec = prec;
        prec->node->file = file_;
        prec->node->line = line;
        // Links start as empty constants, fields at their defaults.
        for (const dbFldDes *f : dbAllFields(type)) {
            if (f->type >= DBF_INLINK && f->type <= DBF_FWDLINK) {
                DBLINK *l = reinterpret_cast<DBLINK *>(reinterpret_cast<char *>(prec) + f->offset);
                dbParseLink("", static_cast<short>(f->type), l, nullptr);
            }
        }
        // A second loop, because a default may itself belong to a link field, and that needs its
        // link set up first. A default that is refused is printed but does not fail the load.
        for (const dbFldDes *f : dbAllFields(type)) {
            if (!f->initial)
                continue;
            dbAddr a;
            dbFieldAddr(prec, f->name, &a);
            std::string why;
            if (dbPutStringStatic(&a, f->initial, &why) != 0)
                epicsStdoutPrintf("%s.%s: default \"%s\": %s\n", prec->name, f->name, f->initial, why.c_str());
        }
        dbStore &s = store();
        std::lock_guard<std::mutex> guard(s.mutex);
        prec->node->order = s.nextOrder++;
        s.byName[name] = prec;
        s.inOrder.push_back(prec);
        return prec;
    }

    // The aliases go as well, so none is left pointing to a record that can no longer be found by
    // name.
    void deleteRecord(dbCommon *prec)
    {
        dbStore &s = store();
        std::lock_guard<std::mutex> guard(s.mutex);
        s.byName.erase(prec->name);
        for (const std::string &a : prec->node->aliases)
            s.aliases.erase(a);
        s.inOrder.erase(std::remove(s.inOrder.begin(), s.inOrder.end(), prec), s.inOrder.end());
        // The memory stays: nothing refers to it before iocInit, and it is small.
    }

    void body(dbCommon *prec)
    {
        // At the end of the tokens isPunct gives false and peek() fails, so a missing '}' is
        // reported rather than looping on.
        while (!isPunct("}")) {
            const dbLexToken &kw = peek();
            int line = kw.line;
            std::string k = kw.text;
            if (kw.kind != dbLexToken::Word)
                fail("syntax error: expected field, info, alias or '}'");
            pos_++;
            if (k == "field") {
                punct("(");
                std::string f = word("field name");
                punct(",");
                dbFileValue v;
                // field(NAME,) without a value is accepted and sets an empty one.
                if (!isPunct(")"))
                    v = value();
                punct(")");
                if (prec)
                    setField(prec, f, v, line);
            } else if (k == "info") {
                punct("(");
                std::string n = word("info name");
                punct(",");
                std::string v = word("info value");
                punct(")");
                if (prec) {
                    auto &info = prec->node->info;
                    // An info name given twice keeps its place in the list and takes the later
                    // value.
                    auto it = std::find_if(info.begin(), info.end(), [&](const auto &p) { return p.first == n; });
                    if (it != info.end())
                        it->second = v;
                    else
                        info.emplace_back(n, v);
                }
            } else if (k == "alias") {
                punct("(");
                std::string a = word("alias name");
                punct(")");
                if (prec)
                    addAlias(prec, a, line);
            } else if (k == "include") {
                include(word("file name"), line);
            } else {
                // Steps back so that the message names the unknown keyword and not the token after
                // it.
                pos_--;
                fail("syntax error: expected field, info, alias or '}', found \"" + k + "\"");
            }
        }
        pos_++;
    }

    // Checks the field, then stores the value in one of three ways: kept for later, as array
    // elements, or as a string. A bad field is a soft error, so the record's other fields are
    // still set.
    void setField(dbCommon *prec, const std::string &f, const dbFileValue &fv, int line)
    {
        const std::string &v = fv.text;
        const dbFldDes *fd = dbFindField(prec->rdes, f.c_str());
        // An array's storage is sized by record support from FTVL and NELM, which the file may
        // give later: its value is kept and stored after the record's first init pass.
        bool deferred = fd && fd->type == DBF_NOACCESS && fd->special == SPC_DBADDR;
        dbAddr probe;
        if (fd && !deferred && !dbFieldAddr(prec, f.c_str(), &probe))
            fd = nullptr;
        // probe is filled only for fields that are not deferred, and the test reads it only for
        // those. A field without access that is not an array is treated as if it did not exist.
        if (!fd || (!deferred && probe.field_type == DBF_NOACCESS)) {
            std::string msg = std::string(prec->rdes->name) + " Record \"" + prec->name +
                              "\" does not have a field \"" + f + "\"";
            // The first field in name order whose first two letters match, whatever their case, is
            // suggested. A name of one letter is compared on that letter alone.
            std::string best;
            for (const dbFldDes *d : dbAllFields(prec->rdes))
                if (strncasecmp(d->name, f.c_str(), std::min<size_t>(2, f.size())) == 0 &&
                    best.empty())
                    best = d->name;
            soft(msg + (best.empty() ? "" : "\n    Did you mean \"" + best + "\"?"), line, f);
            return;
        }
        if (f == "NAME") {
            soft("NAME is not settable", line, f);
            return;
        }
        // A macro may expand to text that holds another reference, so the value is checked once
        // more before it is stored.
        if (v.find("$(") != std::string::npos || v.find("${") != std::string::npos) {
            soft(std::string(prec->name) + "." + f + " Has unexpanded macro", line, v);
            return;
        }
        if (deferred) {
            auto &pending = prec->node->arrayValues;
            // A field set twice keeps its last value: the earlier entry goes and the new one is
            // added at the end, which is the order dbApplyFileArraysPvt stores them in.
            pending.erase(std::remove_if(pending.begin(), pending.end(),
                                         [&](const dbFileValue &p) { return p.field == f; }),
                          pending.end());
            dbFileValue kept = fv;
            kept.field = f;
            pending.push_back(kept);
            if (prec->rdes->valName && f == prec->rdes->valName)
                prec->node->valGiven = true;
            return;
        }
        dbAddr a;
        dbFieldAddr(prec, f.c_str(), &a);
        // Link fields are let through, since an array there is the JSON text of a constant link.
        // It falls to the string put below as "[1,2]".
        if (fv.array && !(fd->type >= DBF_INLINK && fd->type <= DBF_FWDLINK) && a.no_elements <= 1) {
            soft("Can't set \"" + std::string(prec->name) + "." + f + "\" to " + v + ": not an array field", line, v);
            return;
        }
        if (fv.array && a.no_elements > 1) {
            std::string why;
            if (dbPutStaticElements(&a, fv.elements, &why) != 0) {
                soft("Can't set \"" + std::string(prec->name) + "." + f + "\" to " + v + ": " + why, line, v);
                return;
            }
            if (prec->rdes->valName && f == prec->rdes->valName)
                prec->node->valGiven = true;
            return;
        }
        // The size includes the closing NUL, so a field of 40 bytes takes 39 characters and a
        // value of 40 is refused instead of being cut.
        if (fd->type == DBF_STRING && v.size() >= fd->size) {
            soft("String is too long for " + std::string(prec->name) + "." + f + " (" +
                     std::to_string(fd->size - 1) + " characters at most)",
                 line, v);
            return;
        }
        std::string why;
        if (dbPutStringStatic(&a, v.c_str(), &why) != 0) {
            soft("Can't set \"" + std::string(prec->name) + "." + f + "\" to \"" + v + "\"" +
                     (why.empty() ? "" : ": " + why),
                 line, v);
            return;
        }
        if (fd->special == SPC_CALC && prec->rset->special) {
            // An expression is compiled as it is read: a bad one fails the field set.
            dbSetPutError("");
            // The expression text is already in the field, because the record support compiles it
            // from there. The error text was cleared first, so what dbLastPutError returns belongs
            // to this compilation.
            if (prec->rset->special(&a, 1) != 0) {
                soft(std::string(dbLastPutError()) + " in " + prec->name + "." + f, line, v);
                return;
            }
        }
        // Reached only when the value was accepted; the error paths above return first. The array
        // branches set the same flag themselves.
        if (prec->rdes->valName && f == prec->rdes->valName)
            prec->node->valGiven = true;
    }

    MAC_HANDLE *macros_;
    std::string file_;
    std::vector<dbLexToken> *t_ = nullptr;
    std::vector<std::string> *lines_ = nullptr;
    size_t pos_ = 0;
    int errors_ = 0;
    int depth_ = 0;
};

} // namespace

void dbInitDatabasePvt(initHookState state);

// Runs at the init stages and passes each one on. The flag is set first, so loading is already
// closed while the database is being initialised.
static void dbInitHook(initHookState state)
{
    initStarted = true;
    dbInitDatabasePvt(state);
}

// Registered at the first load, after the drivers configured before it: at each stage of
// iocInit their hooks run first (a plugin sets its starting values before PINI writes).
void dbRegisterInitHookPvt()
{
    static std::once_flag once;
    std::call_once(once, [] { initHookRegister(dbInitHook); });
}

extern "C" int dbLoadRecords(const char *file, const char *macros)
{
    // Comes before the checks, so even a call without a file name fixes the place of the database
    // among the init hooks.
    dbRegisterInitHookPvt();
    if (!file || !*file) {
        epicsStdoutPrintf("dbLoadRecords: no file name given\n");
        return -1;
    }
    if (initStarted) {
        epicsStdoutPrintf("dbLoadRecords: Records cannot be loaded after iocInit!\n");
        return -2;
    }
    {
        // The search path starts from EPICS_DB_INCLUDE_PATH when it is set.
        const char *env = getenv("EPICS_DB_INCLUDE_PATH");
        // The environment is read once. A later load would otherwise wipe out directories that
        // "path" and "addpath" statements have set. The variable replaces the default ".", and its
        // empty parts are skipped: "db::/opt/db" gives two directories.
        static bool pathSet = false;
        if (env && !pathSet) {
            pathSet = true;
            std::lock_guard<std::mutex> guard(store().mutex);
            store().path.clear();
            std::stringstream ss(env);
            for (std::string d; std::getline(ss, d, ':');)
                if (!d.empty())
                    store().path.push_back(d);
        }
    }
    MAC_HANDLE *macroTable = nullptr;
    if (macCreateHandle(&macroTable, nullptr) != 0)
        return -1;
    macSuppressWarning(macroTable, 1); // the loader says once what was undefined
    if (macros && *macros) {
        char **pairs = nullptr;
        if (macParseDefns(macroTable, macros, &pairs) < 0) {
            epicsStdoutPrintf("dbLoadRecords: \"%s\" not loaded: bad macros \"%s\"\n", file, macros);
            macDeleteHandle(macroTable);
            return -1;
        }
        macInstallMacros(macroTable, pairs);
        // macParseDefns returns the names and values in one allocated block, so a single free
        // releases them, after they have been installed.
        free(pairs);
    }
    dbLoader loader(macroTable);
    // The loader holds the macro handle, so the handle is deleted only after reading ends. A
    // failure does not take back records already made.
    bool ok = loader.file(file, "", 0) && loader.errors() == 0;
    macDeleteHandle(macroTable);
    if (!ok) {
        epicsStdoutPrintf("ERROR failed to load '%s'\n", file);
        return -1;
    }
    return 0;
}

// Stores the array values that setField put aside. It must run once the record support has
// allocated its arrays, because dbFieldAddr asks it for their address, type and size. An error is
// printed and the next value is still tried.
void dbApplyFileArraysPvt(dbCommon *prec)
{
    for (const dbFileValue &v : prec->node->arrayValues) {
        dbAddr a;
        if (!dbFieldAddr(prec, v.field.c_str(), &a))
            continue;
        std::string why;
        long status;
        // The type decides what plain text means: for a character array "abc" is three characters,
        // for a number array "5" is a single element. A JSON array is stored element by element in
        // both.
        bool chars = a.field_type == DBF_CHAR || a.field_type == DBF_UCHAR;
        if (v.array)
            status = dbPutStaticElements(&a, v.elements, &why);
        else if (chars)
            status = dbPutStringStatic(&a, v.text.c_str(), &why); // the characters and a NUL
        else
            status = dbPutStaticElements(&a, {v.text}, &why);
        if (status)
            epicsStdoutPrintf("%s.%s: can't set \"%s\": %s\n", prec->name, v.field.c_str(), v.text.c_str(),
                              why.c_str());
    }
    // A second call for the same record then stores nothing and cannot overwrite later values.
    prec->node->arrayValues.clear();
}
