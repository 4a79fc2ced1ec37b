#include "velmora/face_hold.h"

#include "velmora/number_text.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace velmora {
namespace {

cv::Point2d centreOf(const cv::Rect2d& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

cv::Rect2d around(cv::Point2d centre, cv::Size2d size) {
    return {centre.x - size.width / 2, centre.y - size.height / 2, size.width, size.height};
}

double overlap(const cv::Rect2d& a, const cv::Rect2d& b) {
    const double both = (a & b).area();
    const double either = a.area() + b.area() - both;
    return either > 0 ? both / either : 0;
}

// The box grown on every side by the growth rate for `ms` away from a
// sighting.
cv::Rect2d grown(const cv::Rect2d& box, double ms) {
    const double f = 1 + 2 * holdGrowthPerSecond * std::abs(ms) / 1000;
    return around(centreOf(box), {box.width * f, box.height * f});
}

bool usable(const cv::Rect2d& box) {
    return std::isfinite(box.x) && std::isfinite(box.y) && std::isfinite(box.width) && std::isfinite(box.height) &&
           box.width > 0 && box.height > 0;
}

}  // namespace

std::string heldTooLong(double holdMs) {
    return "its frames come too close together for a hold of " + gFormat(holdMs / 1000) + " s: more than " +
           std::to_string(maxHeldFrames) + " frames or " + std::to_string(maxHeldBytes >> 20) +
           " MB of pictures would wait in memory; a shorter --hold fits";
}

FaceHold::FaceHold(double holdMs, HoldBounds bounds, double lateMs)
    : holdMs_(std::isfinite(holdMs) && holdMs > 0 ? holdMs : 0),
      lateMs_(std::isfinite(lateMs) && lateMs > 0 ? lateMs : 0), bounds_(bounds) {}

namespace {

void checkBoxes(const std::vector<cv::Rect2d>& faces) {
    for (const cv::Rect2d& f : faces)
        if (!usable(f)) throw std::invalid_argument("a face box that is not a number or has no size");
}

}  // namespace

bool FaceHold::pushEarlier(long long sequence, const std::vector<cv::Rect2d>& faces) {
    checkBoxes(faces);
    if (faces.empty()) return true;
    if (frames_.empty() || sequence < frames_.front().sequence || sequence > frames_.back().sequence) return false;
    Frame& frame = frames_[static_cast<std::size_t>(sequence - frames_.front().sequence)];
    for (const cv::Rect2d& f : faces) {
        frame.faces.push_back(f);
        // A track of its own: the hold carries it around this frame, and a
        // face found where it is expected on a later frame continues it.
        if (holdMs_ > 0) tracks_.push_back({{{sequence, frame.timeMs, f, frame.picture}}});
    }
    return true;
}

void FaceHold::push(double timeMs, const std::vector<cv::Rect2d>& faces, std::size_t bytes, cv::Point2d motion) {
    if (finished_) throw std::logic_error("a frame pushed to a face hold after its input ended");
    checkBoxes(faces);
    // Times from a container can repeat or step back (a damaged or edited
    // file); the frame then counts as shown with the one before.
    const double ms = next_ > 0 && !(timeMs >= lastMs_) ? lastMs_ : std::isfinite(timeMs) ? timeMs : 0;
    const long long sequence = next_++;
    lastMs_ = ms;
    if (std::isfinite(motion.x) && std::isfinite(motion.y)) picture_ += motion;
    frames_.push_back({sequence, ms, picture_, faces, bytes});
    bytes_ += bytes;
    if (holdMs_ <= 0) return;

    // Each face found joins the face it continues: pairs by falling overlap
    // with where each face followed so far is expected on this frame.
    struct Pair {
        double overlap;
        std::size_t face, track;
    };
    std::vector<Pair> pairs;
    for (std::size_t t = 0; t < tracks_.size(); ++t) {
        const Sighting& last = tracks_[t].sightings.back();
        if (ms - last.timeMs > holdMs_) continue;
        const cv::Rect2d expected = expectedAt(tracks_[t], sequence, ms, picture_);
        for (std::size_t f = 0; f < faces.size(); ++f) {
            const double o = overlap(faces[f], expected);
            if (o >= holdMatchOverlap) pairs.push_back({o, f, t});
        }
    }
    std::stable_sort(pairs.begin(), pairs.end(), [](const Pair& a, const Pair& b) { return a.overlap > b.overlap; });
    std::vector<bool> faceTaken(faces.size()), trackTaken(tracks_.size());
    for (const Pair& p : pairs) {
        if (faceTaken[p.face] || trackTaken[p.track]) continue;
        faceTaken[p.face] = trackTaken[p.track] = true;
        tracks_[p.track].sightings.push_back({sequence, ms, faces[p.face], picture_});
    }
    for (std::size_t f = 0; f < faces.size(); ++f)
        if (!faceTaken[f]) tracks_.push_back({{{sequence, ms, faces[f], picture_}}});
}

// Where a face followed up to its last sighting is expected on a later
// frame (where the picture had moved to `picture`): moved on at its recent
// speed, or with the picture where it was seen once only, its size changing
// as it did (never below its last size), and grown with the time since it
// was seen.
cv::Rect2d FaceHold::expectedAt(const Track& track, long long sequence, double timeMs, cv::Point2d picture) const {
    const auto& s = track.sightings;
    std::size_t last = s.size() - 1;
    while (last > 0 && s[last].sequence >= sequence) --last;
    const Sighting& l = s[last];
    std::size_t from = last;
    while (from > 0 && l.timeMs - s[from - 1].timeMs <= holdVelocityWindowMs) --from;
    if (from == last && last > 0) --from;
    const double span = l.timeMs - s[from].timeMs;
    const double ahead = timeMs - l.timeMs;
    cv::Point2d centre = centreOf(l.box);
    cv::Size2d size = l.box.size();
    if (span > 0) {
        const cv::Point2d move = (centreOf(l.box) - centreOf(s[from].box)) * (ahead / span);
        centre += move;
        size.width = std::max(size.width, size.width + (l.box.width - s[from].box.width) * ahead / span);
        size.height = std::max(size.height, size.height + (l.box.height - s[from].box.height) * ahead / span);
    } else {
        centre += picture - l.picture;
    }
    return grown(around(centre, size), ahead);
}

// The area of a followed face on a frame that did not find it, or nothing
// when the frame lies further than the hold from every sighting. Only
// sightings up to a hold after the frame count, so that what comes out
// does not depend on when it is asked for.
std::optional<cv::Rect2d> FaceHold::areaOn(const Track& track, const Frame& frame) const {
    const auto& s = track.sightings;
    const double horizon = frame.timeMs + holdMs_;
    const Sighting* before = nullptr;
    std::size_t after = s.size();
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i].sequence < frame.sequence) before = &s[i];
        else if (s[i].sequence > frame.sequence && s[i].timeMs <= horizon) {
            after = i;
            break;
        }
    }
    if (before && after < s.size()) {
        // Between two sightings: on the line between them.
        const Sighting& a = s[after];
        const double span = a.timeMs - before->timeMs;
        const double t = span > 0 ? (frame.timeMs - before->timeMs) / span
                                  : static_cast<double>(frame.sequence - before->sequence) /
                                        static_cast<double>(a.sequence - before->sequence);
        const cv::Point2d centre = centreOf(before->box) + (centreOf(a.box) - centreOf(before->box)) * t;
        const cv::Size2d size(before->box.width + (a.box.width - before->box.width) * t,
                              before->box.height + (a.box.height - before->box.height) * t);
        return grown(around(centre, size), std::min(frame.timeMs - before->timeMs, a.timeMs - frame.timeMs));
    }
    if (before) {
        if (frame.timeMs - before->timeMs > holdMs_) return std::nullopt;
        return expectedAt(track, frame.sequence, frame.timeMs, frame.picture);
    }
    if (after == s.size()) return std::nullopt;
    // Before the first sighting: the same, backwards in time.
    const Sighting& f = s[after];
    if (f.timeMs - frame.timeMs > holdMs_) return std::nullopt;
    std::size_t to = after;
    while (to + 1 < s.size() && s[to + 1].timeMs <= horizon && s[to + 1].timeMs - f.timeMs <= holdVelocityWindowMs)
        ++to;
    if (to == after && to + 1 < s.size() && s[to + 1].timeMs <= horizon) ++to;
    const double span = s[to].timeMs - f.timeMs;
    const double back = f.timeMs - frame.timeMs;
    cv::Point2d centre = centreOf(f.box);
    cv::Size2d size = f.box.size();
    if (span > 0) {
        centre -= (centreOf(s[to].box) - centreOf(f.box)) * (back / span);
        size.width = std::max(size.width, size.width - (s[to].box.width - f.box.width) * back / span);
        size.height = std::max(size.height, size.height - (s[to].box.height - f.box.height) * back / span);
    } else {
        centre += frame.picture - f.picture;
    }
    return grown(around(centre, size), back);
}

