// The record database against a port of the test's own: database files with macros and their
// errors, links resolved through drvUserCreate under the port lock, dbpf/dbgf/dbl, I/O Intr, and
// the end of loading at iocInit.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asynPortDriver.h"
#include "dbAccess.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "SettingsPort.h"

namespace {

// Collects what is printed through the epicsStdout hook while the object lives, so that a test can
// compare the exact text. The destructor clears the hook outright instead of restoring an earlier
// one, so keep one Capture alive at a time and create it before the step whose output matters.
class Capture {
public:
    Capture() { epicsStdoutSetHook(&Capture::hook, this); }
    ~Capture() { epicsStdoutSetHook(nullptr, nullptr); }
    // Gives a copy made under the mutex, because the hook may append from another thread while the
    // test compares.
    std::string text()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return text_;
    }
    // Splits a copy of the text at the newlines. getline drops the newline itself, so "a\nb\n"
    // gives two lines and no empty third one; tests rely on this when they demand exactly one
    // message line.
    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        std::istringstream in(text());
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }
    void clear()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        text_.clear();
    }

private:
    // Static because the hook is a plain function pointer; arg brings back the Capture that was
    // passed when the hook was set. Pieces are appended as they come, without adding newlines, so
    // text() is exactly what was printed.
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
    // The drvUser bit stands in the first mask alone because that interface has no callbacks. The
    // tests expect to read 0.5 back from DBL and "Basler" from STR.
    explicit TestPort(const char *name)
        : SettingsPort(name, asynInt32Mask | asynFloat64Mask | asynOctetMask | asynDrvUserMask,
                       asynInt32Mask | asynFloat64Mask | asynOctetMask, 0.5, "Basler")
    {
    }

    asynStatus lock() override
    {
        // The base lock comes first, so owner_ and depth_ are changed by the thread that holds it.
        // The depth is counted because one thread may take the port lock again: after two locks
        // and one unlock, depth_ is 1 and the owner must still stand.
        asynStatus s = asynPortDriver::lock();
        owner_ = std::this_thread::get_id();
        depth_++;
        return s;
    }
    asynStatus unlock() override
    {
        // This runs before the base unlock, while the lock is still held. Done afterwards, it
        // could erase the owner that another thread had just recorded. A default thread id equals
        // that of no running thread.
        if (--depth_ == 0)
            owner_ = std::thread::id();
        return asynPortDriver::unlock();
    }
    // Needs both parts: depth_ alone would also be true while some other thread holds the lock.
    // The two fields are atomic because this is asked precisely by threads that may not hold it.
    bool heldHere() const { return depth_ > 0 && owner_.load() == std::this_thread::get_id(); }

    asynStatus drvUserCreate(asynUser *pasynUser, const char *drvInfo, const char **pptypeName,
                             size_t *psize) override
    {
        // Counted before anything can fail, so a refused or unknown name counts as a call too, and
        // its lock check is made as well.
        drvUserCreateCalls++;
        if (!heldHere())
            unlockedCalls++;
        std::string info(drvInfo);
        int index;
        // rfind with start 0 matches at the very beginning only, so it is a prefix test. The
        // findParam check makes a second record with the same name reuse the parameter: two links
        // to DYN_A add one parameter, not two.
        if (info.rfind("DYN_", 0) == 0 && findParam(drvInfo, &index) != asynSuccess) {
            createParam(drvInfo, asynParamInt32, &index);
            // The value is set at once, so the record reads 100 as soon as it is loaded instead of
            // finding a parameter without a value.
            setIntegerParam(index, 100);
        }
        // Fails with a text of its own in the asynUser; the L:Refused case looks for that text in
        // the load output, which shows that the port's message is passed on.
        if (info == "REFUSED") {
            snprintf(pasynUser->errorMessage, static_cast<size_t>(pasynUser->errorMessageSize),
                     "this port refuses REFUSED");
            return asynError;
        }
        return asynPortDriver::drvUserCreate(pasynUser, drvInfo, pptypeName, psize);
    }

    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override
    {
        // Noted before the call is handed on, so writes also counts a write that the port then
        // refuses. A test that expects writes to be 0 thereby proves that the value did not even
        // reach the port.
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

    // unlockedCalls adds up two kinds of call made without the port lock: resolving a link and
    // writing a value. Tests expect it to stay 0.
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
    // The vector is allocated and not deleted, so no destructor touches it at exit, and the static
    // pointer keeps the ports reachable until then.
    static std::vector<TestPort *> *ports = new std::vector<TestPort *>;
    ports->push_back(new TestPort(name));
    return ports->back();
}

