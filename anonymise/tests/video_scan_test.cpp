// The video scan: a frame's share of the plan's squares brings every square
// round within the period, a face is followed in a square of its own, the
// sketch tells a face or new light from noise and leaves what followed
// faces account for, and on frames of a real video a small face that comes
// into view is found within the period and then on every frame, at a
// fraction of the whole plan's passes.
#include "velmora/video_scan.h"

#include "velmora/face_hold.h"

#include "detect/tests/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <map>

using namespace velmora;
using namespace velmora::testing;

namespace {

// A look waits while the next frame can still take it in time; where the
// clock does not move on (frames at one time, no time known) it is taken
// at once.
TEST(LookNow, WhileTheNextFrameComesInTimeItWaits) {
    struct Case {
        double dueMs, nowMs, intervalMs;
        bool now;
    };
    for (const Case& c : std::vector<Case>{
             {250, 100, 1000.0 / 30, false},
             {250, 216, 1000.0 / 30, false},  // the next frame, at 249.3, is still in time
             {250, 217, 1000.0 / 30, true},
             {250, 250, 1000.0 / 30, true},
             {250, 400, 1000.0 / 30, true},   // late already
             {250, 100, 1000, true},          // a slide show: the next frame would be too late
             {250, 100, 0, true},
             {250, 100, -5, true},
             {250, 100, NAN, true},
             {NAN, 100, 1000.0 / 30, true},
         }) {
        SCOPED_TRACE(::testing::Message() << "due " << c.dueMs << " at " << c.nowMs << ", frames " << c.intervalMs
                                          << " ms apart");
        EXPECT_EQ(lookNow(c.dueMs, c.nowMs, c.intervalMs), c.now);
    }
}

// A square's pass sees faces down to 20 of its model's input pixels; a
// follower's pass accounts for a change only for the squares that see no
// finer than it did.
TEST(SmallestFaceSeen, AFollowersPassCountsForSquaresThatSeeNoFiner) {
    EXPECT_NEAR(smallestFaceSeen({0, 0, 307, 307}, 256), 24, 0.1);   // the plan's finest squares
    EXPECT_NEAR(smallestFaceSeen({0, 0, 1280, 720}, 256), 100, 1e-9);  // the whole 720p frame
    EXPECT_NEAR(smallestFaceSeen({0, 0, 132, 132}, 128), 20.6, 0.1);  // following a 40-pixel face
    EXPECT_NEAR(smallestFaceSeen({0, 0, 832, 832}, 128), 130, 1e-9);  // following a 320-pixel face
    const std::vector<SeenArea> seen{{{0, 0, 10, 10}, 20.6}, {{50, 50, 10, 10}, 130}};
    EXPECT_EQ(seenAsFinely(seen, 24), std::vector<cv::Rect>{cv::Rect(0, 0, 10, 10)});
    EXPECT_EQ(seenAsFinely(seen, 130).size(), 2u);
    EXPECT_TRUE(seenAsFinely(seen, 20).empty());
}

TEST(FollowingSquare, AroundTheFaceAtTwoAndAHalfItsSizeMovedIntoTheFrame) {
    const cv::Size hd(1280, 720);
    struct Case {
        cv::Rect2f face;
        cv::Rect square;
    };
    for (const Case& c : std::vector<Case>{
             {{600, 300, 40, 40}, {570, 270, 100, 100}},
             {{600, 300, 40, 30}, {570, 265, 100, 100}},   // the larger side counts
             {{5, 700, 40, 40}, {0, 620, 100, 100}},        // moved in, not cut
             {{1270, -20, 40, 40}, {1180, 0, 100, 100}},    // partly outside
             {{100, 100, 400, 400}, {0, 0, 1000, 720}},     // larger than the frame is tall
             {{0, 0, 1280, 720}, {0, 0, 1280, 720}},
             {{1e30f, 5, 40, 40}, {1180, 0, 100, 100}},
             {{100, 100, 0, 0}, {}},
             {{100, 100, NAN, 30}, {}},
             {{100, INFINITY, 30, 30}, {}},
         }) {
        SCOPED_TRACE(::testing::Message() << c.face);
        EXPECT_EQ(followingSquare(c.face, hd), c.square);
    }
    EXPECT_EQ(followingSquare({1, 1, 5, 5}, {}), cv::Rect());
    EXPECT_EQ(followingSquare({600, 300, 40, 40}, hd, 16), cv::Rect(554, 254, 132, 132));
}

// The brick photo stretched to 1280x720, and the portrait's marked face at
// 24 pixels: the smallest face sought.
struct BrickAndFace {
    cv::Mat frame, face;
    BrickAndFace() {
        cv::resize(loadPhoto("brick.png"), frame, {1280, 720}, 0, 0, cv::INTER_LINEAR);
        cv::resize(loadPhoto("grace_hopper_512x512.jpg")(markedFace("grace_hopper_512x512.jpg")), face, {24, 24}, 0,
                   0, cv::INTER_AREA);
    }
    cv::Mat withFaceAt(cv::Point at) const {
        cv::Mat f = frame.clone();
        face.copyTo(f(cv::Rect(at, face.size())));
        return f;
    }
};

TEST(FrameSketch, CellsOfAnAreaTouchedAndWhollyInside) {
    const FrameSketch sketch(cv::Mat(725, 1283, CV_8UC3, cv::Scalar::all(7)), 8);
    ASSERT_EQ(sketch.cells().size(), cv::Size(160, 90)) << "the strip of less than a cell left out";
    EXPECT_EQ(sketch.cellsTouching({389, 207, 307, 307}), cv::Rect(48, 25, 39, 40));
    EXPECT_EQ(sketch.cellsInside({389, 207, 307, 307}), cv::Rect(49, 26, 38, 38));
    EXPECT_EQ(sketch.cellsTouching({1270, 700, 100, 100}), cv::Rect(158, 87, 2, 3));
    EXPECT_EQ(sketch.cellsInside({3, 3, 12, 12}), cv::Rect());
    EXPECT_EQ(sketch.cellsTouching({-20, -20, 10, 10}), cv::Rect());
}

// A square's sketch stays the same under encoding noise, and tells a face
// of the smallest size sought, wherever it lands on the cells, and a change
// of light. A face wholly inside an area accounted for does not count; one
// that sticks out of it does.
TEST(FrameSketch, NoiseIsNoMoveAFaceOrNewLightIs) {
    const BrickAndFace scene;
    const cv::Rect square(389, 207, 307, 307);
    const FrameSketch before(scene.frame, 8);
    const cv::Mat cells = before.cells()(before.cellsTouching(square)).clone();
    EXPECT_FALSE(movedOutside(cells, before, square, {}));

    cv::Mat noisy = scene.frame.clone(), noise(scene.frame.size(), CV_16SC3);
    cv::randn(noise, cv::Scalar::all(0), cv::Scalar::all(4));
    noisy.convertTo(noisy, CV_16SC3);
    noisy += noise;
    noisy.convertTo(noisy, CV_8UC3);
    EXPECT_FALSE(movedOutside(cells, FrameSketch(noisy, 8), square, {})) << "noise";

    cv::Mat brighter;
    scene.frame.convertTo(brighter, -1, 1, 20);
    EXPECT_TRUE(movedOutside(cells, FrameSketch(brighter, 8), square, {})) << "light";

    for (const cv::Point at : {cv::Point(389, 207), cv::Point(500, 300), cv::Point(389 + 307 - 24, 207 + 307 - 24),
                               cv::Point(437, 255), cv::Point(371, 190)}) {
        SCOPED_TRACE(::testing::Message() << "a face at " << at);
        const FrameSketch now(scene.withFaceAt(at), 8);
        EXPECT_TRUE(movedOutside(cells, now, square, {}));
        const cv::Rect face(at, scene.face.size());
        // The cells it touches in part count too.
        EXPECT_FALSE(movedOutside(cells, now, square, {face + cv::Point(-8, -8) + cv::Size(16, 16)}))
            << "wholly inside an area accounted for";
        EXPECT_TRUE(movedOutside(cells, now, square, {{at.x + 16, at.y - 20, 60, 60}}))
            << "two cells of it outside";
        EXPECT_TRUE(movedOutside(cells, now, square, {}, cv::Rect2f(face)));
        EXPECT_FALSE(movedOutside(cells, now, square, {}, cv::Rect2f(at.x + 40.f, at.y + 40.f, 30.f, 30.f)))
            << "beside the face";
    }
    EXPECT_TRUE(movedOutside({}, before, square, {}));
    EXPECT_TRUE(movedOutside(cells.colRange(0, 5), before, square, {}));
}

// What followed faces account for becomes the square's own: the place a
// face left is then no move.
TEST(FrameSketch, RefreshTakesWhatWasAccountedFor) {
    const BrickAndFace scene;
    const cv::Rect square(389, 207, 307, 307);
    const FrameSketch was(scene.withFaceAt({500, 300}), 8);
    cv::Mat cells = was.cells()(was.cellsTouching(square)).clone();
    const FrameSketch now(scene.frame, 8);
    const cv::Rect head(480, 280, 64, 64);
    ASSERT_TRUE(movedOutside(cells, now, square, {}));
    refreshSketch(cells, now, square, {head});
    EXPECT_FALSE(movedOutside(cells, now, square, {}));
}

// The whole picture's motion between two frames: a pan is found to the
// pixel; a still picture, or a face moving over a still wall, is no motion
// of the picture; a cut matches at no shift.
TEST(PictureMotion, APanMovesThePictureAFaceDoesNotACutMatchesNowhere) {
    const BrickAndFace scene;
    const cv::Mat wide = [&] {
        cv::Mat w;
        cv::resize(loadPhoto("coffee.png"), w, {1600, 900}, 0, 0, cv::INTER_LINEAR);
        return w;
    }();
    const auto view = [&](int x) { return wide(cv::Rect(x, 90, 1280, 720)).clone(); };
    const FrameSketch before(view(160), 8);
    struct Case {
        std::string what;
        cv::Mat now;
        cv::Point2d motion;
    };
    for (const Case& c : std::vector<Case>{
             {"still", view(160), {0, 0}},
             {"a pan of 48 px to the left", view(208), {-48, 0}},
             {"a pan of 80 px to the right", view(80), {80, 0}},
         }) {
        SCOPED_TRACE(c.what);
        const std::optional<cv::Point2d> m = pictureMotion(before, FrameSketch(c.now, 8));
        ASSERT_TRUE(m);
        EXPECT_NEAR(m->x, c.motion.x, 4);
        EXPECT_NEAR(m->y, c.motion.y, 4);
    }
    cv::Mat other;
    cv::resize(loadPhoto("rocket.jpg"), other, {1280, 720}, 0, 0, cv::INTER_LINEAR);
    EXPECT_FALSE(pictureMotion(before, FrameSketch(other, 8))) << "a cut";
    const std::optional<cv::Point2d> face = pictureMotion(FrameSketch(scene.withFaceAt({300, 300}), 8),
                                                          FrameSketch(scene.withFaceAt({360, 300}), 8));
    ASSERT_TRUE(face);
    EXPECT_NEAR(face->x, 0, 1);
    EXPECT_NEAR(face->y, 0, 1);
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
    // The face alone, with a fifth of its size around it: what moves with
    // it is its own head.
    cv::Mat faceOnly() const {
        const cv::Rect face(cvRound(marked.x * k), cvRound(marked.y * k), cvRound(marked.width * k),
                            cvRound(marked.height * k));
        const int m = face.width / 5;
        return head(cv::Rect(face.x - m, face.y - m, face.width + 2 * m, face.height + 2 * m) &
                    cv::Rect({}, head.size()));
    }
    // Where its face is marked in such a frame.
    cv::Rect faceAt(cv::Point at) const {
        return {at.x + cvRound(marked.x * k), at.y + cvRound(marked.y * k), cvRound(marked.width * k),
                cvRound(marked.height * k)};
    }
};

// The scan over frames in order, each frame's faces (its own, and those
// found on it later) gathered by frame, and hidden through the hold as a
// hidden video's are.
struct ScanAndHold {
    BlazeFaceVideoScan scan;
    FaceHold hold;
    std::map<long, std::vector<cv::Rect2f>> reported;  // by frame
    std::map<long, std::vector<cv::Rect>> hidden;      // by frame, once the hold lets it out
    long frames = 0;

