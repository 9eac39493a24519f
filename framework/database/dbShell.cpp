// The shell's database commands, and the access security commands asSetFilename,
// asSetSubstitutions, asInit and the variable asCheckClientIP.
#include "asLib.h"
#include "dbAccess.h"
#include "dbBase.h"
#include "epicsExport.h"
#include "epicsThread.h"
#include "iocsh.h"

namespace {

// iocsh converts each typed argument by the type given here and hands it over in the matching
// member of iocshArgBuf: a string in sval, an int in ival, a double in dval. The command functions
// below must read the member that fits, so changing a type here means changing each function that
// uses the argument.
const iocshArg argName = {"record name", iocshArgString};
const iocshArg argValue = {"value", iocshArgString};
const iocshArg argPattern = {"pattern", iocshArgString};
const iocshArg argLevel = {"interest level", iocshArgInt};
const iocshArg argFile = {"file name", iocshArgString};
const iocshArg argMacros = {"substitutions", iocshArgString};
const iocshArg argRate = {"scan rate", iocshArgDouble};
const iocshArg argEvent = {"event", iocshArgString};
const iocshArg argCmd = {"command", iocshArgString};

// The position in an array is the index in the command's argument buffer: with nameValueArgs the
// record name arrives as a[0] and the value as a[1]. Several commands share one array, so
// reordering it affects all of them.
const iocshArg *const nameArgs[] = {&argName};
const iocshArg *const nameValueArgs[] = {&argName, &argValue};
const iocshArg *const nameLevelArgs[] = {&argName, &argLevel};
const iocshArg *const patternArgs[] = {&argPattern};
const iocshArg *const levelArgs[] = {&argLevel};
const iocshArg *const fileArgs[] = {&argFile, &argMacros};
const iocshArg *const rateArgs[] = {&argRate};
const iocshArg *const eventArgs[] = {&argEvent};
const iocshArg *const cmdArgs[] = {&argCmd};
const iocshArg *const driverArgs[] = {&argPattern, &argLevel};
const iocshArg argSeconds = {"seconds", iocshArgDouble};
const iocshArg *const secondsArgs[] = {&argSeconds};

// Ties a command's description to the function that runs it. The functions are lambdas without
// captures, since only those convert to the plain function pointer iocshCallFunc.
struct Command {
    iocshFuncDef def;
    iocshCallFunc call;
};

// The number in each entry must equal the length of its argument array, as dbpf has 2 with the two
// entries of nameValueArgs. An argument left out on the command line arrives as a null string or a
// zero, so "dbl" alone calls dbl with a null pointer.
const Command commands[] = {
    {{"dbLoadRecords", 2, fileArgs, "dbLoadRecords file \"P=...,R=...\": load a database file\n"},
     [](const iocshArgBuf *a) { dbLoadRecords(a[0].sval, a[1].sval); }},
    {{"dbpf", 2, nameValueArgs, "dbpf NAME[.FIELD] value: put and show the result\n"},
     [](const iocshArgBuf *a) { dbpf(a[0].sval, a[1].sval); }},
    {{"dbgf", 1, nameArgs, "dbgf NAME[.FIELD]: show a field\n"}, [](const iocshArgBuf *a) { dbgf(a[0].sval); }},
    {{"dbl", 1, patternArgs, "dbl [pattern|type]: list records\n"}, [](const iocshArgBuf *a) { dbl(a[0].sval); }},
    {{"dbgrep", 1, patternArgs, "dbgrep glob: records whose name matches\n"},
     [](const iocshArgBuf *a) { dbgrep(a[0].sval); }},
    {{"dbla", 1, patternArgs, "dbla [glob]: list aliases\n"}, [](const iocshArgBuf *a) { dbla(a[0].sval); }},
    {{"dbnr", 1, levelArgs, "dbnr [verbose]: count records and aliases\n"},
     [](const iocshArgBuf *a) { dbnr(a[0].ival); }},
    {{"dbpr", 2, nameLevelArgs, "dbpr record [level]: print the fields of a record\n"},
     [](const iocshArgBuf *a) { dbpr(a[0].sval, a[1].ival); }},
    {{"dbcar", 2, nameLevelArgs, "dbcar [record|*] [level]: Channel Access links\n"},
     [](const iocshArgBuf *a) { dbcar(a[0].sval, a[1].ival); }},
    {{"dbtr", 1, nameArgs, "dbtr record: process a record once and print it\n"},
     [](const iocshArgBuf *a) { dbtr(a[0].sval); }},
    {{"dbtgf", 1, nameArgs, "dbtgf NAME[.FIELD]: get as every type\n"}, [](const iocshArgBuf *a) { dbtgf(a[0].sval); }},
    {{"dbtpf", 2, nameValueArgs, "dbtpf NAME[.FIELD] value: put as every type\n"},
     [](const iocshArgBuf *a) { dbtpf(a[0].sval, a[1].sval); }},
    {{"dbior", 2, driverArgs, "dbior [driver] [level]: device support reports\n"},
     [](const iocshArgBuf *a) { dbior(a[0].sval, a[1].ival); }},
    {{"scanppl", 1, rateArgs, "scanppl [rate]: periodic scan lists\n"}, [](const iocshArgBuf *a) { scanppl(a[0].dval); }},
    {{"scanpel", 1, patternArgs, "scanpel: event scan lists\n"}, [](const iocshArgBuf *a) { scanpel(a[0].sval); }},
    {{"postEvent", 1, eventArgs, "postEvent n: process the records of event n\n"},
     [](const iocshArgBuf *a) { postEvent(eventNameToNumber(a[0].sval)); }},
    {{"iocshCmd", 1, cmdArgs, "iocshCmd \"command\": run one shell line\n"},
     [](const iocshArgBuf *a) { iocshCmd(a[0].sval); }},
    {{"epicsThreadShowAll", 1, levelArgs, "epicsThreadShowAll [level]: the threads\n"},
     [](const iocshArgBuf *a) { epicsThreadShowAll(a[0].ival); }},
    {{"epicsThreadSleep", 1, secondsArgs, "epicsThreadSleep seconds: wait\n"},
     [](const iocshArgBuf *a) { epicsThreadSleep(a[0].dval); }},
    {{"asSetFilename", 1, nameArgs, "asSetFilename file.acf: the access security file iocInit loads\n"},
     [](const iocshArgBuf *a) { asSetFilename(a[0].sval); }},
    {{"asSetSubstitutions", 1, patternArgs, "asSetSubstitutions \"A=B,...\": macros of the access security file\n"},
     [](const iocshArgBuf *a) { asSetSubstitutions(a[0].sval); }},
    {{"asInit", 0, nullptr, "asInit: load the access security file again\n"}, [](const iocshArgBuf *) { asInit(); }},
};

// The entry with the null name ends the list. The address of the variable itself is registered, so
// setting it in the shell changes the value the access security code reads.
const iocshVarDef asVars[] = {{"asCheckClientIP", iocshArgInt, &asCheckClientIP}, {nullptr, iocshArgInt, nullptr}};

} // namespace

static void dbShellRegister(void)
{
    // The loop variable must stay a reference. iocshRegister keeps the pointer to the definition,
    // which has to point into the static table; the address of a loop copy would dangle after one
    // pass.
    for (const Command &c : commands)
        iocshRegister(&c.def, c.call);
    iocshRegisterVariable(asVars);
}
// The function is static and has no caller here; this macro exports it under its name so that a
// registrar entry can run it at startup.
epicsExportRegistrar(dbShellRegister);
