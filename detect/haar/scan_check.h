// The start-up check of the fast scan against OpenCV's own scan: the fast
// scan copies OpenCV's internals, and another OpenCV release may differ.
#pragma once

#include "haar_scan.h"

#include <opencv2/objdetect.hpp>

namespace velmora {

// The fast scan's raw hits at every size equal OpenCV's on a small
// synthetic face.
bool agreesWithOpenCv(const HaarScanner& scanner, cv::CascadeClassifier& cascade,
                      haar::Kernel kernel = haar::Kernel::Dispatched);

// A drawn face on noise, on which the frontal-face cascades find dozens of
// raw hits: the check above, and test images.
cv::Mat syntheticFace(int size, int seed);

}  // namespace velmora
