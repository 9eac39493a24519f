// The line tokenizer of the database's text files: record files and access security files
// share the token kinds and quoting, and differ in the rules given here.
#ifndef INC_dbLexer_H
#define INC_dbLexer_H

#include <string>
#include <vector>

struct dbLexToken {
    enum Kind { Word, String, Punct } kind;
    std::string text;
    int line;
};

struct dbLexRules {
    /* Characters a bare word may hold besides letters and digits. */
    const char *wordChars;
    /* In a quoted string a backslash takes any next character as it is; otherwise only the
       closing quote and '\\', and any other backslash stays in the string. */
    bool escapeAny;
    /* An unquoted '#' ends the line; otherwise it is an unexpected character. */
    bool hashComment;
    /* Strings may also be quoted with single quotes, a backslash keeping one inside; otherwise a
       single quote is an unexpected character. */
    bool singleQuotes;
};

/* Appends the tokens of one line; false with why (about that line) where it cannot be read. */
bool dbLexLine(const std::string &text, int line, const dbLexRules &rules,
               std::vector<dbLexToken> &tokens, std::string &why);

#endif
