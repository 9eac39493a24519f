// The record database: record types and their fields, the database file reader with macro
// substitution, the asyn links of records, and the conversion of values between records and ports.
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "dbAccess.h"
#include "dbLexer.h"
#include "dbRecordsPvt.h"
#include "epicsStdio.h"
#include "initHooks.h"

// Parses a value of the record from text, without output limits (VAL fields, and dbpf before them).
static bool dbParsePlainValue(const dbRecord *rec, const std::string &text, dbRaw &raw,
                              std::string &error);

namespace {

// ---------------------------------------------------------------------------------------------
// Record types

constexpr unsigned bit(dbDtyp d) { return 1u << static_cast<unsigned>(d); }

// Pastes the state's prefix to two suffixes: "ZR" gives the fields ZRST (the state's text) and
// ZRVL (its value). The slot i is the index buildRecord() uses in rec.states and rec.stateValues.
#define DB_STATE_FIELDS(p, i) {p "ST", dbFieldKind::StateString, i}, {p "VL", dbFieldKind::StateValue, i}
// The slots run from 0 to 15, so the states and stateValues of a record need room for 16 entries.
#define DB_MBB_FIELDS                                                                           \
    DB_STATE_FIELDS("ZR", 0), DB_STATE_FIELDS("ON", 1), DB_STATE_FIELDS("TW", 2),              \
    DB_STATE_FIELDS("TH", 3), DB_STATE_FIELDS("FR", 4), DB_STATE_FIELDS("FV", 5),              \
    DB_STATE_FIELDS("SX", 6), DB_STATE_FIELDS("SV", 7), DB_STATE_FIELDS("EI", 8),              \
    DB_STATE_FIELDS("NI", 9), DB_STATE_FIELDS("TE", 10), DB_STATE_FIELDS("EL", 11),            \
    DB_STATE_FIELDS("TV", 12), DB_STATE_FIELDS("TT", 13), DB_STATE_FIELDS("FT", 14),           \
    DB_STATE_FIELDS("FF", 15)

// Fields every record type has.
const dbFieldDef commonFields[] = {
    {"DESC", dbFieldKind::Text, 0}, {"SCAN", dbFieldKind::Scan, 0}, {"PINI", dbFieldKind::Pini, 0},
    {"DTYP", dbFieldKind::Dtyp, 0}, {"VAL", dbFieldKind::Value, 0}, {"ASG", dbFieldKind::Text, 0},
};
// The analog and long types share these. buildRecord() picks the target member by comparing names,
// with LOLO and LLSV as the last alternatives of their chains, so a further Number or Severity
// field needs a branch of its own there or it lands in one of those two.
#define DB_ALARM_FIELDS                                                                         \
    {"HIHI", dbFieldKind::Number, 0}, {"HIGH", dbFieldKind::Number, 0},                        \
    {"LOW", dbFieldKind::Number, 0}, {"LOLO", dbFieldKind::Number, 0},                         \
    {"HHSV", dbFieldKind::Severity, 0}, {"HSV", dbFieldKind::Severity, 0},                     \
    {"LSV", dbFieldKind::Severity, 0}, {"LLSV", dbFieldKind::Severity, 0}
const dbFieldDef aiFields[] = {
    {"INP", dbFieldKind::Link, 0}, {"PREC", dbFieldKind::Integer, 0}, {"EGU", dbFieldKind::Text, 0},
    {"HOPR", dbFieldKind::Number, 0}, {"LOPR", dbFieldKind::Number, 0}, DB_ALARM_FIELDS,
};
// DRVH and DRVL stand in the ao and longout tables alone, so the parser refuses output limits on
// the other record types.
const dbFieldDef aoFields[] = {
    {"OUT", dbFieldKind::Link, 0}, {"PREC", dbFieldKind::Integer, 0}, {"EGU", dbFieldKind::Text, 0},
    {"HOPR", dbFieldKind::Number, 0}, {"LOPR", dbFieldKind::Number, 0},
    {"DRVH", dbFieldKind::Number, 0}, {"DRVL", dbFieldKind::Number, 0}, DB_ALARM_FIELDS,
};
const dbFieldDef longinFields[] = {
    {"INP", dbFieldKind::Link, 0}, {"EGU", dbFieldKind::Text, 0},
    {"HOPR", dbFieldKind::Number, 0}, {"LOPR", dbFieldKind::Number, 0}, DB_ALARM_FIELDS,
};
const dbFieldDef longoutFields[] = {
    {"OUT", dbFieldKind::Link, 0}, {"EGU", dbFieldKind::Text, 0},
    {"HOPR", dbFieldKind::Number, 0}, {"LOPR", dbFieldKind::Number, 0},
    {"DRVH", dbFieldKind::Number, 0}, {"DRVL", dbFieldKind::Number, 0}, DB_ALARM_FIELDS,
};
// ZNAM and ONAM use the same state slots as the multi-bit records, 0 and 1, which are also the raw
// values those names stand for.
const dbFieldDef biFields[] = {
    {"INP", dbFieldKind::Link, 0}, {"ZNAM", dbFieldKind::StateString, 0},
    {"ONAM", dbFieldKind::StateString, 1},
};
const dbFieldDef boFields[] = {
    {"OUT", dbFieldKind::Link, 0}, {"ZNAM", dbFieldKind::StateString, 0},
    {"ONAM", dbFieldKind::StateString, 1},
};
const dbFieldDef mbbiFields[] = {{"INP", dbFieldKind::Link, 0}, DB_MBB_FIELDS};
const dbFieldDef mbboFields[] = {{"OUT", dbFieldKind::Link, 0}, DB_MBB_FIELDS};
const dbFieldDef stringinFields[] = {{"INP", dbFieldKind::Link, 0}};
const dbFieldDef stringoutFields[] = {{"OUT", dbFieldKind::Link, 0}};
// A waveform reads or writes through INP, as on the platform; its DTYP says which.
const dbFieldDef waveformFields[] = {
    {"INP", dbFieldKind::Link, 0}, {"FTVL", dbFieldKind::Ftvl, 0}, {"NELM", dbFieldKind::Elements, 0},
    {"PREC", dbFieldKind::Integer, 0}, {"EGU", dbFieldKind::Text, 0},
    {"HOPR", dbFieldKind::Number, 0}, {"LOPR", dbFieldKind::Number, 0},
};

// Gives two initializers, the table and its length, for the last two members of a dbRecordType. It
// needs the array itself: on a pointer the sizeof division would not give the number of entries.
#define DB_FIELDS(a) a, sizeof(a) / sizeof(a[0])
// Sets of device supports, one bit for each dbDtyp. buildRecord() tests a record's DTYP against
// the set of its type.
const unsigned numericDtyps = bit(dbDtyp::Int32) | bit(dbDtyp::Float64);
const unsigned arrayDtyps = bit(dbDtyp::Int8Array) | bit(dbDtyp::Int16Array) |
                            bit(dbDtyp::Int32Array) | bit(dbDtyp::Float32Array) |
                            bit(dbDtyp::Float64Array);
// The output flag here is a starting point: buildRecord() also makes a record an output when its
// device support is one, which is how a waveform becomes an output. Records keep pointers into
// this table, which lives as long as the process.
const dbRecordType recordTypes[] = {
    {"ai", dbKind::Analog, false, "DBF_DOUBLE", numericDtyps, DB_FIELDS(aiFields)},
    {"ao", dbKind::Analog, true, "DBF_DOUBLE", numericDtyps, DB_FIELDS(aoFields)},
    {"longin", dbKind::Long, false, "DBF_LONG", bit(dbDtyp::Int32), DB_FIELDS(longinFields)},
    {"longout", dbKind::Long, true, "DBF_LONG", bit(dbDtyp::Int32), DB_FIELDS(longoutFields)},
    {"bi", dbKind::Binary, false, "DBF_ENUM", bit(dbDtyp::Int32), DB_FIELDS(biFields)},
    {"bo", dbKind::Binary, true, "DBF_ENUM", bit(dbDtyp::Int32), DB_FIELDS(boFields)},
    {"mbbi", dbKind::Multibit, false, "DBF_ENUM", bit(dbDtyp::Int32), DB_FIELDS(mbbiFields)},
    {"mbbo", dbKind::Multibit, true, "DBF_ENUM", bit(dbDtyp::Int32), DB_FIELDS(mbboFields)},
    {"stringin", dbKind::String, false, "DBF_STRING", bit(dbDtyp::OctetRead),
     DB_FIELDS(stringinFields)},
    {"stringout", dbKind::String, true, "DBF_STRING", bit(dbDtyp::OctetWrite),
     DB_FIELDS(stringoutFields)},
    // An input or an output by its device support.
    {"waveform", dbKind::Array, false, "DBF_CHAR", arrayDtyps, DB_FIELDS(waveformFields)},
};

// Ties the text of a DTYP field to the dbDtyp that selects the client class, the parameter type
// and the element types.
struct dbDtypName {
    const char *name;
    dbDtyp dtyp;
    bool output; /* makes the record an output (array supports; the others follow the type) */
};
// The In and Out names of an array support share one dbDtyp, as both use the same client class;
// the output flag is what tells them apart once the name has been looked up.
const dbDtypName dtypNames[] = {
    {"asynInt32", dbDtyp::Int32, false},
    {"asynFloat64", dbDtyp::Float64, false},
    {"asynOctetRead", dbDtyp::OctetRead, false},
    {"asynOctetWrite", dbDtyp::OctetWrite, false},
    {"asynInt8ArrayIn", dbDtyp::Int8Array, false},
    {"asynInt8ArrayOut", dbDtyp::Int8Array, true},
    {"asynInt16ArrayIn", dbDtyp::Int16Array, false},
    {"asynInt16ArrayOut", dbDtyp::Int16Array, true},
    {"asynInt32ArrayIn", dbDtyp::Int32Array, false},
    {"asynInt32ArrayOut", dbDtyp::Int32Array, true},
    {"asynFloat32ArrayIn", dbDtyp::Float32Array, false},
    {"asynFloat32ArrayOut", dbDtyp::Float32Array, true},
    {"asynFloat64ArrayIn", dbDtyp::Float64Array, false},
    {"asynFloat64ArrayOut", dbDtyp::Float64Array, true},
};

// Serves the message about an unknown DTYP, so that a name added to the table shows up there
// without further work.
std::string dtypList()
{
    std::string list;
    for (const dbDtypName &n : dtypNames)
        list += (list.empty() ? "" : ", ") + std::string(n.name);
    return list;
}

// The match is exact, including case. The result points into the static table, and null means the
// type is unknown.
const dbRecordType *findRecordType(const std::string &name)
{
    for (const dbRecordType &t : recordTypes)
        if (name == t.name)
            return &t;
    return nullptr;
}

// Looks in the common fields first, then in those of the type. The parser refuses a field for
// which this gives null, and buildRecord() relies on that when it uses the result without a check.
const dbFieldDef *findField(const dbRecordType *type, const std::string &name)
{
    for (const dbFieldDef &f : commonFields)
        if (name == f.name)
            return &f;
    for (size_t i = 0; i < type->nFields; i++)
        if (name == type->fields[i].name)
            return &type->fields[i];
    return nullptr;
}

} // namespace

