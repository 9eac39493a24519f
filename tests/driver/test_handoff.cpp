/* The hand-off of frames from the stream's thread to the driver's thread, and the driver
 * thread's idle-time feature polling: buffer status texts, the throttled bad-frame report,
 * the frame queue (zero copy, full queue, frames left at a stop) and the poll tick.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "driverTestSupport.h"
#include "epicsMessageQueue.h"

using namespace drvtest;
using Access = gemloCameraTestAccess;

namespace {

double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int pending(gemloCamera *d)
{
    return epicsMessageQueuePending(d->msgQId);
}

void setCameraInteger(gemloCamera *d, const char *feature, gint64 value)
{
    GError *err = nullptr;
    arv_device_set_integer_feature_value(Access::device(d), feature, value, &err);
    ASSERT_EQ(err, nullptr) << feature << ": " << err->message;
}

void setFrameRate(gemloCamera *d, double rate)
{
    GError *err = nullptr;
    arv_device_set_float_feature_value(Access::device(d), "AcquisitionFrameRate", rate, &err);
    ASSERT_EQ(err, nullptr) << err->message;
}

std::vector<std::string> badFrameLines(const ConsoleCapture &console)
{
    std::vector<std::string> out;
    for (const std::string &l : console.lines())
        if (l.rfind("Bad frame status: ", 0) == 0)
            out.push_back(l);
    return out;
}

/* ---- status texts ---- */

struct StatusText {
    int status;
    const char *text;
};

const StatusText statusTexts[] = {
    {ARV_BUFFER_STATUS_UNKNOWN, "Unknown"},
    {ARV_BUFFER_STATUS_SUCCESS, "Success"},
    {ARV_BUFFER_STATUS_CLEARED, "Buffer Cleared"},
    {ARV_BUFFER_STATUS_TIMEOUT, "Timeout"},
    {ARV_BUFFER_STATUS_MISSING_PACKETS, "Missing Pkts"},
    {ARV_BUFFER_STATUS_WRONG_PACKET_ID, "Wrong Pkt ID"},
    {ARV_BUFFER_STATUS_SIZE_MISMATCH, "Image>bufSize"},
    {ARV_BUFFER_STATUS_FILLING, "Filling"},
    {ARV_BUFFER_STATUS_ABORTED, "Aborted"},
    /* Outside the table, yet values the enumeration can hold (it spans -8 to 7). */
    {-2, "Unknown"},
    {-8, "Unknown"},
};

TEST(BufferStatusText, EveryStatusHasItsText)
{
    for (const StatusText &s : statusTexts) {
        const char *text = ArvBufferStatusToString(static_cast<ArvBufferStatus>(s.status));
        ASSERT_NE(text, nullptr) << "status " << s.status;
        EXPECT_STREQ(text, s.text) << "status " << s.status;
    }
}

/* ---- the throttled bad-frame report ---- */

struct StatusRun {
    ArvBufferStatus status;
    int count;
};

/* Expected lines as (text, count): count 0 is a plain line, otherwise the summary line with
   that count. */
typedef std::vector<std::pair<const char *, int>> ExpectedLines;

struct ReportCase {
    const char *name;
    std::vector<StatusRun> runs;
    ExpectedLines lines;
};

ExpectedLines plain(const char *text, int n)
{
    return ExpectedLines(n, {text, 0});
}

ExpectedLines summary(const char *text, int n)
{
    return {{text, n}};
}

