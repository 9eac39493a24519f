/*
 * Draws overlays (crosses, rectangles, ellipses and text) into a copy of each uncompressed array
 * and passes the copy on. An overlay is one asyn address, and its settings are the parameters at
 * that address, so a change made between arrays shows on the next one. For each enabled overlay
 * the settings are gathered into a Settings, turned into a list of image coordinates by one of the
 * shape functions, and painted by draw() in the array's own data type. The coordinate list is kept
 * per overlay and rebuilt when a setting differs or a time stamp is shown. The shape functions
 * know nothing of the image size: clipping is left to draw().
 */
#include "NDPluginOverlay.h"

#include <math.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>

#include "NDOverlayFonts.h"
#include "NDTypeDispatch.h"
#include "asynParamTable.h"
#include "epicsExport.h"

namespace {

const char *driverName = "NDPluginOverlay";

// Appends a horizontal and a vertical bar that meet at the box's centre. Halves are rounded down
// and both ends are included, so a bar always has an odd length and thickness: sizeX 5 at position
// 10 gives cx 12, hx 2 and columns 10 to 14, and sizeX 4 gives the same five columns. A width of 0
// or 1 is one pixel thick, 2 or 3 is three pixels.
void cross(const NDPluginOverlay::Settings &s, std::vector<NDPluginOverlay::Point> &out)
{
    const int cx = s.positionX + s.sizeX / 2, cy = s.positionY + s.sizeY / 2;
    const int hx = s.sizeX / 2, hy = s.sizeY / 2;
    const int tx = s.widthX / 2, ty = s.widthY / 2;  // half thickness of the vertical, horizontal bar
    for (int y = cy - ty; y <= cy + ty; ++y)
        for (int x = cx - hx; x <= cx + hx; ++x) out.push_back({x, y});
    // The vertical bar leaves out the rows of the horizontal one, so that no pixel is drawn twice
    // (which in XOR mode would undo it).
    for (int y = cy - hy; y <= cy + hy; ++y) {
        // With ty 1 and cy 50 this skips rows 49 to 51, which the horizontal bar has already
        // filled.
        if (y >= cy - ty && y <= cy + ty) continue;
        for (int x = cx - tx; x <= cx + tx; ++x) out.push_back({x, y});
    }
}

// Appends a frame drawn inwards from the box's edges; widthY is the thickness of the top and
// bottom bands, widthX that of the left and right ones. The far edges x1 and y1 are included, so
// sizeX 10 at position 0 covers columns 0 to 10.
void rectangle(const NDPluginOverlay::Settings &s, std::vector<NDPluginOverlay::Point> &out)
{
    const int x0 = s.positionX, y0 = s.positionY, x1 = x0 + s.sizeX, y1 = y0 + s.sizeY;
    // The widths are held between 0 and the size less one: sizeX 10 with widthX 20 gives 9. A
    // width of 0, or a size of 1 or less, leaves that pair of sides out.
    const int wx = std::max(0, std::min(s.widthX, s.sizeX - 1));
    const int wy = std::max(0, std::min(s.widthY, s.sizeY - 1));
    for (int i = 0; i < wy; ++i)
        for (int x = x0; x <= x1; ++x) {
            out.push_back({x, y0 + i});
            out.push_back({x, y1 - i});
        }
    // The sides start below the top band and end above the bottom one, because the bands already
    // span the full width including the corners.
    for (int y = y0 + wy; y <= y1 - wy; ++y)
        for (int i = 0; i < wx; ++i) {
            out.push_back({x0 + i, y});
            out.push_back({x1 - i, y});
        }
}

// Appends an ellipse inscribed in the box as nested one-pixel rings, each with both half-axes one
// shorter than the ring outside it. One quadrant is computed and mirrored into the other three.
// The line thickness comes from widthX alone; widthY has no effect on this shape.
void ellipse(const NDPluginOverlay::Settings &s, std::vector<NDPluginOverlay::Point> &out)
{
    const int a = s.sizeX / 2, b = s.sizeY / 2;
    const int cx = s.positionX + a, cy = s.positionY + b;
    const int rings = std::max(0, std::min(s.widthX, s.sizeX - 1));
    // The quarter turn is cut into twice as many steps as the half-axes add up to, so that larger
    // ellipses are sampled more finely: a 10 and b 5 give 30 steps of 3 degrees, and 31 angles
    // with both ends.
    const int steps = 2 * (a + b);
    // Marks where this shape's points begin, so that the sorting and erasing below leave alone
    // what the caller already had in the list.
    const size_t first = out.size();
    for (int k = 0; k <= steps; ++k) {
        // The test avoids a division of zero by zero when both half-axes are 0.
        const double theta = steps > 0 ? k * (M_PI / 2) / steps : 0.0;
        for (int j = 0; j < rings; ++j) {
            const int dx = static_cast<int>((a - j) * cos(theta) + 0.5);
            const int dy = static_cast<int>((b - j) * sin(theta) + 0.5);
            out.push_back({cx + dx, cy + dy});
            out.push_back({cx - dx, cy + dy});
            out.push_back({cx + dx, cy - dy});
            out.push_back({cx - dx, cy - dy});
        }
    }
    // Each point once.
    auto less = [](const NDPluginOverlay::Point &p, const NDPluginOverlay::Point &q) {
        return p.y != q.y ? p.y < q.y : p.x < q.x;
    };
    auto same = [](const NDPluginOverlay::Point &p, const NDPluginOverlay::Point &q) {
        return p.x == q.x && p.y == q.y;
    };
    // Mirroring repeats the points on the axes (at theta 0, dy is 0 and the upper and lower points
    // coincide), and neighbouring angles can round to the same pixel. std::unique removes only
    // adjacent repeats, hence the sort first. A repeat left in would be drawn twice and, in XOR
    // mode, vanish.
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), less);
    out.erase(std::unique(out.begin() + static_cast<std::ptrdiff_t>(first), out.end(), same),
              out.end());
}

