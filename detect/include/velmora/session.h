// One detection session: load the face cascade, open camera 0, mark and show
// every frame until a key, then release everything.
#pragma once

#include "velmora/face_cascade.h"
#include "velmora/ports.h"

#include <opencv2/objdetect.hpp>

#include <cstdio>
#include <functional>
#include <string>

namespace velmora {

// Bare file names, resolved against the working directory at each load.
extern const std::string faceCascadeFile;
extern const std::string nestedCascadeFile;  // offered to tools; sessions never load it

inline const std::string cascadeLoadError = "ERROR: Could not load classifier cascade";
inline const std::string cameraFailureMessage = "카메라 연결 실패";
inline const std::string sessionErrorMessage = "검출 중 오류가 발생했습니다.";
inline const std::string captureStartLine = "In capture ...";
inline constexpr int sessionCameraIndex = 0;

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
    // A modal message box; returns once the user has dismissed it.
    std::function<void(const std::string& text)> showMessage;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    std::string cascadeFile = faceCascadeFile;
};

// OpenCV's error messages can span lines; every report is one line.
std::string oneLine(std::string text);

// A library exception as a detail for the program's own line: OpenCV's
// message and the function it came from, without its source path and
// version ("OpenCV: inv_scale_x > 0 in resize").
std::string libraryErrorDetail(const std::exception& e);

// Stops OpenCV's logger writing to the user's streams; the program reports
// every failure it sees in its own words.
void silenceLibraryLog();

// Puts a camera frame into `working` with its first row at the top: a copy,
// or a vertical flip for a bottom-up frame. `working` keeps its storage while
// the frame size stays the same.
void toWorkingImage(const CameraFrame& frame, cv::Mat& working);

// Runs a whole session and returns when it has ended. The result is for
// callers that care (tests, tools); the dialog ignores it.
SessionEnd runDetectionSession(const SessionPorts& ports);

}  // namespace velmora
