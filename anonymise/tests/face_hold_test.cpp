#include "velmora/face_hold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <functional>
#include <limits>
#include <string>

namespace velmora {
namespace {

using Boxes = std::vector<cv::Rect2d>;

struct Frame {
    double ms;
    Boxes found;  // what the detector gave
    Boxes faces;  // where the faces really are: each must come out hidden
};

std::vector<HeldFrame> run(double holdMs, const std::vector<Frame>& frames, bool popAsItGoes) {
    FaceHold hold(holdMs);
    std::vector<HeldFrame> out;
    for (const Frame& f : frames) {
        hold.push(f.ms, f.found);
        if (popAsItGoes)
            while (auto h = hold.pop()) out.push_back(*h);
    }
    hold.finish();
    while (auto h = hold.pop()) out.push_back(*h);
    EXPECT_EQ(hold.buffered(), 0u);
    return out;
}

bool hidden(const cv::Rect2d& face, const Boxes& areas) {
    for (const cv::Rect2d& a : areas)
        if ((a & face) == face) return true;
    return false;
}

// A face of 40 pixels (or `side`) at `x`, `y`.
cv::Rect2d faceAt(double x, double y = 100, double side = 40) { return {x, y, side, side}; }

// `count` frames at 30 per second (or at `times`), the face where `place`
// puts it at the frame's time, found on every frame but those in `missed`.
std::vector<Frame> clip(int count, const std::function<cv::Rect2d(double)>& place, const std::vector<int>& missed,
                        std::vector<double> times = {}) {
    std::vector<Frame> frames;
    for (int i = 0; i < count; ++i) {
        const double ms = times.empty() ? i * 1000.0 / 30 : times[i];
        const bool found = std::find(missed.begin(), missed.end(), i) == missed.end();
        frames.push_back({ms, found ? Boxes{place(ms)} : Boxes{}, {place(ms)}});
    }
    return frames;
}

struct Case {
    std::string what;
    double holdMs;
    std::vector<Frame> frames;
    std::vector<int> shownFrames;  // frames on which nothing may be hidden
};

std::vector<Case> cases() {
    const auto still = [](double) { return faceAt(100); };
    // 12 pixels a frame at 30 frames a second.
    const auto moving = [](double ms) { return faceAt(100 + 0.36 * ms); };
    // Nearer and nearer to the camera, and moving down.
    const auto growing = [](double ms) { return faceAt(300 - 0.06 * ms, 80 + 0.09 * ms, 24 + 0.12 * ms); };
    std::vector<Case> list{
        {"a miss in the middle", 500, clip(10, still, {5}), {}},
        {"misses at the start", 500, clip(10, still, {0, 1}), {}},
        {"misses at the end", 500, clip(10, still, {8, 9}), {}},
        {"a moving face missed in the middle", 500, clip(12, moving, {5, 6, 7}), {}},
        {"a moving face missed at the start", 500, clip(12, moving, {0, 1, 2}), {}},
        {"a moving face missed at the end", 500, clip(12, moving, {9, 10, 11}), {}},
        {"a face that grows as it moves, missed every other frame", 500, clip(14, growing, {1, 3, 5, 7, 9, 12, 13}),
         {}},
        {"variable frame rate: frames 5 ms to 150 ms apart", 300,
         clip(8, moving, {3, 4}, {0, 5, 10, 160, 200, 205, 300, 450}), {}},
        {"one frame held still in a variable-rate clip", 300,
         clip(6, still, {0, 5}, {0, 250, 260, 270, 280, 520}), {}},
        {"zero hold: exactly what was found", 0, clip(5, still, {2}), {2}},
    };
    // A face seen once is hidden no further than the hold around it.
    {
        Case c{"the hold ends", 200, {}, {0, 1, 2, 9}};
        for (int i = 0; i < 10; ++i) {
            const double ms = i * 100.0;
            const bool seen = i == 5;
            const bool nearIt = i >= 3 && i <= 7;
            c.frames.push_back({ms, seen ? Boxes{faceAt(100)} : Boxes{}, nearIt ? Boxes{faceAt(100)} : Boxes{}});
        }
        list.push_back(c);
    }
    // Two faces, each missed on other frames, one still and one moving
    // towards it: each keeps its own place.
    {
        Case c{"two faces", 500, {}, {}};
        for (int i = 0; i < 12; ++i) {
            const cv::Rect2d a = faceAt(100), b = faceAt(600 - 20 * i, 120);
            Boxes found;
            if (i != 3 && i != 4) found.push_back(a);
            if (i != 6 && i != 11) found.push_back(b);
            c.frames.push_back({i * 1000.0 / 30, found, {a, b}});
        }
        list.push_back(c);
    }
    return list;
}

TEST(FaceHold, EveryFaceHiddenOnEveryFrameNearItsDetections) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.what);
        const std::vector<HeldFrame> out = run(c.holdMs, c.frames, true);
        ASSERT_EQ(out.size(), c.frames.size());
        for (std::size_t i = 0; i < out.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_EQ(out[i].sequence, static_cast<long long>(i));
            EXPECT_EQ(out[i].timeMs, c.frames[i].ms);
            const bool shown = std::count(c.shownFrames.begin(), c.shownFrames.end(), static_cast<int>(i)) > 0;
            if (shown) {
                EXPECT_TRUE(out[i].faces.empty()) << out[i].faces.size() << " areas";
                continue;
            }
            for (const cv::Rect2d& face : c.frames[i].faces) EXPECT_TRUE(hidden(face, out[i].faces)) << face;
            // Carried boxes stay on a face, and less than twice its size.
            for (const cv::Rect2d& area : out[i].faces) {
                bool onAFace = false;
                for (const cv::Rect2d& face : c.frames[i].faces)
                    onAFace = onAFace || ((area & face).area() > 0 && area.width < 2 * face.width);
                EXPECT_TRUE(onAFace) << area;
            }
        }
        // What comes out does not depend on when it is asked for.
        const std::vector<HeldFrame> late = run(c.holdMs, c.frames, false);
        ASSERT_EQ(late.size(), out.size());
        for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(late[i].faces, out[i].faces) << "frame " << i;
    }
}

