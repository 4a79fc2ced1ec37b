#include "velmora/video_pipeline.h"

#include "velmora/error_text.h"
#include "velmora/face_hold.h"

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

namespace velmora {
namespace {

// A decoded frame and the faces found on it, waiting to be hidden.
struct DetectedFrame {
    long index = 0;
    VideoFrame frame;
    FrameDetections faces;
    // The frame with square pixels, where faces are searched: the frame's
    // own image where its pixels are square already.
    cv::Mat shown;
};

// Frames of no known time (a raw stream): the usual video rate, so that
// the hold spans about as many frames as in a timed video.
constexpr double untimedFrameMs = 1000.0 / 30;

double frameTime(const DetectedFrame& f) {
    return f.frame.timeMs.value_or(static_cast<double>(f.index) * untimedFrameMs);
}

// Frames given to the detection before the oldest is taken back: one being
// detected, one waiting, so that the detection never waits for a frame.
constexpr std::size_t framesAhead = 2;

// A thread that runs the detection stage on frames in the order given.
// Stopping it drops the frames not yet begun and waits for the one being
// detected.
class DetectionThread {
public:
    using Detect = std::function<VideoFrameDetections(const cv::Mat&, double, bool)>;
    explicit DetectionThread(const Detect& detect) : detect_(detect), thread_([this] { run(); }) {}
    ~DetectionThread() {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    DetectionThread(const DetectionThread&) = delete;
    DetectionThread& operator=(const DetectionThread&) = delete;

    std::future<VideoFrameDetections> submit(const cv::Mat& image, double timeMs, bool last) {
        Job job{image, timeMs, last, {}};
        std::future<VideoFrameDetections> result = job.result.get_future();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
        return result;
    }

private:
    struct Job {
        cv::Mat image;  // shared with the frame, which nobody changes until its detection is back
        double timeMs;
        bool last;
        std::promise<VideoFrameDetections> result;
    };

    void run() {
        for (;;) {
            Job job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
                if (stop_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            try {
                job.result.set_value(detect_(job.image, job.timeMs, job.last));
            } catch (...) {
                job.result.set_exception(std::current_exception());
            }
        }
    }

    const Detect& detect_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool stop_ = false;
    std::thread thread_;  // last: started once the rest is in place
};

// Not an errno of the system: the video was given up for a reason of the
// pipeline's own, said in the result.
constexpr int givenUp = ECANCELED;

}  // namespace

HiddenVideo writeHiddenVideo(VideoInput& input, const std::string& inputName, const PlaceVideo& place,
                             const VideoSettings& settings, double holdMs, const HidingStages& stages) {
    HiddenVideo result;
    const VideoContainer container = containerFor(input, inputName, settings);
    result.dropped = droppedTracks(input, container, settings);
    const auto writeVideo = [&](int fd) -> int {
        std::string why;
        const std::unique_ptr<VideoOutput> out = VideoOutput::create(fd, input, container, settings, why);
        if (!out) {
            result.end = HiddenVideo::End::NotWritten;
            result.why = why;
            return givenUp;
        }
        const auto notWritten = [&]() {
            result.end = HiddenVideo::End::NotWritten;
            result.why = out->why();
            return out->ioError() ? out->ioError() : givenUp;
        };
        const auto copyOtherStreams = [&]() {
            while (Packet p = input.takeOtherPacket())
                if (!out->writePacket(std::move(p))) return false;
            return true;
        };
        FaceHold hold(holdMs, {}, stages.lookBackMs);
        std::deque<DetectedFrame> waiting;  // the hold's frames, in the same order
        // Every frame the hold has settled, hidden with the areas it gives.
        const auto hideAndWriteSettled = [&]() {
            while (std::optional<HeldFrame> settled = hold.pop()) {
                // Fail closed: a frame let out before the hold has seen what
                // follows it could show a face found only a moment later.
                if (settled->early) {
                    result.end = HiddenVideo::End::NotWritten;
                    result.why = heldTooLong(holdMs);
                    return givenUp;
                }
                DetectedFrame& oldest = waiting.front();
                std::vector<cv::Rect> areas;
                for (const cv::Rect2d& a : settled->faces) areas.push_back(coveringPixels(a));
                stages.hide(oldest.frame.image, areas);
                if (!out->writeFrame(oldest.frame.image, oldest.frame.pts)) return notWritten();
                if (!stages.written(oldest.index, oldest.frame.image)) return givenUp;
                waiting.pop_front();
            }
            return 0;
        };

        // Detection runs on a thread of its own, a frame or two ahead of
        // the hiding and encoding here, which then cost no time of their
        // own beside it. Frames go to it in order, and their detections are
        // taken back in the same order.
        DetectionThread detection(stages.detect);
        std::deque<std::pair<DetectedFrame, std::future<VideoFrameDetections>>> detecting;
        const auto settleOldest = [&]() -> int {
            auto [detected, faces] = std::move(detecting.front());
            detecting.pop_front();
            VideoFrameDetections searched;
            try {
                searched = faces.get();
                detected.faces = std::move(searched.faces);
            } catch (const std::exception& e) {
                // Fail closed: the frame's faces are unknown, so none of the
                // video is kept.
                result.end = HiddenVideo::End::DetectionFailed;
                result.why = libraryErrorDetail(e);
                return givenUp;
            }
            ++result.frames;
            const VideoFrame asShown{detected.shown, detected.frame.pts, detected.frame.timeMs};
            if (!stages.detected(detected.index, asShown, detected.faces)) return givenUp;
            // Found where a viewer sees them, hidden where the pixels are
            // stored: coveringPixels() then rounds each box outward.
            const cv::Size shownSize = detected.shown.size(), storedSize = detected.frame.image.size();
            const auto stored = [&](const FrameDetections& found) {
                std::vector<cv::Rect2d> boxes = stages.faceBoxes(found);
                for (cv::Rect2d& box : boxes) box = fromSquarePixels(box, shownSize, storedSize);
                return boxes;
            };
            const std::vector<cv::Rect2d> boxes = stored(detected.faces);
            for (const VideoFrameDetections::Earlier& e : searched.earlier)
                if (!hold.pushEarlier(detected.index - e.framesBefore, stored(e.faces))) {
                    // Fail closed: that frame went out without them.
                    result.end = HiddenVideo::End::DetectionFailed;
                    result.why = "faces were found on frame " + std::to_string(detected.index - e.framesBefore) +
                                 " after it was written";
                    return givenUp;
                }
            const auto storedPoint = [&](cv::Point2d p) {
                return fromSquarePixels({p.x, p.y, 1, 1}, shownSize, storedSize).tl();
            };
            const cv::Point2d motion = storedPoint(searched.motion) - storedPoint({});
            detected.shown.release();
            hold.push(frameTime(detected), boxes, detected.frame.image.total() * detected.frame.image.elemSize(),
                      motion);
            waiting.push_back(std::move(detected));
            if (const int failed = hideAndWriteSettled(); failed != 0) return failed;
            if (!copyOtherStreams()) return notWritten();
            return 0;
        };

        // One frame is decoded ahead, so that the last is known as the last.
        VideoFrame next;
        bool more = !stages.interrupted() && input.nextFrame(next);
        long index = 0;
        while (more) {
            DetectedFrame frame{index++, std::move(next), {}, {}};
            frame.shown = input.squarePixels(frame.frame.image);
            more = !stages.interrupted() && input.nextFrame(next);
            const bool last = !more && !stages.interrupted() && input.damage().empty();
            std::future<VideoFrameDetections> faces = detection.submit(frame.shown, frameTime(frame), last);
            detecting.emplace_back(std::move(frame), std::move(faces));
            while (detecting.size() > framesAhead)
                if (const int failed = settleOldest(); failed != 0) return failed;
        }
        while (!detecting.empty() && !stages.interrupted())
            if (const int failed = settleOldest(); failed != 0) return failed;
        if (stages.interrupted()) return givenUp;
        if (!input.damage().empty()) {
            result.end = HiddenVideo::End::Damaged;
            return givenUp;
        }
        // The end of the input: every frame held has seen all there is after it.
        hold.finish();
        if (const int failed = hideAndWriteSettled(); failed != 0) return failed;
        if (!copyOtherStreams() || !out->finish()) return notWritten();
        return 0;
    };
    bool gaveUp = false;  // the video was given up while it was written
    const auto fill = [&](int fd) {
        const int status = writeVideo(fd);
        gaveUp = status != 0;
        return status;
    };
    result.output = place(fill, container.extension, result.failure);
    if (result.output) {
        result.end = HiddenVideo::End::Written;
    } else if (!gaveUp) {
        // The folder's own failure: the file could not be made, or placed.
        result.end = HiddenVideo::End::NotWritten;
        result.why = result.failure.why;
    } else if (result.end == HiddenVideo::End::NotWritten && result.why.empty()) {
        result.why = result.failure.why;
    }
    return result;
}

}  // namespace velmora
