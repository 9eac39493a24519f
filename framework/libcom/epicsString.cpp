/*
 * Copies a C string to the heap with its terminator; null gives null, and a failed allocation ends
 * the process.
 */
#include "epicsString.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" char *epicsStrDup(const char *s)
{
    if (!s)
        return nullptr;
    size_t len = strlen(s) + 1;
    char *copy = static_cast<char *>(malloc(len));
    if (!copy) {
        fprintf(stderr, "epicsStrDup: out of memory for %zu bytes\n", len);
        abort();
    }
    memcpy(copy, s, len);
    return copy;
}
