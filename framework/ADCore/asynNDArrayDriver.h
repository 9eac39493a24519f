#ifndef INC_asynNDArrayDriver_H
#define INC_asynNDArrayDriver_H

#include <functional>

#include "NDArray.h"
#include "NDAttributeList.h"
#include "asynPortDriver.h"

#define NDArraySizeXString        "ARRAY_SIZE_X"
#define NDArraySizeYString        "ARRAY_SIZE_Y"
#define NDArraySizeString         "ARRAY_SIZE"
#define NDDataTypeString          "DATA_TYPE"
#define NDBitsPerElementString    "BITS_PER_ELEMENT"
#define NDColorModeString         "COLOR_MODE"
#define NDArrayCounterString      "ARRAY_COUNTER"
#define NDArrayCallbacksString    "ARRAY_CALLBACKS"
#define NDArrayDataString         "ARRAY_DATA"

typedef std::function<void(NDArray *pArray)> NDArrayConsumer;

/* A port that produces arrays: an array pool, the array parameters, and array consumers. */
class asynNDArrayDriver : public asynPortDriver {
public:
    asynNDArrayDriver(const char *portName, int maxAddr, int maxBuffers, size_t maxMemory,
                      int interfaceMask, int interruptMask, int asynFlags, int autoConnect,
                      int priority, int stackSize);
    virtual ~asynNDArrayDriver();

    /* Copies the port's configured attributes (pAttributeList) into pList. */
    virtual asynStatus getAttributes(NDAttributeList *pList);
    virtual void report(FILE *fp, int details) override;

    /* Consumers receive every array passed to doCallbacksGenericPointer(array, NDArrayData, 0),
       on the calling thread. One that keeps an array beyond the call reserve()s it there and
       release()s it later. */
    int addArrayConsumer(NDArrayConsumer consumer);
    void removeArrayConsumer(int id);

    NDArrayPool *pNDArrayPool;
    /* The port's configured attributes, added to every array by getAttributes. */
    NDAttributeList *pAttributeList;

protected:
    int NDArraySizeX;
    int NDArraySizeY;
    int NDArraySize;
    int NDDataType;
    int NDBitsPerElement;
    int NDColorMode;
    int NDArrayCounter;
    int NDArrayCallbacks;
    int NDArrayData;
};

#endif
