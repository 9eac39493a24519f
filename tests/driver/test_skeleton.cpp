/* The driver object: its parameters and defaults, the configuration command, the thread's
 * start, the report and the exit handler. */
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <ostream>
#include <string>

#include "driverTestSupport.h"
#include "epicsExit.h"
#include "epicsMessageQueue.h"
#include "iocsh.h"

using namespace drvtest;
using TA = gemloCameraTestAccess;

namespace {

const char *PORT = "CAM1";

using PortLock = DriverLock;

/* What report(fp, details) writes. */
std::string reportText(gemloCamera *d, int details)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *fp = open_memstream(&buf, &len);
    if (fp == nullptr)
        return std::string();
    d->report(fp, details);
    fclose(fp);
    std::string out(buf, len);
    free(buf);
    return out;
}

/* Sets the simulated camera's raw gain behind the driver's back. */
void setCameraGain(gemloCamera *d, gint64 value)
{
    PortLock lock(d);
    GError *error = nullptr;
    arv_device_set_integer_feature_value(TA::device(d), "GainRaw", value, &error);
    EXPECT_EQ(error, nullptr);
    g_clear_error(&error);
}

}  // namespace

/* Right after construction, with or without a camera, the parameters hold the defaults. */
class Defaults : public ::testing::TestWithParam<const char *> {};

TEST_P(Defaults, AfterConstruction)
{
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, GetParam());
    ASSERT_NE(d, nullptr);
    const bool withCamera = std::string(GetParam()) == "Fake_1";
    EXPECT_TRUE(cap.contains(std::string("gemloCamera: Looking for camera '") + GetParam() +
                             "'... \n"));
    EXPECT_EQ(d->connectionValid.load(), withCamera ? 1 : 0);
    EXPECT_EQ(d->camera != nullptr, withCamera);

    struct {
        const char *param;
        epicsInt32 value;
    } ints[] = {
        {GemloFrameRetentionString, 100000}, {GemloMissingPktsString, 0},
        {GemloResentPktsString, 0},          {GemloPktResendString, 1},
        {GemloPktTimeoutString, 20000},      {GemloLeftShiftString, 1},
        {GemloResetString, 0},               {ADReverseXString, 0},
        {ADReverseYString, 0},               {ADImageModeString, ADImageContinuous},
        {ADNumImagesString, 100},            {ADAcquireString, 0},
        /* GigE Vision tuning: the camera's and the library's own settings but the packet size */
        {GemloPktSizeString, 1500},          {GemloPktDelayString, -1},
        {GemloSocketBufferString, 0},        {GemloSocketBufferSizeString, 0},
        {GemloPacketSocketString, 1},
        /* defined from the start, so that their records show no UDF before a write */
        {GemloConnectionString, 0},          {GemloGetFeaturesString, 0},
    };
    for (const auto &c : ints) {
        epicsInt32 v = -1;
        EXPECT_EQ(readInt(PORT, c.param, &v), asynSuccess) << c.param;
        EXPECT_EQ(v, c.value) << c.param;
    }
    for (const char *p : {GemloCompletedString, GemloFailuresString}) {
        epicsFloat64 v = -1.0;
        EXPECT_EQ(readFloat(PORT, p, &v), asynSuccess) << p;
        EXPECT_EQ(v, 0.0) << p;
    }
    /* The connection publishes the stream's own count, and the in-process camera counts an
       underrun for every frame period its stream has no buffer: at most what it has counted by
       now, 0 without a camera. */
    epicsFloat64 underruns = -1.0;
    EXPECT_EQ(readFloat(PORT, GemloUnderrunsString, &underruns), asynSuccess);
    guint64 completed = 0, failures = 0, counted = 0;
    if (withCamera) {
        PortLock lock(d);
        ASSERT_NE(TA::stream(d), nullptr);
        arv_stream_get_statistics(TA::stream(d), &completed, &failures, &counted);
    }
    EXPECT_GE(underruns, 0.0);
    EXPECT_LE(underruns, static_cast<double>(counted));
    EXPECT_TRUE(TA::pollingLoop(d).isStarted());
    EXPECT_STREQ(TA::pollingLoop(d).getName(), "gemloPoll");
    EXPECT_EQ(TA::pollingLoop(d).getPriority(), static_cast<unsigned>(epicsThreadPriorityHigh));
    EXPECT_STREQ(TA::cameraName(d), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Skeleton, Defaults, ::testing::Values("NoSuchCamera", "Fake_1"));

