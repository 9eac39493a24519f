/* The driver on a GigE Vision camera (the network simulator in a namespace of its own) that
 * loses stream packets: failed frames are reported as missing packets without flooding the
 * console, good frames still arrive at a low loss, and the stream statistics move.
 */
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "GvCamera.h"
#include "driverTestSupport.h"

using drvtest::ArrayCollector;
using drvtest::ConsoleCapture;
using drvtest::PublishedParams;
using drvtest::floatOr;
using drvtest::intOr;
using drvtest::waitFor;
using drvtest::writeInt;
using Access = gemloCameraTestAccess;

namespace {

struct LossCase {
    const char *name;
    int dropPerMille;
    /* "GEMLO_PKT_RESEND": with resend on, a frame that misses packets waits for them and
       mostly ends as a timeout; with it off, it mostly ends as soon as a newer frame comes,
       missing packets. Which status Aravis gives also depends on timing: on a busy machine
       whole runs of either come back "Buffer Cleared". (That the setting reaches the stream is
       checked on the stream itself, in test_connection.) */
    int packetResend;
    /* Bad frames to see before the console is judged. */
    double failuresWanted;
    /* Good frames to see (0: none are expected, at this loss a frame of 175 packets never
       comes through whole). */
    size_t goodWanted;
};

const LossCase lossCases[] = {
    {"Low", 20, 0, 30, 3},
    {"High", 500, 0, 1030, 0},
    {"HighWithResend", 500, 1, 30, 0},
};

/* A status Aravis gives a frame lost to missing packets, as the handler names it. */
bool isLossStatus(const std::string &s)
{
    return s == "Timeout" || s == "Missing Pkts" || s == "Wrong Pkt ID" || s == "Buffer Cleared";
}

struct ReportLine {
    std::string status;
    int suppressed; /* 0: a plain line */
};

std::vector<ReportLine> reportLines(const ConsoleCapture &console, std::vector<std::string> *odd)
{
    static const std::string head = "Bad frame status: ";
    static const std::string tail = " msgs suppressed.";
    std::vector<ReportLine> out;
    for (const std::string &l : console.lines()) {
        if (l.find("Bad frame status") == std::string::npos)
            continue;
        if (l.rfind(head, 0) != 0 || l.size() == head.size()) {
            odd->push_back(l);
            continue;
        }
        std::string rest = l.substr(head.size());
        size_t comma = rest.rfind(", ");
        bool isSummary = rest.size() > tail.size() &&
                         rest.compare(rest.size() - tail.size(), tail.size(), tail) == 0 &&
                         comma != std::string::npos;
        if (isSummary) {
            std::string count = rest.substr(comma + 2, rest.size() - tail.size() - comma - 2);
            if (count.empty() || count.find_first_not_of("0123456789") != std::string::npos) {
                odd->push_back(l);
                continue;
            }
            out.push_back({rest.substr(0, comma), std::stoi(count)});
        } else {
            out.push_back({rest, 0});
        }
    }
    return out;
}

void PrintTo(const LossCase &c, std::ostream *os)
{
    *os << c.name;
}

class LossyStream : public ::testing::TestWithParam<LossCase> {};

TEST_P(LossyStream, BadFramesAreReportedWithoutFlooding)
{
    GEMLO_SKIP_WITHOUT_GV();
    const LossCase &c = GetParam();
    gemlo_test::GvCameraOptions options;
    options.dropPerMille = c.dropPerMille;
    drvtest::GigEDriver gige;
    ASSERT_NO_FATAL_FAILURE(gige.open("GV", options));
    gemloCamera *d = gige.driver();
    drvtest::announceIocRunning();
    /* The statistics are refreshed by polling too, since failed frames never reach the
       driver's thread. */
    ASSERT_EQ(writeInt("GV", GemloGetFeaturesString, 1), asynSuccess);
    {
        GError *err = nullptr;
        d->lock();
        arv_device_set_float_feature_value(Access::device(d), "AcquisitionFrameRate", 100.0,
                                           &err);
        d->unlock();
        ASSERT_EQ(err, nullptr) << err->message;
    }

    /* The stream settings take effect when a stream is made, as a stop does. */
    ASSERT_EQ(writeInt("GV", GemloPktResendString, c.packetResend), asynSuccess);
    ASSERT_EQ(writeInt("GV", ADAcquireString, 0), asynSuccess);

    ConsoleCapture console;
    ArrayCollector arrays(d);
    ASSERT_EQ(writeInt("GV", ADImageModeString, ADImageContinuous), asynSuccess);
    ASSERT_EQ(writeInt("GV", ADAcquireString, 1), asynSuccess);

    EXPECT_TRUE(waitFor([&] { return floatOr("GV", GemloFailuresString, 0) >= c.failuresWanted; },
                        90.0))
        << "failures: " << floatOr("GV", GemloFailuresString);
    EXPECT_TRUE(waitFor([&] { return intOr("GV", GemloMissingPktsString, 0) > 0; }, 30.0))
        << "missing packets never moved";
    if (c.goodWanted > 0) {
        EXPECT_TRUE(arrays.waitForCount(c.goodWanted, 90.0)) << "good frames: " << arrays.count();
    }
    if (c.failuresWanted >= 1010) {
        EXPECT_TRUE(console.waitFor(", 1000 msgs suppressed.\n", 20.0)) << console.text();
    }
    /* Read before the stop; the stop keeps the totals (TotalsSinceTheConnection). */
    const double failures = floatOr("GV", GemloFailuresString, 0);
    ASSERT_EQ(writeInt("GV", ADAcquireString, 0), asynSuccess);
    EXPECT_GE(floatOr("GV", GemloFailuresString, 0), failures);

    std::vector<std::string> odd;
    std::vector<ReportLine> lines = reportLines(console, &odd);
    EXPECT_TRUE(odd.empty()) << "unexpected report line: " << odd.front();
    size_t plainLines = 0, lossStatus = 0;
    bool firstSummaryOfRun = true;
    for (const ReportLine &l : lines) {
        if (isLossStatus(l.status))
            ++lossStatus;
        if (l.suppressed == 0) {
            ++plainLines;
            firstSummaryOfRun = true;
            continue;
        }
        /* A run's first summary counts 10, every later one 1000. */
        EXPECT_EQ(l.suppressed, firstSummaryOfRun ? 10 : 1000);
        firstSummaryOfRun = false;
    }
    EXPECT_FALSE(lines.empty()) << console.text();
    EXPECT_EQ(lossStatus, lines.size()) << "frames failed otherwise than by loss:\n"
                                        << console.text();

    /* Runs of bad frames are separated by good frames, each delivered or dropped at a full
       queue. */
    const size_t good =
        arrays.count() + static_cast<size_t>(intOr("GV", GemloDroppedString, 0));
    const size_t runs = good + 1;
    EXPECT_LE(plainLines, 9 * runs) << "good frames: " << good;
    if (c.goodWanted == 0) {
        EXPECT_EQ(good, 0u);
        EXPECT_EQ(plainLines, 9u);
        /* One run, long enough for its tenth buffer and, past 1010, for its 1010th. */
        EXPECT_GE(lines.size() - plainLines, c.failuresWanted >= 1010 ? 2u : 1u);
        /* One more for the frames that failed between the read of the count and the stop. */
        EXPECT_LE(lines.size() - plainLines, 1 + static_cast<size_t>(failures / 1000) + 1)
            << "more summaries than one per thousand bad frames (failures " << failures << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Loss, LossyStream, ::testing::ValuesIn(lossCases),
                         [](const ::testing::TestParamInfo<LossCase> &i) {
                             return std::string(i.param.name);
                         });

/* Every frame fails (-r 500) and feature reading is off: the statistics still move while
   acquiring, as published (what the records show), and they are totals since the connection:
   a stop, a region change (which stops and starts) and a new start keep them; a reset, a new
   connection, starts them at 0. */
TEST(StreamStatistics, TotalsSinceTheConnectionMoveWithoutPolling)
{
    GEMLO_SKIP_WITHOUT_GV();
    gemlo_test::GvCameraOptions options;
    options.dropPerMille = 500;
    drvtest::GigEDriver gige;
    ASSERT_NO_FATAL_FAILURE(gige.open("GV", options));
    gemloCamera *d = gige.driver();
    drvtest::announceIocRunning();
    PublishedParams published(d);
    ASSERT_EQ(writeInt("GV", ADImageModeString, ADImageContinuous), asynSuccess);

    double failures = 0, missing = 0;
    /* Each step must keep what the one before reached and add to it. */
    auto expectGrowth = [&](const char *step) {
        SCOPED_TRACE(step);
        const double f0 = failures, m0 = missing;
        EXPECT_TRUE(published.waitForLast(GemloFailuresString,
                                          [&](double v) { return v >= f0 + 10; }, 60.0))
            << "published failures " << published.last(GemloFailuresString) << ", before " << f0;
        EXPECT_TRUE(published.waitForLast(GemloMissingPktsString,
                                          [&](double v) { return v > m0; }, 30.0))
            << "published missing packets " << published.last(GemloMissingPktsString);
        failures = published.last(GemloFailuresString);
        missing = published.last(GemloMissingPktsString);
    };
    auto expectKept = [&](const char *step) {
        SCOPED_TRACE(step);
        EXPECT_GE(published.last(GemloFailuresString), failures);
        EXPECT_GE(floatOr("GV", GemloFailuresString), failures);
        EXPECT_GE(published.last(GemloMissingPktsString), missing);
        EXPECT_GE(intOr("GV", GemloMissingPktsString), missing);
    };

    ASSERT_EQ(writeInt("GV", ADAcquireString, 1), asynSuccess);
    expectGrowth("first acquisition");
    ASSERT_EQ(writeInt("GV", ADAcquireString, 0), asynSuccess);
    expectKept("after the stop");

    ASSERT_EQ(writeInt("GV", ADAcquireString, 1), asynSuccess);
    expectGrowth("second acquisition");
    ASSERT_EQ(writeInt("GV", ADSizeXString, 256), asynSuccess);
    expectKept("after the region change");
    expectGrowth("after the region change");
    ASSERT_EQ(writeInt("GV", ADAcquireString, 0), asynSuccess);
    expectKept("after the second stop");
    EXPECT_EQ(published.last(GemloCompletedString, 0), 0.0) << "no frame can come through whole";

    ASSERT_EQ(writeInt("GV", GemloResetString, 1), asynSuccess);
    EXPECT_EQ(published.last(GemloFailuresString), 0.0);
    EXPECT_EQ(published.last(GemloMissingPktsString), 0.0);
}

}  // namespace

namespace {

/* A number from a file of /proc/sys. */
long long sysctlValue(const char *path)
{
    FILE *f = fopen(path, "r");
    long long v = -1;
    if (f != nullptr) {
        if (fscanf(f, "%lld", &v) != 1)
            v = -1;
        fclose(f);
    }
    return v;
}

struct BufferCase {
    const char *name;
    int packetSocket, socketBuffer, socketBufferSize;
    bool mono16Full;      /* the whole sensor in Mono16, else 512 x 512 Mono8 */
    const char *expected; /* in the line at start; NULL: no line */
};

}  // namespace

/* At each start on the plain socket, a receive buffer smaller than one frame is said once,
   with the figure and the setting that mends it; the packet socket needs none. */
TEST(ReceiveBuffer, ShortBufferIsSaidOnceAtStart)
{
    GEMLO_SKIP_WITHOUT_GV();
    const long long rmemMax = sysctlValue("/proc/sys/net/core/rmem_max");
    const long long rmemDefault = sysctlValue("/proc/sys/net/core/rmem_default");
    ASSERT_GT(rmemMax, 0);
    ASSERT_GT(rmemDefault, 0);
    drvtest::GigEDriver gige;
    ASSERT_NO_FATAL_FAILURE(gige.open("GV"));
    drvtest::announceIocRunning();
    ASSERT_EQ(writeInt("GV", ADImageModeString, ADImageContinuous), asynSuccess);
    const int sensorX = intOr("GV", ADMaxSizeXString), sensorY = intOr("GV", ADMaxSizeYString);
    const long long fullMono16 = 2LL * sensorX * sensorY;

    const BufferCase cases[] = {
        {"packet socket", 1, 0, 0, false, nullptr},
        {"fixed default", 0, 0, 0, false,
         rmemDefault < 512 * 512 ? "(the system's default, fixed), less than one frame of "
                                   "262144 bytes: frames will lose packets at high rates; set "
                                   "GEMLO_SOCKET_BUFFER to 1 (automatic)"
                                 : nullptr},
        {"automatic", 0, 1, 0, false, nullptr},
        {"automatic, at most 100000", 0, 1, 100000, false,
         "holds 100000 bytes (GEMLO_SOCKET_BUFFER_SIZE), less than one frame of 262144 bytes: "
         "frames will lose packets at high rates; raise GEMLO_SOCKET_BUFFER_SIZE to 262144 or "
         "more, or 0"},
        {"automatic, whole sensor Mono16", 0, 1, 0, true,
         rmemMax < fullMono16 ? "(capped by net.core.rmem_max), less than one frame" : nullptr},
    };
    for (const BufferCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(writeInt("GV", NDDataTypeString, c.mono16Full ? NDUInt16 : NDUInt8),
                  asynSuccess);
        ASSERT_EQ(writeInt("GV", ADSizeXString, c.mono16Full ? sensorX : 512), asynSuccess);
        ASSERT_EQ(writeInt("GV", ADSizeYString, c.mono16Full ? sensorY : 512), asynSuccess);
        ASSERT_EQ(writeInt("GV", GemloPacketSocketString, c.packetSocket), asynSuccess);
        ASSERT_EQ(writeInt("GV", GemloSocketBufferString, c.socketBuffer), asynSuccess);
        ASSERT_EQ(writeInt("GV", GemloSocketBufferSizeString, c.socketBufferSize), asynSuccess);
        /* the settings reach the stream a stop makes */
        ASSERT_EQ(writeInt("GV", ADAcquireString, 0), asynSuccess);
        ConsoleCapture console;
        for (int start = 0; start < 2; ++start) {
            ASSERT_EQ(writeInt("GV", ADAcquireString, 1), asynSuccess);
            ASSERT_EQ(writeInt("GV", ADAcquireString, 0), asynSuccess);
        }
        const std::string prefix = "gemloCamera: GV: the plain socket's receive buffer ";
        if (c.expected == nullptr) {
            EXPECT_EQ(console.count(prefix), 0u) << console.text();
        } else {
            EXPECT_EQ(console.count(prefix), 1u) << console.text();
            EXPECT_TRUE(console.contains(c.expected)) << console.text();
        }
    }
}
