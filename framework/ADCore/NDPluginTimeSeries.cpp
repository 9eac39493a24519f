/*
 * Gathers successive input arrays into a time series per signal and shows the series as waveforms
 * and as new arrays. processCallbacks() cuts an input into time points and hands them to
 * addPoint(), which averages them into buffer_, one row of points_ doubles per signal. publish()
 * copies the rows into published_, oldest point first, sends them to listeners and builds output
 * arrays from them; reads are answered from those copies. A full buffer in fixed mode, a stop
 * request and a read request lead to publish(). The parameters, buffer_ and its position current_
 * belong together, and publish() must be entered with the port lock held.
 */
#include "NDPluginTimeSeries.h"

#include <math.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "epicsExport.h"
#include "epicsStdio.h"
#include "epicsTime.h"

namespace {

const char *driverName = "NDPluginTimeSeries";

/* The largest TS_NUM_POINTS, as the platform's record allows. */
constexpr int maxPoints = 100000000;

// data must hold at least n elements of T. Integers of 64 bits beyond 2^53 are rounded to the
// nearest double.
template <typename T>
void toDoubles(const void *data, size_t n, double *out)
{
    const T *d = static_cast<const T *>(data);
    for (size_t i = 0; i < n; ++i)
        out[i] = static_cast<double>(d[i]);
}

/* The elements of an array as doubles. */
void valuesOf(const NDArray *a, size_t n, double *out)
{
    // There is no default case: for a type outside this list out stays as it was.
    switch (a->dataType) {
    case NDInt8:
        toDoubles<epicsInt8>(a->pData, n, out);
        break;
    case NDUInt8:
        toDoubles<epicsUInt8>(a->pData, n, out);
        break;
    case NDInt16:
        toDoubles<epicsInt16>(a->pData, n, out);
        break;
    case NDUInt16:
        toDoubles<epicsUInt16>(a->pData, n, out);
        break;
    case NDInt32:
        toDoubles<epicsInt32>(a->pData, n, out);
        break;
    case NDUInt32:
        toDoubles<epicsUInt32>(a->pData, n, out);
        break;
    case NDInt64:
        toDoubles<epicsInt64>(a->pData, n, out);
        break;
    case NDUInt64:
        toDoubles<epicsUInt64>(a->pData, n, out);
        break;
    case NDFloat32:
        toDoubles<epicsFloat32>(a->pData, n, out);
        break;
    case NDFloat64:
        toDoubles<epicsFloat64>(a->pData, n, out);
        break;
    }
}

/* v as a value of the type holds it (a mean of integers loses its fraction, as a C cast). */
double asType(NDDataType_t type, double v)
{
    // addPoint() passes each mean through here before storing it, so the Float64 waveforms show
    // the same numbers as the output arrays. A mean of 2.75 is stored as 2 for NDInt32 and stays
    // 2.75 for NDFloat64.
    switch (type) {
    case NDInt8:
        return static_cast<epicsInt8>(v);
    case NDUInt8:
        return static_cast<epicsUInt8>(v);
    case NDInt16:
        return static_cast<epicsInt16>(v);
    case NDUInt16:
        return static_cast<epicsUInt16>(v);
    case NDInt32:
        return static_cast<epicsInt32>(v);
    case NDUInt32:
        return static_cast<epicsUInt32>(v);
    case NDInt64:
        return static_cast<double>(static_cast<epicsInt64>(v));
    case NDUInt64:
        return static_cast<double>(static_cast<epicsUInt64>(v));
    case NDFloat32:
        return static_cast<epicsFloat32>(v);
    case NDFloat64:
        return v;
    }
    // Reached when type is none of the enumerators above; v then goes through unchanged.
    return v;
}

// The values come from published_, where asType() has already fitted them to the type, so this
// cast loses nothing more.
template <typename T>
void fromDoubles(const double *in, size_t n, void *data)
{
    T *d = static_cast<T *>(data);
    for (size_t i = 0; i < n; ++i)
        d[i] = static_cast<T>(in[i]);
}

/* Doubles that hold values of the type into an array of it. */
void storeAs(NDDataType_t type, const double *in, size_t n, void *data)
{
    switch (type) {
    case NDInt8:
        fromDoubles<epicsInt8>(in, n, data);
        break;
    case NDUInt8:
        fromDoubles<epicsUInt8>(in, n, data);
        break;
    case NDInt16:
        fromDoubles<epicsInt16>(in, n, data);
        break;
    case NDUInt16:
        fromDoubles<epicsUInt16>(in, n, data);
        break;
    case NDInt32:
        fromDoubles<epicsInt32>(in, n, data);
        break;
    case NDUInt32:
        fromDoubles<epicsUInt32>(in, n, data);
        break;
    case NDInt64:
        fromDoubles<epicsInt64>(in, n, data);
        break;
    case NDUInt64:
        fromDoubles<epicsUInt64>(in, n, data);
        break;
    case NDFloat32:
        fromDoubles<epicsFloat32>(in, n, data);
        break;
    case NDFloat64:
        fromDoubles<epicsFloat64>(in, n, data);
        break;
    }
}

} // namespace

