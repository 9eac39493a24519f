// The array pool: limits, reuse, fields of a fresh array, reference counts.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <vector>

#include "NDArray.h"
#include "asynTestSupport.h"

namespace {

// Checks the array pool by asking it for arrays, releasing them and comparing its counters, the
// memory it holds and the fields of the arrays it gives out. rounded repeats the pool's
// accounting, in which a block takes a multiple of 64 bytes, so 1000 counts as 1024. A released
// array goes to the free list and still counts as a buffer with its memory until it is reused or
// the list is emptied. Each test has pools of its own, so no state passes from one test to the
// next.
size_t rounded(size_t n) { return (n + 63) / 64 * 64; }

struct LimitCase {
    const char *label;
    // Zero means no limit here and for maxMemory; the cases that test one limit leave the other at
    // 0.
    int maxBuffers;
    size_t maxMemory;
    size_t dataSize;
    int fits;  // arrays that fit before alloc returns NULL
};

void PrintTo(const LimitCase &c, std::ostream *os) { *os << c.label; }

class PoolLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(PoolLimits, AllocRefusesPastTheLimitAndReusesReleasedArrays)
{
    const LimitCase &c = GetParam();
    NDArrayPool pool(c.maxBuffers, c.maxMemory);
    size_t dims[2] = {c.dataSize, 1};
    std::vector<NDArray *> held;
    for (int k = 0; k < c.fits; ++k) {
        NDArray *a = pool.alloc(2, dims, NDUInt8, c.dataSize, nullptr);
        ASSERT_NE(a, nullptr) << "array " << k;
        // Writes the whole block, so memory shorter than requested would show under a memory
        // checker.
        memset(a->pData, k, c.dataSize);
        held.push_back(a);
    }
    EXPECT_EQ(pool.alloc(2, dims, NDUInt8, c.dataSize, nullptr), nullptr);
    // A refused request must leave no trace: the counters below still match the arrays that were
    // handed out.
    EXPECT_EQ(pool.alloc(2, dims, NDUInt8, c.dataSize, nullptr), nullptr) << "refusals are stable";
    EXPECT_EQ(pool.getNumBuffers(), c.fits);
    EXPECT_EQ(pool.getNumInUse(), c.fits);
    EXPECT_EQ(pool.getNumFree(), 0);
    EXPECT_EQ(pool.getMemorySize(), static_cast<size_t>(c.fits) * rounded(c.dataSize));
    if (c.maxMemory) {
        EXPECT_LE(pool.getMemorySize(), c.maxMemory);
    }
    // With nothing held, back() on the empty vector below would be undefined.
    if (c.fits == 0) return;

    // A released array is what the next request gets, without new memory.
    NDArray *back = held.back();
    held.pop_back();
    EXPECT_EQ(back->release(), 0);
    EXPECT_EQ(pool.getNumFree(), 1);
    NDArray *again = pool.alloc(2, dims, NDUInt8, c.dataSize, nullptr);
    // The pool is at its limit here, so the request can succeed only by reusing the free array.
    EXPECT_EQ(again, back);
    EXPECT_EQ(pool.getMemorySize(), static_cast<size_t>(c.fits) * rounded(c.dataSize));
    held.push_back(again);

