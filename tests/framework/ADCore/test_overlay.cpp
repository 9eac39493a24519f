// NDPluginOverlay: the reference's shapes pixel by pixel (cross, rectangle, ellipse; widths,
// XOR, colour images, the image's edges), several overlays in address order, and the coupling of
// position, centre and size.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "NDPluginOverlay.h"
#include "imageTestSupport.h"

using namespace imagetest;

namespace {

// Drives the overlay plugin with small synthetic images and compares the set of pixels that differ
// from the background with an expected set. Each test builds its own rig around makeOverlay,
// writes overlay parameters through the port, sends an array and reads the output back. The
// drawing tests go through put and changed, while tables of shapes, texts and couplings feed
// parameterised tests. Parameters have to be written before the array is sent, because the drawing
// uses what the port holds at that moment.
NDPluginOverlay *makeOverlay()
{
    // The port name must stay "PLUG", since the tests reach the parameters by that name. Four
    // overlays give addresses 0 to 3, and blocking callbacks make the plugin process an array in
    // the sender's own call.
    return new NDPluginOverlay("PLUG", 1, 1, "SRC", 0, 4, 0, 0, 0, 0, 1);
}

typedef std::set<std::pair<int, int>> Pixels;

/* Pixels (x, y) of rows y0..y1 and columns x0..x1, inclusive. */
Pixels block(int x0, int x1, int y0, int y1)
{
    Pixels p;
    // Both ends are included, so block(2, 6, 4, 4) is five pixels; a range whose end lies before
    // its start gives an empty set.
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) p.insert({x, y});
    return p;
}

Pixels join(std::initializer_list<Pixels> parts)
{
    Pixels p;
    // Parts may overlap: the set keeps a shared pixel, such as the centre of a cross, once.
    for (const Pixels &part : parts) p.insert(part.begin(), part.end());
    return p;
}

// The tables fill this by position, so the order of the fields matters: {NDOverlayCross, 2, 2, 4,
// 4, 1, 1, 0} is position 2,2, size 4,4, line widths 1,1 and draw mode 0.
struct Overlay {
    int shape, px, py, sx, sy, wx, wy, drawMode;
};

/* Writes an overlay at addr: size before position, so that the position is the one given. */
void put(const Overlay &o, int addr, int green = 255)
{
    // The writes go out in the order listed. A size written first keeps the centre at 0, so size 4
    // moves the position to -2; the position written afterwards then replaces that value.
    const struct {
        const char *drvInfo;
        int value;
    } writes[] = {{"OVERLAY_SHAPE", o.shape},      {"OVERLAY_SIZE_X", o.sx},
                  {"OVERLAY_SIZE_Y", o.sy},        {"OVERLAY_POSITION_X", o.px},
                  {"OVERLAY_POSITION_Y", o.py},    {"OVERLAY_WIDTH_X", o.wx},
                  {"OVERLAY_WIDTH_Y", o.wy},       {"OVERLAY_DRAW_MODE", o.drawMode},
                  {"OVERLAY_GREEN", green},        {"USE", 1}};
    // A failed ASSERT leaves only this function, so the calling test goes on with a partly written
    // overlay.
    for (const auto &w : writes) ASSERT_EQ(setInt("PLUG", w.drvInfo, w.value, addr), asynSuccess) << w.drvInfo;
}

/* The pixels of a w x h Mono image that are not fill, and the values they hold. */
Pixels changed(const std::vector<double> &v, size_t w, double fill, std::set<double> *values = nullptr)
{
    // The caller's values set is added to and not cleared, so passing the same set twice mixes the
    // values of both images.
    Pixels p;
    for (size_t i = 0; i < v.size(); ++i)
        if (v[i] != fill) {
            // Rows are stored one after another: with w = 20, index 44 is x = 4, y = 2.
            p.insert({static_cast<int>(i % w), static_cast<int>(i / w)});
            if (values) values->insert(v[i]);
        }
    return p;
}

struct Shape {
    const char *name;
    Overlay overlay;
    size_t size; /* of the square image */
    Pixels pixels;
};

// GoogleTest finds this by the argument's type and prints the case's name instead of the raw bytes
// of the struct; it must stay in the same namespace as Shape.
void PrintTo(const Shape &s, std::ostream *os) { *os << s.name; }

// Position 2 and size 4 put the centre at 4 with arms from 2 to 6. Two arms of five pixels share
// one, which leaves 9.
const Pixels cross9 = join({block(2, 6, 4, 4), block(4, 4, 2, 6)});
// Arms three pixels wide: 15 + 15 pixels less the 9 they share make 21.
const Pixels cross21 = join({block(2, 6, 3, 5), block(3, 5, 2, 6)});