/* Name, type, index member and starting value of every parameter, on every address. */
const asynParamRow<NDPluginTimeSeries> NDPluginTimeSeries::params[] = {
    asynParam(NDTSAcquireString, asynParamInt32, &NDPluginTimeSeries::NDTSAcquire, 0.0),
    asynParam(NDTSReadString, asynParamInt32, &NDPluginTimeSeries::NDTSRead, 0.0),
    asynParam(NDTSNumPointsString, asynParamInt32, &NDPluginTimeSeries::NDTSNumPoints, 2048),
    asynParam(NDTSCurrentPointString, asynParamInt32, &NDPluginTimeSeries::NDTSCurrentPoint, 0.0),
    asynParam(NDTSTimePerPointString, asynParamFloat64, &NDPluginTimeSeries::NDTSTimePerPoint, 0.0),
    asynParam(NDTSAveragingTimeString, asynParamFloat64, &NDPluginTimeSeries::NDTSAveragingTime,
              1.0),
    asynParam(NDTSNumAverageString, asynParamInt32, &NDPluginTimeSeries::NDTSNumAverage, 1),
    asynParam(NDTSElapsedTimeString, asynParamFloat64, &NDPluginTimeSeries::NDTSElapsedTime, 0.0),
    asynParam(NDTSAcquireModeString, asynParamInt32, &NDPluginTimeSeries::NDTSAcquireMode,
              TSAcquireModeFixed),
    asynParam(NDTSTimeAxisString, asynParamFloat64Array, &NDPluginTimeSeries::NDTSTimeAxis),
    asynParam(NDTSTimestampString, asynParamFloat64Array, &NDPluginTimeSeries::NDTSTimestamp),
    asynParam(NDTSTimeSeriesString, asynParamFloat64Array, &NDPluginTimeSeries::NDTSTimeSeries),
};

// The base gets one address more than there are signals: 0 to maxSignals_ - 1 carry the single
// series, and address maxSignals_ carries the 2-D array of all of them. The lower limit of 1 is
// worked out again for the base because maxSignals_ is not yet set when the base is constructed.
NDPluginTimeSeries::NDPluginTimeSeries(const char *portName, int queueSize, int blockingCallbacks,
                                       const char *NDArrayPort, int NDArrayAddr, int maxSignals,
                                       int maxBuffers, size_t maxMemory, int priority,
                                       int stackSize)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr,
                     (maxSignals < 1 ? 1 : maxSignals) + 1, maxBuffers, maxMemory,
                     asynFloat64ArrayMask, asynFloat64ArrayMask, ASYN_MULTIDEVICE, 1, priority,
                     stackSize, 1),
      maxSignals_(maxSignals < 1 ? 1 : maxSignals)
{
    asynCreateParamTable(this, params, maxAddr);
    setStringParam(NDPluginDriverPluginType, "NDPluginTimeSeries");
    // One vector for each possible signal from the start, so a read before the first publish finds
    // an empty series instead of a missing one.
    published_.resize(static_cast<size_t>(maxSignals_));
    // Matches the starting value of NDTSNumPoints in the table, and must be set before
    // averagingChanged(), which publishes a time axis of this length. The buffer itself is made
    // when the first array shows how many signals there are and of what type.
    points_ = 2048;
    averagingChanged();
    connectToArrayPort();
}

