/* Start-up script lines whose macros refer to themselves. A script is expanded line by line
 * before the IOC runs, so an expansion that never ends is an IOC that never starts: the mistake
 * must be reported, briefly, and the shell must go on to the next line.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <string>

#include "epicsStdio.h"
#include "iocsh.h"
#include "reliabilitySupport.h"

namespace {

std::atomic<long> macroWarnings{0};
std::atomic<long> printed{0};

void count(void *, const char *text)
{
    ++printed;
    if (strncmp(text, "macLib: macro", 13) == 0)
        ++macroWarnings;
}

struct MacroCase {
    const char *name;
    const char *definition; /* single quotes keep it from being expanded when it is set */
    long references;        /* of the macro to itself: at most one message for each */
};

void PrintTo(const MacroCase &c, std::ostream *os)
{
    *os << c.name;
}

class SelfReference : public ::testing::TestWithParam<MacroCase> {};

TEST_P(SelfReference, IsReportedOnceAndTheShellGoesOn)
{
    const MacroCase &c = GetParam();
    unsetenv("GEMLO_SELF");
    macroWarnings = 0;
    printed = 0;
    epicsStdoutSetHook(count, nullptr);
    int result = 0;
    /* Each reference of the definition expands the whole definition again. */
    const std::string script = std::string("epicsEnvSet GEMLO_SELF '") + c.definition +
                               "'\nepicsEnvShow $(GEMLO_SELF)\nepicsEnvSet GEMLO_NEXT reached\n";
    reltest::finishesWithin(20.0, "expanding " + std::string(c.definition),
                            [&] { result = iocshCmd(script.c_str()); });
    epicsStdoutSetHook(nullptr, nullptr);
    (void)result;
    EXPECT_GE(macroWarnings.load(), 1) << "the self-reference went unreported";
    EXPECT_LE(macroWarnings.load(), c.references) << printed.load() << " lines printed";
    const char *next = getenv("GEMLO_NEXT");
    EXPECT_STREQ(next, "reached");
    unsetenv("GEMLO_SELF");
    unsetenv("GEMLO_NEXT");
}

const MacroCase macroCases[] = {
    {"Once", "$(GEMLO_SELF)", 1},
    {"Twice", "$(GEMLO_SELF)$(GEMLO_SELF)", 2},
    {"ThreeTimesInBraces", "${GEMLO_SELF}-${GEMLO_SELF}-${GEMLO_SELF}", 3},
    {"ThroughADefault", "$(GEMLO_UNSET=$(GEMLO_SELF))$(GEMLO_SELF)$(GEMLO_SELF)", 3},
};

INSTANTIATE_TEST_SUITE_P(Macros, SelfReference, ::testing::ValuesIn(macroCases),
                         [](const ::testing::TestParamInfo<MacroCase> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
