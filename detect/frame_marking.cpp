#include "velmora/frame_marking.h"

#include "velmora/markers.h"
#include "velmora/number_text.h"

#include <opencv2/imgproc.hpp>

namespace velmora {

FrameDetections detectFrame(const cv::Mat& image, FaceCascade& face,
                            FaceCascade& nested, double scale, FaceSearch search) {
    cv::Mat small(detectionImageSize(image.size(), scale), CV_8UC1);
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    cv::resize(grey, small, small.size(), 0, 0, cv::INTER_LINEAR);
    cv::equalizeHist(small, small);

    const double t0 = static_cast<double>(cv::getTickCount());
    const std::vector<cv::Rect> faces = search == FaceSearch::LargestOnly
                                            ? findLargestFace(face, small, faceStageParams)
                                            : findAllFaces(face, small, faceStageParams);
    const double elapsed = static_cast<double>(cv::getTickCount()) - t0;

    FrameDetections result;
    result.detectionMs = elapsed / (cv::getTickFrequency() * 0.000001 * 1000);
    result.faces.reserve(faces.size());
    for (const cv::Rect& r : faces) {
        FaceDetection d{r, {}, {}, {}};
        if (!nested.empty())
            d.nested = findAllFaces(nested, small(r), faceStageParams);
        result.faces.push_back(std::move(d));
    }
    return result;
}

void drawDetections(cv::Mat& image, const FrameDetections& detections, double scale) {
    for (std::size_t i = 0; i < detections.faces.size(); ++i) {
        const FaceDetection& d = detections.faces[i];
        const cv::Scalar& colour = markerColour(i);
        drawMarker(image, faceMarker(d.face, scale), colour);
        for (const cv::Rect& n : d.nested) drawMarker(image, nestedMarker(d.face, n, scale), colour);
    }
}

void writeDetectionTime(std::FILE* out, double ms) {
    std::fprintf(out, "detection time = %s ms\n", gFormat(ms).c_str());
}

void markFaces(cv::Mat& image, FaceCascade& face, FaceCascade& nested,
               double scale, Display& display, std::FILE* out) {
    const FrameDetections detections = detectFrame(image, face, nested, scale);
    writeDetectionTime(out, detections.detectionMs);
    drawDetections(image, detections, scale);
    display.show(resultWindow, image);
}

}  // namespace velmora
