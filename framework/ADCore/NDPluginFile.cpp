#include "NDPluginFile.h"

#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "NDFileName.h"
#include "asynDriver.h"
#include "asynParamTable.h"

static const char *driverName = "NDPluginFile";

/* The file parameters, each with its starting value. */
const asynParamRow<NDPluginFile> NDPluginFile::fileParams[] = {
    asynParam(NDFilePathString, asynParamOctet, &NDPluginFile::NDFilePath, ""),
    asynParam(NDFilePathExistsString, asynParamInt32, &NDPluginFile::NDFilePathExists, 0),
    // No start of its own: the database's CreateDirectory (its CREATE_DIR, or what autosave
    // restores) gives the first value, which a driver value would override at init.
    asynParam(NDFileCreateDirString, asynParamInt32, &NDPluginFile::NDFileCreateDir),
    asynParam(NDFileNameString, asynParamOctet, &NDPluginFile::NDFileName, ""),
    asynParam(NDFileNumberString, asynParamInt32, &NDPluginFile::NDFileNumber, 0),
    asynParam(NDFileTemplateString, asynParamOctet, &NDPluginFile::NDFileTemplate, "%s%s_%3.3d.dat"),
    asynParam(NDAutoIncrementString, asynParamInt32, &NDPluginFile::NDAutoIncrement, 0),
    asynParam(NDFullFileNameString, asynParamOctet, &NDPluginFile::NDFullFileName, ""),
    asynParam(NDFileFormatString, asynParamInt32, &NDPluginFile::NDFileFormat, 0),
    asynParam(NDAutoSaveString, asynParamInt32, &NDPluginFile::NDAutoSave, 0),
    asynParam(NDWriteFileString, asynParamInt32, &NDPluginFile::NDWriteFile, 0),
    asynParam(NDReadFileString, asynParamInt32, &NDPluginFile::NDReadFile, 0),
    asynParam(NDFileWriteModeString, asynParamInt32, &NDPluginFile::NDFileWriteMode, NDFileModeSingle),
    asynParam(NDFileNumCaptureString, asynParamInt32, &NDPluginFile::NDFileNumCapture, 1),
    asynParam(NDFileNumCapturedString, asynParamInt32, &NDPluginFile::NDFileNumCaptured, 0),
    asynParam(NDFileCaptureString, asynParamInt32, &NDPluginFile::NDFileCapture, 0),
    asynParam(NDFileFreeCaptureString, asynParamInt32, &NDPluginFile::NDFileFreeCapture, 0),
    asynParam(NDFileDeleteDriverFileString, asynParamInt32, &NDPluginFile::NDFileDeleteDriverFile, 0),
    asynParam(NDFileLazyOpenString, asynParamInt32, &NDPluginFile::NDFileLazyOpen, 0),
    asynParam(NDFileTempSuffixString, asynParamOctet, &NDPluginFile::NDFileTempSuffix, ""),
    asynParam(NDFileWriteStatusString, asynParamInt32, &NDPluginFile::NDFileWriteStatus, NDFileWriteOK),
    asynParam(NDFileWriteMessageString, asynParamOctet, &NDPluginFile::NDFileWriteMessage, ""),
};


NDPluginFile::NDPluginFile(const char *portName, int queueSize, int blockingCallbacks,
                           const char *NDArrayPort, int NDArrayAddr, int maxAddr, int maxBuffers,
                           size_t maxMemory, int interfaceMask, int interruptMask, int asynFlags,
                           int autoConnect, int priority, int stackSize, int maxThreads,
                           bool compressionAware)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, maxAddr,
                     maxBuffers, maxMemory, interfaceMask, interruptMask, asynFlags, autoConnect,
                     priority, stackSize, maxThreads, compressionAware),
      pFileAttributes(new NDAttributeList), supportsMultipleArrays(0),
      compressionAware_(compressionAware)
{
    asynCreateParamTable(this, fileParams, sizeof fileParams / sizeof fileParams[0], 1);
    // A file writer is the end of its chain: it sends no arrays on.
    setIntegerParam(NDArrayCallbacks, 0);
}

NDPluginFile::~NDPluginFile()
{
    shutdownPlugin();
    freeCaptureBuffer();
    if (pLast_) pLast_->release();
    pLast_ = nullptr;
    delete pFileAttributes;
}

