// NDPluginTimeSeries against a straightforward computation of what its series hold, for its
// modes, averaging and input shapes; its refusals; and the statistics plugin's time points.
#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "NDPluginStats.h"
#include "NDPluginTimeSeries.h"
#include "pluginTestSupport.h"

using namespace plugintest;

namespace {

/* v as a value of the type (a C cast: integers lose the fraction). */
double asType(NDDataType_t type, double v)
{
    // The mean of 2 NDInt8 values, -22.5, comes back as -22: the cast cuts toward zero and does
    // not round. Types without a case return v as it is, which is exact for NDFloat64; seriesCases
    // has no 64-bit integer types, so their means are not modelled here.
    switch (type) {
    case NDInt8:
        return static_cast<epicsInt8>(v);
    case NDUInt8:
        return static_cast<epicsUInt8>(v);
    case NDInt16:
        return static_cast<epicsInt16>(v);
    case NDUInt16:
        return static_cast<epicsUInt16>(v);
    case NDInt32:
        return static_cast<epicsInt32>(v);
    case NDUInt32:
        return static_cast<epicsUInt32>(v);
    case NDFloat32:
        return static_cast<epicsFloat32>(v);
    default:
        return v;
    }
}

/* What each signal's series is after the points (points[t][s]): means of numAverage points in
   the type; fixed: the first points up to N (then it stops); circular: the last N, the oldest
   first, zeros where none came yet. */
struct Expected {
    // Indexed by signal, then by position with the oldest point first, the order readSeries is
    // compared in.
    std::vector<std::vector<double>> series;
    // The value TS_CURRENT_POINT should read: the points stored in fixed mode, the next position
    // to write in circular mode.
    size_t current = 0;
    // Set in fixed mode alone, once N points are stored; the test then expects TS_ACQUIRE to read
    // 0.
    bool stopped = false;
};

// Works in two steps that do not depend on each other: first the averages are formed over the
// whole run, then they are laid out for the mode. Each points[t] needs at least `signals` values;
// further ones are ignored, which is how a 6-signal input is compared with the 4 signals kept. N
// and numAverage must be at least 1.
Expected expected(const std::vector<std::vector<double>> &points, size_t signals, size_t N,
                  bool circular, int numAverage, NDDataType_t type)
{
    std::vector<std::vector<double>> stored;
    // A last group with fewer than numAverage points stores nothing. With 13 points in twos, t
    // runs 0, 2 ... 10 and gives 6 means; point 12 waits for a partner.
    for (size_t t = 0; t + static_cast<size_t>(numAverage) <= points.size(); t += numAverage) {
        std::vector<double> mean(signals, 0.0);
        for (size_t s = 0; s < signals; ++s) {
            for (int k = 0; k < numAverage; ++k)
                mean[s] += points[t + static_cast<size_t>(k)][s];
            // The sum is held in double and converted once, after the division. Three UInt8 values
            // of 200 add to 600 and give 200, where a sum kept in 8 bits would wrap.
            mean[s] = asType(type, mean[s] / numAverage);
        }
        stored.push_back(mean);
    }
    Expected e;
    e.series.assign(signals, {});
    if (!circular) {
        // Reaching N exactly already stops the series; it does not take one point more. Seven
        // points for N = 4 are cut to the first 4, and current is then 4.
        e.stopped = stored.size() >= N;
        if (e.stopped)
            stored.resize(N);
        e.current = stored.size();
        for (const auto &p : stored)
            for (size_t s = 0; s < signals; ++s)
                e.series[s].push_back(p[s]);
        return e;
    }
    // The write position returns to 0 after every N points: 10 stored points with N = 4 leave it
    // at 2, while the series still holds 4 values.
    e.current = stored.size() % N;
    // The result has N entries however few points were stored. With 3 stored and N = 6, k runs
    // from -3 to 2, so three zeros come before the three points. The subtraction is done in signed
    // long because 3 - 6 in size_t would wrap to a huge index.
    for (size_t i = 0; i < N; ++i) {
        // Position i of N, the newest last.
        const long k =
            static_cast<long>(stored.size()) - static_cast<long>(N) + static_cast<long>(i);
        for (size_t s = 0; s < signals; ++s)
            e.series[s].push_back(k < 0 ? 0.0 : stored[static_cast<size_t>(k)][s]);
    }
    return e;
}

// The memory at data must have room for v.size() elements of T, and each value must fit T, since a
// cast from an out-of-range double is undefined. sampleOf keeps to this by choosing its ranges per
// type.
template <typename T>
void fill(void *data, const std::vector<double> &v)
{
    for (size_t i = 0; i < v.size(); ++i)
        static_cast<T *>(data)[i] = static_cast<T>(v[i]);
}

// Takes the array from the source's own pool and returns it with a reference the caller holds;
// Rig::send gives that reference up. The byte size comes from v and not from dims, so the product
// of dims has to equal v.size(). The first dimension varies fastest in v.
NDArray *arrayOf(TestSource &src, NDDataType_t type, const std::vector<size_t> &dims,
                 const std::vector<double> &v)
{
    std::vector<size_t> d = dims;
    NDArray *a =
        src.pNDArrayPool->alloc(static_cast<int>(d.size()), d.data(), type,
                                v.size() * static_cast<size_t>(NDBytesPerElement(type)), nullptr);
    switch (type) {
    case NDInt8:
        fill<epicsInt8>(a->pData, v);
        break;
    case NDUInt8:
        fill<epicsUInt8>(a->pData, v);
        break;
    case NDInt16:
        fill<epicsInt16>(a->pData, v);
        break;
    case NDUInt16:
        fill<epicsUInt16>(a->pData, v);
        break;
    case NDInt32:
        fill<epicsInt32>(a->pData, v);
        break;
    case NDUInt32:
        fill<epicsUInt32>(a->pData, v);
        break;
    case NDInt64:
        fill<epicsInt64>(a->pData, v);
        break;
    case NDUInt64:
        fill<epicsUInt64>(a->pData, v);
        break;
    case NDFloat32:
        fill<epicsFloat32>(a->pData, v);
        break;
    case NDFloat64:
        fill<epicsFloat64>(a->pData, v);
        break;
    }
    return a;
}

// Widens every element to double so that one comparison serves all the types. Integers of up to 32
// bits and both float types convert exactly; 64-bit integers do so up to 2^53.
template <typename T>
std::vector<double> read(const void *data, size_t n)
{
    const T *d = static_cast<const T *>(data);
    return std::vector<double>(d, d + n);
}

// Returns a copy, so the result stays usable after the array has gone back to its pool. n is
// trusted to be no more than the elements the array holds.
std::vector<double> valuesOf(const NDArray *a, size_t n)
{
    switch (a->dataType) {
    case NDInt8:
        return read<epicsInt8>(a->pData, n);
    case NDUInt8:
        return read<epicsUInt8>(a->pData, n);
    case NDInt16:
        return read<epicsInt16>(a->pData, n);
    case NDUInt16:
        return read<epicsUInt16>(a->pData, n);
    case NDInt32:
        return read<epicsInt32>(a->pData, n);
    case NDUInt32:
        return read<epicsUInt32>(a->pData, n);
    case NDInt64:
        return read<epicsInt64>(a->pData, n);
    case NDUInt64:
        return read<epicsUInt64>(a->pData, n);
    case NDFloat32:
        return read<epicsFloat32>(a->pData, n);
    case NDFloat64:
        return read<epicsFloat64>(a->pData, n);
    }
    // Reached for a dataType outside the enumerators above; the empty result then differs from any
    // non-empty expectation.
    return {};
}

// Reads through an asyn client, the way a user of the port would. A failed read gives the single
// value -1, which no expectation in these tests equals, so it shows up as a mismatch. At most 4096
// values are returned, twice the default number of points.
std::vector<double> readSeries(const char *port, int addr, const char *drvInfo = "TS_TIME_SERIES")
{
    asynFloat64ArrayClient c(port, addr, drvInfo);
    std::vector<double> v(4096);
    size_t nIn = 0;
    if (c.read(v.data(), v.size(), &nIn) != asynSuccess)
        return {-1};
    v.resize(nIn);
    return v;
}

/* An array the plugin passed on, as it was. */
struct Output {
    // addr is the plugin address whose listener received the array, from 0 to kMaxSignals.
    int addr, ndims, uniqueId;
    // The second size is 0 for a 1-D array.
    size_t dims[2];
    NDDataType_t type;
    std::vector<double> values;
};

// The plugin publishes signal s on address s, and the array of all signals together on address
// kMaxSignals, one past the last signal.
constexpr int kMaxSignals = 4;

// A source and a time series plugin connected to it, with a record of what the plugin publishes.
// The source is declared first so that its port exists when the plugin names it, and so that it
// outlives the plugin.
struct Rig {
    TestSource src{"SRC"};
    std::unique_ptr<NDPluginTimeSeries> ts;
    std::mutex mutex;
    std::vector<Output> outputs;
    Rig()
    {
        // The 1 after the queue size turns on blocking callbacks: the plugin handles an array
        // inside the source's callback. This lets the tests read parameters and series right after
        // send without waiting.
        ts.reset(new NDPluginTimeSeries("TS", 20, 1, "SRC", 0, kMaxSignals, 0, 0, 0, 0));
        ts->start();
        writeInt("TS", "ENABLE_CALLBACKS", 1);
        int data = -1;
        ts->findParam(NDArrayDataString, &data);
        // The bound is inclusive to take in the address of the combined array as well as the
        // signal addresses.
        for (int addr = 0; addr <= kMaxSignals; ++addr)
            ts->addGenericPointerListener(data, addr, [this, addr](void *p) {
                // The array belongs to the plugin and is borrowed for the length of this call, so
                // its fields and values are copied into an Output rather than the pointer being
                // kept.
                NDArray *a = static_cast<NDArray *>(p);
                NDArrayInfo_t info;
                a->getInfo(&info);
                Output o{addr,        a->ndims,
                         a->uniqueId, {a->dims[0].size, a->ndims > 1 ? a->dims[1].size : 0},
                         a->dataType, valuesOf(a, info.nElements)};
                // The lock covers just the append; the copy of the values is already made by then.
                std::lock_guard<std::mutex> guard(mutex);
                outputs.push_back(o);
            });
    }
    // mutex and outputs are declared after ts and would be destroyed before it. Resetting ts here
    // ends the plugin while the listener's captured members still exist.
    ~Rig() { ts.reset(); }
    // Uses up the caller's reference: after this call the array must not be touched, as the pool
    // may hand it out again.
    void send(NDArray *a)
    {
        src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
        a->release();
    }
};

struct SeriesCase {
    const char *name;
    NDDataType_t type;
    size_t signals; /* in each input; the plugin keeps kMaxSignals */
    size_t times;   /* time points in each input (1: a 1-D input) */
    size_t points;  /* TS_NUM_POINTS */
    bool circular;
    // Reached through the averaging time, because TS_NUM_AVERAGE itself is read-only: the test
    // writes 0.1 * numAverage with 0.1 s a point.
    int numAverage;
    // Inputs sent. The plugin sees arrays * times points before averaging.
    size_t arrays;
};

void PrintTo(const SeriesCase &c, std::ostream *os)
{
    *os << c.name;
}

/* Sample t of signal s: in the type's range, negative for signed types, fractions for floats. */
double sampleOf(NDDataType_t type, size_t t, size_t s)
{
    // Runs over 0 to 49. As 7 and 50 share no factor, a signal repeats only after 50 points, so a
    // shifted or stale series cannot match by chance in these short runs. Sample 1 of signal 2 has
    // base 7 + 26 = 33.
    const double base = static_cast<double>((t * 7 + s * 13) % 50);
    switch (type) {
    case NDUInt8:
        // 200 to 249: any two already add up to more than 255, so an average summed in 8 bits
        // would come out wrong.
        return 200 + base;
    case NDInt8:
        return base - 30;
    case NDInt16:
        // -15000 to 14400, inside the 16-bit range on both sides of zero.
        return base * 600 - 15000;
    case NDFloat32:
        return base * 0.37 - 2;
    case NDFloat64:
        // Signals lie 1e6 apart while their samples differ by thousandths, so both a mixed-up
        // signal and a loss of double precision would show.
        return base * 1e-3 + 1e6 * static_cast<double>(s);
    default:
        // At most 49000 plus the signal number: it fits UInt16 but would not fit a signed 16-bit
        // value. The units digit tells which signal a value came from.
        return base * 1000 + static_cast<double>(s);
    }
}

class EverySeriesCase : public ::testing::TestWithParam<SeriesCase> {};

// Sends the same samples to the plugin and to expected(), then compares the state parameters,
// every kept signal's series and the time axis.
TEST_P(EverySeriesCase, SeriesMatchTheReference)
{
    const SeriesCase &c = GetParam();
    Rig rig;
    ASSERT_EQ(writeInt("TS", "TS_NUM_POINTS", static_cast<int>(c.points)), asynSuccess);
    ASSERT_EQ(writeInt("TS", "TS_ACQUIRE_MODE", c.circular ? 1 : 0), asynSuccess);
    // The time per point is written before the averaging time, since the number of points averaged
    // is the ratio of the two.
    ASSERT_EQ(writeFloat("TS", "TS_TIME_PER_POINT", 0.1), asynSuccess);
    ASSERT_EQ(writeFloat("TS", "TS_AVERAGING_TIME", 0.1 * c.numAverage), asynSuccess);
    ASSERT_EQ(readInt("TS", "TS_NUM_AVERAGE"), c.numAverage);
    EXPECT_NEAR(readFloat("TS", "TS_AVERAGING_TIME"), 0.1 * c.numAverage, 1e-12);
    // The first input fixes the kind of input; acquisition starts after it.
    std::vector<std::vector<double>> points;
    // Signals are the first dimension and time the second, so v holds the signals of one time
    // point next to each other. The inner loop over s below fills it in that order.
    std::vector<size_t> dims = {c.signals};
    if (c.times > 1)
        dims.push_back(c.times);
    // Acquisition is already on when the first array goes out, and the reference counts from that
    // array's first point, so array 0 belongs to the expected series.
    ASSERT_EQ(writeInt("TS", "TS_ACQUIRE", 1), asynSuccess);
    for (size_t a = 0; a < c.arrays; ++a) {
        std::vector<double> v;
        for (size_t t = 0; t < c.times; ++t) {
            std::vector<double> p;
            for (size_t s = 0; s < c.signals; ++s) {
                // The time index runs on across arrays: with 3 points an array, point 1 of array 2
                // is sample 7.
                v.push_back(sampleOf(c.type, a * c.times + t, s));
                // The reference gets the value after conversion to the type, as the plugin finds
                // it in the array. A Float32 sample has lost digits by then, and averaging the
                // unrounded doubles could give another result.
                p.push_back(asType(c.type, v.back()));
            }
            points.push_back(p);
        }
        rig.send(arrayOf(rig.src, c.type, dims, v));
    }
    // Every input is counted, including those that arrive after a fixed series has stopped: 7 for
    // FixedFillsAndStops, though 4 were stored.
    ASSERT_EQ(readInt("TS", "ARRAY_COUNTER"), static_cast<int>(c.arrays));
    const size_t kept = std::min(c.signals, static_cast<size_t>(kMaxSignals));
    Expected e = expected(points, kept, c.points, c.circular, c.numAverage, c.type);
    EXPECT_EQ(readInt("TS", "TS_ACQUIRE"), e.stopped ? 0 : 1);
    EXPECT_EQ(readInt("TS", "TS_CURRENT_POINT"), static_cast<int>(e.current));
    // A series that stopped by itself can be read at once. One still running is asked to bring its
    // readable copy up to date first.
    if (!e.stopped) {
        ASSERT_EQ(writeInt("TS", "TS_READ", 1), asynSuccess);
    }
    // The comparison is exact, without a tolerance, and covers the length as well as the values.
    for (size_t s = 0; s < kept; ++s)
        EXPECT_EQ(readSeries("TS", static_cast<int>(s)), e.series[s]) << "signal " << s;
    std::vector<double> axis = readSeries("TS", 0, "TS_TIME_AXIS");
    ASSERT_EQ(axis.size(), c.points);
    // One stored point spans numAverage input points. For 8 circular points averaged in twos the
    // step is 0.2 s and the axis runs from -1.4 to 0; a fixed series starts at 0 instead.
    const double step = 0.1 * c.numAverage;
    EXPECT_NEAR(axis.back(), c.circular ? 0.0 : step * static_cast<double>(c.points - 1), 1e-9);
    EXPECT_NEAR(axis.front(), c.circular ? -step * static_cast<double>(c.points - 1) : 0.0, 1e-9);
}

// Columns follow SeriesCase: type, signals, times, points, circular, numAverage, arrays.
// SeveralPointsAnArray has 15 points averaged in twos, so some pairs span two arrays, and its 7
// means leave one of 8 places at zero. SeveralPointsAnArrayFillAndStop reaches its 6 points
// halfway through the second array of 4.
const SeriesCase seriesCases[] = {
    {"FixedOnePointAnArray", NDUInt16, 3, 1, 5, false, 1, 4},
    {"FixedFillsAndStops", NDInt32, 3, 1, 4, false, 1, 7},
    {"CircularGoesRound", NDFloat64, 2, 1, 4, true, 1, 10},
    {"CircularNotYetRound", NDInt16, 2, 1, 6, true, 1, 3},
    {"AveragesOfThreeDoNotWrap", NDUInt8, 1, 1, 4, false, 3, 9},
    {"AveragesOfIntegersLoseTheFraction", NDInt8, 2, 1, 5, true, 2, 13},
    {"SeveralPointsAnArray", NDFloat32, 3, 3, 8, true, 2, 5},
    {"SeveralPointsAnArrayFillAndStop", NDUInt32, 2, 4, 6, false, 1, 3},
    {"SignalsBeyondTheLastAreLeftOut", NDFloat64, 6, 1, 5, false, 1, 3},
};

INSTANTIATE_TEST_SUITE_P(TimeSeries, EverySeriesCase, ::testing::ValuesIn(seriesCases),
                         [](const ::testing::TestParamInfo<SeriesCase> &info) {
                             // GoogleTest wants unique names made of letters, digits and
                             // underscores here, so a new case's name must keep to that.
                             return std::string(info.param.name);
                         });

TEST(TimeSeries, TheCasesOfThePlatform)
{
    // 3 signals, 4 points, fixed: (1,2,3) ... (4,8,12) gives 2 4 6 8 for signal 1 and stops.
    {
        // Each block has a Rig of its own, destroyed at the closing brace, so the next block can
        // register the ports SRC and TS again with default settings.
        Rig rig;
        writeInt("TS", "TS_NUM_POINTS", 4);
        writeInt("TS", "TS_ACQUIRE", 1);
        for (int i = 1; i <= 4; ++i)
            rig.send(arrayOf(rig.src, NDFloat64, {3}, {1.0 * i, 2.0 * i, 3.0 * i}));
        EXPECT_EQ(readInt("TS", "TS_ACQUIRE"), 0);
        EXPECT_EQ(readSeries("TS", 1), (std::vector<double>{2, 4, 6, 8}));
        // Stopped: more arrays change nothing.
        rig.send(arrayOf(rig.src, NDFloat64, {3}, {9, 9, 9}));
        // Asks for a fresh copy of the stored points; without this the read below could pass on
        // the old copy alone.
        writeInt("TS", "TS_READ", 1);
        EXPECT_EQ(readSeries("TS", 1), (std::vector<double>{2, 4, 6, 8}));
    }
    // Circular, 4 points: 1 ... 6 of one signal leave 3 4 5 6.
    {
        Rig rig;
        writeInt("TS", "TS_NUM_POINTS", 4);
        writeInt("TS", "TS_ACQUIRE_MODE", 1);
        writeInt("TS", "TS_ACQUIRE", 1);
        for (int i = 1; i <= 6; ++i)
            rig.send(arrayOf(rig.src, NDInt32, {1}, {1.0 * i}));
        // Stopping by hand also makes the series readable, so no TS_READ is needed here.
        writeInt("TS", "TS_ACQUIRE", 0);
        EXPECT_EQ(readSeries("TS", 0), (std::vector<double>{3, 4, 5, 6}));
    }
    // 0.3 s over 0.1 s a point: averages of 3; three UInt8 200s store 200.
    {
        Rig rig;
        writeFloat("TS", "TS_TIME_PER_POINT", 0.1);
        writeFloat("TS", "TS_AVERAGING_TIME", 0.3);
        // In doubles 0.3 / 0.1 is slightly less than 3, so a count of 3 needs the ratio rounded
        // and not cut off.
        EXPECT_EQ(readInt("TS", "TS_NUM_AVERAGE"), 3);
        writeInt("TS", "TS_ACQUIRE", 1);
        for (int i = 0; i < 3; ++i)
            rig.send(arrayOf(rig.src, NDUInt8, {1}, {200}));
        EXPECT_EQ(readInt("TS", "TS_CURRENT_POINT"), 1);
        writeInt("TS", "TS_ACQUIRE", 0);
        // The number of points was left at its default, yet one value comes back: a fixed series
        // that is not full has the length stored so far and is not padded with zeros.
        EXPECT_EQ(readSeries("TS", 0), std::vector<double>{200});
    }
}

TEST(TimeSeries, PublishedArraysHoldEverySignalAndEachOne)
{
    Rig rig;
    writeInt("TS", "TS_NUM_POINTS", 3);
    writeInt("TS", "TS_ACQUIRE", 1);
    for (int i = 1; i <= 3; ++i)
        rig.send(arrayOf(rig.src, NDUInt16, {2}, {10.0 * i, 100.0 * i}));
    ASSERT_EQ(readInt("TS", "TS_ACQUIRE"), 0);
    // The listener appends under the same mutex, so it is held for as long as the outputs are
    // examined.
    std::lock_guard<std::mutex> guard(rig.mutex);
    // Three and not five: the input has 2 signals, so the addresses of signals 2 and 3 publish
    // nothing. The order is fixed too, the combined array first and then signals 0 and 1.
    ASSERT_EQ(rig.outputs.size(), 3u) << "every signal, then each";
    const Output &all = rig.outputs[0];
    EXPECT_EQ(all.addr, kMaxSignals);
    EXPECT_EQ(all.ndims, 2);
    // Time is now the first dimension and signal the second, the reverse of a 2-D input. Each
    // signal's points therefore lie together: 10 20 30, then 100 200 300.
    EXPECT_EQ(all.dims[0], 3u);
    EXPECT_EQ(all.dims[1], 2u);
    EXPECT_EQ(all.type, NDUInt16) << "the input's type";
    EXPECT_EQ(all.values, (std::vector<double>{10, 20, 30, 100, 200, 300}));
    EXPECT_EQ(rig.outputs[1].addr, 0);
    EXPECT_EQ(rig.outputs[1].values, (std::vector<double>{10, 20, 30}));
    EXPECT_EQ(rig.outputs[2].addr, 1);
    EXPECT_EQ(rig.outputs[2].values, (std::vector<double>{100, 200, 300}));
    // arrayOf sets no id on the inputs, and the ids here rise from the first published array to
    // the last.
    EXPECT_LT(all.uniqueId, rig.outputs[2].uniqueId) << "a counter of the plugin's own";
}

TEST(TimeSeries, ANewKindOfInputClearsAndOtherRanksAreRefused)
{
    Rig rig;
    writeInt("TS", "TS_ACQUIRE", 1);
    rig.send(arrayOf(rig.src, NDFloat64, {2}, {1, 2}));
    rig.send(arrayOf(rig.src, NDFloat64, {2}, {3, 4}));
    EXPECT_EQ(readInt("TS", "TS_CURRENT_POINT"), 2);
    // It holds two Float64 elements like the inputs before it, so nothing but its rank can be the
    // reason for leaving it out.
    rig.send(arrayOf(rig.src, NDFloat64, {2, 1, 1}, {5, 6}));
    EXPECT_EQ(readInt("TS", "TS_CURRENT_POINT"), 2) << "a 3-D array is no time point";
    rig.send(arrayOf(rig.src, NDFloat32, {2}, {7, 8}));
    EXPECT_EQ(readInt("TS", "TS_CURRENT_POINT"), 1) << "another type starts again";
    rig.send(arrayOf(rig.src, NDFloat32, {3}, {9, 10, 11}));
    EXPECT_EQ(readInt("TS", "TS_CURRENT_POINT"), 1) << "another signal count starts again";
    writeInt("TS", "TS_READ", 1);
    // Signal 2 exists only in the last input. A single value shows that nothing from the
    // two-signal inputs was carried over.
    EXPECT_EQ(readSeries("TS", 2), std::vector<double>{11});
}

TEST(TimeSeries, RefusalsSayWhy)
{
    Rig rig;
    struct Refusal {
        const char *drvInfo;
        // Held as a double so that one table serves both client types; `integer` picks the client.
        // The NAN row matters because NaN < 0 is false, so a test for negative values alone would
        // let it through.
        double value;
        bool integer;
        const char *why;
    } const cases[] = {
        {"TS_NUM_POINTS", 0, true, "is not from 1 to"},
        {"TS_ACQUIRE_MODE", 2, true, "neither 0 (fixed length) nor 1"},
        {"TS_CURRENT_POINT", 3, true, "read-only"},
        {"TS_NUM_AVERAGE", 3, true, "read-only"},
        {"TS_TIME_PER_POINT", -1, false, "is not a time of 0 s or more"},
        {"TS_AVERAGING_TIME", NAN, false, "is not a time of 0 s or more"},
        {"TS_ELAPSED_TIME", 1, false, "read-only"},
    };
    // Each refusal must return asynError and also leave a reason in the client's asynUser. The
    // text is copied into message inside the branch, since the client that owns it ends there.
    for (const Refusal &c : cases) {
        asynStatus status;
        std::string message;
        if (c.integer) {
            asynInt32Client client("TS", 0, c.drvInfo);
            status = client.write(static_cast<epicsInt32>(c.value));
            message = client.user()->errorMessage;
        } else {
            asynFloat64Client client("TS", 0, c.drvInfo);
            status = client.write(c.value);
            message = client.user()->errorMessage;
        }
        EXPECT_EQ(status, asynError) << c.drvInfo;
        EXPECT_NE(message.find(c.why), std::string::npos) << c.drvInfo << ": " << message;
    }
    // 2048 and 0 are the values the plugin starts with, as every write in the table was refused.
    EXPECT_EQ(readInt("TS", "TS_NUM_POINTS"), 2048) << "a refused write changes nothing";
    EXPECT_EQ(readInt("TS", "TS_ACQUIRE_MODE"), 0);
}

/* The statistics of each array, on address 1 of the statistics plugin, as time series. */
TEST(TimeSeries, OfTheStatisticsOfEachArray)
{
    // Arrays travel from SRC to ST, whose address 1 feeds ST_TS. Both plugins use blocking
    // callbacks, so one call on the source carries an image through to a stored time point.
    TestSource src("SRC");
    std::unique_ptr<NDPluginStats> stats(new NDPluginStats("ST", 5, 1, "SRC", 0, 0, 0, 0, 0, 1));
    stats->start();
    writeInt("ST", "ENABLE_CALLBACKS", 1);
    std::unique_ptr<NDPluginTimeSeries> ts(
        new NDPluginTimeSeries("ST_TS", 5, 1, "ST", 1, NDPluginStatsTimeSeriesSignals, 0, 0, 0, 0));
    ts->start();
    writeInt("ST_TS", "ENABLE_CALLBACKS", 1);
    // CentroidX is among the signals compared below, so its computation is switched on before the
    // first image.
    writeInt("ST", "COMPUTE_CENTROID", 1);
    writeInt("ST_TS", "TS_NUM_POINTS", 3);
    writeInt("ST_TS", "TS_ACQUIRE", 1);
    // Three 4 x 2 images: a single bright pixel moving along the first row.
    for (int i = 0; i < 3; ++i) {
        NDArray *a = src.make(10 + i, 4, 2, NDUInt16, 0);
        // Index i is pixel (i, 0), as the row is 4 wide and i stays below 3. The values are 100,
        // 200 and 300.
        static_cast<epicsUInt16 *>(a->pData)[i] = static_cast<epicsUInt16>(100 * (i + 1));
        // Halves are exact in binary, which allows the exact comparison of the TimeStamp series.
        a->timeStamp = 1000.5 + i;
        src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
        a->release();
    }
    ASSERT_EQ(readInt("ST_TS", "TS_ACQUIRE"), 0) << "three points fill it";
    // Signal numbers: 3 MaxValue, 4 MaxX, 8 Total, 11 CentroidX, 22 TimeStamp.
    EXPECT_EQ(readSeries("ST_TS", 3), (std::vector<double>{100, 200, 300}));
    EXPECT_EQ(readSeries("ST_TS", 4), (std::vector<double>{0, 1, 2}));
    // One bright pixel makes the total equal the maximum, and likewise the centroid equal the
    // pixel's own position.
    EXPECT_EQ(readSeries("ST_TS", 8), (std::vector<double>{100, 200, 300}));
    EXPECT_EQ(readSeries("ST_TS", 11), (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(readSeries("ST_TS", 0), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(readSeries("ST_TS", 22), (std::vector<double>{1000.5, 1001.5, 1002.5}));
    EXPECT_EQ(readInt("ST_TS", "ARRAY_COUNTER"), 3);
    EXPECT_EQ(readInt("ST_TS", "UNIQUE_ID"), 12) << "each point has its array's id";
    // Taken down from the end of the chain: ts listens to the ST port, so it goes before stats,
    // and src goes last at the end of the scope.
    ts.reset();
    stats.reset();
}

} // namespace
