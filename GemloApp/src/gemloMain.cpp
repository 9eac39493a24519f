// The IOC application: registers what the loaded libraries export, runs the start-up script,
// then takes commands from standard input until its end or "exit".
#include "epicsExit.h"
#include "epicsExport.h"
#include "iocsh.h"

int main(int argc, char *argv[])
{
    registrarCallAll();
    if (argc > 1 && iocsh(argv[1]) != 0)
        epicsExit(1);
    iocsh(nullptr);
    epicsExit(0);
    return 0;
}
