// BlazeFace over the frames of a video, for hiding: far fewer network
// passes a frame than the whole tiled pass, and every face that the whole
// pass would find hidden on the frames it shows on.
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
//     which something changed that no pass has seen at the square's scale.
//     A square is looked at on the frame its change began, a period (half
//     the hold) later at most, and again on each new still picture that
//     follows it, so that a short shot is searched however short it is; where its
//     picture keeps changing, on one frame a period. The faces found on an
//     earlier frame come back late (earlier()), and the hold, which keeps
//     frames a period longer for them (lookBackMs()), hides them from there.
// A square whose picture stays as it was keeps the faces its last look found,
// but those whose own pixels moved since, for up to eight periods; then it
// is looked at again.
// The first and the last frame get every square, as do frames with more
// faces to follow than the plan has squares. A hold of 0 leaves no time to
// spread over, so every frame then gets the whole tiled pass.
#pragma once

#include "velmora/blazeface.h"
#include "velmora/frame_marking.h"

#include <opencv2/core.hpp>

#include <cstddef>
#include <deque>
#include <optional>
#include <vector>

namespace velmora {

// Whether a look due by `dueMs` is taken on the frame shown at `nowMs`,
// `intervalMs` after the one before: the next frame, as far behind this
// one, would come too late for it. Always where the clock does not move on.
bool lookNow(double dueMs, double nowMs, double intervalMs);

// The smallest face, in frame pixels, that a pass of a model of
// `modelSide` over `square` sees: there the face reaches
// blazeFaceSmallestModelFace of the model's input.
double smallestFaceSeen(const cv::Rect& square, int modelSide);

// Part of a frame that a pass looked at, in which it would have found any
// face of `smallestFace` pixels or more.
struct SeenArea {
    cv::Rect area;
    double smallestFace = 0;
};

// The areas of `seen` that count for a square whose own pass sees faces
// down to `smallestFace`: those seen as finely, or more.
std::vector<cv::Rect> seenAsFinely(const std::vector<SeenArea>& seen, double smallestFace);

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

// How far the whole picture moved between two sketches (a pan), in frame
// pixels, where the two match at one shift clearly (0 for a still picture,
// or people moving over a still wall); nothing where they do not (a cut).
std::optional<cv::Point2d> pictureMotion(const FrameSketch& before, const FrameSketch& now);

// The share of `square`'s cells that moved as movedOutside tells: 1 for an
// empty or mismatched `before`.
double movedShare(const cv::Mat& before, const FrameSketch& now, const cv::Rect& square,
                  const std::vector<cv::Rect>& explained);

// Takes the cells of `explained` areas from `now` into `before` (as
// movedOutside takes it): what was accounted for becomes the square's own.
void refreshSketch(cv::Mat& before, const FrameSketch& now, const cv::Rect& square,
                   const std::vector<cv::Rect>& explained);

// Faces found on a frame before the one just searched.
struct EarlierFaces {
    long framesBefore = 0;
    std::vector<ScoredFace> faces;
};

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
    // The frame's pixels are read again on later calls, up to lookBackMs()
    // after it: they must stay as they are until then.
    std::vector<ScoredFace> detect(const cv::Mat& frame, double timeMs, float minConfidence, bool lastFrame = false);

    // Faces that the last detect() found on frames before its own, each
    // frame once, the nearest last.
    const std::vector<EarlierFaces>& earlier() const { return earlier_; }

    // How far the whole picture moved on the last frame detected since the
    // one before (a pan), in its pixels: the hold carries a face seen once
    // along with it.
    cv::Point2d motion() const { return motion_; }

    // How long after a frame its faces may still come back through
    // earlier(): a period.
    double lookBackMs() const;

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
    // A frame the scan may still look back at.
    struct Recent {
        long index;
        double timeMs;
        cv::Mat image;
        FrameSketch sketch;
        bool cut;  // a new picture: no shift of the one before matches it
        std::vector<SeenArea> seen;  // what the followers' passes saw on it
        std::vector<cv::Rect2f> faces;  // the faces given for it, then and later
    };
    // A frame on which a square is still to be looked at, and by when.
    struct Pending {
        long index;
        double dueMs;
        // A picture that kept changing since the last look: looked at as it
        // is when due, not as it was.
        bool newest = false;
    };
    struct Square {
        cv::Rect rect;
        double smallestFace = 0;  // that its pass sees
        cv::Mat sketch;  // its cells on the frame last looked at, with what passes saw since taken in
        double lookedMs = 0;  // when that frame was shown
        float minConfidence = -1;
        std::vector<ScoredFace> faces;  // what that look found there, as detectEach gives them
        std::vector<Pending> pending;   // in order
        bool stepped = false;  // its picture changed from one frame to the next since the last pending frame
    };

    const Recent& recent(long index) const;
    Recent& recent(long index);
    std::vector<cv::Rect> seenFor(const Recent& frame, const Square& square) const;
    void settle(Square& square, long looked, const Recent& now);
    static void dropMoved(Square& square, const FrameSketch& sketch);

    BlazeFace& model_;
    BlazeFace& follower_;
    double holdMs_;
    int smallestFace_;
    cv::Size size_;
    std::vector<Square> squares_;  // one per square of the plan
    std::deque<Recent> recent_;
    long next_ = 0;
    double lastMs_ = 0;
    bool started_ = false;
    std::vector<Seen> seen_;
    std::vector<EarlierFaces> earlier_;
    cv::Point2d motion_;
    int planPasses_ = 0;
    int followPasses_ = 0;
};

// A video frame's faces as the frame routine gives them, and those found
// on frames before it (BlazeFaceVideoScan::earlier()) in the same pixels.
struct VideoFrameDetections {
    struct Earlier {
        long framesBefore = 0;
        FrameDetections faces;
    };
    FrameDetections faces;
    std::vector<Earlier> earlier;
    cv::Point2d motion;  // of the whole picture since the frame before, in the frame's pixels
};

// The frame routine's detection stage for one frame of a video, as
// detectFrameBlazeFace for a still image: the frame reduced by `scale`,
// detected by `scan`, timed.
VideoFrameDetections detectVideoFrameBlazeFace(const cv::Mat& image, BlazeFaceVideoScan& scan, double scale,
                                               FaceSearch search, float minConfidence, double timeMs,
                                               bool lastFrame);

}  // namespace velmora
