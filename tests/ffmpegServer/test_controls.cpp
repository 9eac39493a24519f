// The page's writes as the camera view makes them, on a port whose answers the test chooses: a
// value taken, one the driver changed on the way (with or without an error), one it refused
// leaving the value as it was (with the driver's reason, or the bare status when it gave none).
#include <gtest/gtest.h>

#include "ffmpegControls.h"
#include "viewCamera.h"

using liveview::ViewCamera;

namespace {

struct WriteCase {
    const char *control, *value;
    const char *reply; // the JSON expected, whole
};

void PrintTo(const WriteCase &c, std::ostream *os) { *os << c.control << "=" << c.value; }

class CameraViewWrites : public ::testing::TestWithParam<WriteCase> {};

TEST_P(CameraViewWrites, SayWhatTheDriverDidWithTheValue)
{
    ViewCamera *port = liveview::viewCamera();
    // Each case from the same starting values.
    port->lock();
    port->setIntegerParam(port->acquire, 0);
    port->setIntegerParam(port->sizeX, 64);
    port->setIntegerParam(port->minX, 0);
    port->setDoubleParam(port->gain, 1.0);
    port->setDoubleParam(port->acquireTime, 0.1);
    port->unlock();
    ffmpegCameraView view;
    view.attach("VIEWCAM");
    ffmpegControlResult r = view.write(GetParam().control, GetParam().value);
    EXPECT_EQ(200u, r.httpStatus);
    EXPECT_EQ(GetParam().reply, r.json);
}

INSTANTIATE_TEST_SUITE_P(
    Table, CameraViewWrites,
    ::testing::Values(
        WriteCase{"SizeX", "80",
                  R"({"ok":true,"outcome":"accepted","name":"SizeX","value":80,"before":64,"message":""})"},
        WriteCase{"SizeX", "4000",
                  R"({"ok":false,"outcome":"refused","name":"SizeX","value":64,"before":64,"message":"SizeX 4000 is wider than the sensor's 100"})"},
        WriteCase{"Gain", "9",
                  R"({"ok":true,"outcome":"adjusted","name":"Gain","value":4,"before":1,"message":""})"},
        WriteCase{"MinX", "99",
                  R"({"ok":true,"outcome":"adjusted","name":"MinX","value":50,"before":0,"message":"MinX 99 beyond the sensor: 50 instead"})"},
        WriteCase{"Acquire", "1",
                  R"({"ok":false,"outcome":"failed","name":"Acquire","value":1,"before":0,"message":"the camera stopped at once"})"},
        WriteCase{"AcquireTime", "20",
                  R"({"ok":true,"outcome":"adjusted","name":"AcquireTime","value":10,"before":0.1,"message":""})"},
        WriteCase{"AcquireTime", "-1",
                  R"({"ok":false,"outcome":"refused","name":"AcquireTime","value":0.1,"before":0.1,"message":"asynError"})"}));

TEST(CameraView, WithoutACameraEveryWriteIsRefusedWithTheReason)
{
    ffmpegCameraView view;
    view.attach("NO_SUCH_PORT");
    ffmpegControlResult r = view.write("Gain", "2");
    EXPECT_EQ(503u, r.httpStatus);
    EXPECT_NE(std::string::npos, r.json.find("\"message\":\"no camera behind this stream\"")) << r.json;
    liveview::viewCamera();
    view.attach("VIEWCAM");
    r = view.write("NumImages", "3");
    EXPECT_EQ(400u, r.httpStatus);
    EXPECT_NE(std::string::npos, r.json.find("not a control of this page")) << r.json;
}

} // namespace
