// The shell's arithmetic, as tables of worked cases.
#include "app/resource.h"
#include "app/shell_math.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>

namespace velmora {

std::ostream& operator<<(std::ostream& os, const UnitRect& r) {
    return os << '(' << r.x << ", " << r.y << ", " << r.width << " x " << r.height << ')';
}

namespace {

TEST(DialogBaseUnits, AverageWidthIsPerLetterPairRoundedUpOnHalf) {
    struct Case {
        int alphabetWidth, height;
        DialogBaseUnits expected;
    };
    const Case cases[] = {
        {312, 13, {6, 13}},  // exactly 6 px a letter
        {337, 13, {6, 13}},  // 12.96 a pair, truncated to 12, then halved up: 6
        {338, 15, {7, 15}},  // 13 a pair: 6.5 rounds up
        {390, 15, {8, 15}},  // 15 a pair
        {415, 16, {8, 16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "alphabet " << c.alphabetWidth);
        const DialogBaseUnits got = dialogBaseUnits(c.alphabetWidth, c.height);
        EXPECT_EQ(got.charWidth, c.expected.charWidth);
        EXPECT_EQ(got.charHeight, c.expected.charHeight);
    }
}

TEST(MulDiv, RoundsHalvesAwayFromZero) {
    struct Case {
        int a, b, c, expected;
    };
    const Case cases[] = {
        {7, 6, 4, 11},   // 10.5
        {5, 1, 4, 1},    // 1.25
        {7, 1, 4, 2},    // 1.75
        {-3, 1, 2, -2},  // -1.5
        {-5, 1, 4, -1},  // -1.25
        {0, 9, 4, 0},
        {1 << 20, 1 << 12, 1 << 8, 1 << 24},  // no overflow on the way
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << " * " << c.b << " / " << c.c);
        EXPECT_EQ(mulDiv(c.a, c.b, c.c), c.expected);
    }
}

TEST(DialogUnitsToPixels, ConvertsEachFieldOnItsOwnAxis) {
    struct Case {
        UnitRect units;
        DialogBaseUnits base;
        UnitRect expected;
    };
    const Case cases[] = {
        // The main dialog's client area and buttons, with an 8 x 15 font.
        {{0, 0, 94, 70}, {8, 15}, {0, 0, 188, 131}},  // 131.25
        {{7, 44, 80, 19}, {8, 15}, {14, 83, 160, 36}},  // 82.5 and 35.625 round up
        {{7, 7, 80, 24}, {8, 15}, {14, 13, 160, 45}},
        // The same with a 6 x 13 font: a half pixel rounds away from zero.
        {{7, 44, 80, 19}, {6, 13}, {11, 72, 120, 31}},  // 10.5, 71.5, 30.875
        // The About box's text line: one character height tall.
        {{42, 14, 114, 8}, {7, 14}, {74, 25, 200, 14}},  // 73.5, 24.5, 199.5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.units << " at " << c.base.charWidth << " x "
                                        << c.base.charHeight);
        EXPECT_EQ(dialogUnitsToPixels(c.units, c.base), c.expected);
    }
}

TEST(MinimisedIconOffset, CentresAndTruncatesTowardZero) {
    struct Case {
        int client, icon, expected;
    };
    const Case cases[] = {
        {36, 32, 2}, {33, 32, 1}, {32, 32, 0}, {31, 32, 0},
        {30, 32, 0},  // (-1) / 2 is 0, not -1
        {29, 32, -1}, {0, 32, -15}, {131, 32, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "client " << c.client << ", icon " << c.icon);
        EXPECT_EQ(minimisedIconOffset(c.client, c.icon), c.expected);
    }
}

TEST(AboutBoxCommand, MasksTheSystemsLowFourBits) {
    struct Case {
        unsigned command;
        bool opensAbout;
    };
    const Case cases[] = {
        {res::IDM_ABOUTBOX, true}, {0x0011, true}, {0x0018, true}, {0x001F, true},
        {0x0020, false},           {0x000F, false}, {0x0000, false}, {0x1010, false},
        {res::SC_MOVE, false},     {res::SC_CLOSE, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "0x" << c.command);
        EXPECT_EQ(isAboutBoxCommand(c.command), c.opensAbout);
    }
}

TEST(FitWithin, FramesThatFitKeepTheirSizeLargerOnesKeepTheirAspect) {
    struct Case {
        PixelSize frame, room, shown;
    };
    const Case cases[] = {
        {{640, 480}, {1280, 770}, {640, 480}},     // fits: pixel for pixel
        {{1280, 720}, {1280, 770}, {1280, 720}},   // exactly as wide as the room
        {{1280, 770}, {1280, 770}, {1280, 770}},   // the room exactly
        {{3840, 2160}, {1280, 770}, {1280, 720}},  // width-bound, 16:9 kept
        {{1280, 800}, {1280, 770}, {1232, 770}},   // one side over: height-bound, rounded down
        {{2000, 2000}, {1366, 730}, {730, 730}},
        {{1281, 1}, {1280, 770}, {1280, 1}},       // never below one pixel
        {{1, 5000}, {1280, 770}, {1, 770}},
        {{640, 480}, {0, 0}, {1, 1}},              // no room at all
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frame.width << "x" << c.frame.height << " in "
                                        << c.room.width << "x" << c.room.height);
        const PixelSize shown = fitWithin(c.frame, c.room);
        EXPECT_EQ(shown.width, c.shown.width);
        EXPECT_EQ(shown.height, c.shown.height);
        EXPECT_LE(shown.width, std::max(c.room.width, 1));
        EXPECT_LE(shown.height, std::max(c.room.height, 1));
    }
}

