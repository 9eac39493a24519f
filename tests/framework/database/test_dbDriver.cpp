// Channels on the IOC's own database over the real driver and the in-process camera: what a
// network server serves of a running camera (identity, time stamps, alarms, a monitor of the
// array counter during acquisition, a write the driver refuses).
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "dbAccess.h"
#include "dbChannel.h"
#include "driverTestSupport.h"

namespace {

using namespace drvtest;

// Gives each test a driver port named DBDRV, the two templates loaded as 13GEM1:cam1: records, and
// a started IOC. Channels a test opens are kept in one list and closed together at the end.
class DriverChannels : public testing::Test {
protected:
    void SetUp() override
    {
        // The port comes first because the records loaded below name it through PORT. A fatal
        // failure in SetUp also keeps the test body from running against a half-built IOC.
        ASSERT_NE(createDriver("DBDRV"), nullptr) << console.text();
        const char *macros = "P=13GEM1:,R=cam1:,PORT=DBDRV";
        for (const char *t : {"gemloDetector.template", "gemloCamera.template"}) {
            std::string path = std::string(GEMLO_DB_DIR) + "/" + t;
            ASSERT_EQ(dbLoadRecords(path.c_str(), macros), 0) << console.text();
        }
        announceIocRunning();
    }
    void TearDown() override
    {
        // This covers the channels putText opens too; it never closes them itself.
        for (dbChannel *c : channels)
            dbChannelDelete(c);
    }
    // A name that cannot be opened is reported without ending the test, and the null is returned
    // but not stored, so TearDown deletes real channels only.
    dbChannel *open(const char *name)
    {
        dbChannel *c = dbChannelCreate(name);
        EXPECT_NE(c, nullptr) << name;
        if (c)
            channels.push_back(c);
        return c;
    }
    // Opens a further channel for every call, even for a name already open, and holds it until
    // TearDown.
    dbPutStatus putText(const char *name, const char *value, std::string *message = nullptr)
    {
        // A string element is a fixed block of MAX_STRING_SIZE bytes, so the whole zeroed buffer
        // is passed; longer text is cut to leave room for the terminator.
        char buf[MAX_STRING_SIZE] = {};
        snprintf(buf, sizeof buf, "%s", value);
        char msg[256];
        dbPutStatus s = dbChannelPut(open(name), DBF_STRING, buf, 1, msg, sizeof msg);
        if (message)
            *message = msg;
        return s;
    }
    ConsoleCapture console;
    std::vector<dbChannel *> channels;
};

TEST_F(DriverChannels, IdentityReadsWithItsTimeStampAndNoAlarm)
{
    epicsTimeStamp start;
    epicsTimeGetCurrent(&start);
    dbChannel *model = open("13GEM1:cam1:Model_RBV");
    ASSERT_EQ(dbChannelType(model), DBF_STRING);
    char text[MAX_STRING_SIZE];
    dbChannelState s;
    ASSERT_EQ(dbChannelGet(model, text, 1, &s), 1);
    char shell[256];
    ASSERT_EQ(dbGetValueString("13GEM1:cam1:Model_RBV", shell, sizeof shell), 0);
    EXPECT_STREQ(text, shell) << "the channel serves what dbgf shows";
    EXPECT_GT(strlen(text), 0u);
    EXPECT_EQ(s.severity, NO_ALARM);
    EXPECT_NE(s.time.secPastEpoch, 0u);

    // ADBase's AcquireTime: seconds, shown to 3 decimals, no units of its own.
    dbChannelMeta m;
    ASSERT_EQ(dbChannelGetMeta(open("13GEM1:cam1:AcquireTime"), &m), 0);
    EXPECT_STREQ(m.units, "");
    EXPECT_EQ(m.precision, 3);
    ASSERT_EQ(dbChannelGetMeta(open("13GEM1:cam1:ImageMode"), &m), 0);
    EXPECT_EQ(m.numStates, 3);
    EXPECT_STREQ(m.states[2], "Continuous");
}

TEST_F(DriverChannels, AMonitorOfTheArrayCounterSeesEveryValueInOrder)
{
    // The callback appends while the test's thread reads the size, so both sides take the mutex.
    struct Seen {
        std::mutex mutex;
        std::vector<epicsInt32> values;
    } seen;
    // Subscribing before Acquire is written puts the first counts in the list. Only differences
    // are checked later, so the first value may be any number.
    dbChannel *counter = open("13GEM1:cam1:ArrayCounter_RBV");
    dbSubscription *sub = dbChannelSubscribe(counter, DBE_VALUE | DBE_ALARM, [](void *user, const dbChannelUpdate *u) {
        Seen *s = static_cast<Seen *>(user);
        std::lock_guard<std::mutex> guard(s->mutex);
        s->values.push_back(*static_cast<const epicsInt32 *>(u->value));
    }, &seen);
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(putText("13GEM1:cam1:ImageMode", "Continuous"), dbPutOk);
    // At a period of 0.005 s, 40 updates need about 0.2 s; the 60 s limit below leaves room for a
    // slow machine.
    ASSERT_EQ(putText("13GEM1:cam1:AcquirePeriod", "0.005"), dbPutOk);
    ASSERT_EQ(putText("13GEM1:cam1:AcquireTime", "0.001"), dbPutOk);
    ASSERT_EQ(putText("13GEM1:cam1:Acquire", "Acquire"), dbPutOk);
    EXPECT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> guard(seen.mutex);
        return seen.values.size() >= 40;
    }, 60.0));
    ASSERT_EQ(putText("13GEM1:cam1:Acquire", "Done"), dbPutOk);
    // The callback holds a pointer to seen, so the subscription has to end before seen leaves
    // scope. It also ends before the mutex is taken, as a callback in progress would need that
    // mutex.
    dbChannelUnsubscribe(sub);
    std::lock_guard<std::mutex> guard(seen.mutex);
    ASSERT_GE(seen.values.size(), 40u);
    // A lost update such as 7 followed by 9, or a repeated one, fails here.
    for (size_t i = 1; i < seen.values.size(); i++)
        ASSERT_EQ(seen.values[i], seen.values[i - 1] + 1) << "update " << i;
}

TEST_F(DriverChannels, AWriteTheDriverRefusesRaisesTheWriteAlarm)
{
    std::string message;
    EXPECT_EQ(putText("13GEM1:cam1:ReverseX", "Yes", &message), dbPutRefused);
    EXPECT_NE(message.find("asynError"), std::string::npos) << message;
    dbChannelState s;
    epicsUInt16 v = 9;
    ASSERT_EQ(dbChannelGet(open("13GEM1:cam1:ReverseX"), &v, 1, &s), 1);
    EXPECT_EQ(s.status, WRITE_ALARM);
    EXPECT_EQ(s.severity, INVALID_ALARM);
    // An accepted write has to do two things: store state 0 and remove the alarm left by the
    // refused one.
    EXPECT_EQ(putText("13GEM1:cam1:ReverseX", "No"), dbPutOk);
    ASSERT_EQ(dbChannelGet(open("13GEM1:cam1:ReverseX"), &v, 1, &s), 1);
    EXPECT_EQ(v, 0);
    EXPECT_EQ(s.severity, NO_ALARM);
}

} // namespace
