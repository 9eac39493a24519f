// Asyn device support against a port of the test's own: links resolved through drvUserCreate
// under the port lock at iocInit, writes and reads through the port by processing, I/O Intr
// callbacks, refused writes, links that do not resolve, and the shell around them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asynPortDriver.h"
#include "dbAccess.h"
#include "epicsExport.h"
#include "dbChannel.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "SettingsPort.h"

namespace {

// Collects what the code under test prints, from construction until destruction, by way of the
// process-wide stdout hook. The destructor removes the hook instead of restoring an earlier one,
// so keep one Capture alive at a time. Text may arrive from callback threads while a test reads
// it, so text_ is only touched with mutex_ held.
class Capture {
public:
    Capture() { epicsStdoutSetHook(&Capture::hook, this); }
    ~Capture() { epicsStdoutSetHook(nullptr, nullptr); }
    // Returns a copy made under the lock, so the caller can search it while more output is still
    // being appended.
    std::string text()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return text_;
    }
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    // Called just before the step under test, so that later searches and exact comparisons see
    // only what that step printed.
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        text_.clear();
    }

private:
    // Static because the hook is a plain function pointer; the object comes back through arg, the
    // this pointer given in the constructor.
    static void hook(void *arg, const char *text)
    {
        Capture *self = static_cast<Capture *>(arg);
        std::lock_guard<std::mutex> guard(self->mutex_);
        self->text_ += text;
    }
    std::mutex mutex_;
    std::string text_;
};

// The settings port, knowing whether the calling thread holds its lock, refusing some names and
// creating "DYN_" parameters on demand as a driver with dynamic parameters does.
class TestPort : public gemlo_test::SettingsPort {
public:
    explicit TestPort(const char *name)
        : SettingsPort(name, asynInt32Mask | asynFloat64Mask | asynOctetMask | asynDrvUserMask,
                       asynInt32Mask | asynFloat64Mask | asynOctetMask, 0.5, "Basler")
    {
    }

    // The base lock is taken first, so owner_ and depth_ are written only by the thread that holds
    // the port. The lock is recursive: depth_ counts the nesting, and a second lock by the same
    // thread stores the same owner again.
    asynStatus lock() override
    {
        asynStatus s = asynPortDriver::lock();
        owner_ = std::this_thread::get_id();
        depth_++;
        return s;
    }
    // The bookkeeping comes before the release. Clearing owner_ afterwards could wipe the id that
    // the next thread had just stored. After two locks the first unlock takes depth_ from 2 to 1
    // and keeps the owner; the second reaches 0 and clears it.
    asynStatus unlock() override
    {
        if (--depth_ == 0)
            owner_ = std::thread::id();
        return asynPortDriver::unlock();
    }
    // May be asked by a thread that does not hold the lock, which is why both fields are atomic.
    // Such a thread sees either depth 0 or an id that is not its own.
    bool heldHere() const { return depth_ > 0 && owner_.load() == std::this_thread::get_id(); }

    // Runs once for each link being resolved. It records a call made without the port lock, then
    // creates or refuses the parameter, and leaves the ordinary lookup to the base class.
    asynStatus drvUserCreate(asynUser *pasynUser, const char *drvInfo, const char **pptypeName,
                             size_t *psize) override
    {
        drvUserCreateCalls++;
        if (!heldHere())
            unlockedCalls++;
        std::string info(drvInfo);
        int index;
        // The rfind from position 0 is a prefix test. The parameter is created only if findParam
        // does not know it yet, so a second link to DYN_A falls through to the lookup and shares
        // the first one's index and value.
        if (info.rfind("DYN_", 0) == 0 && findParam(drvInfo, &index) != asynSuccess) {
            createParam(drvInfo, asynParamInt32, &index);
            setIntegerParam(index, 100);
        }
        // The text goes into the asynUser's own buffer, bounded by its size, because that is where
        // the caller looks for the reason. The link test expects this wording in the iocInit
        // output.
        if (info == "REFUSED") {
            snprintf(pasynUser->errorMessage, static_cast<size_t>(pasynUser->errorMessageSize),
                     "this port refuses REFUSED");
            return asynError;
        }
        return asynPortDriver::drvUserCreate(pasynUser, drvInfo, pptypeName, psize);
    }

    // The three write overrides count the call before passing it on, so a write that the port then
    // refuses is counted too.
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override
    {
        noteWrite();
        return SettingsPort::writeInt32(pasynUser, value);
    }
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override
    {
        noteWrite();
        return asynPortDriver::writeFloat64(pasynUser, value);
    }
    asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                          size_t *nActual) override
    {
        noteWrite();
        return asynPortDriver::writeOctet(pasynUser, value, maxChars, nActual);
    }

    // Bumped on whichever thread calls into the port and read from the test thread, hence atomic.
    // unlockedCalls covers both link resolution and writes, so one check for zero speaks for both.
    std::atomic<int> drvUserCreateCalls{0}, unlockedCalls{0}, writes{0};

