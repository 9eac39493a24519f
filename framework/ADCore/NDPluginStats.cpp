#include "NDPluginStats.h"

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <type_traits>

#include "asynParamTable.h"
#include "epicsExport.h"

namespace {

// The limit is 1048576 bins, or 8 MiB of doubles for one histogram. It is applied where a client
// writes the size and again where the size is used.
constexpr int maxHistSize = 1 << 20;

/* What one array is computed with: the switches and settings as they were when it came. */
struct Settings {
    bool statistics = true, centroid = false, profiles = false, histogram = false;
    int bgdWidth = 1;
    double threshold = 1.0;
    int histSize = 256;
    double histMin = 0.0, histMax = 255.0;
    int cursorX = 0, cursorY = 0;
    int threads = 1;
};

// The order carries meaning: even entries run along X and odd ones along Y, which processCallbacks
// uses to choose a length. The constructor's profileReasons must list the parameters in the same
// order.
enum Profile { AverageX, AverageY, ThresholdX, ThresholdY, CentroidX, CentroidY, CursorX, CursorY };

// Everything starts at zero and stays so where a calculation doesn't apply. With the centroid on,
// a colour array therefore publishes zeros and not the values of the array before it.
struct Results {
    double min = 0, max = 0, mean = 0, sigma = 0, total = 0, net = 0;
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    bool image = false; /* 1-D or 2-D without colour: centroid and profiles apply */
    double m00 = 0, cx = 0, cy = 0, sx = 0, sy = 0, sxy = 0;
    double skewX = 0, skewY = 0, kurtX = 0, kurtY = 0, eccentricity = 0, orientation = 0;
    size_t sizeX = 0, sizeY = 0;
    double cursorVal = 0;
    int below = 0, above = 0;
    double entropy = 0;
};

/* Work space of the thread an array is computed on, grown to the frame size once and kept: no
   allocation per array. */
struct Scratch {
    std::vector<double> colSum, colAll, colCount; /* per column, over the whole array */
    std::vector<double> rowSum, rowXSum, rowAll, rowCount;
    std::vector<double> histogram;
    // Indexed by Profile.
    std::vector<double> profiles[8];
};

// Since each thread has its own, several arrays can be computed at once with the port lock
// released. The reference must not be handed to another thread.
Scratch &scratch()
{
    thread_local Scratch s;
    return s;
}

/* ---- helpers that share the bands of one array ---- */

} // namespace

/* Threads that take bands of an array beside the thread that computes it, made when first
   wanted and kept. A job is a number of bands and a function of (band, slot): each thread that
   joins a job gets a slot of its own (0 is the caller's), so that what it accumulates beyond its
   bands (histogram counts) needs no lock. */
class NDPluginStatsBands {
public:
    typedef void (*BandFunc)(void *context, size_t band, int slot);

    explicit NDPluginStatsBands(int maxHelpers) : maxHelpers_(maxHelpers < 0 ? 0 : maxHelpers)
    {
        jobs_.reserve(64);
    }

    ~NDPluginStatsBands()
    {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        for (std::thread &t : threads_) t.join();
    }

    /* Runs fn on bands 0..n-1 with the caller and at most helpers others; returns, once all are
       done and every helper has left the job, the number of slots used. */
    int run(BandFunc fn, void *context, size_t n, int helpers)
    {
        Job job;
        job.fn = fn;
        job.context = context;
        job.bands = n;
        job.maxHelpers = std::min(helpers, maxHelpers_);
        const bool shared = n > 1 && job.maxHelpers > 0;
        if (shared) {
            std::lock_guard<std::mutex> guard(mutex_);
            while (static_cast<int>(threads_.size()) < job.maxHelpers)
                threads_.emplace_back([this] { loop(); });
            jobs_.push_back(&job);
        }
        if (shared) wake_.notify_all();
        size_t done = work(job, 0);
        if (!shared) return 1;
        std::unique_lock<std::mutex> guard(mutex_);
        job.done += done;
        for (auto it = jobs_.begin(); it != jobs_.end(); ++it)
            if (*it == &job) {
                jobs_.erase(it);
                break;
            }
        finished_.wait(guard, [&] { return job.done == job.bands && job.helpers == 0; });
        return job.slots;
    }

private:
    struct Job {
        BandFunc fn = nullptr;
        void *context = nullptr;
        size_t bands = 0;
        int maxHelpers = 0;
        std::atomic<size_t> next{0};
        size_t done = 0; /* under mutex_ */
        int helpers = 0; /* joined and not yet left; under mutex_ */
        int slots = 1;   /* slots given out; under mutex_ */
    };

    static size_t work(Job &job, int slot)
    {
        size_t count = 0;
        for (size_t b; (b = job.next.fetch_add(1)) < job.bands; ++count)
            job.fn(job.context, b, slot);
        return count;
    }

    /* A job with bands left and room for one more helper; jobs whose bands are all taken leave
       the list (their callers wait for the rest). */
    Job *joinable()
    {
        for (auto it = jobs_.begin(); it != jobs_.end();) {
            Job *job = *it;
            if (job->next.load() >= job->bands) {
                it = jobs_.erase(it);
                continue;
            }
            if (job->slots - 1 < job->maxHelpers) return job;
            ++it;
        }
        return nullptr;
    }

    void loop()
    {
        std::unique_lock<std::mutex> guard(mutex_);
        for (;;) {
            Job *job = nullptr;
            wake_.wait(guard, [&] { return stop_ || (job = joinable()) != nullptr; });
            if (stop_) return;
            const int slot = job->slots++;
            ++job->helpers;
            guard.unlock();
            size_t done = work(*job, slot);
            guard.lock();
            job->done += done;
            --job->helpers;
            if (job->done == job->bands && job->helpers == 0) finished_.notify_all();
        }
    }

    const int maxHelpers_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::vector<std::thread> threads_; /* under mutex_ */
    std::vector<Job *> jobs_;          /* under mutex_; room kept, so no allocation a job */
    bool stop_ = false;                /* under mutex_ */
};

