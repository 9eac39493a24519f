/* What the plugin tests on the real driver share: the camera set up through its port, the pixel
 * formats the driver supports on "Fake_1", acquisitions, and the simulator's own frames to compare
 * with.
 */
#ifndef INC_cameraPlugins_H
#define INC_cameraPlugins_H

#include <gtest/gtest.h>

#include <string.h>

#include <ostream>
#include <string>
#include <vector>

#include "driverTestSupport.h"

namespace plugintest {

const char *const kCamera = "CAM1";

/* A pixel format the driver supports on Fake_1, and the waveform that shows it. */
struct PixelFormat {
    const char *name;
    int colorMode, dataType;
    int samples;         /* per pixel */
    const char *type;    /* NDStdArrays TYPE */
    const char *ftvl;    /* NDStdArrays FTVL */
    asynParamType interface;
};

const PixelFormat kFormats[] = {
    {"Mono8", NDColorModeMono, NDUInt8, 1, "Int8", "UCHAR", asynParamInt8Array},
    {"Mono16", NDColorModeMono, NDUInt16, 1, "Int16", "USHORT", asynParamInt16Array},
    {"RGB8", NDColorModeRGB1, NDUInt8, 3, "Int8", "UCHAR", asynParamInt8Array},
    {"BayerRG8", NDColorModeBayer, NDUInt8, 1, "Int8", "UCHAR", asynParamInt8Array},
};

inline void PrintTo(const PixelFormat &f, std::ostream *os) { *os << f.name; }

/* The driver on Fake_1 at width x height in the format, frame period in seconds; NULL (and a
   failure) when the port reads anything else back. The default period is long enough that no
   frame beyond the last one wanted is on its way when a single or multiple acquisition ends. */
inline gemloCamera *startCamera(int width, int height, const PixelFormat &f, double period = 0.25)
{
    using namespace drvtest;
    gemloCamera *d = createDriver(kCamera);
    if (!d) {
        ADD_FAILURE() << "no driver";
        return nullptr;
    }
    const struct {
        const char *drvInfo;
        int value;
    } writes[] = {{"COLOR_MODE", f.colorMode}, {"DATA_TYPE", f.dataType}, {"MIN_X", 0},
                  {"MIN_Y", 0},                {"SIZE_X", width},       {"SIZE_Y", height}};
    for (const auto &w : writes) writeInt(kCamera, w.drvInfo, w.value);
    for (const auto &w : writes) {
        if (intOr(kCamera, w.drvInfo) != w.value) {
            ADD_FAILURE() << w.drvInfo << " reads " << intOr(kCamera, w.drvInfo) << ", not "
                          << w.value;
            return nullptr;
        }
    }
    writeFloat(kCamera, "ACQ_PERIOD", period);
    // 16-bit samples as the camera sends them: the driver's shift by 8 would leave the
    // simulator's Mono16 frames (low byte 0xff) a flat 0xff00.
    writeInt(kCamera, "GEMLO_LEFTSHIFT", 0);
    return d;
}

/* Starts an acquisition of the mode (and count) and, for Single and Multiple, waits until it
   is done. */
inline bool acquire(int imageMode, int numImages = 1, double seconds = 60)
{
    using namespace drvtest;
    writeInt(kCamera, "IMAGE_MODE", imageMode);
    writeInt(kCamera, "NIMAGES", numImages);
    if (writeInt(kCamera, "ACQUIRE", 1) != asynSuccess) return false;
    if (imageMode == ADImageContinuous) return true;
    return waitFor([] { return intOr(kCamera, "ACQUIRE") == 0; }, seconds);
}

/* The simulator's frames at the camera's region, format, gain and exposure, made without a
   device: frame k of the camera's pattern is the k-th fill. */
class SimulatorFrames {
public:
    explicit SimulatorFrames(gemloCamera *d)
        : camera_(arv_fake_camera_new_full("GEMLOREF", nullptr))
    {
        using namespace drvtest;
        const guint64 copied[] = {ARV_FAKE_CAMERA_REGISTER_WIDTH,
                                  ARV_FAKE_CAMERA_REGISTER_HEIGHT,
                                  ARV_FAKE_CAMERA_REGISTER_X_OFFSET,
                                  ARV_FAKE_CAMERA_REGISTER_Y_OFFSET,
                                  ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT,
                                  ARV_FAKE_CAMERA_REGISTER_GAIN_RAW,
                                  ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US};
        for (guint64 r : copied)
            arv_fake_camera_write_register(camera_, static_cast<guint32>(r),
                                           camReadRegister(d, r));
        size_t size = arv_fake_camera_get_payload(camera_);
        buffer_ = arv_buffer_new(size, nullptr);
    }
    ~SimulatorFrames()
    {
        g_object_unref(buffer_);
        g_object_unref(camera_);
    }
    SimulatorFrames(const SimulatorFrames &) = delete;
    SimulatorFrames &operator=(const SimulatorFrames &) = delete;

    /* The number of the first of the next `frames` frames whose bytes are `bytes`, or -1. */
    long find(const std::vector<char> &bytes, long frames = 1000)
    {
        for (long k = 0; k < frames; ++k) {
            arv_fake_camera_fill_buffer(camera_, buffer_, nullptr);
            size_t size = 0;
            const void *data = arv_buffer_get_data(buffer_, &size);
            if (size == bytes.size() && memcmp(data, bytes.data(), size) == 0) return k;
        }
        return -1;
    }

private:
    ArvFakeCamera *camera_;
    ArvBuffer *buffer_;
};

} // namespace plugintest

#endif
