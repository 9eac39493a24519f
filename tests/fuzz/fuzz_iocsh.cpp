/* Fuzz target: the IOC shell's line handling (comments, quotes, escapes, $(NAME) and ${NAME}
 * references with defaults, word splitting, argument conversion) through iocshCmd.
 *
 * Only a safe command set exists here: the shell's built-ins (help, exit, epicsEnvSet,
 * epicsEnvShow, iocInit) and the commands below, one per argument type, which only look at
 * their arguments. No registrar runs, so nothing that reads files (dbLoadRecords) or makes
 * ports is registered; iocshCmd itself never reads a file ("<" belongs to script reading), and
 * "exit" only ends the lines of the input it is in. What epicsEnvSet changes in the environment
 * is undone after each input, so every input starts from the same state.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>

#include "epicsStdio.h"
#include "iocsh.h"

extern char **environ;

namespace {

void discard(void *, const char *) {}

/* Touches every byte it is given, so a sanitizer sees a bad argument. */
volatile size_t sink;

void look(const char *s)
{
    if (s != nullptr)
        sink = sink + strlen(s);
}

const iocshArg intArg = {"int", iocshArgInt};
const iocshArg doubleArg = {"double", iocshArgDouble};
const iocshArg stringArg = {"string", iocshArgString};
const iocshArg persistentArg = {"persistent", iocshArgPersistentString};
const iocshArg argvArg = {"words ...", iocshArgArgv};
const iocshArg pdbbaseArg = {"pdbbase", iocshArgPdbbase};

const iocshArg *const mixedArgs[] = {&stringArg, &intArg, &doubleArg, &persistentArg, &pdbbaseArg};
const iocshFuncDef mixedDef = {"fuzzMixed", 5, mixedArgs, "string int double persistent pdbbase\n"};
void mixedCall(const iocshArgBuf *args)
{
    look(args[0].sval);
    sink = sink + static_cast<size_t>(args[1].ival) + static_cast<size_t>(args[2].dval == args[2].dval);
    look(args[3].sval);
    free(args[3].sval); /* a persistent string is the command's to keep or free */
    sink = sink + (args[4].vval != nullptr);
}

const iocshArg *const argvArgs[] = {&intArg, &argvArg};
const iocshFuncDef argvDef = {"fuzzArgv", 2, argvArgs, "int words...\n"};
void argvCall(const iocshArgBuf *args)
{
    sink = sink + static_cast<size_t>(args[0].ival);
    for (int i = 0; i < args[1].aval.ac; ++i)
        look(args[1].aval.av[i]);
}

const iocshFuncDef noArgsDef = {"fuzzNone", 0, nullptr, nullptr};
void noArgsCall(const iocshArgBuf *) { sink = sink + 1; }

std::map<std::string, std::string> startEnvironment;

std::map<std::string, std::string> environment()
{
    std::map<std::string, std::string> env;
    for (char **e = environ; e != nullptr && *e != nullptr; ++e) {
        const char *eq = strchr(*e, '=');
        if (eq != nullptr)
            env[std::string(*e, static_cast<size_t>(eq - *e))] = eq + 1;
    }
    return env;
}

void restoreEnvironment()
{
    for (const auto &entry : environment())
        if (startEnvironment.find(entry.first) == startEnvironment.end())
            unsetenv(entry.first.c_str());
    for (const auto &entry : startEnvironment) {
        const char *now = getenv(entry.first.c_str());
        if (now == nullptr || entry.second != now)
            setenv(entry.first.c_str(), entry.second.c_str(), 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    iocshRegister(&mixedDef, mixedCall);
    iocshRegister(&argvDef, argvCall);
    iocshRegister(&noArgsDef, noArgsCall);
    startEnvironment = environment();
    epicsStdoutSetHook(discard, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    iocshCmd(text.c_str());
    restoreEnvironment();
    return 0;
}