    for (NDArray *a : held) EXPECT_EQ(a->release(), 0);
    EXPECT_EQ(pool.getNumFree(), c.fits);
    EXPECT_EQ(pool.getNumInUse(), 0);
}

// Limits apply to rounded sizes. A request for 1025 bytes takes 1088, so three take 3264 and a
// fourth would need 4352 of 4096. With a limit of 3000, two blocks of 1024 fit and a third would
// reach 3072.
INSTANTIATE_TEST_SUITE_P(
    Table, PoolLimits,
    ::testing::Values(LimitCase{"count", 4, 0, 1000, 4},
                      LimitCase{"memoryExact", 0, 4096, 1024, 4},
                      LimitCase{"memoryRoundsUp", 0, 4096, 1000, 4},
                      LimitCase{"memoryOneShort", 0, 4095, 1024, 3},
                      LimitCase{"memoryRoundingCosts", 0, 4096, 1025, 3},
                      LimitCase{"countBeforeMemory", 2, 1 << 20, 64, 2},
                      LimitCase{"memoryBeforeCount", 8, 3000, 1000, 2},
                      LimitCase{"requestOverMemory", 0, 100, 200, 0}),
    [](const ::testing::TestParamInfo<LimitCase> &info) { return std::string(info.param.label); });

TEST(Pool, FreshArrayFieldsAndAlignment)
{
    NDArrayPool pool(0, 0);
    const size_t sizes[] = {1, 63, 64, 65, 1000, 4097};
    std::vector<NDArray *> arrays;
    for (size_t s : sizes) {
        // The dimensions do not multiply to s: the size given to alloc decides the block, so odd
        // sizes can be tried.
        size_t dims[3] = {3, 7, s};
        NDArray *a = pool.alloc(3, dims, NDUInt16, s, nullptr);
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a->pData) % 64, 0u) << s;
        memset(a->pData, 0xab, s);  // the whole block is usable (ASan checks the bound)
        arrays.push_back(a);
    }
    // One term for each size in order: 1, 63 and 64 take 64 bytes, 65 takes 128, 1000 takes 1024
    // and 4097 takes 4160.
    EXPECT_EQ(pool.getMemorySize(), size_t{64 + 64 + 64 + 128 + 1024 + 4160});

    // Spoil every field of one, release it, and take it again with other dimensions.
    NDArray *a = arrays[4];
    a->uniqueId = 99;
    a->timeStamp = 5.5;
    a->epicsTS = epicsTimeStamp{7, 8};
    a->bitsPerElement = 12;
    a->dims[0].offset = 4;
    a->dims[0].binning = 2;
    a->dims[0].reverse = 1;
    // Beyond the three dimensions in use, to show that alloc clears the unused entries too.
    a->dims[5].size = 9;
    int value = 1;
    a->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &value);
    EXPECT_EQ(a->release(), 0);

    size_t dims[2] = {640, 1};
    NDArray *b = pool.alloc(2, dims, NDInt8, 640, nullptr);
    ASSERT_EQ(b, a) << "the best-fitting free array is reused";
    EXPECT_EQ(b->ndims, 2);
    EXPECT_EQ(b->dims[0].size, 640u);
    EXPECT_EQ(b->dims[1].size, 1u);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(b->dims[i].offset, 0u);
        EXPECT_EQ(b->dims[i].binning, 1);
        EXPECT_EQ(b->dims[i].reverse, 0);
    }
    EXPECT_EQ(b->dims[5].size, 0u);
    EXPECT_EQ(b->dataType, NDInt8);
    EXPECT_EQ(b->dataSize, 640u);
    EXPECT_EQ(b->bitsPerElement, 0);
    EXPECT_EQ(b->uniqueId, 0);
    EXPECT_EQ(b->timeStamp, 0.0);
    EXPECT_EQ(b->epicsTS.secPastEpoch, 0u);
    EXPECT_EQ(b->epicsTS.nsec, 0u);
    EXPECT_EQ(b->pAttributeList->count(), 0);
    EXPECT_EQ(b->getReferenceCount(), 1);
    EXPECT_EQ(b->pNDArrayPool, &pool);
    // b is the same array as arrays[4], so this loop releases it as well and it needs no release
    // of its own.
    for (NDArray *x : arrays) x->release();
}

TEST(Pool, ReuseAllocatesNothingAndKeepsMemory)
{
    NDArrayPool pool(0, 0);
    size_t dims[2] = {100, 10};
    NDArray *a = pool.alloc(2, dims, NDUInt8, 1000, nullptr);
    ASSERT_NE(a, nullptr);
    void *data = a->pData;
    int bayer = 2, color = 1;
    // These first additions may allocate; the rounds below add the same names again and must find
    // that memory kept.
    a->pAttributeList->add("BayerPattern", "Bayer Pattern", NDAttrInt32, &bayer);
    a->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &color);
    const size_t memory = pool.getMemorySize();
    a->release();

    for (int round = 0; round < 3; ++round) {
        const long before = allocationsOnThisThread();
        // The last round asks for 500 bytes, and the larger block must be kept as it is, not
        // exchanged for a smaller one.
        NDArray *b = pool.alloc(2, dims, NDUInt8, round == 2 ? 500 : 1000, nullptr);
        ASSERT_EQ(b, a);
        b->pAttributeList->add("BayerPattern", "Bayer Pattern", NDAttrInt32, &bayer);
        b->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &color);
        b->release();
        EXPECT_EQ(allocationsOnThisThread(), before) << "round " << round;
        // Reading b after its release is valid because the pool keeps the array on its free list.
        EXPECT_EQ(b->pData, data);
        EXPECT_EQ(pool.getMemorySize(), memory);
        EXPECT_EQ(pool.getNumBuffers(), 1);
    }

    // A larger request grows the free array instead of making another.
    NDArray *c = pool.alloc(2, dims, NDUInt8, 5000, nullptr);
    ASSERT_EQ(c, a);
    EXPECT_EQ(pool.getNumBuffers(), 1);
    // The old 1024 bytes must be gone from the total, which is 5056 for the new block alone.
    EXPECT_EQ(pool.getMemorySize(), rounded(5000));
    memset(c->pData, 1, 5000);
    c->release();
}

