// Array requests and array callbacks of a port, through the array clients.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asynPortClient.h"
#include "asynTestSupport.h"

namespace {

/* Serves one int16 array of its own; every other array request takes the base's refusal. */
class ArrayPort : public asynPortDriver {
public:
    // OTHER is created although no override here serves it: a client can then connect to it and be
    // refused only when it makes a request.
    explicit ArrayPort(const char *name)
        : asynPortDriver(name, 1, asynInt16ArrayMask | asynFloat64ArrayMask, asynInt16ArrayMask,
                         0, 1, 0, 0)
    {
        createParam("WAVE", asynParamInt16Array, &Wave);
        createParam("OTHER", asynParamFloat64Array, &Other);
    }
    // Copies the smaller of the stored length and the caller's room: with five values stored, room
    // for eight gives five and room for three gives three.
    asynStatus readInt16Array(asynUser *u, epicsInt16 *value, size_t nElements,
                              size_t *nIn) override
    {
        if (u->reason != Wave) return asynPortDriver::readInt16Array(u, value, nElements, nIn);
        size_t n = data.size() < nElements ? data.size() : nElements;
        for (size_t i = 0; i < n; ++i) value[i] = data[i];
        *nIn = claimMore ? nElements + 5 : n;
        return asynSuccess;
    }
    // The write replaces the whole array, so its length may change, from five to three for
    // example. The data is stored before the callbacks go out, so a listener that looks at the
    // port finds the new values.
    asynStatus writeInt16Array(asynUser *u, epicsInt16 *value, size_t nElements) override
    {
        if (u->reason != Wave) return asynPortDriver::writeInt16Array(u, value, nElements);
        data.assign(value, value + nElements);
        return doCallbacksInt16Array(value, nElements, Wave, 0);
    }
    int Wave = -1, Other = -1;
    std::vector<epicsInt16> data{1, -2, 3, -4, 5};
    // When set, a read reports five more elements than the caller has room for, though it still
    // copies only what fits.
    bool claimMore = false;
};

TEST(Arrays, ReadFillsAtMostTheRoomAndSaysHowMany)
{
    ArrayPort port("ARR1");
    asynInt16ArrayClient client("ARR1", 0, "WAVE");
    ASSERT_EQ(client.connectStatus(), asynSuccess);

    // The fill value 99 shows whether the read touches anything past the five elements it reports.
    std::vector<epicsInt16> all(8, 99);
    size_t nIn = 0;
    ASSERT_EQ(client.read(all.data(), all.size(), &nIn), asynSuccess);
    EXPECT_EQ(nIn, 5u);
    EXPECT_EQ(std::vector<epicsInt16>(all.begin(), all.begin() + 5),
              (std::vector<epicsInt16>{1, -2, 3, -4, 5}));
    EXPECT_EQ(all[5], 99);

    std::vector<epicsInt16> three(3);
    ASSERT_EQ(client.read(three.data(), three.size(), &nIn), asynSuccess);
    EXPECT_EQ(nIn, 3u);
    EXPECT_EQ(three, (std::vector<epicsInt16>{1, -2, 3}));

    // The driver now claims 3 + 5 = 8 elements for a buffer of three. The client must cut that to
    // 3, or its caller would trust a count beyond the buffer.
    port.claimMore = true;
    ASSERT_EQ(client.read(three.data(), three.size(), &nIn), asynSuccess);
    EXPECT_EQ(nIn, 3u);
}

TEST(Arrays, WriteReachesTheDriverAndItsListenersOfThatReasonOnly)
{
    ArrayPort port("ARR2");
    std::vector<asynArrayUpdate> seen;
    std::vector<epicsInt16> values;
    // The update carries a bare pointer to the elements, so the listener copies them while the
    // callback runs; the saved update is used later only for its type and reason.
    int id = port.addArrayListener(port.Wave, [&](const asynArrayUpdate &u) {
        seen.push_back(u);
        const epicsInt16 *p = static_cast<const epicsInt16 *>(u.data);
        values.assign(p, p + u.nElements);
    });
    int otherCalls = 0;
    int otherId = port.addArrayListener(port.Other, [&](const asynArrayUpdate &) { ++otherCalls; });

    asynInt16ArrayClient client("ARR2", 0, "WAVE");
    std::vector<epicsInt16> w{7, 8, 9};
    ASSERT_EQ(client.write(w.data(), w.size()), asynSuccess);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].type, asynParamInt16Array);
    EXPECT_EQ(seen[0].reason, port.Wave);
    EXPECT_EQ(values, w);
    EXPECT_EQ(port.data, w);
    EXPECT_EQ(otherCalls, 0);

    // With the listener gone the second write still succeeds, but the number of recorded updates
    // stays at one.
    port.removeArrayListener(id);
    ASSERT_EQ(client.write(w.data(), 2), asynSuccess);
    EXPECT_EQ(seen.size(), 1u);
    port.removeArrayListener(otherId);
}

