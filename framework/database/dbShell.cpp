// The shell's database commands: dbLoadRecords, dbpf, dbgf, dbl; the access security commands
// asSetFilename, asSetSubstitutions, asInit and the variable asCheckClientIP.
#include "asLib.h"
#include "dbAccess.h"
#include "epicsExport.h"
#include "iocsh.h"

namespace {

// Binds the database and access security functions to shell commands. Each command has a static
// definition with its name, argument list and help text, and a small adapter that unpacks the
// parsed arguments and calls the function behind it. The registrar at the end hands the pairs to
// the shell.
const iocshArg loadArg0 = {"file name", iocshArgString};
const iocshArg loadArg1 = {"substitutions", iocshArgString};
const iocshArg *const loadArgs[] = {&loadArg0, &loadArg1};
// The count must equal the length of the argument array, and the adapter may index no further:
// with 2 here, args[0] and args[1].
const iocshFuncDef loadDef = {"dbLoadRecords", 2, loadArgs,
                              "dbLoadRecords file \"P=...,R=...\": load a database file\n"};
void loadCall(const iocshArgBuf *args)
{
    dbLoadRecords(args[0].sval, args[1].sval);
}

const iocshArg pfArg0 = {"record name", iocshArgString};
const iocshArg pfArg1 = {"value", iocshArgString};
const iocshArg *const pfArgs[] = {&pfArg0, &pfArg1};
const iocshFuncDef pfDef = {"dbpf", 2, pfArgs,
                            "dbpf record value: write an output record and show the result\n"};
void pfCall(const iocshArgBuf *args) { dbpf(args[0].sval, args[1].sval); }

const iocshArg gfArg0 = {"record name", iocshArgString};
const iocshArg *const gfArgs[] = {&gfArg0};
const iocshFuncDef gfDef = {"dbgf", 1, gfArgs, "dbgf record: show the value behind a record\n"};
void gfCall(const iocshArgBuf *args) { dbgf(args[0].sval); }

const iocshArg lArg0 = {"pattern or record type", iocshArgString};
const iocshArg *const lArgs[] = {&lArg0};
// One argument serves both uses; the text goes to dbl unchanged, and telling a pattern from a
// record type is left to it.
const iocshFuncDef lDef = {"dbl", 1, lArgs,
                           "dbl [pattern]: list record names matching a glob pattern or a record type\n"};
void lCall(const iocshArgBuf *args) { dbl(args[0].sval); }

const iocshArg asFileArg0 = {"file name", iocshArgString};
const iocshArg *const asFileArgs[] = {&asFileArg0};
const iocshFuncDef asFileDef = {"asSetFilename", 1, asFileArgs,
                                "asSetFilename file.acf: the access security file iocInit loads\n"};
void asFileCall(const iocshArgBuf *args) { asSetFilename(args[0].sval); }

const iocshArg asSubArg0 = {"substitutions", iocshArgString};
const iocshArg *const asSubArgs[] = {&asSubArg0};
const iocshFuncDef asSubDef = {"asSetSubstitutions", 1, asSubArgs,
                               "asSetSubstitutions \"A=B,...\": macros of the access security file\n"};
void asSubCall(const iocshArgBuf *args) { asSetSubstitutions(args[0].sval); }

const iocshFuncDef asInitDef = {"asInit", 0, nullptr,
                                "asInit: load the access security file again\n"};
// Declared with 0 arguments, so the buffer is left unread.
void asInitCall(const iocshArgBuf *) { asInit(); }

// The entry holds the variable's address, so the shell works on asCheckClientIP itself. The entry
// with the null name ends the table.
const iocshVarDef asVars[] = {{"asCheckClientIP", iocshArgInt, &asCheckClientIP}, {nullptr, iocshArgInt, nullptr}};

} // namespace

// The definitions passed here have static storage, so their addresses stay valid after this
// returns.
static void dbShellRegister(void)
{
    iocshRegister(&asFileDef, asFileCall);
    iocshRegister(&asSubDef, asSubCall);
    iocshRegister(&asInitDef, asInitCall);
    iocshRegisterVariable(asVars);
    iocshRegister(&loadDef, loadCall);
    iocshRegister(&pfDef, pfCall);
    iocshRegister(&gfDef, gfCall);
    iocshRegister(&lDef, lCall);
}
// Exports the registrar under its name so that IOC startup can find and run it, since the function
// itself is static.
epicsExportRegistrar(dbShellRegister);
