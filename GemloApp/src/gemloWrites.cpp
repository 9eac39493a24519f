/* gemloCamera: the parameter write handlers. One dispatch per handler: a driver action, a
 * refusal, a feature write with its read-back, or the base class; then the parameter callbacks
 * and one trace line for the outcome.
 */
#include <string.h>

#include <string>

#include "gemloCameraPvt.h"

static const char *const notConnected = "camera not connected: write GEMLO_RESET to connect again";
static const char *const noFeature = "no camera feature behind this parameter";

asynStatus gemloCamera::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    int function = pasynUser->reason;
    const char *reasonName = NULL;
    if (getParamName(0, function, &reasonName) != asynSuccess || reasonName == NULL)
        reasonName = "unknownReason";
    epicsInt32 rbv = 0;
    asynStatus status = asynSuccess;
    reason[0] = '\0';

    /* A parameter without a value differs from every value. */
    const bool hadValue = getIntegerParam(function, &rbv) == asynSuccess;
    if (!hadValue || rbv != value)
        status = setIntegerParam(function, value);
    /* a refused write leaves the value it found, and says why */
    auto refuse = [&](const char *why) {
        if (hadValue)
            setIntegerParam(function, rbv);
        snprintf(reason, sizeof reason, "%s", why);
        status = asynError;
    };

    if (function == GemloReset) {
        status = connectToCamera();
        if (connectionValid != 1)
            setIntegerParam(ADStatus, ADStatusDisconnected);
    } else if (function == NDPoolPollStats || function == NDPoolEmptyFreeList ||
               function == ADWaitForPlugins || function == ADReadStatus) {
        /* the array pool's and the acquisition's own, with or without a camera */
        status = ADDriver::writeInt32(pasynUser, value);
    } else if (camera == NULL || connectionValid != 1) {
        setIntegerParam(ADStatus, ADStatusDisconnected);
        /* nothing started */
        refuse(notConnected);
    } else if (function == GemloConnection) {
        /* the probe: connected */
    } else if (function == GemloLeftShift) {
        if (value < 0 || value > 1)
            refuse("left shift is 0 (off) or 1 (on)");
    } else if (function == ADNumImages) {
        /* a multiple acquisition of no image would end at its first frame, showing none */
        if (value < 1)
            refuse("number of images: 1 or more");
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
        refuse("a count of the driver's, read-only");
    } else if (function == ADBinX || function == ADBinY || function == ADMinX ||
               function == ADMinY || function == ADSizeX || function == ADSizeY ||
               function == NDDataType || function == NDColorMode) {
        status = setGeometry();
    } else if (function == ADReverseX || function == ADReverseY) {
        if (value != 0)
            refuse("the camera's image is not reversed: only 0");
    } else if (function == ADFrameType) {
        if (value != 0)
            refuse("only normal frames (0)");
    } else if (function == ADNumExposures) {
        if (value != 1) {
            refuse("one exposure per image: only 1");
            setIntegerParam(ADNumExposures, 1);
        }
    } else if (function == GemloPktSize || function == GemloPktDelay ||
               function == GemloSocketBuffer || function == GemloSocketBufferSize ||
               function == GemloPacketSocket) {
        /* stored for the next stream, if the camera would take it */
        if (checkGigESetting(function, value) != asynSuccess) {
            if (hadValue)
                setIntegerParam(function, rbv);
            status = asynError;
        }
    } else if (function == GemloGetFeatures || function == GemloFrameRetention ||
               function == GemloPktResend || function == GemloPktTimeout) {
        /* stored; read later */
    } else if (function == ADTriggerMode) {
        /* ADBase's modes onto the camera's GenICam trigger of each frame */
        if (value < 0 || value > 1) {
            refuse("trigger mode: Internal (0) or External (1)");
        } else if (setTriggerMode(value) != asynSuccess) {
            if (hadValue)
                setIntegerParam(function, rbv);
            status = asynError;
        }
    } else if (function < GemloCompleted) {
        status = ADDriver::writeInt32(pasynUser, value);
    } else {
        const char *name = static_cast<const char *>(g_hash_table_lookup(featureLookup, &function));
        if (name == NULL) {
            refuse(noFeature);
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

    passReason(pasynUser, status);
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
    reason[0] = '\0';
    const bool hadValue = getDoubleParam(function, &rbv) == asynSuccess;
    const epicsFloat64 before = rbv;
    epicsInt32 i_rbv;
    asynStatus status = setDoubleParam(function, value);
    const char *name = static_cast<const char *>(g_hash_table_lookup(featureLookup, &function));
    const gemloUnit *unit = gemloUnitOf(reasonName);
    /* a refused write leaves the value it found, and says why (NULL: a reason kept already) */
    auto refuse = [&](const char *why) {
        if (hadValue)
            setDoubleParam(function, before);
        if (why != NULL)
            snprintf(reason, sizeof reason, "%s", why);
        status = asynError;
    };
    /* A write the camera refused reads nothing back: noReadBack (integer features) and NaN
       (floating-point ones) stand for that, and the parameter then keeps its value before. */
    const epicsInt32 noReadBack = INT32_MIN;
    auto readBack = [&](epicsInt32 v) { return v == noReadBack ? NAN : static_cast<double>(v); };

    if (camera == NULL || connectionValid != 1) {
        refuse(notConnected);
    } else if (name != NULL && isnan(value)) {
        /* nothing sensible to send to a camera */
        refuse("not a number");
    } else if (unit != NULL) {
        if (name == NULL) {
            refuse("the camera has no feature for this parameter");
        } else {
            GType type = gemloFeatureValueType(arv_device_get_feature(device, name));
            /* no period of zero or less: the rate of a tenth of a second is asked instead */
            if (unit->reciprocal && value <= 0.0)
                value = 0.1;
            const double wanted = gemloToCameraUnit(*unit, value);
            rbv = NAN;
            if (type == G_TYPE_DOUBLE) {
                status = setFloatValue(name, wanted, &rbv);
            } else if (type == G_TYPE_INT64 || !unit->reciprocal) {
                epicsInt32 i = toInt32(wanted);
                i_rbv = noReadBack;
                status = setIntegerValue(name, i, &i_rbv);
                if (function == ADGain && strcmp(name, "GainRawChannelA") == 0)
                    setIntegerValue("GainRawChannelB", i, NULL);
                rbv = readBack(i_rbv);
                /* an integer rate of zero or less read back stands for 0.1 */
                if (unit->reciprocal && i_rbv != noReadBack && i_rbv <= 0)
                    rbv = 0.1;
            } else {
                snprintf(reason, sizeof reason, "feature %s holds no number", name);
                status = asynError;
            }
            /* the parameter shows what the camera took, in the parameter's unit; a floating
               rate of zero or less has no period: the one written if the camera took it, else
               the one before */
            double shown = NAN;
            if (!isnan(rbv))
                shown = unit->reciprocal && rbv <= 0.0
                            ? (status == asynSuccess ? value : before)
                            : gemloToParameterUnit(*unit, rbv);
            if (isnan(rbv))
                rbv = before;
            setDoubleParam(function, std::isfinite(shown) ? shown : before);
        }
    } else if (name != NULL) {
        rbv = NAN;
        status = setFloatValue(name, value, &rbv);
        if (isnan(rbv)) {
            refuse(NULL);
            rbv = before;
        } else {
            setDoubleParam(function, rbv);
        }
    } else if (function < GemloCompleted) {
        status = asynPortDriver::writeFloat64(pasynUser, value);
    }

    passReason(pasynUser, status);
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
        return ADDriver::writeOctet(pasynUser, value, maxChars, nActual);

    const char *reasonName = NULL;
    if (getParamName(0, function, &reasonName) != asynSuccess || reasonName == NULL)
        reasonName = "unknownReason";
    reason[0] = '\0';
    const std::string text(value, strnlen(value, maxChars));
    asynStatus status = asynError;
    /* nothing is stored before the camera took it: a refusal leaves the value before */
    if (camera != NULL && connectionValid == 1) {
        const char *rbv = NULL;
        status = setStringValue(name, text.c_str(), &rbv);
        if (rbv != NULL)
            setStringParam(function, rbv);
    } else {
        snprintf(reason, sizeof reason, "%s", notConnected);
    }
    if (status == asynSuccess && nActual != NULL)
        *nActual = text.size();

    passReason(pasynUser, status);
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


/* Internal: no trigger, the camera runs free. External: each frame starts on a rising edge of
   the camera's input line (Line1 where the camera has it, else its first line; FrameStart,
   TriggerMode On: Aravis sets selector, source and activation together). The camera's trigger
   records (GCTriggerMode ...) show the result. */
asynStatus gemloCamera::setTriggerMode(int external)
{
    static const char *functionName = "setTriggerMode";
    GError *error = NULL;
    if (!external) {
        arv_camera_clear_triggers(camera, &error);
        return cameraFailed(functionName, &error) ? asynError : asynSuccess;
    }
    guint n = 0;
    const char **sources = arv_camera_dup_available_trigger_sources(camera, &n, &error);
    if (cameraFailed(functionName, &error))
        return asynError;
    const char *line = NULL;
    for (guint i = 0; i < n; ++i) {
        if (strcmp(sources[i], "Line1") == 0) {
            line = sources[i];
            break;
        }
        if (line == NULL && strncmp(sources[i], "Line", 4) == 0)
            line = sources[i];
    }
    asynStatus status = asynSuccess;
    if (line == NULL) {
        refusal(functionName, "External: the camera has no trigger input line");
        status = asynError;
    } else {
        arv_camera_set_trigger(camera, line, &error);
        if (cameraFailed(functionName, &error))
            status = asynError;
    }
    g_free(sources);
    return status;
}