TEST(Arrays, TypedListenersHearTheirTypeOnlyAndThePortKnowsWhoListens)
{
    ArrayPort port("ARR4");
    EXPECT_FALSE(port.hasArrayListeners(port.Wave, asynParamInt16Array));
    int typed = 0, untyped = 0;
    // This listener asks for int8 arrays on a parameter created as int16: the type filter applies
    // to the callback, not to the type the parameter was created with.
    int typedId = port.addArrayListener(port.Wave, asynParamInt8Array,
                                        [&](const asynArrayUpdate &u) {
                                            EXPECT_EQ(u.type, asynParamInt8Array);
                                            ++typed;
                                        });
    EXPECT_TRUE(port.hasArrayListeners(port.Wave, asynParamInt8Array));
    EXPECT_FALSE(port.hasArrayListeners(port.Wave, asynParamInt16Array));
    EXPECT_FALSE(port.hasArrayListeners(port.Other, asynParamInt8Array));

    epicsInt8 bytes[3] = {1, 2, 3};
    epicsInt16 words[2] = {4, 5};
    // Both calls use the same reason, so only the element type separates them: the typed listener
    // hears the first and not the second.
    port.doCallbacksInt8Array(bytes, 3, port.Wave, 0);
    port.doCallbacksInt16Array(words, 2, port.Wave, 0);
    EXPECT_EQ(typed, 1);

    // A listener without a type hears every type, so every type has a listener.
    int untypedId = port.addArrayListener(port.Wave, [&](const asynArrayUpdate &) { ++untyped; });
    EXPECT_TRUE(port.hasArrayListeners(port.Wave, asynParamFloat64Array));
    port.doCallbacksInt16Array(words, 2, port.Wave, 0);
    EXPECT_EQ(typed, 1);
    EXPECT_EQ(untyped, 1);

    // Both must go before the last check, since the untyped listener alone would count as a
    // listener for int8.
    port.removeArrayListener(untypedId);
    port.removeArrayListener(typedId);
    EXPECT_FALSE(port.hasArrayListeners(port.Wave, asynParamInt8Array));
}

TEST(Arrays, RequestsThePortDoesNotServeAreRefusedWithAReason)
{
    ArrayPort port("ARR3");
    asynFloat64ArrayClient other("ARR3", 0, "OTHER");
    ASSERT_EQ(other.connectStatus(), asynSuccess);
    std::vector<epicsFloat64> v(4);
    // Starts at a nonzero value so that the zero checked below proves the refused read cleared it.
    size_t nIn = 7;
    EXPECT_EQ(other.read(v.data(), v.size(), &nIn), asynError);
    EXPECT_EQ(nIn, 0u);
    // The text must name the refused method, so that a user can tell which request the driver
    // lacks.
    EXPECT_NE(std::string(other.user()->errorMessage).find("readFloat64Array"), std::string::npos);
    EXPECT_EQ(other.write(v.data(), v.size()), asynError);

    // No port has this name, so the client never connects. Its read has to fail before the null
    // buffer matters.
    asynInt32ArrayClient missing("NO_SUCH_PORT", 0, "WAVE");
    EXPECT_EQ(missing.read(nullptr, 0, &nIn), asynError);
}

} // namespace