ExpectedLines operator+(ExpectedLines a, const ExpectedLines &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const ArvBufferStatus kMissing = ARV_BUFFER_STATUS_MISSING_PACKETS;
const ArvBufferStatus kOk = ARV_BUFFER_STATUS_SUCCESS;

const ReportCase reportCases[] = {
    {"FifteenInARow", {{kMissing, 15}},
     plain("Missing Pkts", 9) + summary("Missing Pkts", 10)},
    {"ThousandAndTenInARow", {{kMissing, 1010}},
     plain("Missing Pkts", 9) + summary("Missing Pkts", 10) + summary("Missing Pkts", 1000)},
    /* The third report counts from the second, not from the tenth buffer. */
    {"TwoThousandAndTenInARow", {{kMissing, 2010}},
     plain("Missing Pkts", 9) + summary("Missing Pkts", 10) + summary("Missing Pkts", 1000) +
         summary("Missing Pkts", 1000)},
    {"GoodBufferBetweenTwoRuns",
     {{ARV_BUFFER_STATUS_TIMEOUT, 12}, {kOk, 1}, {kMissing, 15}},
     plain("Timeout", 9) + summary("Timeout", 10) + plain("Missing Pkts", 9) +
         summary("Missing Pkts", 10)},
    /* A good buffer after nine bad ones starts the count again: no summary at the tenth bad. */
    {"GoodBufferAfterNine", {{kMissing, 9}, {kOk, 1}, {kMissing, 1}},
     plain("Missing Pkts", 10)},
    {"GoodBuffersPrintNothing", {{kOk, 50}}, {}},
    /* Each line names the status of its own buffer. */
    {"TextOfEachBuffer",
     {{ARV_BUFFER_STATUS_FILLING, 3},
      {ARV_BUFFER_STATUS_ABORTED, 3},
      {ARV_BUFFER_STATUS_UNKNOWN, 3},
      {ARV_BUFFER_STATUS_CLEARED, 1}},
     plain("Filling", 3) + plain("Aborted", 3) + plain("Unknown", 3) +
         summary("Buffer Cleared", 10)},
};

void PrintTo(const ReportCase &c, std::ostream *os)
{
    *os << c.name;
}

class BadFrameReport : public ::testing::TestWithParam<ReportCase> {};

TEST_P(BadFrameReport, PrintsTheFirstNineThenASummaryPerThousand)
{
    const ReportCase &c = GetParam();
    gemloBadFrameCounters counters;
    std::vector<std::string> expected;
    for (const auto &l : c.lines) {
        std::string s = std::string("Bad frame status: ") + l.first;
        if (l.second != 0)
            s += ", " + std::to_string(l.second) + " msgs suppressed.";
        expected.push_back(s);
    }

    ConsoleCapture console;
    for (const StatusRun &r : c.runs)
        for (int i = 0; i < r.count; ++i)
            reportBadBufferStatus(counters, r.status);

    EXPECT_EQ(console.lines(), expected);
    EXPECT_TRUE(console.text().empty() || console.text().back() == '\n')
        << "every report ends its line";
}

INSTANTIATE_TEST_SUITE_P(Runs, BadFrameReport, ::testing::ValuesIn(reportCases),
                         [](const ::testing::TestParamInfo<ReportCase> &i) {
                             return std::string(i.param.name);
                         });

TEST(BadFrameReport, EachCameraCountsItsOwnRun)
{
    gemloBadFrameCounters a, b;
    ConsoleCapture console;
    for (int i = 0; i < 9; ++i)
        reportBadBufferStatus(a, kMissing);
    for (int i = 0; i < 9; ++i)
        reportBadBufferStatus(b, ARV_BUFFER_STATUS_TIMEOUT);
    reportBadBufferStatus(a, kMissing);
    reportBadBufferStatus(b, ARV_BUFFER_STATUS_TIMEOUT);

    std::vector<std::string> lines = console.lines();
    ASSERT_EQ(lines.size(), 20u) << console.text();
    EXPECT_EQ(lines[18], "Bad frame status: Missing Pkts, 10 msgs suppressed.");
    EXPECT_EQ(lines[19], "Bad frame status: Timeout, 10 msgs suppressed.");
}

/* Bad buffers from a real stream go through the driver's handler: reported with the throttle,
   given back to the stream, never queued. A buffer too small for the frame comes back from
   the simulated camera as "Image>bufSize", again and again. */
TEST(BadFrameReport, BadBuffersOfTheStreamGoBackToItAndAreThrottled)
{
    gemloCamera *d = drvtest::createDriver("HOFF");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    drvtest::announceIocRunning();
    ArrayCollector arrays(d);
    ConsoleCapture console;

    d->lock();
    ASSERT_NE(Access::stream(d), nullptr);
    arv_stream_push_buffer(Access::stream(d), arv_buffer_new(1024, nullptr));
    d->unlock();

    ASSERT_TRUE(console.waitFor("Bad frame status: Image>bufSize, 10 msgs suppressed.\n", 15.0))
        << console.text();
    /* Twenty more bad frames after the summary, all silent. */
    ASSERT_TRUE(waitFor([&] { return d->badFrames.nConsecutiveBadFrames.load() >= 30; }, 15.0));

    std::vector<std::string> lines = badFrameLines(console);
    ASSERT_EQ(lines.size(), 10u) << console.text();
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(lines[i], "Bad frame status: Image>bufSize") << i;
    EXPECT_EQ(lines[9], "Bad frame status: Image>bufSize, 10 msgs suppressed.");

    EXPECT_TRUE(waitFor(
        [&] {
            d->lock();
            bool back = streamBuffers(d) == 1;
            d->unlock();
            return back;
        },
        5.0))
        << "the bad buffer did not go back to the stream";
    EXPECT_EQ(pending(d), 0);
    EXPECT_EQ(arrays.count(), 0u);
}

/* ---- the frame queue ---- */

/* Every array passes through a consumer that, while the gate is closed, holds the driver's
   thread in the callback. */
class GatedConsumer {
public:
    explicit GatedConsumer(asynNDArrayDriver *port) : port_(port)
    {
        id_ = port_->addArrayConsumer([this](NDArray *) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++seen_;
            if (closed_) {
                ++blocked_;
                cv_.notify_all();
                cv_.wait_for(lock, std::chrono::seconds(60), [this] { return !closed_; });
            }
        });
    }
    ~GatedConsumer()
    {
        open();
        port_->removeArrayConsumer(id_);
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = false;
        cv_.notify_all();
    }
    size_t seen() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    bool waitUntilHolding(double timeout)
    {
        return waitFor(
            [this] {
                std::lock_guard<std::mutex> lock(mutex_);
                return blocked_ > 0;
            },
            timeout);
    }

private:
    asynNDArrayDriver *port_;
    int id_ = -1;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = true;
    size_t seen_ = 0;
    size_t blocked_ = 0;
};

