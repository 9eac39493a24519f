/*
 * Stores one NDArray as one uncompressed TIFF file and reads such files back into pool arrays. For
 * writing the order is open, write, close: open checks the layout and creates the file, write sets
 * the tags and hands over the strips, and close completes the file or removes it if anything
 * failed. libtiff does its I/O through the callbacks below, which share an Io record with the
 * writer: the descriptor, the first errno and the collected messages. Reading is one static call
 * with an Io of its own. Both directions go through openTiff, which makes the private tags known
 * to libtiff first.
 */
#include "NDFileTIFFWriter.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include <tiffio.h>

namespace {

// ---------------------------------------------------------------------------------------------
// Private tags, known to libtiff for every file this process opens.

struct TagTable {
    // Entries here point at the characters of the strings in names, so names must neither move nor
    // change once fields is filled.
    std::vector<TIFFFieldInfo> fields;
    std::vector<std::string> names;
};

// Builds the table on first use, once even when several threads arrive together, and hands out the
// same table afterwards.
TagTable &tagTable()
{
    static TagTable table;
    static std::once_flag once;
    std::call_once(once, [] {
        const int nAttr = ND_TIFF_TAG_ATTR_LAST - ND_TIFF_TAG_ATTR_FIRST + 1;
        // Room for all 530 names (4 fixed and 526 attribute tags) up front: if the vector grew
        // later, short strings, which keep their characters inside the string object, would move
        // and leave dangling name pointers in fields.
        table.names.reserve(static_cast<size_t>(4 + nAttr));
        table.names.push_back("NDTimeStamp");
        table.names.push_back("NDUniqueId");
        table.names.push_back("EPICSTSSec");
        table.names.push_back("EPICSTSNsec");
        for (int tag = ND_TIFF_TAG_ATTR_FIRST; tag <= ND_TIFF_TAG_ATTR_LAST; ++tag)
            table.names.push_back("NDAttribute" + std::to_string(tag));
        // The same count serves reading and writing. The 1 lets a tag change after writing has
        // begun; the 0 means TIFFSetField and TIFFGetField take the value alone, without a count
        // argument.
        auto field = [](uint32_t tag, short count, TIFFDataType type, std::string &name) {
            return TIFFFieldInfo{tag, count, count, type, FIELD_CUSTOM, 1, 0, &name[0]};
        };
        table.fields.push_back(field(ND_TIFF_TAG_TIMESTAMP, 1, TIFF_DOUBLE, table.names[0]));
        table.fields.push_back(field(ND_TIFF_TAG_UNIQUEID, 1, TIFF_LONG, table.names[1]));
        table.fields.push_back(field(ND_TIFF_TAG_EPICSTSSEC, 1, TIFF_LONG, table.names[2]));
        table.fields.push_back(field(ND_TIFF_TAG_EPICSTSNSEC, 1, TIFF_LONG, table.names[3]));
        // Attribute names follow the four fixed ones: k = 0 pairs tag 65010 with table.names[4],
        // "NDAttribute65010".
        for (int k = 0; k < nAttr; ++k)
            table.fields.push_back(field(static_cast<uint32_t>(ND_TIFF_TAG_ATTR_FIRST + k),
                                         TIFF_VARIABLE, TIFF_ASCII,
                                         table.names[static_cast<size_t>(4 + k)]));
    });
    return table;
}

// The extender that was installed before ours; extendTags calls it so that another user of libtiff
// in this process keeps its tags.
TIFFExtendProc previousExtender = nullptr;

// Called by libtiff while it sets up a TIFF, before the directory is read, so the private tags are
// already known when their entries are met.
void extendTags(TIFF *tif)
{
    TagTable &table = tagTable();
    TIFFMergeFieldInfo(tif, table.fields.data(), static_cast<uint32_t>(table.fields.size()));
    if (previousExtender) previousExtender(tif);
}

// Installing twice would store extendTags as its own predecessor and make it call itself without
// end; hence the once flag. The table is built before the hook is set.
void installTags()
{
    static std::once_flag once;
    std::call_once(once, [] {
        tagTable();
        previousExtender = TIFFSetTagExtender(extendTags);
    });
}

// ---------------------------------------------------------------------------------------------
// I/O on our own descriptor, so that the first errno of a failed write is known.

using Io = NDFileTIFFWriter::Io;

// Repeats read until size bytes are there, because one call may deliver fewer. Returns the bytes
// read, or -1 with the errno kept in io.
tmsize_t ioRead(thandle_t h, void *buf, tmsize_t size)
{
    Io *io = static_cast<Io *>(h);
    char *p = static_cast<char *>(buf);
    tmsize_t done = 0;
    while (done < size) {
        ssize_t n = ::read(io->fd, p + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // The first error is the cause; later ones are often its consequences and must not
            // overwrite it.
            if (!io->error) io->error = errno;
            return -1;
        }
        // End of file: the short count goes back to libtiff, which compares it with what it asked
        // for.
        if (n == 0) break;
        done += n;
    }
    return done;
}

// Like ioRead, continues after partial writes and interrupted calls, so libtiff sees either the
// full size or -1.
tmsize_t ioWrite(thandle_t h, void *buf, tmsize_t size)
{
    Io *io = static_cast<Io *>(h);
    const char *p = static_cast<const char *>(buf);
    tmsize_t done = 0;
    while (done < size) {
        ssize_t n = ::write(io->fd, p + done, static_cast<size_t>(size - done));
        if (n < 0 && errno == EINTR) continue;
        // A write that accepts nothing would keep the loop going forever, so it counts as a
        // failure; as it sets no errno, it is recorded as ENOSPC.
        if (n <= 0) {
            if (!io->error) io->error = n < 0 ? errno : ENOSPC;
            return -1;
        }
        done += n;
    }
    return done;
}

// A failed lseek gives -1, which as toff_t has all bits set: the value libtiff takes for a failed
// seek.
toff_t ioSeek(thandle_t h, toff_t off, int whence)
{
    Io *io = static_cast<Io *>(h);
    off_t r = lseek(io->fd, static_cast<off_t>(off), whence);
    if (r < 0 && !io->error) io->error = errno;
    return static_cast<toff_t>(r);
}

int ioClose(thandle_t) { return 0; } // the writer closes the descriptor itself

toff_t ioSize(thandle_t h)
{
    struct stat st;
    return fstat(static_cast<Io *>(h)->fd, &st) == 0 ? static_cast<toff_t>(st.st_size) : 0;
}

// Returning 0 says the file cannot be mapped, so libtiff falls back to ioRead and ioSeek.
int ioMap(thandle_t, void **, toff_t *) { return 0; }
void ioUnmap(thandle_t, void *, toff_t) {}

// Appends an error to io->messages as "module: text", separated by "; ", so that a failure that
// raises several errors reports them in order. One text is cut at 511 characters.
int collectMessage(TIFF *, void *user, const char *module, const char *fmt, va_list ap)
{
    Io *io = static_cast<Io *>(user);
    char text[512];
    vsnprintf(text, sizeof(text), fmt, ap);
    if (!io->messages.empty()) io->messages += "; ";
    if (module && *module) io->messages += std::string(module) + ": ";
    io->messages += text;
    return 1; // handled: libtiff prints nothing
}

// Warnings are dropped; 1 marks them as handled, which keeps them from the process-wide handler.
int ignoreWarning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

// Opens name on the descriptor already in io. The handlers belong to this one TIFF, so files open
// in different threads do not mix their messages. io must outlive the result, which keeps a
// pointer to it.
TIFF *openTiff(const char *name, const char *mode, Io *io)
{
    // Must come before the open, during which libtiff calls the tag extender.
    installTags();
    TIFFOpenOptions *opts = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(opts, collectMessage, io);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, ignoreWarning, io);
    TIFF *tif = TIFFClientOpenExt(name, mode, io, ioRead, ioWrite, ioSeek, ioClose, ioSize,
                                  ioMap, ioUnmap, opts);
    TIFFOpenOptionsFree(opts);
    return tif;
}

