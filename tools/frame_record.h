// What velmora-detect writes for one frame: a JSON object or a line of text,
// each one line without its newline.
#pragma once

#include "velmora/detect.h"
#include "velmora/video_output.h"

#include <opencv2/core.hpp>

#include <optional>
#include <string>
#include <vector>

namespace velmora::tool {

struct FrameRecord {
    std::string source;  // the input as the user gave it
    long frame = 0;      // from 0 within its source
    bool inStream = false;  // a video or camera frame, not an image
    std::optional<double> timeMs;  // in the source, from the container's timestamps
    cv::Size size;       // the frame's own
    const FrameDetections* detections = nullptr;
    double scale = 1.0;  // maps detection-image pixels back to the frame's
    bool withNested = false;
    std::optional<std::string> output;  // the marked PNG written, as a path
};

// Boxes are in the frame's pixels: every coordinate and length of the
// detection image times the scale, rounded half to even as the markers are;
// nested boxes likewise, and absolute, not relative to their face. File
// names are bytes on Linux and JSON text is UTF-8: invalid sequences become
// U+FFFD rather than breaking the line.
std::string toJson(const FrameRecord& record);

// For people: "photo.jpg: 1 face 161,53 122x122; 10.0497 ms".
std::string toText(const FrameRecord& record);

// The line for a video written whole (faces hidden), after its frames':
// "clip.mp4: 300 frames -> out/clip.mp4", or as JSON
// {"source":"clip.mp4","frames":300,"output":"out/clip.mp4"}. Tracks of the
// input left out are named after it: "; dropped: track 2 (subtitles)", or
// "dropped":[{"track":2,"kind":"subtitles"}]; nothing when none was.
std::string writtenVideoText(const std::string& source, long frames, const std::string& output,
                             const std::vector<DroppedTrack>& dropped = {});
std::string writtenVideoJson(const std::string& source, long frames, const std::string& output,
                             const std::vector<DroppedTrack>& dropped = {});

// Control characters, which would break a line or move a terminal's
// cursor, as '?'.
std::string printable(std::string text);

}  // namespace velmora::tool