TEST(Pool, MemoryOfTooSmallFreeArraysIsReusedUnderTheLimit)
{
    NDArrayPool pool(0, 4096);
    size_t dims[1] = {1024};
    NDArray *small[4];
    for (NDArray *&a : small) {
        a = pool.alloc(1, dims, NDUInt8, 1024, nullptr);
        ASSERT_NE(a, nullptr);
    }
    // The limit is now fully taken by free arrays, none of them large enough for the next request.
    for (NDArray *a : small) a->release();
    EXPECT_EQ(pool.getMemorySize(), 4096u);

    size_t bigDims[1] = {4096};
    NDArray *big = pool.alloc(1, bigDims, NDUInt8, 4096, nullptr);
    ASSERT_NE(big, nullptr) << "the free list's memory should make room";
    memset(big->pData, 2, 4096);
    EXPECT_EQ(pool.getMemorySize(), 4096u);
    // The four arrays still exist, but the big one accounts for all 4096 bytes, so the other three
    // are left without memory.
    EXPECT_EQ(pool.getNumBuffers(), 4);
    EXPECT_EQ(pool.getNumInUse(), 1);

    // The limit still holds: no memory is left for another block.
    EXPECT_EQ(pool.alloc(1, dims, NDUInt8, 1024, nullptr), nullptr);
    big->release();
    EXPECT_EQ(pool.getNumFree(), 4);
    EXPECT_EQ(pool.emptyFreeList(), 0);
    EXPECT_EQ(pool.getNumBuffers(), 0);
    EXPECT_EQ(pool.getMemorySize(), 0u);
}

TEST(Pool, ReferenceCounting)
{
    NDArrayPool pool(0, 0);
    size_t dims[1] = {10};
    NDArray *a = pool.alloc(1, dims, NDUInt8, 10, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pool.reserve(a), 0);
    EXPECT_EQ(a->reserve(), 0);
    // One reference from alloc and one from each reserve, whether called on the pool or on the
    // array.
    EXPECT_EQ(a->getReferenceCount(), 3);
    EXPECT_EQ(a->release(), 0);
    EXPECT_EQ(pool.release(a), 0);
    EXPECT_EQ(pool.getNumFree(), 0) << "one reference is left";
    EXPECT_EQ(a->release(), 0);
    EXPECT_EQ(pool.getNumFree(), 1);
    EXPECT_EQ(a->release(), -1) << "no reference is left to drop";
    EXPECT_EQ(a->reserve(), -1) << "a free array cannot be revived by reserve";
    EXPECT_EQ(pool.getNumFree(), 1) << "the failed calls must not add it twice";
    EXPECT_EQ(pool.reserve(nullptr), -1);
    EXPECT_EQ(pool.release(nullptr), -1);

    // Two requests after that must get two different arrays.
    NDArray *x = pool.alloc(1, dims, NDUInt8, 10, nullptr);
    NDArray *y = pool.alloc(1, dims, NDUInt8, 10, nullptr);
    ASSERT_NE(x, nullptr);
    ASSERT_NE(y, nullptr);
    // Had the failed release put the array on the free list twice, both requests would get the
    // same one.
    EXPECT_NE(x, y);
    x->release();
    y->release();
}