/* The array's time in the format: strftime's conversions (local time) and %0nf, the fraction of
   the second in n digits (%f: 6). */
void formatTimeStamp(const std::string &format, const epicsTimeStamp &ts, std::string &out)
{
    // Cleared first, so that the early return below leaves an empty stamp and not the previous
    // one.
    out.clear();
    thread_local std::string plain;  // the format with each fraction written in
    plain.clear();
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] == '%' && i + 1 < format.size()) {
            size_t j = i + 1;
            // -1 means that no digits were given, which differs from an explicit 0: %f gives six
            // digits, %0f gives none.
            int digits = -1;
            if (format[j] == '0' || (format[j] >= '1' && format[j] <= '9')) {
                digits = 0;
                while (j < format.size() && format[j] >= '0' && format[j] <= '9')
                    digits = digits * 10 + (format[j++] - '0');
            }
            if (j < format.size() && format[j] == 'f') {
                if (digits < 0) digits = 6;
                if (digits > 9) digits = 9;
                char fraction[16];
                // The nanoseconds are padded to nine digits and then cut, not rounded: 45678901 ns
                // becomes "045678901", and %03f gives "045". The cap at 9 keeps the cut within the
                // digits written.
                snprintf(fraction, sizeof fraction, "%09u", static_cast<unsigned>(ts.nsec % 1000000000u));
                fraction[digits] = '\0';
                plain += fraction;
                i = j;
                continue;
            }
            // An escaped percent sign is copied as a pair and left for strftime. Taken singly, the
            // second % of "%%f" would be read as the start of a fraction.
            if (format[i + 1] == '%') {
                plain += "%%";
                ++i;
                continue;
            }
        }
        // Everything else goes through unchanged, including a % with digits but no f after them:
        // only the % is copied here, and the following characters come round in the next passes.
        plain += format[i];
    }
    // EPICS time counts from 1990 and time_t from 1970; the constant is the difference in seconds.
    time_t posix = static_cast<time_t>(ts.secPastEpoch) + POSIX_TIME_AT_EPICS_EPOCH;
    struct tm local;
    if (!localtime_r(&posix, &local)) return;
    char text[256];
    // strftime returns 0 when the result does not fit in the buffer, so an overlong stamp comes
    // out empty and not cut short.
    size_t n = strftime(text, sizeof text, plain.c_str(), &local);
    out.assign(text, n);
}

/* The text and the time stamp, glyph by glyph from the position: columns up to the box's width,
   rows up to its height and the font's. */
