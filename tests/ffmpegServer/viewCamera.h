/* A camera as far as the live view sees one, answering each control as a driver might; for the
 * tests of what the page says about a write. */
#ifndef INC_viewCamera_H
#define INC_viewCamera_H

#include "asynPortDriver.h"

namespace liveview {

// A camera as far as the page sees one: the controls, each answering as a driver might.
//   SizeX   above 100: refused, unchanged, with a reason
//   Gain    above 4:   clamped to 4, success
//   MinX    above 50:  clamped to 50, error with a reason (the common driver's clamp)
//   Acquire 1:         kept, but the start fails, with a reason
//   AcquireTime < 0:   refused, unchanged, no reason
//   AcquireTime > 10:  clamped to 10, error without a reason
class ViewCamera : public asynPortDriver {
public:
    ViewCamera()
        : asynPortDriver("VIEWCAM", 1, asynInt32Mask | asynFloat64Mask | asynDrvUserMask,
                         asynInt32Mask | asynFloat64Mask, 0, 1, 0, 0)
    {
        createParam("ACQUIRE", asynParamInt32, &acquire);
        createParam("SIZE_X", asynParamInt32, &sizeX);
        createParam("MIN_X", asynParamInt32, &minX);
        createParam("GAIN", asynParamFloat64, &gain);
        createParam("ACQ_TIME", asynParamFloat64, &acquireTime);
        setIntegerParam(acquire, 0);
        setIntegerParam(sizeX, 64);
        setIntegerParam(minX, 0);
        setDoubleParam(gain, 1.0);
        setDoubleParam(acquireTime, 0.1);
    }
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override
    {
        int f = pasynUser->reason;
        if (f == sizeX && value > 100) {
            asynSetError(pasynUser, "SizeX %d is wider than the sensor's 100", value);
            return asynError;
        }
        if (f == minX && value > 50) {
            setIntegerParam(minX, 50);
            callParamCallbacks();
            asynSetError(pasynUser, "MinX %d beyond the sensor: 50 instead", value);
            return asynError;
        }
        asynStatus status = asynPortDriver::writeInt32(pasynUser, value);
        if (f == acquire && value == 1) {
            asynSetError(pasynUser, "the camera stopped at once");
            return asynError;
        }
        return status;
    }
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override
    {
        int f = pasynUser->reason;
        if (f == gain && value > 4) value = 4;
        if (f == acquireTime && value < 0) return asynError;
        if (f == acquireTime && value > 10) {
            asynPortDriver::writeFloat64(pasynUser, 10);
            return asynError;
        }
        return asynPortDriver::writeFloat64(pasynUser, value);
    }
    int acquire, sizeX, minX, gain, acquireTime;
};

/* The port "VIEWCAM", made once: ports live to the end of the process. */
inline ViewCamera *viewCamera()
{
    static ViewCamera *port = new ViewCamera;
    return port;
}

} // namespace liveview

#endif
