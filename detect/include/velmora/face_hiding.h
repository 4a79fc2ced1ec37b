// Hiding faces for privacy: each face's area blurred or pixelated so far
// that the person cannot be recognised, whatever the face's size.
#pragma once

#include "velmora/frame_marking.h"

#include <opencv2/core.hpp>

namespace velmora {

enum class FaceHiding { Blur, Pixelate };

// A detector's box holds the eyes, nose and mouth; hair, ears and chin,
// which help to recognise someone, lie outside it. The area hidden is the
// box grown by this fraction of its width and height on every side.
inline constexpr double hidingMargin = 0.25;

// The hidden area's detail, in pixels across its width (at least 1, and
// never more than half its width): what is left of the face is a picture
// this small. Pixelation leaves this many blocks; the blur reduces the area
// to this many pixels, blurs them with a sigma of `hidingBlurSigma` of
// those pixels, and enlarges them back.
inline constexpr int hidingPixelateBlocks = 8;
inline constexpr int hidingBlurPixels = 12;
inline constexpr double hidingBlurSigma = 1.5;

// The area hidden for `face`, found in the detection image and mapped back
// by `scale` (rounded as the markers are), grown by the margin and clipped
// to the image of `image` size.
cv::Rect hidingArea(const cv::Rect& face, double scale, cv::Size image);

// The size the area is reduced to: `across` pixels across (at most half the
// area's width, at least 1), the height in proportion.
cv::Size hidingDetail(cv::Size area, int across);

// Hides every face of `detections` in `image`; nothing outside their areas
// changes.
void hideFaces(cv::Mat& image, const FrameDetections& detections, double scale, FaceHiding how);

}  // namespace velmora