void text(const NDPluginOverlay::Settings &s, const epicsTimeStamp &ts,
          std::vector<NDPluginOverlay::Point> &out)
{
    const NDOverlayFont *font = NDOverlayFontOf(s.font);
    // With no font for the setting, the overlay has no points.
    if (!font) return;
    thread_local std::string line, stamp;
    // The stamp follows the display text directly, with no separator; a space wanted between them
    // has to be in the text or in the format.
    line = s.text;
    if (!s.timeStampFormat.empty()) {
        formatTimeStamp(s.timeStampFormat, ts, stamp);
        line += stamp;
    }
    const int right = s.positionX + s.sizeX;
    const int rows = std::min(s.sizeY, font->height);
    for (size_t k = 0; k < line.size(); ++k) {
        // Through unsigned char, because a plain char may be signed and bytes above 127 would turn
        // negative.
        const int code = static_cast<unsigned char>(line[k]);
        const int x0 = s.positionX + static_cast<int>(k) * font->width;
        // The first column past the box is where drawing stops, and a character that straddles it
        // is cut. With a font 8 wide and sizeX 20, the third character starts at column 16 and
        // shows 4 of its columns; the fourth would start at 24 and ends the loop.
        if (x0 >= right) break;
        // Control and non-ASCII characters keep their cell blank.
        if (code < NDOverlayFont::firstCode || code > NDOverlayFont::lastCode) continue;
        // The font's rows lie one glyph after another, height entries to each. Within a row the
        // top bit is the leftmost column, so 0x8000 >> c tests column c.
        const epicsUInt16 *glyph = font->rows + (code - NDOverlayFont::firstCode) * font->height;
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < font->width && x0 + c < right; ++c)
                if (glyph[r] & (0x8000u >> c)) out.push_back({x0 + c, s.positionY + r});
    }
}

/* Draws the points inside the image: colour images get the three components, others green. */
template <typename T>
void draw(NDArray *pArray, const NDArrayInfo_t &info, bool colour,
          const std::vector<NDPluginOverlay::Point> &points, const NDPluginOverlay::Settings &s)
{
    T *d = static_cast<T *>(pArray->pData);
    const int values[3] = {s.red, s.green, s.blue};
    const long long w = static_cast<long long>(info.xSize), h = static_cast<long long>(info.ySize);
    for (const NDPluginOverlay::Point &p : points) {
        // Overlays may lie partly or wholly outside the image. The test must come before the casts
        // to size_t, where a negative coordinate would become a huge offset.
        if (p.x < 0 || p.y < 0 || p.x >= w || p.y >= h) continue;
        // The strides from getInfo place the pixel whatever the order of the colour dimension;
        // colorStride then leads from one component to the next.
        T *pixel = d + static_cast<size_t>(p.x) * info.xStride + static_cast<size_t>(p.y) * info.yStride;
        // Runs over components 0 to 2 for colour, and over index 1 alone otherwise, which picks
        // green from values.
        for (int c = colour ? 0 : 1; c < (colour ? 3 : 2); ++c) {
            T &v = colour ? pixel[static_cast<size_t>(c) * info.colorStride] : pixel[0];
            // XOR applied twice restores the pixel: 200 ^ 255 is 55, and 55 ^ 255 is 200 again.
            // This is why the shapes take care over repeated points.
            if (s.drawMode == NDOverlayXOR)
                v = static_cast<T>(static_cast<int>(v) ^ values[c]);
            else
                v = static_cast<T>(values[c]);
        }
    }
}

} // namespace

// Decides whether processCallbacks may reuse an overlay's points. A new setting that affects the
// points must be compared here too, or changing it would leave the old shape on the image.
bool NDPluginOverlay::Settings::operator==(const Settings &o) const
{
    return use == o.use && shape == o.shape && drawMode == o.drawMode &&
           positionX == o.positionX && positionY == o.positionY && sizeX == o.sizeX &&
           sizeY == o.sizeY && widthX == o.widthX && widthY == o.widthY && red == o.red &&
           green == o.green && blue == o.blue && font == o.font && text == o.text &&
           timeStampFormat == o.timeStampFormat;
}

// Replaces out with the points of the overlay's shape, unclipped. An unknown shape gives an empty
// list, so nothing is drawn. The time stamp matters to the text shape only.
void NDPluginOverlay::pixelsOf(const Settings &s, const epicsTimeStamp &ts,
                               std::vector<Point> &out)
{
    out.clear();
    switch (s.shape) {
    case NDOverlayCross: cross(s, out); break;
    case NDOverlayText: text(s, ts, out); break;
    case NDOverlayRectangle: rectangle(s, out); break;
    case NDOverlayEllipse: ellipse(s, out); break;
    default: break;
    }
}

