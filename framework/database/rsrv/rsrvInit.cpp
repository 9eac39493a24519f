// Starting the server with the IOC, stopping it at exit, and the shell's casr.
#include "rsrv.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asLib.h"
#include "caServer.h"
#include "epicsExit.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "initHooks.h"
#include "iocsh.h"
#include "rsrvDatabase.h"

namespace {

// The mutex guards both pointers. They are set and cleared together, and null means there is no
// server.
struct Running {
    std::mutex mutex;
    std::unique_ptr<ca::DatabaseSource> source;
    std::unique_ptr<ca::Server> server;
};

// Never destroyed: the exit handler stops the server; a late casr finds it gone.
Running &running()
{
    static Running *r = new Running;
    return *r;
}

// Moves both out under the lock and destroys them after releasing it, so casr need not wait for
// the shutdown and sees null.
void rsrvStop(void *)
{
    std::unique_ptr<ca::Server> server;
    std::unique_ptr<ca::DatabaseSource> source;
    {
        Running &r = running();
        std::lock_guard<std::mutex> guard(r.mutex);
        server = std::move(r.server);
        source = std::move(r.source);
    }
    // Clients see their circuits close before the drivers below go away.
    server.reset();
    // Last, because the server was built on a reference to the source.
    source.reset();
}

// Works in two steps: the sockets are bound at the first hook state and serving starts at the
// second. When the first step fails, nothing is stored and the second finds no server.
void rsrvInitHook(initHookState state)
{
    Running &r = running();
    if (state == initHookAfterCaServerInit) {
        // Serving without the rules the start-up script asked for would open every record.
        if (asInitFailed()) {
            epicsStdoutPrintf("CAS: Channel Access server not started: the access security file did not load\n");
            return;
        }
        std::vector<std::string> problems;
        ca::ServerConfig config = ca::ServerConfig::fromEnvironment(problems);
        for (const std::string &p : problems)
            epicsStdoutPrintf("CAS: %s\n", p.c_str());
        std::unique_ptr<ca::DatabaseSource> source(new ca::DatabaseSource);
        std::unique_ptr<ca::Server> server(new ca::Server(*source, config));
        std::string error;
        if (!server->bind(error)) {
            epicsStdoutPrintf("CAS: Channel Access server not started: %s\n", error.c_str());
            return;
        }
        // Stored only after a successful bind; on the early returns the local pointers clean up.
        std::lock_guard<std::mutex> guard(r.mutex);
        r.source = std::move(source);
        r.server = std::move(server);
    } else if (state == initHookAfterCaServerRunning) {
        std::lock_guard<std::mutex> guard(r.mutex);
        if (!r.server)
            return;
        r.server->start();
        epicsAtExit3(rsrvStop, nullptr, "rsrvStop");
    }
}

const iocshArg casrArg0 = {"level", iocshArgInt};
const iocshArg *const casrArgs[] = {&casrArg0};
const iocshFuncDef casrDef = {"casr", 1, casrArgs,
                              "casr [level]: the Channel Access server's clients (0), their traffic (1),\n"
                              "  their channels, sockets and beacons (2)\n"};

// A negative level is taken as 0, since the cast would turn -1 into a huge level.
void casrCall(const iocshArgBuf *args) { casr(args[0].ival < 0 ? 0 : static_cast<unsigned>(args[0].ival)); }

// Once only: a hook registered twice would build and start the server twice.
void rsrvRegister()
{
    static std::once_flag once;
    std::call_once(once, [] {
        initHookRegister(rsrvInitHook);
        iocshRegister(&casrDef, casrCall);
    });
}

} // namespace

extern "C" void casr(unsigned level)
{
    Running &r = running();
    // Held during the whole report, so rsrvStop cannot take the server away in the middle.
    std::lock_guard<std::mutex> guard(r.mutex);
    if (!r.server) {
        epicsStdoutPrintf("Channel Access Server is not running\n");
        return;
    }
    r.server->report(level);
}

// The pointer is borrowed and the lock covers only fetching it; it is good until rsrvStop runs.
ca::Server *ca::rsrvServer()
{
    Running &r = running();
    std::lock_guard<std::mutex> guard(r.mutex);
    return r.server.get();
}

epicsExportRegistrar(rsrvRegister);
