// Ports: the registry, users, the port lock, the time stamp and the report.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "asynPortDriver.h"
#include "asynTestSupport.h"
#include "epicsThread.h"

namespace {

// Checks asynPortDriver from the outside: a port enters the name registry when constructed and
// leaves it when destroyed, the users it creates point back to it, and its lock, time stamp and
// report belong to that one port. The ports live in locals or unique_ptr, so a name is free again
// when its test ends and several tests can use "P". Reports written to a FILE are collected in
// memory by reportOf and split into words by reportLineFor; text for the console is gathered by
// StdoutCapture.
struct RefusedName {
    const char *label;
    const char *name;
};

// googletest finds this overload through the argument's namespace and prints the label in failure
// messages; without it the struct would be shown as raw bytes.
void PrintTo(const RefusedName &c, std::ostream *os) { *os << c.label; }

class RefusedPortName : public ::testing::TestWithParam<RefusedName> {};

TEST_P(RefusedPortName, IsNotRegisteredAndSaysSoOnce)
{
    const RefusedName &c = GetParam();
    // Holds the name "CAM", so the "existing" case collides with a live port, while the empty and
    // null cases are refused for the name itself.
    asynPortDriver first("CAM", 1, 0, 0, 0, 1, 0, 0);
    ASSERT_TRUE(first.isRegistered());

    // Capturing starts after the first port is built, so the pieces hold only what the second
    // constructor prints.
    StdoutCapture out;
    std::unique_ptr<asynPortDriver> second(new asynPortDriver(c.name, 1, 0, 0, 0, 1, 0, 0));
    std::vector<std::string> pieces = out.pieces();
    EXPECT_FALSE(second->isRegistered());
    // Must be fatal, because the checks below read pieces[0].
    ASSERT_EQ(pieces.size(), 1u) << out.text();
    EXPECT_EQ(std::count(pieces[0].begin(), pieces[0].end(), '\n'), 1) << pieces[0];
    // Searching for a null pointer is undefined and an empty string is found in any text, so only
    // the "existing" case can check that the message gives the name.
    if (c.name && *c.name) {
        EXPECT_NE(pieces[0].find(c.name), std::string::npos) << pieces[0];
    }
    EXPECT_EQ(findAsynPortDriver("CAM"), &first);

    // Destroying the refused port leaves the registered one in place.
    second.reset();
    EXPECT_EQ(findAsynPortDriver("CAM"), &first);
}

INSTANTIATE_TEST_SUITE_P(Names, RefusedPortName,
                         ::testing::Values(RefusedName{"existing", "CAM"},
                                           RefusedName{"empty", ""},
                                           RefusedName{"null", nullptr}),
                         [](const ::testing::TestParamInfo<RefusedName> &info) {
                             // The label becomes the end of the test's name, so each one must be
                             // unique and made of letters, digits or underscores.
                             return std::string(info.param.label);
                         });

TEST(PortRegistry, FindsPortsByNameUntilDestroyed)
{
    EXPECT_EQ(findAsynPortDriver("A"), nullptr);
    EXPECT_EQ(findAsynPortDriver(nullptr), nullptr);
    // On the heap so that it can be destroyed in mid-test while b stays registered.
    std::unique_ptr<asynPortDriver> a(new asynPortDriver("A", 1, 0, 0, 0, 1, 0, 0));
    asynPortDriver b("B", 1, 0, 0, 0, 1, 0, 0);
    EXPECT_EQ(findAsynPortDriver("A"), a.get());
    EXPECT_EQ(findAsynPortDriver("B"), &b);
    // Lookup is case sensitive.
    EXPECT_EQ(findAsynPortDriver("a"), nullptr);
    EXPECT_STREQ(a->portName, "A");
    a.reset();
    EXPECT_EQ(findAsynPortDriver("A"), nullptr);
    EXPECT_EQ(findAsynPortDriver("B"), &b);

    // The name is free again.
    asynPortDriver again("A", 1, 0, 0, 0, 1, 0, 0);
    EXPECT_TRUE(again.isRegistered());
    EXPECT_EQ(findAsynPortDriver("A"), &again);
}

TEST(PortUsers, CreatedUsersAreConnectedAndHaveTheirOwnErrorBuffer)
{
    // With 2 addresses, 0 and 1 are valid: the user at address 1 is accepted below, and 2 is the
    // first to be refused.
    asynPortDriver port("P", 2, 0, 0, ASYN_CANBLOCK, 1, 50, 12345);
    EXPECT_EQ(port.getAsynFlags(), ASYN_CANBLOCK);
    EXPECT_EQ(port.getPriority(), 50);
    EXPECT_EQ(port.getStackSize(), 12345);
    ASSERT_NE(port.pasynUserSelf, nullptr);
    EXPECT_EQ(port.pasynUserSelf->port, &port);

    asynUser *u = port.createAsynUser(1);
    EXPECT_EQ(u->port, &port);
    EXPECT_EQ(u->addr, 1);
    // The message pointer leads into the user's own buffer, so an error reported to one user does
    // not overwrite that of another.
    EXPECT_EQ(u->errorMessage, u->errorMessageBuffer);
    EXPECT_EQ(u->errorMessageSize, static_cast<int>(sizeof(u->errorMessageBuffer)));
    int addr = -1;
    EXPECT_EQ(port.getAddress(u, &addr), asynSuccess);
    EXPECT_EQ(addr, 1);
    u->addr = 2;
    EXPECT_EQ(port.getAddress(u, &addr), asynError);
    EXPECT_NE(u->errorMessage[0], '\0');
    asynPortDriver::freeAsynUser(u);
}

TEST(PortLock, IsRecursiveAndExcludesOtherThreads)
{
    asynPortDriver port("P", 1, 0, 0, 0, 1, 0, 0);
    // Atomic because the other thread writes it while this one reads it.
    std::atomic<bool> otherHasLock{false};
    port.lock();
    port.lock();
    std::thread other([&] {
        port.lock();
        otherHasLock = true;
        port.unlock();
    });
    // Whatever the scheduling, the other thread cannot get the lock while this one holds it.
    epicsThreadSleep(0.05);
    EXPECT_FALSE(otherHasLock.load());
    port.unlock();
    // Gives the other thread time to take the lock if the first unlock had released it; checking
    // at once could pass by luck. The lock count goes from 2 to 1 here and to 0 at the next
    // unlock.
    epicsThreadSleep(0.05);
    EXPECT_FALSE(otherHasLock.load()) << "one unlock of two must keep the lock";
    port.unlock();
    // Joining makes the last check independent of timing, and must come before port, which the
    // thread uses by reference, is destroyed.
    other.join();
    EXPECT_TRUE(otherHasLock.load());
}

// Counts its calls through userPvt and derives the seconds from the count, so call n yields 1000 +
// n and a test can tell which call produced a stamp.
void fixedSource(void *userPvt, epicsTimeStamp *ts)
{
    int *calls = static_cast<int *>(userPvt);
    ++*calls;
    ts->secPastEpoch = 1000u + static_cast<epicsUInt32>(*calls);
    ts->nsec = 5;
}

TEST(PortTimeStamp, CurrentTimeOrRegisteredSource)
{
    asynPortDriver port("P", 1, 0, 0, 0, 1, 0, 0);
    epicsTimeStamp before, after, ts{0, 0}, stored{0, 0};
    // The two readings bracket the stamp, so the test needs no tolerance; it relies on the clock
    // not being set back in between.
    epicsTimeGetCurrent(&before);
    ASSERT_EQ(port.updateTimeStamp(&ts), asynSuccess);
    epicsTimeGetCurrent(&after);
    EXPECT_GE(epicsTimeDiffInSeconds(&ts, &before), 0.0);
    EXPECT_GE(epicsTimeDiffInSeconds(&after, &ts), 0.0);
    // The getter returns the stamp stored by the last update, not a new reading of the clock.
    ASSERT_EQ(port.getTimeStamp(&stored), asynSuccess);
    EXPECT_EQ(stored.secPastEpoch, ts.secPastEpoch);
    EXPECT_EQ(stored.nsec, ts.nsec);

    int calls = 0;
    port.registerTimeStampSource(&calls, fixedSource);
    ASSERT_EQ(port.updateTimeStamp(&ts), asynSuccess);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ts.secPastEpoch, 1001u);
    EXPECT_EQ(ts.nsec, 5u);
    // Without an argument the stamp is only stored; this second call of the source makes it 1002.
    port.updateTimeStamp();
    port.getTimeStamp(&stored);
    EXPECT_EQ(stored.secPastEpoch, 1002u);
}

