#ifndef INC_NDPluginOverlay_H
#define INC_NDPluginOverlay_H

#include <string>
#include <vector>

#include "NDPluginDriver.h"
#include "NDPluginRefusal.h"

#define NDPluginOverlayMaxSizeXString         "MAX_SIZE_X"
#define NDPluginOverlayMaxSizeYString         "MAX_SIZE_Y"
#define NDPluginOverlayNameString             "NAME"
#define NDPluginOverlayUseString              "USE"
#define NDPluginOverlayPositionXString        "OVERLAY_POSITION_X"
#define NDPluginOverlayPositionYString        "OVERLAY_POSITION_Y"
#define NDPluginOverlayCenterXString          "OVERLAY_CENTER_X"
#define NDPluginOverlayCenterYString          "OVERLAY_CENTER_Y"
#define NDPluginOverlaySizeXString            "OVERLAY_SIZE_X"
#define NDPluginOverlaySizeYString            "OVERLAY_SIZE_Y"
#define NDPluginOverlayWidthXString           "OVERLAY_WIDTH_X"
#define NDPluginOverlayWidthYString           "OVERLAY_WIDTH_Y"
#define NDPluginOverlayShapeString            "OVERLAY_SHAPE"
#define NDPluginOverlayDrawModeString         "OVERLAY_DRAW_MODE"
#define NDPluginOverlayRedString              "OVERLAY_RED"
#define NDPluginOverlayGreenString            "OVERLAY_GREEN"
#define NDPluginOverlayBlueString             "OVERLAY_BLUE"
#define NDPluginOverlayTimeStampFormatString  "OVERLAY_TIMESTAMP_FORMAT"
#define NDPluginOverlayFontString             "OVERLAY_FONT"
#define NDPluginOverlayDisplayTextString      "OVERLAY_DISPLAY_TEXT"

typedef enum { NDOverlayCross = 0, NDOverlayRectangle = 1, NDOverlayText = 2, NDOverlayEllipse = 3 } NDOverlayShape_t;
typedef enum { NDOverlaySet = 0, NDOverlayXOR = 1 } NDOverlayDrawMode_t;

/* Shapes drawn into a copy of each image: overlay k (asyn address k, 0 .. maxOverlays-1) is a
 * cross, rectangle, ellipse or text, drawn when USE is 1, in address order. Position (top left)
 * and centre follow each other through the size, after whichever was written last. Pixels
 * outside the image are left out. Colour images get RED, GREEN, BLUE, others GREEN; Set writes
 * the value cast to the array's type, XOR combines it with the pixel. MAX_SIZE_X and MAX_SIZE_Y
 * (address 0) are the last image's sizes. */
class NDPluginOverlay : public NDPluginDriver {
public:
    NDPluginOverlay(const char *portName, int queueSize, int blockingCallbacks,
                    const char *NDArrayPort, int NDArrayAddr, int maxOverlays, int maxBuffers,
                    size_t maxMemory, int priority, int stackSize, int maxThreads);
    ~NDPluginOverlay();

    void processCallbacks(NDArray *pArray) override;
    asynStatus writeInt32(asynUser *pasynUser, epicsInt32 value) override;

    /* An overlay's settings, as the parameters hold them. */
    struct Settings {
        int use = 0, shape = 0, drawMode = 0;
        int positionX = 0, positionY = 0, sizeX = 1, sizeY = 0, widthX = 0, widthY = 0;
        int red = 1, green = 1, blue = 1, font = 0;
        std::string text, timeStampFormat;
        bool operator==(const Settings &o) const;
    };
    struct Point {
        int x, y;
    };
    /* The pixels of an overlay in an image xSize x ySize, in drawing order (some may lie
       outside). The time stamp is for Text. */
    static void pixelsOf(const Settings &s, const epicsTimeStamp &ts, std::vector<Point> &out);

protected:
    int NDPluginOverlayMaxSizeX;
    int NDPluginOverlayMaxSizeY;
    int NDPluginOverlayName;
    int NDPluginOverlayUse;
    int NDPluginOverlayPositionX;
    int NDPluginOverlayPositionY;
    int NDPluginOverlayCenterX;
    int NDPluginOverlayCenterY;
    int NDPluginOverlaySizeX;
    int NDPluginOverlaySizeY;
    int NDPluginOverlayWidthX;
    int NDPluginOverlayWidthY;
    int NDPluginOverlayShape;
    int NDPluginOverlayDrawMode;
    int NDPluginOverlayRed;
    int NDPluginOverlayGreen;
    int NDPluginOverlayBlue;
    int NDPluginOverlayTimeStampFormat;
    int NDPluginOverlayFont;
    int NDPluginOverlayDisplayText;

private:
    struct Overlay {
        bool centerMasterX = true, centerMasterY = true;
        /* The pixels drawn last, and what they were made from. */
        bool cached = false;
        Settings current, made;
        std::vector<Point> pixels;
    };
    /* Under the port lock: the pixel lists are made and drawn with it held (they are few), the
       image copied without it. */
    std::vector<Overlay> overlays_;
    NDPluginRefusal refusal_;
};

extern "C" int NDOverlayConfigure(const char *portName, int queueSize, int blockingCallbacks,
                                  const char *NDArrayPort, int NDArrayAddr, int maxOverlays,
                                  int maxBuffers, size_t maxMemory, int priority, int stackSize,
                                  int maxThreads);

#endif