TEST(KeepWithin, AWindowPartlyOrWhollyOutsideMovesTheLeastOntoTheArea) {
    const UnitRect area{0, 0, 1280, 800};
    struct Case {
        UnitRect window, placed;
    };
    const Case cases[] = {
        {{200, 200, 660, 510}, {200, 200, 660, 510}},     // inside: stays
        {{200, 200, 1290, 752}, {0, 48, 1290, 752}},      // too wide: left edge, title bar inside
        {{200, 200, 1282, 750}, {0, 50, 1282, 750}},
        {{3000, 2500, 660, 510}, {620, 290, 660, 510}},   // a monitor that is gone
        {{-900, -700, 660, 510}, {0, 0, 660, 510}},
        {{1000, -20, 660, 510}, {620, 0, 660, 510}},      // title bar above the screen
        {{0, 0, 1280, 800}, {0, 0, 1280, 800}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.window.x << "," << c.window.y);
        EXPECT_EQ(keepWithin(c.window, area), c.placed);
    }
    // An area that does not start at the origin (a panel on the left, a
    // second screen).
    EXPECT_EQ(keepWithin({0, 0, 100, 100}, {1280, 30, 1920, 1050}), (UnitRect{1280, 30, 100, 100}));
}

TEST(ClearOf, AWindowMovesOffAnotherWhereTheScreenHasRoomElseHidesTheLeast) {
    // "result" at the place highgui gives a window it has no record of,
    // 640x480 with its frame, over the main dialog centred on the screen.
    const UnitRect atDefault{200, 200, 642, 500};
    struct Case {
        const char* what;
        UnitRect area, keep, window, placed;
    };
    const Case cases[] = {
        {"already clear of it: stays", {0, 0, 1920, 1080}, {866, 454, 190, 171}, atDefault, atDefault},
        {"over it, room on both sides: the nearer", {0, 0, 1920, 1080}, {866, 454, 190, 171},
         {800, 400, 642, 500}, {1056, 400, 642, 500}},
        {"over it, room below only", {0, 0, 1280, 1024}, {545, 100, 190, 171}, {300, 50, 642, 500},
         {300, 271, 642, 500}},
        // A 1366x768 laptop: no place clears it; beside it hides a strip.
        {"no room: the nearest that hides the least", {0, 0, 1366, 768}, {588, 298, 190, 171}, atDefault,
         {0, 200, 642, 500}},
        {"no place hides less: stays", {0, 0, 1024, 768}, {417, 298, 190, 171}, atDefault, atDefault},
        {"off the screen as well: onto it first", {0, 0, 1920, 1080}, {866, 454, 190, 171},
         {3000, 2500, 642, 500}, {1278, 580, 642, 500}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const UnitRect placed = clearOf(c.window, c.keep, c.area);
        EXPECT_EQ(placed, c.placed) << placed.x << "," << placed.y;
    }
}

}  // namespace
}  // namespace velmora
