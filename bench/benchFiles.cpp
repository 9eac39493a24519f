/* HDF5 stream writing beside plain write() of the same bytes to the same file system, and the
 * compressions beside it.
 *
 * Frames of 1024 x 1024 16-bit pixels (2 MiB) go to one file through the HDF5 writer of the
 * file plugin (one frame a chunk, attributes and performance rows as in a stream), and the same
 * bytes go to another file with write(), in alternating rounds; both files are on the file
 * system of the benchmark's build directory, both end with fdatasync so the disk is in the
 * figure, and the medians are compared. Each compression writes the same frames; its row gives
 * its MB/s of frame data and the size it reached.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "NDArray.h"
#include "NDFileHDF5.h"
#include "NDFileHDF5Writer.h"
#include "asynPortClient.h"
#include "benchCommon.h"
#include "benchMain.h"
#include "driverRig.h"

namespace bench {

namespace {

const size_t X = 1024, Y = 1024;

double fileBytes(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<double>(st.st_size) : 0;
}

// Seconds to write all frames with write() and fdatasync; -1 on failure.
double plainWrite(const std::string &path, const std::vector<NDArray *> &frames)
{
    const double t0 = monoSeconds();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    for (NDArray *a : frames) {
        const char *p = static_cast<const char *>(a->pData);
        size_t left = a->dataSize;
        while (left > 0) {
            ssize_t w = write(fd, p, left);
            if (w <= 0) {
                close(fd);
                return -1;
            }
            p += w, left -= static_cast<size_t>(w);
        }
    }
    fdatasync(fd);
    close(fd);
    return monoSeconds() - t0;
}

// Seconds to stream all frames into an HDF5 file and close it, then fdatasync; -1 on failure.
double hdf5Write(const std::string &path, const std::vector<NDArray *> &frames, int compression,
                 std::string *why)
{
    NDFileHDF5Options opt;
    opt.compression = compression;
    opt.zLevel = 1;
    opt.bloscCompressor = 1; // lz4
    opt.bloscShuffle = 2;    // bit
    opt.bloscLevel = 5;
    NDFileHDF5Writer w;
    const double t0 = monoSeconds();
    if (!w.open(path.c_str(), frames[0], nullptr, opt, why)) return -1;
    for (NDArray *a : frames)
        if (!w.write(a, nullptr, why)) return -1;
    if (!w.close(why)) return -1;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) fdatasync(fd), close(fd);
    return monoSeconds() - t0;
}

} // namespace

int benchFiles()
{
    const std::string dir = benchDirectory("files");
    if (dir.empty()) {
        skippedRow("HDF5 stream writing", "no directory for the files beside the benchmark");
        return 0;
    }
    const int nFrames = smoke ? 8 : 128;
    const int rounds = smoke ? 1 : 5;
    NDArrayPool pool(0, 0);
    std::vector<NDArray *> frames;
    size_t dims[2] = {X, Y};
    // Eight distinct frames, sent round: the files are large, the memory need not be.
    std::vector<NDArray *> distinct;
    for (int k = 0; k < 8; ++k) {
        NDArray *a = pool.alloc(2, dims, NDUInt16, X * Y * 2, nullptr);
        fillCameraFrame(a, k);
        distinct.push_back(a);
    }
    for (int k = 0; k < nFrames; ++k) frames.push_back(distinct[static_cast<size_t>(k) % distinct.size()]);
    const double mb = static_cast<double>(nFrames) * X * Y * 2 / 1e6;

    std::vector<double> plain, hdf5;
    std::string why;
    const std::string plainPath = dir + "plain.raw", hdf5Path = dir + "stream.h5";
    bool failed = false;
    for (int r = 0; r < rounds && !failed; ++r) {
        double p = plainWrite(plainPath, frames);
        unlink(plainPath.c_str());
        double h = hdf5Write(hdf5Path, frames, HDF5CompressNone, &why);
        unlink(hdf5Path.c_str());
        if (p <= 0 || h <= 0) failed = true;
        plain.push_back(p);
        hdf5.push_back(h);
    }
    if (failed) {
        row("HDF5 stream writing, 1024x1024 UInt16", "failed: " + why, "-", "-", ">= 0.9", "-");
        rmdir(dir.c_str());
        return 1;
    }
    const double hRate = mb / median(hdf5), pRate = mb / median(plain);
    row(fmt("HDF5 stream writing, %d frames 1024x1024 UInt16", nFrames), fmt("%.0f MB/s", hRate),
        fmt("%.0f MB/s (write())", pRate), fmt("%.3f", hRate / pRate), ">= 0.9",
        yesNo(hRate >= 0.9 * pRate));

    struct {
        int compression;
        const char *name;
    } const compressions[] = {{HDF5CompressZlib, "zlib level 1"},
                              {HDF5CompressLZ4, "LZ4"},
                              {HDF5CompressBshuf, "bitshuffle/LZ4"},
                              {HDF5CompressBlosc, "Blosc lz4, bit shuffle"}};
    for (const auto &c : compressions) {
        const std::string name = fmt("HDF5 stream, %s", c.name);
        if (!NDFileHDF5Writer::compressionAvailable(c.compression, &why)) {
            skippedRow(name, why);
            continue;
        }
        std::vector<double> secs;
        double size = 0;
        for (int r = 0; r < rounds; ++r) {
            double s = hdf5Write(hdf5Path, frames, c.compression, &why);
            size = fileBytes(hdf5Path);
            unlink(hdf5Path.c_str());
            if (s <= 0) {
                row(name, "failed: " + why, "-", "-", "-", "-");
                secs.clear();
                break;
            }
            secs.push_back(s);
        }
        if (secs.empty()) continue;
        const double rate = mb / median(secs);
        row(name, fmt("%.0f MB/s, to %.1f %% of the size", rate, 100.0 * size / (mb * 1e6)),
            fmt("%.0f MB/s (write())", pRate), fmt("%.3f", rate / pRate), "-", "-");
    }
    note("HDF5 rows: medians of %d rounds of %d frames (%.0f MB) each, alternating with write() "
         "of the same bytes to the same file system (%s), both ending in fdatasync.",
         rounds, nFrames, mb, dir.c_str());
    for (NDArray *a : distinct) a->release();
    rmdir(dir.c_str());
    return 0;
}

/* The HDF5 plugin streaming behind the driver on the in-process camera at its top rate,
 * 1024 x 1024 Mono8: the frames the driver delivered, and the arrays the plugin dropped (its
 * queue of 20 full because the disk fell behind). */