/* The array a consumer receives is the stream buffer's own memory: the frames are taken from
   the queue while the driver's thread still waits for the IOC, looked at, and put back. */
TEST(FrameQueue, ConsumersReceiveTheBufferMemoryItself)
{
    gemloCamera *d = drvtest::createDriver("HOFF");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    ASSERT_EQ(writeInt("HOFF", ADImageModeString, ADImageMultiple), asynSuccess);
    ASSERT_EQ(writeInt("HOFF", ADNumImagesString, GEMLO_NUM_BUFFERS), asynSuccess);
    ASSERT_EQ(writeInt("HOFF", ADAcquireString, 1), asynSuccess);
    ASSERT_TRUE(waitFor([&] { return pending(d) == GEMLO_QUEUE_LENGTH; }, 15.0))
        << "queued: " << pending(d);

    struct Seen {
        ArvBuffer *buffer;
        const NDArray *array;
        const void *data;
    };
    std::vector<Seen> frames;
    const size_t payload = static_cast<size_t>(Access::payload(d));
    for (int i = 0; i < GEMLO_QUEUE_LENGTH; ++i) {
        ArvBuffer *b = nullptr;
        ASSERT_EQ(epicsMessageQueueTryReceive(d->msgQId, &b, sizeof b),
                  static_cast<int>(sizeof b));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(arv_buffer_get_status(b), ARV_BUFFER_STATUS_SUCCESS);
        const NDArray *a = static_cast<const NDArray *>(arv_buffer_get_user_data(b));
        ASSERT_NE(a, nullptr) << "buffer carries no array";
        EXPECT_EQ(a->pNDArrayPool, d->pNDArrayPool);
        size_t size = 0;
        const void *data = arv_buffer_get_data(b, &size);
        EXPECT_EQ(data, a->pData) << "buffer " << i << " is not the array's data block";
        EXPECT_EQ(size, payload);
        frames.push_back({b, a, data});
    }
    for (Seen &f : frames)
        ASSERT_EQ(epicsMessageQueueTrySend(d->msgQId, &f.buffer, sizeof f.buffer), 0);

    ArrayCollector arrays(d);
    drvtest::announceIocRunning();
    ASSERT_TRUE(arrays.waitForCount(GEMLO_QUEUE_LENGTH, 15.0)) << arrays.count();

    std::vector<drvtest::ArraySnapshot> got = arrays.snapshots();
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(got[i].array, frames[i].array) << "frame " << i << " arrived out of order";
        EXPECT_EQ(got[i].pData, frames[i].data) << "frame " << i << " was copied";
    }
}

