// Channels of the record layer as a network server uses them, against a port of the test's own:
// finding records and fields, native types, reads with time stamp and alarm, display data,
// puts converted from every value type, and subscriptions fed from port threads and writes.
#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asynPortDriver.h"
#include "dbAccess.h"
#include "dbChannel.h"
#include "epicsExit.h"
#include "epicsStdio.h"
#include "iocsh.h"
#include "SettingsPort.h"

namespace {

// The settings port with parameters that fail or say the port is disconnected.
class ChannelPort : public gemlo_test::SettingsPort {
public:
    // FAILING and DISC are created before the database is loaded, because its links name
    // parameters by these strings. MISSING is left out here, which is why the link of C:NoParam
    // does not resolve.
    explicit ChannelPort(const char *name) : SettingsPort(name, 0, 0, 0.5, "Basler")
    {
        createParam("FAILING", asynParamInt32, &failingParam);
        createParam("DISC", asynParamInt32, &discParam);
        // The two start values differ from each other, so a test that reads 3 or 4 also knows
        // which parameter answered. A failed read has to leave exactly these values in the
        // records.
        setIntegerParam(failingParam, 3);
        setIntegerParam(discParam, 4);
    }

    // Called when a record reads its port. The two flags make just these two parameters fail, each
    // with its own asyn status, and whatever is not failing goes to the parameter library as
    // usual.
    asynStatus readInt32(asynUser *pasynUser, epicsInt32 *value) override
    {
        if (pasynUser->reason == failingParam && failing) {
            // The size comes from the asynUser, so the text is cut to the buffer the caller
            // supplied and stays terminated.
            snprintf(pasynUser->errorMessage, static_cast<size_t>(pasynUser->errorMessageSize),
                     "sensor does not answer");
            return asynError;
        }
        // This path returns a status of its own because device support maps it to another alarm:
        // asynError becomes READ_ALARM and asynDisconnected becomes COMM_ALARM in the read test.
        if (pasynUser->reason == discParam && disconnected)
            return asynDisconnected;
        return asynPortDriver::readInt32(pasynUser, value);
    }
    // Parameter indices filled in by createParam. A request carries the same index in
    // pasynUser->reason, which is how readInt32 recognises its parameters.
    int failingParam, discParam;
    // Atomic because the test thread sets them while a scan thread may be inside readInt32:
    // C:Polled reads FAILING ten times a second.
    std::atomic<bool> failing{false}, disconnected{false};
};

// Fifteen records, and FindRecords checks that count as well as the first and last name, so a new
// record changes that test too. Output and readback pairs such as C:Int and C:Int_RBV share one
// parameter, and C:Failing and C:Polled share FAILING. The port name in the links must match the
// one SetUp creates.
const char *channelDb = R"DB(
record(longout, "C:Int") { field(DTYP, "asynInt32") field(OUT, "@asyn(CP)INT") field(DESC, "an integer")
    field(DRVH, "100") field(DRVL, "-100") field(EGU, "counts") field(HOPR, "50") field(LOPR, "-50") }
record(longin, "C:Int_RBV") { field(DTYP, "asynInt32") field(INP, "@asyn(CP)INT") field(SCAN, "I/O Intr")
    field(HIHI, "90") field(HHSV, "MAJOR") field(LOW, "-10") field(LSV, "MINOR") field(ASG, "OPS") }
record(ao, "C:Dbl") { field(DTYP, "asynFloat64") field(OUT, "@asyn(CP)DBL") field(PREC, "3") field(EGU, "millimetres")
    field(HOPR, "10") field(LOPR, "-10") field(DRVH, "5") field(DRVL, "-5") }
record(ai, "C:Dbl_RBV") { field(DTYP, "asynFloat64") field(INP, "@asyn(CP)DBL") field(PREC, "2") field(EGU, "mm")
    field(HOPR, "10") field(LOPR, "-10") field(HIGH, "4") field(HSV, "MINOR") }
record(stringin, "C:Str_RBV") { field(DTYP, "asynOctetRead") field(INP, "@asyn(CP)STR") }
record(stringout, "C:Str") { field(DTYP, "asynOctetWrite") field(OUT, "@asyn(CP)STR") }
record(mbbo, "C:Mode") { field(DTYP, "asynInt32") field(OUT, "@asyn(CP)MODE")
    field(ZRST, "Slow") field(ZRVL, "10") field(ONST, "Fast") field(ONVL, "20") field(TWST, "Off") field(TWVL, "0") }
record(mbbi, "C:Mode_RBV") { field(DTYP, "asynInt32") field(INP, "@asyn(CP)MODE") field(SCAN, "I/O Intr")
    field(ZRST, "Slow") field(ZRVL, "10") field(ONST, "Fast") field(ONVL, "20") field(TWST, "Off") field(TWVL, "0") }
record(bo, "C:Flag") { field(DTYP, "asynInt32") field(OUT, "@asyn(CP)FLAG") field(ZNAM, "Off") field(ONAM, "On") }
record(longin, "C:Unset") { field(DTYP, "asynInt32") field(INP, "@asyn(CP)UNSET") }
record(longout, "C:Limited") { field(DTYP, "asynInt32") field(OUT, "@asyn(CP)LIMITED") }
record(longin, "C:Failing") { field(DTYP, "asynInt32") field(INP, "@asyn(CP)FAILING") }
record(longin, "C:Disc") { field(DTYP, "asynInt32") field(INP, "@asyn(CP)DISC") }
record(longin, "C:NoParam") { field(DTYP, "asynInt32") field(INP, "@asyn(CP)MISSING") }
record(longin, "C:Polled") { field(DTYP, "asynInt32") field(INP, "@asyn(CP)FAILING") field(SCAN, ".1 second") }
)DB";

