#include "NDFileHDF5Writer.h"

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdint.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <hdf5.h>

namespace {

// ---------------------------------------------------------------------------------------------
// Compression: libhdf5's own filters, and Debian's filter plugins by their registered ids.

const H5Z_filter_t filterBlosc = 32001;
const H5Z_filter_t filterLZ4 = 32004;
const H5Z_filter_t filterBshuf = 32008;

struct CompressionInfo {
    const char *name;
    H5Z_filter_t filter; // 0: none
    const char *package; // the Debian package with the plugin, for plugins
};

// Indexed by HDF5Compression_t.
const CompressionInfo compressions[] = {
    {"None", 0, nullptr},
    {"N-bit", H5Z_FILTER_NBIT, nullptr},
    {"szip", H5Z_FILTER_SZIP, nullptr},
    {"zlib", H5Z_FILTER_DEFLATE, nullptr},
    {"Blosc", filterBlosc, "hdf5-filter-plugin-blosc-serial"},
    {"bitshuffle/LZ4", filterBshuf, "bitshuffle"},
    {"LZ4", filterLZ4, "hdf5-filter-plugin"},
};
// Bounds the checks in compressionName and compressionAvailable, so these accept a new row without
// a change; open's switch still needs a case for it.
const int numCompressions = sizeof(compressions) / sizeof(compressions[0]);

// Compressed arrays: each codec's stream is a chunk of the filter that reads it back, as it
// is or behind the few bytes of header the filter expects.
struct CodecInfo {
    const char *codec;  // NDCodec_t name
    int compression;    // the HDF5Compression_t whose filter decodes it, -1: none here
    size_t header;      // bytes the filter expects before the stream
};

const CodecInfo codecs[] = {
    {"zlib", HDF5CompressZlib, 0},
    {"blosc", HDF5CompressBlosc, 0},
    {"lz4hdf5", HDF5CompressLZ4, 0},  // already in the LZ4 filter's framing
    {"lz4", HDF5CompressLZ4, 16},     // one raw LZ4 block: sizes and one block's length first
    {"bslz4", HDF5CompressBshuf, 12}, // bitshuffle's blocks: the size and block size first
    {"jpeg", -1, 0},
};

const CodecInfo *codecInfo(const std::string &name)
{
    for (const CodecInfo &c : codecs)
        if (name == c.codec) return &c;
    return nullptr;
}

// The block size bitshuffle's own compressor picks for our element sizes (8 KiB of data).
const uint32_t bshufBlockBytes = 8192;

void putBE(char *p, uint64_t v, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<char>(v & 0xff);
}

// ---------------------------------------------------------------------------------------------
// Errors: libhdf5 prints its error stack by default; we collect it instead and pass on the
// message of the call that failed (with the system's errno text when there is one).

class QuietErrors {
public:
    // Saves the handler in force, which the destructor puts back. Instances may therefore nest, as
    // they do when open calls compressionAvailable.
    QuietErrors()
    {
        H5Eget_auto2(H5E_DEFAULT, &func_, &data_);
        H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    }
    ~QuietErrors() { H5Eset_auto2(H5E_DEFAULT, func_, data_); }
    QuietErrors(const QuietErrors &) = delete;
    QuietErrors &operator=(const QuietErrors &) = delete;

private:
    H5E_auto2_t func_ = nullptr;
    void *data_ = nullptr;
};

struct StackWalk {
    std::string outer;   // the API call's own message
    std::string inner;   // the deepest message
    std::string system;  // errno text reported by the file driver
};

// H5Ewalk2 calls this for each entry, from the API call (n = 0) down to the deepest function, so
// inner is overwritten until the deepest message remains. Returning 0 keeps the walk going.
herr_t walkEntry(unsigned n, const H5E_error2_t *e, void *client)
{
    StackWalk *w = static_cast<StackWalk *>(client);
    std::string desc = e->desc ? e->desc : "";
    if (n == 0) w->outer = desc;
    w->inner = desc;
    const char *key = "error message = '";
    size_t at = desc.find(key);
    // Takes the text between the quotes: "error message = 'No space left on device'" yields No
    // space left on device. The first match is kept, and without a closing quote the rest of the
    // text is taken.
    if (w->system.empty() && at != std::string::npos) {
        size_t start = at + strlen(key);
        size_t end = desc.find('\'', start);
        w->system = desc.substr(start, end == std::string::npos ? end : end - start);
    }
    return 0;
}

// The current thread's error stack as one message, then cleared.
std::string hdf5Message()
{
    StackWalk w;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, walkEntry, &w);
    H5Eclear2(H5E_DEFAULT);
    // The errno text is preferred to the deepest message, giving for example "can't write data: No
    // space left on device".
    std::string text = w.outer.empty() ? "HDF5 error" : w.outer;
    if (!w.system.empty()) text += ": " + w.system;
    else if (!w.inner.empty() && w.inner != w.outer) text += ": " + w.inner;
    return text;
}

// ---------------------------------------------------------------------------------------------

hid_t nativeType(NDDataType_t t)
{
    // These ids belong to the library and must not be closed. The -1 for an unknown type is what
    // open tests for.
    switch (t) {
    case NDInt8: return H5T_NATIVE_INT8;
    case NDUInt8: return H5T_NATIVE_UINT8;
    case NDInt16: return H5T_NATIVE_INT16;
    case NDUInt16: return H5T_NATIVE_UINT16;
    case NDInt32: return H5T_NATIVE_INT32;
    case NDUInt32: return H5T_NATIVE_UINT32;
    case NDInt64: return H5T_NATIVE_INT64;
    case NDUInt64: return H5T_NATIVE_UINT64;
    case NDFloat32: return H5T_NATIVE_FLOAT;
    case NDFloat64: return H5T_NATIVE_DOUBLE;
    }
    return -1;
}

size_t elementSize(NDDataType_t t)
{
    // Indexed by the enum's value, so the order must follow NDDataType_t from NDInt8 to NDFloat64.
    static const size_t sizes[] = {1, 1, 2, 2, 4, 4, 8, 8, 4, 8};
    return t >= NDInt8 && t <= NDFloat64 ? sizes[t] : 0;
}

// Attribute values are stored as these (strings fixed-length).
const size_t stringSize = 256;

