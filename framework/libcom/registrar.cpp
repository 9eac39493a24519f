// Registrars recorded by libraries as they load, called once each by the IOC application.
#include "epicsExport.h"

#include <string.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

struct Registrar {
    std::string name;
    REGISTRAR func;
    bool called;
};

struct RegistrarList {
    std::mutex lock;
    std::vector<Registrar> entries;
};

// Constructed on first use: registrarAdd runs from other libraries' static initialisers.
RegistrarList &registrars()
{
    static RegistrarList *l = new RegistrarList;
    return *l;
}

} // namespace

extern "C" void registrarAdd(const char *name, REGISTRAR func)
{
    if (!name || !func)
        return;
    RegistrarList &l = registrars();
    std::lock_guard<std::mutex> guard(l.lock);
    for (const Registrar &r : l.entries)
        if (r.func == func && r.name == name)
            return;
    l.entries.push_back(Registrar{name, func, false});
}

extern "C" void registrarCallAll(void)
{
    RegistrarList &l = registrars();
    for (;;) {
        REGISTRAR func = nullptr;
        {
            std::lock_guard<std::mutex> guard(l.lock);
            for (Registrar &r : l.entries) {
                if (!r.called) {
                    r.called = true;
                    func = r.func;
                    break;
                }
            }
        }
        if (!func)
            return;
        func();   // unlocked: a registrar may record or look up others
    }
}

extern "C" REGISTRAR registrarFind(const char *name)
{
    if (!name)
        return nullptr;
    RegistrarList &l = registrars();
    std::lock_guard<std::mutex> guard(l.lock);
    for (const Registrar &r : l.entries)
        if (r.name == name)
            return r.func;
    return nullptr;
}
