// The parameter library: indices, values, change marks and callbacks.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "asynParamTable.h"
#include "asynPortDriver.h"
#include "asynTestSupport.h"

namespace {

// Checks how port parameters are created, set, read and published, using small ports built afresh
// in each test. Creating a parameter gives it an index, a set stores a value and marks it as
// changed, and callParamCallbacks passes the marked parameters to the listeners and clears the
// marks. Requests take the other route: an asynUser carries the parameter's index in its reason,
// and the port's default read and write methods work on that parameter. Listeners capture the
// local vectors and counters by reference, so a test compares what was published with what it set.
// The last part fills ports from static tables of rows, including 64-bit and digital parameters.
struct ExpectedParam {
    const char *name;
    asynParamType type;
};

// The standard parameters in creation order, then the test driver's own.
const ExpectedParam standardOrder[] = {
    {"ARRAY_SIZE_X", asynParamInt32},   {"ARRAY_SIZE_Y", asynParamInt32},
    {"ARRAY_SIZE", asynParamInt32},     {"DATA_TYPE", asynParamInt32},
    {"BITS_PER_ELEMENT", asynParamInt32}, {"COLOR_MODE", asynParamInt32},
    {"ARRAY_COUNTER", asynParamInt32},  {"ARRAY_CALLBACKS", asynParamInt32},
    {"ARRAY_DATA", asynParamGenericPointer},
    {"ND_ATTRIBUTES_FILE", asynParamOctet}, {"ND_ATTRIBUTES_MACROS", asynParamOctet},
    {"ND_ATTRIBUTES_STATUS", asynParamInt32}, {"ND_ATTRIBUTES_MESSAGE", asynParamOctet},
    {"PORT_NAME_SELF", asynParamOctet}, {"ADCORE_VERSION", asynParamOctet},
    {"DRIVER_VERSION", asynParamOctet}, {"ARRAY_SIZE_Z", asynParamInt32},
    {"ARRAY_NDIMENSIONS", asynParamInt32}, {"ARRAY_DIMENSIONS", asynParamInt32Array},
    {"UNIQUE_ID", asynParamInt32},      {"TIME_STAMP", asynParamFloat64},
    {"EPICS_TS_SEC", asynParamInt32},   {"EPICS_TS_NSEC", asynParamInt32},
    {"BAYER_PATTERN", asynParamInt32},  {"CODEC", asynParamOctet},
    {"COMPRESSED_SIZE", asynParamInt32},
    {"ARRAY_DIMENSION_0", asynParamInt32}, {"ARRAY_DIMENSION_1", asynParamInt32},
    {"ARRAY_DIMENSION_2", asynParamInt32}, {"ARRAY_DIMENSION_3", asynParamInt32},
    {"ARRAY_DIMENSION_4", asynParamInt32}, {"ARRAY_DIMENSION_5", asynParamInt32},
    {"ARRAY_DIMENSION_6", asynParamInt32}, {"ARRAY_DIMENSION_7", asynParamInt32},
    {"ARRAY_DIMENSION_8", asynParamInt32}, {"ARRAY_DIMENSION_9", asynParamInt32},
    {"MANUFACTURER", asynParamOctet},   {"MODEL", asynParamOctet},
    {"SERIAL_NUMBER", asynParamOctet},  {"SDK_VERSION", asynParamOctet},
    {"FIRMWARE_VERSION", asynParamOctet},
    {"ACQUIRE", asynParamInt32},        {"ACQUIRE_BUSY", asynParamInt32},
    {"WAIT_FOR_PLUGINS", asynParamInt32}, {"NUM_QUEUED_ARRAYS", asynParamInt32},
    {"POOL_MAX_MEMORY", asynParamFloat64}, {"POOL_USED_MEMORY", asynParamFloat64},
    {"POOL_ALLOC_BUFFERS", asynParamInt32}, {"POOL_FREE_BUFFERS", asynParamInt32},
    {"POOL_POLL_STATS", asynParamInt32}, {"POOL_EMPTY_FREELIST", asynParamInt32},
    {"POOL_PRE_ALLOC_BUFFERS", asynParamInt32}, {"POOL_NUM_PRE_ALLOC_BUFFERS", asynParamInt32},
    {"GAIN", asynParamFloat64},         {"ACQ_TIME", asynParamFloat64},
    {"ACQ_PERIOD", asynParamFloat64},   {"TIME_REMAINING", asynParamFloat64},
    {"BIN_X", asynParamInt32},          {"BIN_Y", asynParamInt32},
    {"MIN_X", asynParamInt32},          {"MIN_Y", asynParamInt32},
    {"SIZE_X", asynParamInt32},         {"SIZE_Y", asynParamInt32},
    {"MAX_SIZE_X", asynParamInt32},     {"MAX_SIZE_Y", asynParamInt32},
    {"REVERSE_X", asynParamInt32},      {"REVERSE_Y", asynParamInt32},
    {"FRAME_TYPE", asynParamInt32},     {"IMAGE_MODE", asynParamInt32},
    {"NEXPOSURES", asynParamInt32},     {"NIMAGES", asynParamInt32},
    {"NIMAGES_COUNTER", asynParamInt32}, {"STATUS", asynParamInt32},
    {"NEXPOSURES_COUNTER", asynParamInt32}, {"TRIGGER_MODE", asynParamInt32},
    {"STATUS_MESSAGE", asynParamOctet}, {"STRING_TO_SERVER", asynParamOctet},
    {"STRING_FROM_SERVER", asynParamOctet}, {"READ_STATUS", asynParamInt32},
    {"SHUTTER_CONTROL", asynParamInt32}, {"SHUTTER_CONTROL_EPICS", asynParamInt32},
    {"SHUTTER_STATUS", asynParamInt32}, {"SHUTTER_MODE", asynParamInt32},
    {"SHUTTER_OPEN_DELAY", asynParamFloat64}, {"SHUTTER_CLOSE_DELAY", asynParamFloat64},
    {"OWN_FIRST", asynParamFloat64},    {"OWN_SECOND", asynParamInt32},
};

// A bare port with a parameter of each value type: I (Int32), D (Float64) and S (Octet).
class ValuePort : public asynPortDriver {
public:
    // The second argument gives the port a single address list, list 0. A bare port has no
    // parameters of its own, so I, D and S get the indices 0, 1 and 2 in the order of the calls.
    ValuePort() : asynPortDriver("P", 1, 0, 0, 0, 1, 0, 0)
    {
        createParam("I", asynParamInt32, &i);
        createParam("D", asynParamFloat64, &d);
        createParam("S", asynParamOctet, &s);
    }
    // These initialisers run before the constructor's body, which then overwrites them with the
    // created indices. A set with index -1 is refused, so a member that never got its index cannot
    // pass for a real parameter.
    int i = -1, d = -1, s = -1;
};

TEST(ParamLibrary, StandardParametersComeFirstInFixedOrder)
{
    TestDetector d("DET");
    // The row count comes from the table, so a parameter added to or removed from the driver needs
    // the same change in standardOrder, at the same place. The count is asserted before the loop,
    // so a missing row shows as one failure here and not as a mismatch at each later index.
    const int n = static_cast<int>(sizeof(standardOrder) / sizeof(standardOrder[0]));
    ASSERT_EQ(d.getNumParams(), n);
    for (int i = 0; i < n; ++i) {
        const char *name = nullptr;
        asynParamType type = asynParamNotDefined;
        ASSERT_EQ(d.getParamName(0, i, &name), asynSuccess) << i;
        EXPECT_STREQ(name, standardOrder[i].name) << "index " << i;
        ASSERT_EQ(d.getParamType(i, &type), asynSuccess);
        EXPECT_EQ(type, standardOrder[i].type) << standardOrder[i].name;
        // The lookup is tried in the other direction too: the name at index i must lead back to i.
        // If an earlier parameter had the same name, the search could stop there and give a
        // smaller index.
        int found = -1;
        EXPECT_EQ(d.findParam(standardOrder[i].name, &found), asynSuccess);
        EXPECT_EQ(found, i);
    }

    // The index members name the parameters their strings name.
    const struct {
        int member;
        const char *name;
    } members[] = {
        {d.NDArraySizeX, NDArraySizeXString},     {d.NDArraySizeY, NDArraySizeYString},
        {d.NDArraySize, NDArraySizeString},       {d.NDDataType, NDDataTypeString},
        {d.NDBitsPerElement, NDBitsPerElementString}, {d.NDColorMode, NDColorModeString},
        {d.NDArrayCounter, NDArrayCounterString}, {d.NDArrayCallbacks, NDArrayCallbacksString},
        {d.NDArrayData, NDArrayDataString},       {d.ADManufacturer, ADManufacturerString},
        {d.ADModel, ADModelString},               {d.ADSerialNumber, ADSerialNumberString},
        {d.ADFirmwareVersion, ADFirmwareVersionString}, {d.ADGain, ADGainString},
        {d.ADAcquireTime, ADAcquireTimeString},   {d.ADAcquirePeriod, ADAcquirePeriodString},
        {d.ADTimeRemaining, ADTimeRemainingString}, {d.ADBinX, ADBinXString},
        {d.ADBinY, ADBinYString},                 {d.ADMinX, ADMinXString},
        {d.ADMinY, ADMinYString},                 {d.ADSizeX, ADSizeXString},
        {d.ADSizeY, ADSizeYString},               {d.ADMaxSizeX, ADMaxSizeXString},
        {d.ADMaxSizeY, ADMaxSizeYString},         {d.ADReverseX, ADReverseXString},
        {d.ADReverseY, ADReverseYString},         {d.ADFrameType, ADFrameTypeString},
        {d.ADImageMode, ADImageModeString},       {d.ADNumExposures, ADNumExposuresString},
        {d.ADNumImages, ADNumImagesString},       {d.ADNumImagesCounter, ADNumImagesCounterString},
        {d.ADStatus, ADStatusString},             {d.ADAcquire, ADAcquireString},
    };
    // The loop above compares names and positions only, so two index members swapped in the driver
    // would pass it. Here the name stored at the member's index is compared with the string
    // constant that belongs to that member.
    for (const auto &m : members) {
        const char *name = nullptr;
        ASSERT_EQ(d.getParamName(m.member, &name), asynSuccess) << m.name;
        EXPECT_STREQ(name, m.name);
    }
    // Neighbours in standardOrder: DATA_TYPE is at index 3, BITS_PER_ELEMENT at 4 and COLOR_MODE
    // at 5. A parameter put between them breaks these two checks.
    EXPECT_EQ(d.NDBitsPerElement, d.NDDataType + 1);
    EXPECT_EQ(d.NDColorMode, d.NDBitsPerElement + 1);
    EXPECT_GT(d.OwnFirst, d.ADAcquire);
    // The two are OWN_FIRST and OWN_SECOND, the last rows of standardOrder; the standard
    // parameters are not counted.
    EXPECT_EQ(d.getNumDriverParams(), 2);
}

// Each parameter of the table found by name and read with get, which must replace the sentinel
// with the table's value. A fatal failure returns early: callers use ASSERT_NO_FATAL_FAILURE.
template <class T, class Get>
void expectValues(TestDetector &d, const std::vector<std::pair<const char *, T>> &table,
                  const T &sentinel, Get get)
{
    for (const auto &[name, expected] : table) {
        int index = -1;
        // The value is set back to the sentinel for each row, so a getter that reports success
        // without writing anything fails the comparison. The sentinel must therefore differ from
        // every expected value in the table.
        T value = sentinel;
        ASSERT_EQ(d.findParam(name, &index), asynSuccess) << name;
        ASSERT_EQ(get(index, value), asynSuccess) << name;
        EXPECT_EQ(value, expected) << name;
    }
}

TEST(ParamLibrary, StandardDefaults)
{
    TestDetector d("DET");
    // An index that is not found or a getter that fails returns from the helper only, not from the
    // test. The wrapper turns that into an end of the test, so the later tables are not read after
    // a broken one.
    ASSERT_NO_FATAL_FAILURE(expectValues<epicsInt32>(
        d,
        {
            {"ARRAY_SIZE_X", 0}, {"ARRAY_SIZE_Y", 0}, {"ARRAY_SIZE", 0}, {"DATA_TYPE", NDUInt8},
            {"BITS_PER_ELEMENT", 0}, {"COLOR_MODE", NDColorModeMono}, {"ARRAY_COUNTER", 0},
            {"ARRAY_CALLBACKS", 1}, {"BIN_X", 1}, {"BIN_Y", 1}, {"MIN_X", 0}, {"MIN_Y", 0},
            {"SIZE_X", 1}, {"SIZE_Y", 1}, {"MAX_SIZE_X", 1}, {"MAX_SIZE_Y", 1}, {"REVERSE_X", 0},
            {"REVERSE_Y", 0}, {"FRAME_TYPE", 0}, {"IMAGE_MODE", ADImageSingle}, {"NEXPOSURES", 1},
            {"NIMAGES", 1}, {"NIMAGES_COUNTER", 0}, {"STATUS", ADStatusIdle}, {"ACQUIRE", 0},
        },
        -12345, [&](int index, epicsInt32 &v) { return d.getIntegerParam(index, &v); }));
    // The sentinel -1.0 is neither 1.0 nor 0.0, the two defaults in this table.
    ASSERT_NO_FATAL_FAILURE(expectValues<double>(
        d, {{"GAIN", 1.0}, {"ACQ_TIME", 1.0}, {"ACQ_PERIOD", 1.0}, {"TIME_REMAINING", 0.0}}, -1.0,
        [&](int index, double &v) { return d.getDoubleParam(index, &v); }));
    // The type has to be spelled out: a braced table gives template deduction nothing, and the
    // sentinel literal alone would make T an array of char instead of std::string.
    ASSERT_NO_FATAL_FAILURE(expectValues<std::string>(
        d,
        {{"MANUFACTURER", "Unknown"}, {"MODEL", "Unknown"}, {"SERIAL_NUMBER", ""},
         {"FIRMWARE_VERSION", ""}},
        "sentinel", [&](int index, std::string &v) { return d.getStringParam(index, v); }));
    // The array data parameter carries arrays, never a value; the driver's own have none yet.
    EXPECT_FALSE(d.paramHasValue(d.NDArrayData));
    // A driver's own parameters have no value after creation alone; the driver has to set them
    // before a getter succeeds.
    EXPECT_FALSE(d.paramHasValue(d.OwnFirst));
    EXPECT_FALSE(d.paramHasValue(d.OwnSecond));
}

TEST(ParamLibrary, IndicesConsecutiveAcrossTypesAndDuplicatesRefused)
{
    asynPortDriver port("P", 1, 0, 0, 0, 1, 0, 0);
    int a = -1, b = -1, c = -1, again = -1;
    EXPECT_EQ(port.createParam("A", asynParamOctet, &a), asynSuccess);
    EXPECT_EQ(port.createParam("B", asynParamInt32, &b), asynSuccess);
    EXPECT_EQ(port.createParam("C", asynParamFloat64, &c), asynSuccess);
    // One numbering serves all types: the Octet gets 0, the Int32 gets 1 and the Float64 gets 2.
    // Separate counts per type would give 0 three times.
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);
    EXPECT_EQ(c, 2);

