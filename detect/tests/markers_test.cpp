/*
 * Pins down the exact integer geometry and the colours of face markers, so that a change in
 * rounding or in a limit of the aspect rule fails a named case. The geometry tests turn a
 * rectangle and a scale into a marker or an image size and compare it with literal numbers. The
 * drawing test paints on small black images and reads single pixels back. The tests share no
 * state, so their order does not matter.
 */
#include "velmora/markers.h"

#include <gtest/gtest.h>

#include <limits>

namespace velmora {
namespace {

struct MarkerCase {
    const char* what;
    cv::Rect face;
    double scale;
    Marker expected;
};

// Both limits are exclusive: 30/40 = 0.75 and 39/30 = 1.3 still give rectangles. A circle's radius
// is a quarter of width plus height, so 64x50 gives 114 / 4 = 28.5, which rounds to the even 28.
// Scaling comes before rounding: at scale 2 the centre 26.5 becomes 53, not twice the rounded 26.
// At scale 1.5 the corner (3, 5) becomes (4.5, 7.5) and rounds to (4, 8).
TEST(FaceMarker, FollowsTheAspectRuleAndRoundsTiesToEven) {
    const MarkerCase cases[] = {
        {"aspect exactly 0.75 is not near square", {0, 0, 30, 40}, 1.0,
         Marker::rectangle({0, 0}, {29, 39})},
        {"aspect exactly 1.3 is not near square", {0, 0, 39, 30}, 1.0,
         Marker::rectangle({0, 0}, {38, 29})},
        {"aspect 0.76 is near square", {0, 0, 38, 50}, 1.0, Marker::circle({19, 25}, 22)},
        {"aspect 1.28 is near square", {0, 0, 64, 50}, 1.0, Marker::circle({32, 25}, 28)},
        {"0/0 is not a number: rectangle", {5, 6, 0, 0}, 1.0, Marker::rectangle({5, 6}, {4, 5})},
        {"zero height is an infinite aspect: rectangle", {5, 6, 10, 0}, 1.0,
         Marker::rectangle({5, 6}, {14, 5})},
        {"halves round to even: 26.5, 35.5, 15.5", {11, 20, 31, 31}, 1.0,
         Marker::circle({26, 36}, 16)},
        {"far corner is the last pixel inside", {40, 50, 60, 40}, 1.0,
         Marker::rectangle({40, 50}, {99, 89})},
        {"scale 2 maps circle back to full size", {11, 20, 31, 31}, 2.0,
         Marker::circle({53, 71}, 31)},
        {"scale 2 maps rectangle corners back", {40, 50, 60, 40}, 2.0,
         Marker::rectangle({80, 100}, {198, 178})},
        {"scale 1.5 rounds the mapped corner", {3, 5, 60, 40}, 1.5,
         Marker::rectangle({4, 8}, {93, 66})},
    };
    for (const MarkerCase& c : cases) {
        SCOPED_TRACE(c.what);
        const Marker m = faceMarker(c.face, c.scale);
        // Checked apart from the whole marker because the message below prints centre, radius and
        // corners but not the kind.
        EXPECT_EQ(m.kind, c.expected.kind);
        EXPECT_TRUE(m == c.expected) << "centre " << m.center << " r " << m.radius << " corners "
                                     << m.corner1 << " " << m.corner2;
    }
}

// The nested rectangle is relative to the face's corner, so the two offsets add up: x is 100 + 10
// + 15 = 125, and y is 80 + 15 + 15.5 = 110.5, which rounds to 110. The aspect of 4 in the second
// case would give a rectangle under the rule for faces.
TEST(FaceMarker, NestedObjectsAlwaysGetCirclesRelativeToTheirFace) {
    EXPECT_TRUE(nestedMarker({100, 80, 60, 60}, {10, 15, 30, 31}, 1.0) ==
                Marker::circle({125, 110}, 15));
    // Far from square, still a circle.
    EXPECT_TRUE(nestedMarker({0, 0, 60, 60}, {0, 0, 40, 10}, 2.0) == Marker::circle({40, 10}, 25));
}

TEST(DetectionImageSize, DividesByTheScaleAndRoundsTiesToEven) {
    struct Case {
        cv::Size image;
        double scale;
        cv::Size expected;
    } const cases[] = {
        {{641, 481}, 2.0, {320, 240}},  // 320.5 -> 320, 240.5 -> 240
        {{643, 483}, 2.0, {322, 242}},  // 321.5 -> 322, 241.5 -> 242
        {{640, 480}, 1.0, {640, 480}},
        {{640, 480}, 3.0, {213, 160}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.image << " / " << c.scale);
        EXPECT_EQ(detectionImageSize(c.image, c.scale), c.expected);
    }
}

TEST(MarkerPalette, EightFixedColoursInBgrOrderReusedModuloEight) {
    const std::array<cv::Scalar, 8> expected{{{255, 0, 0, 0},
                                              {255, 128, 0, 0},
                                              {255, 255, 0, 0},
                                              {0, 255, 0, 0},
                                              {0, 128, 255, 0},
                                              {0, 255, 255, 0},
                                              {0, 0, 255, 0},
                                              {255, 0, 255, 0}}};
    EXPECT_EQ(markerPalette(), expected);
    EXPECT_EQ(markerColour(0), cv::Scalar(255, 0, 0, 0));
    // Indexes wrap at the palette's length: 8 starts again at 0, and 15 is 15 - 8 = 7.
    EXPECT_EQ(markerColour(8), markerColour(0));
    EXPECT_EQ(markerColour(15), markerColour(7));
}

TEST(DrawMarker, DrawsThreePixelOutlinesClippedToTheImage) {
    cv::Mat image(100, 100, CV_8UC3, cv::Scalar::all(0));
    const cv::Scalar blue(255, 0, 0);
    drawMarker(image, Marker::rectangle({20, 20}, {59, 49}), blue);
    // Takes x before y, as the marker corners do, and swaps them because cv::Mat::at expects the
    // row first.
    const auto at = [&](int x, int y) { return image.at<cv::Vec3b>(y, x); };
    EXPECT_EQ(at(20, 30), cv::Vec3b(255, 0, 0));  // on the left edge
    EXPECT_EQ(at(21, 30), cv::Vec3b(255, 0, 0));  // thickness 3 around it
    EXPECT_EQ(at(19, 30), cv::Vec3b(255, 0, 0));
    EXPECT_EQ(at(23, 30), cv::Vec3b(0, 0, 0));    // inside stays untouched
    EXPECT_EQ(at(59, 49), cv::Vec3b(255, 0, 0));  // through the far corner

    // A circle that crosses the border is drawn in part, without error.
    cv::Mat edge(50, 50, CV_8UC3, cv::Scalar::all(0));
    // The centre lies on the left border, so half of the circle falls outside. Its rightmost
    // point, x = 0 + 10 at y = 25, is inside and must be painted.
    drawMarker(edge, Marker::circle({0, 25}, 10), blue);
    EXPECT_EQ(edge.at<cv::Vec3b>(25, 10), cv::Vec3b(255, 0, 0));
}

}  // namespace
}  // namespace velmora
