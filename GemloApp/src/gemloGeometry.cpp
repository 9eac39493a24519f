/* gemloCamera: pixel formats, binning and region. The tables translate between the camera's
 * pixel formats and binning modes and the framework's colour mode, data type, Bayer pattern and
 * binning; the geometry is read into the parameters and written from them with a read-back.
 */
#include <string.h>

#include <string>

#include "gemloCameraPvt.h"

/* ---- constant tables ---- */

/* Pixel formats the driver supports. Order matters: lookupPixelFormat takes the first row that
   the camera offers, so Mono16 wins over Mono12 over Mono10. depth: significant bits of a
   sample, which 16-bit data holds in its low bits. */
struct pix_lookup_t {
    // Key of both directions of lookup. A format has one row, so going from format to colour mode
    // is unambiguous; going back may find several rows.
    ArvPixelFormat fmt;
    // lookupPixelFormat compares all three, so a caller after a mono or RGB format must pass 0 as
    // bayerFormat, as those rows hold it.
    int colorMode, dataType, bayerFormat;
    int depth;
};

// Order decides between rows that share colour mode, type and Bayer pattern: the three 16-bit mono
// rows and the two 16-bit RGB rows. The other combinations have a single row.
static const pix_lookup_t pix_lookup[] = {
    {ARV_PIXEL_FORMAT_MONO_8, NDColorModeMono, NDUInt8, 0, 8},
    {ARV_PIXEL_FORMAT_RGB_8_PACKED, NDColorModeRGB1, NDUInt8, 0, 8},
    {ARV_PIXEL_FORMAT_BAYER_GR_8, NDColorModeBayer, NDUInt8, NDBayerGRBG, 8},
    {ARV_PIXEL_FORMAT_BAYER_RG_8, NDColorModeBayer, NDUInt8, NDBayerRGGB, 8},
    {ARV_PIXEL_FORMAT_BAYER_GB_8, NDColorModeBayer, NDUInt8, NDBayerGBRG, 8},
    {ARV_PIXEL_FORMAT_BAYER_BG_8, NDColorModeBayer, NDUInt8, NDBayerBGGR, 8},
    {ARV_PIXEL_FORMAT_MONO_16, NDColorModeMono, NDUInt16, 0, 16},
    {ARV_PIXEL_FORMAT_MONO_12, NDColorModeMono, NDUInt16, 0, 12},
    {ARV_PIXEL_FORMAT_MONO_10, NDColorModeMono, NDUInt16, 0, 10},
    {ARV_PIXEL_FORMAT_RGB_12_PACKED, NDColorModeRGB1, NDUInt16, 0, 12},
    {ARV_PIXEL_FORMAT_RGB_10_PACKED, NDColorModeRGB1, NDUInt16, 0, 10},
    {ARV_PIXEL_FORMAT_BAYER_GR_12, NDColorModeBayer, NDUInt16, NDBayerGRBG, 12},
    {ARV_PIXEL_FORMAT_BAYER_RG_12, NDColorModeBayer, NDUInt16, NDBayerRGGB, 12},
    {ARV_PIXEL_FORMAT_BAYER_GB_12, NDColorModeBayer, NDUInt16, NDBayerGBRG, 12},
    {ARV_PIXEL_FORMAT_BAYER_BG_12, NDColorModeBayer, NDUInt16, NDBayerBGGR, 12},
};

static const size_t N_PIX = sizeof(pix_lookup) / sizeof(pix_lookup[0]);

/* Values of a "BinningMode" feature; the first number is horizontal. */
struct bin_lookup_t {
    // Matched with strcmp and written to the camera as it stands, so the spelling must be exactly
    // the camera's.
    const char *mode;
    int binx, biny;
};

// Holds the nine pairings of 1, 2 and 4. With a BinningMode feature, anything else, such as 3x3,
// is an error both when read and when set.
static const bin_lookup_t bin_lookup[] = {
    {"Binning1x1", 1, 1},
    {"Binning1x2", 1, 2},
    {"Binning1x4", 1, 4},
    {"Binning2x1", 2, 1},
    {"Binning2x2", 2, 2},
    {"Binning2x4", 2, 4},
    {"Binning4x1", 4, 1},
    {"Binning4x2", 4, 2},
    {"Binning4x4", 4, 4},
};