/* Standard parameters first, then the own ones in creation order, then dynamic ones. */
TEST(Skeleton, IndexOrder)
{
    gemloCamera *d = createDriver(PORT);
    ASSERT_NE(d, nullptr);
    const int completed = paramIndex(d, GemloCompletedString);
    const int reset = paramIndex(d, GemloResetString);
    ASSERT_GE(completed, 0);

    /* every parameter the bases made comes before the driver's own */
    const char *standard[] = {ADManufacturerString, ADAcquireString,      ADStatusString,
                              NDArraySizeXString,   NDBitsPerElementString, NDArrayDataString,
                              NDArrayCallbacksString, ADTimeRemainingString};
    for (const char *s : standard) {
        int i = paramIndex(d, s);
        ASSERT_GE(i, 0) << s;
        EXPECT_LT(i, completed) << s;
    }
    const char *own[] = {GemloCompletedString,    GemloFailuresString,   GemloUnderrunsString,
                         GemloFrameRetentionString, GemloMissingPktsString, GemloResentPktsString,
                         GemloDroppedString,      GemloPktResendString,  GemloPktTimeoutString,
                         GemloLeftShiftString,    GemloConnectionString, GemloGetFeaturesString,
                         GemloPktSizeString,      GemloPktDelayString,   GemloSocketBufferString,
                         GemloSocketBufferSizeString, GemloPacketSocketString, GemloResetString};
    const int nOwn = static_cast<int>(sizeof own / sizeof own[0]);
    EXPECT_EQ(completed, d->getNumParams() - nOwn);
    EXPECT_EQ(d->getNumDriverParams(), nOwn + NFEATURES);
    for (int k = 0; k < nOwn; ++k)
        EXPECT_EQ(paramIndex(d, own[k]), completed + k) << own[k];
    EXPECT_LT(paramIndex(d, GemloResentPktsString), paramIndex(d, GemloPktResendString));
    EXPECT_EQ(reset, completed + nOwn - 1);

    epicsInt32 width = 0;
    ASSERT_EQ(readInt(PORT, "ARVI_Width", &width), asynSuccess);
    EXPECT_EQ(width, 512);
    EXPECT_EQ(paramIndex(d, "ARVI_Width"), reset + 1);
}

/* Two ports: parameters, queues, threads and feature maps of their own; one IOC-running flag. */
TEST(Skeleton, TwoDriversIndependentSharingIocRunning)
{
    gemloCamera *a = createDriver("CAM1");
    gemloCamera *b = createDriver("CAM2");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b);
    ASSERT_EQ(a->connectionValid.load(), 1);
    ASSERT_EQ(b->connectionValid.load(), 1);

    EXPECT_NE(a->msgQId, b->msgQId);
    EXPECT_NE(TA::featureLookup(a), TA::featureLookup(b));
    EXPECT_NE(&TA::pollingLoop(a), &TA::pollingLoop(b));
    EXPECT_NE(a->camera, b->camera);

    ASSERT_EQ(writeInt("CAM1", GemloLeftShiftString, 0), asynSuccess);
    EXPECT_EQ(intOr("CAM1", GemloLeftShiftString), 0);
    EXPECT_EQ(intOr("CAM2", GemloLeftShiftString), 1);
    epicsInt32 height = 0;
    ASSERT_EQ(readInt("CAM1", "ARVI_Height", &height), asynSuccess);
    EXPECT_EQ(TA::boundCount(a), TA::boundCount(b) + 1);

    /* both threads wait for the same flag, and both begin once the IOC runs */
    ASSERT_EQ(writeInt("CAM1", GemloGetFeaturesString, 1), asynSuccess);
    ASSERT_EQ(writeInt("CAM2", GemloGetFeaturesString, 1), asynSuccess);
    setCameraGain(a, 7);
    setCameraGain(b, 9);
    EXPECT_EQ(iocRunning.load(), 0);
    announceIocRunning();
    EXPECT_EQ(iocRunning.load(), 1);
    EXPECT_TRUE(waitFor([] { return floatOr("CAM1", ADGainString) == 7.0; }, 10.0));
    EXPECT_TRUE(waitFor([] { return floatOr("CAM2", ADGainString) == 9.0; }, 10.0));
}