// ---------------------------------------------------------------------------------------------
// Status and messages: every open, write and close starts by clearing them, so they describe
// the last operation; a failure also gives one console line.

void NDPluginFile::reportOK()
{
    setIntegerParam(NDFileWriteStatus, NDFileWriteOK);
    setStringParam(NDFileWriteMessage, "");
}

// Records the failure in the status parameters and queues the text for flushConsole. A second
// error in the same request replaces the first, so callers that add detail read the old message
// and pass it in again.
void NDPluginFile::reportError(const std::string &message)
{
    setIntegerParam(NDFileWriteStatus, NDFileWriteError);
    setStringParam(NDFileWriteMessage, message);
    consoleLine_ = message;
}

namespace {

// What failures of one kind share: their message up to the first path, quotation or number
// (a digit inside a word, as in HDF5, is part of the word).
std::string failureKind(const std::string &message)
{
    size_t i = 0;
    for (; i < message.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(message[i]);
        if (c == '/' || c == '"' || c == '\'') break;
        if (isdigit(c) && (i == 0 || !isalpha(static_cast<unsigned char>(message[i - 1])))) break;
    }
    return message.substr(0, i);
}

} // namespace

void NDPluginFile::flushConsole()
{
    if (consoleLine_.empty()) return;
    FailureRun &run = failureRuns_[failureKind(consoleLine_)];
    run.last = consoleLine_;
    consoleLine_.clear();
    ++run.count;
    if (run.count == 1) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: %s\n", driverName, portName,
                  run.last.c_str());
        run.accounted = 1;
    } else if (run.count % 1000 == 0) {
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: %u more like it, the last: %s\n",
                  driverName, portName, run.count - run.accounted, run.last.c_str());
        run.accounted = run.count;
    }
}

void NDPluginFile::endFailureRuns()
{
    for (auto &kv : failureRuns_) {
        const FailureRun &run = kv.second;
        if (run.count > run.accounted)
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                      "%s:%s: %u more like it, the last: %s (%u in all)\n", driverName, portName,
                      run.count - run.accounted, run.last.c_str(), run.count);
    }
    failureRuns_.clear();
}

asynStatus NDPluginFile::refuse(asynUser *pasynUser, const std::string &why)
{
    asynSetError(pasynUser, "%s: %s", portName, why.c_str());
    return asynError;
}

asynStatus NDPluginFile::refuseWithMessage(asynUser *pasynUser)
{
    std::string message;
    getStringParam(NDFileWriteMessage, message);
    return refuse(pasynUser, message.empty() ? "request failed" : message);
}

// Holds the detail behind a failing status. The callers of the file methods clear it first, copy
// it while they still hold the file mutex, and append it to their own message after a colon.
void NDPluginFile::setFileError(const std::string &why) { fileError_ = why; }

// Runs op under the same locking as the file methods. The caller must hold the port lock, and must
// expect parameters and members to have changed when this returns, since the lock was released
// meanwhile.
asynStatus NDPluginFile::runFileOperation(const std::function<asynStatus()> &op, std::string *error)
{
    unlock(); // the disk may be slow: let the port go on
    asynStatus status;
    {
        std::lock_guard<std::mutex> guard(fileMutex_);
        fileError_.clear();
        status = op();
        // Copied before the mutex is released, because the next file operation clears fileError_.
        if (error) *error = fileError_;
    }
    lock();
    return status;
}

// ---------------------------------------------------------------------------------------------
// Geometry: what a multi-array file or the capture buffer needs to stay the same.

void NDPluginFile::Shape::take(const NDArray *a)
{
    valid = true;
    ndims = a->ndims;
    dataType = a->dataType;
    codec = a->codec.name;
    for (int i = 0; i < ND_ARRAY_MAX_DIMS; ++i) dims[i] = i < a->ndims ? a->dims[i].size : 0;
}

bool NDPluginFile::Shape::matches(const NDArray *a) const
{
    if (!valid || !a || a->ndims != ndims || a->dataType != dataType || a->codec.name != codec)
        return false;
    for (int i = 0; i < ndims; ++i)
        if (a->dims[i].size != dims[i]) return false;
    return true;
}

