// The waveform record against a port of the test's own: each element type with its device
// support, I/O Intr arrays from a port thread, Passive reads, writes of the Out forms, NELM/NORD,
// and dbgf.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "asynPortDriver.h"
#include "dbAccess.h"
#include "dbChannel.h"
#include "epicsStdio.h"
#include "SettingsPort.h"

namespace {

// One array parameter per interface, and a generic-pointer one as a plugin serves its arrays.
// Reads give the last array written (stored as doubles); writes of a negative first element are
// refused.
class WavePort : public asynPortDriver {
public:
    // The port has one address, 0. Every callback below publishes to that address, and the links
    // reach it with or without naming it.
    explicit WavePort(const char *name) : asynPortDriver(name, 1, 0, 0, 0, 1, 0, 0)
    {
        createParam("I8", asynParamInt8Array, &i8);
        createParam("I16", asynParamInt16Array, &i16);
        createParam("I32", asynParamInt32Array, &i32);
        createParam("F32", asynParamFloat32Array, &f32);
        createParam("F64", asynParamFloat64Array, &f64);
        createParam("GP", asynParamGenericPointer, &gp);
        // A plain scalar among the arrays, there so that W:Scalar can point array device support
        // at a parameter of the wrong type.
        createParam("INT", asynParamInt32, &intParam);
    }
    // Copies the stored doubles into the caller's buffer, converting each to T, so 1.5 read as an
    // integer gives 1. A failed read returns before value or nIn is touched.
    template <class T>
    asynStatus readAny(asynUser *u, T *value, size_t n, size_t *nIn)
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (failReads) {
            snprintf(u->errorMessage, static_cast<size_t>(u->errorMessageSize), "no array yet");
            return asynError;
        }
        // Copies no more than the caller has room for and no more than there is. W:Passive has
        // NELM 5 and three values are stored at first, so k is 3 and the record's length becomes
        // 3.
        size_t k = std::min(n, stored.size());
        for (size_t i = 0; i < k; i++)
            value[i] = static_cast<T>(stored[i]);
        *nIn = k;
        return asynSuccess;
    }
    template <class T>
    asynStatus writeAny(asynUser *u, const T *value, size_t n)
    {
        std::lock_guard<std::mutex> guard(mutex);
        // Testing n first keeps value[0] from being read in an empty array. A refused write
        // returns before stored changes, so the last accepted array stays.
        if (n > 0 && value[0] < 0) {
            snprintf(u->errorMessage, static_cast<size_t>(u->errorMessageSize), "no negative start");
            return asynError;
        }
        // Replaces the length as well as the values. A double holds every int8, int16, int32 and
        // float32 value exactly, so tests can compare with ==.
        stored.assign(value, value + n);
        writes++;
        return asynSuccess;
    }
    // The overrides differ only in element type and share one stored array whatever the parameter.
    // What is written through I16 would therefore also be read back through F64.
    asynStatus readInt8Array(asynUser *u, epicsInt8 *v, size_t n, size_t *nIn) override { return readAny(u, v, n, nIn); }
    asynStatus readInt16Array(asynUser *u, epicsInt16 *v, size_t n, size_t *nIn) override { return readAny(u, v, n, nIn); }
    asynStatus readInt32Array(asynUser *u, epicsInt32 *v, size_t n, size_t *nIn) override { return readAny(u, v, n, nIn); }
    asynStatus readFloat32Array(asynUser *u, epicsFloat32 *v, size_t n, size_t *nIn) override { return readAny(u, v, n, nIn); }
    asynStatus readFloat64Array(asynUser *u, epicsFloat64 *v, size_t n, size_t *nIn) override { return readAny(u, v, n, nIn); }
    asynStatus writeInt8Array(asynUser *u, epicsInt8 *v, size_t n) override { return writeAny(u, v, n); }
    asynStatus writeInt16Array(asynUser *u, epicsInt16 *v, size_t n) override { return writeAny(u, v, n); }
    asynStatus writeInt32Array(asynUser *u, epicsInt32 *v, size_t n) override { return writeAny(u, v, n); }
    asynStatus writeFloat32Array(asynUser *u, epicsFloat32 *v, size_t n) override { return writeAny(u, v, n); }
    asynStatus writeFloat64Array(asynUser *u, epicsFloat64 *v, size_t n) override { return writeAny(u, v, n); }

