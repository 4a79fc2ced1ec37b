#include "app/shell_math.h"

#include "app/resource.h"

namespace velmora {

DialogBaseUnits dialogBaseUnits(int alphabetWidth, int fontHeight) {
    return {(alphabetWidth / 26 + 1) / 2, fontHeight};
}

int mulDiv(int a, int b, int c) {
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

}  // namespace velmora
