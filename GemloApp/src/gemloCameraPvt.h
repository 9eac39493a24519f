/* gemloCamera: what the driver's source units share and nothing outside the driver uses.
 *
 * gemloCamera.cpp     construction, report, the shell command, the exit handler
 * gemloConnection.cpp the camera and stream objects, the connection sequence
 * gemloGeometry.cpp   pixel formats, binning and region
 * gemloAcquisition.cpp start, stop, stream buffers and the driver's thread
 * gemloFrames.cpp     the stream thread's handler, frame processing, stream statistics
 * gemloFeatures.cpp   feature access, units, dynamic feature parameters, feature polling
 * gemloWrites.cpp     the parameter write handlers
 * gemloGigE.cpp       GigE Vision stream tuning: packet size and delay, receive path and buffer
 */
#ifndef INC_gemloCameraPvt_H
#define INC_gemloCameraPvt_H

#include <math.h>
#include <stdint.h>

#include "gemloCamera.h"

static const char *const driverName = "gemloCamera";

/* Feature values are 64-bit on the camera and 32-bit in parameters: keep the low 32 bits. */
static inline epicsInt32 low32(gint64 v)
{
    return static_cast<epicsInt32>(static_cast<epicsUInt32>(static_cast<guint64>(v)));
}

static inline epicsInt32 low32u(guint64 v)
{
    return static_cast<epicsInt32>(static_cast<epicsUInt32>(v));
}

/* Truncation toward zero into int32, clamped at the ends (NaN is refused by the callers). */
static inline epicsInt32 toInt32(double v)
{
    if (isnan(v))
        return 0;
    if (v >= 2147483647.0)
        return INT32_MAX;
    if (v <= -2147483648.0)
        return INT32_MIN;
    return static_cast<epicsInt32>(v);
}

/* ---- feature access (gemloFeatures.cpp) ---- */

/* Integer access that also serves boolean features, which 0.8 keeps apart from integers. */
gint64 readIntegerFeature(ArvDevice *device, const char *feature, GError **error);
/* The write counterpart; an integer is held within the feature's Min and Max first. */
void writeIntegerFeature(ArvDevice *device, const char *feature, gint64 value, GError **error);
/* A value held within an integer feature's Min and Max (any other node: unchanged). */
gint64 withinBounds(ArvGcNode *node, gint64 value);

/* Parameters whose unit is not their feature's: camera value = parameter x scale, or
   scale / parameter where reciprocal (a period against a rate). */
struct gemloUnit {
    const char *drvInfo;
    double scale;
    bool reciprocal;
};
/* The unit row of the parameter named drvInfo; NULL for one in the feature's own unit. */
const gemloUnit *gemloUnitOf(const char *drvInfo);
double gemloToCameraUnit(const gemloUnit &unit, double value);
/* A rate of zero or less has no period: a reciprocal unit passes it on unchanged. */
double gemloToParameterUnit(const gemloUnit &unit, double value);

/* ---- pixel formats (gemloGeometry.cpp) ---- */

/* The colour mode, data type and Bayer pattern of a format of the table; false (outputs
   untouched, nothing printed) for one outside it. */
bool gemloFindColorMode(ArvPixelFormat fmt, int *colorMode, int *dataType, int *bayerFormat);
/* Significant bits of a sample of a supported format (16 for one outside the table). */
int gemloSampleDepth(ArvPixelFormat fmt);

/* ---- streams (gemloConnection.cpp; gemloFrames.cpp ends them) ---- */

/* Ends a stream: signals off first, so no handler runs into a stream being finalized. */
void releaseStream(ArvStream *stream, gemloCamera *pPvt);

#endif
