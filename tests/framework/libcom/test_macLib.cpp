// Macro substitution: references, defaults, quoting, recursion and undefined names, the
// definition strings that feed it, scopes and the environment.
#include "ConsoleCapture.h"
#include "epicsStdio.h"
#include "macLib.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

namespace {

using Console = gemlo_test::ConsoleCapture;

// Builds a handle that knows just the definitions given: macParseDefns turns the string into an
// array of names and values, and macInstallMacros puts them in the handle. No "environ" is passed,
// so environment variables are not seen through it. The caller owns the handle and ends it with
// macDeleteHandle.
MAC_HANDLE *handleWith(const char *defs)
{
    MAC_HANDLE *h = nullptr;
    EXPECT_EQ(macCreateHandle(&h, nullptr), 0);
    char **pairs = nullptr;
    EXPECT_GE(macParseDefns(h, defs, &pairs), 0) << defs;
    macInstallMacros(h, pairs);
    // The array belongs to the caller and goes in one free. The handle is used long after this, so
    // it must not depend on the array's memory.
    free(pairs);
    return h;
}

// The buffer limits the result to 511 characters and a NUL. rc receives the raw return value,
// which is negative when a macro stayed undefined or recursive.
std::string expand(MAC_HANDLE *h, const char *src, long *rc = nullptr)
{
    char buf[512];
    long n = macExpandString(h, src, buf, sizeof buf);
    if (rc) *rc = n;
    return buf;
}

// One row of the table. ok picks the sign of the expected return value, and message is compared
// with the whole console text, so an empty one demands silence.
struct ExpandCase {
    const char *defs;
    const char *src;
    const char *expected;
    bool ok;
    const char *message;  // the console's text
};

class MacExpand : public ::testing::TestWithParam<ExpandCase> {};

TEST_P(MacExpand, Expands)
{
    const ExpandCase &c = GetParam();
    MAC_HANDLE *h = handleWith(c.defs);
    // Captures from here on, after the definitions were parsed, so the text compared below is the
    // expansion's own.
    Console console;
    long rc = 0;
    EXPECT_EQ(expand(h, c.src, &rc), c.expected) << c.defs << " | " << c.src;
    // The length of the result is returned, negated on failure: "x1y1z" gives 5,
    // "a$(U,undefined)b" gives -16. A failing row needs a non-empty expected text, as zero has no
    // sign.
    EXPECT_EQ(rc, c.ok ? static_cast<long>(strlen(c.expected)) : -static_cast<long>(strlen(c.expected)));
    EXPECT_EQ(console.text(), c.message);
    macDeleteHandle(h);
}

// Names are expanded before they are looked up: with X=A, $(A$(X)) becomes $(AA) and then hello. A
// definition inside a reference holds for that reference alone, so with X=0 "$(X,X=1)$(X)" gives 1
// and then 0. A bare name in the definitions, as in "A=1,A", removes the macro, and the default
// applies.
const ExpandCase expandCases[] = {
    {"A=1", "x$(A)y${A}z", "x1y1z", true, ""},
    {"", "$(A=dflt)", "dflt", true, ""},
    {"A=1", "$(A=dflt)", "1", true, ""},
    {"B=2", "$(A=$(B))", "2", true, ""},
    {"X=A,AA=hello", "$(A$(X)) $($(X)A)", "hello hello", true, ""},
    {"X=0", "$(X,X=1)$(X)", "10", true, ""},
    {"V=<$(X)>", "$(V,X=5)", "<5>", true, ""},
    {"A=1,V=$(A)$(A)", "$(V)", "11", true, ""},
    {"A=1,A=2", "$(A)", "2", true, ""},
    {"A=1,A", "$(A=gone)", "gone", true, ""},
    // Quotes and escapes of the text are kept, those of values and defaults removed.
    {"A=1", "'$(A)' \"$(A)\"", "'$(A)' \"1\"", true, ""},
    {"A=1", "\"it's $(A)\"", "\"it's 1\"", true, ""},
    {"A=1", "\\$(A)", "\\$(A)", true, ""},
    {"Q=\"a b\"", "$(Q)", "a b", true, ""},
    {"E=x\\,y", "$(E)", "x,y", true, ""},
    {"", "$(Z=x\\,y)", "x,y", true, ""},
    {"", "$(Z='x,y')", "x,y", true, ""},
    {"", "$(A", "$(A", true, ""},
    {"A=1", "$(A}", "$(A}", true, ""},
    // Undefined and recursive macros stay marked, with a message, and the expansion fails.
    {"", "a$(U)b", "a$(U,undefined)b", false,
     "macLib: macro U is undefined (expanding string a$(U)b)\n"},
    {"", "${U}", "${U,undefined}", false, "macLib: macro U is undefined (expanding string ${U})\n"},
    {"R=x$(R)", "$(R)", "x$(R,recursive)", false,
     "macLib: macro R is recursive (expanding string $(R))\n"},
    {"S1=$(S2),S2=$(S1)", "$(S1)", "$(S1,recursive)", false,
     "macLib: macro S1 is recursive (expanding string $(S1))\n"},
    // A default not used is not expanded, so its undefined macros say nothing.
    {"A=1", "$(A=$(U))", "1", true, ""},
};

// Rows become separate tests numbered by position, so a row inserted in the middle renumbers those
// after it.
INSTANTIATE_TEST_SUITE_P(Table, MacExpand, ::testing::ValuesIn(expandCases));

TEST(MacLib, QuietUndefinedStayAsWritten)
{
    MAC_HANDLE *h = handleWith("A=1");
    macSuppressWarning(h, 1);
    Console console;
    long rc = 0;
    // Suppression drops the message and the ",undefined" mark, but the result still counts as a
    // failure. W has a default, so its reference is replaced by that default, whose own undefined
    // $(V) then stays as written.
    EXPECT_EQ(expand(h, "$(A) $(U) ${W=$(V)}", &rc), "1 $(U) $(V)");
    EXPECT_LT(rc, 0);
    EXPECT_EQ(console.text(), "");
    macDeleteHandle(h);
}

TEST(MacLib, ParseDefinitions)
{
    char **pairs = nullptr;
    // A comma inside quotes or inside a reference does not split, which leaves seven definitions.
    // Blanks around names and values go, those within stay: " B = x y " gives B and "x y". Value
    // quotes are kept here, since expansion is what removes them.
    ASSERT_EQ(macParseDefns(nullptr, "A=1, B = x y ,C=\"q,r\",D, \"N M\"=v,X=$(Y,Z=1),W=", &pairs), 7);
    std::vector<std::pair<std::string, const char *>> got;
    // Names and values alternate, and a null name ends the list. The loop tests names alone
    // because D has a null value, which would otherwise stop it early. Values stay pointers into
    // the array, so that null and "" remain distinct and free must wait until the checks are over.
    for (int i = 0; pairs[i]; i += 2) got.emplace_back(pairs[i], pairs[i + 1]);
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].first, "A");
    EXPECT_STREQ(got[0].second, "1");
    EXPECT_EQ(got[1].first, "B");
    EXPECT_STREQ(got[1].second, "x y");
    EXPECT_EQ(got[2].first, "C");
    EXPECT_STREQ(got[2].second, "\"q,r\"");
    EXPECT_EQ(got[3].first, "D");
    // A name without "=" gets a null value, meaning undefined, while "W=" below gets an empty
    // string, which is a definition.
    EXPECT_EQ(got[3].second, nullptr);
    EXPECT_EQ(got[4].first, "N M");
    EXPECT_STREQ(got[4].second, "v");
    EXPECT_EQ(got[5].first, "X");
    EXPECT_STREQ(got[5].second, "$(Y,Z=1)");
    EXPECT_EQ(got[6].first, "W");
    EXPECT_STREQ(got[6].second, "");
    free(pairs);

    Console console;
    // One bad definition fails the whole string, though A=1 before it is good. pairs still holds
    // the freed array's address here, so the null check below proves that a failed call resets it.
    EXPECT_EQ(macParseDefns(nullptr, "A=1,=2", &pairs), -1);
    EXPECT_NE(console.text().find("without a name"), std::string::npos) << console.text();
    EXPECT_EQ(pairs, nullptr);
}