/* A consumer that holds the driver's thread makes the queue fill; the stream's handler does
   not wait for room but drops and goes on, and the driver catches up afterwards. The drops
   are reported with the bad-frame throttle and counted in "GEMLO_DROPPED": every frame the
   stream completed was either passed on or dropped. The driver gives a start as many buffers
   as the queue holds, so one is always outside it; extra buffers of the driver's pool make
   the queue able to fill. */
TEST(FrameQueue, FullQueueDropsWhileTheDriverGoesOn)
{
    gemloCamera *d = drvtest::createDriver("HOFF");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    drvtest::announceIocRunning();
    setFrameRate(d, 50.0);
    ConsoleCapture console;
    GatedConsumer gate(d);
    drvtest::FakeFrameSource source;

    ASSERT_EQ(writeInt("HOFF", ADImageModeString, ADImageContinuous), asynSuccess);
    ASSERT_EQ(writeInt("HOFF", ADAcquireString, 1), asynSuccess);
    const int extra = 10;
    d->lock();
    for (int i = 0; i < extra; ++i) {
        ArvBuffer *b = source.newBuffer(d, static_cast<size_t>(Access::payload(d)));
        ASSERT_NE(b, nullptr);
        arv_stream_push_buffer(Access::stream(d), b);
    }
    d->unlock();

    ASSERT_TRUE(gate.waitUntilHolding(15.0));
    ASSERT_TRUE(waitFor([&] { return pending(d) == GEMLO_QUEUE_LENGTH; }, 15.0))
        << "queued: " << pending(d);
    /* A run of drops: the stream's thread keeps filling and handing over. Nine lines, then
       one that sums up ten, then silence. */
    ASSERT_TRUE(console.waitFor("Message queue full, dropped buffer, 10 msgs suppressed.\n", 15.0))
        << console.text();
    sleepSeconds(0.3);
    std::vector<std::string> drops;
    for (const std::string &l : console.lines())
        if (l.find("queue full") != std::string::npos)
            drops.push_back(l);
    ASSERT_EQ(drops.size(), 10u) << console.text();
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(drops[i], "Message queue full, dropped buffer") << i;
    /* A dropped buffer goes back to the stream: all but the queued one and the one held. */
    EXPECT_TRUE(waitFor(
        [&] {
            d->lock();
            int n = streamBuffers(d);
            d->unlock();
            return n == GEMLO_NUM_BUFFERS + extra - GEMLO_QUEUE_LENGTH - 1;
        },
        10.0));
    EXPECT_EQ(intOr("HOFF", ADStatusString), ADStatusAcquire);

    gate.open();
    EXPECT_TRUE(waitFor([&] { return gate.seen() >= 3 * GEMLO_QUEUE_LENGTH; }, 30.0))
        << "arrays after the drops: " << gate.seen();
    EXPECT_EQ(intOr("HOFF", ADAcquireString), 1);
    EXPECT_GE(intOr("HOFF", GemloDroppedString, -1), 10);

    /* Stopped with the region enlarged, so that the stream completes no good frame while the
       stop reads its counts: the counts settle. */
    setCameraInteger(d, "Width", 1024);
    setCameraInteger(d, "Height", 1024);
    /* a frame of the old size under way when the stop reads the counts could be missed */
    sleepSeconds(0.2);
    EXPECT_EQ(writeInt("HOFF", ADAcquireString, 0), asynSuccess);
    ASSERT_TRUE(waitFor([&] { return pending(d) == 0; }, 15.0));
    sleepSeconds(0.3);
    const double completed = floatOr("HOFF", GemloCompletedString);
    const int dropped = intOr("HOFF", GemloDroppedString);
    EXPECT_EQ(completed, static_cast<double>(gate.seen() + static_cast<size_t>(dropped)))
        << "passed on " << gate.seen() << ", dropped " << dropped;
}