// Takes null for either argument and answers false. It stands outside the unnamed namespace
// because other source files call it, while the tables it searches stay private to this one.
bool dbTypeHasFieldPvt(const dbRecordType *type, const char *name)
{
    return type && name && findField(type, name) != nullptr;
}

namespace {

std::string recordTypeList()
{
    std::string list;
    for (const dbRecordType &t : recordTypes)
        list += (list.empty() ? "" : ", ") + std::string(t.name);
    return list;
}

// ---------------------------------------------------------------------------------------------
// Text helpers

std::string trim(const std::string &s)
{
    // Text of blanks alone gives npos here and has to return early, since substr() would throw on
    // that position. Otherwise "  ab " has b = 2 and e = 3, and the two characters from b are
    // taken.
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// Accepts blanks around the number but nothing else after it: "12 " is 12 and "12x" fails. "010"
// is 10, "0x10" is 16 and "-0x10" is -16. The value may have been overwritten even when the result
// is false, so callers look at it only on success.
bool parseInteger(const std::string &text, long long &value)
{
    std::string t = trim(text);
    if (t.empty())
        return false;
    const char *s = t.c_str();
    // Decimal, or hexadecimal with 0x; a leading zero does not mean octal here.
    bool hex = (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) ||
               (t.size() > 3 && (t[0] == '-' || t[0] == '+') && t[1] == '0' &&
                (t[2] == 'x' || t[2] == 'X'));
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so an error left from an
    // earlier call would otherwise make a good number fail.
    errno = 0;
    value = strtoll(s, &end, hex ? 16 : 10);
    return errno == 0 && end != s && *end == '\0';
}

// Stricter than strtod: "nan" and "inf", which strtod reads, are refused by the isfinite test, and
// "1e400" by the range error. Limits and VAL fields that pass through here are therefore finite.
bool parseNumber(const std::string &text, double &value)
{
    std::string t = trim(text);
    if (t.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    value = strtod(t.c_str(), &end);
    return errno == 0 && end != t.c_str() && *end == '\0' && std::isfinite(value);
}

std::string quote(const std::string &s) { return "\"" + s + "\""; }

// ---------------------------------------------------------------------------------------------
// Macros: definitions "A=1,B=two" and references $(A), ${A}, $(A=default) in the file.

class dbMacros {
public:
    // Reads the items one after another into defs_; null text means no macros. For A=1,B="x,y",C=
    // z the values are 1, x,y and z. A name given twice keeps its last value. On an error the
    // items before it stay defined, so the caller should give up the table, as dbLoadRecords()
    // does.
    bool define(const char *text, std::string &error)
    {
        if (!text)
            return true;
        std::string s(text);
        size_t i = 0;
        while (i < s.size()) {
            std::string name, value;
            while (i < s.size() && s[i] != '=' && s[i] != ',')
                name += s[i++];
            name = trim(name);
            if (i >= s.size() || s[i] != '=') {
                // An item with neither a name nor a '=' is skipped. Stepping past its comma, or
                // past the end of the text, is what lets the outer loop go on or finish.
                if (name.empty() && (i >= s.size() || s[i] == ',')) {
                    i++;
                    continue; // empty item, as in "A=1,,B=2" or a trailing comma
                }
                error = "macro definition \"" + name + "\" has no '=' (expected NAME=VALUE)";
                return false;
            }
            if (name.empty()) {
                error = "macro definition without a name before '='";
                return false;
            }
            i++; // '='
            // Blanks before the value are dropped here even when the value is quoted, so in A= "x
            // " only the blank inside the quotes counts.
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
                i++;
            // A value ends at an unquoted comma; quotes and backslash escapes keep commas in.
            char inQuote = 0;
            bool quoted = false;
            for (; i < s.size(); i++) {
                char c = s[i];
                // The backslash is looked at before the quotes, so \" adds a quote without opening
                // or closing one, and \, adds a comma without ending the value. A backslash that
                // is the last character of the text is kept as it is.
                if (c == '\\' && i + 1 < s.size()) {
                    value += s[++i];
                } else if (inQuote) {
                    if (c == inQuote)
                        inQuote = 0;
                    else
                        value += c;
                } else if (c == '"' || c == '\'') {
                    // Remembers which quote opened, so the other kind is an ordinary character
                    // inside: "it's" keeps its apostrophe.
                    inQuote = c;
                    quoted = true;
                } else if (c == ',') {
                    break;
                } else {
                    value += c;
                }
            }
            if (inQuote) {
                error = "macro " + name + ": unterminated quote in its value";
                return false;
            }
            // One quoted piece anywhere in the value turns trimming off for the whole of it.
            // Without quotes, A= x , gives "x"; with them, A=" x " keeps both blanks.
            defs_[name] = quoted ? value : trim(value);
            if (i < s.size())
                i++; // ','
        }
        return true;
    }

    // Expands every reference in text; false with a reason naming the macro.
    bool expand(const std::string &text, std::string &out, std::string &error, int depth = 0) const
    {
        // The depth grows by one for each reference inside a name, a value or a default. A
        // definition such as A=$(A) would recurse without end; here it fails once the depth
        // reaches 21.
        if (depth > 20) {
            error = "macro expansion too deep (a macro refers to itself?)";
            return false;
        }
        // The output is emptied before the text is read, so out must not be the same string as
        // text. The recursive calls below each pass a string of their own.
        out.clear();
        for (size_t i = 0; i < text.size(); i++) {
            // A '$' that does not open a reference is an ordinary character, so "$5" or a '$' at
            // the end of the text passes through unchanged.
            if (text[i] != '$' || i + 1 >= text.size() || (text[i + 1] != '(' && text[i + 1] != '{')) {
                out += text[i];
                continue;
            }
            char open = text[i + 1], close = open == '(' ? ')' : '}';
            // Find the matching close, skipping nested references.
            size_t j = i + 2;
            // Counts references opened inside this one. In $(A=$(B)) the inner "$(" raises it to
            // 1, the first ')' brings it back to 0, and the second ')' is the close that ends the
            // search.
            int nest = 0;
            // Position of the first '=' that belongs to this reference itself. An '=' in a nested
            // reference does not count, and a later one is part of the default: $(A=x=1) has the
            // default "x=1".
            size_t eq = std::string::npos;
            for (; j < text.size(); j++) {
                if (text[j] == '$' && j + 1 < text.size() && (text[j + 1] == '(' || text[j + 1] == '{')) {
                    nest++;
                    j++;
                } else if ((text[j] == ')' || text[j] == '}') && nest > 0) {
                    nest--;
                } else if (text[j] == close && nest == 0) {
                    break;
                } else if (text[j] == '=' && nest == 0 && eq == std::string::npos) {
                    eq = j;
                }
            }
            if (j >= text.size()) {
                error = "unterminated macro reference \"" + text.substr(i) + "\"";
                return false;
            }
            // The name runs from after the opening bracket to the '=' or, without a default, to
            // the close.
            std::string rawName = text.substr(i + 2, (eq == std::string::npos ? j : eq) - (i + 2));
            std::string name;
            // The name may be built from other macros: with N=1, $(P$(N)) looks up P1.
            if (!expand(rawName, name, error, depth + 1))
                return false;
            name = trim(name);
            std::string value;
            auto it = defs_.find(name);
            // A definition wins over the default. Its value is expanded at each use rather than
            // when defined, so definitions may refer to one another in any order.
            if (it != defs_.end()) {
                if (!expand(it->second, value, error, depth + 1))
                    return false;
            } else if (eq != std::string::npos) {
                // The default is expanded only when it is needed, so an undefined macro inside a
                // default that is not used is no error.
                if (!expand(text.substr(eq + 1, j - eq - 1), value, error, depth + 1))
                    return false;
            } else {
                error = "macro \"" + name + "\" is undefined (no value given and no default)";
                return false;
            }
            out += value;
            // Leaves i on the closing bracket; the loop's own step then moves past it. The value
            // just added is not scanned again.
            i = j;
        }
        return true;
    }

private:
    // Values as they were given, with the references in them still unexpanded.
    std::map<std::string, std::string> defs_;
};

// ---------------------------------------------------------------------------------------------
// Reading a database file: lines (comments removed, macros expanded), tokens, records.

using dbToken = dbLexToken;

// One field(NAME, VALUE) as text. The parser has checked that the record type has the field, but
// the value is not looked at until buildRecord(), which uses the line for its messages.
struct dbParsedField {
    std::string name;
    std::string value;
    int line;
};

// The fields keep the order of the file, and a field given twice is in the list twice;
// buildRecord() goes through them in order, so the later value wins.
struct dbParsedRecord {
    const dbRecordType *type;
    std::string name;
    int line;
    std::vector<dbParsedField> fields;
};

// Filled in where a step of reading the file returns false; dbLoadRecords() then prints it with
// the file name.
struct dbFileError {
    int line;
    std::string message;
};

// The platform's unquoted characters, anything else must be quoted; only '"' and '\\' are escaped
// in strings. Comments are gone before macros are expanded, so a '#' a macro brings is an error.
const dbLexRules dbFileRules = {"_-+:.[]<>;", false, false};

// The part of a line before an unquoted '#'.
std::string stripComment(const std::string &line)
{
    // Follows the quoting of the lexer, which sees the line after this. A backslash inside a
    // string hides the next character, so in "a\"#b" the escaped quote does not end the string and
    // the '#' is kept.
    bool inString = false;
    for (size_t i = 0; i < line.size(); i++) {
        if (inString && line[i] == '\\')
            i++;
        else if (line[i] == '"')
            inString = !inString;
        else if (!inString && line[i] == '#')
            return line.substr(0, i);
    }
    return line;
}

// A recursive descent parser over the tokens of a whole file. pos_ is the next token to read and
// moves forward only. The methods return false with err set at the first error, and the caller
// passes that straight up. The token list is held by reference and must outlive the parser.
class dbParser {
public:
    dbParser(const std::vector<dbToken> &tokens, int lastLine) : t_(tokens), lastLine_(lastLine) {}

    bool parse(std::vector<dbParsedRecord> &records, dbFileError &err)
    {
        // Each pass reads one whole record definition, and records gets it only after its closing
        // '}' has been read.
        while (pos_ < t_.size()) {
            const dbToken &kw = t_[pos_];
            if (kw.kind != dbToken::Word) {
                err = {kw.line, "expected \"record\", found \"" + kw.text + "\""};
                return false;
            }
            if (kw.text != "record" && kw.text != "grecord") {
                err = {kw.line, "unknown keyword \"" + kw.text + "\" (only record definitions are read)"};
                return false;
            }
            pos_++;
            dbParsedRecord rec;
            std::string typeName;
            int typeLine = line();
            if (!punct("(", err) || !value(typeName, "record type", err) || !punct(",", err) ||
                !value(rec.name, "record name", err) || !punct(")", err))
                return false;
            rec.line = kw.line;
            rec.type = findRecordType(typeName);
            if (!rec.type) {
                err = {typeLine, "unknown record type \"" + typeName + "\" (known: " + recordTypeList() + ")"};
                return false;
            }
            if (rec.name.empty()) {
                err = {kw.line, "empty record name"};
                return false;
            }
            // The body may be left out, which gives a record without fields. That is useful where
            // another definition of the same name in the file supplies them; alone it fails in
            // buildRecord() for want of a DTYP. The position is tested first because isPunct()
            // does not do it.
            if (pos_ < t_.size() && isPunct("{")) {
                pos_++;
                if (!body(rec, err))
                    return false;
            }
            // A record defined again in the same file adds to it, as long as the type agrees.
            bool merged = false;
            // The new fields go after the old ones, so a value from the later definition overrides
            // the earlier one. Names stay unique in records because of this merge.
            for (dbParsedRecord &r : records) {
                if (r.name != rec.name)
                    continue;
                if (r.type != rec.type) {
                    err = {rec.line, "record \"" + rec.name + "\" defined again as " + rec.type->name +
                                         ", it is a " + r.type->name};
                    return false;
                }
                r.fields.insert(r.fields.end(), rec.fields.begin(), rec.fields.end());
                merged = true;
            }
            if (!merged)
                records.push_back(std::move(rec));
        }
        return true;
    }

private:
    // Once the tokens have run out, an error is reported at the last line of the file.
    int line() const { return pos_ < t_.size() ? t_[pos_].line : lastLine_; }
    // Reads the current token without a bounds check, so callers first make sure that pos_ is
    // below the number of tokens.
    bool isPunct(const char *p) const { return t_[pos_].kind == dbToken::Punct && t_[pos_].text == p; }

    // Steps over the token only when it is the expected one; on an error pos_ stays where it is.
    bool punct(const char *p, dbFileError &err)
    {
        if (pos_ >= t_.size()) {
            err = {lastLine_, std::string("unexpected end of file, expected '") + p + "'"};
            return false;
        }
        if (!isPunct(p)) {
            err = {t_[pos_].line, std::string("expected '") + p + "', found \"" + t_[pos_].text + "\""};
            return false;
        }
        pos_++;
        return true;
    }

    // Takes a bare word or a quoted string alike, so the quotes make no difference to the value. A
    // quoted empty string is a token of its own and is accepted.
    bool value(std::string &out, const char *what, dbFileError &err)
    {
        if (pos_ >= t_.size()) {
            err = {lastLine_, std::string("unexpected end of file, expected ") + what};
            return false;
        }
        if (t_[pos_].kind == dbToken::Punct) {
            // An empty bare value, as in field(DESC, ), is not taken: quote empty strings.
            err = {t_[pos_].line, std::string("expected ") + what + ", found '" + t_[pos_].text + "'"};
            return false;
        }
        out = t_[pos_++].text;
        return true;
    }

    // Begins after the '{' and reads up to and including the matching '}'. Fields go into rec in
    // the order they appear.
    bool body(dbParsedRecord &rec, dbFileError &err)
    {
        while (true) {
            if (pos_ >= t_.size()) {
                err = {lastLine_, "unexpected end of file in record \"" + rec.name + "\", expected '}'"};
                return false;
            }
            if (isPunct("}")) {
                pos_++;
                return true;
            }
            const dbToken &kw = t_[pos_];
            if (kw.kind == dbToken::Word && kw.text == "field") {
                pos_++;
                dbParsedField f;
                f.line = kw.line;
                int nameLine = line();
                if (!punct("(", err) || !value(f.name, "field name", err) || !punct(",", err) ||
                    !value(f.value, "field value", err) || !punct(")", err))
                    return false;
                // Checked here, where the line of the name is known, so buildRecord() can take the
                // lookup for granted.
                if (!findField(rec.type, f.name)) {
                    err = {nameLine, "record type " + std::string(rec.type->name) + " has no field \"" +
                                         f.name + "\" (record \"" + rec.name + "\")"};
                    return false;
                }
                rec.fields.push_back(f);
            } else if (kw.kind == dbToken::Word && kw.text == "info") {
                // Information items are for other tools; read and set aside.
                pos_++;
                std::string name, v;
                if (!punct("(", err) || !value(name, "info name", err) || !punct(",", err) ||
                    !value(v, "info value", err) || !punct(")", err))
                    return false;
            } else {
                err = {kw.line, "expected field(...), info(...) or '}' in record \"" + rec.name +
                                    "\", found \"" + kw.text + "\""};
                return false;
            }
        }
    }

    const std::vector<dbToken> &t_;
    int lastLine_;
    size_t pos_ = 0;
};

// Turns a parsed record into a record of the database, checking every field value.
bool buildRecord(const dbParsedRecord &p, const std::string &file, dbRecord &rec, dbFileError &err)
{
    rec.name = p.name;
    rec.type = p.type;
    // What the record type says for now; a DTYP field further on may turn the record into an
    // output.
    rec.output = p.type->output;
    rec.file = file;
    rec.line = p.line;
    bool hasDtyp = false;
    // VAL and SCAN can only be judged when the other fields are known: a VAL may name a state
    // whose string comes later in the file, and whether a waveform is an output depends on its
    // DTYP. Their fields are remembered here and checked after the loop.
    const dbParsedField *valField = nullptr;
    const dbParsedField *scanField = nullptr;
    // Sets err and gives false, so a check can fail the whole record in one return statement.
    auto fieldError = [&](const dbParsedField &f, const std::string &why) {
        err = {f.line, "record \"" + p.name + "\" field " + f.name + ": " + why};
        return false;
    };
    for (const dbParsedField &f : p.fields) {
        const dbFieldDef *def = findField(p.type, f.name);
        double number = 0;
        long long integer = 0;
        switch (def->kind) {
        case dbFieldKind::Text:
            if (f.name == "DESC")
                rec.desc = f.value;
            else if (f.name == "EGU")
                rec.egu = f.value;
            else if (f.name == "ASG")
                rec.asg = f.value;
            break;
        case dbFieldKind::Number: {
            if (!parseNumber(f.value, number))
                return fieldError(f, quote(f.value) + " is not a number");
            // LOLO is the last alternative, taken when no other name matches.
            double *target = f.name == "DRVH"   ? &rec.drvh
                             : f.name == "DRVL" ? &rec.drvl
                             : f.name == "HOPR" ? &rec.hopr
                             : f.name == "LOPR" ? &rec.lopr
                             : f.name == "HIHI" ? &rec.limits.hihi
                             : f.name == "HIGH" ? &rec.limits.high
                             : f.name == "LOW"  ? &rec.limits.low
                                                : &rec.limits.lolo;
            *target = number;
            break;
        }
        case dbFieldKind::Integer:
            if (!parseInteger(f.value, integer))
                return fieldError(f, quote(f.value) + " is not an integer");
            if (integer < 0 || integer > 15)
                return fieldError(f, quote(f.value) + " is not a precision of 0 to 15 digits");
            rec.prec = static_cast<int>(integer);
            break;
        case dbFieldKind::Severity: {
            // The number of a severity is its index in the platform's list of names. NO_ALARM is
            // 0, and limitAlarm() skips a limit whose severity is 0.
            int sev = -1;
            for (int i = 0; i < ALARM_NSEV; i++)
                if (f.value == epicsAlarmSeverityString(i))
                    sev = i;
            if (sev < 0)
                return fieldError(f, quote(f.value) + " is not a severity (NO_ALARM, MINOR, MAJOR, INVALID)");
            int *target = f.name == "HHSV"  ? &rec.limits.hhsv
                          : f.name == "HSV" ? &rec.limits.hsv
                          : f.name == "LSV" ? &rec.limits.lsv
                                            : &rec.limits.llsv;
            *target = sev;
            break;
        }
        case dbFieldKind::Ftvl: {
            static const struct {
                const char *name;
                dbFtvl ftvl;
            } ftvls[] = {{"CHAR", dbFtvl::Char},   {"UCHAR", dbFtvl::UChar}, {"SHORT", dbFtvl::Short},
                         {"USHORT", dbFtvl::UShort}, {"LONG", dbFtvl::Long},  {"ULONG", dbFtvl::ULong},
                         {"FLOAT", dbFtvl::Float}, {"DOUBLE", dbFtvl::Double}};
            bool found = false;
            for (const auto &t : ftvls)
                if (f.value == t.name) {
                    rec.ftvl = t.ftvl;
                    found = true;
                }
            if (!found)
                return fieldError(f, "element type " + quote(f.value) +
                                         " is not served (CHAR, UCHAR, SHORT, USHORT, LONG, ULONG, "
                                         "FLOAT, DOUBLE)");
            rec.hasFtvl = true;
            break;
        }
        case dbFieldKind::Elements:
            // The upper bound is 268435456 elements. With 8-byte elements that makes an array of
            // 2147483648 bytes in connectRecord().
            if (!parseInteger(f.value, integer) || integer < 1 || integer > (1ll << 28))
                return fieldError(f, quote(f.value) + " is not a number of elements (1 or more)");
            rec.nelm = static_cast<long>(integer);
            break;
        case dbFieldKind::Scan:
            // The period is looked up for any SCAN text, and a negative index means it is not one.
            // The index is stored each time, so when SCAN is given twice nothing of the first
            // value is left.
            rec.scanPeriod = dbScanPeriodIndexPvt(f.value);
            if (f.value == "Passive") {
                rec.scan = dbScan::Passive;
            } else if (f.value == "I/O Intr") {
                rec.scan = dbScan::IoIntr;
            } else if (rec.scanPeriod >= 0) {
                rec.scan = dbScan::Periodic;
            } else {
                return fieldError(f, "unknown scan " + quote(f.value) +
                                         " (\"Passive\", \"I/O Intr\" or \".1 second\" ... \"10 second\")");
            }
            // Repeats the scan as a flag, which connectRecord() reads to decide whether the record
            // listens for callbacks. The two have to change together.
            rec.ioIntr = rec.scan == dbScan::IoIntr;
            scanField = &f;
            break;
        case dbFieldKind::Pini:
            if (f.value == "YES" || f.value == "1")
                rec.pini = true;
            else if (f.value == "NO" || f.value == "0")
                rec.pini = false;
            else
                return fieldError(f, quote(f.value) + " is not YES or NO");
            break;
        case dbFieldKind::Dtyp: {
            const dbDtypName *d = nullptr;
            for (const dbDtypName &n : dtypNames)
                if (f.value == n.name)
                    d = &n;
            if (!d)
                return fieldError(f, "unknown device support " + quote(f.value) + " (" + dtypList() + ")");
            // A known device support can still be wrong for the type: asynOctetRead on an ai
            // record stops here, because the ai set holds the bits of Int32 and Float64.
            if (!(p.type->dtypMask & bit(d->dtyp)))
                return fieldError(f, "device support " + quote(f.value) + " does not serve a " +
                                         p.type->name + " record");
            rec.dtyp = d->dtyp;
            rec.dtypName = d->name;
            // Starts from the type and not from rec.output, so when DTYP is given twice an earlier
            // Out support leaves no trace.
            rec.output = p.type->output || d->output;
            hasDtyp = true;
            break;
        }
        case dbFieldKind::Link:
            // Stored without being parsed. A bad link is found by connectRecord() and makes this
            // one record unusable, while a bad value of another field refuses the whole file.
            rec.link = f.value;
            break;
        case dbFieldKind::Value:
            valField = &f;
            break;
        case dbFieldKind::StateString:
            // A state string that is not empty, or below a state value other than 0, marks the
            // states as defined. From then on a multi-bit record translates between state numbers
            // and stateValues; without it the raw value is the state number itself.
            rec.states[def->slot] = f.value;
            if (!f.value.empty())
                rec.sdef = true;
            break;
        case dbFieldKind::StateValue:
            if (!parseInteger(f.value, integer))
                return fieldError(f, quote(f.value) + " is not an integer");
            rec.stateValues[def->slot] = integer;
            if (integer != 0)
                rec.sdef = true;
            break;
        }
    }
    if (!hasDtyp) {
        err = {p.line, "record \"" + p.name + "\" has no DTYP (records here use asyn device support)"};
        return false;
    }
    // Tested after the loop because SCAN may stand before the DTYP that makes a waveform an
    // output.
    if (rec.output && rec.scan == dbScan::IoIntr)
        return fieldError(*scanField, "\"I/O Intr\" is for input records; output records are Passive");
    if (rec.output && rec.scan == dbScan::Periodic)
        return fieldError(*scanField, "periodic scans are for input records; output records are Passive");
    // As on the platform, output limits apply when DRVH is above DRVL (both 0 when not given).
    rec.hasDrvLimits = rec.drvh > rec.drvl;
    // Parsed to find errors while the file can still be refused; the result is thrown away and the
    // text kept. dbProcessPiniPvt() parses it again with the output limits, so a VAL beyond DRVH
    // is no error here.
    if (valField) {
        std::string why;
        dbRaw raw;
        if (!dbParsePlainValue(&rec, valField->value, raw, why))
            return fieldError(*valField, why);
        rec.hasVal = true;
        rec.valText = valField->value;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// The database

struct dbStore {
    // Guards the two containers, not the records in them, which have a lock of their own.
    std::mutex mutex;
    // Both containers hold the same pointers: this one for lookup by name, inOrder for going
    // through the records in the order they were loaded.
    std::map<std::string, dbRecord *> byName;
    std::vector<dbRecord *> inOrder;
};

// Never destroyed: port threads may publish to records until the process ends.
dbStore &store()
{
    static dbStore *s = new dbStore;
    return *s;
}

// Set by the init hook and not cleared again. It is atomic because loading and other callers read
// it without taking a lock.
std::atomic<bool> iocInitStarted{false};

} // namespace

const char *dbStatusNamePvt(asynStatus s)
{
    switch (s) {
    case asynSuccess: return "asynSuccess";
    case asynTimeout: return "asynTimeout";
    case asynOverflow: return "asynOverflow";
    case asynError: return "asynError";
    case asynDisconnected: return "asynDisconnected";
    case asynDisabled: return "asynDisabled";
    }
    return "unknown status";
}

namespace {

// The text the last call left in the client's asynUser, trimmed so that it fits into a longer
// message. It is empty when there is no client, no user or no text, and callers then leave out the
// ": " before it.
std::string userMessage(asynPortClient *client)
{
    asynUser *u = client ? client->user() : nullptr;
    if (!u || !u->errorMessage || !u->errorMessage[0])
        return "";
    return trim(u->errorMessage);
}

// Called before each read or write. A call that fails without setting a text would otherwise be
// reported with the message of an earlier failure.
void clearUserMessage(asynPortClient *client)
{
    asynUser *u = client ? client->user() : nullptr;
    if (u && u->errorMessage)
        u->errorMessage[0] = '\0';
}

// "@asyn(PORT[,ADDR[,TIMEOUT]])DRVINFO"
bool parseLink(dbRecord &rec, std::string &why)
{
    // For "@asyn(SIM1,2,0.5)GAIN" the port is SIM1, the address 2, the timeout 0.5 and the
    // parameter GAIN. The members of rec are set step by step, so after a false return some of
    // them may already hold parts of the bad link.
    std::string l = trim(rec.link);
    const std::string prefix = "@asyn(";
    if (l.compare(0, prefix.size(), prefix) != 0) {
        why = "link " + quote(l) + " is not of the form @asyn(PORT,ADDR,TIMEOUT)DRVINFO";
        return false;
    }
    // The first ')' ends the part with the port, so a ')' later on belongs to the parameter text.
    size_t close = l.find(')', prefix.size());
    if (close == std::string::npos) {
        why = "link " + quote(l) + " has no ')'";
        return false;
    }
    std::string inside = l.substr(prefix.size(), close - prefix.size());
    std::vector<std::string> parts;
    std::stringstream ss(inside);
    std::string item;
    // Commas separate the parts; so do blanks, as in @asyn(PORT 0)DRVINFO.
    while (std::getline(ss, item, ',')) {
        // "PORT 0" yields two parts from one item. An item without a word still has to yield an
        // empty part, or in "PORT,,2" the 2 would be taken for the address instead of the timeout.
        std::istringstream words(item);
        std::string word;
        bool any = false;
        while (words >> word) {
            parts.push_back(word);
            any = true;
        }
        if (!any)
            parts.push_back("");
    }
    // "@asyn()" gives no parts at all, because getline returns nothing for an empty string; that
    // is why the emptiness of the list is tested before its first entry is used.
    if (parts.empty() || parts[0].empty() || parts.size() > 3) {
        why = "link " + quote(l) + " needs a port name, and at most an address and a timeout";
        return false;
    }
    rec.portName = parts[0];
    long long addr = 0;
    if (parts.size() > 1 && !parts[1].empty()) {
        if (!parseInteger(parts[1], addr) || addr < 0 || addr > 65535) {
            why = "link " + quote(l) + ": address " + quote(parts[1]) + " is not a non-negative integer";
            return false;
        }
    }
    rec.addr = static_cast<int>(addr);
    // An omitted or empty timeout means one second, just as an omitted address means 0.
    double timeout = 1.0;
    if (parts.size() > 2 && !parts[2].empty()) {
        if (!parseNumber(parts[2], timeout) || timeout < 0) {
            why = "link " + quote(l) + ": timeout " + quote(parts[2]) + " is not a number of seconds";
            return false;
        }
    }
    rec.timeout = timeout;
    rec.drvInfo = trim(l.substr(close + 1));
    if (rec.drvInfo.empty()) {
        why = "link " + quote(l) + " names no parameter after the ')'";
        return false;
    }
    return true;
}

// The one place that says which parameter type a device support expects. The type check, its
// message and the array listener in connectRecord() all take it from here.
asynParamType paramTypeFor(dbDtyp d)
{
    switch (d) {
    case dbDtyp::Int32: return asynParamInt32;
    case dbDtyp::Float64: return asynParamFloat64;
    case dbDtyp::OctetRead:
    case dbDtyp::OctetWrite: return asynParamOctet;
    case dbDtyp::Int8Array: return asynParamInt8Array;
    case dbDtyp::Int16Array: return asynParamInt16Array;
    case dbDtyp::Int32Array: return asynParamInt32Array;
    case dbDtyp::Float32Array: return asynParamFloat32Array;
    case dbDtyp::Float64Array: return asynParamFloat64Array;
    }
    return asynParamNotDefined;
}

// Words for the message about a parameter of the wrong type. It covers types that no device
// support here takes, as the port may well have such a parameter.
const char *paramTypeName(asynParamType t)
{
    switch (t) {
    case asynParamInt32: return "int32";
    case asynParamInt64: return "int64";
    case asynParamUInt32Digital: return "uint32 digital";
    case asynParamFloat64: return "float64";
    case asynParamOctet: return "octet";
    case asynParamGenericPointer: return "generic pointer";
    case asynParamInt8Array: return "int8 array";
    case asynParamInt16Array: return "int16 array";
    case asynParamInt32Array: return "int32 array";
    case asynParamInt64Array: return "int64 array";
    case asynParamFloat32Array: return "float32 array";
    case asynParamFloat64Array: return "float64 array";
    default: return "undefined";
    }
}

const char *dtypName(dbDtyp d)
{
    for (const dbDtypName &n : dtypNames)
        if (n.dtyp == d)
            return n.name;
    return "?";
}

// Each array device support serves its signed and unsigned element type, as on the platform.
bool ftvlFits(const dbRecord *rec, std::string &why)
{
    // Two element types for each support. The floating point ones have no unsigned partner and
    // name the same type twice.
    static const struct {
        dbDtyp dtyp;
        dbFtvl a, b;
        const char *names;
    } fits[] = {
        {dbDtyp::Int8Array, dbFtvl::Char, dbFtvl::UChar, "CHAR or UCHAR"},
        {dbDtyp::Int16Array, dbFtvl::Short, dbFtvl::UShort, "SHORT or USHORT"},
        {dbDtyp::Int32Array, dbFtvl::Long, dbFtvl::ULong, "LONG or ULONG"},
        {dbDtyp::Float32Array, dbFtvl::Float, dbFtvl::Float, "FLOAT"},
        {dbDtyp::Float64Array, dbFtvl::Double, dbFtvl::Double, "DOUBLE"},
    };
    for (const auto &f : fits) {
        if (f.dtyp != rec->dtyp)
            continue;
        // FTVL has to be given in the file; the element type a record starts with does not count,
        // which is why hasFtvl is tested as well.
        if (rec->hasFtvl && (rec->ftvl == f.a || rec->ftvl == f.b))
            return true;
        why = rec->dtypName + " needs FTVL " + f.names +
              (rec->hasFtvl ? std::string(", not ") + dbFtvlNamePvt(rec->ftvl) : std::string(" (no FTVL given)"));
        return false;
    }
    why = rec->dtypName + " does not serve arrays";
    return false;
}

// Resolves the record's link through the port; false with the reason when it does not.
bool connectRecord(dbRecord *rec, std::string &why)
{
    // Goes from the checks on the text to those that need the port, and leaves with the first
    // reason found. When it fails the record has no client, which is how dbReadPortPvt()
    // recognizes it. A waveform uses INP in both directions, so the message says OUT for the other
    // output types only.
    if (trim(rec->link).empty()) {
        why = std::string("no ") + (rec->output && rec->type->kind != dbKind::Array ? "OUT" : "INP") + " link";
        return false;
    }
    if (rec->type->kind == dbKind::Array && !ftvlFits(rec, why))
        return false;
    if (!parseLink(*rec, why))
        return false;
    // The port has to exist when the file is loaded. Links are resolved once, at loading, so a
    // port created afterwards does not bring the record to life.
    asynPortDriver *port = findAsynPortDriver(rec->portName.c_str());
    if (!port) {
        why = "no port named " + quote(rec->portName);
        return false;
    }
    const char *port_ = rec->portName.c_str();
    const char *info = rec->drvInfo.c_str();
    // readPort() and dbWritePortPvt() cast the client back by the same dtyp, so these three
    // switches must agree on the class for each device support.
    switch (rec->dtyp) {
    case dbDtyp::Int32:
        rec->client.reset(new asynInt32Client(port_, rec->addr, info, rec->timeout));
        break;
    case dbDtyp::Float64:
        rec->client.reset(new asynFloat64Client(port_, rec->addr, info, rec->timeout));
        break;
    case dbDtyp::OctetRead:
    case dbDtyp::OctetWrite:
        rec->client.reset(new asynOctetClient(port_, rec->addr, info, rec->timeout));
        break;
    case dbDtyp::Int8Array:
        rec->client.reset(new asynInt8ArrayClient(port_, rec->addr, info, rec->timeout));
        break;
    case dbDtyp::Int16Array:
        rec->client.reset(new asynInt16ArrayClient(port_, rec->addr, info, rec->timeout));
        break;
    case dbDtyp::Int32Array:
        rec->client.reset(new asynInt32ArrayClient(port_, rec->addr, info, rec->timeout));
        break;
    case dbDtyp::Float32Array:
        rec->client.reset(new asynFloat32ArrayClient(port_, rec->addr, info, rec->timeout));
        break;
    case dbDtyp::Float64Array:
        rec->client.reset(new asynFloat64ArrayClient(port_, rec->addr, info, rec->timeout));
        break;
    }
    if (rec->client->connectStatus() != asynSuccess) {
        // The message belongs to the client's user, so it is copied before the client is
        // destroyed.
        std::string msg = userMessage(rec->client.get());
        why = "port " + rec->portName + " refused " + quote(rec->drvInfo) + (msg.empty() ? "" : ": " + msg);
        rec->client.reset();
        return false;
    }
    rec->reason = rec->client->reason();
    // Held over the type check and, for an I/O Intr scalar, over subscribing and seeding as well.
    port->lock();
    asynParamType type = asynParamNotDefined;
    const char *pname = nullptr;
    bool typed = port->getParamType(rec->reason, &type) == asynSuccess;
    // The port's own name for the parameter goes into later messages; the text of the link stands
    // in when the port gives none.
    if (port->getParamName(rec->reason, &pname) == asynSuccess && pname)
        rec->paramName = pname;
    else
        rec->paramName = rec->drvInfo;
    bool isArray = rec->type->kind == dbKind::Array;
    // Array device support takes any array parameter, and the generic-pointer ones through which
    // plugins serve every array interface at once.
    bool ok = typed && (type == paramTypeFor(rec->dtyp) ||
                        (isArray && (type == asynParamGenericPointer ||
                                     (type >= asynParamInt8Array && type <= asynParamFloat64Array))));
    // The storage gets its full size, NELM elements set to zero, before the array listener is
    // added below, because a callback copies up to NELM elements straight into it. An array is not
    // seeded here: it stays without a value until one is read, written or delivered.
    if (ok && isArray) {
        rec->array.assign(static_cast<size_t>(rec->nelm) * dbfTypeSize(dbNativeTypePvt(rec)), 0);
    } else if (ok && rec->ioIntr) {
        // Seed and subscribe under the port lock, so no published value is older than the seed.
        port->addParamListener([rec](const asynParamUpdate &u) { dbTakeUpdatePvt(rec, u); });
        // The record lock is taken inside the port lock. Records that take callbacks must keep to
        // this order everywhere, since taking the two the other way round in another thread could
        // deadlock.
        std::lock_guard<std::mutex> guard(rec->lock);
        dbProcessReadPvt(rec);
    }
    port->unlock();
    // The listener above is added only when the type fits, so a record that fails here has none
    // left behind in the port.
    if (!ok) {
        why = "parameter " + quote(rec->paramName) + " is " +
              (typed ? paramTypeName(type) : "of unknown type") + ", " + dtypName(rec->dtyp) +
              " needs " + paramTypeName(paramTypeFor(rec->dtyp));
        rec->client.reset();
        return false;
    }
    // Array callbacks come without the port lock, under the port's array-listener lock. The
    // record listens as a client of its own array interface only, so a source that converts
    // per interface (the image plugin) makes just the type this waveform takes.
    if (isArray && rec->ioIntr)
        port->addArrayListener(rec->reason, paramTypeFor(rec->dtyp),
                               [rec](const asynArrayUpdate &u) { dbTakeArrayUpdatePvt(rec, u); });
    return true;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Values

static bool dbParsePlainValue(const dbRecord *rec, const std::string &text, dbRaw &raw, std::string &error)
{
    // Sets the one member of raw that the kind of record uses: dval for analog, ival for long,
    // binary and multi-bit, sval for strings. An analog record on an integer parameter gets its
    // ival later, in dbFinishValuePvt().
    const char *tname = rec->type->name;
    switch (rec->type->kind) {
    case dbKind::Analog: {
        double d;
        if (!parseNumber(text, d)) {
            error = quote(text) + " is not a number (" + tname + " record)";
            return false;
        }
        raw.dval = d;
        return true;
    }
    case dbKind::Long: {
        // Parsed in 64 bits first, so 3000000000 can be recognized as out of range instead of
        // wrapping to another number.
        long long i;
        if (!parseInteger(text, i)) {
            error = quote(text) + " is not an integer (" + tname + " record)";
            return false;
        }
        if (i < INT32_MIN || i > INT32_MAX) {
            error = quote(text) + " is out of the 32-bit range of a " + tname + " record";
            return false;
        }
        raw.ival = static_cast<epicsInt32>(i);
        return true;
    }
    case dbKind::Binary: {
        // Names are tried before numbers. Empty text is kept out, as it would be equal to a state
        // string that was not given.
        if (!text.empty() && (text == rec->states[0] || text == rec->states[1])) {
            raw.ival = text == rec->states[0] ? 0 : 1;
            return true;
        }
        long long i;
        if (parseInteger(text, i) && (i == 0 || i == 1)) {
            raw.ival = static_cast<epicsInt32>(i);
            return true;
        }
        error = quote(text) + " is not a state of this " + tname + " record (0, 1";
        for (int s = 0; s < 2; s++)
            if (!rec->states[s].empty())
                error += ", " + quote(rec->states[s]);
        error += ")";
        return false;
    }
    case dbKind::Multibit: {
        // Takes the first state whose string is the text; -1 means none was found and the text may
        // still be a number.
        int state = -1;
        for (int s = 0; s < dbMaxStates && state < 0; s++)
            if (!rec->states[s].empty() && text == rec->states[s])
                state = s;
        // With only ZRST and ONST given, "1" is accepted and "2" refused. Without any state
        // definitions each number from 0 up to the last state is taken.
        long long i;
        // A state number; with state strings defined it must be one of theirs.
        if (state < 0 && parseInteger(text, i) && i >= 0 && i < dbMaxStates &&
            (!rec->sdef || !rec->states[i].empty()))
            state = static_cast<int>(i);
        if (state < 0) {
            error = quote(text) + " is not a state of this " + tname + " record (";
            bool any = false;
            for (int s = 0; s < dbMaxStates; s++)
                if (!rec->states[s].empty()) {
                    error += (any ? ", " : "") + quote(rec->states[s]);
                    any = true;
                }
            error += any ? " or their numbers)" : "a state number 0-15)";
            return false;
        }
        // The port gets the value of the state, not its number: with ONST "Fast" and ONVL 4, both
        // "Fast" and "1" give 4. Without state definitions the number goes out as it is.
        raw.ival = rec->sdef ? static_cast<epicsInt32>(rec->stateValues[state]) : state;
        return true;
    }
    case dbKind::String:
        raw.sval = text;
        return true;
    case dbKind::Array:
        error = std::string("a ") + tname + " record takes arrays, not one value";
        return false;
    }
    return false;
}

// The full path from text to a value that can be written: the plain value first, then limits and
// conversion.
bool dbParseValuePvt(const dbRecord *rec, const std::string &text, dbRaw &raw, std::string &error)
{
    if (!dbParsePlainValue(rec, text, raw, error))
        return false;
    if (!dbFinishValuePvt(rec, raw, error)) {
        // The message of dbFinishValuePvt() begins with a blank and has no subject, so each caller
        // puts the value in front of it.
        error = quote(text) + error;
        return false;
    }
    return true;
}

// Changes raw in place, and expects the member for the record's kind to be set. Binary, multi-bit,
// string and array records pass through unchanged.
bool dbFinishValuePvt(const dbRecord *rec, dbRaw &raw, std::string &error)
{
    // Output limits, then the form the device support passes on.
    if (rec->type->kind == dbKind::Analog) {
        // A value beyond the limits is moved to the nearer one rather than refused: with DRVL 0
        // and DRVH 10, 12.5 becomes 10 and -3 becomes 0.
        if (rec->hasDrvLimits)
            raw.dval = std::min(std::max(raw.dval, rec->drvl), rec->drvh);
        if (rec->dtyp == dbDtyp::Int32) {
            // Halves round away from zero, so 2.5 is written as 3 and -2.5 as -3.
            double r = std::round(raw.dval);
            // Written as a negated range test so that a NaN, for which both comparisons are false,
            // is refused too and does not reach the cast.
            if (!(r >= INT32_MIN && r <= INT32_MAX)) {
                error = " is out of the 32-bit range of its integer parameter";
                return false;
            }
            raw.ival = static_cast<epicsInt32>(r);
        }
    } else if (rec->type->kind == dbKind::Long && rec->hasDrvLimits) {
        raw.ival = static_cast<epicsInt32>(
            std::min(std::max(static_cast<double>(raw.ival), rec->drvl), rec->drvh));
    }
    return true;
}

std::string dbFormatValuePvt(const dbRecord *rec, const dbRaw &raw, bool quoted)
{
    char buf[64];
    // Quotes go around state names and strings only; numbers are returned bare whatever quoted
    // says.
    auto q = [quoted](const std::string &s) { return quoted ? quote(s) : s; };
    switch (rec->type->kind) {
    case dbKind::Analog:
        // Fifteen digits show 0.1 as 0.1, where seventeen would print 0.10000000000000001. With an
        // integer parameter the value is in ival, and dval is not looked at.
        snprintf(buf, sizeof buf, "%.15g",
                 rec->dtyp == dbDtyp::Int32 ? static_cast<double>(raw.ival) : raw.dval);
        return buf;
    case dbKind::Long:
        snprintf(buf, sizeof buf, "%d", raw.ival);
        return buf;
    case dbKind::Binary: {
        // Any value other than 0 counts as state 1, the same rule setNative() applies.
        int state = raw.ival != 0 ? 1 : 0;
        if (!rec->states[state].empty())
            return q(rec->states[state]);
        snprintf(buf, sizeof buf, "%d", state);
        return buf;
    }
    case dbKind::Multibit:
        // The state whose value (or, without state definitions, whose number) it is.
        for (int s = 0; s < dbMaxStates; s++) {
            // A state that matches but has no string is passed over, so a later state with the
            // same value may still give its name. If none does, the number is printed.
            bool match = rec->sdef ? rec->stateValues[s] == raw.ival : s == raw.ival;
            if (match && !rec->states[s].empty())
                return q(rec->states[s]);
        }
        snprintf(buf, sizeof buf, "%d", raw.ival);
        return buf;
    case dbKind::String:
        return q(raw.sval);
    // An array is not formatted here: sval is returned as it stands, and dbReadRecordPvt() puts
    // the text of the first elements there.
    case dbKind::Array:
        return raw.sval;
    }
    return "";
}

// Whether the parameter behind the record has a value in the port.
static bool paramHasValue(dbRecord *rec)
{
    // The caller makes sure there is a client. While connectRecord() seeds a record it already
    // holds the port lock, so the lock below can be taken a second time by the same thread and has
    // to permit that.
    asynPortDriver *port = rec->client->port();
    if (!port)
        return false;
    port->lock();
    bool has = port->paramHasValue(rec->reason);
    port->unlock();
    return has;
}

// The casts hold because connectRecord() chose the client class by the same dtyp. An octet output
// is read like an input, which gives the read-back after a write. Array supports end in the
// default, as they are read through dbReadArrayPortPvt().
static asynStatus readPort(dbRecord *rec, dbRaw &raw)
{
    switch (rec->dtyp) {
    case dbDtyp::Int32:
        return static_cast<asynInt32Client *>(rec->client.get())->read(&raw.ival);
    case dbDtyp::Float64:
        return static_cast<asynFloat64Client *>(rec->client.get())->read(&raw.dval);
    case dbDtyp::OctetRead:
    case dbDtyp::OctetWrite:
        return static_cast<asynOctetClient *>(rec->client.get())->read(raw.sval);
    default:
        return asynError;
    }
}

void dbReadPortPvt(dbRecord *rec, dbReading &reading)
{
    // Starts from an empty reading so that nothing of an earlier one is left in it. From here
    // there are three outcomes: a value, no value yet, or a failure, and takeReading() gives the
    // last two different alarms.
    reading = dbReading();
    // The client, not usable: I/O Intr records are seeded while their link is being resolved.
    if (!rec->client) {
        reading.state = dbReading::NoValue;
        reading.error = "record is unusable: " + rec->problem;
        return;
    }
    clearUserMessage(rec->client.get());
    asynStatus status = readPort(rec, reading.raw);
    if (status == asynSuccess) {
        reading.state = dbReading::Value;
        return;
    }
    // Separates a parameter that was never set from a real failure. A disconnected port is left
    // out of this test and reported as a failure even when the parameter has no value.
    if (status != asynDisconnected && !paramHasValue(rec)) {
        reading.state = dbReading::NoValue;
        reading.error = "parameter " + quote(rec->paramName) + " has not been set";
        return;
    }
    reading.state = dbReading::Failed;
    std::string msg = userMessage(rec->client.get());
    reading.error = std::string("read failed (") + dbStatusNamePvt(status) + ")" + (msg.empty() ? "" : ": " + msg);
    reading.raw.ival = status; // the status, for the alarm it raises
}

asynStatus dbWritePortPvt(dbRecord *rec, const dbRaw &raw, std::string &error)
{
    // Unlike reading, writing asks for usable, which is set after connectRecord() has succeeded,
    // so there is a client from here on. The value in raw must already have its limits applied; it
    // goes to the driver as it is.
    if (!rec->usable) {
        error = "record is unusable: " + rec->problem;
        return asynError;
    }
    clearUserMessage(rec->client.get());
    // Stays in place for a device support without a scalar client, so such a write is reported as
    // failed instead of passing unnoticed.
    asynStatus status = asynError;
    switch (rec->dtyp) {
    case dbDtyp::Int32:
        status = static_cast<asynInt32Client *>(rec->client.get())->write(raw.ival);
        break;
    case dbDtyp::Float64:
        status = static_cast<asynFloat64Client *>(rec->client.get())->write(raw.dval);
        break;
    case dbDtyp::OctetRead:
    case dbDtyp::OctetWrite:
        status = static_cast<asynOctetClient *>(rec->client.get())->write(raw.sval);
        break;
    default:
        break;
    }
    // The error text is set on failure only; after a successful write it still holds what the
    // caller had in it.
    if (status != asynSuccess) {
        std::string msg = userMessage(rec->client.get());
        error = std::string(dbStatusNamePvt(status)) + (msg.empty() ? "" : ": " + msg);
    }
    return status;
}

// Null for a null or unknown name. The pointer remains good after the mutex is released, because
// records are not removed from the store.
dbRecord *dbFindRecordPvt(const char *name)
{
    if (!name)
        return nullptr;
    dbStore &s = store();
    std::lock_guard<std::mutex> guard(s.mutex);
    auto it = s.byName.find(name);
    return it == s.byName.end() ? nullptr : it->second;
}

// Gives a copy of the list, so the caller can go through it and take record locks without holding
// the store's mutex.
std::vector<dbRecord *> dbAllRecordsPvt()
{
    dbStore &s = store();
    std::lock_guard<std::mutex> guard(s.mutex);
    return s.inOrder;
}

bool dbIocInitStartedPvt() { return iocInitStarted; }

// Called by iocInit once for each stage it reaches; setting the flag again at later stages changes
// nothing.
static void dbInitHook(initHookState state)
{
    // Any state means iocInit is under way; the database is complete from then on.
    iocInitStarted = true;
    // Initial processing comes after the scan tasks are set up, as on the platform.
    if (state == initHookAfterScanInit) {
        // Scanning is started before the PINI records are written.
        dbScanStartPvt();
        dbProcessPiniPvt();
    }
}

// May be called any number of times, as each dbLoadRecords() does. A second registration would run
// the hook twice and write the PINI outputs twice.
void dbRegisterInitHookPvt()
{
    static std::once_flag once;
    std::call_once(once, [] { initHookRegister(dbInitHook); });
}

// ---------------------------------------------------------------------------------------------
// Loading

extern "C" int dbLoadRecords(const char *file, const char *macros)
{
    // Returns -1 when the file is refused, with nothing loaded from it, and otherwise the number
    // of records whose link did not resolve, so 0 means all of them work. The hook is registered
    // before the arguments are checked, so even a refused call leaves it in place.
    dbRegisterInitHookPvt();
    if (!file || !*file) {
        epicsStdoutPrintf("dbLoadRecords: no file name given\n");
        return -1;
    }
    // This also catches a load attempted while iocInit is still running, since the flag is set at
    // its first stage.
    if (iocInitStarted) {
        epicsStdoutPrintf("dbLoadRecords: \"%s\" not loaded: the database is fixed once iocInit has run\n",
                          file);
        return -1;
    }
    dbMacros macroTable;
    std::string why;
    if (!macroTable.define(macros, why)) {
        epicsStdoutPrintf("dbLoadRecords: \"%s\" not loaded: %s\n", file, why.c_str());
        return -1;
    }
    std::ifstream in(file);
    if (!in) {
        epicsStdoutPrintf("dbLoadRecords: cannot read \"%s\": %s\n", file, strerror(errno));
        return -1;
    }
    // Ends the load with a message. Its promise that nothing was loaded holds because it is called
    // only before the last loop, which is where records enter the store.
    auto fail = [file](const dbFileError &e) {
        epicsStdoutPrintf("dbLoadRecords: %s:%d: %s; nothing loaded from this file\n", file, e.line,
                          e.message.c_str());
        return -1;
    };

    // The tokens of all lines go into one list, so a record may spread over many lines. A macro
    // reference or a quoted string may not, as each line is expanded and split by itself.
    std::vector<dbToken> tokens;
    std::string line;
    int lineNo = 0;
    dbFileError err{0, ""};
    while (std::getline(in, line)) {
        lineNo++;
        std::string expanded;
        if (!macroTable.expand(stripComment(line), expanded, why))
            return fail({lineNo, why});
        if (!dbLexLine(expanded, lineNo, dbFileRules, tokens, why))
            return fail({lineNo, why});
    }
    // The loop ends in the same way at the end of the file and on a read error; without this test
    // a file read halfway could pass for a complete one.
    if (in.bad())
        return fail({lineNo, std::string("read error: ") + strerror(errno)});

    std::vector<dbParsedRecord> parsed;
    dbParser parser(tokens, lineNo);
    if (!parser.parse(parsed, err))
        return fail(err);

    // Owns the new records until the whole file has been checked, so an error in a later one frees
    // those before it.
    std::vector<std::unique_ptr<dbRecord>> built;
    for (const dbParsedRecord &p : parsed) {
        std::unique_ptr<dbRecord> rec(new dbRecord);
        if (!buildRecord(p, file, *rec, err))
            return fail(err);
        // Finds records of earlier files only: those of this file are not in the store yet, and
        // repeated names within it were merged by the parser.
        dbRecord *existing = dbFindRecordPvt(p.name.c_str());
        if (existing)
            return fail({p.line, "record \"" + p.name + "\" was already loaded from " + existing->file +
                                     ":" + std::to_string(existing->line)});
        built.push_back(std::move(rec));
    }

    // The file is good: connect each record; one that does not resolve stays unusable.
    int unusable = 0;
    // Whatever connectRecord() answers, the record goes on into the store. The listeners it adds
    // hold the record's address, so from then on the record must neither move nor be freed.
    for (std::unique_ptr<dbRecord> &rec : built) {
        rec->usable = connectRecord(rec.get(), rec->problem);
        if (!rec->usable) {
            unusable++;
            epicsStdoutPrintf("dbLoadRecords: %s: link does not resolve: %s\n", rec->name.c_str(),
                              rec->problem.c_str());
        }
        // The mutex is taken after connecting and for one record at a time, so it is not held
        // while connectRecord() takes port and record locks.
        dbStore &s = store();
        std::lock_guard<std::mutex> guard(s.mutex);
        // Ownership passes from the unique_ptr to the store, and the address stays the one the
        // listeners were given.
        dbRecord *r = rec.release();
        s.byName[r->name] = r;
        s.inOrder.push_back(r);
    }
    return unusable;
}
