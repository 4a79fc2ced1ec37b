// The portrait that a BlazeFace model must find the face in before it is
// trusted (detect/blazeface/reference_face.png: Grace Hopper, public domain, cropped
// from detect/tests/data/grace_hopper_512x512.jpg and reduced to 128x128).
// Its pixels are built into the library at build time.
#pragma once

#include <opencv2/core.hpp>

namespace velmora {

// A copy of the portrait's 8-bit BGR pixels.
cv::Mat referencePortrait();

}  // namespace velmora
