// NDPluginProcess against the reference's cases: each correction alone and all in their order,
// background and flat field taken from what was published, their validity by element count,
// automatic offset and scale, and every named filter over a sequence of frames (with automatic
// reset, output on the N-th frame only, an explicit reset and a change of size).
#include <gtest/gtest.h>

#include <math.h>

#include <ostream>
#include <string>
#include <vector>

#include "NDPluginProcess.h"
#include "imageTestSupport.h"

using namespace imagetest;

namespace {

// One parameter write of a test's setup. The value is a double even for integer parameters; apply
// picks the interface from the name and casts where needed, and enum values such as NDUInt8
// survive the trip through double unchanged.
struct Set {
    const char *drvInfo;
    double value;
};

// Tells apply which asyn interface a parameter needs. A name matches either the table exactly or
// one of three prefixes, so FILTER_OC3 is a float while FILTER_TYPE and FILTER_CALLBACKS fall
// through to integer. The exact match also keeps ENABLE_OFFSET_SCALE and AUTO_OFFSET_SCALE out,
// although they contain OFFSET. A new float parameter that matches neither has to be added to the
// table, or its value is cut to an int before it is written.
bool isFloat(const std::string &name)
{
    static const char *floats[] = {"SCALE_FLAT_FIELD", "OFFSET",         "SCALE",
                                   "HIGH_CLIP_THRESH", "HIGH_CLIP_VALUE", "LOW_CLIP_THRESH",
                                   "LOW_CLIP_VALUE"};
    for (const char *f : floats)
        if (name == f || name.rfind("FILTER_O", 0) == 0 || name.rfind("FILTER_F", 0) == 0 ||
            name.rfind("FILTER_R", 0) == 0)
            return name != "FILTER_CALLBACKS";
    return false;
}

// Writes the settings in the order of the vector, which matters where one write acts on another,
// as NUM_FILTER and FILTER_TYPE do. A failed ASSERT leaves this function, not the test that called
// it, so the test is marked failed but still runs on with the remaining settings unwritten.
void apply(const std::vector<Set> &sets)
{
    for (const Set &s : sets) {
        asynStatus status = isFloat(s.drvInfo)
                                ? plugintest::writeFloat("PLUG", s.drvInfo, s.value)
                                : setInt("PLUG", s.drvInfo, static_cast<int>(s.value));
        ASSERT_EQ(status, asynSuccess) << s.drvInfo;
    }
}

// Factory handed to the Rig. The port name has to stay PLUG, because apply and the reads in this
// file address the plugin by that name.
NDPluginProcess *makeProcess() { return new NDPluginProcess("PLUG", 1, 1, "SRC", 0, 0, 0, 0, 0); }

/* ---- corrections of one frame ---- */

struct Correction {
    const char *name;
    /* A frame published with nothing enabled and then saved as SAVE_BACKGROUND or
       SAVE_FLAT_FIELD (none: no saving). */
    const char *save;
    // Shape and values of the frame to be saved; read only when save is set. The number of values
    // has to be the product of the dimensions.
    std::vector<size_t> savedDims;
    std::vector<double> saved;
    // Written after the saving, so the saved frame went out uncorrected.
    std::vector<Set> sets;
    // Shape of the input and also the shape expected of the output: no correction changes the
    // dimensions.
    std::vector<size_t> dims;
    std::vector<double> in;
    NDDataType_t outType;
    // Compared without a tolerance, so a new row needs a result that double arithmetic reaches
    // exactly.
    std::vector<double> out;
    // Readback after the corrected frame: 1 when a background was saved and its element count
    // equals that of the frame, otherwise 0. Saving a flat field leaves it at 0.
    int validBackground;
};

// Found by GoogleTest through the argument's namespace; without it a failing case would be shown
// as a dump of the struct's bytes.
void PrintTo(const Correction &c, std::ostream *os) { *os << c.name; }

// Traces for the less obvious rows. Flat field: 100 x 255 / 50 = 510, while the element whose flat
// field is 0 keeps its 100. Offset before scale: (10 - 4) x 35 = 210. Clips: 150 is over 100 and
// becomes 0, which is then under 10 and becomes 50; with the low clip first the result would have
// been 0. Two rows save a 4 x 4 background: 16 elements apply to a 2 x 8 frame, but not to a 4 x 5
// frame of 20.
const Correction corrections[] = {
    {"NothingEnabledIsAPlainCast", nullptr, {}, {}, {{"PROCESS_DATA_TYPE", NDUInt8}}, {1}, {3.9},
     NDUInt8, {3}, 0},
    {"BackgroundSubtracted", "SAVE_BACKGROUND", {2}, {3, 30}, {{"ENABLE_BACKGROUND", 1}}, {2},
     {10, 20}, NDFloat64, {7, -10}, 1},
    {"FlatFieldDividesWhereItIsNotZero", "SAVE_FLAT_FIELD", {2}, {50, 0},
     {{"ENABLE_FLAT_FIELD", 1}, {"SCALE_FLAT_FIELD", 255}}, {2}, {100, 100}, NDFloat64,
     {510, 100}, 0},
    {"OffsetThenScale", nullptr, {}, {}, {{"ENABLE_OFFSET_SCALE", 1}, {"OFFSET", -4}, {"SCALE", 35}},
     {1}, {10}, NDFloat64, {210}, 0},
    {"HighClipAboveTheThresholdOnly", nullptr, {}, {},
     {{"ENABLE_HIGH_CLIP", 1}, {"HIGH_CLIP_THRESH", 100}, {"HIGH_CLIP_VALUE", 100}}, {2},
     {100, 150}, NDFloat64, {100, 100}, 0},
    {"LowClipAfterHighClip", nullptr, {}, {},
     {{"ENABLE_HIGH_CLIP", 1}, {"HIGH_CLIP_THRESH", 100}, {"HIGH_CLIP_VALUE", 0},
      {"ENABLE_LOW_CLIP", 1}, {"LOW_CLIP_THRESH", 10}, {"LOW_CLIP_VALUE", 50}},
     {1}, {150}, NDFloat64, {50}, 0},
    // (10 - 2 + 1) x 3 = 27: below the high clip, above the low one. Offset and scale before
    // the background would give 31 (clipped to 99), clipping before them 18.
    {"AllInTheirOrder", "SAVE_BACKGROUND", {1}, {2},
     {{"ENABLE_BACKGROUND", 1}, {"ENABLE_OFFSET_SCALE", 1}, {"OFFSET", 1}, {"SCALE", 3},
      {"ENABLE_HIGH_CLIP", 1}, {"HIGH_CLIP_THRESH", 28}, {"HIGH_CLIP_VALUE", 99},
      {"ENABLE_LOW_CLIP", 1}, {"LOW_CLIP_THRESH", 10}, {"LOW_CLIP_VALUE", 5}},
     {1}, {10}, NDFloat64, {27}, 1},
    {"BackgroundOfAnotherShapeButTheSameCountApplies", "SAVE_BACKGROUND", {4, 4},
     std::vector<double>(16, 1), {{"ENABLE_BACKGROUND", 1}}, {2, 8}, std::vector<double>(16, 5),
     NDFloat64, std::vector<double>(16, 4), 1},
    {"BackgroundOfAnotherCountIsInvalid", "SAVE_BACKGROUND", {4, 4}, std::vector<double>(16, 1),
     {{"ENABLE_BACKGROUND", 1}}, {4, 5}, std::vector<double>(20, 5), NDFloat64,
     std::vector<double>(20, 5), 0},
};

class Corrections : public ::testing::TestWithParam<Correction> {};

// Each row gets its own plugin, so neither a saved frame nor a setting reaches the next row.
TEST_P(Corrections, MatchTheReference)
{
    const Correction &c = GetParam();
    Rig<NDPluginProcess> rig(makeProcess);
    if (c.save) {
        // The saving takes what the plugin last published, so a frame has to go through before the
        // write; its output also proves that there is something to save.
        ASSERT_NE(rig.send(NDFloat64, c.savedDims, c.saved), nullptr);
        ASSERT_EQ(setInt("PLUG", c.save, 1), asynSuccess);
        EXPECT_EQ(getInt("PLUG", c.save), 0) << "self-clearing";
    }
    // Comes after the saving on purpose: corrections or an output type set earlier would already
    // have changed the published frame that becomes the background or flat field.
    apply(c.sets);
    NDArray *out = rig.send(NDFloat64, c.dims, c.in);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->dataType, c.outType);
    EXPECT_EQ(dimsOf(out), c.dims);
    EXPECT_EQ(valuesOf(out), c.out);
    EXPECT_EQ(getInt("PLUG", "VALID_BACKGROUND"), c.validBackground);
}

