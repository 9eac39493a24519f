// The IOC shell against what start-up scripts and operators type: both syntaxes, comments,
// quoting, environment references, and every kind of refused line, which must leave the shell
// running without calling the command.
#include "ConsoleCapture.h"
#include "epicsStdio.h"
#include "iocsh.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

// What the test command saw.
struct Call {
    // Tells a missing argument from an empty one, which name alone would both show as "".
    bool hasName;
    std::string name;
    int count;
    double rate;
};
// File scope, because the shell calls a plain function that takes only the arguments and so has no
// way to reach the fixture.
std::vector<Call> calls;

const iocshArg cmdArg0 = {"name", iocshArgString};
const iocshArg cmdArg1 = {"count", iocshArgInt};
const iocshArg cmdArg2 = {"rate", iocshArgDouble};
const iocshArg *const cmdArgs[] = {&cmdArg0, &cmdArg1, &cmdArg2};
// The 3 must match the entries of cmdArgs. The argument names are visible to users: they appear in
// refusals, as in "argument 2 (count)", and in the help line.
const iocshFuncDef cmdDef = {"gemloTestCmd", 3, cmdArgs, "Records its arguments.\n"};
// Each element is read through the member that fits its declared type: sval for a string, ival for
// an integer, dval for a double.
void cmdCall(const iocshArgBuf *a)
{
    // The null test comes first because a std::string cannot be built from a null pointer. The
    // text is copied, so the record does not depend on the shell's buffer after the call.
    calls.push_back(Call{a[0].sval != nullptr, a[0].sval ? a[0].sval : "", a[1].ival, a[2].dval});
}

std::vector<std::string> argvSeen;
const iocshArg argvArg0 = {"words", iocshArgArgv};
const iocshArg *const argvArgs[] = {&argvArg0};
// No usage text, so help prints just the synopsis line for this command.
const iocshFuncDef argvDef = {"gemloTestArgv", 1, argvArgs, nullptr};
void argvCall(const iocshArgBuf *a)
{
    // Keeps the words of the latest call only, so tests need not clear the list between lines.
    argvSeen.clear();
    for (int i = 0; i < a[0].aval.ac; i++)
        argvSeen.push_back(a[0].aval.av[i]);
    // As with main(), av[0] is the command name and the entry after the last word is null.
    EXPECT_EQ(a[0].aval.av[a[0].aval.ac], nullptr);
}

class Iocsh : public ::testing::Test {
protected:
    // Registers both commands before every test, which also undoes the replacement of gemloTestCmd
    // made in ArgvAndReplacement. The variables are set again for the same reason: the environment
    // belongs to the whole process.
    void SetUp() override
    {
        iocshRegister(&cmdDef, cmdCall);
        iocshRegister(&argvDef, argvCall);
        calls.clear();
        setenv("GEMLO_T", "val", 1);
        // The space matters: unquoted, this value splits into the two arguments w and 4.
        setenv("GEMLO_WORDS", "w 4", 1);
        unsetenv("GEMLO_UNDEFINED");
        console.reset(new gemlo_test::ConsoleCapture);
    }
    void TearDown() override { console.reset(); }
    // Output of one line run through iocshCmd, and its result.
    std::string run(const std::string &line, int *rc = nullptr)
    {
        // Drops earlier output so that the returned text belongs to this line alone.
        console->clear();
        int r = iocshCmd(line.c_str());
        if (rc)
            *rc = r;
        return console->text();
    }
    // Held by pointer so that the capture begins in SetUp() and ends in TearDown().
    std::unique_ptr<gemlo_test::ConsoleCapture> console;
};

struct LineCase {
    const char *line;
    const char *output;   // exactly what the shell prints
    bool refused;         // iocshCmd non-zero and the command not called
    // Separate from refused, because blank and comment lines are neither refused nor run a
    // command.
    bool ran;
    const char *name;     // nullptr: the argument was missing
    int count;
    double rate;
};

