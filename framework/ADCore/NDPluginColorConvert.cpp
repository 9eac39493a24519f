/*
 * Converts arrays between mono, Bayer and the three RGB layouts, keeping the sample type.
 * processCallbacks settles on one kind of conversion from the ColorMode attribute, the array's
 * shape and the requested output mode, then runs the matching pixel template on a newly allocated
 * array. The templates address RGB samples through Strides, so one loop serves all three layouts.
 * An array with no applicable conversion goes out unchanged, while a compressed one, or one for
 * which no output can be allocated, is refused through refusal_. Parameters and refusal_ are used
 * with the port lock held; the pixel work runs without it.
 */
#include "NDPluginColorConvert.h"

#include <stdint.h>

#include <type_traits>

#include "NDTypeDispatch.h"
#include "asynParamTable.h"
#include "epicsExport.h"

namespace {

const char *driverName = "NDPluginColorConvert";

enum FalseColor { FalseColorNone = 0, FalseColorRainbow = 1, FalseColorIron = 2 };

struct RGB {
    epicsUInt8 r, g, b;
};

epicsUInt8 clamp8(int v) { return static_cast<epicsUInt8>(v < 0 ? 0 : (v > 255 ? 255 : v)); }

/* Rainbow: black to blue, blue to cyan, cyan to yellow, yellow to red in steps of 4; 255 white. */
const RGB *rainbow()
{
    static RGB map[256];
    // The initializer of made fills map as a side effect. C++ runs a local static's initializer
    // once even when several threads arrive together, so no caller sees a half-filled table.
    static bool made = [] {
        for (int i = 0; i < 255; ++i) {
            // The ramps overshoot by one at their ends, which is why clamp8 is needed: entry 127
            // computes green 4 * 64 = 256 and entry 191 computes blue 255 - 256 = -1.
            if (i < 64) map[i] = {0, 0, clamp8(4 * i)};
            else if (i < 128) map[i] = {0, clamp8(4 * (i - 63)), 255};
            else if (i < 192) map[i] = {clamp8(4 * (i - 127)), 255, clamp8(255 - 4 * (i - 127))};
            else map[i] = {255, clamp8(255 - 4 * (i - 191)), 0};
        }
        map[255] = {255, 255, 255};
        return true;
    }();
    (void)made;
    return map;
}

/* Iron: black through purple-brown and red to pale yellow, straight between these entries;
   255 white. */
const RGB *iron()
{
    static RGB map[256];
    static bool made = [] {
        struct Knot {
            int at, r, g, b;
        };
        const Knot knots[] = {{0, 0, 0, 0},       {64, 96, 32, 108},   {128, 192, 64, 64},
                              {192, 192, 160, 64}, {254, 255, 255, 224}};
        for (size_t k = 0; k + 1 < sizeof knots / sizeof knots[0]; ++k) {
            const Knot &a = knots[k], &b = knots[k + 1];
            // Both ends are included, so an inner knot is written by two segments with the same
            // colour. Entry 32 lies halfway along the first segment (t = 0.5) and becomes {48, 16,
            // 54}.
            for (int i = a.at; i <= b.at; ++i) {
                const double t = static_cast<double>(i - a.at) / (b.at - a.at);
                map[i] = {clamp8(static_cast<int>(a.r + t * (b.r - a.r))),
                          clamp8(static_cast<int>(a.g + t * (b.g - a.g))),
                          clamp8(static_cast<int>(a.b + t * (b.b - a.b)))};
            }
        }
        // The last knot is at 254, so no segment reaches this entry.
        map[255] = {255, 255, 255};
        return true;
    }();
    (void)made;
    return map;
}

/* Strides of the colour, X and Y axes of an RGBx image X wide and Y high. */
struct Strides {
    // Counted in samples, not bytes: sample (c, x, y) is at c * s.c + x * s.x + y * s.y.
    size_t c, x, y;
};
// For X = 4, Y = 2 this gives {1, 3, 12} for RGB1, {4, 1, 12} for RGB2 and {8, 1, 4} for RGB3.
// Mono and Bayer modes also reach the default; the conversions never use the strides of those
// sides.
Strides stridesOf(int mode, size_t X, size_t Y)
{
    switch (mode) {
    case NDColorModeRGB1: return {1, 3, 3 * X};
    case NDColorModeRGB2: return {X, 1, 3 * X};
    default: return {X * Y, 1, X};
    }
}
// The colour axis is 0, 1 or 2 for RGB1, RGB2 and RGB3, which holds only while those enum values
// are consecutive. The array shapes are [3,X,Y], [X,3,Y] and [X,Y,3].
int colorDimOf(int mode) { return mode - NDColorModeRGB1; }
int xDimOf(int mode) { return mode == NDColorModeRGB1 ? 1 : 0; }
int yDimOf(int mode) { return mode == NDColorModeRGB3 ? 1 : 2; }

bool isRGB(int mode) { return mode >= NDColorModeRGB1 && mode <= NDColorModeRGB3; }

template <typename T>
void monoToRGB(const T *in, T *out, size_t X, size_t Y, const Strides &o, const RGB *map)
{
    for (size_t y = 0; y < Y; ++y) {
        const T *row = in + X * y;
        T *p = out + y * o.y;
        if (map) {
            for (size_t x = 0; x < X; ++x, p += o.x) {
                // The cast turns a signed sample into a valid index: an Int8 of -1 selects entry
                // 255. A wider type would lose its high bits here, so the caller passes a map for
                // 8-bit data only.
                const RGB &c = map[static_cast<epicsUInt8>(row[x])];
                p[0] = static_cast<T>(c.r);
                p[o.c] = static_cast<T>(c.g);
                p[2 * o.c] = static_cast<T>(c.b);
            }
        } else {
            for (size_t x = 0; x < X; ++x, p += o.x) p[0] = p[o.c] = p[2 * o.c] = row[x];
        }
    }
}

// The buffers must not overlap, since a sample generally moves to another position and would
// overwrite one not yet read.
template <typename T>
void rgbToRGB(const T *in, T *out, size_t X, size_t Y, const Strides &i, const Strides &o)
{
    for (size_t y = 0; y < Y; ++y)
        for (size_t x = 0; x < X; ++x)
            for (size_t c = 0; c < 3; ++c)
                out[c * o.c + x * o.x + y * o.y] = in[c * i.c + x * i.x + y * i.y];
}

template <typename T>
void rgbToMono(const T *in, T *out, size_t X, size_t Y, const Strides &i)
{
    for (size_t y = 0; y < Y; ++y)
        for (size_t x = 0; x < X; ++x) {
            const T *p = in + x * i.x + y * i.y;
            // Adding in double keeps narrow types from overflowing. For integer types the mean is
            // truncated: 10, 20 and 25 give 55 / 3, stored as 18.
            const double sum = static_cast<double>(p[0]) + static_cast<double>(p[i.c]) +
                               static_cast<double>(p[2 * i.c]);
            out[x + X * y] = static_cast<T>(sum / 3.0);
        }
}

/* A sum of samples as the integer the means are taken of (float data truncates, negative values
   wrap). */
template <typename Acc>
unsigned asUnsigned(Acc sum)
{
    // The step through long long matters for negative float sums: converting a negative double
    // straight to unsigned is undefined, whereas long long to unsigned wraps modulo 2^32.
    return static_cast<unsigned>(static_cast<long long>(sum));
}

/* Bilinear demosaic of a Bayer image, to RGBx (o) or, with mono, to (R + G + B) / 3. */
template <typename T>
void demosaic(const T *in, T *out, size_t X, size_t Y, size_t offX, size_t offY, int pattern,
              bool mono, const Strides &o)
{
    // Sums of integers exactly in 64 bits, of floats in double.
    typedef typename std::conditional<std::is_integral<T>::value, long long, double>::type Acc;
    // There is no bounds check, so this may be called for neighbours of interior pixels only.
    auto at = [&](size_t x, size_t y) { return static_cast<Acc>(in[x + X * y]); };
    for (size_t y = 0; y < Y; ++y)
        for (size_t x = 0; x < X; ++x) {
            // Shifts the coordinates so that even, even is red and odd, odd is blue. Bit 1 of
            // pattern shifts x and bit 0 shifts y; the offsets keep the colours in phase when the
            // image is a region starting at an odd column or row. With pattern 1 and no offsets,
            // pixel (0,0) becomes (0,1), a green on a blue row, and the red is at (0,1).
            const size_t bx = x + offX + ((pattern >> 1) & 1), by = y + offY + (pattern & 1);
            const bool red = bx % 2 == 0 && by % 2 == 0, blue = bx % 2 == 1 && by % 2 == 1;
            const T own = in[x + X * y];
            unsigned ch[3] = {0, 0, 0};
            const int self = red ? 0 : (blue ? 2 : 1);
            ch[self] = asUnsigned(static_cast<Acc>(own));
            // Border pixels lack some neighbours and keep 0 in their two other channels, so a
            // border sample of 90 becomes 30 in mono output.
            if (x > 0 && x + 1 < X && y > 0 && y + 1 < Y) {
                // Around a red or blue pixel the diagonal neighbours have the opposite colour and
                // the four adjacent ones are green. The division truncates: 10, 11, 12 and 14 sum
                // to 47 and give 11.
                const unsigned diag = asUnsigned(at(x - 1, y - 1) + at(x + 1, y - 1) +
                                                    at(x - 1, y + 1) + at(x + 1, y + 1)) / 4;
                const unsigned edge = asUnsigned(at(x - 1, y) + at(x + 1, y) + at(x, y - 1) +
                                                    at(x, y + 1)) / 4;
                const unsigned across = asUnsigned(at(x - 1, y) + at(x + 1, y)) / 2;
                const unsigned upDown = asUnsigned(at(x, y - 1) + at(x, y + 1)) / 2;
                if (red) {
                    ch[2] = diag;
                    ch[1] = edge;
                } else if (blue) {
                    ch[0] = diag;
                    ch[1] = edge;
                } else if (bx % 2 == 1) {  // green on a red row
                    // On a red row the left and right neighbours are red and those above and below
                    // are blue; on a blue row it is the reverse.
                    ch[0] = across;
                    ch[2] = upDown;
                } else {                   // green on a blue row
                    ch[2] = across;
                    ch[0] = upDown;
                }
            }
            if (mono) {
                out[x + X * y] = static_cast<T>((ch[0] + ch[1] + ch[2]) / 3);
            } else {
                T *p = out + x * o.x + y * o.y;
                // The pixel's own sample is copied directly because ch holds it as unsigned, which
                // would drop a float's fraction or the high bits of a 64-bit value.
                for (int c = 0; c < 3; ++c) p[c * o.c] = c == self ? own : static_cast<T>(ch[c]);
            }
        }
}

// Gives otherwise both when the attribute is absent and when its value cannot be had as an Int32.
epicsInt32 intAttribute(NDArray *pArray, const char *name, epicsInt32 otherwise)
{
    epicsInt32 v = otherwise;
    NDAttribute *attr = pArray->pAttributeList->find(name);
    if (!attr || attr->getValue(NDAttrInt32, &v) != 0) v = otherwise;
    return v;
}

} // namespace

