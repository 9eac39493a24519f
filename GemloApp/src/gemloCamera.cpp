/* gemloCamera: one GigE Vision camera as an areaDetector port, through Aravis 0.8.
 *
 * Every good frame lands in the data block of an NDArray from the port's pool (the array is the
 * stream buffer's memory), travels from the stream's thread to the driver's thread through a
 * lock-free message queue and goes to the array callbacks without a pixel copy.
 */
#include "gemloCamera.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "epicsExit.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "epicsString.h"
#include "epicsTime.h"
#include "iocsh.h"

static const char *driverName = "gemloCamera";

std::atomic<int> iocRunning{0};

static_assert(sizeof(ArvBuffer *) <= GEMLO_QUEUE_MSG_SIZE, "a frame message holds one pointer");

/* ---- constant tables ---- */

/* Pixel formats the driver supports. Order matters: lookupPixelFormat takes the first row that
   the camera offers, so Mono16 wins over Mono12 over Mono10. depth: significant bits of a
   sample, which 16-bit data holds in its low bits. */
struct pix_lookup_t {
    ArvPixelFormat fmt;
    int colorMode, dataType, bayerFormat;
    int depth;
};

static const pix_lookup_t pix_lookup[] = {
    {ARV_PIXEL_FORMAT_MONO_8, NDColorModeMono, NDUInt8, 0, 8},
    {ARV_PIXEL_FORMAT_RGB_8_PACKED, NDColorModeRGB1, NDUInt8, 0, 8},
    {ARV_PIXEL_FORMAT_BAYER_GR_8, NDColorModeBayer, NDUInt8, NDBayerGRBG, 8},
    {ARV_PIXEL_FORMAT_BAYER_RG_8, NDColorModeBayer, NDUInt8, NDBayerRGGB, 8},
    {ARV_PIXEL_FORMAT_BAYER_GB_8, NDColorModeBayer, NDUInt8, NDBayerGBRG, 8},
    {ARV_PIXEL_FORMAT_BAYER_BG_8, NDColorModeBayer, NDUInt8, NDBayerBGGR, 8},
    {ARV_PIXEL_FORMAT_MONO_16, NDColorModeMono, NDUInt16, 0, 16},
    {ARV_PIXEL_FORMAT_MONO_12, NDColorModeMono, NDUInt16, 0, 12},
    {ARV_PIXEL_FORMAT_MONO_10, NDColorModeMono, NDUInt16, 0, 10},
    {ARV_PIXEL_FORMAT_RGB_12_PACKED, NDColorModeRGB1, NDUInt16, 0, 12},
    {ARV_PIXEL_FORMAT_RGB_10_PACKED, NDColorModeRGB1, NDUInt16, 0, 10},
    {ARV_PIXEL_FORMAT_BAYER_GR_12, NDColorModeBayer, NDUInt16, NDBayerGRBG, 12},
    {ARV_PIXEL_FORMAT_BAYER_RG_12, NDColorModeBayer, NDUInt16, NDBayerRGGB, 12},
    {ARV_PIXEL_FORMAT_BAYER_GB_12, NDColorModeBayer, NDUInt16, NDBayerGBRG, 12},
    {ARV_PIXEL_FORMAT_BAYER_BG_12, NDColorModeBayer, NDUInt16, NDBayerBGGR, 12},
};

static const size_t N_PIX = sizeof(pix_lookup) / sizeof(pix_lookup[0]);

/* Values of a "BinningMode" feature; the first number is horizontal. */
struct bin_lookup_t {
    const char *mode;
    int binx, biny;
};

static const bin_lookup_t bin_lookup[] = {
    {"Binning1x1", 1, 1},
    {"Binning1x2", 1, 2},
    {"Binning1x4", 1, 4},
    {"Binning2x1", 2, 1},
    {"Binning2x2", 2, 2},
    {"Binning2x4", 2, 4},
    {"Binning4x1", 4, 1},
    {"Binning4x2", 4, 2},
    {"Binning4x4", 4, 4},
};

static const size_t N_BIN = sizeof(bin_lookup) / sizeof(bin_lookup[0]);

/* Texts of ArvBufferStatus, indexed by status from ARV_BUFFER_STATUS_SUCCESS. */
static const char *const buffer_status_text[] = {
    "Success",       /* ARV_BUFFER_STATUS_SUCCESS */
    "Buffer Cleared", /* ARV_BUFFER_STATUS_CLEARED */
    "Timeout",       /* ARV_BUFFER_STATUS_TIMEOUT */
    "Missing Pkts",  /* ARV_BUFFER_STATUS_MISSING_PACKETS */
    "Wrong Pkt ID",  /* ARV_BUFFER_STATUS_WRONG_PACKET_ID */
    "Image>bufSize", /* ARV_BUFFER_STATUS_SIZE_MISMATCH */
    "Filling",       /* ARV_BUFFER_STATUS_FILLING */
    "Aborted",       /* ARV_BUFFER_STATUS_ABORTED */
};

static const int N_STATUS = sizeof(buffer_status_text) / sizeof(buffer_status_text[0]);

const char *ArvBufferStatusToString(ArvBufferStatus buffer_status)
{
    int s = static_cast<int>(buffer_status);
    if (s < 0 || s >= N_STATUS)
        return "Unknown";
    return buffer_status_text[s];
}

/* ---- small helpers ---- */

/* Feature values are 64-bit on the camera and 32-bit in parameters: keep the low 32 bits. */
static inline epicsInt32 low32(gint64 v)
{
    return static_cast<epicsInt32>(static_cast<epicsUInt32>(static_cast<guint64>(v)));
}

static inline epicsInt32 low32u(guint64 v)
{
    return static_cast<epicsInt32>(static_cast<epicsUInt32>(v));
}

