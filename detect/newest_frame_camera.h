// A camera that always hands out its newest frame. A capture driver keeps a
// queue of filled buffers and gives the oldest first, so when marking a frame
// takes longer than the camera's frame period, every frame shown would be
// several periods old and the picture would fall further behind the scene.
// Reading the driver continuously on a thread of our own and keeping only the
// latest frame bounds that age by one frame period, however slow detection is.
#pragma once

#include "velmora/ports.h"

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora {

class NewestFrameCamera : public Camera {
public:
    // `source` is read only by the camera's own thread from now on.
    explicit NewestFrameCamera(std::unique_ptr<Camera> source);
    // Returns once the source's current read has finished and it is released.
    ~NewestFrameCamera() override;
    NewestFrameCamera(const NewestFrameCamera&) = delete;
    NewestFrameCamera& operator=(const NewestFrameCamera&) = delete;

    // The newest frame not handed out yet, waiting for one when there is none.
    // Empty once the source has ended and its last frame has been handed out.
    // An error the source raised is raised here.
    CameraFrame grab() override;

private:
    void readLoop();

    std::unique_ptr<Camera> source_;
    std::mutex mutex_;
    std::condition_variable changed_;
    CameraFrame newest_;    // not yet handed out when `fresh_`
    bool fresh_ = false;
    bool ended_ = false;    // the source gave an empty frame or failed
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::thread reader_;    // last: starts once everything above exists
};

}  // namespace velmora
