/*
 * Declares the plugin port that saves one array per TIFF file and reads such files back,
 * overriding the four file operations of NDPluginFile.
 */
#ifndef INC_NDFileTIFF_H
#define INC_NDFileTIFF_H

#include <string>

#include "NDFileTIFFWriter.h"
#include "NDPluginFile.h"

/* TIFF files, one array each (NDFileTIFFConfigure). */
class NDFileTIFF : public NDPluginFile {
public:
    NDFileTIFF(const char *portName, int queueSize, int blockingCallbacks,
               const char *NDArrayPort, int NDArrayAddr, int priority, int stackSize);
    ~NDFileTIFF() override;

    asynStatus openFile(const char *fileName, NDFileOpenMode_t openMode,
                        NDArray *pArray) override;
    asynStatus readFile(NDArray **pArray) override;
    asynStatus writeFile(NDArray *pArray) override;
    asynStatus closeFile() override;

private:
    // Open from an openFile for writing until closeFile; reading does not use its state.
    NDFileTIFFWriter writer_;
    std::string readName_; // the file openFile(Read) named
};

#endif