// For crosses, half the size is an integer division, so sizes 4 and 5 both reach two pixels from
// the centre. Width 0 draws like width 1, and width 2 like width 3. At position -2 the centre is 0
// and only the arms' pixels from 0 to 2 remain.
std::vector<Shape> shapes()
{
    // A rectangle's far edges lie at position plus size, inclusive: position 2,2 with size 4,3 has
    // columns 2 and 6 and rows 2 and 5. Unlike the cross, a rectangle or ellipse of width 0 draws
    // nothing. With position 15,-3 and size 10,5 only the left edge and the bottom row, y = 2,
    // reach the image.
    return {
        {"Cross", {NDOverlayCross, 2, 2, 4, 4, 1, 1, 0}, 20, cross9},
        {"CrossOfOddSize", {NDOverlayCross, 2, 2, 5, 5, 1, 1, 0}, 20, cross9},
        {"CrossOfWidthZero", {NDOverlayCross, 2, 2, 4, 4, 0, 0, 0}, 20, cross9},
        {"CrossOfWidthTwo", {NDOverlayCross, 2, 2, 4, 4, 2, 2, 0}, 20, cross21},
        {"CrossOfWidthThree", {NDOverlayCross, 2, 2, 4, 4, 3, 3, 0}, 20, cross21},
        {"CrossAtTheCorner", {NDOverlayCross, -2, -2, 4, 4, 1, 1, 0}, 20,
         join({block(0, 2, 0, 0), block(0, 0, 0, 2)})},
        {"CrossAtTheFarCorner", {NDOverlayCross, 17, 17, 4, 4, 1, 1, 0}, 20,
         join({block(17, 19, 19, 19), block(19, 19, 17, 19)})},
        {"Rectangle", {NDOverlayRectangle, 2, 2, 4, 3, 1, 1, 0}, 20,
         join({block(2, 6, 2, 2), block(2, 6, 5, 5), block(2, 2, 3, 4), block(6, 6, 3, 4)})},
        {"RectangleOfWidthZero", {NDOverlayRectangle, 2, 2, 4, 3, 0, 0, 0}, 20, {}},
        {"RectangleOfThickLinesGrowsInward", {NDOverlayRectangle, 2, 2, 6, 6, 2, 9, 0}, 20,
         block(2, 8, 2, 8)},
        {"RectangleOverTheEdge", {NDOverlayRectangle, 15, -3, 10, 5, 1, 1, 0}, 20,
         join({block(15, 19, 2, 2), block(15, 15, 0, 1)})},
        {"Ellipse", {NDOverlayEllipse, 10, 10, 4, 4, 1, 1, 0}, 40,
         {{10, 11}, {10, 12}, {10, 13}, {11, 10}, {11, 11}, {11, 13}, {11, 14}, {12, 10},
          {12, 14}, {13, 10}, {13, 11}, {13, 13}, {13, 14}, {14, 11}, {14, 12}, {14, 13}}},
        {"EllipseOfWidthZero", {NDOverlayEllipse, 10, 10, 4, 4, 0, 0, 0}, 40, {}},
        {"EllipseAtTheEdge", {NDOverlayEllipse, -2, -2, 4, 4, 1, 1, 0}, 20,
         // The circle above moved to (0, 0): its quarter inside the image.
         {{0, 2}, {1, 1}, {1, 2}, {2, 0}, {2, 1}}},
    };
}

class Shapes : public ::testing::TestWithParam<Shape> {};

TEST_P(Shapes, SetThePixelsOfTheReference)
{
    const Shape &s = GetParam();
    Rig<NDPluginOverlay> rig(makeOverlay);
    put(s.overlay, 0);
    // The zero background makes each pixel drawn with the default green of 255 stand out.
    NDArray *out = rig.send(NDUInt8, {s.size, s.size}, std::vector<double>(s.size * s.size, 0));
    ASSERT_NE(out, nullptr);
    std::set<double> values;
    Pixels got = changed(valuesOf(out), s.size, 0, &values);
    EXPECT_EQ(got, s.pixels);
    // The shapes of width zero change no pixel, so there is no value to compare for them.
    if (!got.empty()) {
        EXPECT_EQ(values, (std::set<double>{255}));
    }
}

// The table's names become part of the test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Overlay, Shapes, ::testing::ValuesIn(shapes()),
                         [](const ::testing::TestParamInfo<Shape> &i) { return std::string(i.param.name); });

