/*
 * Rotates and mirrors images by copying every sample from its place in the input array to its
 * place in a new output array. processCallbacks reads the settings under the port lock, drops the
 * lock for the copying and takes it again to publish. In between, layoutOf turns the dimension
 * sizes into strides, once for the input and once for the output, and transform walks the two
 * layouts with steps it derives from source. The unlocked stretch works on locals, the two arrays
 * and the pool, not on the plugin's parameters.
 */
#include "NDPluginTransform.h"

#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <utility>

#include "asynParamTable.h"
#include "epicsExport.h"

namespace {

const char *driverName = "NDPluginTransform";

/* Where the image's pixels lie: X and Y sizes and strides, the samples of a pixel (colour, 1 or
   3) and their stride, and the planes of a stack. In elements. */
struct Layout {
    // planeStride stays 0 unless the array is a stack; with planes at 1 it is only ever multiplied
    // by 0.
    size_t w, h, xStride, yStride, samples, sampleStride, planes, planeStride;
};

// Both transform, for its loop bounds, and processCallbacks, for the output's dimensions, ask
// this, so the walk and the published sizes agree.
bool swapsAxes(int type)
{
    return type == TransformRotate90 || type == TransformRotate270 ||
           type == TransformRotate90Mirror || type == TransformRotate270Mirror;
}

/* The input pixel (x, y) that lands on output pixel (ox, oy); w, h are the input's sizes. Signed,
   so that it can be taken one step beyond an image of one row or column. */
inline void source(int type, long long ox, long long oy, long long w, long long h, long long &x,
                   long long &y)
{
    // A 4 x 3 input under TransformRotate90 gives a 3 x 4 output: its pixel (0, 0) comes from x =
    // 0, y = 3 - 1 - 0 = 2, the bottom left corner, and (2, 0) from the top left one. The Mirror
    // cases are the plain ones with ox counted from the other end, which makes
    // TransformRotate90Mirror a plain transpose.
    switch (type) {
    case TransformRotate90: x = oy; y = h - 1 - ox; break;
    case TransformRotate180: x = w - 1 - ox; y = h - 1 - oy; break;
    case TransformRotate270: x = w - 1 - oy; y = ox; break;
    case TransformMirror: x = w - 1 - ox; y = oy; break;
    case TransformRotate90Mirror: x = oy; y = ox; break;
    case TransformRotate180Mirror: x = ox; y = h - 1 - oy; break;
    case TransformRotate270Mirror: x = w - 1 - oy; y = h - 1 - ox; break;
    default: x = ox; y = oy; break;
    }
}

/* Moves every sample; elements are copied as unsigned integers of their width. Each mapping is
   affine, so the input walks with fixed steps along an output row. */
template <typename T>
void transform(int type, const void *inData, void *outData, const Layout &in, const Layout &out)
{
    const T *src = static_cast<const T *>(inData);
    T *dst = static_cast<T *>(outData);
    const size_t ow = swapsAxes(type) ? in.h : in.w, oh = swapsAxes(type) ? in.w : in.h;
    const long long w = static_cast<long long>(in.w), h = static_cast<long long>(in.h);
    const long long xs = static_cast<long long>(in.xStride), ys = static_cast<long long>(in.yStride);
    long long x0, y0, x1, y1, x2, y2;
    // Three probes fix the whole mapping: the origin, one step along the output row and one step
    // down. For a 4 x 3 mono image and TransformRotate90 they give base 8, stepX -4 and stepY 1,
    // so output row 0 reads elements 8, 4, 0 and row 1 reads 9, 5, 1.
    source(type, 0, 0, w, h, x0, y0);
    source(type, 1, 0, w, h, x1, y1);
    source(type, 0, 1, w, h, x2, y2);
    const long long base = x0 * xs + y0 * ys;
    const long long stepX = (x1 - x0) * xs + (y1 - y0) * ys;
    const long long stepY = (x2 - x0) * xs + (y2 - y0) * ys;
    // In tiles, so that the turns, which read down the input's columns, stay within the cache.
    constexpr size_t tile = 64;
    for (size_t p = 0; p < in.planes; ++p) {
        const T *s = src + p * in.planeStride;
        T *d = dst + p * out.planeStride;
        for (size_t ty = 0; ty < oh; ty += tile)
            for (size_t tx = 0; tx < ow; tx += tile) {
                // The last tile of a row or column is cut at the edge: with ow = 100 the tiles
                // cover 0 to 63 and 64 to 99.
                const size_t yEnd = std::min(oh, ty + tile), xEnd = std::min(ow, tx + tile);
                for (size_t oy = ty; oy < yEnd; ++oy) {
                    // The products stay signed because stepX and stepY are negative for some
                    // types; in size_t they would wrap round.
                    const T *from = s + base + static_cast<long long>(oy) * stepY;
                    T *to = d + oy * out.yStride;
                    if (in.samples == 1) {
                        for (size_t ox = tx; ox < xEnd; ++ox)
                            to[ox * out.xStride] = from[static_cast<long long>(ox) * stepX];
                        continue;
                    }
                    for (size_t ox = tx; ox < xEnd; ++ox) {
                        const T *f = from + static_cast<long long>(ox) * stepX;
                        T *t = to + ox * out.xStride;
                        for (size_t c = 0; c < in.samples; ++c)
                            t[c * out.sampleStride] = f[c * in.sampleStride];
                    }
                }
            }
    }
}

/* The layout of an array of these dimension sizes: colourDim the index of the colour axis (-1:
   none; then a third dimension is a stack of planes). */
Layout layoutOf(const size_t *dims, int ndims, int colorDim)
{
    Layout l{};
    l.samples = 1;
    l.sampleStride = 1;
    l.planes = 1;
    // Element strides of the three axes. A colour array [3, 640, 480] gives 1, 3 and 1920, so X
    // steps by 3, Y by 1920 and the samples by 1; [640, 3, 480] gives 1, 640 and 1920, so X steps
    // by 1 and the samples by 640.
    size_t strides[3] = {1, dims[0], dims[0] * (ndims > 1 ? dims[1] : 1)};
    int xDim = 0, yDim = 1;
    if (colorDim == 0) { xDim = 1; yDim = 2; }
    if (colorDim == 1) { xDim = 0; yDim = 2; }
    l.w = dims[xDim];
    l.h = dims[yDim];
    l.xStride = strides[xDim];
    l.yStride = strides[yDim];
    if (colorDim >= 0) {
        l.samples = dims[colorDim];
        l.sampleStride = strides[colorDim];
    } else if (ndims == 3) {
        l.planes = dims[2];
        l.planeStride = strides[2];
    }
    return l;
}

} // namespace

