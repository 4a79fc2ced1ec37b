#include "velmora/session.h"

#include "velmora/error_text.h"
#include "velmora/frame_marking.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace velmora {

const std::string faceCascadeFile = "haarcascade_frontalface_alt.xml";
const std::string nestedCascadeFile = "haarcascade_eye_tree_eyeglasses.xml";

void toWorkingImage(const CameraFrame& frame, cv::Mat& working) {
    if (frame.bottomUp)
        cv::flip(frame.image, working, 0);
    else
        frame.image.copyTo(working);
}

namespace {

void writeLine(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// Capture loop of a session whose camera is open. Returns how it ended.
SessionEnd capture(Camera& camera, FaceCascade& face, FaceCascade& nested,
                   const SessionPorts& ports) {
    using Clock = std::chrono::steady_clock;
    constexpr double scale = 1.0;
    constexpr int keyWaitMs = 10;
    cv::Mat working;
    writeLine(ports.out, captureStartLine);
    Clock::time_point lastFrame = Clock::now();
    for (;;) {
        std::optional<CameraFrame> frame = camera.grabWithin(std::chrono::milliseconds(0));
        if (!frame && Clock::now() - lastFrame >= ports.silenceLimit) frame = CameraFrame{};
        if (!frame) {
            // No frame yet: keys in "result", its close box and the dialog's
            // buttons keep working in short waits, as between frames.
            if (ports.display->waitKey(keyWaitMs) >= 0) return SessionEnd::KeyDuringCapture;
            continue;
        }
        if (frame->image.empty()) {
            // End of stream (or a camera silent too long): the last marked
            // frame stays until a key, or until the user closes the window.
            ports.display->waitKey(0);
            return SessionEnd::KeyAfterEndOfStream;
        }
        lastFrame = Clock::now();
        toWorkingImage(*frame, working);
        markFaces(working, face, nested, scale, *ports.display, ports.out);
        // Each frame's line reaches a file or pipe as the frame is done: held
        // in a buffer, lines would be lost to any abnormal end.
        std::fflush(ports.out);
        if (ports.display->waitKey(keyWaitMs) >= 0) return SessionEnd::KeyDuringCapture;
    }
}

}  // namespace

SessionEnd runDetectionSession(const SessionPorts& ports) {
    FaceCascade face;
    FaceCascade nested;  // never loaded: the nested stage stays off
    if (!loadCascade(face, ports.cascadeFile)) {
        writeLine(ports.err, cascadeLoadError);
        return SessionEnd::CascadeNotLoaded;
    }

    std::unique_ptr<Camera> camera;
    std::string failure;
    try {
        camera = ports.openCamera(sessionCameraIndex);
    } catch (const std::exception& e) {
        failure = libraryErrorDetail(e);
    }
    if (!camera && failure.empty()) ports.tellUser(SessionEnd::CameraNotOpened, {});

    SessionEnd end = SessionEnd::CameraNotOpened;
    if (failure.empty()) {
        try {
            ports.display->createWindow(resultWindow);
            if (camera) end = capture(*camera, face, nested, ports);
        } catch (const std::exception& e) {
            failure = libraryErrorDetail(e);
        }
    }
    camera.reset();  // the camera is free before the window goes
    try {
        ports.display->destroyWindow(resultWindow);
    } catch (const std::exception&) {
        // Already reporting a failure or closing anyway: nothing more to do.
    }

    if (!failure.empty()) {
        // Not the library's uncaught exception: report once, leave the dialog usable.
        std::fflush(ports.out);
        writeLine(ports.err, "ERROR: Detection failed: " + oneLine(failure));
        ports.tellUser(SessionEnd::Failed, oneLine(failure));
        return SessionEnd::Failed;
    }
    return end;
}

}  // namespace velmora