    // The refused creation still hands back the index of the existing parameter, so a caller that
    // ignores the error holds a usable index. The type asked for is dropped: B stays an Int32, and
    // the count stays at 3.
    EXPECT_EQ(port.createParam("B", asynParamFloat64, &again), asynError);
    EXPECT_EQ(again, b);
    asynParamType type = asynParamNotDefined;
    ASSERT_EQ(port.getParamType(b, &type), asynSuccess);
    EXPECT_EQ(type, asynParamInt32) << "the refused creation must not retype the parameter";
    EXPECT_EQ(port.getNumParams(), 3);

    // 77 is a value that no parameter here could have, so it shows whether a failed search writes
    // to its output.
    int index = 77;
    EXPECT_EQ(port.findParam("NOT_THERE", &index), asynError);
    EXPECT_EQ(index, 77);
    const char *name = nullptr;
    // With three parameters the valid indices are 0 to 2; 3 and -1 are the nearest ones outside at
    // either end.
    EXPECT_EQ(port.getParamName(3, &name), asynError);
    EXPECT_EQ(port.getParamName(-1, &name), asynError);
}

TEST(ParamLibrary, NeverSetParameterHasNoValueAndPublishesNothing)
{
    ValuePort port;
    const int i = port.i, d = port.d, s = port.s;
    std::vector<int> published;
    port.addParamListener([&](const asynParamUpdate &u) { published.push_back(u.index); });

    // Each output starts with a recognisable value, because a failed get must leave the caller's
    // variable alone. Callers can thus preset a fallback and read over it.
    epicsInt32 ival = 42;
    double dval = 4.5;
    char sval[8] = "keep";
    std::string sstr = "keep";
    EXPECT_EQ(port.getIntegerParam(i, &ival), asynError);
    EXPECT_EQ(port.getDoubleParam(d, &dval), asynError);
    EXPECT_EQ(port.getStringParam(s, sizeof(sval), sval), asynError);
    EXPECT_EQ(port.getStringParam(s, sstr), asynError);
    EXPECT_EQ(ival, 42);
    EXPECT_EQ(dval, 4.5);
    EXPECT_STREQ(sval, "keep");
    EXPECT_EQ(sstr, "keep");
    EXPECT_FALSE(port.paramHasValue(i));

    // Default reads through the port's interface fail the same way.
    asynUser *user = port.createAsynUser(0);
    // The reason selects the parameter a request is for. One user serves all three types here by
    // being pointed at another index before each read.
    user->reason = i;
    EXPECT_EQ(port.readInt32(user, &ival), asynError);
    EXPECT_EQ(ival, 42);
    user->reason = d;
    EXPECT_EQ(port.readFloat64(user, &dval), asynError);
    size_t n = 99;
    int eom = 0;
    user->reason = s;
    EXPECT_EQ(port.readOctet(user, sval, sizeof(sval), &n, &eom), asynError);
    asynPortDriver::freeAsynUser(user);

    // Creating a parameter does not mark it as changed, so nothing goes out for the three that
    // were never set.
    port.callParamCallbacks();
    EXPECT_TRUE(published.empty());

    // Setting one gives that one a value and publishes only it.
    EXPECT_EQ(port.setDoubleParam(d, 0.0), asynSuccess);
    // The 0.0 just set counts as a change because the parameter had no value before. Comparing it
    // only with a zeroed store would find no difference and publish nothing.
    port.callParamCallbacks();
    EXPECT_EQ(published, std::vector<int>{d});
    EXPECT_FALSE(port.paramHasValue(i));
    EXPECT_TRUE(port.paramHasValue(d));
}

