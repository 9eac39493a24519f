/* gemloCamera: one GigE Vision camera as an areaDetector port, through Aravis.
 *
 * The class, its parameters and the library's free functions. Everything but
 * ArvBufferStatusToString and gemloCameraConfig is local to the shared library (its units are
 * built with -fvisibility=hidden); the tests link the object files directly and reach the
 * private members through gemloCameraTestAccess (tests/support/driverTestSupport.h).
 */
#ifndef INC_gemloCamera_H
#define INC_gemloCamera_H

#include <stddef.h>
#include <stdio.h>

#include <atomic>

#include <arv.h>

#include "ADDriver.h"
#include "epicsMessageQueue.h"
#include "epicsThread.h"
#include "epicsTypes.h"
#include "initHooks.h"

#define GEMLO_EXPORT __attribute__((visibility("default")))

/* Own parameters, by driver-info string. */
#define GemloCompletedString       "GEMLO_COMPLETED"
#define GemloFailuresString        "GEMLO_FAILURES"
#define GemloUnderrunsString       "GEMLO_UNDERRUNS"
#define GemloFrameRetentionString  "GEMLO_FRAME_RETENTION"
#define GemloMissingPktsString     "GEMLO_MISSING_PKTS"
#define GemloResentPktsString      "GEMLO_RESENT_PKTS"
#define GemloDroppedString         "GEMLO_DROPPED"
#define GemloPktResendString       "GEMLO_PKT_RESEND"
#define GemloPktTimeoutString      "GEMLO_PKT_TIMEOUT"
#define GemloLeftShiftString       "GEMLO_LEFTSHIFT"
#define GemloConnectionString      "GEMLO_CONNECTION"
#define GemloGetFeaturesString     "GEMLO_GETFEATURES"
#define GemloPktSizeString         "GEMLO_PKT_SIZE"
#define GemloPktDelayString        "GEMLO_PKT_DELAY"
#define GemloSocketBufferString    "GEMLO_SOCKET_BUFFER"
#define GemloSocketBufferSizeString "GEMLO_SOCKET_BUFFER_SIZE"
#define GemloPacketSocketString    "GEMLO_PACKET_SOCKET"
#define GemloResetString           "GEMLO_RESET"

/* Room for dynamic feature parameters ("ARVI_...", "ARVD_...", "ARVS_..."). */
#define NFEATURES 1000

/* Frame queue: buffer pointers, one per message. */
#define GEMLO_QUEUE_LENGTH 20
#define GEMLO_QUEUE_MSG_SIZE 8
/* Buffers given to the stream at each start. */
#define GEMLO_NUM_BUFFERS 20

/* A run of bad buffers on one camera's stream. Written only by that stream's thread (through
 * reportBadBufferStatus); atomics so that a report or a test may read them from elsewhere. */
struct gemloBadFrameCounters {
    std::atomic<int> nConsecutiveBadFrames{0};
    std::atomic<int> nBadFramesPrior{0};
};

/* Stream statistics of the streams a connection has ended: the published counts add the
   current stream's to these, so that a stop, which makes a new stream, does not zero them. */
struct gemloStreamTotals {
    guint64 completed = 0, failures = 0, underruns = 0, resent = 0, missing = 0;
};

/* How the current stream of a GigE Vision camera was made, for the report. */
struct gemloStreamSetup {
    bool gige = false;
    int packetSize = 0;      /* the camera's read-back */
    bool negotiated = false; /* asked for 0 and the camera and library chose it */
    int delay = -1;          /* GevSCPD as the camera has it; -1 without the feature */
    bool delayWritten = false;
    int socketBuffer = 0, socketBufferSize = 0;
    bool packetSocket = true;
    char receivePath[128] = "";
};

class gemloCamera : public ADDriver, epicsThreadRunable {
public:
    gemloCamera(const char *portName, const char *cameraName, int maxBuffers, size_t maxMemory,
                int priority, int stackSize);

    /* Virtual operations, in slot order. Destruction releases only the thread object and the
       bases; nothing in the library destroys a driver. */
    virtual ~gemloCamera() = default;
    virtual asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    virtual asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override;
    virtual asynStatus writeOctet(asynUser *pasynUser, const char *value, size_t maxChars,
                                  size_t *nActual) override;
    virtual asynStatus drvUserCreate(asynUser *pasynUser, const char *drvInfo,
                                     const char **pptypeName, size_t *psize) override;
    virtual void report(FILE *fp, int details) override;
    virtual void run() override;

