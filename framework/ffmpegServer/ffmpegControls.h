#ifndef INC_ffmpegControls_H
#define INC_ffmpegControls_H

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "asynPortDriver.h"
#include "ffmpegServer.h"

/* Parameters of one port, followed through its parameter callbacks, so that the page's status
   never waits for the port's lock (a camera holds it through its I/O). Made and dropped off the
   server's threads: both take the port's lock. */
class ffmpegParamWatch {
public:
    struct Name {
        const char *label;  /* key in the JSON */
        const char *drvInfo;
    };
    /* arrayDrvInfo (may be NULL): a Float64 array parameter whose callbacks are kept too. */
    ffmpegParamWatch(asynPortDriver *port, const std::vector<Name> &names,
                     const char *arrayDrvInfo, const char *arrayLabel);
    ~ffmpegParamWatch();
    ffmpegParamWatch(const ffmpegParamWatch &) = delete;
    ffmpegParamWatch &operator=(const ffmpegParamWatch &) = delete;

    asynPortDriver *port() const { return port_; }
    /* {"label":value,...} of the values known so far. */
    std::string json();

private:
    void store(int index, const std::string &value);
    asynPortDriver *port_;
    int paramListener_ = -1, arrayListener_ = -1;
    std::map<int, std::string> labels_; /* parameter index -> label */
    std::string arrayLabel_;
    std::mutex mutex_;
    std::map<std::string, std::string> values_; /* label -> JSON text */
    std::vector<double> array_;
    bool haveArray_ = false;
};

/* The camera behind a stream and the statistics of the same source, found by following
   NDARRAY_PORT up the chain to the port that has ACQUIRE. Writes go through the camera port's
   asyn clients under its lock, as dbpf's do, so the page shows the driver's read-back and its
   refusal. */
class ffmpegCameraView {
public:
    ffmpegCameraView();
    ~ffmpegCameraView();
    ffmpegCameraView(const ffmpegCameraView &) = delete;
    ffmpegCameraView &operator=(const ffmpegCameraView &) = delete;

    /* Follows sourcePort: at once when it changed or no camera was found, else at most every
       few seconds. May wait for those ports' locks, so never on a server thread nor under a
       port lock. */
    void attach(const std::string &sourcePort);
    /* {"camera":"CAM1","controls":{...},"stats":{...} or null}; never waits for a port. */
    std::string json();
    /* Writes one of the page's controls; waits for the camera's port. */
    ffmpegControlResult write(const std::string &name, const std::string &value);

    /* The page's controls: label and drvInfo. */
    static const std::vector<ffmpegParamWatch::Name> &controls();

private:
    std::mutex mutex_; /* guards the pointers, not the watches' own values */
    std::string source_;
    std::string cameraName_;
    std::chrono::steady_clock::time_point lastScan_;
    std::shared_ptr<ffmpegParamWatch> camera_;
    std::shared_ptr<ffmpegParamWatch> stats_;
};

#endif
