/* gemloCamera: the connection to the camera. Opening it by name, the GigE Vision packet size,
 * the stream with its settings, the identity, sensor and geometry read once per connection, the
 * bindings of gain, exposure and frame period, and the device's "control-lost" handler.
 */
#include "epicsStdio.h"
#include "epicsThread.h"
#include "gemloCameraPvt.h"

// Drops the reference the driver holds. The caller's own pointer is not cleared, so it must set
// that to NULL itself, as connectToCamera does.
void releaseStream(ArvStream *stream, gemloCamera *pPvt)
{
    arv_stream_set_emit_signals(stream, FALSE);
    // Matches on both function and data, so pPvt must be the same driver pointer that
    // makeStreamObject connected with.
    g_signal_handlers_disconnect_by_func(stream, (gpointer)newBufferCallback, pPvt);
    g_object_unref(stream);
}

// Raises flags and touches no Aravis object: the signal is emitted while the device is in use, so
// the work of reconnecting is left to the thread that takes controlLost.
void controlLostCallback(ArvDevice *, gemloCamera *pPvt)
{
    pPvt->connectionValid = 0;
    /* after the connection flag, so that the thread that takes this sees the connection gone */
    pPvt->controlLost = 1;
}

/* ---- camera connection ---- */

asynStatus gemloCamera::makeCameraObject()
{
    // A failure after the camera was opened leaves camera set with device or genicam NULL, so a
    // non-NULL camera alone does not mean a usable connection. The next call releases what was
    // left behind.
    static const char *functionName = "makeCameraObject";
    GError *error = NULL;

    if (camera != NULL) {
        // Something else, such as a stream, may still hold the old device after the camera is
        // released; without the disconnect its signal would go on reaching this driver.
        if (device != NULL)
            g_signal_handlers_disconnect_by_func(device, (gpointer)controlLostCallback, this);
        g_object_unref(camera);
        camera = NULL;
    }
    // Both pointers are borrowed from the camera object, so they are not released here, but they
    // must not outlive it.
    device = NULL;
    genicam = NULL;

    epicsStdoutPrintf("gemloCamera: Looking for camera '%s'... \n", cameraName);
    camera = arv_camera_new(cameraName, &error);
    // An object returned together with an error counts as a failure; dropping it here lets the one
    // NULL test below cover both cases.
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
    genicam = arv_device_get_genicam(device);
    if (genicam == NULL) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: No genicam element associated with camera\n", driverName, functionName);
        return asynError;
    }
    return asynSuccess;
}

/* A stream of the camera, with the GigE Vision packet settings applied first (the stream takes
   the packet size and receive path when it is made); NULL, with the error, when none. */
ArvStream *gemloCamera::createStream(GError **error)
{
    applyPacketSettings();
    ArvStream *s = arv_camera_create_stream(camera, NULL, NULL, error);
    if (*error != NULL && s != NULL) {
        g_object_unref(s);
        s = NULL;
    }
    return s;
}

