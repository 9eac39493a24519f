/*
 * Declares the areaDetector plugin that stores NDArrays in HDF5 files, and the parameter names it
 * is controlled by. The plugin overrides NDPluginFile's file hooks and the asyn write calls, and
 * owns one writer that holds the open file and makes the libhdf5 calls. The writer copies its
 * options at open, so a later change waits for the next file.
 */
#ifndef INC_NDFileHDF5_H
#define INC_NDFileHDF5_H

#include "asynParamTable.h"
#include "NDFileHDF5Writer.h"
#include "NDPluginFile.h"

#define str_NDFileHDF5_compressionType   "HDF5_compressionType"
#define str_NDFileHDF5_zCompressLevel    "HDF5_zCompressLevel"
#define str_NDFileHDF5_bloscShuffleType  "HDF5_bloscShuffleType"
#define str_NDFileHDF5_bloscCompressor   "HDF5_bloscCompressor"
#define str_NDFileHDF5_bloscCompressLevel "HDF5_bloscCompressLevel"
#define str_NDFileHDF5_chunkSizeAuto     "HDF5_chunkSizeAuto"
#define str_NDFileHDF5_nFramesChunks     "HDF5_nFramesChunks"
#define str_NDFileHDF5_storeAttributes   "HDF5_storeAttributes"
#define str_NDFileHDF5_storePerformance  "HDF5_storePerformance"
#define str_NDFileHDF5_SWMRSupported     "HDF5_SWMRSupported"
#define str_NDFileHDF5_SWMRMode          "HDF5_SWMRMode"
#define str_NDFileHDF5_SWMRRunning       "HDF5_SWMRRunning"
#define str_NDFileHDF5_flushNthFrame     "HDF5_flushNthFrame"
#define str_NDFileHDF5_SWMRFlushNow      "HDF5_SWMRFlushNow"
#define str_NDFileHDF5_SWMRCbCounter     "HDF5_SWMRCbCounter"
#define str_NDFileHDF5_totalRuntime      "HDF5_totalRuntime"
#define str_NDFileHDF5_totalIoSpeed      "HDF5_totalIoSpeed"
#define str_NDFileHDF5_chunkBoundaryAlign     "HDF5_chunkBoundaryAlign"
#define str_NDFileHDF5_chunkBoundaryThreshold "HDF5_chunkBoundaryThreshold"
#define str_NDFileHDF5_szipNumPixels          "HDF5_szipNumPixels"

/* HDF5 files in the platform's default layout (NDFileHDF5Configure): all three modes, one frame
   a chunk, SWMR, and compression through libhdf5 and Debian's filter plugins. */
class NDFileHDF5 : public NDPluginFile {
    static const asynParamRow<NDFileHDF5> hdf5Params[];
public:
    NDFileHDF5(const char *portName, int queueSize, int blockingCallbacks,
               const char *NDArrayPort, int NDArrayAddr, int priority, int stackSize);
    ~NDFileHDF5() override;

    asynStatus openFile(const char *fileName, NDFileOpenMode_t openMode,
                        NDArray *pArray) override;
    asynStatus readFile(NDArray **pArray) override;
    asynStatus writeFile(NDArray *pArray) override;
    asynStatus closeFile() override;
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override;

protected:
    size_t framesInFile() override;

    /* Index into the writer's compression table, 0 to 6; open fails for other values. A compressed
       first array overrides it with its codec's filter. */
    int NDFileHDF5_compressionType;
    int NDFileHDF5_zCompressLevel;
    int NDFileHDF5_bloscShuffleType;
    int NDFileHDF5_bloscCompressor;
    int NDFileHDF5_bloscCompressLevel;
    int NDFileHDF5_chunkSizeAuto;
    /* At open the writer raises values below 1 to 1 and caps them at the frame limit: 16 with a
       limit of 10 becomes 10. Compressed arrays need exactly 1. */
    int NDFileHDF5_nFramesChunks;
    /* Off, the file also lacks the unique id and time stamp datasets. */
    int NDFileHDF5_storeAttributes;
    int NDFileHDF5_storePerformance;
    int NDFileHDF5_SWMRSupported;
    int NDFileHDF5_SWMRMode;
    int NDFileHDF5_SWMRRunning;
    /* At 0 the writer flushes once per chunk under SWMR, otherwise every 1024 frames or at a
       smaller frame limit. An interval of 5000 still flushes at 1024. */
    int NDFileHDF5_flushNthFrame;
    int NDFileHDF5_SWMRFlushNow;
    int NDFileHDF5_SWMRCbCounter;
    int NDFileHDF5_totalRuntime;
    int NDFileHDF5_totalIoSpeed;
    int NDFileHDF5_chunkBoundaryAlign;
    int NDFileHDF5_chunkBoundaryThreshold;
    int NDFileHDF5_szipNumPixels;

private:
    /* Its destructor closes a file still open, discarding any error message. */
    NDFileHDF5Writer writer_;
    int flushesSeen_ = 0;
    double openTime_ = 0;
    double bytes_ = 0;
};

#endif
