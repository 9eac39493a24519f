#ifndef INC_NDFileHDF5Writer_H
#define INC_NDFileHDF5Writer_H

#include <stdint.h>

#include <memory>
#include <string>

#include "NDArray.h"

/* Values of HDF5_compressionType. */
typedef enum {
    HDF5CompressNone = 0,
    HDF5CompressNumBits = 1,
    HDF5CompressSzip = 2,
    HDF5CompressZlib = 3,
    HDF5CompressBlosc = 4,
    HDF5CompressBshuf = 5,
    HDF5CompressLZ4 = 6
} HDF5Compression_t;

/* How a file is laid out and written; fixed while it is open. */
struct NDFileHDF5Options {
    int compression = HDF5CompressNone;
    int zLevel = 6;           /* zlib 0..9 */
    int bloscShuffle = 1;     /* 0 none, 1 byte, 2 bit */
    int bloscCompressor = 0;  /* 0 blosclz, 1 lz4, 2 lz4hc, 3 snappy, 4 zlib, 5 zstd */
    int bloscLevel = 5;       /* 0..9 */
    int nFramesChunks = 1;    /* frames per chunk of the image dataset */
    bool storeAttributes = true;
    bool storePerformance = true;
    bool swmr = false;        /* single writer, multiple readers */
    int flushNthFrame = 0;    /* SWMR: flush every N frames (0: every chunk) */
    bool multiFrame = true;   /* a leading frame dimension (Capture and Stream) */
    int maxFrames = 0;        /* frames the file may hold, 0: no limit */
    int boundaryAlign = 0;    /* objects of boundaryThreshold bytes or more start on a
                                 multiple of this (0: where they fall) */
    int boundaryThreshold = 1;
    int szipNumPixels = 16;   /* szip pixels per block: even, 2..32 */
};

struct NDFileHDF5WriterPvt;

/* The platform's default HDF5 layout, through libhdf5:
     /entry/instrument/detector/data        the frames, [frames, Y, X] or [frames, Y, X, 3]
     /entry/instrument/detector/NDAttributes/ColorMode
     /entry/instrument/NDAttributes/...     one value per frame of each attribute, with the
                                            unique id and time stamps of every frame
     /entry/instrument/performance/timestamp
     /entry/data/data                       hard link to the frames
   One chunk holds one frame (or nFramesChunks); the frame dimension grows frame by frame.
   Compression through libhdf5 (zlib, szip) and Debian's HDF5 filter plugins (LZ4, bitshuffle
   with LZ4, Blosc). A file whose first array is compressed (NDArray::codec) stores every
   array's stream as its chunk, as it is, under the filter that reads it back.

   Crashes: every file is written in libhdf5's SWMR mode (latest format), which keeps the file
   on disk whole at every moment; the layout is flushed at open and the frames every
   flushNthFrame frames. A process killed at any moment leaves a file with every frame of its
   last flush and no part of a later one, marked as still being written: h5py opens it as an
   SWMR reader (h5py.File(name, "r", swmr=True)), other readers after
   "h5clear -s --increment=0 name". swmr (SWMRMode) invites readers while the file is written.
   A full disk: a flush is made only when the disk has room for it, so a file that cannot
   close with every frame written keeps those of its last flush, whatever space it had.

   Every failure says what and where in *why. */
class NDFileHDF5Writer {
public:
    NDFileHDF5Writer();
    ~NDFileHDF5Writer();
    NDFileHDF5Writer(const NDFileHDF5Writer &) = delete;
    NDFileHDF5Writer &operator=(const NDFileHDF5Writer &) = delete;

    /* Whether the compression can be used here; when not, *why says why. */
    static bool compressionAvailable(int compression, std::string *why);
    static const char *compressionName(int compression);
    /* "1.10.8" */
    static std::string libraryVersion();

    /* Creates fileName (truncating a file of that name) laid out for arrays like pFirst and the
       attributes of pExtra (may be NULL) and of pFirst. */
    bool open(const char *fileName, NDArray *pFirst, NDAttributeList *pExtra,
              const NDFileHDF5Options &options, std::string *why);
    /* Appends one frame, which must have the geometry of the first. */
    bool write(NDArray *pArray, NDAttributeList *pExtra, std::string *why);
    /* Writes what is buffered and, in SWMR mode, makes it visible to readers. */
    bool flush(std::string *why);
    /* Writes what is buffered, sets the frame count to the frames written and closes. */
    bool close(std::string *why);

    bool isOpen() const;
    /* Whether pArray has the geometry and type of the open file's frames. */
    bool sameGeometry(NDArray *pArray) const;
    /* Frames the file holds once closed. */
    size_t framesWritten() const;
    /* Frames on disk as of the last flush: what a crash of the process now leaves. */
    size_t framesFlushed() const;
    bool swmrRunning() const;
    int flushCount() const;

private:
    std::unique_ptr<NDFileHDF5WriterPvt> p_;
};

#endif
