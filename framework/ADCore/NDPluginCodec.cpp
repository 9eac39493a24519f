/*
 * Compresses arrays or expands compressed ones with JPEG, zlib, Blosc, LZ4, chunked LZ4 or
 * bitshuffle with LZ4. NDCodecCompress and NDCodecDecompress do the work on an input array and a
 * pool: they return a new array that the caller owns, or null with the reason in *why, and leave
 * the input unchanged. processCallbacks copies the settings under the port lock, calls them with
 * the lock released, then takes it again to post the status and pass on the result, or the input
 * if there is none. The JPEG handles are kept per thread and the bitshuffle library is loaded once
 * for the process.
 */
#include "NDPluginCodec.h"

#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <vector>

#include <blosc.h>
#include <lz4.h>
#include <turbojpeg.h>
#include <zlib.h>

#include "asynParamTable.h"
#include "epicsExport.h"

namespace {

const char *driverName = "NDPluginCodec";

// Indexed by NDCodecCompressor_t up to NDCODEC_BSLZ4, so the order must follow that enum. The same
// text is stored in codec.name, by which NDCodecDecompress picks its decoder.
const char *codecNames[] = {"", "jpeg", "zlib", "blosc", "lz4", "lz4hdf5", "bslz4"};
// Indexed by the Blosc compressor setting, up to NDCODEC_BLOSC_ZSTD.
const char *bloscNames[] = {"blosclz", "lz4", "lz4hc", "snappy", "zlib", "zstd"};

/* The HDF5 LZ4 filter's block size when none is given. */
const size_t lz4hdf5DefaultBlock = size_t(1) << 30;

/* ---- bitshuffle + LZ4, from the bitshuffle HDF5 filter's library ---- */

struct Bitshuffle {
    // One signature serves both directions: compress and decompress take the same arguments and
    // return a byte count, or a negative number on failure.
    typedef int64_t (*Compress)(const void *in, void *out, size_t size, size_t elemSize,
                                size_t blockSize);
    typedef size_t (*Bound)(size_t size, size_t elemSize, size_t blockSize);
    typedef size_t (*BlockSize)(size_t elemSize);
    Compress compress = nullptr;
    Compress decompress = nullptr;
    Bound bound = nullptr;
    BlockSize blockSize = nullptr;
    std::string error;
};

/* Opened once: the filter library Debian's bitshuffle package installs for HDF5. */
const Bitshuffle &bitshuffle()
{
    // Not deleted, so the function pointers stay usable by threads that still run at exit.
    static Bitshuffle *b = new Bitshuffle;
    static std::once_flag once;
    std::call_once(once, [] {
        std::vector<std::string> paths;
        // The variable may list several directories split by colons, and they are tried first.
        // Empty entries are skipped: "/a::/b" gives /a and /b.
        if (const char *env = getenv("HDF5_PLUGIN_PATH")) {
            std::string list(env);
            size_t start = 0;
            // start ends up one past the length after the last entry, which is what stops the
            // loop.
            while (start <= list.size()) {
                size_t end = list.find(':', start);
                if (end == std::string::npos) end = list.size();
                if (end > start) paths.push_back(list.substr(start, end - start) + "/libh5bshuf.so");
                start = end + 1;
            }
        }
        paths.push_back("/usr/lib/x86_64-linux-gnu/hdf5/serial/plugins/libh5bshuf.so");
        paths.push_back("/usr/lib/aarch64-linux-gnu/hdf5/serial/plugins/libh5bshuf.so");
        // A bare name makes dlopen look along the loader's own search path.
        paths.push_back("libh5bshuf.so");
        for (const std::string &p : paths) {
            // RTLD_NOW makes unresolved symbols fail here and not at the first call; RTLD_LOCAL
            // keeps the library's symbols from serving libraries loaded later.
            void *h = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (!h) {
                // Each failure replaces the one before, so if no path works the error tells of the
                // last one tried.
                b->error = dlerror();
                continue;
            }
            b->compress = reinterpret_cast<Bitshuffle::Compress>(dlsym(h, "bshuf_compress_lz4"));
            b->decompress = reinterpret_cast<Bitshuffle::Compress>(dlsym(h, "bshuf_decompress_lz4"));
            b->bound = reinterpret_cast<Bitshuffle::Bound>(dlsym(h, "bshuf_compress_lz4_bound"));
            b->blockSize =
                reinterpret_cast<Bitshuffle::BlockSize>(dlsym(h, "bshuf_default_block_size"));
            // All four functions are needed. On success the handle stays open, because the
            // pointers lead into the library.
            if (b->compress && b->decompress && b->bound && b->blockSize) {
                b->error.clear();
                return;
            }
            b->error = p + " has no bshuf_compress_lz4";
            // Reset together before the library is closed, so no pointer into it remains. The
            // callers test compress or decompress for null to learn whether there is support.
            b->compress = b->decompress = nullptr;
            b->bound = nullptr;
            b->blockSize = nullptr;
            dlclose(h);
        }
    });
    return *b;
}

/* ---- JPEG: one compressor and one decompressor per thread ---- */

struct TurboJpeg {
    // Created at a thread's first use and destroyed when the thread ends.
    tjhandle compressor = nullptr, decompressor = nullptr;
    std::vector<unsigned char> scratch; // RGB2/RGB3 re-interleaved
    ~TurboJpeg()
    {
        if (compressor) tjDestroy(compressor);
        if (decompressor) tjDestroy(decompressor);
    }
};
TurboJpeg &turbo()
{
    // A TurboJPEG handle must not be used by two threads at once; one per thread needs no lock.
    // The reference is meant for the calling thread alone.
    thread_local TurboJpeg t;
    return t;
}

// Writes the highest byte first whatever the machine's byte order: 0x01020304 becomes 01 02 03 04.
void putBE32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}
void putBE64(unsigned char *p, uint64_t v)
{
    putBE32(p, static_cast<uint32_t>(v >> 32));
    putBE32(p + 4, static_cast<uint32_t>(v));
}
uint32_t getBE32(const unsigned char *p)
{
    // Each byte is widened to uint32_t before the shift; as an int, a byte of 0x80 or more would
    // be shifted into the sign bit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
uint64_t getBE64(const unsigned char *p) { return (uint64_t(getBE32(p)) << 32) | getBE32(p + 4); }

/* Whether a bitshuffle/LZ4 stream of `elements` elements of elem bytes, in blocks of `block`
   elements, fits in size bytes: the library reads where the blocks' sizes say, unchecked. Blocks
   of `block` elements, then one of the rest rounded down to a multiple of 8, each a 4-byte
   size and its bytes; the last elements (fewer than 8) follow as they are. */
bool bitshuffleStreamFits(const unsigned char *p, size_t size, size_t elements, size_t elem,
                          size_t block)
{
    // A block of 0 elements would take nothing off left in the loop.
    if (block == 0 || elem == 0) return false;
    // pos does not pass size: each step is checked first, so size - pos cannot wrap around.
    size_t pos = 0, left = elements;
    while (left >= 8) {
        // For 1050 elements in blocks of 512 this gives 512, 512 and 24, and leaves 2 elements
        // stored as they are.
        size_t n = left >= block ? block : left - left % 8;
        if (size - pos < 4) return false;
        size_t c = getBE32(p + pos);
        pos += 4;
        if (c > size - pos) return false;
        pos += c;
        left -= n;
    }
    // The 2 left-over elements of that example need 4 bytes at 2 bytes each.
    return left * elem <= size - pos;
}

int colorModeOf(NDArray *pArray)
{
    NDAttribute *a = pArray->pAttributeList->find("ColorMode");
    epicsInt32 mode = NDColorModeMono;
    // A missing attribute, or one that does not convert to a number, counts as mono.
    if (!a || a->getValue(NDAttrInt32, &mode) != 0) mode = NDColorModeMono;
    return mode;
}

/* An output array shaped as pIn with capacity bytes of data. */
NDArray *outputLike(NDArray *pIn, NDArrayPool *pool, size_t capacity, std::string *why)
{
    size_t dims[ND_ARRAY_MAX_DIMS];
    for (int i = 0; i < ND_ARRAY_MAX_DIMS; ++i) dims[i] = pIn->dims[i].size;
    // The shape and data type stay those of the uncompressed data although the buffer holds a byte
    // stream; NDCodecDecompress works out the expanded size from them. Codec and compressed size
    // are left to the caller.
    NDArray *pOut = pool->alloc(pIn->ndims, dims, pIn->dataType, capacity, nullptr);
    if (!pOut) {
        *why = "no memory for the output array";
        return nullptr;
    }
    // alloc was given the sizes alone; this brings over the other fields of each dimension as
    // well.
    for (int i = 0; i < ND_ARRAY_MAX_DIMS; ++i) pOut->dims[i] = pIn->dims[i];
    pOut->uniqueId = pIn->uniqueId;
    pOut->timeStamp = pIn->timeStamp;
    pOut->epicsTS = pIn->epicsTS;
    pIn->pAttributeList->copy(pOut->pAttributeList);
    return pOut;
}

/* Fails with why, releasing pOut. */
NDArray *failed(NDArray *pOut, std::string *why, const std::string &message)
{
    // Returns null so that a caller can write return failed(...) and cannot forget the release.
    if (pOut) pOut->release();
    *why = message;
    return nullptr;
}

} // namespace