NDPluginTimeSeries::~NDPluginTimeSeries()
{
    // Called here because the members of this class still exist; they are gone by the time the
    // base destructor runs.
    shutdownPlugin();
}

/* ---- the buffer ---- */

bool NDPluginTimeSeries::resize(size_t signals, size_t points)
{
    // Signal s occupies buffer_[s * points] onward: with 4 signals of 2048 points there are 8192
    // doubles and signal 2 starts at 4096. Success drops all the stored data. On failure points_
    // keeps its value.
    try {
        buffer_.assign(signals * points, 0.0);
        sums_.assign(signals, 0.0);
    } catch (const std::bad_alloc &) {
        // A buffer without memory is left as one of no signals, so the loops over signals_ do
        // nothing. With haveInput_ false the next array tries the allocation again.
        buffer_.clear();
        sums_.clear();
        signals_ = 0;
        return false;
    }
    signals_ = signals;
    points_ = points;
    // Needed for the position too: current_ may lie beyond the end of a shorter buffer.
    clear();
    return true;
}

// Back to an empty series, with the clock restarted. NDTSAcquire is left alone, so a running
// acquisition carries on from point 0, and published_ keeps the last series shown until the next
// publish().
void NDPluginTimeSeries::clear()
{
    std::fill(buffer_.begin(), buffer_.end(), 0.0);
    std::fill(sums_.begin(), sums_.end(), 0.0);
    averaged_ = 0;
    current_ = 0;
    started_ = Clock::now();
    setIntegerParam(NDTSCurrentPoint, 0);
    setDoubleParam(NDTSElapsedTime, 0.0);
}

// Works out how many input points make one stored point. With 1.0 s asked for and 0.3 s per point
// the ratio 3.33 rounds to 3, and the averaging time becomes 0.9 s. The request stays in
// requestedAveraging_, so a later change to 0.25 s per point starts again from 1.0 s and gives 4,
// not from the rounded 0.9 s.
void NDPluginTimeSeries::averagingChanged()
{
    double perPoint = 0;
    getDoubleParam(NDTSTimePerPoint, &perPoint);
    numAverage_ = 1;
    // With no time per point known (0), every input point is stored and the requested time itself
    // is the spacing of the time axis.
    double actual = requestedAveraging_;
    if (perPoint > 0) {
        // A tiny time per point can make the ratio larger than an int holds; the limit keeps the
        // cast below in range.
        const double ratio = std::min(requestedAveraging_ / perPoint, 2147483647.0);
        // A ratio that rounds to 0, such as an averaging time of 0, still needs one input point
        // per stored point.
        numAverage_ = std::max(1, static_cast<int>(lround(ratio)));
        actual = numAverage_ * perPoint;
    }
    timePerStored_ = actual;
    setIntegerParam(NDTSNumAverage, numAverage_);
    setDoubleParam(NDTSAveragingTime, actual);
    // An average half made over the old count would mean nothing.
    std::fill(sums_.begin(), sums_.end(), 0.0);
    averaged_ = 0;
    publishTimeAxis();
}

// Time on the clock since the last clear(), not the number of points times their spacing.
void NDPluginTimeSeries::updateElapsed()
{
    setDoubleParam(NDTSElapsedTime, std::chrono::duration<double>(Clock::now() - started_).count());
}

/* One time point: signal s at values[s]. */
void NDPluginTimeSeries::addPoint(const double *values)
{
    // Takes the first signals_ values; further ones in the same time point are ignored.
    for (size_t s = 0; s < signals_; ++s)
        sums_[s] += values[s];
    // Nothing is stored until numAverage_ time points are summed. With 3 of them and NDInt32
    // values 1, 2 and 4, the sum 7 gives 2.33, stored as 2.
    if (++averaged_ < numAverage_)
        return;
    for (size_t s = 0; s < signals_; ++s) {
        buffer_[s * points_ + current_] = asType(dataType_, sums_[s] / averaged_);
        sums_[s] = 0.0;
    }
    averaged_ = 0;
    // Below points_ there is room for the next point. In fixed mode current_ equals points_ once
    // the buffer is full, and is then a count, no longer a place to write.
    if (++current_ < points_)
        return;
    int mode = TSAcquireModeFixed;
    getIntegerParam(NDTSAcquireMode, &mode);
    if (mode == TSAcquireModeCircular) {
        // The next point overwrites the oldest one, which is why publish() starts reading at
        // current_.
        current_ = 0;
        return;
    }
    // Full: the acquisition ends and shows what it holds.
    updateElapsed();
    // processCallbacks() looks at this parameter after each time point and stops, so no point is
    // written at current_ == points_, which would land in the next signal's row or past the end. A
    // new start calls clear() first.
    setIntegerParam(NDTSAcquire, 0);
    publish();
}

