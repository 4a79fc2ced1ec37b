// The shell's arithmetic, as tables of worked cases.
#include "app/resource.h"
#include "app/shell_math.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace velmora
