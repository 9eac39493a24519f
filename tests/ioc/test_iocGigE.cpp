// The IOC as shipped, on the GigE Vision simulator: iocBoot/iocGemlo/st-gige.cmd with the camera
// named by GEMLO_CAMERA, then commands on standard input. The test checks what reached the camera
// with a second Aravis client of its own, which may read while the IOC holds control.
#include <gtest/gtest.h>

#include <arv.h>

#include <chrono>
#include <string>
#include <thread>

#include "GvCamera.h"
#include "IocProcess.h"

using namespace gemlo_ioc_test;

namespace {

const std::string iocBoot = std::string(GEMLO_SOURCE_ROOT) + "/iocBoot/iocGemlo";
const std::string cam = "13GEM1:cam1:";

// The camera's integer feature as another client reads it; -1 with a failure when it cannot.
long long readIntegerFeature(const std::string &camera, const char *feature)
{
    GError *error = nullptr;
    ArvCamera *c = arv_camera_new(camera.c_str(), &error);
    if (!c) {
        ADD_FAILURE() << "opening " << camera << ": " << (error ? error->message : "no camera");
        g_clear_error(&error);
        return -1;
    }
    long long value = arv_device_get_integer_feature_value(arv_camera_get_device(c), feature, &error);
    if (error) {
        ADD_FAILURE() << "reading " << feature << ": " << error->message;
        g_clear_error(&error);
        value = -1;
    }
    g_object_unref(c);
    return value;
}

TEST(GigECamera, MultipleModeAndFeatureRecordsOnTheSimulator)
{
    GEMLO_SKIP_WITHOUT_GV();
    gemlo_test::GvCamera camera;
    ASSERT_TRUE(camera.waitUntilVisible(30)) << camera.name() << " did not answer discovery";

    IocProcess ioc({"st-gige.cmd", iocBoot, {"GEMLO_CAMERA=" + camera.name()}, {"TOP", "GEMLO_FEATURES"}});
    ASSERT_TRUE(ioc.waitFor(initDone, 90)) << ioc.output();
    std::string startup = ioc.output();
    EXPECT_TRUE(hasLine(startup, "GEMLO_CAMERA=" + camera.name())) << startup;
    EXPECT_EQ(startup.find("dbLoadRecords:"), std::string::npos)
        << "every shipped record, the example features included, resolves on the simulator:\n" << startup;
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "Manufacturer_RBV"), "DBF_STRING: \"Aravis\""));

    ASSERT_NO_FATAL_FAILURE(acquireTenImages(ioc, cam, 90));

    // The feature record shows what the camera holds, and a write lands in the camera.
    long long onCamera = readIntegerFeature(camera.name(), "TestRegister");
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "TestRegister_RBV"), "DBF_LONG: " + std::to_string(onCamera)))
        << ioc.output();
    long long written = onCamera == 4242 ? 4343 : 4242;
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "TestRegister " + std::to_string(written)),
                        "DBF_LONG: " + std::to_string(written)))
        << ioc.output();
    EXPECT_EQ(readIntegerFeature(camera.name(), "TestRegister"), written);

    // Mistakes at the console leave the IOC running.
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "NoSuchRecord 1"),
                        "PV '" + cam + "NoSuchRecord' not found"));
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "Gain high"),
                        "recGblRecordError: \"high\" is not a number PV: " + cam + "Gain"));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "ArrayCounter_RBV"), "DBF_LONG: 10"));

    EXPECT_EQ(ioc.finish(), 0) << ioc.output();
    EXPECT_NE(ioc.output().find("gemloCamera: Stopping CAM1... gemloCamera: OK"), std::string::npos);
}