NDArray *NDCodecCompressJPEG(NDArray *pIn, NDArrayPool *pool, int quality, bool anyGrey,
                             std::string *why)
{
    // Both 8-bit types go to the encoder as plain bytes; signed values are not shifted.
    if (pIn->dataType != NDInt8 && pIn->dataType != NDUInt8) {
        *why = "JPEG only supports 8-bit data";
        return nullptr;
    }
    if (pIn->ndims != 2 && pIn->ndims != 3) {
        *why = "Unsupported array structure";
        return nullptr;
    }
    int mode = colorModeOf(pIn);
    // With anyGrey a 2-D array is encoded as grey whatever its ColorMode says; without it, a mode
    // outside the four below is refused.
    if (anyGrey && pIn->ndims == 2) mode = NDColorModeMono;
    if (mode != NDColorModeMono && mode != NDColorModeRGB1 && mode != NDColorModeRGB2 &&
        mode != NDColorModeRGB3) {
        *why = "Unknown color mode " + std::to_string(mode);
        return nullptr;
    }
    const size_t *d = nullptr;
    size_t dims[3] = {pIn->dims[0].size, pIn->dims[1].size, pIn->ndims == 3 ? pIn->dims[2].size : 1};
    d = dims;
    size_t width, height;
    // The number of dimensions decides, not the mode: a 3-D array marked mono matches none of the
    // layouts below and is refused.
    bool grey = pIn->ndims == 2;
    // The first dimension varies fastest. The colour dimension comes first in RGB1, second in RGB2
    // and third in RGB3, and must have size 3; the other two are width and height.
    if (grey) {
        width = d[0];
        height = d[1];
    } else if (mode == NDColorModeRGB1 && d[0] == 3) {
        width = d[1];
        height = d[2];
    } else if (mode == NDColorModeRGB2 && d[1] == 3) {
        width = d[0];
        height = d[2];
    } else if (mode == NDColorModeRGB3 && d[2] == 3) {
        width = d[0];
        height = d[1];
    } else {
        // libjpeg would be handed an image of no size.
        *why = "Unsupported array structure";
        return nullptr;
    }
    // JPEG stores width and height in 16 bits each, so 65535 is the largest size of a side.
    if (width == 0 || height == 0 || width > 65535 || height > 65535) {
        *why = "Unsupported array structure";
        return nullptr;
    }
    TurboJpeg &t = turbo();
    if (!t.compressor && !(t.compressor = tjInitCompress())) {
        *why = "Internal JPEG error: no compressor";
        return nullptr;
    }
    const unsigned char *src = static_cast<const unsigned char *>(pIn->pData);
    if (!grey && mode != NDColorModeRGB1) {
        // Pixel interleave, one row at a time.
        t.scratch.resize(width * height * 3);
        for (size_t y = 0; y < height; ++y)
            for (size_t x = 0; x < width; ++x)
                for (size_t c = 0; c < 3; ++c) {
                    // For a 4 by 2 image, the green value (c 1) of pixel x 1, y 1 sits at
                    // (1*3+1)*4+1 = 17 in RGB2 and at (1*2+1)*4+1 = 13 in RGB3. Both go to
                    // (1*4+1)*3+1 = 16 in the scratch buffer.
                    size_t i = mode == NDColorModeRGB2 ? (y * 3 + c) * width + x
                                                       : (c * height + y) * width + x;
                    t.scratch[(y * width + x) * 3 + c] = src[i];
                }
        src = t.scratch.data();
    }
    // 4:2:0 keeps colour at half the resolution in both directions, at any quality setting.
    int subsamp = grey ? TJSAMP_GRAY : TJSAMP_420;
    // The largest size the encoder can need for this image. With TJFLAG_NOREALLOC the encoder
    // writes into this buffer and does not replace it, which matters because dst is memory of the
    // pool.
    unsigned long capacity = tjBufSize(static_cast<int>(width), static_cast<int>(height), subsamp);
    NDArray *pOut = outputLike(pIn, pool, capacity, why);
    if (!pOut) return nullptr;
    unsigned char *dst = static_cast<unsigned char *>(pOut->pData);
    // Goes in as the capacity and comes back as the length of the JPEG stream. The 0 after the
    // width in the call means rows without padding.
    unsigned long size = capacity;
    if (tjCompress2(t.compressor, src, static_cast<int>(width), 0, static_cast<int>(height),
                    grey ? TJPF_GRAY : TJPF_RGB, &dst, &size, subsamp, quality,
                    TJFLAG_NOREALLOC) != 0)
        return failed(pOut, why, std::string("Internal JPEG error: ") + tjGetErrorStr2(t.compressor));
    pOut->codec.name = "jpeg";
    pOut->compressedSize = size;
    return pOut;
}

