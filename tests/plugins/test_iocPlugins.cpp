// The example IOC's plugins (iocBoot/iocGemlo/st.cmd): after an acquisition a user reads the
// image and its statistics from the records, and asynReport shows the plugins.
#include <gtest/gtest.h>

#include <string>

#include "IocProcess.h"

using namespace gemlo_ioc_test;

namespace {

// The path starts from GEMLO_SOURCE_ROOT, a macro set at build time, and not from the directory
// the test is started in.
const std::string iocBoot = std::string(GEMLO_SOURCE_ROOT) + "/iocBoot/iocGemlo";

TEST(ExampleIoc, TheImageAndItsStatisticsAreThereToRead)
{
    IocProcess ioc({"st.cmd", iocBoot, {}, {"TOP", "GEMLO_CAMERA", "GEMLO_FEATURES"}});
    // The two searches below look for text that must be absent, and would pass on half-finished
    // output, so the end of start-up is awaited first.
    ASSERT_TRUE(ioc.waitFor(initDone, 60)) << ioc.output();
    EXPECT_EQ(ioc.output().find("dbLoadRecords:"), std::string::npos)
        << "every plugin record loads and resolves:\n" << ioc.output();
    EXPECT_EQ(ioc.output().find("cannot connect"), std::string::npos) << ioc.output();

    const std::string cam = "13GEM1:cam1:", image = "13GEM1:image1:", stats = "13GEM1:Stats1:";
    // Both plugins have to be enabled before the camera starts, or their counters could not reach
    // 3.
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + image + "EnableCallbacks_RBV"), "DBF_ENUM: \"Enable\""));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + stats + "EnableCallbacks_RBV"), "DBF_ENUM: \"Enable\""));
    ioc.run("dbpf " + cam + "ImageMode Multiple");
    ioc.run("dbpf " + cam + "NumImages 3");
    ioc.run("dbpf " + cam + "Acquire 1");
    // Done is the camera's state only. The plugins take arrays from queues of their own and may
    // still be working, so each counter is awaited separately below.
    ASSERT_TRUE(hasLine(ioc.runUntil("dbgf " + cam + "Acquire", "DBF_ENUM: \"Done\"", 60),
                        "DBF_ENUM: \"Done\""))
        << ioc.output();
    EXPECT_TRUE(hasLine(ioc.runUntil("dbgf " + image + "ArrayCounter_RBV", "DBF_LONG: 3", 30),
                        "DBF_LONG: 3"));
    EXPECT_TRUE(hasLine(ioc.runUntil("dbgf " + stats + "ArrayCounter_RBV", "DBF_LONG: 3", 30),
                        "DBF_LONG: 3"));

    // 512 x 512 Mono8: the waveform holds the whole image, and its size and kind.
    std::string data = ioc.run("dbgf " + image + "ArrayData");
    // One byte a sample: 512 * 512 = 262144 elements.
    EXPECT_NE(data.find("DBF_UCHAR[262144]: "), std::string::npos) << data;
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + image + "ArraySize0_RBV"), "DBF_LONG: 512"));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + image + "ArraySize1_RBV"), "DBF_LONG: 512"));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + image + "ColorMode_RBV"), "DBF_ENUM: \"Mono\""));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + image + "DataType_RBV"), "DBF_ENUM: \"UInt8\""));
    // The simulator's ramp: a mean within its range, something over its minimum.
    std::string mean = ioc.run("dbgf " + stats + "MeanValue_RBV");
    // The marker is 12 characters long, so at + 12 is where the number starts. The check on npos
    // comes first because the offset would mean nothing without a match.
    size_t at = mean.find("DBF_DOUBLE: ");
    ASSERT_NE(at, std::string::npos) << mean;
    double value = std::stod(mean.substr(at + 12));
    // Both bounds are strict: an all-black image (mean 0) and a saturated one (mean 255) fail.
    EXPECT_GT(value, 0.0);
    EXPECT_LT(value, 255.0);
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + stats + "DroppedArrays_RBV"), "DBF_LONG: 0"));

    std::string report = ioc.run("asynReport 0");
    EXPECT_NE(report.find("Plugin NDPluginStdArrays: source CAM1 address 0, connected; callbacks "
                          "enabled, non-blocking; queue 0 of 20 used; 0 dropped; 1 thread"),
              std::string::npos)
        << report;
    // This search stops at "connected", so it leaves the statistics plugin's queue size and thread
    // count open.
    EXPECT_NE(report.find("Plugin NDPluginStats: source CAM1 address 0, connected"),
              std::string::npos)
        << report;
    EXPECT_EQ(ioc.finish(), 0) << ioc.output();
}

} // namespace