/* Frames still queued at a stop are processed afterwards, and none gives the new stream a
   buffer in its place: the acquisition is over, and Fake_1 fills whatever buffers its stream
   holds, so a replacement would deliver frames with Acquire at 0, one after another. */
TEST(FrameQueue, FramesQueuedAtAStopArePassedOnAndLeaveTheNewStreamEmpty)
{
    gemloCamera *d = drvtest::createDriver("HOFF");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    drvtest::announceIocRunning();
    GatedConsumer gate(d);

    ASSERT_EQ(writeInt("HOFF", ADImageModeString, ADImageContinuous), asynSuccess);
    ASSERT_EQ(writeInt("HOFF", ADAcquireString, 1), asynSuccess);
    ASSERT_TRUE(gate.waitUntilHolding(15.0));
    /* One frame in the driver's hands, every other buffer filled and queued. */
    const int queued = GEMLO_NUM_BUFFERS - 1;
    ASSERT_TRUE(waitFor([&] { return pending(d) == queued; }, 15.0)) << pending(d);

    ASSERT_EQ(writeInt("HOFF", ADAcquireString, 0), asynSuccess);
    EXPECT_EQ(intOr("HOFF", ADStatusString), ADStatusIdle);
    d->lock();
    EXPECT_EQ(streamBuffers(d), 0) << "the new stream starts without buffers";
    d->unlock();

    gate.open();
    EXPECT_TRUE(waitFor([&] { return gate.seen() == static_cast<size_t>(queued + 1); }, 15.0))
        << gate.seen();
    EXPECT_TRUE(waitFor([&] { return d->pNDArrayPool->getNumInUse() == 0; }, 15.0))
        << d->pNDArrayPool->getNumInUse() << " arrays out of the pool";
    sleepSeconds(0.3);
    EXPECT_EQ(pending(d), 0);
    d->lock();
    EXPECT_EQ(streamBuffers(d), 0) << "the new stream holds none";
    d->unlock();
    EXPECT_EQ(gate.seen(), static_cast<size_t>(queued + 1)) << "nothing followed the stop";
    EXPECT_EQ(intOr("HOFF", ADAcquireString), 0);

    /* The next start gives the stream its buffers. */
    ASSERT_EQ(writeInt("HOFF", ADAcquireString, 1), asynSuccess);
    EXPECT_TRUE(waitFor([&] { return gate.seen() > static_cast<size_t>(queued + 5); }, 15.0))
        << gate.seen();
    ASSERT_EQ(writeInt("HOFF", ADAcquireString, 0), asynSuccess);
}

/* A frame's array goes back to the stream as it is only when nothing holds it: a consumer that
   keeps every other array sees each kept one unchanged (its id and first samples) however many
   frames follow, while the ones it lets go are filled again. */
TEST(FrameQueue, AnArrayAConsumerHoldsIsNeverFilledAgain)
{
    gemloCamera *d = drvtest::createDriver("HOFF");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    drvtest::announceIocRunning();
    struct Kept {
        NDArray *array;
        int uniqueId;
        std::vector<unsigned char> head;
    };
    const size_t wanted = 8;
    std::mutex mutex;
    std::vector<Kept> kept;
    std::vector<const NDArray *> seen;
    const int id = d->addArrayConsumer([&](NDArray *a) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.push_back(a);
        if (seen.size() % 2 == 1 && kept.size() < wanted) {
            a->reserve();
            const unsigned char *p = static_cast<const unsigned char *>(a->pData);
            kept.push_back({a, a->uniqueId, std::vector<unsigned char>(p, p + 256)});
        }
    });
    ASSERT_EQ(writeInt("HOFF", ADImageModeString, ADImageContinuous), asynSuccess);
    ASSERT_EQ(writeInt("HOFF", ADAcquireString, 1), asynSuccess);
    /* Far more frames than the stream has buffers, so that every buffer came back many times. */
    const size_t frames = wanted * 2 + 6 * GEMLO_NUM_BUFFERS;
    EXPECT_TRUE(waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return seen.size() >= frames;
        },
        30.0));
    ASSERT_EQ(writeInt("HOFF", ADAcquireString, 0), asynSuccess);
    d->removeArrayConsumer(id);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(kept.size(), wanted);
    std::vector<int> ids;
    for (const Kept &k : kept) {
        EXPECT_EQ(k.array->uniqueId, k.uniqueId) << "a held array was given a later frame";
        const unsigned char *p = static_cast<const unsigned char *>(k.array->pData);
        EXPECT_TRUE(std::equal(k.head.begin(), k.head.end(), p))
            << "the samples of held frame " << k.uniqueId << " changed";
        ids.push_back(k.uniqueId);
    }
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(std::unique(ids.begin(), ids.end()), ids.end()) << "two held frames share an array";
    /* The arrays let go came round again: the stream kept no more of them than its buffers. */
    std::vector<const NDArray *> distinct(seen.begin(), seen.end());
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_LT(distinct.size(), seen.size());
    for (const Kept &k : kept) k.array->release();
}