INSTANTIATE_TEST_SUITE_P(Process, Corrections, ::testing::ValuesIn(corrections),
                         [](const ::testing::TestParamInfo<Correction> &i) {
                             // GoogleTest builds the test's name from this, so row names have to
                             // be unique and made of letters and digits.
                             return std::string(i.param.name);
                         });

TEST(Process, SavingBeforeAnythingWasPublishedIsRefusedWithItsReason)
{
    Rig<NDPluginProcess> rig(makeProcess);
    // A client of its own instead of setInt, because the reason for the refusal is read from the
    // asynUser that made the write.
    asynInt32Client c("PLUG", 0, "SAVE_BACKGROUND");
    EXPECT_EQ(c.write(1), asynError);
    EXPECT_NE(std::string(c.user()->errorMessage).find("no array published"), std::string::npos)
        << c.user()->errorMessage;
    EXPECT_EQ(getInt("PLUG", "VALID_BACKGROUND"), 0);
}

// Validity is judged anew for each frame and does not discard the saved data. With {1, 2} saved, a
// frame of three elements passes unchanged, and the next one of two gives 5 - 1 = 4 and 5 - 2 = 3
// without saving again.
TEST(Process, AnInvalidBackgroundIsKeptAndAppliesAgainWhenTheSizeComesBack)
{
    Rig<NDPluginProcess> rig(makeProcess);
    ASSERT_NE(rig.send(NDFloat64, {2}, {1, 2}), nullptr);
    ASSERT_EQ(setInt("PLUG", "SAVE_BACKGROUND", 1), asynSuccess);
    ASSERT_EQ(setInt("PLUG", "ENABLE_BACKGROUND", 1), asynSuccess);
    EXPECT_EQ(valuesOf(rig.send(NDFloat64, {3}, {5, 5, 5})), (std::vector<double>{5, 5, 5}));
    EXPECT_EQ(getInt("PLUG", "VALID_BACKGROUND"), 0);
    EXPECT_EQ(valuesOf(rig.send(NDFloat64, {2}, {5, 5})), (std::vector<double>{4, 3}));
    EXPECT_EQ(getInt("PLUG", "VALID_BACKGROUND"), 1);
}

