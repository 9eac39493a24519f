/* Start-up scripts with missing or wrong arguments, run by the IOC application itself: each
 * mistake prints one clear message, the script goes on with its next line, the IOC takes
 * commands from its console afterwards and leaves cleanly at the end of input.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <ostream>
#include <string>

#include "IocProcess.h"

using namespace gemlo_ioc_test;

namespace {

// Defined ahead of cases on purpose: objects in one source file are initialised in order of
// definition, and the table's entries read kTemplate and kConfig, some of them through firstUse.
const std::string kTemplate = std::string(GEMLO_SOURCE_ROOT) + "/GemloApp/Db/gemloDetector.template";
const std::string kConfig = "gemloCameraConfig(\"CAM1\", \"Fake_1\", 0, 0, 0, 0)";

/* The line of the template's own text where a macro is first used: the loader names it. */
std::string firstUse(const std::string &macro)
{
    // A template that cannot be opened needs no check of its own: the first getline fails and the
    // result is "none", which no line number in a loader message can match.
    std::ifstream in(kTemplate);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
        // Only the text before a '#' counts, so a macro named in a comment is passed over. Without
        // a '#', hash is npos and substr keeps the whole line.
        const size_t hash = line.find('#');
        // Looks for the closed form only: for "P" that is "$(P)", so "$(PORT)" does not match, nor
        // does a use with a default such as "$(P=X)".
        if (line.substr(0, hash).find("$(" + macro + ")") != std::string::npos)
            return std::to_string(n);
    }
    return "none";
}

// One row of the table: the script text to write and the text the IOC must print for it.
struct ScriptCase {
    // Becomes part of both the test's name and the script's file name, so it must be unique and
    // hold only letters, digits and underscores.
    const char *name;
    // May hold several lines separated by '\n'; the test adds the last line end. Empty means the
    // mistake is the script's first line.
    std::string before;  /* lines the mistake needs before it */
    std::string mistake;
    std::string message; /* printed exactly once (a trace line carries a time prefix) */
    bool perRecord;      /* a database mistake reported once for each record it spoils */
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ScriptCase. Failure reports then show the case's name.
void PrintTo(const ScriptCase &c, std::ostream *os)
{
    *os << c.name;
}

// Built before main runs, so firstUse reads the template at that time and the expected line
// numbers follow edits to the template.
const ScriptCase cases[] = {
    {"ConfigWithoutArguments", "", "gemloCameraConfig()",
     "gemloCameraConfig: a port name and a camera name are required", false},
    {"ConfigWithoutCamera", "", "gemloCameraConfig(\"CAM1\")",
     "gemloCameraConfig: a port name and a camera name are required", false},
    {"ConfigWithEmptyCamera", "", "gemloCameraConfig(\"CAM1\", \"\", 0, 0, 0, 0)",
     "gemloCameraConfig: a port name and a camera name are required", false},
    {"ConfigWithEmptyPort", "", "gemloCameraConfig(\"\", \"Fake_1\", 0, 0, 0, 0)",
     "gemloCameraConfig: a port name and a camera name are required", false},
    {"ConfigWithWordForMaxBuffers", "", "gemloCameraConfig(\"CAM1\", \"Fake_1\", \"lots\", 0, 0, 0)",
     "gemloCameraConfig: argument 3 (maxBuffers): illegal integer 'lots'", false},
    {"ConfigWithWordForMaxMemory", "", "gemloCameraConfig(\"CAM1\", \"Fake_1\", 0, \"lots\", 0, 0)",
     "gemloCameraConfig: argument 4 (maxMemory): illegal number 'lots'", false},
    {"ConfigWithFractionForMaxMemory", "", "gemloCameraConfig(\"CAM1\", \"Fake_1\", 0, 1.5, 0, 0)",
     "gemloCameraConfig: maxMemory 1.5 is not a whole number of bytes", false},
    {"ConfigWithMaxMemoryBeyondTheAddressSpace", "",
     "gemloCameraConfig(\"CAM1\", \"Fake_1\", 0, 1e30, 0, 0)",
     "gemloCameraConfig: maxMemory 1e+30 is more than this platform can address", false},
    {"ConfigWithNegativeMaxMemory", "", "gemloCameraConfig(\"CAM1\", \"Fake_1\", 0, -1, 0, 0)",
     "gemloCameraConfig: maxMemory -1 is negative: taken as 0, no limit on the arrays' memory",
     false},
    {"ConfigWithPoolTooSmall", "", "gemloCameraConfig(\"CAM1\", \"Fake_1\", 5, 0, 0, 0)",
     "gemloCamera: CAM1: maxBuffers 5 is less than the 20 stream buffers; every Acquire will fail",
     false},
    {"ConfigWithTooManyArguments", "", "gemloCameraConfig(\"CAM1\", \"Fake_1\", 0, 0, 0, 0, 7)",
     "gemloCameraConfig: too many arguments (7 given, 6 expected)", false},
    {"ConfigWithUnbalancedQuote", "", "gemloCameraConfig(\"CAM1\", \"Fake_1, 0, 0, 0, 0)",
     "Unbalanced quote.", false},
    {"ConfigOfACameraNobodyAnswers", "", "gemloCameraConfig(\"CAM1\", \"NoSuchCamera\", 0, 0, 0, 0)",
     "gemloCamera:makeCameraObject: No camera found", false},
    {"ConfigOfAPortTwice", kConfig, kConfig, "gemloCameraConfig: port CAM1 already exists", false},
    {"LoadWithoutFile", kConfig, "dbLoadRecords()", "dbLoadRecords: no file name given", false},
    {"LoadOfAMissingFile", kConfig, "dbLoadRecords(\"/no/such/dir/gemlo.db\", \"P=X:\")",
     "dbLoadRecords: cannot read \"/no/such/dir/gemlo.db\": No such file or directory", false},
    {"LoadWithoutMacros", kConfig, "dbLoadRecords(\"" + kTemplate + "\")",
     "dbLoadRecords: macro P is undefined in file \"" + kTemplate + "\" line " + firstUse("P") + "; nothing loaded from this file",
     false},
    // A name without '=' undefines it, as on the platform.
    {"LoadWithAMacroWithoutValue", kConfig,
     "dbLoadRecords(\"" + kTemplate + "\", \"P=A:,R=b:,PORT\")",
     "dbLoadRecords: macro PORT is undefined in file \"" + kTemplate + "\" line " + firstUse("PORT") + "; nothing loaded from this file",
     false},
    {"LoadForAPortThatDoesNotExist", kConfig,
     "dbLoadRecords(\"" + kTemplate + "\", \"P=A:,R=b:,PORT=NOPORT\")",
     "link does not resolve: no port named \"NOPORT\"", true},
    {"TraceMaskOfAMissingPort", kConfig, "asynSetTraceMask(\"NOPORT\", 0, 1)",
     "asynSetTraceMask: port NOPORT not found", false},
    {"TraceMaskThatIsAWord", kConfig, "asynSetTraceMask(\"CAM1\", 0, \"loud\")",
     "asynSetTraceMask: invalid mask \"loud\"", false},
    {"ReportLevelThatIsAWord", kConfig, "asynReport(\"all\")",
     "asynReport: argument 1 (level): illegal integer 'all'", false},
    {"UnknownCommand", kConfig, "gemloCameraConfigure(\"CAM2\", \"Fake_1\")",
     "Command gemloCameraConfigure not found.", false},
    {"MissingIncludedScript", kConfig, "< /no/such/dir/st.cmd",
     "Can't open /no/such/dir/st.cmd: No such file or directory", false},
    {"SecondIocInit", kConfig + "\niocInit", "iocInit", "iocInit: IOC can only be initialized once",
     false},
};

// Counts without overlap: "aa" occurs twice in "aaaa", at 0 and 2. s must not be empty, since the
// search moves on by its length.
size_t occurrences(const std::string &text, const std::string &s)
{
    size_t n = 0;
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + s.size()))
        ++n;
    return n;
}

class BadStartupScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(BadStartupScript, OneClearMessageAndTheIocGoesOn)
{
    const ScriptCase &c = GetParam();
    // The case name keeps the scripts of different cases apart, the process id those of test
    // processes running at the same time.
    const std::string script = testing::TempDir() + "gemlo-startup-" + c.name + "-" +
                               std::to_string(getpid()) + ".cmd";
    {
        // The inner block closes the stream, so the whole script is on disk before the IOC opens
        // it.
        std::ofstream out(script);
        if (!c.before.empty())
            out << c.before << "\n";
        out << c.mistake << "\n"
            << "epicsEnvSet(\"GEMLO_AFTER_MISTAKE\", \"reached\")\n";
        // When the mistake is itself iocInit, the lines before it have already started the IOC;
        // another one here would print the message a second time and break the exact count.
        if (c.mistake != "iocInit")
            out << "iocInit\n";
    }
    // The variable is removed from the IOC's environment, so "reached" can only come from the
    // script's own line. The empty second field leaves the working directory as it is.
    IocProcess ioc({script, "", {}, {"GEMLO_AFTER_MISTAKE"}});
    ASSERT_TRUE(ioc.waitFor(initDone, 60)) << ioc.output();
    /* The console is read once the script has ended, so this answer means it has. The script
       went on past the mistake. */
    EXPECT_TRUE(hasLine(ioc.run("epicsEnvShow GEMLO_AFTER_MISTAKE"), "GEMLO_AFTER_MISTAKE=reached"))
        << ioc.output();
    // Taken only after the console has answered. Waiting for initDone alone would be too early for
    // SecondIocInit, where the first iocInit prints it before the mistake is run.
    const std::string startup = ioc.output();
    if (c.perRecord) {
        // The number of reports depends on how many records the template holds, so only a lower
        // limit is checked.
        EXPECT_GE(occurrences(startup, c.message), 1u) << startup;
    } else {
        EXPECT_EQ(occurrences(startup, c.message), 1u) << startup;
    }

    /* The console takes commands. */
    EXPECT_NE(ioc.run("help").find("gemloCameraConfig"), std::string::npos) << ioc.output();
    // finish closes the IOC's input, which is the end of input the shell leaves on, and gives -1
    // if the IOC had to be killed. It also joins the reader thread, so the output checked below
    // includes the shutdown text.
    EXPECT_EQ(ioc.finish(), 0) << ioc.output();
    // A script whose mistake stopped the configuration before the camera search has no camera to
    // stop, so the shutdown line is required only after a search.
    if (ioc.output().find("gemloCamera: Looking for camera") != std::string::npos) {
        EXPECT_NE(ioc.output().find("gemloCamera: Stopping CAM1... gemloCamera: OK"), std::string::npos)
            << ioc.output();
    }
    unlink(script.c_str());
}

// Makes one test per row, named like
// Scripts/BadStartupScript.OneClearMessageAndTheIocGoesOn/UnknownCommand, so a single mistake can
// be run with a filter.
INSTANTIATE_TEST_SUITE_P(Scripts, BadStartupScript, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<ScriptCase> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
