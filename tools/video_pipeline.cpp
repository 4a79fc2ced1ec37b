#include "tools/video_pipeline.h"

#include "velmora/error_text.h"
#include "tools/signals.h"

#include <cerrno>
#include <deque>
#include <exception>

namespace velmora::tool {
namespace {

// A decoded frame and the faces found on it, waiting to be hidden.
struct DetectedFrame {
    long index = 0;
    VideoFrame frame;
    FrameDetections faces;
};

// Frames of no known time (a raw stream): the usual video rate, so that
// the hold spans about as many frames as in a timed video.
constexpr double untimedFrameMs = 1000.0 / 30;

// Not an errno of the system: the video was given up for a reason of the
// pipeline's own, said in the result.
constexpr int givenUp = ECANCELED;

}  // namespace

HiddenVideo writeHiddenVideo(VideoInput& input, const std::string& inputName, OutputFolder& folder,
                             const std::string& stem, const VideoSettings& settings, double holdMs,
                             const HidingStages& stages) {
    HiddenVideo result;
    const VideoContainer container = containerFor(input, inputName);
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
        FaceHold hold(holdMs);
        std::deque<DetectedFrame> waiting;  // the hold's frames, in the same order
        // Every frame the hold has settled, hidden with the areas it gives.
        const auto hideAndWriteSettled = [&]() {
            while (std::optional<HeldFrame> settled = hold.pop()) {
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

        VideoFrame frame;
        while (!interrupted && input.nextFrame(frame)) {
            DetectedFrame detected{result.frames, std::move(frame), {}};
            try {
                detected.faces = stages.detect(detected.frame.image);
            } catch (const std::exception& e) {
                // Fail closed: the frame's faces are unknown, so none of the
                // video is kept.
                result.end = HiddenVideo::End::DetectionFailed;
                result.why = libraryErrorDetail(e);
                return givenUp;
            }
            ++result.frames;
            if (!stages.detected(detected.index, detected.frame, detected.faces)) return givenUp;
            hold.push(detected.frame.timeMs.value_or(static_cast<double>(detected.index) * untimedFrameMs),
                      stages.faceBoxes(detected.faces));
            waiting.push_back(std::move(detected));
            if (const int failed = hideAndWriteSettled(); failed != 0) return failed;
            if (!copyOtherStreams()) return notWritten();
        }
        if (interrupted) return givenUp;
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
    result.output = folder.write(fill, stem, container.extension, result.failure);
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

}  // namespace velmora::tool