TEST(ParamLibrary, CallbacksOnlyForChangedValuesInIndexOrder)
{
    asynPortDriver port("P", 1, 0, 0, 0, 1, 0, 0);
    int a = -1, b = -1, c = -1, s = -1;
    port.createParam("A", asynParamInt32, &a);
    port.createParam("B", asynParamFloat64, &b);
    port.createParam("C", asynParamInt32, &c);
    port.createParam("S", asynParamOctet, &s);
    std::vector<asynParamUpdate> seen;
    std::vector<std::string> strings;
    // The update holds its text as a pointer, so the copy in seen does not keep the characters;
    // they are copied into strings during the call. A null pointer becomes an empty string, since
    // std::string cannot be built from null. Only seen is cleared later on, so the positions in
    // the two vectors match only up to the first seen.clear().
    port.addParamListener([&](const asynParamUpdate &u) {
        seen.push_back(u);
        strings.push_back(u.sval ? u.sval : "");
    });

    // Set in reverse order: published in index order.
    port.setStringParam(s, "text");
    port.setIntegerParam(c, 3);
    port.setDoubleParam(b, 2.5);
    port.setIntegerParam(a, 1);
    port.callParamCallbacks();
    // Asserted, not just expected, because the lines below index into the vector and would read
    // past its end if an update were missing.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[0].index, a);
    EXPECT_EQ(seen[0].type, asynParamInt32);
    EXPECT_EQ(seen[0].ival, 1);
    EXPECT_EQ(seen[1].index, b);
    EXPECT_EQ(seen[1].type, asynParamFloat64);
    EXPECT_EQ(seen[1].dval, 2.5);
    EXPECT_EQ(seen[2].index, c);
    EXPECT_EQ(seen[2].ival, 3);
    EXPECT_EQ(seen[3].index, s);
    EXPECT_EQ(seen[3].type, asynParamOctet);
    EXPECT_EQ(strings[3], "text");

    // Marks were cleared; same values mark nothing.
    seen.clear();
    port.callParamCallbacks();
    EXPECT_TRUE(seen.empty());
    port.setIntegerParam(a, 1);
    port.setDoubleParam(b, 2.5);
    port.setStringParam(s, std::string("text"));
    port.callParamCallbacks();
    EXPECT_TRUE(seen.empty());

    // A value changed and changed back before the callback is still published (once).
    port.setIntegerParam(c, 4);
    // Going back to 3 does not take away the mark that the 4 set. There is one mark per parameter
    // and no queue of values, so the listener hears c once, with the value it has at the time of
    // the call.
    port.setIntegerParam(c, 3);
    port.setDoubleParam(b, 7.0);
    port.callParamCallbacks();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].index, b);
    EXPECT_EQ(seen[1].index, c);
    EXPECT_EQ(seen[1].ival, 3);
}

