/*
 * Declares the base class from which a detector driver gets its parameter names, parameter
 * indices, state enumerations and default shutter handling. The String macros name the parameters
 * towards clients, and the int members receive the matching indices in the constructor. A derived
 * driver passes those indices to the parameter calls and compares them with pasynUser->reason, so
 * it can use them once the ADDriver constructor has run.
 */
#ifndef INC_ADDriver_H
#define INC_ADDriver_H

#include "asynParamTable.h"
#include "asynNDArrayDriver.h"

/* Stored in the STATUS parameter as plain integers, so renumbering would change what clients read.
   The constructor starts with Idle. */
typedef enum {
    ADStatusIdle = 0,
    ADStatusAcquire = 1,
    ADStatusReadout = 2,
    ADStatusCorrect = 3,
    ADStatusSaving = 4,
    ADStatusAborting = 5,
    ADStatusError = 6,
    ADStatusWaiting = 7,
    ADStatusInitializing = 8,
    ADStatusDisconnected = 9,
    ADStatusAborted = 10
} ADStatus_t;

/* Values of IMAGE_MODE; the same rule holds for their numbers. The start value is Single. */
typedef enum {
    ADImageSingle = 0,
    ADImageMultiple = 1,
    ADImageContinuous = 2
} ADImageMode_t;

/* Clients find a parameter by this text, not by the member's name: ADAcquireTime is reached as
   "ACQ_TIME". Changing a string breaks the databases that refer to it. */
#define ADGainString              "GAIN"
#define ADAcquireTimeString       "ACQ_TIME"
#define ADAcquirePeriodString     "ACQ_PERIOD"
#define ADTimeRemainingString     "TIME_REMAINING"
#define ADBinXString              "BIN_X"
#define ADBinYString              "BIN_Y"
#define ADMinXString              "MIN_X"
#define ADMinYString              "MIN_Y"
#define ADSizeXString             "SIZE_X"
#define ADSizeYString             "SIZE_Y"
#define ADMaxSizeXString          "MAX_SIZE_X"
#define ADMaxSizeYString          "MAX_SIZE_Y"
#define ADReverseXString          "REVERSE_X"
#define ADReverseYString          "REVERSE_Y"
#define ADFrameTypeString         "FRAME_TYPE"
#define ADImageModeString         "IMAGE_MODE"
#define ADNumExposuresString      "NEXPOSURES"
#define ADNumImagesString         "NIMAGES"
#define ADNumImagesCounterString  "NIMAGES_COUNTER"
#define ADStatusString            "STATUS"
#define ADNumExposuresCounterString "NEXPOSURES_COUNTER"
#define ADTriggerModeString       "TRIGGER_MODE"
#define ADStatusMessageString     "STATUS_MESSAGE"
#define ADStringToServerString    "STRING_TO_SERVER"
#define ADStringFromServerString  "STRING_FROM_SERVER"
#define ADReadStatusString        "READ_STATUS"
#define ADShutterControlString      "SHUTTER_CONTROL"
#define ADShutterControlEPICSString "SHUTTER_CONTROL_EPICS"
#define ADShutterStatusString       "SHUTTER_STATUS"
#define ADShutterModeString         "SHUTTER_MODE"
#define ADShutterOpenDelayString    "SHUTTER_OPEN_DELAY"
#define ADShutterCloseDelayString   "SHUTTER_CLOSE_DELAY"

/* ADDriver::writeInt32 accepts None and EPICS; Detector is left to drivers that handle the mode
   write themselves. */
typedef enum {
    ADShutterModeNone = 0,
    ADShutterModeEPICS = 1,
    ADShutterModeDetector = 2
} ADShutterMode_t;

/* Base class of detector drivers: the detector parameters over the array driver. */
class ADDriver : public asynNDArrayDriver {
    static const asynParamRow<ADDriver> detectorParams[];
public:
    ADDriver(const char *portName, int maxAddr, int numParams, int maxBuffers, size_t maxMemory,
             int interfaceMask, int interruptMask, int asynFlags, int autoConnect, int priority,
             int stackSize);
    virtual ~ADDriver();

    /* An override should pass on the functions it does not handle, or the shutter checks and the
       base driver's handling are lost. */
    virtual asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    /* Opens (1) or closes (0) the shutter SHUTTER_MODE names: with EPICS PV, posts
       SHUTTER_CONTROL_EPICS (the database moves the shutter) and waits the open or close delay,
       the port lock released. A driver with a shutter output of its own overrides it. */
    virtual void setShutter(int open);

    /* Number of driver parameters the constructor was told of. */
    int getNumDriverParams() const { return numDriverParams_; }

protected:
    /* Indices, not values: the values are read and set through getIntegerParam, setDoubleParam and
       the like. The type is the one given to createParam, so ADGain is an int here but names a
       float64 parameter. */
    int ADGain;
    int ADBinX;
    int ADBinY;
    int ADMinX;
    int ADMinY;
    int ADSizeX;
    int ADSizeY;
    int ADMaxSizeX;
    int ADMaxSizeY;
    int ADReverseX;
    int ADReverseY;
    int ADFrameType;
    int ADImageMode;
    int ADNumExposures;
    int ADNumImages;
    int ADNumImagesCounter;
    int ADAcquireTime;
    int ADAcquirePeriod;
    int ADTimeRemaining;
    int ADStatus;
    int ADNumExposuresCounter;
    int ADTriggerMode;
    int ADStatusMessage;
    int ADStringToServer;
    int ADStringFromServer;
    int ADReadStatus;
    int ADShutterControl;
    int ADShutterControlEPICS;
    int ADShutterStatus;
    int ADShutterMode;
    int ADShutterOpenDelay;
    int ADShutterCloseDelay;

private:
    int numDriverParams_;
    /* Last accepted SHUTTER_MODE and SHUTTER_CONTROL. They follow writes made through writeInt32,
       not direct setIntegerParam calls. */
    int shutterMode_ = ADShutterModeNone;
    int shutterControl_ = 0;
};

#endif