// Missing arguments arrive as null, 0 and 0.0. Integers are decimal or 0x hex, never octal, so
// "010" is 10; 0xffffffff wraps to -1, while 99999999999 is refused. Single quotes stop macro
// expansion and double quotes do not. A refusal quotes the offending word, so in "a - 1" the
// second argument is "-".
const LineCase lineCases[] = {
    {"gemloTestCmd(\"a\", 1, 2.5)", "", false, true, "a", 1, 2.5},
    {"gemloTestCmd a 1 2.5", "", false, true, "a", 1, 2.5},
    {"  gemloTestCmd( a ,0x1F,-3.5e2 )  ", "", false, true, "a", 31, -350.0},
    {"gemloTestCmd b -42", "", false, true, "b", -42, 0.0},
    {"gemloTestCmd a 010", "", false, true, "a", 10, 0.0},
    {"gemloTestCmd a 0xffffffff", "", false, true, "a", -1, 0.0},
    {"gemloTestCmd", "", false, true, nullptr, 0, 0.0},
    {"gemloTestCmd \"\"", "", false, true, "", 0, 0.0},
    {"gemloTestCmd \"x y\" 1 # trailing comment", "", false, true, "x y", 1, 0.0},
    {"gemloTestCmd a#comment right after", "", false, true, "a", 0, 0.0},
    {"gemloTestCmd \"a#b\" 2", "", false, true, "a#b", 2, 0.0},
    {"gemloTestCmd 'single \"inner\"'", "", false, true, "single \"inner\"", 0, 0.0},
    {"gemloTestCmd \"q\\\"uote\\\\ tab\\t\"", "", false, true, "q\"uote\\ tab\t", 0, 0.0},
    {"gemloTestCmd a\\ b", "", false, true, "a b", 0, 0.0},
    {"# gemloTestCmd commented out", "", false, false, nullptr, 0, 0.0},
    {"   ", "", false, false, nullptr, 0, 0.0},
    {"gemloTestCmd $(GEMLO_T)", "", false, true, "val", 0, 0.0},
    {"gemloTestCmd \"${GEMLO_T}/x\"", "", false, true, "val/x", 0, 0.0},
    {"gemloTestCmd $(GEMLO_UNDEFINED=dflt)", "", false, true, "dflt", 0, 0.0},
    {"gemloTestCmd $(GEMLO_UNDEFINED=$(GEMLO_T))", "", false, true, "val", 0, 0.0},
    {"gemloTestCmd 'x$(GEMLO_T)'", "", false, true, "x$(GEMLO_T)", 0, 0.0},
    {"gemloTestCmd \"it's $(GEMLO_T)\"", "", false, true, "it's val", 0, 0.0},
    {"gemloTestCmd \"\\$(GEMLO_T)\"", "", false, true, "$(GEMLO_T)", 0, 0.0},
    // Expansion comes before splitting, so an unquoted value may make several words.
    {"gemloTestCmd $(GEMLO_WORDS)", "", false, true, "w", 4, 0.0},
    // A line with an undefined macro is not run.
    {"gemloTestCmd \"a$(GEMLO_UNDEFINED)b\" 3",
     "macLib: macro GEMLO_UNDEFINED is undefined (expanding string gemloTestCmd \"a$(GEMLO_UNDEFINED)b\" 3)\n",
     true, false, nullptr, 0, 0.0},
    {"gemloTestCmd a 12x", "gemloTestCmd: argument 2 (count): illegal integer '12x'\n", true, false,
     nullptr, 0, 0.0},
    {"gemloTestCmd a 99999999999", "gemloTestCmd: argument 2 (count): illegal integer '99999999999'\n",
     true, false, nullptr, 0, 0.0},
    {"gemloTestCmd a 0x", "gemloTestCmd: argument 2 (count): illegal integer '0x'\n", true, false,
     nullptr, 0, 0.0},
    {"gemloTestCmd a - 1", "gemloTestCmd: argument 2 (count): illegal integer '-'\n", true, false,
     nullptr, 0, 0.0},
    {"gemloTestCmd a 1 fast", "gemloTestCmd: argument 3 (rate): illegal number 'fast'\n", true, false,
     nullptr, 0, 0.0},
    {"gemloTestCmd a 1 2.5.1", "gemloTestCmd: argument 3 (rate): illegal number '2.5.1'\n", true,
     false, nullptr, 0, 0.0},
    {"noSuchCommand 1 2", "Command noSuchCommand not found.\n", true, false, nullptr, 0, 0.0},
    {"gemloTestCmd a 1 2 3", "gemloTestCmd: too many arguments (4 given, 3 expected)\n", true, false,
     nullptr, 0, 0.0},
    {"gemloTestCmd(\"abc, 1)", "Unbalanced quote.\n", true, false, nullptr, 0, 0.0},
    {"gemloTestCmd 'abc", "Unbalanced quote.\n", true, false, nullptr, 0, 0.0},
};