/* ---- arrays in ---- */

void NDPluginTimeSeries::processCallbacks(NDArray *pArray)
{
    beginProcessCallbacks(pArray);
    if (pArray->ndims != 1 && pArray->ndims != 2) {
        // One message per run of arrays with the same wrong rank, not one per array; an accepted
        // array sets refusedRank_ back to -1, so the next refusal is reported again.
        if (refusedRank_ != pArray->ndims)
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                      "%s: %s: arrays of %d dimensions are not time points ([signals] or "
                      "[signals, times]); refused\n",
                      driverName, portName, pArray->ndims);
        refusedRank_ = pArray->ndims;
        callParamCallbacks();
        return;
    }
    refusedRank_ = -1;
    // The signal index runs fastest. An input of [10, 100] holds 100 time points of 10 values;
    // with maxSignals_ 8 the first 8 of each are kept, but the step from one time point to the
    // next remains 10.
    const size_t given = pArray->dims[0].size;
    const size_t times = pArray->ndims == 2 ? pArray->dims[1].size : 1;
    const size_t signals = std::min(given, static_cast<size_t>(maxSignals_));
    const size_t bytes = static_cast<size_t>(NDBytesPerElement(pArray->dataType));
    // Never more elements than the data really holds; an unknown element size gives 0.
    const size_t n = bytes ? std::min(given * times, pArray->dataSize / bytes) : 0;
    // This happens whether or not an acquisition runs. During one, the series starts again at
    // point 0, since old and new values cannot share the rows.
    if (!haveInput_ || signals != signals_ || pArray->dataType != dataType_) {
        // Another kind of input: its own buffer, cleared.
        dataType_ = pArray->dataType;
        haveInput_ = resize(signals, points_);
    }
    int acquiring = 0;
    getIntegerParam(NDTSAcquire, &acquiring);
    // All or nothing: an array with less data than its dimensions promise (n below given * times)
    // adds no points.
    if (acquiring && haveInput_ && given > 0 && n == given * times) {
        // Grown once to the input's size and kept.
        values_.resize(n);
        valuesOf(pArray, n, values_.data());
        for (size_t t = 0; t < times; ++t) {
            addPoint(values_.data() + t * given);
            // addPoint() may have filled the buffer and ended the acquisition; the time points
            // left in this array are then dropped.
            getIntegerParam(NDTSAcquire, &acquiring);
            if (!acquiring)
                break;
        }
        setIntegerParam(NDTSCurrentPoint, static_cast<int>(current_));
        // When the buffer filled, addPoint() has already set the final elapsed time, which must
        // not move on.
        if (acquiring)
            updateElapsed();
    }
    callParamCallbacks();
}

/* ---- publishing ---- */

void NDPluginTimeSeries::publishTimeAxis()
{
    // Always points_ long, even while a fixed series holds fewer. For 4 points 0.5 s apart, fixed
    // mode gives 0, 0.5, 1, 1.5, counted from the first point; circular mode gives -1.5, -1, -0.5,
    // 0, with the newest point at 0 to match the order in publish().
    int mode = TSAcquireModeFixed;
    getIntegerParam(NDTSAcquireMode, &mode);
    timeAxis_.resize(points_);
    for (size_t i = 0; i < points_; ++i)
        timeAxis_[i] = mode == TSAcquireModeCircular
                           ? -static_cast<double>(points_ - 1 - i) * timePerStored_
                           : static_cast<double>(i) * timePerStored_;
    doCallbacksFloat64Array(timeAxis_.data(), timeAxis_.size(), NDTSTimeAxis, 0);
}