// ---------------------------------------------------------------------------------------------
// Arrays and their layout in a TIFF file.

struct TypeInfo {
    uint16_t bits;
    uint16_t sampleFormat;
};

// Indexed by NDDataType_t.
const TypeInfo typeInfo[] = {
    {8, SAMPLEFORMAT_INT},     {8, SAMPLEFORMAT_UINT},    {16, SAMPLEFORMAT_INT},
    {16, SAMPLEFORMAT_UINT},   {32, SAMPLEFORMAT_INT},    {32, SAMPLEFORMAT_UINT},
    {64, SAMPLEFORMAT_INT},    {64, SAMPLEFORMAT_UINT},   {32, SAMPLEFORMAT_IEEEFP},
    {64, SAMPLEFORMAT_IEEEFP},
};

// Indexed by colour mode and used for messages; layoutOf checks the range before it looks here.
const char *const colorModeNames[] = {"Mono",   "Bayer",  "RGB1",   "RGB2",
                                      "RGB3",   "YUV444", "YUV422", "YUV421"};

// Gives fallback for a missing list, a missing attribute or a value that cannot be had as a 32-bit
// integer.
int attributeInt(NDArray *pArray, const char *name, int fallback)
{
    NDAttribute *a = pArray->pAttributeList ? pArray->pAttributeList->find(name) : nullptr;
    epicsInt32 v = fallback;
    if (!a || a->getValue(NDAttrInt32, &v) != 0) return fallback;
    return v;
}

