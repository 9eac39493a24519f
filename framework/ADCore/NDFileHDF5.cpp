/*
 * Lets the file plugin base class store arrays in HDF5 files by handing the work to writer_ and
 * keeping the asyn parameters in step with it. A file's life runs openFile, writeFile for the
 * arrays, then closeFile, with openTime_, bytes_ and flushesSeen_ carrying the running figures
 * from one call to the next. openFile copies the parameters into an options struct, so the writer
 * works from a snapshot. writeInt32 guards that arrangement by checking ranges and refusing layout
 * changes while a file is open. Failures in the file calls come back from the writer as text, go
 * to setFileError and end in asynError.
 */
#include "NDFileHDF5.h"

#include <limits.h>
#include <time.h>

#include "asynParamTable.h"
#include "epicsExport.h"

namespace {

double monotonicNow()
{
    // The monotonic clock does not jump when the time of day is set, so the difference of two
    // readings is a true duration.
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// libhdf5 works deep in its own stack.
const int minimumStack = 2 * 1024 * 1024;

} // namespace

/* The NDFileHDF5 parameters, each with its starting value. */
const asynParamRow<NDFileHDF5> NDFileHDF5::hdf5Params[] = {
    asynParam(str_NDFileHDF5_compressionType, asynParamInt32, &NDFileHDF5::NDFileHDF5_compressionType, NDFileHDF5Options().compression),
    asynParam(str_NDFileHDF5_zCompressLevel, asynParamInt32, &NDFileHDF5::NDFileHDF5_zCompressLevel, NDFileHDF5Options().zLevel),
    asynParam(str_NDFileHDF5_bloscShuffleType, asynParamInt32, &NDFileHDF5::NDFileHDF5_bloscShuffleType, NDFileHDF5Options().bloscShuffle),
    asynParam(str_NDFileHDF5_bloscCompressor, asynParamInt32, &NDFileHDF5::NDFileHDF5_bloscCompressor, NDFileHDF5Options().bloscCompressor),
    asynParam(str_NDFileHDF5_bloscCompressLevel, asynParamInt32, &NDFileHDF5::NDFileHDF5_bloscCompressLevel, NDFileHDF5Options().bloscLevel),
    asynParam(str_NDFileHDF5_chunkSizeAuto, asynParamInt32, &NDFileHDF5::NDFileHDF5_chunkSizeAuto, 1),
    asynParam(str_NDFileHDF5_nFramesChunks, asynParamInt32, &NDFileHDF5::NDFileHDF5_nFramesChunks, 0),
    asynParam(str_NDFileHDF5_storeAttributes, asynParamInt32, &NDFileHDF5::NDFileHDF5_storeAttributes, 1),
    asynParam(str_NDFileHDF5_storePerformance, asynParamInt32, &NDFileHDF5::NDFileHDF5_storePerformance, 1),
    asynParam(str_NDFileHDF5_SWMRSupported, asynParamInt32, &NDFileHDF5::NDFileHDF5_SWMRSupported, 1),
    asynParam(str_NDFileHDF5_SWMRMode, asynParamInt32, &NDFileHDF5::NDFileHDF5_SWMRMode, 0),
    asynParam(str_NDFileHDF5_SWMRRunning, asynParamInt32, &NDFileHDF5::NDFileHDF5_SWMRRunning, 0),
    asynParam(str_NDFileHDF5_flushNthFrame, asynParamInt32, &NDFileHDF5::NDFileHDF5_flushNthFrame, 0),
    asynParam(str_NDFileHDF5_SWMRFlushNow, asynParamInt32, &NDFileHDF5::NDFileHDF5_SWMRFlushNow, 0),
    asynParam(str_NDFileHDF5_SWMRCbCounter, asynParamInt32, &NDFileHDF5::NDFileHDF5_SWMRCbCounter, 0),
    asynParam(str_NDFileHDF5_totalRuntime, asynParamFloat64, &NDFileHDF5::NDFileHDF5_totalRuntime, 0.0),
    asynParam(str_NDFileHDF5_totalIoSpeed, asynParamFloat64, &NDFileHDF5::NDFileHDF5_totalIoSpeed, 0.0),
    asynParam(str_NDFileHDF5_chunkBoundaryAlign, asynParamInt32, &NDFileHDF5::NDFileHDF5_chunkBoundaryAlign, NDFileHDF5Options().boundaryAlign),
    asynParam(str_NDFileHDF5_chunkBoundaryThreshold, asynParamInt32, &NDFileHDF5::NDFileHDF5_chunkBoundaryThreshold, NDFileHDF5Options().boundaryThreshold),
    asynParam(str_NDFileHDF5_szipNumPixels, asynParamInt32, &NDFileHDF5::NDFileHDF5_szipNumPixels, NDFileHDF5Options().szipNumPixels),
};

// A stackSize below the minimum is raised, not refused: 0 gives 2097152 bytes, while 4194304 is
// kept.
NDFileHDF5::NDFileHDF5(const char *portName, int queueSize, int blockingCallbacks,
                       const char *NDArrayPort, int NDArrayAddr, int priority, int stackSize)
    // One address, no limit of its own on buffers or memory, one thread; the disk may block;
    // compressed arrays are welcome.
    : NDPluginFile(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 1, 0, 0,
                   asynGenericPointerMask, asynGenericPointerMask, ASYN_CANBLOCK, 1, priority,
                   stackSize > minimumStack ? stackSize : minimumStack, 1, true)
{
    // Fills in the parameter index members, so it must come before any use of them; writeInt32 and
    // writeFloat64 compare against them.
    asynCreateParamTable(this, hdf5Params, sizeof hdf5Params / sizeof hdf5Params[0], 1);

    supportsMultipleArrays = 1;
    setStringParam(NDPluginDriverPluginType, "NDFileHDF5 ver" + NDFileHDF5Writer::libraryVersion());
    // The number is padded to three digits: "/data/", "run" and 7 make "/data/run_007.h5".
    setStringParam(NDFileTemplate, "%s%s_%3.3d.h5");
    // Comes last, once the parameters and their starting values are in place, because arrays may
    // arrive from here on.
    connectToArrayPort();
}

// No thread may run processCallbacks while the writer goes.
NDFileHDF5::~NDFileHDF5() { shutdownPlugin(); }

// Called with the file mutex held and the port lock released: the settings are read under a
// short hold of the port lock.
asynStatus NDFileHDF5::openFile(const char *fileName, NDFileOpenMode_t openMode, NDArray *pArray)
{
    // The mode is tested as a bit mask, here and for NDFileModeMultiple below.
    if (openMode & NDFileModeRead) {
        setFileError("reading HDF5 files is not supported");
        return asynError;
    }
    NDFileHDF5Options opt;
    epicsInt32 v = 0, mode = 0, numCapture = 0;
    // One hold covers all the reads, so the options belong together and no write to a parameter
    // can fall between them. It ends before writer_.open, which may wait on the disk.
    lock();
    getIntegerParam(NDFileHDF5_compressionType, &opt.compression);
    getIntegerParam(NDFileHDF5_zCompressLevel, &opt.zLevel);
    getIntegerParam(NDFileHDF5_bloscShuffleType, &opt.bloscShuffle);
    getIntegerParam(NDFileHDF5_bloscCompressor, &opt.bloscCompressor);
    getIntegerParam(NDFileHDF5_bloscCompressLevel, &opt.bloscLevel);
    getIntegerParam(NDFileHDF5_nFramesChunks, &opt.nFramesChunks);
    getIntegerParam(NDFileHDF5_storeAttributes, &v);
    opt.storeAttributes = v != 0;
    getIntegerParam(NDFileHDF5_storePerformance, &v);
    opt.storePerformance = v != 0;
    getIntegerParam(NDFileHDF5_SWMRMode, &v);
    opt.swmr = v != 0;
    getIntegerParam(NDFileHDF5_flushNthFrame, &opt.flushNthFrame);
    getIntegerParam(NDFileHDF5_chunkBoundaryAlign, &opt.boundaryAlign);
    getIntegerParam(NDFileHDF5_chunkBoundaryThreshold, &opt.boundaryThreshold);
    getIntegerParam(NDFileHDF5_szipNumPixels, &opt.szipNumPixels);
    getIntegerParam(NDFileWriteMode, &mode);
    getIntegerParam(NDFileNumCapture, &numCapture);
    unlock();
    opt.multiFrame = (openMode & NDFileModeMultiple) != 0;
    // The capture count is passed on only for a multi-frame file: 100 gives 100 there, but 0 in a
    // single-frame file. A zero or negative count also gives 0.
    opt.maxFrames = opt.multiFrame && numCapture > 0 ? numCapture : 0;
    std::string why;
    // On failure the function leaves before the counters and the running flag are touched.
    if (!writer_.open(fileName, pArray, pFileAttributes, opt, &why)) {
        setFileError(why);
        return asynError;
    }
    // A new file starts its figures afresh. flushesSeen_ and the published counter are both
    // zeroed, so that writeFile sees the first flush as a change.
    flushesSeen_ = 0;
    bytes_ = 0;
    openTime_ = monotonicNow();
    lock();
    // Asks the writer whether SWMR is really running, instead of repeating the mode that was
    // requested.
    setIntegerParam(NDFileHDF5_SWMRRunning, writer_.swmrRunning() ? 1 : 0);
    setIntegerParam(NDFileHDF5_SWMRCbCounter, 0);
    callParamCallbacks();
    unlock();
    return asynSuccess;
}

asynStatus NDFileHDF5::writeFile(NDArray *pArray)
{
    std::string why;
    if (!writer_.write(pArray, pFileAttributes, &why)) {
        setFileError(why);
        return asynError;
    }
    // A compressed array counts by its compressed size, so the speed worked out at closing
    // reflects the bytes handed over, not the size of the unpacked image.
    bytes_ += static_cast<double>(pArray->codec.empty() ? pArray->dataSize : pArray->compressedSize);
    // The port lock is taken and callbacks made only when the flush count has moved, which spares
    // the other frames that cost.
    if (writer_.flushCount() != flushesSeen_) {
        flushesSeen_ = writer_.flushCount();
        lock();
        setIntegerParam(NDFileHDF5_SWMRCbCounter, flushesSeen_);
        callParamCallbacks();
        unlock();
    }
    return asynSuccess;
}

asynStatus NDFileHDF5::readFile(NDArray **pArray)
{
    *pArray = nullptr;
    // The caller's pointer is already null here, so it cannot mistake an old array for a result.
    setFileError("reading HDF5 files is not supported");
    return asynError;
}

asynStatus NDFileHDF5::closeFile()
{
    std::string why;
    const bool ok = writer_.close(&why);
    // Read after the close, so time spent writing out the last data counts towards the runtime.
    const double runtime = monotonicNow() - openTime_;
    lock();
    setIntegerParam(NDFileHDF5_SWMRRunning, 0);
    setDoubleParam(NDFileHDF5_totalRuntime, runtime);
    // Megabytes of 1e6 bytes per second: 500000000 bytes in 2 s give 250. A runtime of zero gives
    // 0 instead of a division by zero.
    setDoubleParam(NDFileHDF5_totalIoSpeed, runtime > 0 ? bytes_ / runtime / 1e6 : 0.0);
    callParamCallbacks();
    unlock();
    // The error is returned only now, so the running flag is cleared and the figures are posted
    // even when the close failed.
    if (!ok) {
        setFileError(why);
        return asynError;
    }
    return asynSuccess;
}

size_t NDFileHDF5::framesInFile() { return writer_.framesWritten(); }

namespace {

// The settings fixed while a file is open, and the values each takes.
struct Setting {
    // A pointer to member, because the index is known only once the parameters are created; one
    // static table thus serves every plugin instance.
    int NDFileHDF5::*index;
    // True when the value may not change while a file is open.
    bool layout;
    // Both ends are allowed. A max of INT_MAX means no upper limit.
    int min, max;
};

} // namespace

// Runs through its checks in order: base class parameters, read-only ones, range, open file, then
// the special cases. A value is stored only after passing them all, so a refused write leaves the
// old one.
asynStatus NDFileHDF5::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int function = pasynUser->reason;
    // Relies on compressionType being the first row of hdf5Params. A row placed ahead of it would
    // get a lower index and be sent to the base class, past the checks below.
    if (function < NDFileHDF5_compressionType) return NDPluginFile::writeInt32(pasynUser, value);
    static const int any = INT_MAX;
    static const Setting settings[] = {
        {&NDFileHDF5::NDFileHDF5_compressionType, true, HDF5CompressNone, HDF5CompressLZ4},
        {&NDFileHDF5::NDFileHDF5_zCompressLevel, true, 0, 9},
        {&NDFileHDF5::NDFileHDF5_bloscShuffleType, true, 0, 2},
        {&NDFileHDF5::NDFileHDF5_bloscCompressor, true, 0, 5},
        {&NDFileHDF5::NDFileHDF5_bloscCompressLevel, true, 0, 9},
        {&NDFileHDF5::NDFileHDF5_chunkSizeAuto, true, 0, 1},
        {&NDFileHDF5::NDFileHDF5_nFramesChunks, true, 0, any},
        {&NDFileHDF5::NDFileHDF5_storeAttributes, true, 0, 1},
        {&NDFileHDF5::NDFileHDF5_storePerformance, true, 0, 1},
        {&NDFileHDF5::NDFileHDF5_SWMRMode, true, 0, 1},
        {&NDFileHDF5::NDFileHDF5_flushNthFrame, false, 0, any},
        {&NDFileHDF5::NDFileHDF5_chunkBoundaryAlign, true, 0, any},
        {&NDFileHDF5::NDFileHDF5_chunkBoundaryThreshold, true, 1, any},
        {&NDFileHDF5::NDFileHDF5_szipNumPixels, true, 2, 32},
    };
    const char *name = "";
    getParamName(function, &name);
    if (function == NDFileHDF5_SWMRSupported || function == NDFileHDF5_SWMRRunning ||
        function == NDFileHDF5_SWMRCbCounter)
        return refuse(pasynUser, std::string(name) + " is read-only: the plugin sets it");
    // A parameter without a row, such as SWMRFlushNow, matches nothing and goes on unchecked.
    for (const Setting &s : settings) {
        if (this->*s.index != function) continue;
        // The message depends on the limit: zCompressLevel 12 "is not in 0..9", while
        // nFramesChunks -1 "is below 0".
        if (value < s.min || value > s.max)
            return refuse(pasynUser, std::string(name) + " " + std::to_string(value) +
                                         (s.max == any ? " is below " + std::to_string(s.min)
                                                       : " is not in " + std::to_string(s.min) +
                                                             ".." + std::to_string(s.max)));
        if (s.layout && isFileOpen()) {
            reportError(std::string(name) + " cannot change while a file is open");
            callParamCallbacks();
            flushConsole();
            return refuseWithMessage(pasynUser);
        }
    }
    asynStatus status = asynSuccess;
    std::string why;
    // The table has already limited the value to 2..32; 15 passes there and is stopped here.
    if (function == NDFileHDF5_szipNumPixels && value % 2 != 0)
        return refuse(pasynUser, std::string(name) + " " + std::to_string(value) +
                                     " is odd: szip takes an even number of pixels a block");
    // A value within range can still name a compression that is not available, in which case the
    // parameter keeps its previous value.
    if (function == NDFileHDF5_compressionType &&
        !NDFileHDF5Writer::compressionAvailable(value, &why)) {
        reportError(why);
        status = asynError;
    } else if (function == NDFileHDF5_SWMRFlushNow) {
        // Writing 0 matches neither branch with an error, so it flushes nothing and succeeds.
        if (value && isFileOpen()) {
            status = runFileOperation(
                [&] {
                    std::string error;
                    if (!writer_.flush(&error)) {
                        setFileError(error);
                        return asynError;
                    }
                    return asynSuccess;
                },
                &why);
            if (status == asynSuccess) {
                // Records the count here too, so the next writeFile does not post this same flush
                // as a new one.
                flushesSeen_ = writer_.flushCount();
                setIntegerParam(NDFileHDF5_SWMRCbCounter, flushesSeen_);
            } else {
                reportError("Error flushing file: " + why);
            }
        } else if (value) {
            reportError("Error flushing file: no file is open");
            status = asynError;
        }
        // FlushNow is a busy record: it ends on the 0 that follows the 1, done or refused.
        setIntegerParam(NDFileHDF5_SWMRFlushNow, 1);
        // No callbacks run between the two settings; those at the end of the function find the
        // parameter at 0.
        setIntegerParam(NDFileHDF5_SWMRFlushNow, 0);
    } else {
        setIntegerParam(function, value);
    }
    // Reached on failure as well, so that the reported error and the ended FlushNow are posted
    // before the write is refused.
    callParamCallbacks();
    flushConsole();
    if (status != asynSuccess) return refuseWithMessage(pasynUser);
    return status;
}