std::string writeDb(const std::string &name, const std::string &text)
{
    // The process id keeps test processes that run side by side from overwriting each other's
    // files. Within one process the same name replaces the earlier file.
    std::string path = testing::TempDir() + "db-" + std::to_string(getpid()) + "-" + name;
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed to the loader.
    std::ofstream(path) << text;
    return path;
}

std::string valueOf(const char *record)
{
    char buf[256];
    // The buffer is used only when the call returns 0; otherwise the fixed word makes a comparison
    // fail with a readable text instead of uninitialised characters.
    return dbGetValueString(record, buf, sizeof buf) == 0 ? buf : "<none>";
}

int intParamValue(TestPort *port, int index)
{
    // A start value that no test expects: if the parameter has no value, the comparison fails
    // visibly instead of passing on a chance 0.
    epicsInt32 v = -12345;
    port->lock();
    port->getIntegerParam(index, &v);
    port->unlock();
    return v;
}

// The text varies its syntax on purpose. The undefined macro and the lone quote in the first
// comment must be ignored, while the # inside the DESC string must not start a comment. It also
// mixes $(P) with ${P}, quoted with bare values, and links with and without blanks, address and
// timeout. Mode and Mode_RBV give the same state value once as 20 and once as 0x14.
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

// The names after P has become "T:". The text holds 15 record definitions but 14 names, since
// T:Int is defined twice.
const char *standardNames[] = {"T:Int", "T:Int_RBV", "T:IntPassive", "T:Dbl", "T:Dbl_RBV",
                               "T:IntAsDouble", "T:Flag", "T:Mode", "T:Mode_RBV", "T:Str",
                               "T:Str_RBV", "T:Limited", "T:Unset_RBV", "T:UnsetIntr_RBV"};

// Gives a test the port P1 and the standard records. No test empties the database, and loading a
// name a second time is refused, so these tests count on a fresh process each. The capture is a
// member, so it is already listening when SetUp loads.
class StandardDb : public testing::Test {
protected:
    void SetUp() override
    {
        // The port has to exist before the load, because links are resolved by port name while the
        // file is being loaded.
        port = makePort("P1");
        ASSERT_EQ(dbLoadRecords(writeDb("standard.db", standardDb).c_str(), "P=T:,PORT=P1"), 0)
            << out.text();
    }
    Capture out;
    TestPort *port = nullptr;
};

TEST_F(StandardDb, MacrosCommentsAndFieldsGiveUsableRecords)
{
    EXPECT_EQ(dbRecordCount(), 14) << "a record defined twice is one record";
    for (const char *name : standardNames)
        EXPECT_EQ(dbRecordUsable(name), 1) << name << "\n" << out.text();
    // T:Int is an output that has not been written yet; it still shows 7, the value the port
    // already had, rather than 0.
    EXPECT_EQ(valueOf("T:Int"), "7");
    EXPECT_EQ(valueOf("T:Int_RBV"), "7");
    EXPECT_EQ(valueOf("T:IntPassive"), "7");
    EXPECT_EQ(valueOf("T:Dbl"), "0.5");
    EXPECT_EQ(valueOf("T:IntAsDouble"), "7");
    EXPECT_EQ(valueOf("T:Flag"), "Off");
    // The port starts with mode 20. The record turns this raw value into the state whose ONVL is
    // 20, not into a state number 20.
    EXPECT_EQ(valueOf("T:Mode"), "Fast");
    EXPECT_EQ(valueOf("T:Mode_RBV"), "Fast") << "hexadecimal state value 0x14";
    EXPECT_EQ(valueOf("T:Str_RBV"), "Basler");
    EXPECT_EQ(port->unlockedCalls, 0) << "every link resolved under the port lock";
    // At least one call for each of the 14 records. The bound is open upwards, so resolving a link
    // more than once would not fail here.
    EXPECT_GE(port->drvUserCreateCalls, 14);
}