// A listener that sets parameters while being called: one after the parameter it heard goes
// out in the same call, one before it waits for the next call, and one it sets again after
// hearing it is published again next time.
TEST(ParamLibrary, ListenersSettingParametersDuringCallbacks)
{
    asynPortDriver port("P", 1, 0, 0, 0, 1, 0, 0);
    int a = -1, b = -1, c = -1;
    port.createParam("A", asynParamInt32, &a);
    port.createParam("B", asynParamInt32, &b);
    port.createParam("C", asynParamInt32, &c);
    std::vector<std::pair<int, int>> seen;
    port.addParamListener([&](const asynParamUpdate &u) {
        seen.push_back({u.index, u.ival});
        // The indices are a = 0, b = 1 and c = 2. When b is heard, the pass is already beyond a
        // but has not reached c, so only c still goes out in it. For the 20 to go out next time,
        // b's mark must be cleared before the listener runs; clearing it afterwards would lose
        // that change.
        if (u.index == b && u.ival == 1) {
            port.setIntegerParam(a, 10); // before: next call
            port.setIntegerParam(c, 30); // after: this call
            port.setIntegerParam(b, 20); // itself: next call
        }
    });
    port.setIntegerParam(b, 1);
    port.callParamCallbacks();
    const std::vector<std::pair<int, int>> first = {{b, 1}, {c, 30}};
    EXPECT_EQ(seen, first);
    seen.clear();
    port.callParamCallbacks();
    const std::vector<std::pair<int, int>> second = {{a, 10}, {b, 20}};
    EXPECT_EQ(seen, second);
    seen.clear();
    // In the second call the listener set nothing, since b was then 20 and not 1, so no marks are
    // left for a third.
    port.callParamCallbacks();
    EXPECT_TRUE(seen.empty());
}

