#ifndef INC_NDPluginCircularBuff_H
#define INC_NDPluginCircularBuff_H

#include <memory>
#include <string>
#include <vector>

#include "NDPluginDriver.h"

#define NDCircBuffControlString            "CIRC_BUFF_CONTROL"
#define NDCircBuffStatusString             "CIRC_BUFF_STATUS"
#define NDCircBuffTriggerAString           "CIRC_BUFF_TRIGGER_A"
#define NDCircBuffTriggerBString           "CIRC_BUFF_TRIGGER_B"
#define NDCircBuffTriggerAValString        "CIRC_BUFF_TRIGGER_A_VAL"
#define NDCircBuffTriggerBValString        "CIRC_BUFF_TRIGGER_B_VAL"
#define NDCircBuffTriggerCalcString        "CIRC_BUFF_TRIGGER_CALC"
#define NDCircBuffTriggerCalcValString     "CIRC_BUFF_TRIGGER_CALC_VAL"
#define NDCircBuffPreTriggerString         "CIRC_BUFF_PRE_TRIGGER"
#define NDCircBuffPostTriggerString        "CIRC_BUFF_POST_TRIGGER"
#define NDCircBuffPresetTriggerCountString "CIRC_BUFF_PRESET_TRIGGER_COUNT"
#define NDCircBuffActualTriggerCountString "CIRC_BUFF_ACTUAL_TRIGGER_COUNT"
#define NDCircBuffCurrentImageString       "CIRC_BUFF_CURRENT_IMAGE"
#define NDCircBuffPostCountString          "CIRC_BUFF_POST_COUNT"
#define NDCircBuffSoftTriggerString        "CIRC_BUFF_SOFT_TRIGGER"
#define NDCircBuffTriggeredString          "CIRC_BUFF_TRIGGERED"
#define NDCircBuffFlushOnSoftTrigString    "CIRC_BUFF_FLUSH_ON_SOFTTRIGGER"

/* A trigger expression in the platform's calc language, compiled once. */
class NDCircBuffCalc {
public:
    /* false with *why when expr does not compile (the expression is then empty: it evaluates to
       NaN). */
    bool compile(const std::string &expr, std::string *why);
    /* The value with args[0..11] as A...L; NaN when the expression cannot be evaluated. */
    double evaluate(const double *args) const;

private:
    std::vector<unsigned char> program_;
};

/* Keeps the arrays before a trigger (a ring of PRE_TRIGGER copies) and, once triggered, passes
 * them on oldest first, then the POST_TRIGGER arrays from the trigger on. The trigger is a write
 * of SOFT_TRIGGER or a non-zero result of TRIGGER_CALC on two attributes of each array. */
class NDPluginCircularBuff : public NDPluginDriver {
public:
    NDPluginCircularBuff(const char *portName, int queueSize, int blockingCallbacks,
                         const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                         size_t maxMemory, int priority, int stackSize);
    ~NDPluginCircularBuff() override;

    void processCallbacks(NDArray *pArray) override;
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                          size_t *nActual) override;

    int NDCircBuffControl;
    int NDCircBuffStatus;
    int NDCircBuffTriggerA;
    int NDCircBuffTriggerB;
    int NDCircBuffTriggerAVal;
    int NDCircBuffTriggerBVal;
    int NDCircBuffTriggerCalc;
    int NDCircBuffTriggerCalcVal;
    int NDCircBuffPreTrigger;
    int NDCircBuffPostTrigger;
    int NDCircBuffPresetTriggerCount;
    int NDCircBuffActualTriggerCount;
    int NDCircBuffCurrentImage;
    int NDCircBuffPostCount;
    int NDCircBuffSoftTrigger;
    int NDCircBuffTriggered;
    int NDCircBuffFlushOnSoftTrig;

private:
    bool evaluateTrigger(NDArray *pArray);
    /* Passes each array of the ring on, oldest first, and empties it. */
    void flushRing();
    /* Passes pCopy on to this port's plugins and lets go of it. */
    void emit(NDArray *pCopy);
    void clearRing();
    void refuse(asynUser *pasynUser, const char *status);

    const int maxBuffers_;
    NDCircBuffCalc calc_;
    bool calcValid_ = true;
    /* Copies in this plugin's pool, oldest at head_. */
    std::vector<NDArray *> ring_;
    size_t head_ = 0, fill_ = 0;
};

extern "C" int NDCircularBuffConfigure(const char *portName, int queueSize,
                                       int blockingCallbacks, const char *NDArrayPort,
                                       int NDArrayAddr, int maxBuffers, size_t maxMemory);

#endif
