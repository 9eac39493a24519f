/* gemloCamera: acquisition. Start and stop, the array-backed stream buffers, and the driver's
 * thread, which takes finished frames off the frame queue, completes single and multiple
 * acquisitions, and reads features back between frames.
 */
#include "epicsStdio.h"
#include "epicsTime.h"
#include "gemloCameraPvt.h"

void destroyBuffer(gpointer data)
{
    if (data != NULL)
        static_cast<NDArray *>(data)->release();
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
    checkReceiveBuffer();

    for (int i = 0; i < GEMLO_NUM_BUFFERS; ++i) {
        if (allocBuffer() != asynSuccess) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: allocBuffer returned error\n",
                      driverName, functionName);
            setIntegerParam(ADStatus, statusBefore);
            return asynError;
        }
    }
    arv_camera_start_acquisition(camera, &error);
    if (cameraFailed(functionName, &error)) {
        /* the camera does not stream: the detector is not acquiring, whatever it was before */
        setIntegerParam(ADStatus, statusBefore == ADStatusAcquire ? ADStatusIdle : statusBefore);
        status = asynError;
    }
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
        refusal(functionName, "Cannot allocate buffer on a NULL stream");
        return asynError;
    }
    size_t dims[2] = {1, 1};
    size_t size = static_cast<size_t>(payload);
    NDArray *pRaw = pNDArrayPool->alloc(2, dims, NDInt8, size, NULL);
    if (pRaw == NULL) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: error allocating raw buffer\n",
                  driverName, functionName);
        snprintf(reason, sizeof reason,
                 "the array pool has no room for %d buffers of %zu bytes (maxBuffers, maxMemory)",
                 GEMLO_NUM_BUFFERS, size);
        return asynError;
    }
    /* The array is the buffer's memory and its user data; ending the buffer releases it. */
    ArvBuffer *buffer = arv_buffer_new_full(size, pRaw->pData, pRaw, destroyBuffer);
    arv_stream_push_buffer(stream, buffer);
    return asynSuccess;
}

/* Gives a processed buffer straight back to the stream when nothing else holds its array (no
   plugin queued it): the array is as the pool would hand it out again, so the frame costs no
   buffer object, no pool round trip and no cold memory. False when it must be replaced: a
   plugin still holds the array, or the payload has changed since it was made. */
bool gemloCamera::recycleBuffer(ArvBuffer *buffer)
{
    NDArray *pRaw = static_cast<NDArray *>(const_cast<void *>(arv_buffer_get_user_data(buffer)));
    if (pRaw == NULL || stream == NULL || pRaw->getReferenceCount() != 1 ||
        pRaw->dataSize != static_cast<size_t>(payload))
        return false;
    pRaw->pAttributeList->clear();
    pRaw->codec.clear();
    pRaw->compressedSize = pRaw->dataSize;
    arv_stream_push_buffer(stream, buffer);
    return true;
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
            g_object_unref(buffer);
            stop();
            setIntegerParam(ADAcquire, 0);
            callParamCallbacks();
            asynPrint(pasynUserSelf, ASYN_TRACE_FLOW, "%s:%s: acquisition completed\n", driverName,
                      functionName);
        } else if (!complete && acquire && connectionValid == 1) {
            /* None for a lost camera or after the exit handler: there is no stream to take it.
               None after a stop: the idle stream would hold the array, and a camera that
               streams whatever buffers it has (Fake_1) would fill it, and so on for ever. */
            if (!recycleBuffer(buffer)) {
                g_object_unref(buffer);
                allocBuffer();
            }
        } else {
            g_object_unref(buffer);
        }
        unlock();
    }
}