// Strings and undefined values give -1: addSet builds the string type itself, and open skips
// undefined attributes.
hid_t attrMemType(NDAttrDataType_t t)
{
    switch (t) {
    case NDAttrInt8: return H5T_NATIVE_INT8;
    case NDAttrUInt8: return H5T_NATIVE_UINT8;
    case NDAttrInt16: return H5T_NATIVE_INT16;
    case NDAttrUInt16: return H5T_NATIVE_UINT16;
    case NDAttrInt32: return H5T_NATIVE_INT32;
    case NDAttrUInt32: return H5T_NATIVE_UINT32;
    case NDAttrInt64: return H5T_NATIVE_INT64;
    case NDAttrUInt64: return H5T_NATIVE_UINT64;
    case NDAttrFloat32: return H5T_NATIVE_FLOAT;
    case NDAttrFloat64: return H5T_NATIVE_DOUBLE;
    default: return -1;
    }
}

double now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

// What a per-frame dataset holds.
enum class Source { Attribute, ColorMode, UniqueId, TimeStamp, EpicsSec, EpicsNsec };

// One dataset with one value per frame. pending holds the values back to back, elemSize bytes
// each, so write must append exactly one value per frame to each set, or the rows would no longer
// match the images.
struct FrameSet {
    std::string name;
    Source source = Source::Attribute;
    NDAttrDataType_t type = NDAttrInt32;
    hid_t dset = -1;
    hid_t memType = -1; // owned when type is NDAttrString
    size_t elemSize = 0;
    std::vector<char> pending; // values of frames not yet in the file
};

// A frame without a value of a per-frame dataset: NaN in floating-point datasets (those of
// attributes that were undefined at open among them), zero or an empty string otherwise.
void missingValue(const FrameSet &s, char *value)
{
    memset(value, 0, s.elemSize);
    if (s.type == NDAttrFloat64) {
        const double nan = NAN;
        memcpy(value, &nan, sizeof(nan));
    } else if (s.type == NDAttrFloat32) {
        const float nan = NAN;
        memcpy(value, &nan, sizeof(nan));
    }
}

} // namespace

struct NDFileHDF5WriterPvt {
    NDFileHDF5Options opt;
    std::string fileName;
    hid_t file = -1;
    hid_t image = -1;
    hid_t imageType = -1;
    hid_t memSpace = -1;
    hid_t perf = -1;
    std::vector<FrameSet> sets; // the unique id's last, so readers see it complete last
    std::vector<double> perfPending;
    int ndims = 0;
    size_t arrayDims[ND_ARRAY_MAX_DIMS] = {};
    NDDataType_t dataType = NDUInt8;
    size_t frameBytes = 0;
    int rank = 0;
    hsize_t fileDims[ND_ARRAY_MAX_DIMS + 1] = {};
    size_t frames = 0;        // frames in the image dataset
    size_t framesInSets = 0;  // frames whose per-frame values are in the file
    size_t setChunk = 1024;
    bool swmrRunning = false;
    int flushCount = 0;
    bool failed = false;
    // What a crash leaves at least: the frames of the last flush (the image's metadata evicted
    // since may show more of them, never part of one).
    size_t framesFlushed = 0;
    // After a failure, or with no room to write the rest, the file's descriptor points at
    // memory: what libhdf5 writes from then on (at close) cannot change the file on disk.
    bool detached = false;
    std::string dir;          // of the file, for its file system's free space
    int reserveFd = -1;       // space kept on that file system, given back to close the file
    // The codec of compressed arrays, whose streams are written as the image's chunks.
    bool direct = false;
    std::string chunkCodec;
    size_t chunkHeader = 0;
    std::vector<char> chunkBuffer; // header + stream, for the codecs that need a header
    // Uncompressed frames of one-frame chunks go to the file as chunks too: written at once,
    // where libhdf5's chunk cache would hold the last of them back (SWMR writing caches them).
    bool rawChunks = false;
    double firstTime = 0, lastTime = 0;
    double totalBits = 0;

    bool fail(std::string *why, const std::string &what);
    bool flushSets(std::string *why);
    void releaseReserve();
    bool closeObjects();
    hid_t createSeries(hid_t group, const std::string &name, hid_t type, int cols);
    size_t freeBytes() const;
    size_t flushNeed(size_t newFrames = 0) const;
    size_t seriesChunk(size_t rowBytes) const;
    bool roomToFlush();
    void detach();
    bool writeFailed(std::string *why, const std::string &what);
    herr_t writeChunk(NDArray *pArray);
};