std::optional<HeldFrame> FaceHold::pop() {
    if (frames_.empty()) return std::nullopt;
    const Frame& frame = frames_.front();
    // A later frame's face reaches back a hold at most, and faces found
    // late on a frame come within `lateMs_` of it: frames further back than
    // both from the newest are settled.
    const bool settled = finished_ || holdMs_ <= 0 || frame.timeMs < lastMs_ - holdMs_ - lateMs_;
    const bool overBounds = frames_.size() > bounds_.frames || (frames_.size() > 1 && bytes_ > bounds_.bytes);
    if (!settled && !overBounds) return std::nullopt;
    HeldFrame out{frame.sequence, frame.timeMs, frame.faces, !settled};
    for (const Track& track : tracks_) {
        const bool seenHere = std::any_of(track.sightings.begin(), track.sightings.end(),
                                          [&](const Sighting& s) { return s.sequence == frame.sequence; });
        if (seenHere) continue;
        if (const std::optional<cv::Rect2d> area = areaOn(track, frame)) out.faces.push_back(*area);
    }
    bytes_ -= frame.bytes;
    frames_.pop_front();
    forget();
    return out;
}

void FaceHold::finish() { finished_ = true; }

// Drops what no frame still buffered, nor any frame to come, can need: a
// face's sightings long before the oldest frame, and faces that can neither
// continue nor reach a frame buffered.
void FaceHold::forget() {
    const double oldest = frames_.empty() ? lastMs_ : frames_.front().timeMs;
    const double keepFrom = oldest - 2 * holdMs_ - holdVelocityWindowMs;
    for (Track& t : tracks_)
        while (t.sightings.size() > 1 && t.sightings.front().timeMs < keepFrom) t.sightings.pop_front();
    tracks_.erase(std::remove_if(tracks_.begin(), tracks_.end(),
                                 [&](const Track& t) {
                                     return t.sightings.back().timeMs < oldest - holdMs_;
                                 }),
                  tracks_.end());
}

cv::Rect coveringPixels(const cv::Rect2d& box) {
    const int x0 = static_cast<int>(std::floor(box.x));
    const int y0 = static_cast<int>(std::floor(box.y));
    const int x1 = static_cast<int>(std::ceil(box.x + box.width));
    const int y1 = static_cast<int>(std::ceil(box.y + box.height));
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace velmora
