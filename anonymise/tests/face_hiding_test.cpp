#include "velmora/face_hiding.h"

#include "detect/tests/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace velmora {
namespace {

TEST(FaceHiding, AreaIsTheBoxGrownByTheMarginWithinTheImage) {
    struct Case {
        cv::Rect box;
        double margin;
        HidingMask mask;
        cv::Size image;
        cv::Rect area;
    };
    const Case cases[] = {
        {{100, 100, 40, 60}, 0.25, HidingMask::Box, {640, 480}, {90, 85, 60, 90}},
        {{100, 100, 40, 60}, 0, HidingMask::Box, {640, 480}, {100, 100, 40, 60}},
        {{100, 100, 40, 60}, 0.5, HidingMask::Box, {640, 480}, {80, 70, 80, 120}},
        {{0, 0, 40, 40}, 0.25, HidingMask::Box, {640, 480}, {0, 0, 50, 50}},  // clipped at the corner
        {{620, 460, 40, 40}, 0.25, HidingMask::Box, {640, 480}, {610, 450, 30, 30}},
        {{10, 10, 2, 2}, 0.25, HidingMask::Box, {640, 480}, {10, 10, 2, 2}},  // half a pixel rounds to even: 0
        {{10, 10, 6, 6}, 0.25, HidingMask::Box, {640, 480}, {8, 8, 10, 10}},  // 1.5 rounds to 2
        {{700, 10, 20, 20}, 0.25, HidingMask::Box, {640, 480}, {}},           // outside: nothing
        // The ellipse in the grown box...
        {{100, 100, 40, 60}, 0.25, HidingMask::Ellipse, {640, 480}, {90, 85, 60, 90}},
        // ...but never smaller than the one through the box's corners
        // (half-axes 28.3 and 42.4 around 120, 130).
        {{100, 100, 40, 60}, 0, HidingMask::Ellipse, {640, 480}, {91, 87, 58, 86}},
        {{0, 0, 40, 40}, 0.25, HidingMask::Ellipse, {640, 480}, {0, 0, 50, 50}},
        {{10, 10, 0, 5}, 0.25, HidingMask::Ellipse, {640, 480}, {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(hidingArea(c.box, c.margin, c.mask, c.image), c.area)
            << c.box << " margin " << c.margin << (c.mask == HidingMask::Box ? " box" : " ellipse");
}

// Whatever the margin, the ellipse hides every pixel of the box, and leaves
// the grown box's corners as they were.
TEST(FaceHiding, TheEllipseHoldsTheWholeBox) {
    const cv::Rect boxes[] = {{100, 100, 40, 60}, {57, 53, 25, 24}, {50, 50, 3, 9}};
    for (const cv::Rect& box : boxes)
        for (const double margin : {0.0, 0.1, 0.25, 1.0}) {
            SCOPED_TRACE(::testing::Message() << box << " margin " << margin);
            const cv::Rect area = hidingArea(box, margin, HidingMask::Ellipse, {640, 480});
            const cv::Mat mask = hidingMaskOf(box, area, margin, HidingMask::Ellipse);
            ASSERT_EQ(mask.size(), area.size());
            EXPECT_EQ(cv::countNonZero(mask(box - area.tl())), box.area());
            EXPECT_EQ(mask.at<unsigned char>(0, 0), 0);
            EXPECT_EQ(mask.at<unsigned char>(area.height - 1, area.width - 1), 0);
            const cv::Mat whole = hidingMaskOf(box, area, margin, HidingMask::Box);
            EXPECT_EQ(cv::countNonZero(whole), area.area());
        }
}

TEST(FaceHiding, DetailLeftIsFixedAcrossTheFaceWhateverItsSize) {
    struct Case {
        cv::Size area;
        int faceWidth;
        double across;
        cv::Size detail;
    };
    const Case cases[] = {
        {{300, 450}, 200, 4, {6, 9}},  // a large face: 4 across its box, 6 across the area
        {{30, 45}, 20, 4, {6, 9}},     // a small one: the same
        {{12, 12}, 8, 6, {6, 6}},      // never more than half the area's width
        {{1, 3}, 1, 6, {1, 1}},        // at least one
        {{3000, 10}, 2000, 6, {9, 1}},  // a sliver keeps a row
    };
    for (const Case& c : cases) EXPECT_EQ(hidingDetail(c.area, c.faceWidth, c.across), c.detail) << c.area;
}

std::string describe(const HidingStyle& s) {
    const char* how = s.how == FaceHiding::Blur ? "blur" : s.how == FaceHiding::Pixelate ? "pixelate" : "fill";
    return std::string(how) + (s.mask == HidingMask::Box ? " box" : " ellipse") + " margin " +
           std::to_string(s.margin);
}

// Every pixel outside the hidden ones stays as it was; inside every face
// box the picture is replaced by one with far less detail. For every way,
// mask and margin.
TEST(FaceHiding, ChangesEveryFaceAndNothingElse) {
    const cv::Mat photo = testing::loadPhoto("astronaut.png");
    const std::vector<cv::Rect> faces{testing::markedFace("astronaut.png"), {20, 300, 60, 60}, {480, 470, 40, 40}};
    for (const FaceHiding how : {FaceHiding::Blur, FaceHiding::Pixelate, FaceHiding::Fill})
        for (const HidingMask mask : {HidingMask::Box, HidingMask::Ellipse})
            for (const double margin : {0.0, hidingMargin, 0.6}) {
                HidingStyle style;
                style.how = how;
                style.mask = mask;
                style.margin = margin;
                style.fill = cv::Scalar(10, 200, 30);
                SCOPED_TRACE(describe(style));
                cv::Mat hidden = photo.clone();
                hideAreas(hidden, faces, style);
                cv::Mat diff;
                cv::absdiff(photo, hidden, diff);
                cv::Mat changed;
                cv::cvtColor(diff, changed, cv::COLOR_BGR2GRAY);
                cv::Mat may(photo.size(), CV_8U, cv::Scalar(0));
                for (const cv::Rect& face : faces) {
                    const cv::Rect area = hidingArea(face, margin, mask, photo.size());
                    may(area) |= hidingMaskOf(face, area, margin, mask);
                    const cv::Rect box = face & cv::Rect({}, photo.size());
                    EXPECT_GT(cv::countNonZero(changed(box)), box.area() * 8 / 10) << face;
                }
                EXPECT_EQ(cv::countNonZero(changed & ~may), 0) << "pixels changed outside what is hidden";
                // Far less detail: the edges that make a face are gone.
                const cv::Rect face = faces.front();
                cv::Mat before, after;
                cv::Laplacian(photo(face), before, CV_32F);
                cv::Laplacian(hidden(face), after, CV_32F);
                EXPECT_LT(cv::norm(after, cv::NORM_L1), cv::norm(before, cv::NORM_L1) / 3);
                if (how == FaceHiding::Fill) {
                    cv::Mat filled;
                    cv::inRange(hidden, style.fill, style.fill, filled);
                    EXPECT_EQ(cv::countNonZero(filled & may), cv::countNonZero(may));
                }
            }
}

// Detections are found in the reduced detection image: their boxes are
// mapped back to the frame before the margin is added.
TEST(FaceHiding, DetectionsAreHiddenWhereTheyLieInTheFrame) {
    const cv::Mat photo = testing::loadPhoto("astronaut.png");
    FrameDetections detections;
    detections.faces.push_back({{50, 50, 20, 30}, {}, {}, {}});
    cv::Mat viaDetections = photo.clone(), viaBoxes = photo.clone();
    hideFaces(viaDetections, detections, 2.0, HidingStyle{});
    hideAreas(viaBoxes, {{100, 100, 40, 60}}, HidingStyle{});
    EXPECT_EQ(cv::norm(viaDetections, viaBoxes, cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(viaDetections, photo, cv::NORM_INF), 0);
}

}  // namespace
}  // namespace velmora