namespace {

bool setString(hid_t loc, const char *name, const std::string &value)
{
    hid_t type = H5Tcopy(H5T_C_S1);
    // The extra byte is for the terminator. It also gives an empty string the size 1, as HDF5 does
    // not accept a string type of size 0.
    H5Tset_size(type, value.size() + 1);
    H5Tset_strpad(type, H5T_STR_NULLTERM);
    hid_t space = H5Screate(H5S_SCALAR);
    hid_t attr = H5Acreate2(loc, name, type, space, H5P_DEFAULT, H5P_DEFAULT);
    bool ok = attr >= 0 && H5Awrite(attr, type, value.c_str()) >= 0;
    if (attr >= 0) H5Aclose(attr);
    H5Sclose(space);
    H5Tclose(type);
    return ok;
}

bool setInts(hid_t loc, const char *name, const std::vector<int> &values)
{
    hsize_t n = values.size();
    // A single value becomes a scalar and several a 1-D attribute, so the offsets of a
    // two-dimensional array have 2 elements while those of a one-dimensional array are a scalar.
    hid_t space = n == 1 ? H5Screate(H5S_SCALAR) : H5Screate_simple(1, &n, nullptr);
    hid_t attr = H5Acreate2(loc, name, H5T_NATIVE_INT32, space, H5P_DEFAULT, H5P_DEFAULT);
    bool ok = attr >= 0 && H5Awrite(attr, H5T_NATIVE_INT, values.data()) >= 0;
    if (attr >= 0) H5Aclose(attr);
    H5Sclose(space);
    return ok;
}

// Returns an open group that the caller must close, or -1. NX_class is the attribute by which
// NeXus readers recognise a group's role.
hid_t makeGroup(hid_t parent, const char *name, const char *nxClass)
{
    hid_t g = H5Gcreate2(parent, name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
    if (g >= 0 && !setString(g, "NX_class", nxClass)) {
        H5Gclose(g);
        return -1;
    }
    return g;
}

} // namespace

// The result is false in each case, so a failure can be recorded and returned in one statement.
// why may be NULL.
bool NDFileHDF5WriterPvt::fail(std::string *why, const std::string &what)
{
    if (why) *why = what;
    return false;
}

// An O_TMPFILE file has no name, so closing its descriptor frees the space. Calling this again
// does nothing.
void NDFileHDF5WriterPvt::releaseReserve()
{
    if (reserveFd >= 0) ::close(reserveFd);
    reserveFd = -1;
}

size_t NDFileHDF5WriterPvt::freeBytes() const
{
    struct statvfs st;
    if (statvfs(dir.c_str(), &st) != 0) return SIZE_MAX; // unknown: the write will say
    return static_cast<size_t>(st.f_bavail) * static_cast<size_t>(st.f_frsize);
}

// An upper bound of what the next flush writes to space the file does not have yet: the whole
// metadata cache (more than what is dirty), the chunks of per-frame values it starts, frames a
// chunk cache may hold, a margin.
size_t NDFileHDF5WriterPvt::flushNeed(size_t newFrames) const
{
    size_t maxSize = 0, minClean = 0, cacheBytes = 0;
    int entries = 0;
    H5Fget_mdc_size(file, &maxSize, &minClean, &cacheBytes, &entries);
    // Chunks of per-frame values started by the frames not yet in them (and newFrames more).
    size_t values = 0;
    auto startedChunks = [&](size_t rowBytes) {
        const size_t rows = seriesChunk(rowBytes);
        const size_t now = (framesInSets + rows - 1) / rows, then = (frames + newFrames + rows - 1) / rows;
        values += (then - now) * rows * rowBytes;
    };
    for (const FrameSet &s : sets) startedChunks(s.elemSize);
    if (perf >= 0) startedChunks(5 * sizeof(double));
    // Frames written through the chunk cache may still be in it.
    const size_t cachedFrames = direct || rawChunks ? 0 : 2 * frameBytes * static_cast<size_t>(opt.nFramesChunks);
    return cacheBytes + cachedFrames + values + (64u << 10);
}

// Rows of a chunk of per-frame values: about 16 KiB, 16 rows at least, never more than the
// values kept in memory (nor than the file's frames).
size_t NDFileHDF5WriterPvt::seriesChunk(size_t rowBytes) const
{
    return std::min(setChunk, std::max<size_t>(16, (16u << 10) / std::max<size_t>(rowBytes, 1)));
}

// Whether a flush fits on the disk, giving back the reserve when that makes it fit. A flush that
// ran out of space half-way would leave the file neither as it was nor as it is.
bool NDFileHDF5WriterPvt::roomToFlush()
{
    const size_t need = flushNeed();
    if (freeBytes() >= need) return true;
    releaseReserve();
    return freeBytes() >= need;
}

void NDFileHDF5WriterPvt::detach()
{
    if (detached || file < 0) return;
    void *handle = nullptr;
    if (H5Fget_vfd_handle(file, H5P_DEFAULT, &handle) < 0 || !handle) {
        H5Eclear2(H5E_DEFAULT);
        return;
    }
    int sink = memfd_create("gemlo-hdf5-detached", MFD_CLOEXEC);
    if (sink < 0) return;
    if (dup2(sink, *static_cast<int *>(handle)) >= 0) detached = true;
    ::close(sink);
}

// A write or flush that libhdf5 refused: what it holds in memory of the file is no longer to be
// trusted, and is not written. The file stays as libhdf5 last left it on disk, which is whole
// (SWMR order) and holds at least the frames of the last flush.
bool NDFileHDF5WriterPvt::writeFailed(std::string *why, const std::string &what)
{
    failed = true;
    releaseReserve();
    H5Eclear2(H5E_DEFAULT);
    detach();
    return fail(why, what + "; the file keeps at least the " + std::to_string(framesFlushed) +
                         " frames of its last flush");
}

// A 1-D (cols 0) or [frames, cols] dataset growing with the frames.
hid_t NDFileHDF5WriterPvt::createSeries(hid_t group, const std::string &name, hid_t type, int cols)
{
    const int r = cols ? 2 : 1;
    hsize_t dims[2] = {0, static_cast<hsize_t>(cols)};
    hsize_t maxDims[2] = {opt.maxFrames > 0 ? static_cast<hsize_t>(opt.maxFrames) : H5S_UNLIMITED,
                          static_cast<hsize_t>(cols)};
    hsize_t chunk[2] = {seriesChunk(H5Tget_size(type) * static_cast<size_t>(cols ? cols : 1)),
                        static_cast<hsize_t>(cols)};
    hid_t space = H5Screate_simple(r, dims, maxDims);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, r, chunk);
    hid_t d = H5Dcreate2(group, name.c_str(), type, space, H5P_DEFAULT, dcpl, H5P_DEFAULT);
    H5Pclose(dcpl);
    H5Sclose(space);
    return d;
}

// Writes the per-frame values and performance rows that wait in memory; the unique id last.
bool NDFileHDF5WriterPvt::flushSets(std::string *why)
{
    // With frames 1030 and framesInSets 1024, the datasets grow to 1030 rows and 6 values are
    // written from row 1024 on.
    const size_t n = frames - framesInSets;
    if (n == 0) return true;
    // Shared by the 1-D sets, which read only the first entry, and the 2-D performance rows.
    const hsize_t start[2] = {framesInSets, 0};
    for (FrameSet &s : sets) {
        hsize_t total = frames;
        hsize_t count[1] = {n};
        if (H5Dset_extent(s.dset, &total) < 0) return fail(why, "cannot extend " + s.name + ": " + hdf5Message());
        hid_t fspace = H5Dget_space(s.dset);
        hid_t mspace = H5Screate_simple(1, count, nullptr);
        H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start, nullptr, count, nullptr);
        herr_t st = H5Dwrite(s.dset, s.memType, mspace, fspace, H5P_DEFAULT, s.pending.data());
        // Every later call clears the error stack: take its message first.
        std::string msg = st < 0 ? hdf5Message() : "";
        H5Sclose(mspace);
        H5Sclose(fspace);
        if (st < 0) return fail(why, "cannot write " + s.name + ": " + msg);
        s.pending.clear();
    }
    if (perf >= 0) {
        hsize_t total[2] = {frames, 5};
        hsize_t count[2] = {n, 5};
        if (H5Dset_extent(perf, total) < 0)
            return fail(why, "cannot extend performance/timestamp: " + hdf5Message());
        hid_t fspace = H5Dget_space(perf);
        hid_t mspace = H5Screate_simple(2, count, nullptr);
        H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start, nullptr, count, nullptr);
        herr_t st = H5Dwrite(perf, H5T_NATIVE_DOUBLE, mspace, fspace, H5P_DEFAULT, perfPending.data());
        std::string msg = st < 0 ? hdf5Message() : "";
        H5Sclose(mspace);
        H5Sclose(fspace);
        if (st < 0) return fail(why, "cannot write performance/timestamp: " + msg);
        perfPending.clear();
    }
    framesInSets = frames;
    return true;
}

