// The video scan: the squares taken in turn come round within their period,
// a face is followed in squares of its own, a square where nothing moved
// keeps what it showed, and on frames of a real video
// a small face that comes into view is found within the period and then on
// every frame, at a fraction of the whole plan's passes.
#include "velmora/video_scan.h"

#include "detect/tests/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <map>

using namespace velmora;
using namespace velmora::testing;

namespace {

// Over any run of frames that spans a whole period, every square is taken
// at least once; each frame takes its share, rounded up.
TEST(SquareRotation, EverySquareComesRoundWithinThePeriod) {
    struct Case {
        std::size_t count;
        double periodMs, intervalMs;
        std::size_t perFrame;
    };
    for (const Case& c : std::vector<Case>{
             {20, 250, 1000.0 / 30, 3},  // 720p at 30 frames a second, a hold of 0.5 s
             {46, 250, 1000.0 / 30, 7},  // 1080p
             {20, 250, 1000.0 / 60, 2},
             {20, 250, 1000, 20},        // a slide show: every square, every frame
             {20, 250, 0, 1},            // frames at one time still take a square each
             {1, 250, 1000.0 / 30, 1},
         }) {
        SCOPED_TRACE(::testing::Message() << c.count << " squares, every " << c.periodMs << " ms, frames "
                                          << c.intervalMs << " ms apart");
        SquareRotation rotation(c.count, c.periodMs);
        EXPECT_EQ(rotation.next(c.intervalMs).size(), c.count) << "the first frame takes them all";
        std::map<std::size_t, double> lastTaken;
        for (std::size_t i = 0; i < c.count; ++i) lastTaken[i] = 0;
        double now = 0;
        for (int frame = 1; frame < 200; ++frame) {
            now += c.intervalMs;
            const std::vector<std::size_t> taken = rotation.next(c.intervalMs);
            EXPECT_EQ(taken.size(), c.perFrame);
            for (std::size_t s : taken) {
                ASSERT_LT(s, c.count);
                EXPECT_LE(now - lastTaken[s], c.periodMs + c.intervalMs) << "square " << s;
                lastTaken[s] = now;
            }
        }
    }
    // No period to spread over, or no time known: the whole plan.
    SquareRotation none(20, 0), untimed(20, 250);
    none.next(30);
    untimed.next(30);
    EXPECT_EQ(none.next(30).size(), 20u);
    EXPECT_EQ(untimed.next(NAN).size(), 20u);
    EXPECT_TRUE(SquareRotation(0, 250).next(30).empty());
}

// 1280x720 with the 256 model: the whole frame, then squares of 307 pixels
// starting at x 0, 195, 389, 584, 778, 973 and y 0, 207, 413, then of 921
// (as tall as the frame) at x 0 and 359.
TEST(FollowingSquares, ThoseOfEveryLevelThatShowsTheFaceAndHoldItsCentre) {
    const cv::Size hd(1280, 720);
    const std::vector<cv::Rect> plan = tilePlan(hd, 256);
    ASSERT_EQ(plan.size(), 21u);
    struct Case {
        cv::Rect2f face;
        std::vector<cv::Rect> squares;
    };
    for (const Case& c : std::vector<Case>{
             // Too small for 921 (8 of 256 pixels): the finest squares around it.
             {{600, 300, 30, 30}, {{389, 207, 307, 307}, {584, 207, 307, 307}}},
             // Under the smallest face even there: still the finest squares.
             {{10, 10, 10, 10}, {{0, 0, 307, 307}}},
             // Large enough for both levels.
             {{600, 300, 80, 80},
              {{389, 207, 307, 307}, {584, 207, 307, 307}, {0, 0, 921, 720}, {359, 0, 921, 720}}},
             // Too large to be held whole by a 307 square.
             {{600, 300, 160, 160}, {{0, 0, 921, 720}, {359, 0, 921, 720}}},
             {{1250, 690, 30, 30}, {{973, 413, 307, 307}}},
             // The whole-frame pass shows it at 60 of 256 pixels: no square.
             {{100, 100, 300, 300}, {}},
             {{100, 100, 0, 0}, {}},
             {{100, 100, NAN, 30}, {}},
         }) {
        SCOPED_TRACE(::testing::Message() << c.face);
        std::vector<cv::Rect> squares;
        for (std::size_t i : followingSquares(c.face, plan, 256)) squares.push_back(plan.at(i));
        EXPECT_EQ(squares, c.squares);
    }
}

// A square's sketch stays the same under encoding noise and tells a face of
// the smallest size the square is looked at for, wherever it lands on the
// cells, and a change of light.
TEST(SquareSketch, NoiseIsTheSameAFaceOrNewLightIsNot) {
    cv::Mat frame;
    cv::resize(loadPhoto("brick.png"), frame, {1280, 720}, 0, 0, cv::INTER_LINEAR);
    const cv::Rect square(389, 207, 307, 307);
    const cv::Mat before = squareSketch(frame, square);
    EXPECT_TRUE(sameSketch(before, squareSketch(frame, square)));

    cv::Mat noisy = frame.clone(), noise(frame.size(), CV_16SC3);
    cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(4));
    noisy.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(noisy, CV_8UC3);
    EXPECT_TRUE(sameSketch(before, squareSketch(noisy, square))) << "noise";