static const size_t N_BIN = sizeof(bin_lookup) / sizeof(bin_lookup[0]);

/* ---- pixel formats ---- */

bool gemloFindColorMode(ArvPixelFormat fmt, int *colorMode, int *dataType, int *bayerFormat)
{
    for (size_t i = 0; i < N_PIX; ++i) {
        if (pix_lookup[i].fmt == fmt) {
            *colorMode = pix_lookup[i].colorMode;
            *dataType = pix_lookup[i].dataType;
            *bayerFormat = pix_lookup[i].bayerFormat;
            return true;
        }
    }
    // The outputs are untouched here, so a caller must not use them after false unless it set them
    // first.
    return false;
}

// The member form of gemloFindColorMode: the same search, but a format outside the table is also
// reported and becomes asynError, with the outputs left as they were.
asynStatus gemloCamera::lookupColorMode(ArvPixelFormat fmt, int *colorMode, int *dataType,
                                        int *bayerFormat)
{
    static const char *functionName = "lookupColorMode";
    if (gemloFindColorMode(fmt, colorMode, dataType, bayerFormat))
        return asynSuccess;
    refusal(functionName, "Could not find a match for pixel format: %d", static_cast<int>(fmt));
    return asynError;
}

// Goes from the wanted mode to a format the camera has. Table rows are the outer loop and the
// camera's entries the inner one, so the table's order decides, not the camera's. For 16-bit mono
// on a camera with Mono10 and Mono12, the Mono16 row finds no entry, then the Mono12 row matches
// and is returned. On failure *fmt is not set, so check the status before using it.
asynStatus gemloCamera::lookupPixelFormat(int colorMode, int dataType, int bayerFormat,
                                          ArvPixelFormat *fmt)
{
    static const char *functionName = "lookupPixelFormat";
    ArvGcNode *node = genicam != NULL ? arv_gc_get_node(genicam, "PixelFormat") : NULL;

    for (size_t i = 0; i < N_PIX; ++i) {
        const pix_lookup_t &row = pix_lookup[i];
        if (row.colorMode != colorMode || row.dataType != dataType ||
            row.bayerFormat != bayerFormat)
            continue;
        // Without a list of entries there is nothing to check against: the first matching row is
        // taken, and whether the camera accepts it shows when the format is written.
        if (node == NULL || !ARV_IS_GC_ENUMERATION(node)) {
            *fmt = row.fmt;
            return asynSuccess;
        }
        // The list belongs to the node and must not be freed here.
        const GSList *entries = arv_gc_enumeration_get_entries(ARV_GC_ENUMERATION(node));
        for (const GSList *e = entries; e != NULL; e = e->next) {
            // Declared inside the loop so that each entry starts with a NULL error, as GLib
            // requires.
            GError *error = NULL;
            ArvGcFeatureNode *entry = ARV_GC_FEATURE_NODE(e->data);
            gboolean available = arv_gc_feature_node_is_available(entry, &error);
            // An entry that cannot be queried is passed over like an unavailable one, so a single
            // bad entry does not end the search. cameraFailed stands first so that it sees the
            // error even when available is false.
            if (cameraFailed(functionName, &error) || !available)
                continue;
            gint64 value = arv_gc_enum_entry_get_value(ARV_GC_ENUM_ENTRY(e->data), &error);
            if (cameraFailed(functionName, &error))
                continue;
            if (value == static_cast<gint64>(row.fmt)) {
                *fmt = row.fmt;
                return asynSuccess;
            }
        }
    }
    // Reached when the table has no such combination, or when it has but the camera offers none of
    // the matching rows.
    refusal(functionName, "Could not find a match for colorMode: %d, dataType: %d, bayerFormat: %d",
            colorMode, dataType, bayerFormat);
    return asynError;
}

