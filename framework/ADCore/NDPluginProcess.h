#ifndef INC_NDPluginProcess_H
#define INC_NDPluginProcess_H

#include <memory>
#include <vector>

#include "NDPluginDriver.h"
#include "NDPluginRefusal.h"

#define NDPluginProcessDataTypeString           "PROCESS_DATA_TYPE"
#define NDPluginProcessSaveBackgroundString     "SAVE_BACKGROUND"
#define NDPluginProcessEnableBackgroundString   "ENABLE_BACKGROUND"
#define NDPluginProcessValidBackgroundString    "VALID_BACKGROUND"
#define NDPluginProcessSaveFlatFieldString      "SAVE_FLAT_FIELD"
#define NDPluginProcessEnableFlatFieldString    "ENABLE_FLAT_FIELD"
#define NDPluginProcessValidFlatFieldString     "VALID_FLAT_FIELD"
#define NDPluginProcessScaleFlatFieldString     "SCALE_FLAT_FIELD"
#define NDPluginProcessEnableOffsetScaleString  "ENABLE_OFFSET_SCALE"
#define NDPluginProcessAutoOffsetScaleString    "AUTO_OFFSET_SCALE"
#define NDPluginProcessOffsetString             "OFFSET"
#define NDPluginProcessScaleString              "SCALE"
#define NDPluginProcessEnableHighClipString     "ENABLE_HIGH_CLIP"
#define NDPluginProcessHighClipThreshString     "HIGH_CLIP_THRESH"
#define NDPluginProcessHighClipValueString      "HIGH_CLIP_VALUE"
#define NDPluginProcessEnableLowClipString      "ENABLE_LOW_CLIP"
#define NDPluginProcessLowClipThreshString      "LOW_CLIP_THRESH"
#define NDPluginProcessLowClipValueString       "LOW_CLIP_VALUE"
#define NDPluginProcessEnableFilterString       "ENABLE_FILTER"
#define NDPluginProcessResetFilterString        "RESET_FILTER"
#define NDPluginProcessAutoResetFilterString    "AUTO_RESET_FILTER"
#define NDPluginProcessFilterCallbacksString    "FILTER_CALLBACKS"
#define NDPluginProcessNumFilterString          "NUM_FILTER"
#define NDPluginProcessNumFilteredString        "NUM_FILTERED"
#define NDPluginProcessOOffsetString            "FILTER_OOFFSET"
#define NDPluginProcessOScaleString             "FILTER_OSCALE"
#define NDPluginProcessOC1String                "FILTER_OC1"
#define NDPluginProcessOC2String                "FILTER_OC2"
#define NDPluginProcessOC3String                "FILTER_OC3"
#define NDPluginProcessOC4String                "FILTER_OC4"
#define NDPluginProcessFOffsetString            "FILTER_FOFFSET"
#define NDPluginProcessFScaleString             "FILTER_FSCALE"
#define NDPluginProcessFC1String                "FILTER_FC1"
#define NDPluginProcessFC2String                "FILTER_FC2"
#define NDPluginProcessFC3String                "FILTER_FC3"
#define NDPluginProcessFC4String                "FILTER_FC4"
#define NDPluginProcessROffsetString            "FILTER_ROFFSET"
#define NDPluginProcessRC1String                "FILTER_RC1"
#define NDPluginProcessRC2String                "FILTER_RC2"
/* The named filters, which the platform's database writes as coefficients: 1 RecursiveAve,
   2 Average, 3 Sum, 4 Difference, 5 RecursiveAveDiff, 6 CopyToFilter. Written here, and again on
   each write of NUM_FILTER (Average's coefficients hold 1/N). */
#define NDPluginProcessFilterTypeString         "FILTER_TYPE"

/* Element-wise processing of each array, in double and in this order: background subtracted,
 * divided by a flat field (times SCALE_FLAT_FIELD, where the flat field is not 0), (v + OFFSET)
 * x SCALE, high then low clipping, and a recursive filter over frames
 *     out = OOFFSET + O1 F + O2 I,  F = FOFFSET + F1 F + F2 I,
 *     O1 = OSCALE (OC1 + OC2/n), O2 = OSCALE (OC3 + OC4/n), F1, F2 alike with FSCALE, FC1..FC4,
 * n counting the frames since the filter was reset (F = ROFFSET + RC1 F + RC2 I) up to
 * NUM_FILTER. The result is cast to PROCESS_DATA_TYPE (-1: the input's). Background and flat
 * field are taken from the last array published; AUTO_OFFSET_SCALE sets offset, scale and clipping
 * from the next array's range, to fill the output type. One thread: the filter has state. */
class NDPluginProcess : public NDPluginDriver {
public:
    NDPluginProcess(const char *portName, int queueSize, int blockingCallbacks,
                    const char *NDArrayPort, int NDArrayAddr, int maxBuffers, size_t maxMemory,
                    int priority, int stackSize);
    ~NDPluginProcess();

    void processCallbacks(NDArray *pArray) override;
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;

protected:
    int NDPluginProcessDataType;
    int NDPluginProcessSaveBackground;
    int NDPluginProcessEnableBackground;
    int NDPluginProcessValidBackground;
    int NDPluginProcessSaveFlatField;
    int NDPluginProcessEnableFlatField;
    int NDPluginProcessValidFlatField;
    int NDPluginProcessScaleFlatField;
    int NDPluginProcessEnableOffsetScale;
    int NDPluginProcessAutoOffsetScale;
    int NDPluginProcessOffset;
    int NDPluginProcessScale;
    int NDPluginProcessEnableHighClip;
    int NDPluginProcessHighClipThresh;
    int NDPluginProcessHighClipValue;
    int NDPluginProcessEnableLowClip;
    int NDPluginProcessLowClipThresh;
    int NDPluginProcessLowClipValue;
    int NDPluginProcessEnableFilter;
    int NDPluginProcessResetFilter;
    int NDPluginProcessAutoResetFilter;
    int NDPluginProcessFilterCallbacks;
    int NDPluginProcessNumFilter;
    int NDPluginProcessNumFiltered;
    int NDPluginProcessOOffset;
    int NDPluginProcessOScale;
    int NDPluginProcessOC1, NDPluginProcessOC2, NDPluginProcessOC3, NDPluginProcessOC4;
    int NDPluginProcessFOffset;
    int NDPluginProcessFScale;
    int NDPluginProcessFC1, NDPluginProcessFC2, NDPluginProcessFC3, NDPluginProcessFC4;
    int NDPluginProcessROffset;
    int NDPluginProcessRC1, NDPluginProcessRC2;
    int NDPluginProcessFilterType;

private:
    typedef std::shared_ptr<const std::vector<double>> Stored;
    /* A copy in double of the last array published (none yet: empty). */
    Stored lastOutput();
    void applyFilterType(int type);

    /* Replaced whole under the port lock; the processing thread reads its own reference. */
    Stored background_, flatField_;
    /* The processing thread's alone. */
    std::vector<double> filter_;
    int numFiltered_ = 0;
    NDPluginRefusal refusal_;
};

extern "C" int NDProcessConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                  const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                  size_t maxMemory, int priority, int stackSize);

#endif
