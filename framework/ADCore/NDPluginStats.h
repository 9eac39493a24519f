#ifndef INC_NDPluginStats_H
#define INC_NDPluginStats_H

#include <memory>
#include <vector>

#include "asynParamTable.h"
#include "NDPluginDriver.h"

#define NDPluginStatsComputeStatisticsString "COMPUTE_STATISTICS"
#define NDPluginStatsBgdWidthString          "BGD_WIDTH"
#define NDPluginStatsMinValueString          "MIN_VALUE"
#define NDPluginStatsMinXString              "MIN_X"
#define NDPluginStatsMinYString              "MIN_Y"
#define NDPluginStatsMaxValueString          "MAX_VALUE"
#define NDPluginStatsMaxXString              "MAX_X"
#define NDPluginStatsMaxYString              "MAX_Y"
#define NDPluginStatsMeanValueString         "MEAN_VALUE"
#define NDPluginStatsSigmaValueString        "SIGMA_VALUE"
#define NDPluginStatsTotalString             "TOTAL"
#define NDPluginStatsNetString               "NET"

#define NDPluginStatsComputeCentroidString   "COMPUTE_CENTROID"
#define NDPluginStatsCentroidThresholdString "CENTROID_THRESHOLD"
#define NDPluginStatsCentroidTotalString     "CENTROID_TOTAL"
#define NDPluginStatsCentroidXString         "CENTROIDX_VALUE"
#define NDPluginStatsCentroidYString         "CENTROIDY_VALUE"
#define NDPluginStatsSigmaXString            "SIGMAX_VALUE"
#define NDPluginStatsSigmaYString            "SIGMAY_VALUE"
#define NDPluginStatsSigmaXYString           "SIGMAXY_VALUE"
#define NDPluginStatsSkewXString             "SKEWX_VALUE"
#define NDPluginStatsSkewYString             "SKEWY_VALUE"
#define NDPluginStatsKurtosisXString         "KURTOSISX_VALUE"
#define NDPluginStatsKurtosisYString         "KURTOSISY_VALUE"
#define NDPluginStatsEccentricityString      "ECCENTRICITY_VALUE"
#define NDPluginStatsOrientationString       "ORIENTATION_VALUE"

#define NDPluginStatsComputeProfilesString   "COMPUTE_PROFILES"
#define NDPluginStatsProfileSizeXString      "PROFILE_SIZE_X"
#define NDPluginStatsProfileSizeYString      "PROFILE_SIZE_Y"
#define NDPluginStatsCursorXString           "CURSOR_X"
#define NDPluginStatsCursorYString           "CURSOR_Y"
#define NDPluginStatsCursorValString         "CURSOR_VAL"
#define NDPluginStatsProfileAverageXString   "PROFILE_AVERAGE_X"
#define NDPluginStatsProfileAverageYString   "PROFILE_AVERAGE_Y"
#define NDPluginStatsProfileThresholdXString "PROFILE_THRESHOLD_X"
#define NDPluginStatsProfileThresholdYString "PROFILE_THRESHOLD_Y"
#define NDPluginStatsProfileCentroidXString  "PROFILE_CENTROID_X"
#define NDPluginStatsProfileCentroidYString  "PROFILE_CENTROID_Y"
#define NDPluginStatsProfileCursorXString    "PROFILE_CURSOR_X"
#define NDPluginStatsProfileCursorYString    "PROFILE_CURSOR_Y"

#define NDPluginStatsComputeHistogramString  "COMPUTE_HISTOGRAM"
#define NDPluginStatsHistSizeString          "HIST_SIZE"
#define NDPluginStatsHistMinString           "HIST_MIN"
#define NDPluginStatsHistMaxString           "HIST_MAX"
#define NDPluginStatsHistBelowString         "HIST_BELOW"
#define NDPluginStatsHistAboveString         "HIST_ABOVE"
#define NDPluginStatsHistEntropyString       "HIST_ENTROPY"
#define NDPluginStatsHistArrayString         "HIST_ARRAY"
#define NDPluginStatsHistXArrayString        "HIST_X_ARRAY"

/* The values of each array sent on address 1, for a time series plugin there. */
#define NDPluginStatsTimeSeriesSignals 23