TEST(ParamLibrary, WrongTypeIsRefusedAndLeavesValue)
{
    ValuePort port;
    const int i = port.i, d = port.d, s = port.s;
    int g = -1;
    port.createParam("G", asynParamGenericPointer, &g);
    port.setIntegerParam(i, 5);
    port.setDoubleParam(d, 1.5);
    port.setStringParam(s, "x");
    // Publishes the three valid sets while nobody listens, which clears their marks. Without this
    // call the listener added at the end would count them, and the check for zero updates would
    // fail.
    port.callParamCallbacks();

    // The sets run while the table is being built, from top to bottom, so all of them are done
    // before the first status is checked. The port has the indices 0 to 3 and one address list,
    // which puts index 99, index -1 and list 1 out of range.
    const struct {
        const char *what;
        asynStatus status;
    } refused[] = {
        {"double into int", port.setDoubleParam(i, 2.0)},
        {"string into int", port.setStringParam(i, "2")},
        {"int into double", port.setIntegerParam(d, 2)},
        {"int into string", port.setIntegerParam(s, 2)},
        {"int into generic pointer", port.setIntegerParam(g, 2)},
        {"index past the end", port.setIntegerParam(99, 2)},
        {"negative index", port.setIntegerParam(-1, 2)},
        {"list past maxAddr", port.setIntegerParam(1, i, 2)},
    };
    for (const auto &r : refused) EXPECT_EQ(r.status, asynError) << r.what;

    epicsInt32 ival = -1;
    double dval = -1.0;
    EXPECT_EQ(port.getDoubleParam(i, &dval), asynError);
    EXPECT_EQ(dval, -1.0);
    EXPECT_EQ(port.getIntegerParam(d, &ival), asynError);
    EXPECT_EQ(ival, -1);
    EXPECT_EQ(port.getIntegerParam(i, &ival), asynSuccess);
    EXPECT_EQ(ival, 5);
    EXPECT_EQ(port.getDoubleParam(d, &dval), asynSuccess);
    EXPECT_EQ(dval, 1.5);

    int published = 0;
    // Added only after the refused sets, and that is enough: marks stay until the next
    // callParamCallbacks, so a mark left by any of them would still be published here.
    port.addParamListener([&](const asynParamUpdate &) { ++published; });
    port.callParamCallbacks();
    EXPECT_EQ(published, 0) << "a refused set must not mark the parameter";
}

