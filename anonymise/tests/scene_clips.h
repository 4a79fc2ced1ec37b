// Clips made of the test photos, with the truth about every face on every
// frame: heads of the three portraits pasted onto the photos without people,
// moving, covering one another, cut into shots. Frames are rendered when
// asked for, so a long clip at 1080p costs no memory; the same clip gives the
// same pixels every time.
#pragma once

#include <opencv2/core.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::scenes {

// A portrait, and its face as the network boxes it (checked by eye on the
// photo: the cameraman's is his turned face, not his collar).
struct Person {
    std::string file;
    cv::Rect face;
};
const std::vector<Person>& people();
const std::vector<std::string>& photosWithoutPeople();

// A test photo as 8-bit BGR, read once; throws when it cannot be read.
cv::Mat photo(const std::string& name);

// One head of `person` onto `canvas`, its face `width` pixels wide with its
// centre at `centre`, tilted by `degrees` and narrowed to `narrow` of its
// width (as a turned head is), with a soft edge. The box returned is the
// face's, upright, as the detector gives it.
cv::Rect pasteHead(cv::Mat& canvas, const Person& person, cv::Point2d centre, double width, double degrees,
                   double narrow);

struct Pose {
    cv::Point2d centre;  // of the face, in frame pixels
    double width = 0;    // of the face
    double degrees = 0;  // tilt and narrowing as pasteHead's
    double narrow = 1;
};

struct Head {
    int person = 0;  // into people()
    // Where the head is at a time in seconds from the clip's start; none
    // while it is not in the scene.
    std::function<std::optional<Pose>(double seconds)> at;
};

// A stretch of the clip with its own background and heads; the next shot
// starts with a hard cut.
struct Shot {
    double startSeconds = 0;
    std::string background;  // one of photosWithoutPeople()
    // The photo at its own size (scaled with the frame's height) repeated,
    // each copy the mirror image of its neighbour; else stretched to the frame.
    bool tiled = false;
    std::function<double(double seconds)> pan;    // how far the background has moved left, in pixels
    std::function<double(double seconds)> light;  // the whole frame's brightness, 1 as the photos are
    std::vector<Head> heads;                      // back to front
};

struct TrueFace {
    cv::Rect2d box;  // where a detector's box should be
    // The share of the box inside the frame and not covered by a head in
    // front (one that lets at most a tenth of the face through), 0 to 1.
    double visible = 0;
    int id = 0;  // the head's, the same on every frame of the clip
};

struct SceneFrame {
    cv::Mat image;  // 8-bit BGR
    double timeMs = 0;
    std::vector<TrueFace> faces;  // every face whose box meets the frame
};

struct Clip {
    std::string name;
    cv::Size size;
    double fps = 30;
    int frames = 0;
    std::vector<Shot> shots;  // by start; the first at 0

    // Frame `i`, at i / fps seconds; a head's id is its place among all the
    // shots' heads in order.
    SceneFrame frame(int i) const;
};

// The events that leave a search of some squares per frame blind to a face,
// a clip each: a small face uncovered by a head moving away, one peeking out
// from behind a head, a cut from a close-up to a crowd, a shot of four
// frames, a montage of short shots, faces popping in, pans at 50 and 80 px a
// frame, a face zigzagging at 150 px a frame, a scene brightening from dark,
// two faces crossing. At `size` and `fps`: places, sizes and speeds are set
// for 1280x720 at 30 frames a second, scale with the frame's height and keep
// to time. A few seconds each.
std::vector<Clip> blindSpotClips(cv::Size size, double fps);

// `count` clips of the same kinds, their people, backgrounds, places, sizes,
// speeds and times drawn from `seed`.
std::vector<Clip> randomClips(cv::Size size, double fps, unsigned seed, int count);

}  // namespace velmora::scenes
