/*
 * Hands out reference-counted arrays, reuses them once their last reference is dropped, and
 * converts between data types, regions and binnings. all_ owns the arrays, free_ lists those given
 * back, which may keep their blocks for reuse, and memorySize_ sums the blocks of both. alloc
 * takes from free_, and NDArray::release brings arrays back through putFree. One mutex guards
 * these three; copy and convert hold it only inside alloc, so pixel work runs unlocked. The
 * destructor deletes arrays whatever their count, so the pool has to outlive their users.
 */
#include "NDArrayPool.h"

#include <algorithm>
#include <type_traits>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "NDBlock.h"
#include "NDTypeDispatch.h"
#include "asynPortDriver.h"

namespace {

// Blocks are 64-byte aligned and sized in whole 64-byte lines, so pixel loops vectorise.
constexpr size_t blockAlignment = 64;

// Rounds up to a multiple of 64: 100 becomes 163 and, with the low six bits cleared, 128; 128
// stays 128. Returns false where the addition would overflow.
bool roundedSize(size_t size, size_t *rounded)
{
    if (size > SIZE_MAX - (blockAlignment - 1)) return false;
    *rounded = (size + blockAlignment - 1) & ~(blockAlignment - 1);
    return true;
}

// From this size on a block is mapped on its own rather than taken from the heap.
constexpr size_t mappedBlockSize = 128 * 1024;

size_t pageRounded(size_t size)
{
    // Asked for once and kept. The mask relies on the page size being a power of two: with
    // 4096-byte pages, 131136 becomes 135168.
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (size + page - 1) & ~(page - 1);
}

} // namespace

