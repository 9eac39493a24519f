#ifndef INC_NDPluginAttribute_H
#define INC_NDPluginAttribute_H

#include <vector>

#include "NDPluginDriver.h"

#define NDPluginAttributeAttrNameString "ATTR_ATTRNAME"
#define NDPluginAttributeValString      "ATTR_VAL"
#define NDPluginAttributeValSumString   "ATTR_VAL_SUM"
#define NDPluginAttributeResetString    "ATTR_RESET"

/* The value of one attribute of each array per address (ATTR_ATTRNAME at address i), and its
 * sum since the last reset. The names NDArrayUniqueId, NDArrayTimeStamp, NDArrayEpicsTSSec and
 * NDArrayEpicsTSnSec read the array's own fields. After each array, a 1-D Float64 array of every
 * address's value goes to the plugins on address 1 (a time series); no image is passed on. */
class NDPluginAttribute : public NDPluginDriver {
public:
    NDPluginAttribute(const char *portName, int queueSize, int blockingCallbacks,
                      const char *NDArrayPort, int NDArrayAddr, int maxAttributes,
                      int maxBuffers, size_t maxMemory, int priority, int stackSize);
    ~NDPluginAttribute() override;

    void processCallbacks(NDArray *pArray) override;
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;

    int NDPluginAttributeAttrName;
    int NDPluginAttributeVal;
    int NDPluginAttributeValSum;
    int NDPluginAttributeReset;

private:
    const int maxAttributes_;
};

extern "C" int NDAttrConfigure(const char *portName, int queueSize, int blockingCallbacks,
                               const char *NDArrayPort, int NDArrayAddr, int maxAttributes,
                               int maxBuffers, size_t maxMemory, int priority, int stackSize);

#endif
