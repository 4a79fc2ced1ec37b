// Hiding faces for privacy: each face's area blurred, pixelated or filled
// so far that the person cannot be recognised, whatever the face's size.
#pragma once

#include "velmora/frame_marking.h"

#include <opencv2/core.hpp>

#include <vector>

namespace velmora {

enum class FaceHiding { Blur, Pixelate, Fill };

// The outline of what is hidden around a face: the grown box itself, or the
// ellipse in it. The ellipse looks softer and keeps more of the picture, but
// leaves the outline of head and hair, in which the network still sees a face
// up close (docs/detection-core.md): the box is the default.
enum class HidingMask { Box, Ellipse };

// A detector's box holds the eyes, nose and mouth; hair, ears and chin,
// which help to recognise someone, lie outside it. The area hidden is the
// box grown by this fraction of its width and height on every side.
inline constexpr double hidingMargin = 0.25;
inline constexpr double maxHidingMargin = 2;

// How much of a face is left, in pixels across the face's own box, whatever
// its size: at these the network finds a hidden face no more often than a
// patch of a photo hidden the same way (docs/detection-core.md).
// Pixelation leaves blocks of a third of the face's width; the blur reduces
// the face to this many pixels, blurs them with a sigma of `hidingBlurSigma`
// of those pixels, and enlarges them back.
inline constexpr double hidingPixelateAcross = 3;
inline constexpr double hidingBlurAcross = 6;
inline constexpr double hidingBlurSigma = 1.5;

// The network's confidence threshold when it finds faces to hide: a face
// missed is shown, a false face only costs a hidden patch, so recall comes
// first (the measurement is in docs/detection-core.md).
inline constexpr float hidingMinConfidence = 0.6f;

struct HidingStyle {
    FaceHiding how = FaceHiding::Blur;
    HidingMask mask = HidingMask::Box;
    double margin = hidingMargin;
    cv::Scalar fill{0, 0, 0};  // BGR, for FaceHiding::Fill
    // Pixels left across the face's box by a blur or pixelation; 0 for the
    // default of each (the measurements try others).
    double across = 0;
};

// The rectangle whose pixels may change when the face of `box` (in frame
// pixels) is hidden, clipped to an image of `image` size: the box grown by
// `margin` on each side, and for an ellipse never less than the ellipse
// through the box's corners, so that the box itself is always hidden whole.
cv::Rect hidingArea(const cv::Rect& box, double margin, HidingMask mask, cv::Size image);

// The pixels of `area` (as hidingArea gives it for `box`) that are hidden:
// 255 where hidden, 0 where the picture stays.
cv::Mat hidingMaskOf(const cv::Rect& box, const cv::Rect& area, double margin, HidingMask mask);

// The size an area is reduced to so that `across` pixels span the face's
// box of width `faceWidth`: at least 1 by 1, at most half the area's width
// and height (so that every pixel of the area does change), in proportion.
cv::Size hidingDetail(cv::Size area, int faceWidth, double across);

// Hides the face of every box (in frame pixels) in `image`; nothing outside
// their hidden pixels changes.
void hideAreas(cv::Mat& image, const std::vector<cv::Rect>& boxes, const HidingStyle& style);

// The same for every face of `detections`, found in the detection image
// and mapped back by `scale` (rounded as the markers are).
void hideFaces(cv::Mat& image, const FrameDetections& detections, double scale, const HidingStyle& style);

}  // namespace velmora
