/*
 * Adapts the TIFF writer to the file plugin: the plugin calls openFile, then writeFile or
 * readFile, then closeFile, and these methods pass the work to writer_ and turn a false result
 * into setFileError and asynError. A write keeps its state in writer_, while a read keeps nothing
 * but the file name between open and read. The functions at the end make the plugin available as
 * an IOC shell command.
 */
#include "NDFileTIFF.h"

#include "epicsExport.h"

NDFileTIFF::NDFileTIFF(const char *portName, int queueSize, int blockingCallbacks,
                       const char *NDArrayPort, int NDArrayAddr, int priority, int stackSize)
    // One address, no limit of its own on buffers or memory, one thread; the disk may block.
    : NDPluginFile(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 1, 0, 0,
                   asynGenericPointerMask, asynGenericPointerMask, ASYN_CANBLOCK, 1, priority,
                   stackSize, 1)
{
    supportsMultipleArrays = 0;
    setStringParam(NDPluginDriverPluginType, "NDFileTIFF");
    setStringParam(NDFileTemplate, "%s%s_%3.3d.tif");
    connectToArrayPort();
}

// No thread may run processCallbacks while the writer goes.
NDFileTIFF::~NDFileTIFF() { shutdownPlugin(); }

asynStatus NDFileTIFF::openFile(const char *fileName, NDFileOpenMode_t openMode, NDArray *pArray)
{
    // Reading only notes the name here; readFile opens, reads and closes the file in one call, so
    // writer_ stays untouched.
    if (openMode & NDFileModeRead) {
        readName_ = fileName;
        return asynSuccess;
    }
    std::string why;
    if (!writer_.open(fileName, pArray, &why)) {
        setFileError(why);
        return asynError;
    }
    return asynSuccess;
}

asynStatus NDFileTIFF::writeFile(NDArray *pArray)
{
    std::string why;
    if (!writer_.write(pArray, pFileAttributes, &why)) {
        setFileError(why);
        return asynError;
    }
    return asynSuccess;
}

asynStatus NDFileTIFF::readFile(NDArray **pArray)
{
    std::string why;
    *pArray = NDFileTIFFWriter::read(readName_.c_str(), pNDArrayPool, &why);
    if (!*pArray) {
        setFileError(why);
        return asynError;
    }
    return asynSuccess;
}

// Ends reads and writes alike: with no file open for writing, writer_.close returns true at once.
// After a failed write it removes the file and also returns true, so the error set by writeFile is
// not replaced.
asynStatus NDFileTIFF::closeFile()
{
    readName_.clear();
    std::string why;
    if (!writer_.close(&why)) {
        setFileError(why);
        return asynError;
    }
    return asynSuccess;
}

// ---------------------------------------------------------------------------------------------

extern "C" int NDFileTIFFConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                   const char *NDArrayPort, int NDArrayAddr, int priority,
                                   int stackSize)
{
    return NDPluginFileConfigure<NDFileTIFF>(portName, queueSize, blockingCallbacks, NDArrayPort,
                                             NDArrayAddr, priority, stackSize);
}

static void NDFileTIFFRegister(void)
{
    NDPluginFileRegisterConfigure<NDFileTIFFConfigure>("NDFileTIFFConfigure");
}

epicsExportRegistrar(NDFileTIFFRegister);
