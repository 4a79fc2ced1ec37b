#include "velmora/video_scan.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace velmora {
namespace {

// A square looked at in turn comes round again within this part of the
// hold, so that a face coming into view is found twice before the hold
// could run out on the frame it came on: one look may miss a turned head.
constexpr double rotationShareOfHold = 0.5;

// A face seen lately is looked for in a square of its own for this long
// after it was last found: the hold's span, over which a face the network
// loses for a few frames is still held hidden.
constexpr double followShareOfHold = 1.0;

// A face the whole-frame pass shows the network at this multiple of the
// smallest face it is asked to find needs no square of its own.
constexpr double largeOnTheWholeFrame = 3;

// See followingSquares.
constexpr double turnedShare = 0.5;

// A square of a level follows a face no larger than this part of its side:
// room for the face to move between frames, and the face shown whole.
constexpr double largestInSquare = 0.5;

// What a square looked like when the network last looked at it: each
// colour averaged over cells of a 32x32 grid, finer than the smallest face
// the square is looked at for (a twelfth of its side), so that such a face
// coming into view fills at least one cell whole.
constexpr int sketchCells = 32;

// A cell whose average moved by less than this, in any colour, holds the
// same things as before: well above what encoding and a camera's noise do to
// an average of 100 pixels, well below a face against what was there.
constexpr double sketchChange = 12;

// However still, a square is looked at again within this many periods: a
// face the network was unsure of keeps its chances.
constexpr double stillPeriods = 4;

}  // namespace

cv::Mat squareSketch(const cv::Mat& frame, const cv::Rect& square) {
    cv::Mat sketch;
    cv::resize(frame(square), sketch, {sketchCells, sketchCells}, 0, 0, cv::INTER_AREA);
    return sketch;
}

bool sameSketch(const cv::Mat& before, const cv::Mat& now) {
    if (before.empty() || before.size() != now.size() || before.type() != now.type()) return false;
    return cv::norm(before, now, cv::NORM_INF) < sketchChange;
}

SquareRotation::SquareRotation(std::size_t count, double periodMs) : count_(count), periodMs_(periodMs) {}

std::vector<std::size_t> SquareRotation::next(double intervalMs) {
    std::size_t take = count_;
    if (!first_ && periodMs_ > 0 && std::isfinite(intervalMs)) {
        // Each frame takes its part of the period's squares, rounded up, so
        // that frames adding up to one period take every square at least once.
        const double share = std::ceil(static_cast<double>(count_) * std::max(0.0, intervalMs) / periodMs_);
        take = std::clamp<std::size_t>(static_cast<std::size_t>(std::min<double>(share, count_)), 1, count_);
    }
    first_ = false;
    std::vector<std::size_t> squares;
    if (count_ == 0) return squares;
    for (std::size_t i = 0; i < take; ++i) squares.push_back((cursor_ + i) % count_);
    cursor_ = (cursor_ + take) % count_;
    return squares;
}

std::vector<std::size_t> followingSquares(const cv::Rect2f& face, const std::vector<cv::Rect>& plan, int modelSide) {
    std::vector<std::size_t> squares;
    const double larger = std::max(face.width, face.height);
    const cv::Point2d centre(face.x + face.width / 2.0, face.y + face.height / 2.0);
    if (plan.empty() || !(larger > 0) || !std::isfinite(larger) || !std::isfinite(centre.x) ||
        !std::isfinite(centre.y))
        return squares;
    const cv::Size image = plan.front().size();
    if (larger * modelSide / std::max(image.width, image.height) >= largeOnTheWholeFrame * blazeFaceSmallestModelFace)
        return squares;
    int finest = 0;
    for (std::size_t i = 1; i < plan.size(); ++i) {
        const int side = std::max(plan[i].width, plan[i].height);
        finest = finest ? std::min(finest, side) : side;
    }
    for (std::size_t i = 1; i < plan.size(); ++i) {
        const cv::Rect& r = plan[i];
        const int side = std::max(r.width, r.height);
        // A turned head's box is narrower than the head, which a coarser
        // level may find whole: levels that show the box at half the
        // smallest face count too. The finest level serves every face too
        // small for it as well.
        const bool seen = larger * modelSide / side >= turnedShare * blazeFaceSmallestModelFace || side == finest;
        if (seen && larger <= largestInSquare * side && centre.x >= r.x && centre.x < r.x + r.width &&
            centre.y >= r.y && centre.y < r.y + r.height)
            squares.push_back(i);
    }
    return squares;
}

