// What every image plugin does with an array whose pixels it cannot read: a compressed array is
// not passed on, each one is counted, and the reason is said once for a run of them.
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "NDPluginColorConvert.h"
#include "NDPluginOverlay.h"
#include "NDPluginProcess.h"
#include "NDPluginROI.h"
#include "NDPluginTransform.h"
#include "asynTestSupport.h"
#include "imageTestSupport.h"

using namespace imagetest;

namespace {

// One row of the parameterised test. Only the functions are stored, so no plugin exists until the
// test's Rig calls make, and setUp has to run after that because it writes to the PLUG port.
struct Plugin {
    const char *name;
    std::function<NDPluginDriver *()> make;
    std::function<void()> setUp; /* so that the plugin has work to do on a plain array */
};

// gtest finds this by argument lookup and prints the plugin's name when a test fails.
void PrintTo(const Plugin &p, std::ostream *os) { *os << p.name; }

// Each row uses the port names PLUG and SRC, which lets a single test body drive all the plugins.
const Plugin plugins[] = {
    {"ROI", [] { return new NDPluginROI("PLUG", 1, 1, "SRC", 0, 0, 0, 0, 0, 1); },
     [] { setInt("PLUG", "DIM0_BIN", 2); }},
    {"Process", [] { return new NDPluginProcess("PLUG", 1, 1, "SRC", 0, 0, 0, 0, 0); },
     [] { setInt("PLUG", "ENABLE_OFFSET_SCALE", 1); }},
    {"Transform", [] { return new NDPluginTransform("PLUG", 1, 1, "SRC", 0, 0, 0, 0, 0, 1); },
     [] { setInt("PLUG", "TRANSFORM_TYPE", 1); }},
    {"ColorConvert", [] { return new NDPluginColorConvert("PLUG", 1, 1, "SRC", 0, 0, 0, 0, 0, 1); },
     [] { setInt("PLUG", "COLOR_MODE_OUT", NDColorModeRGB1); }},
    {"Overlay", [] { return new NDPluginOverlay("PLUG", 1, 1, "SRC", 0, 1, 0, 0, 0, 0, 1); },
     [] { setInt("PLUG", "USE", 1); }},
};

class EveryImagePlugin : public ::testing::TestWithParam<Plugin> {};

TEST_P(EveryImagePlugin, RefusesCompressedArraysCountingEachAndSayingWhyOnce)
{
    Rig<NDPluginDriver> rig(GetParam().make);
    GetParam().setUp();
    auto compressed = [&](int id) {
        // The sixteen pixels stay plain bytes; only the codec name and a size of 9 mark the array
        // as compressed, so the refusal has to come from those fields.
        NDArray *a = makeArray(rig.src.pNDArrayPool, NDUInt8, {4, 4}, std::vector<double>(16, 1));
        a->uniqueId = id;
        a->codec.name = "lz4";
        a->compressedSize = 9;
        return rig.send(a);
    };
    // Capture starts before the first send, since the reason is printed for the first array of a
    // run only.
    StdoutCapture console;
    EXPECT_EQ(compressed(1), nullptr);
    EXPECT_EQ(compressed(2), nullptr);
    EXPECT_EQ(getInt("PLUG", "DROPPED_OUTPUT_ARRAYS"), 2);
    const std::string said = console.text();
    EXPECT_NE(said.find("array 1 not passed on: it is compressed"), std::string::npos) << said;
    EXPECT_EQ(said.find("array 2"), std::string::npos) << "once for the run: " << said;

    // A plain array that gets through ends the run of refusals.
    NDArray *plain = rig.send(NDUInt8, {4, 4}, std::vector<double>(16, 1));
    ASSERT_NE(plain, nullptr);
    EXPECT_TRUE(plain->codec.empty());
    // Drops the text so far, so what is searched next belongs to the new run.
    console.clear();
    EXPECT_EQ(compressed(3), nullptr);
    EXPECT_NE(console.text().find("array 3 not passed on: it is compressed"), std::string::npos)
        << "a new run is said again: " << console.text();
    EXPECT_EQ(getInt("PLUG", "DROPPED_OUTPUT_ARRAYS"), 3);
    // Three compressed arrays and one plain one: refused arrays count as arrived too.
    EXPECT_EQ(getInt("PLUG", "ARRAY_COUNTER"), 4) << "every array arrived";
}

INSTANTIATE_TEST_SUITE_P(ImagePlugins, EveryImagePlugin, ::testing::ValuesIn(plugins),
                         [](const ::testing::TestParamInfo<Plugin> &i) { return std::string(i.param.name); });

} // namespace