namespace {

/* ---- one pass over the pixels ---- */

/* Arrays are seen as rows (image rows, or rows of flatRow elements when no group needs the
   columns), split into at most maxBands bands of at least minBandRows rows where the array is
   large enough. */
constexpr size_t maxBands = 16;
constexpr size_t minBandRows = 8;
constexpr size_t flatRow = 4096;
/* 8-bit histograms of arrays of minPairs elements or more a thread count pairs of neighbours: a
   table of pairTable counters, then one of single samples (its sum over pairs costs less than
   the counts it saves only on large arrays). */
constexpr size_t pairTable = 65536, pairCounts = pairTable + 256, minPairs = 1 << 19;

/* The accumulators of a type. Narrow integers (what cameras give) sum in integers, exactly: a
   block of blockLength elements cannot overflow Acc (sums, and sums of k w for k <
   blockLength) nor SqAcc; whole bands sum in Total. Column sums and counts of a band (Col and
   Count, over at most maxBandRows rows) are as narrow as they can be, 16 bits for 8-bit
   samples, so that a vector holds as many as it can. Wider types sum in double. Blocks are as
   long as that allows, each ending in a few horizontal sums. */
template <typename T>
struct Kind {
    static constexpr bool narrow = std::is_integral<T>::value && sizeof(T) <= 2;
    static constexpr bool isSigned = std::is_signed<T>::value;
    typedef typename std::conditional<
        narrow, typename std::conditional<isSigned, int32_t, uint32_t>::type, double>::type Acc;
    typedef typename std::conditional<
        narrow, typename std::conditional<sizeof(T) == 1, uint32_t, uint64_t>::type,
        double>::type SqAcc;
    typedef typename std::conditional<
        narrow, typename std::conditional<isSigned, int64_t, uint64_t>::type, double>::type Total;
    typedef typename std::conditional<narrow, uint64_t, double>::type SqTotal;
    typedef typename std::conditional<
        narrow,
        typename std::conditional<
            sizeof(T) == 1, typename std::conditional<isSigned, int16_t, uint16_t>::type,
            Acc>::type,
        double>::type Col;
    typedef typename std::conditional<narrow && sizeof(T) == 1, uint16_t, uint32_t>::type Count;
    static constexpr size_t blockLength = narrow && sizeof(T) == 2 ? 256 : 4096;
    static constexpr size_t maxBandRows = narrow && sizeof(T) == 1 ? 256 : 32768;
};

/* What one block gave. */
template <typename T>
struct BlockSums {
    T lo, hi;
    typename Kind<T>::Acc sum, weighted, weightedK, all;
    typename Kind<T>::SqAcc squares;
    uint32_t count;
};

/* The block p[0..len), len <= blockLength: extremes, sum and squares (Stat); the elements >=
   threshold added to their columns, their sum, and their sum weighted by the position in the
   block (Thr); every element added to its column, and the count of those over the threshold
   per column (Prof). No branch per element: the compiler makes it vector code. */
template <typename T, bool Stat, bool Thr, bool Prof>
inline __attribute__((always_inline)) void block(const T *p, size_t len, T threshold,
                                                 typename Kind<T>::Col *colSum,
                                                 typename Kind<T>::Col *colAll,
                                                 typename Kind<T>::Count *colCount,
                                                 BlockSums<T> &b)
{
    typedef typename Kind<T>::Col Col;
    typedef typename Kind<T>::Acc Acc;
    typedef typename Kind<T>::SqAcc SqAcc;
    T lo = p[0], hi = p[0];
    Acc sum = 0, weighted = 0, weightedK = 0, all = 0;
    SqAcc squares = 0;
    uint32_t count = 0;
    for (size_t k = 0; k < len; ++k) {
        const T v = p[k];
        if constexpr (Stat) {
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
            sum += static_cast<Acc>(v);
            // Unsigned for the narrow types: a negative value's wrapped square is its square.
            squares += static_cast<SqAcc>(v) * static_cast<SqAcc>(v);
        }
        if constexpr (Thr) {
            const bool over = v >= threshold;
            const Acc w = over ? static_cast<Acc>(v) : Acc(0);
            colSum[k] += static_cast<Col>(w);
            weighted += w;
            weightedK += static_cast<Acc>(k) * w;
            if constexpr (Prof) {
                colCount[k] += over;
                count += over;
            }
        }
        if constexpr (Prof) {
            colAll[k] += static_cast<Col>(v);
            all += static_cast<Acc>(v);
        }
    }
    b.lo = lo;
    b.hi = hi;
    b.sum = sum;
    b.squares = squares;
    b.weighted = weighted;
    b.weightedK = weightedK;
    b.all = all;
    b.count = count;
}

/* What one band of rows gave; its column sums are in the job's band arrays. */
template <typename T>
struct Band {
    bool any = false;
    T lo{}, hi{};
    size_t loBlock = 0, hiBlock = 0; /* where each was first met: the start of its block */
    typename Kind<T>::Total sum = 0;
    typename Kind<T>::SqTotal squares = 0;
};

/* An array seen as rows: X elements each (the last one may be shorter in the flat view) and Y
   rows, split into bands of whole rows. */
template <typename T>
struct Job {
    const T *d = nullptr;
    size_t n = 0, X = 0, Y = 0;
    size_t bands = 1, rowsPerBand = 0;
    bool stat = false, thr = false, prof = false, hist = false;
    T threshold{};
    Band<T> *band = nullptr;
    typename Kind<T>::Col *colSum = nullptr, *colAll = nullptr; /* bands x X */
    typename Kind<T>::Count *colCount = nullptr;
    double *rowSum = nullptr, *rowXSum = nullptr, *rowAll = nullptr, *rowCount = nullptr;
    /* Histogram counts of each slot: of each raw value for the narrow types, else of each bin
       then below and above. */
    std::vector<uint32_t> *counts = nullptr;
    size_t countSize = 0;
    const uint32_t *binOfValue = nullptr; /* 16-bit types: the bin of each raw value */
    double histMin = 0, histMax = 0;
    int histSize = 1;
};

/* The histogram bin of v, as the definition says (size: below, size + 1: above). */
inline size_t binOf(double v, double lo, double hi, int size)
{
    if (v < lo) return static_cast<size_t>(size);
    if (v > hi) return static_cast<size_t>(size) + 1;
    if (!(hi > lo)) return 0;
    const double pos = (v - lo) * (size - 1) / (hi - lo);
    const long bin = lround(pos);
    return static_cast<size_t>(bin < 0 ? 0 : (bin >= size ? size - 1 : bin));
}

template <typename T>
inline __attribute__((always_inline)) void countRow(const T *row, size_t len, const Job<T> &job,
                                                    uint32_t *c)
{
    if constexpr (Kind<T>::narrow && sizeof(T) == 1) {
        typedef typename std::make_unsigned<T>::type Bits;
        size_t k = 0;
        if (job.countSize == pairCounts) {
            // Large arrays: a counter for each pair of neighbours, half the counts of one a
            // sample; an odd last sample counts alone.
            for (; k + 8 <= len; k += 8) {
                uint64_t w;
                memcpy(&w, row + k, 8);
                ++c[w & 0xffff];
                ++c[(w >> 16) & 0xffff];
                ++c[(w >> 32) & 0xffff];
                ++c[w >> 48];
            }
            for (; k + 2 <= len; k += 2)
                ++c[static_cast<Bits>(row[k]) |
                    static_cast<size_t>(static_cast<Bits>(row[k + 1])) << 8];
            if (k < len) ++c[pairTable + static_cast<Bits>(row[k])];
            return;
        }
        // Eight tables in turn, so that equal neighbours do not wait on one counter; eight
        // samples a load.
        for (; k + 8 <= len; k += 8) {
            uint64_t w;
            memcpy(&w, row + k, 8);
            ++c[w & 255];
            ++c[256 + ((w >> 8) & 255)];
            ++c[512 + ((w >> 16) & 255)];
            ++c[768 + ((w >> 24) & 255)];
            ++c[1024 + ((w >> 32) & 255)];
            ++c[1280 + ((w >> 40) & 255)];
            ++c[1536 + ((w >> 48) & 255)];
            ++c[1792 + (w >> 56)];
        }
        for (; k < len; ++k) ++c[static_cast<Bits>(row[k])];
    } else if constexpr (Kind<T>::narrow) {
        // The bin of each raw value from a table; four count tables in turn, as for 8 bits (all
        // of a frame may fall in one bin, above the range).
        typedef typename std::make_unsigned<T>::type Bits;
        const uint32_t *bin = job.binOfValue;
        const size_t stride = static_cast<size_t>(job.histSize) + 2;
        uint32_t *c1 = c + stride, *c2 = c1 + stride, *c3 = c2 + stride;
        size_t k = 0;
        for (; k + 4 <= len; k += 4) {
            ++c[bin[static_cast<Bits>(row[k])]];
            ++c1[bin[static_cast<Bits>(row[k + 1])]];
            ++c2[bin[static_cast<Bits>(row[k + 2])]];
            ++c3[bin[static_cast<Bits>(row[k + 3])]];
        }
        for (; k < len; ++k) ++c[bin[static_cast<Bits>(row[k])]];
    } else {
        for (size_t k = 0; k < len; ++k)
            ++c[binOf(static_cast<double>(row[k]), job.histMin, job.histMax, job.histSize)];
    }
}

template <typename T, bool Stat, bool Thr, bool Prof>
inline __attribute__((always_inline)) void bandRows(Job<T> &job, size_t b, int slot)
{
    typedef typename Kind<T>::Total Total;
    typedef typename Kind<T>::SqTotal SqTotal;
    constexpr size_t blockLength = Kind<T>::blockLength;
    const size_t X = job.X, y0 = b * job.rowsPerBand;
    const size_t y1 = std::min(job.Y, y0 + job.rowsPerBand);
    typedef typename Kind<T>::Col Col;
    typedef typename Kind<T>::Count Count;
    Col *colSum = job.colSum ? job.colSum + b * X : nullptr;
    Col *colAll = job.colAll ? job.colAll + b * X : nullptr;
    Count *colCount = job.colCount ? job.colCount + b * X : nullptr;
    if (colSum) std::fill(colSum, colSum + X, Col(0));
    if (colAll) std::fill(colAll, colAll + X, Col(0));
    if (colCount) std::fill(colCount, colCount + X, Count(0));
    uint32_t *counts = job.hist ? job.counts[slot].data() : nullptr;
    // The band's own sums stay in this thread until the end: bands sit side by side.
    bool any = false;
    T lo{}, hi{};
    size_t loBlock = 0, hiBlock = 0;
    Total sum = 0;
    SqTotal squares = 0;
    BlockSums<T> s;
    for (size_t y = y0; y < y1; ++y) {
        const size_t start = y * X, len = std::min(X, job.n - start);
        const T *row = job.d + start;
        Total weighted = 0, weightedX = 0, all = 0, count = 0;
        for (size_t x0 = 0; x0 < len; x0 += blockLength) {
            const size_t m = std::min(blockLength, len - x0);
            block<T, Stat, Thr, Prof>(row + x0, m, job.threshold, colSum ? colSum + x0 : nullptr,
                                      colAll ? colAll + x0 : nullptr,
                                      colCount ? colCount + x0 : nullptr, s);
            if constexpr (Stat) {
                if (!any || s.lo < lo) {
                    lo = s.lo;
                    loBlock = start + x0;
                }
                if (!any || s.hi > hi) {
                    hi = s.hi;
                    hiBlock = start + x0;
                }
                any = true;
                sum += static_cast<Total>(s.sum);
                squares += static_cast<SqTotal>(s.squares);
            }
            if constexpr (Thr) {
                weighted += static_cast<Total>(s.weighted);
                weightedX += static_cast<Total>(x0) * static_cast<Total>(s.weighted) +
                             static_cast<Total>(s.weightedK);
                count += static_cast<Total>(s.count);
            }
            if constexpr (Prof) all += static_cast<Total>(s.all);
        }
        if constexpr (Thr) {
            job.rowSum[y] = static_cast<double>(weighted);
            job.rowXSum[y] = static_cast<double>(weightedX);
            job.rowCount[y] = static_cast<double>(count);
        }
        if constexpr (Prof) job.rowAll[y] = static_cast<double>(all);
        // The row is still in the cache.
        if (counts) countRow(row, len, job, counts);
    }
    Band<T> &band = job.band[b];
    band.any = any;
    band.lo = lo;
    band.hi = hi;
    band.loBlock = loBlock;
    band.hiBlock = hiBlock;
    band.sum = sum;
    band.squares = squares;
}

/* One of the eight kinds of band pass, picked once per array; built for the vector units of
   today's processors beside the baseline, the one the processor has chosen at load. (Not under
   ThreadSanitizer, whose run time is not there yet when the choice is made.) */
#if defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define STATS_CLONES __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
#else
#define STATS_CLONES
#endif
template <typename T>
STATS_CLONES void runBand(void *context, size_t b, int slot)
{
    Job<T> &job = *static_cast<Job<T> *>(context);
    const int kind = (job.stat ? 4 : 0) | (job.thr ? 2 : 0) | (job.prof ? 1 : 0);
    switch (kind) {
    case 0: bandRows<T, false, false, false>(job, b, slot); break;
    case 1: bandRows<T, false, false, true>(job, b, slot); break;
    case 2: bandRows<T, false, true, false>(job, b, slot); break;
    case 3: bandRows<T, false, true, true>(job, b, slot); break;
    case 4: bandRows<T, true, false, false>(job, b, slot); break;
    case 5: bandRows<T, true, false, true>(job, b, slot); break;
    case 6: bandRows<T, true, true, false>(job, b, slot); break;
    default: bandRows<T, true, true, true>(job, b, slot); break;
    }
}

/* The threshold as a value of T that the elements >= the given one, and only they, reach;
   false when none can. */
template <typename T>
bool thresholdOf(double t, T &out)
{
    if (!(t == t)) return false;
    if constexpr (std::is_integral<T>::value) {
        const double c = ceil(t), limit = static_cast<double>(std::numeric_limits<T>::max());
        // The maximum of a 64-bit type is not a double: its double is the next power of 2,
        // which no value reaches.
        if (c > limit || (sizeof(T) == 8 && c >= limit)) return false;
        out = c <= static_cast<double>(std::numeric_limits<T>::lowest())
                  ? std::numeric_limits<T>::lowest()
                  : static_cast<T>(c);
    } else {
        if (t > static_cast<double>(std::numeric_limits<T>::max())) return false;
        T f = static_cast<T>(t);
        if (static_cast<double>(f) < t) f = std::nextafter(f, std::numeric_limits<T>::infinity());
        out = f;
    }
    return true;
}

/* The first index in [from, n) of an element equal to value (a band's extreme lies in the
   block where it was first met). */
template <typename T>
size_t firstIndexOf(const T *d, size_t from, size_t n, T value)
{
    for (size_t i = from; i < n; ++i)
        if (d[i] == value) return i;
    return from;
}

/* The net: the total less elements x the mean of the border slabs of each spatial dimension
   (each slab summed on its own, so elements in two slabs count twice). */
template <typename T>
void net(const T *d, size_t n, const NDArray *pArray, const NDArrayInfo_t &info, int bgdWidth,
         Results &r)
{
    r.net = r.total;
    if (bgdWidth <= 0) return;
    double bgdSum = 0, bgdCount = 0;
    size_t inner = 1;
    for (int dim = 0; dim < pArray->ndims; ++dim) {
        const size_t size = pArray->dims[dim].size;
        if (size == 0) return;
        const size_t outer = n / (inner * size);
        if (dim != info.colorDim) {
            const size_t w = std::min(static_cast<size_t>(bgdWidth), size);
            for (size_t b = 0; b < outer; ++b) {
                for (size_t c = 0; c < w; ++c) {
                    const T *low = d + (b * size + c) * inner;
                    const T *high = d + (b * size + size - w + c) * inner;
                    for (size_t a = 0; a < inner; ++a)
                        bgdSum += static_cast<double>(low[a]) + static_cast<double>(high[a]);
                }
            }
            bgdCount += 2.0 * static_cast<double>(w * inner * outer);
        }
        inner *= size;
    }
    if (bgdCount > 0) r.net = r.total - static_cast<double>(n) * (bgdSum / bgdCount);
}

/* Centroid and moments from the marginal sums, central ones about the centroid, so that
   nothing is lost to the difference of large raw moments. */
void moments(size_t X, size_t Y, const Scratch &sc, Results &r)
{
    double m00 = 0, m10 = 0, m01 = 0;
    for (size_t x = 0; x < X; ++x) m10 += static_cast<double>(x) * sc.colSum[x];
    for (size_t y = 0; y < Y; ++y) {
        m00 += sc.rowSum[y];
        m01 += static_cast<double>(y) * sc.rowSum[y];
    }
    r.m00 = m00;
    // Without a positive total (nothing over the threshold, or negative values over it) there
    // is no centroid: zeros.
    if (!(m00 > 0)) return;
    r.cx = m10 / m00;
    r.cy = m01 / m00;
    double mu20 = 0, mu30 = 0, mu40 = 0, mu02 = 0, mu03 = 0, mu04 = 0, mu11 = 0;
    for (size_t x = 0; x < X; ++x) {
        const double dx = static_cast<double>(x) - r.cx, w = sc.colSum[x];
        mu20 += dx * dx * w;
        mu30 += dx * dx * dx * w;
        mu40 += dx * dx * dx * dx * w;
    }
    for (size_t y = 0; y < Y; ++y) {
        const double dy = static_cast<double>(y) - r.cy, w = sc.rowSum[y];
        mu02 += dy * dy * w;
        mu03 += dy * dy * dy * w;
        mu04 += dy * dy * dy * dy * w;
        mu11 += dy * (sc.rowXSum[y] - r.cx * w);
    }
    mu20 /= m00; mu30 /= m00; mu40 /= m00;
    mu02 /= m00; mu03 /= m00; mu04 /= m00; mu11 /= m00;
    r.sx = sqrt(mu20);
    r.sy = sqrt(mu02);
    if (r.sx > 0 && r.sy > 0) r.sxy = mu11 / (r.sx * r.sy);
    if (r.sx > 0) {
        r.skewX = mu30 / (mu20 * r.sx);
        r.kurtX = mu40 / (mu20 * mu20) - 3.0;
    }
    if (r.sy > 0) {
        r.skewY = mu03 / (mu02 * r.sy);
        r.kurtY = mu04 / (mu02 * mu02) - 3.0;
    }
    const double spread = mu20 + mu02;
    if (spread > 0)
        r.eccentricity = ((mu20 - mu02) * (mu20 - mu02) + 4.0 * mu11 * mu11) / (spread * spread);
    r.orientation = 0.5 * atan2(2.0 * mu11, mu20 - mu02) * 180.0 / M_PI;
}

/* The profiles, from the column and row sums and the rows and columns through the centroid and
   the cursor. */
template <typename T>
void profiles(const T *d, size_t X, size_t Y, const Settings &s, Scratch &sc, Results &r)
{
    r.sizeX = X;
    r.sizeY = Y;
    std::vector<double> *p = sc.profiles;
    for (int i = 0; i < 8; ++i) p[i].resize(i % 2 == 0 ? X : Y);
    for (size_t x = 0; x < X; ++x) {
        p[AverageX][x] = sc.colAll[x] / static_cast<double>(Y);
        p[ThresholdX][x] = sc.colCount[x] > 0 ? sc.colSum[x] / sc.colCount[x] : 0.0;
    }
    for (size_t y = 0; y < Y; ++y) {
        p[AverageY][y] = sc.rowAll[y] / static_cast<double>(X);
        p[ThresholdY][y] = sc.rowCount[y] > 0 ? sc.rowSum[y] / sc.rowCount[y] : 0.0;
    }
    auto clampTo = [](double v, size_t size) {
        if (!(v > 0)) return static_cast<size_t>(0);
        size_t i = static_cast<size_t>(v + 0.5);
        return i < size ? i : size - 1;
    };
    const size_t centreX = clampTo(r.cx, X), centreY = clampTo(r.cy, Y);
    const size_t cursorX = clampTo(s.cursorX, X), cursorY = clampTo(s.cursorY, Y);
    for (size_t x = 0; x < X; ++x) {
        p[CentroidX][x] = static_cast<double>(d[centreY * X + x]);
        p[CursorX][x] = static_cast<double>(d[cursorY * X + x]);
    }
    for (size_t y = 0; y < Y; ++y) {
        p[CentroidY][y] = static_cast<double>(d[y * X + centreX]);
        p[CursorY][y] = static_cast<double>(d[y * X + cursorX]);
    }
    r.cursorVal = static_cast<double>(d[cursorY * X + cursorX]);
}

/* The histogram from the counts of every slot: of raw values (narrow types, each given its bin
   once; only those from lo to hi are there) or of bins. The counts are cleared as they are
   read, ready for the next array. */
template <typename T>
void histogram(Job<T> &job, int slots, long lo, long hi, Scratch &sc, Results &r)
{
    const size_t size = static_cast<size_t>(job.histSize);
    sc.histogram.assign(size, 0.0);
    uint64_t below = 0, above = 0;
    auto add = [&](size_t bin, uint64_t count) {
        if (bin < size)
            sc.histogram[bin] += static_cast<double>(count);
        else if (bin == size)
            below += count;
        else
            above += count;
    };
    if constexpr (Kind<T>::narrow && sizeof(T) == 1) {
        typedef typename std::make_unsigned<T>::type Bits;
        // The count of each raw value, from every slot's tables.
        uint64_t raw[256] = {};
        for (int s = 0; s < slots; ++s) {
            uint32_t *c = job.counts[s].data();
            if (job.countSize == pairCounts) {
                // Pair (low, high) at high * 256 + low counts once for each of its samples.
                uint32_t column[256] = {};
                for (size_t high = 0; high < 256; ++high) {
                    uint32_t *pairs = c + high * 256, sum = 0;
                    for (size_t low = 0; low < 256; ++low) {
                        sum += pairs[low];
                        column[low] += pairs[low];
                        pairs[low] = 0;
                    }
                    raw[high] += sum;
                }
                for (size_t v = 0; v < 256; ++v) {
                    raw[v] += column[v] + c[pairTable + v];
                    c[pairTable + v] = 0;
                }
            } else {
                for (size_t t = 0; t < 8; ++t)
                    for (size_t v = 0; v < 256; ++v) {
                        raw[v] += c[t * 256 + v];
                        c[t * 256 + v] = 0;
                    }
            }
        }
        for (long v = lo; v <= hi; ++v) {
            const uint64_t count = raw[static_cast<Bits>(static_cast<T>(v))];
            if (count)
                add(binOf(static_cast<double>(v), job.histMin, job.histMax, job.histSize), count);
        }
    } else {
        (void)lo;
        (void)hi;
        const size_t tables = job.countSize / (size + 2);
        for (size_t k = 0; k < size + 2; ++k) {
            uint64_t count = 0;
            for (int s = 0; s < slots; ++s)
                for (size_t t = 0; t < tables; ++t) {
                    count += job.counts[s][t * (size + 2) + k];
                    job.counts[s][t * (size + 2) + k] = 0;
                }
            if (count) add(k, count);
        }
    }
    r.below = below > 0x7fffffff ? 0x7fffffff : static_cast<int>(below);
    r.above = above > 0x7fffffff ? 0x7fffffff : static_cast<int>(above);
    double inRange = 0;
    for (double c : sc.histogram) inRange += c;
    r.entropy = 0;
    if (inRange > 0)
        for (double c : sc.histogram)
            if (c > 0) r.entropy -= (c / inRange) * log(c / inRange);
}

/* The typed work space of the thread an array is computed on. */
template <typename T>
struct TypedScratch {
    std::vector<Band<T>> bands;
    std::vector<typename Kind<T>::Col> colSum, colAll;
    std::vector<typename Kind<T>::Count> colCount;
    std::vector<std::vector<uint32_t>> counts; /* one table set per slot */
    std::vector<uint32_t> binOfValue;
    double binsFor[3] = {0, 0, 0}; /* the minimum, maximum and size binOfValue is for */
};

template <typename T>
void computeT(const NDArray *pArray, const Settings &s, NDPluginStatsBands &helpers, Scratch &sc,
              Results &r)
{
    NDArrayInfo_t info;
    const_cast<NDArray *>(pArray)->getInfo(&info);
    if (!pArray->pData || info.bytesPerElement == 0) return;
    const size_t held = pArray->dataSize / static_cast<size_t>(info.bytesPerElement);
    // Dimensions that claim more than the data holds: only the data is looked at.
    const bool complete = info.nElements <= held;
    const size_t n = complete ? info.nElements : held;
    if (n == 0) return;
    const T *d = static_cast<const T *>(pArray->pData);
    r.image = complete && info.colorDim < 0 && (pArray->ndims == 1 || pArray->ndims == 2);

    thread_local TypedScratch<T> ts;
    Job<T> job;
    job.d = d;
    job.n = n;
    job.stat = s.statistics;
    const bool image = r.image && (s.centroid || s.profiles);
    job.prof = image && s.profiles;
    job.thr = image && thresholdOf<T>(s.threshold, job.threshold);
    job.hist = s.histogram;
    // Rows of the image when its columns matter, else rows of a fixed length.
    job.X = image ? pArray->dims[0].size : std::min(n, flatRow);
    job.Y = (n + job.X - 1) / job.X;
    // The bands depend on the shape alone, so that the sums (of doubles, for the wide types)
    // are added in the same order whatever the number of threads.
    job.bands = std::min(maxBands, std::max<size_t>(1, job.Y / minBandRows));
    job.bands = std::max(job.bands, (job.Y + Kind<T>::maxBandRows - 1) / Kind<T>::maxBandRows);
    job.rowsPerBand = (job.Y + job.bands - 1) / job.bands;
    job.bands = (job.Y + job.rowsPerBand - 1) / job.rowsPerBand;

    ts.bands.resize(job.bands);
    job.band = ts.bands.data();
    if (image) {
        const size_t X = job.X, Y = job.Y;
        ts.colSum.resize(job.bands * X);
        job.colSum = ts.colSum.data();
        sc.rowSum.resize(Y);
        sc.rowXSum.resize(Y);
        sc.rowCount.resize(Y);
        job.rowSum = sc.rowSum.data();
        job.rowXSum = sc.rowXSum.data();
        job.rowCount = sc.rowCount.data();
        if (!job.thr) {
            // Nothing reaches the threshold: its sums are zeros.
            std::fill(ts.colSum.begin(), ts.colSum.begin() + static_cast<std::ptrdiff_t>(X), 0);
            std::fill(sc.rowSum.begin(), sc.rowSum.end(), 0.0);
            std::fill(sc.rowXSum.begin(), sc.rowXSum.end(), 0.0);
            std::fill(sc.rowCount.begin(), sc.rowCount.end(), 0.0);
            job.colSum = nullptr;
        }
        if (job.prof) {
            ts.colAll.resize(job.bands * X);
            job.colAll = ts.colAll.data();
            ts.colCount.resize(job.bands * X);
            job.colCount = job.thr ? ts.colCount.data() : nullptr;
            if (!job.thr)
                std::fill(ts.colCount.begin(), ts.colCount.begin() + static_cast<std::ptrdiff_t>(X),
                          typename Kind<T>::Count(0));
            sc.rowAll.resize(Y);
            job.rowAll = sc.rowAll.data();
        }
    }
    // One slot for this thread and one for each helper the array may have.
    const int maxSlots = std::max(1, s.threads);
    if (job.hist) {
        job.histSize = s.histSize;
        job.histMin = s.histMin;
        job.histMax = s.histMax;
        if constexpr (Kind<T>::narrow && sizeof(T) == 1) {
            job.countSize = n / static_cast<size_t>(maxSlots) >= minPairs ? pairCounts : 8 * 256;
        } else if constexpr (Kind<T>::narrow) {
            job.countSize = 4 * (static_cast<size_t>(s.histSize) + 2);
            // The table of bins, made again when the bins change.
            if (ts.binOfValue.empty() || ts.binsFor[0] != s.histMin || ts.binsFor[1] != s.histMax ||
                ts.binsFor[2] != s.histSize) {
                typedef typename std::make_unsigned<T>::type Bits;
                ts.binOfValue.resize(65536);
                for (long v = std::numeric_limits<T>::lowest();
                     v <= std::numeric_limits<T>::max(); ++v)
                    ts.binOfValue[static_cast<Bits>(static_cast<T>(v))] = static_cast<uint32_t>(
                        binOf(static_cast<double>(v), s.histMin, s.histMax, s.histSize));
                ts.binsFor[0] = s.histMin;
                ts.binsFor[1] = s.histMax;
                ts.binsFor[2] = s.histSize;
            }
            job.binOfValue = ts.binOfValue.data();
        } else {
            job.countSize = static_cast<size_t>(s.histSize) + 2;
        }
        if (ts.counts.size() < static_cast<size_t>(maxSlots))
            ts.counts.resize(static_cast<size_t>(maxSlots));
        // Zeros, and left so by the last array's histogram.
        for (int i = 0; i < maxSlots; ++i)
            if (ts.counts[static_cast<size_t>(i)].size() != job.countSize)
                ts.counts[static_cast<size_t>(i)].assign(job.countSize, 0u);
        job.counts = ts.counts.data();
    }

    const int slots = helpers.run(runBand<T>, &job, job.bands, maxSlots - 1);

    // The raw values there are, for the histogram: all of them unless the statistics say.
    long lo = 0, hi = -1;
    if constexpr (Kind<T>::narrow) {
        lo = std::numeric_limits<T>::lowest();
        hi = std::numeric_limits<T>::max();
    }
    if (s.statistics) {
        // Bands in order: the first band holding the extreme holds its first element.
        Band<T> all = job.band[0];
        typename Kind<T>::Total sum = 0;
        typename Kind<T>::SqTotal squares = 0;
        for (size_t b = 0; b < job.bands; ++b) {
            const Band<T> &band = job.band[b];
            if (band.lo < all.lo) {
                all.lo = band.lo;
                all.loBlock = band.loBlock;
            }
            if (band.hi > all.hi) {
                all.hi = band.hi;
                all.hiBlock = band.hiBlock;
            }
            sum += band.sum;
            squares += band.squares;
        }
        const size_t iLo = firstIndexOf(d, all.loBlock, n, all.lo);
        const size_t iHi = firstIndexOf(d, all.hiBlock, n, all.hi);
        const double count = static_cast<double>(n);
        r.min = static_cast<double>(all.lo);
        r.max = static_cast<double>(all.hi);
        if constexpr (Kind<T>::narrow) {
            lo = static_cast<long>(all.lo);
            hi = static_cast<long>(all.hi);
        }
        r.total = static_cast<double>(sum);
        r.mean = r.total / count;
        double variance;
        if constexpr (Kind<T>::narrow) {
            // Exact: n sum(v^2) - (sum v)^2, once divided.
            const __int128 num = static_cast<__int128>(n) * static_cast<__int128>(squares) -
                                 static_cast<__int128>(sum) * static_cast<__int128>(sum);
            variance = static_cast<double>(num) / (count * count);
        } else {
            variance = squares / count - r.mean * r.mean;
        }
        r.sigma = variance > 0 ? sqrt(variance) : 0.0;
        // Pixel coordinates, so a colour array gives the pixel and not the sample.
        r.minX = static_cast<double>((iLo / info.xStride) % info.xSize);
        r.minY = static_cast<double>((iLo / info.yStride) % info.ySize);
        r.maxX = static_cast<double>((iHi / info.xStride) % info.xSize);
        r.maxY = static_cast<double>((iHi / info.yStride) % info.ySize);
        if (complete)
            net(d, n, pArray, info, s.bgdWidth, r);
        else
            r.net = r.total;
    }

    if (image) {
        const size_t X = job.X, Y = job.Y;
        // Column sums of the bands, in band order (exact for the narrow types).
        auto combine = [&](std::vector<double> &out, const auto *parts, bool none) {
            out.assign(X, 0.0);
            if (none) return;
            for (size_t b = 0; b < job.bands; ++b)
                for (size_t x = 0; x < X; ++x) out[x] += static_cast<double>(parts[b * X + x]);
        };
        combine(sc.colSum, ts.colSum.data(), !job.thr);
        if (s.centroid) moments(X, Y, sc, r);
        if (job.prof) {
            combine(sc.colAll, ts.colAll.data(), false);
            combine(sc.colCount, ts.colCount.data(), !job.thr);
            // The centroid's row and column need the centroid, whether or not it is published.
            if (!s.centroid) {
                Results c;
                moments(X, Y, sc, c);
                r.cx = c.cx;
                r.cy = c.cy;
            }
            profiles(d, X, Y, s, sc, r);
        }
    }
    if (job.hist) histogram(job, slots, lo, hi, sc, r);
}

void compute(const NDArray *pArray, const Settings &s, NDPluginStatsBands &helpers, Scratch &sc,
             Results &r)
{
    switch (pArray->dataType) {
    case NDInt8: computeT<epicsInt8>(pArray, s, helpers, sc, r); break;
    case NDUInt8: computeT<epicsUInt8>(pArray, s, helpers, sc, r); break;
    case NDInt16: computeT<epicsInt16>(pArray, s, helpers, sc, r); break;
    case NDUInt16: computeT<epicsUInt16>(pArray, s, helpers, sc, r); break;
    case NDInt32: computeT<epicsInt32>(pArray, s, helpers, sc, r); break;
    case NDUInt32: computeT<epicsUInt32>(pArray, s, helpers, sc, r); break;
    case NDInt64: computeT<epicsInt64>(pArray, s, helpers, sc, r); break;
    case NDUInt64: computeT<epicsUInt64>(pArray, s, helpers, sc, r); break;
    case NDFloat32: computeT<epicsFloat32>(pArray, s, helpers, sc, r); break;
    case NDFloat64: computeT<epicsFloat64>(pArray, s, helpers, sc, r); break;
    }
}

} // namespace

