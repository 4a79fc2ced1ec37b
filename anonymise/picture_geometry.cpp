/*
 * Converts between a picture as its file stores it and as a player shows it. A display matrix is
 * reduced to a transpose followed by flips, which can be written back as a matrix or applied to
 * pixels in either direction. Separate helpers size a picture for square pixels and map boxes
 * found there back to its own size.
 */
#include "velmora/picture_geometry.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace velmora {
namespace {

// A turn within a degree of a quarter is taken as the quarter, as players do.
const double offAxisTolerance = std::tan(CV_PI / 180);

}  // namespace

std::optional<Orientation> orientationOf(const std::int32_t matrix[9]) {
    // A point (p, q) of the stored picture is shown at (a p + c q, b p + d q).
    const double a = matrix[0], b = matrix[1], c = matrix[3], d = matrix[4];
    // Comparing with the smaller main term makes the test independent of the matrix's scale: with
    // a = d = 65536, b and c may reach about 1143. A 45 degree turn or an all-zero matrix passes
    // neither test.
    const double straight = std::min(std::fabs(a), std::fabs(d));
    const double crossed = std::min(std::fabs(b), std::fabs(c));
    if (straight > 0 && std::max(std::fabs(b), std::fabs(c)) <= offAxisTolerance * straight)
        return Orientation{false, a < 0, d < 0};
    // Swapped: the shown column comes from the stored row, and the other way.
    if (crossed > 0 && std::max(std::fabs(a), std::fabs(d)) <= offAxisTolerance * crossed)
        return Orientation{true, c < 0, b < 0};
    return std::nullopt;
}

void setDisplayMatrix(std::int32_t matrix[9], Orientation orientation) {
    constexpr std::int32_t one = 1 << 16;
    const std::int32_t x = orientation.flipX ? -one : one, y = orientation.flipY ? -one : one;
    // Same places and signs as orientationOf reads, so an orientation survives the round trip.
    const std::int32_t m[9] = {orientation.transpose ? 0 : x, orientation.transpose ? y : 0, 0,
                               orientation.transpose ? x : 0, orientation.transpose ? 0 : y, 0,
                               0, 0, 1 << 30};
    std::copy(m, m + 9, matrix);
}

cv::Mat shownPicture(const cv::Mat& stored, Orientation orientation) {
    cv::Mat shown = orientation.transpose ? stored.t() : stored.clone();
    if (orientation.flipX || orientation.flipY)
        cv::flip(shown, shown, orientation.flipX && orientation.flipY ? -1 : orientation.flipX ? 1 : 0);
    return shown;
}

// Undoes shownPicture, so the steps run in reverse: flips first, then the transpose. The result
// never shares pixels with `shown`.
cv::Mat storedPicture(const cv::Mat& shown, Orientation orientation) {
    cv::Mat stored;
    if (orientation.flipX || orientation.flipY)
        cv::flip(shown, stored, orientation.flipX && orientation.flipY ? -1 : orientation.flipX ? 1 : 0);
    else
        stored = shown;
    return orientation.transpose ? cv::Mat(stored.t()) : stored.clone();
}

cv::Size squarePixelSize(cv::Size size, double pixelAspect, long long maxPixels) {
    // Written as a negation so that NaN is caught too; the size then comes back as it is, whatever
    // `maxPixels`.
    if (!(pixelAspect > 0) || !std::isfinite(pixelAspect) || pixelAspect == 1.0) return size;
    // Only the short side is stretched, so no detail is lost before the cap: 720x576 at 16/15
    // becomes 768x576.
    double w = size.width, h = size.height;
    if (pixelAspect > 1)
        w *= pixelAspect;
    else
        h /= pixelAspect;
    if (maxPixels > 0 && w * h > static_cast<double>(maxPixels)) {
        // The root spreads the cut over both sides: 1920x1080 capped at 518400 pixels gives k =
        // 0.5, so 960x540.
        const double k = std::sqrt(static_cast<double>(maxPixels) / (w * h));
        w *= k;
        h *= k;
    }
    return {std::max(1, static_cast<int>(std::lround(w))), std::max(1, static_cast<int>(std::lround(h)))};
}

cv::Rect2d fromSquarePixels(const cv::Rect2d& box, cv::Size square, cv::Size size) {
    // Each axis has its own factor, taken from the rounded sizes; neither side of `square` may be
    // zero.
    const double sx = static_cast<double>(size.width) / square.width;
    const double sy = static_cast<double>(size.height) / square.height;
    return {box.x * sx, box.y * sy, box.width * sx, box.height * sy};
}

}  // namespace velmora