/* ---- the poll tick ---- */

const int kGainRegister = ARV_FAKE_CAMERA_REGISTER_GAIN_RAW;

int cameraGain(gemloCamera *d)
{
    guint32 v = 0;
    GError *err = nullptr;
    arv_device_read_register(Access::device(d), kGainRegister, &v, &err);
    g_clear_error(&err);
    return static_cast<int>(v);
}

void setCameraGain(gemloCamera *d, int value)
{
    GError *err = nullptr;
    arv_device_write_register(Access::device(d), kGainRegister, static_cast<guint32>(value), &err);
    g_clear_error(&err);
}

/* True once the driver's thread has taken a step of the polling cycle. */
bool pollingMoved(gemloCamera *d, unsigned int indexBefore)
{
    d->lock();
    bool moved = Access::featureKeys(d) != nullptr || Access::featureIndex(d) != indexBefore;
    d->unlock();
    return moved;
}

enum class Gate { IocNotRunning, NeverWritten, WrittenZero, ControlLost };

struct GateCase {
    const char *name;
    Gate gate;
};

const GateCase gateCases[] = {
    {"IocNotRunning", Gate::IocNotRunning},
    {"GetFeaturesNeverWritten", Gate::NeverWritten},
    {"GetFeaturesZero", Gate::WrittenZero},
    {"ControlLost", Gate::ControlLost},
};

void PrintTo(const GateCase &c, std::ostream *os)
{
    *os << c.name;
}

class PollGate : public ::testing::TestWithParam<GateCase> {};

TEST_P(PollGate, NoFeatureIsReadUntilItOpens)
{
    const GateCase &c = GetParam();
    gemloCamera *d = drvtest::createDriver("POLL");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    ASSERT_NE(Access::boundFeature(d, drvtest::paramIndex(d, ADGainString)), nullptr);

    if (c.gate != Gate::IocNotRunning)
        drvtest::announceIocRunning();
    if (c.gate == Gate::WrittenZero) {
        ASSERT_EQ(writeInt("POLL", GemloGetFeaturesString, 0), asynSuccess);
    }
    if (c.gate == Gate::IocNotRunning || c.gate == Gate::ControlLost) {
        ASSERT_EQ(writeInt("POLL", GemloGetFeaturesString, 1), asynSuccess);
    }
    if (c.gate == Gate::ControlLost)
        controlLostCallback(Access::device(d), d);

    const double gainBefore = floatOr("POLL", ADGainString);
    ASSERT_EQ(gainBefore, static_cast<double>(cameraGain(d)));
    const int newGain = (cameraGain(d) + 3) % 11;
    setCameraGain(d, newGain);

    d->lock();
    const unsigned int indexBefore = Access::featureIndex(d);
    d->unlock();
    /* Polling would take a step every 0.025 s; 0.6 s without one is no polling. */
    EXPECT_FALSE(waitFor([&] { return pollingMoved(d, indexBefore); }, 0.6))
        << "a poll tick ran while it should not";
    EXPECT_EQ(floatOr("POLL", ADGainString), gainBefore);

    switch (c.gate) {
    case Gate::IocNotRunning:
        drvtest::announceIocRunning();
        break;
    case Gate::NeverWritten:
    case Gate::WrittenZero:
        ASSERT_EQ(writeInt("POLL", GemloGetFeaturesString, 1), asynSuccess);
        break;
    case Gate::ControlLost:
        d->connectionValid = 1;
        break;
    }
    EXPECT_TRUE(waitFor([&] { return floatOr("POLL", ADGainString) == newGain; }, 15.0))
        << "the gain did not follow the camera once polling was on";
}