NDPluginColorConvert::NDPluginColorConvert(const char *portName, int queueSize,
                                           int blockingCallbacks, const char *NDArrayPort,
                                           int NDArrayAddr, int maxBuffers, size_t maxMemory,
                                           int priority, int stackSize, int maxThreads)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 1,
                     maxBuffers, maxMemory, asynInt32ArrayMask | asynFloat64ArrayMask,
                     asynInt32ArrayMask | asynFloat64ArrayMask, 0, 1, priority, stackSize,
                     maxThreads)
{
    typedef NDPluginColorConvert C;
    static const asynParamRow<C> rows[] = {
        asynParam("COLOR_MODE_OUT", asynParamInt32, &C::NDPluginColorConvertColorModeOut, 0.0),
        asynParam("FALSE_COLOR", asynParamInt32, &C::NDPluginColorConvertFalseColor, 0.0),
    };
    asynCreateParamTable(this, rows, sizeof rows / sizeof rows[0], 1);
    // Every array is passed on: the converted image is this plugin's product.
    setIntegerParam(NDArrayCallbacks, 1);
    setStringParam(NDPluginDriverPluginType, driverName);
    // Comes last, after the parameters have been created and set.
    connectToArrayPort();
}

// Shutdown is done here because by the time a base destructor runs, refusal_ and this class's
// processCallbacks override no longer exist.
NDPluginColorConvert::~NDPluginColorConvert() { shutdownPlugin(); }

