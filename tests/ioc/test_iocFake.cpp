// The IOC as shipped, on Aravis's in-process simulated camera "Fake_1": iocBoot/iocGemlo/st.cmd run
// from its directory, then commands on standard input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "IocProcess.h"

using namespace gemlo_ioc_test;

namespace {

// The child changes to this directory before it starts the program, so bare script names such as
// "st.cmd" are looked up here. Each test starts an IOC of its own, so no record value carries over
// from one test to the next.
const std::string iocBoot = std::string(GEMLO_SOURCE_ROOT) + "/iocBoot/iocGemlo";
// Must equal P followed by R as the start-up scripts pass them: the script written in the mistakes
// test spells out P=13GEM1: and R=cam1:, so a new prefix has to be changed there too.
const std::string cam = "13GEM1:cam1:";

// st.cmd as the README runs it: from iocBoot/iocGemlo, TOP left to its default.
IocOptions shippedStartup()
{
    // The last list drops these names from the inherited environment, so values set in the shell
    // that runs the tests cannot change which tree or camera the IOC uses.
    return {"st.cmd", iocBoot, {}, {"TOP", "GEMLO_CAMERA", "GEMLO_FEATURES"}};
}

// Needs a freshly started IOC, because acquireTenImages expects ArrayCounter_RBV to read 0 before
// it starts the acquisition.
TEST(FakeCamera, MultipleModeTakesTenImagesAndAcquireReturnsToDone)
{
    IocProcess ioc(shippedStartup());
    // waitFor also returns early, with false, when the process ends, so a failed start does not
    // use up the whole minute. The copy of the output taken next then holds everything up to this
    // line.
    ASSERT_TRUE(ioc.waitFor(initDone, 60)) << ioc.output();
    std::string startup = ioc.output();
    // The colon matters: complaints from the loader begin with "dbLoadRecords:", while an echoed
    // command has a parenthesis after the name and does not match.
    EXPECT_EQ(startup.find("dbLoadRecords:"), std::string::npos)
        << "every shipped record loads and resolves on Fake_1:\n" << startup;

    ASSERT_NO_FATAL_FAILURE(acquireTenImages(ioc, cam, 60));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "NumImagesCounter_RBV"), "DBF_LONG: 10"));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "DetectorState_RBV"), "DBF_ENUM: \"Idle\""));
    // The read-back follows without anything else being written.
    EXPECT_TRUE(hasLine(ioc.runUntil("dbgf " + cam + "Acquire_RBV", "DBF_ENUM: \"Done\"", 30),
                        "DBF_ENUM: \"Done\""))
        << ioc.output();
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "DroppedFrames_RBV"), "DBF_LONG: 0")) << ioc.output();

    // finish joins the reader thread before it returns, so the output searched next is complete.
    // Searching before it could miss the shutdown message, which comes only after the input is
    // closed.
    EXPECT_EQ(ioc.finish(), 0) << ioc.output();
    EXPECT_NE(ioc.output().find("gemloCamera: Stopping CAM1... gemloCamera: OK"), std::string::npos);
}