TEST_F(Iocsh, LineTable)
{
    for (const LineCase &c : lineCases) {
        // All rows share one test, so the trace names the line that failed.
        SCOPED_TRACE(c.line);
        calls.clear();
        int rc = 0;
        // This check runs the line, filling rc and calls, so it has to come before the checks that
        // read them.
        EXPECT_EQ(run(c.line, &rc), c.output);
        EXPECT_EQ(rc != 0, c.refused);
        // Fatal on purpose: calls[0] is read below and must exist. A wrong count therefore ends
        // the whole table.
        ASSERT_EQ(calls.size(), c.ran ? 1u : 0u);
        if (!c.ran)
            continue;
        EXPECT_EQ(calls[0].hasName, c.name != nullptr);
        // A null name cannot be compared with a string; the hasName check above already covers it.
        if (c.name) {
            EXPECT_EQ(calls[0].name, c.name);
        }
        EXPECT_EQ(calls[0].count, c.count);
        EXPECT_DOUBLE_EQ(calls[0].rate, c.rate);
    }
    // Still taking commands after every refusal.
    calls.clear();
    EXPECT_EQ(run("gemloTestCmd alive"), "");
    ASSERT_EQ(calls.size(), 1u);
}

TEST_F(Iocsh, EnvSetReachesEnvironmentAndExpansion)
{
    EXPECT_EQ(run("epicsEnvSet(\"GEMLO_E1\", \"v 1\")"), "");
    EXPECT_STREQ(getenv("GEMLO_E1"), "v 1");
    EXPECT_EQ(run("epicsEnvSet GEMLO_E2 two"), "");
    EXPECT_STREQ(getenv("GEMLO_E2"), "two");
    // A name without a value sets an empty variable; it does not remove one.
    EXPECT_EQ(run("epicsEnvSet GEMLO_E3"), "");
    EXPECT_STREQ(getenv("GEMLO_E3"), "");
    EXPECT_EQ(run("epicsEnvSet"), "Usage: epicsEnvSet name value\n");
    EXPECT_EQ(run("epicsEnvShow GEMLO_E1"), "GEMLO_E1=v 1\n");

    calls.clear();
    run("gemloTestCmd \"$(GEMLO_E2)-${GEMLO_E1}\"");
    ASSERT_EQ(calls.size(), 1u);
    // The quotes keep the space in GEMLO_E1's value from splitting the argument, and both
    // reference forms expand in one word.
    EXPECT_EQ(calls[0].name, "two-v 1");

    // Unlike the shell command without a value, the C function given a null value removes the
    // variable.
    epicsEnvSet("GEMLO_E2", nullptr);
    EXPECT_EQ(getenv("GEMLO_E2"), nullptr);
}

TEST_F(Iocsh, ArgvAndReplacement)
{
    run("gemloTestArgv a \"b c\" 3");
    // The command name is the first word, so a call without arguments still yields one entry.
    EXPECT_EQ(argvSeen, (std::vector<std::string>{"gemloTestArgv", "a", "b c", "3"}));
    run("gemloTestArgv");
    EXPECT_EQ(argvSeen, (std::vector<std::string>{"gemloTestArgv"}));

    // Registering a name again replaces the command.
    static bool replacementRan = false;
    // Static because the command stays registered after this test body ends.
    static const iocshFuncDef again = {"gemloTestCmd", 0, nullptr, nullptr};
    // A lambda becomes a plain function pointer only if it captures nothing, which is why
    // replacementRan is static too.
    iocshRegister(&again, [](const iocshArgBuf *) { replacementRan = true; });
    calls.clear();
    EXPECT_EQ(run("gemloTestCmd"), "");
    EXPECT_TRUE(replacementRan);
    // The earlier function must not run alongside its replacement.
    EXPECT_TRUE(calls.empty());
}

