// The asyn shell commands, run through the IOC shell.
#include <gtest/gtest.h>

#include <string>

#include "asynPortDriver.h"
#include "asynTestSupport.h"
#include "epicsExport.h"
#include "iocsh.h"

namespace {

// Runs the asyn trace and report commands as text lines through iocshCmd and checks their effect
// on live ports and on the captured console output. SetUp registers the commands before each test,
// since iocshCmd can find them only after that. The commands look ports up by name, so each test
// first builds the ports it mentions. iocshCmd returns 0 even for a refused argument, so errors
// are recognised by the single line printed and by masks that stay unchanged.
class AsynShell : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a missing registrar is
        // reported here and not as a series of failed commands.
        ASSERT_NE(registrarFind("asynRegister"), nullptr);
        registrarCallAll();
    }
};

TEST_F(AsynShell, SetTraceMaskByNumberOrNameAndGoesOnAfterAnUnknownPort)
{
    asynPortDriver port("SHP", 1, 0, 0, 0, 1, 0, 0);
    StdoutCapture out;
    EXPECT_EQ(iocshCmd("asynSetTraceMask SHP 0 0x11"), 0);
    EXPECT_EQ(port.getTraceMask(), ASYN_TRACE_ERROR | ASYN_TRACE_FLOW);
    // The parenthesised form with commas works like the one with spaces. Mask names may be joined
    // by + or | and may drop their prefix, and address -1 reaches the same port mask as address 0.
    EXPECT_EQ(iocshCmd("asynSetTraceMask(\"SHP\", -1, \"ERROR+DRIVER|ASYN_TRACE_WARNING\")"), 0);
    EXPECT_EQ(port.getTraceMask(), ASYN_TRACE_ERROR | ASYN_TRACEIO_DRIVER | ASYN_TRACE_WARNING);
    EXPECT_EQ(iocshCmd("asynSetTraceIOMask SHP 0 HEX"), 0);
    EXPECT_EQ(port.getTraceIOMask(), ASYN_TRACEIO_HEX);
    // Commands that succeed print nothing.
    EXPECT_TRUE(out.pieces().empty()) << out.text();

    // An unknown port or mask is one line, and nothing changes.
    EXPECT_EQ(iocshCmd("asynSetTraceMask NOPORT 0 1"), 0);
    std::vector<std::string> pieces = out.pieces();
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_NE(pieces[0].find("NOPORT"), std::string::npos);
    EXPECT_EQ(pieces[0].back(), '\n');
    // Empties the capture so that the next count covers one command only.
    out.clear();
    EXPECT_EQ(iocshCmd("asynSetTraceMask SHP 0 BOGUS"), 0);
    ASSERT_EQ(out.pieces().size(), 1u);
    EXPECT_NE(out.text().find("BOGUS"), std::string::npos);
    EXPECT_EQ(port.getTraceMask(), ASYN_TRACE_ERROR | ASYN_TRACEIO_DRIVER | ASYN_TRACE_WARNING);
    out.clear();
    EXPECT_EQ(iocshCmd("asynSetTraceIOMask NOPORT 0 1"), 0);
    EXPECT_NE(out.text().find("NOPORT"), std::string::npos);

    // The next command still runs.
    EXPECT_EQ(iocshCmd("asynSetTraceMask SHP 0 0"), 0);
    // An explicit 0 is a valid mask that turns everything off, unlike an absent mask, which is
    // refused.
    EXPECT_EQ(port.getTraceMask(), 0);

    // No port name: the mask of users without a port.
    EXPECT_EQ(iocshCmd("asynSetTraceMask \"\" 0 0x21"), 0);
    EXPECT_EQ(pasynTrace->getTraceMask(nullptr), ASYN_TRACE_ERROR | ASYN_TRACE_WARNING);
    EXPECT_EQ(port.getTraceMask(), 0);
}

// Without a port argument (not even ""), each command names what is missing in one line and
// leaves every mask as it was; a port without a mask says the mask is invalid.
TEST_F(AsynShell, SetTraceMaskWithoutArgumentsNamesTheMissingPort)
{
    asynPortDriver port("SHQ", 1, 0, 0, 0, 1, 0, 0);
    // Gives all three masks known values before the loop, so that a refused command which still
    // wrote to one of them would be noticed.
    ASSERT_EQ(iocshCmd("asynSetTraceMask SHQ 0 0x11"), 0);
    ASSERT_EQ(iocshCmd("asynSetTraceIOMask SHQ 0 HEX"), 0);
    ASSERT_EQ(iocshCmd("asynSetTraceMask \"\" 0 0x21"), 0);
    // The first two lines stop at the absent port. The last two do have one, SHQ or an explicit
    // "", and therefore get as far as the mask, which is quoted as empty.
    struct {
        const char *line;
        const char *message;
    } cases[] = {
        {"asynSetTraceMask",
         "asynSetTraceMask: missing port name (\"\" for users without a port)\n"},
        {"asynSetTraceIOMask",
         "asynSetTraceIOMask: missing port name (\"\" for users without a port)\n"},
        {"asynSetTraceMask SHQ", "asynSetTraceMask: invalid mask \"\"\n"},
        {"asynSetTraceMask \"\" 0", "asynSetTraceMask: invalid mask \"\"\n"},
    };
    for (const auto &c : cases) {
        // A new capture for each case keeps the count of one piece from including earlier
        // messages.
        StdoutCapture out;
        EXPECT_EQ(iocshCmd(c.line), 0) << c.line;
        ASSERT_EQ(out.pieces().size(), 1u) << c.line << ": " << out.text();
        EXPECT_EQ(out.text(), c.message) << c.line;
        EXPECT_EQ(port.getTraceMask(), ASYN_TRACE_ERROR | ASYN_TRACE_FLOW) << c.line;
        EXPECT_EQ(port.getTraceIOMask(), ASYN_TRACEIO_HEX) << c.line;
        EXPECT_EQ(pasynTrace->getTraceMask(nullptr), ASYN_TRACE_ERROR | ASYN_TRACE_WARNING)
            << c.line;
    }
}

TEST_F(AsynShell, ReportOnePortOrAll)
{
    asynPortDriver a("REPA", 1, 0, 0, 0, 1, 0, 0);
    asynPortDriver b("REPB", 1, 0, 0, 0, 1, 0, 0);
    int index = -1;
    // Only REPA gets a parameter, so finding A_PARAM shows that the detail level reached the
    // port's report.
    a.createParam("A_PARAM", asynParamInt32, &index);
    StdoutCapture out;

    EXPECT_EQ(iocshCmd("asynReport 1 REPA"), 0);
    std::string one = out.text();
    EXPECT_NE(one.find("REPA"), std::string::npos);
    EXPECT_NE(one.find("A_PARAM"), std::string::npos);
    EXPECT_EQ(one.find("REPB"), std::string::npos);

    out.clear();
    // With no port name after the level, the command reports on all ports.
    EXPECT_EQ(iocshCmd("asynReport 0"), 0);
    std::string all = out.text();
    EXPECT_NE(all.find("REPA"), std::string::npos);
    EXPECT_NE(all.find("REPB"), std::string::npos);
    EXPECT_EQ(all.find("A_PARAM"), std::string::npos) << "level 0 lists no parameters";

    out.clear();
    EXPECT_EQ(iocshCmd("asynReport 1 NOPORT"), 0);
    std::vector<std::string> pieces = out.pieces();
    // An unknown name gives one message and no report of other ports.
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_NE(pieces[0].find("NOPORT"), std::string::npos);
}

} // namespace
