// Substitution files against the real record database: one small template instantiated by
// pattern rows, plain sets and globals, with the precedence of set over global over command
// line, and the file's errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <mutex>
#include <string>

#include "SettingsPort.h"
#include "dbAccess.h"
#include "dbChannel.h"
#include "dbLoadTemplate.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "ConsoleCapture.h"

namespace {

using Capture = gemlo_test::ConsoleCapture;

// The process id in the path keeps test processes running side by side from overwriting each
// other's files. The temporary stream is closed at the end of its statement, so the text is
// complete on disk when the path is returned.
std::string writeFile(const std::string &name, const std::string &text)
{
    std::string path = testing::TempDir() + "tpl-" + std::to_string(getpid()) + "-" + name;
    std::ofstream(path) << text;
    return path;
}

// The static pointer makes one port on the first call and returns it on later ones, so the name
// TPL is not created twice. The port is never deleted and lives as long as the process.
gemlo_test::SettingsPort *port()
{
    static gemlo_test::SettingsPort *p = new gemlo_test::SettingsPort(
        "TPL", asynInt32Mask | asynFloat64Mask | asynOctetMask | asynDrvUserMask,
        asynInt32Mask | asynFloat64Mask | asynOctetMask, 0.5, "Basler");
    return p;
}

const char *templateDb = R"DB(
record(longin, "$(P)$(R)Value") {
    field(DTYP, "asynInt32")
    field(INP, "@asyn($(PORT),0,1)$(PARAM=INT)")
    field(DESC, "$(DESC=none)")
}
)DB";

// The marker keeps a record that cannot be read apart from one whose value is an empty string.
std::string valueOf(const std::string &record)
{
    char buf[64];
    return dbGetValueString(record.c_str(), buf, sizeof buf) == 0 ? buf : "<none>";
}

// Reads DESC through a channel, with separate markers for a channel that cannot be opened and a
// read that does not give one element.
std::string descOf(const std::string &record)
{
    dbChannel *c = dbChannelCreate((record + ".DESC").c_str());
    if (!c) return "<no channel>";
    char text[MAX_STRING_SIZE] = {};
    dbChannelState s;
    long n = dbChannelGet(c, text, 1, &s);
    dbChannelDelete(c);
    return n == 1 ? text : "<unread>";
}

TEST(dbLoadTemplate, PatternPlainAndGlobalSets)
{
    port();
    registrarCallAll();
    std::string db = writeFile("value.db", templateDb);
    std::string subst = writeFile("a.substitutions", R"SUB(# Instances of the value template
global { PORT = TPL }
file "$(TPL)" {
    pattern { R, PARAM, DESC }
    { A:, INT, "first one" }   # a comment after a row
    { B:  MODE  'second' }
    { C: }
    global { DESC=fromGlobal }
    { D:, FLAG, "", extra, values }
}
file $(TPL) {
    { R=E:, DESC="plain, with comma" }
    global { P=G: }
    { R = F: P=Own: PARAM=LIMITED }
    { R=H: }
}
)SUB");
    Capture out;
    std::string cmd = "dbLoadTemplate \"" + subst + "\" \"P=T1:,PORT=NOPE,TPL=" + db + "\"";
    EXPECT_EQ(iocshCmd(cmd.c_str()), 0);
    std::string log = out.text();
    EXPECT_NE(log.find("dbLoadTemplate: Too many values given, line 9."), std::string::npos) << log;
    // The records start (and read their port) at iocInit.
    ASSERT_EQ(iocshCmd("iocInit"), 0);

    // The P used depends on position and rank: E: comes before the global P=G: and keeps T1: from
    // the command line, F: sets its own P, and H: takes the global one.
    struct {
        const char *record;
        const char *value;
        const char *desc;
    } expected[] = {
        {"T1:A:Value", "7", "first one"},  // the global's PORT over the command line's
        {"T1:B:Value", "20", "second"},
        {"T1:C:Value", "7", "none"},        // missing values leave names undefined
        {"T1:D:Value", "0", ""},            // the set's DESC over the global's
        {"T1:E:Value", "7", "plain, with comma"},
        {"Own:F:Value", "1", "fromGlobal"}, // globals last to the end of the file
        {"G:H:Value", "7", "fromGlobal"},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.record);
        EXPECT_EQ(dbRecordUsable(e.record), 1) << log;
        EXPECT_EQ(valueOf(e.record), e.value);
        EXPECT_EQ(descOf(e.record), e.desc);
    }
    // Only the rows' records: no set was loaded twice or with the command line's P alone.
    EXPECT_EQ(dbRecordUsable("T1:F:Value"), -1);
    // A result of -1 stands for a record that does not exist, where the loaded ones above give 1.
    EXPECT_EQ(dbRecordUsable("T1:H:Value"), -1);
}

// One faulty or outdated text with the result and the piece of message it must give. The name
// becomes both the file's name and the test's name, so it has to be unique and made of letters,
// digits or underscores.
struct BadCase {
    const char *name;
    const char *text;
    int rc;
    const char *message;
};

class dbLoadTemplateErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(dbLoadTemplateErrors, SayWhereAndWhy)
{
    const BadCase &c = GetParam();
    std::string subst = writeFile(std::string(c.name) + ".substitutions", c.text);
    Capture out;
    EXPECT_EQ(dbLoadTemplate(subst.c_str(), nullptr), c.rc);
    EXPECT_NE(out.text().find(c.message), std::string::npos) << out.text();
    // The old syntax is only warned about and returns 0, so the file's path is required in the
    // output of failures alone.
    if (c.rc < 0) {
        EXPECT_NE(out.text().find(subst), std::string::npos) << out.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, dbLoadTemplateErrors,
    ::testing::Values(
        BadCase{"missingBrace", "file x.db {\n  { A=1 }\n  { B=2 \n}\n", -1,
                "Substitution file error: syntax error\n    line 4: 'end of file'"},
        BadCase{"noEquals", "file x.db {\n\n  { A 1 }\n}\n", -1, "line 3: '1'"},
        BadCase{"badChar", "file x.db {\n  { A=1 }\n} @\n", -1, "line 3: '@'"},
        BadCase{"openQuote", "file x.db {\n  { A=\"1 }\n}\n", -1, "line 2: '\"1 }'"},
        BadCase{"notFile", "files x.db { }\n", -1, "line 1: 'files'"},
        BadCase{"oldSyntax", "file /nonexistent/x.db {\n  row { A=1 }\n}\n", 0,
                "line 2: deprecated syntax, 'row' before '{' is ignored"}),
    [](const ::testing::TestParamInfo<BadCase> &info) { return std::string(info.param.name); });

TEST(dbLoadTemplate, UnreadableFile)
{
    Capture out;
    EXPECT_EQ(dbLoadTemplate("/nonexistent/x.substitutions", "P=1"), -1);
    EXPECT_EQ(out.text(), "dbLoadTemplate: error opening sub file /nonexistent/x.substitutions\n");
}

}  // namespace
