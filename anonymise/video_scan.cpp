#include "velmora/video_scan.h"

#include "velmora/face_hold.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace velmora {
namespace {

// Every square of the plan comes round within this part of the hold, so
// that a face coming into view is found twice before the hold could run out
// on the frame it came on: one look may miss a turned head.
constexpr double rotationShareOfHold = 0.5;

// A face seen lately is looked for in a square of its own for this long
// after it was last found: the hold's span, over which a face the network
// loses for a few frames is still held hidden.
constexpr double followShareOfHold = 1.0;

// A following square's side over the face's larger side, before the
// margin below is added on every side. The face fills two fifths of it,
// which the model made for large faces finds best, and may move by more
// than half its size between two frames before it is cut.
constexpr double followingSide = 2.5;

// The sketch's cells are at most this many pixels across, and at most a
// third of the smallest face sought: such a face, wherever it stands, fills
// at least one cell whole, and a face that sticks out of a following square
// fills one beyond the margin below.
constexpr int largestSketchCell = 8;
constexpr int sketchCellsInSmallestFace = 3;

// A following square accounts for what moves inside it less this many
// cells on every side: a face not wholly inside the square, which its pass
// would miss, fills a cell outside that.
constexpr int explainedMarginCells = 2;

// A cell whose average moved by less than this, in any colour, holds the
// same things as before: well above what encoding and a camera's noise do to
// an average of 64 pixels, well below a face against what was there.
constexpr int sketchChange = 12;

// However still, a square is looked at again within this many periods: a
// face the network was unsure of keeps its chances.
constexpr double stillPeriods = 8;

// A followed face accounts for what moves around it while a pass found it
// within this part of the hold: a face the follower keeps missing leaves
// its surroundings to the squares of the plan again.
constexpr double explainsShareOfHold = rotationShareOfHold;

int floorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }
int ceilDiv(int a, int b) { return -floorDiv(-a, b); }

bool sameFace(const cv::Rect2f& a, const cv::Rect2f& b) {
    return (a & b).area() > 0.2f * std::min(a.area(), b.area());
}

// A face's head around its box: hair, ears and chin, which move with it.
constexpr double headShare = 0.5;

cv::Rect headAround(const cv::Rect2f& face) {
    const double dx = face.width * headShare, dy = face.height * headShare;
    const double x0 = std::floor(face.x - dx), y0 = std::floor(face.y - dy);
    const double x1 = std::ceil(face.x + face.width + dx), y1 = std::ceil(face.y + face.height + dy);
    constexpr double limit = 1 << 30;
    if (!(x0 > -limit && y0 > -limit && x1 < limit && y1 < limit)) return {};
    return {static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1 - x0), static_cast<int>(y1 - y0)};
}

}  // namespace

std::size_t squaresPerFrame(std::size_t count, double periodMs, double intervalMs) {
    if (count == 0) return 0;
    if (!(periodMs > 0) || !std::isfinite(intervalMs)) return count;
    const double share = std::ceil(static_cast<double>(count) * std::max(0.0, intervalMs) / periodMs);
    return std::clamp<std::size_t>(static_cast<std::size_t>(std::min<double>(share, count)), 1, count);
}

cv::Rect followingSquare(const cv::Rect2f& face, cv::Size image, int margin) {
    const double larger = std::max(face.width, face.height);
    const cv::Point2d centre(face.x + face.width / 2.0, face.y + face.height / 2.0);
    if (!(larger > 0) || !std::isfinite(larger) || !std::isfinite(centre.x) || !std::isfinite(centre.y) ||
        image.empty())
        return {};
    const int side = static_cast<int>(std::min<double>(std::ceil(larger * followingSide) + 2.0 * std::max(0, margin),
                                                       std::max(image.width, image.height)));
    const auto place = [side](double middle, int length) {
        const double start = std::clamp(middle - side / 2.0, -1.0 * side, static_cast<double>(length));
        return std::clamp(static_cast<int>(std::lround(start)), 0, std::max(0, length - side));
    };
    return cv::Rect(place(centre.x, image.width), place(centre.y, image.height), side, side) & cv::Rect({}, image);
}

FrameSketch::FrameSketch(const cv::Mat& frame, int cell) : cell_(std::max(1, cell)) {
    const cv::Size cells(frame.cols / cell_, frame.rows / cell_);
    if (cells.empty()) return;
    // Whole cells only: the reduction by a whole factor is OpenCV's fast one.
    cv::resize(frame(cv::Rect(0, 0, cells.width * cell_, cells.height * cell_)), cells_, cells, 0, 0,
               cv::INTER_AREA);
}

cv::Rect FrameSketch::cellsTouching(const cv::Rect& area) const {
    const int x0 = floorDiv(area.x, cell_), y0 = floorDiv(area.y, cell_);
    const int x1 = ceilDiv(area.x + area.width, cell_), y1 = ceilDiv(area.y + area.height, cell_);
    return cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect(0, 0, cells_.cols, cells_.rows);
}

