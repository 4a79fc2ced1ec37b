/*
 * Integer-only geometry without state: each function works from its arguments alone. Dialog units
 * go through mulDiv to become pixels, and fitWithin scales a frame down to a room. The
 * two-rectangle keepWithin applies the one-axis version to x and y, and clearOf passes every
 * candidate place through it before comparing what each hides.
 */
#include "app/shell_math.h"

#include <algorithm>

#include "app/resource.h"

namespace velmora {

DialogBaseUnits dialogBaseUnits(int alphabetWidth, int fontHeight) {
    // Halving after adding 1 does the rounding: a width of 365 gives 14 per pair, then 15 / 2 = 7.
    return {(alphabetWidth / 26 + 1) / 2, fontHeight};
}

int mulDiv(int a, int b, int c) {
    // The 64-bit product cannot overflow. Division truncates toward zero, so half of c is added
    // with the product's sign: -5 * 1 / 2 becomes -6 / 2 = -3.
    const long long product = static_cast<long long>(a) * b;
    const long long half = c / 2;
    return static_cast<int>((product >= 0 ? product + half : product - half) / c);
}

bool operator==(const UnitRect& a, const UnitRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height;
}

UnitRect dialogUnitsToPixels(const UnitRect& units, const DialogBaseUnits& base) {
    return {mulDiv(units.x, base.charWidth, 4), mulDiv(units.y, base.charHeight, 8),
            mulDiv(units.width, base.charWidth, 4), mulDiv(units.height, base.charHeight, 8)};
}

int minimisedIconOffset(int clientExtent, int iconExtent) {
    return (clientExtent - iconExtent + 1) / 2;
}

bool isAboutBoxCommand(unsigned command) {
    return (command & res::sysCommandMask) == res::IDM_ABOUTBOX;
}

bool operator==(const PixelSize& a, const PixelSize& b) {
    return a.width == b.width && a.height == b.height;
}

PixelSize fitWithin(const PixelSize& frame, const PixelSize& room) {
    if (frame.width <= room.width && frame.height <= room.height) return frame;
    // Raising the room to 1 keeps an empty one from giving a zero side, and the 64-bit type
    // carries the products below. 1920x1080 in 1272x684 is height-bound: 1920 * 684 / 1080 = 1216,
    // so 1216x684.
    const long long w = std::max(room.width, 1), h = std::max(room.height, 1);
    // Width-bound when the frame is relatively wider than the room.
    if (static_cast<long long>(frame.width) * h >= static_cast<long long>(frame.height) * w)
        return {static_cast<int>(w), static_cast<int>(std::max(1LL, frame.height * w / frame.width))};
    return {static_cast<int>(std::max(1LL, frame.width * h / frame.height)), static_cast<int>(h)};
}

namespace {

int keepWithin(int start, int extent, int areaStart, int areaExtent) {
    const int last = areaStart + areaExtent - extent;  // the last start that fits
    // The outer max wins when the extent exceeds the area and last falls before areaStart.
    return std::max(areaStart, std::min(start, last));
}

// The area two rectangles share.
long long overlap(const UnitRect& a, const UnitRect& b) {
    const long long w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
    const long long h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
    // Both sides are tested because two negative ones would multiply to a positive area.
    return w > 0 && h > 0 ? w * h : 0;
}

long long distance(const UnitRect& a, const UnitRect& b) {
    const long long dx = a.x - b.x;
    const long long dy = a.y - b.y;
    return dx * dx + dy * dy;
}

}  // namespace

UnitRect clearOf(const UnitRect& window, const UnitRect& keep, const UnitRect& area) {
    const UnitRect here = keepWithin(window, area);
    const int w = window.width;
    const int h = window.height;
    const int right = area.x + area.width - w;
    const int bottom = area.y + area.height - h;
    // Places beside keep may stick out of the area; the loop pulls them back in, perhaps over keep
    // again.
    const UnitRect candidates[] = {
        here,
        {keep.x - w, here.y, w, h},            // left of it
        {keep.x + keep.width, here.y, w, h},   // right of it
        {here.x, keep.y - h, w, h},            // above it
        {here.x, keep.y + keep.height, w, h},  // below it
        {area.x, area.y, w, h},
        {right, area.y, w, h},
        {area.x, bottom, w, h},
        {right, bottom, w, h},
    };
    UnitRect best = here;
    long long bestHidden = overlap(here, keep);
    for (const UnitRect& c : candidates) {
        const UnitRect placed = keepWithin(c, area);
        const long long hidden = overlap(placed, keep);
        // Strict comparisons let the earlier candidate win a full tie, and here, at distance 0,
        // stays whenever nothing hides less.
        if (hidden < bestHidden || (hidden == bestHidden && distance(placed, here) < distance(best, here))) {
            best = placed;
            bestHidden = hidden;
        }
    }
    return best;
}

UnitRect keepWithin(const UnitRect& window, const UnitRect& area) {
    return {keepWithin(window.x, window.width, area.x, area.width),
            keepWithin(window.y, window.height, area.y, area.height), window.width, window.height};
}

}  // namespace velmora