const char *NDCodecName(NDCodecCompressor_t compressor)
{
    int i = static_cast<int>(compressor);
    // A value outside the table gives the same empty name as no compression.
    return i >= 0 && i <= NDCODEC_BSLZ4 ? codecNames[i] : "";
}

// Gives 0 for the empty name and -1 for an unknown one, so a result above 0 names a real codec.
int NDCodecFromName(const std::string &name)
{
    for (int i = 0; i <= NDCODEC_BSLZ4; ++i)
        if (name == codecNames[i]) return i;
    return -1;
}

NDArray *NDCodecCompress(NDArray *pIn, NDArrayPool *pool, const NDCodecSettings &s,
                         std::string *why)
{
    // A second pass would replace the codec name, and with it the record of how to undo the first.
    if (!pIn->codec.empty()) {
        *why = "Array already compressed";
        return nullptr;
    }
    NDArrayInfo_t info;
    pIn->getInfo(&info);
    const size_t n = info.totalBytes;
    const size_t elem = static_cast<size_t>(info.bytesPerElement);
    const char *src = static_cast<const char *>(pIn->pData);
    NDArray *pOut = nullptr;

    switch (s.compressor) {
    case NDCODEC_JPEG:
        return NDCodecCompressJPEG(pIn, pool, s.jpegQuality, false, why);
    case NDCODEC_ZLIB: {
        // The worst case for n bytes, so the output buffer cannot be too small. compress2 takes
        // size as the capacity and sets it to the length written.
        uLongf size = compressBound(static_cast<uLong>(n));
        if (!(pOut = outputLike(pIn, pool, size, why))) return nullptr;
        int rc = compress2(static_cast<Bytef *>(pOut->pData), &size,
                           reinterpret_cast<const Bytef *>(src), static_cast<uLong>(n), s.zlibLevel);
        if (rc != Z_OK) return failed(pOut, why, "Internal zlib error " + std::to_string(rc));
        pOut->codec.name = "zlib";
        pOut->codec.level = s.zlibLevel;
        pOut->compressedSize = size;
        return pOut;
    }
    case NDCODEC_BLOSC: {
        // Checked before the value is used as an index into bloscNames.
        if (s.bloscCompressor < 0 || s.bloscCompressor > NDCODEC_BLOSC_ZSTD) {
            *why = "Unsupported Blosc compressor " + std::to_string(s.bloscCompressor);
            return nullptr;
        }
        const char *name = bloscNames[s.bloscCompressor];
        // Blosc can be built without some of its compressors; such a name has no code here and is
        // refused before memory is taken.
        if (blosc_compname_to_compcode(name) < 0) {
            *why = std::string("Unsupported Blosc compressor ") + name + " (not in this Blosc)";
            return nullptr;
        }
        if (!(pOut = outputLike(pIn, pool, n + BLOSC_MAX_OVERHEAD, why))) return nullptr;
        // The _ctx form takes all its settings as arguments and uses no global state, so several
        // threads can compress with different settings at once. The 0 lets Blosc choose its block
        // size. elem tells the shuffle how many bytes make up one value.
        int rc = blosc_compress_ctx(s.bloscLevel, s.bloscShuffle, elem, n, src, pOut->pData,
                                    n + BLOSC_MAX_OVERHEAD, name, 0, s.bloscThreads);
        if (rc <= 0) return failed(pOut, why, "Internal Blosc error " + std::to_string(rc));
        pOut->codec.name = "blosc";
        pOut->codec.level = s.bloscLevel;
        pOut->codec.shuffle = s.bloscShuffle;
        pOut->codec.compressor = s.bloscCompressor;
        pOut->compressedSize = static_cast<size_t>(rc);
        return pOut;
    }
    case NDCODEC_LZ4: {
        // LZ4 counts in int and has a fixed largest input. The check also keeps the casts of n
        // below in range.
        if (n > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) {
            *why = "Internal LZ4 error: the array is too large for one block";
            return nullptr;
        }
        int bound = LZ4_compressBound(static_cast<int>(n));
        if (!(pOut = outputLike(pIn, pool, static_cast<size_t>(bound), why))) return nullptr;
        int rc = LZ4_compress_default(src, static_cast<char *>(pOut->pData), static_cast<int>(n), bound);
        if (rc <= 0) return failed(pOut, why, "Internal LZ4 error");
        pOut->codec.name = "lz4";
        pOut->compressedSize = static_cast<size_t>(rc);
        return pOut;
    }
    case NDCODEC_LZ4HDF5: {
        size_t block = s.lz4hdf5BlockSize > 0 ? static_cast<size_t>(s.lz4hdf5BlockSize) : lz4hdf5DefaultBlock;
        // No block is larger than the array, and an empty array still gets 1, since the size is
        // divided by just below.
        if (block > n) block = n > 0 ? n : 1;
        if (block > static_cast<size_t>(LZ4_MAX_INPUT_SIZE)) block = LZ4_MAX_INPUT_SIZE;
        // Rounded up: 10 bytes in blocks of 4 make 3 blocks, of 4, 4 and 2 bytes.
        size_t blocks = (n + block - 1) / block;
        // A 12-byte header, then for each block a 4-byte length and the worst case LZ4 can
        // produce.
        size_t capacity = 12 + blocks * (4 + static_cast<size_t>(LZ4_compressBound(static_cast<int>(block))));
        if (!(pOut = outputLike(pIn, pool, capacity, why))) return nullptr;
        unsigned char *out = static_cast<unsigned char *>(pOut->pData);
        // The header holds the uncompressed size in 8 bytes and the block size in 4, highest byte
        // first; the blocks start at byte 12.
        putBE64(out, n);
        putBE32(out + 8, static_cast<uint32_t>(block));
        size_t pos = 12;
        for (size_t off = 0; off < n; off += block) {
            int len = static_cast<int>(n - off < block ? n - off : block);
            char *dst = reinterpret_cast<char *>(out + pos + 4);
            int rc = LZ4_compress_default(src + off, dst, len, static_cast<int>(capacity - pos - 4));
            // A result of exactly len bytes must be stored raw as well: the reader takes a block
            // whose stored length equals its full length as uncompressed.
            if (rc <= 0 || rc >= len) {
                // What does not shrink is stored as it is, as the filter does.
                memcpy(dst, src + off, static_cast<size_t>(len));
                rc = len;
            }
            // Filled in after the data, because the length is not known before; the 4 bytes were
            // left free in front of dst.
            putBE32(out + pos, static_cast<uint32_t>(rc));
            pos += 4 + static_cast<size_t>(rc);
        }
        pOut->codec.name = "lz4hdf5";
        pOut->compressedSize = pos;
        return pOut;
    }
    case NDCODEC_BSLZ4: {
        const Bitshuffle &b = bitshuffle();
        if (!b.compress) {
            *why = "No BSLZ4 support: " + b.error;
            return nullptr;
        }
        size_t elements = elem ? n / elem : 0;
        // Block size 0 means the library's default. The stream does not record it, so the bound,
        // the compression and NDCodecDecompress all have to use the same value.
        if (!(pOut = outputLike(pIn, pool, b.bound(elements, elem, 0), why))) return nullptr;
        int64_t rc = b.compress(src, pOut->pData, elements, elem, 0);
        if (rc < 0) return failed(pOut, why, "Internal BSLZ4 error " + std::to_string(rc));
        pOut->codec.name = "bslz4";
        pOut->compressedSize = static_cast<size_t>(rc);
        return pOut;
    }
    default:
        *why = "Unknown compressor " + std::to_string(static_cast<int>(s.compressor));
        return nullptr;
    }
}