/* Truncation toward zero into int32, clamped at the ends (NaN is refused by the callers). */
static epicsInt32 toInt32(double v)
{
    if (isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<epicsInt32>(v);
}

/* True when a camera call reported an error. Aravis's reason goes to the trace, on a line of
   its own, and is kept for the client of the write under way; the error is freed. */
bool gemloCamera::cameraFailed(const char *functionName, GError **error)
{
    if (*error == NULL)
        return false;
    const char *reason = (*error)->message != NULL ? (*error)->message : "unknown error";
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: %s\n", driverName, functionName, reason);
    snprintf(cameraReason, sizeof cameraReason, "%s", reason);
    g_clear_error(error);
    return true;
}

/* Gives the client of a failed write the camera's reason, if a camera call gave one. */
void gemloCamera::passCameraReason(asynUser *pasynUser, asynStatus status)
{
    if (status != asynSuccess && cameraReason[0] != '\0' && pasynUser->errorMessage != NULL &&
        pasynUser->errorMessageSize > 0)
        snprintf(pasynUser->errorMessage, static_cast<size_t>(pasynUser->errorMessageSize), "%s",
                 cameraReason);
}

/* Integer access that also serves boolean features, which 0.8 keeps apart from integers. */
static gint64 readIntegerFeature(ArvDevice *device, const char *feature, GError **error)
{
    ArvGcNode *node = arv_device_get_feature(device, feature);
    if (node != NULL && ARV_IS_GC_BOOLEAN(node))
        return arv_device_get_boolean_feature_value(device, feature, error) ? 1 : 0;
    return arv_device_get_integer_feature_value(device, feature, error);
}

/* A value held within an integer feature's Min and Max, as a GenICam device holds it: Aravis
   writes whatever it is given, and the in-process simulator crashes on a region beyond its
   sensor. The read-back then shows the camera's value, as for any camera that clamps. */
static gint64 withinBounds(ArvGcNode *node, gint64 value)
{
    if (node == NULL || !ARV_IS_GC_INTEGER(node) || ARV_IS_GC_ENUMERATION(node))
        return value;
    GError *error = NULL;
    gint64 min = arv_gc_integer_get_min(ARV_GC_INTEGER(node), &error);
    if (error == NULL && value < min)
        value = min;
    g_clear_error(&error);
    gint64 max = arv_gc_integer_get_max(ARV_GC_INTEGER(node), &error);
    if (error == NULL && value > max)
        value = max;
    g_clear_error(&error);
    return value;
}

/* The same for a floating-point feature: a camera given a value beyond its range may wrap it
   (an exposure of -1 s became 4293.97 s). */
static double withinFloatBounds(ArvGcNode *node, double value)
{
    if (node == NULL || !ARV_IS_GC_FLOAT(node))
        return value;
    GError *error = NULL;
    double min = arv_gc_float_get_min(ARV_GC_FLOAT(node), &error);
    if (error == NULL && value < min)
        value = min;
    g_clear_error(&error);
    double max = arv_gc_float_get_max(ARV_GC_FLOAT(node), &error);
    if (error == NULL && value > max)
        value = max;
    g_clear_error(&error);
    return value;
}

static void writeIntegerFeature(ArvDevice *device, const char *feature, gint64 value,
                                GError **error)
{
    ArvGcNode *node = arv_device_get_feature(device, feature);
    if (node != NULL && ARV_IS_GC_BOOLEAN(node))
        arv_device_set_boolean_feature_value(device, feature, value != 0, error);
    else
        arv_device_set_integer_feature_value(device, feature, withinBounds(node, value), error);
}

GType gemloFeatureValueType(ArvGcNode *node)
{
    if (node == NULL)
        return G_TYPE_INVALID;
    /* An enumeration implements both the integer and the string interface. */
    if (ARV_IS_GC_ENUMERATION(node))
        return G_TYPE_INT64;
    if (ARV_IS_GC_FLOAT(node))
        return G_TYPE_DOUBLE;
    if (ARV_IS_GC_STRING(node))
        return G_TYPE_STRING;
    if (ARV_IS_GC_INTEGER(node))
        return G_TYPE_INT64;
    if (ARV_IS_GC_BOOLEAN(node))
        return G_TYPE_BOOLEAN;
    return G_TYPE_INVALID;
}

/* Ends a stream: signals off first, so no handler runs into a stream being finalized. */
static void releaseStream(ArvStream *stream, gemloCamera *pPvt)
{
    arv_stream_set_emit_signals(stream, FALSE);
    g_signal_handlers_disconnect_by_func(stream, (gpointer)newBufferCallback, pPvt);
    g_object_unref(stream);
}

/* ---- library-local functions ---- */

void destroyBuffer(gpointer data)
{
    if (data != NULL)
        static_cast<NDArray *>(data)->release();
}

void controlLostCallback(ArvDevice *, gemloCamera *pPvt)
{
    pPvt->connectionValid = 0;
    /* after the connection flag, so that the thread that takes this sees the connection gone */
    pPvt->controlLost = 1;
}

void setIocRunningFlag(initHookState state)
{
    if (state == initHookAfterIocRunning)
        iocRunning = 1;
}

void gemloShutdown(void *arg)
{
    gemloCamera *pPvt = static_cast<gemloCamera *>(arg);
    epicsStdoutPrintf("gemloCamera: Stopping %s... ", pPvt->portName);
    /* lets a stream callback in flight finish; the lock keeps the driver's thread out */
    epicsThreadSleep(0.1);
    pPvt->lock();
    ArvCamera *cam = pPvt->camera;
    if (cam != NULL) {
        GError *error = NULL;
        arv_camera_stop_acquisition(cam, &error);
        g_clear_error(&error);
    }
    pPvt->connectionValid = 0;
    /* The stream holds the device as well: with both gone a GigE camera's control is given
       back now, not when its heartbeat runs out, and the next client can open it at once. */
    if (pPvt->stream != NULL)
        pPvt->endStream();
    if (pPvt->device != NULL)
        g_signal_handlers_disconnect_by_func(pPvt->device, (gpointer)controlLostCallback, pPvt);
    pPvt->camera = NULL;
    pPvt->device = NULL;
    pPvt->genicam = NULL;
    if (cam != NULL)
        g_object_unref(cam);
    pPvt->unlock();
    epicsStdoutPrintf("gemloCamera: OK\n");
}

/* The throttle of the stream thread's reports. Counts one more event of the current run and
   says how to report it: 0 for a line of its own (the first nine of a run), the count since the
   last summary at the 10th, 1010th, 2010th... event, -1 for nothing. */
static int throttledRunCount(gemloBadFrameCounters &counters)
{
    int n = counters.nConsecutiveBadFrames.load(std::memory_order_relaxed);
    if (n < INT32_MAX)
        ++n;
    counters.nConsecutiveBadFrames.store(n, std::memory_order_relaxed);
    if (n <= 9)
        return 0;
    if ((n - 10) % 1000 != 0)
        return -1;
    int prior = counters.nBadFramesPrior.load(std::memory_order_relaxed);
    counters.nBadFramesPrior.store(n, std::memory_order_relaxed);
    return n - prior;
}

static void endRun(gemloBadFrameCounters &counters)
{
    if (counters.nConsecutiveBadFrames.load(std::memory_order_relaxed) == 0)
        return;
    counters.nConsecutiveBadFrames.store(0, std::memory_order_relaxed);
    counters.nBadFramesPrior.store(0, std::memory_order_relaxed);
}

void reportBadBufferStatus(gemloBadFrameCounters &counters, ArvBufferStatus status)
{
    if (status == ARV_BUFFER_STATUS_SUCCESS) {
        endRun(counters);
        return;
    }
    int suppressed = throttledRunCount(counters);
    if (suppressed == 0)
        epicsStdoutPrintf("Bad frame status: %s\n", ArvBufferStatusToString(status));
    else if (suppressed > 0)
        epicsStdoutPrintf("Bad frame status: %s, %d msgs suppressed.\n",
                          ArvBufferStatusToString(status), suppressed);
}

/* A buffer dropped at a full frame queue: counted for GemloDropped, reported like bad buffers
   so that a driver held up by a slow consumer does not flood the console as well. */
void reportQueueFull(gemloBadFrameCounters &counters, std::atomic<unsigned int> &dropped)
{
    dropped.fetch_add(1, std::memory_order_relaxed);
    int suppressed = throttledRunCount(counters);
    if (suppressed == 0)
        epicsStdoutPrintf("Message queue full, dropped buffer\n");
    else if (suppressed > 0)
        epicsStdoutPrintf("Message queue full, dropped buffer, %d msgs suppressed.\n", suppressed);
}

void newBufferCallback(ArvStream *stream, gemloCamera *pPvt)
{
    ArvBuffer *buffer = arv_stream_try_pop_buffer(stream);
    if (buffer == NULL)
        return;
    ArvBufferStatus status = arv_buffer_get_status(buffer);
    if (status == ARV_BUFFER_STATUS_SUCCESS) {
        reportBadBufferStatus(pPvt->badFrames, status);
        if (epicsMessageQueueTrySend(pPvt->msgQId, &buffer, sizeof(buffer)) != 0) {
            reportQueueFull(pPvt->queueFull, pPvt->droppedBuffers);
            arv_stream_push_buffer(stream, buffer);
        } else {
            endRun(pPvt->queueFull);
        }
    } else {
        arv_stream_push_buffer(stream, buffer);
        reportBadBufferStatus(pPvt->badFrames, status);
    }
}

/* The one pass over pixels. Written on 8-lane vectors of 16-bit samples because the plain
   loop, promoted to int, vectorises into widen-shift-narrow sequences at a quarter of the speed
   of one 16-bit shift per vector; loads and stores through memcpy take any alignment. */
typedef epicsUInt16 gemloSampleVector __attribute__((vector_size(16)));

void gemloShiftSamplesLeft(epicsUInt16 *samples, size_t count, int shift)
{
    const unsigned int s = static_cast<unsigned int>(shift) & 15u;
    const size_t lanes = sizeof(gemloSampleVector) / sizeof(epicsUInt16);
    size_t i = 0;
    for (; i + lanes <= count; i += lanes) {
        gemloSampleVector v;
        memcpy(&v, samples + i, sizeof v);
        v <<= s;
        memcpy(samples + i, &v, sizeof v);
    }
    for (; i < count; ++i)
        samples[i] = static_cast<epicsUInt16>(samples[i] << s);
}

/* ---- construction, report, shell command ---- */

gemloCamera::gemloCamera(const char *portName, const char *cameraName, int maxBuffers,
                         size_t maxMemory, int priority, int stackSize)
    : ADDriver(portName, 1, GEMLO_NUM_PARAMS, maxBuffers, maxMemory, 0, 0, 0, 1, priority,
               stackSize),
      msgQId(NULL),
      camera(NULL),
      connectionValid(0),
      droppedBuffers(0),
      controlLost(0),
      GemloCompleted(-1),
      GemloFailures(-1),
      GemloUnderruns(-1),
      GemloFrameRetention(-1),
      GemloMissingPkts(-1),
      GemloPktResend(-1),
      GemloPktTimeout(-1),
      GemloResentPkts(-1),
      GemloDropped(-1),
      GemloLeftShift(-1),
      GemloConnection(-1),
      GemloGetFeatures(-1),
      GemloReset(-1),
      features(),
      stream(NULL),
      device(NULL),
      genicam(NULL),
      cameraName(NULL),
      featureLookup(NULL),
      featureKeys(NULL),
      featureIndex(0),
      nextFeatureSlot(0),
      payload(0),
      endedStreams(),
      cameraReason(),
      pollingLoop(*this, "gemloPoll", static_cast<unsigned int>(stackSize),
                  epicsThreadPriorityHigh)
{
    this->cameraName = epicsStrDup(cameraName);
    featureLookup = g_hash_table_new(g_int_hash, g_int_equal);

    msgQId = epicsMessageQueueCreate(GEMLO_QUEUE_LENGTH, GEMLO_QUEUE_MSG_SIZE);
    if (msgQId == NULL) {
        epicsStdoutPrintf("%s:%s: epicsMessageQueueCreate failure\n", driverName, driverName);
        return;
    }

    createParam(GemloCompletedString, asynParamFloat64, &GemloCompleted);
    createParam(GemloFailuresString, asynParamFloat64, &GemloFailures);
    createParam(GemloUnderrunsString, asynParamFloat64, &GemloUnderruns);
    createParam(GemloFrameRetentionString, asynParamInt32, &GemloFrameRetention);
    createParam(GemloMissingPktsString, asynParamInt32, &GemloMissingPkts);
    createParam(GemloResentPktsString, asynParamInt32, &GemloResentPkts);
    createParam(GemloDroppedString, asynParamInt32, &GemloDropped);
    createParam(GemloPktResendString, asynParamInt32, &GemloPktResend);
    createParam(GemloPktTimeoutString, asynParamInt32, &GemloPktTimeout);
    createParam(GemloLeftShiftString, asynParamInt32, &GemloLeftShift);
    createParam(GemloConnectionString, asynParamInt32, &GemloConnection);
    createParam(GemloGetFeaturesString, asynParamInt32, &GemloGetFeatures);
    createParam(GemloResetString, asynParamInt32, &GemloReset);

    setIntegerParam(ADReverseX, 0);
    setIntegerParam(ADReverseY, 0);
    setIntegerParam(ADImageMode, ADImageContinuous);
    setIntegerParam(ADNumImages, 100);
    setDoubleParam(GemloCompleted, 0.0);
    setDoubleParam(GemloFailures, 0.0);
    setDoubleParam(GemloUnderruns, 0.0);
    setIntegerParam(GemloFrameRetention, 100000);
    setIntegerParam(GemloMissingPkts, 0);
    setIntegerParam(GemloPktResend, 1);
    setIntegerParam(GemloPktTimeout, 20000);
    setIntegerParam(GemloResentPkts, 0);
    setIntegerParam(GemloDropped, 0);
    setIntegerParam(GemloLeftShift, 1);
    setIntegerParam(GemloReset, 0);

    /* Aravis's in-process simulated camera opens by name like a real one. */
    arv_enable_interface("Fake");

    featureIndex = 0;
    connectToCamera();
    if (connectionValid != 1)
        setIntegerParam(ADStatus, ADStatusDisconnected);
    checkPoolRoom(maxBuffers, maxMemory);

    epicsAtExit3(gemloShutdown, this, "gemloShutdown");
    initHookRegister(setIocRunningFlag);
    pollingLoop.start();
}

/* A pool that cannot hold the buffers of a start makes every Acquire fail: said once, at
   configuration. The memory needed is known only with a camera (its payload now; a larger
   region later needs more). */
void gemloCamera::checkPoolRoom(int maxBuffers, size_t maxMemory)
{
    if (maxBuffers > 0 && maxBuffers < GEMLO_NUM_BUFFERS) {
        epicsStdoutPrintf("gemloCamera: %s: maxBuffers %d is less than the %d stream buffers; "
                          "every Acquire will fail\n",
                          portName, maxBuffers, GEMLO_NUM_BUFFERS);
        return;
    }
    if (maxMemory == 0 || camera == NULL || connectionValid != 1)
        return;
    GError *error = NULL;
    guint size = arv_camera_get_payload(camera, &error);
    if (cameraFailed("checkPoolRoom", &error) || size == 0)
        return;
    const size_t needed = static_cast<size_t>(size) * GEMLO_NUM_BUFFERS;
    if (maxMemory < needed)
        epicsStdoutPrintf("gemloCamera: %s: maxMemory %zu bytes is less than the %d stream "
                          "buffers of %u bytes (%zu); every Acquire will fail\n",
                          portName, maxMemory, GEMLO_NUM_BUFFERS, size, needed);
}

void gemloCamera::report(FILE *fp, int details)
{
    fprintf(fp, "Gemlo detector %s\n", this->portName);
    if (details > 0) {
        int nx = 0, ny = 0, dataType = 0;
        getIntegerParam(ADSizeX, &nx);
        getIntegerParam(ADSizeY, &ny);
        getIntegerParam(NDDataType, &dataType);
        fprintf(fp, "  NX, NY:            %d  %d\n", nx, ny);
        fprintf(fp, "  Data type:         %d\n", dataType);
    }
    ADDriver::report(fp, details);
}

extern "C" int gemloCameraConfig(const char *portName, const char *cameraName, int maxBuffers,
                                 size_t maxMemory, int priority, int stackSize)
{
    if (portName == NULL || portName[0] == '\0' || cameraName == NULL || cameraName[0] == '\0') {
        epicsStdoutPrintf("gemloCameraConfig: a port name and a camera name are required\n");
        return asynError;
    }
    if (findAsynPortDriver(portName) != NULL) {
        epicsStdoutPrintf("gemloCameraConfig: port %s already exists\n", portName);
        return asynError;
    }
    if (maxBuffers < 0) {
        epicsStdoutPrintf("gemloCameraConfig: maxBuffers %d is negative: taken as 0, no limit "
                          "on the number of arrays\n",
                          maxBuffers);
        maxBuffers = 0;
    }
    if (stackSize <= 0)
        stackSize = static_cast<int>(epicsThreadGetStackSize(epicsThreadStackMedium));
    /* Lives until the process ends; the port registry and the registrations keep it. */
    new gemloCamera(portName, cameraName, maxBuffers, maxMemory, priority, stackSize);
    return asynSuccess;
}

static const iocshArg gemloCameraConfigArg0 = {"Port name", iocshArgString};
static const iocshArg gemloCameraConfigArg1 = {"Camera name", iocshArgString};
static const iocshArg gemloCameraConfigArg2 = {"maxBuffers", iocshArgInt};
/* A double, so that sizes beyond 2 GiB (and 1e9) can be written; checked below. */
static const iocshArg gemloCameraConfigArg3 = {"maxMemory", iocshArgDouble};
static const iocshArg gemloCameraConfigArg4 = {"priority", iocshArgInt};
static const iocshArg gemloCameraConfigArg5 = {"stackSize", iocshArgInt};
static const iocshArg *const gemloCameraConfigArgs[] = {
    &gemloCameraConfigArg0, &gemloCameraConfigArg1, &gemloCameraConfigArg2,
    &gemloCameraConfigArg3, &gemloCameraConfigArg4, &gemloCameraConfigArg5};
static const iocshFuncDef configGemloCamera = {"gemloCameraConfig", 6, gemloCameraConfigArgs,
                                               NULL};

/* The shell's maxMemory in bytes, as the pool takes it; false (after one line) for a value
   that no size_t holds. */
static bool maxMemoryBytes(double value, size_t *bytes)
{
    if (isnan(value) || value != floor(value)) {
        epicsStdoutPrintf("gemloCameraConfig: maxMemory %g is not a whole number of bytes\n",
                          value);
        return false;
    }
    if (value < 0) {
        epicsStdoutPrintf("gemloCameraConfig: maxMemory %g is negative: taken as 0, no limit "
                          "on the arrays' memory\n",
                          value);
        *bytes = 0;
        return true;
    }
    /* 2^64 (or 2^32) is the first value that does not fit */
    if (value >= ldexp(1.0, static_cast<int>(sizeof(size_t) * 8))) {
        epicsStdoutPrintf("gemloCameraConfig: maxMemory %g is more than this platform can "
                          "address (%zu bytes)\n",
                          value, SIZE_MAX);
        return false;
    }
    *bytes = static_cast<size_t>(value);
    return true;
}

static void configGemloCameraCallFunc(const iocshArgBuf *args)
{
    size_t maxMemory = 0;
    if (!maxMemoryBytes(args[3].dval, &maxMemory))
        return;
    gemloCameraConfig(args[0].sval, args[1].sval, args[2].ival, maxMemory, args[4].ival,
                      args[5].ival);
}

void gemloCameraRegister(void)
{
    iocshRegister(&configGemloCamera, configGemloCameraCallFunc);
}

epicsExportRegistrar(gemloCameraRegister);

/* ---- camera connection ---- */

asynStatus gemloCamera::makeCameraObject()
{
    static const char *functionName = "makeCameraObject";
    GError *error = NULL;

    if (camera != NULL) {
        if (device != NULL)
            g_signal_handlers_disconnect_by_func(device, (gpointer)controlLostCallback, this);
        g_object_unref(camera);
        camera = NULL;
    }
    device = NULL;
    genicam = NULL;

    epicsStdoutPrintf("gemloCamera: Looking for camera '%s'... \n", cameraName);
    camera = arv_camera_new(cameraName, &error);
    if (error != NULL && camera != NULL) {
        g_object_unref(camera);
        camera = NULL;
    }
    if (camera == NULL) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: No camera found\n", driverName,
                  functionName);
        cameraFailed(functionName, &error);
        return asynError;
    }
    device = arv_camera_get_device(camera);
    if (device == NULL) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: No device associated with camera\n",
                  driverName, functionName);
        return asynError;
    }
    /* Aravis leaves access modes unchecked unless asked: a read-only feature (SensorWidth, ...)
       written through a feature parameter would otherwise change, and the in-process camera
       then streams frames larger than its buffers. */
    arv_device_set_access_check_policy(device, ARV_ACCESS_CHECK_POLICY_ENABLE);
    if (ARV_IS_GV_DEVICE(device)) {
        arv_gv_device_set_packet_size(ARV_GV_DEVICE(device), 1500, &error);
        cameraFailed(functionName, &error);
    }
    genicam = arv_device_get_genicam(device);
    if (genicam == NULL) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: No genicam element associated with camera\n", driverName, functionName);
        return asynError;
    }
    return asynSuccess;
}

