#include "velmora/highgui_ports.h"

#include "newest_frame_camera.h"
#include "velmora/error_text.h"

#include <opencv2/highgui.hpp>
#include <opencv2/videoio.hpp>

#include <algorithm>
#include <chrono>

namespace velmora {
namespace {

// Without GUI_NORMAL the Qt backend adds a toolbar whose Ctrl+S opens a modal
// save dialog (stalling the session) and widens the window past the image.
constexpr int windowFlags = cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL;

// The Qt backend's waitKey(0) never returns once the user has closed the
// window, so an unlimited wait is made of short slices that look for it.
constexpr int waitSliceMs = 20;

class V4l2Camera : public Camera {
public:
    explicit V4l2Camera(cv::VideoCapture capture) : capture_(std::move(capture)) {}
    CameraFrame grab() override {
        CameraFrame frame;
        // A camera that stops delivering (unplugged) ends the stream.
        if (!capture_.read(frame.image)) frame.image.release();
        return frame;  // OpenCV's captures always deliver top-down rows
    }

private:
    cv::VideoCapture capture_;
};

}  // namespace

std::unique_ptr<Camera> openV4l2Camera(int index) {
    static StalledReaderLimit cameras([](int source) -> std::unique_ptr<Camera> {
        silenceLibraryLog();
        cv::VideoCapture capture(source, cv::CAP_V4L2);
        if (!capture.isOpened()) return nullptr;
        return std::make_unique<V4l2Camera>(std::move(capture));
    });
    return cameras.open(index);
}

bool HighGuiDisplay::isVisible(const std::string& name) {
    try {
        return cv::getWindowProperty(name, cv::WND_PROP_VISIBLE) >= 1;
    } catch (const cv::Exception&) {
        return false;  // some backends throw for an unknown window
    }
}

void HighGuiDisplay::createWindow(const std::string& name) {
    const bool existed = isVisible(name);
    cv::namedWindow(name, windowFlags);
    // The window reopens where the user last left it; highgui keeps that
    // record in its own settings, but the Qt backend only on request.
    if (!existed) cv::loadWindowParameters(name);
    windows_.insert(name);
}

void HighGuiDisplay::show(const std::string& name, const cv::Mat& image) {
    // imshow would re-create a closed window with the default flags (and
    // its toolbar); re-create it ourselves with ours.
    if (!isVisible(name)) createWindow(name);
    cv::imshow(name, image);
}

int HighGuiDisplay::pollKey(int delayMs) {
    return cv::waitKey(delayMs);
}

int HighGuiDisplay::waitKey(int delayMs) {
    if (delayMs > 0) {
        using Clock = std::chrono::steady_clock;
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(delayMs);
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
            const int slice = static_cast<int>(std::clamp<long long>(left, 1, wakeSliceMs()));
            const int key = pollKey(slice);
            if (key >= 0) return key;
            if (woken_.exchange(false) || Clock::now() >= end) return -1;
        }
    }
    for (;;) {
        const int key = pollKey(waitSliceMs);
        if (key >= 0) return key;
        if (std::none_of(windows_.begin(), windows_.end(), isVisible)) return -1;
    }
}

void HighGuiDisplay::wake() {
    woken_ = true;
    interruptPoll();
}

void HighGuiDisplay::destroyWindow(const std::string& name) {
    if (isVisible(name)) cv::saveWindowParameters(name);
    cv::destroyWindow(name);
    windows_.erase(name);
}

}  // namespace velmora
