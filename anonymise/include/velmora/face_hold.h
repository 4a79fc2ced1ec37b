// The temporal hold: a face hidden on one frame of a video stays hidden on
// the frames around it, so that a detection missed on a frame or two (a
// face turning, shrinking or blurred by motion) never shows the face.
//
// Frames go in, in order, with their time and the faces found on them;
// they come out in the same order, with every area to hide, once the hold
// has seen far enough ahead. A video pipeline keeps each frame's picture in
// a queue of its own beside the hold and hides the frame that comes out:
//
//   hold.push(ms, faces); queue.push_back(picture);
//   while (auto f = hold.pop()) { hide(queue.front(), f->faces); write(...); queue.pop_front(); }
//   at the end: hold.finish(), then the same loop.
//
// Pure arithmetic on boxes: no pictures, no clock.
#pragma once

#include <opencv2/core.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

// How long around a detection a face stays hidden, by default: a few frames
// of a video at any usual rate, short enough that a face that has left is
// not followed for long (docs/detection-core.md has the measurement).
inline constexpr double defaultHoldSeconds = 0.5;
// The frames of a hold are kept whole in memory: 2 s of 1080p at 30 frames
// a second is 370 MB.
inline constexpr double maxHoldSeconds = 2;

// Frames held wait in memory until the video's clock has moved on by the
// hold; a clock that barely moves (a file whose every frame has one time,
// a rate of hundreds of frames a second) would keep them all. The hold
// lets no more than this wait, in frames and in the bytes of their
// pictures: 2 s of 1080p at 80 frames a second, or half a second of 4K at
// 40.
inline constexpr std::size_t maxHeldFrames = 1024;
inline constexpr std::size_t maxHeldBytes = std::size_t{1} << 30;

// Why frames cannot be hidden with a hold of `holdMs`: more would wait for
// it than those bounds let.
std::string heldTooLong(double holdMs);

// Each side of a box carried to a frame without its own detection grows by
// this fraction of the box's size per second, since the face's place is
// less certain the further the frame lies from where it was seen.
inline constexpr double holdGrowthPerSecond = 0.5;

// Detections of consecutive frames are one face when the box found overlaps
// the one expected there by at least this (intersection over union).
inline constexpr double holdMatchOverlap = 0.2;

// The motion of a face is measured over its detections of about this long
// before (or after) the frame it is carried to, so that a box that jitters
// by a pixel between frames gives no speed of its own.
inline constexpr double holdVelocityWindowMs = 200;

struct HeldFrame {
    long long sequence = 0;  // the frame's place among those pushed, from 0
    double timeMs = 0;       // as pushed, made non-decreasing
    std::vector<cv::Rect2d> faces;  // every face to hide on it, in frame pixels
    // Let out by the bounds before the hold had seen all the frames of the
    // hold after it: a face found on them that it did not see would not be
    // carried back to it. Its areas are no safe hiding (see
    // docs/detection-core.md).
    bool early = false;
};

struct HoldBounds {
    std::size_t frames = maxHeldFrames;
    std::size_t bytes = maxHeldBytes;
};

class FaceHold {
public:
    // `holdMs` of 0 passes every frame straight through with its own faces.
    // `lateMs`: how long after a frame faces may still be found on it
    // (pushEarlier); its frames wait that much longer.
    explicit FaceHold(double holdMs, HoldBounds bounds = {}, double lateMs = 0);

    // The next frame: its time from the input's start, and the boxes of the
    // faces found on it, in frame pixels; `bytes` is what its picture takes
    // in memory while it waits; `motion`, how far the whole picture moved
    // since the frame before (a pan), in frame pixels. Times should not go
    // back; a time that does, or is not a number, is taken as the frame
    // before's.
    void push(double timeMs, const std::vector<cv::Rect2d>& faces, std::size_t bytes = 0,
              cv::Point2d motion = {});

    // Faces found on the frame pushed `sequence`-th after later frames were
    // pushed (a search that looks back): each is hidden there, and around
    // it as a face of its own. False when that frame has left the hold: it
    // went out without them.
    bool pushEarlier(long long sequence, const std::vector<cv::Rect2d>& faces);

    // The oldest frame that no later frame can change any more, or nothing
    // yet; or, when more frames or bytes wait than the bounds let, the
    // oldest at once, marked early. Frames come out in the order pushed.
    std::optional<HeldFrame> pop();

    // The input has ended: every frame pushed is settled.
    void finish();

    // Frames pushed and not popped.
    std::size_t buffered() const { return frames_.size(); }

private:
    struct Sighting {
        long long sequence;
        double timeMs;
        cv::Rect2d box;
        cv::Point2d picture;  // where the picture had moved to by its frame
    };
    struct Track {
        std::deque<Sighting> sightings;  // in order
    };
    struct Frame {
        long long sequence;
        double timeMs;
        cv::Point2d picture;  // every motion pushed, added up to it
        std::vector<cv::Rect2d> faces;  // found on it
        std::size_t bytes;
    };

    cv::Rect2d expectedAt(const Track& track, long long sequence, double timeMs, cv::Point2d picture) const;
    std::optional<cv::Rect2d> areaOn(const Track& track, const Frame& frame) const;
    void forget();

    double holdMs_;
    double lateMs_;
    HoldBounds bounds_;
    std::size_t bytes_ = 0;  // of the frames waiting
    bool finished_ = false;
    long long next_ = 0;
    double lastMs_ = 0;
    cv::Point2d picture_;
    std::deque<Frame> frames_;
    std::vector<Track> tracks_;
};

// The pixels a box of the hold covers: every pixel that it touches.
cv::Rect coveringPixels(const cv::Rect2d& box);

}  // namespace velmora
