/*
 * Corrects and filters images one at a time and publishes the result as new arrays. For each
 * array, processCallbacks copies the parameters into a Settings under the port lock, releases the
 * lock, lets processElements do the arithmetic in double precision, then takes the lock again to
 * update parameters and publish. The running filter and its count carry over from one array to the
 * next, so arrays must be processed one after another. Background and flat field come from the
 * last published array when a client writes a save request through writeInt32, and they are held
 * as shared immutable vectors, so a replacement cannot disturb a pass already running.
 * NDProcessConfigure creates and starts a plugin from the IOC shell.
 */
#include "NDPluginProcess.h"

#include <math.h>

#include <algorithm>

#include "NDTypeDispatch.h"
#include "asynParamTable.h"
#include "epicsExport.h"

namespace {

const char *driverName = "NDPluginProcess";

/* What one array is processed with, as the parameters were when it came. */
struct Settings {
    // Negative, or a type with no element size, means the output keeps the input's type.
    int dataType = -1;
    bool background = false, flatField = false, offsetScale = false, autoOffsetScale = false;
    bool highClip = false, lowClip = false, filter = false;
    bool reset = false, autoReset = false, filterCallbacks = false;
    double scaleFlatField = 255, offset = 0, scale = 1;
    double highThresh = 100, highValue = 100, lowThresh = 0, lowValue = 0;
    int numFilter = 1;
    // OC1 + OC2/n weights the old filter value and OC3 + OC4/n the new input, n being the count of
    // arrays filtered. With these defaults and n = 4 that is 0.75 of the old and 0.25 of the new,
    // a running mean.
    double oOffset = 0, oScale = 1, oc[4] = {1, -1, 0, 1};
    // Same layout as oc, but for the value stored back in the filter instead of the one sent out.
    double fOffset = 0, fScale = 1, fc[4] = {1, -1, 0, 1};
    // On a reset the filter becomes rOffset + RC1 * filter + RC2 * input, before the ordinary
    // update of the same array.
    double rOffset = 0, rc[2] = {1, 1};
};

/* One pass over the elements: the corrections, the filter and the cast. */
struct Pass {
    // Borrowed pointers: the caller keeps the settings, the stored arrays and the filter alive
    // until the pass ends. A null background or flat field skips that correction.
    const Settings *s = nullptr;
    size_t n = 0;
    const double *background = nullptr, *flatField = nullptr;
    double *filter = nullptr; /* NULL: no filter */
    // seed copies the input into the filter and reset then applies the reset formula; both happen
    // ahead of the normal update.
    bool seed = false, reset = false;
    // The four weights with n already worked in, so the inner loop needs no division.
    double o1 = 0, o2 = 0, f1 = 0, f2 = 0;
    double lo = 0, hi = 0; /* of the raw input, for the automatic offset and scale */
};

/* Blocks of elements small enough to stay in the first-level cache go through one simple loop a
   step, each of which vectorises. */
constexpr size_t blockSize = 512;

// The order of the steps is part of the result: background, flat field, offset and scale, high
// clip, low clip, filter, cast. Each step works in place on the block d, so it sees what the
// previous one left. The range for the automatic scale is taken first, from the raw input.
template <typename In, typename Out>
void processElements(const In *in, Out *out, Pass &p)
{
    const Settings &s = *p.s;
    // The first element is read only if there is one. If it is NaN, lo and hi stay NaN, because
    // the comparisons in min and max are then false; a NaN further on is passed over for the same
    // reason.
    double lo = p.n ? static_cast<double>(in[0]) : 0, hi = lo;
    double d[blockSize];
    // A term whose factor is 0 is left out (it would carry a NaN or an infinity).
    const bool rc0 = s.rc[0] != 0, rc1 = s.rc[1] != 0;
    const bool o1 = p.o1 != 0, o2 = p.o2 != 0, f1 = p.f1 != 0, f2 = p.f2 != 0;
    for (size_t b = 0; b < p.n; b += blockSize) {
        // The last block may be short: 1300 elements go as 512, 512 and 276.
        const size_t m = std::min(blockSize, p.n - b);
        for (size_t i = 0; i < m; ++i) d[i] = static_cast<double>(in[b + i]);
        if (s.autoOffsetScale)
            for (size_t i = 0; i < m; ++i) {
                lo = std::min(lo, d[i]);
                hi = std::max(hi, d[i]);
            }
        if (p.background) {
            const double *bg = p.background + b;
            for (size_t i = 0; i < m; ++i) d[i] -= bg[i];
        }
        if (p.flatField) {
            const double *ff = p.flatField + b;
            // With a scale of 255, a value of 50 over a flat field of 100 gives 127.5. Where the
            // flat field is 0 the element is left undivided, which avoids an infinity.
            for (size_t i = 0; i < m; ++i) d[i] = ff[i] != 0 ? d[i] * s.scaleFlatField / ff[i] : d[i];
        }
        // The offset is added before the multiplication, which is why the automatic setting can
        // use minus the minimum as the offset.
        if (s.offsetScale)
            for (size_t i = 0; i < m; ++i) d[i] = (d[i] + s.offset) * s.scale;
        // Both clips compare strictly, so a value equal to its threshold is kept. The low clip
        // runs second and also sees the value the high clip put in.
        if (s.highClip)
            for (size_t i = 0; i < m; ++i) d[i] = d[i] > s.highThresh ? s.highValue : d[i];
        if (s.lowClip)
            for (size_t i = 0; i < m; ++i) d[i] = d[i] < s.lowThresh ? s.lowValue : d[i];
        if (p.filter) {
            double *F = p.filter + b;
            if (p.seed)
                for (size_t i = 0; i < m; ++i) F[i] = d[i];
            if (p.reset)
                for (size_t i = 0; i < m; ++i)
                    F[i] = s.rOffset + (rc0 ? s.rc[0] * F[i] : 0.0) + (rc1 ? s.rc[1] * d[i] : 0.0);
            for (size_t i = 0; i < m; ++i) {
                // The old filter value is needed by both formulas, so it is read before F[i] is
                // overwritten.
                const double old = F[i], v = d[i];
                F[i] = s.fOffset + (f1 ? p.f1 * old : 0.0) + (f2 ? p.f2 * v : 0.0);
                d[i] = s.oOffset + (o1 ? p.o1 * old : 0.0) + (o2 ? p.o2 * v : 0.0);
            }
        }
        // Without an output array the pass still updates the filter and the range. For an integer
        // output the cast drops the fraction, so 127.5 becomes 127.
        if (out)
            for (size_t i = 0; i < m; ++i) out[b + i] = static_cast<Out>(d[i]);
    }
    p.lo = lo;
    p.hi = hi;
}

// The product of all dimension sizes, colour included. An array without dimensions counts 0
// elements, not 1.
size_t elementsOf(const NDArray *pArray)
{
    size_t n = pArray->ndims > 0 ? 1 : 0;
    for (int i = 0; i < pArray->ndims; ++i) n *= pArray->dims[i].size;
    return n;
}

/* The coefficients OC1..OC4, FC1..FC4, RC1, RC2 of each named filter (1/N where n is NaN). */
struct Preset {
    // The order must match targets in applyFilterType, which copies the values by index.
    double c[10];
};
// Indexed by filter type minus 1. Average, for example, adds input/N to the filter for each array
// and resets it to the offset alone, so N arrays after a reset the output is their mean.
// Difference sends out the input minus the filter and then stores the input, so each output is the
// change since the array before.
const Preset presets[] = {
    {{1, -1, 0, 1, 1, -1, 0, 1, 0, 1}},   /* 1 RecursiveAve */
    {{1, 0, NAN, 0, 1, 0, NAN, 0, 0, 0}}, /* 2 Average */
    {{1, 0, 1, 0, 1, 0, 1, 0, 0, 0}},     /* 3 Sum */
    {{-1, 0, 1, 0, 0, 0, 1, 0, 0, 1}},    /* 4 Difference */
    {{-1, 0, 1, 0, 1, -1, 0, 1, 0, 1}},   /* 5 RecursiveAveDiff */
    {{0, 0, 1, 0, 0, 0, 1, 0, 0, 1}},     /* 6 CopyToFilter */
};

} // namespace