INSTANTIATE_TEST_SUITE_P(Gates, PollGate, ::testing::ValuesIn(gateCases),
                         [](const ::testing::TestParamInfo<GateCase> &i) {
                             return std::string(i.param.name);
                         });

/* Each poll tick reads one feature and ticks are at least 0.025 s apart. The listener runs
   inside the tick (parameter callbacks, under the port lock) and changes every bound feature
   on the camera, so each feature read publishes a change: one update per feature step. */
TEST(PollTick, OneFeaturePerTickAndTicksAtLeastTheSpacingApart)
{
    gemloCamera *d = drvtest::createDriver("POLL");
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    const int gain = drvtest::paramIndex(d, ADGainString);
    const int exposure = drvtest::paramIndex(d, ADAcquireTimeString);
    const int period = drvtest::paramIndex(d, ADAcquirePeriodString);
    for (int idx : {gain, exposure, period})
        ASSERT_NE(Access::boundFeature(d, idx), nullptr) << "parameter " << idx << " unbound";
    ArvDevice *device = Access::device(d);

    struct Update {
        double t;
        int index;
        unsigned int position;
    };
    std::mutex mutex;
    std::vector<Update> updates;
    guint32 bump = 0;
    /* What the connection read has not been published yet; it goes out with the first
       parameter callback, whoever calls it. Out with it now, and count only the driver's
       thread below. */
    d->lock();
    d->callParamCallbacks();
    d->unlock();
    const std::thread::id testThread = std::this_thread::get_id();
    int listener = d->addParamListener([&](const asynParamUpdate &u) {
        if (u.index != gain && u.index != exposure && u.index != period)
            return;
        if (std::this_thread::get_id() == testThread)
            return;
        std::lock_guard<std::mutex> lock(mutex);
        updates.push_back({monotonicSeconds(), u.index, Access::featureIndex(d)});
        ++bump;
        arv_device_write_register(device, ARV_FAKE_CAMERA_REGISTER_GAIN_RAW, bump % 11, nullptr);
        arv_device_write_register(device, ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US,
                                  10000 + bump, nullptr);
        arv_device_write_register(device, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US,
                                  40000 + bump, nullptr);
    });
    /* Start with values unlike those read at connection. */
    arv_device_write_register(device, ARV_FAKE_CAMERA_REGISTER_GAIN_RAW, 7, nullptr);
    arv_device_write_register(device, ARV_FAKE_CAMERA_REGISTER_EXPOSURE_TIME_US, 9000, nullptr);
    arv_device_write_register(device, ARV_FAKE_CAMERA_REGISTER_ACQUISITION_FRAME_PERIOD_US, 39000,
                              nullptr);

    drvtest::announceIocRunning();
    ASSERT_EQ(writeInt("POLL", GemloGetFeaturesString, 1), asynSuccess);
    const size_t wanted = 16;
    bool enough = waitFor(
        [&] {
            std::lock_guard<std::mutex> lock(mutex);
            return updates.size() >= wanted;
        },
        30.0);
    d->removeParamListener(listener);
    std::vector<Update> seen;
    {
        std::lock_guard<std::mutex> lock(mutex);
        seen = updates;
    }
    ASSERT_TRUE(enough) << "feature updates: " << seen.size();

    bool gainSeen = false, exposureSeen = false, periodSeen = false;
    for (size_t i = 0; i < seen.size(); ++i) {
        gainSeen |= seen[i].index == gain;
        exposureSeen |= seen[i].index == exposure;
        periodSeen |= seen[i].index == period;
        if (i == 0)
            continue;
        /* Measured inside the ticks, a little after each tick's own clock reading: 2 ms of
           slack for that, far below what reading without the spacing would give. */
        EXPECT_GE(seen[i].t - seen[i - 1].t, 0.025 - 0.002)
            << "updates " << i - 1 << " and " << i;
        EXPECT_NE(seen[i].position, seen[i - 1].position)
            << "updates " << i - 1 << " and " << i << " came from one step of the cycle";
    }
    EXPECT_TRUE(gainSeen && exposureSeen && periodSeen);
}

}  // namespace
