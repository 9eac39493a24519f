/* What the driver tests share.
 *
 *  - gemloCameraTestAccess: the driver's private operations and members, for tests only.
 *  - ConsoleCapture: everything printed through epicsStdoutPrintf (console and trace lines).
 *  - ArrayCollector: an array consumer on a driver port.
 *  - PublishedParams: what the parameter callbacks publish, as records see it.
 *  - waitFor: a bounded wait for a condition.
 *  - createDriver / findDriver / useFakeGenicam: drivers made through gemloCameraConfig.
 *  - FakeFrameSource: frames from Aravis's simulated camera without a device, written into
 *    arrays of the driver's own pool, for processBuffer.
 *  - readInt / writeInt / readFloat / writeFloat / readString / writeString: parameter access
 *    through the framework's port clients, as records do it.
 *  - DriverLock, camInt / camSetInt / ... : the port lock, and the camera reached behind the
 *    driver's back.
 *  - DerivedGenicam: a fake camera made from a fixture by text edits.
 *  - ReleaseCameraFirst: lets a GigE camera go before its simulator stops.
 *  - GigEDriver: a GigE Vision simulator and a driver port connected to it.
 *
 * Every TEST runs in a process of its own (gtest_discover_tests), so global state (iocRunning,
 * exit handlers, the fake camera's GenICam file, the stdout hook) starts fresh in each.
 */
#ifndef INC_driverTestSupport_H
#define INC_driverTestSupport_H

#include <stddef.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ConsoleCapture.h"
#include "GvCamera.h"
#include "asynPortClient.h"
#include "gemloCamera.h"

/* Private members and operations of gemloCamera. Each forwards to the driver unchanged; the
   caller takes the port lock where the driver's own callers hold it. */
struct gemloCameraTestAccess {
    /* operations */
    static asynStatus connectToCamera(gemloCamera *d) { return d->connectToCamera(); }
    static asynStatus makeCameraObject(gemloCamera *d) { return d->makeCameraObject(); }
    static asynStatus makeStreamObject(gemloCamera *d) { return d->makeStreamObject(); }
    static asynStatus start(gemloCamera *d) { return d->start(); }
    static asynStatus stop(gemloCamera *d) { return d->stop(); }
    static asynStatus allocBuffer(gemloCamera *d) { return d->allocBuffer(); }
    static asynStatus processBuffer(gemloCamera *d, ArvBuffer *b) { return d->processBuffer(b); }
    static asynStatus lookupColorMode(gemloCamera *d, ArvPixelFormat fmt, int *colorMode,
                                      int *dataType, int *bayerFormat)
    {
        return d->lookupColorMode(fmt, colorMode, dataType, bayerFormat);
    }
    static asynStatus lookupPixelFormat(gemloCamera *d, int colorMode, int dataType,
                                        int bayerFormat, ArvPixelFormat *fmt)
    {
        return d->lookupPixelFormat(colorMode, dataType, bayerFormat, fmt);
    }
    static asynStatus getBinning(gemloCamera *d, int *bx, int *by) { return d->getBinning(bx, by); }
    static asynStatus setBinning(gemloCamera *d, int bx, int by) { return d->setBinning(bx, by); }
    static asynStatus getGeometry(gemloCamera *d) { return d->getGeometry(); }
    static asynStatus setGeometry(gemloCamera *d) { return d->setGeometry(); }
    static gboolean hasFeature(gemloCamera *d, const char *f) { return d->hasFeature(f); }
    static asynStatus setIntegerValue(gemloCamera *d, const char *f, epicsInt32 v, epicsInt32 *rbv)
    {
        return d->setIntegerValue(f, v, rbv);
    }
    static asynStatus setFloatValue(gemloCamera *d, const char *f, epicsFloat64 v,
                                    epicsFloat64 *rbv)
    {
        return d->setFloatValue(f, v, rbv);
    }
    /* idx must live as long as the driver (it becomes the map's key). */
    static asynStatus tryAddFeature(gemloCamera *d, int *idx, const char *f)
    {
        return d->tryAddFeature(idx, f);
    }
    static asynStatus getAllFeatures(gemloCamera *d) { return d->getAllFeatures(); }
    static asynStatus getNextFeature(gemloCamera *d) { return d->getNextFeature(); }

