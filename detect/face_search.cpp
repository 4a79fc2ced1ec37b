#include "detect/face_search.h"

namespace velmora {
namespace {
// OpenCV's own grouping tolerance for cascade hits.
constexpr double groupEps = 0.2;
}  // namespace

std::vector<cv::Size> searchWindowSizes(cv::Size originalWindow, cv::Size image,
                                        const SearchParams& params) {
    const cv::Size maxSize =
        (params.maxSize.width == 0 || params.maxSize.height == 0) ? image : params.maxSize;
    std::vector<cv::Size> sizes;
    // The cascade keeps its factors as floats; round from the same values so
    // that every size lands on one of its scales.
    for (double factor = 1;; factor *= params.scaleFactor) {
        const auto f = static_cast<float>(factor);
        const cv::Size window(cvRound(originalWindow.width * f), cvRound(originalWindow.height * f));
        if (window.width > image.width || window.height > image.height) break;
        if (window.width > maxSize.width || window.height > maxSize.height) break;
        if (window.width < params.minSize.width || window.height < params.minSize.height) continue;
        sizes.push_back(window);
    }
    return sizes;
}

std::vector<cv::Rect> rawHitsAtSize(cv::CascadeClassifier& cascade, const cv::Mat& image,
                                    cv::Size window, double scaleFactor) {
    std::vector<cv::Rect> hits;
    // Minimum and maximum size equal select exactly one scale; no neighbours
    // means no grouping, so the hits come back raw.
    cascade.detectMultiScale(image, hits, scaleFactor, 0, 0, window, window);
    return hits;
}

cv::Rect largestRect(const std::vector<cv::Rect>& rects) {
    cv::Rect best;
    for (const cv::Rect& r : rects)
        if (r.area() > best.area()) best = r;
    return best;
}

std::vector<cv::Rect> findLargestFace(cv::CascadeClassifier& cascade, const cv::Mat& image,
                                      const SearchParams& params) {
    const std::vector<cv::Size> sizes =
        searchWindowSizes(cascade.getOriginalWindowSize(), image.size(), params);
    std::vector<cv::Rect> hits;
    std::vector<cv::Rect> groups;
    for (auto size = sizes.rbegin(); size != sizes.rend(); ++size) {
        const std::vector<cv::Rect> found = rawHitsAtSize(cascade, image, *size, params.scaleFactor);
        if (found.empty()) continue;  // nothing new to group
        hits.insert(hits.end(), found.begin(), found.end());
        groups = hits;
        cv::groupRectangles(groups, std::max(params.minNeighbors, 1), groupEps);
        if (!groups.empty()) return {largestRect(groups)};
    }
    return {};
}

std::vector<cv::Rect> findAllFaces(cv::CascadeClassifier& cascade, const cv::Mat& image,
                                   const SearchParams& params) {
    std::vector<cv::Rect> faces;
    cascade.detectMultiScale(image, faces, params.scaleFactor, params.minNeighbors, 0,
                             params.minSize, params.maxSize);
    return faces;
}

}  // namespace velmora
