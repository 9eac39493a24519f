#ifndef INC_NDPluginColorConvert_H
#define INC_NDPluginColorConvert_H

#include "NDPluginDriver.h"
#include "NDPluginRefusal.h"

#define NDPluginColorConvertColorModeOutString "COLOR_MODE_OUT"
#define NDPluginColorConvertFalseColorString   "FALSE_COLOR"

/* Each array in the colour mode COLOR_MODE_OUT, its data type unchanged:
 *  - Mono [X, Y] to RGB1 [3, X, Y], RGB2 [X, 3, Y] or RGB3 [X, Y, 3], grey, or (8-bit data with
 *    FALSE_COLOR 1 Rainbow or 2 Iron) through a 256-colour map;
 *  - Bayer [X, Y] (pattern from the BayerPattern attribute, phase from the dimensions' offsets)
 *    demosaiced from each pixel's 3 x 3 neighbourhood (border pixels keep their own colour only)
 *    to RGBx, or to Mono as (R + G + B) / 3;
 *  - RGBx to Mono as (R + G + B) / 3, or to another interleave.
 * Anything else (YUV, a mode not asked for, a shape that does not fit its mode) passes unchanged.
 * The input's mode is its ColorMode attribute (Mono without one); after a conversion the output
 * carries ColorMode = COLOR_MODE_OUT. */
class NDPluginColorConvert : public NDPluginDriver {
public:
    NDPluginColorConvert(const char *portName, int queueSize, int blockingCallbacks,
                         const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                         size_t maxMemory, int priority, int stackSize, int maxThreads);
    ~NDPluginColorConvert();

    void processCallbacks(NDArray *pArray) override;

protected:
    int NDPluginColorConvertColorModeOut;
    int NDPluginColorConvertFalseColor;

private:
    NDPluginRefusal refusal_;
};

extern "C" int NDColorConvertConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                       const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                       size_t maxMemory, int priority, int stackSize,
                                       int maxThreads);

#endif
