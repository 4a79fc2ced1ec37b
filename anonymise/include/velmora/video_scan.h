// BlazeFace over the frames of a video, for hiding: far fewer network
// passes a frame than the whole tiled pass, with the same faces hidden.
//
// The whole tiled pass (blazeface.h) looks at every square of every frame:
// 21 passes on a 1280x720 frame. In a video whose faces are held hidden
// around each detection (face_hold.h), that is more than the guarantee
// needs. Here each frame gets:
//   - the whole-frame pass, which finds every face large on the frame;
//   - a share of the other squares, in turn, so that each is looked at
//     again within half the hold: a face that comes into view is found
//     within that time, and the hold hides it from the frame it came on.
//   - the squares around each smaller face seen lately, so that a face
//     once found is looked for on every frame as the whole plan would.
// A square in which nothing has moved since it was last looked at is not
// looked at again, for up to four turns of the rotation: the faces found
// there then are taken as found again.
// The first and the last frame get every square, as do frames with more
// faces to follow than the plan has squares. A hold of 0 leaves no time to
// spread over, so every frame then gets the whole tiled pass.
#pragma once

#include "velmora/blazeface.h"
#include "velmora/frame_marking.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <vector>

namespace velmora {

// The squares of a plan that a frame looks at, in turn: each of `count`
// squares at least once every `periodMs` of video (plus one frame).
class SquareRotation {
public:
    SquareRotation(std::size_t count, double periodMs);

    // The squares of the next frame, which comes `intervalMs` after the one
    // before; the first frame, a period of 0 and an interval that is not a
    // number get them all.
    std::vector<std::size_t> next(double intervalMs);

private:
    std::size_t count_;
    double periodMs_;
    std::size_t cursor_ = 0;
    bool first_ = true;
};

// The squares of `plan` (tilePlan's, the whole image first) that a smaller
// face seen on an earlier frame is looked for in on the next, by their
// place in it: those of every level that shows the face large enough (or
// would, were it a turned head whose box is half as wide as the head) and
// whole, and that hold its centre. So a face once found gets the looks the
// whole plan would give it, at every scale and offset, on every frame.
// None for a face that the whole-frame pass shows large.
std::vector<std::size_t> followingSquares(const cv::Rect2f& face, const std::vector<cv::Rect>& plan, int modelSide);

// A square of a frame in brief: its average colours over cells finer than
// the smallest face it is looked at for.
cv::Mat squareSketch(const cv::Mat& frame, const cv::Rect& square);

// Whether two sketches of a square show the same things: no cell's
// average moved by more than noise does. Empty or mismatched: no.
bool sameSketch(const cv::Mat& before, const cv::Mat& now);

class BlazeFaceVideoScan {
public:
    // `holdMs`: how long the hold keeps a face hidden before and after the
    // frames it is found on. `model` must outlive the scan.
    BlazeFaceVideoScan(BlazeFace& model, double holdMs, int smallestFace = blazeFaceSmallestFace);

    // The faces on the next frame of the video (frames in order, `timeMs`
    // from the start), at or above `minConfidence`, most confident first.
    // `lastFrame` looks at every square. Throws as BlazeFace::detectOnce.
    std::vector<ScoredFace> detect(const cv::Mat& frame, double timeMs, float minConfidence, bool lastFrame = false);

    // Network passes on the last frame detected.
    int passes() const { return passes_; }

private:
    struct Seen {
        cv::Rect2f box;
        double timeMs;
    };
    struct Look {
        cv::Mat sketch;  // of the square when the network last looked at it
        double timeMs = 0;
        float minConfidence = -1;
        std::vector<ScoredFace> faces;  // what it found there, as detectEach gives them
    };

    BlazeFace& model_;
    double holdMs_;
    int smallestFace_;
    cv::Size size_;
    std::vector<cv::Rect> plan_;
    std::vector<Look> looks_;  // one per square of the plan
    SquareRotation rotation_{0, 0};
    double lastMs_ = 0;
    bool started_ = false;
    std::vector<Seen> seen_;
    int passes_ = 0;
};

// The frame routine's detection stage for one frame of a video, as
// detectFrameBlazeFace for a still image: the frame reduced by `scale`,
// detected by `scan`, timed.
FrameDetections detectVideoFrameBlazeFace(const cv::Mat& image, BlazeFaceVideoScan& scan, double scale,
                                          FaceSearch search, float minConfidence, double timeMs, bool lastFrame);

}  // namespace velmora