// The parameters are created before anything sets them, and the connection to the array source
// comes last, when the indices and defaults are in place. The final 1 limits the plugin to one
// processing thread, which the running filter depends on.
NDPluginProcess::NDPluginProcess(const char *portName, int queueSize, int blockingCallbacks,
                                 const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                 size_t maxMemory, int priority, int stackSize)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 1,
                     maxBuffers, maxMemory, asynInt32ArrayMask | asynFloat64ArrayMask,
                     asynInt32ArrayMask | asynFloat64ArrayMask, 0, 1, priority, stackSize, 1)
{
    typedef NDPluginProcess P;
    // Each row ties the name clients use to the member that receives its index, with a type and a
    // starting value. The type has to agree with the accessor used elsewhere: asynParamInt32 with
    // getIntegerParam, asynParamFloat64 with getDoubleParam.
    static const asynParamRow<P> rows[] = {
        asynParam("PROCESS_DATA_TYPE", asynParamInt32, &P::NDPluginProcessDataType, -1),
        asynParam("SAVE_BACKGROUND", asynParamInt32, &P::NDPluginProcessSaveBackground, 0.0),
        asynParam("ENABLE_BACKGROUND", asynParamInt32, &P::NDPluginProcessEnableBackground, 0.0),
        asynParam("VALID_BACKGROUND", asynParamInt32, &P::NDPluginProcessValidBackground, 0.0),
        asynParam("SAVE_FLAT_FIELD", asynParamInt32, &P::NDPluginProcessSaveFlatField, 0.0),
        asynParam("ENABLE_FLAT_FIELD", asynParamInt32, &P::NDPluginProcessEnableFlatField, 0.0),
        asynParam("VALID_FLAT_FIELD", asynParamInt32, &P::NDPluginProcessValidFlatField, 0.0),
        asynParam("SCALE_FLAT_FIELD", asynParamFloat64, &P::NDPluginProcessScaleFlatField, 255),
        asynParam("ENABLE_OFFSET_SCALE", asynParamInt32, &P::NDPluginProcessEnableOffsetScale, 0.0),
        asynParam("AUTO_OFFSET_SCALE", asynParamInt32, &P::NDPluginProcessAutoOffsetScale, 0.0),
        asynParam("OFFSET", asynParamFloat64, &P::NDPluginProcessOffset, 0.0),
        asynParam("SCALE", asynParamFloat64, &P::NDPluginProcessScale, 1),
        asynParam("ENABLE_HIGH_CLIP", asynParamInt32, &P::NDPluginProcessEnableHighClip, 0.0),
        asynParam("HIGH_CLIP_THRESH", asynParamFloat64, &P::NDPluginProcessHighClipThresh, 100),
        asynParam("HIGH_CLIP_VALUE", asynParamFloat64, &P::NDPluginProcessHighClipValue, 100),
        asynParam("ENABLE_LOW_CLIP", asynParamInt32, &P::NDPluginProcessEnableLowClip, 0.0),
        asynParam("LOW_CLIP_THRESH", asynParamFloat64, &P::NDPluginProcessLowClipThresh, 0.0),
        asynParam("LOW_CLIP_VALUE", asynParamFloat64, &P::NDPluginProcessLowClipValue, 0.0),
        asynParam("ENABLE_FILTER", asynParamInt32, &P::NDPluginProcessEnableFilter, 0.0),
        asynParam("RESET_FILTER", asynParamInt32, &P::NDPluginProcessResetFilter, 0.0),
        asynParam("AUTO_RESET_FILTER", asynParamInt32, &P::NDPluginProcessAutoResetFilter, 0.0),
        asynParam("FILTER_CALLBACKS", asynParamInt32, &P::NDPluginProcessFilterCallbacks, 0.0),
        asynParam("NUM_FILTER", asynParamInt32, &P::NDPluginProcessNumFilter, 1),
        asynParam("NUM_FILTERED", asynParamInt32, &P::NDPluginProcessNumFiltered, 0.0),
        asynParam("FILTER_OOFFSET", asynParamFloat64, &P::NDPluginProcessOOffset, 0.0),
        asynParam("FILTER_OSCALE", asynParamFloat64, &P::NDPluginProcessOScale, 1),
        asynParam("FILTER_OC1", asynParamFloat64, &P::NDPluginProcessOC1, 1),
        asynParam("FILTER_OC2", asynParamFloat64, &P::NDPluginProcessOC2, -1),
        asynParam("FILTER_OC3", asynParamFloat64, &P::NDPluginProcessOC3, 0.0),
        asynParam("FILTER_OC4", asynParamFloat64, &P::NDPluginProcessOC4, 1),
        asynParam("FILTER_FOFFSET", asynParamFloat64, &P::NDPluginProcessFOffset, 0.0),
        asynParam("FILTER_FSCALE", asynParamFloat64, &P::NDPluginProcessFScale, 1),
        asynParam("FILTER_FC1", asynParamFloat64, &P::NDPluginProcessFC1, 1),
        asynParam("FILTER_FC2", asynParamFloat64, &P::NDPluginProcessFC2, -1),
        asynParam("FILTER_FC3", asynParamFloat64, &P::NDPluginProcessFC3, 0.0),
        asynParam("FILTER_FC4", asynParamFloat64, &P::NDPluginProcessFC4, 1),
        asynParam("FILTER_ROFFSET", asynParamFloat64, &P::NDPluginProcessROffset, 0.0),
        asynParam("FILTER_RC1", asynParamFloat64, &P::NDPluginProcessRC1, 1),
        asynParam("FILTER_RC2", asynParamFloat64, &P::NDPluginProcessRC2, 1),
        // 0 until a client names a filter here: the template's FilterType menu writes the
        // coefficients through its own seq records, and NumFilter must not undo them.
        asynParam("FILTER_TYPE", asynParamInt32, &P::NDPluginProcessFilterType, 0.0),
    };
    asynCreateParamTable(this, rows, sizeof rows / sizeof rows[0], 1);
    // Every array is passed on: the processed image is this plugin's product.
    setIntegerParam(NDArrayCallbacks, 1);
    setStringParam(NDPluginDriverPluginType, driverName);
    connectToArrayPort();
}