    // Returns a copy taken under the lock, so a test can compare it without holding the port's
    // mutex.
    std::vector<double> storedCopy()
    {
        std::lock_guard<std::mutex> guard(mutex);
        return stored;
    }

    int i8, i16, i32, f32, f64, gp, intParam;
    std::mutex mutex;
    // The starting array has a fraction and a negative value, so a float64 read shows that both
    // pass through unchanged.
    std::vector<double> stored{1.5, -2, 3};
    bool failReads = false;
    int writes = 0;
};

// Signed and unsigned records are paired on one parameter, so a single publish reaches both and
// each interprets the bits by its own FTVL. Records without SCAN process only when something is
// put to them. The last three records do not fit their links on purpose.
const char *waveDb = R"DB(
record(waveform, "W:C")  { field(DTYP, "asynInt8ArrayIn")    field(INP, "@asyn(WP)I8")  field(FTVL, "CHAR")   field(NELM, "8") field(SCAN, "I/O Intr") }
record(waveform, "W:UC") { field(DTYP, "asynInt8ArrayIn")    field(INP, "@asyn(WP)I8")  field(FTVL, "UCHAR")  field(NELM, "8") field(SCAN, "I/O Intr") }
record(waveform, "W:S")  { field(DTYP, "asynInt16ArrayIn")   field(INP, "@asyn(WP)I16") field(FTVL, "SHORT")  field(NELM, "8") field(SCAN, "I/O Intr") }
record(waveform, "W:US") { field(DTYP, "asynInt16ArrayIn")   field(INP, "@asyn(WP)I16") field(FTVL, "USHORT") field(NELM, "8") field(SCAN, "I/O Intr") }
record(waveform, "W:L")  { field(DTYP, "asynInt32ArrayIn")   field(INP, "@asyn(WP)I32") field(FTVL, "LONG")   field(NELM, "8") field(SCAN, "I/O Intr") }
record(waveform, "W:UL") { field(DTYP, "asynInt32ArrayIn")   field(INP, "@asyn(WP)I32") field(FTVL, "ULONG")  field(NELM, "8") field(SCAN, "I/O Intr") }
record(waveform, "W:F")  { field(DTYP, "asynFloat32ArrayIn") field(INP, "@asyn(WP)F32") field(FTVL, "FLOAT")  field(NELM, "8") field(SCAN, "I/O Intr") }
record(waveform, "W:D")  { field(DTYP, "asynFloat64ArrayIn") field(INP, "@asyn(WP)F64") field(FTVL, "DOUBLE") field(NELM, "8") field(SCAN, "I/O Intr")
    field(PREC, "2") field(EGU, "V") field(HOPR, "10") }
record(waveform, "W:GP") { field(DTYP, "asynInt16ArrayIn")   field(INP, "@asyn(WP 0)GP") field(FTVL, "USHORT") field(NELM, "4") field(SCAN, "I/O Intr") }
record(waveform, "W:Passive") { field(DTYP, "asynFloat64ArrayIn") field(INP, "@asyn(WP)F64") field(FTVL, "DOUBLE") field(NELM, "5") }
record(waveform, "W:Out") { field(DTYP, "asynInt16ArrayOut") field(INP, "@asyn(WP)I16") field(FTVL, "SHORT") field(NELM, "4") }
record(waveform, "W:UOut") { field(DTYP, "asynInt8ArrayOut") field(INP, "@asyn(WP)I8") field(FTVL, "UCHAR") field(NELM, "16") }
record(waveform, "W:Bad") { field(DTYP, "asynInt16ArrayIn") field(INP, "@asyn(WP)I16") field(FTVL, "FLOAT") }
record(waveform, "W:NoFtvl") { field(DTYP, "asynInt16ArrayIn") field(INP, "@asyn(WP)I16") }
record(waveform, "W:Scalar") { field(DTYP, "asynInt32ArrayIn") field(INP, "@asyn(WP)INT") field(FTVL, "LONG") }
)DB";