TEST(Overlay, XORTogglesEachPixelOnceAndTwoOverlaysUndoEachOther)
{
    Rig<NDPluginOverlay> rig(makeOverlay);
    const Overlay o = {NDOverlayCross, 2, 2, 4, 4, 1, 1, NDOverlayXOR};
    put(o, 0);
    std::set<double> values;
    NDArray *out = rig.send(NDUInt8, {20, 20}, std::vector<double>(400, 0xF0));
    ASSERT_NE(out, nullptr);
    // Were the centre toggled once for each arm, it would return to 0xF0 and be missing from this
    // set.
    EXPECT_EQ(changed(valuesOf(out), 20, 0xF0, &values), cross9);
    // 0xF0 XOR 255 is 0x0F.
    EXPECT_EQ(values, (std::set<double>{0x0F}));
    // The same cross again at address 1, drawn after the first: the image comes back.
    put(o, 1);
    out = rig.send(NDUInt8, {20, 20}, std::vector<double>(400, 0xF0));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(changed(valuesOf(out), 20, 0xF0), Pixels());
    // Not used: not drawn.
    ASSERT_EQ(setInt("PLUG", "USE", 0, 1), asynSuccess);
    out = rig.send(NDUInt8, {20, 20}, std::vector<double>(400, 0xF0));
    // The cross is visible again because only the overlay at address 1 was switched off.
    EXPECT_EQ(changed(valuesOf(out), 20, 0xF0), cross9);
}

TEST(Overlay, ColourImagesGetTheThreeColoursAndMonoImagesGreen)
{
    for (int mode : {NDColorModeRGB1, NDColorModeRGB2, NDColorModeRGB3}) {
        Rig<NDPluginOverlay> rig(makeOverlay);
        put({NDOverlayCross, 2, 2, 4, 4, 1, 1, 0}, 0, 20);
        ASSERT_EQ(setInt("PLUG", "OVERLAY_RED", 10), asynSuccess);
        ASSERT_EQ(setInt("PLUG", "OVERLAY_BLUE", 30), asynSuccess);
        // The colour dimension comes first, second or last depending on the mode; the total stays
        // 3 * 20 * 20 = 1200 elements.
        const std::vector<size_t> dims = mode == NDColorModeRGB1   ? std::vector<size_t>{3, 20, 20}
                                         : mode == NDColorModeRGB2 ? std::vector<size_t>{20, 3, 20}
                                                                   : std::vector<size_t>{20, 20, 3};
        NDArray *out = rig.send(NDUInt16, dims, std::vector<double>(1200, 0), mode);
        ASSERT_NE(out, nullptr);
        std::vector<double> v = valuesOf(out);
        for (int c = 0; c < 3; ++c) {
            // The plane of colour c as a Mono image.
            std::vector<double> plane(400);
            for (size_t y = 0; y < 20; ++y)
                for (size_t x = 0; x < 20; ++x) {
                    // For c = 1, x = 4, y = 2 the index is 133 in RGB1, 144 in RGB2 and 444 in
                    // RGB3.
                    size_t i = mode == NDColorModeRGB1   ? c + 3 * (x + 20 * y)
                               : mode == NDColorModeRGB2 ? x + 20 * (c + 3 * y)
                                                         : x + 20 * (y + 20 * c);
                    plane[x + 20 * y] = v[i];
                }
            std::set<double> values;
            EXPECT_EQ(changed(plane, 20, 0, &values), cross9) << "mode " << mode << " colour " << c;
            // Red 10, green 20 and blue 30 are chosen so that 10 * (c + 1) is the value for plane
            // c; swapped colours would fail.
            EXPECT_EQ(values, (std::set<double>{10.0 * (c + 1)})) << "mode " << mode;
        }
        EXPECT_EQ(colorModeOf(out), mode);
    }
    Rig<NDPluginOverlay> rig(makeOverlay);
    // 256 fits in the 16-bit image but not in 8 bits, which the second array below relies on.
    put({NDOverlayCross, 2, 2, 4, 4, 1, 1, 0}, 0, 256);
    ASSERT_EQ(setInt("PLUG", "OVERLAY_RED", 7), asynSuccess);
    std::set<double> values;
    NDArray *out = rig.send(NDUInt16, {20, 20}, std::vector<double>(400, 0));
    EXPECT_EQ(changed(valuesOf(out), 20, 0, &values), cross9);
    EXPECT_EQ(values, (std::set<double>{256})) << "green alone";
    // Set casts without clamping: 256 in 8 bits is 0.
    out = rig.send(NDUInt8, {20, 20}, std::vector<double>(400, 9));
    // The background is 9 because the drawn value is 0 and would not show on a zero image.
    EXPECT_EQ(changed(valuesOf(out), 20, 9, &values), cross9);
    // The centre pixel is read directly, since values still holds the 256 from the 16-bit image.
    EXPECT_EQ(valuesOf(out)[4 + 20 * 4], 0);
}

