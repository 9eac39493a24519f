// The port the record-layer tests build theirs on, and a database given as text loaded through a
// file. Header only: the fuzz targets' own clang build takes it without the test libraries.
#pragma once

#include <unistd.h>

#include <fstream>
#include <string>

#include "asynPortDriver.h"
#include "dbAccess.h"
#include "dbChannel.h"
#include "iocsh.h"

namespace gemlo_test {

// The settings the tests' records bind to: INT (7), DBL, STR, MODE (20), FLAG (0), LIMITED (1),
// which refuses values above 5 and is left at 5 as a driver clamping a value leaves it, and UNSET,
// never given a value. Ports live until the process ends, as in the IOC: records keep their
// clients.
class SettingsPort : public asynPortDriver {
public:
    SettingsPort(const char *name, int interfaceMask, int interruptMask, double dbl, const char *str)
        : asynPortDriver(name, 1, interfaceMask, interruptMask, 0, 1, 0, 0)
    {
        createParam("INT", asynParamInt32, &intParam);
        createParam("DBL", asynParamFloat64, &dblParam);
        createParam("STR", asynParamOctet, &strParam);
        createParam("MODE", asynParamInt32, &modeParam);
        createParam("FLAG", asynParamInt32, &flagParam);
        createParam("LIMITED", asynParamInt32, &limitedParam);
        createParam("UNSET", asynParamInt32, &unsetParam);
        setIntegerParam(intParam, 7);
        setDoubleParam(dblParam, dbl);
        setStringParam(strParam, str);
        setIntegerParam(modeParam, 20);
        setIntegerParam(flagParam, 0);
        setIntegerParam(limitedParam, 1);
    }

    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override
    {
        if (pasynUser->reason == limitedParam && value > 5) {
            setIntegerParam(limitedParam, 5);
            callParamCallbacks();
            asynSetError(pasynUser, "at most 5");
            return asynError;
        }
        return asynPortDriver::writeInt32(pasynUser, value);
    }

    int intParam, dblParam, strParam, modeParam, flagParam, limitedParam, unsetParam;
};

// dbLoadRecords on text written to a file of its own in dir (ending in '/'), removed once read.
inline int loadDbText(const std::string &text, const std::string &dir,
                      const char *macros = nullptr)
{
    static int serial = 0;
    std::string path = dir + "gemlo-" + std::to_string(getpid()) + "-" +
                       std::to_string(serial++) + ".db";
    std::ofstream(path) << text;
    int status = dbLoadRecords(path.c_str(), macros);
    unlink(path.c_str());
    return status;
}

// loadDbText, then iocInit: records start (device support, links, scans). Returns the number
// of records whose device support could not start, or -1 when the file did not load.
inline int loadDbAndStart(const std::string &text, const std::string &dir, const char *macros = nullptr)
{
    if (loadDbText(text, dir, macros) != 0)
        return -1;
    iocshCmd("iocInit");
    int unusable = 0;
    dbForEachRecord(
        [](void *user, const char *name, const char *) {
            if (dbRecordUsable(name) == 0)
                ++*static_cast<int *>(user);
        },
        &unusable);
    return unusable;
}

} // namespace gemlo_test
