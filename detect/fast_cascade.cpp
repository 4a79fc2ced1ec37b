/*
 * Keeps one process-wide list that pairs loaded cascades with the scanners that may replace
 * OpenCV's scan for them. attachFastScan builds a scanner from the file, compares it with OpenCV
 * through agreesWithOpenCv and only then lists it; fastScanFor looks it up by the identity of the
 * cascade's implementation. A mutex guards the list, and scanners are handed out as shared,
 * constant objects, so one in use outlives its entry.
 */
#include "detect/fast_cascade.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

namespace velmora {
namespace {

using CascadeImpl = cv::BaseCascadeClassifier;

struct Served {
    // The loaded cascade's implementation: a new load replaces it, and an
    // expired or different owner never matches again.
    std::weak_ptr<CascadeImpl> cascade;
    std::shared_ptr<const HaarScanner> scanner;
};

std::mutex servedMutex;
std::vector<Served> served;

bool sameOwner(const std::weak_ptr<CascadeImpl>& a, const std::shared_ptr<CascadeImpl>& b) {
    // Neither ordered before the other means the same owner. This works on expired pointers too,
    // and a new cascade at a reused address does not match.
    return !a.owner_before(b) && !b.owner_before(a);
}

bool byPosition(const cv::Rect& a, const cv::Rect& b) {
    return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
}

}  // namespace

cv::Mat syntheticFace(int s, int seed) {
    cv::Mat img(s, s, CV_8U, cv::Scalar(60));
    cv::Mat noise(s, s, CV_8U);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::NORMAL, 0, 12);
    // Added before the shapes are drawn, so the head covers it and only the background is noisy.
    // Negative noise saturates to 0 in 8 bits, so it only brightens.
    img += noise;
    const auto at = [s](double x, double y) { return cv::Point(cvRound(s * x), cvRound(s * y)); };
    const auto size = [s](double w, double h) { return cv::Size(cvRound(s * w), cvRound(s * h)); };
    cv::ellipse(img, at(0.5, 0.5), size(0.32, 0.42), 0, 0, 360, cv::Scalar(190), cv::FILLED);  // head
    for (double x : {0.36, 0.64}) cv::ellipse(img, at(x, 0.42), size(0.08, 0.035), 0, 0, 360, cv::Scalar(40), cv::FILLED);
    const int brow = std::max(1, s / 40);
    cv::line(img, at(0.27, 0.34), at(0.44, 0.33), cv::Scalar(70), brow);
    cv::line(img, at(0.56, 0.33), at(0.73, 0.34), cv::Scalar(70), brow);
    cv::ellipse(img, at(0.5, 0.58), size(0.05, 0.03), 0, 0, 360, cv::Scalar(120), cv::FILLED);  // nose
    cv::ellipse(img, at(0.5, 0.72), size(0.13, 0.03), 0, 0, 360, cv::Scalar(90), cv::FILLED);   // mouth
    cv::GaussianBlur(img, img, {0, 0}, 1.0);
    return img;
}

bool agreesWithOpenCv(const HaarScanner& scanner, const cv::CascadeClassifier& cascade, haar::Kernel kernel) {
    const cv::Mat image = syntheticFace(64, 1);
    constexpr double scaleFactor = 1.1;
    std::vector<cv::Rect> expected;
    // detectMultiScale is not const, but only reads the cascade.
    const_cast<cv::CascadeClassifier&>(cascade).detectMultiScale(image, expected, scaleFactor, 0, 0);
    std::vector<cv::Rect> found;
    for (const auto& hits : scanner.scan(image, cascadeScales(scanner.window(), image.size(), scaleFactor, {}, {}), kernel))
        found.insert(found.end(), hits.begin(), hits.end());
    // OpenCV clips its own hits to the image, so these must be clipped before the two lists can be
    // equal.
    clipToImage(found, image.size());
    // The order of hits carries no meaning, so both lists are sorted; the comparison still notices
    // a missing, extra or repeated rectangle.
    std::sort(expected.begin(), expected.end(), byPosition);
    std::sort(found.begin(), found.end(), byPosition);
    return found == expected;
}

bool attachFastScan(const cv::CascadeClassifier& cascade, const std::string& path) {
    if (cascade.empty()) return false;
    std::shared_ptr<const HaarScanner> scanner;
    try {
        std::optional<StumpCascade> stumps = readStumpCascade(path);
        // The file may have changed since OpenCV read it: the window must match.
        if (!stumps || stumps->window != cascade.getOriginalWindowSize()) return false;
        auto candidate = std::make_shared<const HaarScanner>(std::move(*stumps));
        if (!agreesWithOpenCv(*candidate, cascade)) return false;
        scanner = std::move(candidate);
    } catch (const cv::Exception&) {
        // An OpenCV error while reading or comparing just means no fast scan for this cascade.
        return false;
    }
    // Taken only now, so that lookups never wait for the file or the comparison.
    std::lock_guard<std::mutex> lock(servedMutex);
    // Drops dead entries and any earlier one for this cascade, so repeated loads don't grow the
    // list.
    served.erase(std::remove_if(served.begin(), served.end(),
                                [&](const Served& s) { return s.cascade.expired() || sameOwner(s.cascade, cascade.cc); }),
                 served.end());
    served.push_back({cascade.cc, std::move(scanner)});
    return true;
}

std::shared_ptr<const HaarScanner> fastScanFor(const cv::CascadeClassifier& cascade) {
    if (!cascade.cc) return nullptr;
    std::lock_guard<std::mutex> lock(servedMutex);
    for (const Served& s : served)
        if (sameOwner(s.cascade, cascade.cc)) return s.scanner;
    return nullptr;
}

}  // namespace velmora