    /* members */
    static ArvStream *&stream(gemloCamera *d) { return d->stream; }
    static ArvDevice *&device(gemloCamera *d) { return d->device; }
    static ArvGc *&genicam(gemloCamera *d) { return d->genicam; }
    static const char *cameraName(gemloCamera *d) { return d->cameraName; }
    static GHashTable *featureLookup(gemloCamera *d) { return d->featureLookup; }
    static GList *&featureKeys(gemloCamera *d) { return d->featureKeys; }
    static unsigned int &featureIndex(gemloCamera *d) { return d->featureIndex; }
    static unsigned int &nextFeatureSlot(gemloCamera *d) { return d->nextFeatureSlot; }
    static int *features(gemloCamera *d) { return d->features; }
    static int &payload(gemloCamera *d) { return d->payload; }
    static const epicsThread &pollingLoop(gemloCamera *d) { return d->pollingLoop; }

    /* The feature bound to parameter index (NULL when unbound), and the number of bindings. */
    static const char *boundFeature(gemloCamera *d, int index)
    {
        return static_cast<const char *>(g_hash_table_lookup(d->featureLookup, &index));
    }
    static unsigned int boundCount(gemloCamera *d) { return g_hash_table_size(d->featureLookup); }
};

namespace drvtest {

/* Index of a parameter by its driver-info string (standard or own); -1 when absent. */
int paramIndex(asynPortDriver *port, const char *drvInfo);

/* Console output from every thread while it lives; trace lines carry the trace facility's time
   prefix, so match them with contains(). */
using gemlo_test::ConsoleCapture;

/* What a consumer saw of one array, taken during the callback. */
struct ArraySnapshot {
    NDArray *array = nullptr;  /* valid after the callback only when the collector reserves */
    void *pData = nullptr;
    int ndims = 0;
    NDDimension_t dims[3] = {};
    NDDataType_t dataType = NDInt8;
    size_t dataSize = 0;
    int bitsPerElement = 0;
    int uniqueId = 0;
    double timeStamp = 0.0;
    epicsTimeStamp epicsTS = {0, 0};
    int bayerPattern = -1;  /* "BayerPattern" attribute, -1 when absent */
    int colorMode = -1;     /* "ColorMode" attribute, -1 when absent */
    int attributeCount = 0;
    std::vector<epicsUInt8> head;  /* the first bytes of the data (up to 64) */
};

/* An array consumer on a port. With reserve, each array is reserved in the callback and
   released when the collector goes. Thread-safe. */
class ArrayCollector {
public:
    explicit ArrayCollector(asynNDArrayDriver *port, bool reserve = false);
    ~ArrayCollector();
    ArrayCollector(const ArrayCollector &) = delete;
    ArrayCollector &operator=(const ArrayCollector &) = delete;

    size_t count() const;
    std::vector<ArraySnapshot> snapshots() const;
    ArraySnapshot last() const;
    bool waitForCount(size_t n, double timeoutSeconds) const;

private:
    asynNDArrayDriver *port_;
    int id_;
    bool reserve_;
    mutable std::mutex mutex_;
    std::vector<ArraySnapshot> seen_;
};

/* The values a port publishes through its parameter callbacks (what I/O Intr records show,
   which can differ from the parameter library until the next callback), with the thread that
   published each. Thread-safe. */
class PublishedParams {
public:
    struct Update {
        double dval;      /* the value, an int32 widened */
        std::string thread; /* epicsThreadGetNameSelf() of the publisher */
    };
    explicit PublishedParams(asynPortDriver *port);
    ~PublishedParams();
    PublishedParams(const PublishedParams &) = delete;
    PublishedParams &operator=(const PublishedParams &) = delete;