TEST(Overlay, ImageSizesAndWhatCannotBeDrawnOn)
{
    Rig<NDPluginOverlay> rig(makeOverlay);
    put({NDOverlayCross, 0, 0, 4, 4, 1, 1, 0}, 0);
    ASSERT_NE(rig.send(NDUInt8, {3, 20, 10}, std::vector<double>(600, 0), NDColorModeRGB1), nullptr);
    // The sizes leave out the colour dimension: {3, 20, 10} in RGB1 is 20 wide and 10 high.
    EXPECT_EQ(getInt("PLUG", "MAX_SIZE_X"), 20);
    EXPECT_EQ(getInt("PLUG", "MAX_SIZE_Y"), 10);
    NDArray *line = rig.send(NDUInt8, {8}, std::vector<double>(8, 1));
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(valuesOf(line), std::vector<double>(8, 1)) << "a line passes unchanged";
    // The missing second dimension is reported as 0, replacing the 10 of the image before.
    EXPECT_EQ(getInt("PLUG", "MAX_SIZE_Y"), 0);
}

/* ---- text ---- */

struct Text {
    const char *name;
    std::string text;
    int font, px, py, sx, sy;
    Pixels pixels;
};

void PrintTo(const Text &t, std::ostream *os) { *os << t.name; }

// Font 0 has cells 6 wide and 13 high; the dash fills columns 0 to 4 of row 6, leaving the last
// column as a gap.
const Pixels dash = block(0, 4, 6, 6);
const Pixels serifedI = join({block(1, 3, 2, 2), block(2, 2, 3, 9), block(1, 3, 10, 10)});

std::vector<Text> texts()
{
    // Glyphs advance by one cell: at position 3,4 the dash after "I" starts at x = 3 + 6 = 9 and y
    // = 4 + 6 = 10. The box cuts by its size, so width 4 keeps columns 0 to 3. At x = 16 the first
    // dash loses column 20 and the second lies wholly outside.
    return {
        {"Dash", "-", 0, 0, 0, 6, 13, dash},
        {"SerifedI", "I", 0, 0, 0, 6, 13, serifedI},
        {"TwoCellsMoved", "I-", 0, 3, 4, 12, 13,
         join({block(4, 6, 6, 6), block(5, 5, 7, 13), block(4, 6, 14, 14), block(9, 13, 10, 10)})},
        {"CutAtTheBoxsWidth", "-", 0, 0, 0, 4, 13, block(0, 3, 6, 6)},
        {"CutAtTheBoxsHeight", "I", 0, 0, 0, 6, 6, join({block(1, 3, 2, 2), block(2, 2, 3, 5)})},
        {"AControlCharacterKeepsItsCell", "\t-", 0, 0, 0, 12, 13, block(6, 10, 6, 6)},
        {"NineByFifteen", "-", 2, 0, 0, 9, 15, block(1, 7, 7, 7)},
        {"AnUnknownFontDrawsNothing", "I", 9, 0, 0, 6, 13, {}},
        {"AtTheImagesEdge", "--", 0, 16, 0, 12, 13, block(16, 19, 6, 6)},
    };
}

class Texts : public ::testing::TestWithParam<Text> {};

TEST_P(Texts, DrawTheirGlyphs)
{
    const Text &t = GetParam();
    Rig<NDPluginOverlay> rig(makeOverlay);
    put({NDOverlayText, t.px, t.py, t.sx, t.sy, 0, 0, 0}, 0);
    ASSERT_EQ(setInt("PLUG", "OVERLAY_FONT", t.font), asynSuccess);
    asynOctetClient text("PLUG", 0, "OVERLAY_DISPLAY_TEXT"), format("PLUG", 0, "OVERLAY_TIMESTAMP_FORMAT");
    ASSERT_EQ(text.write(t.text), asynSuccess);
    ASSERT_EQ(format.write(""), asynSuccess);
    NDArray *out = rig.send(NDUInt8, {20, 20}, std::vector<double>(400, 0));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(changed(valuesOf(out), 20, 0), t.pixels);
}

INSTANTIATE_TEST_SUITE_P(Overlay, Texts, ::testing::ValuesIn(texts()),
                         [](const ::testing::TestParamInfo<Text> &i) { return std::string(i.param.name); });