// The shutdown is called here because the filter and stored arrays still exist at this point; by
// the time the base destructor runs, they are destroyed.
NDPluginProcess::~NDPluginProcess() { shutdownPlugin(); }

// Returns the last output as doubles, or an empty pointer if there is none, if it is compressed or
// if the conversion fails. Since it is the output, corrections that were on when it was made are
// already in it.
NDPluginProcess::Stored NDPluginProcess::lastOutput()
{
    NDArray *last = pArrays[0];
    if (!last || !last->codec.empty()) return Stored();
    NDArray *copy = nullptr;
    // Double is the type processElements subtracts and divides with, so the saved array can be
    // used whatever type was published.
    if (pNDArrayPool->convert(last, &copy, NDFloat64) != ND_SUCCESS) return Stored();
    const double *d = static_cast<const double *>(copy->pData);
    Stored stored = std::make_shared<const std::vector<double>>(d, d + elementsOf(copy));
    // The vector has its own copy of the values, so the pool gets its buffer back at once.
    copy->release();
    return stored;
}

// Overwrites the ten coefficients with those of a named filter; offsets and the two filter scales
// are left as they are. A type outside 1 to 6, including the initial 0, changes nothing.
void NDPluginProcess::applyFilterType(int type)
{
    if (type < 1 || type > static_cast<int>(sizeof presets / sizeof presets[0])) return;
    int n = 1;
    getIntegerParam(NDPluginProcessNumFilter, &n);
    // The value that replaces NaN in the table: 0.25 for N = 4. N below 1 counts as 1, so there is
    // no division by zero.
    const double recip = 1.0 / std::max(1, n);
    const int targets[10] = {NDPluginProcessOC1, NDPluginProcessOC2, NDPluginProcessOC3,
                             NDPluginProcessOC4, NDPluginProcessFC1, NDPluginProcessFC2,
                             NDPluginProcessFC3, NDPluginProcessFC4, NDPluginProcessRC1,
                             NDPluginProcessRC2};
    for (int i = 0; i < 10; ++i) {
        double c = presets[type - 1].c[i];
        setDoubleParam(targets[i], isnan(c) ? recip : c);
    }
}