class Channels : public testing::Test {
protected:
    void SetUp() override
    {
        // Discards what is printed through epicsStdout while the records load and the test runs.
        // TearDown removes the hook again.
        epicsStdoutSetHook([](void *, const char *) {}, nullptr);
        // The port has to exist before the database is loaded, since the links look it up by name.
        port = new ChannelPort("CP"); // lives until the process ends, as ports do in the IOC
        ASSERT_EQ(gemlo_test::loadDbAndStart(channelDb, testing::TempDir()), 1)
            << "all but C:NoParam resolve";
    }
    // Only channels are tracked here. Subscriptions point at collectors on the stack of a test, so
    // each test has to drop its own before it returns; by the time this runs those collectors are
    // gone.
    void TearDown() override
    {
        for (dbChannel *c : channels)
            dbChannelDelete(c);
        epicsStdoutSetHook(nullptr, nullptr);
    }
    // The fixture owns what this returns, so tests can write open(...) inside a call and need not
    // delete anything. An unknown name gives null, which is returned but not stored.
    dbChannel *open(const char *name)
    {
        dbChannel *c = dbChannelCreate(name);
        if (c)
            channels.push_back(c);
        return c;
    }
    // Acts as a driver does: setIntegerParam only stores the value, and callParamCallbacks then
    // tells the records. Both happen under the port lock, so no other thread can change the
    // parameter between them. Publishing the value already held calls nobody back.
    void publish(int index, int value)
    {
        port->lock();
        port->setIntegerParam(index, value);
        port->callParamCallbacks();
        port->unlock();
    }
    ChannelPort *port = nullptr;
    std::vector<dbChannel *> channels;
};

epicsInt32 getLong(dbChannel *c, dbChannelState *state = nullptr)
{
    // A start value that no test expects, so a get that writes nothing shows up as a wrong value
    // and not as a plausible 0.
    epicsInt32 v = -12345;
    dbChannelState s;
    EXPECT_EQ(dbChannelGet(c, &v, 1, state ? state : &s), 1);
    return v;
}