// Frames leave as soon as no later frame can reach them, and not before:
// the look-ahead is the hold, in time, whatever the frame rate.
TEST(FaceHold, FramesLeaveOnceTheLookAheadHasSeenAHoldFurther) {
    struct Step {
        double ms;
        std::vector<long long> out;  // the frames that leave after this one is pushed
    };
    struct Timing {
        double holdMs;
        std::vector<Step> steps;
    };
    const Timing timings[] = {
        {100, {{0, {}}, {40, {}}, {100, {}}, {101, {0}}, {140, {}}, {142, {1}}, {500, {2, 3, 4, 5}}}},
        {0, {{0, {0}}, {0, {1}}, {33, {2}}}},
        // Times that step back or are not a number count as the frame before's.
        {100, {{50, {}}, {20, {}}, {std::numeric_limits<double>::quiet_NaN(), {}}, {151, {0, 1, 2}}}},
    };
    for (const Timing& t : timings) {
        SCOPED_TRACE("hold " + std::to_string(t.holdMs));
        FaceHold hold(t.holdMs);
        for (const Step& s : t.steps) {
            hold.push(s.ms, {faceAt(10)});
            std::vector<long long> out;
            while (auto f = hold.pop()) out.push_back(f->sequence);
            EXPECT_EQ(out, s.out) << "after the frame at " << s.ms;
        }
    }
    FaceHold hold(100);
    hold.push(50, {});
    hold.push(20, {});
    hold.finish();
    EXPECT_EQ(hold.pop()->timeMs, 50);
    EXPECT_EQ(hold.pop()->timeMs, 50) << "a time that steps back";
    EXPECT_FALSE(hold.pop());
}

// A face found late, a few frames after its own frame was pushed, is
// hidden on that frame and around it while the hold still has it, for as
// long as frames wait for such faces; a frame gone already says so.
TEST(FaceHold, FacesFoundLateAreHiddenOnTheirFrame) {
    FaceHold hold(100, {}, 100);
    std::vector<HeldFrame> out;
    for (int i = 0; i < 12; ++i) {
        if (i == 6) {
            EXPECT_TRUE(hold.pushEarlier(3, {faceAt(300)}));
            EXPECT_TRUE(hold.pushEarlier(4, {}));
        }
        hold.push(i * 1000.0 / 30, {faceAt(10)});
        while (auto h = hold.pop()) out.push_back(*h);
    }
    EXPECT_FALSE(hold.pushEarlier(1, {faceAt(300)})) << "frame 1 went out at frame 7";
    EXPECT_THROW(hold.pushEarlier(8, {faceAt(300, 100, NAN)}), std::invalid_argument);
    hold.finish();
    while (auto h = hold.pop()) out.push_back(*h);
    ASSERT_EQ(out.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_TRUE(hidden(faceAt(10), out[i].faces));
        // Held a hold of 100 ms around frame 3: frames 0 to 6.
        EXPECT_EQ(hidden(faceAt(300), out[i].faces), i <= 6);
    }
}

