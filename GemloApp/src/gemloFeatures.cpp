/* gemloCamera: camera features as parameters. Feature access with read-back checks, the units
 * of the parameters bound to gain, exposure and frame period, the binding of dynamic feature
 * parameters ("ARVI_", "ARVD_", "ARVS_"), and the polling cycle that reads them all back.
 */
#include <string.h>

#include "epicsStdio.h"
#include "epicsString.h"
#include "gemloCameraPvt.h"

/* ---- feature values ---- */

gint64 readIntegerFeature(ArvDevice *device, const char *feature, GError **error)
{
    ArvGcNode *node = arv_device_get_feature(device, feature);
    if (node != NULL && ARV_IS_GC_BOOLEAN(node))
        return arv_device_get_boolean_feature_value(device, feature, error) ? 1 : 0;
    return arv_device_get_integer_feature_value(device, feature, error);
}

/* A value held within an integer feature's Min and Max, as a GenICam device holds it: Aravis
   writes whatever it is given, and the in-process simulator crashes on a region beyond its
   sensor. The read-back then shows the camera's value, as for any camera that clamps. */
gint64 withinBounds(ArvGcNode *node, gint64 value)
{
    if (node == NULL || !ARV_IS_GC_INTEGER(node) || ARV_IS_GC_ENUMERATION(node))
        return value;
    GError *error = NULL;
    gint64 min = arv_gc_integer_get_min(ARV_GC_INTEGER(node), &error);
    if (error == NULL && value < min)
        value = min;
    g_clear_error(&error);
    gint64 max = arv_gc_integer_get_max(ARV_GC_INTEGER(node), &error);
    if (error == NULL && value > max)
        value = max;
    g_clear_error(&error);
    return value;
}

/* The same for a floating-point feature: a camera given a value beyond its range may wrap it
   (an exposure of -1 s became 4293.97 s). */
static double withinFloatBounds(ArvGcNode *node, double value)
{
    if (node == NULL || !ARV_IS_GC_FLOAT(node))
        return value;
    GError *error = NULL;
    double min = arv_gc_float_get_min(ARV_GC_FLOAT(node), &error);
    if (error == NULL && value < min)
        value = min;
    g_clear_error(&error);
    double max = arv_gc_float_get_max(ARV_GC_FLOAT(node), &error);
    if (error == NULL && value > max)
        value = max;
    g_clear_error(&error);
    return value;
}

void writeIntegerFeature(ArvDevice *device, const char *feature, gint64 value, GError **error)
{
    ArvGcNode *node = arv_device_get_feature(device, feature);
    if (node != NULL && ARV_IS_GC_BOOLEAN(node))
        arv_device_set_boolean_feature_value(device, feature, value != 0, error);
    else
        arv_device_set_integer_feature_value(device, feature, withinBounds(node, value), error);
}

GType gemloFeatureValueType(ArvGcNode *node)
{
    if (node == NULL)
        return G_TYPE_INVALID;
    /* An enumeration implements both the integer and the string interface. */
    if (ARV_IS_GC_ENUMERATION(node))
        return G_TYPE_INT64;
    if (ARV_IS_GC_FLOAT(node))
        return G_TYPE_DOUBLE;
    if (ARV_IS_GC_STRING(node))
        return G_TYPE_STRING;
    if (ARV_IS_GC_INTEGER(node))
        return G_TYPE_INT64;
    if (ARV_IS_GC_BOOLEAN(node))
        return G_TYPE_BOOLEAN;
    return G_TYPE_INVALID;
}

/* ---- units ---- */

/* Parameters in seconds against camera features in microseconds or frames per second. */
static const gemloUnit unit_lookup[] = {
    {ADGainString, 1.0, false},
    {ADAcquireTimeString, 1000000.0, false},
    {ADAcquirePeriodString, 1.0, true},
};

const gemloUnit *gemloUnitOf(const char *drvInfo)
{
    if (drvInfo == NULL)
        return NULL;
    for (const gemloUnit &u : unit_lookup)
        if (strcmp(u.drvInfo, drvInfo) == 0)
            return &u;
    return NULL;
}

double gemloToCameraUnit(const gemloUnit &unit, double value)
{
    return unit.reciprocal ? unit.scale / value : value * unit.scale;
}