// Entered and left with the port lock held; it is released only around allocation and conversion.
void NDPluginColorConvert::processCallbacks(NDArray *pArray)
{
    beginProcessCallbacks(pArray);
    int modeOut = NDColorModeMono, falseColor = FalseColorNone;
    getIntegerParam(NDPluginColorConvertColorModeOut, &modeOut);
    getIntegerParam(NDPluginColorConvertFalseColor, &falseColor);

    const int modeIn = intAttribute(pArray, "ColorMode", NDColorModeMono);
    // The mask keeps an out-of-range attribute within the four patterns: 5 is taken as 1.
    const int pattern = intAttribute(pArray, "BayerPattern", NDBayerRGGB) & 3;
    const int ndims = pArray->ndims;
    const NDDimension_t *dims = pArray->dims;

    // What is done, and the output's dimensions (in the order of the array's).
    enum Kind { Pass, MonoToRGB, BayerToMono, BayerToRGB, RGBToMono, RGBToRGB } kind = Pass;
    size_t X = 0, Y = 0;
    // Tested before the modes are compared, so a compressed array is refused even if its mode
    // already matches. The pixel loops would take the codec's bytes for samples.
    if (!pArray->codec.empty()) {
        refusal_.refuse(this, NDPluginDriverDroppedOutputArrays, driverName, pArray->uniqueId,
                        "it is compressed");
        callParamCallbacks();
        return;
    }
    if (!pArray->pData || modeIn == modeOut) {
        kind = Pass;
    } else if ((modeIn == NDColorModeMono || modeIn == NDColorModeBayer) && ndims == 2) {
        X = dims[0].size;
        Y = dims[1].size;
        // Mono to Bayer matches neither branch and stays Pass, as does any array whose shape does
        // not fit its ColorMode.
        if (isRGB(modeOut)) kind = modeIn == NDColorModeMono ? MonoToRGB : BayerToRGB;
        else if (modeIn == NDColorModeBayer && modeOut == NDColorModeMono) kind = BayerToMono;
    } else if (isRGB(modeIn) && ndims == 3 && dims[colorDimOf(modeIn)].size == 3) {
        X = dims[xDimOf(modeIn)].size;
        Y = dims[yDimOf(modeIn)].size;
        if (isRGB(modeOut)) kind = RGBToRGB;
        else if (modeOut == NDColorModeMono) kind = RGBToMono;
    }

    if (kind == Pass) {
        endProcessCallbacks(pArray, true, true);
        callParamCallbacks();
        return;
    }

    // Right as it stands for mono output; for RGB all three entries are set again. A 640 x 480
    // image going to RGB2 gets {640, 3, 480}.
    size_t outDims[3] = {X, Y, 0};
    int outNDims = 2;
    if (kind == MonoToRGB || kind == BayerToRGB || kind == RGBToRGB) {
        outNDims = 3;
        outDims[colorDimOf(modeOut)] = 3;
        outDims[xDimOf(modeOut)] = X;
        outDims[yDimOf(modeOut)] = Y;
    }
    const NDDataType_t type = pArray->dataType;
    // Stays null for wider types, which then give plain grey RGB whatever FALSE_COLOR says.
    const RGB *map = nullptr;
    if (kind == MonoToRGB && (type == NDUInt8 || type == NDInt8))
        map = falseColor == FalseColorRainbow ? rainbow()
                                              : (falseColor == FalseColorIron ? iron() : nullptr);

    // From here to lock() only locals, the input and the new array are used, so other threads can
    // work during the conversion. Parameters must be read before this point.
    unlock();
    size_t bytes = X * Y * static_cast<size_t>(NDBytesPerElement(type)) * (outNDims == 3 ? 3 : 1);
    NDArray *pOut = pNDArrayPool->alloc(outNDims, outDims, type, bytes, nullptr);
    if (pOut) {
        pOut->uniqueId = pArray->uniqueId;
        pOut->timeStamp = pArray->timeStamp;
        pOut->epicsTS = pArray->epicsTS;
        // The order matters: the copy brings the input's ColorMode along, and the add after it
        // puts the new mode in its place.
        pArray->pAttributeList->copy(pOut->pAttributeList);
        epicsInt32 mode = modeOut;
        pOut->pAttributeList->add("ColorMode", "Color mode", NDAttrInt32, &mode);
        // The axes are unchanged, so the whole dimension records are kept, offsets included,
        // rather than the sizes alone.
        if (kind == BayerToMono)
            for (int i = 0; i < 2; ++i) pOut->dims[i] = dims[i];
        if (kind == RGBToRGB) {
            // The dimension records move with their axes.
            pOut->dims[colorDimOf(modeOut)] = dims[colorDimOf(modeIn)];
            pOut->dims[xDimOf(modeOut)] = dims[xDimOf(modeIn)];
            pOut->dims[yDimOf(modeOut)] = dims[yDimOf(modeIn)];
        }
        const Strides is = stridesOf(modeIn, X, Y), os = stridesOf(modeOut, X, Y);
        // The lambda is compiled for each sample type and tag serves only to name it. One type
        // fits both buffers because pOut was allocated with the input's.
        ndWithType(type, [&](auto tag) {
            typedef decltype(tag) T;
            const T *in = static_cast<const T *>(pArray->pData);
            T *out = static_cast<T *>(pOut->pData);
            switch (kind) {
            case MonoToRGB: monoToRGB(in, out, X, Y, os, map); break;
            case BayerToMono:
            case BayerToRGB:
                demosaic(in, out, X, Y, dims[0].offset, dims[1].offset, pattern,
                         kind == BayerToMono, os);
                break;
            case RGBToMono: rgbToMono(in, out, X, Y, is); break;
            case RGBToRGB: rgbToRGB(in, out, X, Y, is, os); break;
            case Pass: break;
            }
        });
    }
    // Taken again before the result is checked, since refusal_ and the parameters are shared
    // between threads.
    lock();
    if (!pOut) {
        refusal_.refuse(this, NDPluginDriverDroppedOutputArrays, driverName, pArray->uniqueId,
                        "no memory for the converted array");
    } else {
        refusal_.passed();
        endProcessCallbacks(pOut, false, true);
    }
    callParamCallbacks();
}

/* ---- shell command ---- */

extern "C" int NDColorConvertConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                       const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                       size_t maxMemory, int priority, int stackSize,
                                       int maxThreads)
{
    return NDPluginConfigure<NDPluginColorConvert>("NDColorConvertConfigure", portName,
                                                   queueSize, blockingCallbacks, NDArrayPort,
                                                   NDArrayAddr, maxBuffers, maxMemory, priority,
                                                   stackSize, maxThreads);
}

static void NDColorConvertRegister(void)
{
    NDPluginRegisterConfigure<NDColorConvertConfigure>("NDColorConvertConfigure");
}

// The shell command appears in an IOC only if its database definition names this function as a
// registrar.
epicsExportRegistrar(NDColorConvertRegister);