// Handles save requests itself and passes other writable parameters to the base class, then
// refreshes the filter coefficients if the filter type or N was written.
asynStatus NDPluginProcess::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int function = pasynUser->reason;
    // These three report what processing found, and a client's value would be overwritten by the
    // next array anyway.
    if (function == NDPluginProcessValidBackground || function == NDPluginProcessValidFlatField ||
        function == NDPluginProcessNumFiltered) {
        const char *name = "";
        getParamName(function, &name);
        asynSetError(pasynUser, "%s: %s is read-only", portName, name);
        return asynError;
    }
    if (function == NDPluginProcessSaveBackground || function == NDPluginProcessSaveFlatField) {
        // Self-clearing: the request is done at once, from the last array published.
        if (value) {
            Stored stored = lastOutput();
            // A failed save leaves the previously stored array and its valid flag untouched.
            if (!stored) {
                asynSetError(pasynUser, "%s: no array published yet to save", portName);
                return asynError;
            }
            (function == NDPluginProcessSaveBackground ? background_ : flatField_) = stored;
            // Valid for now: the next array sets the flag again, by comparing element counts.
            setIntegerParam(function == NDPluginProcessSaveBackground
                                ? NDPluginProcessValidBackground
                                : NDPluginProcessValidFlatField,
                            1);
        }
        setIntegerParam(function, 0);
        callParamCallbacks();
        return asynSuccess;
    }
    // The base class goes first so that applyFilterType reads the new N back from the parameter.
    asynStatus status = NDPluginDriver::writeInt32(pasynUser, value);
    if (status != asynSuccess) return status;
    if (function == NDPluginProcessFilterType) {
        applyFilterType(value);
        callParamCallbacks();
    } else if (function == NDPluginProcessNumFilter) {
        // Average contains 1/N, so its coefficients go stale when N changes. With a type selected,
        // this also replaces coefficients written by hand.
        int type = 0;
        getIntegerParam(NDPluginProcessFilterType, &type);
        applyFilterType(type);
        callParamCallbacks();
    }
    return status;
}

