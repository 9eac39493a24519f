#ifndef INC_NDFileTIFFWriter_H
#define INC_NDFileTIFFWriter_H

#include <string>

#include "NDArray.h"

/* Private tags of the platform's TIFF files. */
#define ND_TIFF_TAG_TIMESTAMP   65000 /* NDTimeStamp, DOUBLE */
#define ND_TIFF_TAG_UNIQUEID    65001 /* NDUniqueId, LONG */
#define ND_TIFF_TAG_EPICSTSSEC  65002 /* EPICSTSSec, LONG */
#define ND_TIFF_TAG_EPICSTSNSEC 65003 /* EPICSTSNsec, LONG */
#define ND_TIFF_TAG_ATTR_FIRST  65010 /* one ASCII "name:value" per attribute, up to 65535 */
#define ND_TIFF_TAG_ATTR_LAST   65535

struct tiff;

/* One array per file, uncompressed, through libtiff: 1-D and 2-D mono or Bayer arrays, and
   RGB1 [3,X,Y] (interleaved), RGB2 [X,3,Y] and RGB3 [X,Y,3] (one plane per colour), in all ten
   data types. Every failure says what and where in *why; a file that failed is removed. */
class NDFileTIFFWriter {
public:
    NDFileTIFFWriter() = default;
    ~NDFileTIFFWriter();
    NDFileTIFFWriter(const NDFileTIFFWriter &) = delete;
    NDFileTIFFWriter &operator=(const NDFileTIFFWriter &) = delete;

    /* Whether the format holds pArray (its shape, colour mode and type). */
    static bool supports(NDArray *pArray, std::string *why);

    /* Creates fileName (truncating a file of that name) for an array like pArray. */
    bool open(const char *fileName, NDArray *pArray, std::string *why);
    /* Writes pArray with its tags: unique id, time stamps, then the attributes of pExtra (may
       be NULL) followed by those of the array. */
    bool write(NDArray *pArray, NDAttributeList *pExtra, std::string *why);
    /* Completes and closes the file; a file whose write or close failed is removed. */
    bool close(std::string *why);
    bool isOpen() const { return tif_ != nullptr; }

    /* Reads a mono, RGB1 or RGB3 file (any compression libtiff reads) into a new array of
       pPool, with its unique id, time stamps and attributes (as strings; ColorMode and
       BayerPattern as integers). NULL, with the reason in *why, on failure. */
    static NDArray *read(const char *fileName, NDArrayPool *pPool, std::string *why);

    /* The file's descriptor and the first I/O error on it (errno), shared with libtiff. */
    struct Io {
        int fd = -1;
        int error = 0;
        std::string messages;
    };

private:
    bool fail(std::string *why, const std::string &what);
    struct tiff *tif_ = nullptr;
    Io io_;
    std::string fileName_;
    bool failed_ = false;
};

#endif
