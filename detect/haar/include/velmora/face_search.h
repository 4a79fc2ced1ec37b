// The face stage's search strategies over one grey, equalised image.
#pragma once

#include "velmora/face_cascade.h"

#include <opencv2/core.hpp>

#include <vector>

namespace velmora {

struct SearchParams {
    double scaleFactor = 1.1;   // growth of the search window per pass
    int minNeighbors = 2;       // a group needs more raw hits than this
    cv::Size minSize{30, 30};
    cv::Size maxSize{};         // 0 x 0: bounded only by the image
};

// The search window sizes that the cascade scans on an image of `image`
// size, smallest first, exactly as a plain multi-scale scan would visit them.
std::vector<cv::Size> searchWindowSizes(cv::Size originalWindow, cv::Size image,
                                        const SearchParams& params);

// At most one face, the largest: window sizes are scanned from the largest
// down, raw hits accumulate and are grouped after every size, and the scan
// stops at the first size at which a group survives. The largest group's box
// is then refined: the smaller sizes down to refinesDownTo() are scanned
// inside refinementRegion(), and the raw hits so far, those and the box are
// grouped once more; the largest group is the face. On a frame with a face
// this skips most of the scan; on a frame without one it costs a plain scan.
// The cascade's fast scan does the scanning when it has one, with the same
// result.
std::vector<cv::Rect> findLargestFace(FaceCascade& cascade, const cv::Mat& image,
                                      const SearchParams& params = {});

// Every face of a plain grouped multi-scale scan (the reference the search
// above is checked and measured against).
std::vector<cv::Rect> findAllFaces(FaceCascade& cascade, const cv::Mat& image,
                                   const SearchParams& params = {});

// The part of the image that the refinement scans around `face`: the box
// grown by a fifth of its width and height on each side, within the image.
cv::Rect refinementRegion(const cv::Rect& face, cv::Size image);
// Whether the refinement scans `window`: at least 0.4 of the face's width
// and height.
bool refinesDownTo(cv::Size window, const cv::Rect& face);

// Raw, ungrouped hits of the cascade at a single window size, from OpenCV's
// own scan.
std::vector<cv::Rect> rawHitsAtSize(cv::CascadeClassifier& cascade, const cv::Mat& image,
                                    cv::Size window, double scaleFactor);

// The member with the largest area; the first one on a tie. Empty input gives
// an empty rectangle.
cv::Rect largestRect(const std::vector<cv::Rect>& rects);

}  // namespace velmora