// Each overlay gets its own asyn address. A count below 1 is raised to 1 both for the addresses
// and for overlays_; the two must stay equal, since overlays_ is indexed by address without a
// further check.
NDPluginOverlay::NDPluginOverlay(const char *portName, int queueSize, int blockingCallbacks,
                                 const char *NDArrayPort, int NDArrayAddr, int maxOverlays,
                                 int maxBuffers, size_t maxMemory, int priority, int stackSize,
                                 int maxThreads)
    : NDPluginDriver(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr,
                     maxOverlays < 1 ? 1 : maxOverlays, maxBuffers, maxMemory,
                     asynInt32ArrayMask | asynFloat64ArrayMask,
                     asynInt32ArrayMask | asynFloat64ArrayMask, ASYN_MULTIDEVICE, 1, priority,
                     stackSize, maxThreads),
      overlays_(static_cast<size_t>(maxOverlays < 1 ? 1 : maxOverlays))
{
    typedef NDPluginOverlay O;
    static const asynParamRow<O> rows[] = {
        asynParam("MAX_SIZE_X", asynParamInt32, &O::NDPluginOverlayMaxSizeX, 0.0),
        asynParam("MAX_SIZE_Y", asynParamInt32, &O::NDPluginOverlayMaxSizeY, 0.0),
        asynParam("NAME", asynParamOctet, &O::NDPluginOverlayName, ""),
        asynParam("USE", asynParamInt32, &O::NDPluginOverlayUse, 0.0),
        asynParam("OVERLAY_POSITION_X", asynParamInt32, &O::NDPluginOverlayPositionX, 0.0),
        asynParam("OVERLAY_POSITION_Y", asynParamInt32, &O::NDPluginOverlayPositionY, 0.0),
        asynParam("OVERLAY_CENTER_X", asynParamInt32, &O::NDPluginOverlayCenterX, 0.0),
        asynParam("OVERLAY_CENTER_Y", asynParamInt32, &O::NDPluginOverlayCenterY, 0.0),
        asynParam("OVERLAY_SIZE_X", asynParamInt32, &O::NDPluginOverlaySizeX, 1),
        asynParam("OVERLAY_SIZE_Y", asynParamInt32, &O::NDPluginOverlaySizeY, 0.0),
        asynParam("OVERLAY_WIDTH_X", asynParamInt32, &O::NDPluginOverlayWidthX, 0.0),
        asynParam("OVERLAY_WIDTH_Y", asynParamInt32, &O::NDPluginOverlayWidthY, 0.0),
        asynParam("OVERLAY_SHAPE", asynParamInt32, &O::NDPluginOverlayShape, 0.0),
        asynParam("OVERLAY_DRAW_MODE", asynParamInt32, &O::NDPluginOverlayDrawMode, 0.0),
        asynParam("OVERLAY_RED", asynParamInt32, &O::NDPluginOverlayRed, 1),
        asynParam("OVERLAY_GREEN", asynParamInt32, &O::NDPluginOverlayGreen, 1),
        asynParam("OVERLAY_BLUE", asynParamInt32, &O::NDPluginOverlayBlue, 1),
        asynParam("OVERLAY_TIMESTAMP_FORMAT", asynParamOctet, &O::NDPluginOverlayTimeStampFormat,
                  "%Y-%m-%d %H:%M:%S.%03f"),
        asynParam("OVERLAY_FONT", asynParamInt32, &O::NDPluginOverlayFont, 0.0),
        asynParam("OVERLAY_DISPLAY_TEXT", asynParamOctet, &O::NDPluginOverlayDisplayText, ""),
    };
    asynCreateParamTable(this, rows, sizeof rows / sizeof rows[0], this->maxAddr);
    // Every array is passed on: the drawn image is this plugin's product.
    setIntegerParam(NDArrayCallbacks, 1);
    setStringParam(NDPluginDriverPluginType, driverName);
    connectToArrayPort();
}

// Done here, while overlays_ and this class's processCallbacks still exist; by the time the base
// destructor runs, both are gone.
NDPluginOverlay::~NDPluginOverlay() { shutdownPlugin(); }