/* The NDPluginStats parameters, each with its starting value. */
const asynParamRow<NDPluginStats> NDPluginStats::statsParams[] = {
    asynParam(NDPluginStatsComputeStatisticsString, asynParamInt32, &NDPluginStats::NDPluginStatsComputeStatistics, 1),
    asynParam(NDPluginStatsBgdWidthString, asynParamInt32, &NDPluginStats::NDPluginStatsBgdWidth, 1),
    asynParam(NDPluginStatsMinValueString, asynParamFloat64, &NDPluginStats::NDPluginStatsMinValue, 0.0),
    asynParam(NDPluginStatsMinXString, asynParamFloat64, &NDPluginStats::NDPluginStatsMinX, 0.0),
    asynParam(NDPluginStatsMinYString, asynParamFloat64, &NDPluginStats::NDPluginStatsMinY, 0.0),
    asynParam(NDPluginStatsMaxValueString, asynParamFloat64, &NDPluginStats::NDPluginStatsMaxValue, 0.0),
    asynParam(NDPluginStatsMaxXString, asynParamFloat64, &NDPluginStats::NDPluginStatsMaxX, 0.0),
    asynParam(NDPluginStatsMaxYString, asynParamFloat64, &NDPluginStats::NDPluginStatsMaxY, 0.0),
    asynParam(NDPluginStatsMeanValueString, asynParamFloat64, &NDPluginStats::NDPluginStatsMeanValue, 0.0),
    asynParam(NDPluginStatsSigmaValueString, asynParamFloat64, &NDPluginStats::NDPluginStatsSigmaValue, 0.0),
    asynParam(NDPluginStatsTotalString, asynParamFloat64, &NDPluginStats::NDPluginStatsTotal, 0.0),
    asynParam(NDPluginStatsNetString, asynParamFloat64, &NDPluginStats::NDPluginStatsNet, 0.0),
    asynParam(NDPluginStatsComputeCentroidString, asynParamInt32, &NDPluginStats::NDPluginStatsComputeCentroid, 0),
    asynParam(NDPluginStatsCentroidThresholdString, asynParamFloat64, &NDPluginStats::NDPluginStatsCentroidThreshold, 1.0),
    asynParam(NDPluginStatsCentroidTotalString, asynParamFloat64, &NDPluginStats::NDPluginStatsCentroidTotal, 0.0),
    asynParam(NDPluginStatsCentroidXString, asynParamFloat64, &NDPluginStats::NDPluginStatsCentroidX, 0.0),
    asynParam(NDPluginStatsCentroidYString, asynParamFloat64, &NDPluginStats::NDPluginStatsCentroidY, 0.0),
    asynParam(NDPluginStatsSigmaXString, asynParamFloat64, &NDPluginStats::NDPluginStatsSigmaX, 0.0),
    asynParam(NDPluginStatsSigmaYString, asynParamFloat64, &NDPluginStats::NDPluginStatsSigmaY, 0.0),
    asynParam(NDPluginStatsSigmaXYString, asynParamFloat64, &NDPluginStats::NDPluginStatsSigmaXY, 0.0),
    asynParam(NDPluginStatsSkewXString, asynParamFloat64, &NDPluginStats::NDPluginStatsSkewX, 0.0),
    asynParam(NDPluginStatsSkewYString, asynParamFloat64, &NDPluginStats::NDPluginStatsSkewY, 0.0),
    asynParam(NDPluginStatsKurtosisXString, asynParamFloat64, &NDPluginStats::NDPluginStatsKurtosisX, 0.0),
    asynParam(NDPluginStatsKurtosisYString, asynParamFloat64, &NDPluginStats::NDPluginStatsKurtosisY, 0.0),
    asynParam(NDPluginStatsEccentricityString, asynParamFloat64, &NDPluginStats::NDPluginStatsEccentricity, 0.0),
    asynParam(NDPluginStatsOrientationString, asynParamFloat64, &NDPluginStats::NDPluginStatsOrientation, 0.0),
    asynParam(NDPluginStatsComputeProfilesString, asynParamInt32, &NDPluginStats::NDPluginStatsComputeProfiles, 0),
    asynParam(NDPluginStatsProfileSizeXString, asynParamInt32, &NDPluginStats::NDPluginStatsProfileSizeX, 0),
    asynParam(NDPluginStatsProfileSizeYString, asynParamInt32, &NDPluginStats::NDPluginStatsProfileSizeY, 0),
    asynParam(NDPluginStatsCursorXString, asynParamInt32, &NDPluginStats::NDPluginStatsCursorX, 256),
    asynParam(NDPluginStatsCursorYString, asynParamInt32, &NDPluginStats::NDPluginStatsCursorY, 256),
    asynParam(NDPluginStatsCursorValString, asynParamFloat64, &NDPluginStats::NDPluginStatsCursorVal, 0.0),
    asynParam(NDPluginStatsProfileAverageXString, asynParamFloat64Array, &NDPluginStats::NDPluginStatsProfileAverageX),
    asynParam(NDPluginStatsProfileAverageYString, asynParamFloat64Array, &NDPluginStats::NDPluginStatsProfileAverageY),
    asynParam(NDPluginStatsProfileThresholdXString, asynParamFloat64Array, &NDPluginStats::NDPluginStatsProfileThresholdX),
    asynParam(NDPluginStatsProfileThresholdYString, asynParamFloat64Array, &NDPluginStats::NDPluginStatsProfileThresholdY),
    asynParam(NDPluginStatsProfileCentroidXString, asynParamFloat64Array, &NDPluginStats::NDPluginStatsProfileCentroidX),
    asynParam(NDPluginStatsProfileCentroidYString, asynParamFloat64Array, &NDPluginStats::NDPluginStatsProfileCentroidY),
    asynParam(NDPluginStatsProfileCursorXString, asynParamFloat64Array, &NDPluginStats::NDPluginStatsProfileCursorX),
    asynParam(NDPluginStatsProfileCursorYString, asynParamFloat64Array, &NDPluginStats::NDPluginStatsProfileCursorY),
    asynParam(NDPluginStatsComputeHistogramString, asynParamInt32, &NDPluginStats::NDPluginStatsComputeHistogram, 0),
    asynParam(NDPluginStatsHistSizeString, asynParamInt32, &NDPluginStats::NDPluginStatsHistSize, 256),
    asynParam(NDPluginStatsHistMinString, asynParamFloat64, &NDPluginStats::NDPluginStatsHistMin, 0.0),
    asynParam(NDPluginStatsHistMaxString, asynParamFloat64, &NDPluginStats::NDPluginStatsHistMax, 255.0),
    asynParam(NDPluginStatsHistBelowString, asynParamInt32, &NDPluginStats::NDPluginStatsHistBelow, 0),
    asynParam(NDPluginStatsHistAboveString, asynParamInt32, &NDPluginStats::NDPluginStatsHistAbove, 0),
    asynParam(NDPluginStatsHistEntropyString, asynParamFloat64, &NDPluginStats::NDPluginStatsHistEntropy, 0.0),
    asynParam(NDPluginStatsHistArrayString, asynParamFloat64Array, &NDPluginStats::NDPluginStatsHistArray),
    asynParam(NDPluginStatsHistXArrayString, asynParamFloat64Array, &NDPluginStats::NDPluginStatsHistXArray),
};