TEST(ParamLibrary, StringGetterTerminatesWithinMaxChars)
{
    asynPortDriver port("P", 1, 0, 0, 0, 1, 0, 0);
    int s = -1;
    port.createParam("S", asynParamOctet, &s);
    port.setStringParam(s, "abcdef");

    char buf[8];
    // maxChars includes the terminator. The six characters of "abcdef" need 7, so 8 and 7 return
    // the whole text, while 6 leaves room for five characters and 4 for three. A text that is cut
    // still counts as success, so the status does not tell a caller about it.
    const struct {
        int maxChars;
        const char *expected;
    } cases[] = {{8, "abcdef"}, {7, "abcdef"}, {6, "abcde"}, {4, "abc"}, {1, ""}};
    for (const auto &c : cases) {
        // The filler makes stray writes visible: with maxChars 4, the bytes 4 to 7 must still be
        // 'Z' after the call. It is renewed for each case so that nothing is left from the one
        // before.
        memset(buf, 'Z', sizeof(buf));
        ASSERT_EQ(port.getStringParam(s, c.maxChars, buf), asynSuccess) << c.maxChars;
        EXPECT_STREQ(buf, c.expected) << c.maxChars;
        for (int k = c.maxChars; k < static_cast<int>(sizeof(buf)); ++k)
            EXPECT_EQ(buf[k], 'Z') << "wrote past maxChars " << c.maxChars;
    }
    memset(buf, 'Z', sizeof(buf));
    // With a size of 0 not even the terminator fits, so this is an error and the buffer stays
    // untouched.
    EXPECT_EQ(port.getStringParam(s, 0, buf), asynError);
    EXPECT_EQ(buf[0], 'Z');
}

TEST(ParamLibrary, ListenersMayRemoveThemselvesDuringCallbacks)
{
    asynPortDriver port("P", 1, 0, 0, 0, 1, 0, 0);
    int a = -1, b = -1;
    port.createParam("A", asynParamInt32, &a);
    port.createParam("B", asynParamInt32, &b);
    int onceCalls = 0, steadyCalls = 0;
    // Declared before the listener is added because the lambda captures it by reference. The
    // listener runs only later, from callParamCallbacks, and by then the variable holds the id
    // that addParamListener returned.
    int onceId = -1;
    onceId = port.addParamListener([&](const asynParamUpdate &) {
        ++onceCalls;
        port.removeParamListener(onceId);
    });
    port.addParamListener([&](const asynParamUpdate &) { ++steadyCalls; });

    port.setIntegerParam(a, 1);
    port.setIntegerParam(b, 1);
    // This round runs with the port locked, so a listener must be able to remove itself while the
    // calling thread holds the lock. The round further down runs without it.
    port.lock();
    port.callParamCallbacks();
    port.unlock();
    // Two parameters are marked, so there are two updates. The first listener hears A, removes
    // itself and misses B; the second still hears both, so the removal must not make the pass skip
    // a listener.
    EXPECT_EQ(onceCalls, 1);
    EXPECT_EQ(steadyCalls, 2);

    port.setIntegerParam(a, 2);
    port.callParamCallbacks();
    EXPECT_EQ(onceCalls, 1);
    EXPECT_EQ(steadyCalls, 3);
}

