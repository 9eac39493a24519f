// Substitution files: a database file instantiated once per set of substitutions. The file is
// read whole, expanded with the command line's macros (leaving the others for the database
// file), split into tokens and parsed by recursive descent; each set calls dbLoadRecords as it
// is parsed, so loads before a syntax error stay, as on the platform.
#include "dbLoadTemplate.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "dbAccess.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "macLib.h"

// The most names a pattern may list; a longer one is a syntax error. The shell can change it,
// through templateVars.
int dbTemplateMaxVars = 100;

namespace {

enum class Tok { Word, Quoted, Open, Close, Equals, Comma, End };

struct Token {
    Tok kind;
    std::string text;  // a quoted string keeps its quotes
    int line;
};

struct SyntaxError {
    std::string token;
    int line;
};

bool wordChar(char c)
{
    // '$' and parentheses are not among these, so a macro reference left unexpanded must stand
    // inside quotes.
    return isalnum(static_cast<unsigned char>(c)) || strchr("_-+:./\\[]<>;", c);
}

// Splits the (expanded) lines into tokens; false with the offending text on a bad character
// or a quote not closed on its line.
bool tokenize(const std::vector<std::string> &lines, std::vector<Token> &tokens, SyntaxError &err)
{
    for (size_t n = 0; n < lines.size(); ++n) {
        const std::string &s = lines[n];
        int line = static_cast<int>(n) + 1;
        for (size_t i = 0; i < s.size();) {
            char c = s[i];
            if (isspace(static_cast<unsigned char>(c))) {
                ++i;
            } else if (c == '#') {
                break;
            } else if (c == '{' || c == '}' || c == '=' || c == ',') {
                Tok k = c == '{' ? Tok::Open : c == '}' ? Tok::Close : c == '=' ? Tok::Equals : Tok::Comma;
                tokens.push_back({k, std::string(1, c), line});
                ++i;
            } else if (c == '"' || c == '\'') {
                // Steps over a backslash and the character after it together, so "a\"b" ends at
                // its last quote. The text keeps the backslashes and quotes, for the macro parser
                // that reads it later.
                size_t j = i + 1;
                while (j < s.size() && s[j] != c) j += s[j] == '\\' && j + 1 < s.size() ? 2 : 1;
                if (j >= s.size()) {
                    err = {s.substr(i), line};
                    return false;
                }
                tokens.push_back({Tok::Quoted, s.substr(i, j + 1 - i), line});
                i = j + 1;
            } else if (wordChar(c)) {
                size_t j = i;
                while (j < s.size() && wordChar(s[j])) ++j;
                tokens.push_back({Tok::Word, s.substr(i, j - i), line});
                i = j;
            } else {
                err = {std::string(1, c), line};
                return false;
            }
        }
    }
    // The closing End token lets peek read without a bounds test; next never moves past it.
    tokens.push_back({Tok::End, "", static_cast<int>(lines.size())});
    return true;
}

std::string unquote(const Token &t)
{
    if (t.kind != Tok::Quoted) return t.text;
    return t.text.substr(1, t.text.size() - 2);
}

// Walks the tokens with one position: parse takes the top-level blocks, body the sets within a
// file block, and load runs for each set as soon as it is read. fail throws from any depth, up to
// dbLoadTemplate. tokens is held by reference, so it must outlive the parser, and it must end with
// End.
class Parser {
public:
    Parser(const std::vector<Token> &tokens, const char *file, const char *commandLine)
        : t_(tokens), file_(file), commandLine_(commandLine ? commandLine : "")
    {
    }

    void parse()
    {
        while (peek().kind != Tok::End) {
            const Token &k = next();
            if (k.kind == Tok::Word && k.text == "global") {
                global();
            } else if (k.kind == Tok::Word && k.text == "file") {
                const Token &name = next();
                if (name.kind != Tok::Word && name.kind != Tok::Quoted) fail(name);
                expect(Tok::Open);
                body(unquote(name));
                expect(Tok::Close);
            } else {
                fail(k);
            }
        }
    }

private:
    // "{" defs "}" after "global": kept for every later set.
    void global()
    {
        expect(Tok::Open);
        std::string defs = definitions();
        expect(Tok::Close);
        // Later global blocks are appended: "A=1" and then "B=2" give "A=1,B=2", which also
        // carries over into later file blocks.
        if (!defs.empty()) globals_ += (globals_.empty() ? "" : ",") + defs;
    }