NDPluginStats::NDPluginStats(const char *portName, int queueSize, int blockingCallbacks,
                             const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                             size_t maxMemory, int priority, int stackSize, int maxThreads)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 2,
                     maxBuffers, maxMemory, asynFloat64ArrayMask, asynFloat64ArrayMask, 0, 1,
                     priority, stackSize, maxThreads),
      bands_(new NDPluginStatsBands(maxThreads - 1))
{
    asynCreateParamTable(this, statsParams, sizeof statsParams / sizeof statsParams[0], 1);
    setStringParam(NDPluginDriverPluginType, "NDPluginStats");
    const int profileReasons[8] = {NDPluginStatsProfileAverageX,   NDPluginStatsProfileAverageY,
                                   NDPluginStatsProfileThresholdX, NDPluginStatsProfileThresholdY,
                                   NDPluginStatsProfileCentroidX,  NDPluginStatsProfileCentroidY,
                                   NDPluginStatsProfileCursorX,    NDPluginStatsProfileCursorY};
    std::copy(profileReasons, profileReasons + 8, profileReasons_);
    publishHistogramAxis();
    connectToArrayPort();
}

// The shutdown is called here because the members of this class, which processCallbacks uses, are
// already gone when the base destructor runs.
NDPluginStats::~NDPluginStats() { shutdownPlugin(); }