TEST(Process, AutoOffsetScaleFillsTheOutputTypeFromTheNextFrame)
{
    Rig<NDPluginProcess> rig(makeProcess);
    // The output type is set along with the request because the scale is fitted to that type's
    // range, here 0 to 255.
    apply({{"PROCESS_DATA_TYPE", NDUInt8}, {"AUTO_OFFSET_SCALE", 1}});
    NDArray *first = rig.send(NDFloat64, {2}, {10, 60});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(valuesOf(first), (std::vector<double>{10, 60})) << "not itself rescaled";
    // The frame's minimum, negated: the offset is added before the scale, so 10 maps to 0.
    EXPECT_DOUBLE_EQ(plugintest::readFloat("PLUG", "OFFSET"), -10);
    // Range of the type over range of the frame: 255 / (60 - 10) = 5.1.
    EXPECT_DOUBLE_EQ(plugintest::readFloat("PLUG", "SCALE"), 5.1);
    EXPECT_DOUBLE_EQ(plugintest::readFloat("PLUG", "LOW_CLIP_THRESH"), 0);
    EXPECT_DOUBLE_EQ(plugintest::readFloat("PLUG", "HIGH_CLIP_THRESH"), 255);
    for (const char *p : {"ENABLE_OFFSET_SCALE", "ENABLE_LOW_CLIP", "ENABLE_HIGH_CLIP"})
        EXPECT_EQ(getInt("PLUG", p), 1) << p;
    EXPECT_EQ(getInt("PLUG", "AUTO_OFFSET_SCALE"), 0) << "one-shot";
    // The values found on the first frame now apply: (35 - 10) x 5.1 = 127.5, which the cast cuts
    // to 127, and 10 goes to 0.
    EXPECT_EQ(valuesOf(rig.send(NDFloat64, {2}, {35, 10})), (std::vector<double>{127, 0}));
}

// With minimum and maximum both 7 the range is 0 and no scale can be formed from it. The request
// is still used up, but the scale stays at 1 and the correction is not switched on.
TEST(Process, AutoOffsetScaleOnAUniformFrameLatchesNothing)
{
    Rig<NDPluginProcess> rig(makeProcess);
    apply({{"AUTO_OFFSET_SCALE", 1}});
    ASSERT_NE(rig.send(NDFloat64, {3}, {7, 7, 7}), nullptr);
    EXPECT_EQ(getInt("PLUG", "AUTO_OFFSET_SCALE"), 0);
    EXPECT_EQ(getInt("PLUG", "ENABLE_OFFSET_SCALE"), 0);
    EXPECT_DOUBLE_EQ(plugintest::readFloat("PLUG", "SCALE"), 1);
}

