// One detection session: load the face cascade, open camera 0, mark and show
// every frame until a key, then release everything.
//
// The frames are read and marked on a thread of the session's own, one frame
// ahead of the one on show: while the user's thread shows a frame, writes its
// line and waits for keys, the next is grabbed, detected on, marked and scaled
// for the screen. The user's thread alone touches the windows and the
// streams, so what the user sees is what a single thread would show: every
// frame with its own marker, the lines in frame order as their frames are
// shown.
#pragma once

#include "velmora/face_cascade.h"
#include "velmora/frame_marking.h"
#include "velmora/ports.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

namespace velmora {

// Bare file names, resolved against the working directory at each load.
extern const std::string faceCascadeFile;
extern const std::string nestedCascadeFile;  // offered to tools; sessions never load it

inline const std::string cascadeLoadError = "ERROR: Could not load classifier cascade";
inline const std::string captureStartLine = "In capture ...";
inline constexpr int sessionCameraIndex = 0;

// A camera that has delivered no frame for this long is taken for unplugged
// and its stream ends. Working cameras deliver at least a few frames a second
// (and their first within a second or two of opening), so this is many frame
// periods; it is half of V4L2's own 10 s read timeout, and a virtual camera
// whose producer stopped never times out at all.
inline constexpr std::chrono::milliseconds cameraSilenceLimit{5000};

enum class SessionEnd {
    CascadeNotLoaded,
    CameraNotOpened,
    KeyDuringCapture,
    KeyAfterEndOfStream,
    Failed,  // a library call threw; the user was told
};

struct SessionPorts {
    CameraOpener openCamera;
    Display* display = nullptr;
    // Tells the user, in a modal message box, what stopped the session:
    // CameraNotOpened, or Failed with the library's one-line `detail`.
    // Returns once the user has dismissed it. The wording is the caller's.
    std::function<void(SessionEnd what, const std::string& detail)> tellUser;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    std::string cascadeFile = faceCascadeFile;
    std::chrono::milliseconds silenceLimit = cameraSilenceLimit;
};

// Puts a camera frame into `working` with its first row at the top: a copy,
// or a vertical flip for a bottom-up frame. `working` keeps its storage while
// the frame size stays the same.
void toWorkingImage(const CameraFrame& frame, cv::Mat& working);

// The size a frame of `frame` is shown at in `room` (a side of 0 is no
// limit): its own when it fits, else the largest size of its aspect that
// fits, each side rounded down and at least 1.
cv::Size shownSize(cv::Size frame, cv::Size room);

// How a frame is scaled down from `frame` to `shown`: bilinear, unless more
// than two frame pixels fall on a screen pixel along a side, where only an
// average over all of them (INTER_AREA) keeps fine texture from turning to
// noise. The average costs about six times as much.
cv::InterpolationFlags displayInterpolation(cv::Size frame, cv::Size shown);

// The marked frame as the screen shows it at `shown`. When that is the
// frame's own size the markers are drawn into `working` itself, which is
// returned. Otherwise the unmarked frame is scaled down into a new image and
// the markers are drawn on that, in screen pixels, so that they keep their
// colour and thickness however large the camera's frames are.
cv::Mat markForDisplay(cv::Mat& working, const FrameDetections& detections, cv::Size shown);

// Runs a whole session and returns when it has ended. The result is for
// callers that care (tests, tools); the dialog ignores it.
SessionEnd runDetectionSession(const SessionPorts& ports);

// The whole per-frame routine of a session: detect, write the time line,
// mark the image in place and show it in the result window.
void markFaces(cv::Mat& image, FaceCascade& face, FaceCascade& nested,
               double scale, Display& display, std::FILE* out = stdout);

}  // namespace velmora