double gemloToParameterUnit(const gemloUnit &unit, double value)
{
    if (unit.reciprocal)
        return value > 0 ? unit.scale / value : value;
    return value / unit.scale;
}

/* ---- feature access ---- */

gboolean gemloCamera::hasFeature(const char *feature)
{
    if (genicam == NULL || feature == NULL)
        return FALSE;
    return arv_gc_get_node(genicam, feature) != NULL;
}

asynStatus gemloCamera::tryAddFeature(int *ADIdx, const char *featureString)
{
    if (device == NULL || featureString == NULL)
        return asynError;
    ArvGcNode *node = arv_device_get_feature(device, featureString);
    if (node == NULL || ARV_IS_GC_CATEGORY(node))
        return asynError;
    g_hash_table_insert(featureLookup, ADIdx, const_cast<char *>(featureString));
    return asynSuccess;
}

asynStatus gemloCamera::setIntegerValue(const char *feature, epicsInt32 value, epicsInt32 *rbv)
{
    static const char *functionName = "setIntegerValue";
    GError *error = NULL;

    if (feature == NULL) {
        refusal(functionName, "Cannot set integer value of a NULL feature");
        return asynError;
    }
    asynPrint(pasynUserSelf, ASYN_TRACEIO_DRIVER,
              "%s:%s: arv_device_set_integer_feature_value %s value %d\n", driverName,
              functionName, feature, value);
    /* A write the camera refused leaves *rbv as the caller set it (the value before). */
    writeIntegerFeature(device, feature, value, &error);
    if (cameraFailed(functionName, &error))
        return asynError;
    if (rbv == NULL)
        return asynSuccess;

    *rbv = value;
    ArvGcNode *node = arv_device_get_feature(device, feature);
    if (node != NULL && ARV_IS_GC_COMMAND(node))
        return asynSuccess;
    gint64 v = readIntegerFeature(device, feature, &error);
    if (cameraFailed(functionName, &error))
        return asynError;
    *rbv = low32(v);
    if (*rbv != value) {
        refusal(functionName, "feature %s value %d != rbv %d", feature, value, *rbv);
        return asynError;
    }
    return asynSuccess;
}

asynStatus gemloCamera::setFloatValue(const char *feature, epicsFloat64 value, epicsFloat64 *rbv)
{
    static const char *functionName = "setFloatValue";
    GError *error = NULL;

    if (feature == NULL) {
        refusal(functionName, "Cannot set float value of a NULL feature");
        return asynError;
    }
    arv_device_set_float_feature_value(
        device, feature, withinFloatBounds(arv_device_get_feature(device, feature), value), &error);
    if (cameraFailed(functionName, &error))
        return asynError;
    if (rbv == NULL)
        return asynSuccess;

    double v = arv_device_get_float_feature_value(device, feature, &error);
    if (cameraFailed(functionName, &error)) {
        *rbv = value;
        return asynError;
    }
    *rbv = v;
    /* NaN read back is a mismatch too */
    if (!(fabs(value - v) <= 0.001)) {
        refusal(functionName, "value %f != rbv %f", value, v);
        return asynError;
    }
    return asynSuccess;
}

/* Text features (strings, and enumerations by the names of their entries), with the read-back
   check of the integer and float writes. *rbv: the camera's text after the write, NULL when the
   camera refused it (Aravis's text, valid until the feature is next used). */
asynStatus gemloCamera::setStringValue(const char *feature, const char *value, const char **rbv)
{
    static const char *functionName = "setStringValue";
    GError *error = NULL;

    *rbv = NULL;
    asynPrint(pasynUserSelf, ASYN_TRACEIO_DRIVER,
              "%s:%s: arv_device_set_string_feature_value %s value %s\n", driverName,
              functionName, feature, value);
    arv_device_set_string_feature_value(device, feature, value, &error);
    if (cameraFailed(functionName, &error))
        return asynError;
    const char *v = arv_device_get_string_feature_value(device, feature, &error);
    if (cameraFailed(functionName, &error) || v == NULL)
        return asynError;
    *rbv = v;
    if (strcmp(v, value) != 0) {
        refusal(functionName, "feature %s value '%s' != rbv '%s'", feature, value, v);
        return asynError;
    }
    return asynSuccess;
}