asynStatus gemloCamera::makeStreamObject()
{
    // Makes two attempts: one on the present camera, then, after a 5 second wait that blocks the
    // caller, one on a newly opened camera. The second replaces camera, device and genicam, so a
    // caller must not keep copies of these across the call.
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

    stream = createStream(&error);
    if (stream == NULL) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Making stream failed, retrying in 5s...\n",
                  driverName, functionName);
        cameraFailed(functionName, &error);
        epicsThreadSleep(5.0);
        asynStatus status = makeCameraObject();
        if (status != asynSuccess)
            return status;
        stream = createStream(&error);
        if (stream == NULL) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Making stream failed\n",
                      driverName, functionName);
            cameraFailed(functionName, &error);
            return asynError;
        }
    }

    // Settings go in before signals are enabled and the handler is connected, so no buffer is
    // handled under unset properties.
    setStreamProperties();
    // Aravis streams do not emit "new-buffer" unless asked to.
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

    // Cleared first, so that each early return below leaves the connection marked invalid.
    connectionValid = 0;
    controlLost = 0;
    if (camera != NULL) {
        // A failure here does not end the sequence: the old camera may be the very one that was
        // lost.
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
    refusedFrames = 0;
    droppedBuffers = 0;
    setStatistics(endedStreams, true);

    status = makeCameraObject();
    if (status != asynSuccess)
        return status;

    // The camera object is new, but the camera itself may still be acquiring from before.
    arv_camera_stop_acquisition(camera, &error);
    cameraFailed(functionName, &error);
    setIntegerParam(ADStatus, ADStatusIdle);

    // Stays 0 for a device that is not GigE Vision and for a failed read; the test below then also
    // avoids a division by zero. A frequency of 125000000 gives 1e9 / 125000000 = 8 ns.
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

    // Connected only now because makeStreamObject may have replaced the device; a handler
    // connected earlier could sit on the discarded one.
    g_signal_connect_data(device, "control-lost", G_CALLBACK(controlLostCallback), this, NULL,
                          static_cast<GConnectFlags>(0));

    // From here on failures are collected instead of returned, so one unreadable item does not
    // stop the connection. Codes are combined by OR, which can yield a different code (asynTimeout
    // 1 | asynOverflow 2 = 3, asynError), so compare the result with asynSuccess only.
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
    // Not every camera has this feature, and its absence is not counted as an error.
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

    // When the camera's geometry cannot be read, the parameters are set to unbinned 8-bit mono and
    // written to the camera, rather than left at values from before.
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
        // writeIntegerFeature accepts either kind of node: for a boolean feature the 1 is written
        // as TRUE. A refusal does not change the returned status.
        writeIntegerFeature(device, "AcquisitionFrameRateEnable", 1, &error);
        cameraFailed(functionName, &error);
        if (hasFeature("AcquisitionFrameRateEnabled")) {
            writeIntegerFeature(device, "AcquisitionFrameRateEnabled", 1, &error);
            cameraFailed(functionName, &error);
        }
    }

    // Set even if status already holds an error from the identity or sensor reads, so an error
    // returned from here on does not mean that the connection is invalid.
    connectionValid = 1;
    epicsStdoutPrintf("gemloCamera: Done.\n");
    epicsStdoutPrintf("gemloCamera: Getting feature list...\n");

    // Alternative names in order of preference; the first one the camera has is bound. With only
    // GainRaw present, "Gain" fails, "GainRaw" is bound and the third is not tried. The lookup
    // table keeps the name pointers without copying, so they must be permanent strings.
    static const char *const gainFeatures[] = {"Gain", "GainRaw", "GainRawChannelA"};
    static const char *const exposureFeatures[] = {"ExposureTime", "ExposureTimeAbs",
                                                   "ExposureTimeRaw"};
    static const char *const rateFeatures[] = {"AcquisitionFrameRate", "AcquisitionFrameRateAbs"};
    for (const char *name : gainFeatures)
        if (tryAddFeature(&ADGain, name) == asynSuccess)
            break;
    // Polling divides by the unit's scale: 20000 from the camera is shown as 20000 / 1000000 =
    // 0.02 s.
    for (const char *name : exposureFeatures)
        if (tryAddFeature(&ADAcquireTime, name) == asynSuccess)
            break;
    // The period is bound to a rate, so its unit is reciprocal: 25 frames per second is shown as 1
    // / 25 = 0.04 s.
    for (const char *name : rateFeatures)
        if (tryAddFeature(&ADAcquirePeriod, name) == asynSuccess)
            break;

    // Must follow the bindings above, since it walks the lookup table they fill. It runs one full
    // polling cycle, geometry first and stream statistics last, and carries on past features that
    // fail.
    if (getAllFeatures() != asynSuccess) {
        status = asynError;
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Unable to get all camera features\n",
                  driverName, functionName);
    }
    epicsStdoutPrintf("gemloCamera: Done w/ feature list.\n");
    return status;
}
