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
      pAttributeList(new NDAttributeList),
      pNDArrayPool(nullptr),
      referenceCount(0)
{
}

NDArray::~NDArray()
{
    delete pAttributeList;
    ndBlockFree(block_, blockSize_);
}

int NDArray::reserve()
{
    int count = referenceCount.load(std::memory_order_relaxed);
    do {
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
    if (count == 1 && pNDArrayPool) pNDArrayPool->putFree(this);
    return 0;
}
