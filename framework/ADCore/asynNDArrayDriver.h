#ifndef INC_asynNDArrayDriver_H
#define INC_asynNDArrayDriver_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "asynParamTable.h"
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

/* Version strings (ADCORE_VERSION, DRIVER_VERSION): this layer's own, not the platform's. */
#define ADCORE_VERSION_STRING "1.0.0"

/* What the last array was, who made it, and the acquisition every array port has. */
#define NDPortNameSelfString       "PORT_NAME_SELF"
#define NDADCoreVersionString      "ADCORE_VERSION"
#define NDDriverVersionString      "DRIVER_VERSION"
#define NDArraySizeZString         "ARRAY_SIZE_Z"
#define NDNDimensionsString        "ARRAY_NDIMENSIONS"
#define NDDimensionsString         "ARRAY_DIMENSIONS"
#define NDUniqueIdString           "UNIQUE_ID"
#define NDTimeStampString          "TIME_STAMP"
#define NDEpicsTSSecString         "EPICS_TS_SEC"
#define NDEpicsTSNsecString        "EPICS_TS_NSEC"
#define NDBayerPatternString       "BAYER_PATTERN"
#define NDCodecString              "CODEC"
#define NDCompressedSizeString     "COMPRESSED_SIZE"
/* One size of ARRAY_DIMENSIONS each ("ARRAY_DIMENSION_0" ...), for the ArraySize<n>_RBV records:
   the record layer has no subArray record to split the dimensions waveform. */
#define NDDimensionSizeStringPrefix "ARRAY_DIMENSION_"
#define ADManufacturerString       "MANUFACTURER"
#define ADModelString              "MODEL"
#define ADSerialNumberString       "SERIAL_NUMBER"
#define ADSDKVersionString         "SDK_VERSION"
#define ADFirmwareVersionString    "FIRMWARE_VERSION"
#define ADAcquireString            "ACQUIRE"
#define ADAcquireBusyString        "ACQUIRE_BUSY"
#define ADWaitForPluginsString     "WAIT_FOR_PLUGINS"
#define NDNumQueuedArraysString    "NUM_QUEUED_ARRAYS"
#define NDPoolMaxMemoryString      "POOL_MAX_MEMORY"
#define NDPoolUsedMemoryString     "POOL_USED_MEMORY"
#define NDPoolAllocBuffersString   "POOL_ALLOC_BUFFERS"
#define NDPoolFreeBuffersString    "POOL_FREE_BUFFERS"
#define NDPoolPollStatsString      "POOL_POLL_STATS"
#define NDPoolEmptyFreeListString  "POOL_EMPTY_FREELIST"
/* Busy: allocates POOL_NUM_PRE_ALLOC_BUFFERS arrays the shape of the port's last array and
   frees them to the pool, so that an acquisition starts with its buffers made. */
#define NDPoolPreAllocBuffersString    "POOL_PRE_ALLOC_BUFFERS"
#define NDPoolNumPreAllocBuffersString "POOL_NUM_PRE_ALLOC_BUFFERS"

typedef std::function<void(NDArray *pArray)> NDArrayConsumer;

/* A port that produces arrays: an array pool, the array parameters, and array consumers. */
class NDAttributeSources;

class asynNDArrayDriver : public asynPortDriver {
    static const asynParamRow<asynNDArrayDriver> arrayParams[];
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

    virtual asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    /* ACQUIRE drives ACQUIRE_BUSY: 1 with it; back to 0 with it, or, while WAIT_FOR_PLUGINS is
       1, once no array of this port's pool is left in a plugin queue. */
    using asynPortDriver::setIntegerParam;
    virtual asynStatus setIntegerParam(int list, int index, int value) override;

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
    int NDPortNameSelf;
    int NDADCoreVersion;
    int NDDriverVersion;
    int NDArraySizeZ;
    int NDNDimensions;
    int NDDimensions;
    int NDUniqueId;
    int NDTimeStamp;
    int NDEpicsTSSec;
    int NDEpicsTSNsec;
    int NDBayerPattern;
    int NDCodec;
    int NDCompressedSize;
    int NDDimensionSize[ND_ARRAY_MAX_DIMS];
    int ADManufacturer;
    int ADModel;
    int ADSerialNumber;
    int ADSDKVersion;
    int ADFirmwareVersion;
    int ADAcquire;
    int ADAcquireBusy;
    int ADWaitForPlugins;
    int NDNumQueuedArrays;
    int NDPoolMaxMemory;
    int NDPoolUsedMemory;
    int NDPoolAllocBuffers;
    int NDPoolFreeBuffers;
    int NDPoolPollStats;
    int NDPoolEmptyFreeList;
    int NDPoolPreAllocBuffers;
    int NDPoolNumPreAllocBuffers;

private:
    NDAttributeSources *attributeSources_;
    static void queuedChanged(void *self);
    void publishQueued();
    void publishPoolStats();
    asynStatus preAllocBuffers(asynUser *pasynUser);
    std::mutex queuedMutex_;
    std::condition_variable queuedWake_;
    bool queuedPending_ = false;
    bool queuedStop_ = false;
    std::thread queuedThread_;
};

#endif