/* Adds a stream's counts to t; packet counts only where the library keeps them. */
static void addStreamCounts(ArvStream *stream, gemloStreamTotals &t)
{
    guint64 completed = 0, failures = 0, underruns = 0;
    arv_stream_get_statistics(stream, &completed, &failures, &underruns);
    t.completed += completed;
    t.failures += failures;
    t.underruns += underruns;
    if (ARV_IS_GV_STREAM(stream)) {
        guint64 resent = 0, missing = 0;
        arv_gv_stream_get_statistics(ARV_GV_STREAM(stream), &resent, &missing);
        t.resent += resent;
        t.missing += missing;
    }
}

/* The five statistics parameters as totals since the connection was made: the streams it
   ended plus the current one (none: nothing is set), and the buffers dropped at a full queue.
   The status is that of the three buffer counts. */
asynStatus gemloCamera::publishStreamStatistics()
{
    if (stream == NULL)
        return asynSuccess;
    gemloStreamTotals t = endedStreams;
    addStreamCounts(stream, t);
    int status = setDoubleParam(GemloCompleted, static_cast<double>(t.completed));
    status |= setDoubleParam(GemloFailures, static_cast<double>(t.failures));
    status |= setDoubleParam(GemloUnderruns, static_cast<double>(t.underruns));
    if (ARV_IS_GV_STREAM(stream)) {
        setIntegerParam(GemloResentPkts, low32u(t.resent));
        setIntegerParam(GemloMissingPkts, low32u(t.missing));
    }
    setIntegerParam(GemloDropped, low32u(droppedBuffers.load(std::memory_order_relaxed)));
    return static_cast<asynStatus>(status);
}

/* Ends the current stream, its counts published and kept in the totals first. */
void gemloCamera::endStream()
{
    publishStreamStatistics();
    addStreamCounts(stream, endedStreams);
    releaseStream(stream, this);
    stream = NULL;
}

asynStatus gemloCamera::makeStreamObject()
{
    static const char *functionName = "makeStreamObject";
    GError *error = NULL;

    if (stream != NULL)
        endStream();
    /* After the exit handler there is no camera to make a stream of. */
    if (camera == NULL) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Making stream failed\n", driverName,
                  functionName);
        return asynError;
    }

    stream = arv_camera_create_stream(camera, NULL, NULL, &error);
    if (error != NULL && stream != NULL) {
        g_object_unref(stream);
        stream = NULL;
    }
    if (stream == NULL) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Making stream failed, retrying in 5s...\n",
                  driverName, functionName);
        cameraFailed(functionName, &error);
        epicsThreadSleep(5.0);
        asynStatus status = makeCameraObject();
        if (status != asynSuccess)
            return status;
        stream = arv_camera_create_stream(camera, NULL, NULL, &error);
        if (error != NULL && stream != NULL) {
            g_object_unref(stream);
            stream = NULL;
        }
        if (stream == NULL) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Making stream failed\n",
                      driverName, functionName);
            cameraFailed(functionName, &error);
            return asynError;
        }
    }

    int frameRetention = 0, pktResend = 0, pktTimeout = 0;
    getIntegerParam(GemloFrameRetention, &frameRetention);
    getIntegerParam(GemloPktResend, &pktResend);
    getIntegerParam(GemloPktTimeout, &pktTimeout);
    if (ARV_IS_GV_STREAM(stream)) {
        /* The parameters take any int; the properties do not: an enumeration value outside
           the type makes GLib refuse the whole call, and a negative time would become hours. */
        ArvGvStreamPacketResend resend =
            pktResend ? ARV_GV_STREAM_PACKET_RESEND_ALWAYS : ARV_GV_STREAM_PACKET_RESEND_NEVER;
        g_object_set(G_OBJECT(stream), "packet-resend", resend, "packet-timeout",
                     static_cast<guint>(pktTimeout < 0 ? 0 : pktTimeout), "frame-retention",
                     static_cast<guint>(frameRetention < 0 ? 0 : frameRetention), NULL);
    }
    arv_stream_set_emit_signals(stream, TRUE);
    g_signal_connect_data(stream, "new-buffer", G_CALLBACK(newBufferCallback), this, NULL,
                          static_cast<GConnectFlags>(0));
    return asynSuccess;
}

