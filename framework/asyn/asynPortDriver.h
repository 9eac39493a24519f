#ifndef INC_asynPortDriver_H
#define INC_asynPortDriver_H

#include <stdio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "asynDriver.h"
#include "epicsTime.h"
#include "epicsTypes.h"

/* Interface bits for the constructor's masks (recorded; every port serves all of them). */
#define asynCommonMask          0x00000001
#define asynDrvUserMask         0x00000002
#define asynOptionMask          0x00000004
#define asynInt32Mask           0x00000008
#define asynUInt32DigitalMask   0x00000010
#define asynInt64Mask           0x00004000
#define asynFloat64Mask         0x00000020
#define asynOctetMask           0x00000040
#define asynInt8ArrayMask       0x00000080
#define asynInt16ArrayMask      0x00000100
#define asynInt32ArrayMask      0x00000200
#define asynFloat32ArrayMask    0x00000400
#define asynFloat64ArrayMask    0x00000800
#define asynGenericPointerMask  0x00001000

/* One changed parameter, as published by callParamCallbacks. sval is valid during the call only. */
struct asynParamUpdate {
    int           index;
    int           addr;
    asynParamType type;
    epicsInt32    ival;
    epicsFloat64  dval;
    const char   *sval;
    epicsInt64    i64val;
    /* UInt32Digital: the value, and the bits whose change (or explicit interrupt) is published;
       a client hears it when its mask meets these bits. */
    epicsUInt32   uval;
    epicsUInt32   interruptBits;
};

/* One array passed by doCallbacks<Type>Array: data points at nElements of the type, valid during
   the call only. */
struct asynArrayUpdate {
    int           reason;
    int           addr;
    asynParamType type; /* asynParamInt8Array ... asynParamFloat64Array */
    const void   *data;
    size_t        nElements;
};

typedef std::function<void(const asynParamUpdate &)> asynParamListener;
typedef std::function<void(const asynArrayUpdate &)> asynArrayListener;
typedef std::function<void(void *pointer)> asynGenericPointerListener;
typedef void (*asynTimeStampSource)(void *userPvt, epicsTimeStamp *pTimeStamp);

class asynPortDriverPvt;

/* Base class of port drivers: a named port with a parameter library, a port lock (recursive) and
   callbacks to subscribed clients. */
class asynPortDriver {
public:
    asynPortDriver(const char *portName, int maxAddr, int interfaceMask, int interruptMask,
                   int asynFlags, int autoConnect, int priority, int stackSize);
    virtual ~asynPortDriver();
    asynPortDriver(const asynPortDriver &) = delete;
    asynPortDriver &operator=(const asynPortDriver &) = delete;

