/* Shell commands of the asyn layer: trace masks and port reports. */

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "asynDriver.h"
#include "asynInternal.h"
#include "asynPortDriver.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "iocsh.h"

namespace {

struct MaskName {
    const char *name;
    int value;
};

// Every name must contain an underscore, since nameMatches takes the text after the last one. That
// text must also be unique within the table, because parseMask stops at the first entry that
// matches.
const MaskName traceMaskNames[] = {
    {"ASYN_TRACE_ERROR", ASYN_TRACE_ERROR},     {"ASYN_TRACEIO_DEVICE", ASYN_TRACEIO_DEVICE},
    {"ASYN_TRACEIO_FILTER", ASYN_TRACEIO_FILTER}, {"ASYN_TRACEIO_DRIVER", ASYN_TRACEIO_DRIVER},
    {"ASYN_TRACE_FLOW", ASYN_TRACE_FLOW},       {"ASYN_TRACE_WARNING", ASYN_TRACE_WARNING},
};

const MaskName traceIOMaskNames[] = {
    {"ASYN_TRACEIO_NODATA", ASYN_TRACEIO_NODATA},
    {"ASYN_TRACEIO_ASCII", ASYN_TRACEIO_ASCII},
    {"ASYN_TRACEIO_ESCAPE", ASYN_TRACEIO_ESCAPE},
    {"ASYN_TRACEIO_HEX", ASYN_TRACEIO_HEX},
};

// "ERROR" and "TRACE_ERROR" name ASYN_TRACE_ERROR as well.
bool nameMatches(const char *full, const std::string &token)
{
    if (strcasecmp(full, token.c_str()) == 0) return true;
    // For ASYN_TRACEIO_DEVICE this leaves DEVICE, so "device" is accepted in any letter case.
    const char *shortName = strrchr(full, '_') + 1;
    if (strcasecmp(shortName, token.c_str()) == 0) return true;
    return strncmp(full, "ASYN_", 5) == 0 && strcasecmp(full + 5, token.c_str()) == 0;
}

/* A mask is a number (decimal, 0x hex or 0 octal) or names and numbers joined by '+' or '|'. */
template <size_t N>
bool parseMask(const char *text, const MaskName (&names)[N], int *mask)
{
    // Bits collect in a local value and reach *mask only on success, so a bad token leaves the
    // caller's mask as it was. White space separates tokens too: "1 + 0x8" gives 1 | 8 = 9, and
    // "010" gives 8.
    if (!text) return false;
    int value = 0;
    bool any = false;
    const char *p = text;
    while (*p) {
        while (*p && (isspace(static_cast<unsigned char>(*p)) || *p == '+' || *p == '|')) ++p;
        if (!*p) break;
        const char *start = p;
        while (*p && !isspace(static_cast<unsigned char>(*p)) && *p != '+' && *p != '|') ++p;
        std::string token(start, static_cast<size_t>(p - start));
        char *end = nullptr;
        long number = strtol(token.c_str(), &end, 0);
        // The token counts as a number only if strtol used all of it: "12ab" stops at the a, is
        // then looked up as a name and fails.
        if (end && *end == '\0' && end != token.c_str()) {
            value |= static_cast<int>(number);
            any = true;
            continue;
        }
        bool found = false;
        for (const MaskName &n : names) {
            if (nameMatches(n.name, token)) {
                value |= n.value;
                found = true;
                break;
            }
        }
        if (!found) return false;
        any = true;
    }
    // Empty text, or text of separators only, fails here, whereas "0" is a number and gives a
    // valid mask with every bit clear.
    if (!any) return false;
    *mask = value;
    return true;
}

// Shared by both mask commands, which differ in the name table and the pasynTrace setter they
// pass. The mask is parsed before the port is looked up, so a bad mask is reported first even for
// an unknown port.
template <size_t N>
void setMask(const char *command, const char *portName, const char *maskText,
             const MaskName (&names)[N], asynStatus (*setter)(asynUser *, int))
{
    if (!portName) {
        epicsStdoutPrintf("%s: missing port name (\"\" for users without a port)\n", command);
        return;
    }
    int mask = 0;
    if (!parseMask(maskText, names, &mask)) {
        epicsStdoutPrintf("%s: invalid mask \"%s\"\n", command, maskText ? maskText : "");
        return;
    }
    // No port name: the mask of users that are not connected to a port.
    if (!portName || !*portName) {
        setter(nullptr, mask);
        return;
    }
    asynPortDriver *port = findAsynPortDriver(portName);
    if (!port) {
        epicsStdoutPrintf("%s: port %s not found\n", command, portName);
        return;
    }
    // The setter finds the port through the user's port field, so the port's own user selects that
    // port's mask.
    setter(port->pasynUserSelf, mask);
}

const iocshArg traceArg0 = {"portName", iocshArgString};
const iocshArg traceArg1 = {"addr", iocshArgInt};
const iocshArg traceArg2 = {"mask", iocshArgString};
const iocshArg *const traceArgs[] = {&traceArg0, &traceArg1, &traceArg2};

// The count 3 must equal the length of traceArgs, whose order fixes the indices used below:
// args[0] is the port name and args[2] the mask.
const iocshFuncDef setTraceMaskDef = {"asynSetTraceMask", 3, traceArgs,
                                      "asynSetTraceMask portName addr mask\n"};
const iocshFuncDef setTraceIOMaskDef = {"asynSetTraceIOMask", 3, traceArgs,
                                        "asynSetTraceIOMask portName addr mask\n"};

void setTraceMaskCall(const iocshArgBuf *args)
{
    setMask("asynSetTraceMask", args[0].sval, args[2].sval, traceMaskNames,
            pasynTrace->setTraceMask);
}

void setTraceIOMaskCall(const iocshArgBuf *args)
{
    setMask("asynSetTraceIOMask", args[0].sval, args[2].sval, traceIOMaskNames,
            pasynTrace->setTraceIOMask);
}

const iocshArg reportArg0 = {"level", iocshArgInt};
const iocshArg reportArg1 = {"portName", iocshArgString};
const iocshArg *const reportArgs[] = {&reportArg0, &reportArg1};
const iocshFuncDef reportDef = {"asynReport", 2, reportArgs,
                                "asynReport level [portName]: all ports without a name\n"};

void reportCall(const iocshArgBuf *args)
{
    int level = args[0].ival;
    const char *portName = args[1].sval;
    // A missing name and an empty one both fall through to the loop over all registered ports.
    if (portName && *portName) {
        asynPortDriver *port = findAsynPortDriver(portName);
        if (!port) {
            epicsStdoutPrintf("asynReport: port %s not found\n", portName);
            return;
        }
        port->report(stdout, level);
        return;
    }
    for (asynPortDriver *port : asynRegisteredPorts()) port->report(stdout, level);
}

} // namespace

static void asynRegister(void)
{
    iocshRegister(&setTraceMaskDef, setTraceMaskCall);
    iocshRegister(&setTraceIOMaskDef, setTraceIOMaskCall);
    iocshRegister(&reportDef, reportCall);
}

// Exports asynRegister, static in this file, so that IOC startup can call it through a registrar
// entry in a database definition.
epicsExportRegistrar(asynRegister);