    // Reads a pattern followed by rows of values, or else sets of name=value definitions. It
    // returns at the first token that starts neither a set nor a global block, and parse then
    // requires that to be the closing brace.
    void body(const std::string &dbFile)
    {
        if (peek().kind == Tok::Word && peek().text == "pattern") {
            next();
            expect(Tok::Open);
            std::vector<std::string> names;
            // Commas between names are optional, and a quoted name ends the list, so the brace
            // test below rejects it.
            while (peek().kind == Tok::Word) {
                names.push_back(next().text);
                if (peek().kind == Tok::Comma) next();
            }
            if (static_cast<int>(names.size()) > dbTemplateMaxVars) {
                epicsStdoutPrintf("dbLoadTemplate: %s line %d: more than %d names in the pattern\n",
                                  file_, peek().line, dbTemplateMaxVars);
                fail(peek());
            }
            expect(Tok::Close);
            for (;;) {
                if (globalNext()) continue;
                oldRowName();
                if (peek().kind != Tok::Open) return;
                next();
                patternRow(dbFile, names);
                expect(Tok::Close);
            }
        }
        for (;;) {
            if (globalNext()) continue;
            oldRowName();
            if (peek().kind != Tok::Open) return;
            next();
            // The load happens before the closing brace is checked, so a set followed by a wrong
            // token has already been loaded when the error is raised.
            load(dbFile, definitions());
            expect(Tok::Close);
        }
    }

    bool globalNext()
    {
        if (peek().kind != Tok::Word || peek().text != "global") return false;
        next();
        global();
        return true;
    }

    // "name {" before a set is an old form: the name means nothing.
    void oldRowName()
    {
        // Looking one past the current token stays in range, because a Word is never the last
        // token.
        if (peek().kind != Tok::Word || t_[pos_ + 1].kind != Tok::Open) return;
        const Token &w = next();
        epicsStdoutPrintf("dbLoadTemplate: %s line %d: deprecated syntax, '%s' before '{' is "
                          "ignored\n", file_, w.line, w.text.c_str());
    }

    // Pairs values with names by position: names P and N with the row {"a b", 3} give P="a b",N=3.
    // Missing values leave their names to the globals or the command line; surplus ones are
    // dropped with one warning per row.
    void patternRow(const std::string &dbFile, const std::vector<std::string> &names)
    {
        std::string defs;
        size_t i = 0;
        bool warned = false;
        while (peek().kind == Tok::Word || peek().kind == Tok::Quoted) {
            const Token &v = next();
            if (i < names.size()) {
                defs += (defs.empty() ? "" : ",") + names[i] + "=" + v.text;
            } else if (!warned) {
                epicsStdoutPrintf("dbLoadTemplate: Too many values given, line %d.\n", v.line);
                warned = true;
            }
            ++i;
            if (peek().kind == Tok::Comma) next();
        }
        load(dbFile, defs);
    }

    // defs := ( WORD "=" (WORD|QSTR) ","? )*, as "A=1,B=\"x y\"".
    std::string definitions()
    {
        std::string defs;
        while (peek().kind == Tok::Word) {
            std::string name = next().text;
            expect(Tok::Equals);
            const Token &v = next();
            if (v.kind != Tok::Word && v.kind != Tok::Quoted) fail(v);
            defs += (defs.empty() ? "" : ",") + name + "=" + v.text;
            if (peek().kind == Tok::Comma) next();
        }
        return defs;
    }

    // Later definitions win: the command line, then the globals, then the set's own.
    void load(const std::string &dbFile, const std::string &defs)
    {
        std::string macros = commandLine_;
        // Empty parts are skipped so no stray comma appears: "P=X", globals "A=1" and a set "P=Y"
        // give "P=X,A=1,P=Y", where P ends as Y. The cast gives both pointers the same type, as
        // the braced list needs.
        for (const std::string *part : {static_cast<const std::string *>(&globals_), &defs})
            if (!part->empty()) macros += (macros.empty() ? "" : ",") + *part;
        dbLoadRecords(dbFile.c_str(), macros.c_str());
    }

