/*
 * Turns detected boxes into the shapes drawn over a frame. Boxes come in the pixels of an image
 * reduced by `scale`, so the marker functions multiply by the same factor to return to the frame's
 * pixels. A near-square face becomes a circle and other faces a rectangle, and the drawing step
 * takes that shape with a colour chosen by face index.
 */
#include "velmora/markers.h"

#include <opencv2/imgproc.hpp>

namespace velmora {

bool Marker::operator==(const Marker& o) const {
    if (kind != o.kind) return false;
    return kind == MarkerKind::Circle ? center == o.center && radius == o.radius
                                      : corner1 == o.corner1 && corner2 == o.corner2;
}

cv::Size detectionImageSize(cv::Size image, double scale) {
    return {cvRound(image.width / scale), cvRound(image.height / scale)};
}

// The four values round separately, so the right edge can shift: at scale 1.5, x 1 and width 1
// both become 2, ending at 4 rather than 3.
cv::Rect inFramePixels(const cv::Rect& box, double scale) {
    return {cvRound(box.x * scale), cvRound(box.y * scale), cvRound(box.width * scale),
            cvRound(box.height * scale)};
}

bool isNearSquare(const cv::Rect& face) {
    const double aspect = static_cast<double>(face.width) / face.height;
    // Written so that NaN (0/0) fails the test and falls to the rectangle.
    return aspect > 0.75 && aspect < 1.3;
}

Marker faceMarker(const cv::Rect& face, double scale) {
    if (isNearSquare(face)) {
        // A quarter of width plus height is the mean half side: 40 by 40 at scale 2 gives radius
        // 40.
        const int sides = face.width + face.height;
        return Marker::circle({cvRound((face.x + face.width * 0.5) * scale),
                               cvRound((face.y + face.height * 0.5) * scale)},
                              cvRound(sides * 0.25 * scale));
    }
    // The corners are inclusive pixels, hence the minus one: x 10 and width 5 end at 14.
    const int lastX = face.x + face.width - 1;
    const int lastY = face.y + face.height - 1;
    return Marker::rectangle({cvRound(face.x * scale), cvRound(face.y * scale)},
                             {cvRound(lastX * scale), cvRound(lastY * scale)});
}

Marker nestedMarker(const cv::Rect& face, const cv::Rect& nested, double scale) {
    // The nested box is relative to the face's corner, so that corner is added before scaling.
    const int x = face.x + nested.x;
    const int y = face.y + nested.y;
    const int sides = nested.width + nested.height;
    return Marker::circle({cvRound((x + nested.width * 0.5) * scale),
                           cvRound((y + nested.height * 0.5) * scale)},
                          cvRound(sides * 0.25 * scale));
}

const std::array<cv::Scalar, 8>& markerPalette() {
    static const std::array<cv::Scalar, 8> palette{{
        {255, 0, 0, 0},    // blue
        {255, 128, 0, 0},  // azure
        {255, 255, 0, 0},  // cyan
        {0, 255, 0, 0},    // green
        {0, 128, 255, 0},  // orange
        {0, 255, 255, 0},  // yellow
        {0, 0, 255, 0},    // red
        {255, 0, 255, 0},  // magenta
    }};
    return palette;
}

const cv::Scalar& markerColour(std::size_t faceIndex) {
    return markerPalette()[faceIndex % markerPalette().size()];
}

void drawMarker(cv::Mat& image, const Marker& marker, const cv::Scalar& colour) {
    if (marker.kind == MarkerKind::Circle)
        cv::circle(image, marker.center, marker.radius, colour, markerThickness, markerLineType,
                   markerShift);
    else
        cv::rectangle(image, marker.corner1, marker.corner2, colour, markerThickness,
                      markerLineType, markerShift);
}

}  // namespace velmora