asynStatus gemloCamera::connectToCamera()
{
    static const char *functionName = "connectToCamera";
    GError *error = NULL;
    asynStatus status;

    connectionValid = 0;
    controlLost = 0;
    if (camera != NULL) {
        arv_camera_stop_acquisition(camera, &error);
        cameraFailed(functionName, &error);
    }
    setIntegerParam(ADAcquire, 0);
    /* The old stream keeps the old device, and with it the camera's control channel: a GigE
       camera would refuse the new connection's control until it went. */
    if (stream != NULL) {
        releaseStream(stream, this);
        stream = NULL;
    }
    /* The statistics count from each connection on. */
    endedStreams = gemloStreamTotals();
    droppedBuffers = 0;
    setDoubleParam(GemloCompleted, 0.0);
    setDoubleParam(GemloFailures, 0.0);
    setDoubleParam(GemloUnderruns, 0.0);
    setIntegerParam(GemloResentPkts, 0);
    setIntegerParam(GemloMissingPkts, 0);
    setIntegerParam(GemloDropped, 0);

    status = makeCameraObject();
    if (status != asynSuccess)
        return status;

    arv_camera_stop_acquisition(camera, &error);
    cameraFailed(functionName, &error);
    setIntegerParam(ADStatus, ADStatusIdle);

    guint64 tickFrequency = 0;
    if (ARV_IS_GV_DEVICE(device)) {
        tickFrequency = arv_gv_device_get_timestamp_tick_frequency(ARV_GV_DEVICE(device), &error);
        if (cameraFailed(functionName, &error))
            tickFrequency = 0;
    }
    epicsStdoutPrintf("gemloCamera: Your tick frequency is %lu\n",
                      static_cast<unsigned long>(tickFrequency));
    if (tickFrequency != 0)
        epicsStdoutPrintf("So your timestamp resolution is %f ns\n",
                          1.e9 / static_cast<double>(tickFrequency));
    else
        epicsStdoutPrintf("So your camera doesn't provide timestamps. Using system clock instead\n");

    status = makeStreamObject();
    if (status != asynSuccess)
        return status;

    g_signal_connect_data(device, "control-lost", G_CALLBACK(controlLostCallback), this, NULL,
                          static_cast<GConnectFlags>(0));

    status = asynSuccess;
    struct {
        const char *(*get)(ArvCamera *, GError **);
        int param;
    } identity[] = {
        {arv_camera_get_vendor_name, ADManufacturer},
        {arv_camera_get_model_name, ADModel},
        {arv_camera_get_device_id, ADSerialNumber},
    };
    for (const auto &id : identity) {
        const char *text = id.get(camera, &error);
        if (cameraFailed(functionName, &error))
            status = static_cast<asynStatus>(status | asynError);
        else if (text != NULL)
            status = static_cast<asynStatus>(status | setStringParam(id.param, text));
    }
    if (hasFeature("DeviceFirmwareVersion")) {
        const char *text = arv_device_get_string_feature_value(device, "DeviceFirmwareVersion",
                                                               &error);
        if (cameraFailed(functionName, &error))
            status = static_cast<asynStatus>(status | asynError);
        else if (text != NULL)
            status = static_cast<asynStatus>(status | setStringParam(ADFirmwareVersion, text));
    }
    gint sensorWidth = 0, sensorHeight = 0;
    arv_camera_get_sensor_size(camera, &sensorWidth, &sensorHeight, &error);
    if (cameraFailed(functionName, &error)) {
        status = static_cast<asynStatus>(status | asynError);
    } else {
        status = static_cast<asynStatus>(status | setIntegerParam(ADMaxSizeX, sensorWidth));
        status = static_cast<asynStatus>(status | setIntegerParam(ADMaxSizeY, sensorHeight));
    }

    if (getGeometry() != asynSuccess) {
        setIntegerParam(ADBinX, 1);
        setIntegerParam(ADBinY, 1);
        setIntegerParam(NDColorMode, NDColorModeMono);
        setIntegerParam(NDDataType, NDUInt8);
        setGeometry();
    }
    if (status != asynSuccess)
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Unable to get all camera parameters\n",
                  driverName, functionName);

    if (hasFeature("AcquisitionFrameRateEnable")) {
        writeIntegerFeature(device, "AcquisitionFrameRateEnable", 1, &error);
        cameraFailed(functionName, &error);
        if (hasFeature("AcquisitionFrameRateEnabled")) {
            writeIntegerFeature(device, "AcquisitionFrameRateEnabled", 1, &error);
            cameraFailed(functionName, &error);
        }
    }

    connectionValid = 1;
    epicsStdoutPrintf("gemloCamera: Done.\n");
    epicsStdoutPrintf("gemloCamera: Getting feature list...\n");

    static const char *const gainFeatures[] = {"Gain", "GainRaw", "GainRawChannelA"};
    static const char *const exposureFeatures[] = {"ExposureTime", "ExposureTimeAbs",
                                                   "ExposureTimeRaw"};
    static const char *const rateFeatures[] = {"AcquisitionFrameRate", "AcquisitionFrameRateAbs"};
    for (const char *name : gainFeatures)
        if (tryAddFeature(&ADGain, name) == asynSuccess)
            break;
    for (const char *name : exposureFeatures)
        if (tryAddFeature(&ADAcquireTime, name) == asynSuccess)
            break;
    for (const char *name : rateFeatures)
        if (tryAddFeature(&ADAcquirePeriod, name) == asynSuccess)
            break;

    if (getAllFeatures() != asynSuccess) {
        status = asynError;
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Unable to get all camera features\n",
                  driverName, functionName);
    }
    epicsStdoutPrintf("gemloCamera: Done w/ feature list.\n");
    return status;
}

/* ---- pixel formats ---- */

asynStatus gemloCamera::lookupColorMode(ArvPixelFormat fmt, int *colorMode, int *dataType,
                                        int *bayerFormat)
{
    static const char *functionName = "lookupColorMode";
    for (size_t i = 0; i < N_PIX; ++i) {
        if (pix_lookup[i].fmt == fmt) {
            *colorMode = pix_lookup[i].colorMode;
            *dataType = pix_lookup[i].dataType;
            *bayerFormat = pix_lookup[i].bayerFormat;
            return asynSuccess;
        }
    }
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
              "%s:%s: Could not find a match for pixel format: %d\n", driverName, functionName,
              static_cast<int>(fmt));
    return asynError;
}

asynStatus gemloCamera::lookupPixelFormat(int colorMode, int dataType, int bayerFormat,
                                          ArvPixelFormat *fmt)
{
    static const char *functionName = "lookupPixelFormat";
    ArvGcNode *node = genicam != NULL ? arv_gc_get_node(genicam, "PixelFormat") : NULL;

    for (size_t i = 0; i < N_PIX; ++i) {
        const pix_lookup_t &row = pix_lookup[i];
        if (row.colorMode != colorMode || row.dataType != dataType ||
            row.bayerFormat != bayerFormat)
            continue;
        if (node == NULL || !ARV_IS_GC_ENUMERATION(node)) {
            *fmt = row.fmt;
            return asynSuccess;
        }
        const GSList *entries = arv_gc_enumeration_get_entries(ARV_GC_ENUMERATION(node));
        for (const GSList *e = entries; e != NULL; e = e->next) {
            GError *error = NULL;
            ArvGcFeatureNode *entry = ARV_GC_FEATURE_NODE(e->data);
            gboolean available = arv_gc_feature_node_is_available(entry, &error);
            if (cameraFailed(functionName, &error) || !available)
                continue;
            gint64 value = arv_gc_enum_entry_get_value(ARV_GC_ENUM_ENTRY(e->data), &error);
            if (cameraFailed(functionName, &error))
                continue;
            if (value == static_cast<gint64>(row.fmt)) {
                *fmt = row.fmt;
                return asynSuccess;
            }
        }
    }
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
              "%s:%s: Could not find a match for colorMode: %d, dataType: %d, bayerFormat: %d\n",
              driverName, functionName, colorMode, dataType, bayerFormat);
    return asynError;
}

int gemloCamera::hasEnumString(const char *feature, const char *value)
{
    if (genicam == NULL || feature == NULL || value == NULL)
        return 0;
    ArvGcNode *node = arv_gc_get_node(genicam, feature);
    if (node == NULL || !ARV_IS_GC_ENUMERATION(node))
        return 0;
    const GSList *entries = arv_gc_enumeration_get_entries(ARV_GC_ENUMERATION(node));
    for (const GSList *e = entries; e != NULL; e = e->next) {
        const char *name = arv_gc_feature_node_get_name(ARV_GC_FEATURE_NODE(e->data));
        if (name != NULL && strcmp(name, value) == 0)
            return 1;
    }
    return 0;
}

/* ---- binning and region ---- */

asynStatus gemloCamera::getBinning(int *binx, int *biny)
{
    static const char *functionName = "getBinning";
    GError *error = NULL;

    if (hasFeature("BinningMode")) {
        const char *mode = arv_device_get_string_feature_value(device, "BinningMode", &error);
        if (error != NULL || mode == NULL) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Could not read binning mode\n",
                      driverName, functionName);
            cameraFailed(functionName, &error);
            return asynError;
        }
        for (size_t i = 0; i < N_BIN; ++i) {
            if (strcmp(mode, bin_lookup[i].mode) == 0) {
                *binx = bin_lookup[i].binx;
                *biny = bin_lookup[i].biny;
                return asynSuccess;
            }
        }
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: Could not find a match for binning mode '%s''\n", driverName,
                  functionName, mode);
        return asynError;
    }

    /* Many cameras cannot bin: an axis without its feature bins 1. */
    gint64 bx = 1, by = 1;
    if (hasFeature("BinningHorizontal")) {
        bx = readIntegerFeature(device, "BinningHorizontal", &error);
        if (cameraFailed(functionName, &error))
            return asynError;
    }
    if (hasFeature("BinningVertical")) {
        by = readIntegerFeature(device, "BinningVertical", &error);
        if (cameraFailed(functionName, &error))
            return asynError;
    }
    int x = low32(bx), y = low32(by);
    *binx = x < 1 ? 1 : x;
    *biny = y < 1 ? 1 : y;
    return asynSuccess;
}

asynStatus gemloCamera::setBinning(int binx, int biny)
{
    static const char *functionName = "setBinning";
    GError *error = NULL;

    if (hasFeature("BinningMode")) {
        for (size_t i = 0; i < N_BIN; ++i) {
            if (bin_lookup[i].binx == binx && bin_lookup[i].biny == biny) {
                arv_device_set_string_feature_value(device, "BinningMode", bin_lookup[i].mode,
                                                    &error);
                return cameraFailed(functionName, &error) ? asynError : asynSuccess;
            }
        }
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: Could not find a match for binning mode binx: %d, biny: %d\n",
                  driverName, functionName, binx, biny);
        return asynError;
    }

    /* nothing to write to an axis without its feature; the read-back shows it bins 1 */
    asynStatus status = asynSuccess;
    if (hasFeature("BinningHorizontal")) {
        writeIntegerFeature(device, "BinningHorizontal", binx, &error);
        if (cameraFailed(functionName, &error))
            status = asynError;
    }
    if (hasFeature("BinningVertical")) {
        writeIntegerFeature(device, "BinningVertical", biny, &error);
        if (cameraFailed(functionName, &error))
            status = asynError;
    }
    return status;
}

