// NDPluginCircularBuff between a test source and a recording plugin: which arrays come out, by
// unique id, for pre- and post-trigger counts, soft and expression triggers, re-arming and
// stopping; the refused settings; and the trigger expression on its own.
#include <gtest/gtest.h>

#include <math.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "NDPluginCircularBuff.h"
#include "epicsStdio.h"
#include "pluginTestSupport.h"

using namespace plugintest;

namespace {

/* A source whose arrays carry X (Float64); uniqueId is the frame's index. */
struct Rig {
    TestSource src{"CBSRC"};
    std::unique_ptr<NDPluginCircularBuff> cb;
    std::unique_ptr<TestPlugin> out;
    int next = 0;

    explicit Rig(int blocking, int maxBuffers = 200)
    {
        cb.reset(new NDPluginCircularBuff("CB", 50, blocking, "CBSRC", 0, maxBuffers, 0, 0, 0));
        cb->start();
        out.reset(new TestPlugin("CBOUT", "CB", 200, 1));
        writeInt("CB", "ENABLE_CALLBACKS", 1);
        writeInt("CBOUT", "ENABLE_CALLBACKS", 1);
    }
    ~Rig()
    {
        out.reset();
        cb.reset();
    }
    /* Sends frames with these X values; with a queue, waits until the plugin took them. */
    void send(const std::vector<double> &xs)
    {
        for (double x : xs) {
            NDArray *a = src.make(next, 8, 4, NDUInt8, next & 0xff);
            ASSERT_NE(a, nullptr);
            a->pAttributeList->add("X", "", NDAttrFloat64, &x);
            src.doCallbacksGenericPointer(a, src.NDArrayData, 0);
            a->release();
            ++next;
        }
        ASSERT_TRUE(waitFor([&] { return readInt("CB", "ARRAY_COUNTER") == next; }));
    }
};

struct BuffCase {
    const char *name;
    int pre, post, preset, flush;
    const char *calc, *triggerA;
    std::vector<double> before;  // frames sent before the soft trigger
    bool soft;                   // SOFT_TRIGGER = 1 after them
    std::vector<double> after;
    std::vector<int> out;        // indices of the frames passed on, in order
    int control, actual, current;
    const char *status;
};

std::ostream &operator<<(std::ostream &os, const BuffCase &c) { return os << c.name; }

const std::vector<double> frames30(30, 0.0);

const BuffCase buffCases[] = {
    // Filling and wrapping without a trigger: nothing out.
    {"B1_Wraps", 10, 100, 1, 0, "0", "", frames30, false, {}, {}, 1, 0, 10, "Buffer Wrapping"},
    // Ten in the ring, the soft trigger, one more: all eleven out.
    {"B2_SoftTrigger", 10, 100, 1, 0, "0", "", std::vector<double>(10, 0.0), true, {0},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 1, 0, 0, "Flushing"},
    {"B3_Order", 3, 100, 1, 0, "0", "", {0, 0, 0}, true, {0}, {0, 1, 2, 3}, 1, 0, 0, "Flushing"},
    // X = 1,2,3,7,8,9: the ring keeps 2,3; 7 triggers; 7 and 8 are the post frames; 9 is after.
    {"B4_CalcPreset1", 2, 2, 1, 0, "A>5", "X", {1, 2, 3, 7, 8, 9}, false, {}, {1, 2, 3, 4}, 0, 1, 0,
     "Acquisition Completed"},
    // Re-armed: the second sequence is the ring {1} then 9, 10.
    {"B5_CalcRearms", 2, 2, 0, 0, "A>5", "X", {1, 2, 7, 8, 1, 9, 10}, false, {}, {0, 1, 2, 3, 4, 5, 6},
     1, 2, 0, "Buffer filling"},
    // No ring, one frame per trigger: a filter of the frames that pass.
    {"B6_Filter", 0, 1, 0, 0, "A>5", "X", {1, 6, 2, 7}, false, {}, {1, 3}, 1, 2, 0, "Dropping frames"},
    // The attribute is missing: A is NaN, NaN>5 is 0, no trigger.
    {"B7_MissingAttribute", 3, 2, 1, 0, "A>5", "Y", {9, 9, 9, 9}, false, {}, {}, 1, 0, 3, "Buffer Wrapping"},
    // NaN counts as true in && (both attributes missing).
    {"NaNAndNaN", 2, 1, 1, 0, "A&&B", "Y", {0, 0}, false, {}, {0}, 0, 1, 0, "Acquisition Completed"},
    // Flushed when the trigger is written, without another frame.
    {"B9_FlushImmediately", 3, 100, 1, 1, "0", "", {0, 0, 0}, true, {}, {0, 1, 2}, 1, 0, 0, "Buffer Wrapping"},
    // No post frames: the first frame completes the sequence, nothing out.
    {"B11_NoPost", 100, 0, 1, 0, "0", "", {0}, false, {}, {}, 0, 1, 1, "Acquisition Completed"},
};

class CircularBuff : public ::testing::TestWithParam<std::tuple<BuffCase, int>> {};

TEST_P(CircularBuff, PassesOnTheFramesOfEachSequence)
{
    const BuffCase &c = std::get<0>(GetParam());
    Rig rig(std::get<1>(GetParam()));
    ASSERT_EQ(writeInt("CB", "CIRC_BUFF_PRE_TRIGGER", c.pre), asynSuccess);
    ASSERT_EQ(writeInt("CB", "CIRC_BUFF_POST_TRIGGER", c.post), asynSuccess);
    ASSERT_EQ(writeInt("CB", "CIRC_BUFF_PRESET_TRIGGER_COUNT", c.preset), asynSuccess);
    ASSERT_EQ(writeInt("CB", "CIRC_BUFF_FLUSH_ON_SOFTTRIGGER", c.flush), asynSuccess);
    ASSERT_EQ(writeString("CB", "CIRC_BUFF_TRIGGER_CALC", c.calc), asynSuccess);
    ASSERT_EQ(writeString("CB", "CIRC_BUFF_TRIGGER_A", c.triggerA), asynSuccess);
    ASSERT_EQ(writeInt("CB", "CIRC_BUFF_CONTROL", 1), asynSuccess);
    EXPECT_EQ(readString("CB", "CIRC_BUFF_STATUS"), c.pre > 0 ? "Buffer filling" : "Dropping frames");

    rig.send(c.before);
    if (c.soft) {
        ASSERT_EQ(writeInt("CB", "CIRC_BUFF_SOFT_TRIGGER", 1), asynSuccess);
        EXPECT_EQ(readInt("CB", "CIRC_BUFF_TRIGGERED"), 1);
    }
    rig.send(c.after);

    // With a queue the plugin's thread may still be finishing the last frame (it lets go of its
    // lock while it passes frames on): what it ends with is what counts.
    EXPECT_TRUE(waitFor([&] { return rig.out->ids() == c.out; })) << "got " << rig.out->ids().size();
    EXPECT_TRUE(waitFor([&] { return readInt("CB", "CIRC_BUFF_CONTROL") == c.control; }));
    EXPECT_TRUE(waitFor([&] { return readInt("CB", "CIRC_BUFF_ACTUAL_TRIGGER_COUNT") == c.actual; }));
    EXPECT_TRUE(waitFor([&] { return readString("CB", "CIRC_BUFF_STATUS") == c.status; }))
        << readString("CB", "CIRC_BUFF_STATUS");
    EXPECT_EQ(readInt("CB", "CIRC_BUFF_CURRENT_IMAGE"), c.current);
    // What comes out are copies in the plugin's own pool, not the source's arrays.
    for (const Seen &s : rig.out->seen()) EXPECT_NE(s.pool, rig.src.pNDArrayPool);
}

INSTANTIATE_TEST_SUITE_P(Cases, CircularBuff,
                         ::testing::Combine(::testing::ValuesIn(buffCases), ::testing::Values(1, 0)),
                         [](const ::testing::TestParamInfo<std::tuple<BuffCase, int>> &i) {
                             return std::string(std::get<0>(i.param).name) +
                                    (std::get<1>(i.param) ? "_Blocking" : "_Queued");
                         });

TEST(CircularBuffSettings, CountsAndTriggersRefusedOrIgnored)
{
    Rig rig(1, 20);
    // B10: not while capturing; nor beyond the buffers, nor negative; the value stays.
    ASSERT_EQ(writeInt("CB", "CIRC_BUFF_PRE_TRIGGER", 5), asynSuccess);
    epicsStdoutSetHook([](void *, const char *) {}, nullptr);
    asynInt32Client pre("CB", 0, "CIRC_BUFF_PRE_TRIGGER");
    EXPECT_EQ(pre.write(20), asynError);
    EXPECT_NE(std::string(pre.user()->errorMessage).find("Pre-count too high"), std::string::npos);
    EXPECT_EQ(readString("CB", "CIRC_BUFF_STATUS"), "Pre-count too high");
    EXPECT_EQ(pre.write(-1), asynError);
    EXPECT_EQ(readString("CB", "CIRC_BUFF_STATUS"), "Invalid pre-count value");
    ASSERT_EQ(writeInt("CB", "CIRC_BUFF_CONTROL", 1), asynSuccess);
    EXPECT_EQ(pre.write(3), asynError);
    EXPECT_NE(std::string(pre.user()->errorMessage).find("Stop acquisition to set pre-count"),
              std::string::npos);
    EXPECT_EQ(readInt("CB", "CIRC_BUFF_PRE_TRIGGER"), 5);

    // B8: writing 0 to the trigger triggers nothing.
    rig.send({0, 0});
    ASSERT_EQ(writeInt("CB", "CIRC_BUFF_SOFT_TRIGGER", 0), asynSuccess);
    rig.send({0});
    EXPECT_EQ(readInt("CB", "CIRC_BUFF_TRIGGERED"), 0);
    EXPECT_TRUE(rig.out->ids().empty());

    // An expression that does not compile is kept, refused with its reason, and never triggers.
    asynOctetClient calc("CB", 0, "CIRC_BUFF_TRIGGER_CALC");
    EXPECT_EQ(calc.write("A>"), asynError);
    EXPECT_NE(std::string(calc.user()->errorMessage).find("does not compile"), std::string::npos);
    EXPECT_EQ(readString("CB", "CIRC_BUFF_TRIGGER_CALC"), "A>");
    rig.send({7});
    EXPECT_EQ(readInt("CB", "CIRC_BUFF_TRIGGERED"), 0);
    // An empty expression is "0".
    EXPECT_EQ(calc.write(""), asynSuccess);
    EXPECT_EQ(readString("CB", "CIRC_BUFF_TRIGGER_CALC"), "0");
    epicsStdoutSetHook(nullptr, nullptr);

    // Stopping keeps the ring until the next start, which empties it.
    EXPECT_EQ(readInt("CB", "CIRC_BUFF_CURRENT_IMAGE"), 4);
    ASSERT_EQ(writeInt("CB", "CIRC_BUFF_CONTROL", 0), asynSuccess);
    EXPECT_EQ(readString("CB", "CIRC_BUFF_STATUS"), "Acquisition Stopped");
    rig.send({0});
    EXPECT_EQ(readInt("CB", "CIRC_BUFF_CURRENT_IMAGE"), 0);
    ASSERT_EQ(writeInt("CB", "CIRC_BUFF_CONTROL", 1), asynSuccess);
    ASSERT_EQ(writeInt("CB", "CIRC_BUFF_SOFT_TRIGGER", 1), asynSuccess);
    rig.send({0});
    EXPECT_EQ(rig.out->ids(), (std::vector<int>{5})) << "only the frame after the new start";

    // The copies are the plugin's: once the ring is gone the source has all its arrays back.
    EXPECT_EQ(rig.src.inUse(), 0);
}

TEST(CircularBuffSettings, TriggerValuesAreThoseOfTheLastEvaluation)
{
    Rig rig(1);
    ASSERT_EQ(writeInt("CB", "CIRC_BUFF_PRE_TRIGGER", 2), asynSuccess);
    ASSERT_EQ(writeString("CB", "CIRC_BUFF_TRIGGER_A", "X"), asynSuccess);
    ASSERT_EQ(writeString("CB", "CIRC_BUFF_TRIGGER_CALC", "A*10+C+D/100"), asynSuccess);
    ASSERT_EQ(writeInt("CB", "CIRC_BUFF_POST_TRIGGER", 1000), asynSuccess);
    ASSERT_EQ(writeInt("CB", "CIRC_BUFF_CONTROL", 1), asynSuccess);
    rig.send({0.5});
    EXPECT_DOUBLE_EQ(readFloat("CB", "CIRC_BUFF_TRIGGER_A_VAL"), 0.5);
    EXPECT_TRUE(isnan(readFloat("CB", "CIRC_BUFF_TRIGGER_B_VAL")));
    EXPECT_DOUBLE_EQ(readFloat("CB", "CIRC_BUFF_TRIGGER_CALC_VAL"), 5 + 2 + 10);
    // Frozen from the trigger on.
    rig.send({1.5});
    EXPECT_EQ(readInt("CB", "CIRC_BUFF_TRIGGERED"), 1);
    rig.send({3});
    EXPECT_DOUBLE_EQ(readFloat("CB", "CIRC_BUFF_TRIGGER_A_VAL"), 0.5);
    EXPECT_EQ(rig.out->ids(), (std::vector<int>{0, 1, 2}));
}

/* ---- the expression language, as the trigger uses it ---- */

struct CalcCase {
    const char *expr;
    double value; // NaN: expect NaN
};

const CalcCase calcCases[] = {
    {"1+2*3", 7},         {"(1+2)*3", 9},        {"2^3^2", 64},        {"2**3", 8},
    {"-2^2", 4},          {"10-4-3", 3},         {"7%4", 3},           {"A>5", 1},
    {"A<5", 0},           {"A>=6&&B<=2", 1},     {"A=6", 1},           {"A#6", 0},
    {"A!=6||0", 0},       {"!A", 0},             {"A?B:C", 2},         {"0?1:C?4:5", 4},
    {"MAX(A,B)+MIN(A,B)", 8}, {"ABS(-3)", 3},    {"SQRT(16)", 4},      {"NINT(2.5)", 3},
    {"ISNAN(L)", 1},      {"L&&L", 1},           {"L>5", 0},           {"5&3", 1},
    {"5|3", 7},           {"1<<4", 16},          {"a+b", 8},           {"FLOOR(-1.5)", -2},
    {"L", NAN},           {"  3 ", 3},
};

TEST(CircularBuffCalc, EvaluatesTheTableWithAIs6BIs2CIs3)
{
    double args[12] = {6, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, NAN};
    for (const CalcCase &c : calcCases) {
        NDCircBuffCalc calc;
        std::string why;
        ASSERT_TRUE(calc.compile(c.expr, &why)) << c.expr << ": " << why;
        double v = calc.evaluate(args);
        if (isnan(c.value))
            EXPECT_TRUE(isnan(v)) << c.expr << " gave " << v;
        else
            EXPECT_DOUBLE_EQ(v, c.value) << c.expr;
    }
    const char *bad[] = {"", "A>", "(A", "A B", "M", "1?2", "$",
                         "1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1+1"};
    for (const char *b : bad) {
        NDCircBuffCalc calc;
        std::string why;
        EXPECT_FALSE(calc.compile(b, &why)) << b;
        EXPECT_FALSE(why.empty()) << b;
        EXPECT_TRUE(isnan(calc.evaluate(args))) << "a failed compile evaluates to nothing: " << b;
    }
}

} // namespace