// Polls until the channel holds value (I/O Intr records process on a callback thread).
epicsInt32 waitLong(dbChannel *c, epicsInt32 value, dbChannelState *state = nullptr)
{
    epicsInt32 v = -12345;
    dbChannelState s;
    // At most 4000 waits of 5 ms, about 20 s. If the value never arrives the last one read is
    // returned, so the caller's comparison shows what the record held. The state comes from that
    // same read, so value and alarm belong together.
    for (int i = 0; i < 4000; i++) {
        dbChannelGet(c, &v, 1, state ? state : &s);
        if (v == value)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return v;
}

// A put to PROC: the record reads its port.
void processRecord(const std::string &name)
{
    // Opens a channel of its own, apart from the fixture's list, and deletes it at once. The put's
    // status is not returned: a failed port read is judged by the alarm on the record. Callers
    // read the record straight afterwards without waiting, so they rely on the put having
    // processed it.
    dbChannel *c = dbChannelCreate((name + ".PROC").c_str());
    epicsUInt8 one = 1;
    char msg[128];
    dbChannelPut(c, DBR_CHAR, &one, 1, msg, sizeof msg);
    dbChannelDelete(c);
}

TEST_F(Channels, FindRecordsAndFieldsWithTheirNativeTypes)
{
    // For rows with found set to false only the name is used; the loop skips the remaining
    // columns. Type and writable describe the field, not the record: C:Int takes puts, but its
    // SEVR, STAT, NAME and RTYP do not.
    struct Case {
        const char *name;
        bool found;
        dbrType type;
        const char *record, *field;
        int writable;
    } cases[] = {
        {"C:Int", true, DBR_LONG, "C:Int", "VAL", 1},
        {"C:Int.VAL", true, DBR_LONG, "C:Int", "VAL", 1},
        {"C:Int_RBV", true, DBR_LONG, "C:Int_RBV", "VAL", 1}, // inputs take puts, as on the platform
        {"C:Dbl", true, DBR_DOUBLE, "C:Dbl", "VAL", 1},
        {"C:Str_RBV", true, DBR_STRING, "C:Str_RBV", "VAL", 1},
        {"C:Mode", true, DBR_ENUM, "C:Mode", "VAL", 1},
        {"C:Flag", true, DBR_ENUM, "C:Flag", "VAL", 1},
        {"C:Int.DESC", true, DBR_STRING, "C:Int", "DESC", 1},
        {"C:Dbl.EGU", true, DBR_STRING, "C:Dbl", "EGU", 1},
        {"C:Dbl.PREC", true, DBR_SHORT, "C:Dbl", "PREC", 1},
        {"C:Dbl.HOPR", true, DBR_DOUBLE, "C:Dbl", "HOPR", 1},
        {"C:Dbl.DRVL", true, DBR_DOUBLE, "C:Dbl", "DRVL", 1},
        {"C:Int.SEVR", true, DBR_ENUM, "C:Int", "SEVR", 0},
        {"C:Int.STAT", true, DBR_ENUM, "C:Int", "STAT", 0},
        {"C:Int.NAME", true, DBR_STRING, "C:Int", "NAME", 0},
        {"C:Int.RTYP", true, DBR_STRING, "C:Int", "RTYP", 0},
        {"C:Int.SCAN", true, DBR_ENUM, "C:Int", "SCAN", 1},
        {"C:Int_RBV.ASG", true, DBR_STRING, "C:Int_RBV", "ASG", 1},
        {"C:Mode.ONST", true, DBR_STRING, "C:Mode", "ONST", 1},
        {"C:Mode.ONVL", true, DBR_DOUBLE, "C:Mode", "ONVL", 1}, // ULONG is served as DOUBLE
        {"C:NoParam", true, DBR_LONG, "C:NoParam", "VAL", 1},
        {"C:Int.NORD", false, DBR_STRING, "", "", 0},
        {"C:Int_RBV.DRVH", false, DBR_STRING, "", "", 0}, // inputs have no drive limits
        {"C:Int.PREC", false, DBR_STRING, "", "", 0},     // nor integer records a precision
        {"C:Int.FOO", false, DBR_STRING, "", "", 0},
        {"C:Nope", false, DBR_STRING, "", "", 0},
        {"C:Nope.VAL", false, DBR_STRING, "", "", 0},
        {"", false, DBR_STRING, "", "", 0},
    };
    for (const Case &c : cases) {
        dbChannel *chan = open(c.name);
        // Stops at the first mismatch, because an unexpected null would be used by the checks
        // below. A null that was expected goes on to the next row.
        ASSERT_EQ(chan != nullptr, c.found) << c.name;
        if (!chan)
            continue;
        EXPECT_EQ(dbChannelType(chan), c.type) << c.name;
        EXPECT_EQ(dbChannelElements(chan), 1) << c.name;
        EXPECT_STREQ(dbChannelName(chan), c.name);
        EXPECT_STREQ(dbChannelRecordName(chan), c.record);
        EXPECT_STREQ(dbChannelFieldName(chan), c.field);
        EXPECT_EQ(dbChannelWritable(chan), c.writable) << c.name;
    }
    // A record without an ASG field is in the group DEFAULT. The security level belongs to the
    // field: 0 for VAL and 1 for DESC of the same record.
    EXPECT_STREQ(dbChannelAsg(open("C:Int")), "DEFAULT");
    EXPECT_STREQ(dbChannelAsg(open("C:Int_RBV")), "OPS");
    EXPECT_EQ(dbChannelAsl(open("C:Int")), 0);
    EXPECT_EQ(dbChannelAsl(open("C:Int.DESC")), 1);
    EXPECT_STREQ(dbChannelRecordType(open("C:Mode_RBV.NAME")), "mbbi");

    std::vector<std::string> names;
    // The lambda captures nothing, so it can be passed as a plain function pointer; the vector
    // travels through the user argument. Names arrive in the order the records were loaded.
    long n = dbForEachRecord([](void *user, const char *name, const char *) {
        static_cast<std::vector<std::string> *>(user)->push_back(name);
    }, &names);
    EXPECT_EQ(n, 15);
    ASSERT_EQ(names.size(), 15u);
    EXPECT_EQ(names.front(), "C:Int");
    EXPECT_EQ(names.back(), "C:Polled");
}

TEST_F(Channels, ReadsCarryTimeStampAndTheAlarmAsynDeviceSupportSets)
{
    epicsTimeStamp before;
    // Taken after SetUp, so the record's stamp is slightly older than this one and the difference
    // may be negative. That is why its absolute value is compared.
    epicsTimeGetCurrent(&before);
    dbChannelState s;
    // Nothing has been written yet: the output record took 7 from the port when the IOC started.
    EXPECT_EQ(getLong(open("C:Int"), &s), 7);
    EXPECT_EQ(s.status, NO_ALARM);
    EXPECT_EQ(s.severity, NO_ALARM);
    EXPECT_EQ(s.count, 1);
    EXPECT_LT(std::fabs(epicsTimeDiffInSeconds(&s.time, &before)), 60.0) << "stamped when iocInit read it";

    // C:Failing and C:Disc are clean at this point because both flags are still false. This is the
    // baseline for the failures that follow.
    struct Case {
        const char *name;
        epicsInt32 value;
        epicsUInt16 status, severity;
    } cases[] = {
        {"C:Unset", 0, UDF_ALARM, INVALID_ALARM},     // the parameter has no value
        {"C:NoParam", 0, UDF_ALARM, INVALID_ALARM},   // the link did not resolve
        {"C:Failing", 3, NO_ALARM, NO_ALARM},
        {"C:Disc", 4, NO_ALARM, NO_ALARM},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(getLong(open(c.name), &s), c.value) << c.name;
        EXPECT_EQ(s.status, c.status) << c.name;
        EXPECT_EQ(s.severity, c.severity) << c.name;
    }

    // Failures keep the last value; a good read clears the alarm.
    port->failing = true;
    // Setting the flags changes only what the next port read returns. The records keep their old
    // state until something processes them.
    port->disconnected = true;
    struct Failure {
        const char *name;
        epicsInt32 value;
        epicsUInt16 status;
    } failures[] = {{"C:Failing", 3, READ_ALARM}, {"C:Disc", 4, COMM_ALARM}};
    // Each record is read twice around one processing. For C:Failing the first read gives 3
    // without an alarm, and after the processing it still gives 3, now with READ_ALARM and
    // INVALID.
    for (const Failure &f : failures) {
        EXPECT_EQ(getLong(open(f.name), &s), f.value) << f.name;
        EXPECT_EQ(s.severity, NO_ALARM) << "a read does not read the port: " << f.name;
        processRecord(f.name);
        EXPECT_EQ(getLong(open(f.name), &s), f.value) << f.name;
        EXPECT_EQ(s.status, f.status) << f.name;
        EXPECT_EQ(s.severity, INVALID_ALARM) << f.name;
    }
    port->failing = false;
    port->disconnected = false;
    // One good read is enough to clear the alarm. The value is the same as before, so only the
    // severity tells that the read worked.
    for (const Failure &f : failures) {
        processRecord(f.name);
        EXPECT_EQ(getLong(open(f.name), &s), f.value) << f.name;
        EXPECT_EQ(s.severity, NO_ALARM) << f.name;
    }

    // Limit alarms of an I/O Intr record, from what the port publishes.
    struct Limit {
        // The limits count as exceeded when they are reached: 90 already raises HIHI and -10
        // already raises LOW. Each value differs from the one before it, starting from 7, since an
        // unchanged parameter would cause no callback and the record would not process.
        int value;
        epicsUInt16 status, severity;
    } limits[] = {{95, HIHI_ALARM, MAJOR_ALARM}, {90, HIHI_ALARM, MAJOR_ALARM}, {0, NO_ALARM, NO_ALARM},
                  {-10, LOW_ALARM, MINOR_ALARM}, {-11, LOW_ALARM, MINOR_ALARM}, {7, NO_ALARM, NO_ALARM}};
    dbChannel *rbv = open("C:Int_RBV");
    for (const Limit &l : limits) {
        publish(port->intParam, l.value);
        EXPECT_EQ(waitLong(rbv, l.value, &s), l.value);
        EXPECT_EQ(s.status, l.status) << l.value;
        EXPECT_EQ(s.severity, l.severity) << l.value;
    }

    // Field channels read the record's own fields.
    char text[MAX_STRING_SIZE];
    EXPECT_EQ(dbChannelGet(open("C:Int.DESC"), text, 1, &s), 1);
    EXPECT_STREQ(text, "an integer");
    EXPECT_EQ(dbChannelGet(open("C:Int_RBV.RTYP"), text, 1, &s), 1);
    EXPECT_STREQ(text, "longin");
    // 99 is no valid severity, so a get that leaves the variable alone is noticed. The same
    // variable then receives the STAT index, which the enum string lookup uses.
    epicsUInt16 e = 99;
    EXPECT_EQ(dbChannelGet(open("C:Unset.SEVR"), &e, 1, &s), 1);
    EXPECT_EQ(e, INVALID_ALARM);
    EXPECT_EQ(dbChannelGet(open("C:Unset.STAT"), &e, 1, &s), 1);
    EXPECT_EQ(e, UDF_ALARM);
    EXPECT_STREQ(dbChannelEnumString(open("C:Unset.STAT"), e), "UDF");
    EXPECT_EQ(dbChannelGet(open("C:Int_RBV.SCAN"), &e, 1, &s), 1);
    EXPECT_STREQ(dbChannelEnumString(open("C:Int_RBV.SCAN"), e), "I/O Intr");
}

TEST_F(Channels, ValuesComeInTheirNativeTypes)
{
    dbChannelState s;
    double d = 0;
    EXPECT_EQ(dbChannelGet(open("C:Dbl_RBV"), &d, 1, &s), 1);
    // An exact comparison is fine because 0.5 has an exact binary form.
    EXPECT_EQ(d, 0.5);
    char text[MAX_STRING_SIZE];
    EXPECT_EQ(dbChannelGet(open("C:Str_RBV"), text, 1, &s), 1);
    EXPECT_STREQ(text, "Basler");
    epicsUInt16 e = 0;
    // The port holds the raw value 20, which equals ONVL, so the channel delivers index 1 and not
    // 20.
    EXPECT_EQ(dbChannelGet(open("C:Mode_RBV"), &e, 1, &s), 1);
    EXPECT_EQ(e, 1) << "the state whose value the port holds (20: Fast)";
    EXPECT_STREQ(dbChannelEnumString(open("C:Mode_RBV"), e), "Fast");
    // 30 matches none of the state values 10, 20 and 0. The record processes on another thread, so
    // the loop below polls until the index changes to 65535.
    publish(port->modeParam, 30);
    for (int i = 0; i < 4000 && e != 65535; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(dbChannelGet(open("C:Mode_RBV"), &e, 1, &s), 1);
    }
    EXPECT_EQ(e, 65535) << "a value of no state";
    EXPECT_STREQ(dbChannelEnumString(open("C:Mode_RBV"), e), "Illegal Value");

    // A fixed count past the element count is zero-padded.
    epicsInt32 wide[3] = {-1, -1, -1};
    // Both the return value and the count in the state stay at the one element the record has,
    // although three were asked for. The -1 start values prove that the padding was really
    // written.
    EXPECT_EQ(dbChannelGet(open("C:Int"), wide, 3, &s), 1);
    EXPECT_EQ(wide[0], 7);
    EXPECT_EQ(wide[1], 0);
    EXPECT_EQ(wide[2], 0);
    EXPECT_EQ(s.count, 1);
}

TEST_F(Channels, MetaCarriesUnitsPrecisionLimitsAndStates)
{
    dbChannelMeta m;
    ASSERT_EQ(dbChannelGetMeta(open("C:Dbl"), &m), 0);
    EXPECT_STREQ(m.units, "millime") << "cut to 7 characters";
    EXPECT_EQ(m.precision, 3);
    // Display limits of 10 and drive limits of 5 are set apart in the database, so mixing them up
    // in the control limits would be seen.
    EXPECT_EQ(m.upperDisp, 10);
    EXPECT_EQ(m.lowerDisp, -10);
    EXPECT_EQ(m.upperCtrl, 5) << "an output's control limits are DRVH/DRVL";
    EXPECT_EQ(m.lowerCtrl, -5);
    // NaN stands for a limit that is not in use. It compares unequal even to itself, so these
    // checks need isnan.
    EXPECT_TRUE(std::isnan(m.upperAlarm));

    ASSERT_EQ(dbChannelGetMeta(open("C:Dbl_RBV"), &m), 0);
    EXPECT_EQ(m.upperCtrl, 10) << "an input's are HOPR/LOPR";
    // HIGH supplies the warning limit because HSV gives it a severity. HIHI and LOW of this record
    // have none, so their limits stay NaN.
    EXPECT_EQ(m.upperWarning, 4);
    EXPECT_TRUE(std::isnan(m.upperAlarm)) << "HIHI without a severity";
    EXPECT_TRUE(std::isnan(m.lowerWarning));

    ASSERT_EQ(dbChannelGetMeta(open("C:Int_RBV"), &m), 0);
    EXPECT_EQ(m.upperAlarm, 90);
    EXPECT_EQ(m.lowerWarning, -10);
    EXPECT_EQ(m.precision, 0);

    ASSERT_EQ(dbChannelGetMeta(open("C:Mode"), &m), 0);
    EXPECT_EQ(m.numStates, 3);
    EXPECT_STREQ(m.states[0], "Slow");
    EXPECT_STREQ(m.states[2], "Off");
    EXPECT_STREQ(m.units, "");
    ASSERT_EQ(dbChannelGetMeta(open("C:Flag"), &m), 0);
    EXPECT_EQ(m.numStates, 2);
    EXPECT_STREQ(m.states[1], "On");
    ASSERT_EQ(dbChannelGetMeta(open("C:Int.SEVR"), &m), 0);
    EXPECT_EQ(m.numStates, 4);
    EXPECT_STREQ(m.states[3], "INVALID");
    ASSERT_EQ(dbChannelGetMeta(open("C:Int.STAT"), &m), 0);
    EXPECT_EQ(m.numStates, 16) << "the first 16 of its 22 conditions";
}

struct PutCase {
    // The type of the data sent, not of the channel, decides which list is used: texts for
    // DBR_STRING, numbers for the others. For a refused put the expected result is the value the
    // record started with, for example 7 for C:Int.
    const char *channel;
    int type;
    std::vector<std::string> texts; // DBR_STRING values
    std::vector<double> numbers;    // the others
    dbPutStatus status;
    const char *after;              // dbGetValueString of the record afterwards
};

// GoogleTest finds this through argument-dependent lookup, so it must stay in the namespace of
// PutCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const PutCase &c, std::ostream *os) { *os << c.channel << " " << dbrTypeName(c.type); }

// Inherits the fixture, so SetUp runs for every case and none sees what another one wrote.
class Puts : public Channels, public testing::WithParamInterface<PutCase> {};

// The element buffer of a case in its type.
std::vector<char> bufferOf(const PutCase &c, long &count)
{
    // Elements lie one after another at the size of their type. For DBR_LONG with 5, 6 and 7 that
    // is three elements of 4 bytes, 12 bytes in all, and count becomes 3.
    size_t size = dbrValueSize(c.type);
    count = static_cast<long>(c.type == DBR_STRING ? c.texts.size() : c.numbers.size());
    std::vector<char> buf(size * static_cast<size_t>(count), 0);
    for (long i = 0; i < count; i++) {
        char *p = buf.data() + static_cast<size_t>(i) * size;
        // numbers is empty for a string case, so it must not be indexed then.
        double v = c.type == DBR_STRING ? 0 : c.numbers[static_cast<size_t>(i)];
        switch (c.type) {
        // Text that is too long is cut so that the terminator still fits in the fixed-size
        // element.
        case DBR_STRING: snprintf(p, MAX_STRING_SIZE, "%s", c.texts[static_cast<size_t>(i)].c_str()); break;
        case DBR_SHORT: *reinterpret_cast<epicsInt16 *>(p) = static_cast<epicsInt16>(v); break;
        case DBR_FLOAT: *reinterpret_cast<epicsFloat32 *>(p) = static_cast<epicsFloat32>(v); break;
        case DBR_ENUM: *reinterpret_cast<epicsUInt16 *>(p) = static_cast<epicsUInt16>(v); break;
        case DBR_CHAR: *reinterpret_cast<epicsUInt8 *>(p) = static_cast<epicsUInt8>(v); break;
        case DBR_LONG: *reinterpret_cast<epicsInt32 *>(p) = static_cast<epicsInt32>(v); break;
        case DBR_DOUBLE: *reinterpret_cast<epicsFloat64 *>(p) = v; break;
        }
    }
    return buf;
}

TEST_P(Puts, ConvertAsThePlatformConverts)
{
    const PutCase &c = GetParam();
    dbChannel *chan = open(c.channel);
    ASSERT_NE(chan, nullptr);
    long count = 0;
    std::vector<char> buf = bufferOf(c, count);
    // The start text makes the success check meaningful: the put has to empty the buffer, not just
    // leave it alone.
    char message[256] = "untouched";
    EXPECT_EQ(dbChannelPut(chan, c.type, buf.data(), count, message, sizeof message), c.status)
        << message;
    if (c.status == dbPutOk)
        EXPECT_STREQ(message, "");
    else
        EXPECT_GT(strlen(message), 0u);
    char value[256];
    std::string record = dbChannelRecordName(chan);
    if (std::string(dbChannelFieldName(chan)) == "VAL") {
        // This gives the value as text, so an enum record is compared by its state name, such as
        // Slow, and not by its index.
        ASSERT_EQ(dbGetValueString(record.c_str(), value, sizeof value), 0);
        EXPECT_STREQ(value, c.after);
    } else {
        dbChannelState s;
        char text[MAX_STRING_SIZE];
        double d;
        if (dbChannelType(chan) == DBR_STRING) {
            ASSERT_EQ(dbChannelGet(chan, text, 1, &s), 1);
            EXPECT_STREQ(text, c.after);
        } else {
            // Field channels in the table are either strings or doubles. The assertion keeps a
            // field of another type from being read into a double.
            ASSERT_EQ(dbChannelType(chan), DBR_DOUBLE);
            ASSERT_EQ(dbChannelGet(chan, &d, 1, &s), 1);
            EXPECT_EQ(d, atof(c.after));
        }
    }
}

// A number is first converted to the record's type and then limited: 1e12 saturates at 2147483647
// and DRVH brings it down to 100. For C:Mode, the text 2 is no state name, so it counts as index
// 2, which is Off. Cases are named by position, so a new one in the middle renames those after it.
INSTANTIATE_TEST_SUITE_P(
    Channels, Puts,
    testing::Values(
        PutCase{"C:Int", DBR_LONG, {}, {42}, dbPutOk, "42"},
        PutCase{"C:Int", DBR_SHORT, {}, {-3}, dbPutOk, "-3"},
        PutCase{"C:Int", DBR_DOUBLE, {}, {12.9}, dbPutOk, "12"},       // truncated
        PutCase{"C:Int", DBR_DOUBLE, {}, {1e12}, dbPutOk, "100"},      // saturated, then DRVH
        PutCase{"C:Int", DBR_STRING, {"0x10"}, {}, dbPutOk, "16"},
        PutCase{"C:Int", DBR_STRING, {""}, {}, dbPutOk, "0"},          // empty is 0
        PutCase{"C:Int", DBR_STRING, {"12abc"}, {}, dbPutBadValue, "7"},
        PutCase{"C:Int", DBR_LONG, {}, {5, 6, 7}, dbPutOk, "5"},       // a scalar takes the first
        PutCase{"C:Dbl", DBR_FLOAT, {}, {0.25}, dbPutOk, "0.25"},
        PutCase{"C:Dbl", DBR_DOUBLE, {}, {99}, dbPutOk, "5"},          // DRVH
        PutCase{"C:Dbl", DBR_STRING, {" 1.5 "}, {}, dbPutOk, "1.5"},
        PutCase{"C:Dbl", DBR_CHAR, {}, {200}, dbPutOk, "5"},
        PutCase{"C:Mode", DBR_STRING, {"Slow"}, {}, dbPutOk, "Slow"},  // by state name
        PutCase{"C:Mode", DBR_STRING, {"2"}, {}, dbPutOk, "Off"},      // else as an index
        PutCase{"C:Mode", DBR_STRING, {"Medium"}, {}, dbPutBadValue, "Fast"},
        PutCase{"C:Mode", DBR_ENUM, {}, {0}, dbPutOk, "Slow"},
        PutCase{"C:Mode", DBR_DOUBLE, {}, {1.7}, dbPutOk, "Fast"},
        PutCase{"C:Flag", DBR_STRING, {"On"}, {}, dbPutOk, "On"},
        PutCase{"C:Flag", DBR_LONG, {}, {5}, dbPutOk, "On"},           // any other number is 1
        PutCase{"C:Flag", DBR_SHORT, {}, {0}, dbPutOk, "Off"},
        PutCase{"C:Str", DBR_STRING, {"Aravis"}, {}, dbPutOk, "Aravis"},
        PutCase{"C:Str", DBR_DOUBLE, {}, {2.5}, dbPutOk, "2.5"},
        PutCase{"C:Str", DBR_LONG, {}, {-4}, dbPutOk, "-4"},
        PutCase{"C:Int_RBV", DBR_LONG, {}, {1}, dbPutOk, "1"},        // inputs take puts
        PutCase{"C:Dbl.EGU", DBR_STRING, {"inch"}, {}, dbPutOk, "inch"},
        PutCase{"C:Dbl.HOPR", DBR_STRING, {"20"}, {}, dbPutOk, "20"},
        PutCase{"C:Dbl.HOPR", DBR_LONG, {}, {30}, dbPutOk, "30"},
        PutCase{"C:Dbl.HOPR", DBR_STRING, {"x"}, {}, dbPutBadValue, "10"},
        PutCase{"C:Int.NAME", DBR_STRING, {"other"}, {}, dbPutReadOnly, "C:Int"}),
    [](const testing::TestParamInfo<PutCase> &info) { return "case" + std::to_string(info.index); });

TEST_F(Channels, RefusedWriteRaisesWriteAlarmWithTheDriversMessage)
{
    dbChannel *chan = open("C:Limited");
    epicsInt32 v = 9;
    char message[256];
    // The driver accepts at most 5 for this parameter, so 9 is turned down. The message must carry
    // both the driver's own text and the name of the asyn status.
    EXPECT_EQ(dbChannelPut(chan, DBR_LONG, &v, 1, message, sizeof message), dbPutRefused);
    EXPECT_NE(strstr(message, "at most 5"), nullptr) << message;
    EXPECT_NE(strstr(message, "asynError"), nullptr) << message;
    dbChannelState s;
    // The driver's callback comes later on another thread, so this has to wait. The good value 5
    // must not clear the write alarm; only the successful put of 2 below does that.
    EXPECT_EQ(waitLong(chan, 5, &s), 5) << "the value the driver left, from its callback";
    EXPECT_EQ(s.status, WRITE_ALARM) << "kept until the next write";
    EXPECT_EQ(s.severity, INVALID_ALARM);
    v = 2;
    EXPECT_EQ(dbChannelPut(chan, DBR_LONG, &v, 1, message, sizeof message), dbPutOk) << message;
    EXPECT_EQ(getLong(chan, &s), 2);
    EXPECT_EQ(s.severity, NO_ALARM);
}

// Collects updates as a server would: copies in the callback, never blocks for long.
struct Collector {
    // Guards all four vectors, which the callback fills on other threads while the test looks at
    // them.
    std::mutex mutex;
    std::vector<unsigned> masks;
    std::vector<double> values;
    std::vector<epicsUInt16> severities;
    std::vector<std::string> texts;
    // Static so that it fits a plain function pointer, with the collector passed as user. The
    // value is copied out by its type before returning, so nothing keeps a pointer into the
    // update.
    static void callback(void *user, const dbChannelUpdate *u)
    {
        Collector *c = static_cast<Collector *>(user);
        std::lock_guard<std::mutex> guard(c->mutex);
        // One mask and one severity are stored per update, and one entry in values or texts. On a
        // channel of a single type the indices therefore line up: masks[i] belongs to values[i].
        c->masks.push_back(u->mask);
        c->severities.push_back(u->state.severity);
        switch (u->type) {
        case DBR_LONG: c->values.push_back(*static_cast<const epicsInt32 *>(u->value)); break;
        case DBR_DOUBLE: c->values.push_back(*static_cast<const epicsFloat64 *>(u->value)); break;
        case DBR_ENUM: c->values.push_back(*static_cast<const epicsUInt16 *>(u->value)); break;
        case DBR_STRING: c->texts.push_back(static_cast<const char *>(u->value)); break;
        default: break;
        }
    }
    // Takes the mutex itself. It is not recursive, so code that already holds it must look at the
    // vectors directly.
    size_t size()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return masks.size();
    }
};