asynStatus gemloCamera::getGeometry()
{
    static const char *functionName = "getGeometry";
    GError *error = NULL;
    asynStatus status = asynSuccess;
    int binx = 1, biny = 1;

    if (getBinning(&binx, &biny) == asynSuccess) {
        setIntegerParam(ADBinX, binx);
        setIntegerParam(ADBinY, biny);
    } else {
        status = asynError;
    }

    int colorMode = NDColorModeMono, dataType = NDUInt8, bayerFormat = 0;
    bool formatKnown = false;
    ArvPixelFormat fmt = arv_camera_get_pixel_format(camera, &error);
    bool formatRead = !cameraFailed(functionName, &error);
    if (formatRead && lookupColorMode(fmt, &colorMode, &dataType, &bayerFormat) == asynSuccess) {
        setIntegerParam(NDColorMode, colorMode);
        setIntegerParam(NDDataType, dataType);
        formatKnown = true;
    } else {
        status = asynError;
    }

    gint x = 0, y = 0, width = 0, height = 0;
    arv_camera_get_region(camera, &x, &y, &width, &height, &error);
    if (cameraFailed(functionName, &error))
        return asynError;
    setIntegerParam(ADMinX, x);
    setIntegerParam(ADMinY, y);
    setIntegerParam(ADSizeX, width);
    setIntegerParam(ADSizeY, height);

    int64_t bytesPerPixel;
    if (formatKnown || !formatRead) {
        /* An unreadable format: size the arrays by the colour mode and type they have now. */
        if (!formatKnown) {
            getIntegerParam(NDColorMode, &colorMode);
            getIntegerParam(NDDataType, &dataType);
        }
        bytesPerPixel = (dataType == NDUInt16) ? 2 : 1;
        if (colorMode == NDColorModeRGB1)
            bytesPerPixel *= 3;
    } else {
        /* A format outside the table: its own pixel size, bits 16-23 of the code. */
        bytesPerPixel = ((fmt >> 16) & 0xff) / 8;
    }
    int64_t size = static_cast<int64_t>(width) * height * bytesPerPixel;
    if (size > INT32_MAX)
        size = INT32_MAX;
    if (size < 0)
        size = 0;
    setIntegerParam(NDArraySize, static_cast<int>(size));
    setIntegerParam(NDArraySizeX, width);
    setIntegerParam(NDArraySizeY, height);
    return status;
}

asynStatus gemloCamera::setGeometry()
{
    static const char *functionName = "setGeometry";
    GError *error = NULL;
    int binx = 0, biny = 0, minx = 0, miny = 0, sizex = 0, sizey = 0, colorMode = 0,
        dataType = 0, acquire = 0;
    getIntegerParam(ADBinX, &binx);
    getIntegerParam(ADBinY, &biny);
    getIntegerParam(ADMinX, &minx);
    getIntegerParam(ADMinY, &miny);
    getIntegerParam(ADSizeX, &sizex);
    getIntegerParam(ADSizeY, &sizey);
    getIntegerParam(NDColorMode, &colorMode);
    getIntegerParam(NDDataType, &dataType);
    getIntegerParam(ADAcquire, &acquire);

    if (acquire)
        stop();

    asynStatus status = asynError;
    ArvPixelFormat fmt;
    if (lookupPixelFormat(colorMode, dataType, 0, &fmt) == asynSuccess) {
        /* A refusal (a read-only or locked format, say) goes to the trace; the read-back below
           tells whether the camera has what was asked. */
        arv_camera_set_pixel_format(camera, fmt, &error);
        cameraFailed(functionName, &error);
        if (binx < 1) {
            binx = 1;
            setIntegerParam(ADBinX, 1);
        }
        if (biny < 1) {
            biny = 1;
            setIntegerParam(ADBinY, 1);
        }
        status = asynSuccess;
        setBinning(binx, biny);
        /* Each within the camera's bounds (see withinBounds); a clamped value then fails the
           read-back below. */
        auto bounded = [this](const char *feature, int value) {
            return static_cast<gint>(withinBounds(arv_device_get_feature(device, feature), value));
        };
        arv_camera_set_region(camera, bounded("OffsetX", minx), bounded("OffsetY", miny),
                              bounded("Width", sizex), bounded("Height", sizey), &error);
        cameraFailed(functionName, &error);
    }

    if (getGeometry() != asynSuccess)
        status = asynError;

    int rb[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    getIntegerParam(ADBinX, &rb[0]);
    getIntegerParam(ADBinY, &rb[1]);
    getIntegerParam(ADMinX, &rb[2]);
    getIntegerParam(ADMinY, &rb[3]);
    getIntegerParam(ADSizeX, &rb[4]);
    getIntegerParam(ADSizeY, &rb[5]);
    getIntegerParam(NDColorMode, &rb[6]);
    getIntegerParam(NDDataType, &rb[7]);
    const int wanted[8] = {binx, biny, minx, miny, sizex, sizey, colorMode, dataType};
    for (int i = 0; i < 8; ++i)
        if (rb[i] != wanted[i])
            status = asynError;

    if (acquire)
        start();
    return status;
}

/* ---- acquisition and stream buffers ---- */

asynStatus gemloCamera::start()
{
    static const char *functionName = "start";
    GError *error = NULL;
    asynStatus status = asynSuccess;
    int imageMode = ADImageContinuous, numImages = 0, statusBefore = ADStatusIdle;

    getIntegerParam(ADImageMode, &imageMode);
    getIntegerParam(ADNumImages, &numImages);
    getIntegerParam(ADStatus, &statusBefore);

    /* A camera that refuses its mode still acquires, and the driver's thread ends a single or
       multiple acquisition by its own count: a refusal only goes to the trace. */
    if (imageMode == ADImageSingle) {
        arv_camera_set_acquisition_mode(camera, ARV_ACQUISITION_MODE_SINGLE_FRAME, &error);
        cameraFailed(functionName, &error);
    } else if (imageMode == ADImageMultiple && hasFeature("AcquisitionFrameCount")) {
        arv_device_set_string_feature_value(device, "AcquisitionMode", "MultiFrame", &error);
        cameraFailed(functionName, &error);
        writeIntegerFeature(device, "AcquisitionFrameCount", numImages, &error);
        cameraFailed(functionName, &error);
    } else {
        arv_camera_set_acquisition_mode(camera, ARV_ACQUISITION_MODE_CONTINUOUS, &error);
        cameraFailed(functionName, &error);
    }

    setIntegerParam(ADNumImagesCounter, 0);
    setIntegerParam(ADStatus, ADStatusAcquire);

    /* without the payload there is nothing to size the buffers by */
    guint size = arv_camera_get_payload(camera, &error);
    if (cameraFailed(functionName, &error)) {
        /* not started: the detector's state stays what it was */
        setIntegerParam(ADStatus, statusBefore);
        return asynError;
    }
    payload = size > static_cast<guint>(INT32_MAX) ? INT32_MAX : static_cast<int>(size);

    for (int i = 0; i < GEMLO_NUM_BUFFERS; ++i) {
        if (allocBuffer() != asynSuccess) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: allocBuffer returned error\n",
                      driverName, functionName);
            setIntegerParam(ADStatus, statusBefore);
            return asynError;
        }
    }
    arv_camera_start_acquisition(camera, &error);
    if (cameraFailed(functionName, &error))
        status = asynError;
    return status;
}

asynStatus gemloCamera::stop()
{
    static const char *functionName = "stop";
    GError *error = NULL;
    if (camera != NULL) {
        arv_camera_stop_acquisition(camera, &error);
        cameraFailed(functionName, &error);
    }
    setIntegerParam(ADStatus, ADStatusIdle);
    return makeStreamObject();
}

asynStatus gemloCamera::allocBuffer()
{
    static const char *functionName = "allocBuffer";
    if (stream == NULL) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Cannot allocate buffer on a NULL stream\n",
                  driverName, functionName);
        return asynError;
    }
    size_t dims[2] = {1, 1};
    size_t size = static_cast<size_t>(payload);
    NDArray *pRaw = pNDArrayPool->alloc(2, dims, NDInt8, size, NULL);
    if (pRaw == NULL) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: error allocating raw buffer\n",
                  driverName, functionName);
        return asynError;
    }
    /* The array is the buffer's memory and its user data; ending the buffer releases it. */
    ArvBuffer *buffer = arv_buffer_new_full(size, pRaw->pData, pRaw, destroyBuffer);
    arv_stream_push_buffer(stream, buffer);
    return asynSuccess;
}

/* ---- the driver's thread ---- */

/* True when a single or multiple-image acquisition has taken all its images. */
static bool hasItsImages(int imageMode, int numImages, int numImagesCounter)
{
    return (imageMode == ADImageSingle && numImagesCounter >= 1) ||
           (imageMode == ADImageMultiple && numImagesCounter >= numImages);
}

/* The camera's control is lost (controlLost raised by the device's handler): said once, the
   detector marked disconnected and the acquisition ended, its stream with it, so that no frame
   follows and its buffers come back. A reset connects again. */
void gemloCamera::endLostAcquisition()
{
    /* a reset since then has connected again; after the exit handler there is nothing left */
    if (connectionValid == 1 || camera == NULL)
        return;
    epicsStdoutPrintf("gemloCamera: %s: lost control of camera '%s'; acquisition ended, reset "
                      "to connect again\n",
                      portName, cameraName);
    setIntegerParam(ADStatus, ADStatusDisconnected);
    setIntegerParam(ADAcquire, 0);
    if (stream != NULL)
        endStream();
    callParamCallbacks();
}

