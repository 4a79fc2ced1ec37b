#include "velmora/face_hiding.h"

#include "detect/tests/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace velmora {
namespace {

TEST(FaceHiding, AreaIsTheBoxGrownByAQuarterOnEachSideWithinTheImage) {
    struct Case {
        cv::Rect face;
        double scale;
        cv::Size image;
        cv::Rect area;
    };
    const Case cases[] = {
        {{100, 100, 40, 60}, 1.0, {640, 480}, {90, 85, 60, 90}},
        {{50, 50, 20, 30}, 2.0, {640, 480}, {90, 85, 60, 90}},  // mapped back first
        {{0, 0, 40, 40}, 1.0, {640, 480}, {0, 0, 50, 50}},       // clipped at the corner
        {{620, 460, 40, 40}, 1.0, {640, 480}, {610, 450, 30, 30}},
        {{10, 10, 2, 2}, 1.0, {640, 480}, {10, 10, 2, 2}},       // half a pixel rounds to even: 0
        {{10, 10, 6, 6}, 1.0, {640, 480}, {8, 8, 10, 10}},       // 1.5 rounds to 2
        {{700, 10, 20, 20}, 1.0, {640, 480}, {}},                // outside: nothing
    };
    for (const Case& c : cases) EXPECT_EQ(hidingArea(c.face, c.scale, c.image), c.area) << c.face;
}

TEST(FaceHiding, DetailLeftIsFixedAcrossTheFaceWhateverItsSize) {
    struct Case {
        cv::Size area;
        int across;
        cv::Size detail;
    };
    const Case cases[] = {
        {{300, 450}, 8, {8, 12}},   // a large face: 8 blocks across, height in proportion
        {{30, 45}, 8, {8, 12}},     // a small one: the same
        {{12, 12}, 8, {6, 6}},      // never more than half its width
        {{1, 3}, 12, {1, 3}},       // at least one
        {{3000, 10}, 12, {12, 1}},  // a sliver keeps a row
    };
    for (const Case& c : cases) EXPECT_EQ(hidingDetail(c.area, c.across), c.detail) << c.area;
}

// Every pixel outside the hidden areas stays as it was; inside every face
// box the picture is replaced by one with far less detail.
TEST(FaceHiding, ChangesEveryFaceAndNothingElse) {
    const cv::Mat photo = testing::loadPhoto("astronaut.png");
    FrameDetections detections;
    detections.faces.push_back({testing::markedFace("astronaut.png"), {}, {}, {}});
    detections.faces.push_back({{20, 300, 60, 60}, {}, {}, {}});
    for (const FaceHiding how : {FaceHiding::Blur, FaceHiding::Pixelate}) {
        SCOPED_TRACE(how == FaceHiding::Blur ? "blur" : "pixelate");
        cv::Mat hidden = photo.clone();
        hideFaces(hidden, detections, 1.0, how);
        cv::Mat outside(photo.size(), CV_8U, cv::Scalar(255));
        for (const FaceDetection& d : detections.faces) {
            const cv::Rect area = hidingArea(d.face, 1.0, photo.size());
            outside(area).setTo(0);
            cv::Mat diff;
            cv::absdiff(photo(d.face), hidden(d.face), diff);
            cv::Mat changed;
            cv::cvtColor(diff, changed, cv::COLOR_BGR2GRAY);
            EXPECT_GT(cv::countNonZero(changed), d.face.area() * 8 / 10) << d.face;
            if (&d != &detections.faces.front()) continue;
            // Far less detail: the edges that make a face are gone.
            cv::Mat before, after;
            cv::Laplacian(photo(d.face), before, CV_32F);
            cv::Laplacian(hidden(d.face), after, CV_32F);
            EXPECT_LT(cv::norm(after, cv::NORM_L1), cv::norm(before, cv::NORM_L1) / 3) << d.face;
        }
        cv::Mat diff;
        cv::absdiff(photo, hidden, diff);
        cv::Mat changedOutside;
        cv::cvtColor(diff, changedOutside, cv::COLOR_BGR2GRAY);
        changedOutside &= outside;
        EXPECT_EQ(cv::countNonZero(changedOutside), 0);
    }
}

}  // namespace
}  // namespace velmora
