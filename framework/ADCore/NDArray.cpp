/*
 * Counts the references to an array and works out how its data is laid out. reserve and release
 * change the count without a lock, and the release that takes it from 1 to 0 hands the array to
 * its pool. A new array has count 0 and cannot be reserved until the pool's alloc sets the count
 * to 1. getInfo reads only the description of the array, not the data.
 */
#include "NDArray.h"

#include <stdlib.h>
#include <string.h>

#include "NDBlock.h"

NDArray::NDArray()
    : uniqueId(0),
      timeStamp(0.0),
      epicsTS{0, 0},
      ndims(0),
      dims{},
      dataType(NDInt8),
      dataSize(0),
      bitsPerElement(0),
      pData(nullptr),
      compressedSize(0),
      pAttributeList(new NDAttributeList),
      pNDArrayPool(nullptr),
      referenceCount(0)
{
}

NDArray::~NDArray()
{
    delete pAttributeList;
    // pData is not freed: it points to this block or to the caller's memory. blockSize_ must be
    // the size the block was allocated with, since ndBlockFree picks the way to free it by size.
    ndBlockFree(block_, blockSize_);
}

int NDArray::reserve()
{
    int count = referenceCount.load(std::memory_order_relaxed);
    do {
        // At 0 the array is back in the pool or on its way there and must not be revived. A plain
        // increment could do that; here a failed exchange reloads count and the test runs again.
        if (count <= 0) return -1;
    } while (!referenceCount.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                                   std::memory_order_relaxed));
    return 0;
}

int NDArray::release()
{
    int count = referenceCount.load(std::memory_order_relaxed);
    do {
        if (count <= 0) return -1;
    } while (!referenceCount.compare_exchange_weak(count, count - 1, std::memory_order_acq_rel,
                                                   std::memory_order_relaxed));
    // count is the value before the decrement, so just one of several concurrent callers sees 1.
    // After putFree another thread may already be reusing the array, so nothing may touch it from
    // here on.
    if (count == 1 && pNDArrayPool) pNDArrayPool->putFree(this);
    return 0;
}

int NDBytesPerElement(NDDataType_t dataType)
{
    switch (dataType) {
    case NDInt8:
    case NDUInt8: return 1;
    case NDInt16:
    case NDUInt16: return 2;
    case NDInt32:
    case NDUInt32:
    case NDFloat32: return 4;
    case NDInt64:
    case NDUInt64:
    case NDFloat64: return 8;
    }
    return 0;
}

int NDArray::getInfo(NDArrayInfo_t *pInfo)
{
    if (!pInfo) return -1;
    // ndims is a public field, so it is brought into 0 to 10 before it bounds an index into dims.
    const int n = ndims < 0 ? 0 : (ndims > ND_ARRAY_MAX_DIMS ? ND_ARRAY_MAX_DIMS : ndims);
    pInfo->bytesPerElement = NDBytesPerElement(dataType);
    pInfo->nElements = n > 0 ? 1 : 0;
    for (int i = 0; i < n; ++i) pInfo->nElements *= dims[i].size;
    pInfo->totalBytes = pInfo->nElements * static_cast<size_t>(pInfo->bytesPerElement);

    epicsInt32 mode = NDColorModeMono;
    NDAttribute *attr = pAttributeList ? pAttributeList->find("ColorMode") : nullptr;
    if (!attr || attr->getValue(NDAttrInt32, &mode) != 0) mode = NDColorModeMono;
    pInfo->colorMode = static_cast<NDColorMode_t>(mode);

    // The colour dimension holds the 3 samples of a pixel: first (RGB1), between X and Y (RGB2)
    // or last (RGB3). Anything else is X, then Y, without colour.
    int xDim = 0, yDim = 1, colorDim = -1;
    // Attribute and dimensions must agree. If they do not, colorMode is still reported but
    // colorDim stays -1.
    if (n == 3 && mode == NDColorModeRGB1 && dims[0].size == 3) {
        colorDim = 0; xDim = 1; yDim = 2;
    } else if (n == 3 && mode == NDColorModeRGB2 && dims[1].size == 3) {
        xDim = 0; colorDim = 1; yDim = 2;
    } else if (n == 3 && mode == NDColorModeRGB3 && dims[2].size == 3) {
        xDim = 0; yDim = 1; colorDim = 2;
    }
    // With one dimension yDim is still 1, but its size reads as 1.
    auto size = [&](int d) { return d >= 0 && d < n ? dims[d].size : static_cast<size_t>(1); };
    // The product of the lower dimensions. For 3, 640, 480 in RGB1 the strides are 1 for colour, 3
    // for X and 1920 for Y.
    auto stride = [&](int d) {
        size_t s = 1;
        for (int i = 0; i < d && i < n; ++i) s *= dims[i].size;
        return s;
    };
    pInfo->xDim = xDim;
    pInfo->yDim = yDim;
    pInfo->colorDim = colorDim;
    pInfo->xSize = size(xDim);
    pInfo->ySize = size(yDim);
    pInfo->colorSize = colorDim >= 0 ? size(colorDim) : 1;
    pInfo->xStride = stride(xDim);
    pInfo->yStride = stride(yDim);
    pInfo->colorStride = colorDim >= 0 ? stride(colorDim) : 1;
    return 0;
}