// In a pan, a small face moves by more than its size between two frames on
// which it is found: carried with the picture's motion, a face seen once is
// still the face found next, and every frame between is hidden.
TEST(FaceHold, AFaceSeenOnceMovesWithThePicture) {
    for (const bool withMotion : {true, false}) {
        SCOPED_TRACE(withMotion ? "motion given" : "no motion");
        FaceHold hold(500);
        std::vector<HeldFrame> out;
        const int frames = 22;
        for (int i = 0; i < frames; ++i) {
            const Boxes found = i % 7 == 0 ? Boxes{faceAt(1200 - 50.0 * i)} : Boxes{};
            hold.push(i * 1000.0 / 30, found, 0, withMotion ? cv::Point2d(-50, 0) : cv::Point2d());
        }
        hold.finish();
        while (auto h = hold.pop()) out.push_back(*h);
        int shown = 0;
        for (int i = 0; i < frames; ++i) shown += !hidden(faceAt(1200 - 50.0 * i), out[i].faces);
        if (withMotion) {
            EXPECT_EQ(shown, 0);
        } else {
            EXPECT_GT(shown, 0) << "the motion makes no difference to this clip";
        }
    }
}

TEST(FaceHold, RefusesBoxesThatAreNotNumbersAndFramesAfterTheEnd) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const cv::Rect2d& bad : {cv::Rect2d(nan, 0, 10, 10), cv::Rect2d(0, 0, nan, 10), cv::Rect2d(0, 0, 0, 10),
                                  cv::Rect2d(0, 0, 10, -1), cv::Rect2d(0, 0, 10, 1.0 / 0.0)}) {
        FaceHold hold(100);
        EXPECT_THROW(hold.push(0, {faceAt(10), bad}), std::invalid_argument) << bad;
        EXPECT_EQ(hold.buffered(), 0u);
    }
    FaceHold hold(100);
    hold.finish();
    EXPECT_THROW(hold.push(0, {}), std::logic_error);
}

// A clock that barely moves cannot make the hold keep every frame: no more
// frames, nor bytes of pictures, wait than its bounds let, and a frame let
// out before its hold had passed says so. A clock that moves as usual never
// meets the bounds.
TEST(FaceHold, WaitingIsBoundedByFramesAndBytes) {
    struct Case {
        std::string what;
        double msApart;
        std::size_t bytes;  // of each frame's picture
        HoldBounds bounds;
        std::size_t mostWaiting;
        bool early;  // whether frames come out before their hold has passed
    };
    const std::vector<Case> cases{
        {"every frame at one time, bounded by frames", 0, 100, {8, 1'000'000}, 8, true},
        {"every frame at one time, bounded by bytes", 0, 300, {1000, 1000}, 3, true},
        {"a thousand frames a second", 1, 100, {50, 1'000'000}, 50, true},
        {"30 frames a second", 1000.0 / 30, 100, {20, 2000}, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FaceHold hold(500, c.bounds);
        std::size_t mostWaiting = 0;
        long long next = 0;
        bool early = false;
        const auto take = [&](std::optional<HeldFrame> h) {
            EXPECT_EQ(h->sequence, next++);
            early = early || h->early;
        };
        for (int i = 0; i < 200; ++i) {
            hold.push(i * c.msApart, {faceAt(10)}, c.bytes);
            mostWaiting = std::max(mostWaiting, hold.buffered());
            while (auto h = hold.pop()) take(h);
            mostWaiting = std::max(mostWaiting, hold.buffered());
        }
        EXPECT_EQ(early, c.early);
        hold.finish();
        while (auto h = hold.pop()) {
            EXPECT_FALSE(h->early) << "every frame after it has been seen";
            take(h);
        }
        EXPECT_EQ(next, 200);
        EXPECT_LE(mostWaiting, c.mostWaiting + 1) << "one frame in, then the oldest out";
        EXPECT_GE(mostWaiting, c.mostWaiting);
    }
}

TEST(FaceHold, CoveringPixelsTouchEveryPixelTheBoxTouches) {
    EXPECT_EQ(coveringPixels({10.5, 20.2, 5, 5}), cv::Rect(10, 20, 6, 6));
    EXPECT_EQ(coveringPixels({-3.5, 7, 4, 2.5}), cv::Rect(-4, 7, 5, 3));
    EXPECT_EQ(coveringPixels({1, 2, 3, 4}), cv::Rect(1, 2, 3, 4));
}

}  // namespace
}  // namespace velmora
