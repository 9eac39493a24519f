// The example IOC's plugins (iocBoot/iocGemlo/st.cmd): after an acquisition a user reads the
// image and its statistics from the records, and asynReport shows the plugins.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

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
    ASSERT_TRUE(ioc.waitFor(initDone, 60)) << ioc.output();
    EXPECT_EQ(ioc.output().find("dbLoadRecords:"), std::string::npos)
        << "every plugin record loads and resolves:\n" << ioc.output();
    EXPECT_EQ(ioc.output().find("cannot connect"), std::string::npos) << ioc.output();

    const std::string cam = "13GEM1:cam1:", image = "13GEM1:image1:", stats = "13GEM1:Stats1:";
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + image + "EnableCallbacks_RBV"), "DBF_ENUM: \"Enable\""));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + stats + "EnableCallbacks_RBV"), "DBF_ENUM: \"Enable\""));
    ioc.run("dbpf 13GEM1:ROI1:EnableCallbacks Enable");
    ioc.run("dbpf 13GEM1:Over1:EnableCallbacks Enable");
    ioc.run("dbpf " + cam + "ImageMode Multiple");
    ioc.run("dbpf " + cam + "NumImages 3");
    ioc.run("dbpf " + cam + "Acquire 1");
    ASSERT_TRUE(hasLine(ioc.runUntil("dbgf " + cam + "Acquire", "DBF_ENUM: \"Done\"", 60),
                        "DBF_ENUM: \"Done\""))
        << ioc.output();
    EXPECT_TRUE(hasLine(ioc.runUntil("dbgf " + image + "ArrayCounter_RBV", "DBF_LONG: 3", 30),
                        "DBF_LONG: 3"));
    EXPECT_TRUE(hasLine(ioc.runUntil("dbgf " + stats + "ArrayCounter_RBV", "DBF_LONG: 3", 30),
                        "DBF_LONG: 3"));

    // 512 x 512 Mono8: the waveform holds the whole image, and its size and kind.
    std::string data = ioc.run("dbgf " + image + "ArrayData");
    EXPECT_NE(data.find("DBF_UCHAR[262144]: "), std::string::npos) << data;
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + image + "ArraySize0_RBV"), "DBF_LONG: 512"));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + image + "ArraySize1_RBV"), "DBF_LONG: 512"));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + image + "ColorMode_RBV"), "DBF_ENUM: \"Mono\""));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + image + "DataType_RBV"), "DBF_ENUM: \"UInt8\""));
    // The simulator's ramp: a mean within its range, something over its minimum.
    std::string mean = ioc.run("dbgf " + stats + "MeanValue_RBV");
    size_t at = mean.find("DBF_DOUBLE: ");
    ASSERT_NE(at, std::string::npos) << mean;
    double value = std::stod(mean.substr(at + 12));
    EXPECT_GT(value, 0.0);
    EXPECT_LT(value, 255.0);
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + stats + "DroppedArrays_RBV"), "DBF_LONG: 0"));

    // The common set's soft records: the region's limits follow the image, and the region's
    // overlay follows the region.
    for (const char *hopr : {"13GEM1:ROI1:MinX.HOPR", "13GEM1:ROI1:SizeY.HOPR", "13GEM1:Over1:1:PositionY.HOPR",
                             "13GEM1:Over1:3:SizeX.HOPR"}) {
        const std::string got = ioc.runUntil(std::string("dbgf ") + hopr, "DBF_LONG: 512", 30);
        EXPECT_TRUE(hasLine(got, "DBF_LONG: 512")) << hopr << ": " << got;
    }
    ioc.run("dbpf 13GEM1:ROI1:MinX 7");
    EXPECT_TRUE(hasLine(ioc.runUntil("dbgf 13GEM1:Over1:1:PositionX_RBV", "DBF_LONG: 7", 30),
                        "DBF_LONG: 7"))
        << ioc.output();

    std::string report = ioc.run("asynReport 0");
    EXPECT_NE(report.find("Plugin NDPluginStdArrays: source CAM1 address 0, connected; callbacks "
                          "enabled, non-blocking; queue 0 of 20 used; 0 dropped; 1 thread"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Plugin NDPluginStats: source CAM1 address 0, connected"),
              std::string::npos)
        << report;
    EXPECT_EQ(ioc.finish(), 0) << ioc.output();
}

// The camera's attributes file (cameraAttributes.xml): each frame of the shipped IOC carries the
// camera's settings, its model and a constant into the HDF5 file, as h5py reads them.
TEST(ExampleIoc, EveryFrameCarriesTheCameraSettingsIntoItsFile)
{
    char dir[] = "/tmp/gemloA-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    IocProcess ioc({"st.cmd", iocBoot, {std::string("DATA_DIR=") + dir},
                    {"TOP", "GEMLO_CAMERA", "GEMLO_FEATURES"}});
    ASSERT_TRUE(ioc.waitFor(initDone, 60)) << ioc.output();
    const std::string cam = "13GEM1:cam1:", hdf = "13GEM1:HDF1:";
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "NDAttributesStatus"), "DBF_ENUM: \"Attributes file OK\""))
        << ioc.output();
    ioc.run("dbpf " + cam + "AcquireTime 0.025");
    ioc.run("dbpf " + hdf + "EnableCallbacks 1");
    ioc.run("dbpf " + hdf + "AutoSave 1");
    ioc.run("dbpf " + cam + "ImageMode Single");
    // The file takes the number the start-up gave the writer (the read-back record may not
    // have heard of it yet on a loaded machine).
    const std::string number = ioc.run("dbgf " + hdf + "FileNumber");
    const size_t at = number.find("DBF_LONG: ");
    ASSERT_NE(at, std::string::npos) << number;
    char base[32];
    snprintf(base, sizeof base, "/hdf5/scan_%3.3d.h5", atoi(number.c_str() + at + 10));
    ioc.run("dbpf " + cam + "Acquire 1");
    const std::string file = std::string(dir) + base;
    // FullFileName_RBV is a character waveform: its length (the name and its NUL) shows the name.
    const std::string chars = "DBF_CHAR[" + std::to_string(file.size() + 1) + "]";
    ASSERT_NE(ioc.runUntil("dbgf " + hdf + "FullFileName_RBV", chars, 60).find(chars), std::string::npos)
        << ioc.output();
    ASSERT_TRUE(hasLine(ioc.runUntil("dbgf " + hdf + "WriteFile_RBV", "DBF_ENUM: \"Done\"", 30), "DBF_ENUM: \"Done\""));
    EXPECT_EQ(ioc.finish(), 0) << ioc.output();

    const std::string script =
        "import h5py, sys\n"
        "a = h5py.File(sys.argv[1], 'r')['entry/instrument/NDAttributes']\n"
        "print(a['AcquireTime'][0], a['Model'][0].decode(), a['Beamline'][0].decode(), a['BinX'][0])\n";
    const std::string command = "/usr/bin/python3 -c \"" + script + "\" " + file + " 2>&1";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[512] = "";
    std::string out;
    while (fgets(line, sizeof line, p)) out += line;
    EXPECT_EQ(pclose(p), 0) << out;
    EXPECT_EQ(out, "0.025 Fake 13GEM 1\n");
    std::string rm = std::string("rm -rf '") + dir + "'";
    EXPECT_EQ(system(rm.c_str()), 0);
}

} // namespace