void gemloCamera::run()
{
    static const char *functionName = "run";
    epicsTimeStamp lastFeatureGet, now;
    ArvBuffer *buffer = NULL;
    int getFeatures, numImages, numImagesCounter, imageMode, acquire;

    while (!iocRunning)
        epicsThreadSleep(0.1);
    epicsTimeGetCurrent(&lastFeatureGet);

    for (;;) {
        if (controlLost.load(std::memory_order_relaxed) && controlLost.exchange(0)) {
            lock();
            endLostAcquisition();
            unlock();
        }
        /* A frame ends the wait at once whatever the timeout, so while idle the thread sleeps
           until the next poll tick is due instead of waking every 5 ms for nothing. */
        double timeout = 0.005;
        if (connectionValid == 1) {
            epicsTimeGetCurrent(&now);
            double untilTick = 0.025 - epicsTimeDiffInSeconds(&now, &lastFeatureGet);
            if (untilTick > 0.025)
                untilTick = 0.025; /* clock stepped back */
            if (untilTick > timeout)
                timeout = untilTick + 0.001;
        }
        if (epicsMessageQueueReceiveWithTimeout(msgQId, &buffer, sizeof(buffer), timeout) == -1) {
            /* Idle: at most one feature read per 25 ms. The unlocked test only spares the lock
               while disconnected; the camera is tested again under it. */
            if (connectionValid != 1)
                continue;
            epicsTimeGetCurrent(&now);
            double elapsed = epicsTimeDiffInSeconds(&now, &lastFeatureGet);
            /* A clock stepped back counts as elapsed, so polling never stalls. */
            if (elapsed >= 0.0 && elapsed <= 0.025)
                continue;
            lastFeatureGet = now;
            lock();
            if (camera != NULL && connectionValid == 1) {
                getFeatures = 0;
                if (getIntegerParam(GemloGetFeatures, &getFeatures) == asynSuccess &&
                    getFeatures) {
                    getNextFeature();
                    callParamCallbacks();
                }
                /* Failed frames never reach this thread: while acquiring, each tick shows the
                   stream's counts. */
                acquire = 0;
                getIntegerParam(ADAcquire, &acquire);
                if (acquire) {
                    publishStreamStatistics();
                    callParamCallbacks();
                }
            }
            unlock();
            continue;
        }

        lock();
        numImages = 0;
        numImagesCounter = 0;
        imageMode = ADImageContinuous;
        getIntegerParam(ADNumImages, &numImages);
        getIntegerParam(ADNumImagesCounter, &numImagesCounter);
        getIntegerParam(ADImageMode, &imageMode);
        /* Frames queued behind the last image an acquisition wanted are not its images: they
           end uncounted and unseen (their stream ended at completion), their arrays back in the
           pool. */
        if (!hasItsImages(imageMode, numImages, numImagesCounter))
            processBuffer(buffer);
        g_object_unref(buffer);
        numImages = 0;
        numImagesCounter = 0;
        imageMode = ADImageContinuous;
        acquire = 0;
        getIntegerParam(ADNumImages, &numImages);
        getIntegerParam(ADNumImagesCounter, &numImagesCounter);
        getIntegerParam(ADImageMode, &imageMode);
        getIntegerParam(ADAcquire, &acquire);
        const bool complete = hasItsImages(imageMode, numImages, numImagesCounter);
        /* Completed once: an acquisition already ended by a write or a lost camera is not
           stopped again. */
        if (complete && acquire) {
            stop();
            setIntegerParam(ADAcquire, 0);
            callParamCallbacks();
            asynPrint(pasynUserSelf, ASYN_TRACE_FLOW, "%s:%s: acquisition completed\n", driverName,
                      functionName);
        } else if (!complete && acquire && connectionValid == 1) {
            /* None for a lost camera or after the exit handler: there is no stream to take it.
               None after a stop: the idle stream would hold the array, and a camera that
               streams whatever buffers it has (Fake_1) would fill it, and so on for ever. */
            allocBuffer();
        }
        unlock();
    }
}

/* ---- frame processing ---- */

/* Significant bits of a sample of a format of the table (16 for one outside it). */
static int sampleDepth(ArvPixelFormat fmt)
{
    for (size_t i = 0; i < N_PIX; ++i)
        if (pix_lookup[i].fmt == fmt)
            return pix_lookup[i].depth;
    return 16;
}

asynStatus gemloCamera::processBuffer(ArvBuffer *buffer)
{
    static const char *functionName = "processBuffer";
    int arrayCounter = 0, numImages = 0, numImagesCounter = 0, imageMode = 0,
        arrayCallbacks = 0, leftShift = 0, binx = 1, biny = 1;
    double acquirePeriod = 0.0;

    getIntegerParam(NDArrayCounter, &arrayCounter);
    getIntegerParam(ADNumImages, &numImages);
    getIntegerParam(ADNumImagesCounter, &numImagesCounter);
    getIntegerParam(ADImageMode, &imageMode);
    getIntegerParam(NDArrayCallbacks, &arrayCallbacks);
    getDoubleParam(ADAcquirePeriod, &acquirePeriod);
    getIntegerParam(GemloLeftShift, &leftShift);
    getIntegerParam(ADBinX, &binx);
    getIntegerParam(ADBinY, &biny);

    /* counters wrap rather than overflow; set once the frame is taken (below) */
    arrayCounter = static_cast<int>(static_cast<unsigned int>(arrayCounter) + 1u);
    numImagesCounter = static_cast<int>(static_cast<unsigned int>(numImagesCounter) + 1u);

    NDArray *pRaw = static_cast<NDArray *>(const_cast<void *>(arv_buffer_get_user_data(buffer)));
    if (pRaw == NULL) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: where did this buffer come from?\n",
                  driverName, functionName);
        return asynError;
    }

    /* a camera without time stamps leaves 0: the time the buffer was received instead */
    guint64 timestamp = arv_buffer_get_timestamp(buffer);
    if (timestamp == 0)
        timestamp = arv_buffer_get_system_timestamp(buffer);
    pRaw->timeStamp = static_cast<double>(timestamp) / 1.e9;
    updateTimeStamp(&pRaw->epicsTS);
    /* in arrival order, as plugins and file writers match and order frames by it */
    pRaw->uniqueId = arrayCounter;
    getAttributes(pRaw->pAttributeList);

    ArvPixelFormat fmt = arv_buffer_get_image_pixel_format(buffer);
    int colorMode = 0, dataType = 0, bayerFormat = 0;
    if (lookupColorMode(fmt, &colorMode, &dataType, &bayerFormat) != asynSuccess) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: unknown pixel format %d\n", driverName,
                  functionName, static_cast<int>(fmt));
        return asynError;
    }
    pRaw->pAttributeList->add("BayerPattern", "Bayer Pattern", NDAttrInt32, &bayerFormat);
    pRaw->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &colorMode);
    pRaw->dataType = static_cast<NDDataType_t>(dataType);

    int width = arv_buffer_get_image_width(buffer);
    int height = arv_buffer_get_image_height(buffer);
    int xOffset = arv_buffer_get_image_x(buffer);
    int yOffset = arv_buffer_get_image_y(buffer);
    size_t size = 0;
    arv_buffer_get_data(buffer, &size);

    int xDim, yDim;
    size_t samplesPerPixel;
    switch (colorMode) {
    case NDColorModeMono:
    case NDColorModeBayer:
        pRaw->ndims = 2;
        xDim = 0;
        yDim = 1;
        samplesPerPixel = 1;
        break;
    case NDColorModeRGB1:
        pRaw->ndims = 3;
        xDim = 1;
        yDim = 2;
        pRaw->dims[0].size = 3;
        pRaw->dims[0].offset = 0;
        pRaw->dims[0].binning = 1;
        samplesPerPixel = 3;
        break;
    default:
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: unknown colorMode %d\n", driverName,
                  functionName, colorMode);
        return asynError;
    }
    pRaw->dims[xDim].size = width > 0 ? static_cast<size_t>(width) : 0;
    pRaw->dims[xDim].offset = xOffset > 0 ? static_cast<size_t>(xOffset) : 0;
    pRaw->dims[xDim].binning = binx;
    pRaw->dims[yDim].size = height > 0 ? static_cast<size_t>(height) : 0;
    pRaw->dims[yDim].offset = yOffset > 0 ? static_cast<size_t>(yOffset) : 0;
    pRaw->dims[yDim].binning = biny;

    size_t bytesPerSample = 1;
    int bits = 8;
    if (dataType == NDUInt16) {
        bytesPerSample = 2;
        /* up to the top bit of the word: nothing is lost, and Mono16 is left as it is */
        bits = sampleDepth(fmt);
        const int shift = 16 - bits;
        if (leftShift) {
            size_t bytes = size < pRaw->dataSize ? size : pRaw->dataSize;
            if (shift > 0)
                gemloShiftSamplesLeft(static_cast<epicsUInt16 *>(pRaw->pData), bytes / 2, shift);
            bits = 16;
        }
    }

    /* Expected bytes; a frame too large to count can match no data size. */
    size_t expected = SIZE_MAX;
    if (width >= 0 && height >= 0) {
        size_t pixels, samples, bytes;
        if (!__builtin_mul_overflow(static_cast<size_t>(width), static_cast<size_t>(height),
                                    &pixels) &&
            !__builtin_mul_overflow(pixels, samplesPerPixel, &samples) &&
            !__builtin_mul_overflow(samples, bytesPerSample, &bytes))
            expected = bytes;
    }
    if (expected != size) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: w: %d, h: %d, size: %zu, expected_size: %zu\n", driverName,
                  functionName, width, height, size, expected);
        return asynError;
    }

    /* A frame refused above is no image of the acquisition: only now is it counted. */
    setIntegerParam(NDArrayCounter, arrayCounter);
    setIntegerParam(ADNumImagesCounter, numImagesCounter);
    if (imageMode == ADImageMultiple) {
        int64_t left = static_cast<int64_t>(numImages) - numImagesCounter;
        setDoubleParam(ADTimeRemaining, static_cast<double>(left) * acquirePeriod);
    }

    pRaw->bitsPerElement = bits;
    setIntegerParam(NDBitsPerElement, bits);

    if (arrayCallbacks) {
        unlock();
        asynPrint(pasynUserSelf, ASYN_TRACE_FLOW, "%s:%s: calling imageData callback\n",
                  driverName, functionName);
        doCallbacksGenericPointer(pRaw, NDArrayData, 0);
        lock();
    }

    /* read after the callbacks: a stop meanwhile may have made a new stream */
    publishStreamStatistics();
    callParamCallbacks();
    return asynSuccess;
}

/* ---- feature access ---- */

gboolean gemloCamera::hasFeature(const char *feature)
{
    if (genicam == NULL || feature == NULL)
        return FALSE;
    return arv_gc_get_node(genicam, feature) != NULL;
}

asynStatus gemloCamera::tryAddFeature(int *ADIdx, const char *featureString)
{
    if (device == NULL || featureString == NULL)
        return asynError;
    ArvGcNode *node = arv_device_get_feature(device, featureString);
    if (node == NULL || ARV_IS_GC_CATEGORY(node))
        return asynError;
    g_hash_table_insert(featureLookup, ADIdx, const_cast<char *>(featureString));
    return asynSuccess;
}

