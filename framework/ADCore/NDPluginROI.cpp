/*
 * Cuts a region out of each incoming array, with optional binning, mirroring, type conversion and
 * scaling, and passes the result on as a new array. Control starts in writeInt32, which notes the
 * region the client asked for, and goes on in processCallbacks, which fits that request to the
 * array in hand and leaves the pixel work to the array pool's convert. Parameters are read and
 * written under the port lock, which is given up only for the conversion. The small helpers map
 * user axes to array dimensions, clamp numbers and divide binned sums. A shell command at the end
 * creates and registers the plugin.
 */
#include "NDPluginROI.h"

#include <algorithm>

#include "asynParamTable.h"
#include "epicsExport.h"

namespace {

const char *driverName = "NDPluginROI";

// The values index map[3] and the per-axis arrays below, so they must stay 0, 1, 2.
enum Axis { X, Y, Z };

/* What one array is cut with, as the parameters were when it came. */
struct AxisSettings {
    // processCallbacks fills these by position, so the order of the fields matters.
    int min, size, bin, reverse, enable, autoSize;
};

/* The array dimension of each user axis: the colour axis is Z for RGB1 ([3, X, Y]) and RGB2
   ([X, 3, Y]) by their colour mode, as the platform maps them. */
void userAxes(int ndims, int colorMode, int map[3])
{
    // The identity map stands for every array that is not 3-D, whatever its colour mode, and for
    // 3-D ones with the colour last. Callers use only as many entries as the array has dimensions.
    map[X] = 0;
    map[Y] = 1;
    map[Z] = 2;
    if (ndims != 3) return;
    if (colorMode == NDColorModeRGB1) {
        map[X] = 1;
        map[Y] = 2;
        map[Z] = 0;
    } else if (colorMode == NDColorModeRGB2) {
        map[X] = 0;
        map[Y] = 2;
        map[Z] = 1;
    }
}

// An array whose ColorMode attribute is absent or cannot be read as an integer counts as Mono.
int colorModeOf(NDArray *pArray)
{
    epicsInt32 mode = NDColorModeMono;
    NDAttribute *attr = pArray->pAttributeList->find("ColorMode");
    if (!attr || attr->getValue(NDAttrInt32, &mode) != 0) mode = NDColorModeMono;
    return mode;
}

// Works in long long so that a dimension's size and a client's int compare without wrapping. If
// the bounds cross, lo wins.
int clampInt(long long v, long long lo, long long hi)
{
    return static_cast<int>(std::max(lo, std::min(v, hi)));
}

// Divides in place over the product of the dimensions. The caller must rule out a scale of 0.
template <typename T>
void divideAll(NDArray *pArray, double scale)
{
    T *d = static_cast<T *>(pArray->pData);
    size_t n = 1;
    for (int i = 0; i < pArray->ndims; ++i) n *= pArray->dims[i].size;
    for (size_t i = 0; i < n; ++i) d[i] /= scale;
}

} // namespace