// ---------------------------------------------------------------------------------------------
// The file methods run with the port lock released, so the camera's callbacks and the
// clients' requests go on while the disk works; the file mutex keeps them one at a time. The
// port lock is never taken while the file mutex is held by this class, so the order is always
// port lock released -> file mutex -> port lock again after the file mutex is released.

asynStatus NDPluginFile::openFileBase(NDFileOpenMode_t openMode, NDArray *pArray)
{
    static const char *functionName = "openFileBase";
    reportOK();
    std::string path, name, fileTemplate, suffix, fullName, why;
    epicsInt32 number = 0, autoIncrement = 0;
    getStringParam(NDFilePath, path);
    getStringParam(NDFileName, name);
    getStringParam(NDFileTemplate, fileTemplate);
    getStringParam(NDFileTempSuffix, suffix);
    getIntegerParam(NDFileNumber, &number);
    getIntegerParam(NDAutoIncrement, &autoIncrement);
    if (!NDFileBuildName(fileTemplate.c_str(), path.c_str(), name.c_str(), number, fullName, &why)) {
        reportError("Error creating full file name: " + why);
        return asynError;
    }
    if (autoIncrement) setIntegerParam(NDFileNumber, number + 1);
    setStringParam(NDFullFileName, fullName);
    // Opening re-checks the directory but never creates it.
    setIntegerParam(NDFilePathExists, NDFileDirectoryExists(path) ? 1 : 0);
    const std::string openName = (openMode & NDFileModeWrite) ? fullName + suffix : fullName;
    callParamCallbacks();

    // A new file takes the attributes as they are now, and only those the file names now.
    pFileAttributes->clear();
    getAttributes(pFileAttributes);
    if (pArray) pArray->reserve(); // held across the unlock
    unlock(); // the disk may be slow: let the port go on
    asynStatus status;
    std::string error;
    {
        std::lock_guard<std::mutex> guard(fileMutex_);
        fileError_.clear();
        status = openFile(openName.c_str(), openMode, pArray);
        error = fileError_;
    }
    lock();
    if (pArray) pArray->release();
    asynPrint(pasynUserSelf, ASYN_TRACE_FLOW, "%s:%s: %s %s, status=%d\n", driverName,
              functionName, (openMode & NDFileModeWrite) ? "created" : "opened", openName.c_str(),
              status);
    if (status != asynSuccess) {
        reportError("Error opening file " + openName + ", status=" + std::to_string(status) +
                    (error.empty() ? "" : ": " + error));
        return status;
    }
    fileOpen_ = true;
    openName_ = openName;
    finalName_ = fullName;
    if (pArray) fileShape_.take(pArray);
    return asynSuccess;
}

asynStatus NDPluginFile::writeFileBase(NDArray *pArray)
{
    reportOK();
    if (!fileOpen_) return asynDisabled;
    getAttributes(pFileAttributes); // each frame's values of the writer's own attributes
    pArray->reserve(); // held across the unlock
    unlock(); // the disk may be slow: let the port go on
    asynStatus status;
    std::string error;
    {
        std::lock_guard<std::mutex> guard(fileMutex_);
        fileError_.clear();
        status = writeFile(pArray);
        error = fileError_;
    }
    lock();
    if (status != asynSuccess) {
        pArray->release();
        reportError("Error writing file " + openName_ + ", status=" + std::to_string(status) +
                    (error.empty() ? "" : ": " + error));
        return status;
    }
    epicsInt32 deleteDriverFile = 0;
    getIntegerParam(NDFileDeleteDriverFile, &deleteDriverFile);
    NDAttribute *driverFile = pArray->pAttributeList->find("DriverFileName");
    char driverFileName[512] = "";
    if (deleteDriverFile && driverFile &&
        driverFile->getValue(NDAttrString, driverFileName, sizeof(driverFileName)) == 0 &&
        driverFileName[0] && unlink(driverFileName) != 0)
        asynPrint(pasynUserSelf, ASYN_TRACE_WARNING, "%s:%s: cannot delete driver file %s: %s\n",
                  driverName, portName, driverFileName, strerror(errno));
    pArray->release();
    endFailureRuns(); // a frame written ends every run of failures
    return asynSuccess;
}