    cv::Mat brighter;
    frame.convertTo(brighter, -1, 1, 20);
    EXPECT_FALSE(sameSketch(before, squareSketch(brighter, square))) << "light";

    const cv::Mat portrait = loadPhoto("grace_hopper_512x512.jpg");
    const cv::Rect marked = markedFace("grace_hopper_512x512.jpg");
    cv::Mat face;
    cv::resize(portrait(marked), face, {24, 24}, 0, 0, cv::INTER_AREA);
    for (const cv::Point at : {cv::Point(389, 207), cv::Point(500, 300), cv::Point(389 + 307 - 24, 207 + 307 - 24),
                               cv::Point(437, 255)}) {
        cv::Mat withFace = frame.clone();
        face.copyTo(withFace(cv::Rect(at, face.size())));
        EXPECT_FALSE(sameSketch(before, squareSketch(withFace, square))) << "a face at " << at;
    }
    EXPECT_FALSE(sameSketch({}, before));
}

using VideoScan = BlazeFaceModel;

// The portrait's head at 40 pixels across its marked face, over the brick
// photo stretched to 1280x720: a face that only the finer squares show.
struct SmallHeadOnBricks {
    const cv::Rect marked = markedFace("grace_hopper_512x512.jpg");
    const double k = 40.0 / marked.width;
    cv::Mat head, background;

    SmallHeadOnBricks() {
        cv::resize(loadPhoto("grace_hopper_512x512.jpg"), head, {}, k, k, cv::INTER_AREA);
        cv::resize(loadPhoto("brick.png"), background, {1280, 720}, 0, 0, cv::INTER_LINEAR);
    }
    // A frame with the head's top left corner at `at`.
    cv::Mat frameWithHeadAt(cv::Point at) const {
        cv::Mat frame = background.clone();
        head.copyTo(frame(cv::Rect(at, head.size())));
        return frame;
    }
    // Where its face is marked in such a frame.
    cv::Rect faceAt(cv::Point at) const {
        return {at.x + cvRound(marked.x * k), at.y + cvRound(marked.y * k), cvRound(marked.width * k),
                cvRound(marked.height * k)};
    }
};

