#include "detect/haar_scan.h"

#include "velmora/face_search.h"
#include "detect/scan_check.h"

#include "detect/tests/test_support.h"

#include <hwy/targets.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <functional>
#include <tuple>

namespace velmora {
namespace {

using testing::cascadePath;
using testing::equalisedGrey;
using testing::loadPhoto;
using testing::sorted;

cv::Mat noise(cv::Size size, std::uint64_t seed, double blur) {
    cv::Mat image(size, CV_8U);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    if (blur > 0) cv::GaussianBlur(image, image, {0, 0}, blur);
    return image;
}

// Drawn faces of several sizes on smooth noise: many raw hits, at many sizes.
cv::Mat facesOnNoise(std::uint64_t seed) {
    cv::Mat image = noise({211, 163}, seed, 2.0);
    syntheticFace(90, 3).copyTo(image(cv::Rect(10, 20, 90, 90)));
    syntheticFace(47, 4).copyTo(image(cv::Rect(130, 100, 47, 47)));
    return image;
}

// Flat areas (windows without variance) beside sharp edges.
cv::Mat flatWithBlocks() {
    cv::Mat image(120, 170, CV_8U, cv::Scalar(128));
    cv::rectangle(image, {20, 15, 60, 50}, cv::Scalar(30), cv::FILLED);
    cv::rectangle(image, {90, 40, 50, 70}, cv::Scalar(250), cv::FILLED);
    return image;
}

struct ScanCase {
    std::string name;
    std::function<cv::Mat()> image;  // 8-bit grey
    double scaleFactor = 1.1;
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

// Runs `check` once per kernel target compiled in and supported by this
// CPU, each chosen by Highway's dispatch through its test mock, and once on
// the compile flags' baseline (HWY_STATIC_DISPATCH).
void forEveryTarget(const std::function<void(haar::Kernel)>& check) {
    const std::vector<std::int64_t> targets = haar::compiledTargets();
    ASSERT_FALSE(targets.empty());
    struct Unmock {
        ~Unmock() { hwy::SetSupportedTargetsForTest(0); }
    } unmock;
    for (const std::int64_t target : targets) {
        hwy::SetSupportedTargetsForTest(target);
        SCOPED_TRACE(hwy::TargetName(target));
        ASSERT_EQ(haar::dispatchedTargetName(), hwy::TargetName(target)) << "dispatch follows the mock";
        check(haar::Kernel::Dispatched);
    }
    hwy::SetSupportedTargetsForTest(0);
    SCOPED_TRACE("baseline " + haar::baselineTargetName());
    check(haar::Kernel::Baseline);
}

TEST(KernelTargets, EveryCompiledSimdTargetThisCpuHasIsDispatched) {
    std::vector<std::string> names;
    for (const std::int64_t t : haar::compiledTargets()) names.push_back(hwy::TargetName(t));
    // Whatever else this CPU has, x86-64 machines that build this have SSSE3,
    // and the scalar target is always compiled.
    EXPECT_GE(names.size(), 2u) << ::testing::PrintToString(names);
    EXPECT_EQ(names.back(), haar::baselineTargetName());
    EXPECT_EQ(names.front(), haar::dispatchedTargetName());
}

class FastScan : public ::testing::TestWithParam<ScanCase> {};

// At every size OpenCV would scan, the fast scan's raw hits are OpenCV's,
// on every instruction set the kernel was compiled for that this CPU has.
TEST_P(FastScan, FindsExactlyOpenCvsRawHitsAtEverySize) {
    const ScanCase& c = GetParam();
    const cv::Mat image = c.image();
    cv::CascadeClassifier cascade;
    ASSERT_TRUE(cascade.load(cascadePath("haarcascade_frontalface_alt.xml")));
    const HaarScanner scanner(*testing::stumpCascadeOf(cascadePath("haarcascade_frontalface_alt.xml")));

    const std::vector<float> scales = cascadeScales(scanner.window(), image.size(), c.scaleFactor, {}, {});
    ASSERT_FALSE(scales.empty());
    std::vector<std::vector<cv::Rect>> expected;
    for (float s : scales) {
        const cv::Size w(cvRound(scanner.window().width * s), cvRound(scanner.window().height * s));
        expected.push_back(sorted(rawHitsAtSize(cascade, image, w, c.scaleFactor)));
    }
    forEveryTarget([&](haar::Kernel kernel) {
        // All sizes in one call, as the searches batch them.
        const std::vector<std::vector<cv::Rect>> found = scanner.scan(image, scales, kernel);
        ASSERT_EQ(found.size(), scales.size());
        for (std::size_t i = 0; i < scales.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "scale " << scales[i]);
            std::vector<cv::Rect> hits = found[i];
            clipToImage(hits, image.size());
            EXPECT_EQ(sorted(hits), expected[i]);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    PhotosAndSeededImages, FastScan,
    ::testing::Values(
        ScanCase{"grace", [] { return equalisedGrey("grace_hopper_512x512.jpg"); }},
        ScanCase{"astronaut", [] { return equalisedGrey("astronaut.png"); }},
        ScanCase{"camera", [] { return equalisedGrey("camera.png"); }},
        ScanCase{"coffee", [] { return equalisedGrey("coffee.png"); }},
        ScanCase{"chelsea", [] { return equalisedGrey("chelsea.png"); }},
        ScanCase{"rocket", [] { return equalisedGrey("rocket.jpg"); }},
        ScanCase{"brick", [] { return equalisedGrey("brick.png"); }},
        // A region, as the largest-face refinement scans: not continuous.
        ScanCase{"astronaut_region", [] { return equalisedGrey("astronaut.png")(cv::Rect(131, 21, 181, 177)); }},
        ScanCase{"noise_sf105", [] { return noise({160, 120}, 1, 0); }, 1.05},
        ScanCase{"smooth_noise_sf125", [] { return noise({203, 151}, 2, 1.5); }, 1.25},
        ScanCase{"faces_on_noise", [] { return facesOnNoise(3); }},
        ScanCase{"faces_on_noise_sf105", [] { return facesOnNoise(4); }, 1.05},
        ScanCase{"flat_with_blocks", flatWithBlocks}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return info.param.name; });

TEST(FastScanStartUpCheck, PassesForTheSameCascadeAndCatchesADifferentOne) {
    cv::CascadeClassifier alt;
    ASSERT_TRUE(alt.load(cascadePath("haarcascade_frontalface_alt.xml")));
    const HaarScanner same(*testing::stumpCascadeOf(cascadePath("haarcascade_frontalface_alt.xml")));
    const HaarScanner other(*testing::stumpCascadeOf(cascadePath("haarcascade_profileface.xml")));
    forEveryTarget([&](haar::Kernel kernel) {
        EXPECT_TRUE(agreesWithOpenCv(same, alt, kernel));
        EXPECT_FALSE(agreesWithOpenCv(other, alt, kernel));
    });
    // The check means something only if OpenCV finds faces on its image.
    std::vector<cv::Rect> hits;
    alt.detectMultiScale(syntheticFace(64, 1), hits, 1.1, 0);
    EXPECT_GE(hits.size(), 10u);
}

}  // namespace
}  // namespace velmora
