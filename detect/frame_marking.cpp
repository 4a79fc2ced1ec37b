/*
 * Finds faces in a frame, then draws them or prints the time taken. detectFrame runs cascades on
 * an equalised grey reduction; detectFrameWith hands a colour reduction to any search function,
 * and asFrameDetections converts its scored faces. Both paths leave boxes in the reduced image's
 * coordinates, so drawDetections must be given the scale used for detection.
 */
#include "velmora/frame_marking.h"

#include "velmora/markers.h"
#include "velmora/number_text.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>

namespace velmora {

FrameDetections detectFrame(const cv::Mat& image, FaceCascade& face,
                            FaceCascade& nested, double scale, FaceSearch search) {
    // Allocated first because the resize below takes its target size from it.
    cv::Mat small(detectionImageSize(image.size(), scale), CV_8UC1);
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    cv::resize(grey, small, small.size(), 0, 0, cv::INTER_LINEAR);
    cv::equalizeHist(small, small);

    const double t0 = static_cast<double>(cv::getTickCount());
    const std::vector<cv::Rect> faces = search == FaceSearch::LargestOnly
                                            ? findLargestFace(face, small, faceStageParams)
                                            : findAllFaces(face, small, faceStageParams);
    // The clock stops before the nested searches, so the reported time leaves them out, along with
    // the image preparation.
    const double elapsed = static_cast<double>(cv::getTickCount()) - t0;

    FrameDetections result;
    // The divisor is ticks per millisecond: at 1,000,000,000 ticks a second it is 1,000,000, so
    // 5,000,000 ticks give 5 ms.
    result.detectionMs = elapsed / (cv::getTickFrequency() * 0.000001 * 1000);
    result.faces.reserve(faces.size());
    for (const cv::Rect& r : faces) {
        FaceDetection d{r, {}, {}, {}};
        // The nested search sees only the face's part of the image, so its hits count from the
        // face's corner; drawing them needs the face as well.
        if (!nested.empty())
            d.nested = findAllFaces(nested, small(r), faceStageParams);
        result.faces.push_back(std::move(d));
    }
    return result;
}

void drawDetections(cv::Mat& image, const FrameDetections& detections, double scale) {
    for (std::size_t i = 0; i < detections.faces.size(); ++i) {
        const FaceDetection& d = detections.faces[i];
        // Chosen by the face's position in the list and shared with its nested marks.
        const cv::Scalar& colour = markerColour(i);
        drawMarker(image, faceMarker(d.face, scale), colour);
        for (const cv::Rect& n : d.nested) drawMarker(image, nestedMarker(d.face, n, scale), colour);
    }
}

void writeDetectionTime(std::FILE* out, double ms) {
    std::fprintf(out, "detection time = %s ms\n", gFormat(ms).c_str());
}

FrameDetections asFrameDetections(const std::vector<ScoredFace>& found, cv::Size image, FaceSearch search) {
    std::vector<ScoredFace> faces = found;
    if (search == FaceSearch::LargestOnly && faces.size() > 1) {
        const auto largest = std::max_element(faces.begin(), faces.end(), [](const ScoredFace& a, const ScoredFace& b) {
            return a.box.area() < b.box.area();
        });
        // The braces copy the face before the assignment replaces the vector that largest points
        // into.
        faces = {*largest};
    }
    FrameDetections result;
    for (const ScoredFace& f : faces) {
        FaceDetection d;
        // Whole pixels, rounded as everywhere else, and within the image.
        const cv::Rect box(cvRound(f.box.x), cvRound(f.box.y), cvRound(f.box.width), cvRound(f.box.height));
        // A box at x -4 and 20 wide becomes x 0 and 16 wide. One wholly outside becomes empty and
        // is dropped; landmarks are neither rounded nor clipped.
        d.face = box & cv::Rect({}, image);
        if (d.face.empty()) continue;
        d.confidence = f.confidence;
        d.landmarks.assign(f.landmarks.begin(), f.landmarks.end());
        result.faces.push_back(std::move(d));
    }
    return result;
}

FrameDetections detectFrameWith(const cv::Mat& image, double scale, FaceSearch search,
                                const std::function<std::vector<ScoredFace>(const cv::Mat&)>& find) {
    // Shares the caller's pixels, so at scale 1 the search runs on the frame itself without a
    // copy.
    cv::Mat small = image;
    if (scale != 1.0) cv::resize(image, small, detectionImageSize(image.size(), scale), 0, 0, cv::INTER_AREA);

    const double t0 = static_cast<double>(cv::getTickCount());
    const std::vector<ScoredFace> faces = find(small);
    const double elapsed = static_cast<double>(cv::getTickCount()) - t0;

    // Clipped to the reduced image, not the frame, because that is what the search saw.
    FrameDetections result = asFrameDetections(faces, small.size(), search);
    result.detectionMs = elapsed / (cv::getTickFrequency() * 0.000001 * 1000);
    return result;
}

FrameDetections detectFrameBlazeFace(const cv::Mat& image, BlazeFace& model, double scale,
                                     FaceSearch search, float minConfidence) {
    return detectFrameWith(image, scale, search,
                           [&](const cv::Mat& small) { return model.detect(small, minConfidence); });
}

}  // namespace velmora
