/* A straightforward computation of what NDPluginStats publishes, for the tests to compare with. */
#ifndef INC_statsReference_H
#define INC_statsReference_H

#include <math.h>
#include <stddef.h>

#include <algorithm>
#include <vector>

namespace plugintest {

// Works out image statistics in one call and returns them by value. Extremes, total, sigma, net
// and histogram take in every sample, colour samples included, while the centroid, moments,
// profiles and cursor value are filled only when there is one sample per pixel; for colour their
// scalars stay 0 and their vectors empty. Later steps build on earlier ones: sigma needs the mean,
// the central moments need the centroid, and the centroid profiles need its rounded position. The
// input must be non-empty and hold C * X * Y samples.
struct Reference {
    double min = 0, max = 0, mean = 0, sigma = 0, total = 0, net = 0;
    double minX = 0, minY = 0, maxX = 0, maxY = 0;
    double m00 = 0, cx = 0, cy = 0, sx = 0, sy = 0, sxy = 0, skewX = 0, skewY = 0;
    double kurtX = 0, kurtY = 0, eccentricity = 0, orientation = 0;
    std::vector<double> histogram;
    double below = 0, above = 0, entropy = 0;
    std::vector<double> avgX, avgY, thrX, thrY, centX, centY, curX, curY;
    double cursorVal = 0;
};

/* The statistics of v as their definitions say, element by element. v holds C samples per pixel
   (1, or 3 for RGB1), X pixels per row and Y rows; line: a 1-D array (Y is 1). */
inline Reference statsReference(const std::vector<double> &v, size_t C, size_t X, size_t Y,
                                bool line, int bgdWidth, double threshold, int histSize,
                                double histMin, double histMax, int cursorX, int cursorY)
{
    Reference r;
    const size_t n = v.size();
    const bool colour = C > 1;

    size_t iMin = 0, iMax = 0;
    for (size_t i = 0; i < n; ++i) {
        // Strict comparisons keep the first of equal extremes, so ties report the lowest index.
        if (v[i] < v[iMin]) iMin = i;
        if (v[i] > v[iMax]) iMax = i;
        r.total += v[i];
    }
    r.min = v[iMin];
    r.max = v[iMax];
    // Dividing by C turns a sample index into a pixel index. With C 3 and X 4, sample 17 is pixel
    // 5, at x 1, y 1.
    r.minX = static_cast<double>((iMin / C) % X);
    r.minY = static_cast<double>((iMin / C) / X);
    r.maxX = static_cast<double>((iMax / C) % X);
    r.maxY = static_cast<double>((iMax / C) / X);
    r.mean = r.total / static_cast<double>(n);
    double ss = 0;
    for (double x : v) ss += (x - r.mean) * (x - r.mean);
    r.sigma = sqrt(ss / static_cast<double>(n));

    // Border slabs of each spatial dimension, each counted on its own.
    double bgd = 0, count = 0;
    const size_t w = static_cast<size_t>(bgdWidth);
    for (size_t i = 0; i < n && bgdWidth > 0; ++i) {
        size_t x = (i / C) % X, y = (i / C) / X;
        // Capped at the image size, or X - wx and Y - wy below would wrap round, being unsigned.
        size_t wx = std::min(w, X), wy = std::min(w, Y);
        // The slabs overlap on purpose: a 4 x 4 image with width 1 gives a count of 16 from 12
        // border pixels, as each corner counts twice.
        if (x < wx) { bgd += v[i]; ++count; }
        if (x >= X - wx) { bgd += v[i]; ++count; }
        if (!line) {
            if (y < wy) { bgd += v[i]; ++count; }
            if (y >= Y - wy) { bgd += v[i]; ++count; }
        }
    }
    // Takes the average border level off every sample; with no border samples, net is the total.
    r.net = count > 0 ? r.total - static_cast<double>(n) * bgd / count : r.total;

    if (!colour) {
        for (size_t i = 0; i < n; ++i) {
            double wgt = v[i] >= threshold ? v[i] : 0;
            r.m00 += wgt;
            r.cx += static_cast<double>(i % X) * wgt;
            r.cy += static_cast<double>(i / X) * wgt;
        }
        // Without positive weight there is no centroid: it is put at 0, and the moments keep their
        // zero defaults.
        if (!(r.m00 > 0)) {
            r.cx = r.cy = 0;
        } else {
            r.cx /= r.m00;
            r.cy /= r.m00;
            double m20 = 0, m02 = 0, m11 = 0, m30 = 0, m03 = 0, m40 = 0, m04 = 0;
            for (size_t i = 0; i < n; ++i) {
                double wgt = v[i] >= threshold ? v[i] : 0;
                double dx = static_cast<double>(i % X) - r.cx, dy = static_cast<double>(i / X) - r.cy;
                m20 += dx * dx * wgt;
                m02 += dy * dy * wgt;
                m11 += dx * dy * wgt;
                m30 += dx * dx * dx * wgt;
                m03 += dy * dy * dy * wgt;
                m40 += dx * dx * dx * dx * wgt;
                m04 += dy * dy * dy * dy * wgt;
            }
            m20 /= r.m00; m02 /= r.m00; m11 /= r.m00; m30 /= r.m00; m03 /= r.m00;
            m40 /= r.m00; m04 /= r.m00;
            r.sx = sqrt(m20);
            r.sy = sqrt(m02);
            r.sxy = r.sx > 0 && r.sy > 0 ? m11 / (r.sx * r.sy) : 0;
            r.skewX = r.sx > 0 ? m30 / pow(r.sx, 3) : 0;
            r.skewY = r.sy > 0 ? m03 / pow(r.sy, 3) : 0;
            // Less 3, so that a Gaussian profile gives 0.
            r.kurtX = r.sx > 0 ? m40 / pow(r.sx, 4) - 3 : 0;
            r.kurtY = r.sy > 0 ? m04 / pow(r.sy, 4) - 3 : 0;
            // Runs from 0 for equal spread to 1 for a line: m20 4 with m02 and m11 0 gives 16 /
            // 16.
            r.eccentricity = (m20 + m02) > 0 ? (pow(m20 - m02, 2) + 4 * m11 * m11) / pow(m20 + m02, 2) : 0;
            r.orientation = 0.5 * atan2(2 * m11, m20 - m02) * 180 / M_PI;
        }
        r.avgX.assign(X, 0);
        r.avgY.assign(Y, 0);
        r.thrX.assign(X, 0);
        r.thrY.assign(Y, 0);
        std::vector<double> nX(X, 0), nY(Y, 0);
        for (size_t i = 0; i < n; ++i) {
            size_t x = i % X, y = i / X;
            r.avgX[x] += v[i] / static_cast<double>(Y);
            r.avgY[y] += v[i] / static_cast<double>(X);
            if (v[i] >= threshold) {
                r.thrX[x] += v[i];
                r.thrY[y] += v[i];
                ++nX[x];
                ++nY[y];
            }
        }
        // A column with no sample at or above the threshold gives 0 rather than 0 / 0.
        for (size_t x = 0; x < X; ++x) r.thrX[x] = nX[x] ? r.thrX[x] / nX[x] : 0;
        for (size_t y = 0; y < Y; ++y) r.thrY[y] = nY[y] ? r.thrY[y] / nY[y] : 0;
        size_t cxi = static_cast<size_t>(lround(r.cx)), cyi = static_cast<size_t>(lround(r.cy));
        // A cursor past the edge reads the last column; a negative one does too, as the cast makes
        // it huge.
        size_t ux = std::min(static_cast<size_t>(cursorX), X - 1);
        size_t uy = std::min(static_cast<size_t>(cursorY), Y - 1);
        for (size_t x = 0; x < X; ++x) {
            r.centX.push_back(v[cyi * X + x]);
            r.curX.push_back(v[uy * X + x]);
        }
        for (size_t y = 0; y < Y; ++y) {
            r.centY.push_back(v[y * X + cxi]);
            r.curY.push_back(v[y * X + ux]);
        }
        r.cursorVal = v[uy * X + ux];
    }

    r.histogram.assign(static_cast<size_t>(histSize), 0);
    for (double x : v) {
        if (x < histMin) {
            ++r.below;
        } else if (x > histMax) {
            ++r.above;
        } else {
            // The first bin is centred on histMin and the last on histMax. With 5 bins over 0 to
            // 8, the value 3 gives 1.5 and goes to bin 2.
            double pos = histMax > histMin ? (x - histMin) * (histSize - 1) / (histMax - histMin) : 0;
            r.histogram[static_cast<size_t>(lround(pos))] += 1;
        }
    }
    double inRange = static_cast<double>(n) - r.below - r.above;
    // Empty bins are skipped because log(0) is not finite; this also avoids dividing by inRange
    // when it is 0.
    for (double c : r.histogram)
        if (c > 0) r.entropy -= c / inRange * log(c / inRange);
    return r;
}

} // namespace plugintest

#endif