class Waveforms : public testing::Test {
protected:
    void SetUp() override
    {
        // The hook goes in before the database loads, because the messages about unresolved links
        // are printed during loading and one test looks for them.
        epicsStdoutSetHook(&Waveforms::hook, this);
        port = new WavePort("WP"); // lives until the process ends, as ports do in the IOC
        // The 3 stands for W:Bad, W:NoFtvl and W:Scalar. A record added to waveDb with a link that
        // does not resolve would change this number for every test in the fixture.
        ASSERT_EQ(gemlo_test::loadDbAndStart(waveDb, testing::TempDir()), 3) << text();
    }
    void TearDown() override
    {
        // The hook holds a pointer to this fixture, so it is removed before the fixture goes away.
        epicsStdoutSetHook(nullptr, nullptr);
        for (dbChannel *c : channels)
            dbChannelDelete(c);
    }
    // A static function with the fixture passed as arg, since the hook is a plain function
    // pointer. The lock lets text arrive from another thread while the test calls text() or
    // clear().
    static void hook(void *arg, const char *t)
    {
        Waveforms *self = static_cast<Waveforms *>(arg);
        std::lock_guard<std::mutex> guard(self->outMutex);
        self->out += t;
    }
    std::string text()
    {
        std::lock_guard<std::mutex> guard(outMutex);
        return out;
    }
    // Drops what was printed so far, so that the next exact comparison with text() sees the output
    // of one command only.
    void clear()
    {
        std::lock_guard<std::mutex> guard(outMutex);
        out.clear();
    }
    // The fixture owns the channel and deletes it in TearDown, so tests may pass the result
    // straight on without keeping it. A null result is returned but not stored.
    dbChannel *open(const char *name)
    {
        dbChannel *c = dbChannelCreate(name);
        if (c)
            channels.push_back(c);
        return c;
    }
    // Publishes from a thread of its own, as a driver or plugin does.
    template <class T>
    void publish(std::vector<T> values, int reason)
    {
        // The lambda is mutable because its captured copy of values would otherwise be const, and
        // the callbacks take a non-const pointer. The element type T picks the callbacks overload.
        std::thread t([this, values, reason]() mutable {
            callbacks(values.data(), values.size(), reason);
        });
        // The join comes before the flush, so everything the thread published is already handed
        // over when the flush starts.
        t.join();
        dbCallbackFlush(); // the records have processed what was published
    }
    // The overloads choose the interface from the element type alone, and the reason is passed
    // separately. That lets a test send several types under the one reason gp. The last argument
    // is address 0.
    void callbacks(epicsInt8 *v, size_t n, int r) { port->doCallbacksInt8Array(v, n, r, 0); }
    void callbacks(epicsInt16 *v, size_t n, int r) { port->doCallbacksInt16Array(v, n, r, 0); }
    void callbacks(epicsInt32 *v, size_t n, int r) { port->doCallbacksInt32Array(v, n, r, 0); }
    void callbacks(epicsFloat32 *v, size_t n, int r) { port->doCallbacksFloat32Array(v, n, r, 0); }
    void callbacks(epicsFloat64 *v, size_t n, int r) { port->doCallbacksFloat64Array(v, n, r, 0); }

    std::mutex outMutex;
    std::string out;
    WavePort *port = nullptr;
    std::vector<dbChannel *> channels;
};

// The elements of a channel, read as doubles of its native type.
std::vector<double> elements(dbChannel *c, long capacity, dbChannelState &s)
{
    // Asking for the channel's own type means the values are seen as served, without a further
    // conversion.
    dbrType type = dbChannelType(c);
    std::vector<char> buf(static_cast<size_t>(capacity) * dbrValueSize(type));
    long n = dbChannelGet(c, buf.data(), capacity, &s);
    std::vector<double> out;
    // Walks the full capacity, including the part past the current length. The resize at the end
    // cuts the result back to the n elements that dbChannelGet reported.
    for (long i = 0; i < capacity; i++) {
        const char *p = buf.data() + static_cast<size_t>(i) * dbrValueSize(type);
        switch (type) {
        // DBR_CHAR is read as unsigned, so the byte for -1 comes out as 255 for both W:C and W:UC.
        case DBR_CHAR: out.push_back(*reinterpret_cast<const epicsUInt8 *>(p)); break;
        case DBR_SHORT: out.push_back(*reinterpret_cast<const epicsInt16 *>(p)); break;
        case DBR_LONG: out.push_back(*reinterpret_cast<const epicsInt32 *>(p)); break;
        case DBR_FLOAT: out.push_back(*reinterpret_cast<const epicsFloat32 *>(p)); break;
        case DBR_DOUBLE: out.push_back(*reinterpret_cast<const epicsFloat64 *>(p)); break;
        default: break;
        }
    }
    out.resize(static_cast<size_t>(n));
    return out;
}

