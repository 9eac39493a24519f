#ifndef INC_NDPluginFile_H
#define INC_NDPluginFile_H

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "NDPluginDriver.h"
#include "asynParamTable.h"

#define NDFilePathString            "FILE_PATH"
#define NDFilePathExistsString      "FILE_PATH_EXISTS"
#define NDFileCreateDirString       "CREATE_DIR"
#define NDFileNameString            "FILE_NAME"
#define NDFileNumberString          "FILE_NUMBER"
#define NDFileTemplateString        "FILE_TEMPLATE"
#define NDAutoIncrementString       "AUTO_INCREMENT"
#define NDFullFileNameString        "FULL_FILE_NAME"
#define NDFileFormatString          "FILE_FORMAT"
#define NDAutoSaveString            "AUTO_SAVE"
#define NDWriteFileString           "WRITE_FILE"
#define NDReadFileString            "READ_FILE"
#define NDFileWriteModeString       "WRITE_MODE"
#define NDFileNumCaptureString      "NUM_CAPTURE"
#define NDFileNumCapturedString     "NUM_CAPTURED"
#define NDFileCaptureString         "CAPTURE"
#define NDFileFreeCaptureString     "FREE_CAPTURE"
#define NDFileDeleteDriverFileString "DELETE_DRIVER_FILE"
#define NDFileLazyOpenString        "FILE_LAZY_OPEN"
#define NDFileTempSuffixString      "FILE_TEMP_SUFFIX"
#define NDFileWriteStatusString     "WRITE_STATUS"
#define NDFileWriteMessageString    "WRITE_MESSAGE"

/* Bits of openFile's openMode. */
typedef enum {
    NDFileModeRead = 0x01,
    NDFileModeWrite = 0x02,
    NDFileModeAppend = 0x04,
    NDFileModeMultiple = 0x08
} NDFileOpenMode_t;

typedef enum { NDFileModeSingle = 0, NDFileModeCapture = 1, NDFileModeStream = 2 } NDFileMode_t;

typedef enum { NDFileWriteOK = 0, NDFileWriteError = 1 } NDFileWriteStatus_t;

/* Base of the file writers: names, directories, the Single, Capture and Stream modes, the
   temporary suffix and the error path. A writer implements the four file methods; they are
   called with the port lock released and the file mutex held, one at a time. A method that
   fails returns asynError and may say why through setFileError. */
class NDPluginFile : public NDPluginDriver {
public:
    NDPluginFile(const char *portName, int queueSize, int blockingCallbacks,
                 const char *NDArrayPort, int NDArrayAddr, int maxAddr, int maxBuffers,
                 size_t maxMemory, int interfaceMask, int interruptMask, int asynFlags,
                 int autoConnect, int priority, int stackSize, int maxThreads,
                 bool compressionAware = false);
    ~NDPluginFile() override;

    void processCallbacks(NDArray *pArray) override;
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                          size_t *nActual) override;
    void report(FILE *fp, int details) override;

    virtual asynStatus openFile(const char *fileName, NDFileOpenMode_t openMode,
                                NDArray *pArray) = 0;
    virtual asynStatus readFile(NDArray **pArray) = 0;
    virtual asynStatus writeFile(NDArray *pArray) = 0;
    virtual asynStatus closeFile() = 0;

protected:
    /* The writer's own attributes, refreshed under the port lock before each open and each
       write, so that the file methods read them without the lock and a new attributes file
       loaded meanwhile cannot change the list under them. */
    NDAttributeList *pFileAttributes;
    /* Called by a writer's file method to say why it failed; the base puts it in the message. */
    void setFileError(const std::string &why);
    /* Whether a file is open for writing (port lock held). */
    bool isFileOpen() const { return fileOpen_; }
    /* Runs op as the file methods run: port lock released, file mutex held. Entered and left
       with the port lock held; *error gets what op said through setFileError. */
    asynStatus runFileOperation(const std::function<asynStatus()> &op, std::string *error);
    /* WriteStatus 0 and an empty WriteMessage; or 1, the message, and its console line when
       the request or array is done. Port lock held. */
    void reportOK();
    void reportError(const std::string &message);
    /* Prints the last error of a request or an array to the console when it is done: the first
       of its kind (the message up to its first name or number) in full, the others of a run
       counted, in one line at every 1000th and when the run ends (a frame written, a capture
       started or stopped). */
    void flushConsole();
    void endFailureRuns();
    /* A refused request: the reason in pasynUser's error message, as "port: reason". */
    asynStatus refuse(asynUser *pasynUser, const std::string &why);
    /* The WriteMessage of a request that failed, as the reason of its refusal. */
    asynStatus refuseWithMessage(asynUser *pasynUser);
    /* Frames the open file holds, for the message that closes a failed stream (writers of one
       array per file need not say). */
    virtual size_t framesInFile() { return 0; }

    int NDFilePath;
    int NDFilePathExists;
    int NDFileCreateDir;
    int NDFileName;
    int NDFileNumber;
    int NDFileTemplate;
    int NDAutoIncrement;
    int NDFullFileName;
    int NDFileFormat;
    int NDAutoSave;
    int NDWriteFile;
    int NDReadFile;
    int NDFileWriteMode;
    int NDFileNumCapture;
    int NDFileNumCaptured;
    int NDFileCapture;
    int NDFileFreeCapture;
    int NDFileDeleteDriverFile;
    int NDFileLazyOpen;
    int NDFileTempSuffix;
    int NDFileWriteStatus;
    int NDFileWriteMessage;

    int supportsMultipleArrays;