// Closes the file and gives it its final name. With no file open it succeeds at once and leaves
// the status and message alone, so an earlier error stays visible.
asynStatus NDPluginFile::closeFileBase()
{
    if (!fileOpen_) return asynSuccess;
    reportOK();
    // Copied because another open may replace both members while the port lock is released.
    const std::string openName = openName_, finalName = finalName_;
    // Cleared before the lock is released: a second close arriving meanwhile returns at once, and
    // a write gets asynDisabled instead of reaching a file that is being closed.
    fileOpen_ = false;
    unlock(); // the disk may be slow: let the port go on
    asynStatus status;
    std::string error, renameError;
    {
        std::lock_guard<std::mutex> guard(fileMutex_);
        fileError_.clear();
        status = closeFile();
        error = fileError_;
        // A file that failed may have been removed by its writer; one that holds data is kept
        // under its name whether or not its last write succeeded.
        if (openName != finalName && access(openName.c_str(), F_OK) == 0 &&
            rename(openName.c_str(), finalName.c_str()) != 0)
            renameError = strerror(errno);
    }
    lock();
    if (status != asynSuccess) {
        reportError("Error closing file " + openName + ", status=" + std::to_string(status) +
                    (error.empty() ? "" : ": " + error));
        return status;
    }
    // A rename error is reported only when the close itself succeeded; otherwise the close's error
    // is the one kept.
    if (!renameError.empty()) {
        reportError("Error renaming temporary file " + openName + " to " + finalName + ": " +
                    renameError);
        return asynError;
    }
    return asynSuccess;
}

// Opens, reads and closes one file, then sends the array to the clients of this port. The
// reference that readFile hands over is released here after the callbacks.
asynStatus NDPluginFile::readFileBase()
{
    asynStatus status = openFileBase(NDFileModeRead, nullptr);
    if (status != asynSuccess) return status;
    NDArray *pArray = nullptr;
    std::string error;
    unlock(); // the disk may be slow: let the port go on
    {
        std::lock_guard<std::mutex> guard(fileMutex_);
        fileError_.clear();
        status = readFile(&pArray);
        error = fileError_;
    }
    lock();
    // Taken before closeFileBase releases the port lock, when another open could change openName_.
    const std::string name = openName_;
    closeFileBase();
    // Reported after the close, because closeFileBase clears the status first. A read that
    // succeeds without delivering an array counts as a failure too.
    if (status != asynSuccess || !pArray) {
        reportError("Error reading file " + name + ", status=" + std::to_string(status) +
                    (error.empty() ? "" : ": " + error));
        return asynError;
    }
    // What was read goes on down the chain as an array of this port.
    unlock(); // array callbacks run without the port lock
    doCallbacksGenericPointer(pArray, NDArrayData, 0);
    lock();
    pArray->release();
    return asynSuccess;
}

// ---------------------------------------------------------------------------------------------
// Modes

// One array, one file. The name is built (and numbered) afresh for it.
asynStatus NDPluginFile::writeSingle(NDArray *pArray)
{
    asynStatus status = openFileBase(NDFileModeWrite, pArray);
    if (status != asynSuccess) return status;
    status = writeFileBase(pArray);
    if (status != asynSuccess) {
        std::string message;
        // Saved here because closeFileBase begins by clearing the message.
        getStringParam(NDFileWriteMessage, message);
        closeFileBase();
        reportError(message); // the write's failure, not the close's success, is the news
        return status;
    }
    return closeFileBase();
}

// Copies pArray, refilling pReuse when possible. The call takes over the caller's reference to
// pReuse: it comes back as the result, or is released when the copy into it fails. The caller must
// therefore replace its pointer with the result, which is null when no copy could be made.
NDArray *NDPluginFile::copyOf(NDArray *pArray, NDArray *pReuse)
{
    if (pReuse) {
        if (pNDArrayPool->copy(pArray, pReuse, true)) return pReuse;
        pReuse->release();
    }
    return pNDArrayPool->copy(pArray, nullptr, true);
}

// Drops the references held by the buffer. The captured count is left to the callers, which set it
// themselves.
void NDPluginFile::freeCaptureBuffer()
{
    for (NDArray *a : capture_) a->release();
    capture_.clear();
}

