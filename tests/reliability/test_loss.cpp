/* Thirty seconds of continuous acquisition from a GigE Vision camera that loses stream packets
 * (the network simulator drops N of every 1000 and never resends, so a frame of 175 packets is
 * lost whenever one of its packets is): acquisition goes on, every array delivered is a whole,
 * uncorrupted frame of the region's size, "GEMLO_FAILURES" is the stream's count of lost frames
 * and agrees with the reports on the console, which are only the throttled ones.
 */
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "GvCamera.h"
#include "driverTestSupport.h"
#include "reliabilitySupport.h"

using drvtest::ConsoleCapture;
using drvtest::floatOr;
using drvtest::intOr;
using drvtest::waitFor;
using drvtest::writeInt;
using Access = gemloCameraTestAccess;

namespace {

const char *kPort = "LOSS";

/* Checks every array in its callback: dimensions and size of the region, and the simulator's
   diagonal ramp intact (each sample equals its neighbour one row up and one column right), which
   a frame pieced together from two frames, or with a gap, breaks.
   Not the samples under ThreadSanitizer: it cannot see the buffers go back to Aravis through
   GLib's queues, so each sample read here makes every later packet copied into that buffer a
   (suppressed) report, and reporting that much starves the stream's thread. */
#if defined(__SANITIZE_THREAD__)
const bool checkSamples = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const bool checkSamples = false;
#else
const bool checkSamples = true;
#endif
#else
const bool checkSamples = true;
#endif
class FrameChecker {
public:
    FrameChecker(asynNDArrayDriver *port, int width, int height)
        : port_(port), width_(width), height_(height)
    {
        id_ = port_->addArrayConsumer([this](NDArray *a) { check(a); });
    }
    ~FrameChecker() { port_->removeArrayConsumer(id_); }

    size_t count() const { return count_; }
    size_t bad() const { return bad_; }
    std::string firstBad() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return firstBad_;
    }

private:
    void check(NDArray *a)
    {
        std::string why;
        const size_t w = static_cast<size_t>(width_), h = static_cast<size_t>(height_);
        if (a->ndims != 2 || a->dims[0].size != w || a->dims[1].size != h)
            why = "dimensions " + std::to_string(a->ndims) + ": " + std::to_string(a->dims[0].size) +
                  " x " + std::to_string(a->dims[1].size);
        else if (a->dataType != NDUInt8 || a->dataSize != w * h)
            why = "type " + std::to_string(a->dataType) + " size " + std::to_string(a->dataSize);
        else if (checkSamples) {
            const epicsUInt8 *p = static_cast<const epicsUInt8 *>(a->pData);
            for (size_t y = 1; y < h && why.empty(); ++y)
                for (size_t x = 0; x + 1 < w; ++x)
                    if (p[y * w + x] != p[(y - 1) * w + x + 1]) {
                        why = "ramp broken at x=" + std::to_string(x) + " y=" + std::to_string(y);
                        break;
                    }
        }
        ++count_;
        if (!why.empty() && bad_++ == 0) {
            std::lock_guard<std::mutex> guard(mutex_);
            firstBad_ = "array " + std::to_string(a->uniqueId) + ": " + why;
        }
    }

    asynNDArrayDriver *port_;
    int width_, height_;
    int id_ = -1;
    std::atomic<size_t> count_{0}, bad_{0};
    mutable std::mutex mutex_;
    std::string firstBad_;
};

/* The bad-buffer reports on the console. */
struct Reports {
    size_t plain = 0;               /* "Bad frame status: %s" */
    std::vector<int> summaries;     /* the counts of "..., %d msgs suppressed." */
    std::vector<std::string> other; /* any other line */
};

/* A bad-buffer status as the handler names it (only losses can come from this camera). On a
   busy machine Aravis hands some frames of a lossy stream back as "Buffer Cleared" rather than
   "Timeout" (seen on two loaded cores at 500 of 1000 packets dropped). */
bool isLossStatus(const std::string &s)
{
    return s == "Timeout" || s == "Missing Pkts" || s == "Wrong Pkt ID" || s == "Buffer Cleared";
}