void NDPluginStats::processCallbacks(NDArray *pArray)
{
    beginProcessCallbacks(pArray);
    Settings s;
    int on = 0;
    getIntegerParam(NDPluginStatsComputeStatistics, &on);
    s.statistics = on != 0;
    on = 0;
    getIntegerParam(NDPluginStatsComputeCentroid, &on);
    s.centroid = on != 0;
    on = 0;
    getIntegerParam(NDPluginStatsComputeProfiles, &on);
    s.profiles = on != 0;
    on = 0;
    getIntegerParam(NDPluginStatsComputeHistogram, &on);
    s.histogram = on != 0;
    getIntegerParam(NDPluginStatsBgdWidth, &s.bgdWidth);
    getDoubleParam(NDPluginStatsCentroidThreshold, &s.threshold);
    getIntegerParam(NDPluginStatsHistSize, &s.histSize);
    getDoubleParam(NDPluginStatsHistMin, &s.histMin);
    getDoubleParam(NDPluginStatsHistMax, &s.histMax);
    getIntegerParam(NDPluginStatsCursorX, &s.cursorX);
    getIntegerParam(NDPluginStatsCursorY, &s.cursorY);
    getIntegerParam(NDPluginDriverNumThreads, &s.threads);
    s.histSize = std::max(1, std::min(s.histSize, maxHistSize));

    Results r;
    Scratch &sc = scratch();
    // The array alone is read; the source and the clients go on meanwhile.
    unlock();
    compute(pArray, s, *bands_, sc, r);
    lock();

    if (s.statistics) {
        setDoubleParam(NDPluginStatsMinValue, r.min);
        setDoubleParam(NDPluginStatsMinX, r.minX);
        setDoubleParam(NDPluginStatsMinY, r.minY);
        setDoubleParam(NDPluginStatsMaxValue, r.max);
        setDoubleParam(NDPluginStatsMaxX, r.maxX);
        setDoubleParam(NDPluginStatsMaxY, r.maxY);
        setDoubleParam(NDPluginStatsMeanValue, r.mean);
        setDoubleParam(NDPluginStatsSigmaValue, r.sigma);
        setDoubleParam(NDPluginStatsTotal, r.total);
        setDoubleParam(NDPluginStatsNet, r.net);
    }
    if (s.centroid) {
        setDoubleParam(NDPluginStatsCentroidTotal, r.m00);
        setDoubleParam(NDPluginStatsCentroidX, r.cx);
        setDoubleParam(NDPluginStatsCentroidY, r.cy);
        setDoubleParam(NDPluginStatsSigmaX, r.sx);
        setDoubleParam(NDPluginStatsSigmaY, r.sy);
        setDoubleParam(NDPluginStatsSigmaXY, r.sxy);
        setDoubleParam(NDPluginStatsSkewX, r.skewX);
        setDoubleParam(NDPluginStatsSkewY, r.skewY);
        setDoubleParam(NDPluginStatsKurtosisX, r.kurtX);
        setDoubleParam(NDPluginStatsKurtosisY, r.kurtY);
        setDoubleParam(NDPluginStatsEccentricity, r.eccentricity);
        setDoubleParam(NDPluginStatsOrientation, r.orientation);
    }
    if (s.profiles) {
        setIntegerParam(NDPluginStatsProfileSizeX, static_cast<int>(r.sizeX));
        setIntegerParam(NDPluginStatsProfileSizeY, static_cast<int>(r.sizeY));
        setDoubleParam(NDPluginStatsCursorVal, r.cursorVal);
        for (int i = 0; i < 8; ++i) {
            const size_t n = r.image ? (i % 2 == 0 ? r.sizeX : r.sizeY) : 0;
            profiles_[i].assign(sc.profiles[i].begin(), sc.profiles[i].begin() + n);
            doCallbacksFloat64Array(profiles_[i].data(), n, profileReasons_[i], 0);
        }
    }
    if (s.histogram) {
        setIntegerParam(NDPluginStatsHistBelow, r.below);
        setIntegerParam(NDPluginStatsHistAbove, r.above);
        setDoubleParam(NDPluginStatsHistEntropy, r.entropy);
        histogram_.assign(sc.histogram.begin(), sc.histogram.end());
        doCallbacksFloat64Array(histogram_.data(), histogram_.size(), NDPluginStatsHistArray, 0);
        if (histogramX_.size() != histogram_.size()) publishHistogramAxis();
    }
    publishTimePoint(pArray);
    endProcessCallbacks(pArray, true, true);
    callParamCallbacks();
}

