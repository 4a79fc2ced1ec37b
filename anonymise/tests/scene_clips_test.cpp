// The scene clips tell the truth about their faces: each face's box is where
// its head's pixels are and shows as much as `visible` says, the blind spots
// happen as their names say, a cut changes the whole frame, and places follow
// time and the frame's size, the same for the same seed.
#include "anonymise/tests/scene_clips.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

using namespace velmora::scenes;

namespace {

const cv::Size small(640, 360);

// The clip without the head of face `id`; every other id stays.
Clip without(Clip clip, int id) {
    for (Shot& shot : clip.shots) {
        if (id < static_cast<int>(shot.heads.size())) {
            shot.heads[static_cast<std::size_t>(id)].at = [](double) { return std::optional<Pose>(); };
            break;
        }
        id -= static_cast<int>(shot.heads.size());
    }
    return clip;
}

// Pixels that differ by more than `by` in a colour.
cv::Mat changed(const cv::Mat& a, const cv::Mat& b, int by = 0) {
    cv::Mat diff, most;
    cv::absdiff(a, b, diff);
    cv::reduce(diff.reshape(1, diff.rows * diff.cols), most, 1, cv::REDUCE_MAX);
    return most.reshape(1, a.rows) > by;
}

std::vector<int> someFrames(const Clip& clip) { return {0, clip.frames / 3, 2 * clip.frames / 3, clip.frames - 1}; }

// Taking a head away changes pixels only around its face, and of the face's
// box what is visible and nothing under a head in front: at most a tenth of
// the face shows through one, a change of up to 26 with the blends' rounding.
TEST(SceneClips, FacesAreWhereTheirHeadsArePaintedAndShowAsMuchAsVisibleSays) {
    const cv::Rect whole({}, small);
    for (const Clip& clip : blindSpotClips(small, 30)) {
        // A dark frame hides a face in plain view as well as a head does.
        const bool lit =
            std::none_of(clip.shots.begin(), clip.shots.end(), [](const Shot& s) { return bool(s.light); });
        for (const int i : someFrames(clip)) {
            const SceneFrame frame = clip.frame(i);
            for (const TrueFace& face : frame.faces) {
                SCOPED_TRACE(::testing::Message() << clip.name << ", frame " << i << ", face " << face.id);
                const cv::Mat before = without(clip, face.id).frame(i).image;
                const double reach = 1.5 * face.box.width + 2;
                const cv::Point2d centre = (face.box.tl() + face.box.br()) * 0.5;
                cv::Mat outside = changed(frame.image, before);
                outside(cv::Rect(cvFloor(centre.x - reach), cvFloor(centre.y - reach), cvCeil(2 * reach) + 1,
                                 cvCeil(2 * reach) + 1) & whole)
                    .setTo(0);
                EXPECT_EQ(cv::countNonZero(outside), 0);
                const cv::Rect box(face.box);
                const cv::Mat shows = changed(frame.image, before, 27);
                const double shown = cv::countNonZero(shows(box & whole)) / static_cast<double>(box.area());
                EXPECT_LE(shown, face.visible + 0.01);
                if (lit) {
                    EXPECT_GE(shown, 0.5 * face.visible);
                }
            }
        }
    }
}

// The moment each blind spot is made for: a small face hidden, then in view.
TEST(SceneClips, BlindSpotsHappenAsNamed) {
    struct Case {
        std::string clip;
        double seconds;
        int id;
        bool inView;
    };
    const std::vector<Clip> clips = blindSpotClips(small, 30);
    for (const Case& c : std::vector<Case>{
             {"uncovered by a moving head", 2.0, 0, false},
             {"uncovered by a moving head", 3.9, 0, true},
             {"peeking out", 0, 0, false},
             {"peeking out", 3.4, 0, true},
             {"crossing faces", 1.5, 0, false},
             {"crossing faces", 1.5, 1, true},
         }) {
        SCOPED_TRACE(::testing::Message() << c.clip << " at " << c.seconds << " s");
        const auto clip = std::find_if(clips.begin(), clips.end(), [&](const Clip& k) { return k.name == c.clip; });
        ASSERT_NE(clip, clips.end());
        const SceneFrame frame = clip->frame(static_cast<int>(std::lround(c.seconds * clip->fps)));
        const auto face = std::find_if(frame.faces.begin(), frame.faces.end(),
                                       [&](const TrueFace& f) { return f.id == c.id; });
        ASSERT_NE(face, frame.faces.end());
        if (c.inView)
            EXPECT_GT(face->visible, 0.99);
        else
            EXPECT_LT(face->visible, 0.01);
    }
}

// On the first frame of each shot after the first, hardly a pixel is as it
// was on the frame before.
TEST(SceneClips, AHardCutChangesTheWholeFrame) {
    int cuts = 0;
    for (const Clip& clip : blindSpotClips(small, 30))
        for (std::size_t s = 1; s < clip.shots.size(); ++s) {
            const int first = static_cast<int>(std::ceil(clip.shots[s].startSeconds * clip.fps - 1e-9));
            if (first >= clip.frames) continue;
            SCOPED_TRACE(::testing::Message() << clip.name << ", frame " << first);
            const cv::Mat change = changed(clip.frame(first - 1).image, clip.frame(first).image);
            EXPECT_GT(cv::countNonZero(change), 0.9 * small.area());
            ++cuts;
        }
    EXPECT_GT(cuts, 0);
}

// A frame's faces are those of the same moment at any rate, scaled with the
// frame's height; time is i / fps; a seed makes the same clips, pixel for
// pixel, and another seed others.
TEST(SceneClips, PlacesFollowTimeAndFrameSizeAndSeedsRepeat) {
    const std::vector<Clip> base = blindSpotClips(small, 30), twice = blindSpotClips(small * 2, 60);
    ASSERT_EQ(base.size(), twice.size());
    for (std::size_t c = 0; c < base.size(); ++c)
        for (const int i : someFrames(base[c])) {
            SCOPED_TRACE(::testing::Message() << base[c].name << ", frame " << i);
            const SceneFrame a = base[c].frame(i), b = twice[c].frame(2 * i);
            EXPECT_DOUBLE_EQ(a.timeMs, i * 1000 / 30.0);
            EXPECT_DOUBLE_EQ(b.timeMs, a.timeMs);
            ASSERT_EQ(a.faces.size(), b.faces.size());
            for (std::size_t f = 0; f < a.faces.size(); ++f) {
                EXPECT_EQ(a.faces[f].id, b.faces[f].id);
                EXPECT_NEAR(cv::norm(a.faces[f].box.tl() * 2 - b.faces[f].box.tl()), 0, 1e-6);
                EXPECT_NEAR(b.faces[f].box.width, 2 * a.faces[f].box.width, 1e-6);
                EXPECT_NEAR(a.faces[f].visible, b.faces[f].visible, 0.05);
            }
        }

    const std::vector<Clip> one = randomClips(small, 25, 7, 6), again = randomClips(small, 25, 7, 6),
                            other = randomClips(small, 25, 8, 6);
    ASSERT_EQ(one.size(), 6u);
    int differing = 0;
    for (std::size_t c = 0; c < one.size(); ++c) {
        SCOPED_TRACE(one[c].name);
        ASSERT_EQ(one[c].frames, again[c].frames);
        const int i = one[c].frames / 2;
        EXPECT_EQ(cv::countNonZero(changed(one[c].frame(i).image, again[c].frame(i).image)), 0);
        differing += cv::countNonZero(changed(one[c].frame(0).image, other[c].frame(0).image)) > 0;
    }
    EXPECT_GT(differing, 0);
}

}  // namespace
