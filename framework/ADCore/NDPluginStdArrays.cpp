/*
 * Delivers each incoming array to asyn array listeners in five element types and answers reads of
 * the same waveform. An array enters processCallbacks, which either drops it to hold the byte rate
 * or calls publish once per type with the port unlocked. publish hands listeners the array's own
 * memory when the bits already match, otherwise a converted buffer belonging to the thread. Reads
 * instead convert the array kept in pArrays[0] straight into the caller's buffer. Both paths
 * convert through NDConvertArray, which picks the element loop from the array's data type.
 */
#include "NDPluginStdArrays.h"

#include <stdint.h>
#include <string.h>

#include <type_traits>
#include <vector>

#include "epicsExport.h"

namespace {

// Converts one element. Floating point to integer drops the fraction and then keeps the low bits,
// so 300.7 becomes 300 and reaches epicsInt8 as 44.
template <typename Out, typename In>
inline Out castElement(In v)
{
    if constexpr (std::is_integral<Out>::value && std::is_floating_point<In>::value) {
        // A cast of a value the integer cannot hold is undefined: go through int64 explicitly.
        double d = static_cast<double>(v);
        int64_t i;
        // NaN is the one value unequal to itself. It has to be caught first, since both range
        // comparisons are false for it and it would fall through to the cast. The upper limit
        // rounds to 2^63 as a double, so >= also stops that value, which is one more than
        // INT64_MAX.
        if (!(d == d))
            i = 0;
        else if (d >= 9223372036854775807.0)
            i = INT64_MAX;
        else if (d <= -9223372036854775808.0)
            i = INT64_MIN;
        else
            i = static_cast<int64_t>(d);
        // Saturation happens at 64 bits, not at the width of Out: 1e30 becomes INT64_MAX, whose
        // low 32 bits are -1 in epicsInt32.
        return static_cast<Out>(i);
    } else {
        return static_cast<Out>(v);
    }
}

template <typename Out, typename In>
void convertRange(const void *data, Out *out, size_t n)
{
    const In *in = static_cast<const In *>(data);
    // Signed and unsigned integers of one size take the copy too, with the result the cast would
    // give: epicsUInt8 200 arrives in epicsInt8 as -56.
    if constexpr (sizeof(In) == sizeof(Out) &&
                  std::is_integral<In>::value == std::is_integral<Out>::value) {
        // The same bits.
        memcpy(out, in, n * sizeof(Out));
    } else {
        // Blocks of a fixed length, which the compiler turns into vector code.
        constexpr size_t block = 256;
        size_t i = 0;
        for (; i + block <= n; i += block)
            for (size_t k = 0; k < block; ++k) out[i + k] = castElement<Out>(in[i + k]);
        // Finishes what is short of a whole block: with n = 600 the loop above covers elements 0
        // to 511 and this one the last 88.
        for (size_t k = 0, rest = n - i; k < rest; ++k) out[i + k] = castElement<Out>(in[i + k]);
    }
}

/* The array interface of each element type. */
template <typename T> struct ArrayInterface;
template <> struct ArrayInterface<epicsInt8> {
    static constexpr asynParamType type = asynParamInt8Array;
    // Unsigned data matches as well, because the interfaces here have signed integer types only.
    // This test has to agree with the copy case of convertRange, or listeners and readers would
    // see different values.
    static bool sameBits(NDDataType_t t) { return t == NDInt8 || t == NDUInt8; }
    static void call(asynPortDriver *p, epicsInt8 *v, size_t n, int reason)
    {
        p->doCallbacksInt8Array(v, n, reason, 0);
    }
};
template <> struct ArrayInterface<epicsInt16> {
    static constexpr asynParamType type = asynParamInt16Array;
    static bool sameBits(NDDataType_t t) { return t == NDInt16 || t == NDUInt16; }
    static void call(asynPortDriver *p, epicsInt16 *v, size_t n, int reason)
    {
        p->doCallbacksInt16Array(v, n, reason, 0);
    }
};
template <> struct ArrayInterface<epicsInt32> {
    static constexpr asynParamType type = asynParamInt32Array;
    static bool sameBits(NDDataType_t t) { return t == NDInt32 || t == NDUInt32; }
    static void call(asynPortDriver *p, epicsInt32 *v, size_t n, int reason)
    {
        p->doCallbacksInt32Array(v, n, reason, 0);
    }
};
template <> struct ArrayInterface<epicsFloat32> {
    static constexpr asynParamType type = asynParamFloat32Array;
    static bool sameBits(NDDataType_t t) { return t == NDFloat32; }
    static void call(asynPortDriver *p, epicsFloat32 *v, size_t n, int reason)
    {
        p->doCallbacksFloat32Array(v, n, reason, 0);
    }
};
template <> struct ArrayInterface<epicsFloat64> {
    static constexpr asynParamType type = asynParamFloat64Array;
    // No specialization accepts 64-bit integers in place, so NDInt64 and NDUInt64 arrays are
    // converted for whichever type is listened to.
    static bool sameBits(NDDataType_t t) { return t == NDFloat64; }
    static void call(asynPortDriver *p, epicsFloat64 *v, size_t n, int reason)
    {
        p->doCallbacksFloat64Array(v, n, reason, 0);
    }
};

/* A conversion buffer per thread and type, grown once to the frame size and kept. */
template <typename T>
std::vector<T> &scratch()
{
    // Being per thread, the buffer needs no lock while publish runs unlocked. Its contents last
    // only until the next conversion to the same type on this thread.
    thread_local std::vector<T> buffer;
    return buffer;
}

/* Elements of the array that its data really holds. */
size_t elementsOf(NDArray *pArray)
{
    NDArrayInfo_t info;
    pArray->getInfo(&info);
    // Guards the division below and gives 0 for an array without data. The smaller count wins:
    // 1000 elements of 2 bytes with a dataSize of 1500 give 750, so no read passes the end of the
    // data.
    if (!pArray->pData || info.bytesPerElement == 0) return 0;
    size_t held = pArray->dataSize / static_cast<size_t>(info.bytesPerElement);
    return info.nElements < held ? info.nElements : held;
}

} // namespace