void NDPluginStats::publishTimePoint(NDArray *pArray)
{
    // What the time series plugin on address 1 collects: the results as now published (those of
    // groups switched off stay as they were), then the array's time stamp.
    const int signals[] = {
        NDPluginStatsMinValue,      NDPluginStatsMinX,        NDPluginStatsMinY,
        NDPluginStatsMaxValue,      NDPluginStatsMaxX,        NDPluginStatsMaxY,
        NDPluginStatsMeanValue,     NDPluginStatsSigmaValue,  NDPluginStatsTotal,
        NDPluginStatsNet,           NDPluginStatsCentroidTotal, NDPluginStatsCentroidX,
        NDPluginStatsCentroidY,     NDPluginStatsSigmaX,      NDPluginStatsSigmaY,
        NDPluginStatsSigmaXY,       NDPluginStatsSkewX,       NDPluginStatsSkewY,
        NDPluginStatsKurtosisX,     NDPluginStatsKurtosisY,   NDPluginStatsEccentricity,
        NDPluginStatsOrientation};
    constexpr size_t count = sizeof signals / sizeof signals[0] + 1;
    static_assert(count == NDPluginStatsTimeSeriesSignals, "one signal a result and the time");
    size_t dims[1] = {count};
    NDArray *point = pNDArrayPool->alloc(1, dims, NDFloat64, count * sizeof(double), nullptr);
    if (!point) {
        // The pool is full: counted as an output not passed on.
        int dropped = 0;
        getIntegerParam(NDPluginDriverDroppedOutputArrays, &dropped);
        setIntegerParam(NDPluginDriverDroppedOutputArrays, dropped + 1);
        return;
    }
    double *v = static_cast<double *>(point->pData);
    for (size_t i = 0; i + 1 < count; ++i) {
        v[i] = 0;
        getDoubleParam(signals[i], &v[i]);
    }
    v[count - 1] = pArray->timeStamp;
    point->uniqueId = pArray->uniqueId;
    point->timeStamp = pArray->timeStamp;
    point->epicsTS = pArray->epicsTS;
    // The time series plugin takes its own lock.
    unlock();
    doCallbacksGenericPointer(point, NDArrayData, 1);
    lock();
    point->release();
}

