// The production camera and display: OpenCV's V4L2 capture and highgui.
#pragma once

#include "velmora/ports.h"

#include <atomic>
#include <memory>
#include <set>
#include <string>

namespace velmora {

// Camera `index` through V4L2, handing out its newest frame each time; null
// when it cannot be opened, or while the read of its last opening has still
// not returned (StalledReaderLimit): at most one such read is left behind.
std::unique_ptr<Camera> openV4l2Camera(int index);

class HighGuiDisplay : public Display {
public:
    void createWindow(const std::string& name) override;
    void show(const std::string& name, const cv::Mat& image) override;
    int waitKey(int delayMs) override;
    void destroyWindow(const std::string& name) override;
    void wake() override;

    // Whether the window exists and is shown.
    static bool isVisible(const std::string& name);

    // Whether `name` is one of this display's windows.
    bool owns(const std::string& name) const { return windows_.count(name) != 0; }

protected:
    // One wait of at most `delayMs` (> 0) for a key, as highgui reports it.
    // Every wait, limited or not, is made of these.
    virtual int pollKey(int delayMs);
    // The longest pollKey that a limited wait makes at a time, so that
    // wake() is seen within it: highgui's own waits cannot be cut short.
    virtual int wakeSliceMs() const { return 1; }
    // Called by wake(), on the waking thread, after the wake is recorded:
    // for a pollKey that can be cut short.
    virtual void interruptPoll() {}
    bool wakePending() const { return woken_; }

private:
    std::set<std::string> windows_;
    std::atomic<bool> woken_{false};
};

}  // namespace velmora
