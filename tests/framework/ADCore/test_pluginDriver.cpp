// The plugin base against a test source: parameters, finding the source, the queue and its
// drops, blocking callbacks, enabling, chains, changes while arrays flow, and references.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "asynTestSupport.h"
#include "pluginTestSupport.h"

using namespace plugintest;

namespace {

// Drives a plugin from a test source through asyn parameter writes and reads, then compares what
// the plugin recorded with what the source sent. startPlugin builds a plugin, starts it and
// enables its callbacks, in that order, and most tests begin with it. In blocking mode results can
// be read straight after a send, while in queued mode the tests poll with waitFor, since another
// thread does the work. A gate, worked by shut and open, holds arrays inside the plugin so that
// queue and drop counts become exact. Sources are declared before the plugins that use them, so
// they are destroyed after them.
std::unique_ptr<TestPlugin> startPlugin(const char *name, const char *source, int queueSize = 2,
                                        int blocking = 0, int addr = 0, int maxThreads = 1)
{
    std::unique_ptr<TestPlugin> p(new TestPlugin(name, source, queueSize, blocking, addr,
                                                 maxThreads));
    p->start();
    EXPECT_EQ(writeInt(name, "ENABLE_CALLBACKS", 1), asynSuccess);
    return p;
}

void sleepForMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Counts occurrences of s, overlapping ones included, because the search resumes one character
// after the last match: "aa" is found twice in "aaa".
size_t countOf(const std::string &text, const std::string &s)
{
    size_t n = 0;
    for (size_t pos = text.find(s); pos != std::string::npos; pos = text.find(s, pos + 1)) ++n;
    return n;
}

/* ---- construction ---- */

struct ArgsCase {
    // The name serves twice: PrintTo shows it in failure messages, and the suite's name generator
    // makes it part of the test name, so it must be unique and hold only letters, digits and
    // underscores.
    const char *name;
    int queueSize, blocking, maxThreads;
    // What the parameters must read back after the constructor has brought the three arguments
    // into range.
    int expectQueue, expectBlocking, expectMaxThreads;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ArgsCase &c, std::ostream *os) { *os << c.name; }

class ConstructorArguments : public ::testing::TestWithParam<ArgsCase> {};

// The plugin here is neither started nor enabled, so what is read back comes from the constructor
// alone.
TEST_P(ConstructorArguments, BecomeTheParameters)
{
    const ArgsCase &c = GetParam();
    TestSource src("SRC");
    TestPlugin p("PLUG", "SRC", c.queueSize, c.blocking, 0, c.maxThreads);
    EXPECT_EQ(readInt("PLUG", "QUEUE_SIZE"), c.expectQueue);
    // Nothing has been queued, so the free count equals the queue size after correction, not the
    // argument: for -4 both read 1.
    EXPECT_EQ(readInt("PLUG", "QUEUE_FREE"), c.expectQueue);
    EXPECT_EQ(readInt("PLUG", "BLOCKING_CALLBACKS"), c.expectBlocking);
    EXPECT_EQ(readInt("PLUG", "MAX_THREADS"), c.expectMaxThreads);
    // One thread is the starting value whatever the maximum is; the Plain case allows 3 and still
    // reads 1.
    EXPECT_EQ(readInt("PLUG", "NUM_THREADS"), 1);
    EXPECT_EQ(readInt("PLUG", "DROPPED_ARRAYS"), 0);
    EXPECT_EQ(readInt("PLUG", "NDARRAY_ADDR"), 0);
    EXPECT_EQ(readString("PLUG", "NDARRAY_PORT"), "SRC");
    EXPECT_EQ(readString("PLUG", "PLUGIN_TYPE"), "TestPlugin");
    EXPECT_EQ(readString("PLUG", "PORT_NAME_SELF"), "PLUG");
    EXPECT_EQ(readInt("PLUG", "ARRAY_CALLBACKS"), 1);
    EXPECT_DOUBLE_EQ(readFloat("PLUG", "SORT_TIME"), 0.1);
    // No value until a client says: a plugin starts disabled.
    EXPECT_EQ(readInt("PLUG", "ENABLE_CALLBACKS"), -999999);
    EXPECT_FALSE(p.isConnected());
    // The platform's rule for finding a source's callbacks: the same index in every array port.
    EXPECT_EQ(p.NDArrayData, src.NDArrayData);
    // What the plugin keeps to itself cannot be written.
    EXPECT_NE(writeInt("PLUG", "QUEUE_FREE", 5), asynSuccess);
    EXPECT_NE(writeInt("PLUG", "MAX_THREADS", 5), asynSuccess);
    EXPECT_NE(writeString("PLUG", "PLUGIN_TYPE", "x"), asynSuccess);
    // The refused write must also leave the old value in place, which the error status alone would
    // not show.
    EXPECT_EQ(readInt("PLUG", "MAX_THREADS"), c.expectMaxThreads);
}

// Sizes and thread limits below one become 1 (0 and -4 both give a queue of 1), and a non-zero
// blocking argument is stored as 1, as 7 shows.
INSTANTIATE_TEST_SUITE_P(
    PluginBase, ConstructorArguments,
    ::testing::Values(ArgsCase{"Plain", 5, 0, 3, 5, 0, 3},
                      ArgsCase{"QueueBelowOne", 0, 0, 1, 1, 0, 1},
                      ArgsCase{"NegativeQueue", -4, 1, 2, 1, 1, 2},
                      ArgsCase{"BlockingAnyNonZero", 3, 7, 1, 3, 1, 1},
                      ArgsCase{"MaxThreadsBelowOne", 3, 0, 0, 3, 0, 1}),
    [](const ::testing::TestParamInfo<ArgsCase> &info) { return info.param.name; });

/* ---- finding the source ---- */

TEST(PluginBase, AMissingSourceIsSaidOnceAndThePluginWaitsForAGoodOne)
{
    // Capturing starts before the plugin exists, so a message printed while it is built or enabled
    // is counted too.
    StdoutCapture console;
    // Left empty for now, but declared ahead of the plugin so that the source outlives it on every
    // way out of the test, a failed ASSERT included.
    std::unique_ptr<TestSource> src;
    std::unique_ptr<TestPlugin> p = startPlugin("PLUG", "NOPE");
    const std::string line = "PLUG: cannot connect to array port \"NOPE\" address 0: no such "
                             "port; not connected";
    // Records that write the same source again (PINI, a second enable) repeat nothing.
    ASSERT_EQ(writeString("PLUG", "NDARRAY_PORT", "NOPE"), asynSuccess);
    ASSERT_EQ(writeInt("PLUG", "ENABLE_CALLBACKS", 1), asynSuccess);
    // The count covers startPlugin as well as the two writes above, so repeated attempts at the
    // same bad source must add up to one line.
    EXPECT_EQ(countOf(console.text(), line), 1u) << console.text();
    EXPECT_FALSE(p->isConnected());

    src.reset(new TestSource("SRC"));
    // This array is lost for good: the later connection does not fetch it, which is why the ids
    // below hold 2 and not 1.
    src->send(1);
    EXPECT_EQ(p->count(), 0u) << "not connected to a port that came later by itself";
    ASSERT_EQ(writeString("PLUG", "NDARRAY_PORT", "SRC"), asynSuccess);
    EXPECT_TRUE(p->isConnected());
    src->send(2);
    // The plugin is non-blocking, so the array is processed in another thread and the count has to
    // be polled.
    ASSERT_TRUE(waitFor([&] { return p->count() == 1; }));
    EXPECT_EQ(p->ids(), std::vector<int>{2});

    // Each other fault, once, with the reason; the plugin is left unconnected.
    struct Bad {
        const char *port;
        int addr;
        const char *why;
    } const bad[] = {{"SRC", 1, "its addresses are 0 to 0"},
                     {"PLUG", 0, "a plugin cannot take its own arrays"},
                     {"", 0, "NDArrayPort names no port"}};
    for (const Bad &b : bad) {
        // Emptied for each case, so that the count below does not include messages of earlier
        // cases.
        console.clear();
        writeInt("PLUG", "NDARRAY_ADDR", b.addr);
        writeString("PLUG", "NDARRAY_PORT", b.port);
        // Two writes, one message. In the first case the port is already SRC, so the address write
        // and the port write both leave the plugin at SRC address 1, and the fault may be said
        // just once.
        EXPECT_EQ(countOf(console.text(), b.why), 1u) << console.text();
        EXPECT_FALSE(p->isConnected()) << b.why;
        // Back to address 0, so that the next case fails for its own reason and the final
        // reconnect finds a valid address.
        writeInt("PLUG", "NDARRAY_ADDR", 0);
    }
    // Sent while the port name is still the empty one of the last case, so array 3 must be missing
    // from the ids below.
    src->send(3);
    writeString("PLUG", "NDARRAY_PORT", "SRC");
    src->send(4);
    ASSERT_TRUE(waitFor([&] { return p->count() == 2; }));
    EXPECT_EQ(p->ids(), (std::vector<int>{2, 4}));
    p.reset();
}

TEST(PluginBase, TheAddressSelectsWhichOfTheSourcesCallbacksArrive)
{
    TestSource src("SRC", 2);
    // Blocking mode lets the ids be checked right after each send; the plugin starts on address 1
    // of the source's two.
    std::unique_ptr<TestPlugin> p = startPlugin("PLUG", "SRC", 5, 1, 1);
    src.send(1, 0);
    src.send(2, 1);
    EXPECT_EQ(p->ids(), std::vector<int>{2});
    // Writing the address alone must move the connection; the port is not written again.
    ASSERT_EQ(writeInt("PLUG", "NDARRAY_ADDR", 0), asynSuccess);
    src.send(3, 0);
    src.send(4, 1);
    EXPECT_EQ(p->ids(), (std::vector<int>{2, 3}));
}

/* ---- the queue ---- */

TEST(PluginBase, AFullQueueDropsAndCountsWhileTheSourceGoesOn)
{
    TestSource src("SRC");
    std::unique_ptr<TestPlugin> p = startPlugin("PLUG", "SRC", 2);
    // With the gate shut, the plugin's thread stays inside the array it has taken, and the queue
    // can be filled to a known level.
    p->shut();
    src.send(1);
    // Array 1 must have left the queue before more are sent. Otherwise it would still hold one of
    // the two places, and four arrays would be dropped instead of three.
    ASSERT_TRUE(waitFor([&] { return p->inside() == 1; }));
    // Each send returns while the plugin is held: the source never waits for it.
    for (int id = 2; id <= 6; ++id) src.send(id);
    // Of arrays 2 to 6, two fill the queue and 4, 5 and 6 find it full.
    EXPECT_EQ(readInt("PLUG", "DROPPED_ARRAYS"), 3);
    EXPECT_EQ(readInt("PLUG", "QUEUE_FREE"), 0);
    // Queued arrays hold references of their own: the source let go of its references, yet
    // the one in work and the two queued are still in use.
    EXPECT_EQ(src.inUse(), 3);

    StdoutCapture console;
    p->report(stdout, 0);
    EXPECT_NE(console.text().find("Plugin TestPlugin: source SRC address 0, connected; callbacks "
                                  "enabled, non-blocking; queue 2 of 2 used; 3 dropped; 1 thread"),
              std::string::npos)
        << console.text();

    p->open();
    // The count and the references are awaited together, since an array can be counted as
    // processed before its last reference is dropped.
    ASSERT_TRUE(waitFor([&] { return p->count() == 3 && src.inUse() == 0; }));
    EXPECT_EQ(p->ids(), (std::vector<int>{1, 2, 3}));
    for (const Seen &s : p->seen()) {
        EXPECT_NE(s.thread, std::this_thread::get_id());
        EXPECT_EQ(s.threadName, "PLUG_Plugin_1");
        EXPECT_EQ(s.pool, src.pNDArrayPool);
    }
    // Polled as well: the parameter may catch up a moment after the last array has been processed.
    EXPECT_TRUE(waitFor([&] { return readInt("PLUG", "QUEUE_FREE") == 2; }));
    EXPECT_EQ(readInt("PLUG", "ARRAY_COUNTER"), 3);
    EXPECT_EQ(readInt("PLUG", "DROPPED_ARRAYS"), 3);
    // A client may write this counter, unlike QUEUE_FREE, and so start counting afresh.
    EXPECT_EQ(writeInt("PLUG", "DROPPED_ARRAYS", 0), asynSuccess);
    EXPECT_EQ(readInt("PLUG", "DROPPED_ARRAYS"), 0);
}

TEST(PluginBase, BeforeStartArraysOnlyQueue)
{
    TestSource src("SRC");
    std::unique_ptr<TestPlugin> p(new TestPlugin("PLUG", "SRC", 3));
    writeInt("PLUG", "ENABLE_CALLBACKS", 1);
    // No thread takes arrays out yet, so the queue of 3 holds arrays 1 to 3 and the fourth is
    // dropped.
    for (int id = 1; id <= 4; ++id) src.send(id);
    EXPECT_EQ(p->count(), 0u);
    EXPECT_EQ(readInt("PLUG", "DROPPED_ARRAYS"), 1);
    p->start();
    ASSERT_TRUE(waitFor([&] { return p->count() == 3 && src.inUse() == 0; }));
    EXPECT_EQ(p->ids(), (std::vector<int>{1, 2, 3}));
}

TEST(PluginBase, TheSourcesSideOfAQueuedArrayAllocatesNothing)
{
    TestSource src("SRC");
    std::unique_ptr<TestPlugin> p = startPlugin("PLUG", "SRC", 1);
    p->shut();
    // Made once, ahead of the measurement, so that the loop below counts the cost of the callbacks
    // and not that of making arrays.
    NDArray *a = src.make(1);
    src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
    // The single queue place must be empty again before the loop, or the number of drops would be
    // 50 and not 49.
    ASSERT_TRUE(waitFor([&] { return p->inside() == 1; }));
    long before = allocationsOnThisThread();
    // The first pass queues the array and the other 49 find the queue full, so both the queueing
    // and the dropping path are measured.
    for (int i = 0; i < 50; ++i) src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
    EXPECT_EQ(allocationsOnThisThread(), before);
    EXPECT_EQ(readInt("PLUG", "DROPPED_ARRAYS"), 49);
    // Gives up the test's own reference; those for the array in work and the queued one last until
    // the gate opens.
    a->release();
    p->open();
    EXPECT_TRUE(waitFor([&] { return src.inUse() == 0; }));
}

/* ---- blocking, enabling, rate ---- */

TEST(PluginBase, BlockingCallbacksRunInTheCallersThreadAndSwitchAtRunTime)
{
    TestSource src("SRC");
    std::unique_ptr<TestPlugin> p = startPlugin("PLUG", "SRC", 2, 1);
    src.send(1);
    ASSERT_EQ(p->count(), 1u) << "processed before the source's call returned";
    EXPECT_EQ(p->seen()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(src.inUse(), 0);
    EXPECT_GE(readFloat("PLUG", "EXECUTION_TIME"), 0.0);
    StdoutCapture console;
    p->report(stdout, 0);
    // In blocking mode the plugin has no thread of its own, so the report must show 0 threads.
    EXPECT_NE(console.text().find("blocking; queue 0 of 2 used; 0 dropped; 0 threads"),
              std::string::npos)
        << console.text();

    // Changing the mode must provide a thread at once, since the next array is expected in
    // PLUG_Plugin_1 and no longer in the caller's thread.
    ASSERT_EQ(writeInt("PLUG", "BLOCKING_CALLBACKS", 0), asynSuccess);
    src.send(2);
    ASSERT_TRUE(waitFor([&] { return p->count() == 2; }));
    EXPECT_NE(p->seen()[1].thread, std::this_thread::get_id());
    EXPECT_EQ(p->seen()[1].threadName, "PLUG_Plugin_1");

    ASSERT_EQ(writeInt("PLUG", "BLOCKING_CALLBACKS", 1), asynSuccess);
    src.send(3);
    ASSERT_EQ(p->count(), 3u);
    EXPECT_EQ(p->seen()[2].thread, std::this_thread::get_id());
}

TEST(PluginBase, DisablingStopsArrivalsAndQueuedArraysAreStillProcessed)
{
    TestSource src("SRC");
    std::unique_ptr<TestPlugin> p = startPlugin("PLUG", "SRC", 2);
    p->shut();
    src.send(1);
    // Array 1 is now in work, so array 2 is certain to be waiting in the queue when the callbacks
    // are disabled.
    ASSERT_TRUE(waitFor([&] { return p->inside() == 1; }));
    src.send(2);
    ASSERT_EQ(writeInt("PLUG", "ENABLE_CALLBACKS", 0), asynSuccess);
    EXPECT_FALSE(p->isConnected());
    src.send(3);
    src.send(4);
    EXPECT_EQ(readInt("PLUG", "DROPPED_ARRAYS"), 0) << "a disabled plugin drops nothing";
    p->open();
    // Arrays 1 and 2 are finished although the plugin is still disabled; 3 and 4 had not reached
    // it at all.
    ASSERT_TRUE(waitFor([&] { return p->count() == 2 && src.inUse() == 0; }));
    ASSERT_EQ(writeInt("PLUG", "ENABLE_CALLBACKS", 1), asynSuccess);
    src.send(5);
    ASSERT_TRUE(waitFor([&] { return p->count() == 3; }));
    EXPECT_EQ(p->ids(), (std::vector<int>{1, 2, 5}));
}

TEST(PluginBase, MinCallbackTimeIgnoresArraysWithoutCountingThemDropped)
{
    TestSource src("SRC");
    std::unique_ptr<TestPlugin> p = startPlugin("PLUG", "SRC", 2, 1);
    // Far longer than the test takes: array 1 passes because none came before it, and 2 to 4 come
    // too soon.
    ASSERT_EQ(writeFloat("PLUG", "MIN_CALLBACK_TIME", 1000.0), asynSuccess);
    for (int id = 1; id <= 4; ++id) src.send(id);
    EXPECT_EQ(p->ids(), std::vector<int>{1});
    EXPECT_EQ(readInt("PLUG", "DROPPED_ARRAYS"), 0);
    EXPECT_EQ(readInt("PLUG", "ARRAY_COUNTER"), 1);
    // With no minimum time, array 5 is taken though it follows the last one closely.
    ASSERT_EQ(writeFloat("PLUG", "MIN_CALLBACK_TIME", 0.0), asynSuccess);
    src.send(5);
    EXPECT_EQ(p->ids(), (std::vector<int>{1, 5}));
}

TEST(PluginBase, ProcessPluginRunsTheLastArrayAgain)
{
    TestSource src("SRC");
    std::unique_ptr<TestPlugin> p = startPlugin("PLUG", "SRC", 2, 1);
    StdoutCapture console;
    // Without an earlier array the write itself must fail, so the client learns of it as well as
    // the console.
    EXPECT_NE(writeInt("PLUG", "PROCESS_PLUGIN", 1), asynSuccess) << "nothing to process yet";
    EXPECT_NE(console.text().find("PLUG: no array to process again"), std::string::npos);
    src.send(7);
    ASSERT_EQ(writeInt("PLUG", "PROCESS_PLUGIN", 1), asynSuccess);
    EXPECT_EQ(p->ids(), (std::vector<int>{7, 7}));
    // The repeated run counts as another array, though the source sent only one.
    EXPECT_EQ(readInt("PLUG", "ARRAY_COUNTER"), 2);
    EXPECT_EQ(p->seen()[1].pool, p->pool()) << "the plugin's own copy";
    EXPECT_EQ(src.inUse(), 0);
}

/* ---- what a plugin publishes of its input ---- */

TEST(PluginBase, TheInputIsDescribedAndDimensionsPostedWhenTheyChange)
{
    TestSource src("SRC");
    std::unique_ptr<TestPlugin> p = startPlugin("PLUG", "SRC", 2, 1);
    std::vector<std::vector<epicsInt32>> posted;
    int dimensions = -1;
    ASSERT_EQ(p->findParam("ARRAY_DIMENSIONS", &dimensions), asynSuccess);
    // Runs in this thread, because the plugin is blocking, so the vector needs no lock. The values
    // are copied out to let each post be compared later.
    p->addArrayListener(dimensions, asynParamInt32Array, [&](const asynArrayUpdate &u) {
        const epicsInt32 *d = static_cast<const epicsInt32 *>(u.data);
        posted.emplace_back(d, d + u.nElements);
    });

    size_t dims[3] = {3, 5, 4};
    auto sendRGB = [&](int id) {
        // 3 x 5 x 4 elements of two bytes make the 120 bytes.
        NDArray *a = src.pNDArrayPool->alloc(3, dims, NDUInt16, 120, nullptr);
        int mode = NDColorModeRGB1, bayer = NDBayerGBRG;
        a->pAttributeList->add("ColorMode", "", NDAttrInt32, &mode);
        a->pAttributeList->add("BayerPattern", "", NDAttrInt32, &bayer);
        a->uniqueId = id;
        a->timeStamp = 12.25;
        a->epicsTS = epicsTimeStamp{1000, 500};
        src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
        a->release();
    };
    // Two arrays of the same shape: the scalar parameters must follow the second (id 12, counter
    // 2), while the dimensions are posted for the first alone.
    sendRGB(11);
    sendRGB(12);
    struct Expect {
        const char *drvInfo;
        // In RGB1 the first dimension is the colour, so X and Y come from the second and third (5
        // and 4) and Z is 3.
        int value;
    } const expected[] = {{"ARRAY_COUNTER", 2},     {"UNIQUE_ID", 12},
                          {"ARRAY_NDIMENSIONS", 3}, {"DATA_TYPE", NDUInt16},
                          {"COLOR_MODE", NDColorModeRGB1}, {"BAYER_PATTERN", NDBayerGBRG},
                          {"ARRAY_DIMENSION_0", 3}, {"ARRAY_DIMENSION_1", 5},
                          {"ARRAY_DIMENSION_2", 4}, {"ARRAY_DIMENSION_3", 0},
                          {"ARRAY_SIZE_X", 5},      {"ARRAY_SIZE_Y", 4},
                          {"ARRAY_SIZE_Z", 3},      {"ARRAY_SIZE", 120},
                          {"EPICS_TS_SEC", 1000},   {"EPICS_TS_NSEC", 500}};
    for (const Expect &e : expected) EXPECT_EQ(readInt("PLUG", e.drvInfo), e.value) << e.drvInfo;
    EXPECT_DOUBLE_EQ(readFloat("PLUG", "TIME_STAMP"), 12.25);
    ASSERT_EQ(posted.size(), 1u) << "posted once: the shape did not change";
    // Ten values are posted whatever the number of dimensions, with zeros for the unused ones.
    EXPECT_EQ(posted[0], (std::vector<epicsInt32>{3, 5, 4, 0, 0, 0, 0, 0, 0, 0}));
    asynInt32ArrayClient dimsClient("PLUG", 0, "ARRAY_DIMENSIONS");
    // Filled with -1 so that an element the read failed to write would differ from the expected
    // zeros.
    std::vector<epicsInt32> read(10, -1);
    size_t nIn = 0;
    ASSERT_EQ(dimsClient.read(read.data(), read.size(), &nIn), asynSuccess);
    EXPECT_EQ(nIn, 10u);
    EXPECT_EQ(read, posted[0]);

    src.send(13);  // mono 8 x 4, no attributes
    // With no attributes the defaults must come back; RGB1 and GBRG of the previous array may not
    // linger.
    EXPECT_EQ(readInt("PLUG", "COLOR_MODE"), NDColorModeMono);
    EXPECT_EQ(readInt("PLUG", "BAYER_PATTERN"), NDBayerRGGB);
    EXPECT_EQ(readInt("PLUG", "ARRAY_SIZE_Z"), 0);
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1], (std::vector<epicsInt32>{8, 4, 0, 0, 0, 0, 0, 0, 0, 0}));
}