/* ---- feature polling ---- */

asynStatus gemloCamera::getNextFeature()
{
    static const char *functionName = "getNextFeature";
    GError *error = NULL;

    if (featureKeys == NULL) {
        featureKeys = g_hash_table_get_keys(featureLookup);
        featureIndex = 0;
        return getGeometry();
    }

    if (featureIndex < g_list_length(featureKeys)) {
        int *key = static_cast<int *>(g_list_nth_data(featureKeys, featureIndex));
        featureIndex++;
        int index = *key;
        const char *name = static_cast<const char *>(g_hash_table_lookup(featureLookup, key));
        ArvGcNode *node = (name != NULL && device != NULL) ? arv_device_get_feature(device, name)
                                                           : NULL;
        if (node == NULL)
            return asynError;

        /* an enumeration bound to a text parameter ("ARVS_") reads by its entry's name */
        asynParamType paramType = asynParamNotDefined;
        const bool asText = ARV_IS_GC_ENUMERATION(node) &&
                            getParamType(index, &paramType) == asynSuccess &&
                            paramType == asynParamOctet;
        if (ARV_IS_GC_ENUMERATION(node) && !asText) {
            gint64 v = arv_device_get_integer_feature_value(device, name, &error);
            if (cameraFailed(functionName, &error))
                return asynError;
            return setIntegerParam(index, low32(v));
        }
        /* gain, exposure and frame period show the camera's value in their own unit */
        const char *paramName = NULL;
        const gemloUnit *unit =
            getParamName(0, index, &paramName) == asynSuccess ? gemloUnitOf(paramName) : NULL;
        GType type = asText ? G_TYPE_STRING : gemloFeatureValueType(node);
        if (type == G_TYPE_DOUBLE) {
            double v = arv_device_get_float_feature_value(device, name, &error);
            if (cameraFailed(functionName, &error))
                return asynError;
            return setDoubleParam(index, unit != NULL ? gemloToParameterUnit(*unit, v) : v);
        }
        if (type == G_TYPE_STRING) {
            /* a read that fails yields no string either */
            const char *text = arv_device_get_string_feature_value(device, name, &error);
            if (error != NULL)
                text = NULL;
            if (text == NULL) {
                asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Feature %s has NULL value\n",
                          driverName, functionName, name);
                cameraFailed(functionName, &error);
                return asynError;
            }
            return setStringParam(index, text);
        }
        if (ARV_IS_GC_COMMAND(node))
            return asynSuccess;

        gint64 v64 = readIntegerFeature(device, name, &error);
        if (cameraFailed(functionName, &error))
            return asynError;
        epicsInt32 v = low32(v64);
        if (unit != NULL)
            return setDoubleParam(index, gemloToParameterUnit(*unit, static_cast<double>(v)));
        return setIntegerParam(index, v);
    }

    asynStatus status = publishStreamStatistics();
    g_list_free(featureKeys);
    featureKeys = NULL;
    return status;
}

asynStatus gemloCamera::getAllFeatures()
{
    if (featureKeys != NULL) {
        g_list_free(featureKeys);
        featureKeys = NULL;
    }
    int status = getNextFeature();
    while (featureKeys != NULL)
        status |= getNextFeature();
    return static_cast<asynStatus>(status);
}

/* ---- dynamic feature parameters ---- */

/* The kind of value a feature holds, as a type letter binds it: I an integer, boolean,
   enumeration (by value) or command, D a floating-point feature, S a string or an enumeration
   (by the names of its entries). kind: its name for messages, NULL for a node without a value. */
struct gemloFeatureKind {
    const char *kind;
    char letter;
};

static gemloFeatureKind featureKind(ArvGcNode *node)
{
    /* an enumeration implements the integer and the string interface: tested first */
    if (ARV_IS_GC_ENUMERATION(node))
        return {"an enumeration", 'I'};
    if (ARV_IS_GC_COMMAND(node))
        return {"a command", 'I'};
    if (ARV_IS_GC_FLOAT(node))
        return {"a floating-point", 'D'};
    if (ARV_IS_GC_STRING(node))
        return {"a string", 'S'};
    if (ARV_IS_GC_INTEGER(node))
        return {"an integer", 'I'};
    if (ARV_IS_GC_BOOLEAN(node))
        return {"a boolean", 'I'};
    return {NULL, '\0'};
}

