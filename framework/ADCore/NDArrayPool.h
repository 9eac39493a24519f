#ifndef INC_NDArrayPool_H
#define INC_NDArrayPool_H

#include <stddef.h>
#include <atomic>
#include <mutex>
#include <vector>

#include "NDArray.h"

/* Arrays and their memory, reused: a released array goes to the free list with its data block,
   and alloc takes a free one whose block is large enough before it makes a new one. */
class NDArrayPool {
public:
    /* maxBuffers: most arrays in existence (0: no limit); maxMemory: most bytes of data blocks
       (0: no limit). */
    NDArrayPool(int maxBuffers, size_t maxMemory);
    ~NDArrayPool();
    NDArrayPool(const NDArrayPool &) = delete;
    NDArrayPool &operator=(const NDArrayPool &) = delete;

    /* An array with one reference, ndims dimensions of the given sizes (offset 0, binning 1),
       dataType, and a data block of dataSize bytes (pData NULL: from the pool; otherwise the
       caller's memory, not counted and not freed). NULL when a limit would be passed.
       Its attribute list is empty. */
    NDArray *alloc(int ndims, size_t *dims, NDDataType_t dataType, size_t dataSize, void *pData);
    /* A copy of pIn: into pOut, or (pOut NULL) into a new array of this pool, NULL when the pool
       refuses. Copies the metadata and attributes, and with copyData the data (pOut's block must
       hold it). */
    NDArray *copy(NDArray *pIn, NDArray *pOut, bool copyData);
    /* A new array of this pool in *ppOut made from pIn: of dataTypeOut, and in each dimension i
       the region outDims[i] gives in input elements (size from offset, summed in bins of
       binning, mirrored with reverse; a trailing part smaller than a bin is left out). Each
       output element is the sum of its bin's input elements, cast to dataTypeOut and summed in
       it (so narrow types wrap); values are cast as C does (truncation, no saturation). The
       output keeps the ids, time stamps and attributes, and describes itself in detector terms:
       offsets add, binnings multiply, reverses toggle; a colour mode whose colour dimension is no
       longer 3 long becomes Mono. Without outDims (or when it changes nothing) the whole array is
       converted; with the type unchanged too this is a plain copy whose dimensions start afresh
       (offset 0, binning 1), as on the platform. ND_ERROR (and *ppOut NULL) for a compressed
       input, a region outside the input, or a pool that refuses. */
    int convert(NDArray *pIn, NDArray **ppOut, NDDataType_t dataTypeOut, NDDimension_t *outDims);
    int convert(NDArray *pIn, NDArray **ppOut, NDDataType_t dataTypeOut);
    int reserve(NDArray *pArray);
    int release(NDArray *pArray);

    int getMaxBuffers() const { return maxBuffers_; }
    size_t getMaxMemory() const { return maxMemory_; }
    /* Arrays in existence (in use + free), and of those free. */
    int getNumBuffers();
    int getNumFree();
    int getNumInUse();
    /* Bytes of data blocks held (in use + free). */
    size_t getMemorySize();
    /* Frees the data of the free arrays; returns 0. */
    int emptyFreeList();
    void report(FILE *fp, int details);

    /* Arrays of this pool waiting in (or being processed from) plugin queues: plugins count
       each array they queue and each they have processed. The owner's hook hears of every
       change, on the plugin's thread; it must not wait. */
    void queuedChange(int delta)
    {
        numQueued_.fetch_add(delta, std::memory_order_relaxed);
        if (queuedHook_) queuedHook_(queuedHookContext_);
    }
    int getNumQueued() const { return numQueued_.load(std::memory_order_relaxed); }
    void setQueuedHook(void (*hook)(void *), void *context)
    {
        queuedHookContext_ = context;
        queuedHook_ = hook;
    }

private:
    friend class NDArray;
    /* Called by NDArray::release() when the last reference goes. */
    void putFree(NDArray *pArray);
    int maxBuffers_;
    size_t maxMemory_;
    std::mutex mutex_;
    std::vector<NDArray *> all_;
    std::vector<NDArray *> free_;
    size_t memorySize_ = 0;
    std::atomic<int> numQueued_{0};
    void (*queuedHook_)(void *) = nullptr;
    void *queuedHookContext_ = nullptr;
};

#endif
