// Start and end of an IOC: registrars called once, init hooks at every state, exit handlers once
// and newest first.
#include "epicsExit.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "initHooks.h"
#include "iocsh.h"

#include "ConsoleCapture.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

static int loadedCalls = 0;
static void lifecycleTestRegister(void) { loadedCalls++; }
// Recorded while this executable's static objects are constructed, as a driver library's is.
epicsExportRegistrar(lifecycleTestRegister);

namespace {

std::vector<std::string> exitLog;

void logExit(void *arg)
{
    exitLog.push_back(static_cast<const char *>(arg));
}

void registerDuringExit(void *arg)
{
    exitLog.push_back(static_cast<const char *>(arg));
    epicsAtExit3(logExit, const_cast<char *>("late"), "late");
}

TEST(EpicsExit, HandlersRunOnceNewestFirst)
{
    epicsAtExit3(logExit, const_cast<char *>("first"), "first");
    epicsAtExit3(logExit, const_cast<char *>("second"), "second");
    epicsAtExit(registerDuringExit, const_cast<char *>("third"));
    epicsExitCallAtExits();
    EXPECT_EQ(exitLog, (std::vector<std::string>{"third", "late", "second", "first"}));

    epicsExitCallAtExits();
    EXPECT_EQ(exitLog.size(), 4u) << "a second call runs nothing again";

    epicsAtExit3(logExit, const_cast<char *>("after"), "after");
    epicsExitCallAtExits();
    EXPECT_EQ(exitLog.back(), "after");
    EXPECT_EQ(exitLog.size(), 5u);
}

void sayOnStderr(void *arg)
{
    fprintf(stderr, "exit handler %s\n", static_cast<const char *>(arg));
}

TEST(EpicsExit, ExitRunsHandlersAndEndsWithStatus)
{
    EXPECT_EXIT(
        {
            epicsAtExit3(sayOnStderr, const_cast<char *>("A"), "A");
            epicsAtExit3(sayOnStderr, const_cast<char *>("B"), "B");
            epicsExit(3);
        },
        ::testing::ExitedWithCode(3), "exit handler B\nexit handler A\n");
}

// _exit skips LeakSanitizer's check at the end of a process, so epicsExit runs it itself: a
// leak in an IOC ends its process with the report, as at the end of any other program.
#ifdef __SANITIZE_ADDRESS__
char *volatile leaked = nullptr;
#endif

TEST(EpicsExit, ReportsALeakInAddressSanitizerBuilds)
{
#ifdef __SANITIZE_ADDRESS__
    EXPECT_EXIT(
        {
            leaked = new char[48];
            leaked = nullptr;
            epicsExit(0);
        },
        [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; },
        "LeakSanitizer: detected memory leaks");
#else
    GTEST_SKIP() << "LeakSanitizer comes with AddressSanitizer builds";
#endif
}

std::vector<std::pair<char, int>> hookLog;
void hookA(initHookState state) { hookLog.emplace_back('A', state); }
void hookB(initHookState state) { hookLog.emplace_back('B', state); }


// Each state reaches every registration, in registration order; a function registered twice (two
// driver objects) is called twice; iocInit runs once.
TEST(InitHooks, IocInitAnnouncesEveryStateInOrder)
{
    initHookRegister(hookA);
    initHookRegister(hookB);
    initHookRegister(hookA);

    std::string said;
    {
        gemlo_test::ConsoleCapture out;
        EXPECT_EQ(iocshCmd("iocInit"), 0);
        said = out.text();
    }

    std::vector<std::pair<char, int>> expected;
    for (int s = initHookAtIocBuild; s <= initHookAfterIocRunning; s++)
        for (char who : {'A', 'B', 'A'})
            expected.emplace_back(who, s);
    EXPECT_EQ(hookLog, expected);
    EXPECT_EQ(hookLog.back().second, initHookAfterIocRunning);
    EXPECT_NE(said.find("iocRun: All initialization complete\n"), std::string::npos) << said;

    {
        gemlo_test::ConsoleCapture out;
        iocshCmd("iocInit");
        said = out.text();
    }
    EXPECT_EQ(hookLog.size(), expected.size()) << "a second iocInit announces nothing";
    EXPECT_EQ(said, "iocInit: IOC can only be initialized once\n");

    EXPECT_STREQ(initHookName(initHookAfterIocRunning), "initHookAfterIocRunning");
    EXPECT_STREQ(initHookName(initHookAtIocBuild), "initHookAtIocBuild");
    EXPECT_STREQ(initHookName(initHookAfterIocRunning + 1), "Not an initHookState");
}

int lateCalls = 0;
void lateRegistrar(void) { lateCalls++; }

TEST(Registrar, EachCalledOnceInLoadOrder)
{
    EXPECT_EQ(registrarFind("lifecycleTestRegister"), EPICS_EXPORT_PFUNC(lifecycleTestRegister));
    EXPECT_EQ(registrarFind("noSuchRegistrar"), nullptr);
    EXPECT_EQ(loadedCalls, 0) << "recording does not call";

    registrarCallAll();
    registrarCallAll();
    EXPECT_EQ(loadedCalls, 1);

    registrarAdd("lateRegistrar", lateRegistrar);
    registrarAdd("lateRegistrar", lateRegistrar);   // recorded twice by mistake: still once
    registrarCallAll();
    EXPECT_EQ(lateCalls, 1);
    EXPECT_EQ(loadedCalls, 1);
    EXPECT_EQ(registrarFind("lateRegistrar"), &lateRegistrar);
}

} // namespace
