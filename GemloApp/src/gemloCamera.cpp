/* gemloCamera: one GigE Vision camera as an areaDetector port, through Aravis 0.8.
 *
 * Every good frame lands in the data block of an NDArray from the port's pool (the array is the
 * stream buffer's memory), travels from the stream's thread to the driver's thread through a
 * lock-free message queue and goes to the array callbacks without a pixel copy.
 *
 * This unit: the driver's construction and own parameters, the report, the shell command, the
 * exit handler and the handling of camera errors. gemloCameraPvt.h lists the others.
 */
#include <math.h>
#include <stdarg.h>
#include <stdint.h>

#include "epicsExit.h"
#include "epicsExport.h"
#include "epicsStdio.h"
#include "epicsString.h"
#include "gemloCameraPvt.h"
#include "iocsh.h"

std::atomic<int> iocRunning{0};

static_assert(sizeof(ArvBuffer *) <= GEMLO_QUEUE_MSG_SIZE, "a frame message holds one pointer");

/* True when a camera call reported an error. Aravis's reason goes to the trace, on a line of
   its own, and is kept for the client of the write under way; the error is freed. */
bool gemloCamera::cameraFailed(const char *functionName, GError **error)
{
    if (*error == NULL)
        return false;
    const char *reason = (*error)->message != NULL ? (*error)->message : "unknown error";
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: %s\n", driverName, functionName, reason);
    snprintf(this->reason, sizeof this->reason, "%s", reason);
    g_clear_error(error);
    return true;
}

/* A refusal of the driver's own: one trace line, and its text kept for the client of the
   request under way, as cameraFailed keeps Aravis's. */
void gemloCamera::refusal(const char *functionName, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: %s\n", driverName, functionName, reason);
}

/* Gives the client of a failed request the reason kept for it, if there is one. */
void gemloCamera::passReason(asynUser *pasynUser, asynStatus status)
{
    if (status != asynSuccess && reason[0] != '\0')
        asynSetError(pasynUser, "%s", reason);
}


/* ---- library-local functions ---- */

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

/* ---- construction, report, shell command ---- */

/* The own parameters, in creation order: every standard parameter's index is below the first,
   every dynamic one above the last. */
const gemloCamera::ownParam gemloCamera::ownParams[] = {
    {GemloCompletedString, asynParamFloat64, &gemloCamera::GemloCompleted},
    {GemloFailuresString, asynParamFloat64, &gemloCamera::GemloFailures},
    {GemloUnderrunsString, asynParamFloat64, &gemloCamera::GemloUnderruns},
    {GemloFrameRetentionString, asynParamInt32, &gemloCamera::GemloFrameRetention},
    {GemloMissingPktsString, asynParamInt32, &gemloCamera::GemloMissingPkts},
    {GemloResentPktsString, asynParamInt32, &gemloCamera::GemloResentPkts},
    {GemloDroppedString, asynParamInt32, &gemloCamera::GemloDropped},
    {GemloPktResendString, asynParamInt32, &gemloCamera::GemloPktResend},
    {GemloPktTimeoutString, asynParamInt32, &gemloCamera::GemloPktTimeout},
    {GemloLeftShiftString, asynParamInt32, &gemloCamera::GemloLeftShift},
    {GemloConnectionString, asynParamInt32, &gemloCamera::GemloConnection},
    {GemloGetFeaturesString, asynParamInt32, &gemloCamera::GemloGetFeatures},
    {GemloPktSizeString, asynParamInt32, &gemloCamera::GemloPktSize},
    {GemloPktDelayString, asynParamInt32, &gemloCamera::GemloPktDelay},
    {GemloSocketBufferString, asynParamInt32, &gemloCamera::GemloSocketBuffer},
    {GemloSocketBufferSizeString, asynParamInt32, &gemloCamera::GemloSocketBufferSize},
    {GemloPacketSocketString, asynParamInt32, &gemloCamera::GemloPacketSocket},
    {GemloResetString, asynParamInt32, &gemloCamera::GemloReset},
};

gemloCamera::gemloCamera(const char *portName, const char *cameraName, int maxBuffers,
                         size_t maxMemory, int priority, int stackSize)
    : ADDriver(portName, 1, static_cast<int>(sizeof ownParams / sizeof ownParams[0]) + NFEATURES,
               maxBuffers, maxMemory, 0, 0, 0, 1, priority, stackSize),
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
      GemloPktSize(-1),
      GemloPktDelay(-1),
      GemloSocketBuffer(-1),
      GemloSocketBufferSize(-1),
      GemloPacketSocket(-1),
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
      refusedFrames(0),
      statisticsPublished(),
      refusedRun(),
      packetSizeInUse(1500),
      streamSetup(),
      shortfallSaid(),
      reason(),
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

    for (const ownParam &p : ownParams)
        createParam(p.drvInfo, p.type, &(this->*p.index));

    setIntegerParam(ADReverseX, 0);
    setIntegerParam(ADReverseY, 0);
    setIntegerParam(ADImageMode, ADImageContinuous);
    setIntegerParam(ADNumImages, 100);
    /* the statistics: 0 at every connection (connectToCamera) */
    setIntegerParam(GemloFrameRetention, 100000);
    setIntegerParam(GemloPktResend, 1);
    setIntegerParam(GemloPktTimeout, 20000);
    setIntegerParam(GemloLeftShift, 1);
    /* GigE Vision tuning: 1500-byte packets, and the camera's delay and the library's receive
       path and socket buffer as they are (-1: GevSCPD is not written) */
    setIntegerParam(GemloPktSize, 1500);
    setIntegerParam(GemloPktDelay, -1);
    setIntegerParam(GemloSocketBuffer, 0);
    setIntegerParam(GemloSocketBufferSize, 0);
    setIntegerParam(GemloPacketSocket, 1);
    setIntegerParam(GemloReset, 0);
    /* values from the start, so that their records are defined before anyone writes them */
    setIntegerParam(GemloGetFeatures, 0);
    setIntegerParam(GemloConnection, 0);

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
        reportGigE(fp);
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
