// A camera that always hands out its newest frame. A capture driver keeps a
// queue of filled buffers and gives the oldest first, so when marking a frame
// takes longer than the camera's frame period, every frame shown would be
// several periods old and the picture would fall further behind the scene.
// Reading the driver continuously on a thread of our own and keeping only the
// latest frame bounds that age by one frame period, however slow detection is.
//
// The thread also keeps a stalled driver away from the user: a read that does
// not return (a hung USB camera, a virtual camera whose producer stopped)
// blocks only that thread, so the taker can wait with a time limit, and
// releasing the camera does not wait for the read.
#pragma once

#include "velmora/ports.h"

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace velmora {

class NewestFrameCamera : public Camera {
public:
    // How long releasing waits for the source's current read: a working
    // camera's frame period even at 5 frames a second, and short enough that
    // a key ends a stalled session at once. A read that outlasts it only
    // means the camera is released a moment later, by its thread.
    static constexpr std::chrono::milliseconds defaultReleaseWait{200};

    // `source` is read only by the camera's own thread from now on.
    explicit NewestFrameCamera(std::unique_ptr<Camera> source,
                               std::chrono::milliseconds releaseWait = defaultReleaseWait);
    // Returns once the source's current read has finished and it is released,
    // or after `releaseWait` when that read is stalled: the thread is then
    // left to release the source whenever its read returns.
    ~NewestFrameCamera() override;
    NewestFrameCamera(const NewestFrameCamera&) = delete;
    NewestFrameCamera& operator=(const NewestFrameCamera&) = delete;

    // The newest frame not handed out yet, waiting for one when there is none.
    // Empty once the source has ended and its last frame has been handed out.
    // An error the source raised is raised here.
    CameraFrame grab() override;
    // As grab(), waiting at most `timeout`; nothing when no frame came.
    std::optional<CameraFrame> grabWithin(std::chrono::milliseconds timeout) override;

    struct State;  // shared with the reader thread, which may outlive the camera

private:
    std::shared_ptr<State> state_;
    std::chrono::milliseconds releaseWait_;
    std::thread reader_;  // last: starts once everything above exists
};

}  // namespace velmora
