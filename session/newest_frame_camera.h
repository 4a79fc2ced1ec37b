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
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

    // Expires once this camera is gone and its thread has returned, the
    // source released: until then the source is open, and a stalled read
    // keeps it so for as long as it lasts.
    std::weak_ptr<const void> reader() const { return state_; }

    struct State;  // shared with the reader thread, which may outlive the camera

private:
    std::shared_ptr<State> state_;
    std::chrono::milliseconds releaseWait_;
    std::thread reader_;  // last: starts once everything above exists
};

// Opens cameras as NewestFrameCameras, leaving at most one stalled reader
// behind per camera. A read that never returns (a virtual camera whose
// producer stopped) keeps its thread and the open camera for as long as it
// lasts; opening the camera again meanwhile would leave one more of each
// behind every session. So while the last reader of camera `index` is still
// there, open() waits `busyWait` for it to go and otherwise reports the
// camera busy, not opened, without touching the device: a camera whose read
// has not returned would not deliver to a second reader either. Once that
// read returns, the camera opens as before.
class StalledReaderLimit {
public:
    using SourceOpener = std::function<std::unique_ptr<Camera>(int index)>;

    // Long enough for a reader whose read has just returned to release its
    // source, short enough for a Detect click that finds the camera busy.
    static constexpr std::chrono::milliseconds defaultBusyWait{200};

    explicit StalledReaderLimit(SourceOpener openSource,
                                std::chrono::milliseconds releaseWait = NewestFrameCamera::defaultReleaseWait,
                                std::chrono::milliseconds busyWait = defaultBusyWait);

    // Camera `index` read on a thread of its own; null when the source could
    // not be opened, or the camera is still busy.
    std::unique_ptr<Camera> open(int index);

private:
    SourceOpener openSource_;
    std::chrono::milliseconds releaseWait_;
    std::chrono::milliseconds busyWait_;
    std::mutex mutex_;
    std::map<int, std::weak_ptr<const void>> readers_;  // each camera's last
};

}  // namespace velmora