private:
    static const asynParamRow<NDPluginFile> fileParams[];
    // Each of these is entered and left with the port lock held.
    asynStatus openFileBase(NDFileOpenMode_t openMode, NDArray *pArray);
    asynStatus writeFileBase(NDArray *pArray);
    asynStatus closeFileBase();
    asynStatus writeSingle(NDArray *pArray);
    asynStatus writeCaptureBuffer();
    asynStatus readFileBase();
    void processStream(NDArray *pArray);
    void stopCapture();
    void freeCaptureBuffer();
    // A copy of pArray in this plugin's pool, into pReuse when it is large enough (pReuse is
    // released otherwise); NULL when the pool refuses.
    NDArray *copyOf(NDArray *pArray, NDArray *pReuse);
    asynStatus startCapture();
    void setPath(const std::string &path);

    // What the frames of one file, or of the capture buffer, share.
    struct Shape {
        bool valid = false;
        int ndims = 0;
        size_t dims[ND_ARRAY_MAX_DIMS] = {};
        NDDataType_t dataType = NDUInt8;
        std::string codec;
        void take(const NDArray *a);
        bool matches(const NDArray *a) const;
    };

    std::mutex fileMutex_;           // one file operation at a time
    std::string fileError_;          // why the last file method failed
    bool fileOpen_ = false;          // a file is open (guarded by the port lock)
    std::string openName_;           // the file written now: the final name + TempSuffix
    std::string finalName_;          // its name once complete
    // Copies in this plugin's own pool, so that no array of the source is held back from it.
    NDArray *pLast_ = nullptr;       // the newest array while idle, for WriteFile and Capture=1
    std::vector<NDArray *> capture_; // Capture mode's buffer
    Shape fileShape_;                // of the open file's frames
    std::string consoleLine_;        // the error to print when the operation is done
    // Failures of one kind in a row: how many, how many the console has accounted for, the last.
    struct FailureRun {
        unsigned count = 0;
        unsigned accounted = 0;
        std::string last;
    };
    std::map<std::string, FailureRun> failureRuns_;
    const bool compressionAware_;    // takes compressed arrays (the others refuse them)
};

/* What a file writer's ...Configure command takes (NDFileTIFFConfigure, NDFileHDF5Configure). */
typedef int (*NDPluginFileConfigureFunc)(const char *portName, int queueSize,
                                         int blockingCallbacks, const char *NDArrayPort,
                                         int NDArrayAddr, int priority, int stackSize);

/* The body of a writer's ...Configure command: a new Writer, started. */
template <class Writer>
int NDPluginFileConfigure(const char *portName, int queueSize, int blockingCallbacks,
                          const char *NDArrayPort, int NDArrayAddr, int priority, int stackSize)
{
    Writer *plugin = new Writer(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr,
                                priority, stackSize);
    return plugin->start();
}

/* Calls configure with the shell's arguments of a writer's ...Configure command. */
void NDPluginFileConfigureCall(NDPluginFileConfigureFunc configure, const iocshArgBuf *args);

/* Adds the shell command name for a command of NDPluginFileConfigureFunc's arguments; call
   runs it. */
void NDPluginFileRegisterConfigure(const char *name, iocshCallFunc call);

template <NDPluginFileConfigureFunc Configure>
void NDPluginFileRegisterConfigure(const char *name)
{
    NDPluginFileRegisterConfigure(
        name, [](const iocshArgBuf *args) { NDPluginFileConfigureCall(Configure, args); });
}

#endif
