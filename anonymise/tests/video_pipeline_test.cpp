// The hidden-video pipeline in-process, with stages of the test's own: a
// detection that fails part way leaves nothing in the folder, and frames
// reach the hiding in order with their own detections.
#include "velmora/video_pipeline.h"

#include <gtest/gtest.h>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <stdexcept>

namespace fs = std::filesystem;
using namespace velmora;

namespace {

class VideoPipeline : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("velmora-pipeline-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "out");
        // Frame i is filled with grey level 20 * i: each tells which it is.
        cv::VideoWriter writer((dir_ / "clip.avi").string(), cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                               10, cv::Size(64, 48));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < frames; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(20 * i)));
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }
    std::unique_ptr<VideoInput> open() {
        VideoRefusal refusal;
        auto input = VideoInput::open(FileDescriptor(::open((dir_ / "clip.avi").c_str(), O_RDONLY | O_CLOEXEC)),
                                      "clip.avi", 1 << 20, [](cv::Size) { return std::string(); }, true, refusal);
        EXPECT_TRUE(input) << refusal.why;
        return input;
    }
    // As the tool's output folder places a video: under its name only when
    // whole, and nothing left when it was given up.
    PlaceVideo place(const std::string& stem) const {
        return [this, stem](const std::function<int(int)>& fill, const std::string& extension, OutputFailure& failure)
                   -> std::optional<std::string> {
            const fs::path part = dir_ / "out" / (stem + ".part");
            const fs::path whole = dir_ / "out" / (stem + extension);
            const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) {
                failure.why = std::strerror(errno);
                return std::nullopt;
            }
            const int status = fill(fd);
            ::close(fd);
            if (status != 0) {
                fs::remove(part);
                failure.why = std::strerror(status);
                return std::nullopt;
            }
            fs::rename(part, whole);
            return whole.string();
        };
    }
    std::vector<std::string> written() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir_ / "out")) names.push_back(e.path().filename().string());
        return names;
    }

    static constexpr int frames = 8;
    fs::path dir_;
};

// Stages that tell frames apart by their grey level: each frame's face box
// is placed by it. `detecting` sees each frame's level and detections (and
// may add to them or throw), `hiding` each frame's level and areas.
HidingStages greyLevelStages(const std::function<void(int, VideoFrameDetections&)>& detecting,
                             const std::function<void(int, const std::vector<cv::Rect>&)>& hiding) {
    const auto level = [](const cv::Mat& frame) { return static_cast<int>(cv::mean(frame)[0] + 10) / 20; };
    HidingStages stages;
    stages.detect = [=](const cv::Mat& frame, double, bool) {
        VideoFrameDetections d;
        d.faces.faces.push_back({cv::Rect(level(frame), 0, 4, 4), {}, std::nullopt, {}});
        detecting(level(frame), d);
        return d;
    };
    stages.detected = [](long, const VideoFrame&, const FrameDetections&) { return true; };
    stages.faceBoxes = [](const FrameDetections& faces) {
        std::vector<cv::Rect2d> boxes;
        for (const FaceDetection& f : faces.faces) boxes.emplace_back(f.face);
        return boxes;
    };
    stages.hide = [=](cv::Mat& frame, const std::vector<cv::Rect>& areas) { hiding(level(frame), areas); };
    stages.written = [](long, const cv::Mat&) { return true; };
    return stages;
}

// Each frame's own detections reach its hiding.
HidingStages stagesFailingAt(int failing, std::vector<int>& hidden, std::vector<int>& detected) {
    return greyLevelStages(
        [failing, &detected](int level, VideoFrameDetections&) {
            if (level == failing) throw std::runtime_error("the network gave NaN");
            detected.push_back(level);
        },
        [&hidden](int level, const std::vector<cv::Rect>& areas) {
            EXPECT_EQ(areas.at(0).x, level) << "another frame's detections";
            hidden.push_back(level);
        });
}

TEST_F(VideoPipeline, AFailedDetectionLeavesNothingInTheFolder) {
    for (const int failing : {0, 5, frames - 1}) {
        SCOPED_TRACE("failing at frame " + std::to_string(failing));
        std::vector<int> hidden, detected;
        const std::unique_ptr<VideoInput> input = open();
        ASSERT_TRUE(input);
        const HiddenVideo result =
            writeHiddenVideo(*input, "clip.avi", place("clip"), {}, 0, stagesFailingAt(failing, hidden, detected));
        EXPECT_EQ(result.end, HiddenVideo::End::DetectionFailed);
        EXPECT_EQ(result.frames, failing);
        EXPECT_EQ(result.why, "the network gave NaN");
        EXPECT_FALSE(result.output);
        EXPECT_TRUE(written().empty());
    }
    // With every frame detected, one video of every frame, each hidden with its own faces.
    std::vector<int> hidden, detected;
    const std::unique_ptr<VideoInput> input = open();
    ASSERT_TRUE(input);
    const HiddenVideo result =
        writeHiddenVideo(*input, "clip.avi", place("clip"), {}, 0, stagesFailingAt(-1, hidden, detected));
    EXPECT_EQ(result.end, HiddenVideo::End::Written) << result.why;
    EXPECT_EQ(result.output.value_or(""), (dir_ / "out/clip.mkv").string());
    EXPECT_EQ(detected, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(hidden, detected);
    EXPECT_EQ(written(), std::vector<std::string>{"clip.mkv"});
    cv::VideoCapture back((dir_ / "out/clip.mkv").string(), cv::CAP_FFMPEG);
    EXPECT_EQ(back.get(cv::CAP_PROP_FRAME_COUNT), frames);
}

// A face that the search finds on an earlier frame, a few frames late, is
// hidden on that frame; where the hold no longer has that frame, it went
// out without the face, so nothing is written.
TEST_F(VideoPipeline, FacesFoundLateAreHiddenOnTheirFrameOrNothingIsWritten) {
    for (const double holdMs : {0.0, 200.0}) {
        SCOPED_TRACE("hold " + std::to_string(holdMs));
        std::map<int, std::vector<cv::Rect>> hidden;
        HidingStages stages = greyLevelStages(
            [](int level, VideoFrameDetections& d) {
                if (level == 5) d.earlier.push_back({2, {{{cv::Rect(40, 20, 6, 6), {}, std::nullopt, {}}}, 0}});
            },
            [&hidden](int level, const std::vector<cv::Rect>& areas) { hidden[level] = areas; });
        stages.lookBackMs = holdMs;
        const std::unique_ptr<VideoInput> input = open();
        ASSERT_TRUE(input);
        const HiddenVideo result = writeHiddenVideo(*input, "clip.avi", place("clip"), {}, holdMs, stages);
        if (holdMs > 0) {
            ASSERT_EQ(result.end, HiddenVideo::End::Written) << result.why;
            ASSERT_EQ(hidden.size(), static_cast<std::size_t>(frames));
            const std::vector<cv::Rect>& onThree = hidden[3];
            EXPECT_NE(std::find(onThree.begin(), onThree.end(), cv::Rect(40, 20, 6, 6)), onThree.end());
            // Held around its frame as any face is.
            EXPECT_TRUE(std::any_of(hidden[4].begin(), hidden[4].end(),
                                    [](const cv::Rect& r) { return (r & cv::Rect(40, 20, 6, 6)).area() == 36; }));
        } else {
            EXPECT_EQ(result.end, HiddenVideo::End::DetectionFailed);
            EXPECT_EQ(result.why, "faces were found on frame 3 after it was written");
            EXPECT_TRUE(written().empty());
        }
    }
}

}  // namespace