cv::Rect FrameSketch::cellsInside(const cv::Rect& area) const {
    const int x0 = ceilDiv(area.x, cell_), y0 = ceilDiv(area.y, cell_);
    const int x1 = floorDiv(area.x + area.width, cell_), y1 = floorDiv(area.y + area.height, cell_);
    if (x1 <= x0 || y1 <= y0) return {};
    return cv::Rect(x0, y0, x1 - x0, y1 - y0) & cv::Rect(0, 0, cells_.cols, cells_.rows);
}

bool movedOutside(const cv::Mat& before, const FrameSketch& now, const cv::Rect& square,
                  const std::vector<cv::Rect>& explained, const std::optional<cv::Rect2f>& within) {
    const cv::Rect cells = now.cellsTouching(square);
    if (before.empty() || cells.empty() || before.size() != cells.size() || before.type() != now.cells().type())
        return true;
    cv::Rect looked(0, 0, cells.width, cells.height);
    if (within) {
        const cv::Rect2f box = *within & cv::Rect2f(square);
        if (box.empty()) return false;
        looked = (now.cellsTouching(coveringPixels(cv::Rect2d(box))) & cells) - cells.tl();
    }
    std::vector<cv::Rect> accounted;
    for (const cv::Rect& e : explained) {
        const cv::Rect inside = now.cellsInside(e) & cells;
        if (!inside.empty()) accounted.push_back(inside - cells.tl());
    }
    const int channels = before.channels();
    for (int y = looked.y; y < looked.y + looked.height; ++y) {
        const unsigned char* was = before.ptr<unsigned char>(y);
        const unsigned char* is = now.cells().ptr<unsigned char>(cells.y + y) + cells.x * channels;
        for (int x = looked.x; x < looked.x + looked.width; ++x) {
            bool moved = false;
            for (int c = 0; c < channels; ++c)
                moved = moved || std::abs(was[x * channels + c] - is[x * channels + c]) >= sketchChange;
            if (moved && std::none_of(accounted.begin(), accounted.end(),
                                      [&](const cv::Rect& a) { return a.contains({x, y}); }))
                return true;
        }
    }
    return false;
}

void refreshSketch(cv::Mat& before, const FrameSketch& now, const cv::Rect& square,
                   const std::vector<cv::Rect>& explained) {
    const cv::Rect cells = now.cellsTouching(square);
    if (before.empty() || before.size() != cells.size() || before.type() != now.cells().type()) return;
    for (const cv::Rect& e : explained) {
        const cv::Rect inside = now.cellsInside(e) & cells;
        if (!inside.empty()) now.cells()(inside).copyTo(before(inside - cells.tl()));
    }
}

BlazeFaceVideoScan::BlazeFaceVideoScan(BlazeFace& model, double holdMs, int smallestFace, BlazeFace* follower)
    : model_(model), follower_(follower ? *follower : model), holdMs_(std::max(0.0, holdMs)),
      smallestFace_(smallestFace) {}