NDArray *NDCodecDecompress(NDArray *pIn, NDArrayPool *pool, int bloscThreads, std::string *why,
                           int *blockSize)
{
    int codec = NDCodecFromName(pIn->codec.name);
    // An empty codec name gives 0 and ends here too: an array that is not compressed is an error
    // for this function.
    if (codec <= 0) {
        *why = "Unexpected codec: '" + pIn->codec.name + "'";
        return nullptr;
    }
    const unsigned char *src = static_cast<const unsigned char *>(pIn->pData);
    // Never more than the buffer holds, so a compressedSize that is too large cannot lead the
    // decoders past its end.
    const size_t csize = pIn->compressedSize < pIn->dataSize ? pIn->compressedSize : pIn->dataSize;

    // JPEG is handled apart because its output shape and type come from the stream's header; the
    // other codecs restore the shape the array still carries.
    if (codec == NDCODEC_JPEG) {
        TurboJpeg &t = turbo();
        if (!t.decompressor && !(t.decompressor = tjInitDecompress())) {
            *why = "Internal JPEG error: no decompressor";
            return nullptr;
        }
        int w = 0, h = 0, subsamp = 0, colorspace = 0;
        unsigned char *in = const_cast<unsigned char *>(src);
        // The size has to be read first, since the output array is allocated from it.
        if (tjDecompressHeader3(t.decompressor, in, csize, &w, &h, &subsamp, &colorspace) != 0) {
            *why = std::string("Internal JPEG error: ") + tjGetErrorStr2(t.decompressor);
            return nullptr;
        }
        bool grey = colorspace == TJCS_GRAY;
        size_t dims[3];
        int ndims = grey ? 2 : 3;
        if (grey) {
            dims[0] = static_cast<size_t>(w);
            dims[1] = static_cast<size_t>(h);
        } else {
            // Colour comes out as RGB1 whatever layout went in: a 640 by 480 image gets the
            // dimensions 3, 640, 480.
            dims[0] = 3;
            dims[1] = static_cast<size_t>(w);
            dims[2] = static_cast<size_t>(h);
        }
        size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * (grey ? 1 : 3);
        NDArray *pOut = pool->alloc(ndims, dims, NDUInt8, bytes, nullptr);
        if (!pOut) {
            *why = "no memory for the output array";
            return nullptr;
        }
        // Done by hand here, because outputLike would give the output the input's dimensions and
        // data type.
        pOut->uniqueId = pIn->uniqueId;
        pOut->timeStamp = pIn->timeStamp;
        pOut->epicsTS = pIn->epicsTS;
        pIn->pAttributeList->copy(pOut->pAttributeList);
        if (tjDecompress2(t.decompressor, in, csize, static_cast<unsigned char *>(pOut->pData), w,
                          0, h, grey ? TJPF_GRAY : TJPF_RGB, 0) != 0)
            return failed(pOut, why, std::string("Internal JPEG error: ") + tjGetErrorStr2(t.decompressor));
        epicsInt32 mode = grey ? NDColorModeMono : NDColorModeRGB1;
        // Set after the attributes are copied, since the copied ColorMode may still name the
        // layout from before compression, such as RGB2.
        pOut->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &mode);
        return pOut;
    }

    NDArrayInfo_t info;
    pIn->getInfo(&info);
    // The expanded size, from the dimensions and data type that compression left unchanged. Each
    // decoder below must produce exactly this many bytes, or the array is given up.
    const size_t n = info.totalBytes;
    const size_t elem = static_cast<size_t>(info.bytesPerElement);
    NDArray *pOut = outputLike(pIn, pool, n, why);
    if (!pOut) return nullptr;
    pOut->codec.clear();
    pOut->compressedSize = n;
    char *dst = static_cast<char *>(pOut->pData);

    switch (codec) {
    case NDCODEC_ZLIB: {
        uLongf size = static_cast<uLongf>(n);
        int rc = uncompress(reinterpret_cast<Bytef *>(dst), &size, src, static_cast<uLong>(csize));
        // A valid stream that expands to fewer bytes also fails, as the rest of the output would
        // be left unfilled.
        if (rc != Z_OK || size != n)
            return failed(pOut, why, "Internal zlib error " + std::to_string(rc));
        return pOut;
    }
    case NDCODEC_BLOSC: {
        size_t nbytes = 0, cbytes = 0, blocksize = 0;
        // blosc_cbuffer_sizes reads the header without being told how long the buffer is, so the
        // length is tested first.
        if (csize < BLOSC_MIN_HEADER_LENGTH)
            return failed(pOut, why, "Internal Blosc error: the stream is too short");
        blosc_cbuffer_sizes(src, &nbytes, &cbytes, &blocksize);
        // The decoder is not given the input's length either; the size the header claims must
        // therefore lie within csize.
        if (nbytes != n || cbytes > csize)
            return failed(pOut, why, "Internal Blosc error: the stream holds " +
                                         std::to_string(nbytes) + " bytes, the array " +
                                         std::to_string(n));
        int rc = blosc_decompress_ctx(src, dst, n, bloscThreads < 1 ? 1 : bloscThreads);
        if (rc < 0 || static_cast<size_t>(rc) != n)
            return failed(pOut, why, "Internal Blosc error " + std::to_string(rc));
        return pOut;
    }
    case NDCODEC_LZ4: {
        // Gets both lengths, so it neither reads past the input nor writes past the output; a
        // negative result means a malformed stream.
        int rc = LZ4_decompress_safe(reinterpret_cast<const char *>(src), dst,
                                     static_cast<int>(csize), static_cast<int>(n));
        if (rc < 0 || static_cast<size_t>(rc) != n)
            return failed(pOut, why, "Internal LZ4 error " + std::to_string(rc));
        return pOut;
    }
    case NDCODEC_LZ4HDF5: {
        // 8 bytes of total size and 4 of block size.
        if (csize < 12) return failed(pOut, why, "Internal LZ4HDF5 error: no header");
        uint64_t total = getBE64(src);
        uint32_t block = getBE32(src + 8);
        // A block size of 0 would keep the loop below from advancing.
        if (total != n || block == 0)
            return failed(pOut, why, "Internal LZ4HDF5 error: the stream holds " +
                                         std::to_string(total) + " bytes, the array " +
                                         std::to_string(n));
        // Tells the caller which block size the stream used. The other codecs leave *blockSize
        // untouched, and a null pointer means it is not wanted.
        if (blockSize) *blockSize = static_cast<int>(block);
        size_t pos = 12;
        for (size_t off = 0; off < n; off += block) {
            // The last block may be shorter: for 10 bytes in blocks of 4 the lengths are 4, 4 and
            // 2.
            size_t len = n - off < block ? n - off : block;
            if (pos + 4 > csize) return failed(pOut, why, "Internal LZ4HDF5 error: the stream ends early");
            size_t c = getBE32(src + pos);
            pos += 4;
            // Compared with what is left instead of adding c to pos; pos is at most csize here, so
            // the subtraction cannot wrap.
            if (c > csize - pos) return failed(pOut, why, "Internal LZ4HDF5 error: the stream ends early");
            // A stored length equal to the full length marks a block kept uncompressed.
            if (c == len) {
                memcpy(dst + off, src + pos, len);
            } else {
                int rc = LZ4_decompress_safe(reinterpret_cast<const char *>(src + pos), dst + off,
                                             static_cast<int>(c), static_cast<int>(len));
                if (rc < 0 || static_cast<size_t>(rc) != len)
                    return failed(pOut, why, "Internal LZ4HDF5 error " + std::to_string(rc));
            }
            pos += c;
        }
        return pOut;
    }
    case NDCODEC_BSLZ4: {
        const Bitshuffle &b = bitshuffle();
        if (!b.decompress) return failed(pOut, why, "No BSLZ4 support: " + b.error);
        // decompress takes no input length, so the block lengths are walked beforehand, with the
        // default block size that the 0 in the call below selects.
        if (!elem || !bitshuffleStreamFits(src, csize, n / elem, elem, b.blockSize(elem)))
            return failed(pOut, why, "Internal BSLZ4 error: the stream ends early");
        int64_t rc = b.decompress(src, dst, elem ? n / elem : 0, elem, 0);
        // On success the result is the number of input bytes used, which is why it is compared
        // with csize and not with n.
        if (rc < 0 || static_cast<size_t>(rc) > csize)
            return failed(pOut, why, "Internal BSLZ4 error " + std::to_string(rc));
        return pOut;
    }
    default:
        return failed(pOut, why, "Unexpected codec: '" + pIn->codec.name + "'");
    }
}