// Writes the captured arrays into one file if the format holds many, otherwise into one file each.
// The buffer is empty afterwards even if the write fails, so a failed save cannot be repeated from
// memory.
asynStatus NDPluginFile::writeCaptureBuffer()
{
    if (capture_.empty()) {
        reportError("ERROR, no capture buffer present");
        return asynError;
    }
    setIntegerParam(NDWriteFile, 1);
    callParamCallbacks();
    // Taken out of the buffer first: a Capture=1 during the write starts a new one.
    std::vector<NDArray *> arrays;
    arrays.swap(capture_);
    asynStatus status = asynSuccess;
    size_t written = 0;
    int remaining = static_cast<int>(arrays.size());
    if (supportsMultipleArrays) {
        // The first array gives the file its layout; processCallbacks let only arrays of the same
        // shape into the buffer.
        status = openFileBase(static_cast<NDFileOpenMode_t>(NDFileModeWrite | NDFileModeMultiple),
                              arrays[0]);
        for (size_t i = 0; status == asynSuccess && i < arrays.size(); ++i) {
            status = writeFileBase(arrays[i]);
            if (status != asynSuccess) break;
            ++written;
            // The count runs down as arrays reach the disk: with three held, clients see 2, 1 and
            // 0.
            setIntegerParam(NDFileNumCaptured, --remaining);
            callParamCallbacks();
        }
        if (fileOpen_) {
            // Message, frame count and name are read while the file is still open. If the write
            // failed and the close worked, they form one combined message; if the close failed
            // too, its own message stays, but the write's status is returned.
            std::string message;
            getStringParam(NDFileWriteMessage, message);
            const size_t frames = framesInFile();
            const std::string name = finalName_;
            asynStatus closeStatus = closeFileBase();
            if (status != asynSuccess && closeStatus == asynSuccess)
                reportError(message + "; " + name + " closed with " + std::to_string(frames) +
                            " frames");
            else if (status == asynSuccess)
                status = closeStatus;
        }
    } else {
        for (size_t i = 0; status == asynSuccess && i < arrays.size(); ++i) {
            status = writeSingle(arrays[i]);
            if (status != asynSuccess) break;
            ++written;
            setIntegerParam(NDFileNumCaptured, --remaining);
            callParamCallbacks();
        }
        if (status != asynSuccess) {
            std::string message;
            getStringParam(NDFileWriteMessage, message);
            // Files finished before the failure stay on disk, so the message says how many there
            // are.
            reportError(message + "; " + std::to_string(written) + " files written before it");
        }
    }
    for (NDArray *a : arrays) a->release();
    setIntegerParam(NDFileNumCaptured, 0);
    setIntegerParam(NDWriteFile, 0);
    return status;
}

asynStatus NDPluginFile::startCapture()
{
    epicsInt32 mode = 0, lazy = 0;
    getIntegerParam(NDFileWriteMode, &mode);
    getIntegerParam(NDFileLazyOpen, &lazy);
    if (mode == NDFileModeSingle) {
        reportError("ERROR: capture not supported in Single mode");
        setIntegerParam(NDFileCapture, 0);
        return asynError;
    }
    const bool lazyStream = mode == NDFileModeStream && lazy;
    if (!pLast_ && !lazyStream) {
        reportError("ERROR: capture needs an array first, for its dimensions and data type");
        setIntegerParam(NDFileCapture, 0);
        return asynError;
    }
    reportOK();
    endFailureRuns();
    setIntegerParam(NDFileNumCaptured, 0);
    if (mode == NDFileModeCapture) {
        freeCaptureBuffer();
        setIntegerParam(NDFileCapture, 1);
        return asynSuccess;
    }
    // Stream
    if (fileOpen_) closeFileBase();
    setIntegerParam(NDFileCapture, 1);
    setIntegerParam(NDWriteFile, 1);
    if (supportsMultipleArrays && !lazyStream) {
        asynStatus status = openFileBase(
            static_cast<NDFileOpenMode_t>(NDFileModeWrite | NDFileModeMultiple), pLast_);
        if (status != asynSuccess) {
            setIntegerParam(NDFileCapture, 0);
            setIntegerParam(NDWriteFile, 0);
            return status;
        }
    }
    return asynSuccess;
}

