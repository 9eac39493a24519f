// NDPluginStdArrays against a test source: each input type to each array interface, only the
// interfaces that have listeners, the kept array for reads, casts that would be undefined,
// arrays not passed on, and the byte-rate limit.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "NDPluginStdArrays.h"
#include "pluginTestSupport.h"

using namespace plugintest;

namespace {

// The source and the plugin under test. With `blocking` at 1 the listeners run inside the send, so
// a test can check at once; with 0 the arrays go through a queue of 5 to the plugin's own thread
// and a test has to wait.
struct Rig {
    TestSource src{"SRC"};
    std::unique_ptr<NDPluginStdArrays> image;
    explicit Rig(int blocking = 1)
    {
        image.reset(new NDPluginStdArrays("IMG", 5, blocking, "SRC", 0, 0, 0, 0, 0, 1));
        image->start();
        writeInt("IMG", "ENABLE_CALLBACKS", 1);
    }
    ~Rig() { image.reset(); }
    // The index of the array data parameter, which a listener needs to register. It stays -1 if
    // the lookup finds nothing.
    int reason()
    {
        int r = -1;
        image->findParam(NDPluginStdArraysDataString, &r);
        return r;
    }
};

/* Element values of every input type: small and negative ones, the extremes of the type. */
template <typename T>
std::vector<T> samples()
{
    std::vector<T> v;
    const double list[] = {0, 1, -1, 2.75, -2.75, 100, 127, 128, 255, 256, 32767, 32768, 65535,
                           -32768, 1e6};
    for (double d : list) {
        // Values outside T are skipped, because casting them from double is undefined; an unsigned
        // type loses the negative ones. lowest() is used because min() of a floating type is its
        // smallest positive value. For epicsInt8 the list leaves 0, 1, -1, 2, -2, 100 and 127.
        if (d < static_cast<double>(std::numeric_limits<T>::lowest()) ||
            d > static_cast<double>(std::numeric_limits<T>::max()))
            continue;
        v.push_back(static_cast<T>(d));
    }
    // The exact limits are added as T itself, since the largest 64-bit integers cannot be written
    // exactly as a double. Duplicates, such as 127 for epicsInt8, do no harm.
    v.push_back(std::numeric_limits<T>::max());
    v.push_back(std::numeric_limits<T>::lowest());
    return v;
}

/* What a plain cast gives: the integer's low bits; floats truncated (via int64, which a
   value beyond its range saturates, and NaN is 0). */
template <typename Out, typename In>
Out expectedCast(In v)
{
    // An ordinary if, so both branches must compile for every pair of types. Only floating input
    // to an integer output takes the detour; 255.0 to epicsInt8 becomes the integer 255 and then,
    // from its low 8 bits, -1.
    if (std::is_integral<Out>::value && std::is_floating_point<In>::value) {
        double d = static_cast<double>(v);
        // NaN is the one value not equal to itself. The limit is 2^63, the first double past the
        // largest int64, so the comparison has to include it: casting 2^63 itself would be
        // undefined.
        int64_t i = !(d == d) ? 0
                    : d >= 9.2233720368547758e18 ? INT64_MAX
                    : d <= -9.2233720368547758e18 ? INT64_MIN
                    : static_cast<int64_t>(d);
        return static_cast<Out>(i);
    }
    return static_cast<Out>(v);
}

// What a listener got. `bytes` is a copy, to be examined after the array is released; `data` is
// kept only to compare addresses and is not read through later.
struct Received {
    std::vector<char> bytes;
    size_t n = 0;
    const void *data = nullptr;
    int calls = 0;
};

/* Input type In through the interface of Out. */
template <typename In, typename Out>
void checkConversion(NDDataType_t inType, asynParamType outType)
{
    Rig rig;
    std::vector<In> in = samples<In>();
    Received got;
    // The listener runs during doCallbacksGenericPointer below, in this thread, so `got` is
    // complete when that call returns. `nElements` counts elements, hence the factor sizeof(Out)
    // for the bytes.
    rig.image->addArrayListener(rig.reason(), outType, [&](const asynArrayUpdate &u) {
        ++got.calls;
        got.n = u.nElements;
        got.data = u.data;
        const char *p = static_cast<const char *>(u.data);
        got.bytes.assign(p, p + u.nElements * sizeof(Out));
    });
    size_t dims[1] = {in.size()};
    NDArray *a = rig.src.pNDArrayPool->alloc(1, dims, inType, in.size() * sizeof(In), nullptr);
    memcpy(a->pData, in.data(), in.size() * sizeof(In));
    rig.src.doCallbacksGenericPointer(a, rig.src.NDArrayData, 0);
    // Equal size and both integer or both floating: UInt16 to Int16 qualifies, Int32 to Float32
    // does not, since its bits have to change. The address is compared before the release, while
    // the array is still held.
    const bool sameBits = sizeof(In) == sizeof(Out) && std::is_integral<In>::value ==
                                                           std::is_integral<Out>::value;
    if (sameBits) {
        EXPECT_EQ(got.data, a->pData) << "the same bits go out without a copy";
    }
    a->release();

    ASSERT_EQ(got.calls, 1);
    ASSERT_EQ(got.n, in.size());
    // The bytes are copied into a vector of the right type instead of being read through a cast
    // pointer, which respects alignment. The check of `got.n` above ensures that they fit.
    std::vector<Out> out(in.size());
    memcpy(out.data(), got.bytes.data(), got.bytes.size());
    // The unary plus turns 8-bit elements into int, so a failure prints a number and not a
    // character.
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(out[i], expectedCast<Out>(in[i])) << "element " << i << " = " << +in[i];

    // A read converts the kept copy, up to the room given.
    asynArrayClient<Out> client("IMG", 0, NDPluginStdArraysDataString);
    // Room for four more than there are, so `nIn` must report the true count. The second read has
    // room for 3 only and must succeed with just those.
    std::vector<Out> read(in.size() + 4);
    size_t nIn = 0;
    ASSERT_EQ(client.read(read.data(), read.size(), &nIn), asynSuccess);
    ASSERT_EQ(nIn, in.size());
    for (size_t i = 0; i < in.size(); ++i) EXPECT_EQ(read[i], out[i]);
    ASSERT_EQ(client.read(read.data(), 3, &nIn), asynSuccess);
    EXPECT_EQ(nIn, 3u);
    EXPECT_EQ(rig.src.inUse(), 0) << "the copy kept is the plugin's own";
}

// There is no unsigned interface in the list: unsigned input goes out through the signed one of
// the same size, bits unchanged. Each conversion builds its own Rig, so no kept array or listener
// carries over.
template <typename In>
void checkAllInterfaces(NDDataType_t inType)
{
    checkConversion<In, epicsInt8>(inType, asynParamInt8Array);
    checkConversion<In, epicsInt16>(inType, asynParamInt16Array);
    checkConversion<In, epicsInt32>(inType, asynParamInt32Array);
    checkConversion<In, epicsFloat32>(inType, asynParamFloat32Array);
    checkConversion<In, epicsFloat64>(inType, asynParamFloat64Array);
}

// Ten input types to five interfaces make 50 conversions.
TEST(StdArrays, EachInputTypeToEachInterfaceIsAPlainCast)
{
    checkAllInterfaces<epicsInt8>(NDInt8);
    checkAllInterfaces<epicsUInt8>(NDUInt8);
    checkAllInterfaces<epicsInt16>(NDInt16);
    checkAllInterfaces<epicsUInt16>(NDUInt16);
    checkAllInterfaces<epicsInt32>(NDInt32);
    checkAllInterfaces<epicsUInt32>(NDUInt32);
    checkAllInterfaces<epicsInt64>(NDInt64);
    checkAllInterfaces<epicsUInt64>(NDUInt64);
    checkAllInterfaces<epicsFloat32>(NDFloat32);
    checkAllInterfaces<epicsFloat64>(NDFloat64);
}

TEST(StdArrays, FloatsOutsideTheIntegersRangeHaveADefinedResult)
{
    Rig rig;
    std::vector<epicsInt32> got;
    rig.image->addArrayListener(rig.reason(), asynParamInt32Array, [&](const asynArrayUpdate &u) {
        const epicsInt32 *p = static_cast<const epicsInt32 *>(u.data);
        got.assign(p, p + u.nElements);
    });
    // Infinity and 1e30 become the largest int64, whose low 32 bits are all ones: -1. Their
    // negatives become the smallest int64, whose low 32 bits are 0. 4294967297.5 is 2^32 + 1.5, so
    // truncation and the low bits leave 1; -7.9 is cut toward zero to -7.
    const double in[] = {NAN, INFINITY, -INFINITY, 1e30, -1e30, 4294967297.5, -7.9};
    // Must equal the number of elements in `in`; the allocation takes its byte size from the array
    // itself.
    size_t dims[1] = {7};
    NDArray *a = rig.src.pNDArrayPool->alloc(1, dims, NDFloat64, sizeof in, nullptr);
    memcpy(a->pData, in, sizeof in);
    rig.src.doCallbacksGenericPointer(a, rig.src.NDArrayData, 0);
    a->release();
    // NaN 0; beyond int64 saturated, then the low 32 bits; within it truncated, low bits.
    EXPECT_EQ(got, (std::vector<epicsInt32>{0, -1, 0, -1, 0, 1, -7}));
}

TEST(StdArrays, OnlyInterfacesWithListenersAreConvertedAndArraysGoNoFurther)
{
    Rig rig;
    EXPECT_EQ(readString("IMG", "PLUGIN_TYPE"), "NDPluginStdArrays");
    EXPECT_EQ(readInt("IMG", "ARRAY_CALLBACKS"), 0);
    // The write reports success although the value does not stick, so a client that sets the
    // switch sees no error.
    EXPECT_EQ(writeInt("IMG", "ARRAY_CALLBACKS", 1), asynSuccess);
    EXPECT_EQ(readInt("IMG", "ARRAY_CALLBACKS"), 0) << "held at 0";
    // Connected to the plugin's output only to show that nothing arrives there.
    std::unique_ptr<TestPlugin> next(new TestPlugin("NEXT", "IMG", 5, 1));
    next->start();
    writeInt("NEXT", "ENABLE_CALLBACKS", 1);

    int bytes = 0, doubles = 0;
    int byteId = rig.image->addArrayListener(rig.reason(), asynParamInt8Array,
                                             [&](const asynArrayUpdate &) { ++bytes; });
    rig.image->addArrayListener(rig.reason(), asynParamFloat64Array,
                                [&](const asynArrayUpdate &) { ++doubles; });
    rig.src.send(1);
    EXPECT_EQ(bytes, 1);
    EXPECT_EQ(doubles, 1);
    // After the removal only the other interface may be served. The array counter still goes up
    // for each array, whatever is listening.
    rig.image->removeArrayListener(byteId);
    rig.src.send(2);
    EXPECT_EQ(bytes, 1);
    EXPECT_EQ(doubles, 2);
    EXPECT_EQ(readInt("IMG", "ARRAY_COUNTER"), 2);
    EXPECT_EQ(readInt("IMG", "UNIQUE_ID"), 2);
    EXPECT_EQ(next->count(), 0u);
    next.reset();
}

TEST(StdArrays, AReadBeforeTheFirstArrayIsEmpty)
{
    Rig rig;
    asynInt16ArrayClient client("IMG", 0, NDPluginStdArraysDataString);
    std::vector<epicsInt16> v(10, 7);
    // Starts at a wrong value, so the 0 must have been written by the read. No array yet counts as
    // success with no elements.
    size_t nIn = 99;
    EXPECT_EQ(client.read(v.data(), v.size(), &nIn), asynSuccess);
    EXPECT_EQ(nIn, 0u);
}

TEST(StdArrays, TheByteRateLimitSkipsArraysAndTakesBackTheirCount)
{
    Rig rig;
    int calls = 0;
    rig.image->addArrayListener(rig.reason(), asynParamInt8Array,
                                [&](const asynArrayUpdate &) { ++calls; });
    // 32 bytes each: the first leaves 1 byte of the bucket, which takes about a second to hold
    // another array again.
    ASSERT_EQ(writeFloat("IMG", "MAX_BYTE_RATE", 33.0), asynSuccess);
    // The sends follow each other far faster than the bucket refills: 31 missing bytes at 33 per
    // second take about 0.94 seconds.
    for (int id = 1; id <= 5; ++id) rig.src.send(id);
    EXPECT_EQ(calls, 1);
    // Five arrays came in and four were dropped, which leaves a count of 1.
    EXPECT_EQ(readInt("IMG", "ARRAY_COUNTER"), 1);
    EXPECT_EQ(readInt("IMG", "DROPPED_OUTPUT_ARRAYS"), 4);
    // A rate of 0 means no limit, so the next array goes out at once even though the bucket was
    // nearly empty.
    ASSERT_EQ(writeFloat("IMG", "MAX_BYTE_RATE", 0.0), asynSuccess);
    rig.src.send(6);
    EXPECT_EQ(calls, 2);
}

TEST(StdArrays, QueuedArraysArePublishedFromThePluginsThread)
{
    Rig rig(0);
    std::vector<std::string> threads;
    std::mutex m;
    rig.image->addArrayListener(rig.reason(), asynParamInt8Array, [&](const asynArrayUpdate &) {
        // The listener runs in the plugin's thread while the test thread uses the same vector, so
        // both take the lock.
        std::lock_guard<std::mutex> guard(m);
        threads.push_back(epicsThreadGetNameSelf());
    });
    // Three arrays fit in the queue of 5, so none is dropped for lack of room.
    for (int id = 1; id <= 3; ++id) rig.src.send(id);
    ASSERT_TRUE(waitFor([&] { return readInt("IMG", "ARRAY_COUNTER") == 3; }));
    std::lock_guard<std::mutex> guard(m);
    ASSERT_EQ(threads.size(), 3u);
    // The name is made of the port and the number of the thread; with one thread it must be the
    // same for all three.
    for (const std::string &t : threads) EXPECT_EQ(t, "IMG_Plugin_1");
}

} // namespace
