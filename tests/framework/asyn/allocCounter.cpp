// Counts operator-new calls per thread, so tests can show that a path allocates nothing.
#include <stdlib.h>

#include <new>

#include "asynTestSupport.h"

namespace {
thread_local long allocations = 0;
}

long allocationsOnThisThread() { return allocations; }

void *operator new(size_t size)
{
    ++allocations;
    void *p = malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void *operator new[](size_t size)
{
    ++allocations;
    void *p = malloc(size ? size : 1);
    if (!p) throw std::bad_alloc();
    return p;
}

void operator delete(void *p) noexcept { free(p); }
void operator delete[](void *p) noexcept { free(p); }
void operator delete(void *p, size_t) noexcept { free(p); }
void operator delete[](void *p, size_t) noexcept { free(p); }

// The nothrow forms too, so every plain new and delete pair goes through the same allocator.
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    ++allocations;
    return malloc(size ? size : 1);
}

void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    ++allocations;
    return malloc(size ? size : 1);
}

void operator delete(void *p, const std::nothrow_t &) noexcept { free(p); }
void operator delete[](void *p, const std::nothrow_t &) noexcept { free(p); }