/* "stackSize" 0 or less selects the medium stack for the base and the thread alike. */
class StackSize : public ::testing::TestWithParam<int> {};

TEST_P(StackSize, BaseAndThread)
{
    gemloCamera *d = createDriver(PORT, "NoSuchCamera", nullptr, 0, 0, 0, GetParam());
    ASSERT_NE(d, nullptr);
    const unsigned expected = GetParam() > 0
                                  ? static_cast<unsigned>(GetParam())
                                  : epicsThreadGetStackSize(epicsThreadStackMedium);
    EXPECT_EQ(static_cast<unsigned>(d->getStackSize()), expected);
    EXPECT_EQ(TA::pollingLoop(d).getStackSize(), expected);
}

INSTANTIATE_TEST_SUITE_P(Skeleton, StackSize, ::testing::Values(0, -1, 1 << 20));

/* The header always; the region size and data type only with details. */
TEST(Skeleton, Report)
{
    gemloCamera *d = createDriver(PORT);
    ASSERT_NE(d, nullptr);
    {
        PortLock lock(d);
        /* the region, not the sensor size */
        d->setIntegerParam(paramIndex(d, ADSizeXString), 640);
        d->setIntegerParam(paramIndex(d, ADSizeYString), 480);
        d->setIntegerParam(paramIndex(d, NDDataTypeString), NDUInt16);
    }
    const std::string brief = reportText(d, 0);
    EXPECT_EQ(brief.rfind("Gemlo detector CAM1\n", 0), 0u) << brief;
    EXPECT_EQ(brief.find("NX, NY"), std::string::npos) << brief;
    EXPECT_EQ(brief.find("Data type"), std::string::npos) << brief;
    EXPECT_GT(brief.size(), strlen("Gemlo detector CAM1\n")) << "the base report follows";

    const std::string full = reportText(d, 1);
    EXPECT_EQ(full.rfind("Gemlo detector CAM1\n"
                         "  NX, NY:            640  480\n"
                         "  Data type:         3\n",
                         0),
              0u)
        << full;
}

/* At exit: both messages; the camera stopped and released when there is one. */
class ExitHandler : public ::testing::TestWithParam<const char *> {};

TEST_P(ExitHandler, StopsAndReleases)
{
    gemloCamera *d = createDriver(PORT, GetParam());
    ASSERT_NE(d, nullptr);
    const bool withCamera = std::string(GetParam()) == "Fake_1";
    ASSERT_EQ(d->camera != nullptr, withCamera);
    ArvCamera *cam = d->camera;
    if (cam != nullptr)
        g_object_ref(cam); /* to see the driver's reference go */

    ConsoleCapture cap;
    epicsExitCallAtExits();
    EXPECT_EQ(cap.text(), "gemloCamera: Stopping CAM1... gemloCamera: OK\n");
    EXPECT_EQ(d->camera, nullptr);
    EXPECT_EQ(TA::stream(d), nullptr) << "the stream, holding the device, stayed";
    EXPECT_EQ(d->connectionValid.load(), 0);
    EXPECT_EQ(TA::device(d), nullptr);
    EXPECT_EQ(TA::genicam(d), nullptr);
    if (cam != nullptr) {
        EXPECT_EQ(G_OBJECT(cam)->ref_count, 1u);
        g_object_unref(cam);
    }
    /* the port stays usable: writes now find no connection */
    EXPECT_EQ(writeInt(PORT, GemloConnectionString, 1), asynError);
    EXPECT_EQ(intOr(PORT, ADStatusString), ADStatusDisconnected);
}