// How an array maps to TIFF fields. The defaults describe a grey image with one sample per pixel;
// layoutOf changes them for colour.
struct Layout {
    uint32_t width = 0, height = 0;
    uint16_t samples = 1;
    uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    uint16_t planar = PLANARCONFIG_CONTIG;
    int colorMode = NDColorModeMono;
    size_t bytesPerElement = 0;
};

// The dimensions as messages show them, such as "[3,640,480]".
std::string shapeText(NDArray *pArray)
{
    std::string s = "[";
    for (int i = 0; i < pArray->ndims; ++i)
        s += (i ? "," : "") + std::to_string(pArray->dims[i].size);
    return s + "]";
}

// The one place that decides what can be stored; supports, open and write all rely on it. A UInt16
// array [3,640,480] in mode RGB1 becomes width 640, height 480, 3 interleaved samples, and needs
// 640 * 480 * 3 * 2 = 1843200 bytes. On refusal l may be partly filled and must not be used.
bool layoutOf(NDArray *pArray, Layout &l, std::string *why)
{
    auto refuse = [&](const std::string &reason) {
        if (why) *why = reason;
        return false;
    };
    if (!pArray || !pArray->pData) return refuse("no array data");
    // Also guards the index into typeInfo, which has ten entries.
    if (pArray->dataType < NDInt8 || pArray->dataType > NDFloat64)
        return refuse("unsupported data type " + std::to_string(pArray->dataType));
    l.bytesPerElement = typeInfo[pArray->dataType].bits / 8;
    l.colorMode = attributeInt(pArray, "ColorMode", NDColorModeMono);
    const int cm = l.colorMode;
    const NDDimension_t *d = pArray->dims;
    bool ok = false;
    // With one or two dimensions the colour mode is not consulted, so a Bayer image is stored as
    // plain grey samples.
    if (pArray->ndims == 1) {
        l.width = static_cast<uint32_t>(d[0].size);
        l.height = 1;
        ok = true;
    } else if (pArray->ndims == 2) {
        l.width = static_cast<uint32_t>(d[0].size);
        l.height = static_cast<uint32_t>(d[1].size);
        ok = true;
    } else if (pArray->ndims == 3) {
        // The dimension of size 3 has to stand where the colour mode puts it: [3,640,480] marked
        // RGB3 is refused, since its last dimension is 480.
        l.samples = 3;
        l.photometric = PHOTOMETRIC_RGB;
        if (cm == NDColorModeRGB1 && d[0].size == 3) {
            l.width = static_cast<uint32_t>(d[1].size);
            l.height = static_cast<uint32_t>(d[2].size);
            ok = true;
        } else if (cm == NDColorModeRGB2 && d[1].size == 3) {
            l.width = static_cast<uint32_t>(d[0].size);
            l.height = static_cast<uint32_t>(d[2].size);
            l.planar = PLANARCONFIG_SEPARATE;
            ok = true;
        } else if (cm == NDColorModeRGB3 && d[2].size == 3) {
            l.width = static_cast<uint32_t>(d[0].size);
            l.height = static_cast<uint32_t>(d[1].size);
            l.planar = PLANARCONFIG_SEPARATE;
            ok = true;
        }
    }
    const char *cmName = cm >= 0 && cm <= NDColorModeYUV421 ? colorModeNames[cm] : "unknown";
    if (!ok || l.width == 0 || l.height == 0)
        return refuse("unsupported array structure: " + std::to_string(pArray->ndims) +
                      " dimensions " + shapeText(pArray) + ", colour mode " + cmName);
    // The first factor is widened so that the product is formed in size_t, not in 32 bits. write
    // takes this many bytes straight from pData, so a shorter buffer would be read past its end.
    const size_t need = static_cast<size_t>(l.width) * l.height * l.samples * l.bytesPerElement;
    if (pArray->dataSize < need)
        return refuse("array holds " + std::to_string(pArray->dataSize) + " bytes, its shape " +
                      shapeText(pArray) + " needs " + std::to_string(need));
    return true;
}

