// How a video's stored pictures are shown: turned and mirrored as its
// display matrix says, stretched as its sample aspect ratio says. Faces are
// searched in the picture as a viewer sees it, and hidden in the picture as
// it is stored, so the boxes go back the other way.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>

namespace velmora {

// One of the eight ways of laying a picture on its side or its back: rows
// and columns swapped first, then mirrored left to right, then top to bottom.
struct Orientation {
    bool transpose = false;
    bool flipX = false;
    bool flipY = false;

    bool upright() const { return !transpose && !flipX && !flipY; }
    cv::Size shown(cv::Size stored) const { return transpose ? cv::Size(stored.height, stored.width) : stored; }
    bool operator==(const Orientation& o) const {
        return transpose == o.transpose && flipX == o.flipX && flipY == o.flipY;
    }
    bool operator!=(const Orientation& o) const { return !(*this == o); }
};

// The orientation a display matrix (FFmpeg's layout, 16.16 fixed point)
// shows the stored picture in; nothing when it turns it by other than
// quarter turns (within a degree), or squashes it flat.
std::optional<Orientation> orientationOf(const std::int32_t matrix[9]);

// A display matrix that shows the stored picture in `orientation`.
void setDisplayMatrix(std::int32_t matrix[9], Orientation orientation);

// The stored picture as the orientation shows it; always a copy.
cv::Mat shownPicture(const cv::Mat& stored, Orientation orientation);
// The picture shown laid back as it is stored; always a copy.
cv::Mat storedPicture(const cv::Mat& shown, Orientation orientation);

// The size at which a picture of `size`, whose pixels are `pixelAspect`
// times as wide as high, shows with square pixels: the squeezed side is
// stretched, so that no detail is lost, unless that takes more than
// `maxPixels`; then both sides shrink to fit.
cv::Size squarePixelSize(cv::Size size, double pixelAspect, long long maxPixels);
// A box found in the picture resampled to `square` back in the picture of
// `size` it was resampled from.
cv::Rect2d fromSquarePixels(const cv::Rect2d& box, cv::Size square, cv::Size size);

}  // namespace velmora