    /* Frame queue: filled by newBufferCallback on the stream's thread, drained by run(). */
    epicsMessageQueueId msgQId;
    /* One reference held; NULL until the first successful open. */
    ArvCamera *camera;
    /* 1 while the camera may be used. Cleared by a connection attempt, by control-lost and at
       exit; read by the driver's thread without the lock. */
    std::atomic<int> connectionValid;
    /* This camera's run of bad buffers (newBufferCallback). */
    gemloBadFrameCounters badFrames;
    /* This camera's run of buffers dropped at a full frame queue (same throttle), and every
       drop since the connection was made; published as GemloDropped by the driver's thread. */
    gemloBadFrameCounters queueFull;
    std::atomic<unsigned int> droppedBuffers;
    /* Raised by the control-lost handler; the driver's thread takes it and ends the
       acquisition, since the handler may neither lock nor print. */
    std::atomic<int> controlLost;

protected:
    /* Own parameter indices, in creation order except that GemloResentPkts is created before
       GemloPktResend and GemloPktTimeout. Every standard parameter's index is below
       GemloCompleted; every dynamic one is above GemloReset. */
    int GemloCompleted;
    int GemloFailures;
    int GemloUnderruns;
    int GemloFrameRetention;
    int GemloMissingPkts;
    int GemloPktResend;
    int GemloPktTimeout;
    int GemloResentPkts;
    int GemloDropped; /* created right after GemloResentPkts */
    int GemloLeftShift;
    int GemloConnection;
    int GemloGetFeatures;
    /* GigE Vision stream tuning, read when a stream is made */
    int GemloPktSize;
    int GemloPktDelay;
    int GemloSocketBuffer;
    int GemloSocketBufferSize;
    int GemloPacketSocket;
    int GemloReset;
    /* Parameter indices of the dynamic feature parameters; each used slot's address is its key
       in featureLookup, so a used slot never changes. */
    int features[NFEATURES];

private:
    /* An own parameter: driver-info string, type, index member. */
    struct ownParam {
        const char *drvInfo;
        asynParamType type;
        int gemloCamera::*index;
    };
    static const ownParam ownParams[];

    ArvStream *stream;
    ArvDevice *device;   /* borrowed from camera */
    ArvGc *genicam;      /* borrowed from device */
    char *cameraName;
    /* parameter index (int *) -> GenICam feature name */
    GHashTable *featureLookup;
    /* keys of the polling cycle under way; NULL between cycles */
    GList *featureKeys;
    /* position within the polling cycle */
    unsigned int featureIndex;
    /* next free slot of features; apart from featureIndex so that a parameter made while a
       cycle runs neither reuses a slot nor makes the cycle skip */
    unsigned int nextFeatureSlot;
    int payload;
    gemloStreamTotals endedStreams;
    /* frames whose size did not match their format and region (processBuffer); counted among
       the failures since the stream completed them */
    guint64 refusedFrames;
    /* when processBuffer last published the stream's counts ({0, 0}: never) */
    epicsTimeStamp statisticsPublished;
    /* the run of refused frames, for the throttle of their trace lines (driver's thread) */
    gemloBadFrameCounters refusedRun;
    /* the packet size last applied, kept when a negotiation cannot be made */
    int packetSizeInUse;
    gemloStreamSetup streamSetup;
    /* the payload and receive buffer of the last shortfall said, so it is said once */
    long long shortfallSaid[2];
    /* Why the request under way was refused (Aravis's reason for a camera call that failed, or
       the driver's own), for its client; "" when none. Written under the port lock. */
    char reason[256];
    epicsThread pollingLoop;