// Entered with the port lock held. The parameters are read once, so a client's write during the
// calculation affects the next array and not part of this one.
void NDPluginProcess::processCallbacks(NDArray *pArray)
{
    beginProcessCallbacks(pArray);
    Settings s;
    int on = 0;
    auto flag = [&](int index) {
        on = 0;
        getIntegerParam(index, &on);
        return on != 0;
    };
    getIntegerParam(NDPluginProcessDataType, &s.dataType);
    s.background = flag(NDPluginProcessEnableBackground);
    s.flatField = flag(NDPluginProcessEnableFlatField);
    s.offsetScale = flag(NDPluginProcessEnableOffsetScale);
    s.autoOffsetScale = flag(NDPluginProcessAutoOffsetScale);
    s.highClip = flag(NDPluginProcessEnableHighClip);
    s.lowClip = flag(NDPluginProcessEnableLowClip);
    s.filter = flag(NDPluginProcessEnableFilter);
    s.reset = flag(NDPluginProcessResetFilter);
    s.autoReset = flag(NDPluginProcessAutoResetFilter);
    s.filterCallbacks = flag(NDPluginProcessFilterCallbacks);
    // Cleared as soon as it is taken, so one request resets the filter for one array.
    if (s.reset) setIntegerParam(NDPluginProcessResetFilter, 0);
    getDoubleParam(NDPluginProcessScaleFlatField, &s.scaleFlatField);
    getDoubleParam(NDPluginProcessOffset, &s.offset);
    getDoubleParam(NDPluginProcessScale, &s.scale);
    getDoubleParam(NDPluginProcessHighClipThresh, &s.highThresh);
    getDoubleParam(NDPluginProcessHighClipValue, &s.highValue);
    getDoubleParam(NDPluginProcessLowClipThresh, &s.lowThresh);
    getDoubleParam(NDPluginProcessLowClipValue, &s.lowValue);
    getIntegerParam(NDPluginProcessNumFilter, &s.numFilter);
    // Keeps the count of filtered arrays at 1 or more after its increment, and so 1.0 /
    // numFiltered_ finite.
    s.numFilter = std::max(1, s.numFilter);
    getDoubleParam(NDPluginProcessOOffset, &s.oOffset);
    getDoubleParam(NDPluginProcessOScale, &s.oScale);
    getDoubleParam(NDPluginProcessFOffset, &s.fOffset);
    getDoubleParam(NDPluginProcessFScale, &s.fScale);
    getDoubleParam(NDPluginProcessROffset, &s.rOffset);
    const int oc[4] = {NDPluginProcessOC1, NDPluginProcessOC2, NDPluginProcessOC3,
                       NDPluginProcessOC4};
    const int fc[4] = {NDPluginProcessFC1, NDPluginProcessFC2, NDPluginProcessFC3,
                       NDPluginProcessFC4};
    for (int i = 0; i < 4; ++i) {
        getDoubleParam(oc[i], &s.oc[i]);
        getDoubleParam(fc[i], &s.fc[i]);
    }
    getDoubleParam(NDPluginProcessRC1, &s.rc[0]);
    getDoubleParam(NDPluginProcessRC2, &s.rc[1]);
    const NDDataType_t outType =
        s.dataType < 0 || NDBytesPerElement(static_cast<NDDataType_t>(s.dataType)) == 0
            ? pArray->dataType
            : static_cast<NDDataType_t>(s.dataType);

    // A stored array applies when it has the input's element count, whatever its shape.
    const size_t n = elementsOf(pArray);
    // Copying the shared pointers under the lock keeps these vectors alive even if a save replaces
    // the members during the pass.
    Stored background = background_, flatField = flatField_;
    const bool validBackground = background && background->size() == n;
    const bool validFlatField = flatField && flatField->size() == n;
    // Updated for every array, whether or not the correction is enabled, so a client can see
    // beforehand if it would apply.
    setIntegerParam(NDPluginProcessValidBackground, validBackground ? 1 : 0);
    setIntegerParam(NDPluginProcessValidFlatField, validFlatField ? 1 : 0);
    const bool subtract = s.background && validBackground;
    const bool divide = s.flatField && validFlatField;
    // The automatic scale counts as work although it does not alter this image, because the pass
    // must measure the range.
    const bool work = subtract || divide || s.offsetScale || s.autoOffsetScale || s.highClip ||
                      s.lowClip || s.filter;

    // From here to lock() only the local settings, the input and the filter state are used, and no
    // parameter is read or written. The filter state needs no lock because processCallbacks alone
    // uses it, on one thread.
    unlock();
    NDArray *pOut = nullptr;
    bool publish = true, ok = true;
    double lo = 0, hi = 0;
    if (!work) {
        // With nothing to calculate, the pool makes the new array and changes the type if asked.
        ok = pNDArrayPool->convert(pArray, &pOut, outType) == ND_SUCCESS;
    } else if (!pArray->codec.empty() || !pArray->pData ||
               NDBytesPerElement(pArray->dataType) == 0 ||
               n * static_cast<size_t>(NDBytesPerElement(pArray->dataType)) > pArray->dataSize) {
        // The pass reads the buffer directly as n elements of the declared type, so it needs
        // uncompressed data, a known element size and a buffer at least that long.
        ok = false;
    } else {
        Pass pass;
        pass.s = &s;
        pass.n = n;
        pass.background = subtract ? background->data() : nullptr;
        pass.flatField = divide ? flatField->data() : nullptr;
        if (s.filter) {
            // Values filtered at another element count cannot be matched to this image, so the
            // filter starts afresh.
            if (filter_.size() != n) filter_.clear();
            pass.reset = s.reset;
            if (filter_.empty()) {
                // A new filter starts as a copy of its first input, then is reset.
                filter_.assign(n, 0.0);
                pass.seed = true;
                pass.reset = true;
            }
            // With N = 4 the count runs 1, 2, 3, 4, and the fifth array resets it and counts as 1
            // again.
            if (s.autoReset && numFiltered_ >= s.numFilter) pass.reset = true;
            if (pass.reset) numFiltered_ = 0;
            // Incremented before the weights are worked out, so the first array after a reset has
            // n = 1. The count stops growing at N; from then on the default coefficients give the
            // newest array a fixed share of 1/N.
            if (numFiltered_ < s.numFilter) ++numFiltered_;
            const double k = 1.0 / numFiltered_;
            pass.filter = filter_.data();
            pass.o1 = s.oScale * (s.oc[0] + s.oc[1] * k);
            pass.o2 = s.oScale * (s.oc[2] + s.oc[3] * k);
            pass.f1 = s.fScale * (s.fc[0] + s.fc[1] * k);
            pass.f2 = s.fScale * (s.fc[2] + s.fc[3] * k);
            // With filter callbacks on, output waits until the count equals N. For N = 4 and
            // automatic reset that is every fourth array; without the reset, the count stays at 4
            // and each later array is published too.
            publish = !s.filterCallbacks || numFiltered_ == s.numFilter;
        }
        if (publish) {
            size_t dims[ND_ARRAY_MAX_DIMS];
            for (int i = 0; i < pArray->ndims; ++i) dims[i] = pArray->dims[i].size;
            pOut = pNDArrayPool->alloc(pArray->ndims, dims, outType,
                                       n * static_cast<size_t>(NDBytesPerElement(outType)), nullptr);
            ok = pOut != nullptr;
            if (pOut) {
                // The input's description of its dimensions, ids, time and attributes.
                for (int i = 0; i < pArray->ndims; ++i) pOut->dims[i] = pArray->dims[i];
                pOut->uniqueId = pArray->uniqueId;
                pOut->timeStamp = pArray->timeStamp;
                pOut->epicsTS = pArray->epicsTS;
                pArray->pAttributeList->copy(pOut->pAttributeList);
            }
        }
        // The filter moves on even when nothing is published.
        if (ok) {
            // The nested dispatch turns the two run-time types into template arguments, so the
            // element loops are compiled for each pair and test no types. The tags carry only
            // their type; their values are not used.
            ndWithType(pArray->dataType, [&](auto inTag) {
                typedef decltype(inTag) In;
                ndWithType(outType, [&](auto outTag) {
                    typedef decltype(outTag) Out;
                    processElements(static_cast<const In *>(pArray->pData),
                                    pOut ? static_cast<Out *>(pOut->pData) : nullptr, pass);
                });
            });
            lo = pass.lo;
            hi = pass.hi;
        }
    }
    lock();

    setIntegerParam(NDPluginProcessNumFiltered, numFiltered_);
    // A one-time request, cleared even if the range turns out to be unusable. The new settings
    // apply from the next array, as this one was processed with those read at the start.
    if (s.autoOffsetScale) {
        setIntegerParam(NDPluginProcessAutoOffsetScale, 0);
        // A uniform image would divide by zero, and a NaN range fails the comparison; both leave
        // the settings alone.
        if (ok && hi > lo) {
            // Derived from the output's element size alone: 255 for one byte, 65535 for two.
            const double maxScale = pow(2.0, 8.0 * NDBytesPerElement(outType)) - 1;
            // An input from 50 to 100 with a one-byte output gives scale 5.1 and offset -50, so 50
            // maps to 0 and 100 to 255.
            setDoubleParam(NDPluginProcessScale, maxScale / (hi - lo));
            setDoubleParam(NDPluginProcessOffset, -lo);
            setDoubleParam(NDPluginProcessLowClipThresh, 0.0);
            setDoubleParam(NDPluginProcessHighClipThresh, maxScale);
            setIntegerParam(NDPluginProcessEnableOffsetScale, 1);
            setIntegerParam(NDPluginProcessEnableLowClip, 1);
            setIntegerParam(NDPluginProcessEnableHighClip, 1);
        }
    }
    if (!ok) {
        refusal_.refuse(this, NDPluginDriverDroppedOutputArrays, driverName, pArray->uniqueId,
                        !pArray->codec.empty() ? "it is compressed" : "no memory for the result");
    } else if (pOut) {
        // Reached only with an array to publish; one held back by the filter callbacks counts
        // neither as refused nor as passed.
        refusal_.passed();
        // The first flag says not to copy: pOut is newly made here and handed over, which is why
        // it is not released in this method.
        endProcessCallbacks(pOut, false, true);
    }
    callParamCallbacks();
}