// The value part of a "name:value" tag. Integers are widened to 64 bits, signed and unsigned
// apart, so that large unsigned values do not turn negative; a float of 1.5 becomes "1.500000".
std::string attributeText(NDAttribute *a)
{
    char buf[64];
    switch (a->getDataType()) {
    case NDAttrInt8: case NDAttrInt16: case NDAttrInt32: case NDAttrInt64: {
        epicsInt64 v = 0;
        a->getValue(NDAttrInt64, &v);
        snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(v));
        return buf;
    }
    case NDAttrUInt8: case NDAttrUInt16: case NDAttrUInt32: case NDAttrUInt64: {
        epicsUInt64 v = 0;
        a->getValue(NDAttrUInt64, &v);
        snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(v));
        return buf;
    }
    case NDAttrFloat32: case NDAttrFloat64: {
        epicsFloat64 v = 0;
        a->getValue(NDAttrFloat64, &v);
        snprintf(buf, sizeof(buf), "%f", v);
        return buf;
    }
    case NDAttrString: {
        // Zero-filled, so the text is empty if getValue writes nothing.
        std::vector<char> text(4096);
        a->getValue(NDAttrString, text.data(), text.size());
        return text.data();
    }
    default:
        return "";
    }
}

// An err of 0 means a failure for which no errno was recorded.
std::string errnoText(int err) { return err ? strerror(err) : "I/O error"; }

} // namespace

// ---------------------------------------------------------------------------------------------

NDFileTIFFWriter::~NDFileTIFFWriter()
{
    // A file still open is completed under the same rules as close, with nobody to take the
    // reason.
    if (isOpen()) close(nullptr);
}

bool NDFileTIFFWriter::supports(NDArray *pArray, std::string *why)
{
    Layout l;
    return layoutOf(pArray, l, why);
}

// Marks the file so that close removes it, and returns false so that callers can return the result
// directly.
bool NDFileTIFFWriter::fail(std::string *why, const std::string &what)
{
    failed_ = true;
    if (why) *why = what;
    return false;
}

