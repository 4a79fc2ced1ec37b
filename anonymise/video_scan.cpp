#include "velmora/video_scan.h"

#include "velmora/face_hold.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>

namespace velmora {
namespace {

// A square that changed is looked at within this part of the hold, on the
// frame its change began: its faces come back that much later, and the
// hold, which keeps its frames that much longer, still hides them the
// whole hold around. Where a square's picture keeps changing, it is looked
// at once a period, so a face that a look misses has a second within the
// hold.
constexpr double periodShareOfHold = 0.5;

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

// A square already waiting for a look is looked at again on a new picture
// too (a cut to a shot shorter than the period): where at least this share
// of its cells changed from one frame to the next and the whole picture
// did not move (a cut), or where the frame after changed in less than the
// second share. A pan or a moving face changes either too little at once,
// or as a whole, or without rest, and waits for its look.
constexpr double newPictureShare = 0.25;
constexpr double calmShare = 1.0 / 16;

// Two sketches match at a shift when the phase correlation's peak holds at
// least this share: a pan does, a cut or a scene where only people move
// does not.
constexpr double clearMatch = 0.3;

// However still, a square is looked at again within this many periods: a
// face the network was unsure of keeps its chances.
constexpr double stillPeriods = 8;

// A followed face accounts for what moves around it while a pass found it
// within this part of the hold: a face the follower keeps missing leaves
// its surroundings to the squares of the plan again.
constexpr double explainsShareOfHold = periodShareOfHold;

// The cells of `sketch` that `square` touches, as a square keeps them.
cv::Mat cellsOf(const FrameSketch& sketch, const cv::Rect& square) {
    return sketch.cells()(sketch.cellsTouching(square));
}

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

bool lookNow(double dueMs, double nowMs, double intervalMs) {
    if (!(intervalMs > 0) || !std::isfinite(intervalMs)) return true;
    return !(nowMs + intervalMs <= dueMs);
}

double smallestFaceSeen(const cv::Rect& square, int modelSide) {
    return std::max(square.width, square.height) * blazeFaceSmallestModelFace / std::max(1, modelSide);
}

std::vector<cv::Rect> seenAsFinely(const std::vector<SeenArea>& seen, double smallestFace) {
    std::vector<cv::Rect> areas;
    for (const SeenArea& s : seen)
        if (s.smallestFace <= smallestFace) areas.push_back(s.area);
    return areas;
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

namespace {

// The cells of `square` (those `within` touches, when given) whose average
// moved since `before` and that no `explained` area holds whole, counted up
// to `enough`; and the cells looked at. A `before` that does not fit: -1.
std::pair<int, int> countMoved(const cv::Mat& before, const FrameSketch& now, const cv::Rect& square,
                               const std::vector<cv::Rect>& explained, const std::optional<cv::Rect2f>& within,
                               int enough) {
    const cv::Rect cells = now.cellsTouching(square);
    if (before.empty() || cells.empty() || before.size() != cells.size() || before.type() != now.cells().type())
        return {-1, 0};
    cv::Rect looked(0, 0, cells.width, cells.height);
    if (within) {
        const cv::Rect2f box = *within & cv::Rect2f(square);
        if (box.empty()) return {0, 0};
        looked = (now.cellsTouching(coveringPixels(cv::Rect2d(box))) & cells) - cells.tl();
    }
    std::vector<cv::Rect> accounted;
    for (const cv::Rect& e : explained) {
        const cv::Rect inside = now.cellsInside(e) & cells;
        if (!inside.empty()) accounted.push_back(inside - cells.tl());
    }
    const int channels = before.channels();
    int moved = 0;
    for (int y = looked.y; y < looked.y + looked.height; ++y) {
        const unsigned char* was = before.ptr<unsigned char>(y);
        const unsigned char* is = now.cells().ptr<unsigned char>(cells.y + y) + cells.x * channels;
        for (int x = looked.x; x < looked.x + looked.width; ++x) {
            bool changed = false;
            for (int c = 0; c < channels; ++c)
                changed = changed || std::abs(was[x * channels + c] - is[x * channels + c]) >= sketchChange;
            if (changed && std::none_of(accounted.begin(), accounted.end(),
                                        [&](const cv::Rect& a) { return a.contains({x, y}); }))
                if (++moved >= enough) return {moved, looked.area()};
        }
    }
    return {moved, looked.area()};
}

}  // namespace

bool movedOutside(const cv::Mat& before, const FrameSketch& now, const cv::Rect& square,
                  const std::vector<cv::Rect>& explained, const std::optional<cv::Rect2f>& within) {
    return countMoved(before, now, square, explained, within, 1).first != 0;
}

double movedShare(const cv::Mat& before, const FrameSketch& now, const cv::Rect& square,
                  const std::vector<cv::Rect>& explained) {
    const auto [moved, looked] = countMoved(before, now, square, explained, std::nullopt, INT_MAX);
    if (moved < 0) return 1;
    return looked > 0 ? static_cast<double>(moved) / looked : 0;
}

std::optional<cv::Point2d> pictureMotion(const FrameSketch& before, const FrameSketch& now) {
    if (before.cells().empty() || before.cells().size() != now.cells().size() || before.cell() != now.cell() ||
        before.cells().rows < 8 || before.cells().cols < 8)
        return std::nullopt;
    const auto grey = [](const cv::Mat& cells) {
        cv::Mat g, f;
        cv::cvtColor(cells, g, cells.channels() == 3 ? cv::COLOR_BGR2GRAY : cv::COLOR_BGRA2GRAY);
        g.convertTo(f, CV_32F);
        return f;
    };
    cv::Mat window;
    cv::createHanningWindow(window, before.cells().size(), CV_32F);
    double response = 0;
    const cv::Point2d shift = cv::phaseCorrelate(grey(before.cells()), grey(now.cells()), window, &response);
    if (!(response >= clearMatch) || !std::isfinite(shift.x) || !std::isfinite(shift.y)) return std::nullopt;
    return shift * now.cell();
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

double BlazeFaceVideoScan::lookBackMs() const { return holdMs_ * periodShareOfHold; }

const BlazeFaceVideoScan::Recent& BlazeFaceVideoScan::recent(long index) const {
    CV_Assert(!recent_.empty() && index >= recent_.front().index && index <= recent_.back().index);
    return recent_[static_cast<std::size_t>(index - recent_.front().index)];
}

BlazeFaceVideoScan::Recent& BlazeFaceVideoScan::recent(long index) {
    return const_cast<Recent&>(std::as_const(*this).recent(index));
}

std::vector<cv::Rect> BlazeFaceVideoScan::seenFor(const Recent& frame, const Square& square) const {
    return seenAsFinely(frame.seen, square.smallestFace);
}

// A face found by a square's last look stands where it stood while its
// pixels stay as they were; one that moved off is now where passes find
// it, and its old place no face's.
void BlazeFaceVideoScan::dropMoved(Square& square, const FrameSketch& sketch) {
    square.faces.erase(std::remove_if(square.faces.begin(), square.faces.end(),
                                      [&](const ScoredFace& f) {
                                          return movedOutside(square.sketch, sketch, square.rect, {}, f.box);
                                      }),
                       square.faces.end());
}

// A square just looked at on frame `looked`: its picture there becomes its
// own, what passes saw on the frames since is taken in, and the first
// change that nothing saw makes it due again. A cut after that is a new
// picture to look at; otherwise its picture keeps changing, and the next
// look, a period on, is at the picture as it is then, so that its faces
// come back at once and followers take them from there.
void BlazeFaceVideoScan::settle(Square& square, long looked, const Recent& now) {
    const Recent& there = recent(looked);
    square.sketch = cellsOf(there.sketch, square.rect).clone();
    square.lookedMs = there.timeMs;
    square.pending.clear();
    square.stepped = false;
    bool changed = false;
    for (long i = looked + 1; i <= now.index; ++i) {
        const Recent& f = recent(i);
        const std::vector<cv::Rect> seen = seenFor(f, square);
        if (!changed) {
            dropMoved(square, f.sketch);
            changed = movedOutside(square.sketch, f.sketch, square.rect, seen);
            if (!changed) {
                refreshSketch(square.sketch, f.sketch, square.rect, seen);
                continue;
            }
        }
        if (f.cut && movedShare(cellsOf(recent(i - 1).sketch, square.rect), f.sketch, square.rect, seen) >=
                         newPictureShare)
            square.pending.push_back({i, f.timeMs + lookBackMs(), false});
    }
    if (changed) square.pending.push_back({now.index, now.timeMs + lookBackMs(), true});
}

std::vector<ScoredFace> BlazeFaceVideoScan::detect(const cv::Mat& frame, double timeMs, float minConfidence,
                                                   bool lastFrame) {
    CV_Assert(!model_.empty() && !follower_.empty() && !frame.empty());
    if (frame.size() != size_) {
        // A new size (the first frame, or a stream that changes size): a new
        // plan, looked at whole first.
        size_ = frame.size();
        squares_.clear();
        for (const cv::Rect& r : tilePlan(size_, model_.inputSide(), smallestFace_)) {
            Square square;
            square.rect = r;
            square.smallestFace = smallestFaceSeen(r, model_.inputSide());
            squares_.push_back(std::move(square));
        }
        recent_.clear();
        seen_.clear();
        started_ = false;
    }
    const double intervalMs = started_ ? timeMs - lastMs_ : 0;
    if (std::isfinite(timeMs) && (!started_ || timeMs > lastMs_)) lastMs_ = timeMs;
    const double periodMs = lookBackMs();
    // A crowd to follow costs more than the plan itself.
    const bool everySquare = !started_ || holdMs_ <= 0 || seen_.size() >= squares_.size();
    const bool spread = !everySquare && !lastFrame;
    started_ = true;
    earlier_.clear();
    const FrameSketch sketch(frame, std::clamp(smallestFace_ / sketchCellsInSmallestFace, 1, largestSketchCell));
    const std::optional<cv::Point2d> moved =
        recent_.empty() ? std::optional<cv::Point2d>(cv::Point2d()) : pictureMotion(recent_.back().sketch, sketch);
    // A frame that no shift of the one before matches is a new picture (a
    // cut): no motion to carry faces by.
    const bool cut = !moved;
    const cv::Point2d motion = moved.value_or(cv::Point2d());
    motion_ = motion;
    // The frame is kept, not copied: the caller leaves it as it is for the
    // period (see detect()).
    recent_.push_back({next_++, lastMs_, frame, sketch, cut, {}, {}});
    Recent& now = recent_.back();
    // Faces seen lately are looked for where the picture took them.
    for (Seen& s : seen_) s.box = s.box + cv::Point2f(motion);

    // The plan's squares to look at now, and on which frames: each square's
    // pending frames once the first of them is due; where the frames are
    // not spread, all of them and this frame too. On the last frame, with
    // no frame after it, a square whose picture is as its last look saw it
    // has nothing new to show: the rest is looked at on this frame whatever
    // followers saw.
    std::map<long, std::vector<std::size_t>> looks;  // frame index: squares
    std::vector<long> lastLooked(squares_.size(), -1);
    for (std::size_t i = 0; i < squares_.size(); ++i) {
        Square& sq = squares_[i];
        if (spread && sq.pending.empty() &&
            (sq.minConfidence != minConfidence || !(lastMs_ - sq.lookedMs <= stillPeriods * periodMs)))
            sq.pending.push_back({now.index, lastMs_});
        const bool due = !spread || (!sq.pending.empty() && lookNow(sq.pending.front().dueMs, lastMs_, intervalMs));
        if (!due) continue;
        for (const Pending& p : sq.pending) {
            const long at = p.newest ? now.index : p.index;
            if (at == lastLooked[i]) continue;
            looks[at].push_back(i);
            lastLooked[i] = at;
        }
        const bool asLooked = lastFrame && !everySquare && sq.pending.empty() &&
                              !movedOutside(sq.sketch, sketch, sq.rect, {});
        if (!spread && !asLooked && lastLooked[i] != now.index) {
            looks[now.index].push_back(i);
            lastLooked[i] = now.index;
        }
        sq.minConfidence = minConfidence;
    }
    std::vector<ScoredFace> lateFound;  // on earlier frames, to follow from here
    // All in one batch, a pass to a thread.
    std::vector<SquareLook> batch;
    for (auto& [at, list] : looks)
        for (std::size_t i : list) batch.push_back({recent(at).image, squares_[i].rect});
    std::vector<std::vector<ScoredFace>> results = model_.detectEach(batch, minConfidence);
    planPasses_ = static_cast<int>(batch.size());
    std::size_t next = 0;
    for (auto& [at, list] : looks) {
        std::vector<ScoredFace> onFrame;
        for (std::size_t i : list) {
            std::vector<ScoredFace>& found = results[next++];
            onFrame.insert(onFrame.end(), found.begin(), found.end());
            if (at == lastLooked[i]) squares_[i].faces = std::move(found);
        }
        if (at != now.index && !onFrame.empty()) {
            // Only what that frame was not given already: the rest is held
            // and followed already.
            std::vector<cv::Rect2f>& given = recent(at).faces;
            std::vector<ScoredFace> faces;
            for (const ScoredFace& f : suppressOverlaps(onFrame))
                if (std::none_of(given.begin(), given.end(), [&](const cv::Rect2f& g) { return sameFace(g, f.box); }))
                    faces.push_back(f);
            if (faces.empty()) continue;
            for (const ScoredFace& f : faces) given.push_back(f.box);
            lateFound.insert(lateFound.end(), faces.begin(), faces.end());
            earlier_.push_back({now.index - at, std::move(faces)});
        }
    }

    // Each face seen lately, and each found just now on an earlier frame,
    // is looked for in a square of its own.
    const int margin = explainedMarginCells * sketch.cell();
    std::vector<Seen> toFollow = seen_;
    for (const ScoredFace& f : lateFound)
        if (std::none_of(seen_.begin(), seen_.end(), [&](const Seen& s) { return sameFace(s.box, f.box); }))
            toFollow.push_back({f.box, lastMs_, lastMs_});
    std::vector<cv::Rect> following;
    std::vector<std::size_t> followed;  // the face of toFollow each square follows
    if (spread)
        for (std::size_t k = 0; k < toFollow.size(); ++k)
            if (const cv::Rect square = followingSquare(toFollow[k].box, size_, margin); !square.empty()) {
                following.push_back(square);
                followed.push_back(k);
            }
    std::vector<SquareLook> followLooks;
    for (const cv::Rect& square : following) followLooks.push_back({frame, square});
    std::vector<std::vector<ScoredFace>> refound = follower_.detectEach(followLooks, minConfidence);
    followPasses_ = static_cast<int>(following.size());

    // What a follower's pass saw around a face that passes keep finding:
    // its head where it was and where it is now, within its square less
    // the margin (so that a face its square does not hold whole still
    // shows), seen down to the faces that pass sees.
    for (std::size_t k = 0; k < following.size(); ++k) {
        const cv::Rect& square = following[k];
        cv::Rect inner(square.x + margin, square.y + margin, square.width - 2 * margin, square.height - 2 * margin);
        // No face stands beyond the frame's edge: no margin is needed there.
        if (square.x == 0) inner.x = 0, inner.width += margin;
        if (square.y == 0) inner.y = 0, inner.height += margin;
        if (square.x + square.width == size_.width) inner.width += margin;
        if (square.y + square.height == size_.height) inner.height += margin;
        const double finest = smallestFaceSeen(square, follower_.inputSide());
        const auto add = [&](const cv::Rect2f& face) {
            const cv::Rect head = headAround(face) & inner;
            if (!head.empty()) now.seen.push_back({head, finest});
        };
        const Seen& face = toFollow[followed[k]];
        const bool fresh = !refound[k].empty() || lastMs_ - face.freshMs <= holdMs_ * explainsShareOfHold;
        if (!fresh) continue;
        add(face.box);
        for (const ScoredFace& f : refound[k]) add(f.box);
    }

    // Every square takes in this frame: one looked at settles on its last
    // look; one with nothing pending is due on this frame once something
    // changed in it that no pass saw as finely; one still pending queues a
    // new picture that differs from the last it waits for: this frame where
    // a cut begins it, the one before where a change came to rest on it, so
    // that each shot of a quick succession is looked at.
    const Recent* before = recent_.size() > 1 ? &recent_[recent_.size() - 2] : nullptr;
    std::vector<ScoredFace> found;
    std::vector<double> foundByPassAt;  // for each face found, when a network pass found it
    for (std::size_t i = 0; i < squares_.size(); ++i) {
        Square& sq = squares_[i];
        const std::vector<cv::Rect> seen = seenFor(now, sq);
        if (lastLooked[i] >= 0) {
            settle(sq, lastLooked[i], now);
        } else if (sq.pending.empty()) {
            dropMoved(sq, sketch);
            if (movedOutside(sq.sketch, sketch, sq.rect, seen))
                sq.pending.push_back({now.index, lastMs_ + periodMs});
            else
                refreshSketch(sq.sketch, sketch, sq.rect, seen);
        } else if (before) {
            dropMoved(sq, sketch);
            const bool unlikeQueued =
                movedOutside(cellsOf(recent(sq.pending.back().index).sketch, sq.rect), sketch, sq.rect, seen);
            const double share = movedShare(cellsOf(before->sketch, sq.rect), sketch, sq.rect, seen);
            if (share >= newPictureShare && cut) {
                // The shot that begins here may be over before the square's
                // look is due.
                if (unlikeQueued) sq.pending.push_back({now.index, lastMs_ + periodMs});
                sq.stepped = false;
            } else if (share >= newPictureShare) {
                sq.stepped = true;
            } else if (share < calmShare && sq.stepped && unlikeQueued) {
                sq.pending.push_back({before->index, before->timeMs + periodMs});
                sq.stepped = false;
            }
        }
        for (const ScoredFace& f : sq.faces) {
            found.push_back(f);
            foundByPassAt.push_back(sq.lookedMs);
        }
    }
    for (const std::vector<ScoredFace>& faces : refound) {
        found.insert(found.end(), faces.begin(), faces.end());
        foundByPassAt.resize(found.size(), lastMs_);
    }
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
    std::vector<bool> goneOn(toFollow.size());
    for (std::size_t k = 0; k < followed.size(); ++k) goneOn[followed[k]] = !refound[k].empty();
    for (std::size_t k = 0; k < toFollow.size(); ++k) {
        const Seen& s = toFollow[k];
        if (goneOn[k] || lastMs_ - s.timeMs > holdMs_ * followShareOfHold) continue;
        if (std::none_of(faces.begin(), faces.end(), [&](const ScoredFace& f) { return sameFace(f.box, s.box); }))
            seen.push_back(s);
    }
    seen_ = std::move(seen);
    for (const ScoredFace& f : faces) now.faces.push_back(f.box);

    // Frames no square waits for are let go, all but this one and the one
    // before, against which the next frame tells a still picture.
    long keepFrom = now.index - 1;
    for (const Square& sq : squares_)
        if (!sq.pending.empty()) keepFrom = std::min(keepFrom, sq.pending.front().index);
    while (recent_.front().index < keepFrom) recent_.pop_front();
    return faces;
}

VideoFrameDetections detectVideoFrameBlazeFace(const cv::Mat& image, BlazeFaceVideoScan& scan, double scale,
                                               FaceSearch search, float minConfidence, double timeMs,
                                               bool lastFrame) {
    VideoFrameDetections result;
    cv::Size searched;
    result.faces = detectFrameWith(image, scale, search, [&](const cv::Mat& small) {
        searched = small.size();
        return scan.detect(small, timeMs, minConfidence, lastFrame);
    });
    if (!searched.empty())
        result.motion = {scan.motion().x * image.cols / searched.width, scan.motion().y * image.rows / searched.height};
    for (const EarlierFaces& e : scan.earlier())
        result.earlier.push_back({e.framesBefore, asFrameDetections(e.faces, searched, search)});
    return result;
}

}  // namespace velmora