/* ---- the plugin ---- */

namespace {

typedef NDPluginCodec PC;
// Each row gives a name, a type, the member that receives the index and the starting value. Those
// values are not clamped by limits, so keep them inside its ranges.
const asynParamRow<PC> paramRows[] = {
    asynParam(NDCodecModeString, asynParamInt32, &PC::NDCodecMode, 0.0),
    asynParam(NDCodecCompressorString, asynParamInt32, &PC::NDCodecCompressor, 0.0),
    asynParam(NDCodecCompFactorString, asynParamFloat64, &PC::NDCodecCompFactor, 1.0),
    asynParam(NDCodecCodecStatusString, asynParamInt32, &PC::NDCodecCodecStatus, 0.0),
    asynParam(NDCodecCodecErrorString, asynParamOctet, &PC::NDCodecCodecError, ""),
    asynParam(NDCodecJPEGQualityString, asynParamInt32, &PC::NDCodecJPEGQuality, 85.0),
    asynParam(NDCodecZlibCLevelString, asynParamInt32, &PC::NDCodecZlibCLevel, 6.0),
    asynParam(NDCodecBloscCompressorString, asynParamInt32, &PC::NDCodecBloscCompressor, 0.0),
    asynParam(NDCodecBloscCLevelString, asynParamInt32, &PC::NDCodecBloscCLevel, 5.0),
    asynParam(NDCodecBloscShuffleString, asynParamInt32, &PC::NDCodecBloscShuffle, 0.0),
    asynParam(NDCodecBloscNumThreadsString, asynParamInt32, &PC::NDCodecBloscNumThreads, 1.0),
    asynParam(NDCodecLZ4HDF5BlockSizeString, asynParamInt32, &PC::NDCodecLZ4HDF5BlockSize, 0.0),
};

/* Limits of the settings, applied on write. */
struct Limit {
    // A pointer to the member and not the index itself, because the indexes are known only once a
    // plugin has created its parameters.
    int PC::*index;
    int low, high;
};
// The upper bounds of the two compressor settings also keep them within codecNames and bloscNames;
// a change to an enum has to be carried through here.
const Limit limits[] = {
    {&PC::NDCodecMode, 0, 1},
    {&PC::NDCodecCompressor, 0, NDCODEC_BSLZ4},
    {&PC::NDCodecJPEGQuality, 1, 100},
    {&PC::NDCodecZlibCLevel, 0, 9},
    {&PC::NDCodecBloscCompressor, 0, NDCODEC_BLOSC_ZSTD},
    {&PC::NDCodecBloscCLevel, 0, 9},
    {&PC::NDCodecBloscShuffle, 0, 2},
    {&PC::NDCodecBloscNumThreads, 1, 256},
    {&PC::NDCodecLZ4HDF5BlockSize, 0, 0x7fffffff},
};

} // namespace