TEST_F(Waveforms, EachElementTypeArrivesInItsNativeType)
{
    struct Case {
        const char *name;
        // The type served to clients, which need not match FTVL. USHORT is served as LONG and
        // ULONG as DOUBLE, each wide enough for the unsigned range. dbgf goes by the field type
        // instead, so W:C prints -1 where the channel gives 255.
        dbrType type;
        std::vector<double> native; // what a server gets
        const char *dbgf;
    } cases[] = {
        {"W:C", DBR_CHAR, {255, 2, 127}, "DBF_CHAR[3]: -1 2 127"},
        {"W:UC", DBR_CHAR, {255, 2, 127}, "DBF_UCHAR[3]: 255 2 127"},
        {"W:S", DBR_SHORT, {-2, -25536}, "DBF_SHORT[2]: -2 -25536"},
        {"W:US", DBR_LONG, {65534, 40000}, "DBF_USHORT[2]: 65534 40000"},
        {"W:L", DBR_LONG, {-5, 70000}, "DBF_LONG[2]: -5 70000"},
        {"W:UL", DBR_DOUBLE, {4294967295.0, 1}, "DBF_ULONG[2]: 4294967295 1"},
        {"W:F", DBR_FLOAT, {1.5, -0.25}, "DBF_FLOAT[2]: 1.5 -0.25"},
        {"W:D", DBR_DOUBLE, {2.25, 1e-3}, "DBF_DOUBLE[2]: 2.25 0.001"},
    };
    publish(std::vector<epicsInt8>{-1, 2, 127}, port->i8);
    // 40000 does not fit a signed 16-bit value and wraps to 40000 - 65536 = -25536, which is what
    // W:S expects.
    publish(std::vector<epicsInt16>{-2, static_cast<epicsInt16>(40000)}, port->i16);
    publish(std::vector<epicsInt32>{-5, 70000}, port->i32);
    publish(std::vector<epicsFloat32>{1.5f, -0.25f}, port->f32);
    // W:D has PREC 2, yet dbgf is expected to print 0.001, so the precision does not round its
    // output.
    publish(std::vector<epicsFloat64>{2.25, 1e-3}, port->f64);
    // The same 16-bit patterns as unsigned, and 32-bit ones, for the U types.
    for (const Case &c : cases) {
        // 65534 has the same 16 bits as -2, which W:US must show as 65534.
        if (std::string(c.name) == "W:US")
            publish(std::vector<epicsInt16>{static_cast<epicsInt16>(65534), static_cast<epicsInt16>(40000)}, port->i16);
        // W:L listens to the same parameter, so this overwrites its -5 and 70000. W:L must stay
        // ahead of W:UL in the table, so that it is checked first.
        if (std::string(c.name) == "W:UL")
            publish(std::vector<epicsInt32>{-1, 1}, port->i32);
        dbChannel *chan = open(c.name);
        ASSERT_NE(chan, nullptr) << c.name;
        EXPECT_EQ(dbChannelType(chan), c.type) << c.name;
        // The channel's element count is the capacity NELM, while s.count below is the current
        // length.
        EXPECT_EQ(dbChannelElements(chan), 8) << c.name;
        dbChannelState s;
        EXPECT_EQ(elements(chan, 8, s), c.native) << c.name;
        EXPECT_EQ(s.count, static_cast<long>(c.native.size())) << "NORD of " << c.name;
        EXPECT_EQ(s.severity, NO_ALARM) << c.name;
        clear();
        EXPECT_EQ(dbgf(c.name), 0);
        EXPECT_EQ(text(), std::string(c.dbgf) + "\n") << c.name;
    }
}