// Closes a file still open, then starts afresh: the new Io and the cleared failed_ keep an earlier
// file's errors from condemning this one.
bool NDFileTIFFWriter::open(const char *fileName, NDArray *pArray, std::string *why)
{
    if (isOpen()) close(nullptr);
    Layout l;
    // Checked before the file is created: an array that cannot be stored leaves an existing file
    // of that name untruncated.
    if (!layoutOf(pArray, l, why)) return false;
    io_ = Io();
    failed_ = false;
    fileName_ = fileName;
    io_.fd = ::open(fileName, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (io_.fd < 0) {
        if (why) *why = std::string("cannot create ") + fileName + ": " + strerror(errno);
        return false;
    }
    // Classic TIFF stops at 4 GiB; larger arrays go to BigTIFF.
    const bool big = pArray->dataSize > 0xF0000000u;
    // The limit is 4026531840 bytes, 256 MiB below 4 GiB, which leaves room for the header, the
    // tags and the strip tables in a classic file. Above it, mode "w8" selects BigTIFF.
    tif_ = openTiff(fileName, big ? "w8" : "w", &io_);
    if (!tif_) {
        std::string what = std::string("libtiff cannot write ") + fileName + ": " +
                           (io_.messages.empty() ? errnoText(io_.error) : io_.messages);
        ::close(io_.fd);
        io_.fd = -1;
        // Nothing usable was written, so the file created above goes too.
        unlink(fileName);
        if (why) *why = what;
        return false;
    }
    return true;
}

bool NDFileTIFFWriter::write(NDArray *pArray, NDAttributeList *pExtra, std::string *why)
{
    if (!isOpen()) return fail(why, "no file open");
    Layout l;
    // Checked again because the array need not be the one open was given. A refusal sets failed_,
    // so close removes the file.
    if (!layoutOf(pArray, l, why)) {
        failed_ = true;
        return false;
    }
    TIFF *t = tif_;
    const TypeInfo &ti = typeInfo[pArray->dataType];
    // An RGB2 image interleaves its colours row by row, so a strip can cover one row of one colour
    // at most. For 640 x 480 that makes 1440 strips, against 3 for RGB3 and 1 for grey or RGB1.
    const uint32_t rowsPerStrip = l.planar == PLANARCONFIG_SEPARATE &&
                                  l.colorMode == NDColorModeRGB2 ? 1 : l.height;
    // These fields fix the strip layout and must be set before the first strip, after which
    // libtiff refuses to change them.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, ti.bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, l.samples);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, ti.sampleFormat);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, l.planar);
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_NONE);

    // One buffer for all the lookups below: a result holds until the next call of attrString.
    // TIFFSetField copies the string, so each one is used up in time.
    char text[256];
    // The array's own attribute wins over one of the same name in pExtra; fallback covers a
    // missing or unreadable one.
    auto attrString = [&](const char *name, const char *fallback) -> const char * {
        NDAttribute *a = pArray->pAttributeList->find(name);
        if (!a && pExtra) a = pExtra->find(name);
        if (!a || a->getValue(NDAttrString, text, sizeof(text)) != 0) return fallback;
        return text;
    };
    TIFFSetField(t, TIFFTAG_MAKE, attrString("Manufacturer", "Unknown"));
    TIFFSetField(t, TIFFTAG_MODEL, attrString("Model", "Unknown"));
    TIFFSetField(t, TIFFTAG_SOFTWARE, "EPICS areaDetector");
    // Without the attribute the file gets no description tag at all.
    if (const char *d = attrString("TIFFImageDescription", nullptr))
        TIFFSetField(t, TIFFTAG_IMAGEDESCRIPTION, d);

    TIFFSetField(t, ND_TIFF_TAG_TIMESTAMP, pArray->timeStamp);
    // Stored as unsigned 32 bits and cast back in read, so an id of -1 travels as 4294967295 and
    // returns as -1.
    TIFFSetField(t, ND_TIFF_TAG_UNIQUEID, static_cast<uint32_t>(pArray->uniqueId));
    TIFFSetField(t, ND_TIFF_TAG_EPICSTSSEC, static_cast<uint32_t>(pArray->epicsTS.secPastEpoch));
    TIFFSetField(t, ND_TIFF_TAG_EPICSTSNSEC, static_cast<uint32_t>(pArray->epicsTS.nsec));
    // The plugin's attributes, then the array's; those without a value are left out.
    int tag = ND_TIFF_TAG_ATTR_FIRST;
    // tag moves on only for attributes that are written, so the tags have no gaps; read depends on
    // this, as it stops at the first missing one. Two attributes in pExtra and three in the array,
    // one of them undefined, take tags 65010 to 65013. After tag 65535 the remaining attributes
    // are left out.
    for (NDAttributeList *list : {pExtra, pArray->pAttributeList}) {
        if (!list) continue;
        for (int i = 0; i < list->count() && tag <= ND_TIFF_TAG_ATTR_LAST; ++i) {
            NDAttribute *a = list->at(i);
            if (a->getDataType() == NDAttrUndefined) continue;
            // read splits at the first colon, so a value may hold colons itself.
            std::string entry = std::string(a->getName()) + ":" + attributeText(a);
            TIFFSetField(t, static_cast<uint32_t>(tag++), entry.c_str());
        }
    }

    // Uncompressed strips are the array's bytes as they are: written straight from its memory.
    char *data = static_cast<char *>(pArray->pData);
    const size_t bpe = l.bytesPerElement;
    const size_t X = l.width, Y = l.height;
    bool ok = true;
    // Interleaved or grey: the whole image is strip 0. Raw strips skip libtiff's encoding and byte
    // swapping, which fits because the file is created in the machine's own byte order.
    if (l.planar == PLANARCONFIG_CONTIG) {
        ok = TIFFWriteRawStrip(t, 0, data, static_cast<tmsize_t>(X * Y * l.samples * bpe)) >= 0;
    } else if (l.colorMode == NDColorModeRGB3) {
        // One strip per colour plane. For 640 x 480 UInt8 the planes start at bytes 0, 307200 and
        // 614400.
        for (uint32_t s = 0; s < 3 && ok; ++s)
            ok = TIFFWriteRawStrip(t, s, data + s * X * Y * bpe,
                                   static_cast<tmsize_t>(X * Y * bpe)) >= 0;
    } else { // RGB2: each row of each colour is contiguous, one strip per row and colour
        // TIFF numbers the strips of separate planes colour by colour, while the array goes row by
        // row. With X = 640, Y = 480 and UInt8, row 2 of colour 1 is strip 1 * 480 + 2 = 482 and
        // starts at byte (2 * 3 + 1) * 640 = 4480.
        for (uint32_t s = 0; s < 3 && ok; ++s)
            for (uint32_t y = 0; y < Y && ok; ++y)
                ok = TIFFWriteRawStrip(t, s * static_cast<uint32_t>(Y) + y,
                                       data + (y * 3 + s) * X * bpe,
                                       static_cast<tmsize_t>(X * bpe)) >= 0;
    }
    // Writes the tags and the strip offsets, without which the strips cannot be found; skipped
    // once a strip has failed.
    if (ok) ok = TIFFWriteDirectory(t) == 1;
    if (!ok)
        return fail(why, "cannot write " + fileName_ + ": " +
                             (io_.error ? errnoText(io_.error) : io_.messages));
    return true;
}