TEST_F(StandardDb, DbgfPrintsLikeThePlatform)
{
    // The expected lines fix the format: numbers stand bare, strings and state names stand in
    // quotes. Comparing the whole text also proves that nothing else is printed.
    struct Case {
        const char *record, *line;
    } cases[] = {
        {"T:Int", "DBF_LONG: 7"},
        {"T:Dbl", "DBF_DOUBLE: 0.5"},
        {"T:Str_RBV", "DBF_STRING: \"Basler\""},
        {"T:Mode", "DBF_ENUM: \"Fast\""},
        {"T:Flag", "DBF_ENUM: \"Off\""},
    };
    for (const Case &c : cases) {
        out.clear();
        EXPECT_EQ(dbgf(c.record), 0);
        EXPECT_EQ(out.text(), std::string(c.line) + "\n") << c.record;
    }
}

TEST_F(StandardDb, DbpfWritesThroughThePortAndShowsTheResult)
{
    // A number above DRVH or below DRVL is held at the limit and still written: 99 becomes 10. For
    // an enum, a state name or its index is accepted, and the state's raw value goes to the port.
    // "Slow" writes ZRVL, 10; "2" means the third state, Off, whose TWVL is 0, so the port gets 0
    // and not 2.
    struct Case {
        const char *record, *value, *line;
        int param; // the port's parameter afterwards, -1: not an integer one
        int expected;
    } cases[] = {
        {"T:Int", "42", "DBF_LONG: 42", port->intParam, 42},
        {"T:Int", "0x10", "DBF_LONG: 16", port->intParam, 16},
        {"T:Int", "-5000", "DBF_LONG: -1000", port->intParam, -1000}, // DRVL of the second definition
        {"T:Dbl", "0.25", "DBF_DOUBLE: 0.25", -1, 0},
        {"T:Dbl", "99", "DBF_DOUBLE: 10", -1, 0},
        {"T:Flag", "On", "DBF_ENUM: \"On\"", port->flagParam, 1},
        {"T:Flag", "0", "DBF_ENUM: \"Off\"", port->flagParam, 0},
        {"T:Mode", "Slow", "DBF_ENUM: \"Slow\"", port->modeParam, 10},
        {"T:Mode", "2", "DBF_ENUM: \"Off\"", port->modeParam, 0},
        {"T:Str", "hello world", "DBF_STRING: \"hello world\"", -1, 0},
    };
    for (const Case &c : cases) {
        out.clear();
        EXPECT_EQ(dbpf(c.record, c.value), 0) << out.text();
        EXPECT_EQ(out.text(), std::string(c.line) + "\n") << c.record << " = " << c.value;
        // Rows with -1 have no integer parameter to look at; for them the printed line is the
        // check.
        if (c.param >= 0) {
            EXPECT_EQ(intParamValue(port, c.param), c.expected) << c.record << " = " << c.value;
        }
    }
    // Ten rows, ten writes: one dbpf reaches the port once, also when the value was held at a
    // limit.
    EXPECT_EQ(port->writes, 10);
    EXPECT_EQ(port->unlockedCalls, 0) << "every write ran under the port lock";
    EXPECT_EQ(valueOf("T:Str_RBV"), "hello world") << "the I/O Intr record followed the write";
}

