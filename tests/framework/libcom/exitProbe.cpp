// Preloaded into gemloApp by its tests. Like a driver library, it records a registrar when it
// loads; the registrar adds a command that registers an exit handler, so the tests can see the
// application call registrars and leave through the exit handlers.
#include "epicsExit.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "iocsh.h"

static void probeExitHandler(void *arg)
{
    epicsStdoutPrintf("exit handler %s\n", static_cast<const char *>(arg));
}

static const iocshArg probeArg0 = {"tag", iocshArgPersistentString};
static const iocshArg *const probeArgs[] = {&probeArg0};
static const iocshFuncDef probeDef = {"gemloExitProbe", 1, probeArgs,
                                      "Registers an exit handler that prints tag.\n"};

static void probeCall(const iocshArgBuf *args)
{
    epicsAtExit3(probeExitHandler, args[0].sval ? args[0].sval : const_cast<char *>("?"),
                 "probeExitHandler");
}

static void gemloExitProbeRegister(void)
{
    iocshRegister(&probeDef, probeCall);
}
epicsExportRegistrar(gemloExitProbeRegister);
