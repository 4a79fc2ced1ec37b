#include "velmora/face_search.h"

#include "haar_scan.h"

#include <algorithm>

namespace velmora {
namespace {
// OpenCV's own grouping tolerance for cascade hits.
constexpr double groupEps = 0.2;

// The largest face is looked for again at smaller sizes, down to this
// fraction of its box, inside the box grown by this fraction on each side.
constexpr double refineDownTo = 0.4;
constexpr double refineMargin = 0.2;

// Sizes scanned together by the fast scan: at least this many window
// positions, or up to a quarter of the work already done, so that a frame
// with a face wastes little on sizes below it while one without a face
// crosses few barriers.
constexpr double minBatchPositions = 6000;
constexpr double batchShareOfDone = 0.25;

// Window positions that a size visits, roughly: the fast scan's batch unit.
double positions(cv::Size window, cv::Size original, cv::Size image) {
    const double f = double(window.width) / original.width;
    const double step = f >= 2 ? 1 : 2;
    return ((image.width - window.width) / f / step + 1) * ((image.height - window.height) / f / step + 1);
}

std::vector<cv::Rect> grouped(std::vector<cv::Rect> hits, int minNeighbors) {
    cv::groupRectangles(hits, std::max(minNeighbors, 1), groupEps);
    return hits;
}

// Raw hits at each size on `image` (a whole image or a region), each list
// exactly what rawHitsAtSize gives: from the fast scan when it serves the
// cascade, from OpenCV otherwise.
std::vector<std::vector<cv::Rect>> rawHitsAtSizes(FaceCascade& cascade, const HaarScanner* fast,
                                                  const cv::Mat& image, const std::vector<cv::Size>& windows,
                                                  double scaleFactor) {
    std::vector<std::vector<cv::Rect>> hits;
    if (!fast) {
        for (const cv::Size& w : windows) hits.push_back(rawHitsAtSize(cascade.classifier(), image, w, scaleFactor));
        return hits;
    }
    std::vector<float> scales;
    std::vector<std::size_t> owner;  // which window each scale belongs to
    for (std::size_t i = 0; i < windows.size(); ++i)
        for (float s : cascadeScales(fast->window(), image.size(), scaleFactor, windows[i], windows[i])) {
            scales.push_back(s);
            owner.push_back(i);
        }
    const std::vector<std::vector<cv::Rect>> found = fast->scan(image, scales);
    hits.resize(windows.size());
    for (std::size_t k = 0; k < found.size(); ++k)
        hits[owner[k]].insert(hits[owner[k]].end(), found[k].begin(), found[k].end());
    for (std::vector<cv::Rect>& h : hits) clipToImage(h, image.size());
    return hits;
}

// The fast scan takes 8-bit grey images only; OpenCV's error for anything
// else stays OpenCV's.
const HaarScanner* fastScanOn(const FaceCascade& cascade, const cv::Mat& image) {
    return image.type() == CV_8UC1 ? cascade.fastScan() : nullptr;
}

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

cv::Rect refinementRegion(const cv::Rect& face, cv::Size image) {
    const int dx = cvRound(face.width * refineMargin);
    const int dy = cvRound(face.height * refineMargin);
    return cv::Rect(face.x - dx, face.y - dy, face.width + 2 * dx, face.height + 2 * dy) &
           cv::Rect(cv::Point(), image);
}

bool refinesDownTo(cv::Size window, const cv::Rect& face) {
    return window.width >= refineDownTo * face.width && window.height >= refineDownTo * face.height;
}

std::vector<cv::Rect> findLargestFace(FaceCascade& cascade, const cv::Mat& image,
                                      const SearchParams& params) {
    const HaarScanner* fast = fastScanOn(cascade, image);
    const cv::Size original = cascade.window();
    std::vector<cv::Size> sizes = searchWindowSizes(original, image.size(), params);
    std::reverse(sizes.begin(), sizes.end());  // largest first

    std::vector<cv::Rect> hits;
    std::size_t next = 0;
    double done = 0;
    cv::Rect face;
    while (next < sizes.size() && face.empty()) {
        // OpenCV's scan goes one size at a time; the fast one takes a batch
        // and the grouping below still follows the size order.
        std::vector<cv::Size> batch{sizes[next]};
        double work = positions(sizes[next], original, image.size());
        if (fast) {
            const double limit = std::max(minBatchPositions, done * batchShareOfDone);
            for (std::size_t k = next + 1; k < sizes.size(); ++k) {
                const double more = positions(sizes[k], original, image.size());
                if (work + more > limit) break;
                work += more;
                batch.push_back(sizes[k]);
            }
        }
        done += work;
        const std::vector<std::vector<cv::Rect>> found =
            rawHitsAtSizes(cascade, fast, image, batch, params.scaleFactor);
        for (const std::vector<cv::Rect>& f : found) {
            ++next;
            if (f.empty()) continue;  // nothing new to group
            hits.insert(hits.end(), f.begin(), f.end());
            const std::vector<cv::Rect> groups = grouped(hits, params.minNeighbors);
            if (!groups.empty()) {
                face = largestRect(groups);
                break;
            }
        }
    }
    if (face.empty()) return {};

    // The first surviving group holds only the largest windows around the
    // face: the smaller sizes near it settle its box.
    std::vector<cv::Size> smaller;
    for (std::size_t k = next; k < sizes.size() && refinesDownTo(sizes[k], face); ++k) smaller.push_back(sizes[k]);
    const cv::Rect region = refinementRegion(face, image.size());
    for (const std::vector<cv::Rect>& f :
         rawHitsAtSizes(cascade, fast, image(region), smaller, params.scaleFactor))
        for (const cv::Rect& r : f) hits.push_back(r + region.tl());
    hits.push_back(face);
    const std::vector<cv::Rect> groups = grouped(hits, params.minNeighbors);
    if (groups.empty()) return {};
    return {largestRect(groups)};
}

std::vector<cv::Rect> findAllFaces(FaceCascade& cascade, const cv::Mat& image,
                                   const SearchParams& params) {
    std::vector<cv::Rect> faces;
    const HaarScanner* fast = fastScanOn(cascade, image);
    if (!fast) {
        cascade.classifier().detectMultiScale(image, faces, params.scaleFactor, params.minNeighbors, 0,
                                 params.minSize, params.maxSize);
        return faces;
    }
    // What detectMultiScale does: every scale, group, then clip.
    const std::vector<float> scales =
        cascadeScales(fast->window(), image.size(), params.scaleFactor, params.minSize, params.maxSize);
    for (const std::vector<cv::Rect>& hits : fast->scan(image, scales))
        faces.insert(faces.end(), hits.begin(), hits.end());
    cv::groupRectangles(faces, params.minNeighbors, groupEps);
    clipToImage(faces, image.size());
    return faces;
}

}  // namespace velmora
