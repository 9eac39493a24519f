/* Fuzz target: driver-info strings resolved by the driver, as a record resolves its link.
 *
 * One driver on the in-process simulated camera "Fake_1", connected, so that the camera's
 * features exist and "ARVx_<feature>" strings make dynamic parameters. Each input is one
 * driver-info string (up to its first NUL); the parameter it names, if any, is then read through
 * the client of its type. A refusal (unknown name, wrong type letter, missing feature, all slots
 * taken) is an answer, not a failure; only a crash, a sanitizer report or a GLib critical is.
 */
#include <stddef.h>
#include <stdint.h>

#include <string>

#include <glib.h>

#include "asynPortClient.h"
#include "epicsStdio.h"
#include "gemloCamera.h"

namespace {

const char *kPort = "FUZZ";
asynPortDriver *port = nullptr;

/* The driver's refusals are printed; they would only slow the run. */
void discard(void *, const char *) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    /* A GLib critical is a call made against its contract: treat it as a crash. */
    g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    gemloCameraConfig(kPort, "Fake_1", 0, 0, 0, 0);
    port = findAsynPortDriver(kPort);
    epicsStdoutSetHook(discard, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (port == nullptr)
        return 0;
    const std::string drvInfo(reinterpret_cast<const char *>(data), size);
    asynPortClient client(kPort, 0, drvInfo.c_str());
    if (client.connectStatus() != asynSuccess)
        return 0;
    asynParamType type = asynParamNotDefined;
    if (port->getParamType(client.reason(), &type) != asynSuccess)
        __builtin_trap(); /* a resolved name must name a parameter */
    switch (type) {
    case asynParamInt32: {
        asynInt32Client c(kPort, 0, drvInfo.c_str());
        epicsInt32 v;
        c.read(&v);
        break;
    }
    case asynParamFloat64: {
        asynFloat64Client c(kPort, 0, drvInfo.c_str());
        epicsFloat64 v;
        c.read(&v);
        break;
    }
    case asynParamOctet: {
        asynOctetClient c(kPort, 0, drvInfo.c_str());
        std::string v;
        c.read(v);
        break;
    }
    default:
        break;
    }
    return 0;
}