// Does no bounds check: the caller makes sure that both the array's data and out hold n elements,
// as elementsOf does for the data. A data type outside the cases leaves out untouched.
template <typename Out>
void NDConvertArray(const NDArray *pArray, Out *out, size_t n)
{
    const void *d = pArray->pData;
    switch (pArray->dataType) {
    case NDInt8: convertRange<Out, epicsInt8>(d, out, n); break;
    case NDUInt8: convertRange<Out, epicsUInt8>(d, out, n); break;
    case NDInt16: convertRange<Out, epicsInt16>(d, out, n); break;
    case NDUInt16: convertRange<Out, epicsUInt16>(d, out, n); break;
    case NDInt32: convertRange<Out, epicsInt32>(d, out, n); break;
    case NDUInt32: convertRange<Out, epicsUInt32>(d, out, n); break;
    case NDInt64: convertRange<Out, epicsInt64>(d, out, n); break;
    case NDUInt64: convertRange<Out, epicsUInt64>(d, out, n); break;
    case NDFloat32: convertRange<Out, epicsFloat32>(d, out, n); break;
    case NDFloat64: convertRange<Out, epicsFloat64>(d, out, n); break;
    }
}

// The template body is visible in this source alone, so these instantiations supply the code for
// the extern declarations in the header. A further output type needs a line in both places.
template void NDConvertArray<epicsInt8>(const NDArray *, epicsInt8 *, size_t);
template void NDConvertArray<epicsInt16>(const NDArray *, epicsInt16 *, size_t);
template void NDConvertArray<epicsInt32>(const NDArray *, epicsInt32 *, size_t);
template void NDConvertArray<epicsFloat32>(const NDArray *, epicsFloat32 *, size_t);
template void NDConvertArray<epicsFloat64>(const NDArray *, epicsFloat64 *, size_t);