    const Token &peek() const { return t_[pos_]; }
    const Token &next() { return t_[pos_ < t_.size() - 1 ? pos_++ : pos_]; }
    void expect(Tok kind)
    {
        const Token &t = next();
        if (t.kind != kind) fail(t);
    }
    [[noreturn]] void fail(const Token &t) { throw SyntaxError{t.kind == Tok::End ? "end of file" : t.text, t.line}; }

    const std::vector<Token> &t_;
    size_t pos_ = 0;
    const char *file_;
    std::string commandLine_;
    std::string globals_;
};

}  // namespace

// Returns -1 when the file cannot be opened, its macros are bad or its syntax is wrong, otherwise
// 0. The results of the dbLoadRecords calls do not enter into it.
extern "C" int dbLoadTemplate(const char *sub_file, const char *cmd_collect)
{
    if (!sub_file || !*sub_file) {
        epicsStdoutPrintf("Usage: dbLoadTemplate \"file.subst\", \"macro=value,...\"\n");
        return -1;
    }
    std::ifstream in(sub_file);
    if (!in) {
        epicsStdoutPrintf("dbLoadTemplate: error opening sub file %s\n", sub_file);
        return -1;
    }

    // The command line's macros expand the substitution file; references to others stay as
    // written for the database file's own macros.
    MAC_HANDLE *macros = nullptr;
    macCreateHandle(&macros, nullptr);
    macSuppressWarning(macros, 1);
    if (cmd_collect && *cmd_collect) {
        char **pairs = nullptr;
        if (macParseDefns(macros, cmd_collect, &pairs) < 0) {
            epicsStdoutPrintf("dbLoadTemplate: %s not read: bad macros \"%s\"\n", sub_file, cmd_collect);
            macDeleteHandle(macros);
            return -1;
        }
        macInstallMacros(macros, pairs);
        free(pairs);
    }
    std::vector<std::string> lines;
    std::vector<char> buf;
    for (std::string line; std::getline(in, line);) {
        // A first guess at the expanded length; the loop body enlarges the buffer and expands
        // again when the result did not fit.
        buf.resize(line.size() * 4 + 256);
        long n = macExpandString(macros, line.c_str(), buf.data(), static_cast<long>(buf.size()));
        // macExpandString returns a negative length when a macro was undefined, which is expected
        // here, so only the size counts.
        size_t length = static_cast<size_t>(n < 0 ? -n : n);
        if (length >= buf.size()) {
            buf.resize(length + 1);
            macExpandString(macros, line.c_str(), buf.data(), static_cast<long>(buf.size()));
        }
        // One entry per line of the file, so that the line numbers in tokens and messages match
        // it.
        lines.emplace_back(buf.data(), length);
    }
    macDeleteHandle(macros);

    std::vector<Token> tokens;
    SyntaxError err{"", 0};
    // All lines are split before parsing begins, so a bad character or an open quote anywhere
    // means nothing is loaded, while an error found by the parser leaves the earlier loads in
    // place.
    bool ok = tokenize(lines, tokens, err);
    if (ok) {
        try {
            // cmd_collect is used a second time here, as macros for the database files themselves.
            Parser(tokens, sub_file, cmd_collect).parse();
        } catch (const SyntaxError &e) {
            err = e;
            ok = false;
        }
    }
    if (!ok) {
        epicsStdoutPrintf("Substitution file error: syntax error\n"
                          "    line %d: '%s' in \"%s\"\n",
                          err.line, err.token.c_str(), sub_file);
        return -1;
    }
    return 0;
}

namespace {

const iocshArg templateArg0 = {"file name", iocshArgString};
const iocshArg templateArg1 = {"macros", iocshArgString};
const iocshArg *const templateArgs[] = {&templateArg0, &templateArg1};
const iocshFuncDef templateDef = {
    "dbLoadTemplate", 2, templateArgs,
    "dbLoadTemplate file.subst \"P=...\": load a database file once per set of substitutions\n"};
void templateCall(const iocshArgBuf *args) { dbLoadTemplate(args[0].sval, args[1].sval); }

// The entry with a null name ends the table.
const iocshVarDef templateVars[] = {{"dbTemplateMaxVars", iocshArgInt, &dbTemplateMaxVars},
                                    {nullptr, iocshArgInt, nullptr}};

}  // namespace

static void dbLoadTemplateRegister(void)
{
    iocshRegister(&templateDef, templateCall);
    iocshRegisterVariable(templateVars);
}
epicsExportRegistrar(dbLoadTemplateRegister);
