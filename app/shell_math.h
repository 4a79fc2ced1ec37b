// The shell's small arithmetic, kept free of Qt so that it tests as tables.
#pragma once

namespace velmora {

// A dialog's base units: a quarter of the font's average character width is
// one horizontal dialog unit, an eighth of its height one vertical unit.
struct DialogBaseUnits {
    int charWidth = 0;   // average character width, pixels
    int charHeight = 0;  // character height, pixels
};

// The average character width as dialog layout has always measured it: the
// width of the 52 Latin letters A-Z a-z, per pair of letters, rounded up on .5.
DialogBaseUnits dialogBaseUnits(int alphabetWidth, int fontHeight);

// a * b / c rounded to the nearest integer, halves away from zero; c > 0.
int mulDiv(int a, int b, int c);

// A rectangle in dialog units or in pixels.
struct UnitRect {
    int x = 0, y = 0, width = 0, height = 0;
};
bool operator==(const UnitRect& a, const UnitRect& b);

UnitRect dialogUnitsToPixels(const UnitRect& units, const DialogBaseUnits& base);

// Where a minimised window draws its icon along one axis: centred in the
// client extent, truncating toward zero, so an icon wider than the client
// by one pixel still lies at 0.
int minimisedIconOffset(int clientExtent, int iconExtent);

// Whether a window-menu command opens the About box: the system's low four
// bits are ignored.
bool isAboutBoxCommand(unsigned command);

// The size a frame is shown at in a room of `room` pixels: the frame's own
// when it fits, else the largest size of its aspect that fits, each side
// rounded down and at least 1.
struct PixelSize {
    int width = 0, height = 0;
};
bool operator==(const PixelSize& a, const PixelSize& b);
PixelSize fitWithin(const PixelSize& frame, const PixelSize& room);

// Where a window's frame of `width` x `height` goes so that it lies whole in
// the area [left, left + areaWidth) x [top, top + areaHeight): where it is
// when it already does, else moved the least distance along each axis; the
// top left corner (the title bar) stays inside when it is larger.
UnitRect keepWithin(const UnitRect& window, const UnitRect& area);

// Where a window's frame goes, whole in `area`, so that it hides as little of
// `keep` (another window's frame) as it can: where it is when it hides none
// of it, else beside `keep` on the side that hides the least, or in a corner
// of the area when that hides less; of equal places, the nearest.
UnitRect clearOf(const UnitRect& window, const UnitRect& keep, const UnitRect& area);

}  // namespace velmora