TEST(ParamLibrary, DefaultWritesStoreAndCallBack)
{
    ValuePort port;
    const int i = port.i, d = port.d, s = port.s;
    std::vector<asynParamUpdate> seen;
    std::vector<std::string> strings;
    port.addParamListener([&](const asynParamUpdate &u) {
        seen.push_back(u);
        strings.push_back(u.sval ? u.sval : "");
    });

    asynUser *user = port.createAsynUser(0);
    user->reason = i;
    // The test never calls callParamCallbacks: the default write methods store the value and
    // publish it themselves, one update for each of the three writes below.
    EXPECT_EQ(port.writeInt32(user, 9), asynSuccess);
    user->reason = d;
    EXPECT_EQ(port.writeFloat64(user, -0.25), asynSuccess);
    user->reason = s;
    size_t nActual = 0;
    // The length decides how much is stored, not the terminator of the text: 5 characters of
    // "hello world" give "hello", and nActual reports the 5 that were taken.
    EXPECT_EQ(port.writeOctet(user, "hello world", 5, &nActual), asynSuccess);
    EXPECT_EQ(nActual, 5u);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].index, i);
    EXPECT_EQ(seen[0].ival, 9);
    EXPECT_EQ(seen[1].index, d);
    EXPECT_EQ(seen[1].dval, -0.25);
    EXPECT_EQ(seen[2].index, s);
    EXPECT_EQ(strings[2], "hello");

    epicsInt32 ival = 0;
    user->reason = i;
    EXPECT_EQ(port.readInt32(user, &ival), asynSuccess);
    EXPECT_EQ(ival, 9);

    // A write of the wrong interface fails and says why.
    user->reason = d;
    // Emptied first, so that any text found afterwards comes from the refused write.
    user->errorMessage[0] = '\0';
    EXPECT_EQ(port.writeInt32(user, 1), asynError);
    EXPECT_NE(user->errorMessage[0], '\0');
    EXPECT_EQ(seen.size(), 3u);

    // drvUserCreate resolves names to indices.
    const char *typeName = nullptr;
    size_t size = 99;
    EXPECT_EQ(port.drvUserCreate(user, "S", &typeName, &size), asynSuccess);
    EXPECT_EQ(user->reason, s);
    EXPECT_STREQ(typeName, "S");
    // Both outputs are optional; with null pointers the name is still resolved into the reason.
    EXPECT_EQ(port.drvUserCreate(user, "I", nullptr, nullptr), asynSuccess);
    EXPECT_EQ(user->reason, i);
    // A name that is not found leaves the reason from the last successful lookup, so a caller must
    // check the status before using the user again.
    EXPECT_EQ(port.drvUserCreate(user, "NOPE", &typeName, nullptr), asynError);
    EXPECT_EQ(user->reason, i);
    asynPortDriver::freeAsynUser(user);
}

} // namespace

namespace {

// A port whose parameters come from one table, on two address lists.
class TablePort : public asynPortDriver {
public:
    TablePort();
    int count = -1, rate = -1, label = -1, later = -1;
    // A constructor cannot return the result of making the table, so it is kept here for the test
    // to check. It starts as an error and reads as success only if the table call reported that.
    asynStatus status = asynError;
    // Declared without a size and defined after the class, where the rows can name the members
    // that receive the indices.
    static const asynParamRow<TablePort> rows[];
};

// Each row gives the name, the type, the member that receives the index and, optionally, a
// starting value. LATER leaves the value out, which is the case the test needs for a parameter
// that is created but never set.
const asynParamRow<TablePort> TablePort::rows[] = {
    asynParam("COUNT", asynParamInt32, &TablePort::count, 7),
    asynParam("RATE", asynParamFloat64, &TablePort::rate, 2.5),
    asynParam("LABEL", asynParamOctet, &TablePort::label, "none"),
    asynParam("LATER", asynParamInt32, &TablePort::later),
};

// The base class is given two address lists, and the table call below asks for the same number.
// The constructor is defined after the rows, where the array's size is known, so the number of
// rows is not passed.
TablePort::TablePort() : asynPortDriver("PARAM_TABLE", 2, 0, 0, 0, 1, 0, 0)
{
    status = asynCreateParamTable(this, rows, 2);
}

} // namespace

TEST(ParamTable, EveryRowIsMadeOnEveryListWithItsStartingValue)
{
    TablePort p;
    ASSERT_EQ(p.status, asynSuccess);
    for (int list = 0; list < 2; ++list) {
        int index = -1, ival = 0;
        double dval = 0;
        char sval[16] = "";
        ASSERT_EQ(p.findParam(list, "COUNT", &index), asynSuccess);
        // One member serves both lists: COUNT has the same index on list 0 and list 1, while each
        // list holds its own value.
        EXPECT_EQ(index, p.count);
        EXPECT_EQ(p.getIntegerParam(list, p.count, &ival), asynSuccess);
        EXPECT_EQ(ival, 7);
        EXPECT_EQ(p.getDoubleParam(list, p.rate, &dval), asynSuccess);
        EXPECT_EQ(dval, 2.5);
        EXPECT_EQ(p.getStringParam(list, p.label, sizeof sval, sval), asynSuccess);
        EXPECT_STREQ(sval, "none");
        // A row without a starting value has none, as a created-only parameter.
        EXPECT_NE(p.getIntegerParam(list, p.later, &ival), asynSuccess);
    }
}