/* ---- the recursive filter over frames ---- */

struct Filter {
    const char *name;
    // type is the number written to FILTER_TYPE and numFilter is the N of the filter; autoReset
    // and callbacks are written as they stand to AUTO_RESET_FILTER and FILTER_CALLBACKS.
    int type, numFilter, autoReset, callbacks;
    // One single-element frame per entry. out and numFiltered are indexed by the same k, so the
    // three vectors need the same length.
    std::vector<double> in;
    std::vector<double> out;  /* NaN: nothing published for that frame */
    // NUM_FILTERED after each frame. It stops at numFilter unless the automatic reset starts it
    // again from 1.
    std::vector<int> numFiltered;
};

void PrintTo(const Filter &c, std::ostream *os) { *os << c.name; }

// The recursive average with N = 4 goes 8, (8 + 4) / 2 = 6, (2 x 6 + 12) / 3 = 8, (3 x 8 + 0) / 4
// = 6; from there the count stays at 4 and the new frame keeps a weight of 1/4, so (3 x 6 + 6) / 4
// = 6. The average difference subtracts the average as it was before the new frame: 4 - 8 = -4,
// then with the average at 6, 10 - 6 = 4.
const Filter filters[] = {
    {"RecursiveAverage", 1, 4, 0, 0, {8, 4, 12, 0, 6}, {8, 6, 8, 6, 6}, {1, 2, 3, 4, 4}},
    {"AverageResetAutomaticallyAndOutputOnTheLastFrame", 2, 3, 1, 1, {3, 6, 9, 30, 60, 90},
     {NAN, NAN, 6, NAN, NAN, 60}, {1, 2, 3, 1, 2, 3}},
    {"Sum", 3, 10, 0, 0, {1, 2, 3}, {1, 3, 6}, {1, 2, 3}},
    {"Difference", 4, 1, 0, 0, {5, 7, 4}, {0, 2, -3}, {1, 1, 1}},
    {"RecursiveAverageDifference", 5, 2, 0, 0, {8, 4, 10}, {0, -4, 4}, {1, 2, 2}},
    {"CopyToFilter", 6, 1, 0, 0, {5, 9}, {5, 9}, {1, 1}},
    // Without automatic reset the count stays at N, so every frame from the N-th is published.
    {"OutputOnTheLastFrameWithoutReset", 3, 2, 0, 1, {1, 2, 3}, {NAN, 3, 6}, {1, 2, 2}},
};

class Filters : public ::testing::TestWithParam<Filter> {};

