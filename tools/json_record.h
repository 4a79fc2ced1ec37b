// The per-frame JSON object that --json writes, one per line.
#pragma once

#include "detect/frame_marking.h"

#include <opencv2/core.hpp>

#include <string>

namespace velmora::tool {

struct FrameRecord {
    std::string source;  // the input as the user gave it
    long frame = 0;      // from 0 within its source
    cv::Size size;       // the frame's own
    const FrameDetections* detections = nullptr;
    double scale = 1.0;  // maps detection-image pixels back to the frame's
    bool withNested = false;
};

// One line without its newline. Boxes are in the frame's pixels: every
// coordinate and length of the detection image times the scale, rounded half
// to even as the markers are; nested boxes likewise, and absolute, not
// relative to their face.
std::string toJson(const FrameRecord& record);

// A JSON string literal. File names are bytes on Linux and JSON text is
// UTF-8: invalid sequences become U+FFFD rather than breaking the line.
std::string jsonString(const std::string& text);

}  // namespace velmora::tool