BlazeFaceVideoScan::BlazeFaceVideoScan(BlazeFace& model, double holdMs, int smallestFace)
    : model_(model), holdMs_(std::max(0.0, holdMs)), smallestFace_(smallestFace) {}

std::vector<ScoredFace> BlazeFaceVideoScan::detect(const cv::Mat& frame, double timeMs, float minConfidence,
                                                   bool lastFrame) {
    CV_Assert(!model_.empty() && !frame.empty());
    if (frame.size() != size_) {
        // A new size (the first frame, or a stream that changes size): a new
        // plan, looked at whole first.
        size_ = frame.size();
        plan_ = tilePlan(size_, model_.inputSide(), smallestFace_);
        rotation_ = SquareRotation(plan_.size() - 1, holdMs_ * rotationShareOfHold);
        looks_.assign(plan_.size(), {});
        seen_.clear();
        started_ = false;
    }
    const double intervalMs = started_ ? timeMs - lastMs_ : 0;
    if (!started_ || (std::isfinite(timeMs) && timeMs > lastMs_)) lastMs_ = timeMs;

    const bool spread = started_ && holdMs_ > 0 && !lastFrame;
    started_ = true;
    const std::vector<std::size_t> turn = rotation_.next(spread ? intervalMs : NAN);
    std::vector<bool> wanted(plan_.size(), !spread);
    if (spread) {
        wanted[0] = true;
        for (std::size_t i : turn) wanted[i + 1] = true;
        for (const Seen& s : seen_)
            for (std::size_t i : followingSquares(s.box, plan_, model_.inputSide())) wanted[i] = true;
    }
    // A square in which nothing has moved since the network last looked at
    // it holds what it held then, faces and all: it waits, its faces found
    // again from that look. The whole frame is looked at every time.
    std::vector<std::size_t> looked;
    std::vector<cv::Rect> squares;
    std::vector<cv::Mat> sketches;
    std::vector<ScoredFace> found;
    for (std::size_t i = 0; i < plan_.size(); ++i) {
        if (!wanted[i]) continue;
        cv::Mat sketch = i ? squareSketch(frame, plan_[i]) : cv::Mat();
        const Look& last = looks_[i];
        if (spread && i && last.minConfidence == minConfidence && sameSketch(last.sketch, sketch) &&
            lastMs_ - last.timeMs <= stillPeriods * holdMs_ * rotationShareOfHold) {
            found.insert(found.end(), last.faces.begin(), last.faces.end());
            continue;
        }
        looked.push_back(i);
        squares.push_back(plan_[i]);
        sketches.push_back(std::move(sketch));
    }
    passes_ = static_cast<int>(squares.size());
    std::vector<std::vector<ScoredFace>> fresh = model_.detectEach(frame, squares, minConfidence);
    for (std::size_t k = 0; k < looked.size(); ++k) {
        found.insert(found.end(), fresh[k].begin(), fresh[k].end());
        looks_[looked[k]] = {std::move(sketches[k]), lastMs_, minConfidence, std::move(fresh[k])};
    }
    found = suppressOverlaps(found);

    // Faces found now, then those seen lately and not found again, until
    // they have been gone for the hold's span.
    std::vector<Seen> seen;
    for (const ScoredFace& f : found) seen.push_back({f.box, lastMs_});
    for (const Seen& s : seen_) {
        if (lastMs_ - s.timeMs > holdMs_ * followShareOfHold) continue;
        const bool foundAgain = std::any_of(found.begin(), found.end(), [&](const ScoredFace& f) {
            const cv::Rect2f overlap = f.box & s.box;
            return overlap.area() > 0.2f * std::min(f.box.area(), s.box.area());
        });
        if (!foundAgain) seen.push_back(s);
    }
    seen_ = std::move(seen);
    return found;
}

FrameDetections detectVideoFrameBlazeFace(const cv::Mat& image, BlazeFaceVideoScan& scan, double scale,
                                          FaceSearch search, float minConfidence, double timeMs, bool lastFrame) {
    return detectFrameWith(image, scale, search, [&](const cv::Mat& small) {
        return scan.detect(small, timeMs, minConfidence, lastFrame);
    });
}

}  // namespace velmora