int gemloSampleDepth(ArvPixelFormat fmt)
{
    for (size_t i = 0; i < N_PIX; ++i)
        if (pix_lookup[i].fmt == fmt)
            return pix_lookup[i].depth;
    // A format outside the table counts as using the full 16 bits, the largest depth the table
    // holds.
    return 16;
}

/* ---- binning and region ---- */

asynStatus gemloCamera::getBinning(int *binx, int *biny)
{
    static const char *functionName = "getBinning";
    GError *error = NULL;

    // BinningMode takes precedence: where it exists the separate axis features are not consulted,
    // here or in setBinning. The outputs are written just before a successful return, so a failure
    // leaves the caller's values alone.
    if (hasFeature("BinningMode")) {
        const char *mode = arv_device_get_string_feature_value(device, "BinningMode", &error);
        // A NULL string without an error must fail too, because strcmp below cannot take it.
        if (error != NULL || mode == NULL) {
            asynPrint(pasynUserSelf, ASYN_TRACE_ERROR, "%s:%s: Could not read binning mode\n",
                      driverName, functionName);
            cameraFailed(functionName, &error);
            return asynError;
        }
        for (size_t i = 0; i < N_BIN; ++i) {
            if (strcmp(mode, bin_lookup[i].mode) == 0) {
                *binx = bin_lookup[i].binx;
                *biny = bin_lookup[i].biny;
                return asynSuccess;
            }
        }
        asynPrint(pasynUserSelf, ASYN_TRACE_ERROR,
                  "%s:%s: Could not find a match for binning mode '%s''\n", driverName,
                  functionName, mode);
        return asynError;
    }

    /* Many cameras cannot bin: an axis without its feature bins 1. */
    gint64 bx = 1, by = 1;
    if (hasFeature("BinningHorizontal")) {
        bx = readIntegerFeature(device, "BinningHorizontal", &error);
        if (cameraFailed(functionName, &error))
            return asynError;
    }
    if (hasFeature("BinningVertical")) {
        by = readIntegerFeature(device, "BinningVertical", &error);
        if (cameraFailed(functionName, &error))
            return asynError;
    }
    // A camera that reports 0 is read as 1. setGeometry raises its request in the same way, so the
    // two compare equal in its read-back.
    int x = low32(bx), y = low32(by);
    *binx = x < 1 ? 1 : x;
    *biny = y < 1 ? 1 : y;
    return asynSuccess;
}

asynStatus gemloCamera::setBinning(int binx, int biny)
{
    static const char *functionName = "setBinning";
    GError *error = NULL;

    if (hasFeature("BinningMode")) {
        // Both numbers must match one row; a pair without a row is refused before anything is
        // written, and the camera keeps its present mode.
        for (size_t i = 0; i < N_BIN; ++i) {
            if (bin_lookup[i].binx == binx && bin_lookup[i].biny == biny) {
                arv_device_set_string_feature_value(device, "BinningMode", bin_lookup[i].mode,
                                                    &error);
                return cameraFailed(functionName, &error) ? asynError : asynSuccess;
            }
        }
        refusal(functionName, "Could not find a match for binning mode binx: %d, biny: %d", binx,
                biny);
        return asynError;
    }

    /* nothing to write to an axis without its feature; the read-back shows it bins 1 */
    asynStatus status = asynSuccess;
    if (hasFeature("BinningHorizontal")) {
        writeIntegerFeature(device, "BinningHorizontal", binx, &error);
        // The failure is remembered rather than returned, so the vertical axis is still written
        // when the horizontal one is refused.
        if (cameraFailed(functionName, &error))
            status = asynError;
    }
    if (hasFeature("BinningVertical")) {
        writeIntegerFeature(device, "BinningVertical", biny, &error);
        if (cameraFailed(functionName, &error))
            status = asynError;
    }
    return status;
}