// false when a dataset could not write what its chunk cache held.
bool NDFileHDF5WriterPvt::closeObjects()
{
    bool ok = true;
    for (FrameSet &s : sets) {
        if (s.dset >= 0) ok = H5Dclose(s.dset) >= 0 && ok;
        if (s.type == NDAttrString && s.memType >= 0) H5Tclose(s.memType);
    }
    sets.clear();
    if (perf >= 0) ok = H5Dclose(perf) >= 0 && ok;
    if (image >= 0) ok = H5Dclose(image) >= 0 && ok;
    if (memSpace >= 0) H5Sclose(memSpace);
    perf = image = memSpace = -1;
    return ok;
}

// ---------------------------------------------------------------------------------------------

NDFileHDF5Writer::NDFileHDF5Writer() : p_(new NDFileHDF5WriterPvt) {}

// An error in this last close goes unreported, so a caller who needs the result has to call close
// itself.
NDFileHDF5Writer::~NDFileHDF5Writer()
{
    if (isOpen()) close(nullptr);
}

const char *NDFileHDF5Writer::compressionName(int compression)
{
    return compression >= 0 && compression < numCompressions ? compressions[compression].name
                                                              : "unknown";
}

std::string NDFileHDF5Writer::libraryVersion()
{
    unsigned maj = 0, min = 0, rel = 0;
    H5get_libversion(&maj, &min, &rel);
    return std::to_string(maj) + "." + std::to_string(min) + "." + std::to_string(rel);
}

// Asks for an encoder, not just for the filter, as a libhdf5 can have szip for decoding only.
// H5Zfilter_avail also tries to load a plugin that is not loaded yet. Compression "None" has
// filter 0 and needs no check.
bool NDFileHDF5Writer::compressionAvailable(int compression, std::string *why)
{
    if (compression < 0 || compression >= numCompressions) {
        if (why) *why = "unknown compression " + std::to_string(compression);
        return false;
    }
    const CompressionInfo &c = compressions[compression];
    if (c.filter == 0) return true;
    QuietErrors quiet;
    unsigned config = 0;
    if (H5Zfilter_avail(c.filter) > 0 && H5Zget_filter_info(c.filter, &config) >= 0 &&
        (config & H5Z_FILTER_CONFIG_ENCODE_ENABLED))
        return true;
    H5Eclear2(H5E_DEFAULT);
    if (why) {
        std::string text = std::string(c.name) + " compression is not available: HDF5 filter " +
                           std::to_string(c.filter) + " was not found";
        if (c.package) {
            std::string dirs;
            unsigned n = 0;
            // The message for a plugin filter lists the searched directories, joined with colons.
            H5PLsize(&n);
            for (unsigned i = 0; i < n; ++i) {
                char dir[1024] = "";
                if (H5PLget(i, dir, sizeof(dir)) > 0) dirs += (dirs.empty() ? "" : ":") + std::string(dir);
            }
            text += " in the plugin path " + (dirs.empty() ? std::string("(none)") : dirs) +
                    " (Debian package " + c.package + ")";
        } else {
            text += " or cannot encode in this libhdf5";
        }
        *why = text;
    }
    return false;
}

bool NDFileHDF5Writer::isOpen() const { return p_->file >= 0; }
size_t NDFileHDF5Writer::framesWritten() const { return p_->detached ? p_->framesFlushed : p_->frames; }
size_t NDFileHDF5Writer::framesFlushed() const { return p_->framesFlushed; }
bool NDFileHDF5Writer::swmrRunning() const { return p_->swmrRunning; }
int NDFileHDF5Writer::flushCount() const { return p_->flushCount; }

bool NDFileHDF5Writer::sameGeometry(NDArray *pArray) const
{
    // Compares sizes and data type only. Offsets, binning and reversal may change from frame to
    // frame; the file keeps those of the first array.
    if (!pArray || pArray->ndims != p_->ndims || pArray->dataType != p_->dataType) return false;
    for (int i = 0; i < p_->ndims; ++i)
        if (pArray->dims[i].size != p_->arrayDims[i]) return false;
    return true;
}