TEST(Overlay, TheTimeStampFollowsTheTextWithEachArraysTime)
{
    Rig<NDPluginOverlay> rig(makeOverlay);
    put({NDOverlayText, 0, 0, 40, 13, 0, 0, 0}, 0);
    asynOctetClient text("PLUG", 0, "OVERLAY_DISPLAY_TEXT"), format("PLUG", 0, "OVERLAY_TIMESTAMP_FORMAT");
    // Sets both strings, stamps the array and returns the drawn pixels, so a stamped text can be
    // compared with the same characters written out plainly.
    auto drawn = [&](const std::string &t, const std::string &f, epicsUInt32 nsec) {
        EXPECT_EQ(text.write(t), asynSuccess);
        EXPECT_EQ(format.write(f), asynSuccess);
        NDArray *in = makeArray(rig.src.pNDArrayPool, NDUInt8, {40, 13}, std::vector<double>(520, 0));
        in->epicsTS = {1000, nsec};
        return changed(valuesOf(rig.send(in)), 40, 0);
    };
    const Pixels stamped = drawn("I", "%03f", 123456789);
    EXPECT_FALSE(stamped.empty());
    EXPECT_EQ(stamped, drawn("I123", "", 0));
    // The digits are cut and not rounded: 987654321 ns gives 987. The two calls may run in either
    // order, as each writes its own text and format.
    EXPECT_EQ(drawn("I", "%03f", 987654321), drawn("I987", "", 0)) << "a new time, new pixels";
    // 50000000 ns is 0.05 s, so %2f gives "05", and %% gives one percent sign.
    EXPECT_EQ(drawn("", "%% %2f", 50000000), drawn("% 05", "", 0));
}

struct Coupling {
    const char *name;
    std::vector<std::pair<const char *, int>> writes;
    int position, center;
};

void PrintTo(const Coupling &c, std::ostream *os) { *os << c.name; }

// The centre is the position plus half the size in integer division. Size 11 about centre 0 gives
// position -5; size 7 with centre -1 gives -1 - 3 = -4.
const Coupling couplings[] = {
    {"SizeAfterCentreKeepsTheCentre", {{"OVERLAY_CENTER_X", 50}, {"OVERLAY_SIZE_X", 10}}, 45, 50},
    {"SizeAfterPositionKeepsThePosition", {{"OVERLAY_POSITION_X", 5}, {"OVERLAY_SIZE_X", 10}}, 5, 10},
    {"SizeFirstKeepsTheCentre", {{"OVERLAY_SIZE_X", 11}}, -5, 0},
    {"CentreMovesThePosition", {{"OVERLAY_SIZE_X", 7}, {"OVERLAY_CENTER_X", -1}}, -4, -1},
    {"PositionMovesTheCentre", {{"OVERLAY_SIZE_X", 7}, {"OVERLAY_POSITION_X", 3}}, 3, 6},
};

class Couplings : public ::testing::TestWithParam<Coupling> {};

TEST_P(Couplings, FollowTheLastWritten)
{
    const Coupling &c = GetParam();
    Rig<NDPluginOverlay> rig(makeOverlay);
    // The order of the writes is what is tested, because a new size keeps whichever of position
    // and centre was written last.
    for (const auto &w : c.writes) ASSERT_EQ(setInt("PLUG", w.first, w.second, 2), asynSuccess);
    EXPECT_EQ(getInt("PLUG", "OVERLAY_POSITION_X", 2), c.position);
    EXPECT_EQ(getInt("PLUG", "OVERLAY_CENTER_X", 2), c.center);
    // The same in Y, and the other overlays untouched.
    for (const auto &w : c.writes) {
        std::string y = w.first;
        // This relies on each parameter name in the table ending in X, as OVERLAY_SIZE_X becomes
        // OVERLAY_SIZE_Y.
        y.back() = 'Y';
        ASSERT_EQ(setInt("PLUG", y.c_str(), w.second, 2), asynSuccess);
    }
    EXPECT_EQ(getInt("PLUG", "OVERLAY_POSITION_Y", 2), c.position);
    EXPECT_EQ(getInt("PLUG", "OVERLAY_CENTER_Y", 2), c.center);
    EXPECT_EQ(getInt("PLUG", "OVERLAY_POSITION_X", 1), 0);
}

INSTANTIATE_TEST_SUITE_P(Overlay, Couplings, ::testing::ValuesIn(couplings),
                         [](const ::testing::TestParamInfo<Coupling> &i) { return std::string(i.param.name); });

} // namespace
