// The IOC shell: a registry of commands and the line interpreter that runs start-up scripts and
// console input.
//
// A line is handled in three steps: the comment is cut off (a '#' outside quotes), macro
// references to environment variables are expanded by macLib (a line with an undefined one is
// skipped), and the rest is split into words. Blanks, '(', ')' and ',' all separate words
// outside quotes, which is what lets both `cmd("a", 1)` and `cmd a 1` work. Each word is then converted according to
// the command's argument types. Nothing a user types ends the IOC: a refused line prints one
// message, the command is not called, and the shell reads on.
#include "iocsh.h"

#include "epicsStdio.h"
#include "epicsString.h"
#include "initHooks.h"
#include "macLib.h"

#include <algorithm>
#include <errno.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Command {
    const iocshFuncDef *def;
    iocshCallFunc func;
};

struct Registry {
    std::mutex lock;
    std::map<std::string, Command> commands;   // ordered, for help
    std::map<std::string, iocshVarDef> variables;
};

Registry &registry();

// Set by "exit"; ends the innermost shell loop of this thread.
thread_local bool exitRequested = false;

std::atomic<bool> iocInitDone{false};

// ---------------------------------------------------------------------------------------------
// Built-in commands. One argument table, definition and call function each.

const iocshArg helpArg0 = {"[command ...]", iocshArgArgv};
const iocshArg *const helpArgs[] = {&helpArg0};
const iocshFuncDef helpDef = {"help", 1, helpArgs,
                              "Lists the commands, or shows the arguments of those named\n"
                              "(glob patterns allowed).\n"};

void printUsage(const iocshFuncDef *def)
{
    std::string text = def->name;
    for (int i = 0; i < def->nargs; i++) {
        const char *name = def->arg[i] && def->arg[i]->name ? def->arg[i]->name : "?";
        text += strpbrk(name, " \t") ? std::string(" '") + name + "'" : std::string(" ") + name;
    }
    text += "\n";
    if (def->usage)
        text += def->usage;
    epicsStdoutPuts(text.c_str());
}

void printRow(std::string &row)
{
    row.erase(row.find_last_not_of(' ') + 1);
    row += '\n';
    epicsStdoutPuts(row.c_str());
    row.clear();
}

void helpCall(const iocshArgBuf *args)
{
    int ac = args[0].aval.ac;
    char **av = args[0].aval.av;
    std::vector<const iocshFuncDef *> defs;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        for (const auto &entry : r.commands)
            defs.push_back(entry.second.def);
    }
    if (ac <= 1) {
        epicsStdoutPuts("Type 'help <command>' to see the arguments of <command>.\n");
        std::string row;
        for (const iocshFuncDef *def : defs) {
            std::string cell = def->name;
            if (cell.size() < 19)
                cell.resize(19, ' ');
            else
                cell += ' ';
            if (!row.empty() && row.size() + cell.size() > 80)
                printRow(row);
            row += cell;
        }
        if (!row.empty())
            printRow(row);
        return;
    }
    for (int i = 1; i < ac; i++) {
        bool found = false;
        for (const iocshFuncDef *def : defs) {
            if (fnmatch(av[i], def->name, 0) == 0) {
                printUsage(def);
                found = true;
            }
        }
        if (!found)
            epicsStdoutPrintf("help: no command matches %s\n", av[i]);
    }
}

const iocshFuncDef exitDef = {"exit", 0, nullptr, "Leaves this shell (the script or the console).\n"};

void exitCall(const iocshArgBuf *)
{
    exitRequested = true;
}

const iocshArg envSetArg0 = {"name", iocshArgString};
const iocshArg envSetArg1 = {"value", iocshArgString};
const iocshArg *const envSetArgs[] = {&envSetArg0, &envSetArg1};
const iocshFuncDef envSetDef = {"epicsEnvSet", 2, envSetArgs,
                                "Sets an environment variable for $(name) expansion.\n"};

void envSetCall(const iocshArgBuf *args)
{
    const char *name = args[0].sval;
    if (!name || !*name || strchr(name, '=')) {
        epicsStdoutPuts("Usage: epicsEnvSet name value\n");
        return;
    }
    epicsEnvSet(name, args[1].sval ? args[1].sval : "");
}

