#ifndef INC_NDPluginTimeSeries_H
#define INC_NDPluginTimeSeries_H

#include <chrono>
#include <vector>

#include "NDPluginDriver.h"
#include "asynParamTable.h"

#define NDTSAcquireString       "TS_ACQUIRE"
#define NDTSReadString          "TS_READ"
#define NDTSNumPointsString     "TS_NUM_POINTS"
#define NDTSCurrentPointString  "TS_CURRENT_POINT"
#define NDTSTimePerPointString  "TS_TIME_PER_POINT"
#define NDTSAveragingTimeString "TS_AVERAGING_TIME"
#define NDTSNumAverageString    "TS_NUM_AVERAGE"
#define NDTSElapsedTimeString   "TS_ELAPSED_TIME"
#define NDTSAcquireModeString   "TS_ACQUIRE_MODE"
#define NDTSTimeAxisString      "TS_TIME_AXIS"
#define NDTSTimestampString     "TS_TIMESTAMP"
#define NDTSTimeSeriesString    "TS_TIME_SERIES"

typedef enum { TSAcquireModeFixed, TSAcquireModeCircular } NDTSAcquireMode_t;

/* Time series of signals: each input array is one time point of nSignals values (1-D
 * [nSignals]) or several ([nSignals, nTimes], the signal varying fastest), such as what a
 * statistics plugin sends on its address 1. While TS_ACQUIRE is 1, every TS_NUM_AVERAGE points
 * (TS_AVERAGING_TIME over TS_TIME_PER_POINT, rounded, at least 1) their mean, in the input's
 * type, is stored at TS_CURRENT_POINT of a buffer of TS_NUM_POINTS per signal. Fixed length
 * mode stops when the buffer is full; circular buffer mode goes round.
 *
 * Writing TS_ACQUIRE 1 clears and starts, 0 stops and publishes; TS_READ publishes. Writing
 * TS_NUM_POINTS or TS_ACQUIRE_MODE clears; so does an input of another type or signal count.
 * Publishing sends TS_TIME_SERIES on each signal's address (fixed: the points so far; circular:
 * every point, the oldest first) and TS_TIME_AXIS, and with ARRAY_CALLBACKS an array of every
 * signal [points, nSignals] on address maxSignals and one of each signal on its address. Signals
 * beyond maxSignals are left out; inputs of other ranks are refused. */
class NDPluginTimeSeries : public NDPluginDriver {
public:
    NDPluginTimeSeries(const char *portName, int queueSize, int blockingCallbacks,
                       const char *NDArrayPort, int NDArrayAddr, int maxSignals, int maxBuffers,
                       size_t maxMemory, int priority, int stackSize);
    ~NDPluginTimeSeries();

    void processCallbacks(NDArray *pArray) override;

    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override;
    asynStatus readFloat64Array(asynUser *pasynUser, epicsFloat64 *value, size_t nElements,
                                size_t *nIn) override;

    int NDTSAcquire;
    int NDTSRead;
    int NDTSNumPoints;
    int NDTSCurrentPoint;
    int NDTSTimePerPoint;
    int NDTSAveragingTime;
    int NDTSNumAverage;
    int NDTSElapsedTime;
    int NDTSAcquireMode;
    int NDTSTimeAxis;
    int NDTSTimestamp;
    int NDTSTimeSeries;

    static const asynParamRow<NDPluginTimeSeries> params[];

private:
    typedef std::chrono::steady_clock Clock;

    /* Each under the port lock. */
    bool resize(size_t signals, size_t points);
    void clear();
    void addPoint(const double *values);
    void publish();
    void publishTimeAxis();
    void averagingChanged();
    void updateElapsed();

    const int maxSignals_;
    size_t signals_ = 0; /* of the input now stored */
    NDDataType_t dataType_ = NDFloat64;
    bool haveInput_ = false;
    size_t points_ = 0;          /* TS_NUM_POINTS */
    size_t current_ = 0;         /* the next point written */
    std::vector<double> buffer_; /* signal s, point t at s * points_ + t */
    std::vector<double> sums_;   /* of the points of the average being made */
    std::vector<double> values_; /* the input's elements as doubles, kept for the next */
    int averaged_ = 0;
    int numAverage_ = 1;
    double requestedAveraging_ = 1.0;
    double timePerStored_ = 1.0; /* seconds between stored points, for the time axis */
    Clock::time_point started_;
    std::vector<std::vector<double>> published_; /* per signal, as last published */
    std::vector<double> timeAxis_;
    int outputId_ = 0;
    int refusedRank_ = -1; /* the last refused rank, reported once */
};

extern "C" int NDTimeSeriesConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                     const char *NDArrayPort, int NDArrayAddr, int maxSignals,
                                     int maxBuffers, size_t maxMemory, int priority, int stackSize);

#endif
