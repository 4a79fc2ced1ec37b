/*
 * Reads a source camera on a background thread and hands callers the latest frame. The reader
 * replaces `newest_` under the mutex and signals `changed_`; grab() waits there until a frame is
 * fresh or the source has ended.
 */
#include "detect/newest_frame_camera.h"

#include <utility>

namespace velmora {

NewestFrameCamera::NewestFrameCamera(std::unique_ptr<Camera> source)
    : source_(std::move(source)), reader_([this] { readLoop(); }) {}

NewestFrameCamera::~NewestFrameCamera() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // The source must outlive the reader's last read, so the join comes before its release.
    reader_.join();
    source_.reset();
}

void NewestFrameCamera::readLoop() {
    for (;;) {
        CameraFrame frame;
        std::exception_ptr failure;
        try {
            // Read without the lock, so a slow read does not keep grab() from taking a waiting
            // frame.
            frame = source_->grab();
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        if (failure || frame.image.empty()) {
            failure_ = failure;
            ended_ = true;
            changed_.notify_all();
            return;
        }
        // An older frame nobody took is dropped here: it is the lag we avoid.
        newest_ = std::move(frame);
        fresh_ = true;
        changed_.notify_all();
    }
}

CameraFrame NewestFrameCamera::grab() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return fresh_ || ended_; });
    // Checked before the end state, so a last frame still waiting goes out before the error or the
    // empty frame.
    if (fresh_) {
        fresh_ = false;
        return std::exchange(newest_, CameraFrame{});
    }
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
    return {};
}

}  // namespace velmora
