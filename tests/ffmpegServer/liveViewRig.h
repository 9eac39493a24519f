/* An IOC's live view in the test process: the driver on the in-process simulated camera, an
 * ffmpegStream plugin behind it, and the HTTP server on a free port; and copies of the camera's
 * frames, to compare what the server sends with what the camera made. */
#ifndef INC_liveViewRig_H
#define INC_liveViewRig_H

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "driverTestSupport.h"
#include "ffmpegServer.h"
#include "ffmpegStream.h"

namespace liveview {

/* The pixels of one camera frame, copied in the camera's callback. */
struct FrameCopy {
    int uniqueId = 0;
    size_t width = 0, height = 0;
    size_t samples = 1; /* per pixel: 3 for RGB1 ([3,X,Y]) */
    NDDataType_t dataType = NDUInt8;
    int bitsPerElement = 0;
    std::vector<unsigned char> data;
};

class FrameCopies {
public:
    explicit FrameCopies(asynNDArrayDriver *camera);
    ~FrameCopies();
    FrameCopies(const FrameCopies &) = delete;
    FrameCopies &operator=(const FrameCopies &) = delete;
    /* The copy of frame uniqueId, if it is among the last ones kept. */
    bool find(int uniqueId, FrameCopy &copy) const;
    size_t count() const;

private:
    asynNDArrayDriver *camera_;
    int id_;
    mutable std::mutex mutex_;
    std::map<int, FrameCopy> frames_;
    size_t count_ = 0;
};

/* Camera "CAM1" acquiring continuously at 20 Hz once startAcquiring() is called, stream "FFM1"
   enabled behind it, served at base. */
class LiveViewTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    void startAcquiring();
    void stopAcquiring();
    /* The camera's array counter. */
    int cameraCount();

    gemloCamera *camera = nullptr;
    ffmpegStream *stream = nullptr;
    std::unique_ptr<ffmpegServer> server;
    std::unique_ptr<FrameCopies> copies;
    std::string base; /* http://127.0.0.1:<port> */
};

/* The box average of a mono 8-bit frame to width x height, as the stream scales it. */
std::vector<unsigned char> boxScaled(const FrameCopy &frame, size_t width, size_t height);

} // namespace liveview

#endif