// size has to be a multiple of 64, as aligned_alloc expects; alloc passes rounded sizes. Mapped
// blocks start on a page and so are aligned as well. Either way a failure gives nullptr.
void *ndBlockAlloc(size_t size)
{
    if (size < mappedBlockSize)
        return aligned_alloc(blockAlignment, size);
    void *block = mmap(nullptr, pageRounded(size), PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

// The size alone tells how the block was made, so it must be the one given to ndBlockAlloc: 131072
// bytes were mapped, 131008 came from the heap.
void ndBlockFree(void *block, size_t size)
{
    if (!block)
        return;
    if (size < mappedBlockSize)
        free(block);
    else
        munmap(block, pageRounded(size));
}

// 0 means no limit, for arrays as well as for bytes.
NDArrayPool::NDArrayPool(int maxBuffers, size_t maxMemory)
    : maxBuffers_(maxBuffers < 0 ? 0 : maxBuffers), maxMemory_(maxMemory)
{
}

NDArrayPool::~NDArrayPool()
{
    for (NDArray *pArray : all_) delete pArray;
}

// Returns an array with one reference, or nullptr for bad arguments, a limit reached or no memory.
// Memory passed as pData stays the caller's: the pool does not free it or count it towards
// maxMemory.
NDArray *NDArrayPool::alloc(int ndims, size_t *dims, NDDataType_t dataType, size_t dataSize,
                            void *pData)
{
    if (ndims < 0 || ndims > ND_ARRAY_MAX_DIMS || (ndims > 0 && !dims)) return nullptr;
    size_t need = 0;
    if (!pData && !roundedSize(dataSize, &need)) return nullptr;

    std::lock_guard<std::mutex> guard(mutex_);
    NDArray *pArray = nullptr;
    // The value free_.size() stands for nothing found yet.
    size_t slot = free_.size();

    // The free array whose block fits most tightly (caller memory: the one with the least block).
    for (size_t i = 0; i < free_.size(); ++i) {
        NDArray *a = free_[i];
        if (!pData && a->blockSize_ < dataSize) continue;
        // With free blocks of 4096, 1024 and 2048 bytes and a request for 1500, the first is
        // taken, the second skipped as too small, and the third wins. Caller memory needs no
        // block, so it takes the smallest and leaves large ones to requests that need them.
        if (slot == free_.size() || a->blockSize_ < free_[slot]->blockSize_) slot = i;
    }
    if (slot < free_.size()) {
        pArray = free_[slot];
        // The order of free_ carries no meaning, so the last entry can fill the gap.
        free_[slot] = free_.back();
        free_.pop_back();
    } else if (pData) {
        // Caller memory would have taken any free array, so free_ is empty here and only a new
        // array, made further down, can serve.
        if (maxBuffers_ > 0 && all_.size() >= static_cast<size_t>(maxBuffers_)) return nullptr;
    } else {
        // Nothing free is large enough: grow a free array, or make a new one.
        if (!free_.empty()) {
            pArray = free_.back();
            free_.pop_back();
            // The old block goes before the new one is allocated, so the two do not count against
            // maxMemory together. Its contents belong to nobody any more.
            memorySize_ -= pArray->blockSize_;
            ndBlockFree(pArray->block_, pArray->blockSize_);
            pArray->block_ = nullptr;
            pArray->blockSize_ = 0;
        } else if (maxBuffers_ > 0 && all_.size() >= static_cast<size_t>(maxBuffers_)) {
            return nullptr;
        }
        // Blocks of free arrays too small for this request give way before the limit refuses it.
        if (maxMemory_ > 0) {
            for (size_t i = 0; i < free_.size() && memorySize_ + need > maxMemory_; ++i) {
                NDArray *a = free_[i];
                memorySize_ -= a->blockSize_;
                ndBlockFree(a->block_, a->blockSize_);
                // The array stays in free_ without a block, and can later be grown or take caller
                // memory.
                a->block_ = nullptr;
                a->blockSize_ = 0;
            }
        }
        // memorySize_ never passes maxMemory_, so the subtraction cannot wrap.
        bool fits = maxMemory_ == 0 || need <= maxMemory_ - memorySize_;
        // A request for 0 bytes gets no block and still succeeds, with pData null.
        void *block = fits && need > 0 ? ndBlockAlloc(need) : nullptr;
        if (!fits || (need > 0 && !block)) {
            // The array goes back without its block; otherwise it would count as in use for good.
            if (pArray) free_.push_back(pArray);
            return nullptr;
        }
        if (!pArray) {
            pArray = new NDArray;
            pArray->pNDArrayPool = this;
            all_.push_back(pArray);
            // release() must not allocate: the free list always has room for every array.
            free_.reserve(all_.size());
        }
        pArray->block_ = block;
        pArray->blockSize_ = need;
        memorySize_ += need;
    }
    // Still null only for caller memory when no array was free.
    if (!pArray) {
        pArray = new NDArray;
        pArray->pNDArrayPool = this;
        all_.push_back(pArray);
        free_.reserve(all_.size());
    }

    // With caller memory a recycled array keeps its own block aside for a later request.
    pArray->pData = pData ? pData : pArray->block_;
    pArray->ndims = ndims;
    for (int i = 0; i < ND_ARRAY_MAX_DIMS; ++i) {
        NDDimension_t &d = pArray->dims[i];
        d.size = i < ndims ? dims[i] : 0;
        d.offset = 0;
        d.binning = 1;
        d.reverse = 0;
    }
    // The fields from here on are reset because a recycled array still describes its last frame;
    // an old codec or attribute would be taken for the new data's.
    pArray->dataType = dataType;
    pArray->dataSize = dataSize;
    pArray->codec.clear();
    pArray->compressedSize = dataSize;
    pArray->bitsPerElement = 0;
    pArray->uniqueId = 0;
    pArray->timeStamp = 0.0;
    pArray->epicsTS = epicsTimeStamp{0, 0};
    pArray->pAttributeList->clear();
    // Set after the fields are filled in. Up to here the count is 0 and reserve refuses the array.
    pArray->referenceCount.store(1, std::memory_order_release);
    return pArray;
}

// Runs for the release that takes the count to 0. Listing an array twice would hand it to two
// users. The room was reserved in alloc, so push_back does not allocate.
void NDArrayPool::putFree(NDArray *pArray)
{
    std::lock_guard<std::mutex> guard(mutex_);
    free_.push_back(pArray);
}

// Without pOut the copy is a new array whose one reference belongs to the caller; a given pOut is
// filled and keeps its count. With copyData false, a new array's data is undefined.
NDArray *NDArrayPool::copy(NDArray *pIn, NDArray *pOut, bool copyData)
{
    if (!pIn) return nullptr;
    bool made = false;
    if (!pOut) {
        size_t dims[ND_ARRAY_MAX_DIMS];
        // alloc takes sizes only; offset, binning and reverse follow when the whole dimensions are
        // assigned below.
        for (int i = 0; i < ND_ARRAY_MAX_DIMS; ++i) dims[i] = pIn->dims[i].size;
        pOut = alloc(pIn->ndims, dims, pIn->dataType, pIn->dataSize, nullptr);
        if (!pOut) return nullptr;
        made = true;
    } else if (copyData && pOut->dataSize < pIn->dataSize) {
        return nullptr;
    }
    pOut->uniqueId = pIn->uniqueId;
    pOut->timeStamp = pIn->timeStamp;
    pOut->epicsTS = pIn->epicsTS;
    pOut->ndims = pIn->ndims;
    for (int i = 0; i < ND_ARRAY_MAX_DIMS; ++i) pOut->dims[i] = pIn->dims[i];
    pOut->dataType = pIn->dataType;
    pOut->bitsPerElement = pIn->bitsPerElement;
    // A given pOut that receives no data keeps its dataSize, which describes its own buffer.
    if (made || copyData) pOut->dataSize = pIn->dataSize;
    /* Only the codec's name travels, as on the platform: a copy's level, shuffle and
       compressor are unknown. A compressed copy moves just the stream's bytes. */
    pOut->codec.clear();
    pOut->codec.name = pIn->codec.name;
    pOut->compressedSize = pIn->codec.empty() ? pOut->dataSize : pIn->compressedSize;
    pOut->pAttributeList->clear();
    pIn->pAttributeList->copy(pOut->pAttributeList);
    // A 300-byte stream in a 1000-byte buffer moves 300 bytes. The minimum keeps the read inside
    // the input's buffer if compressedSize claims more.
    size_t bytes = pIn->codec.empty() ? pIn->dataSize : std::min(pIn->compressedSize, pIn->dataSize);
    if (copyData && bytes > 0 && pIn->pData && pOut->pData) memcpy(pOut->pData, pIn->pData, bytes);
    return pOut;
}

/* ---- convert ---- */

namespace {

/* a + b in Out, wrapping for integers as the platform's sums do (without signed overflow). */
template <typename Out>
inline Out addWrapped(Out a, Out b)
{
    if constexpr (std::is_integral<Out>::value) {
        typedef typename std::make_unsigned<Out>::type U;
        // In 8 bits, 127 + 1 is 128 unsigned and comes back as -128. The inner cast cuts the sum
        // to the width of Out, since narrow types are added as int.
        return static_cast<Out>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
    } else {
        return a + b;
    }
}

// A checked request in the form addRegion uses. Strides count elements, with dimension 0 running
// fastest. req points to an array owned by convert or its caller, so a Region must not outlive it.
struct Region {
    int ndims;
    size_t outSize[ND_ARRAY_MAX_DIMS];
    size_t inStride[ND_ARRAY_MAX_DIMS], outStride[ND_ARRAY_MAX_DIMS];
    const NDDimension_t *req;
};

/* Adds into out (zeroed) the bins of dimension d and, through them, of the lower ones. */
template <typename In, typename Out>
void addRegion(const In *in, Out *out, int d, const Region &r)
{
    const NDDimension_t &q = r.req[d];
    const size_t n = r.outSize[d], bin = static_cast<size_t>(q.binning);
    // The last input index used, without the elements that fill no bin. Offset 2, size 7 and
    // binning 3 give n 2 and last 7: output 0 sums 2, 3, 4 and output 1 sums 5, 6, 7. Reversed,
    // counting runs down from last, so output 0 sums 7, 6, 5.
    const size_t last = q.offset + n * bin - 1;
    if (d == 0 && bin == 1) {
        // Element by element (the common region of an image), which vectorises.
        const In *from = in + (q.reverse ? last + 1 - n : q.offset);
        // The same elements from the far end: offset 2 and n 4 give 5, 4, 3, 2.
        if (q.reverse)
            for (size_t j = 0; j < n; ++j) out[j] = addWrapped(out[j], static_cast<Out>(from[n - 1 - j]));
        else
            for (size_t j = 0; j < n; ++j) out[j] = addWrapped(out[j], static_cast<Out>(from[j]));
        return;
    }
    if (d == 0) {
        for (size_t j = 0; j < n; ++j) {
            // Starts from what is already there, because several input rows of a bin add into the
            // same output row.
            Out sum = out[j];
            for (size_t b = 0; b < bin; ++b) {
                size_t k = j * bin + b;
                sum = addWrapped(sum, static_cast<Out>(in[q.reverse ? last - k : q.offset + k]));
            }
            out[j] = sum;
        }
        return;
    }
    for (size_t j = 0; j < n; ++j)
        for (size_t b = 0; b < bin; ++b) {
            size_t k = j * bin + b;
            size_t i = q.reverse ? last - k : q.offset + k;
            // The output position depends on j alone, so the rows of a bin pile up: 2 by 2 binning
            // sums four pixels into one, without averaging.
            addRegion(in + i * r.inStride[d], out + j * r.outStride[d], d - 1, r);
        }
}

template <typename In, typename Out>
void castAll(const In *in, Out *out, size_t n)
{
    // Values are neither scaled nor clamped: 300 in UInt16 becomes 44 in UInt8.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<Out>(in[i]);
}

} // namespace

int NDArrayPool::convert(NDArray *pIn, NDArray **ppOut, NDDataType_t dataTypeOut)
{
    return convert(pIn, ppOut, dataTypeOut, nullptr);
}

// outDims holds one entry for each dimension of pIn, or is null for the whole array. On success
// the caller owns the one reference of *ppOut; on failure *ppOut is null. pIn keeps its reference
// either way.
int NDArrayPool::convert(NDArray *pIn, NDArray **ppOut, NDDataType_t dataTypeOut,
                         NDDimension_t *outDims)
{
    if (!ppOut) return ND_ERROR;
    *ppOut = nullptr;
    // Compressed data is refused, since its bytes are not elements that could be picked or cast.
    if (!pIn || !pIn->codec.empty() || !pIn->pData || NDBytesPerElement(dataTypeOut) == 0 ||
        NDBytesPerElement(pIn->dataType) == 0 || pIn->ndims < 1 || pIn->ndims > ND_ARRAY_MAX_DIMS)
        return ND_ERROR;
    const int ndims = pIn->ndims;
    NDDimension_t whole[ND_ARRAY_MAX_DIMS];
    for (int i = 0; i < ndims; ++i) whole[i] = {pIn->dims[i].size, 0, 1, 0};
    const NDDimension_t *req = outDims ? outDims : whole;

    Region r;
    r.ndims = ndims;
    r.req = req;
    bool unchanged = true;
    size_t inElements = 1, outElements = 1;
    for (int i = 0; i < ndims; ++i) {
        const NDDimension_t &q = req[i];
        if (q.binning < 1) return ND_ERROR;
        // Only whole bins count: size 7 with binning 3 gives 2, and a size below the binning gives
        // 0, which is refused next.
        r.outSize[i] = q.size / static_cast<size_t>(q.binning);
        // The offset is tested first so that the subtraction cannot wrap. Of 10 elements, offset 4
        // with size 7 and binning 2 uses 6 and fits, although 4 + 7 is more than 10.
        if (r.outSize[i] == 0 || q.offset > pIn->dims[i].size ||
            r.outSize[i] * static_cast<size_t>(q.binning) > pIn->dims[i].size - q.offset)
            return ND_ERROR;
        unchanged = unchanged && q.size == pIn->dims[i].size && q.offset == 0 &&
                    q.binning == 1 && !q.reverse;
        // Taken before the products grow: 640 by 480 gives input strides 1 and 640.
        r.inStride[i] = inElements;
        r.outStride[i] = outElements;
        inElements *= pIn->dims[i].size;
        outElements *= r.outSize[i];
    }
    const size_t inBytes = inElements * static_cast<size_t>(NDBytesPerElement(pIn->dataType));
    // The loops below go by dims, so dims that claim more than the buffer holds must stop here.
    if (inBytes > pIn->dataSize) return ND_ERROR;

    const size_t outBytes = outElements * static_cast<size_t>(NDBytesPerElement(dataTypeOut));
    NDArray *pOut = alloc(ndims, r.outSize, dataTypeOut, outBytes, nullptr);
    if (!pOut) return ND_ERROR;
    pOut->uniqueId = pIn->uniqueId;
    pOut->timeStamp = pIn->timeStamp;
    pOut->epicsTS = pIn->epicsTS;
    pIn->pAttributeList->copy(pOut->pAttributeList);

    if (unchanged && dataTypeOut == pIn->dataType) {
        // The platform's plain copy: the dimensions stay as alloc made them.
        pOut->bitsPerElement = pIn->bitsPerElement;
        memcpy(pOut->pData, pIn->pData, inBytes);
        *ppOut = pOut;
        return ND_SUCCESS;
    }
    // The tags carry only a type. Nesting the calls compiles a separate loop for each pair of
    // input and output type.
    ndWithType(pIn->dataType, [&](auto inTag) {
        typedef decltype(inTag) In;
        ndWithType(dataTypeOut, [&](auto outTag) {
            typedef decltype(outTag) Out;
            const In *in = static_cast<const In *>(pIn->pData);
            Out *out = static_cast<Out *>(pOut->pData);
            if (unchanged) {
                castAll(in, out, inElements);
            } else {
                // addRegion adds to its output, and a recycled block still holds an old frame.
                std::fill(out, out + outElements, Out());
                addRegion(in, out, ndims - 1, r);
            }
        });
    });
    // Composes the request with what pIn already records: offset 100 and 20 give 120, binning 2
    // and 3 give 6, and two reversals cancel out. On this path bitsPerElement stays at the 0 set
    // by alloc.
    for (int i = 0; i < ndims; ++i) {
        NDDimension_t &d = pOut->dims[i];
        d.offset = pIn->dims[i].offset + req[i].offset;
        d.binning = pIn->dims[i].binning * req[i].binning;
        d.reverse = (req[i].reverse ? 1 : 0) ^ (pIn->dims[i].reverse ? 1 : 0);
    }
    // RGB1, RGB2, RGB3 have their colour in dimension 0, 1, 2.
    NDAttribute *mode = pOut->pAttributeList->find("ColorMode");
    epicsInt32 m = NDColorModeMono;
    if (mode && mode->getValue(NDAttrInt32, &m) == 0 && m >= NDColorModeRGB1 &&
        m <= NDColorModeRGB3) {
        int colorDim = m - NDColorModeRGB1;
        // A region can cut into the colour: one sample taken from dimension 0 of a 3 by 640 by 480
        // RGB1 array leaves size 1, so the result is marked Mono.
        if (colorDim >= ndims || pOut->dims[colorDim].size != 3) {
            epicsInt32 mono = NDColorModeMono;
            mode->setValue(NDAttrInt32, &mono);
        }
    }
    *ppOut = pOut;
    return ND_SUCCESS;
}

int NDArrayPool::reserve(NDArray *pArray) { return pArray ? pArray->reserve() : -1; }

int NDArrayPool::release(NDArray *pArray) { return pArray ? pArray->release() : -1; }

int NDArrayPool::getNumBuffers()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(all_.size());
}

int NDArrayPool::getNumFree()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return static_cast<int>(free_.size());
}

