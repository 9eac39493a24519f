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
#define NDAttributesFileString    "ND_ATTRIBUTES_FILE"
#define NDAttributesMacrosString  "ND_ATTRIBUTES_MACROS"
#define NDAttributesStatusString  "ND_ATTRIBUTES_STATUS"
/* Why the last attributes file was refused (this layer's own: the platform has only the status). */
#define NDAttributesMessageString "ND_ATTRIBUTES_MESSAGE"

typedef std::function<void(NDArray *pArray)> NDArrayConsumer;

/* A port that produces arrays: an array pool, the array parameters, and array consumers. */
class NDAttributeSources;

class asynNDArrayDriver : public asynPortDriver {
public:
    asynNDArrayDriver(const char *portName, int maxAddr, int maxBuffers, size_t maxMemory,
                      int interfaceMask, int interruptMask, int asynFlags, int autoConnect,
                      int priority, int stackSize);
    virtual ~asynNDArrayDriver();

    /* Takes the values of the port's attributes (those of its attributes file) now, into
       pAttributeList, and copies that into pList. Port lock held. */
    virtual asynStatus getAttributes(NDAttributeList *pList);
    /* ND_ATTRIBUTES_FILE and ND_ATTRIBUTES_MACROS (re)load the attributes file. */
    virtual asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                  size_t *nActual) override;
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
    int NDAttributesFile;
    int NDAttributesMacros;
    int NDAttributesStatus;
    int NDAttributesMessage;

    /* Reads the file ND_ATTRIBUTES_FILE names with ND_ATTRIBUTES_MACROS; a file that cannot be
       used leaves the attributes as they were, and says why in the status and the message (and
       in pasynUser when given). Port lock held. */
    asynStatus readNDAttributesFile(asynUser *pasynUser = nullptr);

private:
    NDAttributeSources *attributeSources_;
};

#endif