INSTANTIATE_TEST_SUITE_P(Skeleton, ExitHandler, ::testing::Values("NoSuchCamera", "Fake_1"));

/* Until initHookAfterIocRunning the thread takes no frame and reads no feature. */
TEST(Skeleton, ThreadIdleUntilIocRuns)
{
    gemloCamera *d = createDriver(PORT);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->connectionValid.load(), 1);
    ASSERT_EQ(writeInt(PORT, GemloGetFeaturesString, 1), asynSuccess);
    setCameraGain(d, 5);
    const int counter = intOr(PORT, NDArrayCounterString);

    /* a finished frame waiting in the queue, as the stream's handler leaves it */
    FakeFrameSource src;
    src.setRegion(0, 0, 16, 8);
    ArvBuffer *buffer = src.newBuffer(d);
    ASSERT_NE(buffer, nullptr);
    src.fill(buffer);
    ASSERT_EQ(epicsMessageQueueTrySend(d->msgQId, &buffer, sizeof(buffer)), 0);

    /* every state before the last one */
    for (int s = initHookAtIocBuild; s < initHookAfterIocRunning; ++s)
        initHookAnnounce(static_cast<initHookState>(s));
    EXPECT_EQ(iocRunning.load(), 0);
    /* a bounded look: the thread sleeps in 0.1 s steps, so a few of them pass here */
    waitFor([&] { return epicsMessageQueuePending(d->msgQId) == 0; }, 0.5);
    EXPECT_EQ(epicsMessageQueuePending(d->msgQId), 1);
    EXPECT_EQ(intOr(PORT, NDArrayCounterString), counter);
    EXPECT_EQ(TA::featureKeys(d), nullptr) << "no poll step before the IOC runs";
    EXPECT_NE(floatOr(PORT, ADGainString), 5.0);

    initHookAnnounce(initHookAfterIocRunning);
    EXPECT_EQ(iocRunning.load(), 1);
    EXPECT_TRUE(waitFor([&] { return intOr(PORT, NDArrayCounterString) == counter + 1; }, 10.0));
    EXPECT_EQ(epicsMessageQueuePending(d->msgQId), 0);
    EXPECT_TRUE(waitFor([] { return floatOr(PORT, ADGainString) == 5.0; }, 10.0));
}

/* Other states leave the flag alone. */
TEST(Skeleton, IocRunningFlagOnlyAtTheLastState)
{
    for (int s = initHookAtIocBuild; s < initHookAfterIocRunning; ++s) {
        setIocRunningFlag(static_cast<initHookState>(s));
        EXPECT_EQ(iocRunning.load(), 0) << initHookName(s);
    }
    setIocRunningFlag(initHookAfterIocRunning);
    EXPECT_EQ(iocRunning.load(), 1);
}

/* Names the command refuses: one line, nothing made. */
struct RefusedCase {
    const char *name;
    const char *port;
    const char *camera;
    const char *message;
};

