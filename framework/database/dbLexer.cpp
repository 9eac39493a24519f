/*
 * Splits one line of text into tokens and appends them to the caller's vector. dbLexLine scans
 * from left to right and tries blanks, a comment, punctuation, strings and bare words in that
 * order, asking isWordChar and isEscape how the caller's rules treat a character. Nothing is kept
 * between calls, so a string must close on its own line, and tokens read before a failure stay in
 * the vector.
 */
#include "dbLexer.h"

#include <cctype>
#include <cstring>

namespace {

bool isWordChar(char c, const dbLexRules &rules)
{
    // strchr also matches the terminating null of wordChars, so without the first test a null
    // character would count as part of a word.
    return c != '\0' && (isalnum(static_cast<unsigned char>(c)) || strchr(rules.wordChars, c));
}

bool isEscape(const std::string &text, size_t i, char quote, const dbLexRules &rules)
{
    return text[i] == '\\' && i + 1 < text.size() &&
           (rules.escapeAny || text[i + 1] == quote || text[i + 1] == '\\');
}

} // namespace

bool dbLexLine(const std::string &text, int line, const dbLexRules &rules,
               std::vector<dbLexToken> &tokens, std::string &why)
{
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (isspace(static_cast<unsigned char>(c))) {
            i++;
        } else if (c == '#' && rules.hashComment) {
            return true;
        } else if (strchr("(){},", c)) {
            tokens.push_back({dbLexToken::Punct, std::string(1, c), line});
            i++;
        } else if (c == '"' || (c == '\'' && rules.singleQuotes)) {
            std::string s;
            i++;
            while (i < text.size() && text[i] != c) {
                if (isEscape(text, i, c, rules))
                    i++;
                s += text[i++];
            }
            if (i >= text.size()) {
                why = "unterminated string";
                return false;
            }
            i++;
            tokens.push_back({dbLexToken::String, s, line});
        } else if (isWordChar(c, rules)) {
            std::string s;
            while (i < text.size() && isWordChar(text[i], rules))
                s += text[i++];
            tokens.push_back({dbLexToken::Word, s, line});
        } else {
            why = std::string("unexpected character '") + c + "'";
            return false;
        }
    }
    return true;
}
