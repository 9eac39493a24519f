/* Fuzz target: calc expressions and macro references, the two languages a database file's text
 * goes through. An expression is compiled into a buffer of exactly the size its callers give
 * (so a sanitizer sees an overrun); code that compiled must run, and its argument usage must
 * read. The same text is expanded against a handle whose macros refer to each other, to
 * themselves and to undefined names, and parsed as a definition string.
 */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "epicsStdio.h"
#include "macLib.h"
#include "postfix.h"

namespace {

void discard(void *, const char *) {}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    epicsStdoutSetHook(discard, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)
        return 0;
    const std::string text(reinterpret_cast<const char *>(data), size);
    const char *s = text.c_str();  // cut at the first NUL, as a field is

    size_t length = strlen(s);
    unsigned char *code = static_cast<unsigned char *>(malloc(INFIX_TO_POSTFIX_SIZE(length + 1)));
    short error = 0;
    int position = -1;
    if (postfixPos(s, code, &error, &position) == 0) {
        double args[CALCPERFORM_NARGS] = {1, 2, 3, 0, -1, 0.5};
        double result = 0;
        if (calcPerform(args, &result, code) != 0)
            abort();  // compiled code that does not run
        unsigned long inputs = 0, stores = 0;
        if (calcArgUsage(code, &inputs, &stores) != 0)
            abort();
    } else if (position < 0 || static_cast<size_t>(position) > length || error <= 0) {
        abort();
    }
    free(code);

    const char *pairs[] = {"A", "$(B)", "B", "b,$(C=c)", "R", "x$(R)", "S", "$(T)", "T", "$(S)",
                           "Q", "'$(A)'\"q\"", nullptr};
    MAC_HANDLE *h = nullptr;
    macCreateHandle(&h, pairs);
    char out[256];
    macExpandString(h, s, out, sizeof out);
    char **defs = nullptr;
    if (macParseDefns(nullptr, s, &defs) >= 0) {
        macPushScope(h);
        macInstallMacros(h, defs);
        macExpandString(h, "$(A)$(R=)$(Q)", out, sizeof out);
        macPopScope(h);
        free(defs);
    }
    macDeleteHandle(h);
    return 0;
}