const iocshArg envShowArg0 = {"[name]", iocshArgString};
const iocshArg *const envShowArgs[] = {&envShowArg0};
const iocshFuncDef envShowDef = {"epicsEnvShow", 1, envShowArgs,
                                 "Shows one environment variable, or all of them.\n"};

void envShowCall(const iocshArgBuf *args)
{
    const char *name = args[0].sval;
    if (name) {
        const char *value = getenv(name);
        if (value)
            epicsStdoutPrintf("%s=%s\n", name, value);
        else
            epicsStdoutPrintf("%s is not an environment variable.\n", name);
        return;
    }
    for (char **env = environ; env && *env; env++)
        epicsStdoutPrintf("%s\n", *env);
}

const iocshArg varArg0 = {"[variable", iocshArgString};
const iocshArg varArg1 = {"[value]]", iocshArgString};
const iocshArg *const varArgs[] = {&varArg0, &varArg1};
const iocshFuncDef varDef = {"var", 2, varArgs,
                             "Lists the variables, shows those matching a glob pattern, or sets one.\n"};

// Variables are read by other threads (the network server): access them atomically.
void showVariable(const iocshVarDef &v)
{
    if (v.type == iocshArgInt)
        epicsStdoutPrintf("%s = %d\n", v.name, __atomic_load_n(static_cast<int *>(v.pval), __ATOMIC_RELAXED));
    else if (v.type == iocshArgDouble)
        epicsStdoutPrintf("%s = %g\n", v.name, *static_cast<double *>(v.pval));
}

bool parseInt(const char *text, int &value);
bool parseDouble(const char *text, double &value);

void varCall(const iocshArgBuf *args)
{
    const char *name = args[0].sval, *value = args[1].sval;
    std::vector<iocshVarDef> vars;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        for (const auto &entry : r.variables)
            vars.push_back(entry.second);
    }
    if (!value) {
        bool found = false;
        for (const iocshVarDef &v : vars) {
            if (!name || fnmatch(name, v.name, 0) == 0) {
                showVariable(v);
                found = true;
            }
        }
        if (name && !found)
            epicsStdoutPrintf("var: no variable matches %s\n", name);
        return;
    }
    for (const iocshVarDef &v : vars) {
        if (strcmp(v.name, name) != 0)
            continue;
        int i;
        double d;
        if (v.type == iocshArgInt && parseInt(value, i))
            __atomic_store_n(static_cast<int *>(v.pval), i, __ATOMIC_RELAXED);
        else if (v.type == iocshArgDouble && parseDouble(value, d))
            *static_cast<double *>(v.pval) = d;
        else
            epicsStdoutPrintf("var: %s: illegal %s '%s'\n", name,
                              v.type == iocshArgInt ? "integer" : "number", value);
        return;
    }
    epicsStdoutPrintf("var: no variable named %s\n", name);
}

const iocshFuncDef iocInitDef = {"iocInit", 0, nullptr,
                                 "Initialises the IOC: passes through every initialisation state.\n"};

void iocInitCall(const iocshArgBuf *)
{
    if (iocInitDone.exchange(true)) {
        epicsStdoutPuts("iocInit: IOC can only be initialized once\n");
        return;
    }
    epicsStdoutPuts("Starting iocInit\n");
    for (int state = initHookAtIocBuild; state <= initHookAfterIocRunning; state++)
        initHookAnnounce(static_cast<initHookState>(state));
    epicsStdoutPuts("iocRun: All initialization complete\n");
}

const Command builtins[] = {
    {&helpDef, helpCall},
    {&exitDef, exitCall},
    {&envSetDef, envSetCall},
    {&envShowDef, envShowCall},
    {&iocInitDef, iocInitCall},
    {&varDef, varCall},
};

// Never destroyed: commands may be registered from static initialisers of other libraries.
Registry &registry()
{
    static Registry *r = [] {
        Registry *reg = new Registry;
        for (const Command &c : builtins)
            reg->commands[c.def->name] = c;
        return reg;
    }();
    return *r;
}

// ---------------------------------------------------------------------------------------------
// Line handling

// Text up to a '#' that is outside quotes and not escaped.
std::string stripComment(const std::string &line)
{
    char quote = 0;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '\\') {
            i++;
        } else if (quote) {
            if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#') {
            return line.substr(0, i);
        }
    }
    return line;
}

char unescape(char c)
{
    switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case 'r': return '\r';
    default:  return c;
    }
}