TEST_F(Iocsh, Help)
{
    // Searched rather than compared whole, since the list may hold other commands.
    std::string list = run("help");
    for (const char *name : {"gemloTestCmd", "gemloTestArgv", "help", "exit", "epicsEnvSet",
                             "iocInit"})
        EXPECT_NE(list.find(name), std::string::npos) << name << " in\n" << list;
    // The first line is put together from the command and argument names; the usage text follows
    // as registered.
    EXPECT_EQ(run("help gemloTestCmd"), "gemloTestCmd name count rate\nRecords its arguments.\n");
    // The pattern matches gemloTestArgv but not gemloTestCmd.
    EXPECT_EQ(run("help gemloTestA*"), "gemloTestArgv words\n");
    EXPECT_EQ(run("help nothingLikeThis"), "help: no command matches nothingLikeThis\n");
}

// A temporary directory holding the scripts of one test.
class IocshScript : public Iocsh {
protected:
    void SetUp() override
    {
        // The base goes first here and last in TearDown(), so the shell and capture are in place
        // for as long as the directory exists.
        Iocsh::SetUp();
        // A writable array, because mkdtemp() replaces the X characters in place.
        char tmpl[] = "/tmp/gemloIocshXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        for (const std::string &f : files)
            unlink(f.c_str());
        // rmdir() removes only an empty directory, so the files have to go first. A script made
        // other than through write() would keep it from being removed.
        rmdir(dir.c_str());
        Iocsh::TearDown();
    }
    std::string write(const char *name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        // The temporary stream closes at the end of this statement, so the text is on file before
        // the shell opens it.
        std::ofstream(path) << text;
        files.push_back(path);
        return path;
    }
    std::string dir;
    std::vector<std::string> files;
};

// Each line is echoed before it runs, a refused line does not stop the script, "< file" runs a
// nested script, and "exit" ends the script it is in.
TEST_F(IocshScript, RunsEchoedInOrderUntilExit)
{
    // The exit in the middle must end this file only; "skipped" must never be recorded.
    std::string nested = write("nested.cmd", "gemloTestCmd nested 5\nexit\ngemloTestCmd skipped 6\n");
    std::string script = write("st.cmd",
                               "# start-up\n"
                               "#- not echoed\n"
                               "epicsEnvSet(\"GEMLO_S\", \"from script\")\n"
                               "gemloTestCmd \"$(GEMLO_S)\" 7\n"
                               "noSuchCommand\n"
                               "gemloTestCmd \"after error\" 8\r\n"
                               "< " + nested + "\n"
                               "exit\n"
                               "gemloTestCmd \"not run\" 9\n");
    console->clear();
    // The result is 0 even though one line was refused.
    EXPECT_EQ(iocsh(script.c_str()), 0);
    // The "#-" line is missing, the carriage return is stripped from the echo, and a refusal
    // follows the echo of its line. The two exits are the nested script's and then the outer
    // one's.
    EXPECT_EQ(console->text(), "# start-up\n"
                   "epicsEnvSet(\"GEMLO_S\", \"from script\")\n"
                   "gemloTestCmd \"$(GEMLO_S)\" 7\n"
                   "noSuchCommand\n"
                   "Command noSuchCommand not found.\n"
                   "gemloTestCmd \"after error\" 8\n"
                   "< " + nested + "\n"
                   "gemloTestCmd nested 5\n"
                   "exit\n"
                   "exit\n");
    // Three calls: the lines after either exit add none.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "from script");
    EXPECT_EQ(calls[0].count, 7);
    EXPECT_EQ(calls[1].name, "after error");
    EXPECT_EQ(calls[2].name, "nested");
}

TEST_F(IocshScript, UnreadableScriptIsAnError)
{
    std::string missing = dir + "/missing.cmd";
    console->clear();
    EXPECT_NE(iocsh(missing.c_str()), 0);
    // The message must carry the full path and the system's reason.
    EXPECT_EQ(console->text(), "Can't open " + missing + ": No such file or directory\n");

    console->clear();
    EXPECT_NE(iocsh(dir.c_str()), 0) << "a directory opens but cannot be read";
    // Only the path is required here, not the wording of the message.
    EXPECT_NE(console->text().find(dir), std::string::npos) << console->text();
    EXPECT_TRUE(calls.empty());
}

} // namespace