TEST_F(Waveforms, ArraysAreCutAtNelmAndPaddedForAFixedCount)
{
    dbChannel *chan = open("W:L");
    dbChannel *nord = open("W:L.NORD");
    dbChannel *nelm = open("W:L.NELM");
    ASSERT_NE(nord, nullptr);
    ASSERT_NE(nelm, nullptr);
    dbChannelState s;
    // W:L is scanned on I/O Intr and nothing has processed it yet, so it has no elements and still
    // carries its undefined alarm.
    EXPECT_EQ(elements(chan, 8, s).size(), 0u) << "nothing published yet";
    EXPECT_EQ(s.status, UDF_ALARM);
    EXPECT_EQ(s.severity, INVALID_ALARM);

    publish(std::vector<epicsInt32>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, port->i32);
    EXPECT_EQ(elements(chan, 8, s), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(s.count, 8);
    // A shorter array after a full one must bring the length down from 8 to 2 and not leave old
    // elements visible.
    publish(std::vector<epicsInt32>{9, 8}, port->i32);
    // Filled with -1 so that the zeros expected past the second element can only have been written
    // by dbChannelGet.
    std::vector<epicsInt32> fixed(6, -1);
    EXPECT_EQ(dbChannelGet(chan, fixed.data(), 6, &s), 2);
    EXPECT_EQ(fixed, (std::vector<epicsInt32>{9, 8, 0, 0, 0, 0})) << "zeros past NORD";
    double v = 0; // NORD and NELM are unsigned 32-bit fields: served as doubles
    dbChannelGet(nord, &v, 1, &s);
    EXPECT_EQ(v, 2);
    dbChannelGet(nelm, &v, 1, &s);
    EXPECT_EQ(v, 8);
    clear();
    publish(std::vector<epicsInt32>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, port->i32);
    EXPECT_EQ(dbgf("W:L"), 0);
    EXPECT_EQ(text(), "DBF_LONG[8]: 0 1 2 3 4 5 6 7\n");

    dbChannelMeta m;
    // These come from the record's PREC, EGU and HOPR fields, so no array has to be published to
    // W:D first.
    ASSERT_EQ(dbChannelGetMeta(open("W:D"), &m), 0);
    EXPECT_EQ(m.precision, 2);
    EXPECT_STREQ(m.units, "V");
    EXPECT_EQ(m.upperDisp, 10);
}

TEST_F(Waveforms, EveryArrayIsPostedAndNordWhenItChanges)
{
    // The subscription callbacks are lambdas without captures, so that they convert to function
    // pointers. What they record goes through this struct, passed as user.
    struct Seen {
        std::mutex mutex;
        std::vector<std::vector<epicsInt16>> arrays;
        std::vector<double> nords;
    } seen;
    dbSubscription *a = dbChannelSubscribe(open("W:S"), DBE_VALUE, [](void *user, const dbChannelUpdate *u) {
        Seen *s = static_cast<Seen *>(user);
        const epicsInt16 *p = static_cast<const epicsInt16 *>(u->value);
        std::lock_guard<std::mutex> guard(s->mutex);
        // Copies the elements during the callback, using the update's own count, so the test does
        // not depend on the pointer afterwards.
        s->arrays.emplace_back(p, p + u->state.count);
    }, &seen);
    dbSubscription *n = dbChannelSubscribe(open("W:S.NORD"), DBE_VALUE, [](void *user, const dbChannelUpdate *u) {
        Seen *s = static_cast<Seen *>(user);
        std::lock_guard<std::mutex> guard(s->mutex);
        s->nords.push_back(*static_cast<const double *>(u->value));
    }, &seen);
    // The lengths run 2, 2, 1, so NORD is posted twice, as 2 and 1, while all three arrays are
    // posted. Each publish flushes before the next, which keeps the two equal arrays apart.
    publish(std::vector<epicsInt16>{1, 2}, port->i16);
    publish(std::vector<epicsInt16>{1, 2}, port->i16);
    publish(std::vector<epicsInt16>{3}, port->i16);
    // Both subscriptions end before the checks, which read seen without taking its lock.
    dbChannelUnsubscribe(a);
    dbChannelUnsubscribe(n);
    ASSERT_EQ(seen.arrays.size(), 3u) << "equal arrays are posted too";
    EXPECT_EQ(seen.arrays[2], std::vector<epicsInt16>{3});
    EXPECT_EQ(seen.nords, (std::vector<double>{2, 1}));
}

TEST_F(Waveforms, AGenericPointerParameterTakesItsOwnInterfaceOnly)
{
    // A plugin passes one array on each interface under one reason.
    publish(std::vector<epicsInt8>{9, 9, 9}, port->gp);
    // 50000 travels as a negative int16 and returns as 50000 because FTVL is USHORT. The fifth
    // element is lost to NELM 4. The int8 array before it and the float64 array after it must
    // leave no trace, or the result would hold nines or a single 7.
    publish(std::vector<epicsInt16>{static_cast<epicsInt16>(50000), 2, 3, 4, 5}, port->gp);
    publish(std::vector<epicsFloat64>{7}, port->gp);
    dbChannelState s;
    EXPECT_EQ(elements(open("W:GP"), 4, s), (std::vector<double>{50000, 2, 3, 4}));
}

TEST_F(Waveforms, PassiveReadsThePortAndAFailedReadKeepsTheArray)
{
    dbChannel *chan = open("W:Passive");
    // W:Passive has no SCAN, so a put to PROC is what makes it process and read the port.
    dbChannel *proc = open("W:Passive.PROC");
    epicsUInt8 one = 1;
    char message[128];
    dbChannelState s;
    EXPECT_EQ(dbChannelPut(proc, DBR_CHAR, &one, 1, message, sizeof message), dbPutOk);
    EXPECT_EQ(elements(chan, 5, s), (std::vector<double>{1.5, -2, 3})) << "processing read the port";
    EXPECT_EQ(s.severity, NO_ALARM);
    port->failReads = true;
    EXPECT_EQ(elements(chan, 5, s), (std::vector<double>{1.5, -2, 3}));
    EXPECT_EQ(s.severity, NO_ALARM) << "a read does not read the port";
    // The put itself still succeeds when the port read fails. The failure appears only in the
    // record's alarm state.
    EXPECT_EQ(dbChannelPut(proc, DBR_CHAR, &one, 1, message, sizeof message), dbPutOk);
    EXPECT_EQ(elements(chan, 5, s), (std::vector<double>{1.5, -2, 3})) << "a failed read keeps the array";
    EXPECT_EQ(s.status, READ_ALARM);
    EXPECT_EQ(s.severity, INVALID_ALARM);
    // One good read is enough to clear the alarm left by the failed one.
    port->failReads = false;
    EXPECT_EQ(dbChannelPut(proc, DBR_CHAR, &one, 1, message, sizeof message), dbPutOk);
    EXPECT_EQ(elements(chan, 5, s).size(), 3u);
    EXPECT_EQ(s.severity, NO_ALARM);
}

TEST_F(Waveforms, OutFormsWriteTheArrayAndItsLength)
{
    dbChannel *chan = open("W:Out");
    EXPECT_EQ(dbChannelWritable(chan), 1);
    EXPECT_EQ(dbChannelWritable(open("W:S.NORD")), 0);
    // 2.9 is truncated to 2, 70000 is held at 32767 and -70000 at -32768, and the fifth value
    // falls past NELM 4. The first value is positive, so the port accepts the write.
    double in[] = {1, 2.9, 70000, -70000, 5};
    char message[256];
    ASSERT_EQ(dbChannelPut(chan, DBR_DOUBLE, in, 5, message, sizeof message), dbPutOk) << message;
    EXPECT_EQ(port->storedCopy(), (std::vector<double>{1, 2, 32767, -32768})) << "truncated, held, cut at NELM";
    dbChannelState s;
    EXPECT_EQ(elements(chan, 4, s).size(), 4u);

    // The second string has spaces around the number, which the conversion must ignore.
    char texts[2][MAX_STRING_SIZE] = {"7", " 8 "};
    ASSERT_EQ(dbChannelPut(chan, DBR_STRING, texts, 2, message, sizeof message), dbPutOk) << message;
    EXPECT_EQ(port->storedCopy(), (std::vector<double>{7, 8}));
    EXPECT_EQ(elements(chan, 4, s), (std::vector<double>{7, 8})) << "NORD follows the write";
    char bad[1][MAX_STRING_SIZE] = {"x"};
    EXPECT_EQ(dbChannelPut(chan, DBR_STRING, bad, 1, message, sizeof message), dbPutBadValue);

    // The values convert without trouble, but the leading -1 makes writeAny refuse them. The
    // port's error text must reach the caller's message, and the record must go into write alarm.
    epicsInt32 refused[] = {-1, 2};
    EXPECT_EQ(dbChannelPut(chan, DBR_LONG, refused, 2, message, sizeof message), dbPutRefused);
    EXPECT_NE(strstr(message, "no negative start"), nullptr) << message;
    // Called only to fill s with the alarm state; the elements are not looked at.
    elements(chan, 4, s);
    EXPECT_EQ(s.status, WRITE_ALARM);
    EXPECT_EQ(s.severity, INVALID_ALARM);

    clear();
    // dbpf takes a bracketed list with uneven spacing and prints the array as it stands after the
    // write.
    EXPECT_EQ(dbpf("W:Out", "[4, 5,6]"), 0) << text();
    EXPECT_EQ(text(), "DBF_SHORT[3]: 4 5 6\n");
    EXPECT_EQ(port->storedCopy(), (std::vector<double>{4, 5, 6}));
    clear();
    // One word that is not a number rejects the whole list, including the valid 4 before it.
    EXPECT_EQ(dbpf("W:Out", "4 five"), -1);
    EXPECT_NE(text().find("not a list of numbers"), std::string::npos) << text();

    // Text into a byte waveform keeps every byte.
    epicsUInt8 bytes[] = {'h', 0xc3, 0xa9, 0};
    ASSERT_EQ(dbChannelPut(open("W:UOut"), DBR_CHAR, bytes, 4, message, sizeof message), dbPutOk);
    // 0xc3 is 195, and 195 - 256 = -61; 0xa9 is 169, giving -87. The closing zero counts as a
    // fourth element. The text has to start with a byte below 0x80, since the port refuses a
    // negative first element.
    EXPECT_EQ(port->storedCopy(), (std::vector<double>{'h', -61, -87, 0})) << "as int8 on the port";
}

TEST_F(Waveforms, MismatchedDeviceSupportLeavesTheRecordUnusable)
{
    // Taken before any clear(), because the messages were printed while SetUp loaded the database.
    std::string t = text();
    EXPECT_EQ(dbRecordUsable("W:Bad"), 0);
    EXPECT_NE(t.find("W:Bad: link does not resolve: asynInt16ArrayIn needs FTVL SHORT or USHORT, not FLOAT"),
              std::string::npos) << t;
    // W:NoFtvl sets no FTVL, and the message shows that it is then treated as UCHAR, which does
    // not fit 16-bit support.
    EXPECT_NE(t.find("W:NoFtvl: link does not resolve: asynInt16ArrayIn needs FTVL SHORT or USHORT, not UCHAR"),
              std::string::npos) << t;
    EXPECT_NE(t.find("W:Scalar: link does not resolve: parameter \"INT\" is int32"), std::string::npos) << t;
    dbChannelState s;
    // A channel to an unusable record can still be opened and read, and it reports an invalid
    // alarm.
    elements(open("W:Bad"), 1, s);
    EXPECT_EQ(s.severity, INVALID_ALARM);
}

TEST_F(Waveforms, ReadersWhileAPortThreadPublishesSeeWholeArrays)
{
    std::atomic<bool> stop{false};
    std::thread driver([this, &stop] {
        std::vector<epicsInt32> v(8);
        for (epicsInt32 i = 0; !stop; i++) {
            // All eight elements get the same number, so a read that mixed two arrays would show
            // unequal elements. The same buffer is refilled on each round, so the records must not
            // go on using it after the callback returns.
            for (auto &e : v)
                e = i;
            port->doCallbacksInt32Array(v.data(), v.size(), port->i32, 0);
        }
    });
    dbChannel *chan = open("W:L");
    dbChannelState s;
    for (int i = 0; i < 2000; i++) {
        std::vector<double> e = elements(chan, 8, s);
        // Reads made before the first array has been processed are empty, and prove nothing either
        // way.
        if (e.empty())
            continue;
        ASSERT_EQ(e.size(), 8u);
        for (double x : e)
            ASSERT_EQ(x, e[0]) << "an array is never half old, half new";
    }
    // The thread uses stop by reference, so it is told to end and joined before stop goes out of
    // scope.
    stop = true;
    driver.join();
}

} // namespace