void NDPluginFile::stopCapture()
{
    epicsInt32 mode = 0;
    getIntegerParam(NDFileWriteMode, &mode);
    setIntegerParam(NDFileCapture, 0);
    endFailureRuns();
    if (mode == NDFileModeStream) {
        if (fileOpen_) closeFileBase();
        setIntegerParam(NDWriteFile, 0);
    }
}

// Writes one array of a running stream and ends the stream on failure or when the requested number
// is reached. A return before the count is raised means that this array was not counted.
void NDPluginFile::processStream(NDArray *pArray)
{
    epicsInt32 numCapture = 0, numCaptured = 0;
    getIntegerParam(NDFileNumCapture, &numCapture);
    getIntegerParam(NDFileNumCaptured, &numCaptured);
    asynStatus status;
    if (supportsMultipleArrays) {
        // This is where a lazy stream gets its file, with this array as the layout for all that
        // follow.
        if (!fileOpen_) {
            status = openFileBase(
                static_cast<NDFileOpenMode_t>(NDFileModeWrite | NDFileModeMultiple), pArray);
            if (status != asynSuccess) {
                setIntegerParam(NDFileCapture, 0);
                setIntegerParam(NDWriteFile, 0);
                return;
            }
        }
        // A skipped frame does not count towards NDFileNumCapture. The error stays in the status
        // until the next matching frame is written, since writeFileBase clears it.
        if (!fileShape_.matches(pArray)) {
            // Another shape or type than the file's frames: skipped, the stream goes on.
            reportError("Invalid frame. Ignoring.");
            return;
        }
        status = writeFileBase(pArray);
        if (status == asynDisabled) return; // the stream was stopped while this array waited
        if (status != asynSuccess) {
            std::string message;
            getStringParam(NDFileWriteMessage, message);
            // Close the file with what it holds, and stop.
            const size_t frames = framesInFile();
            const std::string name = finalName_;
            // If the close fails as well, its own error is left in place instead of the combined
            // message.
            if (closeFileBase() == asynSuccess)
                reportError(message + "; " + name + " closed with " + std::to_string(frames) +
                            " frames");
            setIntegerParam(NDFileCapture, 0);
            setIntegerParam(NDWriteFile, 0);
            return;
        }
    } else {
        status = writeSingle(pArray);
        if (status != asynSuccess) {
            std::string message;
            getStringParam(NDFileWriteMessage, message);
            reportError(message + "; " + std::to_string(numCaptured) + " files written before it");
            setIntegerParam(NDFileCapture, 0);
            setIntegerParam(NDWriteFile, 0);
            return;
        }
    }
    // The stream may have been stopped (and its file closed) while this array was written.
    epicsInt32 capture = 0;
    getIntegerParam(NDFileCapture, &capture);
    setIntegerParam(NDFileNumCaptured, ++numCaptured);
    // With NDFileNumCapture at 3, the third written array closes the file and ends the stream.
    // Zero or a negative number sets no limit, and the stream runs until it is stopped.
    if (capture && numCapture > 0 && numCaptured >= numCapture) {
        closeFileBase();
        setIntegerParam(NDFileCapture, 0);
        setIntegerParam(NDWriteFile, 0);
    }
}

