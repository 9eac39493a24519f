#include "NDPluginTransform.h"

#include <stdint.h>
#include <string.h>

#include <utility>

#include "asynParamTable.h"
#include "epicsExport.h"

namespace {

const char *driverName = "NDPluginTransform";

/* Where the image's pixels lie: X and Y sizes and strides, the samples of a pixel (colour, 1 or
   3) and their stride, and the planes of a stack. In elements. */
struct Layout {
    size_t w, h, xStride, yStride, samples, sampleStride, planes, planeStride;
};

bool swapsAxes(int type)
{
    return type == TransformRotate90 || type == TransformRotate270 ||
           type == TransformRotate90Mirror || type == TransformRotate270Mirror;
}

/* The input pixel (x, y) that lands on output pixel (ox, oy); w, h are the input's sizes. */
inline void source(int type, size_t ox, size_t oy, size_t w, size_t h, size_t &x, size_t &y)
{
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

/* Moves every sample; elements are copied as unsigned integers of their width. */
template <typename T>
void transform(int type, const void *inData, void *outData, const Layout &in, const Layout &out)
{
    const T *src = static_cast<const T *>(inData);
    T *dst = static_cast<T *>(outData);
    const size_t ow = swapsAxes(type) ? in.h : in.w, oh = swapsAxes(type) ? in.w : in.h;
    for (size_t p = 0; p < in.planes; ++p) {
        const T *s = src + p * in.planeStride;
        T *d = dst + p * out.planeStride;
        for (size_t oy = 0; oy < oh; ++oy)
            for (size_t ox = 0; ox < ow; ++ox) {
                size_t x, y;
                source(type, ox, oy, in.w, in.h, x, y);
                const T *from = s + x * in.xStride + y * in.yStride;
                T *to = d + ox * out.xStride + oy * out.yStride;
                for (size_t c = 0; c < in.samples; ++c)
                    to[c * out.sampleStride] = from[c * in.sampleStride];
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
    connectToArrayPort();
}

NDPluginTransform::~NDPluginTransform() { shutdownPlugin(); }

void NDPluginTransform::processCallbacks(NDArray *pArray)
{
    beginProcessCallbacks(pArray);
    int type = TransformNone, colorMode = NDColorModeMono;
    getIntegerParam(NDPluginTransformType, &type);
    getIntegerParam(NDColorMode, &colorMode);
    if (type < TransformNone || type > TransformRotate270Mirror) type = TransformNone;

    const int ndims = pArray->ndims;
    int colorDim = -1;
    if (ndims == 3 && colorMode >= NDColorModeRGB1 && colorMode <= NDColorModeRGB3)
        colorDim = colorMode - NDColorModeRGB1;
    const bool image = (ndims == 2 || ndims == 3) && pArray->codec.empty() && pArray->pData;
    const int bytes = NDBytesPerElement(pArray->dataType);

    unlock();
    NDArray *pOut = pNDArrayPool->copy(pArray, nullptr, !image || type == TransformNone);
    if (pOut && image && type != TransformNone) {
        size_t dims[3] = {pArray->dims[0].size, pArray->dims[1].size,
                          ndims == 3 ? pArray->dims[2].size : 1};
        const Layout in = layoutOf(dims, ndims, colorDim);
        // Only the sizes of X and Y change places.
        const int xDim = colorDim == 0 ? 1 : 0, yDim = colorDim >= 0 && colorDim <= 1 ? 2 : 1;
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
    if (!pOut) {
        int dropped = 0;
        getIntegerParam(NDPluginDriverDroppedOutputArrays, &dropped);
        setIntegerParam(NDPluginDriverDroppedOutputArrays, dropped + 1);
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s: %s: no memory for the transform of array %d; it is not passed on\n",
                  driverName, portName, pArray->uniqueId);
        callParamCallbacks();
        return;
    }
    const int xDim = colorDim == 0 ? 1 : 0, yDim = colorDim >= 0 && colorDim <= 1 ? 2 : 1;
    setIntegerParam(NDArraySizeX, ndims > xDim ? static_cast<int>(pOut->dims[xDim].size) : 0);
    setIntegerParam(NDArraySizeY, ndims > yDim ? static_cast<int>(pOut->dims[yDim].size) : 0);
    setIntegerParam(NDArraySizeZ, ndims == 3 ? 3 : 0);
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

epicsExportRegistrar(NDTransformRegister);