// Keeps position, centre and size of an overlay consistent on each axis, refuses writes to the
// image size, which processCallbacks reports, and leaves the other parameters to the base class.
asynStatus NDPluginOverlay::writeInt32(asynUser *pasynUser, epicsInt32 value)
{
    const int function = pasynUser->reason;
    int addr = 0;
    if (getAddress(pasynUser, &addr) != asynSuccess) return asynError;
    if (function == NDPluginOverlayMaxSizeX || function == NDPluginOverlayMaxSizeY) {
        const char *name = "";
        getParamName(function, &name);
        asynSetError(pasynUser, "%s: %s is read-only", portName, name);
        return asynError;
    }
    // The three linked parameters of one axis, and the flag that says which of position and centre
    // stays put when the size changes: the one written last.
    struct Axis {
        int position, center, size;
        bool Overlay::*centerMaster;
    };
    const Axis axes[2] = {
        {NDPluginOverlayPositionX, NDPluginOverlayCenterX, NDPluginOverlaySizeX,
         &Overlay::centerMasterX},
        {NDPluginOverlayPositionY, NDPluginOverlayCenterY, NDPluginOverlaySizeY,
         &Overlay::centerMasterY},
    };
    for (const Axis &a : axes) {
        if (function != a.position && function != a.center && function != a.size) continue;
        Overlay &o = overlays_[static_cast<size_t>(addr)];
        int position = 0, center = 0, size = 0;
        getIntegerParam(addr, a.position, &position);
        getIntegerParam(addr, a.center, &center);
        getIntegerParam(addr, a.size, &size);
        // The relation is centre = position + size / 2, rounded down, as in the shape functions.
        // With position 100 and size 50 the centre is 125. If the position was written last, size
        // 80 moves the centre to 140; if the centre was, it stays at 125 and the position becomes
        // 85.
        if (function == a.center) {
            center = value;
            position = center - size / 2;
            o.*a.centerMaster = true;
        } else if (function == a.position) {
            position = value;
            center = position + size / 2;
            o.*a.centerMaster = false;
        } else {
            size = value;
            if (o.*a.centerMaster)
                position = center - size / 2;
            else
                center = position + size / 2;
        }
        // All three are stored and published together, so that clients see the derived value
        // follow the written one.
        setIntegerParam(addr, a.position, position);
        setIntegerParam(addr, a.center, center);
        setIntegerParam(addr, a.size, size);
        callParamCallbacks(addr);
        return asynSuccess;
    }
    return NDPluginDriver::writeInt32(pasynUser, value);
}

// Entered and left with the port lock held. An array that is compressed or cannot be copied is
// counted as dropped and goes no further.
void NDPluginOverlay::processCallbacks(NDArray *pArray)
{
    beginProcessCallbacks(pArray);
    NDArrayInfo_t info;
    pArray->getInfo(&info);
    setIntegerParam(0, NDPluginOverlayMaxSizeX, static_cast<int>(info.xSize));
    setIntegerParam(0, NDPluginOverlayMaxSizeY, static_cast<int>(pArray->ndims >= 2 ? info.ySize : 0));

    // Pixels of a compressed array cannot be addressed by strides, so it is turned away before any
    // copy is made. The maximum sizes above are updated all the same.
    if (!pArray->codec.empty()) {
        refusal_.refuse(this, NDPluginDriverDroppedOutputArrays, driverName, pArray->uniqueId,
                        "it is compressed");
        callParamCallbacks();
        return;
    }
    // The lock is released for the copy, which can take long for a large image, so that parameter
    // writes need not wait. The settings are read after it is taken again and so include writes
    // made meanwhile.
    unlock();
    NDArray *pOut = pNDArrayPool->copy(pArray, nullptr, true);
    lock();
    if (!pOut) {
        refusal_.refuse(this, NDPluginDriverDroppedOutputArrays, driverName, pArray->uniqueId,
                        "no memory for the copy to draw on");
        callParamCallbacks();
        return;
    }
    refusal_.passed();
    // A line has no rows to draw on.
    const bool drawable = pArray->ndims >= 2 && pOut->pData;
    const bool colour = info.colorDim >= 0 && info.colorSize == 3;
    // Overlays are drawn in address order, so where two overlap in the plain mode, the higher
    // address lies on top.
    for (int addr = 0; drawable && addr < maxAddr; ++addr) {
        Overlay &o = overlays_[static_cast<size_t>(addr)];
        // Read into the overlay's own settings, whose strings keep their storage.
        Settings &s = o.current;
        getIntegerParam(addr, NDPluginOverlayUse, &s.use);
        if (!s.use) continue;
        getIntegerParam(addr, NDPluginOverlayShape, &s.shape);
        getIntegerParam(addr, NDPluginOverlayDrawMode, &s.drawMode);
        getIntegerParam(addr, NDPluginOverlayPositionX, &s.positionX);
        getIntegerParam(addr, NDPluginOverlayPositionY, &s.positionY);
        getIntegerParam(addr, NDPluginOverlaySizeX, &s.sizeX);
        getIntegerParam(addr, NDPluginOverlaySizeY, &s.sizeY);
        getIntegerParam(addr, NDPluginOverlayWidthX, &s.widthX);
        getIntegerParam(addr, NDPluginOverlayWidthY, &s.widthY);
        getIntegerParam(addr, NDPluginOverlayRed, &s.red);
        getIntegerParam(addr, NDPluginOverlayGreen, &s.green);
        getIntegerParam(addr, NDPluginOverlayBlue, &s.blue);
        getIntegerParam(addr, NDPluginOverlayFont, &s.font);
        char text[512] = "";
        getStringParam(addr, NDPluginOverlayDisplayText, sizeof text, text);
        s.text = text;
        // Emptied between the two reads, so that a failed read of the format cannot leave the
        // display text in its place.
        text[0] = '\0';
        getStringParam(addr, NDPluginOverlayTimeStampFormat, sizeof text, text);
        s.timeStampFormat = text;
        // A time stamp changes with every array.
        const bool stamped = s.shape == NDOverlayText && !s.timeStampFormat.empty();
        // The cached flag covers the first use, when made holds no settings that were ever drawn.
        // For an overlay that stays the same, later arrays skip the shape functions and only
        // paint.
        if (!o.cached || !(o.made == s) || stamped) {
            pixelsOf(s, pArray->epicsTS, o.pixels);
            o.made = s;
            o.cached = true;
        }
        // ndWithType calls the lambda with a value of the array's element type; only the type of
        // tag is used, to choose the instance of draw().
        ndWithType(pOut->dataType, [&](auto tag) {
            draw<decltype(tag)>(pOut, info, colour, o.pixels, s);
        });
    }
    // Reached also when nothing was drawn, as for an array of one dimension or with every overlay
    // off: the copy is still passed on.
    endProcessCallbacks(pOut, false, true);
    callParamCallbacks();
}