NDPluginStdArrays::NDPluginStdArrays(const char *portName, int queueSize, int blockingCallbacks,
                                     const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                     size_t maxMemory, int priority, int stackSize,
                                     int maxThreads)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 1,
                     maxBuffers, maxMemory,
                     asynInt8ArrayMask | asynInt16ArrayMask | asynInt32ArrayMask |
                         asynFloat32ArrayMask | asynFloat64ArrayMask,
                     asynInt8ArrayMask | asynInt16ArrayMask | asynInt32ArrayMask |
                         asynFloat32ArrayMask | asynFloat64ArrayMask,
                     0, 1, priority, stackSize, maxThreads, true)
{
    createParam(NDPluginStdArraysDataString, asynParamGenericPointer, &NDPluginStdArraysData);
    setStringParam(NDPluginDriverPluginType, "NDPluginStdArrays");
    // The base class starts with 1; writeInt32 below keeps later writes from turning it on.
    setIntegerParam(NDArrayCallbacks, 0);
    // Comes last, so that the waveform's parameter index is set before arrays can arrive and
    // processCallbacks uses it.
    connectToArrayPort();
}

// Done here because, once the base destructor runs, a virtual call no longer reaches this class's
// processCallbacks.
NDPluginStdArrays::~NDPluginStdArrays() { shutdownPlugin(); }

template <typename T>
void NDPluginStdArrays::publish(NDArray *pArray, size_t nElements)
{
    typedef ArrayInterface<T> Interface;
    // Checked before any conversion, so a type nobody listens to costs no pass over the data.
    if (!hasArrayListeners(NDPluginStdArraysData, Interface::type)) return;
    T *data;
    if (Interface::sameBits(pArray->dataType)) {
        // The same bits: the listeners read the array itself, nothing is converted.
        data = static_cast<T *>(pArray->pData);
    } else {
        std::vector<T> &buffer = scratch<T>();
        // The buffer never shrinks, so after a larger frame it holds stale elements past
        // nElements; the call below therefore passes nElements, not the buffer's size.
        if (buffer.size() < nElements) buffer.resize(nElements);
        NDConvertArray(pArray, buffer.data(), nElements);
        data = buffer.data();
    }
    Interface::call(this, data, nElements, NDPluginStdArraysData);
}

// Entered with the port lock held and returns with it held, though it is released while
// publishing.
void NDPluginStdArrays::processCallbacks(NDArray *pArray)
{
    beginProcessCallbacks(pArray);
    if (throttled(pArray)) {
        // Over MAX_BYTE_RATE: not published, and not counted as an array processed.
        int counter = 0, dropped = 0;
        getIntegerParam(NDArrayCounter, &counter);
        // Unsigned arithmetic lets a counter at the lowest int wrap to the highest instead of
        // overflowing.
        setIntegerParam(NDArrayCounter, static_cast<int>(static_cast<unsigned>(counter) - 1u));
        getIntegerParam(NDPluginDriverDroppedOutputArrays, &dropped);
        setIntegerParam(NDPluginDriverDroppedOutputArrays, dropped + 1);
        callParamCallbacks();
        return;
    }
    // Counted once, so all five types publish the same length.
    const size_t n = elementsOf(pArray);
    // Conversions and the waveforms' copies run without the lock; the array is only read.
    unlock();
    publish<epicsInt8>(pArray, n);
    publish<epicsInt16>(pArray, n);
    publish<epicsInt32>(pArray, n);
    publish<epicsFloat32>(pArray, n);
    publish<epicsFloat64>(pArray, n);
    // Retaken before the kept array and the parameters change, since port reads and writes share
    // them.
    lock();
    // Keeps a copy for reads of a waveform that is processed rather than told.
    endProcessCallbacks(pArray, true, false);
    callParamCallbacks();
}