TEST(MacLib, ScopesValuesAndCapacity)
{
    const char *pairs[] = {"A", "1", "L", "12345", nullptr};
    MAC_HANDLE *h = nullptr;
    ASSERT_EQ(macCreateHandle(&h, pairs), 0);
    char buf[16];
    EXPECT_EQ(macGetValue(h, "A", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "1");
    ASSERT_EQ(macPushScope(h), 0);
    macPutValue(h, "A", "2");
    macPutValue(h, "B", "$(A)$(A)");
    macPutValue(h, "L", nullptr);  // hides the outer one
    // The value is expanded when it is asked for, with the A of the inner scope: $(A)$(A) gives
    // "22", length 2.
    EXPECT_EQ(macGetValue(h, "B", buf, sizeof buf), 2);
    EXPECT_STREQ(buf, "22");
    EXPECT_EQ(macGetValue(h, "L", buf, sizeof buf), -1);
    ASSERT_EQ(macPopScope(h), 0);
    // The outermost scope cannot be popped. The refusal leaves its macros in place, as the next
    // expansion shows.
    EXPECT_EQ(macPopScope(h), -1);
    // A and L have their outer values again and B went with its scope: "1", "12345" and the
    // default "none".
    EXPECT_EQ(expand(h, "$(A)$(L)$(B=none)"), "112345none");

    // Too small a buffer: cut, terminated, the full length returned.
    char small[3];
    // Three bytes hold two characters and the NUL. A return value not below the buffer's size
    // therefore tells a caller that the text was cut.
    EXPECT_EQ(macExpandString(h, "$(L)", small, sizeof small), 5);
    EXPECT_STREQ(small, "12");
    macDeleteHandle(h);
}

TEST(MacLib, Environment)
{
    setenv("GEMLO_MAC_E", "env", 1);
    // setenv stores the reference as plain text. The recursion arises only when the variable is
    // expanded.
    setenv("GEMLO_MAC_SELF", "<$(GEMLO_MAC_SELF)>", 1);
    unsetenv("GEMLO_MAC_NONE");
    // The result is allocated for the caller to free. On an undefined or recursive macro there is
    // a message and a null pointer instead of marked text.
    char *s = macEnvExpand("$(GEMLO_MAC_E)/x ${GEMLO_MAC_NONE=d}");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "env/x d");
    free(s);
    {
        Console console;
        EXPECT_EQ(macEnvExpand("$(GEMLO_MAC_NONE)"), nullptr);
        EXPECT_EQ(macEnvExpand("$(GEMLO_MAC_SELF)"), nullptr);
        EXPECT_NE(console.text().find("macro GEMLO_MAC_NONE is undefined"), std::string::npos);
        EXPECT_NE(console.text().find("macro GEMLO_MAC_SELF is recursive"), std::string::npos);
    }

    // A handle's own definitions come before the environment; without "environ" there is none.
    const char *withEnv[] = {"", "environ", "GEMLO_MAC_E", "mine", nullptr};
    MAC_HANDLE *h = nullptr;
    ASSERT_EQ(macCreateHandle(&h, withEnv), 0);
    // Set after the handle was created and still found below, so the environment is consulted at
    // expansion and not copied at creation.
    setenv("GEMLO_MAC_F", "f", 1);
    EXPECT_EQ(expand(h, "$(GEMLO_MAC_E) $(GEMLO_MAC_F)"), "mine f");
    macDeleteHandle(h);
    h = handleWith("A=1");
    // macDefExpand looks in the environment even for a handle created without "environ". The plain
    // expansion of the same reference on the same handle fails below.
    s = macDefExpand("$(A)$(GEMLO_MAC_F)", h);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "1f");
    free(s);
    {
        Console console;
        long rc = 0;
        EXPECT_EQ(expand(h, "$(GEMLO_MAC_F)", &rc), "$(GEMLO_MAC_F,undefined)");
        EXPECT_LT(rc, 0);
    }
    macDeleteHandle(h);
}

// Defaults nest as deep as a text goes; a pathological depth is refused, not a stack overrun.
TEST(MacLib, DeepNestingIsBounded)
{
    // A depth of 2 gives "$(U=$(U=x))". U has no definition, so expansion must go through all the
    // levels to reach the x.
    auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += "$(U=";
        return s + "x" + std::string(depth, ')');
    };
    MAC_HANDLE *h = handleWith("");
    std::string shallow = nested(100);
    long rc = 0;
    EXPECT_EQ(expand(h, shallow.c_str(), &rc), "x");
    EXPECT_EQ(rc, 1);
    Console console;
    std::string deep = nested(100000);
    // Room for the whole text unchanged, 500001 characters and a NUL, so a short buffer cannot be
    // the reason for the failure.
    std::vector<char> buf(deep.size() + 1);
    EXPECT_LT(macExpandString(h, deep.c_str(), buf.data(), static_cast<long>(buf.size())), 0);
    EXPECT_NE(console.text().find("nested too deeply"), std::string::npos) << console.text().substr(0, 200);
    macDeleteHandle(h);
}

}  // namespace