/* A driver-info string refused: the reason refusal() kept goes to the client. */
static asynStatus refuseCreateWith(asynUser *pasynUser, const char *reason)
{
    asynSetError(pasynUser, "%s", reason);
    return asynError;
}

asynStatus gemloCamera::drvUserCreate(asynUser *pasynUser, const char *drvInfo,
                                      const char **pptypeName, size_t *psize)
{
    static const char *functionName = "drvUserCreate";
    GError *error = NULL;
    int index;

    if (drvInfo != NULL && findParam(drvInfo, &index) != asynSuccess && strlen(drvInfo) > 5 &&
        strncmp(drvInfo, "ARV", 3) == 0 && drvInfo[4] == '_') {
        if (nextFeatureSlot >= NFEATURES) {
            refusal(functionName, "Not enough space allocated to store all camera features, "
                                  "increase NFEATURES");
            return refuseCreateWith(pasynUser, reason);
        }
        const char *featureName = drvInfo + 5;
        if (!hasFeature(featureName)) {
            refusal(functionName, "Parameter '%s' doesn't exist on camera", featureName);
            return refuseCreateWith(pasynUser, reason);
        }
        asynParamType type;
        switch (drvInfo[3]) {
        case 'I':
            type = asynParamInt32;
            break;
        case 'D':
            type = asynParamFloat64;
            break;
        case 'S':
            type = asynParamOctet;
            break;
        default:
            refusal(functionName, "Expected ARVx_... where x is one of I, D or S. Got '%c'",
                    drvInfo[3]);
            return refuseCreateWith(pasynUser, reason);
        }
        /* A letter that does not fit the feature would read 0 or "(null)" and write nothing. */
        ArvGcNode *featureNode = arv_gc_get_node(genicam, featureName);
        const gemloFeatureKind kind = featureKind(featureNode);
        const bool fits = kind.letter == drvInfo[3] ||
                          (drvInfo[3] == 'S' && ARV_IS_GC_ENUMERATION(featureNode));
        if (!fits) {
            if (kind.kind != NULL)
                refusal(functionName,
                        "Parameter '%s' is %s feature (%s), not of type '%c': bind it as "
                        "'ARV%c_%s'",
                        featureName, kind.kind,
                        arv_dom_node_get_node_name(ARV_DOM_NODE(featureNode)), drvInfo[3],
                        kind.letter, featureName);
            else
                refusal(functionName, "Parameter '%s' is a %s node, which holds no value",
                        featureName, arv_dom_node_get_node_name(ARV_DOM_NODE(featureNode)));
            return refuseCreateWith(pasynUser, reason);
        }
        /* The slot's address becomes the map key; bind only a parameter that exists. */
        int *slot = &features[nextFeatureSlot];
        if (createParam(drvInfo, type, slot) != asynSuccess)
            return asynError;
        if (connectionValid == 1) {
            if (type == asynParamInt32) {
                ArvGcNode *node = arv_device_get_feature(device, featureName);
                if (node != NULL && ARV_IS_GC_COMMAND(node)) {
                    setIntegerParam(*slot, 0);
                } else {
                    gint64 v = readIntegerFeature(device, featureName, &error);
                    if (!cameraFailed(functionName, &error))
                        setIntegerParam(*slot, low32(v));
                }
            } else if (type == asynParamFloat64) {
                double v = arv_device_get_float_feature_value(device, featureName, &error);
                if (!cameraFailed(functionName, &error))
                    setDoubleParam(*slot, v);
            } else {
                const char *text = arv_device_get_string_feature_value(device, featureName, &error);
                if (cameraFailed(functionName, &error) || text == NULL)
                    text = "(null)";
                epicsStdoutPrintf("gemloCamera: Adding feature %s with value: %s\n", featureName,
                                  text);
                setStringParam(*slot, text);
            }
        }
        g_hash_table_insert(featureLookup, slot, epicsStrDup(featureName));
        nextFeatureSlot++;
    }
    return asynPortDriver::drvUserCreate(pasynUser, drvInfo, pptypeName, psize);
}