TEST_F(StandardDb, RefusedValuesSayWhyAndWriteNothing)
{
    // Values that must be stopped before the port is asked. 99999999999 is an integer but exceeds
    // 2147483647, so it gets a message other than "abc" does. "5" fails for T:Mode because its
    // states are numbered 0 to 2. For a wrong state the message must list the valid ones.
    struct Case {
        const char *record, *value;
        std::vector<const char *> words;
    } cases[] = {
        {"T:Int", "abc", {"dbpf: T:Int:", "\"abc\" is not an integer", "nothing written"}},
        {"T:Int", "1.5", {"T:Int", "not an integer"}},
        {"T:Int", "99999999999", {"T:Int", "32-bit range"}},
        {"T:Dbl", "1.5x", {"T:Dbl", "\"1.5x\" is not a number"}},
        {"T:Dbl", "", {"T:Dbl", "is not a number"}},
        {"T:Flag", "Maybe", {"T:Flag", "not a state", "\"Off\"", "\"On\""}},
        {"T:Mode", "Medium", {"T:Mode", "not a state", "\"Slow\"", "\"Fast\"", "\"Off\""}},
        {"T:Mode", "5", {"T:Mode", "not a state"}},
        {"T:Nope", "1", {"dbpf: no record named \"T:Nope\""}},
        {"T:Int_RBV", "1", {"T:Int_RBV", "input"}},
    };
    for (const Case &c : cases) {
        out.clear();
        EXPECT_EQ(dbpf(c.record, c.value), -1) << c.record << " = " << c.value;
        std::vector<std::string> lines = out.lines();
        // An ASSERT, because the loop below reads lines[0], which must exist.
        ASSERT_EQ(lines.size(), 1u) << "one clear line:\n" << out.text();
        for (const char *w : c.words)
            EXPECT_NE(lines[0].find(w), std::string::npos) << "\"" << w << "\" in " << lines[0];
    }
    // Zero writes and an unchanged INT show that the value was checked first and the port called
    // afterwards.
    EXPECT_EQ(port->writes, 0);
    EXPECT_EQ(intParamValue(port, port->intParam), 7);
}