NDPluginCodec::NDPluginCodec(const char *portName, int queueSize, int blockingCallbacks,
                             const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                             size_t maxMemory, int priority, int stackSize, int maxThreads)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr, 1,
                     maxBuffers, maxMemory, asynGenericPointerMask, asynGenericPointerMask, 0, 1,
                     priority, stackSize, maxThreads, true)
{
    asynCreateParamTable(this, paramRows);
    setStringParam(NDPluginDriverPluginType, "NDPluginCodec");
    // What it makes is all it is for.
    setIntegerParam(NDArrayCallbacks, 1);
    blosc_init();
    // Comes last, when the parameters are created and Blosc is initialised, as processCallbacks
    // uses both.
    connectToArrayPort();
}

NDPluginCodec::~NDPluginCodec() { shutdownPlugin(); }

// Called with the port lock held; clients see the change at the next callParamCallbacks. An empty
// message wipes the text of an earlier error.
void NDPluginCodec::setStatus(NDCodecStatus_t status, const std::string &message)
{
    setIntegerParam(NDCodecCodecStatus, status);
    setStringParam(NDCodecCodecError, message);
}

void NDPluginCodec::processCallbacks(NDArray *pArray)
{
    beginProcessCallbacks(pArray);
    int mode = 0, compressor = 0;
    // Filled while the lock is held, so one array is handled with one consistent set of settings;
    // a write made meanwhile applies from the next array.
    NDCodecSettings s;
    getIntegerParam(NDCodecMode, &mode);
    getIntegerParam(NDCodecCompressor, &compressor);
    getIntegerParam(NDCodecJPEGQuality, &s.jpegQuality);
    getIntegerParam(NDCodecZlibCLevel, &s.zlibLevel);
    getIntegerParam(NDCodecBloscCompressor, &s.bloscCompressor);
    getIntegerParam(NDCodecBloscCLevel, &s.bloscLevel);
    getIntegerParam(NDCodecBloscShuffle, &s.bloscShuffle);
    getIntegerParam(NDCodecBloscNumThreads, &s.bloscThreads);
    getIntegerParam(NDCodecLZ4HDF5BlockSize, &s.lz4hdf5BlockSize);
    s.compressor = static_cast<NDCodecCompressor_t>(compressor);

    // The work is on the array alone: other threads of this plugin go on meanwhile.
    unlock();
    NDArray *pOut = nullptr;
    NDCodecStatus_t status = NDCODEC_SUCCESS;
    std::string message;
    double factor = 1.0;
    // -1 means that nothing was learned from the array, and the matching parameter is left alone
    // below.
    int found = -1, blockSize = -1;
    NDArrayInfo_t info;
    pArray->getInfo(&info);
    if (mode == NDCODEC_COMPRESS) {
        if (s.compressor == NDCODEC_NONE) {
            // Passed on as it is.
        } else if (!pArray->codec.empty()) {
            // The array goes on unchanged and the factor is posted as 1.
            status = NDCODEC_WARNING;
            message = "Array already compressed";
        } else if ((pOut = NDCodecCompress(pArray, pNDArrayPool, s, &message))) {
            // Size before over size after: 1000000 bytes that shrink to 250000 give 4.
            factor = static_cast<double>(info.totalBytes) / static_cast<double>(pOut->compressedSize);
        } else {
            // NDCodecCompress has already put the reason into message.
            status = NDCODEC_ERROR;
        }
    } else if (pArray->codec.empty()) {
        found = NDCODEC_NONE;
    } else {
        found = NDCodecFromName(pArray->codec.name);
        if (found < 0) {
            status = NDCODEC_ERROR;
            message = "Unexpected codec: '" + pArray->codec.name + "'";
        } else if ((pOut = NDCodecDecompress(pArray, pNDArrayPool, s.bloscThreads, &message,
                                             &blockSize))) {
            NDArrayInfo_t outInfo;
            pOut->getInfo(&outInfo);
            // The same ratio as for compression, seen from the other side; a compressed size of 0
            // counts as 1 to avoid dividing by zero.
            factor = static_cast<double>(outInfo.totalBytes) /
                     static_cast<double>(pArray->compressedSize ? pArray->compressedSize : 1);
        } else {
            status = NDCODEC_ERROR;
        }
    }
    // Taken back before the parameters are touched again and before the array is passed on.
    lock();

    setStatus(status, message);
    if (status == NDCODEC_ERROR)
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s: %s: array %d: %s; passed on as it came\n",
                  driverName, portName, pArray->uniqueId, message.c_str());
    // When decompressing, COMPRESSOR shows the codec the array came with, even if decoding failed.
    // When compressing, found stays -1 and the user's choice is kept.
    if (found >= 0) setIntegerParam(NDCodecCompressor, found);
    if (blockSize >= 0) setIntegerParam(NDCodecLZ4HDF5BlockSize, blockSize);
    // After an error the factor of the last good array stays.
    if (status != NDCODEC_ERROR) setDoubleParam(NDCodecCompFactor, factor);
    // pOut was made for this call and is handed over as it is, with no release here; the input
    // belongs to the sender, so the other branch asks for a copy.
    if (pOut)
        endProcessCallbacks(pOut, false, true);
    else
        endProcessCallbacks(pArray, true, true);
    callParamCallbacks();
}

