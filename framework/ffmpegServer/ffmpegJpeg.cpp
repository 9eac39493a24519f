// Arrays to JPEG: every supported pixel layout is first brought to 8-bit grey or RGB (Mono8 and
// 8-bit RGB1 are read in place), then box-filtered to the output size, then compressed by
// libturbojpeg. Nothing here allocates once the buffers have grown to the image size.
#include "ffmpegJpeg.h"

#include <string.h>

#include <algorithm>
#include <cmath>

#include <turbojpeg.h>

namespace {

// libjpeg's limit on either side.
constexpr size_t maxJpegSide = 65500;

bool isEightBit(NDDataType_t t) { return t == NDUInt8 || t == NDInt8; }
bool isSixteenBit(NDDataType_t t) { return t == NDUInt16 || t == NDInt16; }

// A sample brought to 8 bits: 16-bit samples drop the bits below the top eight significant
// ones; negative values of the signed types show as black.
template <class T>
inline unsigned char to8(T v, int shift)
{
    // The test comes before the cast because a negative sample turned unsigned would become a huge
    // number and show as white. Samples above their declared bits saturate instead of wrapping:
    // with shift 4, a sample of 5000 gives 312 and is stored as 255.
    if (v <= 0) return 0;
    unsigned int u = static_cast<unsigned int>(v) >> shift;
    return static_cast<unsigned char>(u > 255u ? 255u : u);
}

// The shift keeps the top eight significant bits. With 12 significant bits it is 4, so 4095
// becomes 255 and 2048 becomes 128. A bit count of zero or less, or above 16, is taken as 16 and
// gives 8. Below 8 bits the shift is 0: such samples are not stretched to the full range.
int shiftFor(const ffmpegSource &s)
{
    if (isEightBit(s.dataType)) return 0;
    int bits = s.bitsPerElement;
    if (bits <= 0 || bits > 16) bits = 16;
    return bits < 8 ? 0 : bits - 8;
}

// n counts samples, not pixels, so an RGB1 image passes three per pixel and keeps its channel
// order.
template <class T>
void convertPlain(const T *src, size_t n, int shift, unsigned char *dst)
{
    for (size_t i = 0; i < n; ++i) dst[i] = to8(src[i], shift);
}

// Colour of each position in a 2x2 cell (x + 2y): 0 red, 1 green, 2 blue.
const unsigned char bayerCells[4][4] = {
    /* RGGB */ {0, 1, 1, 2},
    /* GBRG */ {1, 2, 0, 1},
    /* GRBG */ {1, 0, 2, 1},
    /* BGGR */ {2, 1, 1, 0},
};

// The first index of the 2x2 cell that covers i: an odd last row or column borrows the cell
// before it, so that its colours stay where the pattern puts them.
size_t cellStart(size_t i, size_t n)
{
    // With five columns, index 4 opens a cell without a second column, so 2 is returned and the
    // pixel takes its colours from columns 2 and 3. With a single column there is no earlier cell:
    // 0 is returned and demosaic reads that column twice.
    size_t c = i & ~static_cast<size_t>(1);
    if (c + 1 < n || c < 2) return c;
    return c - 2;
}

// Simple demosaic: every pixel of a 2x2 cell shows the cell's red, mean green and blue.
template <class T>
void demosaic(const T *src, size_t w, size_t h, int pattern, int shift, unsigned char *dst)
{
    // A pattern outside 0..3 falls back to the first row, which may give wrong colours but never
    // indexes past the table.
    const unsigned char *cell = bayerCells[(pattern >= 0 && pattern < 4) ? pattern : 0];
    for (size_t y0 = 0; y0 < h; y0 += 2) {
        size_t sy = cellStart(y0, h);
        // Reading starts at sy and writing at y0; the two differ only for an odd last row. The min
        // keeps the second row inside an image that is one row high.
        const T *rows[2] = {src + sy * w, src + std::min(sy + 1, h - 1) * w};
        for (size_t x0 = 0; x0 < w; x0 += 2) {
            size_t sx = cellStart(x0, w);
            size_t xs[2] = {sx, std::min(sx + 1, w - 1)};
            // Every row of bayerCells has one red, two greens and one blue. Red and blue stay
            // within 255, but the green sum can reach 510, so the sums are wider than a byte and
            // only green is halved, rounding up: (510 + 1) / 2 = 255.
            unsigned int rgb[3] = {0, 0, 0};
            // k counts positions as x + 2y, the order of bayerCells: its high bit picks the row
            // and its low bit the column.
            for (int k = 0; k < 4; ++k)
                rgb[cell[k]] += to8(rows[k >> 1][xs[k & 1]], shift);
            unsigned char px[3] = {static_cast<unsigned char>(rgb[0]),
                                   static_cast<unsigned char>((rgb[1] + 1) / 2),
                                   static_cast<unsigned char>(rgb[2])};
            // The mins clip the cell at the right and bottom edges, where an odd size leaves only
            // part of it inside dst.
            for (size_t y = y0; y < std::min(y0 + 2, h); ++y)
                for (size_t x = x0; x < std::min(x0 + 2, w); ++x)
                    memcpy(dst + (y * w + x) * 3, px, 3);
        }
    }
}

// Blue through cyan, green and yellow to red.
void falseColourOf(unsigned char v, unsigned char *rgb)
{
    double t = v / 255.0;
    auto ramp = [](double x) { return static_cast<unsigned char>(std::lround(255.0 * std::min(1.0, std::max(0.0, x)))); };
    // Three clipped ramps centred at t = 3/4, 1/2 and 1/4. The ends fall halfway down the outer
    // ramps: 0 gives (0, 0, 128) and 255 gives (128, 0, 0).
    rgb[0] = ramp(1.5 - std::fabs(4.0 * t - 3.0));
    rgb[1] = ramp(1.5 - std::fabs(4.0 * t - 2.0));
    rgb[2] = ramp(1.5 - std::fabs(4.0 * t - 1.0));
}

} // namespace

