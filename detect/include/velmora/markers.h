// Marker geometry and colours: pure arithmetic, so that every rounding rule
// can be checked as a table without running a detector.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>

namespace velmora {

enum class MarkerKind { Circle, Rectangle };

// A circle (center, radius) or a rectangle (corner1, corner2), in pixels of
// the full-size image the marker is drawn into.
struct Marker {
    MarkerKind kind = MarkerKind::Circle;
    cv::Point center;
    int radius = 0;
    cv::Point corner1;
    cv::Point corner2;

    static Marker circle(cv::Point c, int r) { return {MarkerKind::Circle, c, r, {}, {}}; }
    static Marker rectangle(cv::Point a, cv::Point b) { return {MarkerKind::Rectangle, {}, 0, a, b}; }
    bool operator==(const Marker& o) const;
};

inline constexpr int markerThickness = 3;
inline constexpr int markerLineType = 8;  // 8-connected
inline constexpr int markerShift = 0;

// Size of the reduced detection image: rows and columns divided by the
// scale, each rounded to nearest with ties to even.
cv::Size detectionImageSize(cv::Size image, double scale);

// A box found in the reduced detection image, in the frame's pixels: each
// of its numbers times the scale, rounded to nearest.
cv::Rect inFramePixels(const cv::Rect& box, double scale);

// True when 0.75 < width/height < 1.3 (strict). NaN and infinity are not.
bool isNearSquare(const cv::Rect& face);

// Marker for a face found in the detection image, mapped back by `scale`.
// Near-square faces get a circle; the rest a rectangle whose far corner is
// the last pixel inside the box.
Marker faceMarker(const cv::Rect& face, double scale);

// Circle for an object found inside `face`; `nested` is relative to the face.
Marker nestedMarker(const cv::Rect& face, const cv::Rect& nested, double scale);

// Eight colours in blue, green, red order; face i gets entry i mod 8.
const std::array<cv::Scalar, 8>& markerPalette();
const cv::Scalar& markerColour(std::size_t faceIndex);

void drawMarker(cv::Mat& image, const Marker& marker, const cv::Scalar& colour);

}  // namespace velmora