// Sends the waveforms first, then, if NDArrayCallbacks is on, the arrays. The port lock is
// released during the array callbacks and taken again, so callers must not rely on the buffer or
// parameters being unchanged afterwards.
void NDPluginTimeSeries::publish()
{
    int mode = TSAcquireModeFixed;
    getIntegerParam(NDTSAcquireMode, &mode);
    const bool circular = mode == TSAcquireModeCircular;
    // Fixed: the points so far; circular: all of them, the oldest (the next written) first.
    const size_t n = circular ? points_ : current_;
    // With 5 points and current_ at 2 the places are read as 2, 3, 4, 0, 1. Before the first wrap,
    // places not yet written come first, as the zeros that clear() left.
    const size_t first = circular ? current_ : 0;
    for (size_t s = 0; s < signals_; ++s) {
        std::vector<double> &out = published_[s];
        out.resize(n);
        const double *series = buffer_.data() + s * points_;
        for (size_t i = 0; i < n; ++i)
            out[i] = series[(first + i) % points_];
        doCallbacksFloat64Array(out.data(), n, NDTSTimeSeries, static_cast<int>(s));
    }
    publishTimeAxis();

    int arrayCallbacks = 0;
    getIntegerParam(NDArrayCallbacks, &arrayCallbacks);
    if (!arrayCallbacks || signals_ == 0 || n == 0)
        return;
    // Every signal on the address beyond them, then each on its own, stamped now.
    epicsTimeStamp now;
    epicsTimeGetCurrent(&now);
    const double stamp = now.secPastEpoch + now.nsec * 1e-9;
    std::vector<NDArray *> outputs;
    // The order is the reverse of the input: time runs fastest here, so each signal is one
    // contiguous row. For 3 signals of 2048 points the array is [2048, 3] and signal 1 starts at
    // element 2048.
    size_t all[2] = {n, signals_};
    const size_t bytes = static_cast<size_t>(NDBytesPerElement(dataType_));
    NDArray *every = pNDArrayPool->alloc(2, all, dataType_, n * signals_ * bytes, nullptr);
    if (every) {
        for (size_t s = 0; s < signals_; ++s)
            storeAs(dataType_, published_[s].data(), n,
                    static_cast<char *>(every->pData) + s * n * bytes);
        outputs.push_back(every);
    }
    // Stops at the first failed allocation, so the arrays made are those of signals 0, 1, 2 and so
    // on without a gap; the sending loop below counts addresses on that basis.
    for (size_t s = 0; s < signals_; ++s) {
        size_t one[1] = {n};
        NDArray *a = pNDArrayPool->alloc(1, one, dataType_, n * bytes, nullptr);
        if (!a)
            break;
        storeAs(dataType_, published_[s].data(), n, a->pData);
        outputs.push_back(a);
    }
    for (NDArray *a : outputs) {
        // Each output gets an id of its own, counted on over all publishes; the arrays of one
        // publish share the time stamp.
        a->uniqueId = ++outputId_;
        a->timeStamp = stamp;
        a->epicsTS = now;
        getAttributes(a->pAttributeList);
    }
    // One array per signal and the 2-D one are expected. Those that could be made are still sent.
    if (outputs.size() != signals_ + 1)
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s: %s: the pool has no room for the time series arrays; %zu of %zu made\n",
                  driverName, portName, outputs.size(), signals_ + 1);
    // This port's plugins take their own locks.
    unlock();
    // From here to lock() only the local list and the fixed maxSignals_ are used, because a
    // request may resize the buffer meanwhile. k counts arrays and s addresses: they differ by one
    // when the 2-D array exists, and are equal when it does not.
    size_t k = 0;
    if (every)
        doCallbacksGenericPointer(outputs[k++], NDArrayData, maxSignals_);
    for (size_t s = 0; k < outputs.size(); ++s, ++k)
        doCallbacksGenericPointer(outputs[k], NDArrayData, static_cast<int>(s));
    lock();
    // Gives back the reference that alloc() returned; until here it kept the arrays alive during
    // the callbacks.
    for (NDArray *a : outputs)
        a->release();
}

/* ---- requests ---- */

