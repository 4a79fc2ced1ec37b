// The camera hands out its newest frame however slowly frames are taken,
// against a double that captures by wall-clock time into a driver's queue.
#include "session/newest_frame_camera.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <chrono>
#include <deque>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto framePeriod = 33ms;

// The frame number the camera would be capturing `at`.
int frameAt(Clock::time_point start, Clock::time_point at) {
    return static_cast<int>((at - start) / framePeriod);
}

cv::Mat stamped(int number) {
    cv::Mat image(4, 4, CV_8UC3, cv::Scalar(0, 0, 0));
    image.at<cv::Vec3b>(0, 0) = {static_cast<uchar>(number), static_cast<uchar>(number >> 8), 0};
    return image;
}

int stampOf(const cv::Mat& image) {
    const cv::Vec3b pixel = image.at<cv::Vec3b>(0, 0);
    return pixel[0] | pixel[1] << 8;
}

// A capture driver as V4L2 runs one: a frame is captured every period into a
// free buffer, or dropped when all `buffers` hold frames nobody has read; a
// read takes the oldest filled buffer, waiting for one when none is filled.
// Ends after `lastFrame`.
class QueueingCamera : public Camera {
public:
    QueueingCamera(Clock::time_point start, int buffers, int lastFrame)
        : start_(start), buffers_(buffers), lastFrame_(lastFrame) {}

    CameraFrame grab() override {
        for (;;) {
            const int now = std::min(frameAt(start_, Clock::now()), lastFrame_);
            for (; captured_ <= now; ++captured_)
                if (static_cast<int>(filled_.size()) < buffers_) filled_.push_back(captured_);
            if (!filled_.empty()) {
                const int number = filled_.front();
                filled_.pop_front();
                return {stamped(number), false};
            }
            if (captured_ > lastFrame_) return {};
            std::this_thread::sleep_until(start_ + captured_ * framePeriod);
        }
    }

private:
    Clock::time_point start_;
    int buffers_;
    int lastFrame_;
    int captured_ = 0;
    std::deque<int> filled_;
};

// How many periods old each frame is when taken, with `work` between takes,
// as a session marking slow frames would.
std::vector<int> agesWhenTaken(Camera& camera, Clock::time_point start, int takes,
                               Clock::duration work) {
    std::vector<int> ages;
    for (int i = 0; i < takes; ++i) {
        const CameraFrame frame = camera.grab();
        if (frame.image.empty()) break;
        ages.push_back(frameAt(start, Clock::now()) - stampOf(frame.image));
        std::this_thread::sleep_for(work);
    }
    return ages;
}

int median(std::vector<int> values) {
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

TEST(NewestFrameCamera, SlowWorkStillGetsTheNewestFrame) {
    constexpr int buffers = 4;
    constexpr auto slowWork = 100ms;  // a frame without a face, three periods
    {
        // The double lags as a real driver queue does, or the next check proves nothing.
        const auto start = Clock::now();
        QueueingCamera queue(start, buffers, 1000);
        const std::vector<int> ages = agesWhenTaken(queue, start, 12, slowWork);
        ASSERT_EQ(ages.size(), 12u);
        EXPECT_GE(median(ages), buffers - 1) << "the driver double does not queue";
    }
    const auto start = Clock::now();
    NewestFrameCamera camera(std::make_unique<QueueingCamera>(start, buffers, 1000));
    const std::vector<int> ages = agesWhenTaken(camera, start, 12, slowWork);
    ASSERT_EQ(ages.size(), 12u);
    // At most one period old; the median leaves room for a busy machine.
    EXPECT_LE(median(ages), 1);
}

TEST(NewestFrameCamera, FastWorkGetsEveryFrameOnceInOrder) {
    const auto start = Clock::now();
    NewestFrameCamera camera(std::make_unique<QueueingCamera>(start, 4, 15));
    std::vector<int> numbers;
    for (CameraFrame frame = camera.grab(); !frame.image.empty(); frame = camera.grab())
        numbers.push_back(stampOf(frame.image));
    ASSERT_FALSE(numbers.empty());
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "a frame twice";
    EXPECT_EQ(numbers.back(), 15) << "the last frame before the end is handed out";
    EXPECT_TRUE(camera.grab().image.empty()) << "the end stays the end";
}

// Frames until `frames` have been given, then the error the capture raises.
class FailingCamera : public Camera {
public:
    explicit FailingCamera(int frames) : left_(frames) {}
    CameraFrame grab() override {
        if (left_-- > 0) return {stamped(left_), true};
        throw std::runtime_error("camera gone");
    }

private:
    int left_;
};

TEST(NewestFrameCamera, ACaptureErrorReachesTheTakerAfterTheFramesBeforeIt) {
    NewestFrameCamera camera(std::make_unique<FailingCamera>(1));
    const CameraFrame frame = camera.grab();
    ASSERT_FALSE(frame.image.empty());
    EXPECT_TRUE(frame.bottomUp) << "the frame's orientation travels with it";
    EXPECT_THROW(camera.grab(), std::runtime_error);
    EXPECT_TRUE(camera.grab().image.empty());
}

TEST(NewestFrameCamera, ReleasingWhileTheSourceStillDeliversEndsItsThread) {
    const auto start = Clock::now();
    auto camera = std::make_unique<NewestFrameCamera>(std::make_unique<QueueingCamera>(start, 4, 100000));
    ASSERT_FALSE(camera->grab().image.empty());
    camera.reset();  // must return, not wait for the stream's end
}


// A driver whose read stops returning after `frames` frames, until the test
// lets it go: a hung USB camera, a virtual camera whose producer stopped.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> released{false};  // the source has been destroyed
    void letGo() {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
};

class StallingCamera : public Camera {
public:
    StallingCamera(int frames, std::shared_ptr<Gate> gate) : left_(frames), gate_(std::move(gate)) {}
    ~StallingCamera() override { gate_->released = true; }
    CameraFrame grab() override {
        if (left_-- > 0) return {stamped(left_), false};
        std::unique_lock<std::mutex> lock(gate_->mutex);
        gate_->opened.wait(lock, [this] { return gate_->open; });
        return {};
    }

private:
    int left_;
    std::shared_ptr<Gate> gate_;
};

TEST(NewestFrameCamera, AStalledReadNeitherBlocksTheTakerNorTheRelease) {
    const auto gate = std::make_shared<Gate>();
    auto camera = std::make_unique<NewestFrameCamera>(std::make_unique<StallingCamera>(2, gate), 100ms);
    const std::optional<CameraFrame> first = camera->grabWithin(10s);
    ASSERT_TRUE(first && !first->image.empty());
    // Wait until the reader is stuck: the frames before the stall are taken.
    while (camera->grabWithin(200ms)) {
    }
    EXPECT_FALSE(camera->grabWithin(50ms)) << "no frame and no end while the read stalls";

    camera.reset();  // returns although the read has not
    EXPECT_FALSE(gate->released) << "the source is busy in its read";
    gate->letGo();
    const auto deadline = Clock::now() + 10s;
    while (!gate->released && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(gate->released) << "the reader releases the source once its read returns";
}

TEST(NewestFrameCamera, ALimitedWaitSeesFramesAndTheEnd) {
    const auto start = Clock::now();
    NewestFrameCamera camera(std::make_unique<QueueingCamera>(start, 4, 3));
    int frames = 0;
    for (;;) {
        const std::optional<CameraFrame> frame = camera.grabWithin(10s);
        ASSERT_TRUE(frame) << "a delivering camera gives a frame or its end within the wait";
        if (frame->image.empty()) break;
        ++frames;
    }
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 4);
}

}  // namespace
}  // namespace velmora