// Source only points at the array's pixels, so it is valid no longer than they are. When the
// result is false, width and height may already have been overwritten, so source must not be used.
bool ffmpegDescribeArray(const NDArray *pArray, int colorMode, int bayerPattern,
                         ffmpegSource &source, std::string &error)
{
    if (!pArray || !pArray->pData) {
        error = "no array data";
        return false;
    }
    if (!isEightBit(pArray->dataType) && !isSixteenBit(pArray->dataType)) {
        error = "data type " + std::to_string(pArray->dataType) +
                " is not shown; 8- and 16-bit integers are";
        return false;
    }
    size_t bytes = isEightBit(pArray->dataType) ? 1 : 2;
    size_t channels = 1;
    const NDDimension_t *d = pArray->dims;
    switch (colorMode) {
    case NDColorModeMono:
    case NDColorModeBayer:
        // A third dimension of size 1 does not change the pixel layout, so it passes as a plain
        // image.
        if (pArray->ndims != 2 && !(pArray->ndims == 3 && d[2].size == 1)) {
            error = "a mono or Bayer array has 2 dimensions, this one " +
                    std::to_string(pArray->ndims);
            return false;
        }
        source.width = d[0].size;
        source.height = d[1].size;
        break;
    case NDColorModeRGB1:
        if (pArray->ndims != 3 || d[0].size != 3) {
            error = "an RGB1 array has dimensions [3,X,Y]";
            return false;
        }
        channels = 3;
        source.width = d[1].size;
        source.height = d[2].size;
        break;
    default:
        error = "colour mode " + std::to_string(colorMode) + " is not shown; Mono, Bayer and RGB1 are";
        return false;
    }
    if (source.width == 0 || source.height == 0) {
        error = "empty array";
        return false;
    }
    // Dividing the size avoids a product of dimensions that could overflow; the zero check above
    // keeps the divisor valid. A 640 x 480 RGB1 array of 16-bit samples needs 1843200 bytes; with
    // one byte less the divisions give 921599, 307199 and 479, which is below 480.
    if (pArray->dataSize / bytes / channels / source.width < source.height) {
        error = "array data is smaller than its dimensions";
        return false;
    }
    source.data = pArray->pData;
    source.dataType = pArray->dataType;
    source.bitsPerElement = pArray->bitsPerElement;
    source.colorMode = colorMode;
    source.bayerPattern = bayerPattern;
    return true;
}

