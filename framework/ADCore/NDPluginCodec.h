#ifndef INC_NDPluginCodec_H
#define INC_NDPluginCodec_H

#include <string>

#include "NDPluginDriver.h"

#define NDCodecModeString            "MODE"
#define NDCodecCompressorString      "COMPRESSOR"
#define NDCodecCompFactorString      "COMP_FACTOR"
#define NDCodecCodecStatusString     "CODEC_STATUS"
#define NDCodecCodecErrorString      "CODEC_ERROR"
#define NDCodecJPEGQualityString     "JPEG_QUALITY"
#define NDCodecZlibCLevelString      "ZLIB_CLEVEL"
#define NDCodecBloscCompressorString "BLOSC_COMPRESSOR"
#define NDCodecBloscCLevelString     "BLOSC_CLEVEL"
#define NDCodecBloscShuffleString    "BLOSC_SHUFFLE"
#define NDCodecBloscNumThreadsString "BLOSC_NUMTHREADS"
#define NDCodecLZ4HDF5BlockSizeString "LZ4HDF5_BLOCKSIZE"

typedef enum { NDCODEC_COMPRESS = 0, NDCODEC_DECOMPRESS = 1 } NDCodecMode_t;

typedef enum {
    NDCODEC_NONE = 0,
    NDCODEC_JPEG = 1,
    NDCODEC_ZLIB = 2,
    NDCODEC_BLOSC = 3,
    NDCODEC_LZ4 = 4,
    NDCODEC_LZ4HDF5 = 5,
    NDCODEC_BSLZ4 = 6
} NDCodecCompressor_t;

/* Blosc's compressors by BLOSC_COMPRESSOR index. */
typedef enum {
    NDCODEC_BLOSC_BLOSCLZ = 0,
    NDCODEC_BLOSC_LZ4 = 1,
    NDCODEC_BLOSC_LZ4HC = 2,
    NDCODEC_BLOSC_SNAPPY = 3,
    NDCODEC_BLOSC_ZLIB = 4,
    NDCODEC_BLOSC_ZSTD = 5
} NDCodecBloscComp_t;

typedef enum { NDCODEC_SUCCESS = 0, NDCODEC_WARNING = 1, NDCODEC_ERROR = 2 } NDCodecStatus_t;

/* How to compress. */
struct NDCodecSettings {
    NDCodecCompressor_t compressor = NDCODEC_NONE;
    int jpegQuality = 85;
    int zlibLevel = 6;
    int bloscCompressor = NDCODEC_BLOSC_BLOSCLZ;
    int bloscLevel = 5;
    int bloscShuffle = 0;
    int bloscThreads = 1;
    int lz4hdf5BlockSize = 0; /* 0: the HDF5 LZ4 filter's own (1 GiB) */
};

/* The codec's name for a compressor ("" for none), and the compressor of a name (-1: unknown). */
const char *NDCodecName(NDCodecCompressor_t compressor);
int NDCodecFromName(const std::string &name);

/* A new array of pool holding pIn compressed as settings say: pIn's dims, type, ids, time
   stamps and attributes, codec and compressedSize set. NULL with *why when pIn cannot be
   compressed so (or the pool refuses). pIn must be uncompressed. Thread-safe. */
NDArray *NDCodecCompress(NDArray *pIn, NDArrayPool *pool, const NDCodecSettings &settings,
                         std::string *why);
/* The JPEG compression alone, quality 1-100; anyGrey: a 2-D array is grey whatever its
   ColorMode says. */
NDArray *NDCodecCompressJPEG(NDArray *pIn, NDArrayPool *pool, int quality, bool anyGrey,
                             std::string *why);
/* A new uncompressed array of pool from the compressed pIn. JPEG gives UInt8 with ColorMode
   Mono ([X,Y]) or RGB1 ([3,X,Y]). *blockSize (when given) gets the LZ4HDF5 block size found.
   NULL with *why. Thread-safe. */
NDArray *NDCodecDecompress(NDArray *pIn, NDArrayPool *pool, int bloscThreads, std::string *why,
                           int *blockSize = nullptr);

/* Compresses or decompresses each array, on up to maxThreads threads. An array that cannot be
 * done is passed on as it came, with the reason in CODEC_ERROR. */
class NDPluginCodec : public NDPluginDriver {
public:
    NDPluginCodec(const char *portName, int queueSize, int blockingCallbacks,
                  const char *NDArrayPort, int NDArrayAddr, int maxBuffers, size_t maxMemory,
                  int priority, int stackSize, int maxThreads);
    ~NDPluginCodec() override;

    void processCallbacks(NDArray *pArray) override;
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;

    int NDCodecMode;
    int NDCodecCompressor;
    int NDCodecCompFactor;
    int NDCodecCodecStatus;
    int NDCodecCodecError;
    int NDCodecJPEGQuality;
    int NDCodecZlibCLevel;
    int NDCodecBloscCompressor;
    int NDCodecBloscCLevel;
    int NDCodecBloscShuffle;
    int NDCodecBloscNumThreads;
    int NDCodecLZ4HDF5BlockSize;

private:
    void setStatus(NDCodecStatus_t status, const std::string &message);
};

extern "C" int NDCodecConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                size_t maxMemory, int priority, int stackSize, int maxThreads);

#endif