int NDArrayPool::getNumInUse()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // The rest counts as in use, including an array whose last release has not reached putFree
    // yet.
    return static_cast<int>(all_.size() - free_.size());
}

size_t NDArrayPool::getMemorySize()
{
    std::lock_guard<std::mutex> guard(mutex_);
    // Includes the blocks of free arrays, but not memory supplied by callers.
    return memorySize_;
}

// Deletes the free arrays themselves, where alloc under memory pressure drops only their blocks.
// This also makes room under maxBuffers.
int NDArrayPool::emptyFreeList()
{
    std::lock_guard<std::mutex> guard(mutex_);
    for (NDArray *pArray : free_) {
        memorySize_ -= pArray->blockSize_;
        for (size_t i = 0; i < all_.size(); ++i) {
            if (all_[i] == pArray) {
                // The pointer has to leave all_ before the delete, or the pool's destructor would
                // delete the array again. Order does not matter here either.
                all_[i] = all_.back();
                all_.pop_back();
                break;
            }
        }
        delete pArray;
    }
    free_.clear();
    return 0;
}

void NDArrayPool::report(FILE *fp, int details)
{
    std::lock_guard<std::mutex> guard(mutex_);
    asynReportPrintf(fp,
                     "NDArrayPool: %zu arrays (%zu free), %zu bytes, maxBuffers %d, "
                     "maxMemory %zu\n",
                     all_.size(), free_.size(), memorySize_, maxBuffers_, maxMemory_);
    // Details below 2 print the totals only. The lock keeps the lists still, but reference counts
    // can change while the lines are printed.
    if (details < 2) return;
    for (NDArray *pArray : all_)
        asynReportPrintf(fp, "  array %p: references %d, block %zu bytes, dataSize %zu\n",
                         static_cast<void *>(pArray), pArray->getReferenceCount(),
                         pArray->blockSize_, pArray->dataSize);
}