void NDPluginFile::processCallbacks(NDArray *pArray)
{
    NDPluginDriver::beginProcessCallbacks(pArray);
    if (!pArray->codec.empty() && !compressionAware_) {
        // Refused and counted as a drop, as the arrays a full queue turns away.
        epicsInt32 dropped = 0;
        getIntegerParam(NDPluginDriverDroppedArrays, &dropped);
        setIntegerParam(NDPluginDriverDroppedArrays, dropped + 1);
        reportError("Refused compressed array " + std::to_string(pArray->uniqueId) + " (codec " +
                    pArray->codec.name + "): this writer stores uncompressed pixels only");
        callParamCallbacks();
        flushConsole();
        return;
    }
    epicsInt32 mode = 0, capture = 0, autoSave = 0, numCapture = 0;
    getIntegerParam(NDFileWriteMode, &mode);
    getIntegerParam(NDFileCapture, &capture);
    getIntegerParam(NDAutoSave, &autoSave);
    getIntegerParam(NDFileNumCapture, &numCapture);
    // While nothing is being written, the newest array is kept: what WriteFile writes in
    // Single mode, and the layout of a capture or stream started before the next array.
    // Frames being written are not copied.
    const bool writing = mode == NDFileModeSingle ? autoSave != 0 : capture != 0;
    if (!writing) pLast_ = copyOf(pArray, pLast_);
    switch (mode) {
    case NDFileModeSingle:
        if (autoSave) writeSingle(pArray);
        break;
    case NDFileModeCapture:
        if (!capture) break;
        if (!capture_.empty() && !fileShape_.matches(pArray)) break;
        if (capture_.empty()) fileShape_.take(pArray);
        if (NDArray *pCopy = copyOf(pArray, nullptr)) {
            capture_.push_back(pCopy);
        } else {
            reportError("ERROR: no memory for the capture buffer: " +
                        std::to_string(capture_.size()) + " arrays held");
            setIntegerParam(NDFileCapture, 0);
            break;
        }
        setIntegerParam(NDFileNumCaptured, static_cast<int>(capture_.size()));
        if (static_cast<int>(capture_.size()) >= numCapture) {
            // Capture ends once its file is written: a put to Capture completes on that 0.
            if (autoSave) writeCaptureBuffer();
            setIntegerParam(NDFileCapture, 0);
        }
        break;
    case NDFileModeStream:
        if (capture) processStream(pArray);
        break;
    default:
        break;
    }
    callParamCallbacks();
    flushConsole();
}

// ---------------------------------------------------------------------------------------------
// Requests

void NDPluginFile::setPath(const std::string &requested)
{
    // The path is stored in normalized form whether or not the directory exists; NDFilePathExists
    // tells clients which it is.
    const std::string path = NDFilePathNormalize(requested);
    setStringParam(NDFilePath, path);
    bool exists = NDFileDirectoryExists(path);
    epicsInt32 depth = 0;
    getIntegerParam(NDFileCreateDir, &depth);
    // Directories are created only here, when a path is written. Changing NDFileCreateDir later
    // has no effect until the path is written again.
    if (!exists && depth != 0 && !path.empty()) {
        std::string why;
        if (NDFileMakeDirectories(path, depth, &why)) {
            reportOK();
        } else {
            reportError("Error creating directory: " + why);
        }
        // The directory is looked up again instead of relying on the result of creating it, so the
        // parameter shows what is on disk.
        exists = NDFileDirectoryExists(path);
    }
    setIntegerParam(NDFilePathExists, exists ? 1 : 0);
}

asynStatus NDPluginFile::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int function = pasynUser->reason;
    if (function < NDFilePath) return NDPluginDriver::writeInt32(pasynUser, value);
    asynStatus status = asynSuccess;
    if (function == NDFileCapture) {
        status = value ? startCapture() : (stopCapture(), asynSuccess);
    } else if (function == NDWriteFile) {
        if (value) {
            epicsInt32 mode = 0;
            getIntegerParam(NDFileWriteMode, &mode);
            if (mode == NDFileModeSingle) {
                setIntegerParam(NDWriteFile, 1);
                callParamCallbacks();
                if (pLast_) {
                    status = writeSingle(pLast_);
                } else {
                    reportError("ERROR: no array to write yet");
                    status = asynError;
                }
                setIntegerParam(NDWriteFile, 0);
            } else if (mode == NDFileModeCapture) {
                status = writeCaptureBuffer();
            }
            // Stream: WriteFile reads 1 while the stream runs; writing it does nothing more.
        }
    } else if (function == NDReadFile) {
        if (value) {
            setIntegerParam(NDReadFile, 1);
            callParamCallbacks();
            status = readFileBase();
            setIntegerParam(NDReadFile, 0);
        }
    } else if (function == NDFileFreeCapture) {
        freeCaptureBuffer();
        setIntegerParam(NDFileNumCaptured, 0);
        setIntegerParam(NDFileFreeCapture, 0);
    } else if (function == NDFilePathExists || function == NDFileNumCaptured ||
               function == NDFileWriteStatus) {
        const char *name = "";
        getParamName(function, &name);
        return refuse(pasynUser, std::string(name) + " is read-only: the plugin sets it");
    } else if (function == NDFileWriteMode && (value < NDFileModeSingle || value > NDFileModeStream)) {
        return refuse(pasynUser, "WRITE_MODE " + std::to_string(value) +
                                     " is none of Single 0, Capture 1, Stream 2");
    } else if (function == NDFileNumCapture && value < 0) {
        return refuse(pasynUser, "NUM_CAPTURE " + std::to_string(value) + " is below 0");
    } else {
        setIntegerParam(function, value);
    }
    // A busy record written 1 waits for this parameter's 0: one that is already over (done at
    // once, refused, or nothing to do) still posts it, or the put with completion would hang.
    if (value && (function == NDFileCapture || function == NDWriteFile || function == NDReadFile)) {
        epicsInt32 now = 0;
        getIntegerParam(function, &now);
        if (now == 0) {
            setIntegerParam(function, 1);
            setIntegerParam(function, 0);
        }
    }
    callParamCallbacks();
    flushConsole();
    if (status != asynSuccess) return refuseWithMessage(pasynUser);
    return status;
}

