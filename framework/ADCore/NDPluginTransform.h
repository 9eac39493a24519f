#ifndef INC_NDPluginTransform_H
#define INC_NDPluginTransform_H

#include "NDPluginDriver.h"
#include "NDPluginRefusal.h"

#define NDPluginTransformTypeString "TRANSFORM_TYPE"

typedef enum {
    TransformNone = 0,
    TransformRotate90 = 1,
    TransformRotate180 = 2,
    TransformRotate270 = 3,
    TransformMirror = 4,
    TransformRotate90Mirror = 5,
    TransformRotate180Mirror = 6,
    TransformRotate270Mirror = 7
} NDPluginTransformType_t;

/* Rotations and mirrors of each image (clockwise with row 0 at the top; each "Mirror" type is
 * the rotation followed by a left-right flip). Mono and Bayer images are [X, Y] (Bayer is moved
 * as Mono), colour images [3, X, Y], [X, 3, Y] or [X, Y, 3] by their colour mode, the colour
 * samples of a pixel moving together. The types that turn by 90 degrees exchange the X and Y
 * sizes; the dimensions' offset, binning and reverse stay as they came. Any other 3-D array is
 * a stack of [X, Y] images, each transformed; 1-D arrays and arrays of more than 3 dimensions
 * pass unchanged. */
class NDPluginTransform : public NDPluginDriver {
public:
    NDPluginTransform(const char *portName, int queueSize, int blockingCallbacks,
                      const char *NDArrayPort, int NDArrayAddr, int maxBuffers, size_t maxMemory,
                      int priority, int stackSize, int maxThreads);
    ~NDPluginTransform();

    void processCallbacks(NDArray *pArray) override;

protected:
    int NDPluginTransformType;

private:
    NDPluginRefusal refusal_;
};

extern "C" int NDTransformConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                    const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                    size_t maxMemory, int priority, int stackSize,
                                    int maxThreads);

#endif
