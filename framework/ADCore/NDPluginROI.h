#ifndef INC_NDPluginROI_H
#define INC_NDPluginROI_H

#include "NDPluginDriver.h"
#include "NDPluginRefusal.h"

#define NDPluginROINameString          "NAME"
#define NDPluginROIDim0MinString       "DIM0_MIN"
#define NDPluginROIDim1MinString       "DIM1_MIN"
#define NDPluginROIDim2MinString       "DIM2_MIN"
#define NDPluginROIDim0SizeString      "DIM0_SIZE"
#define NDPluginROIDim1SizeString      "DIM1_SIZE"
#define NDPluginROIDim2SizeString      "DIM2_SIZE"
#define NDPluginROIDim0MaxSizeString   "DIM0_MAX_SIZE"
#define NDPluginROIDim1MaxSizeString   "DIM1_MAX_SIZE"
#define NDPluginROIDim2MaxSizeString   "DIM2_MAX_SIZE"
#define NDPluginROIDim0BinString       "DIM0_BIN"
#define NDPluginROIDim1BinString       "DIM1_BIN"
#define NDPluginROIDim2BinString       "DIM2_BIN"
#define NDPluginROIDim0ReverseString   "DIM0_REVERSE"
#define NDPluginROIDim1ReverseString   "DIM1_REVERSE"
#define NDPluginROIDim2ReverseString   "DIM2_REVERSE"
#define NDPluginROIDim0EnableString    "DIM0_ENABLE"
#define NDPluginROIDim1EnableString    "DIM1_ENABLE"
#define NDPluginROIDim2EnableString    "DIM2_ENABLE"
#define NDPluginROIDim0AutoSizeString  "DIM0_AUTO_SIZE"
#define NDPluginROIDim1AutoSizeString  "DIM1_AUTO_SIZE"
#define NDPluginROIDim2AutoSizeString  "DIM2_AUTO_SIZE"
#define NDPluginROIDataTypeString      "ROI_DATA_TYPE"
#define NDPluginROIEnableScaleString   "ENABLE_SCALE"
#define NDPluginROIScaleString         "SCALE_VALUE"
#define NDPluginROICollapseDimsString  "COLLAPSE_DIMS"

/* A region of interest of each array: per user axis X, Y, Z (Z the colour axis of RGB1 and RGB2
 * arrays, and the third dimension otherwise) a first element, a size, a binning and a mirror;
 * an axis that is not enabled is taken whole (but still mirrored). Requests are clamped to the
 * array each frame, the clamped values published, and the requested first element and size kept,
 * so that a larger array brings the request back. Bins sum in the output type (ROI_DATA_TYPE,
 * -1 for the input's), or in double and divided by SCALE_VALUE with ENABLE_SCALE. A colour array
 * cut to one colour becomes Mono; COLLAPSE_DIMS drops dimensions of size 1. Dimensions beyond
 * the third are passed whole. */
class NDPluginROI : public NDPluginDriver {
public:
    NDPluginROI(const char *portName, int queueSize, int blockingCallbacks,
                const char *NDArrayPort, int NDArrayAddr, int maxBuffers, size_t maxMemory,
                int priority, int stackSize, int maxThreads);
    ~NDPluginROI();

    void processCallbacks(NDArray *pArray) override;
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;

protected:
    int NDPluginROIName;
    int NDPluginROIDim0Min, NDPluginROIDim1Min, NDPluginROIDim2Min;
    int NDPluginROIDim0Size, NDPluginROIDim1Size, NDPluginROIDim2Size;
    int NDPluginROIDim0MaxSize, NDPluginROIDim1MaxSize, NDPluginROIDim2MaxSize;
    int NDPluginROIDim0Bin, NDPluginROIDim1Bin, NDPluginROIDim2Bin;
    int NDPluginROIDim0Reverse, NDPluginROIDim1Reverse, NDPluginROIDim2Reverse;
    int NDPluginROIDim0Enable, NDPluginROIDim1Enable, NDPluginROIDim2Enable;
    int NDPluginROIDim0AutoSize, NDPluginROIDim1AutoSize, NDPluginROIDim2AutoSize;
    int NDPluginROIDataType;
    int NDPluginROIEnableScale;
    int NDPluginROIScale;
    int NDPluginROICollapseDims;

private:
    /* The first element and size last written for each user axis (not the clamped values). */
    int requestedMin_[3] = {0, 0, 0};
    int requestedSize_[3] = {1000000, 1000000, 1000000};
    NDPluginRefusal refusal_;
};

extern "C" int NDROIConfigure(const char *portName, int queueSize, int blockingCallbacks,
                              const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                              size_t maxMemory, int priority, int stackSize, int maxThreads);

#endif