NDPluginROI::NDPluginROI(const char *portName, int queueSize, int blockingCallbacks,
                         const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                         size_t maxMemory, int priority, int stackSize, int maxThreads)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 1,
                     maxBuffers, maxMemory, asynInt32ArrayMask | asynFloat64ArrayMask,
                     asynInt32ArrayMask | asynFloat64ArrayMask, 0, 1, priority, stackSize,
                     maxThreads)
{
    typedef NDPluginROI R;
    // Each row ties a parameter name to its type, index member and starting value. The size
    // defaults must equal those of requestedSize_, because processCallbacks cuts by the member and
    // not by the parameter.
    static const asynParamRow<R> rows[] = {
        asynParam("NAME", asynParamOctet, &R::NDPluginROIName, ""),
        asynParam("DIM0_MIN", asynParamInt32, &R::NDPluginROIDim0Min, 0.0),
        asynParam("DIM1_MIN", asynParamInt32, &R::NDPluginROIDim1Min, 0.0),
        asynParam("DIM2_MIN", asynParamInt32, &R::NDPluginROIDim2Min, 0.0),
        asynParam("DIM0_SIZE", asynParamInt32, &R::NDPluginROIDim0Size, 1000000),
        asynParam("DIM1_SIZE", asynParamInt32, &R::NDPluginROIDim1Size, 1000000),
        asynParam("DIM2_SIZE", asynParamInt32, &R::NDPluginROIDim2Size, 1000000),
        asynParam("DIM0_MAX_SIZE", asynParamInt32, &R::NDPluginROIDim0MaxSize, 0.0),
        asynParam("DIM1_MAX_SIZE", asynParamInt32, &R::NDPluginROIDim1MaxSize, 0.0),
        asynParam("DIM2_MAX_SIZE", asynParamInt32, &R::NDPluginROIDim2MaxSize, 0.0),
        asynParam("DIM0_BIN", asynParamInt32, &R::NDPluginROIDim0Bin, 1),
        asynParam("DIM1_BIN", asynParamInt32, &R::NDPluginROIDim1Bin, 1),
        asynParam("DIM2_BIN", asynParamInt32, &R::NDPluginROIDim2Bin, 1),
        asynParam("DIM0_REVERSE", asynParamInt32, &R::NDPluginROIDim0Reverse, 0.0),
        asynParam("DIM1_REVERSE", asynParamInt32, &R::NDPluginROIDim1Reverse, 0.0),
        asynParam("DIM2_REVERSE", asynParamInt32, &R::NDPluginROIDim2Reverse, 0.0),
        asynParam("DIM0_ENABLE", asynParamInt32, &R::NDPluginROIDim0Enable, 1),
        asynParam("DIM1_ENABLE", asynParamInt32, &R::NDPluginROIDim1Enable, 1),
        asynParam("DIM2_ENABLE", asynParamInt32, &R::NDPluginROIDim2Enable, 1),
        asynParam("DIM0_AUTO_SIZE", asynParamInt32, &R::NDPluginROIDim0AutoSize, 0.0),
        asynParam("DIM1_AUTO_SIZE", asynParamInt32, &R::NDPluginROIDim1AutoSize, 0.0),
        asynParam("DIM2_AUTO_SIZE", asynParamInt32, &R::NDPluginROIDim2AutoSize, 0.0),
        asynParam("ROI_DATA_TYPE", asynParamInt32, &R::NDPluginROIDataType, -1),
        asynParam("ENABLE_SCALE", asynParamInt32, &R::NDPluginROIEnableScale, 0.0),
        asynParam("SCALE_VALUE", asynParamFloat64, &R::NDPluginROIScale, 1.0),
        asynParam("COLLAPSE_DIMS", asynParamInt32, &R::NDPluginROICollapseDims, 0.0),
    };
    asynCreateParamTable(this, rows, sizeof rows / sizeof rows[0], 1);
    setStringParam(NDPluginDriverPluginType, driverName);
    // Comes last, since arrays may arrive once connected and processCallbacks needs the parameters
    // made above.
    connectToArrayPort();
}

// Called here rather than left to the base class: when the base destructor runs, refusal_ is gone
// and virtual calls no longer reach this class.
NDPluginROI::~NDPluginROI() { shutdownPlugin(); }

asynStatus NDPluginROI::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int function = pasynUser->reason;
    const int mins[3] = {NDPluginROIDim0Min, NDPluginROIDim1Min, NDPluginROIDim2Min};
    const int sizes[3] = {NDPluginROIDim0Size, NDPluginROIDim1Size, NDPluginROIDim2Size};
    for (int u = 0; u < 3; ++u) {
        // Kept as written, even out of range: a first element of -5 stays -5 here and is cut with
        // as 0.
        if (function == mins[u]) requestedMin_[u] = value;
        if (function == sizes[u]) requestedSize_[u] = value;
    }
    // These report the input's size and are set by processCallbacks alone, so a client's write is
    // refused before it reaches the base class.
    if (function == NDPluginROIDim0MaxSize || function == NDPluginROIDim1MaxSize ||
        function == NDPluginROIDim2MaxSize) {
        const char *name = "";
        getParamName(function, &name);
        asynSetError(pasynUser, "%s: %s is read-only", portName, name);
        return asynError;
    }
    return NDPluginDriver::writeInt32(pasynUser, value);
}