void PrintTo(const RefusedCase &c, std::ostream *os)
{
    *os << c.name;
}

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, NothingCreated)
{
    const RefusedCase &c = GetParam();
    gemloCamera *first = nullptr;
    if (std::string(c.name) == "PortInUse") {
        first = createDriver("CAM1", "NoSuchCamera");
        ASSERT_NE(first, nullptr);
    }
    ConsoleCapture cap;
    EXPECT_EQ(gemloCameraConfig(c.port, c.camera, 0, 0, 0, 0), asynError);
    EXPECT_EQ(cap.text(), std::string(c.message));
    if (first != nullptr) {
        EXPECT_EQ(findAsynPortDriver("CAM1"), first);
        EXPECT_STREQ(TA::cameraName(first), "NoSuchCamera");
    } else if (c.port != nullptr && c.port[0] != '\0') {
        EXPECT_EQ(findAsynPortDriver(c.port), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Skeleton, Refused,
    ::testing::Values(
        RefusedCase{"NullPort", nullptr, "Fake_1",
                    "gemloCameraConfig: a port name and a camera name are required\n"},
        RefusedCase{"EmptyPort", "", "Fake_1",
                    "gemloCameraConfig: a port name and a camera name are required\n"},
        RefusedCase{"NullCamera", "CAM9", nullptr,
                    "gemloCameraConfig: a port name and a camera name are required\n"},
        RefusedCase{"EmptyCamera", "CAM9", "",
                    "gemloCameraConfig: a port name and a camera name are required\n"},
        RefusedCase{"PortInUse", "CAM1", "Fake_1", "gemloCameraConfig: port CAM1 already exists\n"}),
    [](const ::testing::TestParamInfo<RefusedCase> &info) { return info.param.name; });

/* A pool too small for the stream's buffers is said at configuration, in one line; one that
   holds them says nothing. Negative maxBuffers means no limit, and says so. */
struct PoolCase {
    const char *name;
    const char *camera;
    int maxBuffers;
    size_t maxMemory;
    const char *message; /* "": nothing printed about the pool */
    int poolMaxBuffers;
};

void PrintTo(const PoolCase &c, std::ostream *os)
{
    *os << c.name;
}

class PoolRoom : public ::testing::TestWithParam<PoolCase> {};

TEST_P(PoolRoom, SaidAtConfiguration)
{
    const PoolCase &c = GetParam();
    ConsoleCapture cap;
    gemloCamera *d = createDriver(PORT, c.camera, nullptr, c.maxBuffers, c.maxMemory);
    ASSERT_NE(d, nullptr);
    const std::string text = cap.text();
    size_t about = 0;
    for (const std::string &l : cap.lines())
        if (l.find("maxBuffers") != std::string::npos || l.find("maxMemory") != std::string::npos)
            ++about;
    if (c.message[0] == '\0') {
        EXPECT_EQ(about, 0u) << text;
    } else {
        EXPECT_EQ(about, 1u) << text;
        EXPECT_EQ(cap.count(c.message), 1u) << text;
    }
    EXPECT_EQ(d->pNDArrayPool->getMaxBuffers(), c.poolMaxBuffers);
    EXPECT_EQ(d->pNDArrayPool->getMaxMemory(), c.maxMemory);
}

/* The simulated camera's payload: 512 x 512 Mono8, 262144 bytes; 20 buffers take 5242880. */
INSTANTIATE_TEST_SUITE_P(
    Skeleton, PoolRoom,
    ::testing::Values(
        PoolCase{"NoLimits", "Fake_1", 0, 0, "", 0},
        PoolCase{"RoomForTheBuffers", "Fake_1", 20, 5242880, "", 20},
        PoolCase{"FiveBuffers", "Fake_1", 5, 0,
                 "gemloCamera: CAM1: maxBuffers 5 is less than the 20 stream buffers; every "
                 "Acquire will fail\n",
                 5},
        PoolCase{"FiveBuffersWithoutCamera", "NoSuchCamera", 5, 1000,
                 "gemloCamera: CAM1: maxBuffers 5 is less than the 20 stream buffers; every "
                 "Acquire will fail\n",
                 5},
        PoolCase{"OneMegabyte", "Fake_1", 0, 1000000,
                 "gemloCamera: CAM1: maxMemory 1000000 bytes is less than the 20 stream buffers "
                 "of 262144 bytes (5242880); every Acquire will fail\n",
                 0},
        PoolCase{"OneByteShort", "Fake_1", 0, 5242879,
                 "gemloCamera: CAM1: maxMemory 5242879 bytes is less than the 20 stream buffers "
                 "of 262144 bytes (5242880); every Acquire will fail\n",
                 0},
        /* without a camera the payload is unknown */
        PoolCase{"SmallMemoryWithoutCamera", "NoSuchCamera", 0, 1000, "", 0},
        PoolCase{"NegativeBuffers", "Fake_1", -3, 0,
                 "gemloCameraConfig: maxBuffers -3 is negative: taken as 0, no limit on the "
                 "number of arrays\n",
                 0}),
    [](const ::testing::TestParamInfo<PoolCase> &info) { return info.param.name; });

/* maxMemory through the shell: a double, so sizes beyond 2 GiB arrive whole (no wrap to "no
   limit"); what no size_t holds, or no whole number of bytes, is refused in one line with no
   port made; a negative value is no limit and says so. */
struct ShellMemoryCase {
    const char *name;
    const char *argument;
    bool made;
    size_t maxMemory;
    const char *message; /* "": nothing printed about maxMemory */
};

void PrintTo(const ShellMemoryCase &c, std::ostream *os)
{
    *os << c.name;
}

class ShellMaxMemory : public ::testing::TestWithParam<ShellMemoryCase> {};

TEST_P(ShellMaxMemory, TakenAsTheSizeItDenotes)
{
    const ShellMemoryCase &c = GetParam();
    gemloCameraRegister();
    useFakeGenicam(nullptr);
    ConsoleCapture cap;
    const std::string line =
        std::string("gemloCameraConfig(\"CAM1\", \"NoSuchCamera\", 0, ") + c.argument + ", 0, 0)";
    iocshCmd(line.c_str());
    gemloCamera *d = findDriver("CAM1");
    ASSERT_EQ(d != nullptr, c.made) << cap.text();
    if (d != nullptr) {
        EXPECT_EQ(d->pNDArrayPool->getMaxMemory(), c.maxMemory);
    }
    size_t about = 0;
    for (const std::string &l : cap.lines())
        if (l.find("maxMemory") != std::string::npos)
            ++about;
    if (c.message[0] == '\0') {
        EXPECT_EQ(about, 0u) << cap.text();
    } else {
        EXPECT_EQ(about, 1u) << cap.text();
        EXPECT_EQ(cap.count(c.message), 1u) << cap.text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Skeleton, ShellMaxMemory,
    ::testing::Values(
        ShellMemoryCase{"Zero", "0", true, 0, ""},
        ShellMemoryCase{"TwoGiB", "2147483647", true, 2147483647u, ""},
        ShellMemoryCase{"ThreeGigabytes", "3000000000", true, 3000000000u, ""},
        ShellMemoryCase{"FourGiB", "4294967296", true, 4294967296u, ""},
        ShellMemoryCase{"Exponent", "8e9", true, 8000000000u, ""},
        ShellMemoryCase{"Hexadecimal", "0x100000000", true, 4294967296u, ""},
        ShellMemoryCase{"MinusOne", "-1", true, 0,
                        "gemloCameraConfig: maxMemory -1 is negative: taken as 0, no limit on "
                        "the arrays' memory\n"},
        ShellMemoryCase{"Fraction", "1.5", false, 0,
                        "gemloCameraConfig: maxMemory 1.5 is not a whole number of bytes\n"},
        ShellMemoryCase{"BeyondTheAddressSpace", "1e30", false, 0,
                        "gemloCameraConfig: maxMemory 1e+30 is more than "
                        "this platform can address (18446744073709551615 bytes)\n"},
        ShellMemoryCase{"NotANumber", "nan", false, 0,
                        "gemloCameraConfig: maxMemory nan is not a whole number of bytes\n"}),
    [](const ::testing::TestParamInfo<ShellMemoryCase> &info) { return info.param.name; });
