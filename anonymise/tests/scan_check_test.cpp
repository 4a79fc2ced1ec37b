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

class ScanAgainstEverySquare : public ::testing::TestWithParam<std::string> {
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
    const std::vector<scenes::Clip> clips = scenes::blindSpotClips(hd, 30);
    const auto clip = std::find_if(clips.begin(), clips.end(), [](const scenes::Clip& c) { return c.name == GetParam(); });
    ASSERT_NE(clip, clips.end()) << "no clip " << GetParam();
    const ScanCheck check = checkScan(*clip, back(), &front(), defaultHoldSeconds * 1000, hidingMinConfidence);
    ASSERT_GT(check.faces, clip->frames / 2) << "the clip shows the whole search too few faces to tell";
    std::string misses;
    for (const std::string& m : check.misses) misses += "\n  " + m;
    EXPECT_EQ(check.shown, 0) << "of " << check.faces << " faces found by every square:" << misses;
    EXPECT_EQ(check.lostLate, 0) << "faces came back after the hold had let their frame go";
    const int plan = static_cast<int>(tilePlan(hd, back().inputSide()).size());
    EXPECT_LT(check.planPasses, plan * clip->frames / 3) << "hardly cheaper than every square";
}

std::string testName(const ::testing::TestParamInfo<std::string>& info) {
    std::string name;
    for (const char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(BlindSpots, ScanAgainstEverySquare,
                         ::testing::Values("uncovered by a moving head", "peeking out",
                                           "cut from a close-up to a crowd", "a short shot", "a montage",
                                           "faces popping in"),
                         testName);

}  // namespace