    ScanAndHold(BlazeFace& model, double holdMs, BlazeFace* follower = nullptr)
        : scan(model, holdMs, blazeFaceSmallestFace, follower), hold(holdMs, {}, scan.lookBackMs()) {}

    std::vector<ScoredFace> next(const cv::Mat& frame, double timeMs, bool last = false) {
        const std::vector<ScoredFace> faces = scan.detect(frame, timeMs, blazeFaceDefaultMinConfidence, last);
        for (const EarlierFaces& e : scan.earlier()) {
            std::vector<cv::Rect2d> boxes;
            for (const ScoredFace& f : e.faces) {
                reported[frames - e.framesBefore].push_back(f.box);
                boxes.emplace_back(f.box);
            }
            EXPECT_TRUE(hold.pushEarlier(frames - e.framesBefore, boxes)) << "frame " << frames - e.framesBefore;
        }
        std::vector<cv::Rect2d> boxes;
        for (const ScoredFace& f : faces) {
            reported[frames].push_back(f.box);
            boxes.emplace_back(f.box);
        }
        hold.push(timeMs, boxes, 0, scan.motion());
        ++frames;
        if (last) hold.finish();
        while (const std::optional<HeldFrame> out = hold.pop()) {
            EXPECT_FALSE(out->early);
            for (const cv::Rect2d& a : out->faces) hidden[out->sequence].push_back(coveringPixels(a));
        }
        return faces;
    }
    bool reports(long frame, const cv::Rect& face) const {
        const auto it = reported.find(frame);
        return it != reported.end() &&
               std::any_of(it->second.begin(), it->second.end(), [&](const cv::Rect2f& f) { return marksFace(f, face); });
    }
    // The middle of the face, three fifths of it either way, lies in one
    // area hidden on the frame.
    bool hides(long frame, const cv::Rect& face) const {
        const cv::Rect core(face.x + face.width / 5, face.y + face.height / 5, face.width * 3 / 5,
                            face.height * 3 / 5);
        const auto it = hidden.find(frame);
        return it != hidden.end() &&
               std::any_of(it->second.begin(), it->second.end(), [&](const cv::Rect& a) { return (a & core) == core; });
    }
};

// A 1280x720 video at 30 frames a second: nothing for the first frames, then
// a face of 40 pixels that the whole-frame pass cannot see, moving 4 pixels
// a frame. The scan finds it on the very frame it came on, and the hold
// hides it there and on every frame after, where it has moved to, at a
// fraction of the plan's passes.
TEST_F(VideoScan, FindsAFaceOnTheFrameItCameOnAndItIsHiddenFromThere) {
    const double holdMs = 500, frameMs = 1000.0 / 30;
    const SmallHeadOnBricks scene;
    const int plan = static_cast<int>(tilePlan(scene.background.size(), model().inputSide()).size());

    ScanAndHold run(model(), holdMs);
    const int appears = 3, frames = 30;
    int passes = 0;
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const cv::Point at(900 - 4 * i, 420);
        const cv::Mat frame = i >= appears ? scene.frameWithHeadAt(at) : scene.background;
        const bool last = i == frames - 1;
        run.next(frame, i * frameMs, last);
        if (i == 0) {
            EXPECT_EQ(run.scan.passes(), plan);
        } else {
            passes += run.scan.passes();
        }
    }
    EXPECT_LT(passes, plan * (frames - 1) / 5);
    EXPECT_TRUE(run.reports(appears, scene.faceAt({900 - 4 * appears, 420}))) << "not on the frame it came on";
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const cv::Rect face = scene.faceAt({900 - 4 * i, 420});
        if (i < appears) {
            EXPECT_EQ(run.reported.count(i), 0u);
        } else {
            EXPECT_TRUE(run.hides(i, face));
        }
    }
}