asynStatus gemloCamera::setIntegerValue(const char *feature, epicsInt32 value, epicsInt32 *rbv)
{
    static const char *functionName = "setIntegerValue";
    GError *error = NULL;

    if (feature == NULL) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: Cannot set integer value of a NULL feature\n", driverName, functionName);
        return asynError;
    }
    asynPrint(pasynUserSelf, ASYN_TRACEIO_DRIVER,
              "%s:%s: arv_device_set_integer_feature_value %s value %d\n", driverName,
              functionName, feature, value);
    /* A write the camera refused leaves *rbv as the caller set it (the value before). */
    writeIntegerFeature(device, feature, value, &error);
    if (cameraFailed(functionName, &error))
        return asynError;
    if (rbv == NULL)
        return asynSuccess;

    *rbv = value;
    ArvGcNode *node = arv_device_get_feature(device, feature);
    if (node != NULL && ARV_IS_GC_COMMAND(node))
        return asynSuccess;
    gint64 v = readIntegerFeature(device, feature, &error);
    if (cameraFailed(functionName, &error))
        return asynError;
    *rbv = low32(v);
    if (*rbv != value) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: feature %s value %d != rbv %d\n",
                  driverName, functionName, feature, value, *rbv);
        return asynError;
    }
    return asynSuccess;
}

asynStatus gemloCamera::setFloatValue(const char *feature, epicsFloat64 value, epicsFloat64 *rbv)
{
    static const char *functionName = "setFloatValue";
    GError *error = NULL;

    if (feature == NULL) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: Cannot set float value of a NULL feature\n", driverName, functionName);
        return asynError;
    }
    arv_device_set_float_feature_value(
        device, feature, withinFloatBounds(arv_device_get_feature(device, feature), value), &error);
    if (cameraFailed(functionName, &error))
        return asynError;
    if (rbv == NULL)
        return asynSuccess;

    double v = arv_device_get_float_feature_value(device, feature, &error);
    if (cameraFailed(functionName, &error)) {
        *rbv = value;
        return asynError;
    }
    *rbv = v;
    /* NaN read back is a mismatch too */
    if (!(fabs(value - v) <= 0.001)) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: value %f != rbv %f\n", driverName,
                  functionName, value, v);
        return asynError;
    }
    return asynSuccess;
}

/* Text features (strings, and enumerations by the names of their entries), with the read-back
   check of the integer and float writes. *rbv: the camera's text after the write, NULL when the
   camera refused it (Aravis's text, valid until the feature is next used). */
asynStatus gemloCamera::setStringValue(const char *feature, const char *value, const char **rbv)
{
    static const char *functionName = "setStringValue";
    GError *error = NULL;

    *rbv = NULL;
    asynPrint(pasynUserSelf, ASYN_TRACEIO_DRIVER,
              "%s:%s: arv_device_set_string_feature_value %s value %s\n", driverName,
              functionName, feature, value);
    arv_device_set_string_feature_value(device, feature, value, &error);
    if (cameraFailed(functionName, &error))
        return asynError;
    const char *v = arv_device_get_string_feature_value(device, feature, &error);
    if (cameraFailed(functionName, &error) || v == NULL)
        return asynError;
    *rbv = v;
    if (strcmp(v, value) != 0) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: feature %s value '%s' != rbv '%s'\n",
                  driverName, functionName, feature, value, v);
        return asynError;
    }
    return asynSuccess;
}

/* ---- feature polling ---- */

asynStatus gemloCamera::getNextFeature()
{
    static const char *functionName = "getNextFeature";
    GError *error = NULL;

    if (featureKeys == NULL) {
        featureKeys = g_hash_table_get_keys(featureLookup);
        featureIndex = 0;
        return getGeometry();
    }

    if (featureIndex < g_list_length(featureKeys)) {
        int *key = static_cast<int *>(g_list_nth_data(featureKeys, featureIndex));
        featureIndex++;
        int index = *key;
        const char *name = static_cast<const char *>(g_hash_table_lookup(featureLookup, key));
        ArvGcNode *node = (name != NULL && device != NULL) ? arv_device_get_feature(device, name)
                                                           : NULL;
        if (node == NULL)
            return asynError;

        /* an enumeration bound to a text parameter ("ARVS_") reads by its entry's name */
        asynParamType paramType = asynParamNotDefined;
        const bool asText = ARV_IS_GC_ENUMERATION(node) &&
                            getParamType(index, &paramType) == asynSuccess &&
                            paramType == asynParamOctet;
        if (ARV_IS_GC_ENUMERATION(node) && !asText) {
            gint64 v = arv_device_get_integer_feature_value(device, name, &error);
            if (cameraFailed(functionName, &error))
                return asynError;
            return setIntegerParam(index, low32(v));
        }
        GType type = asText ? G_TYPE_STRING : gemloFeatureValueType(node);
        if (type == G_TYPE_DOUBLE) {
            double v = arv_device_get_float_feature_value(device, name, &error);
            if (cameraFailed(functionName, &error))
                return asynError;
            if (index == ADAcquireTime)
                v /= 1000000.;
            if (index == ADAcquirePeriod && v > 0)
                v = 1. / v;
            return setDoubleParam(index, v);
        }
        if (type == G_TYPE_STRING) {
            /* a read that fails yields no string either */
            const char *text = arv_device_get_string_feature_value(device, name, &error);
            if (error != NULL)
                text = NULL;
            if (text == NULL) {
                asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Feature %s has NULL value\n",
                          driverName, functionName, name);
                cameraFailed(functionName, &error);
                return asynError;
            }
            return setStringParam(index, text);
        }
        if (ARV_IS_GC_COMMAND(node))
            return asynSuccess;

        gint64 v64 = readIntegerFeature(device, name, &error);
        if (cameraFailed(functionName, &error))
            return asynError;
        epicsInt32 v = low32(v64);
        if (index == ADGain)
            return setDoubleParam(index, static_cast<double>(v));
        if (index == ADAcquireTime)
            return setDoubleParam(index, v / 1000000.);
        if (index == ADAcquirePeriod) {
            double d = static_cast<double>(v);
            return setDoubleParam(index, d > 0 ? 1. / d : d);
        }
        return setIntegerParam(index, v);
    }

    asynStatus status = publishStreamStatistics();
    g_list_free(featureKeys);
    featureKeys = NULL;
    return status;
}

asynStatus gemloCamera::getAllFeatures()
{
    if (featureKeys != NULL) {
        g_list_free(featureKeys);
        featureKeys = NULL;
    }
    int status = getNextFeature();
    while (featureKeys != NULL)
        status |= getNextFeature();
    return static_cast<asynStatus>(status);
}

/* ---- dynamic feature parameters ---- */

/* The kind of value a feature holds, as a type letter binds it: I an integer, boolean,
   enumeration (by value) or command, D a floating-point feature, S a string or an enumeration
   (by the names of its entries). kind: its name for messages, NULL for a node without a value. */
struct gemloFeatureKind {
    const char *kind;
    char letter;
};

static gemloFeatureKind featureKind(ArvGcNode *node)
{
    /* an enumeration implements the integer and the string interface: tested first */
    if (ARV_IS_GC_ENUMERATION(node))
        return {"an enumeration", 'I'};
    if (ARV_IS_GC_COMMAND(node))
        return {"a command", 'I'};
    if (ARV_IS_GC_FLOAT(node))
        return {"a floating-point", 'D'};
    if (ARV_IS_GC_STRING(node))
        return {"a string", 'S'};
    if (ARV_IS_GC_INTEGER(node))
        return {"an integer", 'I'};
    if (ARV_IS_GC_BOOLEAN(node))
        return {"a boolean", 'I'};
    return {NULL, '\0'};
}

asynStatus gemloCamera::drvUserCreate(asynUser *pasynUser, const char *drvInfo,
                                      const char **pptypeName, size_t *psize)
{
    static const char *functionName = "drvUserCreate";
    GError *error = NULL;
    int index;

    if (drvInfo != NULL && findParam(drvInfo, &index) != asynSuccess && strlen(drvInfo) > 5 &&
        strncmp(drvInfo, "ARV", 3) == 0 && drvInfo[4] == '_') {
        if (nextFeatureSlot >= NFEATURES) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                      "%s:%s: Not enough space allocated to store all camera features, increase "
                      "NFEATURES\n",
                      driverName, functionName);
            return asynError;
        }
        const char *featureName = drvInfo + 5;
        if (!hasFeature(featureName)) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Parameter '%s' doesn't exist on camera\n",
                      driverName, functionName, featureName);
            return asynError;
        }
        asynParamType type;
        switch (drvInfo[3]) {
        case 'I':
            type = asynParamInt32;
            break;
        case 'D':
            type = asynParamFloat64;
            break;
        case 'S':
            type = asynParamOctet;
            break;
        default:
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                      "%s:%s: Expected ARVx_... where x is one of I, D or S. Got '%c'\n",
                      driverName, functionName, drvInfo[3]);
            return asynError;
        }
        /* A letter that does not fit the feature would read 0 or "(null)" and write nothing. */
        ArvGcNode *featureNode = arv_gc_get_node(genicam, featureName);
        const gemloFeatureKind kind = featureKind(featureNode);
        const bool fits = kind.letter == drvInfo[3] ||
                          (drvInfo[3] == 'S' && ARV_IS_GC_ENUMERATION(featureNode));
        if (!fits) {
            if (kind.kind != NULL)
                asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                          "%s:%s: Parameter '%s' is %s feature (%s), not of type '%c': bind it "
                          "as 'ARV%c_%s'\n",
                          driverName, functionName, featureName, kind.kind,
                          arv_dom_node_get_node_name(ARV_DOM_NODE(featureNode)), drvInfo[3],
                          kind.letter, featureName);
            else
                asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                          "%s:%s: Parameter '%s' is a %s node, which holds no value\n",
                          driverName, functionName, featureName,
                          arv_dom_node_get_node_name(ARV_DOM_NODE(featureNode)));
            return asynError;
        }
        /* The slot's address becomes the map key; bind only a parameter that exists. */
        int *slot = &features[nextFeatureSlot];
        if (createParam(drvInfo, type, slot) != asynSuccess)
            return asynError;
        if (connectionValid == 1) {
            if (type == asynParamInt32) {
                ArvGcNode *node = arv_device_get_feature(device, featureName);
                if (node != NULL && ARV_IS_GC_COMMAND(node)) {
                    setIntegerParam(*slot, 0);
                } else {
                    gint64 v = readIntegerFeature(device, featureName, &error);
                    if (!cameraFailed(functionName, &error))
                        setIntegerParam(*slot, low32(v));
                }
            } else if (type == asynParamFloat64) {
                double v = arv_device_get_float_feature_value(device, featureName, &error);
                if (!cameraFailed(functionName, &error))
                    setDoubleParam(*slot, v);
            } else {
                const char *text = arv_device_get_string_feature_value(device, featureName, &error);
                if (cameraFailed(functionName, &error) || text == NULL)
                    text = "(null)";
                epicsStdoutPrintf("gemloCamera: Adding feature %s with value: %s\n", featureName,
                                  text);
                setStringParam(*slot, text);
            }
        }
        g_hash_table_insert(featureLookup, slot, epicsStrDup(featureName));
        nextFeatureSlot++;
    }
    return asynPortDriver::drvUserCreate(pasynUser, drvInfo, pptypeName, psize);
}

