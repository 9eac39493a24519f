/* gemloCamera: the frame path. The stream thread's "new-buffer" handler with its throttled
 * reports, the one pass over pixels, the turning of a finished buffer into an array, and the
 * stream statistics.
 */
#include <stdarg.h>
#include <string.h>

#include "epicsStdio.h"
#include "epicsTime.h"
#include "gemloCameraPvt.h"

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

/* The statistics parameters as totals since the connection was made: the streams it ended
   plus the current one (none: nothing is set), and the buffers dropped at a full queue. A frame
   the stream completed but processBuffer refused (its size does not fit its format and region,
   as when packets larger than the link carries arrive cut short) is a failure too. */
asynStatus gemloCamera::publishStreamStatistics()
{
    if (stream == NULL)
        return asynSuccess;
    gemloStreamTotals t = endedStreams;
    addStreamCounts(stream, t);
    t.failures += refusedFrames;
    return setStatistics(t, ARV_IS_GV_STREAM(stream));
}

/* The five statistics parameters from totals, the packet counts only where the stream keeps
   them, and GemloDropped. The status is that of the three buffer counts. */
asynStatus gemloCamera::setStatistics(const gemloStreamTotals &t, bool packetCounts)
{
    int status = setDoubleParam(GemloCompleted, static_cast<double>(t.completed));
    status |= setDoubleParam(GemloFailures, static_cast<double>(t.failures));
    status |= setDoubleParam(GemloUnderruns, static_cast<double>(t.underruns));
    if (packetCounts) {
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

/* ---- frame processing ---- */

/* The array's dimensions: the frame's region laid out as its colour mode lays samples out
   (RGB1: the colour first). The samples per pixel; 0 for a mode without a layout. */
static size_t describeDimensions(NDArray *pRaw, int colorMode, ArvBuffer *buffer, int binx,
                                 int biny)
{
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
        return 0;
    }
    const int width = arv_buffer_get_image_width(buffer);
    const int height = arv_buffer_get_image_height(buffer);
    const int xOffset = arv_buffer_get_image_x(buffer);
    const int yOffset = arv_buffer_get_image_y(buffer);
    pRaw->dims[xDim].size = width > 0 ? static_cast<size_t>(width) : 0;
    pRaw->dims[xDim].offset = xOffset > 0 ? static_cast<size_t>(xOffset) : 0;
    pRaw->dims[xDim].binning = binx;
    pRaw->dims[yDim].size = height > 0 ? static_cast<size_t>(height) : 0;
    pRaw->dims[yDim].offset = yOffset > 0 ? static_cast<size_t>(yOffset) : 0;
    pRaw->dims[yDim].binning = biny;
    return samplesPerPixel;
}

/* Bytes of a frame of this shape; a frame too large to count (SIZE_MAX) matches no data
   size. */
static size_t expectedBytes(int width, int height, size_t samplesPerPixel,
                            size_t bytesPerSample)
{
    size_t pixels, samples, bytes;
    if (width < 0 || height < 0 ||
        __builtin_mul_overflow(static_cast<size_t>(width), static_cast<size_t>(height),
                               &pixels) ||
        __builtin_mul_overflow(pixels, samplesPerPixel, &samples) ||
        __builtin_mul_overflow(samples, bytesPerSample, &bytes))
        return SIZE_MAX;
    return bytes;
}

/* The significant bits per element of a frame of fmt. With leftShift, 16-bit samples are
   shifted up to the top bit of the word first: nothing is lost, and Mono16 is left as it is. */
static int alignSamples(NDArray *pRaw, ArvPixelFormat fmt, size_t size, bool leftShift)
{
    if (pRaw->dataType != NDUInt16)
        return 8;
    const int bits = gemloSampleDepth(fmt);
    if (!leftShift)
        return bits;
    const size_t bytes = size < pRaw->dataSize ? size : pRaw->dataSize;
    if (bits < 16)
        gemloShiftSamplesLeft(static_cast<epicsUInt16 *>(pRaw->pData), bytes / 2, 16 - bits);
    return 16;
}

/* A refused frame's trace line, throttled as the bad-buffer reports are: a camera whose
   packets outgrow the link has every frame refused, hundreds a second. */
void gemloCamera::reportRefusedFrame(const char *format, ...)
{
    const int suppressed = throttledRunCount(refusedRun);
    if (suppressed < 0)
        return;
    char text[200];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (suppressed == 0)
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:processBuffer: %s\n", driverName, text);
    else
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:processBuffer: %s, %d msgs suppressed.\n",
                  driverName, text, suppressed);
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

    /* what the frame is */
    ArvPixelFormat fmt = arv_buffer_get_image_pixel_format(buffer);
    int colorMode = 0, dataType = 0, bayerFormat = 0;
    if (!gemloFindColorMode(fmt, &colorMode, &dataType, &bayerFormat)) {
        reportRefusedFrame("unknown pixel format %d", static_cast<int>(fmt));
        refusedFrames++;
        return asynError;
    }
    pRaw->pAttributeList->add("BayerPattern", "Bayer Pattern", NDAttrInt32, &bayerFormat);
    pRaw->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &colorMode);
    pRaw->dataType = static_cast<NDDataType_t>(dataType);
    const size_t samplesPerPixel = describeDimensions(pRaw, colorMode, buffer, binx, biny);
    if (samplesPerPixel == 0) {
        reportRefusedFrame("unknown colorMode %d", colorMode);
        refusedFrames++;
        return asynError;
    }

    /* its samples shifted in place (of a short frame, the part it has), then whether it came
       whole */
    size_t size = 0;
    arv_buffer_get_data(buffer, &size);
    const int bits = alignSamples(pRaw, fmt, size, leftShift != 0);
    const int width = arv_buffer_get_image_width(buffer);
    const int height = arv_buffer_get_image_height(buffer);
    const size_t expected =
        expectedBytes(width, height, samplesPerPixel, dataType == NDUInt16 ? 2 : 1);
    if (expected != size) {
        reportRefusedFrame("w: %d, h: %d, size: %zu, expected_size: %zu", width, height, size,
                           expected);
        refusedFrames++;
        return asynError;
    }
    endRun(refusedRun);

    /* A frame refused above is no image of the acquisition: only now is it counted. */
    setIntegerParam(NDArrayCounter, arrayCounter);
    setIntegerParam(ADNumImagesCounter, numImagesCounter);
    if (imageMode == ADImageMultiple) {
        int64_t left = static_cast<int64_t>(numImages) - numImagesCounter;
        setDoubleParam(ADTimeRemaining, static_cast<double>(left) * acquirePeriod);
    }
    pRaw->bitsPerElement = bits;
    setIntegerParam(NDBitsPerElement, bits);
    /* what the array is, as every array port says it (each set posts only when it changes) */
    setIntegerParam(NDUniqueId, pRaw->uniqueId);
    setDoubleParam(NDTimeStamp, pRaw->timeStamp);
    setIntegerParam(NDEpicsTSSec, static_cast<int>(pRaw->epicsTS.secPastEpoch));
    setIntegerParam(NDEpicsTSNsec, static_cast<int>(pRaw->epicsTS.nsec));
    setIntegerParam(NDNDimensions, pRaw->ndims);
    for (int i = 0; i < ND_ARRAY_MAX_DIMS; ++i)
        setIntegerParam(NDDimensionSize[i], i < pRaw->ndims ? static_cast<int>(pRaw->dims[i].size) : 0);
    setIntegerParam(NDArraySizeZ, pRaw->ndims == 3 ? static_cast<int>(pRaw->dims[0].size) : 0);
    setIntegerParam(NDBayerPattern, bayerFormat);

    if (arrayCallbacks) {
        unlock();
        asynPrint(pasynUserSelf, ASYN_TRACE_FLOW, "%s:%s: calling imageData callback\n",
                  driverName, functionName);
        doCallbacksGenericPointer(pRaw, NDArrayData, 0);
        lock();
    }

    /* Read after the callbacks (a stop meanwhile may have made a new stream), at most once per
       poll tick: the stream's thread writes its counts for every packet, and reading them for
       every frame moves them between the two threads' caches. A stop publishes the last. */
    if (statisticsPublished.secPastEpoch == 0 ||
        epicsTimeDiffInSeconds(&pRaw->epicsTS, &statisticsPublished) >= 0.025 ||
        epicsTimeDiffInSeconds(&pRaw->epicsTS, &statisticsPublished) < 0.0) {
        statisticsPublished = pRaw->epicsTS;
        publishStreamStatistics();
    }
    callParamCallbacks();
    return asynSuccess;
}