// Runtime and speed are results set by closeFile, so clients may not write them; other parameters
// go to the base class.
asynStatus NDFileHDF5::writeFloat64(asynUser *pasynUser, epicsFloat64 value)
{
    const int function = pasynUser->reason;
    if (function == NDFileHDF5_totalRuntime || function == NDFileHDF5_totalIoSpeed) {
        const char *name = "";
        getParamName(function, &name);
        return refuse(pasynUser, std::string(name) + " is read-only: the plugin sets it");
    }
    return NDPluginFile::writeFloat64(pasynUser, value);
}

// ---------------------------------------------------------------------------------------------

extern "C" int NDFileHDF5Configure(const char *portName, int queueSize, int blockingCallbacks,
                                   const char *NDArrayPort, int NDArrayAddr, int priority,
                                   int stackSize)
{
    return NDPluginFileConfigure<NDFileHDF5>(portName, queueSize, blockingCallbacks, NDArrayPort,
                                             NDArrayAddr, priority, stackSize);
}

static void NDFileHDF5Register(void)
{
    NDPluginFileRegisterConfigure<NDFileHDF5Configure>("NDFileHDF5Configure");
}

// Makes the registrar known to EPICS, which can then run it at IOC startup to add the configure
// command to the shell.
epicsExportRegistrar(NDFileHDF5Register);