// Splits into words; false (with the message printed) on an unbalanced quote.
bool splitWords(const std::string &text, std::vector<std::string> &words)
{
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (size_t i = 0; i < text.size(); i++) {
        char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            word += unescape(text[++i]);
            inWord = true;
        } else if (quote) {
            if (c == quote)
                quote = 0;
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;   // "" is an (empty) word
        } else if (strchr(" \t\r\n(),", c)) {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quote) {
        epicsStdoutPuts("Unbalanced quote.\n");
        return false;
    }
    if (inWord)
        words.push_back(word);
    return true;
}

// Decimal or 0x-prefixed hexadecimal, optionally signed. Values up to 0xffffffff are taken so
// masks can be written in full; they wrap to the int they denote.
bool parseInt(const char *text, int &value)
{
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        p++;
    bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        p++;
    int base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        base = 16;
        p += 2;
    }
    if (!*p || *p == '-' || *p == '+' || *p == ' ')
        return false;
    errno = 0;
    char *end;
    unsigned long long magnitude = strtoull(p, &end, base);
    if (errno || *end)
        return false;
    long long v;
    if (negative) {
        if (magnitude > static_cast<unsigned long long>(INT_MAX) + 1)
            return false;
        v = -static_cast<long long>(magnitude);
    } else {
        if (magnitude > UINT_MAX)
            return false;
        v = static_cast<long long>(magnitude);
    }
    value = static_cast<int>(static_cast<unsigned int>(v));
    return true;
}

bool parseDouble(const char *text, double &value)
{
    char *end;
    value = strtod(text, &end);
    if (end == text)
        return false;
    while (*end == ' ' || *end == '\t')
        end++;
    return *end == '\0';
}

const char *argName(const iocshFuncDef *def, int i)
{
    return def->arg[i] && def->arg[i]->name ? def->arg[i]->name : "?";
}

// Runs one line; 0 when it ran (or was empty), non-zero when refused.
int runLine(const std::string &raw)
{
    // A line with an undefined or recursive macro is not run (macLib has said which).
    std::string stripped = stripComment(raw);
    char *text = macDefExpand(stripped.c_str(), nullptr);
    if (!text)
        return -1;
    std::string expanded(text);
    free(text);
    std::vector<std::string> words;
    if (!splitWords(expanded, words))
        return -1;
    if (words.empty())
        return 0;

    Command cmd;
    {
        Registry &r = registry();
        std::lock_guard<std::mutex> guard(r.lock);
        auto it = r.commands.find(words[0]);
        if (it == r.commands.end()) {
            epicsStdoutPrintf("Command %s not found.\n", words[0].c_str());
            return -1;
        }
        cmd = it->second;
    }
    const iocshFuncDef *def = cmd.def;
    int nargs = def->nargs > 0 ? def->nargs : 0;
    int given = static_cast<int>(words.size()) - 1;
    bool takesRest = nargs > 0 && def->arg[nargs - 1] &&
                     def->arg[nargs - 1]->type == iocshArgArgv;
    if (given > nargs && !takesRest) {
        epicsStdoutPrintf("%s: too many arguments (%d given, %d expected)\n", def->name, given,
                          nargs);
        return -1;
    }

    std::vector<char *> argv;   // words as C strings, NULL-terminated, for string and argv types
    for (std::string &w : words)
        argv.push_back(&w[0]);
    argv.push_back(nullptr);

    std::vector<iocshArgBuf> args(static_cast<size_t>(nargs) + 1);
    for (iocshArgBuf &a : args)
        memset(&a, 0, sizeof a);
    for (int i = 0; i < nargs; i++) {
        iocshArgType type = def->arg[i] ? def->arg[i]->type : iocshArgString;
        const char *word = i + 1 <= given ? argv[static_cast<size_t>(i) + 1] : nullptr;
        switch (type) {
        case iocshArgInt:
            if (word && *word && !parseInt(word, args[i].ival)) {
                epicsStdoutPrintf("%s: argument %d (%s): illegal integer '%s'\n", def->name, i + 1,
                                  argName(def, i), word);
                return -1;
            }
            break;
        case iocshArgDouble:
            if (word && *word && !parseDouble(word, args[i].dval)) {
                epicsStdoutPrintf("%s: argument %d (%s): illegal number '%s'\n", def->name, i + 1,
                                  argName(def, i), word);
                return -1;
            }
            break;
        case iocshArgString:
            args[i].sval = const_cast<char *>(word);
            break;
        case iocshArgPersistentString:
            args[i].sval = word ? epicsStrDup(word) : nullptr;   // the command keeps it
            break;
        case iocshArgPdbbase:
            args[i].vval = nullptr;   // no record database in this layer
            break;
        case iocshArgArgv:
            // As on the platform: the vector starts at the word before this argument, so a
            // command whose only argument is argv sees its own name in av[0].
            if (static_cast<int>(words.size()) > i) {
                args[i].aval.ac = static_cast<int>(words.size()) - i;
                args[i].aval.av = argv.data() + i;
            } else {
                args[i].aval.ac = 0;
                args[i].aval.av = &argv.back();
            }
            i = nargs;
            break;
        }
    }
    cmd.func(args.data());
    return 0;
}