// In a still scene without faces the squares wait eight turns, then are
// looked at again, each once. Where everything changes on every frame (the
// light flickers), each square is looked at once a period, on the frame its
// change began.
TEST_F(VideoScan, SquaresWhereNothingMovedWaitBusyOnesOnceAPeriod) {
    const BrickAndFace scene;
    BlazeFaceVideoScan scan(model(), 500);
    const int plan = static_cast<int>(tilePlan(scene.frame.size(), model().inputSide()).size());
    int passes = 0;
    const int frames = 75;  // 2.5 s: ten periods
    for (int i = 0; i < frames; ++i) {
        EXPECT_TRUE(scan.detect(scene.frame, i * 1000.0 / 30, blazeFaceDefaultMinConfidence).empty());
        if (i == 0) {
            EXPECT_EQ(scan.passes(), plan);
        } else {
            if (i < 60) {
                EXPECT_EQ(scan.passes(), 0) << "frame " << i;
            }
            passes += scan.passes();
        }
    }
    EXPECT_EQ(passes, plan);

    BlazeFaceVideoScan busy(model(), 500);
    int looks = 0;
    for (int i = 0; i < 61; ++i) {
        cv::Mat lit;
        scene.frame.convertTo(lit, -1, 1, i % 2 ? 25 : 0);
        busy.detect(lit, i * 1000.0 / 30, blazeFaceDefaultMinConfidence);
        if (i == 0) continue;
        EXPECT_TRUE(busy.planPasses() == 0 || busy.planPasses() == plan) << "frame " << i;
        looks += busy.planPasses();
    }
    // 2 s of a period of 0.25 s
    EXPECT_GE(looks, 7 * plan);
    EXPECT_LE(looks, 9 * plan);
}