asynStatus NDPluginStdArrays::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    // Arrays are published here and go nowhere else.
    if (pasynUser->reason == NDArrayCallbacks) value = 0;
    // A write of 1 to ARRAY_CALLBACKS is not refused; it goes on to the base class as 0.
    return NDPluginDriver::writeInt32(pasynUser, value);
}

// Copies as much as fits: of 1000 elements, a waveform of 256 gets the first 256. It takes no lock
// itself, so pArrays[0] must not be replaced during the call.
template <typename T>
asynStatus NDPluginStdArrays::readArray(asynUser *pasynUser, T *value, size_t nElements,
                                        size_t *nIn)
{
    NDArray *pArray = pArrays[0];
    size_t n = 0;
    // Before any array has been kept, the read still succeeds, with 0 elements and the timestamp
    // unchanged.
    if (pArray) {
        n = elementsOf(pArray);
        if (n > nElements) n = nElements;
        NDConvertArray(pArray, value, n);
        // The reader gets the time of the array, not of the read.
        pasynUser->timestamp = pArray->epicsTS;
    }
    if (nIn) *nIn = n;
    return asynSuccess;
}

asynStatus NDPluginStdArrays::readInt8Array(asynUser *pasynUser, epicsInt8 *value,
                                            size_t nElements, size_t *nIn)
{
    // Only this waveform is served from the kept array; other reasons go to the base class. The
    // four readers below do the same, and the type of value selects the conversion.
    if (pasynUser->reason != NDPluginStdArraysData)
        return NDPluginDriver::readInt8Array(pasynUser, value, nElements, nIn);
    return readArray(pasynUser, value, nElements, nIn);
}

asynStatus NDPluginStdArrays::readInt16Array(asynUser *pasynUser, epicsInt16 *value,
                                             size_t nElements, size_t *nIn)
{
    if (pasynUser->reason != NDPluginStdArraysData)
        return NDPluginDriver::readInt16Array(pasynUser, value, nElements, nIn);
    return readArray(pasynUser, value, nElements, nIn);
}

asynStatus NDPluginStdArrays::readInt32Array(asynUser *pasynUser, epicsInt32 *value,
                                             size_t nElements, size_t *nIn)
{
    if (pasynUser->reason != NDPluginStdArraysData)
        return NDPluginDriver::readInt32Array(pasynUser, value, nElements, nIn);
    return readArray(pasynUser, value, nElements, nIn);
}

asynStatus NDPluginStdArrays::readFloat32Array(asynUser *pasynUser, epicsFloat32 *value,
                                               size_t nElements, size_t *nIn)
{
    if (pasynUser->reason != NDPluginStdArraysData)
        return NDPluginDriver::readFloat32Array(pasynUser, value, nElements, nIn);
    return readArray(pasynUser, value, nElements, nIn);
}

asynStatus NDPluginStdArrays::readFloat64Array(asynUser *pasynUser, epicsFloat64 *value,
                                               size_t nElements, size_t *nIn)
{
    if (pasynUser->reason != NDPluginStdArraysData)
        return NDPluginDriver::readFloat64Array(pasynUser, value, nElements, nIn);
    return readArray(pasynUser, value, nElements, nIn);
}

/* ---- shell command ---- */

extern "C" int NDStdArraysConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                    const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                    size_t maxMemory, int priority, int stackSize, int maxThreads)
{
    return NDPluginConfigure<NDPluginStdArrays>("NDStdArraysConfigure", portName, queueSize,
                                                blockingCallbacks, NDArrayPort, NDArrayAddr,
                                                maxBuffers, maxMemory, priority, stackSize,
                                                maxThreads);
}

static void NDStdArraysRegister(void)
{
    // The shell knows the command only once this registrar has run; the export below lets an IOC's
    // database definition name it.
    NDPluginRegisterConfigure<NDStdArraysConfigure>("NDStdArraysConfigure");
}

epicsExportRegistrar(NDStdArraysRegister);