// Gives the value at the centre of each bin, matching the scale in histogram: 5 bins from 0 to 100
// give 0, 25, 50, 75, 100. It changes histogramX_, so it needs the port lock, except in the
// constructor.
void NDPluginStats::publishHistogramAxis()
{
    int size = 256;
    double lo = 0, hi = 0;
    getIntegerParam(NDPluginStatsHistSize, &size);
    getDoubleParam(NDPluginStatsHistMin, &lo);
    getDoubleParam(NDPluginStatsHistMax, &hi);
    size = std::max(1, std::min(size, maxHistSize));
    histogramX_.resize(static_cast<size_t>(size));
    // A single bin has no step, and size - 1 would be a division by zero, so it takes the lower
    // limit.
    for (int i = 0; i < size; ++i)
        histogramX_[static_cast<size_t>(i)] = size > 1 ? lo + i * (hi - lo) / (size - 1) : lo;
    doCallbacksFloat64Array(histogramX_.data(), histogramX_.size(), NDPluginStatsHistXArray, 0);
}

// Values are limited before the base class receives them, so the limited number is what it
// handles. A negative background width becomes 0, which turns the background off.
asynStatus NDPluginStats::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int function = pasynUser->reason;
    if (function == NDPluginStatsHistSize) value = std::max(1, std::min(value, maxHistSize));
    if (function == NDPluginStatsBgdWidth && value < 0) value = 0;
    asynStatus status = NDPluginDriver::writeInt32(pasynUser, value);
    // The axis follows at once, without waiting for an array. The histogram itself keeps its old
    // length until the next array is computed.
    if (status == asynSuccess && function == NDPluginStatsHistSize) publishHistogramAxis();
    return status;
}

