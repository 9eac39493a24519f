// The trace facility: masks per port and global, line format, lazy formatting.
#include <gtest/gtest.h>

#include <ctype.h>

#include <string>

#include "asynPortDriver.h"
#include "asynTestSupport.h"

namespace {

// "YYYY/MM/DD HH:MM:SS.mmm " at the start of the line.
bool startsWithStamp(const std::string &line)
{
    // A '0' stands for any digit and every other character must match exactly. sizeof counts the
    // terminating null, so the stamp itself is 24 characters.
    const char pattern[] = "0000/00/00 00:00:00.000 ";
    if (line.size() < sizeof(pattern) - 1) return false;
    for (size_t i = 0; i + 1 < sizeof(pattern); ++i) {
        // The cast is needed because isdigit is undefined for negative char values.
        bool ok = pattern[i] == '0' ? isdigit(static_cast<unsigned char>(line[i])) != 0
                                    : line[i] == pattern[i];
        if (!ok) return false;
    }
    return true;
}

// Shared by the test and countFormatting; the test sets it to 0 before counting.
int formatted = 0;
// Used as a print argument: the counter shows whether the argument was evaluated, and the 7 can be
// found in the output.
int countFormatting()
{
    ++formatted;
    return 7;
}

TEST(Trace, EnabledMessageIsOneStampedLineInOneWrite)
{
    asynPortDriver port("TP", 1, 0, 0, 0, 1, 0, 0);
    // A new port starts with errors enabled and nothing else.
    EXPECT_EQ(port.getTraceMask(), ASYN_TRACE_ERROR);
    EXPECT_EQ(pasynTrace->getTraceMask(port.pasynUserSelf), ASYN_TRACE_ERROR);

    StdoutCapture out;
    asynPrint(port.pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: failed %d\n", "drv", "op", 3);
    std::vector<std::string> pieces = out.pieces();
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_TRUE(startsWithStamp(pieces[0])) << pieces[0];
    const std::string tail = " drv:op: failed 3\n";
    ASSERT_GT(pieces[0].size(), tail.size());
    EXPECT_EQ(pieces[0].substr(pieces[0].size() - tail.size()), tail);
    // The tail starts with the space that ends the stamp, so 23 stamp characters are left: 23 + 18
    // = 41. The exact size rules out any text between stamp and message.
    EXPECT_EQ(pieces[0].size(), 23 + tail.size());

    // print without source and a message longer than any small buffer are whole lines too.
    out.clear();
    pasynTrace->print(port.pasynUserSelf, ASYN_TRACE_ERROR, "plain\n");
    std::string big(3000, 'x');
    asynPrint(port.pasynUserSelf, ASYN_TRACE_ERROR, "%s\n", big.c_str());
    pieces = out.pieces();
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_TRUE(startsWithStamp(pieces[0]));
    EXPECT_NE(pieces[0].find(" plain\n"), std::string::npos);
    // 24 for the stamp with its space, 3000 for the text and 1 for the newline make 3025, so
    // nothing was cut off.
    EXPECT_EQ(pieces[1].size(), 24 + big.size() + 1);
    EXPECT_NE(pieces[1].find(big + "\n"), std::string::npos);
}

TEST(Trace, DisabledMaskPrintsNothingAndFormatsNothing)
{
    asynPortDriver port("TP", 1, 0, 0, 0, 1, 0, 0);
    StdoutCapture out;
    formatted = 0;
    // A plain function call would evaluate countFormatting first; asynPrint has to test the mask
    // before it touches its arguments. Drivers can then trace costly values at no cost while the
    // mask is off.
    asynPrint(port.pasynUserSelf, ASYN_TRACE_FLOW, "flow %d\n", countFormatting());
    asynPrint(port.pasynUserSelf, ASYN_TRACEIO_DRIVER, "io %d\n", countFormatting());
    EXPECT_EQ(formatted, 0) << "arguments were evaluated although the mask is off";
    EXPECT_TRUE(out.pieces().empty());
    // Called directly, printSource does not have the check in asynPrint before it, so it must test
    // the mask itself; it returns 0 when it prints nothing.
    EXPECT_EQ(pasynTrace->printSource(port.pasynUserSelf, ASYN_TRACE_FLOW, __FILE__, __LINE__,
                                      "direct\n"),
              0);
    EXPECT_TRUE(out.pieces().empty());

    port.setTraceMask(ASYN_TRACE_ERROR | ASYN_TRACE_FLOW);
    asynPrint(port.pasynUserSelf, ASYN_TRACE_FLOW, "flow %d\n", countFormatting());
    // Exactly 1 also shows that an enabled message evaluates its arguments once and not twice.
    EXPECT_EQ(formatted, 1);
    ASSERT_EQ(out.pieces().size(), 1u);
    EXPECT_NE(out.text().find(" flow 7\n"), std::string::npos);
}

TEST(Trace, MasksArePerPortWithAGlobalOneForUnconnectedUsers)
{
    asynPortDriver a("TA", 1, 0, 0, 0, 1, 0, 0);
    asynPortDriver b("TB", 1, 0, 0, 0, 1, 0, 0);
    asynUser *userOfA = a.createAsynUser(0);
    // Zero-initialised, so it has no port and falls under the global mask, as a null user does.
    asynUser unconnected{};

    // The mask belongs to the port and not to the user: set through userOfA, it is seen through
    // pasynUserSelf too. It replaces the old mask, so errors are now off for this port.
    EXPECT_EQ(pasynTrace->setTraceMask(userOfA, ASYN_TRACE_FLOW), asynSuccess);
    EXPECT_EQ(a.getTraceMask(), ASYN_TRACE_FLOW);
    EXPECT_EQ(pasynTrace->getTraceMask(a.pasynUserSelf), ASYN_TRACE_FLOW);
    EXPECT_EQ(b.getTraceMask(), ASYN_TRACE_ERROR);
    EXPECT_EQ(pasynTrace->getTraceMask(&unconnected), ASYN_TRACE_ERROR);
    EXPECT_EQ(pasynTrace->getTraceMask(nullptr), ASYN_TRACE_ERROR);

    StdoutCapture out;
    // Each of these three is off in the mask that applies to it: b and the global mask have only
    // errors enabled, a only flow.
    asynPrint(b.pasynUserSelf, ASYN_TRACE_FLOW, "b flow\n");
    asynPrint(a.pasynUserSelf, ASYN_TRACE_ERROR, "a error\n");
    asynPrint(&unconnected, ASYN_TRACE_FLOW, "global flow\n");
    EXPECT_TRUE(out.pieces().empty()) << out.text();
    asynPrint(a.pasynUserSelf, ASYN_TRACE_FLOW, "a flow\n");
    asynPrint(&unconnected, ASYN_TRACE_ERROR, "global error\n");
    asynPrint(nullptr, ASYN_TRACE_ERROR, "null user error\n");
    std::string text = out.text();
    EXPECT_NE(text.find(" a flow\n"), std::string::npos);
    EXPECT_NE(text.find(" global error\n"), std::string::npos);
    EXPECT_NE(text.find(" null user error\n"), std::string::npos);
    // Counting the pieces as well shows that each of the three messages was written once and on
    // its own.
    EXPECT_EQ(out.pieces().size(), 3u);

    // Changing the global mask leaves the ports' masks alone.
    pasynTrace->setTraceMask(nullptr, ASYN_TRACE_WARNING);
    EXPECT_EQ(pasynTrace->getTraceMask(&unconnected), ASYN_TRACE_WARNING);
    EXPECT_EQ(a.getTraceMask(), ASYN_TRACE_FLOW);
    EXPECT_EQ(b.getTraceMask(), ASYN_TRACE_ERROR);

    // IO masks work the same way and start with no data.
    EXPECT_EQ(a.getTraceIOMask(), ASYN_TRACEIO_NODATA);
    // As with the trace mask, setting it through one user changes the port's mask for its other
    // users, but neither b nor the global mask.
    pasynTrace->setTraceIOMask(userOfA, ASYN_TRACEIO_HEX);
    EXPECT_EQ(pasynTrace->getTraceIOMask(a.pasynUserSelf), ASYN_TRACEIO_HEX);
    EXPECT_EQ(b.getTraceIOMask(), ASYN_TRACEIO_NODATA);
    EXPECT_EQ(pasynTrace->getTraceIOMask(nullptr), ASYN_TRACEIO_NODATA);
    // The user still refers to port a, so it is freed while a exists.
    asynPortDriver::freeAsynUser(userOfA);
}

} // namespace
