/*
 * Adds the detector parameters to the array driver: the constructor creates them and gives them
 * start values at each address, and writeInt32 handles the shutter ones, passing other functions
 * to asynNDArrayDriver. An accepted SHUTTER_CONTROL value is stored, posted and then handed to
 * setShutter, which acts only in EPICS mode. shutterMode_ and shutterControl_ remember the last
 * accepted values, so a refused write can put them back. writeInt32 and setShutter need the port
 * lock held on entry, because setShutter may release it and take it again.
 */
#include "ADDriver.h"

#include "epicsThread.h"

// numParams is kept for getNumDriverParams and is not passed to the base, so it sets no limit on
// the parameters created here.
ADDriver::ADDriver(const char *portName, int maxAddr, int numParams, int maxBuffers,
                   size_t maxMemory, int interfaceMask, int interruptMask, int asynFlags,
                   int autoConnect, int priority, int stackSize)
    : asynNDArrayDriver(portName, maxAddr, maxBuffers, maxMemory, interfaceMask, interruptMask,
                        asynFlags, autoConnect, priority, stackSize),
      numDriverParams_(numParams)
{
    // Creation order fixes the indices; the members are declared in another order.
    createParam(ADGainString, asynParamFloat64, &ADGain);
    // createParam writes the new index into the member it is given. The members have no value
    // before that, so no parameter call may use one earlier.
    createParam(ADAcquireTimeString, asynParamFloat64, &ADAcquireTime);
    createParam(ADAcquirePeriodString, asynParamFloat64, &ADAcquirePeriod);
    createParam(ADTimeRemainingString, asynParamFloat64, &ADTimeRemaining);
    createParam(ADBinXString, asynParamInt32, &ADBinX);
    createParam(ADBinYString, asynParamInt32, &ADBinY);
    createParam(ADMinXString, asynParamInt32, &ADMinX);
    createParam(ADMinYString, asynParamInt32, &ADMinY);
    createParam(ADSizeXString, asynParamInt32, &ADSizeX);
    createParam(ADSizeYString, asynParamInt32, &ADSizeY);
    createParam(ADMaxSizeXString, asynParamInt32, &ADMaxSizeX);
    createParam(ADMaxSizeYString, asynParamInt32, &ADMaxSizeY);
    createParam(ADReverseXString, asynParamInt32, &ADReverseX);
    createParam(ADReverseYString, asynParamInt32, &ADReverseY);
    createParam(ADFrameTypeString, asynParamInt32, &ADFrameType);
    createParam(ADImageModeString, asynParamInt32, &ADImageMode);
    createParam(ADNumExposuresString, asynParamInt32, &ADNumExposures);
    createParam(ADNumImagesString, asynParamInt32, &ADNumImages);
    createParam(ADNumImagesCounterString, asynParamInt32, &ADNumImagesCounter);
    createParam(ADStatusString, asynParamInt32, &ADStatus);
    createParam(ADNumExposuresCounterString, asynParamInt32, &ADNumExposuresCounter);
    createParam(ADTriggerModeString, asynParamInt32, &ADTriggerMode);
    createParam(ADStatusMessageString, asynParamOctet, &ADStatusMessage);
    createParam(ADStringToServerString, asynParamOctet, &ADStringToServer);
    createParam(ADStringFromServerString, asynParamOctet, &ADStringFromServer);
    createParam(ADReadStatusString, asynParamInt32, &ADReadStatus);
    createParam(ADShutterControlString, asynParamInt32, &ADShutterControl);
    createParam(ADShutterControlEPICSString, asynParamInt32, &ADShutterControlEPICS);
    createParam(ADShutterStatusString, asynParamInt32, &ADShutterStatus);
    createParam(ADShutterModeString, asynParamInt32, &ADShutterMode);
    createParam(ADShutterOpenDelayString, asynParamFloat64, &ADShutterOpenDelay);
    createParam(ADShutterCloseDelayString, asynParamFloat64, &ADShutterCloseDelay);

    // These calls only store values; the constructor makes no callParamCallbacks, so nothing is
    // posted from here.
    for (int addr = 0; addr < this->maxAddr; ++addr) {
        setDoubleParam(addr, ADGain, 1.0);
        setDoubleParam(addr, ADAcquireTime, 1.0);
        setDoubleParam(addr, ADAcquirePeriod, 1.0);
        setDoubleParam(addr, ADTimeRemaining, 0.0);
        setIntegerParam(addr, ADBinX, 1);
        setIntegerParam(addr, ADBinY, 1);
        setIntegerParam(addr, ADMinX, 0);
        setIntegerParam(addr, ADMinY, 0);
        setIntegerParam(addr, ADSizeX, 1);
        setIntegerParam(addr, ADSizeY, 1);
        setIntegerParam(addr, ADMaxSizeX, 1);
        setIntegerParam(addr, ADMaxSizeY, 1);
        setIntegerParam(addr, ADReverseX, 0);
        setIntegerParam(addr, ADReverseY, 0);
        setIntegerParam(addr, ADFrameType, 0);
        setIntegerParam(addr, ADImageMode, ADImageSingle);
        setIntegerParam(addr, ADNumExposures, 1);
        setIntegerParam(addr, ADNumImages, 1);
        setIntegerParam(addr, ADNumImagesCounter, 0);
        setIntegerParam(addr, ADStatus, ADStatusIdle);
        // ADAcquire is neither declared nor created in this class: its index comes from the base,
        // whose constructor has already run.
        setIntegerParam(addr, ADAcquire, 0);
        setIntegerParam(addr, ADNumExposuresCounter, 0);
        setIntegerParam(addr, ADTriggerMode, 0);
        setStringParam(addr, ADStatusMessage, "");
        setStringParam(addr, ADStringToServer, "");
        setStringParam(addr, ADStringFromServer, "");
        setIntegerParam(addr, ADReadStatus, 0);
        setIntegerParam(addr, ADShutterControl, 0);
        setIntegerParam(addr, ADShutterControlEPICS, 0);
        setIntegerParam(addr, ADShutterStatus, 0);
        // Matches the initial shutterMode_, so a mode write refused before the first accepted one
        // restores None.
        setIntegerParam(addr, ADShutterMode, ADShutterModeNone);
        setDoubleParam(addr, ADShutterOpenDelay, 0.0);
        setDoubleParam(addr, ADShutterCloseDelay, 0.0);
    }
}