NDPluginTransform::NDPluginTransform(const char *portName, int queueSize, int blockingCallbacks,
                                     const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                     size_t maxMemory, int priority, int stackSize,
                                     int maxThreads)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 1,
                     maxBuffers, maxMemory, asynInt32ArrayMask | asynFloat64ArrayMask,
                     asynInt32ArrayMask | asynFloat64ArrayMask, 0, 1, priority, stackSize,
                     maxThreads)
{
    typedef NDPluginTransform T;
    static const asynParamRow<T> rows[] = {
        asynParam("TRANSFORM_TYPE", asynParamInt32, &T::NDPluginTransformType, 0.0),
    };
    asynCreateParamTable(this, rows, sizeof rows / sizeof rows[0], 1);
    setStringParam(NDPluginDriverPluginType, driverName);
    // Comes after the parameter table is made, since processCallbacks reads NDPluginTransformType
    // for each array that arrives.
    connectToArrayPort();
}

// Called here because the base's destructor runs only after refusal_ and this class's
// processCallbacks override are gone.
NDPluginTransform::~NDPluginTransform() { shutdownPlugin(); }

void NDPluginTransform::processCallbacks(NDArray *pArray)
{
    beginProcessCallbacks(pArray);
    int type = TransformNone, colorMode = NDColorModeMono;
    getIntegerParam(NDPluginTransformType, &type);
    getIntegerParam(NDColorMode, &colorMode);
    // An unknown type passes the image unchanged instead of reaching the switch in source.
    if (type < TransformNone || type > TransformRotate270Mirror) type = TransformNone;

    const int ndims = pArray->ndims;
    int colorDim = -1;
    if (ndims == 3 && colorMode >= NDColorModeRGB1 && colorMode <= NDColorModeRGB3)
        colorDim = colorMode - NDColorModeRGB1;
    // Elements of a compressed array have no fixed place, so strides would mean nothing. The
    // refusal applies to TransformNone too, and returns with the lock still held, as on entry.
    if (!pArray->codec.empty()) {
        refusal_.refuse(this, NDPluginDriverDroppedOutputArrays, driverName, pArray->uniqueId,
                        "it is compressed");
        callParamCallbacks();
        return;
    }
    // Arrays of other ranks, or without data, skip the transform below and go out as a plain copy.
    const bool image = (ndims == 2 || ndims == 3) && pArray->pData;
    const int bytes = NDBytesPerElement(pArray->dataType);

    unlock();
    // The elements are copied only when nothing will be moved; otherwise transform writes them
    // all, and the copy serves for the dimensions and the rest of the description.
    NDArray *pOut = pNDArrayPool->copy(pArray, nullptr, !image || type == TransformNone);
    if (pOut && image && type != TransformNone) {
        size_t dims[3] = {pArray->dims[0].size, pArray->dims[1].size,
                          ndims == 3 ? pArray->dims[2].size : 1};
        const Layout in = layoutOf(dims, ndims, colorDim);
        // Only the sizes of X and Y change places.
        const int xDim = colorDim == 0 ? 1 : 0, yDim = colorDim >= 0 && colorDim <= 1 ? 2 : 1;
        // The input layout is already taken from dims, so exchanging the sizes here affects only
        // the output layout: [640, 3, 480] becomes [480, 3, 640].
        if (swapsAxes(type)) {
            std::swap(dims[xDim], dims[yDim]);
            pOut->dims[xDim].size = dims[xDim];
            pOut->dims[yDim].size = dims[yDim];
        }
        const Layout out = layoutOf(dims, ndims, colorDim);
        switch (bytes) {
        case 1: transform<uint8_t>(type, pArray->pData, pOut->pData, in, out); break;
        case 2: transform<uint16_t>(type, pArray->pData, pOut->pData, in, out); break;
        case 4: transform<uint32_t>(type, pArray->pData, pOut->pData, in, out); break;
        case 8: transform<uint64_t>(type, pArray->pData, pOut->pData, in, out); break;
        default: break;
        }
    }
    lock();
    // Tested only once the lock is back, because refusal_ and the parameters are shared with other
    // threads of the port.
    if (!pOut) {
        refusal_.refuse(this, NDPluginDriverDroppedOutputArrays, driverName, pArray->uniqueId,
                        "no memory for the transformed array");
        callParamCallbacks();
        return;
    }
    refusal_.passed();
    // The same axis choice as before the copy; the ndims guards give a 1-D array a Y size of 0.
    const int xDim = colorDim == 0 ? 1 : 0, yDim = colorDim >= 0 && colorDim <= 1 ? 2 : 1;
    setIntegerParam(NDArraySizeX, ndims > xDim ? static_cast<int>(pOut->dims[xDim].size) : 0);
    setIntegerParam(NDArraySizeY, ndims > yDim ? static_cast<int>(pOut->dims[yDim].size) : 0);
    setIntegerParam(NDArraySizeZ, ndims == 3 ? 3 : 0);
    // The false says that pOut is already the plugin's own array, so it is handed over without
    // another copy and not released here.
    endProcessCallbacks(pOut, false, true);
    callParamCallbacks();
}

/* ---- shell command ---- */

extern "C" int NDTransformConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                    const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                    size_t maxMemory, int priority, int stackSize, int maxThreads)
{
    return NDPluginConfigure<NDPluginTransform>("NDTransformConfigure", portName, queueSize,
                                                blockingCallbacks, NDArrayPort, NDArrayAddr,
                                                maxBuffers, maxMemory, priority, stackSize,
                                                maxThreads);
}

static void NDTransformRegister(void)
{
    NDPluginRegisterConfigure<NDTransformConfigure>("NDTransformConfigure");
}

// Exports the registrar, so that a registrar line in a database definition file makes the IOC call
// it at start-up.
epicsExportRegistrar(NDTransformRegister);
