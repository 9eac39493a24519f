// Request files: includes with their own macros, the search path, the line rules, and a file
// that includes itself.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "fileTestSupport.h"
#include "requestFile.h"

using namespace autosave;

namespace {

// The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
// closed before the code under test opens it.
void writeText(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

using Pvs = std::vector<std::string>;

TEST(RequestFile, IncludesSeeOnlyTheMacrosOfTheirFileLine)
{
    filetest::TempDir dir;
    writeText(dir.file("top.req"),
              "# settings of one camera\n"
              "$(P)$(R)AcquireTime\n"
              "   $(P)$(R)Gain   trailing words are ignored\n"
              "file \"base.req\", P=$(P),  R=$(R)\n"
              "file base.req\n"
              "  file indented.req\n"
              "%not a pv\n");
    writeText(dir.file("base.req"), "$(P)$(R)ArrayCallbacks\nfile leaf.req Q=$(P)\n");
    writeText(dir.file("leaf.req"), "$(Q)Leaf\n$(P)NotInherited\n");
    // Only top.req gets P and R from here. Its quoted include line is expanded with these values
    // first, so base.req receives P=13GEM1: and R=cam1:, and passes leaf.req nothing but
    // Q=13GEM1:.
    RequestList r = readRequestFile("top.req", "P=13GEM1:,R=cam1:", {dir.path()});
    ASSERT_TRUE(r.found);
    // An include's lines stand where its file line was, so the order is depth first. In leaf.req
    // $(P) is undefined although the file including it had P, which gives
    // $(P,undefined)NotInherited.
    EXPECT_EQ(r.pvs, (Pvs{"13GEM1:cam1:AcquireTime", "13GEM1:cam1:Gain",
                          "13GEM1:cam1:ArrayCallbacks", "13GEM1:Leaf", "$(P,undefined)NotInherited",
                          // the second include has no macros: its lines stay as written, and
                          // its own include passes Q=$(P) on, which is undefined there
                          "$(P)$(R)ArrayCallbacks", "$(P,undefined)Leaf",
                          "$(P,undefined)NotInherited",
                          // an indented "file" is a PV named file
                          "file"}));
    // No indented.req exists, so this would be true if the indented line had been taken as an
    // include.
    EXPECT_FALSE(r.includeMissing);
}

TEST(RequestFile, TheSearchPathIsTakenInOrderAndMissingFilesAreNamed)
{
    filetest::TempDir first, second;
    writeText(second.file("a.req"), "from:second\nfile missing.req X=1\n");
    writeText(first.file("b.req"), "from:first\n");
    writeText(second.file("b.req"), "from:second\n");
    RequestList r = readRequestFile("b.req", "", {first.path(), second.path()});
    // Both directories hold b.req; the first match ends the search and the second file adds
    // nothing.
    EXPECT_EQ(r.pvs, Pvs{"from:first"});

    r = readRequestFile("a.req", "", {first.path(), second.path()});
    // found speaks of the file asked for, includeMissing of the files it names. The PVs read
    // before the failed include are kept.
    EXPECT_TRUE(r.found);
    EXPECT_TRUE(r.includeMissing);
    EXPECT_EQ(r.pvs, Pvs{"from:second"});
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_EQ(r.problems[0], "save_restore:readReqFile: unable to open file missing.req. Exiting.");

    r = readRequestFile("nowhere.req", "", {first.path()});
    EXPECT_FALSE(r.found);
    EXPECT_TRUE(r.pvs.empty());
}

TEST(RequestFile, AFileThatIncludesItselfIsRefusedAtThatLine)
{
    filetest::TempDir dir;
    writeText(dir.file("self.req"), "one\nfile self.req\ntwo\n");
    writeText(dir.file("ping.req"), "ping\nfile pong.req\n");
    writeText(dir.file("pong.req"), "pong\nfile ping.req\n");
    RequestList r = readRequestFile("self.req", "", {dir.path()});
    // Only the include line is refused: reading goes on after it, so "two" is still there.
    EXPECT_EQ(r.pvs, (Pvs{"one", "two"}));
    ASSERT_EQ(r.problems.size(), 1u);
    EXPECT_NE(r.problems[0].find("'self.req' includes itself"), std::string::npos) << r.problems[0];

    r = readRequestFile("ping.req", "", {dir.path()});
    // The loop here runs over two files, so the check must cover the whole chain of open files and
    // not just the one holding the line.
    EXPECT_EQ(r.pvs, (Pvs{"ping", "pong"}));
    EXPECT_EQ(r.problems.size(), 1u);
}

TEST(RequestFile, LongLinesAndNamesAreCut)
{
    filetest::TempDir dir;
    const std::string longPv(100, 'p');
    const std::string longLine = "short:pv " + std::string(300, 'z') + "\n";
    writeText(dir.file("long.req"), longPv + "\n" + longLine + "after\n");
    RequestList r = readRequestFile("long.req", "", {dir.path()});
    // The 100 character name is cut to 63. The second line is 309 characters long, and its cut-off
    // tail must not come back as a PV of its own.
    EXPECT_EQ(r.pvs, (Pvs{longPv.substr(0, 63), "short:pv", "after"}));
}

} // namespace
