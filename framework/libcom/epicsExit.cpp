// Exit handlers: each runs once, newest first, whoever starts the exit.
#include "epicsExit.h"

#include <stdio.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define GEMLO_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define GEMLO_LEAK_CHECK 1
#endif
#endif
#ifdef GEMLO_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include <mutex>
#include <string>
#include <vector>

namespace {

struct Handler {
    epicsExitFunc func;
    void *arg;
    std::string name;
    bool ran;
};

struct HandlerList {
    std::mutex lock;
    std::vector<Handler> handlers;
};

// Never destroyed, so handlers stay reachable however late the exit begins.
HandlerList &list()
{
    static HandlerList *l = new HandlerList;
    return *l;
}

} // namespace

extern "C" int epicsAtExit3(epicsExitFunc func, void *arg, const char *name)
{
    if (!func)
        return -1;
    HandlerList &l = list();
    std::lock_guard<std::mutex> guard(l.lock);
    l.handlers.push_back(Handler{func, arg, name ? name : "", false});
    return 0;
}

extern "C" void epicsExitCallAtExits(void)
{
    HandlerList &l = list();
    for (;;) {
        epicsExitFunc func = nullptr;
        void *arg = nullptr;
        {
            // Claim the newest handler not yet run, then run it unlocked: a handler may register
            // another (which then runs next) or print, and a concurrent caller skips it.
            std::lock_guard<std::mutex> guard(l.lock);
            for (auto it = l.handlers.rbegin(); it != l.handlers.rend(); ++it) {
                if (!it->ran) {
                    it->ran = true;
                    func = it->func;
                    arg = it->arg;
                    break;
                }
            }
        }
        if (!func)
            return;
        func(arg);
    }
}

extern "C" void epicsExit(int status)
{
    epicsExitCallAtExits();
    fflush(nullptr);
#ifdef GEMLO_LEAK_CHECK
    // _exit skips LeakSanitizer's check at process end; without this one an IOC's leaks never
    // show. What the running threads still reach is not a leak.
    __lsan_do_leak_check();
#endif
    // _exit rather than exit: the layer's threads are detached and still running, and static
    // destructors would pull objects out from under them.
    _exit(status);
}