private:
    void noteWrite()
    {
        writes++;
        if (!heldHere())
            unlockedCalls++;
    }
    std::atomic<std::thread::id> owner_{};
    std::atomic<int> depth_{0};
};

// Ports live until the process ends, as in the IOC: records keep their clients.
TestPort *makePort(const char *name)
{
    // The list is itself allocated and never deleted, so no destructor runs for it at exit while
    // records or callback threads may still use the ports.
    static std::vector<TestPort *> *ports = new std::vector<TestPort *>;
    ports->push_back(new TestPort(name));
    return ports->back();
}

// Writes a database file and returns its path. The process id keeps test processes that run side
// by side from overwriting each other's files; within one process, the same name replaces the
// earlier file.
std::string writeDb(const std::string &name, const std::string &text)
{
    std::string path = testing::TempDir() + "db-" + std::to_string(getpid()) + "-" + name;
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before anyone loads it.
    std::ofstream(path) << text;
    return path;
}

std::string valueOf(const char *record)
{
    char buf[256];
    return dbGetValueString(record, buf, sizeof buf) == 0 ? buf : "<none>";
}

int intParamValue(TestPort *port, int index)
{
    // A start value that no test expects: if the parameter library stores nothing, the comparison
    // fails visibly.
    epicsInt32 v = -12345;
    port->lock();
    port->getIntegerParam(index, &v);
    port->unlock();
    return v;
}

// Loaded with P=T: and PORT=P1. ADDR and TIMEOUT are not passed, so the first link falls back to
// its defaults and becomes "@asyn(P1,0,1)INT". The text also exercises the parser: both macro
// bracket styles, values without quotes, blanks inside a link, an undefined macro inside a
// comment, and a # inside a quoted string. It has fifteen record blocks for fourteen names, since
// Int appears twice.
const char *standardDb = R"DB(# A comment with $(UNDEFINED) and a "quote
record(longout, "$(P)Int") {
    field(DTYP, "asynInt32")
    field(OUT,  "@asyn($(PORT),$(ADDR=0),$(TIMEOUT=1))INT")
    field(DESC, "has # inside")   # a comment after a field
}
record(longin, "${P}Int_RBV") { field(DTYP, asynInt32) field(INP, "@asyn($(PORT))INT") field(SCAN, "I/O Intr") }
record(longin, "$(P)IntPassive") { field(DTYP, "asynInt32") field(INP, "@asyn( $(PORT) , 0 , 0.5 ) INT") }
record(ao, "$(P)Dbl") {
    field(DTYP, "asynFloat64") field(OUT, "@asyn($(PORT),0,1)DBL")
    field(DRVH, "10") field(DRVL, "-10")
    info(autosaveFields, "VAL")
}
record(ai, "$(P)Dbl_RBV") { field(DTYP, "asynFloat64") field(INP, "@asyn($(PORT),0,1)DBL") field(SCAN, "I/O Intr") }
record(ai, "$(P)IntAsDouble") { field(DTYP, "asynInt32") field(INP, "@asyn($(PORT),0,1)INT") }
record(bo, "$(P)Flag") { field(DTYP, "asynInt32") field(OUT, "@asyn($(PORT))FLAG") field(ZNAM, "Off") field(ONAM, "On") }
record(mbbo, "$(P)Mode") {
    field(DTYP, "asynInt32") field(OUT, "@asyn($(PORT))MODE")
    field(ZRST, "Slow") field(ZRVL, "10")
    field(ONST, "Fast") field(ONVL, "20")
    field(TWST, "Off")  field(TWVL, "0")
}
record(mbbi, "$(P)Mode_RBV") {
    field(DTYP, "asynInt32") field(INP, "@asyn($(PORT))MODE") field(SCAN, "I/O Intr")
    field(ZRST, "Slow") field(ZRVL, "10")
    field(ONST, "Fast") field(ONVL, "0x14")
    field(TWST, "Off")  field(TWVL, "0")
}
record(stringout, "$(P)Str") { field(DTYP, "asynOctetWrite") field(OUT, "@asyn($(PORT))STR") }
record(stringin, "$(P)Str_RBV") { field(DTYP, "asynOctetRead") field(INP, "@asyn($(PORT))STR") field(SCAN, "I/O Intr") }
record(longout, "$(P)Limited") { field(DTYP, "asynInt32") field(OUT, "@asyn($(PORT))LIMITED") }
record(longin, "$(P)Unset_RBV") { field(DTYP, "asynInt32") field(INP, "@asyn($(PORT))UNSET") }
record(longin, "$(P)UnsetIntr_RBV") { field(DTYP, "asynInt32") field(INP, "@asyn($(PORT))UNSET") field(SCAN, "I/O Intr") }
# Defined again: adds to the record above.
record(longout, "$(P)Int") { field(DRVH, "1000") field(DRVL, "-1000") }
)DB";

