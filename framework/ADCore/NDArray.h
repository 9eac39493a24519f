#ifndef INC_NDArray_H
#define INC_NDArray_H

#include <stddef.h>
#include <atomic>
#include <string>

#include "NDAttributeList.h"
#include "epicsTime.h"
#include "epicsTypes.h"

#define ND_ARRAY_MAX_DIMS 10

#define ND_SUCCESS 0
#define ND_ERROR (-1)

typedef enum {
    NDInt8 = 0,
    NDUInt8 = 1,
    NDInt16 = 2,
    NDUInt16 = 3,
    NDInt32 = 4,
    NDUInt32 = 5,
    NDInt64 = 6,
    NDUInt64 = 7,
    NDFloat32 = 8,
    NDFloat64 = 9
} NDDataType_t;

typedef enum {
    NDColorModeMono = 0,
    NDColorModeBayer = 1,
    NDColorModeRGB1 = 2,
    NDColorModeRGB2 = 3,
    NDColorModeRGB3 = 4,
    NDColorModeYUV444 = 5,
    NDColorModeYUV422 = 6,
    NDColorModeYUV421 = 7
} NDColorMode_t;

typedef enum {
    NDBayerRGGB = 0,
    NDBayerGBRG = 1,
    NDBayerGRBG = 2,
    NDBayerBGGR = 3
} NDBayerPattern_t;

/* Bytes of one element of the type; 0 for a value outside the enumeration. */
int NDBytesPerElement(NDDataType_t dataType);

typedef struct NDDimension {
    size_t size;
    size_t offset;
    int binning;
    int reverse;
} NDDimension_t;

/* What an array's layout means for image work (NDArray::getInfo). */
typedef struct NDArrayInfo {
    size_t nElements;
    int bytesPerElement;
    size_t totalBytes;
    /* The colour mode from the "ColorMode" attribute (Mono without one), and where X, Y and
       colour lie among the dimensions, with their sizes and strides in elements. A missing
       dimension has size 1. */
    NDColorMode_t colorMode;
    size_t xSize, ySize, colorSize;
    int xDim, yDim, colorDim;
    size_t xStride, yStride, colorStride;
} NDArrayInfo_t;

/* How an array's data is compressed: an empty name is uncompressed. Two codecs are equal only
   when all four fields are. */
typedef struct NDCodec_t {
    std::string name;
    int level = -1;
    int shuffle = -1;
    int compressor = -1;

    bool empty() const { return name.empty(); }
    void clear() { name.clear(); level = shuffle = compressor = -1; }
    bool operator==(const NDCodec_t &o) const {
        return name == o.name && level == o.level && shuffle == o.shuffle && compressor == o.compressor;
    }
    bool operator!=(const NDCodec_t &o) const { return !(*this == o); }
} NDCodec_t;

class NDArrayPool;

/* An n-dimensional array with a reference count; release() of the last reference returns it to
   its pool. */
class NDArray {
public:
    NDArray();
    ~NDArray();
    NDArray(const NDArray &) = delete;
    NDArray &operator=(const NDArray &) = delete;

    /* Add / drop one reference; both return 0, or -1 when the count is already 0. Thread-safe. */
    int reserve();
    int release();
    int getReferenceCount() const { return referenceCount.load(); }
    /* Fills *pInfo from dims, dataType and the "ColorMode" attribute; returns 0. */
    int getInfo(NDArrayInfo_t *pInfo);

    int uniqueId;
    double timeStamp;
    epicsTimeStamp epicsTS;
    int ndims;
    NDDimension_t dims[ND_ARRAY_MAX_DIMS];
    NDDataType_t dataType;
    size_t dataSize;
    int bitsPerElement;
    void *pData;
    /* A compressed array keeps dims and dataType of its uncompressed data; pData holds
       compressedSize bytes of the codec's stream and dataSize stays the buffer's capacity. */
    NDCodec_t codec;
    size_t compressedSize;
    NDAttributeList *pAttributeList;
    NDArrayPool *pNDArrayPool;
    std::atomic<int> referenceCount;

private:
    friend class NDArrayPool;
    /* The pool-owned data block (64-byte aligned) and its size; kept while the array is free so
       that reuse needs no allocation. pData points here unless the caller supplied memory. */
    void *block_ = nullptr;
    size_t blockSize_ = 0;
};

#include "NDArrayPool.h"

#endif