TEST_F(StandardDb, RefusedWriteShowsTheErrorAndTheValueTheDriverLeft)
{
    // Unlike the values in the test above, 9 is a valid integer, so it goes to the port, and the
    // port refuses it.
    EXPECT_EQ(dbpf("T:Limited", "9"), -1);
    std::vector<std::string> lines = out.lines();
    ASSERT_EQ(lines.size(), 2u) << out.text();
    EXPECT_NE(lines[0].find("T:Limited"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("asynError"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("at most 5"), std::string::npos) << "the port's own message: " << lines[0];
    // The second line is read back from the port: it shows 5, the value that is there after the
    // refusal, not the 9 that was asked for.
    EXPECT_EQ(lines[1], "DBF_LONG: 5");
}

TEST_F(StandardDb, IoIntrFollowsCallbacksWhilePassiveReadsNow)
{
    // Setting parameters changes the port's stored values alone; records with I/O Intr hear of
    // them at callParamCallbacks. The two steps are split over two threads so that the state in
    // between can be checked, and each join fixes the order.
    std::thread driver([this] {
        port->lock();
        port->setIntegerParam(port->intParam, 55);
        port->setIntegerParam(port->modeParam, 10);
        port->setStringParam(port->strParam, "Aravis");
        port->unlock();
    });
    driver.join();
    // A Passive record asks the port at the moment it is read, so it sees 55 while its I/O Intr
    // neighbour on the same parameter still holds 7.
    EXPECT_EQ(valueOf("T:IntPassive"), "55");
    EXPECT_EQ(valueOf("T:Int_RBV"), "7") << "no callback yet";
    EXPECT_EQ(valueOf("T:Mode_RBV"), "Fast");

    std::thread publisher([this] {
        port->lock();
        port->callParamCallbacks();
        port->unlock();
    });
    publisher.join();
    EXPECT_EQ(valueOf("T:Int_RBV"), "55");
    EXPECT_EQ(valueOf("T:Mode_RBV"), "Slow");
    EXPECT_EQ(valueOf("T:Str_RBV"), "Aravis");

    // A value that has no state string shows as its number.
    port->lock();
    // The states of T:Mode_RBV stand for 10, 20 and 0, so 30 matches none of them and is printed
    // bare, without quotes.
    port->setIntegerParam(port->modeParam, 30);
    port->callParamCallbacks();
    port->unlock();
    out.clear();
    EXPECT_EQ(dbgf("T:Mode_RBV"), 0);
    EXPECT_EQ(out.text(), "DBF_ENUM: 30\n");
}

TEST_F(StandardDb, ParameterWithoutValueSaysSo)
{
    // While the parameter is unset, the Passive and the I/O Intr record give the same reason. Once
    // it is set without a callback they differ: the first reads 3 from the port, the second still
    // waits for its first callback and says so.
    EXPECT_EQ(dbgf("T:Unset_RBV"), -1);
    EXPECT_EQ(dbgf("T:UnsetIntr_RBV"), -1);
    EXPECT_EQ(out.text(), "DBF_LONG: no value (parameter \"UNSET\" has not been set)\n"
                          "DBF_LONG: no value (parameter \"UNSET\" has not been set)\n");
    port->lock();
    port->setIntegerParam(port->unsetParam, 3);
    port->unlock();
    out.clear();
    EXPECT_EQ(dbgf("T:Unset_RBV"), 0);
    EXPECT_EQ(dbgf("T:UnsetIntr_RBV"), -1);
    EXPECT_EQ(out.text(), "DBF_LONG: 3\n"
                          "DBF_LONG: no value (parameter \"UNSET\" has had no callback since the record was loaded)\n");
    port->lock();
    port->callParamCallbacks();
    port->unlock();
    EXPECT_EQ(valueOf("T:UnsetIntr_RBV"), "3");
}

TEST_F(StandardDb, DblListsByPatternOrType)
{
    out.clear();
    // One argument serves as name pattern or as record type: "T:Mode*" finds two names, "stringin"
    // finds the one record of that type, and nullptr lists everything. The return value is the
    // number listed, so no match gives 0 and not an error.
    EXPECT_EQ(dbl("T:Mode*"), 2);
    EXPECT_EQ(out.text(), "T:Mode\nT:Mode_RBV\n");
    out.clear();
    EXPECT_EQ(dbl("stringin"), 1);
    EXPECT_EQ(out.text(), "T:Str_RBV\n");
    EXPECT_EQ(dbl(nullptr), 14);
    EXPECT_EQ(dbl("X*"), 0);
}

TEST(dbLoad, MacroValuesExpandAndDefaultsGiveWay)
{
    Capture out;
    makePort("P2");
    // P and PORT carry defaults, R and S do not, so a load has to define the last two.
    std::string path = writeDb("macros.db",
                               "record(longin, \"$(P=D:)$(R)$(S)\") {\n"
                               "  field(DTYP, \"asynInt32\") field(INP, \"@asyn($(PORT=P2))INT\")\n"
                               "}\n");
    // R refers to Q, which is defined after it, and must still become "qx". The quotes around S
    // keep its comma from ending the definition. The name is then "D:" + "qx" + "a,b", with P
    // taken from its default.
    ASSERT_EQ(dbLoadRecords(path.c_str(), "R=$(Q)x, Q=q, S=\"a,b\""), 0) << out.text();
    EXPECT_EQ(dbRecordUsable("D:qxa,b"), 1) << out.text();
    // The same file may be loaded again because the new macros give another record name. R is
    // empty here but defined, so the name is "E:" followed directly by "1".
    ASSERT_EQ(dbLoadRecords(path.c_str(), "P=E:,R=,S=1"), 0) << out.text();
    EXPECT_EQ(dbRecordUsable("E:1"), 1) << "a definition, even an empty one, replaces the default";
    EXPECT_EQ(valueOf("E:1"), "7");
}

TEST(dbLoad, StringsEscapeOnlyQuoteAndBackslashAndAMacroBringsNoComment)
{
    Capture out;
    makePort("P8");
    std::string path = writeDb("escapes.db",
                               "record(longin, \"Q:a\\\"b\\\\c\\d\") {\n"
                               "  field(DTYP, \"asynInt32\") field(INP, \"@asyn(P8)INT\")\n"
                               "}\n");
    ASSERT_EQ(dbLoadRecords(path.c_str(), nullptr), 0) << out.text();
    EXPECT_EQ(dbRecordUsable("Q:a\"b\\c\\d"), 1) << "any other backslash stays\n" << out.text();
    out.clear();
    // H expands to "# {" after the record head. If the expanded # opened a comment, the rest of
    // the line would vanish silently; it has to be reported as an unexpected character instead.
    EXPECT_EQ(dbLoadRecords(writeDb("hash.db", "record(longin, \"Q:x\") $(H)\n").c_str(), "H=# {"), -1);
    EXPECT_NE(out.text().find(":1: unexpected character '#'"), std::string::npos) << out.text();
}

// One broken file. The name also becomes the file name and the last part of the test's name, so it
// must be unique and made of letters, digits or underscores.
struct FileErrorCase {
    const char *name;
    const char *text; // after a first good record on lines 1-3
    int line;
    std::vector<const char *> words;
};

// GoogleTest finds this overload by the argument's type. Without it, a failure would print the raw
// bytes of the struct.
void PrintTo(const FileErrorCase &c, std::ostream *os) { *os << c.name; }

class FileErrors : public testing::TestWithParam<FileErrorCase> {};

// Has to stay valid and exactly three lines long, since the line numbers of all the cases are
// counted from it.
const char *goodRecord = "record(longin, \"G:Good\") {\n"
                         "  field(DTYP, \"asynInt32\") field(INP, \"@asyn(P3)INT\")\n"
                         "}\n";

TEST_P(FileErrors, NameFileAndLineAndLoadNothing)
{
    const FileErrorCase &c = GetParam();
    makePort("P3");
    Capture out;
    std::string path = writeDb(std::string(c.name) + ".db", std::string(goodRecord) + c.text);
    // P is defined and R is not, which the undefinedMacro case depends on.
    EXPECT_EQ(dbLoadRecords(path.c_str(), "P=G:"), -1);
    std::vector<std::string> lines = out.lines();
    // One line per broken file: loading stops at the first error and does not go on to report what
    // follows from it.
    ASSERT_EQ(lines.size(), 1u) << out.text();
    std::string where = "dbLoadRecords: " + path + ":" + std::to_string(c.line) + ": ";
    EXPECT_EQ(lines[0].rfind(where, 0), 0u) << "expected \"" << where << "\" in\n" << lines[0];
    for (const char *w : c.words)
        EXPECT_NE(lines[0].find(w), std::string::npos) << "\"" << w << "\" in " << lines[0];
    EXPECT_EQ(dbRecordCount(), 0) << "nothing from the file, not even its good record";
    // -1 means that there is no such record. A record that exists with a link that failed would
    // give 0, and a working one 1.
    EXPECT_EQ(dbRecordUsable("G:Good"), -1);
}

INSTANTIATE_TEST_SUITE_P(
    dbLoad, FileErrors,
    testing::Values(
        FileErrorCase{"undefinedMacro", "\nrecord(longin, \"$(P)$(R)X\")\n", 5, {"\"R\"", "undefined"}},
        FileErrorCase{"unknownType", "record(calc, \"G:X\")\n", 4, {"unknown record type \"calc\"", "longin"}},
        FileErrorCase{"unknownField", "record(longin, \"G:X\") {\n field(FOO, \"1\")\n}\n", 5,
                      {"no field \"FOO\"", "G:X"}},
        FileErrorCase{"missingComma", "record(longin \"G:X\")\n", 4, {"expected ','"}},
        FileErrorCase{"unterminatedString", "record(longin, \"G:X) {\n}\n", 4, {"unterminated string"}},
        FileErrorCase{"unterminatedBody",
                      "record(longin, \"G:X\") {\n field(DTYP, \"asynInt32\")\n\n", 6,
                      {"end of file", "G:X"}},
        FileErrorCase{"unknownKeyword", "alias(\"G:Good\", \"G:Other\")\n", 4, {"alias"}},
        FileErrorCase{"dtypForOtherType",
                      "record(stringin, \"G:X\") {\n field(DTYP, \"asynInt32\")\n}\n", 5,
                      {"G:X", "asynInt32", "stringin"}},
        FileErrorCase{"unknownDtyp", "record(ai, \"G:X\") {\n field(DTYP, \"Soft Timestamp\")\n}\n", 5,
                      {"unknown device support \"Soft Timestamp\""}},
        FileErrorCase{"noDtyp", "record(ai, \"G:X\") {\n field(INP, \"@asyn(P3)DBL\")\n}\n", 4,
                      {"G:X", "no DTYP"}},
        FileErrorCase{"notANumber",
                      "record(ao, \"G:X\") {\n field(DTYP, \"asynFloat64\")\n field(DRVH, \"ten\")\n}\n", 6,
                      {"DRVH", "\"ten\" is not a number"}},
        FileErrorCase{"unknownScan",
                      "record(ai, \"G:X\") {\n field(DTYP, \"asynFloat64\") field(SCAN, \"3 second\")\n}\n",
                      5, {"SCAN", "unknown scan \"3 second\"", "I/O Intr", ".1 second"}},
        FileErrorCase{"periodicOutput",
                      "record(ao, \"G:X\") {\n field(DTYP, \"asynFloat64\") field(SCAN, \"1 second\")\n}\n",
                      5, {"SCAN", "periodic scans are for input records"}},
        FileErrorCase{"badStateValue",
                      "record(mbbo, \"G:X\") {\n field(DTYP, \"asynInt32\") field(ZRST, \"A\")\n"
                      " field(VAL, \"B\")\n}\n",
                      6, {"VAL", "\"B\" is not a state", "\"A\""}},
        FileErrorCase{"otherTypeAgain", "record(ai, \"G:Good\") {\n}\n", 4,
                      {"G:Good", "defined again as ai", "longin"}}),
    [](const testing::TestParamInfo<FileErrorCase> &info) { return std::string(info.param.name); });

TEST(dbLoad, UnreadableFileAndSecondLoadAreRefusedWithTheirNames)
{
    makePort("P4");
    Capture out;
    EXPECT_EQ(dbLoadRecords("/nonexistent/gemlo.db", ""), -1);
    EXPECT_NE(out.text().find("cannot read \"/nonexistent/gemlo.db\""), std::string::npos) << out.text();

    // Within one file a second definition adds to the record, but a name that an earlier load
    // brought in is refused. The message names both places, here the same file and line, and the
    // count stays 1.
    std::string first = writeDb("first.db", "record(longin, \"X:A\") {\n field(DTYP, \"asynInt32\")\n"
                                            " field(INP, \"@asyn(P4)INT\")\n}\n");
    ASSERT_EQ(dbLoadRecords(first.c_str(), nullptr), 0) << out.text();
    out.clear();
    EXPECT_EQ(dbLoadRecords(first.c_str(), nullptr), -1);
    EXPECT_NE(out.text().find(first + ":1: record \"X:A\" was already loaded from " + first + ":1"),
              std::string::npos)
        << out.text();
    EXPECT_EQ(dbRecordCount(), 1);
}

TEST(dbLinks, OneThatDoesNotResolveLeavesOnlyItsRecordUnusable)
{
    TestPort *port = makePort("P5");
    Capture out;
    // One record for each way a link can fail, with the words its message must hold. A null link
    // leaves the INP field out altogether.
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
    std::string text = "record(longin, \"L:Good\") { field(DTYP, \"asynInt32\") field(INP, \"@asyn(P5)INT\") }\n";
    for (const Bad &b : bad) {
        text += std::string("record(") + b.type + ", \"" + b.name + "\") { field(DTYP, \"" + b.dtyp + "\")";
        if (b.link)
            text += std::string(" field(INP, \"") + b.link + "\")";
        text += " }\n";
    }
    const int nBad = static_cast<int>(sizeof bad / sizeof bad[0]);
    // A bad link is no file error: the file is loaded, and the result is the number of records
    // left unusable, neither 0 nor -1.
    EXPECT_EQ(dbLoadRecords(writeDb("links.db", text).c_str(), nullptr), nBad);

    std::vector<std::string> lines = out.lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(nBad)) << "one line per record:\n" << out.text();
    for (int i = 0; i < nBad; i++) {
        // The messages must come in the order of the records in the file, since line i is compared
        // with entry i.
        EXPECT_NE(lines[i].find(std::string(bad[i].name) + ":"), std::string::npos) << lines[i];
        for (const char *w : bad[i].reason)
            EXPECT_NE(lines[i].find(w), std::string::npos) << "\"" << w << "\" in " << lines[i];
        EXPECT_EQ(dbRecordUsable(bad[i].name), 0);
    }

    out.clear();
    // The reason is kept with the record, so it is shown again when someone reads the record long
    // after the load.
    EXPECT_EQ(dbgf("L:NoParam"), -1);
    EXPECT_NE(out.text().find("L:NoParam: record is unusable: "), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("MISSING"), std::string::npos) << out.text();
    out.clear();
    EXPECT_EQ(dbgf("L:Good"), 0);
    EXPECT_EQ(out.text(), "DBF_LONG: 7\n");
    // Covers the failed lookups as well: MISSING and REFUSED reached the port and had to do so
    // under its lock.
    EXPECT_EQ(port->unlockedCalls, 0);
}

TEST(dbLinks, DynamicParameterIsCreatedOnceAtLoadUnderThePortLock)
{
    TestPort *port = makePort("P6");
    Capture out;
    int before = port->getNumParams();
    std::string text;
    for (const char *name : {"Y:Dyn", "Y:Dyn_RBV"})
        text += std::string("record(longout, \"") + name +
                "\") { field(DTYP, \"asynInt32\") field(OUT, \"@asyn(P6)DYN_A\") }\n";
    ASSERT_EQ(dbLoadRecords(writeDb("dyn.db", text).c_str(), nullptr), 0) << out.text();
    int index = -1;
    EXPECT_EQ(port->findParam("DYN_A", &index), asynSuccess) << "created while loading";
    EXPECT_EQ(port->getNumParams(), before + 1) << "two records share one parameter";
    // One call per record, although one parameter came of it: the port's own findParam check, not
    // the database, prevents the second creation.
    EXPECT_EQ(port->drvUserCreateCalls, 2);
    EXPECT_EQ(port->unlockedCalls, 0);
    EXPECT_EQ(valueOf("Y:Dyn"), "100");
    // Both records are longouts on DYN_A. The second shows 5 although it was not written itself,
    // because an output record shows the port's value.
    EXPECT_EQ(dbpf("Y:Dyn", "5"), 0);
    EXPECT_EQ(valueOf("Y:Dyn_RBV"), "5");
}

TEST(dbShell, CommandsRunFromTheShellAndLoadingEndsAtIocInit)
{
    TestPort *port = makePort("P7");
    // Makes the commands known to the shell; it has to come before the first iocshCmd. This test
    // also runs iocInit, which ends loading for the whole process, so it must not share a process
    // with tests that load files afterwards.
    registrarCallAll();
    Capture out;
    std::string path = writeDb("shell.db",
                               "record(longout, \"$(P)Int\") { field(DTYP, \"asynInt32\")\n"
                               "  field(OUT, \"@asyn($(PORT))INT\") field(VAL, \"3\") field(PINI, \"YES\") }\n"
                               "record(mbbo, \"$(P)Mode\") { field(DTYP, \"asynInt32\") field(OUT, \"@asyn($(PORT))MODE\")\n"
                               "  field(ZRST, \"Single\") field(ZRVL, \"0\") field(ONST, \"Multiple\") field(ONVL, \"1\") }\n");
    EXPECT_EQ(iocshCmd(("dbLoadRecords(\"" + path + "\", \"P=S:,PORT=P7\")").c_str()), 0);
    EXPECT_EQ(dbRecordCount(), 2) << out.text();
    // VAL 3 is loaded by now, but the port must still hold its own 7; the write belongs to
    // iocInit.
    EXPECT_EQ(intParamValue(port, port->intParam), 7) << "PINI waits for iocInit";

    EXPECT_EQ(iocshCmd("iocInit"), 0);
    EXPECT_EQ(intParamValue(port, port->intParam), 3) << "PINI wrote VAL at iocInit\n" << out.text();

    out.clear();
    // The file is correct and its port exists, so the refusal can come from nothing but iocInit
    // having run. The record must not exist afterwards either.
    std::string later = writeDb("later.db", "record(longin, \"S:Later\") { field(DTYP, \"asynInt32\")"
                                            " field(INP, \"@asyn(P7)INT\") }\n");
    EXPECT_EQ(dbLoadRecords(later.c_str(), nullptr), -1);
    EXPECT_NE(out.text().find("\"" + later + "\" not loaded"), std::string::npos) << out.text();
    EXPECT_NE(out.text().find("iocInit"), std::string::npos) << out.text();
    EXPECT_EQ(dbRecordUsable("S:Later"), -1);

    out.clear();
    EXPECT_EQ(iocshCmd("dbpf S:Mode Multiple"), 0);
    EXPECT_EQ(iocshCmd("dbgf S:Mode"), 0);
    EXPECT_EQ(iocshCmd("dbl \"S:*\""), 0);
    // The first two lines are equal because dbpf prints the value after writing it and dbgf prints
    // it again. State "Multiple" has ONVL 1, which is what the port's parameter must then hold.
    EXPECT_EQ(out.text(), "DBF_ENUM: \"Multiple\"\nDBF_ENUM: \"Multiple\"\nS:Int\nS:Mode\n");
    EXPECT_EQ(intParamValue(port, port->modeParam), 1);
}

} // namespace