// Entered and left with the port lock held.
void NDPluginROI::processCallbacks(NDArray *pArray)
{
    beginProcessCallbacks(pArray);

    const int mins[3] = {NDPluginROIDim0Min, NDPluginROIDim1Min, NDPluginROIDim2Min};
    const int sizes[3] = {NDPluginROIDim0Size, NDPluginROIDim1Size, NDPluginROIDim2Size};
    const int maxSizes[3] = {NDPluginROIDim0MaxSize, NDPluginROIDim1MaxSize,
                             NDPluginROIDim2MaxSize};
    const int bins[3] = {NDPluginROIDim0Bin, NDPluginROIDim1Bin, NDPluginROIDim2Bin};
    const int reverses[3] = {NDPluginROIDim0Reverse, NDPluginROIDim1Reverse,
                             NDPluginROIDim2Reverse};
    const int enables[3] = {NDPluginROIDim0Enable, NDPluginROIDim1Enable, NDPluginROIDim2Enable};
    const int autoSizes[3] = {NDPluginROIDim0AutoSize, NDPluginROIDim1AutoSize,
                              NDPluginROIDim2AutoSize};

    const int ndims = pArray->ndims;
    const int inMode = colorModeOf(pArray);
    int map[3];
    userAxes(ndims, inMode, map);
    const int nUser = std::min(ndims, 3);

    // The whole array, then each user axis cut as asked and clamped to the array.
    NDDimension_t req[ND_ARRAY_MAX_DIMS];
    // The fields are size, offset, binning and reverse, so each dimension starts whole, unbinned
    // and unmirrored.
    for (int i = 0; i < ndims && i < ND_ARRAY_MAX_DIMS; ++i) req[i] = {pArray->dims[i].size, 0, 1, 0};
    for (int u = 0; u < 3; ++u) {
        if (u >= nUser) {
            setIntegerParam(maxSizes[u], 0);
            continue;
        }
        // First element and size come from the members because the parameters hold the last
        // array's clamped values. A requested size of 1000 shows 640 on a 640-wide array, yet is
        // 1000 again on a 1280-wide one.
        AxisSettings a{requestedMin_[u], requestedSize_[u], 1, 0, 1, 0};
        getIntegerParam(bins[u], &a.bin);
        getIntegerParam(reverses[u], &a.reverse);
        getIntegerParam(enables[u], &a.enable);
        getIntegerParam(autoSizes[u], &a.autoSize);
        const long long n = static_cast<long long>(pArray->dims[map[u]].size);
        setIntegerParam(maxSizes[u], clampInt(n, 0, 0x7fffffff));
        NDDimension_t &d = req[map[u]];
        // Set before the skip below, so that a disabled axis is mirrored too. The skip also keeps
        // empty dimensions from the clamps, which need n - 1 to be at least 0.
        d.reverse = a.reverse ? 1 : 0;
        if (!a.enable || n < 1) continue;
        // Each limit depends on the value before it, so the order matters. With n = 640, a request
        // of first element 600, size 100 and bin 64 gives offset 600, size 40 and bin 40.
        // Automatic size runs from the offset to the end, here also 40.
        const int offset = clampInt(a.min, 0, n - 1);
        const int size = clampInt(a.autoSize ? n : a.size, 1, n - offset);
        const int bin = clampInt(a.bin, 1, size);
        d.offset = static_cast<size_t>(offset);
        d.size = static_cast<size_t>(size);
        d.binning = bin;
        // setIntegerParam does not pass through writeInt32, so the kept requests are not
        // overwritten.
        setIntegerParam(mins[u], offset);
        setIntegerParam(sizes[u], size);
        setIntegerParam(bins[u], bin);
    }

    int dataType = -1, enableScale = 0, collapse = 0;
    double scale = 1.0;
    getIntegerParam(NDPluginROIDataType, &dataType);
    getIntegerParam(NDPluginROIEnableScale, &enableScale);
    getDoubleParam(NDPluginROIScale, &scale);
    getIntegerParam(NDPluginROICollapseDims, &collapse);
    // A negative type, or one with no element size, falls back to the input's.
    const NDDataType_t outType =
        dataType < 0 || NDBytesPerElement(static_cast<NDDataType_t>(dataType)) == 0
            ? pArray->dataType
            : static_cast<NDDataType_t>(dataType);
    // A scale of 0 or 1 takes the direct path, so divideAll never divides by 0. Four binned 8-bit
    // samples of 200 with scale 4 give 800 / 4 = 200 by way of double, where 800 itself would not
    // fit an 8-bit output.
    const bool scaled = enableScale && scale != 0.0 && scale != 1.0;

    // The array alone is read; the source and the clients go on meanwhile.
    unlock();
    // Until lock(), work only on locals, the input array and the pool: clients may be writing
    // parameters.
    NDArray *pOut = nullptr;
    int status = ND_ERROR;
    if (scaled) {
        // Bins summed exactly in double, divided, then cast.
        NDArray *pSum = nullptr;
        status = pNDArrayPool->convert(pArray, &pSum, NDFloat64, req);
        if (status == ND_SUCCESS) {
            divideAll<double>(pSum, scale);
            // For double output the sum itself becomes the result and keeps its reference.
            // Otherwise it is released once converted, whether or not that succeeded.
            if (outType == NDFloat64) {
                pOut = pSum;
            } else {
                status = pNDArrayPool->convert(pSum, &pOut, outType);
                pSum->release();
            }
        }
    } else {
        status = pNDArrayPool->convert(pArray, &pOut, outType, req);
    }
    lock();
    // The reason told is worked out from the array, not from the status. The clamped settings are
    // still published, with the drop count, but no array goes on.
    if (status != ND_SUCCESS || !pOut) {
        refusal_.refuse(this, NDPluginDriverDroppedOutputArrays, driverName, pArray->uniqueId,
                        !pArray->codec.empty() ? "it is compressed"
                        : ndims < 1            ? "it has no dimensions"
                                               : "no memory for the region");
        callParamCallbacks();
        return;
    }
    refusal_.passed();

    // A colour array cut to one colour is a Mono image.
    if (ndims == 3 && inMode >= NDColorModeRGB1 && inMode <= NDColorModeRGB3 &&
        pOut->dims[map[Z]].size == 1) {
        // Overrides COLLAPSE_DIMS to drop the colour dimension: an RGB1 region of [1, 640, 480]
        // leaves as [640, 480].
        collapse = 1;
        epicsInt32 mono = NDColorModeMono;
        pOut->pAttributeList->add("ColorMode", "Color mode", NDAttrInt32, &mono);
    }
    if (collapse) {
        // Compacts in place; kept never passes i, so no dimension is overwritten before it is
        // read. [1, 640, 1] becomes [640].
        int kept = 0;
        for (int i = 0; i < pOut->ndims; ++i)
            if (pOut->dims[i].size != 1) pOut->dims[kept++] = pOut->dims[i];
        if (kept == 0) kept = 1;  // one dimension always stays
        pOut->ndims = kept;
    }
    // The output's sizes by the input's axes; after a collapse by the output's own (the
    // platform keeps the input's, which then name the wrong dimensions).
    int outMap[3] = {map[X], map[Y], map[Z]};
    int outUser = nUser;
    // An RGB1 region of [3, 640, 1] collapses to [3, 640], which is 2-D, so it reports X = 3, Y =
    // 640 and Z = 0.
    if (pOut->ndims != ndims) {
        userAxes(pOut->ndims, colorModeOf(pOut), outMap);
        outUser = std::min(pOut->ndims, 3);
    }
    const int sizeParams[3] = {NDArraySizeX, NDArraySizeY, NDArraySizeZ};
    for (int u = 0; u < 3; ++u)
        setIntegerParam(sizeParams[u],
                        u < outUser ? clampInt(static_cast<long long>(pOut->dims[outMap[u]].size),
                                               0, 0x7fffffff)
                                    : 0);
    // pOut was made here, so it is handed over without another copy and must not be released or
    // used afterwards.
    endProcessCallbacks(pOut, false, true);
    callParamCallbacks();
}

/* ---- shell command ---- */

extern "C" int NDROIConfigure(const char *portName, int queueSize, int blockingCallbacks,
                              const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                              size_t maxMemory, int priority, int stackSize, int maxThreads)
{
    return NDPluginConfigure<NDPluginROI>("NDROIConfigure", portName, queueSize,
                                          blockingCallbacks, NDArrayPort, NDArrayAddr,
                                          maxBuffers, maxMemory, priority, stackSize, maxThreads);
}

static void NDROIRegister(void) { NDPluginRegisterConfigure<NDROIConfigure>("NDROIConfigure"); }

// Exports the registrar under this name, by which an IOC's database definition refers to it.
epicsExportRegistrar(NDROIRegister);