// Copies the camera's state into the parameters and serves setGeometry as its read-back. A failed
// binning or format read leaves those parameters at their old values and the rest goes on; a
// failed region read returns at once, leaving the region and array size parameters as they were.
asynStatus gemloCamera::getGeometry()
{
    static const char *functionName = "getGeometry";
    GError *error = NULL;
    asynStatus status = asynSuccess;
    int binx = 1, biny = 1;

    if (getBinning(&binx, &biny) == asynSuccess) {
        setIntegerParam(ADBinX, binx);
        setIntegerParam(ADBinY, biny);
    } else {
        status = asynError;
    }

    int colorMode = NDColorModeMono, dataType = NDUInt8, bayerFormat = 0;
    bool formatKnown = false;
    ArvPixelFormat fmt = arv_camera_get_pixel_format(camera, &error);
    // Kept apart from formatKnown because the array size below depends on which of three cases
    // holds: read and in the table, read but not in it, or not read at all.
    bool formatRead = !cameraFailed(functionName, &error);
    if (formatRead && lookupColorMode(fmt, &colorMode, &dataType, &bayerFormat) == asynSuccess) {
        setIntegerParam(NDColorMode, colorMode);
        setIntegerParam(NDDataType, dataType);
        formatKnown = true;
    } else {
        status = asynError;
    }

    gint x = 0, y = 0, width = 0, height = 0;
    arv_camera_get_region(camera, &x, &y, &width, &height, &error);
    if (cameraFailed(functionName, &error))
        return asynError;
    setIntegerParam(ADMinX, x);
    setIntegerParam(ADMinY, y);
    setIntegerParam(ADSizeX, width);
    setIntegerParam(ADSizeY, height);

    int64_t bytesPerPixel;
    if (formatKnown || !formatRead) {
        /* An unreadable format: size the arrays by the colour mode and type they have now. */
        if (!formatKnown) {
            getIntegerParam(NDColorMode, &colorMode);
            getIntegerParam(NDDataType, &dataType);
        }
        // Samples of 10 or 12 bits take two bytes, as in the table's NDUInt16 rows. With three
        // colours per pixel, 16-bit RGB comes to 2 * 3 = 6 bytes.
        bytesPerPixel = (dataType == NDUInt16) ? 2 : 1;
        if (colorMode == NDColorModeRGB1)
            bytesPerPixel *= 3;
    } else {
        /* A format outside the table: its own pixel size, from its code. */
        bytesPerPixel = ARV_PIXEL_FORMAT_BIT_PER_PIXEL(fmt) / 8;
    }
    // The cast comes before the multiplication so that the product is formed in 64 bits. 40000 x
    // 30000 at 2 bytes is 2400000000, which would overflow an int; it is then capped at
    // 2147483647, the most the integer parameter can hold.
    int64_t size = static_cast<int64_t>(width) * height * bytesPerPixel;
    if (size > INT32_MAX)
        size = INT32_MAX;
    if (size < 0)
        size = 0;
    setIntegerParam(NDArraySize, static_cast<int>(size));
    setIntegerParam(NDArraySizeX, width);
    setIntegerParam(NDArraySizeY, height);
    return status;
}