ADDriver::~ADDriver() {}

void ADDriver::setShutter(int open)
{
    // Preset to None, so that a failed read leaves the shutter alone.
    int mode = ADShutterModeNone;
    getIntegerParam(ADShutterMode, &mode);
    if (mode != ADShutterModeEPICS) return;
    double delay = 0.0;
    // The value of open picks the delay: 1 the open one, 0 the close one. Zero, a negative value
    // or a failed read means no wait.
    getDoubleParam(open ? ADShutterOpenDelay : ADShutterCloseDelay, &delay);
    setIntegerParam(ADShutterControlEPICS, open);
    // Posted before the wait, because the delay covers the movement this value sets off. With an
    // open delay of 0.5, SHUTTER_CONTROL_EPICS becomes 1 at once and the call returns half a
    // second later.
    callParamCallbacks();
    if (delay > 0.0) {
        // The shutter settles; the camera's frames and other requests go on meanwhile.
        unlock();
        epicsThreadSleep(delay);
        // The caller still counts on holding the lock. Other threads may have changed parameters
        // during the sleep, so values read before this call can be out of date.
        lock();
    }
}

asynStatus ADDriver::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int function = pasynUser->reason;
    if (function == ADShutterMode) {
        // ADShutterModeDetector (2) is refused as well. A derived driver with a shutter output has
        // to handle that write before it comes here.
        if (value != ADShutterModeNone && value != ADShutterModeEPICS) {
            // Puts the value in force back: with mode 1 accepted earlier, a write of 5 leaves 1 in
            // the parameter.
            setIntegerParam(ADShutterMode, shutterMode_);
            callParamCallbacks();
            asynSetError(pasynUser, "%s: shutter mode %d: None (0) or EPICS PV (1); this detector drives no shutter output",
                         portName, value);
            return asynError;
        }
        // Assigned only after the check, so the remembered mode is 0 or 1, whatever clients send.
        shutterMode_ = value;
        setIntegerParam(ADShutterMode, value);
        callParamCallbacks();
        return asynSuccess;
    }
    if (function == ADShutterControl) {
        if (value != 0 && value != 1) {
            setIntegerParam(ADShutterControl, shutterControl_);
            callParamCallbacks();
            asynSetError(pasynUser, "%s: shutter control %d: Close (0) or Open (1)", portName, value);
            return asynError;
        }
        shutterControl_ = value;
        setIntegerParam(ADShutterControl, value);
        callParamCallbacks();
        // Comes last because it may sleep with the lock released; by then the new value is stored
        // and posted. In mode None the request is just recorded and still succeeds.
        setShutter(value);
        return asynSuccess;
    }
    // This stops client writes only. setShutter uses setIntegerParam, which does not pass through
    // here.
    if (function == ADShutterControlEPICS || function == ADShutterStatus) {
        asynSetError(pasynUser, "%s: %s is read-only: the driver sets it", portName,
                     function == ADShutterStatus ? ADShutterStatusString : ADShutterControlEPICSString);
        return asynError;
    }
    return asynNDArrayDriver::writeInt32(pasynUser, value);
}