std::string reportOf(asynPortDriver &port, int details)
{
    char *text = nullptr;
    size_t size = 0;
    FILE *fp = open_memstream(&text, &size);
    port.report(fp, details);
    // text and size are settled only once the stream is closed, and the buffer then belongs to the
    // caller, who must free it.
    fclose(fp);
    std::string s(text, size);
    free(text);
    return s;
}

// The words of the report line whose second word is name.
std::vector<std::string> reportLineFor(const std::string &report, const std::string &name)
{
    std::istringstream lines(report);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::vector<std::string> w;
        std::string word;
        while (words >> word) w.push_back(word);
        // Comparing words instead of characters keeps indentation and column widths out of the
        // test.
        if (w.size() >= 2 && w[1] == name) return w;
    }
    // An empty result equals no expected line, so a missing parameter fails the comparison and the
    // full report is printed.
    return {};
}

TEST(PortReport, NameAndWithDetailsEveryParameter)
{
    asynPortDriver port("REP", 1, 0, 0, 0, 1, 0, 0);
    int i = -1, d = -1, s = -1, u = -1;
    port.createParam("INT_PARAM", asynParamInt32, &i);
    port.createParam("DBL_PARAM", asynParamFloat64, &d);
    port.createParam("STR_PARAM", asynParamOctet, &s);
    // Gets no value below, to show that the report says "undefined" instead of a number.
    port.createParam("NEVER_SET", asynParamInt32, &u);
    port.setIntegerParam(i, 17);
    port.setDoubleParam(d, 2.5);
    port.setStringParam(s, "hi");

    std::string brief = reportOf(port, 0);
    EXPECT_NE(brief.find("REP"), std::string::npos);
    EXPECT_EQ(brief.find("INT_PARAM"), std::string::npos);

    std::string full = reportOf(port, 1);
    const std::vector<std::string> expected[] = {
        {"0", "INT_PARAM", "asynInt32", "17"},
        {"1", "DBL_PARAM", "asynFloat64", "2.5"},
        {"2", "STR_PARAM", "asynOctet", "\"hi\""},
        {"3", "NEVER_SET", "asynInt32", "undefined"},
    };
    for (const std::vector<std::string> &e : expected)
        EXPECT_EQ(reportLineFor(full, e[1]), e) << full;

    // On the console the report goes through the console output, so logs and hooks get it.
    StdoutCapture out;
    port.report(stdout, 0);
    EXPECT_NE(out.text().find("REP"), std::string::npos);
}

TEST(PortReport, DetectorReportAddsItsArrayPool)
{
    TestDetector d("DETREP", 4, 0);
    NDArray *a = d.pNDArrayPool->alloc(0, nullptr, NDUInt8, 100, nullptr);
    ASSERT_NE(a, nullptr);
    // The detector is passed as a plain asynPortDriver, so its pool appears only if report is
    // dispatched to the derived class.
    std::string full = reportOf(d, 1);
    EXPECT_NE(full.find("DETREP"), std::string::npos);
    EXPECT_NE(full.find("ACQUIRE"), std::string::npos);
    EXPECT_NE(full.find("NDArrayPool"), std::string::npos);
    // The array goes back before the detector and its pool are destroyed.
    a->release();
}

} // namespace
