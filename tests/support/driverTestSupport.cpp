/*
 * Lets driver tests create a camera driver, use its parameters as an outside client, reach its
 * device directly, record what it delivers and feed it synthetic frames. The two recorders
 * register callbacks on a port and append to a list under their own mutex; test threads copy that
 * list out under the same mutex or poll it through waitFor. The fake camera's GenICam file name is
 * process-wide state, so a fixture is chosen before the driver is created. Device access takes the
 * port lock through DriverLock, except in streamBuffers, which leaves locking to its caller.
 */
#include "driverTestSupport.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "epicsStdio.h"
#include "initHooks.h"

#ifdef GEMLO_TEST_FIXTURES
// A build that defines GEMLO_TEST_FIXTURES overrides the other macro. The value needs no trailing
// slash, because fixturePath adds one.
#define DRV_FIXTURE_DIR GEMLO_TEST_FIXTURES
#else
#define DRV_FIXTURE_DIR GEMLO_DRV_FIXTURE_DIR
#endif

namespace drvtest {

int paramIndex(asynPortDriver *port, const char *drvInfo)
{
    int index = -1;
    // The null test comes first and short-circuits, so a failed driver lookup can be passed
    // straight in and gives -1 like an unknown name.
    if (port == nullptr || port->findParam(drvInfo, &index) != asynSuccess)
        return -1;
    return index;
}

/* ---- ArrayCollector ---- */

static int int32Attribute(NDArray *pArray, const char *name)
{
    if (pArray->pAttributeList == nullptr)
        return -1;
    NDAttribute *attr = pArray->pAttributeList->find(name);
    epicsInt32 value = -1;
    // A missing list, a missing attribute and a value that cannot be read as an Int32 all end as
    // -1, so a stored -1 cannot be told apart from them.
    if (attr == nullptr || attr->getValue(NDAttrInt32, &value) != 0)
        return -1;
    return value;
}

ArrayCollector::ArrayCollector(asynNDArrayDriver *port, bool reserve)
    : port_(port), id_(-1), reserve_(reserve)
{
    // The lambda captures this, so the id is kept for the destructor to unregister it. Fields are
    // copied during the callback because an array that is not reserved may be reused by the pool
    // afterwards.
    id_ = port_->addArrayConsumer([this](NDArray *pArray) {
        ArraySnapshot s;
        s.array = pArray;
        s.pData = pArray->pData;
        s.ndims = pArray->ndims;
        // Three entries are copied whatever ndims says, so a reader should use ndims to tell which
        // of them count.
        for (int i = 0; i < 3; ++i)
            s.dims[i] = pArray->dims[i];
        s.dataType = pArray->dataType;
        s.dataSize = pArray->dataSize;
        s.bitsPerElement = pArray->bitsPerElement;
        s.uniqueId = pArray->uniqueId;
        s.timeStamp = pArray->timeStamp;
        s.epicsTS = pArray->epicsTS;
        s.bayerPattern = int32Attribute(pArray, "BayerPattern");
        s.colorMode = int32Attribute(pArray, "ColorMode");
        s.attributeCount = pArray->pAttributeList ? pArray->pAttributeList->count() : 0;
        if (pArray->pData != nullptr) {
            // Caps the copy at 64 bytes: an array of 10 bytes gives a head of 10, one of 4096
            // gives 64. Null data leaves head empty.
            size_t n = pArray->dataSize < 64 ? pArray->dataSize : 64;
            const epicsUInt8 *p = static_cast<const epicsUInt8 *>(pArray->pData);
            s.head.assign(p, p + n);
        }
        // Reserved before the snapshot is stored, so an entry in seen_ already has the reference
        // that the destructor gives back.
        if (reserve_)
            pArray->reserve();
        // Only the append needs the mutex; the snapshot is a local until here, so readers are not
        // held up while it is built.
        std::lock_guard<std::mutex> guard(mutex_);
        seen_.push_back(s);
    });
}

ArrayCollector::~ArrayCollector()
{
    // Unregister first: the callback uses mutex_ and seen_, which are destroyed after this body.
    // Removing it after the release loop could let in a late array whose reservation is never
    // given back.
    port_->removeArrayConsumer(id_);
    std::lock_guard<std::mutex> guard(mutex_);
    if (reserve_) {
        // One release per entry balances the one reserve made in the callback; an array delivered
        // twice has two entries and is released twice.
        for (ArraySnapshot &s : seen_)
            s.array->release();
    }
    seen_.clear();
}

size_t ArrayCollector::count() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_.size();
}

std::vector<ArraySnapshot> ArrayCollector::snapshots() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    return seen_;
}