    /* Every update of the parameter named drvInfo, oldest first. */
    std::vector<Update> updates(const char *drvInfo) const;
    /* The last value published, or fallback when none was. */
    double last(const char *drvInfo, double fallback = -999999.0) const;
    /* Waits until the last value published satisfies pred. */
    bool waitForLast(const char *drvInfo, const std::function<bool(double)> &pred,
                     double timeoutSeconds) const;

private:
    asynPortDriver *port_;
    int id_;
    mutable std::mutex mutex_;
    std::vector<std::pair<int, Update>> seen_;
};

/* Polls pred every millisecond until it holds (true) or timeoutSeconds passed (false). */
bool waitFor(const std::function<bool()> &pred, double timeoutSeconds);
/* Gives the driver's threads time to do what they must not (deliver once more, say) before
   a test checks that they did not. */
void sleepSeconds(double seconds);

/* Path of a fixture file (tests/fixtures). */
std::string fixturePath(const char *name);
/* Makes the in-process fake camera use the fixture's GenICam file; must come before the
   process first opens "Fake_1". name NULL: nothing. */
void useFakeGenicam(const char *fixtureName);

/* gemloCameraConfig(port, camera, ...) after useFakeGenicam(fixture); returns the driver of
   that port, or NULL when none was made. */
gemloCamera *createDriver(const char *port, const char *camera = "Fake_1",
                          const char *fixture = nullptr, int maxBuffers = 0,
                          size_t maxMemory = 0, int priority = 0, int stackSize = 0);
gemloCamera *findDriver(const char *port);

/* Passes the IOC through every initialisation state, as iocInit does (the last one sets
   iocRunning). */
void announceIocRunning();

/* Parameter access through port clients (each connects by drvInfo, so an "ARVx_" name creates
   its dynamic parameter). The status is the client's. */
asynStatus readInt(const char *port, const char *drvInfo, epicsInt32 *value);
asynStatus writeInt(const char *port, const char *drvInfo, epicsInt32 value);
asynStatus readFloat(const char *port, const char *drvInfo, epicsFloat64 *value);
asynStatus writeFloat(const char *port, const char *drvInfo, epicsFloat64 value);
asynStatus readString(const char *port, const char *drvInfo, std::string &value);
asynStatus writeString(const char *port, const char *drvInfo, const std::string &value);
/* Value or the fallback when the read fails (for compact expectations). */
epicsInt32 intOr(const char *port, const char *drvInfo, epicsInt32 fallback = -999999);
epicsFloat64 floatOr(const char *port, const char *drvInfo, epicsFloat64 fallback = -999999.0);

/* Holds the port lock of d while it lives. */
class DriverLock {
public:
    explicit DriverLock(asynPortDriver *d) : d_(d) { d_->lock(); }
    ~DriverLock() { d_->unlock(); }
    DriverLock(const DriverLock &) = delete;
    DriverLock &operator=(const DriverLock &) = delete;

private:
    asynPortDriver *d_;
};

/* Buffers the driver's current stream holds (waiting to be filled + filled, not yet taken),
   or -1 without a stream. Caller holds the port lock, so the stream is not replaced meanwhile. */
int streamBuffers(gemloCamera *d);

/* The camera behind the driver's back: features and registers of d's device, under the port
   lock. An Aravis error is a test failure; a failed read returns what Aravis gave (0, or
   "<null>" for a string). Register writes reach values the features' own bounds refuse. */
gint64 camInt(gemloCamera *d, const char *feature);
double camFloat(gemloCamera *d, const char *feature);
std::string camString(gemloCamera *d, const char *feature);
void camSetInt(gemloCamera *d, const char *feature, gint64 value);
void camSetString(gemloCamera *d, const char *feature, const char *value);
guint32 camReadRegister(gemloCamera *d, guint64 address);
void camWriteRegister(gemloCamera *d, guint64 address, guint32 value);

/* Text replacements: every occurrence of first becomes second. */
typedef std::vector<std::pair<std::string, std::string>> GenicamEdits;
/* The base camera's gain, exposure and frame-rate candidates renamed away. */
extern const GenicamEdits kNoCandidates;

/* A GenICam file made from a fixture by text edits (each must match at least once), for a
   camera that none of the fixtures describes. It becomes the fake camera's file (so it must
   come before the process first opens "Fake_1") and is deleted with the object. */
class DerivedGenicam {
public:
    DerivedGenicam(const char *fixture, const GenicamEdits &edits);
    ~DerivedGenicam();
    DerivedGenicam(const DerivedGenicam &) = delete;
    DerivedGenicam &operator=(const DerivedGenicam &) = delete;
    /* The file, for the GigE Vision simulator to serve (GvCameraOptions::genicamFile). */
    const char *path() const { return path_; }

private:
    char path_[96];
};

/* Lets the driver go of a GigE camera before the simulator is stopped, as the exit handler
   would at the end of the process (which then has nothing left to release). */
struct ReleaseCameraFirst {
    gemloCamera *d;
    ~ReleaseCameraFirst() { gemloShutdown(d); }
};

/* The GigE Vision driver fixture: a simulator made with the options, answering discovery, and
   a driver port connected to it; the driver lets the camera go before the simulator stops.
   Start the test with GEMLO_SKIP_WITHOUT_GV(), then ASSERT_NO_FATAL_FAILURE(gige.open(...)):
   open fails the test when the simulator or the connection does not come (a ConsoleCapture
   made before it sees the connection's lines). Make it on the test's main thread (the simulator dies with the thread that made it). */
class GigEDriver {
public:
    GigEDriver() = default;
    ~GigEDriver();
    GigEDriver(const GigEDriver &) = delete;
    GigEDriver &operator=(const GigEDriver &) = delete;

