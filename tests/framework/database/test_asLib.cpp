// Access security: rules from a configuration file, the rights of users on hosts by address or
// by claimed name, bad files, the rights of channels, and the "var" command that switches hosts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "asLib.h"
#include "asynPortDriver.h"
#include "dbAccess.h"
#include "dbChannel.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "ConsoleCapture.h"

namespace {

using Capture = gemlo_test::ConsoleCapture;

// The process id in the path keeps test processes that run side by side from overwriting each
// other's files; within one process, reusing a name replaces the earlier text. The stream is a
// temporary, so it is flushed and closed at the end of its statement, before a caller can hand the
// path to a loader.
std::string writeFile(const std::string &name, const std::string &text)
{
    std::string path = testing::TempDir() + "as-" + std::to_string(getpid()) + "-" + name;
    std::ofstream(path) << text;
    return path;
}

// The raw string leaves backslashes to the rule parser: "d\a\\ve" in the file becomes the user
// da\ve, since a backslash stands for the character after it. A rule's number is the highest field
// level it covers, so in OPS the level 0 rule can grant writing to level 0 fields but not to level
// 1. The last group is named by a macro with the default MACRO, which lets a test rename it
// through substitutions.
const char *rulesAcf = R"ACF(# Operators write from the consoles; everybody reads.
UAG(ops) { alice, "bob", "d\a\\ve" }
HAG(consoles) { localhost, OPI1 }
HAG(lab) { 10.0.0.5 }
HAG(nowhere) { no-such-host.invalid }
ASG(DEFAULT) {
    RULE(1, READ)
}
ASG(OPS) {
    RULE(1, READ)
    RULE(0, WRITE, TRAPWRITE) {
        UAG(ops)
        HAG(consoles)
    }
}
ASG(LAB) { RULE(1, WRITE) { HAG(lab) } }
ASG(CLOSED)
ASG(CALCED) {
    INPA("X:Interlock")
    RULE(1, WRITE) { CALC("A=1") }
    RULE(1, READ)
}
ASG($(GROUP=MACRO)) { RULE(1, WRITE) { UAG(ops) HAG(nowhere) } RULE(1, READ) { UAG(ops) } }
)ACF";

// One question to asRights and its expected answer. The host is the name the client claims and the
// address is where it connects from; clientIP decides which of the two is matched against the HAG
// lists.
struct RightsCase {
    const char *name;
    int clientIP; // asCheckClientIP at load and check
    const char *asg;
    int asl;
    const char *user, *host, *address;
    asAccessRights rights;
};

// GoogleTest finds this overload by argument type and prints the case name in failures instead of
// the raw bytes of the struct.
void PrintTo(const RightsCase &c, std::ostream *os) { *os << c.name; }

class Rights : public testing::TestWithParam<RightsCase> {};

TEST_P(Rights, FollowUserHostGroupAndLevel)
{
    const RightsCase &c = GetParam();
    registrarCallAll();
    Capture out;
    // The matching mode is set before asInit because it matters while the host lists are loaded as
    // well as when rights are checked.
    ASSERT_EQ(iocshCmd(("var asCheckClientIP " + std::to_string(c.clientIP)).c_str()), 0);
    asSetFilename(writeFile("rules.acf", rulesAcf).c_str());
    // Must come before asInit, which expands macros as it reads the file. With GROUP=SUBST the
    // last group is called SUBST, the name its cases ask for.
    asSetSubstitutions("GROUP=SUBST");
    ASSERT_EQ(asInit(), 0) << out.text();
    EXPECT_EQ(asActive(), 1);
    EXPECT_EQ(asInitFailed(), 0);
    EXPECT_EQ(asRights(c.asg, c.asl, c.user, c.host, c.address), c.rights)
        << c.asg << " ASL" << c.asl << " " << c.user << "@" << c.host << "/" << c.address;
}