asynStatus NDPluginFile::writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                    size_t *nActual)
{
    const int function = pasynUser->reason;
    if (function < NDFilePath) return NDPluginDriver::writeOctet(pasynUser, value, maxChars, nActual);
    const std::string text(value, strnlen(value, maxChars));
    asynStatus status = asynSuccess;
    if (function == NDFilePath) {
        setPath(text);
    } else if (function == NDFileTemplate) {
        std::string why;
        if (NDFileTemplateCheck(text.c_str(), &why)) {
            setStringParam(NDFileTemplate, text);
        } else {
            // The old template stays: a refused one would read arguments that are not there.
            reportError("Refused file template \"" + text + "\": " + why);
            status = asynError;
        }
    } else if (function == NDFullFileName || function == NDFileWriteMessage) {
        const char *name = "";
        getParamName(function, &name);
        return refuse(pasynUser, std::string(name) + " is read-only: the plugin sets it");
    } else {
        setStringParam(function, text);
    }
    callParamCallbacks();
    flushConsole();
    if (nActual) *nActual = maxChars;
    if (status != asynSuccess) return refuseWithMessage(pasynUser);
    return status;
}

void NDPluginFile::report(FILE *fp, int details)
{
    NDPluginDriver::report(fp, details);
    std::string name;
    // This is the final name. While a file with a temporary suffix is open, the one on disk still
    // carries the suffix.
    getStringParam(NDFullFileName, name);
    fprintf(fp, "  file: %s%s, %zu arrays in the capture buffer\n", name.c_str(),
            fileOpen_ ? " (open)" : "", capture_.size());
}

/* ---- shell commands ---- */

void NDPluginFileConfigureCall(NDPluginFileConfigureFunc configure, const iocshArgBuf *a)
{
    // The indexes and the choice of sval or ival follow fileArgs below: 0 and 3 are strings, the
    // others integers. Changing one list requires changing the other.
    configure(a[0].sval, a[1].ival, a[2].ival, a[3].sval, a[4].ival, a[5].ival, a[6].ival);
}

namespace {

const iocshArg fileArg0 = {"portName", iocshArgString};
const iocshArg fileArg1 = {"frame queue size", iocshArgInt};
const iocshArg fileArg2 = {"blocking callbacks", iocshArgInt};
const iocshArg fileArg3 = {"NDArray Port", iocshArgString};
const iocshArg fileArg4 = {"NDArray Addr", iocshArgInt};
const iocshArg fileArg5 = {"priority", iocshArgInt};
const iocshArg fileArg6 = {"stack size", iocshArgInt};
// The position in this array is the index under which NDPluginFileConfigureCall finds the
// argument.
const iocshArg *const fileArgs[] = {&fileArg0, &fileArg1, &fileArg2, &fileArg3,
                                    &fileArg4, &fileArg5, &fileArg6};

} // namespace

// Registers a shell command with the arguments common to file plugins; call is expected to pass
// them on to its own configure function.
void NDPluginFileRegisterConfigure(const char *name, iocshCallFunc call)
{
    // The 7 must equal the number of entries in fileArgs.
    NDPluginRegisterCommand(name, 7, fileArgs, nullptr, call);
}
