#include "detect/haar/haar_scan.h"

#include "velmora/face_search.h"
#include "detect/haar/scan_check.h"

#include "detect/tests/test_support.h"

#include <hwy/targets.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <tuple>

#include <unistd.h>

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

// The number a cascade file must hold for OpenCV to compare stage sums with
// `wanted`: it reads the file's value as a float and takes 1e-5 off in float.
float fileThresholdFor(float wanted) {
    float v = wanted + 1e-5f;
    while (v - 1e-5f < wanted) v = std::nextafter(v, HUGE_VALF);
    while (v - 1e-5f > wanted) v = std::nextafter(v, -HUGE_VALF);
    return v;
}

// A two-stage cascade whose second stage sum sits on its threshold, so that
// only OpenCV's own rounding decides it: double additions in stump order.
// Stage 0 is one real stump, so that some windows reach stage 1 and some do
// not. Stage 1 starts with `start` (one stump or two), then adds `step`
// `steps` times; every such addition rounds back to the sum before it, while
// the exact sum (or any other order, or float) ends on the other side of
// `threshold`. A decision taken early on a bound without enough margin for
// that rounding, or a sum in another order or precision, changes every hit.
// A cascade file for one test: OpenCV's own, or one written for it (under a
// name of this process's own, removed when done).
struct CascadeFile {
    std::string path;
    bool written = false;
    CascadeFile(std::string p, bool w) : path(std::move(p)), written(w) {}
    CascadeFile(CascadeFile&& other) noexcept : path(std::move(other.path)), written(other.written) {
        other.written = false;
    }
    CascadeFile(const CascadeFile&) = delete;
    CascadeFile& operator=(const CascadeFile&) = delete;
    ~CascadeFile() {
        if (written) std::remove(path.c_str());
    }
};

// The feature's rectangles, as the file holds them, are `rects`.
CascadeFile thresholdCascade(const std::string& name, const std::vector<float>& start, float step, int steps,
                             float threshold, const std::string& rects) {
    std::ostringstream stumps;
    auto stump = [&](float left, float right) {
        char line[160];
        std::snprintf(line, sizeof line,
                      "<_><internalNodes>0 -1 0 4.0141958743333817e-03</internalNodes>"
                      "<leafValues>%.9g %.9g</leafValues></_>\n",
                      static_cast<double>(left), static_cast<double>(right));
        stumps << line;
    };
    for (const float v : start) stump(v, v);
    for (int i = 0; i < steps; ++i) stump(step, step);
    const int count = static_cast<int>(start.size()) + steps;
    const std::string path = ::testing::TempDir() + "/velmora_" + name + "_" + std::to_string(getpid()) + ".xml";
    std::ofstream out(path);
    char thresholds[80];
    std::snprintf(thresholds, sizeof thresholds, "%.9g", static_cast<double>(fileThresholdFor(threshold)));
    out << "<?xml version=\"1.0\"?>\n<opencv_storage>\n"
           "<cascade type_id=\"opencv-cascade-classifier\"><stageType>BOOST</stageType>\n"
           "<featureType>HAAR</featureType><height>20</height><width>20</width>\n"
           "<stageParams><maxWeakCount>" << count << "</maxWeakCount></stageParams>\n"
           "<featureParams><maxCatCount>0</maxCatCount></featureParams>\n"
           "<stageNum>2</stageNum>\n<stages>\n"
           "<_><maxWeakCount>1</maxWeakCount><stageThreshold>" << fileThresholdFor(0.5f) << "</stageThreshold>\n"
           "<weakClassifiers><_><internalNodes>0 -1 0 4.0141958743333817e-03</internalNodes>"
           "<leafValues>0. 1.</leafValues></_></weakClassifiers></_>\n"
           "<_><maxWeakCount>" << count << "</maxWeakCount><stageThreshold>" << thresholds
        << "</stageThreshold>\n<weakClassifiers>\n" << stumps.str() << "</weakClassifiers></_>\n"
           "</stages>\n<features><_><rects>" << rects << "</rects></_></features>"
           "</cascade>\n</opencv_storage>\n";
    return {path, true};
}

// Sums that OpenCV's double additions leave at the threshold (a stage that
// passes), though exactly they lie below it.
CascadeFile passesOnlyByRounding() {
    const float a = 1.0f + 0x1p-23f;
    // 0.375 of a double's unit in [1, 2): each subtraction rounds back to a.
    // Weights that are no integers: the feature takes float arithmetic.
    return thresholdCascade("passes_by_rounding", {a}, -0x3p-55f, 40, a,
                            "<_>2 3 15 12 -0.75</_><_>2 7 15 4 2.5</_><_>4 0 5 6 0.3</_>");
}

// Sums that stay just below the threshold (a stage that fails), though
// exactly they lie above it.
CascadeFile failsOnlyByRounding() {
    // 1 - 2^-53, then 0.375 of a double's unit in [0.5, 1) at a time.
    return thresholdCascade("fails_by_rounding", {1.0f, -0x1p-53f}, 0x3p-56f, 40, 1.0f,
                            "<_>3 7 14 4 -1.</_><_>3 9 14 2 2.</_>");
}

CascadeFile faceCascade() { return {cascadePath("haarcascade_frontalface_alt.xml"), false}; }

struct ScanCase {
    std::string name;
    std::function<cv::Mat()> image;  // 8-bit grey
    double scaleFactor = 1.1;
    std::function<CascadeFile()> cascade = faceCascade;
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
    const CascadeFile file = c.cascade();
    cv::CascadeClassifier cascade;
    ASSERT_TRUE(cascade.load(file.path));
    const std::optional<StumpCascade> stumps = testing::stumpCascadeOf(file.path);
    ASSERT_TRUE(stumps);
    const HaarScanner scanner(*stumps);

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
        ScanCase{"flat_with_blocks", flatWithBlocks},
        // Stage sums on the threshold, decided by rounding alone.
        ScanCase{"passes_by_rounding", [] { return noise({97, 83}, 5, 1.5); }, 1.1, passesOnlyByRounding},
        ScanCase{"fails_by_rounding", [] { return noise({97, 83}, 6, 1.5); }, 1.1, failsOnlyByRounding}),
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
