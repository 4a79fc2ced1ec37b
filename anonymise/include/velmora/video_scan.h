// BlazeFace over the frames of a video, for hiding: far fewer network
// passes a frame than the whole tiled pass, with the same faces hidden.
//
// The whole tiled pass (blazeface.h) looks at every square of every frame:
// 21 passes on a 1280x720 frame. In a video whose faces are held hidden
// around each detection (face_hold.h), that is more than the guarantee
// needs. Here each frame gets:
//   - a pass over a small square around each face seen lately, in which the
//     face is large: a face once found is looked for on every frame, by the
//     follower (a model made for large faces, a fifth of the cost) where
//     one is given;
//   - passes over the squares of the plan (the whole frame among them) in
//     which something moved that no followed face accounts for, the square
//     looked at longest ago first, as many a frame as bring every square
//     round within half the hold. So a face that comes into view is found
//     within half the hold of the frame it came on, however busy the video,
//     and the hold hides it from that frame on.
// A square in which nothing moved, or only faces followed, keeps the faces
// its last look found, but those whose own pixels moved since, for up to
// eight periods; then it is looked at again.
// The first and the last frame get every square, as do frames with more
// faces to follow than the plan has squares. A hold of 0 leaves no time to
// spread over, so every frame then gets the whole tiled pass.
#pragma once

#include "velmora/blazeface.h"
#include "velmora/frame_marking.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <optional>
#include <vector>

namespace velmora {

// How many of `count` squares a frame that comes `intervalMs` after the one
// before looks at, so that frames adding up to `periodMs` look at every
// square at least once: its share of the period, rounded up, at least one.
// Every square when there is no period or no time to go by.
std::size_t squaresPerFrame(std::size_t count, double periodMs, double intervalMs);

// The square around a face seen on an earlier frame in which the next frame
// looks for it: centred on it, a few times its size and `margin` more on
// every side, so that the face stays whole inside however it moves between
// two frames, moved (not cut) to lie in the image where it can. Empty for a
// box that is not a number.
cv::Rect followingSquare(const cv::Rect2f& face, cv::Size image, int margin = 0);

// A frame in brief: each colour averaged over cells of `cell` pixels, the
// strip of less than a cell at the right and bottom left out.
class FrameSketch {
public:
    FrameSketch() = default;
    FrameSketch(const cv::Mat& frame, int cell);

    int cell() const { return cell_; }
    const cv::Mat& cells() const { return cells_; }
    // The cells `area` of the frame touches, and those wholly inside it,
    // as a rectangle of the sketch's cells (empty when none).
    cv::Rect cellsTouching(const cv::Rect& area) const;
    cv::Rect cellsInside(const cv::Rect& area) const;

private:
    int cell_ = 1;
    cv::Mat cells_;
};

// Whether something in `square` moved since `before` (the sketch's cells
// that touch the square, as they were): a cell's average in some colour
// moved by more than noise does, in a cell not wholly inside one of the
// `explained` areas of the frame; only the cells that `within` (an area
// of the frame) touches, when given. An empty or mismatched `before`: yes.
bool movedOutside(const cv::Mat& before, const FrameSketch& now, const cv::Rect& square,
                  const std::vector<cv::Rect>& explained, const std::optional<cv::Rect2f>& within = std::nullopt);

// Takes the cells of `explained` areas from `now` into `before` (as
// movedOutside takes it): what was accounted for becomes the square's own.
void refreshSketch(cv::Mat& before, const FrameSketch& now, const cv::Rect& square,
                   const std::vector<cv::Rect>& explained);

class BlazeFaceVideoScan {
public:
    // `holdMs`: how long the hold keeps a face hidden before and after the
    // frames it is found on. `follower`, when given, looks for the faces
    // seen lately in squares of their own; else `model` does. Both must
    // outlive the scan.
    BlazeFaceVideoScan(BlazeFace& model, double holdMs, int smallestFace = blazeFaceSmallestFace,
                       BlazeFace* follower = nullptr);

    // The faces on the next frame of the video (frames in order, `timeMs`
    // from the start), at or above `minConfidence`, most confident first.
    // `lastFrame` looks at every square. Throws as BlazeFace::detectOnce.
    std::vector<ScoredFace> detect(const cv::Mat& frame, double timeMs, float minConfidence, bool lastFrame = false);

    // Network passes on the last frame detected: squares of the plan, and
    // squares that followed faces.
    int passes() const { return planPasses_ + followPasses_; }
    int planPasses() const { return planPasses_; }
    int followPasses() const { return followPasses_; }

private:
    struct Seen {
        cv::Rect2f box;
        double timeMs;   // last found, by a look or from a still square's last look
        double freshMs;  // last found by a network pass
    };
    struct Look {
        cv::Mat sketch;  // the sketch's cells over the square when the network last looked at it
        double timeMs = 0;
        float minConfidence = -1;
        std::vector<ScoredFace> faces;  // what it found there, as detectEach gives them
    };

    BlazeFace& model_;
    BlazeFace& follower_;
    double holdMs_;
    int smallestFace_;
    cv::Size size_;
    std::vector<cv::Rect> plan_;
    std::vector<Look> looks_;  // one per square of the plan
    double lastMs_ = 0;
    bool started_ = false;
    std::vector<Seen> seen_;
    int planPasses_ = 0;
    int followPasses_ = 0;
};

// The frame routine's detection stage for one frame of a video, as
// detectFrameBlazeFace for a still image: the frame reduced by `scale`,
// detected by `scan`, timed.
FrameDetections detectVideoFrameBlazeFace(const cv::Mat& image, BlazeFaceVideoScan& scan, double scale,
                                          FaceSearch search, float minConfidence, double timeMs, bool lastFrame);

}  // namespace velmora