// The steps build on each other in one IOC: exposure goes from 10000 to 20000 to 5000, and
// GainAuto from Once to Continuous, so each read-back differs from the value before it and a stale
// one cannot pass.
TEST(FakeCamera, FeatureRecordsReadTheCameraAndWritesReachIt)
{
    IocProcess ioc(shippedStartup());
    ASSERT_TRUE(ioc.waitFor(initDone, 60)) << ioc.output();

    // The simulator's values, read when the records were loaded.
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "TestRegister_RBV"), "DBF_LONG: 305419896"));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "DeviceVendorName_RBV"), "DBF_STRING: \"Aravis\""));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "ExposureTimeAbs_RBV"), "DBF_DOUBLE: 10000"));
    // The same exposure as the line above in seconds: 10000 / 1000000 = 0.01.
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "AcquireTime_RBV"), "DBF_DOUBLE: 0.01"));

    // A feature record's write reaches the camera: the standard binding of the same feature reads
    // it back in seconds. And the other way round.
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "ExposureTimeAbs 20000"), "DBF_DOUBLE: 20000"));
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "ReadFeatures Yes"), "DBF_ENUM: \"Yes\""));
    // Polled, since the new value need not be there as soon as the write is echoed. runUntil stops
    // at a substring, so 0.025 would end the wait too; hasLine then insists on the whole line.
    EXPECT_TRUE(hasLine(ioc.runUntil("dbgf " + cam + "AcquireTime_RBV", "DBF_DOUBLE: 0.02", 30),
                        "DBF_DOUBLE: 0.02"))
        << ioc.output();
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "AcquireTime 0.005"), "DBF_DOUBLE: 0.005"));
    EXPECT_TRUE(hasLine(ioc.runUntil("dbgf " + cam + "ExposureTimeAbs_RBV", "DBF_DOUBLE: 5000", 30),
                        "DBF_DOUBLE: 5000"))
        << ioc.output();

    // An enumeration goes by the value of its state.
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "GainAuto Once"), "DBF_ENUM: \"Once\""));
    EXPECT_TRUE(hasLine(ioc.runUntil("dbgf " + cam + "GainAuto_RBV", "DBF_ENUM: \"Once\"", 30),
                        "DBF_ENUM: \"Once\""))
        << ioc.output();
    // And by the name of its state; a name it does not have is refused with the camera's reason.
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "GainAutoName Continuous"),
                        "DBF_STRING: \"Continuous\""))
        << ioc.output();
    EXPECT_TRUE(hasLine(ioc.runUntil("dbgf " + cam + "GainAuto_RBV", "DBF_ENUM: \"Continuous\"", 30),
                        "DBF_ENUM: \"Continuous\""))
        << ioc.output();
    // The answer is kept because asking again would repeat the write.
    std::string refused = ioc.run("dbpf " + cam + "GainAutoName Sometimes");
    EXPECT_TRUE(hasLine(refused, "dbpf: " + cam + "GainAutoName: write of \"Sometimes\" refused: "
                                 "asynError: [GainAuto] 'Sometimes' not an entry"))
        << refused;
    // The refused name leaves the earlier one in place.
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "GainAutoName_RBV"), "DBF_STRING: \"Continuous\""))
        << ioc.output();
    EXPECT_EQ(ioc.finish(), 0) << ioc.output();
}

