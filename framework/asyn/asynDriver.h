#ifndef INC_asynDriver_H
#define INC_asynDriver_H

#include <stddef.h>
#include <stdio.h>

#include "epicsTime.h"
#include "epicsTypes.h"

typedef enum {
    asynSuccess = 0,
    asynTimeout = 1,
    asynOverflow = 2,
    asynError = 3,
    asynDisconnected = 4,
    asynDisabled = 5
} asynStatus;

typedef enum {
    asynParamNotDefined,
    asynParamInt32,
    asynParamInt64,
    asynParamUInt32Digital,
    asynParamFloat64,
    asynParamOctet,
    asynParamInt8Array,
    asynParamInt16Array,
    asynParamInt32Array,
    asynParamInt64Array,
    asynParamFloat32Array,
    asynParamFloat64Array,
    asynParamGenericPointer
} asynParamType;

class asynPortDriver;

/* A client's handle on a port: the request's reason (parameter index), its timeout and an error
   text the driver may fill. */
typedef struct asynUser {
    char          *errorMessage;
    int            errorMessageSize;
    double         timeout;
    void          *userPvt;
    void          *userData;
    void          *drvUser;
    int            reason;
    epicsTimeStamp timestamp;
    int            auxStatus;
    int            alarmStatus;
    int            alarmSeverity;
    /* The port and address this user is connected to; set by the layer. */
    asynPortDriver *port;
    int             addr;
    char            errorMessageBuffer[256];
} asynUser;

#define ASYN_TRACE_ERROR     0x0001
#define ASYN_TRACEIO_DEVICE  0x0002
#define ASYN_TRACEIO_FILTER  0x0004
#define ASYN_TRACEIO_DRIVER  0x0008
#define ASYN_TRACE_FLOW      0x0010
#define ASYN_TRACE_WARNING   0x0020

#define ASYN_TRACEIO_NODATA  0x0000
#define ASYN_TRACEIO_ASCII   0x0001
#define ASYN_TRACEIO_ESCAPE  0x0002
#define ASYN_TRACEIO_HEX     0x0004

/* End-of-message reasons of an octet read. */
#define ASYN_EOM_CNT  0x0001
#define ASYN_EOM_EOS  0x0002
#define ASYN_EOM_END  0x0004

/* Port flags given to the port driver's constructor. */
#define ASYN_MULTIDEVICE  0x0001
#define ASYN_CANBLOCK     0x0002

/* Trace facility. Masks are kept per port; a user not connected to a port has the global mask.
   Output goes to the console (epicsStdoutPrintf), each line prefixed "YYYY/MM/DD HH:MM:SS.mmm ". */
typedef struct asynTrace {
    int (*getTraceMask)(asynUser *pasynUser);
    asynStatus (*setTraceMask)(asynUser *pasynUser, int mask);
    int (*getTraceIOMask)(asynUser *pasynUser);
    asynStatus (*setTraceIOMask)(asynUser *pasynUser, int mask);
    int (*print)(asynUser *pasynUser, int reason, const char *pformat, ...)
        __attribute__((format(printf, 3, 4)));
    int (*printSource)(asynUser *pasynUser, int reason, const char *fileName, int line,
                       const char *pformat, ...) __attribute__((format(printf, 5, 6)));
} asynTrace;

extern "C" __attribute__((visibility("default"))) asynTrace *pasynTrace;

#define asynPrint(pasynUser, reason, format, ...)                                       \
    ((pasynTrace->getTraceMask((pasynUser)) & (reason))                                 \
         ? pasynTrace->printSource((pasynUser), (reason), __FILE__, __LINE__, format,   \
                                   ##__VA_ARGS__)                                       \
         : 0)

#endif
