#ifndef INC_NDFileJPEG_H
#define INC_NDFileJPEG_H

#include <stdio.h>

#include "NDPluginFile.h"

#define NDFileJPEGQualityString "JPEG_QUALITY"

/* JPEG files, one array each (NDFileJPEGConfigure): 8-bit arrays, 2-D as grey, 3-D RGB1, RGB2 or
 * RGB3 as colour; the quality is read as each file is opened. */
class NDFileJPEG : public NDPluginFile {
public:
    NDFileJPEG(const char *portName, int queueSize, int blockingCallbacks,
               const char *NDArrayPort, int NDArrayAddr, int priority, int stackSize);
    ~NDFileJPEG() override;

    asynStatus openFile(const char *fileName, NDFileOpenMode_t openMode,
                        NDArray *pArray) override;
    asynStatus readFile(NDArray **pArray) override;
    asynStatus writeFile(NDArray *pArray) override;
    asynStatus closeFile() override;

    int NDFileJPEGQuality;

private:
    FILE *file_ = nullptr;
    std::string fileName_;
    int quality_ = 50; // of the open file
};

extern "C" int NDFileJPEGConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                   const char *NDArrayPort, int NDArrayAddr, int priority,
                                   int stackSize);

#endif
