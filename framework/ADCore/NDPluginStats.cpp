/*
 * Each incoming array is reduced to numbers and curves: extremes, mean, sigma, a
 * background-corrected sum, centroid moments, line profiles and a histogram. processCallbacks
 * copies the parameters into a Settings, releases the port lock, and lets compute pick the
 * computeT for the element type. The scalars come back in a local Results and the curves in a
 * Scratch owned by the thread, so the calculation touches no member. With the lock taken again,
 * the results go to parameters and the curves to member vectors, from which readFloat64Array
 * answers clients. The histogram's axis depends on settings alone and is rebuilt apart from the
 * arrays.
 */
#include "NDPluginStats.h"

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <type_traits>

#include "epicsExport.h"

namespace {

// The limit is 1048576 bins, or 8 MiB of doubles for one histogram. It is applied where a client
// writes the size and again where the size is used.
constexpr int maxHistSize = 1 << 20;

/* What one array is computed with: the switches and settings as they were when it came. */
struct Settings {
    // processCallbacks replaces all four switches with the parameters' values, so these defaults
    // don't decide what runs there.
    bool statistics = true, centroid = false, profiles = false, histogram = false;
    int bgdWidth = 1;
    // An element equal to the threshold counts as over it.
    double threshold = 1.0;
    int histSize = 256;
    double histMin = 0.0, histMax = 255.0;
    int cursorX = 0, cursorY = 0;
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

/* Work space of one thread, grown to the frame size once and kept: no allocation per array. */
struct Scratch {
    // The Sum vectors hold just the elements at or over the threshold, the All vectors every
    // element. rowXSum is the sum of x times value in each row, needed for the mixed X-Y moment.
    std::vector<double> colSum, rowSum, rowXSum, colAll, rowAll;
    std::vector<epicsUInt32> colCount, rowCount, valueCounts;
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

// assign keeps the vector's capacity, so memory is allocated just when n is larger than it has
// been before.
template <typename T>
void zeroed(std::vector<T> &v, size_t n)
{
    v.assign(n, T());
}

/* Minimum, maximum, sum and sum of squares of d[0..n). The narrow integer types (what cameras
   give) go through blocks of a fixed length with accumulators that cannot overflow within one,
   which the compiler turns into vector code; the others sum in double. */
template <typename T>
struct Sums {
    // The extremes stay in the element type so that firstIndexOf can compare exactly; a large
    // 64-bit integer would be rounded as a double.
    T lo, hi;
    double sum, sumSq;
};

// Needs n > 0, because the first element seeds the extremes; statistics returns earlier for an
// empty array.
template <typename T>
Sums<T> sums(const T *d, size_t n)
{
    // A floating-point NaN compares false both ways, so a later NaN never becomes an extreme,
    // though it does enter the sums. If the first element is NaN, both extremes stay NaN.
    Sums<T> r{d[0], d[0], 0.0, 0.0};
    if constexpr (std::is_integral<T>::value && sizeof(T) <= 2) {
        constexpr size_t block = 256;
        // A block sums at most 256 x 65535 (fits 32 bits), or squares 256 x 255^2 of 8-bit
        // samples; 16-bit squares need 64 bits.
        typedef typename std::conditional<sizeof(T) == 1, epicsUInt32, epicsUInt64>::type SqBlock;
        T lo = d[0], hi = d[0];
        int64_t sum = 0;
        // 64 bits hold the squares of more than four thousand million 16-bit samples.
        uint64_t sumSq = 0;
        size_t i = 0;
        // Only whole blocks are taken here. For n = 1000 that is three blocks, 768 elements, and
        // the loop after this one handles the other 232.
        for (; i + block <= n; i += block) {
            const T *p = d + i;
            // Each block starts from the extremes so far, so its result replaces them without a
            // separate merge.
            T blo = lo, bhi = hi;
            epicsInt32 bsum = 0;
            SqBlock bsq = 0;
            for (size_t k = 0; k < block; ++k) {
                const T v = p[k];
                blo = v < blo ? v : blo;
                bhi = v > bhi ? v : bhi;
                bsum += v;
                // Squares of 8- and 16-bit values fit 32 unsigned bits (a negative value's
                // wrapped square is its square).
                bsq += static_cast<epicsUInt32>(v) * static_cast<epicsUInt32>(v);
            }
            lo = blo;
            hi = bhi;
            sum += bsum;
            sumSq += bsq;
        }
        const T *p = d + i;
        for (size_t k = 0, rest = n - i; k < rest; ++k) {
            const T v = p[k];
            lo = v < lo ? v : lo;
            hi = v > hi ? v : hi;
            sum += v;
            // The casts come before the product because 16-bit operands would be promoted to int,
            // and 65535 x 65535 = 4294836225 doesn't fit one.
            sumSq += static_cast<uint64_t>(static_cast<int64_t>(v) * static_cast<int64_t>(v));
        }
        r.lo = lo;
        r.hi = hi;
        r.sum = static_cast<double>(sum);
        r.sumSq = static_cast<double>(sumSq);
    } else {
        // Sums of 64-bit integers are subject to the rounding of double, while the minimum and
        // maximum remain exact.
        for (size_t i = 0; i < n; ++i) {
            const T v = d[i];
            r.lo = v < r.lo ? v : r.lo;
            r.hi = v > r.hi ? v : r.hi;
            r.sum += static_cast<double>(v);
            r.sumSq += static_cast<double>(v) * static_cast<double>(v);
        }
    }
    return r;
}

/* The index of the first element equal to value (n when there is none); blocks are tested as a
   whole first, which vectorises. */
template <typename T>
size_t firstIndexOf(const T *d, size_t n, T value)
{
    constexpr size_t block = 256;
    size_t i = 0;
    for (; i + block <= n; i += block) {
        const T *p = d + i;
        // The matches of a block are gathered without leaving the inner loop early, since an exit
        // there would prevent the vector code.
        int any = 0;
        for (size_t k = 0; k < block; ++k) any |= p[k] == value;
        // i still points to the start of the matching block, so the next loop finds the exact
        // element within it.
        if (any) break;
    }
    // This also searches the last elements that don't fill a block.
    for (; i < n; ++i)
        if (d[i] == value) return i;
    return n;
}

/* Minimum, maximum, total, mean, sigma, the positions of the extremes and the net. */
template <typename T>
void statistics(const T *d, size_t n, const NDArray *pArray, const NDArrayInfo_t &info,
                bool complete, int bgdWidth, Results &r)
{
    // Results stay zero for an empty array, and the divisions by n below are avoided.
    if (n == 0) return;
    const Sums<T> s = sums(d, n);
    const T lo = s.lo, hi = s.hi;
    // The positions are searched for afterwards, which keeps the loop in sums free of index
    // tracking. With several equal extremes, the first one is reported.
    size_t iLo = firstIndexOf(d, n, lo), iHi = firstIndexOf(d, n, hi);
    // A search fails only for NaN, which equals nothing. sums gives a NaN extreme only when
    // element 0 is NaN, so index 0 is its place.
    if (iLo == n) iLo = 0;
    if (iHi == n) iHi = 0;

    const double count = static_cast<double>(n);
    r.min = static_cast<double>(lo);
    r.max = static_cast<double>(hi);
    r.total = s.sum;
    r.mean = r.total / count;
    // Mean of the squares less the square of the mean, divided by n and not n - 1. For 1, 2, 3, 4
    // that is 30/4 - 2.5 x 2.5 = 1.25, so sigma is 1.118. Rounding can leave a tiny negative value
    // for a flat array, which would make sqrt return NaN.
    double variance = s.sumSq / count - r.mean * r.mean;
    r.sigma = variance > 0 ? sqrt(variance) : 0.0;
    // Pixel coordinates, so a colour array gives the pixel and not the sample.
    r.minX = static_cast<double>((iLo / info.xStride) % info.xSize);
    // Dividing by the stride counts steps along the dimension, and the remainder drops the
    // dimensions above it. With xStride 1, xSize 10 and yStride 10, index 37 gives x = 7 and y =
    // 3.
    r.minY = static_cast<double>((iLo / info.yStride) % info.ySize);
    r.maxX = static_cast<double>((iHi / info.xStride) % info.xSize);
    r.maxY = static_cast<double>((iHi / info.yStride) % info.ySize);

    // Without a background the net is the plain total.
    r.net = r.total;
    // The slabs are located from the dimensions, so they would reach past the end of an array that
    // holds less data than its dimensions claim.
    if (bgdWidth <= 0 || !complete) return;
    // Border slabs at both ends of every dimension but the colour one; each slab is summed on
    // its own, so elements in two slabs (corners) count twice.
    double bgdSum = 0, bgdCount = 0;
    // inner is the number of elements in one step of the current dimension, the product of the
    // sizes before it; outer is how often the dimension repeats. For 10 x 8 elements they are 1
    // and 8 for the first dimension, then 10 and 1 for the second.
    size_t inner = 1;
    for (int dim = 0; dim < pArray->ndims; ++dim) {
        const size_t size = pArray->dims[dim].size;
        if (size == 0) return;
        const size_t outer = n / (inner * size);
        // The ends of the colour dimension are colours and not edges of the picture.
        if (dim != info.colorDim) {
            // A width larger than the dimension is cut to it; both slabs then cover the whole
            // dimension.
            const size_t w = std::min(static_cast<size_t>(bgdWidth), size);
            for (size_t b = 0; b < outer; ++b) {
                for (size_t c = 0; c < w; ++c) {
                    const T *low = d + (b * size + c) * inner;
                    const T *high = d + (b * size + size - w + c) * inner;
                    for (size_t a = 0; a < inner; ++a)
                        bgdSum += static_cast<double>(low[a]) + static_cast<double>(high[a]);
                }
            }
            // Counts what the loop above added, overlaps included. A 4 x 4 array with width 1
            // gives 8 for each dimension, 16 in all, though its border has 12 pixels. Sum and
            // count thus agree, and the average stays an average.
            bgdCount += 2.0 * static_cast<double>(w * inner * outer);
        }
        // Done for the colour dimension too, because the steps of later dimensions include it.
        inner *= size;
    }
    // The average background is taken off every element. A 4 x 4 array of fives has total 80 and
    // average 5, so the net is 0.
    if (bgdCount > 0) r.net = r.total - count * (bgdSum / bgdCount);
}

/* Centroid and profiles of a 1-D or 2-D array of X x Y elements. */
template <typename T>
void image(const T *d, size_t X, size_t Y, const Settings &s, Scratch &sc, Results &r)
{
    // The column sums grow over all rows and must start at zero. The row vectors are only resized,
    // as each entry is written whole when its row ends.
    zeroed(sc.colSum, X);
    sc.rowSum.resize(Y);
    sc.rowXSum.resize(Y);
    if (s.profiles) {
        zeroed(sc.colAll, X);
        zeroed(sc.colCount, X);
        sc.rowAll.resize(Y);
        sc.rowCount.resize(Y);
    }
    const double threshold = s.threshold;
    for (size_t y = 0; y < Y; ++y) {
        const T *row = d + y * X;
        double rowSum = 0, rowXSum = 0;
        // The profiles also need sums and counts of all elements; without them the second branch
        // does less work per element. Both give the same threshold sums.
        if (s.profiles) {
            double rowAll = 0;
            epicsUInt32 rowCount = 0;
            for (size_t x = 0; x < X; ++x) {
                const double v = static_cast<double>(row[x]);
                sc.colAll[x] += v;
                rowAll += v;
                if (v >= threshold) {
                    sc.colSum[x] += v;
                    ++sc.colCount[x];
                    rowSum += v;
                    rowXSum += static_cast<double>(x) * v;
                    ++rowCount;
                }
            }
            sc.rowAll[y] = rowAll;
            sc.rowCount[y] = rowCount;
        } else {
            for (size_t x = 0; x < X; ++x) {
                const double v = static_cast<double>(row[x]);
                // An element under the threshold gets weight zero instead of a branch. NaN fails
                // the comparison too, so it adds nothing to the centroid.
                const double w = v >= threshold ? v : 0.0;
                sc.colSum[x] += w;
                rowSum += w;
                rowXSum += static_cast<double>(x) * w;
            }
        }
        sc.rowSum[y] = rowSum;
        sc.rowXSum[y] = rowXSum;
    }

    // Moments from the marginal sums, central ones about the centroid, so that nothing is lost
    // to the difference of large raw moments.
    double m00 = 0, m10 = 0, m01 = 0;
    // One pass over the pixels is enough: the X moments follow from the column sums and the Y
    // moments from the row sums.
    for (size_t x = 0; x < X; ++x) m10 += static_cast<double>(x) * sc.colSum[x];
    for (size_t y = 0; y < Y; ++y) {
        m00 += sc.rowSum[y];
        m01 += static_cast<double>(y) * sc.rowSum[y];
    }
    r.m00 = m00;
    // Without a positive total (nothing over the threshold, or negative values over it) there
    // is no centroid: zeros.
    if (m00 > 0) {
        // A value 1 at x = 2 and a value 3 at x = 6 give m00 = 4 and m10 = 20, so cx = 5. mu20 is
        // then (9 x 1 + 1 x 3) / 4 = 3 and the X sigma 1.732.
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
            // The bracket is the row's sum of (x - cx) times value, obtained from the two row sums
            // without visiting the pixels again.
            mu11 += dy * (sc.rowXSum[y] - r.cx * w);
        }
        mu20 /= m00; mu30 /= m00; mu40 /= m00;
        mu02 /= m00; mu03 /= m00; mu04 /= m00; mu11 /= m00;
        r.sx = sqrt(mu20);
        r.sy = sqrt(mu02);
        // The normalised covariance, a correlation. It stays zero when the spot has no width in
        // one direction, as in a 1-D array, where it would be 0/0.
        if (r.sx > 0 && r.sy > 0) r.sxy = mu11 / (r.sx * r.sy);
        if (r.sx > 0) {
            // mu20 times sigma is sigma cubed, which makes the skewness free of units.
            r.skewX = mu30 / (mu20 * r.sx);
            // Subtracting 3 makes a Gaussian profile give zero.
            r.kurtX = mu40 / (mu20 * mu20) - 3.0;
        }
        if (r.sy > 0) {
            r.skewY = mu03 / (mu02 * r.sy);
            r.kurtY = mu04 / (mu02 * mu02) - 3.0;
        }
        const double spread = mu20 + mu02;
        // 0 for equal spread in all directions, 1 for a straight line. With mu20 = 4, mu02 = 1 and
        // mu11 = 0 it is 9/25 = 0.36. A single pixel has no spread and keeps 0.
        if (spread > 0)
            r.eccentricity = ((mu20 - mu02) * (mu20 - mu02) + 4.0 * mu11 * mu11) / (spread * spread);
        // Angle of the long axis from the X axis in degrees, between -90 and 90, with y growing
        // with the row index. atan2 gives a value also when both arguments are zero, so a round
        // spot reports 0.
        r.orientation = 0.5 * atan2(2.0 * mu11, mu20 - mu02) * 180.0 / M_PI;
    }

