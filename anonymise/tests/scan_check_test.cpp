// The video scan's blind spots, each rebuilt as a clip: whatever looking at
// every square of every frame finds, a hidden video hides on that frame, at
// a fraction of the whole search's passes. velmora-hiding-measure scan runs
// these at other sizes and rates, and random clips of the same kinds.
#include "anonymise/tests/scan_check.h"

#include "detect/tests/test_support.h"
#include "velmora/face_hiding.h"
#include "velmora/face_hold.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

using namespace velmora;
using namespace velmora::testing;

namespace {

struct Kind {
    std::string clip;
    double fps;
    // Shots of a frame or two must each be looked at whole, which costs
    // about as much as every square.
    bool cheaper = true;
};

class ScanAgainstEverySquare : public ::testing::TestWithParam<Kind> {
protected:
    static void SetUpTestSuite() {
        std::string why;
        ASSERT_TRUE(loadBlazeFace(back(), modelPath(blazeFaceDefaultModel), &why)) << why;
        ASSERT_TRUE(loadBlazeFace(front(), modelPath(blazeFaceFrontModel), &why)) << why;
    }
    static BlazeFace& back() {
        static BlazeFace model;
        return model;
    }
    static BlazeFace& front() {
        static BlazeFace model;
        return model;
    }
};

TEST_P(ScanAgainstEverySquare, EveryFaceItFindsIsHiddenOnItsFrame) {
    const cv::Size hd(1280, 720);
    const std::vector<scenes::Clip> clips = scenes::blindSpotClips(hd, GetParam().fps);
    const auto clip =
        std::find_if(clips.begin(), clips.end(), [](const scenes::Clip& c) { return c.name == GetParam().clip; });
    ASSERT_NE(clip, clips.end()) << "no clip " << GetParam().clip;
    const ScanCheck check = checkScan(*clip, back(), &front(), defaultHoldSeconds * 1000, hidingMinConfidence);
    ASSERT_GT(check.faces, clip->frames / 2) << "the clip shows the whole search too few faces to tell";
    std::string misses;
    for (const std::string& m : check.misses) misses += "\n  " + m;
    EXPECT_EQ(check.shown, 0) << "of " << check.faces << " faces found by every square:" << misses;
    EXPECT_EQ(check.lostLate, 0) << "faces came back after the hold had let their frame go";
    const int plan = static_cast<int>(tilePlan(hd, back().inputSide()).size());
    if (GetParam().cheaper) {
        EXPECT_LT(check.planPasses, plan * clip->frames / 3) << "hardly cheaper than every square";
    }
}

std::string testName(const ::testing::TestParamInfo<Kind>& info) {
    std::string name;
    for (const char c : info.param.clip) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name + "_at_" + std::to_string(static_cast<int>(info.param.fps));
}

// At 10 frames a second a montage's shots last a frame or two.
INSTANTIATE_TEST_SUITE_P(BlindSpots, ScanAgainstEverySquare,
                         ::testing::Values(Kind{"uncovered by a moving head", 30}, Kind{"peeking out", 30},
                                           Kind{"cut from a close-up to a crowd", 30}, Kind{"a short shot", 30},
                                           Kind{"a montage", 30}, Kind{"a montage", 10, false},
                                           Kind{"faces popping in", 30}),
                         testName);

}  // namespace