ArraySnapshot ArrayCollector::last() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    // With nothing seen yet this is a default snapshot, recognisable by its null array pointer.
    return seen_.empty() ? ArraySnapshot() : seen_.back();
}

bool ArrayCollector::waitForCount(size_t n, double timeoutSeconds) const
{
    // count() takes and drops the mutex on each poll, so the callback can append between polls.
    // Holding the mutex across the wait would block the very arrays being waited for.
    return waitFor([&] { return count() >= n; }, timeoutSeconds);
}

/* ---- PublishedParams ---- */

PublishedParams::PublishedParams(asynPortDriver *port) : port_(port), id_(-1)
{
    id_ = port_->addParamListener([this](const asynParamUpdate &u) {
        // Updates of other types, such as strings, are dropped here, so waiting for one through
        // this class runs into the timeout.
        if (u.type != asynParamInt32 && u.type != asynParamFloat64)
            return;
        // Asked inside the callback, so it names the thread that runs the callbacks and not the
        // test thread that reads the list later.
        const char *name = epicsThreadGetNameSelf();
        Update up{u.type == asynParamInt32 ? static_cast<double>(u.ival) : u.dval,
                  name ? name : ""};
        std::lock_guard<std::mutex> guard(mutex_);
        seen_.push_back({u.index, up});
    });
}

PublishedParams::~PublishedParams()
{
    port_->removeParamListener(id_);
}

std::vector<PublishedParams::Update> PublishedParams::updates(const char *drvInfo) const
{
    // The name is resolved before the mutex is taken, so no call into the port is made while
    // holding a lock that the listener also needs.
    const int index = paramIndex(port_, drvInfo);
    std::vector<Update> out;
    std::lock_guard<std::mutex> guard(mutex_);
    for (const auto &s : seen_)
        if (s.first == index)
            out.push_back(s.second);
    return out;
}

double PublishedParams::last(const char *drvInfo, double fallback) const
{
    std::vector<Update> u = updates(drvInfo);
    // A published value equal to fallback looks the same as no update at all; use updates() where
    // that matters.
    return u.empty() ? fallback : u.back().dval;
}

bool PublishedParams::waitForLast(const char *drvInfo, const std::function<bool(double)> &pred,
                                  double timeoutSeconds) const
{
    // Only the newest value is tested at each poll, so one that is overwritten within the same
    // millisecond can be missed. Updates made before the call count too, and with none recorded
    // pred is not called.
    return waitFor(
        [&] {
            std::vector<Update> u = updates(drvInfo);
            return !u.empty() && pred(u.back().dval);
        },
        timeoutSeconds);
}

/* ---- waiting, fixtures, drivers ---- */