    void open(const char *port, const gemlo_test::GvCameraOptions &options = {});
    gemloCamera *driver() const { return d_; }
    gemlo_test::GvCamera &camera() { return *camera_; }
    std::string name() const { return camera_ ? camera_->name() : std::string(); }

private:
    std::unique_ptr<gemlo_test::GvCamera> camera_;
    gemloCamera *d_ = nullptr;
};

/* Frames from Aravis's simulated camera without a device (arv_fake_camera_new_full), written
   into arrays of a driver's pool exactly as the driver's own stream buffers are (the array is
   the buffer's user data, destroyBuffer its destroy notification). */
class FakeFrameSource {
public:
    /* Writes the samples of one frame of width x height into the buffer's data; an empty pattern
       keeps Aravis's own. */
    typedef std::function<void(ArvBuffer *buffer, int width, int height)> Pattern;

    FakeFrameSource();
    ~FakeFrameSource();
    FakeFrameSource(const FakeFrameSource &) = delete;
    FakeFrameSource &operator=(const FakeFrameSource &) = delete;

    ArvFakeCamera *camera() const { return camera_; }
    void setRegion(int x, int y, int width, int height);
    void setPixelFormat(ArvPixelFormat fmt);
    void setPattern(Pattern pattern);
    /* Bytes of one frame at the current region and format. */
    size_t payload() const;
    /* A buffer of size bytes (0: payload()) over a new array of d's pool; NULL when the pool
       refuses. The caller drops it with g_object_unref, which releases the array. */
    ArvBuffer *newBuffer(gemloCamera *d, size_t size = 0);
    /* Fills buffer with one frame: pixel format, region, time stamp and status from the
       simulator, samples from the pattern (zeros without one). The frame's data size is
       receivedSize bytes (0: payload()), so a test can deliver a short frame.
       Aravis's simulator sets the data size only from its own ramp, and only for a few
       formats, so each fill first primes the buffer with a Mono8 ramp of that many bytes. */
    void fill(ArvBuffer *buffer, size_t receivedSize = 0);

private:
    static void patternTrampoline(ArvBuffer *buffer, void *data, guint32 exposureTimeUs,
                                  guint32 gain, ArvPixelFormat format);
    ArvFakeCamera *camera_;
    Pattern pattern_;
};

}  // namespace drvtest

#endif
