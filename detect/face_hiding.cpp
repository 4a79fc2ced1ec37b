/*
 * Hides each detected face by shrinking its surroundings to a few pixels and enlarging them back
 * over the original, as hard blocks or as a blur. hideFaces gets the region from hidingArea and
 * the reduced size from hidingDetail, then overwrites the image in place.
 */
#include "velmora/face_hiding.h"
#include "velmora/markers.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace velmora {

cv::Rect hidingArea(const cv::Rect& face, double scale, cv::Size image) {
    const cv::Rect box = inFramePixels(face, scale);
    const int dx = cvRound(box.width * hidingMargin);
    const int dy = cvRound(box.height * hidingMargin);
    // The intersection trims a margin that crosses the image edge; a box wholly outside becomes
    // empty, which hideFaces skips.
    return cv::Rect(box.x - dx, box.y - dy, box.width + 2 * dx, box.height + 2 * dy) & cv::Rect({}, image);
}

cv::Size hidingDetail(cv::Size area, int across) {
    // At most half the area's width, so small faces lose detail too: 10 pixels with across 16 give
    // 5.
    const int width = std::max(1, std::min(across, area.width / 2));
    const int height = std::max(1, cvRound(static_cast<double>(area.height) * width / std::max(1, area.width)));
    return {width, height};
}

void hideFaces(cv::Mat& image, const FrameDetections& detections, double scale, FaceHiding how) {
    for (const FaceDetection& d : detections.faces) {
        const cv::Rect area = hidingArea(d.face, scale, image.size());
        if (area.empty()) continue;
        // A view, not a copy: resizing back to the same size and type writes straight into the
        // image.
        cv::Mat pixels = image(area);
        cv::Mat small;
        // The cost is that of the reduction, whatever the strength: a blur
        // of a large face's own size would cost its area times its width.
        if (how == FaceHiding::Pixelate) {
            cv::resize(pixels, small, hidingDetail(area.size(), hidingPixelateBlocks), 0, 0, cv::INTER_AREA);
            cv::resize(small, pixels, area.size(), 0, 0, cv::INTER_NEAREST);
        } else {
            cv::resize(pixels, small, hidingDetail(area.size(), hidingBlurPixels), 0, 0, cv::INTER_AREA);
            cv::GaussianBlur(small, small, cv::Size(), hidingBlurSigma, hidingBlurSigma, cv::BORDER_REPLICATE);
            cv::resize(small, pixels, area.size(), 0, 0, cv::INTER_LINEAR);
        }
    }
}

}  // namespace velmora
