/*
 * Checks two parts of the per-frame routine: the text line that reports detection time, captured
 * from a stream and compared exactly, and the BlazeFace stage's choice between all faces and the
 * largest one. The locale test builds its own German locale in a temporary directory, and the face
 * test composes a frame from one portrait at two sizes, so the expected answer is known
 * beforehand.
 */
#include "velmora/frame_marking.h"

#include "detect/tests/test_support.h"

#include <opencv2/imgproc.hpp>

#include <clocale>
#include <cstdlib>

namespace velmora {
namespace {

using testing::BlazeFaceModel;
using testing::CapturedStream;
using testing::loadPhoto;

// %g keeps six significant digits and drops trailing zeros. It turns to exponents below 1e-4 and
// from 1e6 on, hence 1e-05 and 1.23457e+06.
TEST(DetectionTimeLine, UsesThePercentGConversion) {
    const struct {
        double ms;
        const char* line;
    } cases[] = {
        {12.5, "detection time = 12.5 ms\n"},
        {93.123456789, "detection time = 93.1235 ms\n"},
        {0.00001, "detection time = 1e-05 ms\n"},
        {1234567.0, "detection time = 1.23457e+06 ms\n"},
    };
    for (const auto& c : cases) {
        CapturedStream out;
        writeDetectionTime(out.file(), c.ms);
        EXPECT_EQ(out.text(), c.line);
    }
}

// A process whose locale has a decimal comma (Qt adopts the user's) still
// writes the line with a point.
TEST(DetectionTimeLine, KeepsTheDecimalPointInACommaLocale) {
    const std::string dir = ::testing::TempDir() + "velmora-locale";
    const std::string build = "localedef -i de_DE -f UTF-8 " + dir + "/de_DE.UTF-8 2>/dev/null";
    if (std::system(("mkdir -p " + dir).c_str()) != 0 || std::system(build.c_str()) != 0)
        GTEST_SKIP() << "cannot build a German locale here";
    // glibc looks for locales under LOCPATH, so it must be set before setlocale.
    setenv("LOCPATH", dir.c_str(), 1);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    CapturedStream out;
    writeDetectionTime(out.file(), 12.5);
    // Restored before the check, since the locale belongs to the whole process and later tests
    // would inherit it.
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    EXPECT_EQ(out.text(), "detection time = 12.5 ms\n");
}

TEST_F(BlazeFaceModel, TheFrameStageReportsTheLargestFaceUnlessAskedForAll) {
    // Two portraits side by side, one half the size of the other.
    const cv::Mat portrait = loadPhoto("grace_hopper_512x512.jpg");
    cv::Mat frame(512, 1024, CV_8UC3, cv::Scalar::all(90));
    portrait.copyTo(frame(cv::Rect(0, 0, 512, 512)));
    cv::Mat half;
    cv::resize(portrait, half, {256, 256}, 0, 0, cv::INTER_AREA);
    // The small portrait covers x 640 to 895, so a face starting left of 512 belongs to the large
    // one.
    half.copyTo(frame(cv::Rect(640, 128, 256, 256)));

    const FrameDetections all = detectFrameBlazeFace(frame, model(), 1.0, FaceSearch::All, 0.85f);
    ASSERT_EQ(all.faces.size(), 2u);
    const FrameDetections largest = detectFrameBlazeFace(frame, model(), 1.0, FaceSearch::LargestOnly, 0.85f);
    ASSERT_EQ(largest.faces.size(), 1u);
    EXPECT_LT(largest.faces[0].face.x, 512);
    EXPECT_TRUE(largest.faces[0].confidence.has_value());
    EXPECT_EQ(largest.faces[0].landmarks.size(), 6u);
    // At --scale 2 the boxes are in the halved detection image's pixels.
    const FrameDetections halved = detectFrameBlazeFace(frame, model(), 2.0, FaceSearch::LargestOnly, 0.85f);
    ASSERT_EQ(halved.faces.size(), 1u);
    EXPECT_NEAR(halved.faces[0].face.x * 2, largest.faces[0].face.x, 8);
    EXPECT_NEAR(halved.faces[0].face.width * 2, largest.faces[0].face.width, 8);
}

}  // namespace
}  // namespace velmora