/* ---- shell command ---- */

extern "C" int NDProcessConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                  const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                  size_t maxMemory, int priority, int stackSize)
{
    // The name is checked before construction, so a rejected call creates nothing.
    if (!NDPluginConfigureCheck("NDProcessConfigure", portName)) return asynError;
    NDPluginProcess *plugin = new NDPluginProcess(portName, queueSize, blockingCallbacks,
                                                  NDArrayPort, NDArrayAddr, maxBuffers,
                                                  maxMemory, priority, stackSize);
    // Started only after the constructor has finished, so that callbacks reach this class's
    // processCallbacks on a complete object. The plugin is not deleted here; it stays for the life
    // of the IOC.
    return plugin->start();
}

namespace {

// The shell keeps pointers to these descriptions, so they have static storage.
const iocshArg arg0 = {"portName", iocshArgString};
const iocshArg arg1 = {"frame queue size", iocshArgInt};
const iocshArg arg2 = {"blocking callbacks", iocshArgInt};
const iocshArg arg3 = {"NDArrayPort", iocshArgString};
const iocshArg arg4 = {"NDArrayAddr", iocshArgInt};
const iocshArg arg5 = {"maxBuffers", iocshArgInt};
const iocshArg arg6 = {"maxMemory", iocshArgInt};
const iocshArg arg7 = {"priority", iocshArgInt};
const iocshArg arg8 = {"stackSize", iocshArgInt};
// The order here is the order of the indices in call, and the length must equal the 9 given at
// registration.
const iocshArg *const args[] = {&arg0, &arg1, &arg2, &arg3, &arg4, &arg5, &arg6, &arg7, &arg8};

void call(const iocshArgBuf *a)
{
    // The shell supplies maxMemory as a signed int. A negative one would become a huge size_t, so
    // anything not above 0 is passed as 0.
    NDProcessConfigure(a[0].sval, a[1].ival, a[2].ival, a[3].sval, a[4].ival, a[5].ival,
                       a[6].ival > 0 ? static_cast<size_t>(a[6].ival) : 0, a[7].ival, a[8].ival);
}

} // namespace

static void NDProcessRegister(void)
{
    NDPluginRegisterCommand("NDProcessConfigure", 9, args,
                            "NDProcessConfigure portName queueSize blockingCallbacks NDArrayPort "
                            "NDArrayAddr maxBuffers maxMemory priority stackSize\n",
                            call);
}

// Makes the registrar available to the IOC's database definition under this name, through which
// the shell command gets registered at startup.
epicsExportRegistrar(NDProcessRegister);
