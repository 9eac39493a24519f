// Console output of the IOC. Each call formats first, then writes its text in one piece and
// flushes, so pipes and logs see whole lines at once and in the order they were produced.
#include "epicsStdio.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

namespace {

// Recursive, so a hook that itself prints does not deadlock.
std::recursive_mutex outLock;
epicsStdoutHook outHook = nullptr;
void *outHookArg = nullptr;

int emit(const char *text, size_t len)
{
    std::lock_guard<std::recursive_mutex> guard(outLock);
    if (outHook) {
        outHook(outHookArg, text);
        return static_cast<int>(len);
    }
    size_t written = fwrite(text, 1, len, stdout);
    fflush(stdout);
    return written == len ? static_cast<int>(len) : EOF;
}

} // namespace

extern "C" int epicsStdoutVPrintf(const char *format, va_list args)
{
    char local[1024];
    va_list again;
    va_copy(again, args);
    int n = vsnprintf(local, sizeof local, format, args);
    if (n < 0) {
        va_end(again);
        return n;
    }
    if (static_cast<size_t>(n) < sizeof local) {
        va_end(again);
        return emit(local, static_cast<size_t>(n));
    }
    char *big = static_cast<char *>(malloc(static_cast<size_t>(n) + 1));
    if (!big) {
        va_end(again);
        return emit(local, sizeof local - 1);   // truncated beats nothing
    }
    vsnprintf(big, static_cast<size_t>(n) + 1, format, again);
    va_end(again);
    int result = emit(big, static_cast<size_t>(n));
    free(big);
    return result;
}

extern "C" int epicsStdoutPrintf(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = epicsStdoutVPrintf(format, args);
    va_end(args);
    return n;
}

extern "C" int epicsStdoutPuts(const char *text)
{
    if (!text)
        return 0;
    return emit(text, strlen(text));
}

extern "C" void epicsStdoutSetHook(epicsStdoutHook hook, void *arg)
{
    std::lock_guard<std::recursive_mutex> guard(outLock);
    outHook = hook;
    outHookArg = arg;
}