/* Statistics of each array, each group switched on its own (statistics on, the others off):
 *
 *  - Statistics, over every element: minimum, maximum, mean, sigma (population), total; net =
 *    total - elements x the mean of the border slabs BGD_WIDTH wide at both ends of each
 *    spatial dimension (corners count in each slab; 0 wide: net = total); the positions of the
 *    first minimum and maximum in pixels (x, y), for colour arrays too.
 *  - Centroid, of 1-D and 2-D arrays, over the elements >= CENTROID_THRESHOLD: their total,
 *    centroid, sigmas, normalised covariance, skew, excess kurtosis, eccentricity
 *    ((mu20 - mu02)^2 + 4 mu11^2) / (mu20 + mu02)^2 and orientation (degrees) of the central
 *    second moments. An array that has none gives zeros.
 *  - Profiles, of 1-D and 2-D arrays: the average of each column (X) and row (Y), the average of
 *    the elements >= threshold in each, and the row and column through the centroid and through
 *    the cursor, whose value is CURSOR_VAL.
 *  - Histogram: HIST_SIZE bins from HIST_MIN to HIST_MAX, bin round((v - min)(size - 1) /
 *    (max - min)); values outside count in HIST_BELOW / HIST_ABOVE; HIST_ENTROPY is
 *    -sum p ln p over the bins.
 *
 * All the groups are made in one pass over the pixels, row by row, in bands of rows whose
 * partial sums are added in a fixed order (exactly, in integers, for 8- and 16-bit samples), so
 * that the results do not depend on the threads: NUM_THREADS threads share the bands of each
 * array (the one that processes it and helpers of the plugin, made when first wanted).
 *
 * Arrays are passed on (a copy from the plugin's pool) when ARRAY_CALLBACKS is 1. Each array
 * also sends, on address 1, a 1-D Float64 array of NDPluginStatsTimeSeriesSignals values (its
 * unique id and time stamps): minimum, min x, min y, maximum, max x, max y, mean, sigma, total,
 * net, centroid total, centroid x, y, sigma x, y, xy, skew x, y, kurtosis x, y, eccentricity,
 * orientation and the array's time stamp, for an NDPluginTimeSeries port (<port>_TS). */
class NDPluginStatsBands;

class NDPluginStats : public NDPluginDriver {
    static const asynParamRow<NDPluginStats> statsParams[];
public:
    NDPluginStats(const char *portName, int queueSize, int blockingCallbacks,
                  const char *NDArrayPort, int NDArrayAddr, int maxBuffers, size_t maxMemory,
                  int priority, int stackSize, int maxThreads);
    ~NDPluginStats();

    void processCallbacks(NDArray *pArray) override;

    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;
    asynStatus writeFloat64(asynUser *pasynUser, epicsFloat64 value) override;
    asynStatus readFloat64Array(asynUser *pasynUser, epicsFloat64 *value, size_t nElements,
                                size_t *nIn) override;

protected:
    int NDPluginStatsComputeStatistics;
    int NDPluginStatsBgdWidth;
    int NDPluginStatsMinValue;
    int NDPluginStatsMinX;
    int NDPluginStatsMinY;
    int NDPluginStatsMaxValue;
    int NDPluginStatsMaxX;
    int NDPluginStatsMaxY;
    int NDPluginStatsMeanValue;
    int NDPluginStatsSigmaValue;
    int NDPluginStatsTotal;
    int NDPluginStatsNet;

    int NDPluginStatsComputeCentroid;
    int NDPluginStatsCentroidThreshold;
    int NDPluginStatsCentroidTotal;
    int NDPluginStatsCentroidX;
    int NDPluginStatsCentroidY;
    int NDPluginStatsSigmaX;
    int NDPluginStatsSigmaY;
    int NDPluginStatsSigmaXY;
    int NDPluginStatsSkewX;
    int NDPluginStatsSkewY;
    int NDPluginStatsKurtosisX;
    int NDPluginStatsKurtosisY;
    int NDPluginStatsEccentricity;
    int NDPluginStatsOrientation;

    int NDPluginStatsComputeProfiles;
    int NDPluginStatsProfileSizeX;
    int NDPluginStatsProfileSizeY;
    int NDPluginStatsCursorX;
    int NDPluginStatsCursorY;
    int NDPluginStatsCursorVal;
    int NDPluginStatsProfileAverageX;
    int NDPluginStatsProfileAverageY;
    int NDPluginStatsProfileThresholdX;
    int NDPluginStatsProfileThresholdY;
    int NDPluginStatsProfileCentroidX;
    int NDPluginStatsProfileCentroidY;
    int NDPluginStatsProfileCursorX;
    int NDPluginStatsProfileCursorY;

    int NDPluginStatsComputeHistogram;
    int NDPluginStatsHistSize;
    int NDPluginStatsHistMin;
    int NDPluginStatsHistMax;
    int NDPluginStatsHistBelow;
    int NDPluginStatsHistAbove;
    int NDPluginStatsHistEntropy;
    int NDPluginStatsHistArray;
    int NDPluginStatsHistXArray;

private:
    void publishHistogramAxis();
    void publishTimePoint(NDArray *pArray);
    std::unique_ptr<NDPluginStatsBands> bands_; /* helpers that share an array's rows */
    const std::vector<double> *arrayOf(int reason) const;

    /* The arrays last published, for reads; under the port lock. */
    std::vector<double> histogram_, histogramX_;
    std::vector<double> profiles_[8]; /* average, threshold, centroid, cursor; X then Y */
    int profileReasons_[8];           /* the waveform of each of profiles_ */
};

extern "C" int NDStatsConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                const char *NDArrayPort, int NDArrayAddr, int maxBuffers,
                                size_t maxMemory, int priority, int stackSize, int maxThreads);

#endif
