// Functions called at each initialisation state. A driver object registers its function once per
// object, so the same function may appear more than once and is then called more than once.
#include "initHooks.h"

#include <mutex>
#include <vector>

namespace {

struct HookList {
    std::mutex lock;
    std::vector<initHookFunction> funcs;
};

// Never destroyed: a hook may be registered from a library's static initialiser or run late.
HookList &hooks()
{
    static HookList *list = new HookList;
    return *list;
}

const char *const stateNames[] = {
    "initHookAtIocBuild",
    "initHookAtBeginning",
    "initHookAfterCallbackInit",
    "initHookAfterCaLinkInit",
    "initHookAfterInitDrvSup",
    "initHookAfterInitRecSup",
    "initHookAfterInitDevSup",
    "initHookAfterInitDatabase",
    "initHookAfterFinishDevSup",
    "initHookAfterScanInit",
    "initHookAfterInitialProcess",
    "initHookAfterCaServerInit",
    "initHookAfterIocBuilt",
    "initHookAtIocRun",
    "initHookAfterDatabaseRunning",
    "initHookAfterCaServerRunning",
    "initHookAfterIocRunning",
};

static_assert(sizeof stateNames / sizeof stateNames[0] == initHookAfterIocRunning + 1,
              "a name for every initHookState");

} // namespace

extern "C" int initHookRegister(initHookFunction func)
{
    if (!func)
        return 0;
    HookList &list = hooks();
    std::lock_guard<std::mutex> guard(list.lock);
    list.funcs.push_back(func);
    return 0;
}

extern "C" void initHookAnnounce(initHookState state)
{
    HookList &list = hooks();
    // Call without the lock so a hook may register another; one added now is called from the
    // next state on.
    std::vector<initHookFunction> snapshot;
    {
        std::lock_guard<std::mutex> guard(list.lock);
        snapshot = list.funcs;
    }
    for (initHookFunction func : snapshot)
        func(state);
}

extern "C" const char *initHookName(int state)
{
    if (state < 0 || state > initHookAfterIocRunning)
        return "Not an initHookState";
    return stateNames[state];
}