TEST_F(Channels, SubscribersGetEveryChangeFromPortThreadsInOrder)
{
    dbChannel *rbv = open("C:Int_RBV");
    Collector values, alarms;
    dbSubscription *v = dbChannelSubscribe(rbv, DBE_VALUE | DBE_ALARM, Collector::callback, &values);
    dbSubscription *a = dbChannelSubscribe(rbv, DBE_ALARM, Collector::callback, &alarms);
    ASSERT_NE(v, nullptr);
    ASSERT_NE(a, nullptr);
    // A mask that selects no events is rejected with null and creates no subscription.
    EXPECT_EQ(dbChannelSubscribe(rbv, 0, Collector::callback, &values), nullptr);

    const int n = 500;
    std::thread driver([this] {
        for (int i = 1; i <= n; i++)
            publish(port->intParam, i);
        publish(port->intParam, n); // unchanged: nothing posted
    });
    // After the join all values are published, but the callback thread may still be processing
    // them, so the count is polled next.
    driver.join();
    // Each value is processed on the callback thread, in the order published.
    for (int i = 0; i < 4000 && values.size() < static_cast<size_t>(n); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(values.size(), static_cast<size_t>(n));
    for (int i = 0; i < n; i++)
        ASSERT_EQ(values.values[static_cast<size_t>(i)], i + 1) << "in order, none lost";
    EXPECT_EQ(values.masks[0], static_cast<unsigned>(DBE_VALUE)) << "7 -> 1 is a value change";
    // 90 and above is HIHI: the alarm subscriber sees the changes of alarm only.
    EXPECT_EQ(values.masks[89], static_cast<unsigned>(DBE_VALUE | DBE_ALARM));
    // Values 91 to 500 stay in MAJOR, so the one change from no alarm to MAJOR at 90 is the only
    // alarm event of the whole run.
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(alarms.masks[0], static_cast<unsigned>(DBE_ALARM));
    EXPECT_EQ(alarms.values[0], 90);
    EXPECT_EQ(alarms.severities[0], MAJOR_ALARM);

    dbChannelUnsubscribe(v);
    // Going from 500 to 1 clears the alarm, so the remaining subscriber gets a second update. Its
    // arrival shows that the change was posted, which gives the silence of the removed
    // subscription a meaning.
    publish(port->intParam, 1);
    for (int i = 0; i < 4000 && alarms.size() < 2u; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(values.size(), static_cast<size_t>(n)) << "nothing after unsubscribing";
    EXPECT_EQ(alarms.size(), 2u);
    dbChannelUnsubscribe(a);
}

TEST_F(Channels, WritesPostToTheOutputItsReadbackAndItsFields)
{
    dbChannel *out = open("C:Limited");
    // onDesc collects the units field of C:Dbl, and onVal only the property events of C:Dbl
    // itself, not its values.
    Collector onOut, onSevr, onDesc, onVal;
    dbSubscription *s1 = dbChannelSubscribe(out, DBE_VALUE | DBE_ALARM, Collector::callback, &onOut);
    dbSubscription *s2 = dbChannelSubscribe(open("C:Limited.SEVR"), DBE_VALUE, Collector::callback, &onSevr);
    dbSubscription *s3 = dbChannelSubscribe(open("C:Dbl.EGU"), DBE_VALUE, Collector::callback, &onDesc);
    dbSubscription *s4 = dbChannelSubscribe(open("C:Dbl"), DBE_PROPERTY, Collector::callback, &onVal);
    epicsInt32 v = 3;
    char message[128];
    ASSERT_EQ(dbChannelPut(out, DBR_LONG, &v, 1, message, sizeof message), dbPutOk);
    // At least one, because the driver's callback for this write may or may not have posted by
    // now. The put's own post comes first, so values[0] is certain.
    ASSERT_GE(onOut.size(), 1u);
    EXPECT_EQ(onOut.values[0], 3);
    EXPECT_EQ(onSevr.size(), 0u) << "it started from the driver's value without an alarm";
    v = 8;
    ASSERT_EQ(dbChannelPut(out, DBR_LONG, &v, 1, message, sizeof message), dbPutRefused);
    // The processing posts what was written with the alarm; the driver's callback then gives
    // what it left.
    auto driverLeft = [&onOut] {
        // Looks at the vector under its own lock and not through size(), which would lock the same
        // mutex again. Waiting for a last value of 5 makes sure the driver's callback has come
        // through.
        std::lock_guard<std::mutex> guard(onOut.mutex);
        return onOut.values.size() >= 2u && onOut.values.back() == 5;
    };
    for (int i = 0; i < 4000 && !driverLeft(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        std::lock_guard<std::mutex> guard(onOut.mutex);
        // The driver's callbacks come from the callback thread, so the readback of the first
        // write may come after the second: find the refused write's post.
        size_t w = std::find(onOut.values.begin(), onOut.values.end(), 8.0) - onOut.values.begin();
        // If 8 was never posted, find returns the end and w equals the size, so this stops before
        // the indexing below. With updates 3, 8, 5 the refused write is at w = 1.
        ASSERT_LT(w, onOut.values.size());
        EXPECT_EQ(onOut.masks[w], static_cast<unsigned>(DBE_VALUE | DBE_ALARM));
        EXPECT_EQ(onOut.severities[w], INVALID_ALARM);
        EXPECT_EQ(onOut.values.back(), 5);
        EXPECT_EQ(onOut.severities.back(), INVALID_ALARM) << "the write's alarm stays";
    }
    // The severity changed once, from none to INVALID. The later callback with 5 leaves the alarm
    // as it is, so the field has nothing more to post.
    ASSERT_EQ(onSevr.size(), 1u);
    EXPECT_EQ(onSevr.values[0], INVALID_ALARM);

    // A DBR_STRING element is always a full MAX_STRING_SIZE array, so the buffer has that size and
    // not just the length of the text.
    char egu[MAX_STRING_SIZE] = "furlong";
    ASSERT_EQ(dbChannelPut(open("C:Dbl.EGU"), DBR_STRING, egu, 1, message, sizeof message), dbPutOk);
    ASSERT_EQ(onDesc.texts.size(), 1u);
    EXPECT_EQ(onDesc.texts[0], "furlong");
    // The single put to EGU reaches two subscribers: a value event on the field's own channel and
    // a property event on the record's value, whose units have changed. Both are there when the
    // put returns.
    ASSERT_EQ(onVal.size(), 1u);
    EXPECT_EQ(onVal.masks[0], static_cast<unsigned>(DBE_PROPERTY));
    dbChannelMeta m;
    dbChannelGetMeta(open("C:Dbl"), &m);
    EXPECT_STREQ(m.units, "furlong");
    // Must come before the end of the test, since the collectors are locals that the callbacks
    // write to.
    for (dbSubscription *s : {s1, s2, s3, s4})
        dbChannelUnsubscribe(s);
}

TEST_F(Channels, SubscribingAndReadingWhileAPortThreadPublishes)
{
    // A port thread posts while this one subscribes, reads and unsubscribes: the lock orders hold
    // (the sanitizer run checks the data races).
    std::atomic<bool> stop{false};
    std::atomic<int> last{0};
    std::thread driver([this, &stop, &last] {
        int i = 0;
        while (!stop) {
            publish(port->intParam, ++i);
            // Stored only after the publish has returned, so last never runs ahead of the port. It
            // tells the main loop when to end and gives the final value to wait for.
            last = i;
        }
    });
    dbChannel *rbv = open("C:Int_RBV");
    dbChannel *passive = open("C:Int");
    dbChannelState st;
    // At least 200 rounds, and on until the driver has published 2000 values.
    for (int round = 0; round < 200 || last < 2000; round++) {
        // A new collector for each round, unsubscribed before it goes out of scope, so that a
        // later update cannot reach a dead object. The lock guard is declared after it and is
        // therefore released first.
        Collector c;
        dbSubscription *s = dbChannelSubscribe(rbv, DBE_VALUE, Collector::callback, &c);
        getLong(rbv, &st);
        getLong(passive, &st);
        dbChannelUnsubscribe(s);
        std::lock_guard<std::mutex> guard(c.mutex);
        // The driver only counts up, so each update must be strictly greater than the one before;
        // a repeated or swapped one would fail. Rounds with no update or just one pass without a
        // comparison.
        for (size_t i = 1; i < c.values.size(); i++)
            ASSERT_GT(c.values[i], c.values[i - 1]) << "updates in the order of the changes";
    }
    // The thread has to be joined before last is read for the final checks, otherwise it could
    // publish one more value after the comparison value was taken.
    stop = true;
    driver.join();
    EXPECT_EQ(waitLong(rbv, last.load(), &st), last.load());
    EXPECT_EQ(waitLong(passive, last.load(), &st), last.load()) << "the output follows the driver";
}

TEST_F(Channels, PeriodicScanPollsAPassiveParameterFromIocInitOn)
{
    dbChannel *polled = open("C:Polled");
    epicsUInt16 scan = 0;
    dbChannelState s;
    ASSERT_EQ(dbChannelGet(open("C:Polled.SCAN"), &scan, 1, &s), 1);
    EXPECT_STREQ(dbChannelEnumString(open("C:Polled.SCAN"), scan), ".1 second");

    struct Seen {
        std::mutex mutex;
        std::vector<double> values;
        std::vector<unsigned> masks;
    } seen;
    // The cast needs no look at the type because C:Polled is a longin, whose value is a DBR_LONG.
    dbSubscription *sub = dbChannelSubscribe(polled, DBE_VALUE | DBE_ALARM, [](void *user, const dbChannelUpdate *u) {
        Seen *s = static_cast<Seen *>(user);
        std::lock_guard<std::mutex> guard(s->mutex);
        s->values.push_back(*static_cast<const epicsInt32 *>(u->value));
        s->masks.push_back(u->mask);
    }, &seen);
    // The inner block releases the mutex before the sleep, so the scan thread's callback can add
    // its update in the meantime.
    auto waitUntil = [&seen](size_t n) {
        for (int i = 0; i < 6000; i++) { // 60 s at most, for a loaded machine
            {
                std::lock_guard<std::mutex> guard(seen.mutex);
                if (seen.values.size() >= n)
                    return true;
            }
            usleep(10000);
        }
        return false;
    };
    EXPECT_EQ(getLong(polled, &s), 3) << "scanned since iocInit";
    // No callback: the scan reads the port itself.
    port->lock();
    // Unlike publish, this leaves out callParamCallbacks, so 11 can reach the record only through
    // a scan that calls readInt32.
    port->setIntegerParam(port->failingParam, 11);
    port->unlock();
    // The failure may be switched on only after 11 has arrived. Set earlier, it could make the
    // next scan fail, and the record would keep 3.
    ASSERT_TRUE(waitUntil(1));
    port->failing = true;
    ASSERT_TRUE(waitUntil(2));
    // Done before taking the mutex, so unsubscribing does not run while this thread holds the lock
    // the callback needs.
    dbChannelUnsubscribe(sub);
    std::lock_guard<std::mutex> guard(seen.mutex);
    EXPECT_EQ(seen.values[0], 11);
    EXPECT_EQ(seen.masks[0], static_cast<unsigned>(DBE_VALUE)) << "unchanged values are not posted";
    // The failed read keeps the value and changes only the alarm. The successful scans in between
    // found 11 again and posted nothing, so this update is at index 1.
    EXPECT_EQ(seen.values[1], 11);
    EXPECT_EQ(seen.masks[1], static_cast<unsigned>(DBE_ALARM)) << "the failed read";
    // The scan threads stop at exit.
    epicsExitCallAtExits();
}

} // namespace