asynStatus NDPluginTimeSeries::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int function = pasynUser->reason;
    if (function == NDTSCurrentPoint || function == NDTSNumAverage) {
        const char *name = "";
        getParamName(function, &name);
        asynSetError(pasynUser, "%s: %s is read-only", portName, name);
        return asynError;
    }
    if (function == NDTSAcquire) {
        int acquiring = 0;
        // The old state is read before it is overwritten, because a stop publishes only if an
        // acquisition was running. A stop after a fixed series has ended by itself does not send
        // it a second time.
        getIntegerParam(NDTSAcquire, &acquiring);
        setIntegerParam(NDTSAcquire, value ? 1 : 0);
        // A start always begins a new series, even when one is already running.
        if (value) {
            clear();
        } else if (acquiring) {
            updateElapsed();
            publish();
        }
        callParamCallbacks();
        return asynSuccess;
    }
    if (function == NDTSRead) {
        int acquiring = 0;
        getIntegerParam(NDTSAcquire, &acquiring);
        setIntegerParam(NDTSRead, value);
        // The acquisition goes on while its points so far are shown. If none is running, the
        // elapsed time of the finished one stays.
        if (acquiring)
            updateElapsed();
        publish();
        callParamCallbacks();
        return asynSuccess;
    }
    if (function == NDTSNumPoints) {
        if (value < 1 || value > maxPoints) {
            asynSetError(pasynUser, "%s: TS_NUM_POINTS %d is not from 1 to %d", portName, value,
                         maxPoints);
            return asynError;
        }
        // Kept because a failed resize() sets signals_ to 0, and the retry at the old size needs
        // both numbers. The old points are lost either way; if the retry fails too, haveInput_ is
        // false and the next array tries again. Before the first input signals is 0, so just the
        // new length is recorded.
        const size_t old = points_, signals = signals_;
        if (!resize(signals, static_cast<size_t>(value))) {
            haveInput_ = resize(signals, old);
            asynSetError(pasynUser, "%s: no memory for %d points of %zu signals", portName, value,
                         signals);
            return asynError;
        }
        points_ = static_cast<size_t>(value);
        setIntegerParam(NDTSNumPoints, value);
        publishTimeAxis();
        callParamCallbacks();
        return asynSuccess;
    }
    if (function == NDTSAcquireMode) {
        if (value != TSAcquireModeFixed && value != TSAcquireModeCircular) {
            asynSetError(pasynUser,
                         "%s: TS_ACQUIRE_MODE %d is neither 0 (fixed length) nor 1 "
                         "(circular buffer)",
                         portName, value);
            return asynError;
        }
        // Set before publishTimeAxis(), which reads it. The series is cleared because current_
        // means a count of points in one mode and the oldest place in the other.
        setIntegerParam(NDTSAcquireMode, value);
        clear();
        publishTimeAxis();
        callParamCallbacks();
        return asynSuccess;
    }
    return NDPluginDriver::writeInt32(pasynUser, value);
}

asynStatus NDPluginTimeSeries::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    const int function = pasynUser->reason;
    if (function == NDTSElapsedTime) {
        asynSetError(pasynUser, "%s: TS_ELAPSED_TIME is read-only", portName);
        return asynError;
    }
    if (function == NDTSTimePerPoint || function == NDTSAveragingTime) {
        // Written as a negated comparison so that NaN is refused as well; isfinite() refuses
        // infinity.
        if (!(value >= 0) || !isfinite(value)) {
            const char *name = "";
            getParamName(function, &name);
            asynSetError(pasynUser, "%s: %s %g is not a time of 0 s or more", portName, name,
                         value);
            return asynError;
        }
        // The averaging time goes into requestedAveraging_, not into its parameter:
        // averagingChanged() sets the parameter to the time really used, which a read back then
        // shows.
        if (function == NDTSTimePerPoint)
            setDoubleParam(NDTSTimePerPoint, value);
        else
            requestedAveraging_ = value;
        averagingChanged();
        callParamCallbacks();
        return asynSuccess;
    }
    return NDPluginDriver::writeFloat64(pasynUser, value);
}