bool NDFileHDF5Writer::open(const char *fileName, NDArray *pFirst, NDAttributeList *pExtra,
                            const NDFileHDF5Options &options, std::string *why)
{
    NDFileHDF5WriterPvt &p = *p_;
    if (isOpen()) close(nullptr);
    QuietErrors quiet;
    if (!pFirst || !pFirst->pData || nativeType(pFirst->dataType) < 0 || pFirst->ndims < 1)
        return p.fail(why, "array has no data, dimensions or known data type");
    p.opt = options;
    // A compressed first array makes the file one of that codec's streams, stored as they are:
    // the dataset declares the filter that reads them back, whatever HDF5_compressionType says.
    p.direct = !pFirst->codec.empty();
    p.chunkCodec = pFirst->codec.name;
    p.chunkHeader = 0;
    if (p.direct) {
        const CodecInfo *c = codecInfo(pFirst->codec.name);
        if (!c || c->compression < 0)
            return p.fail(why, "arrays compressed by " + pFirst->codec.name +
                                   " cannot be stored: no HDF5 filter here reads them back");
        p.opt.compression = c->compression;
        p.chunkHeader = c->header;
        if (pFirst->codec.level >= 0) p.opt.zLevel = p.opt.bloscLevel = pFirst->codec.level;
        if (pFirst->codec.shuffle >= 0) p.opt.bloscShuffle = pFirst->codec.shuffle;
        if (pFirst->codec.compressor >= 0) p.opt.bloscCompressor = pFirst->codec.compressor;
    }
    std::string reason;
    if (!compressionAvailable(p.opt.compression, &reason)) return p.fail(why, reason);

    if (p.opt.nFramesChunks < 1) p.opt.nFramesChunks = 1;
    if (!p.opt.multiFrame) p.opt.maxFrames = 1, p.opt.nFramesChunks = 1;
    if (p.opt.maxFrames > 0 && p.opt.nFramesChunks > p.opt.maxFrames) p.opt.nFramesChunks = p.opt.maxFrames;
    p.fileName = fileName;
    p.ndims = pFirst->ndims;
    p.dataType = pFirst->dataType;
    p.frameBytes = elementSize(p.dataType);
    for (int i = 0; i < p.ndims; ++i) {
        p.arrayDims[i] = pFirst->dims[i].size;
        p.frameBytes *= p.arrayDims[i];
    }
    if (!p.direct && pFirst->dataSize < p.frameBytes)
        return p.fail(why, "array holds " + std::to_string(pFirst->dataSize) + " bytes, its shape needs " +
                               std::to_string(p.frameBytes));
    p.frames = p.framesInSets = p.framesFlushed = 0;
    p.failed = p.detached = false;
    p.swmrRunning = false;
    p.flushCount = 0;
    p.totalBits = 0;
    p.setChunk = p.opt.maxFrames > 0 && p.opt.maxFrames < 1024 ? static_cast<size_t>(p.opt.maxFrames) : 1024;
    p.rawChunks = !p.direct && p.opt.compression == HDF5CompressNone && p.opt.nFramesChunks == 1;
    p.chunkBuffer.clear();
    if (p.chunkHeader) p.chunkBuffer.reserve(p.frameBytes + p.frameBytes / 64 + p.chunkHeader + 1024);

    // Space kept on the file's own file system, given back when the disk fills so that the file
    // can be closed with every frame written. Up to 1 MiB, half of what is free: the file stays
    // readable without it (as of its last flush), the reserve only saves the frames after that.
    p.dir = p.fileName.substr(0, p.fileName.find_last_of('/') + 1);
    if (p.dir.empty()) p.dir = ".";
    const size_t reserve = std::min<size_t>(1u << 20, p.freeBytes() / 2);
    if (reserve >= 4096) {
        p.reserveFd = ::open(p.dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (p.reserveFd >= 0 && posix_fallocate(p.reserveFd, 0, static_cast<off_t>(reserve)) != 0)
            p.releaseReserve();
    }

    // Every file is written as a single writer for multiple readers writes it: in that mode
    // libhdf5 orders its metadata writes (a chunk's index before the extent that shows it, each
    // block checksummed) so that the file on disk is whole at every moment, and a crash leaves
    // it as of the last write that reached it. Its other flushes write in address order, so a
    // crash within one of them leaves extents ahead of their chunks. SWMRMode only says whether
    // readers are invited to follow the file as it grows.
    hid_t fapl = H5Pcreate(H5P_FILE_ACCESS);
    H5Pset_libver_bounds(fapl, H5F_LIBVER_LATEST, H5F_LIBVER_LATEST);
    if (p.opt.boundaryAlign > 0)
        H5Pset_alignment(fapl, static_cast<hsize_t>(p.opt.boundaryThreshold > 0 ? p.opt.boundaryThreshold : 1),
                         static_cast<hsize_t>(p.opt.boundaryAlign));
    p.file = H5Fcreate(fileName, H5F_ACC_TRUNC, H5P_DEFAULT, fapl);
    std::string createError = p.file < 0 ? hdf5Message() : "";
    H5Pclose(fapl);
    if (p.file < 0) {
        const std::string &msg = createError;
        p.releaseReserve();
        return p.fail(why, "cannot create " + p.fileName + ": " + msg);
    }

    // what: the failure, with the HDF5 message taken where it happened.
    auto abandon = [&](const std::string &what) {
        const std::string &msg = what;
        p.closeObjects();
        H5Fclose(p.file);
        p.file = -1;
        p.releaseReserve();
        unlink(p.fileName.c_str());
        return p.fail(why, msg);
    };

    hid_t entry = makeGroup(p.file, "entry", "NXentry");
    hid_t instrument = entry >= 0 ? makeGroup(entry, "instrument", "NXinstrument") : -1;
    hid_t detector = instrument >= 0 ? makeGroup(instrument, "detector", "NXdetector") : -1;
    hid_t detAttrs = detector >= 0 ? makeGroup(detector, "NDAttributes", "NXcollection") : -1;
    hid_t ndAttrs = instrument >= 0 ? makeGroup(instrument, "NDAttributes", "NXcollection") : -1;
    hid_t performance = instrument >= 0 ? makeGroup(instrument, "performance", "NXcollection") : -1;
    hid_t data = entry >= 0 ? makeGroup(entry, "data", "NXdata") : -1;
    auto closeGroups = [&] {
        for (hid_t g : {data, performance, ndAttrs, detAttrs, detector, instrument, entry})
            if (g >= 0) H5Gclose(g);
    };
    if (data < 0) {
        std::string msg = hdf5Message();
        closeGroups();
        return abandon("cannot create the groups of " + p.fileName + ": " + msg);
    }
    char host[256] = "";
    gethostname(host, sizeof(host) - 1);
    setString(ndAttrs, "hostname", host);

    // The frames: NDArray dimensions slowest first, behind a frame dimension in Capture/Stream.
    hsize_t dims[ND_ARRAY_MAX_DIMS + 1], maxDims[ND_ARRAY_MAX_DIMS + 1], chunk[ND_ARRAY_MAX_DIMS + 1];
    hsize_t memDims[ND_ARRAY_MAX_DIMS];
    int r = 0;
    if (p.opt.multiFrame) {
        dims[0] = 0;
        maxDims[0] = p.opt.maxFrames > 0 ? static_cast<hsize_t>(p.opt.maxFrames) : H5S_UNLIMITED;
        chunk[0] = static_cast<hsize_t>(p.opt.nFramesChunks);
        r = 1;
    }
    for (int i = p.ndims - 1; i >= 0; --i, ++r) {
        dims[r] = maxDims[r] = chunk[r] = p.arrayDims[i];
        memDims[p.ndims - 1 - i] = p.arrayDims[i];
    }
    p.rank = r;
    for (int i = 0; i < r; ++i) p.fileDims[i] = dims[i];
    p.imageType = nativeType(p.dataType);
    hid_t space = H5Screate_simple(r, dims, maxDims);
    hid_t dcpl = H5Pcreate(H5P_DATASET_CREATE);
    H5Pset_chunk(dcpl, r, chunk);
    H5Pset_fill_time(dcpl, H5D_FILL_TIME_NEVER);
    herr_t fst = 0;
    switch (p.opt.compression) {
    case HDF5CompressNumBits: fst = H5Pset_nbit(dcpl); break;
    case HDF5CompressSzip: fst = H5Pset_szip(dcpl, H5_SZIP_NN_OPTION_MASK, static_cast<unsigned>(p.opt.szipNumPixels)); break;
    case HDF5CompressZlib: fst = H5Pset_deflate(dcpl, static_cast<unsigned>(p.opt.zLevel < 0 ? 0 : p.opt.zLevel > 9 ? 9 : p.opt.zLevel)); break;
    case HDF5CompressBlosc: {
        const unsigned cd[7] = {0, 0, 0, 0, static_cast<unsigned>(p.opt.bloscLevel),
                                static_cast<unsigned>(p.opt.bloscShuffle),
                                static_cast<unsigned>(p.opt.bloscCompressor)};
        fst = H5Pset_filter(dcpl, filterBlosc, H5Z_FLAG_OPTIONAL, 7, cd);
        break;
    }
    case HDF5CompressBshuf: {
        // Block size 0: the filter's choice; compression 2: LZ4. The filter adds its version
        // and the element size itself.
        const unsigned cd[2] = {0, 2};
        fst = H5Pset_filter(dcpl, filterBshuf, H5Z_FLAG_OPTIONAL, 2, cd);
        break;
    }
    case HDF5CompressLZ4: {
        const unsigned cd[1] = {0}; // the filter's default block size
        fst = H5Pset_filter(dcpl, filterLZ4, H5Z_FLAG_OPTIONAL, 1, cd);
        break;
    }
    default: break;
    }
    // A chunk of one frame is written whole, so the chunk cache would only hold a copy.
    hid_t dapl = H5Pcreate(H5P_DATASET_ACCESS);
    const size_t chunkBytes = p.frameBytes * static_cast<size_t>(p.opt.nFramesChunks);
    H5Pset_chunk_cache(dapl, 521, p.opt.nFramesChunks > 1 ? chunkBytes + 4096 : 0, 1.0);
    p.image = fst < 0 ? -1 : H5Dcreate2(detector, "data", p.imageType, space, H5P_DEFAULT, dcpl, dapl);
    std::string imageError = p.image < 0 ? hdf5Message() : "";
    H5Pclose(dapl);
    H5Pclose(dcpl);
    H5Sclose(space);
    if (p.image < 0) {
        closeGroups();
        return abandon(std::string("cannot create the image dataset with ") +
                       compressionName(p.opt.compression) + " compression: " + imageError);
    }
    p.memSpace = H5Screate_simple(p.ndims, memDims, nullptr);
    std::vector<int> offsets, binning, reverse;
    for (int i = 0; i < p.ndims; ++i) {
        offsets.push_back(static_cast<int>(pFirst->dims[i].offset));
        binning.push_back(pFirst->dims[i].binning);
        reverse.push_back(pFirst->dims[i].reverse);
    }
    bool ok = setInts(p.image, "signal", {1}) && setInts(p.image, "NDArrayNumDims", {p.ndims}) &&
              setInts(p.image, "NDArrayDimOffset", offsets) &&
              setInts(p.image, "NDArrayDimBinning", binning) &&
              setInts(p.image, "NDArrayDimReverse", reverse) &&
              H5Lcreate_hard(detector, "data", data, "data", H5P_DEFAULT, H5P_DEFAULT) >= 0;

    // One value per frame: the colour mode beside the detector, every other attribute (fixed
    // now, from this first array) and the array's own id and time stamps under NDAttributes.
    auto addSet = [&](hid_t group, const std::string &name, Source src, NDAttrDataType_t type,
                      const char *description, const NDAttribute *attr = nullptr) {
        FrameSet s;
        s.name = name;
        s.source = src;
        s.type = type;
        if (type == NDAttrString) {
            s.memType = H5Tcopy(H5T_C_S1);
            H5Tset_size(s.memType, stringSize);
            s.elemSize = stringSize;
        } else {
            s.memType = attrMemType(type);
            s.elemSize = H5Tget_size(s.memType);
        }
        s.dset = p.createSeries(group, name, s.memType, 0);
        if (s.dset < 0) return false;
        s.pending.reserve(p.setChunk * s.elemSize);
        bool good = setString(s.dset, "NDAttrName", name) &&
                    setString(s.dset, "NDAttrDescription", description ? description : "") &&
                    // Where an attribute's value comes from, as its attributes file said.
                    setString(s.dset, "NDAttrSourceType",
                              attr ? attr->getSourceInfo()
                                   : src == Source::ColorMode ? "NDAttrSourceDriver" : "NDArray") &&
                    setString(s.dset, "NDAttrSource",
                              attr ? attr->getSource() : src == Source::ColorMode ? "" : "NDArray");
        p.sets.push_back(std::move(s));
        return good;
    };
    if (ok && p.opt.storeAttributes) {
        bool haveColor = false;
        for (NDAttributeList *list : {pExtra, pFirst->pAttributeList}) {
            if (!list) continue;
            for (int i = 0; i < list->count() && ok; ++i) {
                NDAttribute *a = list->at(i);
                const std::string name = a->getName();
                if (name.empty() || name.find('/') != std::string::npos || name == ".") continue;
                bool seen = false;
                for (const FrameSet &s : p.sets) seen = seen || s.name == name;
                if (seen) continue;
                if (name == "ColorMode") {
                    haveColor = true;
                    ok = addSet(detAttrs, name, Source::ColorMode, NDAttrInt32, a->getDescription(), a);
                } else {
                    // Undefined when the file opens: a float dataset, NaN until it has values.
                    const NDAttrDataType_t type = a->getDataType() == NDAttrUndefined ? NDAttrFloat64
                                                                                        : a->getDataType();
                    ok = addSet(ndAttrs, name, Source::Attribute, type, a->getDescription(), a);
                }
            }
        }
        if (ok && !haveColor) ok = addSet(detAttrs, "ColorMode", Source::ColorMode, NDAttrInt32, "Color Mode");
        ok = ok && addSet(ndAttrs, "NDArrayTimeStamp", Source::TimeStamp, NDAttrFloat64, "The NDArray time stamp") &&
             addSet(ndAttrs, "NDArrayEpicsTSSec", Source::EpicsSec, NDAttrUInt32, "The NDArray EPICS time stamp seconds") &&
             addSet(ndAttrs, "NDArrayEpicsTSnSec", Source::EpicsNsec, NDAttrUInt32, "The NDArray EPICS time stamp nanoseconds") &&
             addSet(ndAttrs, "NDArrayUniqueId", Source::UniqueId, NDAttrInt32, "The NDArray unique id");
    }
    if (ok && p.opt.storePerformance) {
        p.perf = p.createSeries(performance, "timestamp", H5T_NATIVE_DOUBLE, 5);
        ok = p.perf >= 0;
        p.perfPending.reserve(p.setChunk * 5);
    }
    std::string layoutError = ok ? "" : hdf5Message();
    closeGroups();
    if (!ok) return abandon("cannot lay out " + p.fileName + ": " + layoutError);

    // Starting SWMR writing flushes the layout: a crash from now on leaves a file readers open.
    if (!p.roomToFlush())
        return abandon("cannot write the layout of " + p.fileName + ": " + strerror(ENOSPC));
    if (H5Fstart_swmr_write(p.file) < 0)
        return abandon("cannot start SWMR writing of " + p.fileName + ": " + hdf5Message());
    p.swmrRunning = p.opt.swmr;
    return true;
}

bool NDFileHDF5Writer::write(NDArray *pArray, NDAttributeList *pExtra, std::string *why)
{
    NDFileHDF5WriterPvt &p = *p_;
    if (!isOpen()) return p.fail(why, "no file open");
    if (p.failed) return p.fail(why, p.fileName + " had a failed write and takes no more frames");
    if (!sameGeometry(pArray) || !pArray->pData)
        return p.fail(why, "array geometry differs from the file's frames");
    if (pArray->codec.name != p.chunkCodec)
        return p.fail(why, "Unable to write pre-compressed data: the array's codec is \"" +
                               pArray->codec.name + "\", the file's \"" + p.chunkCodec + "\"");
    if (p.direct) {
        if (p.opt.nFramesChunks != 1)
            return p.fail(why, "Unable to write pre-compressed data: a chunk holds " +
                                   std::to_string(p.opt.nFramesChunks) + " frames, a compressed array one");
        if (pArray->compressedSize == 0 || pArray->compressedSize > pArray->dataSize)
            return p.fail(why, "compressed array of " + std::to_string(pArray->compressedSize) +
                                   " bytes in a buffer of " + std::to_string(pArray->dataSize));
        // The LZ4 filter takes a block as long as the data for data stored uncompressed.
        if (p.chunkCodec == "lz4" && pArray->compressedSize == p.frameBytes)
            return p.fail(why, "an LZ4 block as long as its data cannot be stored for the LZ4 filter");
    } else if (pArray->dataSize < p.frameBytes) {
        return p.fail(why, "array geometry differs from the file's frames");
    }
    if (p.opt.maxFrames > 0 && p.frames >= static_cast<size_t>(p.opt.maxFrames))
        return p.fail(why, p.fileName + " is full: it holds " + std::to_string(p.frames) + " frames");
    // A frame that does not fit beside what the next flush needs is refused before libhdf5
    // sees it: after a write that ran out of space half-way, its state could not be trusted.
    const size_t chunkBytes = p.direct ? pArray->compressedSize + p.chunkHeader
                                       : p.frameBytes + (p.opt.compression ? p.frameBytes / 64 + 4096 : 0);
    const size_t need = chunkBytes + p.flushNeed(1);
    size_t free = p.freeBytes();
    if (free < need) {
        p.releaseReserve();
        free = p.freeBytes();
    }
    if (free < need) {
        p.failed = true;
        return p.fail(why, "cannot write frame " + std::to_string(p.frames + 1) + " to " + p.fileName +
                               ": " + strerror(ENOSPC) + " (" + std::to_string(need) + " bytes needed, " +
                               std::to_string(free) + " free)");
    }
    QuietErrors quiet;
    const double t0 = now();

    herr_t st;
    std::string writeError;
    if (p.opt.multiFrame) {
        p.fileDims[0] = p.frames + 1;
        st = H5Dset_extent(p.image, p.fileDims);
        if (st >= 0 && (p.direct || p.rawChunks)) {
            st = p.writeChunk(pArray);
            if (st < 0) writeError = hdf5Message();
        } else if (st >= 0) {
            hid_t fspace = H5Dget_space(p.image);
            hsize_t start[ND_ARRAY_MAX_DIMS + 1] = {p.frames};
            hsize_t count[ND_ARRAY_MAX_DIMS + 1];
            for (int i = 0; i < p.rank; ++i) count[i] = i == 0 ? 1 : p.fileDims[i];
            H5Sselect_hyperslab(fspace, H5S_SELECT_SET, start, nullptr, count, nullptr);
            st = H5Dwrite(p.image, p.imageType, p.memSpace, fspace, H5P_DEFAULT, pArray->pData);
            if (st < 0) writeError = hdf5Message();
            H5Sclose(fspace);
        } else {
            writeError = hdf5Message();
        }
    } else {
        st = p.direct || p.rawChunks ? p.writeChunk(pArray)
                      : H5Dwrite(p.image, p.imageType, H5S_ALL, H5S_ALL, H5P_DEFAULT, pArray->pData);
        if (st < 0) writeError = hdf5Message();
    }
    if (st < 0)
        return p.writeFailed(why, "cannot write frame " + std::to_string(p.frames + 1) + " to " +
                                      p.fileName + ": " + writeError);
    const double t1 = now();

    for (FrameSet &s : p.sets) {
        char value[stringSize] = {};
        switch (s.source) {
        case Source::UniqueId: memcpy(value, &pArray->uniqueId, sizeof(epicsInt32)); break;
        case Source::TimeStamp: memcpy(value, &pArray->timeStamp, sizeof(double)); break;
        case Source::EpicsSec: memcpy(value, &pArray->epicsTS.secPastEpoch, sizeof(epicsUInt32)); break;
        case Source::EpicsNsec: memcpy(value, &pArray->epicsTS.nsec, sizeof(epicsUInt32)); break;
        case Source::ColorMode:
        case Source::Attribute: {
            NDAttribute *a = pArray->pAttributeList->find(s.name.c_str());
            if (!a && pExtra) a = pExtra->find(s.name.c_str());
            if (!a || a->getValue(s.type, value, sizeof(value)) != 0) missingValue(s, value);
            break;
        }
        }
        s.pending.insert(s.pending.end(), value, value + s.elemSize);
    }
    if (p.perf >= 0) {
        if (p.frames == 0) p.firstTime = p.lastTime = t0;
        const double period = t0 - p.lastTime;
        const double elapsed = t1 - p.firstTime;
        const double bits = 8.0 * static_cast<double>(p.frameBytes);
        p.totalBits += bits;
        const double row[5] = {t1 - t0, period, elapsed, period > 0 ? bits / period / 1e6 : 0,
                               elapsed > 0 ? p.totalBits / elapsed / 1e6 : 0};
        p.perfPending.insert(p.perfPending.end(), row, row + 5);
        p.lastTime = t0;
    }
    ++p.frames;

    // NumFramesFlush; without it SWMR readers get every chunk, and other files are flushed when
    // the per-frame values waiting in memory fill a chunk of theirs.
    const size_t flushEvery = p.opt.flushNthFrame > 0 ? static_cast<size_t>(p.opt.flushNthFrame)
                              : p.swmrRunning           ? static_cast<size_t>(p.opt.nFramesChunks)
                                                        : p.setChunk;
    if (p.frames % flushEvery == 0 || p.frames - p.framesInSets >= p.setChunk) return flush(why);
    return true;
}

// One frame as its image chunk: the compressed stream, or the pixels of an uncompressed file.
herr_t NDFileHDF5WriterPvt::writeChunk(NDArray *pArray)
{
    NDFileHDF5WriterPvt &p = *this;
    hsize_t offset[ND_ARRAY_MAX_DIMS + 1] = {};
    if (p.opt.multiFrame) offset[0] = p.frames;
    const char *chunk = static_cast<const char *>(pArray->pData);
    size_t bytes = p.rawChunks ? p.frameBytes : pArray->compressedSize;
    if (p.chunkHeader) {
        // Sizes in the filter's order (big-endian): the data's, its block's, and for LZ4 the
        // one block's compressed length. The buffer was reserved at open for a frame's stream.
        p.chunkBuffer.resize(p.chunkHeader + bytes);
        char *h = p.chunkBuffer.data();
        putBE(h, p.frameBytes, 8);
        if (p.chunkCodec == "lz4") {
            putBE(h + 8, p.frameBytes, 4);
            putBE(h + 12, bytes, 4);
        } else {
            putBE(h + 8, bshufBlockBytes, 4);
        }
        memcpy(h + p.chunkHeader, chunk, bytes);
        chunk = h;
        bytes += p.chunkHeader;
    }
    return H5Dwrite_chunk(p.image, H5P_DEFAULT, 0, offset, bytes, chunk);
}

bool NDFileHDF5Writer::flush(std::string *why)
{
    NDFileHDF5WriterPvt &p = *p_;
    if (!isOpen()) return p.fail(why, "no file open");
    if (p.failed) return p.fail(why, p.fileName + " had a failed write and takes no more frames");
    QuietErrors quiet;
    if (!p.roomToFlush()) {
        p.failed = true;
        p.detach();
        return p.fail(why, "cannot flush " + p.fileName + ": " + strerror(ENOSPC) +
                               " (" + std::to_string(p.freeBytes()) + " bytes free, " +
                               std::to_string(p.flushNeed()) + " needed); the file keeps at least the " +
                               std::to_string(p.framesFlushed) + " frames of its last flush");
    }
    std::string error;
    if (!p.flushSets(&error)) return p.writeFailed(why, error);
    // The frames first, the per-frame values next, the unique id (last of the sets) last: a
    // reader that sees an id sees its frame.
    bool ok = H5Dflush(p.image) >= 0 && (p.perf < 0 || H5Dflush(p.perf) >= 0);
    for (FrameSet &s : p.sets) ok = ok && H5Dflush(s.dset) >= 0;
    if (!ok) return p.writeFailed(why, "cannot flush " + p.fileName + ": " + hdf5Message());
    p.framesFlushed = p.frames;
    ++p.flushCount;
    return true;
}

bool NDFileHDF5Writer::close(std::string *why)
{
    NDFileHDF5WriterPvt &p = *p_;
    if (!isOpen()) return true;
    QuietErrors quiet;
    std::string first;
    bool ok = true;
    if (!p.detached && !p.roomToFlush()) {
        first = "cannot close " + p.fileName + ": " + strerror(ENOSPC);
        ok = false;
    } else if (!p.detached && !p.flushSets(&first)) {
        ok = false;
    }
    if (!ok) {
        p.detach();
        first += "; the file keeps at least the " + std::to_string(p.framesFlushed) +
                 " frames of its last flush";
    }
    // The reserve goes before the datasets close: they write what their chunk caches hold.
    p.releaseReserve();
    if (!p.closeObjects() && !p.detached && ok) {
        first = "cannot close " + p.fileName + ": " + hdf5Message();
        ok = false;
    }
    // Detached, the close writes to memory only and what it says does not matter.
    if (H5Fclose(p.file) < 0 && !p.detached && ok) {
        first = "cannot close " + p.fileName + ": " + hdf5Message();
        ok = false;
    }
    H5Eclear2(H5E_DEFAULT);
    p.file = -1;
    p.swmrRunning = false;
    if (!ok && why) *why = first;
    return ok;
}