TEST(FakeCamera, MistakesGiveOneClearMessageWhileTheIocGoesOn)
{
    std::string script = testing::TempDir() + "mistakes-" + std::to_string(getpid()) + ".cmd";
    std::string bad = std::string(GEMLO_IOC_TEST_DIR) + "/bad.db";
    std::string absent = std::string(GEMLO_IOC_TEST_DIR) + "/absentFeature.db";
    std::string mistakes = std::string(GEMLO_IOC_TEST_DIR) + "/featureMistakes.db";
    std::ofstream(script) << "epicsEnvSet(\"TOP\", \"" GEMLO_SOURCE_ROOT "\")\n"
                             "gemloCameraConfig(\"CAM1\", \"Fake_1\", 0, 0, 0, 0)\n"
                             "dbLoadRecords(\"$(TOP)/GemloApp/Db/gemloDetector.template\", \"P=13GEM1:,R=cam1:,PORT=CAM1\")\n"
                             "dbLoadRecords(\"" << bad << "\", \"P=13GEM1:,R=cam1:,PORT=CAM1\")\n"
                             "dbLoadRecords(\"" << absent << "\", \"P=13GEM1:,R=cam1:,PORT=CAM1\")\n"
                             "dbLoadRecords(\"" << mistakes << "\", \"P=13GEM1:,R=cam1:,PORT=CAM1\")\n"
                             "iocInit\n";
    IocProcess ioc({script, iocBoot, {}, {"TOP"}});
    ASSERT_TRUE(ioc.waitFor(initDone, 60)) << ioc.output();
    std::string startup = ioc.output();

    EXPECT_TRUE(hasLine(startup, "ERROR: syntax error: expected field, info, alias or '}', found \"feild\""))
        << startup;
    EXPECT_TRUE(hasLine(startup, " at or before 'feild' in file \"" + bad + "\" line 8")) << startup;
    EXPECT_TRUE(hasLine(startup, "ERROR failed to load '" + bad + "'")) << startup;
    // The record's line carries the driver's reason.
    EXPECT_TRUE(hasLine(startup, "iocInit: " + cam + "NoSuchFeature_RBV: link does not resolve: port CAM1 "
                                 "refused \"ARVI_NoSuchFeature\": Parameter 'NoSuchFeature' doesn't exist on camera"))
        << startup;
    EXPECT_NE(startup.find("Parameter 'NoSuchFeature' doesn't exist on camera"), std::string::npos)
        << "the driver's own reason:\n" << startup;
    // A type letter that does not fit: one line of the driver's naming the feature's type.
    const struct {
        std::string record, drvInfo, reason;
    } wrongType[] = {
        {"WidthAsFloat_RBV", "ARVD_Width",
         "Parameter 'Width' is an integer feature (Integer), not of type 'D': bind it as 'ARVI_Width'"},
        {"SensorWidthAsText_RBV", "ARVS_SensorWidth",
         "Parameter 'SensorWidth' is an integer feature (Integer), not of type 'S': bind it as "
         "'ARVI_SensorWidth'"},
    };
    for (const auto &w : wrongType) {
        EXPECT_TRUE(hasLine(startup, "iocInit: " + cam + w.record + ": link does not resolve: port CAM1 "
                                     "refused \"" + w.drvInfo + "\": " + w.reason))
            << startup;
        // once in the driver's trace and once in the record's line, no more
        size_t n = 0;
        for (size_t at = startup.find(w.reason); at != std::string::npos; at = startup.find(w.reason, at + 1))
            ++n;
        EXPECT_EQ(n, 2u) << startup;
    }

    struct Case {
        std::string command, answer;
    } cases[] = {
        // Records read before the file's error stay, as on the platform.
        {"dbgf " + cam + "BadFileFirst.NAME", "DBF_STRING: \"" + cam + "BadFileFirst\""},
        {"dbgf " + cam + "NoSuchFeature_RBV.STAT", "DBF_MENU: \"UDF\""},
        {"dbgf " + cam + "TestRegisterAgain_RBV", "DBF_LONG: 305419896"},
        {"dbpf " + cam + "NoSuchRecord 1", "PV '" + cam + "NoSuchRecord' not found"},
        {"dbpf " + cam + "NumImages ten",
         "recGblRecordError: \"ten\" is not a number PV: " + cam + "NumImages"},
        {"dbpf " + cam + "AcquireTime fast",
         "recGblRecordError: \"fast\" is not a number PV: " + cam + "AcquireTime"},
        {"dbgf " + cam + "NumImages", "DBF_LONG: 100"},
        {"dbLoadRecords(\"" + absent + "\", \"P=X:,R=y:,PORT=CAM1\")",
         "dbLoadRecords: Records cannot be loaded after iocInit!"},
        {"dbpf " + cam + "NumImages 3", "DBF_LONG: 3"},
        // The camera's reason for a refused write, and the value that stays.
        {"dbpf " + cam + "SensorWidth 100",
         "dbpf: " + cam + "SensorWidth: write of 100 refused: asynError: [SensorWidth] Write error on read "
         "only feature"},
        {"dbgf " + cam + "SensorWidth", "DBF_LONG: 2048"},
    };
    // A refused write leaves the record with the written value until the driver's read-back of
    // the camera reaches it: reads wait for their answer.
    for (const Case &c : cases) {
        const bool read = c.command.compare(0, 5, "dbgf ") == 0;
        std::string out = read ? ioc.runUntil(c.command, c.answer, 30) : ioc.run(c.command);
        EXPECT_TRUE(hasLine(out, c.answer)) << c.command << "\n" << ioc.output();
    }

    EXPECT_EQ(ioc.finish(), 0) << ioc.output();
    EXPECT_NE(ioc.output().find("gemloCamera: Stopping CAM1... gemloCamera: OK"), std::string::npos);
}

// Needs no simulator: the IOC has to finish its start-up and answer commands although the camera
// it looks for is a placeholder name.
TEST(GigEStartup, SaysWhenTheCameraNameIsNotSet)
{
    // GEMLO_CAMERA has to be dropped here, or a value in the caller's environment would be used
    // and the message under test would not appear.
    IocProcess ioc({"st-gige.cmd", iocBoot, {}, {"TOP", "GEMLO_CAMERA", "GEMLO_FEATURES"}});
    ASSERT_TRUE(ioc.waitFor(initDone, 60)) << ioc.output();
    std::string startup = ioc.output();
    EXPECT_TRUE(hasLine(startup, "GEMLO_CAMERA is not an environment variable.")) << startup;
    EXPECT_NE(startup.find("Looking for camera 'GEMLO_CAMERA-is-not-set'"), std::string::npos) << startup;
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "NumImages"), "DBF_LONG: 100")) << "the IOC goes on";
    EXPECT_EQ(ioc.finish(), 0) << ioc.output();
}

} // namespace
