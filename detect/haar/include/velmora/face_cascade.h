// The face cascade as the program uses it: OpenCV's classifier and, when
// it serves this cascade, the fast scan, both built from one read of one
// file. Searches, the frame routine and the session take this value; which
// scan serves a search depends on nothing else.
#pragma once

#include <opencv2/objdetect.hpp>

#include <memory>
#include <string>

namespace velmora {

class HaarScanner;

class FaceCascade {
public:
    // No cascade: empty(), and a search with it is OpenCV's error.
    FaceCascade() = default;
    FaceCascade(cv::CascadeClassifier classifier, std::shared_ptr<const HaarScanner> fastScan)
        : classifier_(std::move(classifier)), fastScan_(std::move(fastScan)) {}

    bool empty() const { return classifier_.empty(); }
    cv::Size window() const { return classifier_.getOriginalWindowSize(); }
    // OpenCV's scan keeps working memory in the classifier: not for two
    // threads at once. Copies of a FaceCascade share it.
    cv::CascadeClassifier& classifier() { return classifier_; }
    // The exact fast scan, or null when OpenCV's own scan serves.
    const HaarScanner* fastScan() const { return fastScan_.get(); }

private:
    cv::CascadeClassifier classifier_;
    std::shared_ptr<const HaarScanner> fastScan_;
};

// Reads `path` once (a regular file of bounded size), checks every number
// that OpenCV would take on trust, and builds OpenCV's classifier and the
// fast scan from that one read; the fast scan only when it finds exactly
// what OpenCV finds on a small test image. False for a missing file and for
// anything that is not a sound cascade, with the reason in `why` when given;
// `cascade` is then left as it was. Keeps OpenCV's own log lines quiet.
bool loadCascade(FaceCascade& cascade, const std::string& path, std::string* why = nullptr);

}  // namespace velmora