// Answers from the arrays last published, without touching buffer_, so points gathered since then
// are not seen. A longer series is cut to its first nElements values.
asynStatus NDPluginTimeSeries::readFloat64Array(asynUser *pasynUser, epicsFloat64 *value,
                                                size_t nElements, size_t *nIn)
{
    const int function = pasynUser->reason;
    const std::vector<double> *array = nullptr;
    if (function == NDTSTimeAxis) {
        array = &timeAxis_;
    } else if (function == NDTSTimeSeries) {
        int addr = 0;
        if (getAddress(pasynUser, &addr) != asynSuccess)
            return asynError;
        // The port has one address more than this, for the 2-D array, and that one has no series
        // in published_.
        if (addr >= maxSignals_) {
            asynSetError(pasynUser, "%s: address %d is not a signal (0 to %d)", portName, addr,
                         maxSignals_ - 1);
            return asynError;
        }
        array = &published_[static_cast<size_t>(addr)];
    } else if (function != NDTSTimestamp) {
        return NDPluginDriver::readFloat64Array(pasynUser, value, nElements, nIn);
    }
    // The time stamps of the points are not kept: TS_TIMESTAMP reads empty.
    const size_t n = array ? std::min(array->size(), nElements) : 0;
    // An empty vector may have a null data(), which memcpy() must not be given even for 0 bytes.
    if (n)
        memcpy(value, array->data(), n * sizeof(double));
    if (nIn)
        *nIn = n;
    return asynSuccess;
}

/* ---- shell command ---- */

extern "C" int NDTimeSeriesConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                     const char *NDArrayPort, int NDArrayAddr, int maxSignals,
                                     int maxBuffers, size_t maxMemory, int priority, int stackSize)
{
    if (!NDPluginConfigureCheck("NDTimeSeriesConfigure", portName))
        return asynError;
    // The command refuses what the constructor would quietly raise to 1.
    if (maxSignals < 1) {
        epicsStdoutPrintf("NDTimeSeriesConfigure: maxSignals %d: at least one signal is needed\n",
                          maxSignals);
        return asynError;
    }
    NDPluginTimeSeries *plugin =
        new NDPluginTimeSeries(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr,
                               maxSignals, maxBuffers, maxMemory, priority, stackSize);
    return plugin->start();
}

namespace {

// The position of each argument in args is its index in configureCall(), so a change of order must
// be made in both, and in the usage text.
const iocshArg arg0 = {"portName", iocshArgString};
const iocshArg arg1 = {"frame queue size", iocshArgInt};
const iocshArg arg2 = {"blocking callbacks", iocshArgInt};
const iocshArg arg3 = {"NDArrayPort", iocshArgString};
const iocshArg arg4 = {"NDArrayAddr", iocshArgInt};
const iocshArg arg5 = {"maxSignals", iocshArgInt};
const iocshArg arg6 = {"maxBuffers", iocshArgInt};
const iocshArg arg7 = {"maxMemory", iocshArgInt};
const iocshArg arg8 = {"priority", iocshArgInt};
const iocshArg arg9 = {"stackSize", iocshArgInt};
const iocshArg *const args[] = {&arg0, &arg1, &arg2, &arg3, &arg4,
                                &arg5, &arg6, &arg7, &arg8, &arg9};

// The shell gives maxMemory as an int. Negative values become 0, since a direct cast to size_t
// would turn -1 into a huge size.
void configureCall(const iocshArgBuf *a)
{
    NDTimeSeriesConfigure(a[0].sval, a[1].ival, a[2].ival, a[3].sval, a[4].ival, a[5].ival,
                          a[6].ival, a[7].ival > 0 ? static_cast<size_t>(a[7].ival) : 0, a[8].ival,
                          a[9].ival);
}

} // namespace

static void NDTimeSeriesRegister(void)
{
    // The 10 must equal the number of entries in args.
    NDPluginRegisterCommand("NDTimeSeriesConfigure", 10, args,
                            "NDTimeSeriesConfigure portName queueSize blockingCallbacks "
                            "NDArrayPort NDArrayAddr maxSignals maxBuffers maxMemory priority "
                            "stackSize\n",
                            configureCall);
}

// Exports the function under its name, so that a registrar entry in the IOC's database definition
// can have it run at startup.
epicsExportRegistrar(NDTimeSeriesRegister);