// A 1280x720 video at 30 frames a second: nothing for the first frames, then
// a face of 40 pixels that the whole-frame pass cannot see, moving 4 pixels
// a frame. The scan finds it within its period of half the hold, then on
// every frame, where it has moved to; the last frame takes every square.
TEST_F(VideoScan, FindsAFaceThatComesIntoViewWithinThePeriodThenOnEveryFrame) {
    const double holdMs = 500, frameMs = 1000.0 / 30;
    const SmallHeadOnBricks scene;
    const int plan = static_cast<int>(tilePlan(scene.background.size(), model().inputSide()).size());

    BlazeFaceVideoScan scan(model(), holdMs);
    const int appears = 3, frames = 30;
    int firstFound = -1;
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const cv::Point at(900 - 4 * i, 420);
        const cv::Mat frame = i >= appears ? scene.frameWithHeadAt(at) : scene.background;
        const cv::Rect face = scene.faceAt(at);
        const bool last = i == frames - 1;
        const std::vector<ScoredFace> found = scan.detect(frame, i * frameMs, blazeFaceDefaultMinConfidence, last);
        if (i == 0 || last) {
            EXPECT_EQ(scan.passes(), plan);
        } else {
            EXPECT_LT(scan.passes(), plan / 2);
        }
        if (i < appears) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        const bool marksIt = found.size() == 1 && marksFace(found[0].box, face);
        if (firstFound < 0 && marksIt) firstFound = i;
        if (firstFound >= 0) {
            EXPECT_TRUE(marksIt) << "lost after it was found";
        }
    }
    ASSERT_GE(firstFound, appears) << "never found";
    EXPECT_LE((firstFound - appears) * frameMs, holdMs / 2 + frameMs);
}

// In a still scene without faces the squares wait for their turn to come
// round four times, then are looked at again.
TEST_F(VideoScan, SquaresWhereNothingMovedWait) {
    cv::Mat frame;
    cv::resize(loadPhoto("brick.png"), frame, {1280, 720}, 0, 0, cv::INTER_LINEAR);
    BlazeFaceVideoScan scan(model(), 500);
    const int plan = static_cast<int>(tilePlan(frame.size(), model().inputSide()).size());
    int passes = 0;
    const int frames = 45;  // 1.5 s: six periods
    for (int i = 0; i < frames; ++i) {
        EXPECT_TRUE(scan.detect(frame, i * 1000.0 / 30, blazeFaceDefaultMinConfidence).empty());
        if (i == 0) {
            EXPECT_EQ(scan.passes(), plan);
        } else {
            passes += scan.passes();
        }
    }
    // Every frame's whole-frame pass, and each square once more after
    // waiting its four turns.
    EXPECT_GE(passes, frames - 1 + (plan - 1));
    EXPECT_LE(passes, frames - 1 + 2 * (plan - 1));
}

// A small face that stays still is found on every frame from the squares'
// last look, with the whole-frame pass alone; once it moves, its squares
// are looked at again and it is found where it has gone.
TEST_F(VideoScan, AStillFaceIsFoundFromTheLastLookUntilItMoves) {
    const SmallHeadOnBricks scene;
    BlazeFaceVideoScan scan(model(), 500);
    const int still = 20, frames = 30;
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const cv::Point at(900 - 4 * std::max(0, i - still + 1), 420);
        const std::vector<ScoredFace> found =
            scan.detect(scene.frameWithHeadAt(at), i * 1000.0 / 30, blazeFaceDefaultMinConfidence);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_TRUE(marksFace(found[0].box, scene.faceAt(at)));
        if (i > 0 && i < still) {
            EXPECT_EQ(scan.passes(), 1);
        }
        if (i >= still) {
            EXPECT_GT(scan.passes(), 1);
        }
    }
}

// Without a hold to cover the gaps, every frame gets every square.
TEST_F(VideoScan, NoHoldLooksAtEverySquareOfEveryFrame) {
    cv::Mat frame;
    cv::resize(loadPhoto("brick.png"), frame, {1280, 720}, 0, 0, cv::INTER_LINEAR);
    BlazeFaceVideoScan scan(model(), 0);
    for (int i = 0; i < 3; ++i) {
        scan.detect(frame, i * 33.3, blazeFaceDefaultMinConfidence);
        EXPECT_EQ(scan.passes(), static_cast<int>(tilePlan(frame.size(), model().inputSide()).size()));
    }
}

}  // namespace