TEST_P(Filters, MatchTheReference)
{
    const Filter &c = GetParam();
    Rig<NDPluginProcess> rig(makeProcess);
    // The named filter's coefficients are written after N, as the database does.
    apply({{"NUM_FILTER", double(c.numFilter)}, {"FILTER_TYPE", double(c.type)},
           {"AUTO_RESET_FILTER", double(c.autoReset)}, {"FILTER_CALLBACKS", double(c.callbacks)},
           {"ENABLE_FILTER", 1}});
    for (size_t k = 0; k < c.in.size(); ++k) {
        NDArray *out = rig.send(NDFloat64, {1}, {c.in[k]});
        // NaN is unequal to everything, itself included, so the marker needs isnan instead of a
        // comparison.
        if (isnan(c.out[k])) {
            EXPECT_EQ(out, nullptr) << "frame " << k;
        } else {
            // EXPECT and a separate test for null, not ASSERT: a missing frame is reported without
            // being dereferenced, and the later frames are still checked.
            EXPECT_NE(out, nullptr) << "frame " << k;
            if (out) {
                EXPECT_DOUBLE_EQ(valuesOf(out)[0], c.out[k]) << "frame " << k;
            }
        }
        // Checked for unpublished frames as well: the filter counts a frame whether or not it
        // gives an output.
        EXPECT_EQ(getInt("PLUG", "NUM_FILTERED"), c.numFiltered[k]) << "frame " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Process, Filters, ::testing::ValuesIn(filters),
                         [](const ::testing::TestParamInfo<Filter> &i) {
                             return std::string(i.param.name);
                         });

TEST(Process, NamedFiltersWriteTheirCoefficientsAndNAppliesThemAgain)
{
    Rig<NDPluginProcess> rig(makeProcess);
    apply({{"NUM_FILTER", 4}, {"FILTER_TYPE", 2}});
    EXPECT_DOUBLE_EQ(plugintest::readFloat("PLUG", "FILTER_OC3"), 0.25);
    EXPECT_DOUBLE_EQ(plugintest::readFloat("PLUG", "FILTER_RC2"), 0);
    // Only N is written here. The coefficient read next is 1 / 5, so the named filter chosen
    // before must have been worked out again for the new N.
    apply({{"NUM_FILTER", 5}});
    EXPECT_DOUBLE_EQ(plugintest::readFloat("PLUG", "FILTER_FC3"), 0.2);
    apply({{"FILTER_TYPE", 4}});
    const char *names[] = {"FILTER_OC1", "FILTER_OC2", "FILTER_OC3", "FILTER_OC4", "FILTER_FC1",
                           "FILTER_FC2", "FILTER_FC3", "FILTER_FC4", "FILTER_RC1", "FILTER_RC2"};
    // Paired by index with names, so both arrays and the bound of 10 have to change together.
    const double difference[] = {-1, 0, 1, 0, 0, 0, 1, 0, 0, 1};
    for (int i = 0; i < 10; ++i)
        EXPECT_DOUBLE_EQ(plugintest::readFloat("PLUG", names[i]), difference[i]) << names[i];
}

TEST(Process, AResetAndANewSizeStartTheFilterAgain)
{
    Rig<NDPluginProcess> rig(makeProcess);
    apply({{"NUM_FILTER", 4}, {"FILTER_TYPE", 1}, {"ENABLE_FILTER", 1}});
    rig.send(NDFloat64, {2}, {8, 8});
    // Second frame of the average: (8 + 4) / 2 = 6.
    EXPECT_EQ(valuesOf(rig.send(NDFloat64, {2}, {4, 4})), (std::vector<double>{6, 6}));
    // Consumed at the next frame, which starts the average afresh.
    ASSERT_EQ(setInt("PLUG", "RESET_FILTER", 1), asynSuccess);
    // Two different values show that the old average of 6 has no part in the result.
    EXPECT_EQ(valuesOf(rig.send(NDFloat64, {2}, {20, 30})), (std::vector<double>{20, 30}));
    EXPECT_EQ(getInt("PLUG", "RESET_FILTER"), 0);
    EXPECT_EQ(getInt("PLUG", "NUM_FILTERED"), 1);
    // The average goes on from the frame after the reset, per element: (20 + 10) / 2 = 15 and (30
    // + 10) / 2 = 20.
    EXPECT_EQ(valuesOf(rig.send(NDFloat64, {2}, {10, 10})), (std::vector<double>{15, 20}));
    // Another element count: a new filter.
    EXPECT_EQ(valuesOf(rig.send(NDFloat64, {3}, {1, 2, 3})), (std::vector<double>{1, 2, 3}));
    EXPECT_EQ(getInt("PLUG", "NUM_FILTERED"), 1);
}

TEST(Process, IntegerInputsAreWorkedInDoubleAndCastToTheOutputType)
{
    Rig<NDPluginProcess> rig(makeProcess);
    // Offset and scale are fractions, so working in the integer input type would lose them. In
    // double, (1 + 0.5) x 0.5 = 0.75 is cut to 0, (2 + 0.5) x 0.5 = 1.25 to 1 and (255 + 0.5) x
    // 0.5 = 127.75 to 127.
    apply({{"ENABLE_OFFSET_SCALE", 1}, {"OFFSET", 0.5}, {"SCALE", 0.5}, {"PROCESS_DATA_TYPE", NDInt16}});
    // Built by hand instead of through the values form of send, so that a dimension record can be
    // changed before the frame goes out.
    NDArray *in = makeArray(rig.src.pNDArrayPool, NDUInt8, {2, 2}, {0, 1, 2, 255});
    in->dims[0].offset = 7;
    NDArray *out = rig.send(in);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->dataType, NDInt16);
    EXPECT_EQ(valuesOf(out), (std::vector<double>{0, 0, 1, 127}));
    EXPECT_EQ(out->dims[0].offset, 7u) << "the input's dimensions";
}

} // namespace
