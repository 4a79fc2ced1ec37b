// A video input with its faces hidden, written back as one video: each
// frame is decoded, its faces detected, then hidden and encoded, with the
// sound (and subtitles, when asked) copied along. Between detection and hiding, frames
// wait in the hold (velmora/face_hold.h) with the faces found on them, so
// that a face found on one frame is hidden on the frames around it too. The file appears, under its final name,
// only when every frame was detected, hidden and written.
#pragma once

#include "velmora/detect.h"
#include "velmora/output_failure.h"
#include "velmora/video_input.h"
#include "velmora/video_output.h"
#include "velmora/video_scan.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// What the run does with each frame, in order.
struct HidingStages {
    // The faces on a frame as a player shows it (square pixels), at
    // `timeMs` from the start, `last` for the input's last frame; throws when the detection fails, and then no
    // frame of the input reaches the file. Runs on a thread of its own, on
    // one frame after another in order, while the other stages run on the
    // caller's.
    // Besides the frame's own faces, those it found on frames before it
    // (`earlier`), up to `lookBackMs` before.
    std::function<VideoFrameDetections(const cv::Mat& frame, double timeMs, bool last)> detect;
    double lookBackMs = 0;
    // A frame whose faces are known, as it was searched (its line is
    // written here). False ends the input without a video.
    std::function<bool(long index, const VideoFrame& frame, const FrameDetections& faces)> detected;
    // The faces of a detection as boxes in the pixels of the frame
    // searched; the hold gets them in the frame's stored pixels.
    std::function<std::vector<cv::Rect2d>(const FrameDetections& faces)> faceBoxes;
    // Hides `areas` (stored pixels) in `frame`.
    std::function<void(cv::Mat& frame, const std::vector<cv::Rect>& areas)> hide;
    // A frame hidden and on its way into the file (to show it, to count it).
    // False ends the input without a video.
    std::function<bool(long index, const cv::Mat& hidden)> written;
    // Whether the run was asked to end (Ctrl+C), asked between frames.
    std::function<bool()> interrupted = [] { return false; };
};

// Where the video goes (the tool's output folder): `fill` writes the file
// through the descriptor it is given (which it may seek) and returns 0, or
// an errno value to give it up; the file gets its name, with `extension`,
// only when whole. The path placed, or nothing with `failure`.
using PlaceVideo = std::function<std::optional<std::string>(const std::function<int(int fd)>& fill,
                                                             const std::string& extension, OutputFailure& failure)>;

struct HiddenVideo {
    enum class End {
        Written,          // the video is in place: `output`
        Stopped,          // a stage said to stop, or Ctrl+C
        Damaged,          // the input could not be read to its end: see the input's damage()
        DetectionFailed,  // `why` is the detection's failure, at frame `frames`
        NotWritten,       // the file could not be made or written: `why`, `failure`
    };
    End end = End::Stopped;
    std::optional<std::string> output;
    long frames = 0;  // frames detected
    std::vector<DroppedTrack> dropped;  // the input's tracks left out of the video
    std::string why;
    OutputFailure failure;
};

// Writes `input`'s frames, hidden, through `place`; each face stays hidden
// `holdMs` before and after the frames it is found on.
HiddenVideo writeHiddenVideo(VideoInput& input, const std::string& inputName, const PlaceVideo& place,
                             const VideoSettings& settings, double holdMs, const HidingStages& stages);

}  // namespace velmora
