// Where a detection session meets the outside world: the camera and the
// display windows. Production code uses OpenCV's capture and highgui
// (highgui_ports.h); tests substitute their own.
#pragma once

#include <opencv2/core.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace velmora {

inline const std::string resultWindow = "result";

struct CameraFrame {
    cv::Mat image;          // empty at the end of the stream
    bool bottomUp = false;  // first row at the bottom: shown flipped
};

class Camera {
public:
    virtual ~Camera() = default;
    // The next frame; an empty image when the camera has no more to give.
    virtual CameraFrame grab() = 0;
    // As grab(), but nothing when no frame came within `timeout`: the camera
    // is still open and may deliver later. A camera that cannot bound its
    // wait blocks as grab() does.
    virtual std::optional<CameraFrame> grabWithin(std::chrono::milliseconds timeout) {
        static_cast<void>(timeout);
        return grab();
    }
};

// Opens camera `index`; null when it cannot be opened.
using CameraOpener = std::function<std::unique_ptr<Camera>(int index)>;

class Display {
public:
    virtual ~Display() = default;
    // Nothing happens when a window of that name already exists.
    virtual void createWindow(const std::string& name) = 0;
    // Shows a copy of `image`; re-creates the window if the user closed it.
    virtual void show(const std::string& name, const cv::Mat& image) = 0;
    // The largest image that `name` shows whole, pixel for pixel; a side of
    // 0 is no limit. A larger image may be shown scaled down to fit it.
    virtual cv::Size room(const std::string& name) {
        static_cast<void>(name);
        return {};
    }
    // A key typed into one of the display's windows (0 or more), or a
    // negative value when `delayMs` ran out first. With 0 there is no time
    // limit, but the wait ends at once, negative, when no window is left.
    virtual int waitKey(int delayMs) = 0;
    // Ends the limited waitKey in progress, or else the next one, early and
    // without a key, once it has looked for keys and let the windows paint:
    // for another thread that has something new for the waiting one. The one
    // call that any thread may make. A display that cannot be woken lets the
    // wait run its time.
    virtual void wake() {}
    virtual void destroyWindow(const std::string& name) = 0;
};

}  // namespace velmora