bool NDFileTIFFWriter::close(std::string *why)
{
    if (!isOpen()) return true;
    // May still write through ioWrite, so it needs the descriptor open, and io_.error is read only
    // afterwards.
    TIFFClose(tif_);
    tif_ = nullptr;
    int err = io_.error;
    // Some file systems report a failed write only at close; that errno counts unless an earlier
    // one is known.
    if (::close(io_.fd) != 0 && !err) err = errno;
    io_.fd = -1;
    if (failed_ || err) {
        unlink(fileName_.c_str());
        if (!failed_) {
            failed_ = true;
            if (why) *why = "cannot complete " + fileName_ + ": " + errnoText(err);
            return false;
        }
        // The write already said why; the partial file holds no complete array.
        return true;
    }
    return true;
}

// Collects any trouble in problem instead of returning early, so that once the TIFF is open every
// path passes the clean-up at the end.
NDArray *NDFileTIFFWriter::read(const char *fileName, NDArrayPool *pPool, std::string *why)
{
    auto refuse = [&](const std::string &reason) -> NDArray * {
        if (why) *why = reason;
        return nullptr;
    };
    Io io;
    io.fd = ::open(fileName, O_RDONLY | O_CLOEXEC);
    if (io.fd < 0) return refuse(std::string("cannot open ") + fileName + ": " + strerror(errno));
    TIFF *t = openTiff(fileName, "r", &io);
    if (!t) {
        ::close(io.fd);
        return refuse(std::string("libtiff cannot read ") + fileName + ": " +
                      (io.messages.empty() ? errnoText(io.error) : io.messages));
    }
    // A missing size tag leaves 0 here, which is refused below.
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, samples = 1, format = SAMPLEFORMAT_UINT, planar = PLANARCONFIG_CONTIG;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &height);
    // The Defaulted calls supply the TIFF standard's value for an absent tag: a file without
    // BitsPerSample counts as 1 bit and is refused, as no data type has that size.
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PLANARCONFIG, &planar);
    // typeInfo searched in reverse: 16 bits with SAMPLEFORMAT_UINT gives NDUInt16. Each pair
    // occurs once in the table, so at most one type matches.
    int dataType = -1;
    for (int k = 0; k <= NDFloat64; ++k)
        if (typeInfo[k].bits == bits && typeInfo[k].sampleFormat == format) dataType = k;
    NDArray *pArray = nullptr;
    std::string problem;
    if (dataType < 0 || width == 0 || height == 0 || (samples != 1 && samples != 3)) {
        problem = "unsupported TIFF layout: " + std::to_string(width) + "x" +
                  std::to_string(height) + ", " + std::to_string(samples) + " samples of " +
                  std::to_string(bits) + " bits, sample format " + std::to_string(format);
    } else {
        size_t dims[3];
        int ndims;
        int colorMode = NDColorModeMono;
        // An image of height 1 comes back as a 1-D array, even if it was written from a 2-D array
        // [N,1].
        if (samples == 1) {
            ndims = height == 1 ? 1 : 2;
            dims[0] = width;
            dims[1] = height;
        } else if (planar == PLANARCONFIG_CONTIG) {
            ndims = 3, dims[0] = 3, dims[1] = width, dims[2] = height;
            colorMode = NDColorModeRGB1;
        } else {
            // Strips of separate planes are numbered plane by plane, so reading them in order
            // fills [X,Y,3].
            ndims = 3, dims[0] = width, dims[1] = height, dims[2] = 3;
            colorMode = NDColorModeRGB3;
        }
        const size_t bytes = static_cast<size_t>(width) * height * samples * (bits / 8);
        pArray = pPool->alloc(ndims, dims, static_cast<NDDataType_t>(dataType), bytes, nullptr);
        if (!pArray) problem = "no array of " + std::to_string(bytes) + " bytes from the pool";
        size_t offset = 0;
        // Without an array there are no strips to visit, and the problem already set is reported.
        const uint32_t nStrips = pArray ? TIFFNumberOfStrips(t) : 0;
        for (uint32_t s = 0; s < nStrips && problem.empty(); ++s) {
            char *dst = static_cast<char *>(pArray->pData) + offset;
            // The size passed is the room left in the array, so a strip that holds more than
            // expected cannot run past the buffer.
            tmsize_t n = TIFFReadEncodedStrip(t, s, dst, static_cast<tmsize_t>(bytes - offset));
            if (n < 0) problem = "cannot read strip " + std::to_string(s) + ": " + io.messages;
            else offset += static_cast<size_t>(n);
        }
        // Too few bytes would leave part of the image unset, so a short file is an error.
        if (problem.empty() && offset != bytes)
            problem = "strips hold " + std::to_string(offset) + " bytes, the image " +
                      std::to_string(bytes);
        if (problem.empty()) {
            double ts = 0;
            uint32_t v = 0;
            // Files of other programs may lack these tags; TIFFGetField then returns 0 and the
            // array's field is left alone.
            if (TIFFGetField(t, ND_TIFF_TAG_TIMESTAMP, &ts)) pArray->timeStamp = ts;
            if (TIFFGetField(t, ND_TIFF_TAG_UNIQUEID, &v)) pArray->uniqueId = static_cast<int>(v);
            if (TIFFGetField(t, ND_TIFF_TAG_EPICSTSSEC, &v)) pArray->epicsTS.secPastEpoch = v;
            if (TIFFGetField(t, ND_TIFF_TAG_EPICSTSNSEC, &v)) pArray->epicsTS.nsec = v;
            // Makes sure that the list holds just what the file says.
            pArray->pAttributeList->clear();
            for (int tag = ND_TIFF_TAG_ATTR_FIRST; tag <= ND_TIFF_TAG_ATTR_LAST; ++tag) {
                const char *entry = nullptr;
                if (!TIFFGetField(t, static_cast<uint32_t>(tag), &entry) || !entry) break;
                const char *colon = strchr(entry, ':');
                if (!colon) continue;
                std::string name(entry, static_cast<size_t>(colon - entry));
                // layoutOf asks for ColorMode as an integer, so these two become integers again;
                // the other attributes keep their stored text, such as "2.500000".
                if (name == "ColorMode" || name == "BayerPattern") {
                    epicsInt32 iv = atoi(colon + 1);
                    pArray->pAttributeList->add(name.c_str(), "", NDAttrInt32, &iv);
                } else {
                    pArray->pAttributeList->add(name.c_str(), "", NDAttrString, colon + 1);
                }
            }
            // A file without the attribute gets the mode that matches the dimensions chosen above,
            // so that the array can be interpreted.
            if (!pArray->pAttributeList->find("ColorMode")) {
                epicsInt32 iv = colorMode;
                pArray->pAttributeList->add("ColorMode", "Color Mode", NDAttrInt32, &iv);
            }
        }
    }
    // The TIFF goes first, since its callbacks use the descriptor.
    TIFFClose(t);
    ::close(io.fd);
    if (!problem.empty()) {
        // Gives the array back to the pool, as the caller receives NULL and could not release it.
        if (pArray) pArray->release();
        return refuse(std::string(fileName) + ": " + problem);
    }
    return pArray;
}
