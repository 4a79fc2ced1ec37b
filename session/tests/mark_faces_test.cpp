// The session's per-frame routine on real photos: one time line, then the
// largest face marked and shown.
#include "velmora/session.h"

#include "velmora/frame_marking.h"
#include "velmora/markers.h"
#include "detect/tests/test_support.h"

#include <opencv2/imgproc.hpp>

#include <regex>

namespace velmora {
namespace {

using testing::CapturedStream;
using testing::EventLog;
using testing::FakeDisplay;

// Used with regex_match, which must consume the whole text, so a second time line or any other
// output fails the test. The character class also admits exponent forms such as 1.2e-05.
const std::regex timeLine(R"(detection time = [0-9.e+-]+ ms\n)");

// Pixels are in OpenCV's BGR order, so 255 comes first. The match is exact: a blended edge pixel
// does not count.
bool isBlue(const cv::Vec3b& p) { return p == cv::Vec3b(255, 0, 0); }

// Some pixel on the circle's rightmost point is marker blue.
::testing::AssertionResult hasBlueCircle(const cv::Mat& image, const Marker& m) {
    // Allows one column of rounding either way: centre x 100 and radius 40 check columns 139 to
    // 141. Columns outside the image are skipped before at(), so a circle whose right edge is cut
    // off counts as missing.
    for (int dx = -1; dx <= 1; ++dx) {
        const cv::Point p(m.center.x + m.radius + dx, m.center.y);
        if (cv::Rect({}, image.size()).contains(p) && isBlue(image.at<cv::Vec3b>(p)))
            return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no blue outline at " << m.center << " r " << m.radius;
}

class MarkFaces : public ::testing::Test {
protected:
    FaceCascade face = testing::loadFaceCascade();
    FaceCascade noNested;
    // Declared before display, which is constructed from it; members are initialised in this
    // order.
    EventLog log;
    FakeDisplay display{log};
    CapturedStream out;
};

TEST_F(MarkFaces, WritesOneTimeLineThenMarksTheLargestFaceInBlueAndShowsIt) {
    const auto& portrait = testing::portraits().front();
    const cv::Mat original = testing::loadPhoto(portrait.file);
    cv::Mat image = original.clone();
    std::string writtenBeforeShow;
    // Copies the output as it stands at the moment of showing. Equality with the final output
    // below then proves that the time line came first and nothing followed it.
    display.onShow = [&] { writtenBeforeShow = out.text(); };

    markFaces(image, face, noNested, 1.0, display, out.file());

    EXPECT_TRUE(std::regex_match(out.text(), timeLine)) << out.text();
    EXPECT_EQ(writtenBeforeShow, out.text());
    ASSERT_EQ(log, EventLog{"show result"});
    EXPECT_EQ(cv::norm(display.shown[0], image, cv::NORM_INF), 0) << "shows the marked image";

    // Detects again on the untouched original, because image now carries the marker.
    const FrameDetections d = detectFrame(original, face, noNested, 1.0);
    ASSERT_EQ(d.faces.size(), 1u);
    EXPECT_TRUE(testing::marksFace(d.faces[0].face, portrait.face));
    const Marker m = faceMarker(d.faces[0].face, 1.0);
    ASSERT_EQ(m.kind, MarkerKind::Circle);
    EXPECT_TRUE(hasBlueCircle(image, m));
    // Only the marker changed: everything well inside the circle is untouched.
    const cv::Rect inner(m.center.x - m.radius / 2, m.center.y - m.radius / 2, m.radius, m.radius);
    // The square's side equals the radius, so its corners lie about 0.71 radii from the centre,
    // clear of the outline: for radius 100, about 71 pixels.
    EXPECT_EQ(cv::norm(image(inner), original(inner), cv::NORM_INF), 0);
}

TEST_F(MarkFaces, LeavesAPhotoWithoutFacesUnmarkedButStillTimesAndShowsIt) {
    const cv::Mat original = testing::loadPhoto("coffee.png");
    cv::Mat image = original.clone();
    markFaces(image, face, noNested, 1.0, display, out.file());
    EXPECT_TRUE(std::regex_match(out.text(), timeLine)) << out.text();
    EXPECT_EQ(log, EventLog{"show result"});
    EXPECT_EQ(cv::norm(image, original, cv::NORM_INF), 0);
}

TEST_F(MarkFaces, DetectsOnAReducedImageAndMapsMarkersBack) {
    const auto& portrait = testing::portraits().front();
    cv::Mat image;
    cv::resize(testing::loadPhoto(portrait.file), image, {1024, 1024}, 0, 0, cv::INTER_LINEAR);
    // Scale 2.0 reduces 1024 to 512 pixels a side, and the rectangles come back in those reduced
    // pixels. Run before markFaces draws on the same image.
    const FrameDetections d = detectFrame(image, face, noNested, 2.0);
    ASSERT_EQ(d.faces.size(), 1u);
    EXPECT_TRUE(testing::marksFace(d.faces[0].face, portrait.face)) << "in half-size pixels";

    markFaces(image, face, noNested, 2.0, display, out.file());
    EXPECT_TRUE(hasBlueCircle(image, faceMarker(d.faces[0].face, 2.0)));
}

TEST_F(MarkFaces, NestedStageFindsEyesInsideTheFaceAndCirclesThemInTheFaceColour) {
    FaceCascade eyes = testing::loadEyeCascade();
    // Enlarged so that the eyes pass the nested stage's 30-pixel minimum.
    cv::Mat original;
    cv::resize(testing::loadPhoto("astronaut.png"), original, {1024, 1024}, 0, 0, cv::INTER_CUBIC);
    const FrameDetections d = detectFrame(original, face, eyes, 1.0);
    ASSERT_EQ(d.faces.size(), 1u);
    const cv::Rect& f = d.faces[0].face;
    ASSERT_FALSE(d.faces[0].nested.empty()) << "no eyes found in " << f;
    for (const cv::Rect& eye : d.faces[0].nested) {
        SCOPED_TRACE(::testing::Message() << "eye " << eye);
        // Nested rectangles are relative to the face's top-left corner, not the image, hence a
        // bounding rectangle at the origin.
        EXPECT_TRUE(cv::Rect({}, f.size()).contains(eye.tl()));
        EXPECT_LT(eye.y + eye.height / 2, f.height * 0.6) << "eyes sit in the upper part of a face";
        EXPECT_GE(eye.width, 30);
    }
    cv::Mat image = original.clone();
    markFaces(image, face, eyes, 1.0, display, out.file());
    // Takes the face as well as the eye, since the eye's position alone does not place it in the
    // image.
    for (const cv::Rect& eye : d.faces[0].nested)
        EXPECT_TRUE(hasBlueCircle(image, nestedMarker(f, eye, 1.0)));
}

TEST_F(MarkFaces, PassesOnTheLibraryErrorForAnImageThatIsNotColour) {
    cv::Mat grey(120, 160, CV_8UC1, cv::Scalar(0));
    EXPECT_THROW(markFaces(grey, face, noNested, 1.0, display, out.file()), cv::Exception);
    // The error must leave before anything is shown; the time line is not checked here.
    EXPECT_TRUE(log.empty());
}

}  // namespace
}  // namespace velmora
