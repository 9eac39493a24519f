#ifndef INC_NDPluginStdArrays_H
#define INC_NDPluginStdArrays_H

#include "NDPluginDriver.h"

#define NDPluginStdArraysDataString "STD_ARRAY_DATA"

/* The newest array through the asyn array interfaces, for waveform records: STD_ARRAY_DATA on
 * asynInt8Array ... asynFloat64Array. Each array goes, as it arrives, to the listeners of each
 * array type that has any, converted once to that type (a plain cast per element, dims[0]
 * fastest); the last one is kept for reads. Arrays are not passed on (ARRAY_CALLBACKS is 0). */
class NDPluginStdArrays : public NDPluginDriver {
public:
    NDPluginStdArrays(const char *portName, int queueSize, int blockingCallbacks,
                      const char *NDArrayPort, int NDArrayAddr, int maxBuffers, size_t maxMemory,
                      int priority, int stackSize, int maxThreads);
    ~NDPluginStdArrays();

    void processCallbacks(NDArray *pArray) override;

    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus readInt8Array(asynUser *pasynUser, epicsInt8 *value, size_t nElements,
                             size_t *nIn) override;
    asynStatus readInt16Array(asynUser *pasynUser, epicsInt16 *value, size_t nElements,
                              size_t *nIn) override;
    asynStatus readInt32Array(asynUser *pasynUser, epicsInt32 *value, size_t nElements,
                              size_t *nIn) override;
    asynStatus readFloat32Array(asynUser *pasynUser, epicsFloat32 *value, size_t nElements,
                                size_t *nIn) override;
    asynStatus readFloat64Array(asynUser *pasynUser, epicsFloat64 *value, size_t nElements,
                                size_t *nIn) override;

protected:
    int NDPluginStdArraysData;

private:
    template <typename T>
    void publish(NDArray *pArray, size_t nElements);
    template <typename T>
    asynStatus readArray(asynUser *pasynUser, T *value, size_t nElements, size_t *nIn);
};

/* Converts the first n elements of pArray (any data type) to Out, as the waveforms get them:
   integers keep their low bits, floating point values are truncated toward zero (NaN is 0, and
   values beyond the 64-bit range saturate before they wrap). */
template <typename Out>
void NDConvertArray(const NDArray *pArray, Out *out, size_t n);

extern template void NDConvertArray<epicsInt8>(const NDArray *, epicsInt8 *, size_t);
extern template void NDConvertArray<epicsInt16>(const NDArray *, epicsInt16 *, size_t);
extern template void NDConvertArray<epicsInt32>(const NDArray *, epicsInt32 *, size_t);
extern template void NDConvertArray<epicsFloat32>(const NDArray *, epicsFloat32 *, size_t);
extern template void NDConvertArray<epicsFloat64>(const NDArray *, epicsFloat64 *, size_t);

extern "C" int NDStdArraysConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                    const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                    size_t maxMemory, int priority, int stackSize,
                                    int maxThreads);

#endif