void ffmpegOutputSize(size_t width, size_t height, const ffmpegEncodeSettings &s,
                      size_t *outWidth, size_t *outHeight)
{
    double w = static_cast<double>(width), h = static_cast<double>(height);
    if (s.setWidth > 0 && s.setHeight > 0) {
        w = s.setWidth;
        h = s.setHeight;
    } else if (s.setWidth > 0) {
        // The height has to be computed while w is still the source width. A 1000 x 500 source
        // with setWidth 400 becomes 400 x 200.
        h = h * s.setWidth / w;
        w = s.setWidth;
    } else if (s.setHeight > 0) {
        w = w * s.setHeight / h;
        h = s.setHeight;
    }
    double limitW = s.maxWidth > 0 ? s.maxWidth : static_cast<double>(maxJpegSide);
    double limitH = s.maxHeight > 0 ? s.maxHeight : static_cast<double>(maxJpegSide);
    // One factor for both sides keeps the aspect, and the 1.0 means that limits only shrink. A
    // 2000 x 1000 image with maxWidth 800 and no maxHeight gets 0.4 and comes out as 800 x 400.
    double scale = std::min({1.0, limitW / w, limitH / h});
    auto side = [](double v) {
        // The small addend stops a product that lands just under a whole number, such as
        // 199.9999999999, from losing a pixel to floor.
        double r = std::floor(v + 1e-9);
        return static_cast<size_t>(std::min(static_cast<double>(maxJpegSide), std::max(1.0, r)));
    };
    *outWidth = side(w * scale);
    *outHeight = side(h * scale);
}

// A failed initialisation leaves a null handle, which encode reports on each call.
ffmpegJpegEncoder::ffmpegJpegEncoder() : tj_(tjInitCompress()) {}

ffmpegJpegEncoder::~ffmpegJpegEncoder()
{
    if (tj_) tjDestroy(static_cast<tjhandle>(tj_));
}