    if (!s.profiles) return;
    r.sizeX = X;
    r.sizeY = Y;
    std::vector<double> *p = sc.profiles;
    p[AverageX].resize(X);
    p[ThresholdX].resize(X);
    p[CentroidX].resize(X);
    p[CursorX].resize(X);
    p[AverageY].resize(Y);
    p[ThresholdY].resize(Y);
    p[CentroidY].resize(Y);
    p[CursorY].resize(Y);
    // The average divides by the whole column, the threshold profile only by the elements that
    // passed. A column of 0, 4, 8 with threshold 1 gives 4 and 6.
    for (size_t x = 0; x < X; ++x) {
        p[AverageX][x] = sc.colAll[x] / static_cast<double>(Y);
        p[ThresholdX][x] = sc.colCount[x] ? sc.colSum[x] / sc.colCount[x] : 0.0;
    }
    for (size_t y = 0; y < Y; ++y) {
        p[AverageY][y] = sc.rowAll[y] / static_cast<double>(X);
        p[ThresholdY][y] = sc.rowCount[y] ? sc.rowSum[y] / sc.rowCount[y] : 0.0;
    }
    // Rounds to the nearest index and keeps it inside the array. For size 100, 41.6 becomes 42 and
    // 256 becomes 99. The negated test sends NaN to 0 along with negative values, before the cast
    // to an unsigned type. size must be at least 1, which computeT ensures.
    auto clampTo = [](double v, size_t size) {
        if (!(v > 0)) return static_cast<size_t>(0);
        size_t i = static_cast<size_t>(v + 0.5);
        return i < size ? i : size - 1;
    };
    // With no centroid, cx and cy are zero and these profiles run through the first row and
    // column.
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

// Takes every sample, whatever the dimensions or colours. s.histSize must be at least 1, which
// processCallbacks ensures.
template <typename T>
void histogram(const T *d, size_t n, const Settings &s, Scratch &sc, Results &r)
{
    const size_t size = static_cast<size_t>(s.histSize);
    zeroed(sc.histogram, size);
    const double lo = s.histMin, hi = s.histMax;
    // The range spans size - 1 steps, so the first bin is centred on histMin and the last on
    // histMax. With 5 bins over 0 to 100 the scale is 0.04, and the value 30 gives 1.2 and falls
    // into bin 1, whose axis value is 25. An empty range gets scale 0 instead of a division by
    // zero.
    const double scale = hi > lo ? static_cast<double>(size - 1) / (hi - lo) : 0.0;
    uint64_t below = 0, above = 0;
    // A value equal to either limit is in range. NaN passes neither limit test and fails v == v,
    // so it isn't counted anywhere.
    auto add = [&](double v, uint64_t count) {
        if (v < lo) {
            below += count;
        } else if (v > hi) {
            above += count;
        } else if (v == v) {
            // Adding 0.5 before floor picks the nearest bin centre. The bound in the next line
            // catches an index that rounding carries past the last bin.
            size_t bin = static_cast<size_t>(floor((v - lo) * scale + 0.5));
            sc.histogram[bin < size ? bin : size - 1] += static_cast<double>(count);
        }
    };
    if constexpr (std::is_integral<T>::value && sizeof(T) <= 2) {
        // Count each raw value once, then give each value its bin.
        typedef typename std::make_unsigned<T>::type Bits;
        // 256 or 65536 entries. The floating-point binning then runs at most once per possible
        // value and not once per pixel.
        const size_t values = size_t(1) << (8 * sizeof(T));
        zeroed(sc.valueCounts, values);
        // The unsigned cast makes negative values usable as an index: an 8-bit -1 is counted at
        // 255, and the loop below casts 255 back to -1.
        for (size_t i = 0; i < n; ++i) ++sc.valueCounts[static_cast<Bits>(d[i])];
        for (size_t k = 0; k < values; ++k)
            if (sc.valueCounts[k]) add(static_cast<double>(static_cast<T>(static_cast<Bits>(k))),
                                       sc.valueCounts[k]);
    } else {
        for (size_t i = 0; i < n; ++i) add(static_cast<double>(d[i]), 1);
    }
    // The parameters are 32-bit integers, so a larger count stops at the maximum instead of
    // wrapping.
    r.below = below > 0x7fffffff ? 0x7fffffff : static_cast<int>(below);
    r.above = above > 0x7fffffff ? 0x7fffffff : static_cast<int>(above);
    double inRange = 0;
    // Entropy uses the natural logarithm of each bin's share of the in-range samples. Two equally
    // filled bins give 0.693, a single filled bin gives 0. Empty bins are skipped because log(0)
    // is infinite.
    for (double c : sc.histogram) inRange += c;
    r.entropy = 0;
    if (inRange > 0)
        for (double c : sc.histogram)
            if (c > 0) r.entropy -= (c / inRange) * log(c / inRange);
}

// Works out how many elements can be read, then runs the calculations that are switched on.
template <typename T>
void computeT(const NDArray *pArray, const Settings &s, Scratch &sc, Results &r)
{
    NDArrayInfo_t info;
    // The array is const throughout the calculation, and the cast is there only for this call.
    const_cast<NDArray *>(pArray)->getInfo(&info);
    if (!pArray->pData || info.bytesPerElement == 0) return;
    const size_t held = pArray->dataSize / static_cast<size_t>(info.bytesPerElement);
    // Dimensions that claim more than the data holds: only the data is looked at.
    const bool complete = info.nElements <= held;
    const size_t n = complete ? info.nElements : held;
    const T *d = static_cast<const T *>(pArray->pData);
    if (s.statistics) statistics(d, n, pArray, info, complete, s.bgdWidth, r);
    // The centroid and profile code addresses pixels as y * X + x, so it needs all the data, no
    // colour dimension and at least one element.
    r.image = complete && info.colorDim < 0 && (pArray->ndims == 1 || pArray->ndims == 2) &&
              n > 0;
    // A 1-D array is handled as a single row, which makes its Y centroid and Y sigma 0.
    if (r.image && (s.centroid || s.profiles))
        image(d, pArray->dims[0].size, pArray->ndims == 2 ? pArray->dims[1].size : 1, s, sc, r);
    if (s.histogram) histogram(d, n, s, sc, r);
}

// Turns the run-time element type into a template argument, so the pixel loops are compiled for
// each type. A type outside the list leaves the results at zero.
void compute(const NDArray *pArray, const Settings &s, Scratch &sc, Results &r)
{
    switch (pArray->dataType) {
    case NDInt8: computeT<epicsInt8>(pArray, s, sc, r); break;
    case NDUInt8: computeT<epicsUInt8>(pArray, s, sc, r); break;
    case NDInt16: computeT<epicsInt16>(pArray, s, sc, r); break;
    case NDUInt16: computeT<epicsUInt16>(pArray, s, sc, r); break;
    case NDInt32: computeT<epicsInt32>(pArray, s, sc, r); break;
    case NDUInt32: computeT<epicsUInt32>(pArray, s, sc, r); break;
    case NDInt64: computeT<epicsInt64>(pArray, s, sc, r); break;
    case NDUInt64: computeT<epicsUInt64>(pArray, s, sc, r); break;
    case NDFloat32: computeT<epicsFloat32>(pArray, s, sc, r); break;
    case NDFloat64: computeT<epicsFloat64>(pArray, s, sc, r); break;
    }
}

} // namespace

// The Float64Array masks add the interface and the callbacks through which the profiles and the
// histogram reach clients. The order below matters: parameters are created, given values, used for
// the axis, and only then is the array source connected.
NDPluginStats::NDPluginStats(const char *portName, int queueSize, int blockingCallbacks,
                             const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                             size_t maxMemory, int priority, int stackSize, int maxThreads)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 2,
                     maxBuffers, maxMemory, asynFloat64ArrayMask, asynFloat64ArrayMask, 0, 1,
                     priority, stackSize, maxThreads)
{
    createParam(NDPluginStatsComputeStatisticsString, asynParamInt32,
                &NDPluginStatsComputeStatistics);
    createParam(NDPluginStatsBgdWidthString, asynParamInt32, &NDPluginStatsBgdWidth);
    createParam(NDPluginStatsMinValueString, asynParamFloat64, &NDPluginStatsMinValue);
    createParam(NDPluginStatsMinXString, asynParamFloat64, &NDPluginStatsMinX);
    createParam(NDPluginStatsMinYString, asynParamFloat64, &NDPluginStatsMinY);
    createParam(NDPluginStatsMaxValueString, asynParamFloat64, &NDPluginStatsMaxValue);
    createParam(NDPluginStatsMaxXString, asynParamFloat64, &NDPluginStatsMaxX);
    createParam(NDPluginStatsMaxYString, asynParamFloat64, &NDPluginStatsMaxY);
    createParam(NDPluginStatsMeanValueString, asynParamFloat64, &NDPluginStatsMeanValue);
    createParam(NDPluginStatsSigmaValueString, asynParamFloat64, &NDPluginStatsSigmaValue);
    createParam(NDPluginStatsTotalString, asynParamFloat64, &NDPluginStatsTotal);
    createParam(NDPluginStatsNetString, asynParamFloat64, &NDPluginStatsNet);

    createParam(NDPluginStatsComputeCentroidString, asynParamInt32, &NDPluginStatsComputeCentroid);
    createParam(NDPluginStatsCentroidThresholdString, asynParamFloat64,
                &NDPluginStatsCentroidThreshold);
    createParam(NDPluginStatsCentroidTotalString, asynParamFloat64, &NDPluginStatsCentroidTotal);
    createParam(NDPluginStatsCentroidXString, asynParamFloat64, &NDPluginStatsCentroidX);
    createParam(NDPluginStatsCentroidYString, asynParamFloat64, &NDPluginStatsCentroidY);
    createParam(NDPluginStatsSigmaXString, asynParamFloat64, &NDPluginStatsSigmaX);
    createParam(NDPluginStatsSigmaYString, asynParamFloat64, &NDPluginStatsSigmaY);
    createParam(NDPluginStatsSigmaXYString, asynParamFloat64, &NDPluginStatsSigmaXY);
    createParam(NDPluginStatsSkewXString, asynParamFloat64, &NDPluginStatsSkewX);
    createParam(NDPluginStatsSkewYString, asynParamFloat64, &NDPluginStatsSkewY);
    createParam(NDPluginStatsKurtosisXString, asynParamFloat64, &NDPluginStatsKurtosisX);
    createParam(NDPluginStatsKurtosisYString, asynParamFloat64, &NDPluginStatsKurtosisY);
    createParam(NDPluginStatsEccentricityString, asynParamFloat64, &NDPluginStatsEccentricity);
    createParam(NDPluginStatsOrientationString, asynParamFloat64, &NDPluginStatsOrientation);

    createParam(NDPluginStatsComputeProfilesString, asynParamInt32, &NDPluginStatsComputeProfiles);
    createParam(NDPluginStatsProfileSizeXString, asynParamInt32, &NDPluginStatsProfileSizeX);
    createParam(NDPluginStatsProfileSizeYString, asynParamInt32, &NDPluginStatsProfileSizeY);
    createParam(NDPluginStatsCursorXString, asynParamInt32, &NDPluginStatsCursorX);
    createParam(NDPluginStatsCursorYString, asynParamInt32, &NDPluginStatsCursorY);
    createParam(NDPluginStatsCursorValString, asynParamFloat64, &NDPluginStatsCursorVal);
    createParam(NDPluginStatsProfileAverageXString, asynParamFloat64Array,
                &NDPluginStatsProfileAverageX);
    createParam(NDPluginStatsProfileAverageYString, asynParamFloat64Array,
                &NDPluginStatsProfileAverageY);
    createParam(NDPluginStatsProfileThresholdXString, asynParamFloat64Array,
                &NDPluginStatsProfileThresholdX);
    createParam(NDPluginStatsProfileThresholdYString, asynParamFloat64Array,
                &NDPluginStatsProfileThresholdY);
    createParam(NDPluginStatsProfileCentroidXString, asynParamFloat64Array,
                &NDPluginStatsProfileCentroidX);
    createParam(NDPluginStatsProfileCentroidYString, asynParamFloat64Array,
                &NDPluginStatsProfileCentroidY);
    createParam(NDPluginStatsProfileCursorXString, asynParamFloat64Array,
                &NDPluginStatsProfileCursorX);
    createParam(NDPluginStatsProfileCursorYString, asynParamFloat64Array,
                &NDPluginStatsProfileCursorY);
    // Must come after the createParam calls, which assign the indexes copied here.
    const int profileReasons[8] = {NDPluginStatsProfileAverageX,   NDPluginStatsProfileAverageY,
                                   NDPluginStatsProfileThresholdX, NDPluginStatsProfileThresholdY,
                                   NDPluginStatsProfileCentroidX,  NDPluginStatsProfileCentroidY,
                                   NDPluginStatsProfileCursorX,    NDPluginStatsProfileCursorY};
    std::copy(profileReasons, profileReasons + 8, profileReasons_);

    createParam(NDPluginStatsComputeHistogramString, asynParamInt32,
                &NDPluginStatsComputeHistogram);
    createParam(NDPluginStatsHistSizeString, asynParamInt32, &NDPluginStatsHistSize);
    createParam(NDPluginStatsHistMinString, asynParamFloat64, &NDPluginStatsHistMin);
    createParam(NDPluginStatsHistMaxString, asynParamFloat64, &NDPluginStatsHistMax);
    createParam(NDPluginStatsHistBelowString, asynParamInt32, &NDPluginStatsHistBelow);
    createParam(NDPluginStatsHistAboveString, asynParamInt32, &NDPluginStatsHistAbove);
    createParam(NDPluginStatsHistEntropyString, asynParamFloat64, &NDPluginStatsHistEntropy);
    createParam(NDPluginStatsHistArrayString, asynParamFloat64Array, &NDPluginStatsHistArray);
    createParam(NDPluginStatsHistXArrayString, asynParamFloat64Array, &NDPluginStatsHistXArray);

    // Only the basic statistics run until a client switches on more.
    setIntegerParam(NDPluginStatsComputeStatistics, 1);
    setIntegerParam(NDPluginStatsComputeCentroid, 0);
    setIntegerParam(NDPluginStatsComputeProfiles, 0);
    setIntegerParam(NDPluginStatsComputeHistogram, 0);
    setIntegerParam(NDPluginStatsBgdWidth, 1);
    setDoubleParam(NDPluginStatsCentroidThreshold, 1.0);
    // On an array smaller than this the cursor is moved to the last row or column by clampTo; the
    // parameter keeps its value.
    setIntegerParam(NDPluginStatsCursorX, 256);
    setIntegerParam(NDPluginStatsCursorY, 256);
    setIntegerParam(NDPluginStatsHistSize, 256);
    setDoubleParam(NDPluginStatsHistMin, 0.0);
    setDoubleParam(NDPluginStatsHistMax, 255.0);
    // Setting these to zero gives clients a defined value before the first array, as asyn reports
    // a parameter that was never set as undefined.
    const int results[] = {
        NDPluginStatsMinValue,      NDPluginStatsMinX,         NDPluginStatsMinY,
        NDPluginStatsMaxValue,      NDPluginStatsMaxX,         NDPluginStatsMaxY,
        NDPluginStatsMeanValue,     NDPluginStatsSigmaValue,   NDPluginStatsTotal,
        NDPluginStatsNet,           NDPluginStatsCentroidTotal, NDPluginStatsCentroidX,
        NDPluginStatsCentroidY,     NDPluginStatsSigmaX,       NDPluginStatsSigmaY,
        NDPluginStatsSigmaXY,       NDPluginStatsSkewX,        NDPluginStatsSkewY,
        NDPluginStatsKurtosisX,     NDPluginStatsKurtosisY,    NDPluginStatsEccentricity,
        NDPluginStatsOrientation,   NDPluginStatsCursorVal,    NDPluginStatsHistEntropy};
    for (int index : results) setDoubleParam(index, 0.0);
    setIntegerParam(NDPluginStatsProfileSizeX, 0);
    setIntegerParam(NDPluginStatsProfileSizeY, 0);
    setIntegerParam(NDPluginStatsHistBelow, 0);
    setIntegerParam(NDPluginStatsHistAbove, 0);
    setStringParam(NDPluginDriverPluginType, "NDPluginStats");
    // Reads the histogram size and limits, so it has to follow their defaults.
    publishHistogramAxis();
    // Kept last, so that the parameters and the axis are in place before the plugin is tied to its
    // source.
    connectToArrayPort();
}

// The shutdown is called here because the members of this class, which processCallbacks uses, are
// already gone when the base destructor runs.
NDPluginStats::~NDPluginStats() { shutdownPlugin(); }

// Entered and left with the port lock held, but released during the calculation, so parameters and
// members may change in between.
void NDPluginStats::processCallbacks(NDArray *pArray)
{
    beginProcessCallbacks(pArray);
    Settings s;
    // Cleared before each switch is read, so that one switch can't take over the value of the one
    // before.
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
    // The histogram code converts the size to unsigned and subtracts 1, so zero or a negative
    // value must not reach it, however the parameter was set.
    s.histSize = std::max(1, std::min(s.histSize, maxHistSize));

    Results r;
    Scratch &sc = scratch();
    // The array alone is read; the source and the clients go on meanwhile.
    unlock();
    compute(pArray, s, sc, r);
    lock();

    // The decision follows the snapshot s and not the parameters, because a group switched on
    // during the calculation has no results yet. A group that is off keeps its last published
    // values.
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
            // An array that isn't an image publishes empty profiles and sizes of 0, so that
            // clients don't keep the curves of an earlier one. The parity of i selects the X or Y
            // length, as Profile is ordered.
            const size_t n = r.image ? (i % 2 == 0 ? r.sizeX : r.sizeY) : 0;
            // Copied under the lock because the scratch vectors belong to this thread and are
            // overwritten by its next array, while clients may read the members at any time.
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
        // Curve and axis are plotted against each other, so a difference in length has the axis
        // built again, from the current parameters and not from s.
        if (histogramX_.size() != histogram_.size()) publishHistogramAxis();
    }
    endProcessCallbacks(pArray, true, true);
    // Sends the changed scalars together, after the arrays have gone out.
    callParamCallbacks();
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
