/* Not part of the module's public interface: the bitmap fonts of the overlay plugin's text. */
#ifndef INC_NDOverlayFonts_H
#define INC_NDOverlayFonts_H

#include "epicsTypes.h"

/* A fixed cell font of the printable ASCII characters (32 to 126): each glyph is height rows of
   16 bits, the cell's leftmost pixel in the top bit; width pixels of each are used. */
struct NDOverlayFont {
    const char *name;
    int width, height;
    const epicsUInt16 *rows; /* glyph of code c: rows + (c - firstCode) * height */
    static constexpr int firstCode = 32, lastCode = 126;
};

/* The font of OVERLAY_FONT index (0 "6x13", 1 "6x13 Bold", 2 "9x15", 3 "9x15 Bold"); NULL for any
   other index. */
const NDOverlayFont *NDOverlayFontOf(int index);

#endif