TEST(Pool, CallerMemoryIsNeitherCountedNorFreed)
{
    NDArrayPool pool(2, 64);
    // Static, so the memory outlasts the pool, and at 4096 bytes far above the pool's limit of 64.
    alignas(64) static unsigned char buffer[4096];
    size_t dims[1] = {4096};
    NDArray *a = pool.alloc(1, dims, NDUInt8, sizeof(buffer), buffer);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->pData, buffer);
    EXPECT_EQ(a->dataSize, sizeof(buffer));
    EXPECT_EQ(pool.getMemorySize(), 0u);
    a->release();
    NDArray *b = pool.alloc(1, dims, NDUInt8, 64, nullptr);
    ASSERT_NE(b, nullptr);
    // The reused array must not hold on to the caller's buffer; it gets 64 bytes from the pool,
    // exactly the limit.
    EXPECT_NE(b->pData, static_cast<void *>(buffer));
    EXPECT_EQ(pool.getMemorySize(), 64u);
    b->release();
}

TEST(Pool, BadDimensionsAreRefused)
{
    NDArrayPool pool(0, 0);
    // One entry more than allowed, so the pointer is valid for the second call and the count alone
    // is the reason to refuse.
    size_t dims[ND_ARRAY_MAX_DIMS + 1] = {};
    EXPECT_EQ(pool.alloc(-1, dims, NDUInt8, 10, nullptr), nullptr);
    EXPECT_EQ(pool.alloc(ND_ARRAY_MAX_DIMS + 1, dims, NDUInt8, 10, nullptr), nullptr);
    EXPECT_EQ(pool.alloc(2, nullptr, NDUInt8, 10, nullptr), nullptr);
    EXPECT_EQ(pool.getNumBuffers(), 0);
}

} // namespace

TEST(Pool, CopyTakesDataMetadataAndAttributesIntoAnotherPool)
{
    NDArrayPool from(0, 0), to(0, 0);
    size_t dims[3] = {3, 4, 2};
    NDArray *a = from.alloc(3, dims, NDUInt16, 48, nullptr);
    ASSERT_NE(a, nullptr);
    // 3 x 4 x 2 gives 24 elements of two bytes, 48 in all; the largest value, 23000, fits in 16
    // bits.
    for (int i = 0; i < 24; ++i) static_cast<epicsUInt16 *>(a->pData)[i] = static_cast<epicsUInt16>(i * 1000);
    a->uniqueId = 42;
    a->timeStamp = 1.5;
    a->epicsTS = epicsTimeStamp{7, 8};
    a->bitsPerElement = 12;
    int mode = NDColorModeRGB1;
    a->pAttributeList->add("ColorMode", "", NDAttrInt32, &mode);

    // A null output makes the pool allocate the copy itself.
    NDArray *b = to.copy(a, nullptr, true);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->pNDArrayPool, &to);
    EXPECT_EQ(b->ndims, 3);
    EXPECT_EQ(b->dims[2].size, 2u);
    EXPECT_EQ(b->dataType, NDUInt16);
    EXPECT_EQ(b->dataSize, 48u);
    EXPECT_EQ(b->uniqueId, 42);
    EXPECT_EQ(b->epicsTS.nsec, 8u);
    EXPECT_EQ(b->bitsPerElement, 12);
    EXPECT_EQ(memcmp(a->pData, b->pData, 48), 0);
    EXPECT_NE(a->pData, b->pData);
    NDArrayInfo_t info;
    b->getInfo(&info);
    // The colour mode comes from the copied attribute. RGB1 puts colour first, so X is 4 and Y is
    // 2, and the strides in elements are 3 for X and 3 x 4 = 12 for Y.
    EXPECT_EQ(info.colorMode, NDColorModeRGB1);
    EXPECT_EQ(info.xSize, 4u);
    EXPECT_EQ(info.ySize, 2u);
    EXPECT_EQ(info.xStride, 3u);
    EXPECT_EQ(info.yStride, 12u);
    EXPECT_EQ(info.totalBytes, 48u);

    // Into an array too small for the data: refused.
    size_t small[1] = {4};
    NDArray *c = to.alloc(1, small, NDUInt8, 4, nullptr);
    // The 4-byte output cannot hold 48 bytes. The refusal leaves the caller's reference to it in
    // place, so it is still released here.
    EXPECT_EQ(to.copy(a, c, true), nullptr);
    c->release();
    b->release();
    a->release();
    EXPECT_EQ(to.getNumInUse(), 0);
    EXPECT_EQ(from.getNumInUse(), 0);
}
