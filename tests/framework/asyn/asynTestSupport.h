#ifndef INC_asynTestSupport_H
#define INC_asynTestSupport_H

#include <mutex>
#include <string>
#include <vector>

#include "ADDriver.h"
#include "ConsoleCapture.h"
#include "epicsStdio.h"

/* Operator-new calls made by the calling thread so far (allocCounter.cpp replaces operator new
   for the whole test process). */
long allocationsOnThisThread();

/* Console output while it lives; each piece is one write of the layer. */
using StdoutCapture = gemlo_test::ConsoleCapture;

/* A detector with two parameters of its own, created after the standard ones as a driver does. */
class TestDetector : public ADDriver {
public:
    explicit TestDetector(const char *portName, int maxBuffers = 0, size_t maxMemory = 0)
        : ADDriver(portName, 1, 2, maxBuffers, maxMemory, 0, 0, 0, 1, 0, 0)
    {
        createParam("OWN_FIRST", asynParamFloat64, &OwnFirst);
        createParam("OWN_SECOND", asynParamInt32, &OwnSecond);
    }
    /* These initialisers run before the constructor body, so they cannot overwrite the indices
       createParam stores. */
    int OwnFirst = -1;
    int OwnSecond = -1;

    using ADDriver::ADAcquire;
    using ADDriver::ADAcquirePeriod;
    using ADDriver::ADAcquireTime;
    using ADDriver::ADBinX;
    using ADDriver::ADBinY;
    using ADDriver::ADFirmwareVersion;
    using ADDriver::ADFrameType;
    using ADDriver::ADGain;
    using ADDriver::ADImageMode;
    using ADDriver::ADManufacturer;
    using ADDriver::ADMaxSizeX;
    using ADDriver::ADMaxSizeY;
    using ADDriver::ADMinX;
    using ADDriver::ADMinY;
    using ADDriver::ADModel;
    using ADDriver::ADNumExposures;
    using ADDriver::ADNumImages;
    using ADDriver::ADNumImagesCounter;
    using ADDriver::ADReverseX;
    using ADDriver::ADReverseY;
    using ADDriver::ADSerialNumber;
    using ADDriver::ADSizeX;
    using ADDriver::ADSizeY;
    using ADDriver::ADStatus;
    using ADDriver::ADTimeRemaining;
    using ADDriver::NDArrayCallbacks;
    using ADDriver::NDArrayCounter;
    using ADDriver::NDArrayData;
    using ADDriver::NDArraySize;
    using ADDriver::NDArraySizeX;
    using ADDriver::NDArraySizeY;
    using ADDriver::NDBitsPerElement;
    using ADDriver::NDColorMode;
    using ADDriver::NDDataType;
};

#endif