asynStatus NDPluginCodec::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int function = pasynUser->reason;
    // Whatever is written, 1 is what goes on to the base class, so output cannot be switched off.
    if (function == NDArrayCallbacks) value = 1;
    if (function == NDCodecCodecStatus) {
        asynSetError(pasynUser, "%s: CODEC_STATUS is read-only", portName);
        return asynError;
    }
    // Values out of range are brought to the nearest limit instead of being refused: a JPEG
    // quality of 150 is stored as 100, one of 0 as 1. The client reads back the stored value.
    for (const Limit &l : limits) {
        if (function != this->*(l.index)) continue;
        if (value < l.low) value = l.low;
        if (value > l.high) value = l.high;
        setIntegerParam(function, value);
        callParamCallbacks();
        return asynSuccess;
    }
    // Parameters without a limit here, NDArrayCallbacks among them, are left to the base class.
    return NDPluginDriver::writeInt32(pasynUser, value);
}

// ---------------------------------------------------------------------------------------------

extern "C" int NDCodecConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                size_t maxMemory, int priority, int stackSize, int maxThreads)
{
    return NDPluginConfigure<NDPluginCodec>("NDCodecConfigure", portName, queueSize,
                                            blockingCallbacks, NDArrayPort, NDArrayAddr,
                                            maxBuffers, maxMemory, priority, stackSize,
                                            maxThreads);
}

static void NDCodecRegister(void) { NDPluginRegisterConfigure<NDCodecConfigure>("NDCodecConfigure"); }

// Exports the function for a registrar entry of the same name in a database definition file,
// through which the shell command gets registered.
epicsExportRegistrar(NDCodecRegister);