namespace {

// 64-bit and digital parameters, from a table.
class WidePort : public asynPortDriver {
public:
    WidePort() : asynPortDriver("PARAM_WIDE", 1, 0, 0, 0, 1, 0, 0)
    {
        // This body is compiled before the rows are defined, when their number is not yet known,
        // so it is passed by hand: 2 rows on 1 list. A row added to the table needs this count
        // raised as well.
        asynCreateParamTable(this, rows, 2, 1);
        // Clears any marks left by the starting values before a listener exists. Otherwise the
        // first digital case could see BIG published along with BITS.
        callParamCallbacks();
    }
    int big = -1, bits = -1;
    static const asynParamRow<WidePort> rows[];
};

// 3000000000 is above 2147483647, the largest signed 32-bit value, so a path that narrows to 32
// bits would show. A double holds it exactly.
const asynParamRow<WidePort> WidePort::rows[] = {
    asynParam("BIG", asynParamInt64, &WidePort::big, 3000000000.0),
    asynParam("BITS", asynParamUInt32Digital, &WidePort::bits, 0x0F),
};

// One masked set and its expected outcome. The new word is (old & ~valueMask) | (value &
// valueMask), and interruptBits holds the changed bits together with interruptMask. In the first
// case 0x0F becomes 0x0F | 0x30 = 0x3F, and the changed bits are 0x30.
struct DigitalCase {
    epicsUInt32 value, valueMask, interruptMask;
    epicsUInt32 word;      /* the parameter afterwards */
    bool published;
    epicsUInt32 interruptBits;
};

TEST(ParamLibrary, DigitalBitsChangeUnderTheirMaskAndPublishWhatChanged)
{
    WidePort port;
    std::vector<asynParamUpdate> seen;
    port.addParamListener([&](const asynParamUpdate &u) { seen.push_back(u); });
    // Each case starts from the word the one before left (0x0F from the table).
    const DigitalCase cases[] = {
        {0xF0, 0x30, 0, 0x3F, true, 0x30},     // only the bits of the mask are set
        {0x00, 0x03, 0, 0x3C, true, 0x03},     // and cleared
        {0xFF, 0x0C, 0, 0x3C, false, 0},       // no bit changed: nothing published
        {0x00, 0x00, 0x100, 0x3C, true, 0x100}, // an explicit interrupt publishes unchanged bits
    };
    for (const DigitalCase &c : cases) {
        SCOPED_TRACE(c.word);
        seen.clear();
        port.setUIntDigitalParam(0, port.bits, c.value, c.valueMask, c.interruptMask);
        port.callParamCallbacks();
        epicsUInt32 word = 0;
        // Read with all bits in the mask, so that a change outside valueMask would be noticed too.
        EXPECT_EQ(port.getUIntDigitalParam(port.bits, &word, 0xFFFFFFFFu), asynSuccess);
        EXPECT_EQ(word, c.word);
        ASSERT_EQ(seen.size(), c.published ? 1u : 0u);
        if (c.published) {
            EXPECT_EQ(seen[0].uval, c.word);
            EXPECT_EQ(seen[0].interruptBits, c.interruptBits);
        }
    }

    // Requests: a read gives value & mask; a write keeps the bits outside its mask.
    asynUser *user = port.createAsynUser(0);
    user->reason = port.bits;
    epicsUInt32 v = 0;
    // The cases left the word at 0x3C, so the read gives 0x3C & 0x0C = 0x0C.
    EXPECT_EQ(port.readUInt32Digital(user, &v, 0x0C), asynSuccess);
    EXPECT_EQ(v, 0x0Cu);
    // From 0x3C the low four bits are replaced by 0x01 and the upper ones stay: 0x30 | 0x01 =
    // 0x31.
    EXPECT_EQ(port.writeUInt32Digital(user, 0x01, 0x0F), asynSuccess);
    EXPECT_EQ(port.getUIntDigitalParam(port.bits, &v, 0xFFFFFFFFu), asynSuccess);
    EXPECT_EQ(v, 0x31u);

    // Int64 holds values beyond 32 bits; the wrong interface is refused with its reason.
    epicsInt64 big = 0;
    user->reason = port.big;
    EXPECT_EQ(port.readInt64(user, &big), asynSuccess);
    EXPECT_EQ(big, 3000000000LL);
    // The digital write above published an update as well; it is dropped here so that the count of
    // 1 covers the Int64 write alone.
    seen.clear();
    EXPECT_EQ(port.writeInt64(user, -(1LL << 40)), asynSuccess);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].i64val, -(1LL << 40));
    user->errorMessage[0] = '\0';
    // The reason still points at BIG, an Int64, so the digital interface is the wrong one for it.
    EXPECT_EQ(port.writeUInt32Digital(user, 1, 1), asynError);
    EXPECT_NE(strstr(user->errorMessage, "not a uint32 digital parameter"), nullptr) << user->errorMessage;
    // The value 1 would fit, but the setter goes by the parameter's type: an Int32 set is not
    // widened to Int64.
    EXPECT_EQ(port.setIntegerParam(port.big, 1), asynError);
    asynPortDriver::freeAsynUser(user);
}

} // namespace