Reports readReports(const ConsoleCapture &console)
{
    static const std::string prefix = "Bad frame status: ", suffix = " msgs suppressed.";
    Reports r;
    for (const std::string &l : console.lines()) {
        if (l.empty())
            continue;
        if (l.compare(0, prefix.size(), prefix) != 0) {
            r.other.push_back(l);
            continue;
        }
        const std::string rest = l.substr(prefix.size());
        const size_t comma = rest.find(", ");
        if (comma == std::string::npos) {
            if (isLossStatus(rest))
                ++r.plain;
            else
                r.other.push_back(l);
            continue;
        }
        /* "<status>, <n> msgs suppressed." */
        const std::string count = rest.substr(comma + 2);
        char *end = nullptr;
        const long n = strtol(count.c_str(), &end, 10);
        if (isLossStatus(rest.substr(0, comma)) && end != count.c_str() && std::string(end) == suffix)
            r.summaries.push_back(static_cast<int>(n));
        else
            r.other.push_back(l);
    }
    return r;
}

struct StreamCounts {
    guint64 completed = 0, failures = 0, underruns = 0;
};

StreamCounts streamCounts(gemloCamera *d)
{
    StreamCounts c;
    d->lock();
    if (Access::stream(d) != nullptr)
        arv_stream_get_statistics(Access::stream(d), &c.completed, &c.failures, &c.underruns);
    d->unlock();
    return c;
}

struct LossCase {
    const char *name;
    int dropPerMille;
};

void PrintTo(const LossCase &c, std::ostream *os)
{
    *os << c.name;
}

class PacketLoss : public ::testing::TestWithParam<LossCase> {};