/* ---- chains ---- */

TEST(PluginBase, ChainsPassCopiesFromEachPluginsOwnPool)
{
    TestSource src("SRC");
    // The second plugin names the first one's port, so PA must exist before PB, and PB is
    // destroyed first.
    std::unique_ptr<TestPlugin> a = startPlugin("PA", "SRC", 4);
    std::unique_ptr<TestPlugin> b = startPlugin("PB", "PA", 4);
    NDArray *in = src.make(1, 8, 4, NDUInt8, 0x5a);
    src.doCallbacksGenericPointer(in, src.NDArrayData, 0);
    in->release();
    ASSERT_TRUE(waitFor([&] { return b->count() == 1; }));
    // The array PB received came from PA's pool, not the source's, which proves that PA passed on
    // a copy.
    EXPECT_EQ(b->seen()[0].pool, a->pool());
    EXPECT_EQ(b->seen()[0].uniqueId, 1);
    EXPECT_TRUE(waitFor([&] { return src.inUse() == 0; })) << "nothing of the source is kept";
    // Each plugin keeps its newest output, from its own pool, and nothing else.
    EXPECT_TRUE(waitFor([&] { return a->outputsInUse() == 1 && b->outputsInUse() == 1; }));

    ASSERT_EQ(writeInt("PA", "ARRAY_CALLBACKS", 0), asynSuccess);
    src.send(2);
    ASSERT_TRUE(waitFor([&] { return a->count() == 2; }));
    // That nothing arrives cannot be waited for, so PB is given some time in which an array could
    // wrongly come.
    sleepForMs(50);
    EXPECT_EQ(b->count(), 1u) << "ARRAY_CALLBACKS 0 passes nothing on";

    ASSERT_EQ(writeInt("PA", "ARRAY_CALLBACKS", 1), asynSuccess);
    ASSERT_EQ(writeFloat("PA", "MAX_BYTE_RATE", 1.0), asynSuccess);
    src.send(3);
    ASSERT_TRUE(waitFor([&] { return a->count() == 3; }));
    EXPECT_TRUE(waitFor([&] { return readInt("PA", "DROPPED_OUTPUT_ARRAYS") == 1; }))
        << "a 32-byte array is over 1 byte/s";
    EXPECT_EQ(b->count(), 1u);
}