// Either limit moves the whole axis. The counts already published were made with the old limits
// and are replaced with the next array.
asynStatus NDPluginStats::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    const int function = pasynUser->reason;
    asynStatus status = NDPluginDriver::writeFloat64(pasynUser, value);
    if (status == asynSuccess &&
        (function == NDPluginStatsHistMin || function == NDPluginStatsHistMax))
        publishHistogramAxis();
    return status;
}

// Maps a parameter index to the vector last published for it, or null when it isn't one of this
// class's arrays. The contents change with the next array, so the pointer is for use under the
// port lock.
const std::vector<double> *NDPluginStats::arrayOf(int reason) const
{
    if (reason == NDPluginStatsHistArray) return &histogram_;
    if (reason == NDPluginStatsHistXArray) return &histogramX_;
    for (int i = 0; i < 8; ++i)
        if (reason == profileReasons_[i]) return &profiles_[i];
    return nullptr;
}

asynStatus NDPluginStats::readFloat64Array(asynUser *pasynUser, epicsFloat64 *value,
                                           size_t nElements, size_t *nIn)
{
    const std::vector<double> *array = arrayOf(pasynUser->reason);
    // Indexes that don't belong to this class are left to the base.
    if (!array) return NDPluginDriver::readFloat64Array(pasynUser, value, nElements, nIn);
    // A client's buffer may be shorter than the curve; it then gets the first nElements values.
    // Before the first array the profiles and histogram are empty, and the read succeeds with 0
    // elements.
    size_t n = std::min(array->size(), nElements);
    std::copy(array->begin(), array->begin() + static_cast<std::ptrdiff_t>(n), value);
    if (nIn) *nIn = n;
    return asynSuccess;
}

/* ---- shell command ---- */

extern "C" int NDStatsConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                size_t maxMemory, int priority, int stackSize, int maxThreads)
{
    return NDPluginConfigure<NDPluginStats>("NDStatsConfigure", portName, queueSize,
                                            blockingCallbacks, NDArrayPort, NDArrayAddr,
                                            maxBuffers, maxMemory, priority, stackSize,
                                            maxThreads);
}

static void NDStatsRegister(void)
{
    // The function is a template argument because iocsh callbacks are plain function pointers and
    // can't carry it as data.
    NDPluginRegisterConfigure<NDStatsConfigure>("NDStatsConfigure");
}

// Makes the function available to a registrar entry in a database definition file, through which
// the IOC calls it at startup.
epicsExportRegistrar(NDStatsRegister);