/* ---- parameter writes ---- */

asynStatus gemloCamera::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    int function = pasynUser->reason;
    const char *reasonName = NULL;
    if (getParamName(0, function, &reasonName) != asynSuccess || reasonName == NULL)
        reasonName = "unknownReason";
    epicsInt32 rbv = 0;
    asynStatus status = asynSuccess;
    cameraReason[0] = '\0';

    /* A parameter without a value differs from every value. */
    const bool hadValue = getIntegerParam(function, &rbv) == asynSuccess;
    if (!hadValue || rbv != value)
        status = setIntegerParam(function, value);
    /* a refused write leaves the value it found */
    auto refuse = [&]() {
        if (hadValue)
            setIntegerParam(function, rbv);
        status = asynError;
    };

    if (function == GemloReset) {
        status = connectToCamera();
        if (connectionValid != 1)
            setIntegerParam(ADStatus, ADStatusDisconnected);
    } else if (camera == NULL || connectionValid != 1) {
        setIntegerParam(ADStatus, ADStatusDisconnected);
        /* nothing started */
        refuse();
    } else if (function == GemloConnection) {
        /* the probe: connected */
    } else if (function == GemloLeftShift) {
        if (value < 0 || value > 1) {
            setIntegerParam(function, rbv);
            status = asynError;
        }
    } else if (function == ADAcquire) {
        int state = ADStatusIdle;
        getIntegerParam(ADStatus, &state);
        if (value && rbv && state == ADStatusAcquire) {
            /* already acquiring: a start would only give the stream 20 more buffers */
        } else {
            status = value ? start() : stop();
            getIntegerParam(ADStatus, &state);
            /* a start refused before the camera ran leaves Acquire as it was */
            if (value && status != asynSuccess && state != ADStatusAcquire)
                setIntegerParam(ADAcquire, rbv);
        }
    } else if (function == GemloDropped) {
        /* a count of the driver's */
        setIntegerParam(function, rbv);
        status = asynError;
    } else if (function == ADBinX || function == ADBinY || function == ADMinX ||
               function == ADMinY || function == ADSizeX || function == ADSizeY ||
               function == NDDataType || function == NDColorMode) {
        status = setGeometry();
    } else if (function == ADReverseX || function == ADReverseY || function == ADFrameType) {
        if (value != 0)
            refuse();
    } else if (function == ADNumExposures) {
        if (value != 1) {
            setIntegerParam(ADNumExposures, 1);
            status = asynError;
        }
    } else if (function == GemloGetFeatures || function == GemloFrameRetention ||
               function == GemloPktResend || function == GemloPktTimeout) {
        /* stored; read later */
    } else if (function < GemloCompleted) {
        status = ADDriver::writeInt32(pasynUser, value);
    } else {
        const char *name = static_cast<const char *>(g_hash_table_lookup(featureLookup, &function));
        if (name == NULL) {
            refuse();
        } else {
            ArvGcNode *node = arv_device_get_feature(device, name);
            if (node != NULL && ARV_IS_GC_COMMAND(node)) {
                GError *error = NULL;
                arv_gc_command_execute(ARV_GC_COMMAND(node), &error);
                if (cameraFailed("writeInt32", &error))
                    status = asynError;
            } else {
                status = setIntegerValue(name, value, &rbv);
                if (status != asynSuccess)
                    setIntegerParam(function, rbv);
            }
        }
    }

    passCameraReason(pasynUser, status);
    callParamCallbacks();
    if (function == GemloConnection)
        return status;
    if (status != asynSuccess)
        asynPrint(pasynUser, ASYN_TRACE_ERROR,
                  "%s:writeInt32 error, status=%d function=%d %s, value=%d\n", driverName, status,
                  function, reasonName, value);
    else
        asynPrint(pasynUser, ASYN_TRACEIO_DRIVER, "%s:writeInt32: function=%d %s, value=%d\n",
                  driverName, function, reasonName, value);
    return status;
}

asynStatus gemloCamera::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    int function = pasynUser->reason;
    const char *reasonName = NULL;
    if (getParamName(0, function, &reasonName) != asynSuccess || reasonName == NULL)
        reasonName = "unknownReason";
    epicsFloat64 rbv = 0.0;
    cameraReason[0] = '\0';
    const bool hadValue = getDoubleParam(function, &rbv) == asynSuccess;
    const epicsFloat64 before = rbv;
    epicsInt32 i_rbv;
    asynStatus status = setDoubleParam(function, value);
    const char *name = static_cast<const char *>(g_hash_table_lookup(featureLookup, &function));
    /* a refused write leaves the value it found */
    auto refuse = [&]() {
        if (hadValue)
            setDoubleParam(function, before);
        status = asynError;
    };
    /* A write the camera refused reads nothing back: noReadBack (integer features) and NaN
       (floating-point ones) stand for that, and the parameter then keeps its value before. */
    const epicsInt32 noReadBack = INT32_MIN;
    auto readBack = [&](epicsInt32 v) { return v == noReadBack ? NAN : static_cast<double>(v); };

    if (camera == NULL || connectionValid != 1) {
        refuse();
    } else if (name != NULL && isnan(value)) {
        /* nothing sensible to send to a camera */
        refuse();
    } else if (function == ADGain || function == ADAcquireTime || function == ADAcquirePeriod) {
        if (name == NULL) {
            refuse();
        } else {
            GType type = gemloFeatureValueType(arv_device_get_feature(device, name));
            /* the parameter shows what the camera took, converted to the parameter's unit */
            double shown = NAN;
            rbv = NAN;
            if (function == ADGain) {
                if (type == G_TYPE_DOUBLE) {
                    status = setFloatValue(name, value, &rbv);
                } else {
                    epicsInt32 i = toInt32(value);
                    i_rbv = noReadBack;
                    status = setIntegerValue(name, i, &i_rbv);
                    if (strcmp(name, "GainRawChannelA") == 0)
                        setIntegerValue("GainRawChannelB", i, NULL);
                    rbv = readBack(i_rbv);
                }
                shown = rbv;
            } else if (function == ADAcquireTime) {
                if (type == G_TYPE_DOUBLE) {
                    status = setFloatValue(name, value * 1000000., &rbv);
                } else {
                    i_rbv = noReadBack;
                    status = setIntegerValue(name, toInt32(value * 1000000.), &i_rbv);
                    rbv = readBack(i_rbv);
                }
                shown = rbv / 1000000.;
            } else {
                if (value <= 0.0)
                    value = 0.1;
                if (type == G_TYPE_DOUBLE) {
                    status = setFloatValue(name, 1.0 / value, &rbv);
                    /* a read-back of zero or less has no period: the one written if the camera
                       took it, else the one before */
                    if (!isnan(rbv))
                        shown = rbv > 0.0 ? 1.0 / rbv : (status == asynSuccess ? value : before);
                } else if (type == G_TYPE_INT64) {
                    i_rbv = noReadBack;
                    status = setIntegerValue(name, toInt32(1.0 / value), &i_rbv);
                    if (i_rbv != noReadBack) {
                        rbv = i_rbv > 0 ? static_cast<double>(i_rbv) : 0.1;
                        shown = 1.0 / rbv;
                    }
                } else {
                    status = asynError;
                }
            }
            if (isnan(rbv))
                rbv = before;
            setDoubleParam(function, std::isfinite(shown) ? shown : before);
        }
    } else if (name != NULL) {
        rbv = NAN;
        status = setFloatValue(name, value, &rbv);
        if (isnan(rbv)) {
            refuse();
            rbv = before;
        } else {
            setDoubleParam(function, rbv);
        }
    } else if (function < GemloCompleted) {
        status = asynPortDriver::writeFloat64(pasynUser, value);
    }

    passCameraReason(pasynUser, status);
    callParamCallbacks();
    if (status != asynSuccess)
        asynPrint(pasynUser, ASYN_TRACE_ERROR,
                  "%s:writeFloat64 error, status=%d function=%d %s, value=%f, rbv=%f\n",
                  driverName, status, function, reasonName, value, rbv);
    else
        asynPrint(pasynUser, ASYN_TRACEIO_DRIVER, "%s:writeFloat64: function=%d %s, value=%f\n",
                  driverName, function, reasonName, value);
    return status;
}

asynStatus gemloCamera::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                   size_t *nActual)
{
    int function = pasynUser->reason;
    const char *name = static_cast<const char *>(g_hash_table_lookup(featureLookup, &function));
    asynParamType type = asynParamNotDefined;
    /* Text parameters without a feature, and anything that is not text, are the parameter
       library's. */
    if (name == NULL || value == NULL || getParamType(function, &type) != asynSuccess ||
        type != asynParamOctet)
        return asynPortDriver::writeOctet(pasynUser, value, maxChars, nActual);

    const char *reasonName = NULL;
    if (getParamName(0, function, &reasonName) != asynSuccess || reasonName == NULL)
        reasonName = "unknownReason";
    cameraReason[0] = '\0';
    const std::string text(value, strnlen(value, maxChars));
    asynStatus status = asynError;
    /* nothing is stored before the camera took it: a refusal leaves the value before */
    if (camera != NULL && connectionValid == 1) {
        const char *rbv = NULL;
        status = setStringValue(name, text.c_str(), &rbv);
        if (rbv != NULL)
            setStringParam(function, rbv);
    }
    if (status == asynSuccess && nActual != NULL)
        *nActual = text.size();

    passCameraReason(pasynUser, status);
    callParamCallbacks();
    if (status != asynSuccess)
        asynPrint(pasynUser, ASYN_TRACE_ERROR,
                  "%s:writeOctet error, status=%d function=%d %s, value=%s\n", driverName,
                  status, function, reasonName, text.c_str());
    else
        asynPrint(pasynUser, ASYN_TRACEIO_DRIVER, "%s:writeOctet: function=%d %s, value=%s\n",
                  driverName, function, reasonName, text.c_str());
    return status;
}