// Must match the names in standardDb once $(P) is replaced by T:. A record added there needs an
// entry here and a new total in the dbRecordCount check.
const char *standardNames[] = {"T:Int", "T:Int_RBV", "T:IntPassive", "T:Dbl", "T:Dbl_RBV",
                               "T:IntAsDouble", "T:Flag", "T:Mode", "T:Mode_RBV", "T:Str",
                               "T:Str_RBV", "T:Limited", "T:Unset_RBV", "T:UnsetIntr_RBV"};

// Loads standardDb on port P1 and runs iocInit before each test. Loading is refused once iocInit
// has run and nothing here resets that, so each test has to run in a process of its own.
class StandardDb : public testing::Test {
protected:
    void SetUp() override
    {
        port = makePort("P1");
        // A fatal failure here or at iocInit keeps the test body from running, so the bodies can
        // rely on a loaded and initialised database.
        ASSERT_EQ(dbLoadRecords(writeDb("standard.db", standardDb).c_str(), "P=T:,PORT=P1"), 0)
            << out.text();
        ASSERT_EQ(iocshCmd("iocInit"), 0);
    }
    // Polls for a value arriving from a callback thread; generous for a loaded machine.
    std::string waitFor(const char *record, const std::string &value)
    {
        // At most 4000 waits of 5 ms, about 20 seconds. The last value read is returned even on
        // timeout, so the caller's comparison shows what the record held.
        for (int i = 0; i < 4000 && valueOf(record) != value; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return valueOf(record);
    }
    // Built with the fixture, before SetUp, so it also holds the output of loading and of iocInit.
    Capture out;
    TestPort *port = nullptr;
};

TEST_F(StandardDb, LinksResolveUnderThePortLockAndRecordsStartFromTheDriver)
{
    EXPECT_EQ(dbRecordCount(), 14) << "a record defined twice is one record";
    for (const char *name : standardNames)
        EXPECT_EQ(dbRecordUsable(name), 1) << name << "\n" << out.text();
    EXPECT_EQ(valueOf("T:Int"), "7") << "an output starts from the driver's value";
    EXPECT_EQ(valueOf("T:Int.DRVH"), "1000") << "the second definition added its fields";
    EXPECT_EQ(valueOf("T:Int_RBV"), "7") << "an I/O Intr input reads the port once at iocInit";
    // This record has no SCAN field and has not been processed by the test, yet it too holds the
    // port's value after iocInit.
    EXPECT_EQ(valueOf("T:IntPassive"), "7");
    EXPECT_EQ(valueOf("T:IntAsDouble"), "7");
    // The port's value is 20, which matches ONVL in both records: written as 20 in the mbbo and as
    // 0x14 in the mbbi.
    EXPECT_EQ(valueOf("T:Mode"), "Fast");
    EXPECT_EQ(valueOf("T:Mode_RBV"), "Fast") << "hexadecimal state value 0x14";
    EXPECT_EQ(valueOf("T:Str_RBV"), "Basler");
    EXPECT_EQ(port->unlockedCalls, 0) << "every link resolved under the port lock";
}

TEST_F(StandardDb, WritesGoThroughThePortAndIoIntrFollowsWhilePassiveWaitsForProcessing)
{
    out.clear();
    EXPECT_EQ(dbpf("T:Int", "55"), 0) << out.text();
    EXPECT_EQ(intParamValue(port, port->intParam), 55);
    EXPECT_EQ(waitFor("T:Int_RBV", "55"), "55") << "the callback reached the I/O Intr record";
    // Checked only after Int_RBV has shown 55. By then the callback has been delivered, so the old
    // 7 means this record does not follow callbacks, not that it is merely late.
    EXPECT_EQ(valueOf("T:IntPassive"), "7") << "a read does not read the port";
    EXPECT_EQ(dbpf("T:IntPassive.PROC", "1"), 0);
    EXPECT_EQ(valueOf("T:IntPassive"), "55") << "processing does";
    EXPECT_EQ(dbpf("T:Mode", "Slow"), 0);
    // Choosing a state by name writes its value, here ZRVL 10, and not the state's index 0.
    EXPECT_EQ(intParamValue(port, port->modeParam), 10);
    EXPECT_EQ(waitFor("T:Mode_RBV", "Slow"), "Slow");
    EXPECT_EQ(dbpf("T:Dbl", "50"), 0);
    // 50 lies above DRVH 10, so the record is clamped to 10.
    EXPECT_EQ(valueOf("T:Dbl"), "10") << "drive limits";
    EXPECT_EQ(dbpf("T:Str", "hello world"), 0);
    EXPECT_EQ(waitFor("T:Str_RBV", "hello world"), "hello world");
    EXPECT_EQ(port->unlockedCalls, 0) << "every write ran under the port lock";
}

TEST_F(StandardDb, ARefusedWriteRaisesTheWriteAlarmWithTheDriversMessage)
{
    out.clear();
    // 9 is above the port's limit of 5 and the put reports failure; the 4 written further down is
    // within it.
    EXPECT_EQ(dbpf("T:Limited", "9"), -1);
    EXPECT_NE(out.text().find("T:Limited: write of 9 refused: asynError"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("at most 5"), std::string::npos) << "the port's own message: " << out.text();
    EXPECT_EQ(valueOf("T:Limited.STAT"), "WRITE");
    EXPECT_EQ(valueOf("T:Limited.SEVR"), "INVALID");
    EXPECT_EQ(dbpf("T:Limited", "4"), 0);
    EXPECT_EQ(valueOf("T:Limited.SEVR"), "NO_ALARM") << "a good write clears it";
}

TEST_F(StandardDb, AParameterWithoutValueLeavesTheRecordUndefined)
{
    EXPECT_EQ(valueOf("T:Unset_RBV.UDF"), "1");
    // The put returns 0 although the read finds no value: the failure shows in the record's alarm
    // fields and not in the result of dbpf.
    EXPECT_EQ(dbpf("T:Unset_RBV.PROC", "1"), 0);
    EXPECT_EQ(valueOf("T:Unset_RBV.STAT"), "UDF");
    EXPECT_EQ(valueOf("T:Unset_RBV.SEVR"), "INVALID");
    EXPECT_NE(valueOf("T:Unset_RBV.AMSG").find("UNSET"), std::string::npos);
    // The parameter library is changed and its callbacks sent under one hold of the port lock, as
    // a driver would do it. The passive record then needs processing to see the 3, while the I/O
    // Intr record gets it from the callback.
    port->lock();
    port->setIntegerParam(port->unsetParam, 3);
    port->callParamCallbacks();
    port->unlock();
    EXPECT_EQ(dbpf("T:Unset_RBV.PROC", "1"), 0);
    EXPECT_EQ(valueOf("T:Unset_RBV"), "3");
    EXPECT_EQ(valueOf("T:Unset_RBV.SEVR"), "NO_ALARM");
    EXPECT_EQ(waitFor("T:UnsetIntr_RBV", "3"), "3");
}

TEST(dbLinks, OneThatDoesNotResolveLeavesOnlyItsRecordUnusable)
{
    TestPort *port = makePort("P5");
    Capture out;
    // One row for each way a link can fail. Every string in reason must appear on the single line
    // that iocInit prints for that record; a null link leaves the INP field out altogether.
    struct Bad {
        const char *name, *type, *dtyp, *link;
        std::vector<const char *> reason;
    } bad[] = {
        {"L:NoPort", "longin", "asynInt32", "@asyn(NOPORT)INT", {"no port named \"NOPORT\""}},
        {"L:NoParam", "longin", "asynInt32", "@asyn(P5)MISSING", {"\"MISSING\"", "no parameter MISSING"}},
        {"L:Refused", "longin", "asynInt32", "@asyn(P5)REFUSED", {"this port refuses REFUSED"}},
        {"L:Malformed", "longin", "asynInt32", "P5 INT", {"@asyn(PORT,ADDR,TIMEOUT)DRVINFO"}},
        {"L:BadAddr", "longin", "asynInt32", "@asyn(P5,x)INT", {"address \"x\""}},
        {"L:NoDrvInfo", "longin", "asynInt32", "@asyn(P5,0,1)", {"names no parameter"}},
        {"L:WrongType", "ai", "asynFloat64", "@asyn(P5)INT", {"\"INT\" is int32", "asynFloat64 needs float64"}},
        {"L:NoLink", "longin", "asynInt32", nullptr, {"no INP link"}},
    };
    // A good record in the same file shows that its neighbours' failures do not spread to it.
    std::string text = "record(longin, \"L:Good\") { field(DTYP, \"asynInt32\") field(INP, \"@asyn(P5)INT\") }\n";
    for (const Bad &b : bad) {
        text += std::string("record(") + b.type + ", \"" + b.name + "\") { field(DTYP, \"" + b.dtyp + "\")";
        if (b.link)
            text += std::string(" field(INP, \"") + b.link + "\")";
        text += " }\n";
    }
    // Loading succeeds even with these links, because they are resolved only at iocInit. The
    // output is cleared next, so the messages searched below come from iocInit alone, which itself
    // still returns 0.
    ASSERT_EQ(dbLoadRecords(writeDb("links.db", text).c_str(), nullptr), 0) << out.text();
    out.clear();
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    std::string t = out.text();
    for (const Bad &b : bad) {
        // The search includes the record's name, so a reason printed for another record cannot
        // satisfy this row. The assertion has to come before substr, which throws if given npos as
        // its start.
        size_t at = t.find(std::string("iocInit: ") + b.name + ": link does not resolve: ");
        ASSERT_NE(at, std::string::npos) << b.name << "\n" << t;
        std::string line = t.substr(at, t.find('\n', at) - at);
        for (const char *w : b.reason)
            EXPECT_NE(line.find(w), std::string::npos) << "\"" << w << "\" in " << line;
        // 0 means the record exists but cannot be used, 1 that it is usable; a name that was never
        // loaded gives -1, as the shell test checks.
        EXPECT_EQ(dbRecordUsable(b.name), 0);
    }
    EXPECT_EQ(dbRecordUsable("L:Good"), 1);
    EXPECT_EQ(valueOf("L:Good"), "7");
    EXPECT_EQ(dbpf("L:NoParam.PROC", "1"), 0);
    out.clear();
    EXPECT_EQ(dbgf("L:NoParam.SEVR"), 0);
    EXPECT_EQ(out.text(), "DBF_MENU: \"INVALID\"\n") << "an unusable record processes into an alarm";
    EXPECT_EQ(port->unlockedCalls, 0);
}

TEST(dbLinks, ADynamicParameterIsCreatedOnceUnderThePortLock)
{
    TestPort *port = makePort("P6");
    Capture out;
    // Taken before loading, so the later check counts only what resolving the links added,
    // whatever number the port starts with.
    int before = port->getNumParams();
    std::string text;
    for (const char *name : {"Y:Dyn", "Y:Dyn_RBV"})
        text += std::string("record(longout, \"") + name +
                "\") { field(DTYP, \"asynInt32\") field(OUT, \"@asyn(P6)DYN_A\") }\n";
    ASSERT_EQ(dbLoadRecords(writeDb("dyn.db", text).c_str(), nullptr), 0) << out.text();
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    int index = -1;
    EXPECT_EQ(port->findParam("DYN_A", &index), asynSuccess) << "created as the links resolved";
    EXPECT_EQ(port->getNumParams(), before + 1) << "two records share one parameter";
    // One call per link: the first creates DYN_A with the value 100, the second finds it.
    EXPECT_EQ(port->drvUserCreateCalls, 2);
    EXPECT_EQ(port->unlockedCalls, 0);
    EXPECT_EQ(valueOf("Y:Dyn"), "100");
    EXPECT_EQ(dbpf("Y:Dyn", "5"), 0);
    // The write went through Y:Dyn; the other record shares the parameter and learns of the 5 from
    // a callback thread, so its value has to be polled for.
    for (int i = 0; i < 4000 && valueOf("Y:Dyn_RBV") != "5"; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(valueOf("Y:Dyn_RBV"), "5") << "an output follows the driver's callbacks";
}

TEST(dbReadback, OutputsStartFromTheDriverAndItsOwnChangesProcessThem)
{
    TestPort *port = makePort("P8");
    Capture out;
    // R:Count adds 1 each time it processes, so it counts how often R:Int and R:Quiet fire their
    // forward links. Each VAL in the file differs from the port's value, which tells the two
    // sources apart after iocInit.
    const char *db = "record(longout, R:Int) { field(DTYP, asynInt32) field(OUT, \"@asyn(P8)INT\") field(VAL, 3)\n"
                     "  field(FLNK, R:Count) }\n"
                     "record(calc, R:Count) { field(CALC, \"VAL+1\") }\n"
                     "record(ao, R:Dbl) { field(DTYP, asynFloat64) field(OUT, \"@asyn(P8)DBL\") field(VAL, 9) }\n"
                     "record(longout, R:Unset) { field(DTYP, asynInt32) field(OUT, \"@asyn(P8)UNSET\") field(VAL, 4) }\n"
                     "record(longout, R:Quiet) { field(DTYP, asynInt32) field(OUT, \"@asyn(P8)MODE\")\n"
                     "  field(FLNK, R:Count) info(asyn:READBACK, 0) }\n"
                     "record(longout, R:Pini) { field(DTYP, asynInt32) field(OUT, \"@asyn(P8)FLAG\") field(VAL, 1)\n"
                     "  field(PINI, YES) }\n";
    ASSERT_EQ(dbLoadRecords(writeDb("readback.db", db).c_str(), nullptr), 0) << out.text();
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    EXPECT_EQ(valueOf("R:Int"), "7") << "the driver's value over the file's";
    EXPECT_EQ(valueOf("R:Dbl"), "0.5");
    EXPECT_EQ(valueOf("R:Unset"), "4") << "a parameter without a value leaves the file's";
    EXPECT_EQ(valueOf("R:Pini"), "1") << "a record that writes its value at init keeps the file's";
    EXPECT_EQ(intParamValue(port, port->flagParam), 1);
    // Taking the driver's value at init does not run the forward link, so the counter starts from
    // 0.
    EXPECT_EQ(valueOf("R:Count"), "0");

    // A change the driver makes processes the record, without a write, and its forward link.
    int writes = port->writes;
    // Both parameters change before a single callParamCallbacks, so R:Int and R:Quiet get the same
    // chance to react. If R:Quiet followed the driver, the counter would reach 2 and its value
    // would change from 20.
    port->lock();
    port->setIntegerParam(port->intParam, 12);
    port->setIntegerParam(port->modeParam, 3);
    port->callParamCallbacks();
    port->unlock();
    // The checks that follow do not poll, so the queued callbacks must be finished first.
    dbCallbackFlush();
    EXPECT_EQ(valueOf("R:Int"), "12");
    EXPECT_EQ(valueOf("R:Count"), "1") << "once, by R:Int; R:Quiet does not follow the driver";
    EXPECT_EQ(valueOf("R:Quiet"), "20") << "it keeps the value read at init";
    EXPECT_EQ(port->writes, writes) << "the read-back is not written back";

    // The echo of the record's own write does not process it a second time.
    EXPECT_EQ(dbpf("R:Int", "5"), 0);
    // Gives an unwanted echo the time to arrive. The counter goes from 1 to 2 for the put itself;
    // an echo that processed the record would make it 3.
    dbCallbackFlush();
    EXPECT_EQ(intParamValue(port, port->intParam), 5);
    EXPECT_EQ(valueOf("R:Count"), "2");
}

TEST(dbShell, CommandsRunFromTheShellAndLoadingEndsAtIocInit)
{
    TestPort *port = makePort("P7");
    registrarCallAll();
    Capture out;
    std::string path = writeDb("shell.db",
                               "record(longout, \"$(P)Int\") { field(DTYP, \"asynInt32\")\n"
                               "  field(OUT, \"@asyn($(PORT))INT\") field(VAL, \"3\") field(PINI, \"YES\") }\n"
                               "record(mbbo, \"$(P)Mode\") { field(DTYP, \"asynInt32\") field(OUT, \"@asyn($(PORT))MODE\")\n"
                               "  field(ZRST, \"Single\") field(ZRVL, \"0\") field(ONST, \"Multiple\") field(ONVL, \"1\") }\n");
    EXPECT_EQ(iocshCmd(("dbLoadRecords(\"" + path + "\", \"P=S:,PORT=P7\")").c_str()), 0);
    EXPECT_EQ(dbRecordCount(), 2) << out.text();
    // Still the port's own 7 and not the VAL of 3 from the file, so loading alone writes nothing.
    EXPECT_EQ(intParamValue(port, port->intParam), 7) << "PINI waits for iocInit";

    EXPECT_EQ(iocshCmd("iocInit"), 0);
    EXPECT_EQ(intParamValue(port, port->intParam), 3) << "PINI wrote VAL at iocInit\n" << out.text();

    out.clear();
    std::string later = writeDb("later.db", "record(longin, \"S:Later\") { field(DTYP, \"asynInt32\")"
                                            " field(INP, \"@asyn(P7)INT\") }\n");
    // The load is refused as a whole with -2, and S:Later is then unknown (-1), not merely
    // unusable (0).
    EXPECT_EQ(dbLoadRecords(later.c_str(), nullptr), -2);
    EXPECT_NE(out.text().find("Records cannot be loaded after iocInit!"), std::string::npos) << out.text();
    EXPECT_EQ(dbRecordUsable("S:Later"), -1);

    out.clear();
    EXPECT_EQ(iocshCmd("dbpf S:Mode Multiple"), 0);
    EXPECT_EQ(iocshCmd("dbgf S:Mode"), 0);
    EXPECT_EQ(iocshCmd("dbl \"S:*\""), 0);
    // dbpf prints the new value after writing it and dbgf prints it again, hence two equal lines,
    // followed by the two names from dbl. The comparison is exact, so any extra output from these
    // commands fails here.
    EXPECT_EQ(out.text(), "DBF_ENUM: \"Multiple\"\nDBF_ENUM: \"Multiple\"\nS:Int\nS:Mode\n");
    EXPECT_EQ(intParamValue(port, port->modeParam), 1);
}


// ---------------------------------------------------------------------------------------------
// 64-bit integers and digital bits: a port of the parameter library's own, with an Int64 value
// beyond 32 bits and one UInt32Digital word shared by records of different masks.

class WidePort : public asynPortDriver {
public:
    // The interface mask needs asynDrvUserMask, or links could not be resolved to parameters by
    // name. The flags argument of 0 leaves out ASYN_CANBLOCK, so the port is synchronous.
    explicit WidePort(const char *name)
        : asynPortDriver(name, 1, asynInt64Mask | asynUInt32DigitalMask | asynDrvUserMask,
                         asynInt64Mask | asynUInt32DigitalMask, 0, 1, 0, 0)
    {
        createParam("I64", asynParamInt64, &i64);
        createParam("BITS", asynParamUInt32Digital, &bits);
        // 5000000000 is more than 32 bits can hold (4294967295 at most), so a path that narrows
        // the value to 32 bits shows up as a wrong number.
        setInteger64Param(i64, 5000000000LL);
        setUIntDigitalParam(bits, 0x1, 0xFFFFFFFFu);
        // No record is connected yet. The call clears the changed marks left by the initial
        // values, so later callbacks report later changes only.
        callParamCallbacks();
    }
    // Reads the whole word with a full mask, so a test also sees bits that a masked write should
    // have left alone.
    epicsUInt32 word()
    {
        epicsUInt32 v = 0;
        lock();
        getUIntDigitalParam(bits, &v, 0xFFFFFFFFu);
        unlock();
        return v;
    }
    // Changes only the bits in mask, and the callbacks go to clients whose own mask overlaps the
    // bits that really changed.
    void setBits(epicsUInt32 value, epicsUInt32 mask)
    {
        lock();
        setUIntDigitalParam(bits, value, mask);
        callParamCallbacks();
        unlock();
    }
    int i64 = -1, bits = -1;
};

// Polls for a value arriving from a callback thread; generous for a loaded machine.
std::string waitForValue(const char *record, const std::string &value)
{
    for (int i = 0; i < 4000 && valueOf(record) != value; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return valueOf(record);
}

// B and BI use bit 2 of the word, MO and MI bits 4 to 7, LOW bit 0. LOW's forward link runs CNT,
// which adds the 1 held in ONE each time, so CNT counts how often LOW processes.
const char *wideDb = R"DB(
record(int64out, "O64") { field(DTYP, "asynInt64") field(OUT, "@asyn(W1)I64") }
record(int64in, "I64") { field(DTYP, "asynInt64") field(INP, "@asyn(W1)I64") field(SCAN, "I/O Intr") }
record(bo, "B") { field(DTYP, "asynUInt32Digital") field(OUT, "@asynMask(W1,0,0x4)BITS") field(ZNAM, Off) field(ONAM, On) }
record(bi, "BI") { field(DTYP, "asynUInt32Digital") field(INP, "@asynMask(W1,0,0x4,1)BITS") field(SCAN, "I/O Intr") field(ZNAM, Off) field(ONAM, On) }
record(mbboDirect, "MO") { field(DTYP, "asynUInt32Digital") field(OUT, "@asynMask(W1,0,0xF0)BITS") }
record(mbbiDirect, "MI") { field(DTYP, "asynUInt32Digital") field(INP, "@asynMask(W1,0,0xF0)BITS") field(SCAN, "I/O Intr") }
record(bi, "LOW") { field(DTYP, "asynUInt32Digital") field(INP, "@asynMask(W1,0,1)BITS") field(SCAN, "I/O Intr") field(FLNK, "CNT") }
record(ao, "ONE") { field(VAL, 1) }
record(ao, "CNT") { field(OMSL, closed_loop) field(DOL, "ONE NPP") field(OIF, Incremental) }
)DB";

TEST(WideAndDigital, Int64AndMaskedBitsGoThroughThePortAndOnlyTheirOwnChangesCallBack)
{
    registrarCallAll();
    Capture out;
    // Never deleted, for the same reason as the ports from makePort: the records stay connected to
    // it until the process ends.
    static WidePort *port = new WidePort("W1");
    ASSERT_EQ(dbLoadRecords(writeDb("wide.db", wideDb).c_str(), nullptr), 0) << out.text();
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    for (const char *r : {"O64", "I64", "B", "BI", "MO", "MI", "LOW"})
        EXPECT_EQ(dbRecordUsable(r), 1) << r << "\n" << out.text();
    EXPECT_EQ(valueOf("O64"), "5000000000") << "the output starts from the driver's value";
    EXPECT_EQ(valueOf("I64"), "5000000000");
    EXPECT_EQ(valueOf("LOW"), "1") << "bit 0 of the word";
    EXPECT_EQ(valueOf("BI.MASK"), "4") << "the link's mask is the record's";
    // The lowest bit set in 0xF0 is bit 4, which gives the shift.
    EXPECT_EQ(valueOf("MI.SHFT"), "4");
    // Only the difference from here on matters, so the test does not depend on whether start-up
    // already processed LOW.
    std::string counted = valueOf("CNT");

    EXPECT_EQ(dbpf("O64", "-7000000000"), 0) << out.text();
    EXPECT_EQ(waitForValue("I64", "-7000000000"), "-7000000000");

    // Writes change their own bits only.
    EXPECT_EQ(dbpf("B", "On"), 0) << out.text();
    // The word started as 0x1; On sets bit 2 and keeps bit 0, giving 0x5.
    EXPECT_EQ(port->word(), 0x5u);
    EXPECT_EQ(waitForValue("BI", "On"), "On");
    EXPECT_EQ(dbpf("MO", "10"), 0) << out.text();
    // 10 is 0xA; shifted left by 4 it is 0xA0, and with the untouched 0x5 that makes 0xA5.
    EXPECT_EQ(port->word(), 0xA5u) << "10 shifted to the mask's bits";
    EXPECT_EQ(waitForValue("MI", "10"), "10");
    // 10 is binary 1010, so B1 is set.
    EXPECT_EQ(valueOf("MI.B1"), "1");

    // The driver's change of bits 4..7 reaches the records of that mask, outputs included.
    port->setBits(0x30, 0xF0);
    // The word is now 0x35. MI and MO see only bits 4 to 7 shifted down, which is 3, and bit 2
    // still reads On for BI.
    EXPECT_EQ(waitForValue("MI", "3"), "3");
    EXPECT_EQ(waitForValue("MO", "3"), "3");
    EXPECT_EQ(valueOf("BI"), "On");
    // None of these changes touched bit 0: LOW heard nothing until its own bit changes, and
    // callbacks run in order, so once it shows 0 the counter has counted that one change only.
    port->setBits(0, 0x1);
    EXPECT_EQ(waitForValue("LOW", "0"), "0");
    // Compared as numbers, so the way an ao formats its value does not matter.
    EXPECT_EQ(std::stod(valueOf("CNT")), std::stod(counted) + 1);

    // A read of a record's bits gives them alone.
    EXPECT_EQ(dbpf("MI.PROC", "1"), 0);
    // The word is 0x34 by now. Processing reads it through the mask and shifts it, so the result
    // is 3 and not 52.
    EXPECT_EQ(valueOf("MI"), "3");
}

// N uses the plain @asyn form, which has no place for a mask, and Z gives a mask of 0, which
// selects no bits. Both load, iocInit still returns 0, and each record is left unusable with a
// message that says what was expected.
TEST(WideAndDigital, ADigitalLinkWithoutAMaskIsRefusedSayingWhy)
{
    registrarCallAll();
    Capture out;
    static WidePort *port = new WidePort("W2");
    ASSERT_EQ(dbLoadRecords(writeDb("nomask.db", "record(bi, N) { field(DTYP, asynUInt32Digital) "
                                                 "field(INP, \"@asyn(W2)BITS\") }\n"
                                                 "record(bi, Z) { field(DTYP, asynUInt32Digital) "
                                                 "field(INP, \"@asynMask(W2,0,0)BITS\") }\n").c_str(),
                            nullptr),
              0);
    ASSERT_EQ(iocshCmd("iocInit"), 0);
    EXPECT_EQ(dbRecordUsable("N"), 0);
    EXPECT_EQ(dbRecordUsable("Z"), 0);
    EXPECT_EQ(port->word(), 0x1u) << "nothing was written";
    EXPECT_NE(out.text().find("@asynMask(PORT,ADDR,MASK,TIMEOUT)DRVINFO"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("a non-zero 32-bit mask"), std::string::npos) << out.text();
}

} // namespace