TEST(PluginBase, AnOutputThePluginsPoolRefusesIsCountedAndNotPassedOn)
{
    TestSource src("SRC");
    // The last argument, 16, keeps this plugin's pool too small for a copy of the 32-byte array.
    std::unique_ptr<TestPlugin> a(new TestPlugin("PA", "SRC", 2, 1, 0, 1, 16));
    a->start();
    writeInt("PA", "ENABLE_CALLBACKS", 1);
    std::unique_ptr<TestPlugin> b = startPlugin("PB", "PA", 2, 1);
    StdoutCapture console;
    src.send(1);
    // The array is still processed; what fails is the output. Both plugins are blocking, so the
    // counts are final when send returns.
    EXPECT_EQ(a->count(), 1u);
    EXPECT_EQ(b->count(), 0u);
    EXPECT_EQ(readInt("PA", "DROPPED_OUTPUT_ARRAYS"), 1);
    EXPECT_NE(console.text().find("PA: no memory for a copy of array 1"), std::string::npos);
    EXPECT_EQ(src.inUse(), 0);
}

/* ---- changes while arrays flow ---- */

/* Sends arrays from a thread of its own until stopped, as a camera's thread does. */
class Sender {
public:
    Sender(TestSource &src, int base) : src_(src), base_(base), thread_([this] { loop(); }) {}
    // Joins the thread on every way out, also when an ASSERT leaves the test early, so the source
    // is not used after it is gone.
    ~Sender() { stop(); }
    void stop()
    {
        running_ = false;
        // The check makes a second call harmless, as when the destructor follows an explicit stop.
        if (thread_.joinable()) thread_.join();
    }
    int sent() const { return sent_.load(); }

private:
    void loop()
    {
        while (running_) {
            // Ids run upward from the base: 1000000, 1000001 and so on. After running_ is cleared,
            // a send already begun is completed.
            src_.send(base_ + sent_.load());
            ++sent_;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    TestSource &src_;
    int base_;
    std::atomic<bool> running_{true};
    std::atomic<int> sent_{0};
    // Must stay the last member: members are initialised in the order of declaration, and the
    // thread reads running_ and sent_ as soon as it starts.
    std::thread thread_;
};

TEST(PluginBase, TheSourceChangesWhileArraysFlow)
{
    TestSource s1("S1"), s2("S2");
    std::unique_ptr<TestPlugin> p = startPlugin("PLUG", "S1", 5, 0, 0, 2);
    std::unique_ptr<TestPlugin> blocking = startPlugin("PBLK", "S1", 5, 1);
    {
        Sender one(s1, 1000000), two(s2, 2000000);
        // The cycle of five includes a port that does not exist, so connections are also lost and
        // regained while both sources send.
        const char *targets[] = {"S2", "NOPE", "S1", "S2", "S1"};
        for (int round = 0; round < 40; ++round) {
            const char *target = targets[round % 5];
            ASSERT_EQ(writeString("PLUG", "NDARRAY_PORT", target), asynSuccess);
            ASSERT_EQ(writeString("PBLK", "NDARRAY_PORT", target), asynSuccess);
            // Rounds 0, 14 and 28 write 0 and so disable the plugin; 7, 21 and 35 write 1, which
            // repeats the present state.
            if (round % 7 == 0) writeInt("PLUG", "ENABLE_CALLBACKS", round % 2);
            writeInt("PLUG", "ENABLE_CALLBACKS", 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        // Round 39 ended on S1 (39 % 5 is 4), so this is a real change of source.
        ASSERT_EQ(writeString("PLUG", "NDARRAY_PORT", "S2"), asynSuccess);
        ASSERT_EQ(writeString("PBLK", "NDARRAY_PORT", "S2"), asynSuccess);
        size_t before = p->count(), beforeBlocking = blocking->count();
        ASSERT_TRUE(waitFor([&] {
            // More than 20 further arrays push out what S1 left behind, at most five queued and
            // those in work, so the last ten checked below must come from S2.
            return p->count() > before + 20 && blocking->count() > beforeBlocking + 20;
        }));
        one.stop();
        two.stop();
    }
    ASSERT_TRUE(waitFor([&] { return s1.inUse() == 0 && s2.inUse() == 0; }));
    // After the last switch only S2's arrays arrive.
    std::vector<Seen> seen = p->seen();
    for (size_t i = seen.size() - 10; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].pool, s2.pNDArrayPool) << i;
    seen = blocking->seen();
    for (size_t i = seen.size() - 10; i < seen.size(); ++i)
        EXPECT_EQ(seen[i].pool, s2.pNDArrayPool) << i;
}

TEST(PluginBase, QueueSizeAndThreadsChangeWhileArraysFlow)
{
    TestSource src("SRC");
    std::unique_ptr<TestPlugin> p = startPlugin("PLUG", "SRC", 3, 0, 0, 4);
    {
        Sender sender(src, 1);
        for (int round = 0; round < 12; ++round) {
            // Sizes run through 1 to 5 and thread counts through 1 to 4, so both shrink and grow
            // while arrays are waiting.
            ASSERT_EQ(writeInt("PLUG", "QUEUE_SIZE", 1 + round % 5), asynSuccess);
            ASSERT_EQ(writeInt("PLUG", "NUM_THREADS", 1 + round % 4), asynSuccess);
        }
        ASSERT_EQ(writeInt("PLUG", "NUM_THREADS", 99), asynSuccess);
        EXPECT_EQ(readInt("PLUG", "NUM_THREADS"), 4) << "held to MAX_THREADS";
        ASSERT_EQ(writeInt("PLUG", "QUEUE_SIZE", 0), asynSuccess);
        EXPECT_EQ(readInt("PLUG", "QUEUE_SIZE"), 1);
        ASSERT_EQ(writeInt("PLUG", "QUEUE_SIZE", 8), asynSuccess);
        size_t before = p->count();
        ASSERT_TRUE(waitFor([&] { return p->count() > before + 20; }));
        // All four threads at work: held at the gate, each with an array of its own. (Left to
        // the scheduler, one thread may well take every array.)
        p->shut();
        // The sender still runs, so there are arrays enough to bring all four threads to the gate.
        EXPECT_TRUE(waitFor([&] { return p->inside() == 4; })) << p->inside();
        p->open();
    }
    ASSERT_TRUE(waitFor([&] { return src.inUse() == 0; }));
    EXPECT_TRUE(waitFor([&] { return readInt("PLUG", "QUEUE_FREE") == 8; }));
    StdoutCapture console;
    p->report(stdout, 0);
    EXPECT_NE(console.text().find("queue 0 of 8 used"), std::string::npos) << console.text();
    EXPECT_NE(console.text().find("4 threads"), std::string::npos) << console.text();
    std::set<std::string> names;
    for (const Seen &s : p->seen()) names.insert(s.threadName);
    // However often the thread count went up and down, the names stay within 1 to 4, so numbers
    // are reused.
    EXPECT_EQ(names, (std::set<std::string>{"PLUG_Plugin_1", "PLUG_Plugin_2", "PLUG_Plugin_3",
                                            "PLUG_Plugin_4"}));
}

TEST(PluginBase, APluginDestroyedWhileArraysFlowReleasesEverything)
{
    TestSource src("SRC");
    // Runs across all the rounds, so plugins are created and destroyed while the source is calling
    // back.
    Sender sender(src, 1);
    for (int round = 0; round < 5; ++round) {
        // Even rounds use the queue and odd ones run in the sender's thread.
        std::unique_ptr<TestPlugin> p = startPlugin("PLUG", "SRC", 3, round % 2);
        std::unique_ptr<TestPlugin> q = startPlugin("PQ", "PLUG", 3);
        if (round == 3) p->shut();
        // In round 3 the gate is shut and the count may stand still, so an array held inside is
        // enough to go on.
        ASSERT_TRUE(waitFor([&] { return p->count() > 2 || p->inside() > 0; }));
        // In round 3 the sender's own thread may be held inside the plugin, so the gate opens
        // before anything is destroyed.
        p->open();
        q.reset();
        p.reset();
    }
    sender.stop();
    EXPECT_TRUE(waitFor([&] { return src.inUse() == 0; }));
}

} // namespace
