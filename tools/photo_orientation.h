// How a viewer turns a JPEG photo: the orientation its EXIF gives, read with
// libexif from the segments the file's walk kept.
#pragma once

#include "velmora/picture_geometry.h"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velmora::tool {

// The EXIF orientation (1 to 8; 1 when the photo says none) that the EXIF
// segments `exif` give, found wherever in the file they stood. Nothing, with
// `why`, when it cannot be told for sure: an orientation that is out of
// range or not one number, EXIF too damaged for its first directory to be
// read, or segments that disagree. A viewer might then show the photo
// turned where the faces were looked for upright.
std::optional<int> exifOrientation(const std::vector<std::string>& exif, std::string& why);

// How a picture stored under EXIF orientation `orientation` is laid to be
// shown: the same eight layouts as a video's display matrix.
Orientation exifLayout(int orientation);

// Turns `image`, stored as EXIF orientation `orientation` says, as a viewer shows it.
void turnAsShown(cv::Mat& image, int orientation);

}  // namespace velmora::tool