int runLines(const char *text)
{
    int result = 0;
    const char *p = text;
    for (;;) {
        const char *nl = strchr(p, '\n');
        std::string line = nl ? std::string(p, nl) : std::string(p);
        if (runLine(line) != 0)
            result = -1;
        if (!nl || exitRequested)
            break;
        p = nl + 1;
    }
    return result;
}

// Keeps "exit" local to the loop it was typed in.
struct ShellLevel {
    bool outer = exitRequested;
    ShellLevel() { exitRequested = false; }
    ~ShellLevel() { exitRequested = outer; }
};

} // namespace

extern "C" void iocshRegister(const iocshFuncDef *piocshFuncDef, iocshCallFunc func)
{
    if (!piocshFuncDef || !piocshFuncDef->name || !func)
        return;
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.commands[piocshFuncDef->name] = Command{piocshFuncDef, func};
}

extern "C" void iocshRegisterVariable(const iocshVarDef *piocshVarDef)
{
    Registry &r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const iocshVarDef *v = piocshVarDef; v && v->name; v++)
        if (v->pval && (v->type == iocshArgInt || v->type == iocshArgDouble))
            r.variables[v->name] = *v;
}

extern "C" int iocshCmd(const char *cmd)
{
    if (!cmd)
        return 0;
    ShellLevel level;
    return runLines(cmd);
}

extern "C" int iocsh(const char *pathname)
{
    FILE *fp = stdin;
    if (pathname) {
        fp = fopen(pathname, "r");
        if (!fp) {
            epicsStdoutPrintf("Can't open %s: %s\n", pathname, strerror(errno));
            return -1;
        }
    }
    // The console prompts and does not echo; a script, or input from a pipe, is echoed line by
    // line so the log shows what ran.
    bool interactive = !pathname && isatty(fileno(stdin));
    const char *prompt = getenv("IOCSH_PS1");
    if (!prompt)
        prompt = "epics> ";

    ShellLevel level;
    int result = 0;
    char *line = nullptr;
    size_t capacity = 0;
    while (!exitRequested) {
        fflush(stdout);
        fflush(stderr);
        if (interactive)
            epicsStdoutPuts(prompt);
        ssize_t n = getline(&line, &capacity, fp);
        if (n < 0) {
            if (ferror(fp)) {
                epicsStdoutPrintf("Error reading %s: %s\n", pathname ? pathname : "standard input",
                                  strerror(errno));
                result = -1;
            } else if (interactive) {
                epicsStdoutPuts("\n");
            }
            break;
        }
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            line[--n] = '\0';
        // "#-" lines are comments that stay out of the log.
        if (!interactive && strncmp(line, "#-", 2) != 0)
            epicsStdoutPrintf("%s\n", line);
        const char *start = line + strspn(line, " \t");
        if (*start == '<') {   // "< file" runs another script
            std::string nested = start + 1;
            nested.erase(0, nested.find_first_not_of(" \t"));
            nested.erase(nested.find_last_not_of(" \t") + 1);
            if (char *expanded = macDefExpand(nested.c_str(), nullptr)) {
                iocsh(expanded);
                free(expanded);
            }
            continue;
        }
        runLine(line);
    }
    free(line);
    if (pathname)
        fclose(fp);
    fflush(stdout);
    return result;
}

extern "C" void epicsEnvSet(const char *name, const char *value)
{
    if (!name || !*name)
        return;
    // The process environment is the shell's variable table: $(name) reads it, and so do
    // libraries that look at their own variables.
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}