TEST_P(PacketLoss, AcquisitionGoesOnForThirtySecondsAndCountsEveryLoss)
{
    GEMLO_SKIP_WITHOUT_GV();
    reltest::GLibLog &glibLog = reltest::GLibLog::install();
    const LossCase &c = GetParam();
    gemlo_test::GvCameraOptions options;
    options.dropPerMille = c.dropPerMille;
    drvtest::GigEDriver gige;
    ASSERT_NO_FATAL_FAILURE(gige.open(kPort, options));
    gemloCamera *d = gige.driver();
    /* Made as the database would make it, before the IOC runs. */
    asynInt32Client acquisitionStop(kPort, 0, "ARVI_AcquisitionStop");
    ASSERT_EQ(acquisitionStop.connectStatus(), asynSuccess);
    drvtest::announceIocRunning();
    /* Polling refreshes the statistics while no good frame comes. */
    ASSERT_EQ(writeInt(kPort, GemloGetFeaturesString, 1), asynSuccess);
    const int width = intOr(kPort, ADSizeXString), height = intOr(kPort, ADSizeYString);
    ASSERT_GT(width, 1);
    ASSERT_GT(height, 1);

    ConsoleCapture console;
    FrameChecker frames(d, width, height);
    ASSERT_EQ(writeInt(kPort, ADImageModeString, ADImageContinuous), asynSuccess);
    ASSERT_EQ(writeInt(kPort, ADAcquireString, 1), asynSuccess);

    /* Three slices of ten seconds; acquisition must still run after each. */
    size_t lastArrays = 0;
    double lastFailures = 0;
    for (int slice = 1; slice <= 3; ++slice) {
        std::this_thread::sleep_for(std::chrono::seconds(10));
        SCOPED_TRACE("after " + std::to_string(slice * 10) + " s");
        EXPECT_EQ(intOr(kPort, ADStatusString), ADStatusAcquire);
        EXPECT_EQ(intOr(kPort, ADAcquireString), 1);
        EXPECT_EQ(d->connectionValid.load(), 1);
        const size_t arrays = frames.count();
        const double failures = floatOr(kPort, GemloFailuresString, 0);
        if (c.dropPerMille < 100) {
            EXPECT_GT(arrays, lastArrays) << "no frame came through";
        }
        EXPECT_GT(failures, lastFailures) << "no loss counted";
        lastArrays = arrays;
        lastFailures = failures;
    }

    /* The camera stops streaming, the driver's stream stays: its counts stand still and the
       polling brings them into the parameters. */
    ASSERT_EQ(acquisitionStop.write(1), asynSuccess);
    StreamCounts s;
    const bool settled = waitFor(
        [&] {
            s = streamCounts(d);
            const size_t dropped = static_cast<size_t>(intOr(kPort, GemloDroppedString, 0));
            return floatOr(kPort, GemloFailuresString, -1) == static_cast<double>(s.failures) &&
                   floatOr(kPort, GemloCompletedString, -1) == static_cast<double>(s.completed) &&
                   static_cast<guint64>(frames.count() + dropped) == s.completed;
        },
        30.0);
    EXPECT_TRUE(settled) << "stream: completed " << s.completed << " failures " << s.failures
                         << "; parameters: completed " << floatOr(kPort, GemloCompletedString)
                         << " failures " << floatOr(kPort, GemloFailuresString) << "; delivered "
                         << frames.count();

    const Reports r = readReports(console);
    const size_t frameCount = static_cast<size_t>(s.completed + s.failures + s.underruns);
    std::cout << "[figures] " << c.dropPerMille << "/1000 packets dropped over 30 s: " << frameCount
              << " frames, " << frames.count() << " delivered whole, " << s.failures
              << " lost (GEMLO_FAILURES " << floatOr(kPort, GemloFailuresString) << "), "
              << s.underruns << " underruns, missing packets "
              << intOr(kPort, GemloMissingPktsString) << "; console: " << r.plain
              << " plain reports, " << r.summaries.size() << " summaries" << std::endl;
    RecordProperty("frames", static_cast<int>(frameCount));
    RecordProperty("delivered", static_cast<int>(frames.count()));
    RecordProperty("lost", static_cast<int>(s.failures));

    EXPECT_EQ(frames.bad(), 0u) << frames.firstBad();
    /* Nothing lost on the way: once the stream is quiet the arrays in use are exactly its
       buffers, so the driver keeps none. (Heavy loss gives the odd underrun, a frame begun while
       the stream had no free buffer; it shows in "GEMLO_UNDERRUNS".) */
    EXPECT_TRUE(waitFor([&] { return d->pNDArrayPool->getNumInUse() == GEMLO_NUM_BUFFERS; }, 10.0))
        << "arrays in use: " << d->pNDArrayPool->getNumInUse();
    EXPECT_EQ(floatOr(kPort, GemloUnderrunsString, -1), static_cast<double>(s.underruns));
    EXPECT_GT(intOr(kPort, GemloMissingPktsString, 0), 0);
    EXPECT_TRUE(r.other.empty()) << "console line that is not a throttled report: "
                                 << r.other.front();
    EXPECT_TRUE(glibLog.problems().empty()) << glibLog.problems().front();

    if (c.dropPerMille < 100) {
        /* About one frame in six lost: most come through. */
        EXPECT_GT(s.completed, s.failures);
        EXPECT_GT(s.failures, 0u);
        /* Runs of bad frames this short are reported one line per frame; a run of ten or more
           (unlikely here) folds its tenth and later frames into summaries. */
        if (r.summaries.empty()) {
            EXPECT_EQ(r.plain, s.failures) << console.text();
        } else {
            EXPECT_GE(s.failures, r.plain + r.summaries.size()) << console.text();
        }
    } else {
        /* Every frame lost: one run, nine lines, then one summary per thousand. */
        EXPECT_EQ(s.completed, 0u);
        EXPECT_EQ(frames.count(), 0u);
        const size_t n = static_cast<size_t>(s.failures);
        EXPECT_EQ(r.plain, n < 9 ? n : 9u) << console.text();
        const size_t summaries = n < 10 ? 0 : 1 + (n - 10) / 1000;
        ASSERT_EQ(r.summaries.size(), summaries) << console.text();
        for (size_t i = 0; i < summaries; ++i)
            EXPECT_EQ(r.summaries[i], i == 0 ? 10 : 1000);
    }

    ASSERT_EQ(writeInt(kPort, ADAcquireString, 0), asynSuccess);
    EXPECT_EQ(intOr(kPort, ADStatusString), ADStatusIdle);
}

const LossCase lossCases[] = {
    {"OnePerThousand", 1},
    {"FiveHundredPerThousand", 500},
};

INSTANTIATE_TEST_SUITE_P(Gv, PacketLoss, ::testing::ValuesIn(lossCases),
                         [](const ::testing::TestParamInfo<LossCase> &i) {
                             return std::string(i.param.name);
                         });

}  // namespace