// At exit the IOC gives the camera back: an IOC started again at once connects without the
// stream retry that a camera still held by the first one would cost.
TEST(GigECamera, RestartedIocConnectsAtOnce)
{
    GEMLO_SKIP_WITHOUT_GV();
    gemlo_test::GvCamera camera;
    ASSERT_TRUE(camera.waitUntilVisible(30)) << camera.name() << " did not answer discovery";
    const IocOptions options{"st-gige.cmd", iocBoot, {"GEMLO_CAMERA=" + camera.name()},
                             {"TOP", "GEMLO_FEATURES"}};
    {
        IocProcess first(options);
        ASSERT_TRUE(first.waitFor(initDone, 90)) << first.output();
        EXPECT_TRUE(hasLine(first.run("dbpf " + cam + "ImageMode Multiple"), "DBF_ENUM: \"Multiple\""));
        EXPECT_TRUE(hasLine(first.run("dbpf " + cam + "NumImages 5"), "DBF_LONG: 5"));
        EXPECT_TRUE(hasLine(first.run("dbpf " + cam + "Acquire 1"), "DBF_ENUM: \"Acquire\""));
        EXPECT_TRUE(hasLine(first.runUntil("dbgf " + cam + "Acquire", "DBF_ENUM: \"Done\"", 60),
                            "DBF_ENUM: \"Done\""))
            << first.output();
        EXPECT_EQ(first.finish(), 0) << first.output();
    }
    IocProcess second(options);
    ASSERT_TRUE(second.waitFor(initDone, 90)) << second.output();
    const std::string startup = second.output();
    EXPECT_NE(startup.find("gemloCamera: Done.\n"), std::string::npos) << startup;
    EXPECT_EQ(startup.find("Making stream failed"), std::string::npos) << startup;
    EXPECT_TRUE(hasLine(second.run("dbgf " + cam + "DetectorState_RBV"), "DBF_ENUM: \"Idle\""))
        << second.output();
    EXPECT_EQ(second.finish(), 0) << second.output();
}

// Triggered acquisition from the records of gemloTrigger.template: with the mode on and the source
// Software no frame comes, then one per write of TriggerSoftware. Then the stream tuning records: a
// packet size the camera refuses, one it takes, and what asynReport says of the stream.
TEST(GigECamera, SoftwareTriggerAndStreamTuningFromRecords)
{
    GEMLO_SKIP_WITHOUT_GV();
    gemlo_test::GvCamera camera;
    ASSERT_TRUE(camera.waitUntilVisible(30)) << camera.name() << " did not answer discovery";
    IocProcess ioc({"st-gige.cmd", iocBoot, {"GEMLO_CAMERA=" + camera.name()}, {"TOP", "GEMLO_FEATURES"}});
    ASSERT_TRUE(ioc.waitFor(initDone, 90)) << ioc.output();

    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "TriggerSelector FrameStart"), "DBF_STRING: \"FrameStart\""));
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "GCTriggerMode On"), "DBF_STRING: \"On\""));
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "TriggerSource Software"), "DBF_STRING: \"Software\""));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "GCTriggerMode_RBV"), "DBF_STRING: \"On\"")) << ioc.output();
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "ImageMode Continuous"), "DBF_ENUM: \"Continuous\""));
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "Acquire 1"), "DBF_ENUM: \"Acquire\""));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "ArrayCounter_RBV"), "DBF_LONG: 0")) << ioc.output();
    for (int n = 1; n <= 2; ++n) {
        const std::string count = "DBF_LONG: " + std::to_string(n);
        // A triggered frame whose packets a loaded machine drops never arrives: trigger again.
        bool arrived = false;
        for (int attempt = 0; attempt < 3 && !arrived; ++attempt) {
            ioc.run("dbpf " + cam + "TriggerSoftware 1");
            arrived = hasLine(ioc.runUntil("dbgf " + cam + "ArrayCounter_RBV", count, 10), count);
        }
        EXPECT_TRUE(arrived) << ioc.output();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "ArrayCounter_RBV"), count)) << "one frame a trigger"
                                                                                << ioc.output();
    }
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "Acquire 0"), "DBF_ENUM: \"Done\""));

    const std::string refused = ioc.run("dbpf " + cam + "PacketSize 20000");
    EXPECT_NE(refused.find("GevSCPSPacketSize 20000 is outside the camera's range: 220 to 16404 in "
                           "steps of 4"),
              std::string::npos)
        << refused;
    EXPECT_TRUE(hasLine(ioc.run("dbgf " + cam + "PacketSize_RBV"), "DBF_LONG: 1500")) << ioc.output();
    ioc.run("dbpf " + cam + "PacketSize 4000");
    ioc.run("dbpf " + cam + "PacketSocket 0");
    EXPECT_TRUE(hasLine(ioc.run("dbpf " + cam + "Acquire 0"), "DBF_ENUM: \"Done\""));
    EXPECT_TRUE(hasLine(ioc.runUntil("dbgf " + cam + "PacketSize_RBV", "DBF_LONG: 4000", 30), "DBF_LONG: 4000"))
        << ioc.output();
    EXPECT_EQ(readIntegerFeature(camera.name(), "GevSCPSPacketSize"), 4000);
    const std::string report = ioc.run("asynReport 1 CAM1");
    EXPECT_NE(report.find("  Packet size:       4000 bytes\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  Receive path:      plain socket (packet socket off)\n"), std::string::npos)
        << report;
    EXPECT_EQ(ioc.finish(), 0) << ioc.output();
}

} // namespace