int benchFilesStream()
{
    const std::string dir = benchDirectory("files");
    const char *name = "HDF5 stream behind Fake_1 at its top rate, 1024x1024 Mono8";
    if (dir.empty()) {
        skippedRow(name, "no directory for the files beside the benchmark");
        return 0;
    }
    DriverRig rig("BENCHCAM", "Fake_1");
    if (!rig.ok()) {
        skippedRow(name, rig.error());
        return 0;
    }
    DriverRig::markIocRunning();
    StreamSettings s;
    s.camera = "Fake_1";
    s.width = s.height = 1024;
    s.format = ARV_PIXEL_FORMAT_MONO_8;
    s.frameRate = 1000.0;
    if (!rig.configure(s)) {
        skippedRow(name, rig.error());
        return 0;
    }
    const long frames = smoke ? 20 : 400;
    NDFileHDF5 *plugin = new NDFileHDF5("BENCHH5", 20, 0, "BENCHCAM", 0, 0, 0);
    plugin->start();
    auto setInt = [](const char *drvInfo, int v) { asynInt32Client("BENCHH5", 0, drvInfo).write(v); };
    asynOctetClient("BENCHH5", 0, "FILE_PATH").write(dir);
    asynOctetClient("BENCHH5", 0, "FILE_NAME").write(std::string("stream"));
    setInt("ENABLE_CALLBACKS", 1);
    setInt("WRITE_MODE", 2);
    setInt("NUM_CAPTURE", 0);
    setInt("FILE_LAZY_OPEN", 1);
    setInt("CAPTURE", 1);
    ThroughputResult r = rig.acquire(10, frames, 120);
    // Every queued array written, then the file closed.
    for (int i = 0; i < 2000; ++i) {
        epicsInt32 freeSlots = 0;
        asynInt32Client("BENCHH5", 0, "QUEUE_FREE").read(&freeSlots);
        if (freeSlots == 20) break;
        usleep(5000);
    }
    epicsInt32 dropped = -1, captured = -1, status = -1;
    asynInt32Client("BENCHH5", 0, "DROPPED_ARRAYS").read(&dropped);
    asynInt32Client("BENCHH5", 0, "NUM_CAPTURED").read(&captured);
    asynInt32Client("BENCHH5", 0, "WRITE_STATUS").read(&status);
    setInt("CAPTURE", 0);
    delete plugin;
    const std::string file = dir + "stream_000.h5";
    const double size = fileBytes(file);
    unlink(file.c_str());
    rmdir(dir.c_str());
    if (!r.ok) {
        row(name, "failed: " + r.error, "-", "-", "0 dropped", "-");
        return 1;
    }
    row(name, fmt("%.0f fps, %.0f MB/s; %d dropped, %d written", r.fps, r.megabytesPerSecond,
                  dropped, captured),
        "-", "-", "0 dropped", yesNo(dropped == 0 && status == 0));
    note("HDF5 stream row: %ld frames measured after 10; the plugin's queue holds 20; the file "
         "reached %.0f MB before it was removed; write status %d.",
         frames, size / 1e6, status);
    return 0;
}

} // namespace bench
