/* The codec plugin's compression rate beside one memcpy of the same frames, with 1 and with 4
 * plugin threads, and HDF5's own filter for the same compression on one thread; and the time
 * per array of the circular buffer, the attribute plugin and the codec beside one memcpy.
 *
 * Frames of 1024 x 1024 16-bit pixels (2 MiB, a smooth scene with a little noise, 16 distinct
 * ones sent round) go from a source port to an NDPluginCodec whose queue holds them all; the
 * time from the first send to the last compressed array out gives MB/s of frame data. The HDF5
 * rows write the same frames through the HDF5 writer's filter pipeline into a file on /dev/shm
 * (memory, so that no disk is in the figure). Medians of several rounds.
 */
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "NDFileHDF5Writer.h"
#include "NDPluginAttribute.h"
#include "NDPluginCircularBuff.h"
#include "NDPluginCodec.h"
#include "asynPortClient.h"
#include "benchCommon.h"
#include "benchMain.h"

namespace bench {

namespace {

const size_t X = 1024, Y = 1024;

// The port that feeds each plugin here. With a plugin built for blocking callbacks, send returns
// after the plugin has processed the array in the caller's thread; otherwise the array goes on the
// plugin's queue.
class Source : public asynNDArrayDriver {
public:
    Source() : asynNDArrayDriver("BSRC", 1, 0, 0, 0, 0, 0, 1, 0, 0) {}
    void send(NDArray *a) { doCallbacksGenericPointer(a, NDArrayData, 0); }
};

void writeInt(const char *port, const char *drvInfo, int value)
{
    asynInt32Client c(port, 0, drvInfo);
    c.write(value);
}

int readInt(const char *port, const char *drvInfo)
{
    asynInt32Client c(port, 0, drvInfo);
    // Starts at -1, so a read that leaves v untouched also fails the caller's test for zero
    // dropped arrays.
    epicsInt32 v = -1;
    c.read(&v);
    return v;
}

// Rate in MB/s (1e6 bytes) of n copies cycling through the frames, from the median of five passes.
// Needs at least one frame, and frames of equal size, since the target buffer is sized from the
// first.
double memcpyRate(const std::vector<NDArray *> &frames, int n)
{
    std::vector<char> out(frames[0]->dataSize);
    std::vector<double> secs;
    for (int r = 0; r < 5; ++r) {
        double t0 = monoSeconds();
        for (int k = 0; k < n; ++k) {
            const NDArray *a = frames[static_cast<size_t>(k) % frames.size()];
            memcpy(out.data(), a->pData, a->dataSize);
        }
        secs.push_back(monoSeconds() - t0);
    }
    // The volatile read gives the copied bytes a use, so the optimizer has less ground to drop the
    // copies.
    volatile char sink = out[out.size() / 2];
    (void)sink;
    return static_cast<double>(n) * static_cast<double>(frames[0]->dataSize) / 1e6 / median(secs);
}

/* Median over rounds of the thread CPU seconds per iteration of body. */
template <class Body>
double cpuPerIteration(int rounds, int iterations, Body body)
{
    std::vector<double> perIteration;
    for (int r = 0; r < rounds; r++) {
        // Counts the CPU time of this thread alone, so the work of body has to run here. That is
        // why the plugins in perArrayRows are built with blocking callbacks.
        double t0 = threadCpuSeconds();
        for (int i = 0; i < iterations; i++) body();
        perIteration.push_back((threadCpuSeconds() - t0) / iterations);
    }
    return median(perIteration);
}

void writeString(const char *port, int addr, const char *drvInfo, const char *value)
{
    asynOctetClient c(port, addr, drvInfo);
    c.write(value);
}

/* Each plugin's time per 1024 x 1024 array in this thread (blocking callbacks), beside one
   memcpy of the array. */
void perArrayRows(Source &src, NDArray *frame16)
{
    const int rounds = smoke ? 1 : 7, iterations = smoke ? 5 : 60;
    std::vector<unsigned char> dst(frame16->dataSize);
    const double copy16 = cpuPerIteration(rounds, iterations, [&] {
        memcpy(dst.data(), frame16->pData, frame16->dataSize);
        consume(dst.data());
    });
    // Takes seconds and prints microseconds. The ratio is time over time, so a figure above 1
    // means slower than the memcpy; the codec rows divide rates, where slower is below 1.
    auto report = [&](const char *label, double perArray, double copy) {
        row(fmt("%s per array 1024x1024", label), fmt("%.0f us", perArray * 1e6),
            fmt("%.0f us (memcpy)", copy * 1e6), fmt("%.2f", perArray / copy), "-", "-");
    };

    {
        // Armed and wrapping: each array is copied into the ring and the oldest let go.
        NDPluginCircularBuff cb("PCB", 1, 1, "BSRC", 0, 60, 0, 0, 0);
        cb.start();
        writeInt("PCB", "ENABLE_CALLBACKS", 1);
        writeInt("PCB", "CIRC_BUFF_PRE_TRIGGER", 50);
        writeInt("PCB", "CIRC_BUFF_CONTROL", 1);
        // These untimed sends fill the 50 pre-trigger places, so each timed send already has an
        // older array to push out.
        for (int k = 0; k < 50; ++k) src.send(frame16);
        report("circular buffer (UInt16, armed, 50 kept)",
               cpuPerIteration(rounds, iterations, [&] { src.send(frame16); }), copy16);
    }
    {
        NDPluginAttribute attr("PATTR", 1, 1, "BSRC", 0, 8, 0, 0, 0, 0);
        attr.start();
        writeInt("PATTR", "ENABLE_CALLBACKS", 1);
        const char *names[] = {"NDArrayUniqueId", "NDArrayTimeStamp", "Gain", "ColorMode"};
        // The address selects one of the plugin's eight attributes. Four names serve them all,
        // each twice: address 5 takes names[1], NDArrayTimeStamp.
        for (int i = 0; i < 8; ++i) writeString("PATTR", i, "ATTR_ATTRNAME", names[i % 4]);
        report("attribute plugin (8 attributes)",
               cpuPerIteration(rounds, iterations, [&] { src.send(frame16); }), copy16);
    }
    {
        size_t dims[2] = {X, Y};
        NDArray *frame8 = src.pNDArrayPool->alloc(2, dims, NDUInt8, X * Y, nullptr);
        const epicsUInt16 *in = static_cast<const epicsUInt16 *>(frame16->pData);
        // Dropping the two lowest bits brings 10-bit values into a byte: 1023 becomes 255.
        for (size_t i = 0; i < X * Y; ++i) static_cast<epicsUInt8 *>(frame8->pData)[i] = static_cast<epicsUInt8>(in[i] >> 2);
        // The 8-bit frame has its own baseline because it holds half the bytes, 1048576 against
        // 2097152. dst was sized for the larger one, so it fits.
        const double copy8 = cpuPerIteration(rounds, iterations, [&] {
            memcpy(dst.data(), frame8->pData, frame8->dataSize);
            consume(dst.data());
        });
        NDPluginCodec jpeg("PJPEG", 1, 1, "BSRC", 0, 0, 0, 0, 0, 1);
        jpeg.start();
        writeInt("PJPEG", "ENABLE_CALLBACKS", 1);
        writeInt("PJPEG", "COMPRESSOR", NDCODEC_JPEG);
        report("codec, JPEG quality 85 (UInt8)",
               cpuPerIteration(rounds, iterations, [&] { src.send(frame8); }), copy8);
        // The same plugin is switched to Blosc between measurements; the 16-bit frame and its own
        // memcpy figure are used from here.
        writeInt("PJPEG", "COMPRESSOR", NDCODEC_BLOSC);
        writeInt("PJPEG", "BLOSC_COMPRESSOR", NDCODEC_BLOSC_LZ4);
        writeInt("PJPEG", "BLOSC_SHUFFLE", 2);
        report("codec, Blosc lz4 bit shuffle, 1 thread (UInt16)",
               cpuPerIteration(rounds, iterations, [&] { src.send(frame16); }), copy16);
        frame8->release();
    }
    note("per array rows: blocking callbacks, the thread's CPU time per array in the sending "
         "thread, median of %d rounds of %d", rounds, iterations);
}

} // namespace

// Sends the same frames through the plugin and then through HDF5's filter for each compression. A
// failed or skipped row only moves on to the next one, and the result stays 0.
int benchCodec()
{
    const int n = smoke ? 8 : 200;
    const int rounds = smoke ? 1 : 5;
    Source src;
    NDArrayPool &pool = *src.pNDArrayPool;
    std::vector<NDArray *> frames;
    size_t dims[2] = {X, Y};
    for (int k = 0; k < 16; ++k) {
        NDArray *a = pool.alloc(2, dims, NDUInt16, X * Y * 2, nullptr);
        fillCameraFrame(a, k);
        frames.push_back(a);
    }
    // MB of pixel data in one round: 200 frames of 2097152 bytes are about 419.4. Both the plugin
    // and the HDF5 rates divide it by their median time.
    const double mb = static_cast<double>(n) * X * Y * 2 / 1e6;
    const double copy = memcpyRate(frames, n);

    // Callbacks do not block here, so send only queues. A queue of n + 4 takes a whole round even
    // if no thread has started on it, and the last argument allows the 4 threads that NUM_THREADS
    // asks for later.
    std::unique_ptr<NDPluginCodec> codec(
        new NDPluginCodec("BCODEC", n + 4, 0, "BSRC", 0, 0, 0, 0, 0, 4));
    codec->start();
    std::atomic<int> out{0};
    std::atomic<size_t> bytes{0};
    codec->addArrayConsumer([&](NDArray *a) {
        // The size is added before the count goes up, so once the waiting loop sees n arrays out,
        // bytes holds all n sizes. Both are atomic because up to four plugin threads come through
        // here.
        bytes += a->compressedSize;
        ++out;
    });
    writeInt("BCODEC", "ENABLE_CALLBACKS", 1);

    struct {
        NDCodecCompressor_t compressor;
        int hdf5;
        const char *name;
    } const codecs[] = {{NDCODEC_BLOSC, HDF5CompressBlosc, "Blosc lz4, bit shuffle"},
                        {NDCODEC_LZ4, HDF5CompressLZ4, "LZ4"},
                        {NDCODEC_BSLZ4, HDF5CompressBshuf, "bitshuffle/LZ4"}};
    writeInt("BCODEC", "BLOSC_COMPRESSOR", NDCODEC_BLOSC_LZ4);
    writeInt("BCODEC", "BLOSC_SHUFFLE", 2);
    writeInt("BCODEC", "BLOSC_CLEVEL", 5);
    for (const auto &c : codecs) {
        writeInt("BCODEC", "COMPRESSOR", c.compressor);
        for (int threads : {1, 4}) {
            writeInt("BCODEC", "NUM_THREADS", threads);
            std::vector<double> secs;
            double ratio = 0;
            bool dropped = false;
            for (int r = 0; r < rounds; ++r) {
                out = 0;
                bytes = 0;
                double t0 = monoSeconds();
                // With 200 sends over 16 frames, each frame is queued 12 or 13 times, so nothing
                // may write to the frames while a round runs.
                for (int k = 0; k < n; ++k) src.send(frames[static_cast<size_t>(k) % frames.size()]);
                while (out.load() < n && monoSeconds() - t0 < 120) usleep(200);
                secs.push_back(monoSeconds() - t0);
                // Compressed over original bytes, so 0.25 prints as 25.0 %. Each round overwrites
                // it, and the row shows the last one.
                ratio = static_cast<double>(bytes.load()) / (mb * 1e6);
                // Stays set for the remaining rounds: arrays still arriving after the 120 s limit
                // would be counted in the next round, so none of these times can be used.
                if (out.load() < n) dropped = true;
            }
            std::string name = fmt("Codec plugin, %s, %d thread%s", c.name, threads, threads > 1 ? "s" : "");
            if (dropped || readInt("BCODEC", "DROPPED_ARRAYS") != 0) {
                row(name, "failed: arrays were dropped or not compressed", "-", "-", "-", "-");
                continue;
            }
            const double rate = mb / median(secs);
            row(name, fmt("%.0f MB/s, to %.1f %% of the size", rate, 100.0 * ratio),
                fmt("%.0f MB/s (memcpy)", copy), fmt("%.3f", rate / copy), "-", "-");
        }

        // The same compression by HDF5's filter, one thread, into memory.
        std::string why, hname = fmt("HDF5 filter, %s, 1 thread", c.name);
        if (!NDFileHDF5Writer::compressionAvailable(c.hdf5, &why)) {
            skippedRow(hname, why);
            continue;
        }
        NDFileHDF5Options opt;
        // Shuffle and level repeat what was written to the plugin above; they must change together
        // for the rows to compare.
        opt.compression = c.hdf5;
        opt.bloscCompressor = 1;
        opt.bloscShuffle = 2;
        opt.bloscLevel = 5;
        std::vector<double> secs;
        // The process id keeps two runs at the same time from writing to one file.
        const std::string path = fmt("/dev/shm/gemloBenchCodec.%d.h5", static_cast<int>(getpid()));
        bool ok = true;
        for (int r = 0; r < rounds && ok; ++r) {
            NDFileHDF5Writer w;
            // Opening and closing are inside the timed span, so data written out at close is
            // counted; removing the file is not.
            double t0 = monoSeconds();
            ok = w.open(path.c_str(), frames[0], nullptr, opt, &why);
            for (int k = 0; k < n && ok; ++k)
                ok = w.write(frames[static_cast<size_t>(k) % frames.size()], nullptr, &why);
            // close stands before ok in the expression so that it runs even after a failed open or
            // write.
            ok = w.close(&why) && ok;
            secs.push_back(monoSeconds() - t0);
            unlink(path.c_str());
        }
        if (!ok) {
            row(hname, "failed: " + why, "-", "-", "-", "-");
            continue;
        }
        const double rate = mb / median(secs);
        row(hname, fmt("%.0f MB/s", rate), fmt("%.0f MB/s (memcpy)", copy), fmt("%.3f", rate / copy),
            "-", "-");
    }
    note("Codec rows: medians of %d rounds of %d frames of 1024x1024 UInt16 (%.0f MB) through "
         "the plugin's queue; HDF5 rows: the same frames through the writer's filter into "
         "/dev/shm.",
         rounds, n, mb);
    // The codec listens to the same source, so left alive it would also be handed every array
    // perArrayRows sends. This also ends its consumer while the counters that refers to still
    // exist.
    codec.reset();
    perArrayRows(src, frames[0]);
    // The frames come from the pool of src, so they are given back before src goes out of scope.
    for (NDArray *a : frames) a->release();
    return 0;
}

} // namespace bench