// A face followed in its own square by the model made for large faces: a
// pass a frame, none at the plan's squares while only the face moves (its
// head alone, which the follower's pass sees as finely as the plan's finest
// squares), found on every frame, once, where it is, with no box left
// where it was. A second face that comes into view elsewhere is still found
// on the frame it came on.
TEST_F(VideoScan, AFollowedFaceCostsAPassANewFaceIsStillFoundOnItsFirstFrame) {
    BlazeFace front;
    std::string why;
    ASSERT_TRUE(loadBlazeFace(front, modelPath(blazeFaceFrontModel), &why)) << why;
    const SmallHeadOnBricks scene;
    const cv::Mat face = scene.faceOnly();
    const int m = scene.faceAt({0, 0}).width / 5;
    const double holdMs = 500, frameMs = 1000.0 / 30;
    ScanAndHold run(model(), holdMs, &front);
    const int moves = 10, appears = 20, frames = 40;
    const cv::Point newAt(900, 500);
    for (int i = 0; i < frames; ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const cv::Point at(300 + 4 * std::max(0, i - moves), 200);
        cv::Mat frame = scene.background.clone();
        face.copyTo(frame(cv::Rect(at, face.size())));
        if (i >= appears) scene.head.copyTo(frame(cv::Rect(newAt, scene.head.size())));
        const cv::Rect followed(at + cv::Point(m, m), scene.faceAt({0, 0}).size());
        const std::vector<ScoredFace> found = run.next(frame, i * frameMs);
        EXPECT_EQ(std::count_if(found.begin(), found.end(),
                                [&](const ScoredFace& f) { return marksFace(f.box, followed); }),
                  1);
        if (i > 0 && i < appears) {
            EXPECT_EQ(found.size(), 1u);
            EXPECT_EQ(run.scan.planPasses(), 0);
            EXPECT_EQ(run.scan.followPasses(), 1);
        }
    }
    EXPECT_TRUE(run.reports(appears, scene.faceAt(newAt))) << "the new face not found on its first frame";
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