    asynStatus connectToCamera();
    asynStatus makeCameraObject();
    asynStatus makeStreamObject();
    asynStatus start();
    asynStatus stop();
    asynStatus allocBuffer();
    bool recycleBuffer(ArvBuffer *buffer);
    asynStatus processBuffer(ArvBuffer *buffer);
    void reportRefusedFrame(const char *format, ...) __attribute__((format(printf, 2, 3)));
    asynStatus lookupColorMode(ArvPixelFormat fmt, int *colorMode, int *dataType,
                               int *bayerFormat);
    asynStatus lookupPixelFormat(int colorMode, int dataType, int bayerFormat,
                                 ArvPixelFormat *fmt);
    asynStatus getBinning(int *binx, int *biny);
    asynStatus setBinning(int binx, int biny);
    asynStatus getGeometry();
    asynStatus setGeometry();
    gboolean hasFeature(const char *feature);
    asynStatus setIntegerValue(const char *feature, epicsInt32 value, epicsInt32 *rbv);
    asynStatus setFloatValue(const char *feature, epicsFloat64 value, epicsFloat64 *rbv);
    asynStatus setStringValue(const char *feature, const char *value, const char **rbv);
    asynStatus setTriggerMode(int external);
    asynStatus tryAddFeature(int *ADIdx, const char *featureString);
    asynStatus getAllFeatures();
    asynStatus getNextFeature();
    asynStatus publishStreamStatistics();
    asynStatus setStatistics(const gemloStreamTotals &totals, bool packetCounts);
    void endStream();
    ArvStream *createStream(GError **error);
    void applyPacketSettings();
    void setStreamProperties();
    asynStatus checkGigESetting(int function, epicsInt32 value);
    void reportGigE(FILE *fp);
    void checkReceiveBuffer();
    void endLostAcquisition();
    void checkPoolRoom(int maxBuffers, size_t maxMemory);
    bool cameraFailed(const char *functionName, GError **error);
    void refusal(const char *functionName, const char *format, ...)
        __attribute__((format(printf, 3, 4)));
    void passReason(asynUser *pasynUser, asynStatus status);

    friend struct gemloCameraTestAccess;
    /* the exit handler forgets the borrowed device and document with the camera */
    friend void gemloShutdown(void *arg);
};

/* ---- library-local functions (hidden; reachable from the tests) ---- */

/* 1 once the IOC runs (initHookAfterIocRunning); shared by all drivers, never cleared. */
extern std::atomic<int> iocRunning;

/* The stream's "new-buffer" handler: pops one buffer, passes good ones to the frame queue and
   gives bad ones back. Takes no lock and never waits. */
void newBufferCallback(ArvStream *stream, gemloCamera *pPvt);
/* The device's "control-lost" handler: clears connectionValid, nothing else. */
void controlLostCallback(ArvDevice *device, gemloCamera *pPvt);
/* Destroy notification of every stream buffer: releases the NDArray it carries (NULL: nothing). */
void destroyBuffer(gpointer data);
/* Initialisation hook: sets iocRunning at initHookAfterIocRunning. */
void setIocRunningFlag(initHookState state);
/* Exit handler (arg: the driver): stops and releases the camera under the port lock. */
void gemloShutdown(void *arg);
/* The counting and printing of newBufferCallback for one buffer status: a success ends the run
   of bad buffers silently; a bad status prints "Bad frame status: %s\n" for the first nine of
   a run, then "Bad frame status: %s, %d msgs suppressed.\n" at the 10th, 1010th, 2010th... */
void reportBadBufferStatus(gemloBadFrameCounters &counters, ArvBufferStatus status);
/* newBufferCallback's handling of a buffer dropped at a full frame queue: adds 1 to dropped and
   prints "Message queue full, dropped buffer\n" with the throttle of reportBadBufferStatus
   ("..., %d msgs suppressed.\n" at the 10th, 1010th... drop of a run). A buffer queued ends
   the run. */
void reportQueueFull(gemloBadFrameCounters &counters, std::atomic<unsigned int> &dropped);
/* In place: samples[i] <<= shift for count 16-bit samples (bits shifted out are lost).
   The only pass over pixels on the frame path. */
void gemloShiftSamplesLeft(epicsUInt16 *samples, size_t count, int shift);
/* The value type of a feature node, from its interfaces (enumeration first): G_TYPE_INT64 for
   an enumeration or integer, G_TYPE_DOUBLE, G_TYPE_STRING, G_TYPE_BOOLEAN, else G_TYPE_INVALID
   (command, category, NULL). */
GType gemloFeatureValueType(ArvGcNode *node);
/* Registrar: adds the shell command "gemloCameraConfig" (also recorded for registrarCallAll). */
void gemloCameraRegister(void);

/* ---- exported ---- */

/* Text of a buffer status for messages; never NULL ("Unknown" for values outside the table). */
GEMLO_EXPORT const char *ArvBufferStatusToString(ArvBufferStatus buffer_status);

/* Creates the driver of port portName for the camera cameraName. Refuses (asynError, one
   console line, nothing created) an empty or NULL name or a port name in use; otherwise 0,
   whether or not the camera answered. stackSize <= 0 selects the medium stack size. */
extern "C" GEMLO_EXPORT int gemloCameraConfig(const char *portName, const char *cameraName,
                                              int maxBuffers, size_t maxMemory, int priority,
                                              int stackSize);

#endif
