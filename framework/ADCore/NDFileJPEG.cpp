/*
 * Writes each NDArray as one JPEG file, as a file plugin whose base class calls the overrides
 * here. openFile vets the array, fixes the quality and creates the file; writeFile compresses the
 * array in memory and puts the bytes on disk; closeFile ends the stream. The three share file_,
 * which is null when nothing is open, so a write without a successful open is refused. Failures
 * are reported through setFileError along with asynError.
 */
#include "NDFileJPEG.h"

#include <errno.h>
#include <string.h>

#include "NDPluginCodec.h"
#include "asynParamTable.h"
#include "epicsExport.h"

namespace {

const asynParamRow<NDFileJPEG> paramRows[] = {
    asynParam(NDFileJPEGQualityString, asynParamInt32, &NDFileJPEG::NDFileJPEGQuality, 50.0),
};

// A missing or unreadable ColorMode counts as mono, so a 3-D array without the attribute is
// refused even if one dimension is 3 long.
int colorModeOf(NDArray *pArray)
{
    NDAttribute *a = pArray->pAttributeList->find("ColorMode");
    epicsInt32 mode = NDColorModeMono;
    if (!a || a->getValue(NDAttrInt32, &mode) != 0) mode = NDColorModeMono;
    return mode;
}

/* Empty when the array can be a JPEG file, else why not. */
std::string refusal(NDArray *pArray)
{
    if (pArray->dataType != NDInt8 && pArray->dataType != NDUInt8)
        return "JPEG files hold 8-bit data only (this array's type is " +
               std::to_string(pArray->dataType) + ")";
    if (pArray->ndims == 2) return "";
    if (pArray->ndims == 3) {
        int mode = colorModeOf(pArray);
        // The mode decides which dimension must be 3: sizes {3, 640, 480} pass as RGB1 but fail as
        // RGB2, which looks at dims[1] and finds 640.
        if ((mode == NDColorModeRGB1 && pArray->dims[0].size == 3) ||
            (mode == NDColorModeRGB2 && pArray->dims[1].size == 3) ||
            (mode == NDColorModeRGB3 && pArray->dims[2].size == 3))
            return "";
        return "a 3-D array must be RGB1, RGB2 or RGB3 with its colour dimension 3 long "
               "(ColorMode " + std::to_string(mode) + ")";
    }
    return "JPEG files hold 2-D (grey) or 3-D (colour) arrays, not " +
           std::to_string(pArray->ndims) + "-D";
}

} // namespace

NDFileJPEG::NDFileJPEG(const char *portName, int queueSize, int blockingCallbacks,
                       const char *NDArrayPort, int NDArrayAddr, int priority, int stackSize)
    // One address, no limit of its own on buffers or memory, one thread; the disk may block.
    : NDPluginFile(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 1, 0, 0,
                   asynGenericPointerMask, asynGenericPointerMask, ASYN_CANBLOCK, 1, priority,
                   stackSize, 1)
{
    asynCreateParamTable(this, paramRows);
    supportsMultipleArrays = 0;
    setStringParam(NDPluginDriverPluginType, "NDFileJPEG");
    // Path, name and number fill the template: "/data/", "img" and 7 give /data/img_007.jpg.
    setStringParam(NDFileTemplate, "%s%s_%3.3d.jpg");
    connectToArrayPort();
}

NDFileJPEG::~NDFileJPEG()
{
    // Has to run while this object is still whole: once this destructor ends, virtual calls no
    // longer reach the overrides here.
    shutdownPlugin();
    if (file_) fclose(file_);
}

asynStatus NDFileJPEG::openFile(const char *fileName, NDFileOpenMode_t openMode, NDArray *pArray)
{
    if (openMode & NDFileModeRead) {
        setFileError("reading JPEG files is not supported");
        return asynError;
    }
    // Checked before fopen, because "wb" truncates: a refused array leaves an existing file of
    // that name intact.
    std::string why = refusal(pArray);
    if (!why.empty()) {
        setFileError(why);
        return asynError;
    }
    // Clamped below to 1..100, so 0 becomes 1 and 150 becomes 100.
    int quality = 50;
    lock();
    getIntegerParam(NDFileJPEGQuality, &quality);
    unlock();
    // As libjpeg takes it.
    quality_ = quality < 1 ? 1 : quality > 100 ? 100 : quality;
    // Releases a stream left from an earlier open; file_ is then replaced at once, by null if
    // fopen fails.
    if (file_) fclose(file_);
    file_ = fopen(fileName, "wb");
    if (!file_) {
        setFileError(std::string("cannot create ") + fileName + ": " + strerror(errno));
        return asynError;
    }
    fileName_ = fileName;
    return asynSuccess;
}

asynStatus NDFileJPEG::writeFile(NDArray *pArray)
{
    if (!file_) {
        setFileError("no file is open");
        return asynError;
    }
    std::string why;
    NDArray *jpeg = NDCodecCompressJPEG(pArray, pNDArrayPool, quality_, true, &why);
    if (!jpeg) {
        setFileError(why);
        return asynError;
    }
    size_t n = fwrite(jpeg->pData, 1, jpeg->compressedSize, file_);
    // Copied before release(), after which the array is no longer ours to read.
    size_t want = jpeg->compressedSize;
    jpeg->release();
    if (n != want) {
        setFileError("cannot write " + fileName_ + ": " + strerror(errno));
        return asynError;
    }
    return asynSuccess;
}

asynStatus NDFileJPEG::readFile(NDArray **pArray)
{
    *pArray = nullptr;
    setFileError("reading JPEG files is not supported");
    return asynError;
}

asynStatus NDFileJPEG::closeFile()
{
    if (!file_) return asynSuccess;
    int rc = fclose(file_);
    // Cleared even when fclose fails, since the stream is gone either way and a second fclose on
    // it would be undefined.
    file_ = nullptr;
    if (rc != 0) {
        setFileError("cannot close " + fileName_ + ": " + strerror(errno));
        return asynError;
    }
    return asynSuccess;
}

// ---------------------------------------------------------------------------------------------

extern "C" int NDFileJPEGConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                   const char *NDArrayPort, int NDArrayAddr, int priority,
                                   int stackSize)
{
    return NDPluginFileConfigure<NDFileJPEG>(portName, queueSize, blockingCallbacks, NDArrayPort,
                                             NDArrayAddr, priority, stackSize);
}

static void NDFileJPEGRegister(void)
{
    NDPluginFileRegisterConfigure<NDFileJPEGConfigure>("NDFileJPEGConfigure");
}

epicsExportRegistrar(NDFileJPEGRegister);
