#include "newest_frame_camera.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <utility>

namespace velmora {

struct NewestFrameCamera::State {
    explicit State(std::unique_ptr<Camera> camera) : source(std::move(camera)) {}

    std::unique_ptr<Camera> source;
    std::mutex mutex;
    std::condition_variable changed;
    CameraFrame newest;    // not yet handed out when `fresh`
    bool fresh = false;
    bool ended = false;    // the source gave an empty frame or failed
    bool stopping = false;
    bool finished = false;  // the reader has returned and will not touch `source`
    std::exception_ptr failure;

    bool frameOrEnd() const { return fresh || ended; }

    // Under the lock, with frameOrEnd() true.
    CameraFrame take() {
        if (fresh) {
            fresh = false;
            return std::exchange(newest, CameraFrame{});
        }
        if (failure) std::rethrow_exception(std::exchange(failure, nullptr));
        return {};
    }
};

namespace {

void readLoop(const std::shared_ptr<NewestFrameCamera::State>& state) {
    for (;;) {
        CameraFrame frame;
        std::exception_ptr failure;
        try {
            frame = state->source->grab();
        } catch (...) {
            failure = std::current_exception();
        }
        std::unique_lock<std::mutex> lock(state->mutex);
        if (state->stopping) {
            // The camera has gone, perhaps without waiting for this read.
            lock.unlock();
            state->source.reset();
            lock.lock();
            state->finished = true;
            state->changed.notify_all();
            return;
        }
        if (failure || frame.image.empty()) {
            state->failure = failure;
            state->ended = true;
            state->finished = true;
            state->changed.notify_all();
            return;
        }
        // An older frame nobody took is dropped here: it is the lag we avoid.
        state->newest = std::move(frame);
        state->fresh = true;
        state->changed.notify_all();
    }
}

}  // namespace

NewestFrameCamera::NewestFrameCamera(std::unique_ptr<Camera> source, std::chrono::milliseconds releaseWait)
    : state_(std::make_shared<State>(std::move(source))), releaseWait_(releaseWait),
      reader_([state = state_] { readLoop(state); }) {}

NewestFrameCamera::~NewestFrameCamera() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    const bool finished = state_->changed.wait_for(lock, releaseWait_, [this] { return state_->finished; });
    lock.unlock();
    if (finished) {
        reader_.join();
        state_->source.reset();
    } else {
        // A stalled read: the thread keeps the state alive and releases the
        // source when the read returns (V4L2 gives up after 10 s).
        reader_.detach();
    }
}

CameraFrame NewestFrameCamera::grab() {
    std::unique_lock<std::mutex> lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->frameOrEnd(); });
    return state_->take();
}

std::optional<CameraFrame> NewestFrameCamera::grabWithin(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->changed.wait_for(lock, timeout, [this] { return state_->frameOrEnd(); })) return std::nullopt;
    return state_->take();
}

StalledReaderLimit::StalledReaderLimit(SourceOpener openSource, std::chrono::milliseconds releaseWait,
                                       std::chrono::milliseconds busyWait)
    : openSource_(std::move(openSource)), releaseWait_(releaseWait), busyWait_(busyWait) {}

std::unique_ptr<Camera> StalledReaderLimit::open(int index) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::weak_ptr<const void>& last = readers_[index];
    const auto until = std::chrono::steady_clock::now() + busyWait_;
    while (!last.expired()) {
        if (std::chrono::steady_clock::now() >= until) return nullptr;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::unique_ptr<Camera> source = openSource_(index);
    if (!source) return nullptr;
    auto camera = std::make_unique<NewestFrameCamera>(std::move(source), releaseWait_);
    readers_[index] = camera->reader();
    return camera;
}

}  // namespace velmora
