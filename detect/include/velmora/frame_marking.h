// One frame's work: reduce, equalise, detect, time, mark and show.
#pragma once

#include "velmora/blazeface.h"
#include "velmora/face_cascade.h"
#include "velmora/face_search.h"

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <cstdio>
#include <functional>
#include <optional>
#include <vector>

namespace velmora {

enum class FaceSearch {
    LargestOnly,  // what the program shows: at most one face, the largest
    All,          // every face of a plain grouped scan
};

struct FaceDetection {
    cv::Rect face;                 // in detection-image pixels
    std::vector<cv::Rect> nested;  // relative to `face`
    // From detectors that score their faces and place key points (BlazeFace);
    // the cascade gives neither. Key points are in detection-image pixels.
    std::optional<float> confidence;
    std::vector<cv::Point2f> landmarks;
};

struct FrameDetections {
    std::vector<FaceDetection> faces;
    double detectionMs = 0;  // the face stage alone
};

// The face stage's parameters; the nested stage uses the same numbers.
inline const SearchParams faceStageParams{1.1, 2, {30, 30}, {}};

// Grey, reduce by `scale`, equalise, then run the timed face stage and, when
// `nested` is loaded, the nested stage inside each face. Throws what OpenCV
// throws (an image that is not 8-bit BGR, say).
FrameDetections detectFrame(const cv::Mat& image, FaceCascade& face,
                            FaceCascade& nested, double scale,
                            FaceSearch search = FaceSearch::LargestOnly);

// Draws every face's marker and its nested circles into `image`, mapped back
// from the detection image by `scale`, face i in palette colour i mod 8.
void drawDetections(cv::Mat& image, const FrameDetections& detections, double scale);

// The per-frame line, deliberately not flushed: it is written at frame rate.
void writeDetectionTime(std::FILE* out, double ms);

// The frame routine's detection stage with BlazeFace: the colour frame
// reduced by `scale`, detected and timed; boxes and key points in
// detection-image pixels, as with the cascade. LargestOnly keeps the face of
// the largest box.
FrameDetections detectFrameBlazeFace(const cv::Mat& image, BlazeFace& model, double scale,
                                     FaceSearch search, float minConfidence);

// BlazeFace's faces on an image of `image` size as the stage gives them:
// whole pixels within the image, the largest alone for LargestOnly.
FrameDetections asFrameDetections(const std::vector<ScoredFace>& faces, cv::Size image, FaceSearch search);

// The same stage with any way of finding BlazeFace's faces on the reduced
// image.
FrameDetections detectFrameWith(const cv::Mat& image, double scale, FaceSearch search,
                                const std::function<std::vector<ScoredFace>(const cv::Mat&)>& find);

}  // namespace velmora