    /* Requests from clients, called with the port lock held. The defaults serve the parameter
       library: reads fail for a parameter that has no value; writes store and call back. */
    virtual asynStatus readInt32(asynUser *pasynUser, epicsInt32 *value);
    virtual asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value);
    virtual asynStatus readInt64(asynUser *pasynUser, epicsInt64 *value);
    virtual asynStatus writeInt64(asynUser *pasynUser, epicsInt64 value);
    /* Digital requests touch only the bits of mask: a read returns value & mask, a write
       changes those bits and leaves the others. */
    virtual asynStatus readUInt32Digital(asynUser *pasynUser, epicsUInt32 *value, epicsUInt32 mask);
    virtual asynStatus writeUInt32Digital(asynUser *pasynUser, epicsUInt32 value, epicsUInt32 mask);
    virtual asynStatus readFloat64(asynUser *pasynUser, epicsFloat64 *value);
    virtual asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value);
    virtual asynStatus readOctet(asynUser *pasynUser, char *value, size_t maxChars,
                                 size_t *nActual, int *eomReason);
    virtual asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                  size_t *nActual);
    /* Array requests, called with the port lock held. Reads fill at most nElements and say in *nIn
       how many they filled. The defaults refuse: the parameter library keeps no arrays. */
    virtual asynStatus readInt8Array(asynUser *pasynUser, epicsInt8 *value, size_t nElements,
                                     size_t *nIn);
    virtual asynStatus writeInt8Array(asynUser *pasynUser, epicsInt8 *value, size_t nElements);
    virtual asynStatus readInt16Array(asynUser *pasynUser, epicsInt16 *value, size_t nElements,
                                      size_t *nIn);
    virtual asynStatus writeInt16Array(asynUser *pasynUser, epicsInt16 *value, size_t nElements);
    virtual asynStatus readInt32Array(asynUser *pasynUser, epicsInt32 *value, size_t nElements,
                                      size_t *nIn);
    virtual asynStatus writeInt32Array(asynUser *pasynUser, epicsInt32 *value, size_t nElements);
    virtual asynStatus readFloat32Array(asynUser *pasynUser, epicsFloat32 *value,
                                        size_t nElements, size_t *nIn);
    virtual asynStatus writeFloat32Array(asynUser *pasynUser, epicsFloat32 *value,
                                         size_t nElements);
    virtual asynStatus readFloat64Array(asynUser *pasynUser, epicsFloat64 *value,
                                        size_t nElements, size_t *nIn);
    virtual asynStatus writeFloat64Array(asynUser *pasynUser, epicsFloat64 *value,
                                         size_t nElements);
    /* Resolves drvInfo to a parameter index in pasynUser->reason; asynError for an unknown name. */
    virtual asynStatus drvUserCreate(asynUser *pasynUser, const char *drvInfo,
                                     const char **pptypeName, size_t *psize);
    virtual asynStatus drvUserDestroy(asynUser *pasynUser);
    /* Port name, registration, and with details >= 1 the parameter list with values. */
    virtual void report(FILE *fp, int details);

    virtual asynStatus lock();
    virtual asynStatus unlock();

    asynStatus getAddress(asynUser *pasynUser, int *address);

    /* Parameter library: indices are consecutive in creation order. */
    asynStatus createParam(const char *name, asynParamType type, int *index);
    asynStatus createParam(int list, const char *name, asynParamType type, int *index);
    asynStatus findParam(const char *name, int *index);
    asynStatus findParam(int list, const char *name, int *index);
    asynStatus getParamName(int index, const char **name);
    asynStatus getParamName(int list, int index, const char **name);
    asynStatus getParamType(int index, asynParamType *type);
    asynStatus getParamType(int list, int index, asynParamType *type);
    int getNumParams();

    /* Setters mark the parameter changed when its value differs (or it had none). */
    asynStatus setIntegerParam(int index, int value);
    /* Virtual, so that a driver class may act on a parameter whenever it is set. */
    virtual asynStatus setIntegerParam(int list, int index, int value);
    asynStatus setInteger64Param(int index, epicsInt64 value);
    asynStatus setInteger64Param(int list, int index, epicsInt64 value);
    /* Sets the bits of valueMask to those of value; the bits that changed, and those of
       interruptMask, are published by the next callParamCallbacks. */
    asynStatus setUIntDigitalParam(int index, epicsUInt32 value, epicsUInt32 valueMask);
    asynStatus setUIntDigitalParam(int list, int index, epicsUInt32 value, epicsUInt32 valueMask);
    asynStatus setUIntDigitalParam(int list, int index, epicsUInt32 value, epicsUInt32 valueMask,
                                   epicsUInt32 interruptMask);
    asynStatus setDoubleParam(int index, double value);
    asynStatus setDoubleParam(int list, int index, double value);
    asynStatus setStringParam(int index, const char *value);
    asynStatus setStringParam(int list, int index, const char *value);
    asynStatus setStringParam(int index, const std::string &value);
    /* Getters return asynError, and leave the output alone, for a parameter without a value or
       of another type. */
    asynStatus getIntegerParam(int index, epicsInt32 *value);
    asynStatus getIntegerParam(int list, int index, epicsInt32 *value);
    asynStatus getInteger64Param(int index, epicsInt64 *value);
    asynStatus getInteger64Param(int list, int index, epicsInt64 *value);
    /* value & mask. */
    asynStatus getUIntDigitalParam(int index, epicsUInt32 *value, epicsUInt32 mask);
    asynStatus getUIntDigitalParam(int list, int index, epicsUInt32 *value, epicsUInt32 mask);
    asynStatus getDoubleParam(int index, double *value);
    asynStatus getDoubleParam(int list, int index, double *value);
    asynStatus getStringParam(int index, int maxChars, char *value);
    asynStatus getStringParam(int list, int index, int maxChars, char *value);
    asynStatus getStringParam(int index, std::string &value);
    /* true when the parameter has a value. */
    bool paramHasValue(int index);

    /* Publishes every changed parameter to the listeners, in index order, then clears the marks. */
    asynStatus callParamCallbacks();
    asynStatus callParamCallbacks(int addr);
    asynStatus callParamCallbacks(int list, int addr);

    /* Listeners are called from callParamCallbacks, so with the port lock held. */
    int addParamListener(asynParamListener listener);
    void removeParamListener(int id);

    /* Passes pointer to every listener of reason (called without the port lock by drivers).
       Listeners run under a lock of their own: adding or removing one (itself excepted, from
       inside its call) waits for a running call, so do not do it while holding a lock that a
       listener takes, such as the port lock. */
    asynStatus doCallbacksGenericPointer(void *pointer, int reason, int addr);
    /* A listener of every address, or of one address only (addr >= 0), as a client connected to
       that address of the port. */
    int addGenericPointerListener(int reason, asynGenericPointerListener listener);
    int addGenericPointerListener(int reason, int addr, asynGenericPointerListener listener);
    void removeGenericPointerListener(int id);

    /* Passes an array to every array listener of reason (I/O Intr waveform records, tests).
       Listeners run under a lock of their own, as generic-pointer listeners do. */
    asynStatus doCallbacksInt8Array(epicsInt8 *value, size_t nElements, int reason, int addr);
    asynStatus doCallbacksInt16Array(epicsInt16 *value, size_t nElements, int reason, int addr);
    asynStatus doCallbacksInt32Array(epicsInt32 *value, size_t nElements, int reason, int addr);
    asynStatus doCallbacksFloat32Array(epicsFloat32 *value, size_t nElements, int reason,
                                       int addr);
    asynStatus doCallbacksFloat64Array(epicsFloat64 *value, size_t nElements, int reason,
                                       int addr);
    int addArrayListener(int reason, asynArrayListener listener);
    /* A listener of one array type only (asynParamInt8Array ... asynParamFloat64Array), as a
       client of that array interface; the other form hears arrays of every type. */
    int addArrayListener(int reason, asynParamType type, asynArrayListener listener);
    void removeArrayListener(int id);
    /* true when an array of that type and reason would reach a listener, so a driver can skip
       making arrays nobody takes. */
    bool hasArrayListeners(int reason, asynParamType type);

    /* The port's time stamp: updateTimeStamp takes the current time (or asks the source). */
    asynStatus updateTimeStamp();
    asynStatus updateTimeStamp(epicsTimeStamp *pTimeStamp);
    asynStatus getTimeStamp(epicsTimeStamp *pTimeStamp);
    asynStatus setTimeStamp(const epicsTimeStamp *pTimeStamp);
    void registerTimeStampSource(void *userPvt, asynTimeStampSource source);

    /* Trace masks of this port. */
    int getTraceMask() const;
    void setTraceMask(int mask);
    int getTraceIOMask() const;
    void setTraceIOMask(int mask);

    /* An asynUser connected to this port and address (freed with freeAsynUser). */
    asynUser *createAsynUser(int addr = 0);
    static void freeAsynUser(asynUser *pasynUser);

    /* false when the port could not be registered (empty name, or a port of that name exists):
       such a port is unreachable by name. */
    bool isRegistered() const;

    char *portName;
    int maxAddr;
    asynUser *pasynUserSelf;

    /* Constructor arguments, kept for reports and checks. */
    int getAsynFlags() const;
    int getPriority() const;
    int getStackSize() const;

private:
    asynStatus refuseArray(asynUser *pasynUser, const char *operation);
    asynStatus callArrayListeners(int reason, int addr, asynParamType type, const void *data,
                                  size_t nElements);
    std::unique_ptr<asynPortDriverPvt> pvt_;
};

/* The registered port of that name, or NULL. */
asynPortDriver *findAsynPortDriver(const char *portName);
/* The registered ports in registration order. */
std::vector<asynPortDriver *> asynRegisteredPorts();

/* Writes report text for a driver's report(): to the console (epicsStdoutPrintf, so hooks and
   logs see it) when fp is stdout or NULL, otherwise to fp. */
void asynReportPrintf(FILE *fp, const char *format, ...) __attribute__((format(printf, 2, 3)));

/* Writes why a request failed into pasynUser's error message (nothing when it has no buffer). */
void asynSetError(asynUser *pasynUser, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

#endif