bool waitFor(const std::function<bool()> &pred, double timeoutSeconds)
{
    // The steady clock keeps the limit right when the system time is changed. The double is
    // converted to clock ticks, so fractions such as 0.5 s work.
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                        std::chrono::duration<double>(timeoutSeconds));
    for (;;) {
        if (pred())
            return true;
        // One last check after the deadline catches a condition that came true since the test
        // above, for example when the thread was descheduled. A timeout of 0 therefore still runs
        // pred once or twice, so pred must bear repeated calls.
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void sleepSeconds(double seconds)
{
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

std::string fixturePath(const char *name)
{
    return std::string(DRV_FIXTURE_DIR) + "/" + name;
}

void useFakeGenicam(const char *fixtureName)
{
    // Null leaves the current file name alone, so a file set earlier, by DerivedGenicam for
    // instance, stays in force when createDriver is called without a fixture.
    if (fixtureName == nullptr)
        return;
    std::string path = fixturePath(fixtureName);
    arv_set_fake_camera_genicam_filename(path.c_str());
}

gemloCamera *findDriver(const char *port)
{
    // The cast gives null both for an unknown port and for a port of another driver class.
    return dynamic_cast<gemloCamera *>(findAsynPortDriver(port));
}

gemloCamera *createDriver(const char *port, const char *camera, const char *fixture,
                          int maxBuffers, size_t maxMemory, int priority, int stackSize)
{
    // The fixture is set first because the configuration call below may already open the fake
    // camera, after which a new file name would come too late.
    useFakeGenicam(fixture);
    if (gemloCameraConfig(port, camera, maxBuffers, maxMemory, priority, stackSize) != 0)
        return nullptr;
    return findDriver(port);
}

void announceIocRunning()
{
    // Steps through the enum by integer value with both ends included, so hooks see the states in
    // ascending order.
    for (int s = initHookAtIocBuild; s <= initHookAfterIocRunning; ++s)
        initHookAnnounce(static_cast<initHookState>(s));
}

/* ---- parameter access ---- */

asynStatus readInt(const char *port, const char *drvInfo, epicsInt32 *value)
{
    // The client lives only for this call and uses address 0. When it cannot connect, its status
    // is returned and value is left untouched; the other access functions follow the same pattern.
    asynInt32Client c(port, 0, drvInfo);
    if (c.connectStatus() != asynSuccess)
        return c.connectStatus();
    return c.read(value);
}

asynStatus writeInt(const char *port, const char *drvInfo, epicsInt32 value)
{
    asynInt32Client c(port, 0, drvInfo);
    if (c.connectStatus() != asynSuccess)
        return c.connectStatus();
    return c.write(value);
}

asynStatus readFloat(const char *port, const char *drvInfo, epicsFloat64 *value)
{
    asynFloat64Client c(port, 0, drvInfo);
    if (c.connectStatus() != asynSuccess)
        return c.connectStatus();
    return c.read(value);
}

asynStatus writeFloat(const char *port, const char *drvInfo, epicsFloat64 value)
{
    asynFloat64Client c(port, 0, drvInfo);
    if (c.connectStatus() != asynSuccess)
        return c.connectStatus();
    return c.write(value);
}

asynStatus readString(const char *port, const char *drvInfo, std::string &value)
{
    asynOctetClient c(port, 0, drvInfo);
    if (c.connectStatus() != asynSuccess)
        return c.connectStatus();
    return c.read(value);
}

asynStatus writeString(const char *port, const char *drvInfo, const std::string &value)
{
    asynOctetClient c(port, 0, drvInfo);
    if (c.connectStatus() != asynSuccess)
        return c.connectStatus();
    return c.write(value);
}

epicsInt32 intOr(const char *port, const char *drvInfo, epicsInt32 fallback)
{
    epicsInt32 v = fallback;
    // The status decides, not v: whatever a failed read may have left in v is discarded.
    if (readInt(port, drvInfo, &v) != asynSuccess)
        return fallback;
    return v;
}

epicsFloat64 floatOr(const char *port, const char *drvInfo, epicsFloat64 fallback)
{
    epicsFloat64 v = fallback;
    if (readFloat(port, drvInfo, &v) != asynSuccess)
        return fallback;
    return v;
}

/* ---- the camera behind the driver's back ---- */

using TA = gemloCameraTestAccess;

/* Reports err as a test failure and clears it. */
static void failOn(GError *&err, const char *action, const std::string &what)
{
    // err is a reference to the caller's pointer, so g_clear_error also resets that to null.
    // ADD_FAILURE does not end the test, so the calling function carries on and returns its value.
    if (err != nullptr) {
        ADD_FAILURE() << action << " " << what << ": " << err->message;
        g_clear_error(&err);
    }
}

gint64 camInt(gemloCamera *d, const char *feature)
{
    // Declared first and so destroyed last: the port lock covers both the Aravis call and the
    // error report.
    DriverLock lock(d);
    GError *err = nullptr;
    gint64 v = arv_device_get_integer_feature_value(TA::device(d), feature, &err);
    failOn(err, "reading", feature);
    return v;
}

double camFloat(gemloCamera *d, const char *feature)
{
    DriverLock lock(d);
    GError *err = nullptr;
    double v = arv_device_get_float_feature_value(TA::device(d), feature, &err);
    failOn(err, "reading", feature);
    return v;
}

std::string camString(gemloCamera *d, const char *feature)
{
    DriverLock lock(d);
    GError *err = nullptr;
    const char *v = arv_device_get_string_feature_value(TA::device(d), feature, &err);
    failOn(err, "reading", feature);
    // The returned std::string is built before lock is destroyed, so the characters are copied
    // while the driver still cannot touch the device.
    return v ? v : "<null>";
}

void camSetInt(gemloCamera *d, const char *feature, gint64 value)
{
    DriverLock lock(d);
    GError *err = nullptr;
    arv_device_set_integer_feature_value(TA::device(d), feature, value, &err);
    failOn(err, "writing", feature);
}

void camSetString(gemloCamera *d, const char *feature, const char *value)
{
    DriverLock lock(d);
    GError *err = nullptr;
    arv_device_set_string_feature_value(TA::device(d), feature, value, &err);
    failOn(err, "writing", feature);
}

guint32 camReadRegister(gemloCamera *d, guint64 address)
{
    DriverLock lock(d);
    GError *err = nullptr;
    guint32 v = 0;
    arv_device_read_register(TA::device(d), address, &v, &err);
    failOn(err, "reading register", std::to_string(address));
    return v;
}

int streamBuffers(gemloCamera *d)
{
    ArvStream *s = gemloCameraTestAccess::stream(d);
    // Keeps "no stream" (-1) apart from a stream without buffers (0). With 3 buffers waiting and 2
    // filled the result is 5.
    if (s == nullptr)
        return -1;
    gint in = 0, out = 0;
    arv_stream_get_n_buffers(s, &in, &out);
    return in + out;
}

void camWriteRegister(gemloCamera *d, guint64 address, guint32 value)
{
    DriverLock lock(d);
    GError *err = nullptr;
    arv_device_write_register(TA::device(d), address, value, &err);
    failOn(err, "writing register", std::to_string(address));
}

/* ---- DerivedGenicam ---- */

const GenicamEdits kNoCandidates = {
    {"GainRaw", "GnRaw"}, {"ExposureTime", "ExpoTm"}, {"AcquisitionFrameRate", "AcqFrmRt"}};

DerivedGenicam::DerivedGenicam(const char *fixture, const GenicamEdits &edits)
{
    std::ifstream in(fixturePath(fixture));
    std::stringstream ss;
    ss << in.rdbuf();
    std::string xml = ss.str();
    // gtest's ASSERT macros cannot be used in a constructor, so a failure is recorded here and
    // construction goes on.
    EXPECT_FALSE(xml.empty()) << "cannot read fixture " << fixture;
    // Edits run in list order on the same text, so a later edit also sees what earlier ones
    // inserted.
    for (const auto &e : edits) {
        size_t n = 0;
        // The search resumes behind the inserted text, so a replacement that contains its own
        // search text cannot loop for ever. With GainRaw found at 100 and replaced by the 5
        // letters of GnRaw, the next search starts at 105.
        for (size_t pos = xml.find(e.first); pos != std::string::npos;
             pos = xml.find(e.first, pos + e.second.size())) {
            xml.replace(pos, e.first.size(), e.second);
            ++n;
        }
        EXPECT_GT(n, 0u) << "'" << e.first << "' is not in " << fixture;
    }
    snprintf(path_, sizeof path_, "/tmp/gemlo-genicam-%d-XXXXXX.xml", static_cast<int>(getpid()));
    // The 4 is the length of ".xml", which mkstemps must skip to find the six X's. It writes the
    // chosen name back into path_, which is why the later uses see the real file.
    int fd = mkstemps(path_, 4);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        EXPECT_EQ(write(fd, xml.data(), xml.size()), static_cast<ssize_t>(xml.size()));
        close(fd);
    }
    arv_set_fake_camera_genicam_filename(path_);
}

DerivedGenicam::~DerivedGenicam()
{
    // Only the file goes; the process-wide name still points to it. Keep the object alive until
    // the camera has been opened.
    unlink(path_);
}

/* ---- FakeFrameSource ---- */

FakeFrameSource::FakeFrameSource()
    : camera_(arv_fake_camera_new_full("GEMLOTEST", nullptr))
{
}

FakeFrameSource::~FakeFrameSource()
{
    if (camera_ != nullptr)
        g_object_unref(camera_);
}

void FakeFrameSource::setRegion(int x, int y, int width, int height)
{
    // Written straight to the simulator's registers, with no range check here; a negative argument
    // would arrive as a large unsigned number.
    arv_fake_camera_write_register(camera_, ARV_FAKE_CAMERA_REGISTER_X_OFFSET, x);
    arv_fake_camera_write_register(camera_, ARV_FAKE_CAMERA_REGISTER_Y_OFFSET, y);
    arv_fake_camera_write_register(camera_, ARV_FAKE_CAMERA_REGISTER_WIDTH, width);
    arv_fake_camera_write_register(camera_, ARV_FAKE_CAMERA_REGISTER_HEIGHT, height);
}

void FakeFrameSource::setPixelFormat(ArvPixelFormat fmt)
{
    arv_fake_camera_write_register(camera_, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT, fmt);
}

void FakeFrameSource::setPattern(Pattern pattern)
{
    // Takes effect at the next fill(), because the trampoline looks at pattern_ when it is called.
    pattern_ = std::move(pattern);
}

void FakeFrameSource::patternTrampoline(ArvBuffer *buffer, void *data, guint32, guint32,
                                        ArvPixelFormat)
{
    // data is the this pointer that fill() registered. The callback gets no frame size, so it is
    // read back from the registers, which fill() has restored by then.
    FakeFrameSource *self = static_cast<FakeFrameSource *>(data);
    guint32 width = 0, height = 0;
    arv_fake_camera_read_register(self->camera_, ARV_FAKE_CAMERA_REGISTER_WIDTH, &width);
    arv_fake_camera_read_register(self->camera_, ARV_FAKE_CAMERA_REGISTER_HEIGHT, &height);
    if (self->pattern_) {
        self->pattern_(buffer, static_cast<int>(width), static_cast<int>(height));
    } else {
        size_t size = 0;
        // Aravis returns a const pointer, and the cast makes the samples writable. The size is the
        // one set by the priming pass, so a short frame is zeroed only over its received bytes.
        void *p = const_cast<void *>(arv_buffer_get_data(buffer, &size));
        if (p != nullptr)
            memset(p, 0, size);
    }
}

size_t FakeFrameSource::payload() const
{
    return arv_fake_camera_get_payload(camera_);
}

ArvBuffer *FakeFrameSource::newBuffer(gemloCamera *d, size_t size)
{
    if (size == 0)
        size = payload();
    // Placeholder dimensions: 1 x 1 of NDInt8 would need a single byte, and the explicit size
    // argument is what sets the allocation.
    size_t dims[2] = {1, 1};
    NDArray *pArray = d->pNDArrayPool->alloc(2, dims, NDInt8, size, nullptr);
    if (pArray == nullptr)
        return nullptr;
    return arv_buffer_new_full(size, pArray->pData, pArray, destroyBuffer);
}

void FakeFrameSource::fill(ArvBuffer *buffer, size_t receivedSize)
{
    // Resolved before the registers change below, since payload() is computed from the region and
    // format they hold.
    if (receivedSize == 0)
        receivedSize = payload();
    guint32 regs[3] = {0, 0, 0};
    const guint32 addr[3] = {ARV_FAKE_CAMERA_REGISTER_WIDTH, ARV_FAKE_CAMERA_REGISTER_HEIGHT,
                             ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT};
    // Saves the caller's region and format, which the priming pass overwrites. regs and addr share
    // their index, so the restoring loop puts each value back where it came from.
    for (int i = 0; i < 3; ++i)
        arv_fake_camera_read_register(camera_, addr[i], &regs[i]);

    /* Prime: a Mono8 ramp of receivedSize x 1 sets the buffer's data size. */
    arv_fake_camera_write_register(camera_, ARV_FAKE_CAMERA_REGISTER_WIDTH,
                                   static_cast<guint32>(receivedSize));
    // Height 1 at one byte per pixel makes the data size equal the width: receivedSize 1000 gives
    // a 1000 x 1 frame of 1000 bytes, whatever the real region is.
    arv_fake_camera_write_register(camera_, ARV_FAKE_CAMERA_REGISTER_HEIGHT, 1);
    arv_fake_camera_write_register(camera_, ARV_FAKE_CAMERA_REGISTER_PIXEL_FORMAT,
                                   ARV_PIXEL_FORMAT_MONO_8);
    // A null pattern selects Aravis's own ramp. It has to be set on each fill, because the
    // previous one left the trampoline installed.
    arv_fake_camera_set_fill_pattern(camera_, nullptr, nullptr);
    arv_fake_camera_fill_buffer(camera_, buffer, nullptr);

    /* The frame itself, through our pattern (which leaves the data size alone). */
    for (int i = 0; i < 3; ++i)
        arv_fake_camera_write_register(camera_, addr[i], regs[i]);
    // Installed only after the registers are restored, so that the second pass stamps the real
    // region and format on the buffer and the trampoline reads the real width and height.
    arv_fake_camera_set_fill_pattern(camera_, &FakeFrameSource::patternTrampoline, this);
    arv_fake_camera_fill_buffer(camera_, buffer, nullptr);
}

void GigEDriver::open(const char *port, const gemlo_test::GvCameraOptions &options)
{
    // A second open would replace the simulator while the first driver is still connected to it.
    ASSERT_EQ(camera_, nullptr) << "one camera per fixture";
    camera_.reset(new gemlo_test::GvCamera(options));
    // The simulator has to answer before the driver is created, because the connection is checked
    // right after creation, without a wait.
    ASSERT_TRUE(camera_->waitUntilVisible(30.0)) << camera_->name() << " never answered";
    d_ = createDriver(port, camera_->name().c_str());
    ASSERT_NE(d_, nullptr);
    // d_ is already set at this point, so a failure here still has the destructor shut the driver
    // down.
    ASSERT_EQ(d_->connectionValid.load(), 1) << "no connection to " << camera_->name();
}

GigEDriver::~GigEDriver()
{
    // Runs before the members are destroyed, so camera_ is still serving while the driver lets go.
    // If open() stopped before a driver existed, d_ is null and nothing is shut down.
    if (d_ != nullptr && camera_ != nullptr)
        gemloShutdown(d_);
}

}  // namespace drvtest
