// Which loaded cascades the fast scan serves. A cascade is served only when
// its file reads as a stump cascade and the fast scan finds exactly what
// OpenCV finds on a small synthetic face; everything else stays with
// OpenCV's own scan.
#pragma once

#include "detect/haar_scan.h"

#include <opencv2/objdetect.hpp>

#include <memory>
#include <string>

namespace velmora {

// Call after `cascade` has loaded `path`. True when the fast scan now serves
// it; false leaves it with OpenCV (and is no error).
bool attachFastScan(const cv::CascadeClassifier& cascade, const std::string& path);

// The fast scan that serves `cascade`, or null. A cascade loaded again
// (from any file) is no longer served until attached again.
std::shared_ptr<const HaarScanner> fastScanFor(const cv::CascadeClassifier& cascade);

// The start-up check: the fast scan's raw hits at every size equal
// OpenCV's on a small synthetic face.
bool agreesWithOpenCv(const HaarScanner& scanner, const cv::CascadeClassifier& cascade,
                      haar::Kernel kernel = haar::Kernel::Dispatched);

// A drawn face on noise, on which the frontal-face cascades find dozens of
// raw hits: the check above, and test images.
cv::Mat syntheticFace(int size, int seed);

}  // namespace velmora