INSTANTIATE_TEST_SUITE_P(
    asLib, Rights,
    testing::Values(
        RightsCase{"defaultReads", 1, "DEFAULT", 0, "anyone", "anywhere", "10.1.1.1", asREAD},
        RightsCase{"emptyGroupIsDefault", 1, "", 0, "anyone", "", "10.1.1.1", asREAD},
        RightsCase{"unknownGroupIsDefault", 1, "NOPE", 0, "anyone", "", "10.1.1.1", asREAD},
        RightsCase{"operatorAtConsoleAddress", 1, "OPS", 0, "alice", "somewhere", "127.0.0.1", asWRITE},
        RightsCase{"quotedUser", 1, "OPS", 0, "bob", "", "127.0.0.1", asWRITE},
        RightsCase{"claimedNameIsNoProof", 1, "OPS", 0, "alice", "localhost", "10.9.9.9", asREAD},
        RightsCase{"levelOneFieldsStayRead", 1, "OPS", 1, "alice", "", "127.0.0.1", asREAD},
        RightsCase{"escapedUser", 1, "OPS", 0, "da\\ve", "", "127.0.0.1", asWRITE},
        RightsCase{"escapesAreNotKept", 1, "OPS", 0, "d\\a\\ve", "", "127.0.0.1", asREAD},
        RightsCase{"otherUser", 1, "OPS", 0, "carol", "", "127.0.0.1", asREAD},
        RightsCase{"usersAreCaseSensitive", 1, "OPS", 0, "Alice", "", "127.0.0.1", asREAD},
        RightsCase{"literalAddress", 1, "LAB", 1, "anyone", "", "10.0.0.5", asWRITE},
        RightsCase{"otherAddress", 1, "LAB", 1, "anyone", "", "10.0.0.6", asNOACCESS},
        RightsCase{"noRulesNoAccess", 1, "CLOSED", 0, "alice", "", "127.0.0.1", asNOACCESS},
        RightsCase{"calcGrantsNothing", 1, "CALCED", 0, "alice", "", "127.0.0.1", asREAD},
        RightsCase{"unresolvedHostMatchesNoOne", 1, "SUBST", 0, "alice", "", "127.0.0.1", asREAD},
        RightsCase{"substitutedGroup", 1, "SUBST", 0, "carol", "", "127.0.0.1", asNOACCESS},
        RightsCase{"claimedNameLowerCased", 0, "OPS", 0, "alice", "LOCALHOST", "10.9.9.9", asWRITE},
        RightsCase{"claimedNameOfTheList", 0, "OPS", 0, "alice", "opi1", "10.9.9.9", asWRITE},
        RightsCase{"claimedOtherName", 0, "OPS", 0, "alice", "elsewhere", "127.0.0.1", asREAD},
        RightsCase{"claimedLiteralAddress", 0, "LAB", 1, "x", "10.0.0.5", "10.0.0.6", asWRITE}),
    [](const testing::TestParamInfo<RightsCase> &info) { return std::string(info.param.name); });

// Relies on no rules having been loaded earlier in the same process, since the access state is
// global.
TEST(asLib, NoFileLetsEveryoneReadAndWrite)
{
    EXPECT_EQ(asActive(), 0);
    EXPECT_EQ(asInitFailed(), 0);
    EXPECT_EQ(asRights("DEFAULT", 0, "anyone", "anywhere", "10.1.1.1"), asWRITE);
    EXPECT_EQ(asRights("OPS", 1, "", "", ""), asWRITE);
    // Having no file name counts as success and leaves access open, unlike a named file that fails
    // to load.
    EXPECT_EQ(asInit(), 0) << "no file named: nothing to load";
    EXPECT_EQ(asRights("OPS", 1, "", "", ""), asWRITE);
}

// The line is counted from 1 and is where the error must be reported; the words are fragments that
// must all occur in the message, so the full wording stays free to change.
struct BadFileCase {
    const char *name;
    const char *text;
    int line;
    std::vector<const char *> words;
};

void PrintTo(const BadFileCase &c, std::ostream *os) { *os << c.name; }

class BadFiles : public testing::TestWithParam<BadFileCase> {};