/* ---- shell command ---- */

extern "C" int NDOverlayConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                  const char *NDArrayPort, int NDArrayAddr, int maxOverlays,
                                  int maxBuffers, size_t maxMemory, int priority, int stackSize,
                                  int maxThreads)
{
    // Checked before anything is constructed, so a refused call creates no port.
    if (!NDPluginConfigureCheck("NDOverlayConfigure", portName)) return asynError;
    NDPluginOverlay *plugin =
        new NDPluginOverlay(portName, queueSize, blockingCallbacks, NDArrayPort, NDArrayAddr,
                            maxOverlays, maxBuffers, maxMemory, priority, stackSize, maxThreads);
    return plugin->start();
}

namespace {

const iocshArg arg0 = {"portName", iocshArgString};
const iocshArg arg1 = {"frame queue size", iocshArgInt};
const iocshArg arg2 = {"blocking callbacks", iocshArgInt};
const iocshArg arg3 = {"NDArrayPort", iocshArgString};
const iocshArg arg4 = {"NDArrayAddr", iocshArgInt};
const iocshArg arg5 = {"maxOverlays", iocshArgInt};
const iocshArg arg6 = {"maxBuffers", iocshArgInt};
const iocshArg arg7 = {"maxMemory", iocshArgInt};
const iocshArg arg8 = {"priority", iocshArgInt};
const iocshArg arg9 = {"stackSize", iocshArgInt};
const iocshArg arg10 = {"maxThreads", iocshArgInt};
// The order must match the indices in call() and the parameters of NDOverlayConfigure, and the
// number of entries the 11 given at registration.
const iocshArg *const args[] = {&arg0, &arg1, &arg2, &arg3, &arg4, &arg5,
                                &arg6, &arg7, &arg8, &arg9, &arg10};

void call(const iocshArgBuf *a)
{
    // The shell's integer is signed: a negative maxMemory becomes 0, since cast directly to size_t
    // it would turn into an enormous limit.
    NDOverlayConfigure(a[0].sval, a[1].ival, a[2].ival, a[3].sval, a[4].ival, a[5].ival,
                       a[6].ival, a[7].ival > 0 ? static_cast<size_t>(a[7].ival) : 0, a[8].ival,
                       a[9].ival, a[10].ival);
}

} // namespace

static void NDOverlayRegister(void)
{
    NDPluginRegisterCommand("NDOverlayConfigure", 11, args,
                            "NDOverlayConfigure portName queueSize blockingCallbacks NDArrayPort "
                            "NDArrayAddr maxOverlays maxBuffers maxMemory priority stackSize "
                            "maxThreads\n",
                            call);
}

// Makes the function available to a registrar entry in the IOC's database definition, through
// which the command reaches the shell at startup.
epicsExportRegistrar(NDOverlayRegister);