// Writes the wanted geometry in a fixed order: stop, pixel format, binning, region, read-back,
// restart. Success means that the camera now holds all eight requested values and, if it was
// acquiring, runs again.
asynStatus gemloCamera::setGeometry()
{
    static const char *functionName = "setGeometry";
    GError *error = NULL;
    int binx = 0, biny = 0, minx = 0, miny = 0, sizex = 0, sizey = 0, colorMode = 0,
        dataType = 0, acquire = 0;
    // The requests must be copied out before getGeometry runs, since it overwrites these same
    // parameters with the camera's values.
    getIntegerParam(ADBinX, &binx);
    getIntegerParam(ADBinY, &biny);
    getIntegerParam(ADMinX, &minx);
    getIntegerParam(ADMinY, &miny);
    getIntegerParam(ADSizeX, &sizex);
    getIntegerParam(ADSizeY, &sizey);
    getIntegerParam(NDColorMode, &colorMode);
    getIntegerParam(NDDataType, &dataType);
    getIntegerParam(ADAcquire, &acquire);

    if (acquire)
        stop();

    // Stays an error when no pixel format fits. Binning and region are then not written either,
    // but the read-back still runs, so the parameters return to what the camera has.
    asynStatus status = asynError;
    ArvPixelFormat fmt;
    if (lookupPixelFormat(colorMode, dataType, 0, &fmt) == asynSuccess) {
        /* A refusal (a read-only or locked format, say) goes to the trace; the read-back below
           tells whether the camera has what was asked. */
        arv_camera_set_pixel_format(camera, fmt, &error);
        cameraFailed(functionName, &error);
        // The local is raised along with the parameter because it is later compared as the wanted
        // value: a request of 0 becomes 1 and is not reported as adjusted.
        if (binx < 1) {
            binx = 1;
            setIntegerParam(ADBinX, 1);
        }
        if (biny < 1) {
            biny = 1;
            setIntegerParam(ADBinY, 1);
        }
        status = asynSuccess;
        // Binning goes before the region because it can change the limits of Width and Height,
        // which are looked up afterwards. Its status is not needed: a refused binning shows as a
        // difference in the read-back.
        setBinning(binx, biny);
        /* Each within the camera's bounds (see withinBounds); a clamped value then fails the
           read-back below. */
        auto bounded = [this](const char *feature, int value) {
            return static_cast<gint>(withinBounds(arv_device_get_feature(device, feature), value));
        };
        arv_camera_set_region(camera, bounded("OffsetX", minx), bounded("OffsetY", miny),
                              bounded("Width", sizex), bounded("Height", sizey), &error);
        cameraFailed(functionName, &error);
    }

    if (getGeometry() != asynSuccess)
        status = asynError;

    // rb, wanted and names are parallel arrays: an added setting needs the same index in all
    // three, and the sizes and loop bound raised to match.
    int rb[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    getIntegerParam(ADBinX, &rb[0]);
    getIntegerParam(ADBinY, &rb[1]);
    getIntegerParam(ADMinX, &rb[2]);
    getIntegerParam(ADMinY, &rb[3]);
    getIntegerParam(ADSizeX, &rb[4]);
    getIntegerParam(ADSizeY, &rb[5]);
    getIntegerParam(NDColorMode, &rb[6]);
    getIntegerParam(NDDataType, &rb[7]);
    const int wanted[8] = {binx, biny, minx, miny, sizex, sizey, colorMode, dataType};
    static const char *const names[8] = {"BinX",  "BinY",  "MinX",      "MinY",
                                         "SizeX", "SizeY", "ColorMode", "DataType"};
    /* the client learns what the camera made of each value it did not take */
    std::string adjusted;
    for (int i = 0; i < 8; ++i) {
        if (rb[i] == wanted[i])
            continue;
        status = asynError;
        char text[80];
        // Gives, say, "SizeX 5000 adjusted to 4096", with a comma before later entries. The
        // longest text, ColorMode with two 11-character numbers, is 47 characters and fits the
        // buffer.
        snprintf(text, sizeof text, "%s%s %d adjusted to %d", adjusted.empty() ? "" : ", ",
                 names[i], wanted[i], rb[i]);
        adjusted += text;
    }
    // When all eight values match, whatever reason already holds is kept; otherwise the list
    // replaces it, cut to the buffer's size.
    if (!adjusted.empty())
        snprintf(reason, sizeof reason, "the camera has %s", adjusted.c_str());

    // Tried even when the change failed, so that a refused setting does not by itself end a
    // running acquisition.
    if (acquire && start() != asynSuccess) {
        /* not started again: the acquisition has ended, as a refused start leaves it */
        int state = ADStatusIdle;
        // ADAcquire is cleared unless the status says the camera is acquiring. Starting from idle
        // makes an unreadable status count as ended.
        getIntegerParam(ADStatus, &state);
        if (state != ADStatusAcquire)
            setIntegerParam(ADAcquire, 0);
        // Built in a separate string because it includes the old reason: snprintf must not read
        // from the buffer it is writing to.
        const std::string why = std::string("acquisition ended, not restarted after the change: ") +
                                (reason[0] != '\0' ? reason : "the camera did not start");
        snprintf(reason, sizeof reason, "%s", why.c_str());
        status = asynError;
    }
    return status;
}