TEST_P(BadFiles, OneLineWithFileAndLineAndNoAccessAtAll)
{
    const BadFileCase &c = GetParam();
    registrarCallAll();
    Capture out;
    std::string path = writeFile(std::string(c.name) + ".acf", c.text);
    ASSERT_EQ(iocshCmd(("asSetFilename(\"" + path + "\")").c_str()), 0);
    out.clear();
    // iocInit loads the file first thing.
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    // The iocInit command returned 0 although the rules failed, so this flag is what reveals the
    // failure. It reads 1 only if no good rules were in force before, because a failed reload
    // leaves it at 0.
    EXPECT_EQ(asInitFailed(), 1);
    EXPECT_EQ(asActive(), 0);
    // A first load that fails closes access completely, even for DEFAULT, whose READ rule is well
    // formed in several of these files.
    EXPECT_EQ(asRights("DEFAULT", 1, "alice", "localhost", "127.0.0.1"), asNOACCESS);
    // Other startup output may be captured too, so lines are picked by their prefix; exactly one
    // must remain, which means parsing reports a single error per load.
    std::vector<std::string> asLines;
    for (const std::string &l : out.lines())
        if (l.rfind("asInit: ", 0) == 0)
            asLines.push_back(l);
    ASSERT_EQ(asLines.size(), 1u) << out.text();
    std::string where = "asInit: " + path + ":" + std::to_string(c.line) + ": ";
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(asLines[0].rfind(where, 0), 0u) << "expected \"" << where << "\" in\n" << asLines[0];
    for (const char *w : c.words)
        EXPECT_NE(asLines[0].find(w), std::string::npos) << "\"" << w << "\" in " << asLines[0];
    EXPECT_NE(asLines[0].find("rules not loaded"), std::string::npos) << asLines[0];
}

INSTANTIATE_TEST_SUITE_P(
    asLib, BadFiles,
    testing::Values(
        BadFileCase{"unknownKeyword", "ASG(DEFAULT) { RULE(1, READ) }\nGROUP(x)\n", 2, {"GROUP"}},
        BadFileCase{"badLevel", "ASG(DEFAULT) {\n  RULE(2, READ)\n}\n", 2, {"level \"2\""}},
        BadFileCase{"badAccess", "ASG(DEFAULT) {\n  RULE(1, EXECUTE)\n}\n", 2, {"\"EXECUTE\"", "NONE, READ or WRITE"}},
        BadFileCase{"undefinedUag", "ASG(DEFAULT) {\n  RULE(1, WRITE) {\n    UAG(ghosts)\n  }\n}\n", 3,
                    {"UAG(ghosts)", "not defined"}},
        BadFileCase{"missingParen", "UAG(ops { alice }\n", 1, {"expected ')'"}},
        BadFileCase{"unterminatedString", "\nUAG(\"ops) { alice }\n", 2, {"unterminated string"}},
        BadFileCase{"undefinedMacro", "ASG(DEFAULT) {\n\n  RULE(1, $(ACCESS))\n}\n", 3, {"\"ACCESS\"", "undefined"}},
        BadFileCase{"unterminatedGroup", "ASG(DEFAULT) {\n  RULE(1, READ)\n", 2, {"end of file", "ASG(DEFAULT)"}},
        BadFileCase{"strayItem", "ASG(DEFAULT) {\n  READ\n}\n", 2, {"expected RULE"}}),
    [](const testing::TestParamInfo<BadFileCase> &info) { return std::string(info.param.name); });

TEST(asLib, UnreadableFileFailsAndAFailedReloadKeepsTheRules)
{
    Capture out;
    asSetFilename("/nonexistent/gemlo.acf");
    EXPECT_EQ(asInit(), -1);
    EXPECT_EQ(asInitFailed(), 1);
    EXPECT_NE(out.text().find("asInit: cannot read \"/nonexistent/gemlo.acf\""), std::string::npos) << out.text();

    std::string good = writeFile("good.acf", "ASG(DEFAULT) { RULE(1, READ) }\n");
    asSetFilename(good.c_str());
    ASSERT_EQ(asInit(), 0);
    EXPECT_EQ(asInitFailed(), 0);
    EXPECT_EQ(asRights("DEFAULT", 0, "a", "", "127.0.0.1"), asREAD);
    // The missing closing brace makes this file invalid. It would grant WRITE, so still getting
    // READ below proves that nothing of it was applied.
    std::string bad = writeFile("bad.acf", "ASG(DEFAULT) { RULE(1, WRITE) \n");
    asSetFilename(bad.c_str());
    EXPECT_EQ(asInit(), -1);
    // The return value of -1 reports this load, while the flag tells whether the server is left
    // without usable rules.
    EXPECT_EQ(asInitFailed(), 0) << "the server keeps serving with the rules it had";
    EXPECT_EQ(asRights("DEFAULT", 0, "a", "", "127.0.0.1"), asREAD);
}