std::vector<ScoredFace> BlazeFaceVideoScan::detect(const cv::Mat& frame, double timeMs, float minConfidence,
                                                   bool lastFrame) {
    CV_Assert(!model_.empty() && !follower_.empty() && !frame.empty());
    if (frame.size() != size_) {
        // A new size (the first frame, or a stream that changes size): a new
        // plan, looked at whole first.
        size_ = frame.size();
        plan_ = tilePlan(size_, model_.inputSide(), smallestFace_);
        looks_.assign(plan_.size(), {});
        seen_.clear();
        started_ = false;
    }
    const double intervalMs = started_ ? timeMs - lastMs_ : 0;
    if (std::isfinite(timeMs) && (!started_ || timeMs > lastMs_)) lastMs_ = timeMs;
    const double periodMs = holdMs_ * rotationShareOfHold;
    // A crowd to follow costs more than the plan itself.
    const bool spread = started_ && holdMs_ > 0 && !lastFrame && seen_.size() < plan_.size();
    started_ = true;
    const FrameSketch sketch(frame,
                             std::clamp(smallestFace_ / sketchCellsInSmallestFace, 1, largestSketchCell));

    // Each face seen lately is looked for first, in a square of its own.
    const int margin = explainedMarginCells * sketch.cell();
    std::vector<cv::Rect> following;
    std::vector<std::size_t> followed;  // the face of seen_ each square follows
    if (spread)
        for (std::size_t k = 0; k < seen_.size(); ++k)
            if (const cv::Rect square = followingSquare(seen_[k].box, size_, margin); !square.empty()) {
                following.push_back(square);
                followed.push_back(k);
            }
    std::vector<std::vector<ScoredFace>> refound = follower_.detectEach(frame, following, minConfidence);

    // What moves around a face that passes keep finding is that face: its
    // head where it was and where it is now, within its square less the
    // margin, so that a face its square does not hold whole still shows.
    std::vector<cv::Rect> explained;
    for (std::size_t k = 0; k < following.size(); ++k) {
        const cv::Rect& square = following[k];
        cv::Rect inner(square.x + margin, square.y + margin, square.width - 2 * margin, square.height - 2 * margin);
        // No face stands beyond the frame's edge: no margin is needed there.
        if (square.x == 0) inner.x = 0, inner.width += margin;
        if (square.y == 0) inner.y = 0, inner.height += margin;
        if (square.x + square.width == size_.width) inner.width += margin;
        if (square.y + square.height == size_.height) inner.height += margin;
        const auto add = [&](const cv::Rect2f& face) {
            const cv::Rect head = headAround(face) & inner;
            if (!head.empty()) explained.push_back(head);
        };
        const Seen& face = seen_[followed[k]];
        const bool fresh = !refound[k].empty() || lastMs_ - face.freshMs <= holdMs_ * explainsShareOfHold;
        if (!fresh) continue;
        add(face.box);
        for (const ScoredFace& f : refound[k]) add(f.box);
    }

    // The plan's squares in which something moved that no followed face
    // accounts for, or that waited long enough, are looked at, those looked
    // at longest ago first, as many as bring every square round within the
    // period. The rest keep their last look's faces.
    std::vector<bool> look(plan_.size(), !spread);
    if (spread) {
        std::vector<std::size_t> due;
        for (std::size_t i = 0; i < plan_.size(); ++i) {
            const Look& last = looks_[i];
            if (last.minConfidence != minConfidence || !(lastMs_ - last.timeMs <= stillPeriods * periodMs) ||
                movedOutside(last.sketch, sketch, plan_[i], explained))
                due.push_back(i);
        }
        std::stable_sort(due.begin(), due.end(),
                         [&](std::size_t a, std::size_t b) { return looks_[a].timeMs < looks_[b].timeMs; });
        due.resize(std::min(due.size(), squaresPerFrame(plan_.size(), periodMs, intervalMs)));
        for (std::size_t i : due) look[i] = true;
    }

    std::vector<std::size_t> looked;
    std::vector<cv::Rect> squares;
    std::vector<ScoredFace> found;
    std::vector<double> foundByPassAt;  // for each face found, when a network pass found it
    for (std::size_t i = 0; i < plan_.size(); ++i) {
        if (look[i]) {
            looked.push_back(i);
            squares.push_back(plan_[i]);
            continue;
        }
        Look& last = looks_[i];
        // A face found by the last look stands where it stood while its
        // pixels stay as they were; one that moved off is now where passes
        // find it, and its old place no face's.
        last.faces.erase(std::remove_if(last.faces.begin(), last.faces.end(),
                                        [&](const ScoredFace& f) {
                                            return movedOutside(last.sketch, sketch, plan_[i], {}, f.box);
                                        }),
                         last.faces.end());
        // What followed faces account for is taken as the square's own, so
        // that where a face was when the square was looked at does not
        // count as a move once the face has gone on.
        refreshSketch(last.sketch, sketch, plan_[i], explained);
        for (const ScoredFace& f : last.faces) {
            found.push_back(f);
            foundByPassAt.push_back(last.timeMs);
        }
    }
    planPasses_ = static_cast<int>(squares.size());
    followPasses_ = static_cast<int>(following.size());
    std::vector<std::vector<ScoredFace>> fresh = model_.detectEach(frame, squares, minConfidence);
    for (std::size_t k = 0; k < looked.size(); ++k) {
        found.insert(found.end(), fresh[k].begin(), fresh[k].end());
        Look& l = looks_[looked[k]];
        l = {sketch.cells()(sketch.cellsTouching(plan_[looked[k]])).clone(), lastMs_, minConfidence,
             std::move(fresh[k])};
    }
    for (const std::vector<ScoredFace>& faces : refound) found.insert(found.end(), faces.begin(), faces.end());
    foundByPassAt.resize(found.size(), lastMs_);
    const std::vector<ScoredFace> faces = suppressOverlaps(found);

    // Faces found now, then those seen lately and not found again, until
    // they have been gone for the hold's span. A face found in the square
    // that followed one is that face, gone on.
    std::vector<Seen> seen;
    for (const ScoredFace& f : faces) {
        double freshMs = -std::numeric_limits<double>::infinity();
        for (std::size_t k = 0; k < found.size(); ++k)
            if (sameFace(found[k].box, f.box)) freshMs = std::max(freshMs, foundByPassAt[k]);
        seen.push_back({f.box, lastMs_, freshMs});
    }
    std::vector<bool> goneOn(seen_.size());
    for (std::size_t k = 0; k < followed.size(); ++k)
        goneOn[followed[k]] = !refound[k].empty();
    for (std::size_t k = 0; k < seen_.size(); ++k) {
        const Seen& s = seen_[k];
        if (goneOn[k] || lastMs_ - s.timeMs > holdMs_ * followShareOfHold) continue;
        if (std::none_of(faces.begin(), faces.end(), [&](const ScoredFace& f) { return sameFace(f.box, s.box); }))
            seen.push_back(s);
    }
    seen_ = std::move(seen);
    return faces;
}

FrameDetections detectVideoFrameBlazeFace(const cv::Mat& image, BlazeFaceVideoScan& scan, double scale,
                                          FaceSearch search, float minConfidence, double timeMs, bool lastFrame) {
    return detectFrameWith(image, scale, search, [&](const cv::Mat& small) {
        return scan.detect(small, timeMs, minConfidence, lastFrame);
    });
}

}  // namespace velmora
