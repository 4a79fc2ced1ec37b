#include "velmora/session.h"

#include "velmora/error_text.h"
#include "velmora/frame_marking.h"
#include "velmora/markers.h"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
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

cv::Size shownSize(cv::Size frame, cv::Size room) {
    const long long w = room.width > 0 ? room.width : frame.width;
    const long long h = room.height > 0 ? room.height : frame.height;
    if (frame.width <= w && frame.height <= h) return frame;
    // Width-bound when the frame is relatively wider than the room.
    if (static_cast<long long>(frame.width) * h >= static_cast<long long>(frame.height) * w)
        return {static_cast<int>(w), static_cast<int>(std::max(1LL, frame.height * w / frame.width))};
    return {static_cast<int>(std::max(1LL, frame.width * h / frame.height)), static_cast<int>(h)};
}

cv::InterpolationFlags displayInterpolation(cv::Size frame, cv::Size shown) {
    const bool large = frame.width > 2LL * shown.width || frame.height > 2LL * shown.height;
    return large ? cv::INTER_AREA : cv::INTER_LINEAR;
}

namespace {

// A marker in frame pixels, in the pixels of the frame scaled by fx, fy.
Marker onScreen(const Marker& m, double fx, double fy) {
    auto point = [&](cv::Point p) { return cv::Point(cvRound(p.x * fx), cvRound(p.y * fy)); };
    if (m.kind == MarkerKind::Circle)
        return Marker::circle(point(m.center), cvRound(m.radius * std::min(fx, fy)));
    return Marker::rectangle(point(m.corner1), point(m.corner2));
}

}  // namespace

cv::Mat markForDisplay(cv::Mat& working, const FrameDetections& detections, cv::Size shown) {
    // A session detects at the frame's own size.
    constexpr double scale = 1.0;
    if (shown == working.size()) {
        drawDetections(working, detections, scale);
        return working;
    }
    cv::Mat screen;
    cv::resize(working, screen, shown, 0, 0, displayInterpolation(working.size(), shown));
    const double fx = static_cast<double>(shown.width) / working.cols;
    const double fy = static_cast<double>(shown.height) / working.rows;
    for (std::size_t i = 0; i < detections.faces.size(); ++i) {
        const FaceDetection& d = detections.faces[i];
        const cv::Scalar& colour = markerColour(i);
        drawMarker(screen, onScreen(faceMarker(d.face, scale), fx, fy), colour);
        for (const cv::Rect& n : d.nested)
            drawMarker(screen, onScreen(nestedMarker(d.face, n, scale), fx, fy), colour);
    }
    return screen;
}

