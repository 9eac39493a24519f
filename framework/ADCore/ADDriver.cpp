#include "ADDriver.h"

#include "asynParamTable.h"

/* The standard detector parameters with their starting values on every address; creation order
   fixes the indices, so the rows keep it. */
const asynParamRow<ADDriver> ADDriver::detectorParams[] = {
    asynParam(ADManufacturerString, asynParamOctet, &ADDriver::ADManufacturer, "Unknown"),
    asynParam(ADModelString, asynParamOctet, &ADDriver::ADModel, "Unknown"),
    asynParam(ADSerialNumberString, asynParamOctet, &ADDriver::ADSerialNumber, ""),
    asynParam(ADFirmwareVersionString, asynParamOctet, &ADDriver::ADFirmwareVersion, ""),
    asynParam(ADGainString, asynParamFloat64, &ADDriver::ADGain, 1.0),
    asynParam(ADAcquireTimeString, asynParamFloat64, &ADDriver::ADAcquireTime, 1.0),
    asynParam(ADAcquirePeriodString, asynParamFloat64, &ADDriver::ADAcquirePeriod, 1.0),
    asynParam(ADTimeRemainingString, asynParamFloat64, &ADDriver::ADTimeRemaining, 0.0),
    asynParam(ADBinXString, asynParamInt32, &ADDriver::ADBinX, 1),
    asynParam(ADBinYString, asynParamInt32, &ADDriver::ADBinY, 1),
    asynParam(ADMinXString, asynParamInt32, &ADDriver::ADMinX, 0),
    asynParam(ADMinYString, asynParamInt32, &ADDriver::ADMinY, 0),
    asynParam(ADSizeXString, asynParamInt32, &ADDriver::ADSizeX, 1),
    asynParam(ADSizeYString, asynParamInt32, &ADDriver::ADSizeY, 1),
    asynParam(ADMaxSizeXString, asynParamInt32, &ADDriver::ADMaxSizeX, 1),
    asynParam(ADMaxSizeYString, asynParamInt32, &ADDriver::ADMaxSizeY, 1),
    asynParam(ADReverseXString, asynParamInt32, &ADDriver::ADReverseX, 0),
    asynParam(ADReverseYString, asynParamInt32, &ADDriver::ADReverseY, 0),
    asynParam(ADFrameTypeString, asynParamInt32, &ADDriver::ADFrameType, 0),
    asynParam(ADImageModeString, asynParamInt32, &ADDriver::ADImageMode, ADImageSingle),
    asynParam(ADNumExposuresString, asynParamInt32, &ADDriver::ADNumExposures, 1),
    asynParam(ADNumImagesString, asynParamInt32, &ADDriver::ADNumImages, 1),
    asynParam(ADNumImagesCounterString, asynParamInt32, &ADDriver::ADNumImagesCounter, 0),
    asynParam(ADStatusString, asynParamInt32, &ADDriver::ADStatus, ADStatusIdle),
    asynParam(ADAcquireString, asynParamInt32, &ADDriver::ADAcquire, 0),
};

ADDriver::ADDriver(const char *portName, int maxAddr, int numParams, int maxBuffers,
                   size_t maxMemory, int interfaceMask, int interruptMask, int asynFlags,
                   int autoConnect, int priority, int stackSize)
    : asynNDArrayDriver(portName, maxAddr, maxBuffers, maxMemory, interfaceMask, interruptMask,
                        asynFlags, autoConnect, priority, stackSize),
      numDriverParams_(numParams)
{
    asynCreateParamTable(this, detectorParams, sizeof detectorParams / sizeof detectorParams[0], this->maxAddr);
}

ADDriver::~ADDriver() {}

asynStatus ADDriver::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    return asynPortDriver::writeInt32(pasynUser, value);
}
