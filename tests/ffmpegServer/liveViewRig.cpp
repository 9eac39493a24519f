/*
 * Sets up a camera, a stream plugin and an HTTP server in one process, and keeps private copies of
 * recent camera frames. The camera's consumer callback fills the copies under a mutex, and tests
 * look them up by uniqueId to find the frame behind a served image. The camera stays idle after
 * SetUp() until startAcquiring(). stopAcquiring() returns once the array counter has settled, so
 * that the last frame can be compared at leisure. boxScaled() computes the expected pixels
 * independently of the stream.
 */
#include "liveViewRig.h"

#include <string.h>

namespace liveview {

FrameCopies::FrameCopies(asynNDArrayDriver *camera) : camera_(camera)
{
    id_ = camera->addArrayConsumer([this](NDArray *a) {
        FrameCopy c;
        c.uniqueId = a->uniqueId;
        // Dimensions [3,640,480] give width 640 and height 480 with 3 samples; [640,480] gives the
        // same size with 1. A one-dimensional array counts as one row.
        bool rgb = a->ndims == 3 && a->dims[0].size == 3;
        c.samples = rgb ? 3 : 1;
        c.width = a->dims[rgb ? 1 : 0].size;
        c.height = a->ndims > (rgb ? 2 : 1) ? a->dims[rgb ? 2 : 1].size : 1;
        c.dataType = a->dataType;
        c.bitsPerElement = a->bitsPerElement;
        c.data.assign(static_cast<const unsigned char *>(a->pData),
                      static_cast<const unsigned char *>(a->pData) + a->dataSize);
        // Locked only after the pixels are copied, so find() does not wait for that copy.
        std::lock_guard<std::mutex> guard(mutex_);
        // The map is ordered by uniqueId, so the trim below drops the lowest id first: after 1 to
        // 65, frame 1 goes.
        frames_[c.uniqueId] = std::move(c);
        count_++;
        while (frames_.size() > 64) frames_.erase(frames_.begin());
    });
}

FrameCopies::~FrameCopies() { camera_->removeArrayConsumer(id_); }

bool FrameCopies::find(int uniqueId, FrameCopy &copy) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = frames_.find(uniqueId);
    if (it == frames_.end()) return false;
    copy = it->second;
    return true;
}

size_t FrameCopies::count() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Counts the callbacks so far, including frames since dropped from the map.
    return count_;
}

void LiveViewTest::SetUp()
{
    camera = drvtest::createDriver("CAM1");
    ASSERT_NE(nullptr, camera);
    drvtest::announceIocRunning();
    stream = new ffmpegStream("FFM1", 2, 0, "CAM1", 0, -1, 0, 0, 0);
    stream->start();
    ASSERT_EQ(asynSuccess, drvtest::writeInt("FFM1", "ENABLE_CALLBACKS", 1));
    ffmpegServerOptions options;
    // Port 0 lets the system pick a free one, so the real number is read back from the server
    // below.
    options.port = 0;
    std::string error;
    server = ffmpegServer::start(options, error);
    ASSERT_TRUE(server) << error;
    stream->setServer(server->host(), server->port());
    base = "http://127.0.0.1:" + std::to_string(server->port());
    copies.reset(new FrameCopies(camera));
    ASSERT_EQ(asynSuccess, drvtest::writeInt("CAM1", "IMAGE_MODE", ADImageContinuous));
    ASSERT_EQ(asynSuccess, drvtest::writeFloat("CAM1", "ACQ_PERIOD", 0.05));
}

void LiveViewTest::TearDown()
{
    if (camera) drvtest::writeInt("CAM1", "ACQUIRE", 0);
    // Unregisters the callback, which holds a pointer to this object, while the camera still
    // exists.
    copies.reset();
    server.reset();
    // The plugin and the driver live to the end of the process, as in an IOC.
}

void LiveViewTest::startAcquiring()
{
    ASSERT_EQ(asynSuccess, drvtest::writeInt("CAM1", "ACQUIRE", 1));
    int before = cameraCount();
    // Waits for three more frames: from 7 the counter must reach 10, which shows that frames
    // really flow.
    ASSERT_TRUE(drvtest::waitFor([&] { return cameraCount() > before + 2; }, 20));
}

void LiveViewTest::stopAcquiring()
{
    ASSERT_EQ(asynSuccess, drvtest::writeInt("CAM1", "ACQUIRE", 0));
    ASSERT_TRUE(drvtest::waitFor([&] { return drvtest::intOr("CAM1", "ACQUIRE") == 0; }, 20));
    // Stopped once the counter holds still for half a second (frames under way still land).
    int last = cameraCount();
    bool still = false;
    // At most 60 rounds, 30 seconds. Readings of 41, 42, 42 end the loop at the second 42.
    for (int i = 0; i < 60 && !still; ++i) {
        drvtest::sleepSeconds(0.5);
        int now = cameraCount();
        still = now == last;
        last = now;
    }
    ASSERT_TRUE(still) << "the camera's array counter kept rising after the stop";
}

int LiveViewTest::cameraCount() { return drvtest::intOr("CAM1", "ARRAY_COUNTER", -1); }

std::vector<unsigned char> boxScaled(const FrameCopy &f, size_t W, size_t H)
{
    std::vector<unsigned char> out(W * H);
    for (size_t j = 0; j < H; ++j) {
        // Five rows scaled to two give rows 0-1 and 2-4, with no gap or overlap. When enlarging,
        // max keeps at least one source row, so n is never zero.
        size_t y0 = j * f.height / H, y1 = std::max((j + 1) * f.height / H, y0 + 1);
        for (size_t i = 0; i < W; ++i) {
            size_t x0 = i * f.width / W, x1 = std::max((i + 1) * f.width / W, x0 + 1);
            unsigned long sum = 0;
            for (size_t y = y0; y < y1; ++y)
                for (size_t x = x0; x < x1; ++x) sum += f.data[y * f.width + x];
            unsigned long n = (y1 - y0) * (x1 - x0);
            // Adding n / 2 rounds to nearest: a sum of 10 over 4 pixels gives 12 / 4 = 3.
            out[j * W + i] = static_cast<unsigned char>((sum + n / 2) / n);
        }
    }
    return out;
}

} // namespace liveview