bool ffmpegJpegEncoder::encode(const ffmpegSource &src, const ffmpegEncodeSettings &settings,
                               ffmpegFrame &frame, std::string &error)
{
    if (!tj_) {
        error = "libturbojpeg could not be initialised";
        return false;
    }
    const size_t w = src.width, h = src.height, n = w * h;
    const int shift = shiftFor(src);
    const bool eight = isEightBit(src.dataType);

    // 1. 8-bit grey or RGB at the source size.
    const unsigned char *image = nullptr;
    int channels = 1;
    if (src.colorMode == NDColorModeBayer) {
        channels = 3;
        converted_.resize(n * 3);
        if (eight)
            demosaic(static_cast<const epicsUInt8 *>(src.data), w, h, src.bayerPattern, 0,
                     converted_.data());
        else if (src.dataType == NDUInt16)
            demosaic(static_cast<const epicsUInt16 *>(src.data), w, h, src.bayerPattern, shift,
                     converted_.data());
        else
            demosaic(static_cast<const epicsInt16 *>(src.data), w, h, src.bayerPattern, shift,
                     converted_.data());
        image = converted_.data();
    } else {
        channels = src.colorMode == NDColorModeRGB1 ? 3 : 1;
        const size_t samples = n * static_cast<size_t>(channels);
        if (src.dataType == NDUInt8) {
            // No copy is made here, so the caller must keep the array's data alive and unchanged
            // until encode returns.
            image = static_cast<const unsigned char *>(src.data);
        } else {
            converted_.resize(samples);
            if (src.dataType == NDInt8)
                convertPlain(static_cast<const epicsInt8 *>(src.data), samples, 0, converted_.data());
            else if (src.dataType == NDUInt16)
                convertPlain(static_cast<const epicsUInt16 *>(src.data), samples, shift, converted_.data());
            else
                convertPlain(static_cast<const epicsInt16 *>(src.data), samples, shift, converted_.data());
            image = converted_.data();
        }
        if (channels == 1 && settings.falseColour) {
            // Back to front when the grey samples are in converted_ already: each RGB triple
            // lands on samples that have been read.
            converted_.resize(n * 3);
            if (image != converted_.data()) {
                for (size_t i = 0; i < n; ++i) falseColourOf(image[i], &converted_[i * 3]);
            } else {
                for (size_t i = n; i-- > 0;) falseColourOf(converted_[i], &converted_[i * 3]);
            }
            image = converted_.data();
            channels = 3;
        }
    }

    // 2. Box filter to the output size (nearest sample when a side grows).
    size_t W = 0, H = 0;
    ffmpegOutputSize(w, h, settings, &W, &H);
    const size_t c = static_cast<size_t>(channels);
    if (W != w || H != h) {
        scaled_.resize(W * H * c);
        sums_.resize(W * c);
        xStart_.resize(W);
        xEnd_.resize(W);
        for (size_t i = 0; i < W; ++i) {
            // The boxes are half-open and adjoin when shrinking: 5 columns to 2 give 0..2 and
            // 2..5. When growing, the max keeps every box at least one column wide: 2 columns to 5
            // read source columns 0, 0, 0, 1, 1.
            xStart_[i] = i * w / W;
            xEnd_[i] = std::max((i + 1) * w / W, xStart_[i] + 1);
        }
        for (size_t j = 0; j < H; ++j) {
            // Rows are split by the same rule as columns. The sums are cleared for each output row
            // because sums_ holds only one.
            size_t y0 = j * h / H, y1 = std::max((j + 1) * h / H, y0 + 1);
            std::fill(sums_.begin(), sums_.end(), 0ull);
            for (size_t y = y0; y < y1; ++y) {
                const unsigned char *row = image + y * w * c;
                for (size_t i = 0; i < W; ++i)
                    for (size_t x = xStart_[i]; x < xEnd_[i]; ++x)
                        for (size_t k = 0; k < c; ++k) sums_[i * c + k] += row[x * c + k];
            }
            unsigned char *out = scaled_.data() + j * W * c;
            for (size_t i = 0; i < W; ++i) {
                // The count is at least 1, since neither side of a box can be empty. Adding half
                // of it rounds to nearest: a sum of 3 over 2 samples gives 2.
                unsigned long long count = (y1 - y0) * (xEnd_[i] - xStart_[i]);
                for (size_t k = 0; k < c; ++k)
                    out[i * c + k] = static_cast<unsigned char>((sums_[i * c + k] + count / 2) / count);
            }
        }
        image = scaled_.data();
    }

    // 3. Compress into the frame's own buffer, grown to libturbojpeg's worst case.
    const int quality = std::min(100, std::max(1, settings.quality));
    // From quality 90 up colour keeps its full resolution; below that it is halved in both
    // directions, which makes smaller files.
    const int subsamp = channels == 1 ? TJSAMP_GRAY : (quality >= 90 ? TJSAMP_444 : TJSAMP_420);
    unsigned long bound = tjBufSize(static_cast<int>(W), static_cast<int>(H), subsamp);
    if (bound == static_cast<unsigned long>(-1)) {
        error = std::string("libturbojpeg: ") + tjGetErrorStr2(static_cast<tjhandle>(tj_));
        return false;
    }
    // The old contents are not copied since they are about to be overwritten. Capacity never
    // shrinks, so a reused frame allocates again only for a larger bound.
    if (frame.capacity < bound) {
        frame.jpeg.reset(new unsigned char[bound]);
        frame.capacity = bound;
    }
    unsigned char *out = frame.jpeg.get();
    unsigned long size = bound;
    // The buffer comes from new[], so libturbojpeg must not replace it with one of its own;
    // NOREALLOC forbids that, and the worst-case bound makes it unnecessary. On failure the buffer
    // may be partly overwritten while size, width and height still describe the earlier image, so
    // such a frame must not be published.
    if (tjCompress2(static_cast<tjhandle>(tj_), image, static_cast<int>(W),
                    static_cast<int>(W * c), static_cast<int>(H),
                    channels == 1 ? TJPF_GRAY : TJPF_RGB, &out, &size, subsamp, quality,
                    TJFLAG_NOREALLOC) != 0) {
        error = std::string("libturbojpeg: ") + tjGetErrorStr2(static_cast<tjhandle>(tj_));
        return false;
    }
    frame.size = size;
    frame.width = W;
    frame.height = H;
    return true;
}
