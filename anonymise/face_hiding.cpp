/*
 * Hides faces in a picture by overwriting the pixels around each box in place. For each box the
 * code works out a rectangle clipped to the image, then a mask of the same size, and changes only
 * the masked pixels. Blur and pixelation both shrink the area to a few pixels and enlarge it
 * again, while a fill skips that. Boxes are handled in turn, so where two overlap, the later one
 * works on pixels already hidden.
 */
#include "velmora/face_hiding.h"
#include "velmora/markers.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

// Half the ellipse's width over the box's width: the grown box's, but never
// less than that of the ellipse through the box's corners (1/sqrt 2).
double ellipseHalfAxis(double margin) {
    // The floor of about 0.707 takes over for margins below about 0.207; a margin of 0.25 gives
    // 0.75.
    return std::max(0.5 + margin, std::sqrt(0.5));
}

cv::Point2d centreOf(const cv::Rect& box) {
    return {box.x + box.width / 2.0, box.y + box.height / 2.0};
}

}  // namespace

cv::Rect hidingArea(const cv::Rect& box, double margin, HidingMask mask, cv::Size image) {
    if (box.width <= 0 || box.height <= 0) return {};
    if (mask == HidingMask::Box) {
        const int dx = cvRound(box.width * margin);
        const int dy = cvRound(box.height * margin);
        // The intersection is empty for a box wholly outside the image, and hideAreas skips it.
        return cv::Rect(box.x - dx, box.y - dy, box.width + 2 * dx, box.height + 2 * dy) & cv::Rect({}, image);
    }
    const cv::Point2d c = centreOf(box);
    const double a = box.width * ellipseHalfAxis(margin);
    const double b = box.height * ellipseHalfAxis(margin);
    // Rounded outwards, so that no pixel the ellipse touches is cut off by the rectangle.
    const int x0 = static_cast<int>(std::floor(c.x - a));
    const int y0 = static_cast<int>(std::floor(c.y - b));
    const int x1 = static_cast<int>(std::ceil(c.x + a));
    const int y1 = static_cast<int>(std::ceil(c.y + b));
    return cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect({}, image);
}

cv::Mat hidingMaskOf(const cv::Rect& box, const cv::Rect& area, double margin, HidingMask mask) {
    cv::Mat hidden(area.size(), CV_8U, cv::Scalar(mask == HidingMask::Box ? 255 : 0));
    if (mask == HidingMask::Box || area.empty()) return hidden;
    // A pixel is hidden when its centre lies inside the ellipse; the box's
    // corner pixels' centres lie strictly inside the one through its corners.
    const cv::Point2d c = centreOf(box);
    const double a = box.width * ellipseHalfAxis(margin);
    const double b = box.height * ellipseHalfAxis(margin);
    for (int y = 0; y < area.height; ++y) {
        const double dy = (area.y + y + 0.5 - c.y) / b;
        const double rest = 1 - dy * dy;
        // Rounding outwards can add rows whose centres miss the ellipse; the square root below
        // would be NaN for them.
        if (rest < 0) continue;
        const double half = a * std::sqrt(rest);
        auto* row = hidden.ptr<unsigned char>(y);
        for (int x = 0; x < area.width; ++x) {
            const double dx = area.x + x + 0.5 - c.x;
            if (std::abs(dx) <= half) row[x] = 255;
        }
    }
    return hidden;
}

cv::Size hidingDetail(cv::Size area, int faceWidth, double across) {
    const double perPixel = across / std::max(1, faceWidth);
    // For an area 150 wide around a face of 100, 6 across gives 150 * 0.06 = 9 pixels.
    const int width = std::clamp(static_cast<int>(std::lround(area.width * perPixel)), 1, std::max(1, area.width / 2));
    // Follows from the width after clamping, so a width held at its limit still keeps the area's
    // proportions.
    const int height = std::clamp(static_cast<int>(std::lround(static_cast<double>(area.height) * width /
                                                               std::max(1, area.width))),
                                  1, std::max(1, area.height / 2));
    return {width, height};
}

void hideAreas(cv::Mat& image, const std::vector<cv::Rect>& boxes, const HidingStyle& style) {
    for (const cv::Rect& box : boxes) {
        const cv::Rect area = hidingArea(box, style.margin, style.mask, image.size());
        if (area.empty()) continue;
        // Shares its data with `image`, so writing to it changes the picture itself.
        cv::Mat pixels = image(area);
        const cv::Mat mask = hidingMaskOf(box, area, style.margin, style.mask);
        if (style.how == FaceHiding::Fill) {
            pixels.setTo(style.fill, mask);
            continue;
        }
        // The cost is that of the reduction, whatever the strength: a blur
        // of a large face's own size would cost its area times its width.
        const bool pixelate = style.how == FaceHiding::Pixelate;
        const double across = style.across > 0 ? style.across : pixelate ? hidingPixelateAcross : hidingBlurAcross;
        cv::Mat small, hidden;
        // The box's unclipped width sets the scale, so a face cut off by the image's edge is
        // reduced as strongly as a whole one.
        cv::resize(pixels, small, hidingDetail(area.size(), box.width, across), 0, 0, cv::INTER_AREA);
        if (pixelate) {
            cv::resize(small, hidden, area.size(), 0, 0, cv::INTER_NEAREST);
        } else {
            // With 6 pixels across, a sigma of 1.5 is a quarter of the face's width.
            cv::GaussianBlur(small, small, cv::Size(), hidingBlurSigma, hidingBlurSigma, cv::BORDER_REPLICATE);
            cv::resize(small, hidden, area.size(), 0, 0, cv::INTER_LINEAR);
        }
        hidden.copyTo(pixels, mask);
    }
}

void hideFaces(cv::Mat& image, const FrameDetections& detections, double scale, const HidingStyle& style) {
    std::vector<cv::Rect> boxes;
    boxes.reserve(detections.faces.size());
    for (const FaceDetection& d : detections.faces) boxes.push_back(inFramePixels(d.face, scale));
    hideAreas(image, boxes, style);
}

}  // namespace velmora
