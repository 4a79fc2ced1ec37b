#include "anonymise/tests/scene_clips.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>

namespace velmora::scenes {

const std::vector<Person>& people() {
    static const std::vector<Person> list{
        {"grace_hopper_512x512.jpg", {176, 130, 184, 184}},
        {"astronaut.png", {172, 74, 105, 105}},
        {"camera.png", {184, 123, 74, 74}},
    };
    return list;
}

const std::vector<std::string>& photosWithoutPeople() {
    static const std::vector<std::string> list{"brick.png", "chelsea.png", "coffee.png", "rocket.jpg"};
    return list;
}

namespace {

// Read once: a clip reads its photos on every frame, and frames may be asked
// for from several threads.
const cv::Mat& cachedPhoto(const std::string& name) {
    static std::mutex lock;
    static std::map<std::string, cv::Mat> read;
    const std::lock_guard<std::mutex> hold(lock);
    cv::Mat& image = read[name];
    if (image.empty()) {
        image = cv::imread(std::string(VELMORA_PHOTO_DIR) + "/" + name, cv::IMREAD_COLOR);
        if (image.empty()) throw std::runtime_error("cannot read " + name);
    }
    return image;
}

// The head: an ellipse around the face box with hair and chin, soft edged.
const cv::Mat& headAlpha(const Person& person) {
    static std::mutex lock;
    static std::map<std::string, cv::Mat> made;
    const cv::Mat& source = cachedPhoto(person.file);
    const std::lock_guard<std::mutex> hold(lock);
    cv::Mat& alpha = made[person.file];
    if (alpha.empty()) {
        const cv::Point2d from(person.face.x + person.face.width / 2.0, person.face.y + person.face.height / 2.0);
        alpha = cv::Mat(source.size(), CV_32F, cv::Scalar(0));
        cv::ellipse(alpha, from, cv::Size(cvRound(person.face.width * 0.85), cvRound(person.face.height * 1.05)), 0, 0,
                    360, cv::Scalar(1), cv::FILLED);
        cv::GaussianBlur(alpha, alpha, cv::Size(), person.face.width * 0.08);
    }
    return alpha;
}

// pasteHead, and where the head hides what lies behind it when `cover` is
// given: where at most a tenth of that shows through. `wholeCanvas` warps
// the photo onto all of the canvas rather than the piece the head can reach:
// slower, but with the rounding that the measurements made with these heads
// were made with.
cv::Rect paste(cv::Mat& canvas, const Person& person, cv::Point2d centre, double width, double degrees, double narrow,
               bool wholeCanvas, cv::Mat* cover) {
    const cv::Mat& source = cachedPhoto(person.file);
    const cv::Point2d from(person.face.x + person.face.width / 2.0, person.face.y + person.face.height / 2.0);
    const double s = width / person.face.width;
    const double t = degrees * CV_PI / 180;
    // destination = R(t) * diag(s * narrow, s) * (source - from) + centre
    const double a = std::cos(t), b = std::sin(t);
    cv::Matx23d m(a * s * narrow, -b * s, 0, b * s * narrow, a * s, 0);
    m(0, 2) = centre.x - (m(0, 0) * from.x + m(0, 1) * from.y);
    m(1, 2) = centre.y - (m(1, 0) * from.x + m(1, 1) * from.y);
    // Nothing lands outside the photo's corners moved, and the interpolation
    // with the border beyond them, a source pixel wide.
    std::vector<cv::Point2f> corners;
    for (const cv::Point2d c : {cv::Point2d(0, 0), cv::Point2d(source.cols, 0), cv::Point2d(0, source.rows),
                                cv::Point2d(source.cols, source.rows)})
        corners.emplace_back(m(0, 0) * c.x + m(0, 1) * c.y + m(0, 2), m(1, 0) * c.x + m(1, 1) * c.y + m(1, 2));
    cv::Rect reach = cv::boundingRect(corners);
    const int margin = cvCeil(s) + 2;
    reach = cv::Rect(reach.x - margin, reach.y - margin, reach.width + 2 * margin, reach.height + 2 * margin) &
            cv::Rect({}, canvas.size());
    if (cover) *cover = cv::Mat::zeros(canvas.size(), CV_8U);
    const cv::Rect area = wholeCanvas ? cv::Rect({}, canvas.size()) : reach;
    if (!reach.empty()) {
        cv::Matx23d shifted = m;
        shifted(0, 2) -= area.x;
        shifted(1, 2) -= area.y;
        cv::Mat warped, warpedAlpha;
        cv::warpAffine(source, warped, shifted, area.size(), cv::INTER_AREA, cv::BORDER_CONSTANT);
        cv::warpAffine(headAlpha(person), warpedAlpha, shifted, area.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
        for (int y = reach.y; y < reach.br().y; ++y)
            for (int x = reach.x; x < reach.br().x; ++x) {
                const float w = warpedAlpha.at<float>(y - area.y, x - area.x);
                if (w <= 0) continue;
                cv::Vec3b& c = canvas.at<cv::Vec3b>(y, x);
                const cv::Vec3b& f = warped.at<cv::Vec3b>(y - area.y, x - area.x);
                for (int k = 0; k < 3; ++k) c[k] = cv::saturate_cast<unsigned char>(c[k] * (1 - w) + f[k] * w);
            }
        if (cover) (*cover)(area) = warpedAlpha >= 0.9f;
    }
    const double side = width;
    return cv::Rect(cvRound(centre.x - side / 2), cvRound(centre.y - side / 2), cvRound(side), cvRound(side));
}

}  // namespace

cv::Mat photo(const std::string& name) { return cachedPhoto(name).clone(); }

cv::Rect pasteHead(cv::Mat& canvas, const Person& person, cv::Point2d centre, double width, double degrees,
                   double narrow) {
    return paste(canvas, person, centre, width, degrees, narrow, true, nullptr);
}

namespace {

// The shot's background at `pan`: the photo stretched to the frame, or at
// `scale` and repeated, and either continued by its mirror image, so that a
// pan never runs out of it nor crosses a seam.
cv::Mat background(const Shot& shot, cv::Size size, double scale, double pan) {
    cv::Mat base;
    if (shot.tiled)
        cv::resize(cachedPhoto(shot.background), base, cv::Size(), scale, scale, cv::INTER_AREA);
    else
        cv::resize(cachedPhoto(shot.background), base, size, 0, 0, cv::INTER_LINEAR);
    const int dx = cvRound(pan);
    if (!shot.tiled && dx == 0) return base;
    cv::Mat period, flipped;
    cv::flip(base, flipped, 1);
    cv::hconcat(base, flipped, period);
    if (shot.tiled) {
        cv::flip(period, flipped, 0);
        cv::vconcat(period, flipped, period);
    }
    const int from = ((dx % period.cols) + period.cols) % period.cols;
    cv::Mat out(size, CV_8UC3);
    for (int y = 0; y < size.height;) {
        const int sy = y % period.rows, h = std::min(period.rows - sy, size.height - y);
        for (int x = 0; x < size.width;) {
            const int sx = (x + from) % period.cols, w = std::min(period.cols - sx, size.width - x);
            period(cv::Rect(sx, sy, w, h)).copyTo(out(cv::Rect(x, y, w, h)));
            x += w;
        }
        y += h;
    }
    return out;
}

}  // namespace

SceneFrame Clip::frame(int i) const {
    if (shots.empty() || i < 0 || i >= frames) throw std::out_of_range("no frame " + std::to_string(i) + " in " + name);
    SceneFrame out;
    const double t = i / fps;
    out.timeMs = t * 1000;
    // A cut meant to fall on a frame is not missed by a rounding.
    std::size_t current = 0;
    int firstId = 0;
    for (std::size_t s = 1; s < shots.size() && shots[s].startSeconds <= t + 1e-9; ++s) {
        firstId += static_cast<int>(shots[s - 1].heads.size());
        current = s;
    }
    const Shot& shot = shots[current];
    const double scale = size.height / 720.0;
    out.image = background(shot, size, scale, shot.pan ? shot.pan(t) : 0);

    struct Placed {
        TrueFace face;
        cv::Mat cover;
    };
    std::vector<Placed> placed;
    const cv::Rect whole({}, size);
    for (std::size_t h = 0; h < shot.heads.size(); ++h) {
        const Head& head = shot.heads[h];
        const std::optional<Pose> pose = head.at(t);
        if (!pose) continue;
        // A head reaches no further than its hair and soft edge.
        const double reach = 1.5 * pose->width + 2;
        const cv::Rect2d around(pose->centre.x - reach, pose->centre.y - reach, 2 * reach, 2 * reach);
        if ((around & cv::Rect2d(whole)).empty()) continue;
        Placed p;
        paste(out.image, people().at(head.person), pose->centre, pose->width, pose->degrees, pose->narrow, false,
              &p.cover);
        p.face.box = cv::Rect2d(pose->centre.x - pose->width / 2, pose->centre.y - pose->width / 2, pose->width,
                                pose->width);
        p.face.id = firstId + static_cast<int>(h);
        placed.push_back(std::move(p));
    }
    // From the front back: what shows of a face is what the heads before it
    // in this walk leave uncovered.
    cv::Mat covered(size, CV_8U, cv::Scalar(0));
    for (auto p = placed.rbegin(); p != placed.rend(); ++p) {
        const cv::Rect box(cvRound(p->face.box.x), cvRound(p->face.box.y), cvRound(p->face.box.width),
                           cvRound(p->face.box.height));
        const cv::Rect inside = box & whole;
        if (box.area() > 0 && !inside.empty())
            p->face.visible = (inside.area() - cv::countNonZero(covered(inside))) / static_cast<double>(box.area());
        covered |= p->cover;
    }
    for (const Placed& p : placed)
        if (!(p.face.box & cv::Rect2d(whole)).empty()) out.faces.push_back(p.face);
    if (shot.light) out.image.convertTo(out.image, -1, shot.light(t));
    return out;
}

namespace {

// Every choice a kind of clip makes: the values given for the blind spots,
// or drawn. Drawn from the generator's own bits, so that the same seed gives
// the same clips with any standard library.
class Draw {
public:
    Draw(unsigned seed, bool vary) : random_(seed), vary_(vary) {}
    double uniform(double from, double to) { return from + (to - from) * (random_() / 4294967296.0); }
    int below(int n) { return static_cast<int>(uniform(0, n)); }
    bool coin() { return below(2) == 1; }
    double or_(double given, double from, double to) { return vary_ ? uniform(from, to) : given; }
    int orBelow(int given, int n) { return vary_ ? below(n) : given; }
    bool varies() const { return vary_; }

private:
    std::mt19937 random_;
    bool vary_;
};

// The frame, and 1280x720's places and sizes on it.
struct Frame {
    cv::Size size;
    double fps;
    double k;  // pixels here per pixel at 720 lines
    cv::Point2d at(double x, double y) const {
        return {size.width / 2.0 + (x - 640) * k, size.height / 2.0 + (y - 360) * k};
    }
};

Clip clipOf(const Frame& f, std::string name, double seconds, std::vector<Shot> shots) {
    Clip c;
    c.name = std::move(name);
    c.size = f.size;
    c.fps = f.fps;
    c.frames = std::max(1, static_cast<int>(std::ceil(seconds * f.fps - 1e-9)));
    c.shots = std::move(shots);
    return c;
}

Head still(int person, Pose pose) {
    return {person, [pose](double) { return std::optional<Pose>(pose); }};
}

Head from(double seconds, int person, Pose pose) {
    return {person, [seconds, pose](double t) { return t >= seconds ? std::optional<Pose>(pose) : std::nullopt; }};
}

Shot shotOf(double start, std::string background, bool tiled, std::vector<Head> heads) {
    Shot s;
    s.startSeconds = start;
    s.background = std::move(background);
    s.tiled = tiled;
    s.heads = std::move(heads);
    return s;
}

const std::string& anyBackground(Draw& d, int given) {
    const int count = static_cast<int>(photosWithoutPeople().size());
    return photosWithoutPeople()[static_cast<std::size_t>(d.orBelow(given, count))];
}

int anyPerson(Draw& d, int given) { return d.orBelow(given, static_cast<int>(people().size())); }

// Places for `count` faces up to `width` wide (at 720 lines), each in a cell
// of its own of a 4x3 grid, so that heads of up to 90 px do not touch.
std::vector<cv::Point2d> spreadOut(const Frame& f, Draw& d, int count, double width) {
    const int columns = 4, rows = 3;
    std::vector<int> cells(columns * rows);
    for (int i = 0; i < columns * rows; ++i) cells[i] = i;
    for (int i = columns * rows - 1; i > 0; --i) std::swap(cells[i], cells[d.below(i + 1)]);
    const cv::Size2d cell(f.size.width / static_cast<double>(columns), f.size.height / static_cast<double>(rows));
    std::vector<cv::Point2d> places;
    for (int i = 0; i < std::min(count, columns * rows); ++i) {
        const double room = std::max(0.0, std::min(cell.width, cell.height) / 2 - width * f.k);
        const double dx = d.uniform(-0.5, 0.5) * room, dy = d.uniform(-0.5, 0.5) * room;
        places.emplace_back((cells[i] % columns + 0.5) * cell.width + dx,
                            (cells[i] / columns + 0.5) * cell.height + dy);
    }
    return places;
}

// A head that hides the whole of a small face behind it until, after a
// while, it moves sideways and leaves the small face in plain view, on a
// still wall.
Clip uncovered(const Frame& f, Draw& d) {
    const double front = d.or_(320, 160, 400) * f.k, small = d.or_(40, 24, 64) * f.k;
    // One draw to a statement: the order of a call's arguments is the
    // compiler's to choose, and the clips must not depend on it.
    const double x = d.or_(450, 300, 800), y = d.or_(380, 330, 420);
    const cv::Point2d centre = f.at(x, y);
    const double besideX = d.or_(0, -0.2, 0.2), besideY = d.or_(-0.15, -0.25, 0.05);
    const cv::Point2d behind = centre + cv::Point2d(besideX, besideY) * front;
    const double start = d.or_(2.1, 0.5, 2.5), speed = d.or_(12, 5, 20) * 30 * f.k;
    const double way = d.varies() && d.coin() ? -1 : 1;
    const double narrow = d.or_(1, 0.8, 1);
    const int person = anyPerson(d, 0), hidden = (person + 1 + d.orBelow(0, 2)) % 3;
    // Clear of the small face's box with room to spare, then a second more.
    const double clear = 0.85 * front * narrow + small + std::abs(behind.x - centre.x);
    const double seconds = start + clear / speed + 1;
    Head moving{person, [=](double t) {
                    return std::optional<Pose>(
                        Pose{centre + cv::Point2d(way * speed * std::max(0.0, t - start), 0), front, 0, narrow});
                }};
    const std::string& wall = anyBackground(d, 0);
    const bool tiled = !d.varies() || d.coin();
    return clipOf(f, "uncovered by a moving head", seconds,
                  {shotOf(0, wall, tiled, {still(hidden, {behind, small, 0, 1}), moving})});
}

// A small face slides out from behind a large one and stays beside its ear.
Clip peeking(const Frame& f, Draw& d) {
    const double front = d.or_(250, 150, 350) * f.k, small = d.or_(40, 24, 60) * f.k;
    const cv::Point2d centre = f.at(d.or_(640, 500, 780), 360);
    const double way = d.varies() && d.coin() ? -1 : 1;
    const double startX = 0.5 * front, endX = 0.85 * front + 0.8 * small;
    const double start = d.or_(0.5, 0.2, 1.5), speed = d.or_(2, 1, 4) * 30 * f.k;
    const double end = start + (endX - startX) / speed;
    const double rise = d.or_(0, -0.2, 0.1) * front;
    const int person = anyPerson(d, 1), peeker = (person + 2 + d.orBelow(0, 2)) % 3;
    Head sliding{peeker, [=](double t) {
                     const double x = startX + speed * std::clamp(t - start, 0.0, end - start);
                     return std::optional<Pose>(Pose{centre + cv::Point2d(way * x, rise), small, 0, 1});
                 }};
    return clipOf(f, "peeking out", end + 1,
                  {shotOf(0, anyBackground(d, 2), false, {sliding, still(person, {centre, front, 0, 1})})});
}

// A close-up, then a hard cut to a wide shot of many small faces, some of
// them where the close-up's head was.
Clip cutToCrowd(const Frame& f, Draw& d) {
    const double close = d.or_(320, 200, 400) * f.k, small = d.or_(26, 20, 40) * f.k;
    const double cut = d.or_(2.33, 0.5, 2.5);
    const int closePerson = anyPerson(d, 0);
    const cv::Point2d centre = f.at(640, 360);
    std::vector<Head> crowd;
    int person = 0;
    const auto add = [&](cv::Point2d at) {
        crowd.push_back(still(person % 3, {at, small, d.or_(0, -15, 15), d.or_(1, 0.8, 1)}));
        ++person;
    };
    for (const cv::Point2d offset : {cv::Point2d(-1, -1), cv::Point2d(1, -1), cv::Point2d(-1, 1), cv::Point2d(1, 1)})
        add(centre + offset * (d.or_(0.25, 0.15, 0.35) * close));
    for (const cv::Point2d at : {cv::Point2d(200, 180), cv::Point2d(1080, 180), cv::Point2d(200, 540),
                                 cv::Point2d(1080, 540), cv::Point2d(640, 660)}) {
        const double dx = d.or_(0, -80, 80), dy = d.or_(0, -40, 40);
        add(f.at(at.x + dx, at.y + dy));
    }
    const int closeBackground = d.orBelow(3, 4);
    const int crowdBackground = (closeBackground + 1 + d.orBelow(0, 3)) % 4;
    const double after = d.or_(1.17, 0.5, 1.5);
    return clipOf(f, "cut from a close-up to a crowd", cut + after,
                  {shotOf(0, photosWithoutPeople()[closeBackground], false,
                          {still(closePerson, {centre, close, 0, 1})}),
                   shotOf(cut, photosWithoutPeople()[crowdBackground], false, crowd)});
}

// A wall, a shot of a few frames full of faces, the wall again.
Clip shortShot(const Frame& f, Draw& d) {
    const double start = d.or_(1, 0.3, 1.5), frames = d.or_(4, 1, 7), width = d.or_(60, 30, 90) * f.k;
    const double length = std::round(frames) / 30;
    std::vector<Head> faces;
    for (int row = 0; row < 2; ++row)
        for (int i = 0; i < 5; ++i) {
            const double dx = d.or_(0, -40, 40), dy = d.or_(0, -40, 40);
            const double tilt = d.or_(0, -15, 15), narrow = d.or_(1, 0.8, 1);
            const cv::Point2d at = f.at(640 + (i - 2) * 230 + dx, (row ? 480 : 240) + dy);
            faces.push_back(still((row * 5 + i) % 3, {at, width, tilt, narrow}));
        }
    const std::string& wall = photosWithoutPeople()[0];
    // Anything but the wall, so that both cuts change the whole frame.
    const std::string& busy = photosWithoutPeople()[static_cast<std::size_t>(1 + d.orBelow(1, 3))];
    const double after = d.or_(1.37, 0.5, 1.5);
    return clipOf(f, "a short shot", start + length + after,
                  {shotOf(0, wall, true, {}), shotOf(start, busy, false, faces),
                   shotOf(start + length, wall, true, {})});
}

// Shots of a few frames each, every one with its own background and faces.
Clip montage(const Frame& f, Draw& d) {
    const int shots = static_cast<int>(d.or_(8, 4, 10)), frames = static_cast<int>(d.or_(5, 2, 8));
    std::vector<Shot> list;
    int background = 0;
    for (int s = 0; s < shots; ++s) {
        std::vector<Head> heads;
        const double largest = 90;
        for (const cv::Point2d at : spreadOut(f, d, 3, largest)) {
            const int person = d.below(3);
            const double width = d.uniform(30, largest) * f.k, tilt = d.uniform(-20, 20);
            const double narrow = d.uniform(0.75, 1);
            heads.push_back(still(person, {at, width, tilt, narrow}));
        }
        // Never the last shot's background again: every cut changes the whole frame.
        background = (background + 1 + d.below(3)) % 4;
        list.push_back(shotOf(s * frames / 30.0, photosWithoutPeople()[background], s % 2 == 0, heads));
    }
    return clipOf(f, "a montage", shots * frames / 30.0, list);
}

// Faces popping into a still scene one after another, at random places.
Clip appearing(const Frame& f, Draw& d) {
    const double every = d.or_(0.7, 0.3, 1.0), seconds = d.or_(4, 2.5, 4);
    const int count = static_cast<int>(seconds / every);
    std::vector<Head> heads;
    const std::vector<cv::Point2d> places = spreadOut(f, d, count, 60);
    for (int i = 0; i < static_cast<int>(places.size()); ++i) {
        const int person = d.below(3);
        const double width = d.uniform(24, 60) * f.k, tilt = d.uniform(-15, 15);
        heads.push_back(from(every * (i + 0.5), person, {places[i], width, tilt, 1}));
    }
    return clipOf(f, "faces popping in", seconds, {shotOf(0, anyBackground(d, 1), false, heads)});
}

// The camera sweeps past a row of people: the background and the heads
// move together.
Clip panned(const Frame& f, Draw& d, double pixelsPerFrame) {
    const double speed = d.or_(pixelsPerFrame, 20, 100) * 30 * f.k, seconds = d.or_(3, 2, 3);
    Shot shot = shotOf(0, anyBackground(d, pixelsPerFrame > 60 ? 0 : 3), pixelsPerFrame > 60, {});
    shot.pan = [speed](double t) { return speed * t; };
    // As many at any size of frame, so that the draws after them are the same.
    const double spacing = 320;
    const int count = static_cast<int>(std::ceil((1280 + speed / f.k * seconds) / spacing));
    for (int i = 0; i < count; ++i) {
        const cv::Point2d at = f.at((i + 0.5) * spacing, 360 + d.uniform(-200, 200));
        const double width = d.uniform(40, 120) * f.k;
        const double tilt = d.uniform(-15, 15);
        shot.heads.push_back({d.below(3), [=](double t) {
                                  return std::optional<Pose>(Pose{at - cv::Point2d(speed * t, 0), width, tilt, 1});
                              }});
    }
    char name[48];
    std::snprintf(name, sizeof name, "panned past at %.0f px a frame", speed / 30 / f.k);
    return clipOf(f, name, seconds, {shot});
}

// A face darting back and forth, turning every few frames.
Clip zigzag(const Frame& f, Draw& d) {
    const double perFrame = d.or_(150, 80, 200), width = d.or_(60, 40, 100);
    // Each way no longer than the frame has room for.
    const double legFrames = std::min(std::round(d.or_(4, 3, 8)), std::floor((1280 - 2 * width - 100) / perFrame));
    const double travel = perFrame * legFrames;
    const double x = d.or_(340, 50 + width, 1230 - width - travel), y = d.or_(360, 250, 470);
    const cv::Point2d start = f.at(x, y);
    const double speed = perFrame * 30 * f.k, leg = legFrames / 30;
    Head darting{anyPerson(d, 1), [=](double t) {
                     const double phase = std::fmod(t, 2 * leg);
                     const double along = speed * (phase < leg ? phase : 2 * leg - phase);
                     const cv::Point2d at = start + cv::Point2d(along, 40 * f.k * std::sin(t));
                     return std::optional<Pose>(Pose{at, width * f.k, 0, 1});
                 }};
    return clipOf(f, "a zigzagging face", 3, {shotOf(0, anyBackground(d, 3), false, {darting})});
}

// A scene of a few faces slowly brightening from near black.
Clip brightening(const Frame& f, Draw& d) {
    const double dark = d.or_(0.05, 0, 0.3), start = d.or_(0.5, 0, 1), ramp = d.or_(3, 1, 3.5);
    std::vector<Head> heads;
    const std::vector<double> widths{120, 80, 60};
    const std::vector<cv::Point2d> places = spreadOut(f, d, 3, 120);
    for (int i = 0; i < 3; ++i) {
        const double width = d.or_(widths[i], 40, 120) * f.k, tilt = d.uniform(-10, 10);
        heads.push_back(still(i, {places[i], width, tilt, 1}));
    }
    Shot shot = shotOf(0, anyBackground(d, 2), false, heads);
    shot.light = [=](double t) {
        const double u = std::clamp((t - start) / ramp, 0.0, 1.0);
        return dark + (1 - dark) * u * u * (3 - 2 * u);
    };
    return clipOf(f, "brightening from dark", start + ramp + 0.5, {shot});
}

// Two faces crossing the frame the opposite ways, one passing in front of
// the other.
Clip crossing(const Frame& f, Draw& d) {
    const double back = d.or_(100, 50, 140) * f.k, front = d.or_(100, 50, 140) * f.k;
    const double speed = d.or_(200, 100, 500) * f.k, meet = d.or_(1.5, 1, 2);
    const cv::Point2d centre = f.at(640, 360);
    const double rise = d.or_(0, -0.3, 0.3) * std::min(back, front);
    const int behind = anyPerson(d, 2), before = (behind + 1 + d.orBelow(0, 2)) % 3;
    const auto walker = [=](int person, double width, double way, double dy) {
        return Head{person, [=](double t) {
                        const cv::Point2d at = centre + cv::Point2d(way * speed * (t - meet), dy);
                        return std::optional<Pose>(Pose{at, width, 0, 1});
                    }};
    };
    return clipOf(f, "crossing faces", 2 * meet,
                  {shotOf(0, anyBackground(d, 0), true,
                          {walker(behind, back, 1, rise), walker(before, front, -1, 0)})});
}

using Kind = Clip (*)(const Frame&, Draw&);
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> list{
        uncovered,
        peeking,
        cutToCrowd,
        shortShot,
        montage,
        appearing,
        [](const Frame& f, Draw& d) { return panned(f, d, 50); },
        [](const Frame& f, Draw& d) { return panned(f, d, 80); },
        zigzag,
        brightening,
        crossing,
    };
    return list;
}

}  // namespace

std::vector<Clip> blindSpotClips(cv::Size size, double fps) {
    const Frame f{size, fps, size.height / 720.0};
    std::vector<Clip> clips;
    // Each kind with its own seed for what it draws anyway (the montage's
    // faces, say), so that one kind changed leaves the others as they were.
    for (std::size_t i = 0; i < kinds().size(); ++i) {
        Draw d(static_cast<unsigned>(i + 1), false);
        clips.push_back(kinds()[i](f, d));
    }
    return clips;
}

std::vector<Clip> randomClips(cv::Size size, double fps, unsigned seed, int count) {
    const Frame f{size, fps, size.height / 720.0};
    Draw d(seed, true);
    std::vector<Clip> clips;
    for (int i = 0; i < count; ++i) {
        clips.push_back(kinds()[static_cast<std::size_t>(d.below(static_cast<int>(kinds().size())))](f, d));
        clips.back().name = "random " + std::to_string(seed) + "." + std::to_string(i) + ": " + clips.back().name;
    }
    return clips;
}

}  // namespace velmora::scenes
