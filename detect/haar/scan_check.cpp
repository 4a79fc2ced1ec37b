/*
 * Compares the raw hits of two scans of one drawn image, the scanner's and OpenCV's, and reports
 * agreement only when they match rectangle for rectangle. The check draws its image from a fixed
 * seed, so repeated checks see the same pixels. Both scans get the same scale factor and no size
 * limits.
 */
#include "scan_check.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <tuple>
#include <vector>

namespace velmora {
namespace {

bool byPosition(const cv::Rect& a, const cv::Rect& b) {
    return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
}

}  // namespace

cv::Mat syntheticFace(int s, int seed) {
    cv::Mat img(s, s, CV_8U, cv::Scalar(60));
    cv::Mat noise(s, s, CV_8U);
    cv::RNG rng(seed);
    // The matrix is 8-bit, so negative samples saturate to 0 and the noise only brightens the
    // grey.
    rng.fill(noise, cv::RNG::NORMAL, 0, 12);
    img += noise;
    const auto at = [s](double x, double y) { return cv::Point(cvRound(s * x), cvRound(s * y)); };
    const auto size = [s](double w, double h) { return cv::Size(cvRound(s * w), cvRound(s * h)); };
    cv::ellipse(img, at(0.5, 0.5), size(0.32, 0.42), 0, 0, 360, cv::Scalar(190), cv::FILLED);  // head
    for (double x : {0.36, 0.64}) cv::ellipse(img, at(x, 0.42), size(0.08, 0.035), 0, 0, 360, cv::Scalar(40), cv::FILLED);
    // cv::line needs a thickness of at least 1, and s / 40 is 0 below 40 pixels.
    const int brow = std::max(1, s / 40);
    cv::line(img, at(0.27, 0.34), at(0.44, 0.33), cv::Scalar(70), brow);
    cv::line(img, at(0.56, 0.33), at(0.73, 0.34), cv::Scalar(70), brow);
    cv::ellipse(img, at(0.5, 0.58), size(0.05, 0.03), 0, 0, 360, cv::Scalar(120), cv::FILLED);  // nose
    cv::ellipse(img, at(0.5, 0.72), size(0.13, 0.03), 0, 0, 360, cv::Scalar(90), cv::FILLED);   // mouth
    cv::GaussianBlur(img, img, {0, 0}, 1.0);
    return img;
}

bool agreesWithOpenCv(const HaarScanner& scanner, cv::CascadeClassifier& cascade, haar::Kernel kernel) {
    if (scanner.window() != cascade.getOriginalWindowSize()) return false;
    const cv::Mat image = syntheticFace(64, 1);
    constexpr double scaleFactor = 1.1;
    std::vector<cv::Rect> expected;
    // With minNeighbors 0 the hits come back ungrouped.
    cascade.detectMultiScale(image, expected, scaleFactor, 0, 0);
    std::vector<cv::Rect> found;
    for (const auto& hits : scanner.scan(image, cascadeScales(scanner.window(), image.size(), scaleFactor, {}, {}), kernel))
        found.insert(found.end(), hits.begin(), hits.end());
    clipToImage(found, image.size());
    // Only the order is levelled out: a hit found twice must still appear twice in both lists.
    std::sort(expected.begin(), expected.end(), byPosition);
    std::sort(found.begin(), found.end(), byPosition);
    return found == expected;
}

}  // namespace velmora