namespace {

using Clock = std::chrono::steady_clock;

void writeLine(std::FILE* stream, const std::string& text) {
    std::fputs(text.c_str(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

// What the reading thread hands the user's thread, one at a time and in the
// camera's order.
struct Prepared {
    enum class Kind { Frame, EndOfStream, Failure };
    Kind kind = Kind::Frame;
    cv::Mat shown;  // marked, at the size the screen shows it
    double detectionMs = 0;
    std::exception_ptr failure;  // an error raised while reading or marking
};

// Reads, detects on, marks and scales the camera's frames on a thread of its
// own, holding at most one finished frame that the user's thread has not
// taken: the frame on show and the next are all there is, so the frame shown
// is never older than one detection. After the end of the stream or an
// error it hands that over and stops.
class FramePipeline {
public:
    // `ready` is called on the thread whenever there is something new to
    // take, or once it has finished.
    FramePipeline(Camera& camera, FaceCascade& face, FaceCascade& nested,
                  std::chrono::milliseconds silenceLimit, cv::Size room, std::function<void()> ready)
        : camera_(camera), face_(face), nested_(nested), silenceLimit_(silenceLimit), room_(room),
          onReady_(std::move(ready)), worker_([this] { run(); }) {}

    // Returns once the thread has stopped: it no longer touches the camera.
    ~FramePipeline() {
        stop();
        worker_.join();
    }
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // The next frame (or the end, or an error) when it is ready, without
    // waiting. Taking it lets the thread start on the one after, scaled to
    // `room` (Display::room).
    std::optional<Prepared> take(cv::Size room) {
        std::lock_guard<std::mutex> lock(mutex_);
        room_ = room;
        if (!ready_) return std::nullopt;
        std::optional<Prepared> next = std::exchange(ready_, std::nullopt);
        changed_.notify_all();
        return next;
    }

    // Asks the thread to stop after the step it is in (a grab returns within
    // `grabSlice`, a detection is not cut short); the frame it was on is
    // dropped.
    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }

    bool finished() {
        std::lock_guard<std::mutex> lock(mutex_);
        return finished_;
    }

private:
    // How long one wait for a camera frame lasts before the thread looks
    // whether it is to stop.
    static constexpr std::chrono::milliseconds grabSlice{20};

    bool stopping() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    }

    // The next camera frame; empty at the end of the stream or when the
    // camera has been silent for the limit; nothing when asked to stop.
    std::optional<CameraFrame> nextFrame() {
        const Clock::time_point asked = Clock::now();
        for (;;) {
            if (stopping()) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                silenceLimit_ - (Clock::now() - asked));
            if (left <= std::chrono::milliseconds(0)) return CameraFrame{};
            if (std::optional<CameraFrame> frame = camera_.grabWithin(std::min(left, grabSlice)))
                return frame;
        }
    }

    Prepared prepare(const CameraFrame& frame, cv::Size room) {
        // A new image for every frame: the last one may still be on its way
        // to the window.
        cv::Mat working;
        toWorkingImage(frame, working);
        Prepared p;
        const FrameDetections detections = detectFrame(working, face_, nested_, 1.0);
        p.detectionMs = detections.detectionMs;
        p.shown = markForDisplay(working, detections, shownSize(working.size(), room));
        return p;
    }

    void run() {
        for (;;) {
            cv::Size room;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return stopping_ || !ready_; });
                if (stopping_) break;
                room = room_;
            }
            Prepared p;
            try {
                std::optional<CameraFrame> frame = nextFrame();
                if (!frame || stopping()) break;
                if (frame->image.empty())
                    p.kind = Prepared::Kind::EndOfStream;
                else
                    p = prepare(*frame, room);
            } catch (...) {
                p = Prepared{Prepared::Kind::Failure, {}, 0, std::current_exception()};
            }
            const bool last = p.kind != Prepared::Kind::Frame;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (stopping_) break;
                ready_ = std::move(p);
                changed_.notify_all();
            }
            onReady_();
            if (last) break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        onReady_();
    }

    Camera& camera_;
    FaceCascade& face_;
    FaceCascade& nested_;
    const std::chrono::milliseconds silenceLimit_;
    cv::Size room_;
    const std::function<void()> onReady_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Prepared> ready_;
    bool stopping_ = false;
    bool finished_ = false;
    std::thread worker_;  // last: starts once everything above exists
};

// The longest of the user's thread's key waits while it waits for the next
// frame. The reading thread wakes the wait as soon as a frame is ready (on
// a display that can be woken; others show it up to this late), so it can be
// long: every wait that ends for nothing costs a look at the windows.
constexpr int keyWaitMs = 50;

// Capture loop of a session whose camera is open. Returns how it ended.
SessionEnd capture(Camera& camera, FaceCascade& face, FaceCascade& nested,
                   const SessionPorts& ports) {
    Display& display = *ports.display;
    writeLine(ports.out, captureStartLine);
    FramePipeline frames(camera, face, nested, ports.silenceLimit, display.room(resultWindow),
                         [&display] { display.wake(); });
    for (;;) {
        // Between frames, and while none is ready (a slow detection, a
        // stalled camera), keys in "result", its close box and the dialog's
        // buttons work in short waits; every frame shown gets at least one,
        // in which the window paints it.
        if (display.waitKey(keyWaitMs) >= 0) {
            // The frame being marked is dropped. Its detection is not cut
            // short, so the windows are kept alive while it ends.
            frames.stop();
            while (!frames.finished()) display.waitKey(keyWaitMs);
            return SessionEnd::KeyDuringCapture;
        }
        std::optional<Prepared> next = frames.take(display.room(resultWindow));
        if (!next) continue;
        switch (next->kind) {
        case Prepared::Kind::Failure:
            std::rethrow_exception(next->failure);
        case Prepared::Kind::EndOfStream:
            // End of stream (or a camera silent too long): the last marked
            // frame stays until a key, or until the user closes the window.
            display.waitKey(0);
            return SessionEnd::KeyAfterEndOfStream;
        case Prepared::Kind::Frame:
            writeDetectionTime(ports.out, next->detectionMs);
            // Each frame's line reaches a file or pipe as the frame is shown:
            // held in a buffer, lines would be lost to any abnormal end.
            std::fflush(ports.out);
            display.show(resultWindow, next->shown);
            break;
        }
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

void markFaces(cv::Mat& image, FaceCascade& face, FaceCascade& nested,
               double scale, Display& display, std::FILE* out) {
    const FrameDetections detections = detectFrame(image, face, nested, scale);
    writeDetectionTime(out, detections.detectionMs);
    drawDetections(image, detections, scale);
    display.show(resultWindow, image);
}

}  // namespace velmora