TEST(asLib, ChannelsTakeTheGroupOfTheirRecordAndTheLevelOfTheirField)
{
    Capture out;
    asynPortDriver *port = new asynPortDriver("ASP", 1, 0, 0, 0, 1, 0, 0); // lives on, as ports do
    int index;
    port->createParam("INT", asynParamInt32, &index);
    std::string db = writeFile("as.db",
                               "record(longout, \"A:Ops\") { field(DTYP, \"asynInt32\") field(OUT, \"@asyn(ASP)INT\") field(ASG, \"OPS\") }\n"
                               "record(longout, \"A:Plain\") { field(DTYP, \"asynInt32\") field(OUT, \"@asyn(ASP)INT\") }\n");
    ASSERT_EQ(dbLoadRecords(db.c_str(), nullptr), 0) << out.text();
    // No substitutions are set here, so the macro group takes its default name.
    asSetFilename(writeFile("rules.acf", rulesAcf).c_str());
    ASSERT_EQ(asInit(), 0) << out.text();
    struct Case {
        const char *channel;
        const char *user;
        asAccessRights rights;
    } cases[] = {
        {"A:Ops", "alice", asWRITE},      {"A:Ops.VAL", "alice", asWRITE}, {"A:Ops.DESC", "alice", asREAD},
        {"A:Ops", "carol", asREAD},       {"A:Plain", "alice", asREAD},
    };
    // A channel name without a field means VAL, so A:Ops and A:Ops.VAL agree. DESC is a level 1
    // field, beyond the reach of RULE(0, WRITE), so alice can only read it. A:Plain sets no ASG
    // and falls under DEFAULT.
    for (const Case &c : cases) {
        dbChannel *chan = dbChannelCreate(c.channel);
        ASSERT_NE(chan, nullptr) << c.channel;
        // Both the name opi1 and the loopback address belong to HAG(consoles), so the host
        // condition holds in either matching mode.
        EXPECT_EQ(asChannelRights(chan, c.user, "opi1", "127.0.0.1"), c.rights) << c.channel << " " << c.user;
        dbChannelDelete(chan);
    }
}

TEST(asLib, VarShowsAndSetsTheHostMatching)
{
    registrarCallAll();
    Capture out;
    // Checks the initial value, so nothing may have changed the variable earlier in the process.
    EXPECT_EQ(asCheckClientIP, 1) << "hosts by address unless the script says otherwise";
    ASSERT_EQ(iocshCmd("var"), 0);
    EXPECT_NE(out.text().find("asCheckClientIP = 1\n"), std::string::npos) << out.text();
    out.clear();
    ASSERT_EQ(iocshCmd("var asCheckClientIP 0"), 0);
    EXPECT_EQ(asCheckClientIP, 0);
    ASSERT_EQ(iocshCmd("var asCheck*"), 0);
    // The whole output is compared, which also shows that the preceding assignment printed nothing
    // and that the pattern matched one variable.
    EXPECT_EQ(out.text(), "asCheckClientIP = 0\n");
    out.clear();
    // A rejected value still gives command status 0; the error shows in the printed message, and
    // the variable keeps its old value.
    ASSERT_EQ(iocshCmd("var asCheckClientIP yes"), 0);
    EXPECT_EQ(asCheckClientIP, 0);
    EXPECT_EQ(out.text(), "var: asCheckClientIP: illegal integer 'yes'\n");
    out.clear();
    ASSERT_EQ(iocshCmd("var noSuchVariable 1"), 0);
    EXPECT_EQ(out.text(), "var: no variable named noSuchVariable\n");
}

} // namespace
