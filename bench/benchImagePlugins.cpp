/* Image plugins: thread CPU time of one 1024 x 1024 array through each of ROI, Process,
 * Transform, ColorConvert and Overlay (blocking callbacks, so all of it in this thread, the
 * plugin's new array included), beside one memcpy of the same array.
 */
#include <math.h>
#include <string.h>

#include <functional>
#include <memory>
#include <vector>

#include "NDPluginColorConvert.h"
#include "NDPluginOverlay.h"
#include "NDPluginProcess.h"
#include "NDPluginROI.h"
#include "NDPluginTransform.h"
#include "asynPortClient.h"
#include "benchCommon.h"
#include "benchMain.h"

namespace bench {

namespace {

// Each call makes its own client, found by port name, so the port must already exist. If the
// connection fails, nothing is written and nothing is reported. addr picks one element of a port
// with several addresses, as the overlays need.
void set(const char *port, const char *drvInfo, int value, int addr = 0)
{
    asynInt32Client c(port, addr, drvInfo);
    if (c.connectStatus() == asynSuccess) c.write(value);
}

// Parameters of type float64 are reached through a different asyn interface from the int32 ones,
// hence a second helper. It always writes to address 0.
void setFloat(const char *port, const char *drvInfo, double value)
{
    asynFloat64Client c(port, 0, drvInfo);
    if (c.connectStatus() == asynSuccess) c.write(value);
}

// Each round yields the mean of its iterations and the median is taken over the rounds, so one
// disturbed round does not move the figure. A full run here is 7 rounds of 40, or 280 calls of
// body. The clock counts this thread alone: work that body hands to another thread would not show.
template <class Body>
double cpuPerIteration(int rounds, int iterations, Body body)
{
    std::vector<double> perIteration;
    for (int r = 0; r < rounds; r++) {
        double t0 = threadCpuSeconds();
        for (int i = 0; i < iterations; i++) body();
        perIteration.push_back((threadCpuSeconds() - t0) / iterations);
    }
    return median(perIteration);
}

} // namespace

int benchImagePluginsCost()
{
    // The plugins connect to this port by its name, ISRC, so it is made before them and outlives
    // them all. Its pool also supplies the input arrays.
    asynNDArrayDriver source("ISRC", 1, 0, 0, 0, 0, 0, 1, 0, 0);
    int dataParam = -1;
    source.findParam(NDArrayDataString, &dataParam);
    const size_t width = 1024, height = 1024;
    const int rounds = smoke ? 1 : 7, iterations = smoke ? 3 : 40;

    // A colorMode of -1 means that the input carries no ColorMode attribute. make and setUp are
    // separate because setUp addresses the plugin by port name, which works once make has built
    // it.
    struct Case {
        const char *label;
        NDDataType_t type;
        int colorMode;
        std::function<asynNDArrayDriver *()> make;
        std::function<void()> setUp;
    };
    // Blocking itself comes from the third constructor argument, 1, in each make. These writes
    // subscribe the plugin to the source and turn on its own array output.
    auto blocking = [](asynNDArrayDriver *p) {
        set(p->portName, "ENABLE_CALLBACKS", 1);
        set(p->portName, "ARRAY_CALLBACKS", 1);
        return p;
    };
    const Case cases[] = {
        {"ROI 512x512 region, UInt16", NDUInt16, -1,
         [&] { auto *p = new NDPluginROI("IROI", 1, 1, "ISRC", 0, 0, 0, 0, 0, 1); p->start(); return blocking(p); },
         [] { set("IROI", "DIM0_MIN", 256); set("IROI", "DIM1_MIN", 256);
              set("IROI", "DIM0_SIZE", 512); set("IROI", "DIM1_SIZE", 512); }},
        {"ROI 2x2 bins to UInt32, UInt16", NDUInt16, -1,
         [&] { auto *p = new NDPluginROI("IROI", 1, 1, "ISRC", 0, 0, 0, 0, 0, 1); p->start(); return blocking(p); },
         [] { set("IROI", "DIM0_BIN", 2); set("IROI", "DIM1_BIN", 2); set("IROI", "ROI_DATA_TYPE", NDUInt32); }},
        {"Process offset, scale, clips, UInt16", NDUInt16, -1,
         [&] { auto *p = new NDPluginProcess("IPROC", 1, 1, "ISRC", 0, 0, 0, 0, 0); p->start(); return blocking(p); },
         [] { set("IPROC", "ENABLE_OFFSET_SCALE", 1); setFloat("IPROC", "SCALE", 0.5);
              set("IPROC", "ENABLE_HIGH_CLIP", 1); setFloat("IPROC", "HIGH_CLIP_THRESH", 60000);
              set("IPROC", "ENABLE_LOW_CLIP", 1); }},
        {"Process recursive average, UInt16", NDUInt16, -1,
         [&] { auto *p = new NDPluginProcess("IPROC", 1, 1, "ISRC", 0, 0, 0, 0, 0); p->start(); return blocking(p); },
         [] { set("IPROC", "NUM_FILTER", 10); set("IPROC", "FILTER_TYPE", 1); set("IPROC", "ENABLE_FILTER", 1); }},
        {"Transform Rot90, UInt8", NDUInt8, -1,
         [&] { auto *p = new NDPluginTransform("ITRANS", 1, 1, "ISRC", 0, 0, 0, 0, 0, 1); p->start(); return blocking(p); },
         [] { set("ITRANS", "TRANSFORM_TYPE", 1); }},
        {"ColorConvert Mono to RGB1, UInt8", NDUInt8, NDColorModeMono,
         [&] { auto *p = new NDPluginColorConvert("ICC", 1, 1, "ISRC", 0, 0, 0, 0, 0, 1); p->start(); return blocking(p); },
         [] { set("ICC", "COLOR_MODE_OUT", NDColorModeRGB1); }},
        {"ColorConvert Bayer to RGB1, UInt8", NDUInt8, NDColorModeBayer,
         [&] { auto *p = new NDPluginColorConvert("ICC", 1, 1, "ISRC", 0, 0, 0, 0, 0, 1); p->start(); return blocking(p); },
         [] { set("ICC", "COLOR_MODE_OUT", NDColorModeRGB1); }},
        {"Overlay 4 shapes, UInt8", NDUInt8, -1,
         [&] { auto *p = new NDPluginOverlay("IOVER", 1, 1, "ISRC", 0, 4, 0, 0, 0, 0, 1); p->start(); return blocking(p); },
         [] {
             // The address k selects the overlay, within the 4 given to the constructor. Each gets
             // a different shape, and the x positions 100, 300, 500 and 700 with a size of 200 set
             // them side by side inside the 1024-pixel width.
             for (int k = 0; k < 4; ++k) {
                 set("IOVER", "OVERLAY_SHAPE", k, k);
                 set("IOVER", "OVERLAY_SIZE_X", 200, k);
                 set("IOVER", "OVERLAY_SIZE_Y", 100, k);
                 set("IOVER", "OVERLAY_POSITION_X", 100 + 200 * k, k);
                 set("IOVER", "OVERLAY_POSITION_Y", 300, k);
                 set("IOVER", "OVERLAY_WIDTH_X", 3, k);
                 set("IOVER", "OVERLAY_WIDTH_Y", 3, k);
                 set("IOVER", "USE", 1, k);
             }
         }},
    };
    for (const Case &c : cases) {
        const size_t bytes = width * height * static_cast<size_t>(NDBytesPerElement(c.type));
        size_t dims[2] = {width, height};
        NDArray *a = source.pNDArrayPool->alloc(2, dims, c.type, bytes, nullptr);
        // The multiplier scatters the samples but gives the same picture on every run. For i = 1
        // the shifted value is 20737779, stored as 243 in UInt8 or 28403 in UInt16.
        for (size_t i = 0; i < width * height; ++i) {
            unsigned v = static_cast<unsigned>((i * 2654435761u) >> 7);
            // Every type but NDUInt8 is written as 16-bit samples, which holds for the cases
            // above; a case of another type needs its own branch.
            if (c.type == NDUInt8) static_cast<epicsUInt8 *>(a->pData)[i] = static_cast<epicsUInt8>(v);
            else static_cast<epicsUInt16 *>(a->pData)[i] = static_cast<epicsUInt16>(v);
        }
        // Mono and Bayer inputs have the same two dimensions and type, so this attribute is what
        // tells ColorConvert which one it has.
        if (c.colorMode >= 0) {
            epicsInt32 mode = c.colorMode;
            a->pAttributeList->add("ColorMode", "", NDAttrInt32, &mode);
        }
        std::unique_ptr<asynNDArrayDriver> plugin(c.make());
        c.setUp();
        // With blocking callbacks this call returns after the plugin has processed the array, so
        // its whole cost falls inside the timing.
        double perArray = cpuPerIteration(rounds, iterations, [&] {
            source.doCallbacksGenericPointer(a, dataParam, 0);
        });
        // The vector is zero-filled before the clock starts, so first-touch page faults are not
        // charged to the copy.
        std::vector<unsigned char> dst(bytes);
        double copy = cpuPerIteration(rounds, iterations, [&] {
            memcpy(dst.data(), a->pData, bytes);
            consume(dst.data());
        });
        plugin.reset();
        // Gives back the reference taken by alloc; without it each case would keep up to 2 MiB of
        // the source's pool in use.
        a->release();
        // The ratio is against a copy of the whole input, whatever the output size: the 512x512
        // ROI passes on a quarter of the pixels, while RGB1 output is three times the input.
        row(fmt("image plugin per array 1024x1024: %s", c.label), fmt("%.0f us", perArray * 1e6),
            fmt("%.0f us (memcpy)", copy * 1e6), fmt("%.2f", perArray / copy), "-", "-");
    }
    note("image plugins per array: blocking callbacks, in this thread; includes the plugin's new "
         "array (its copy or conversion of the input)");
    return 0;
}

} // namespace bench
