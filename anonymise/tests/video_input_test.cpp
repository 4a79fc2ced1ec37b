// The video reader on clips the ffmpeg command makes: every picture size
// converted whole and in place (the sanitized build sees a write past a
// row), and the display matrix read whole, its mirroring as well as its turn.
#include "velmora/video_input.h"

extern "C" {
#include <libavutil/display.h>
}

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;
using namespace velmora;

namespace {

class VideoInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("velmora-input-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }
    bool ffmpeg(const std::string& arguments) const {
        return std::system(("cd '" + dir_.string() + "' && ffmpeg -v error -y " + arguments).c_str()) == 0;
    }
    std::unique_ptr<VideoInput> open(const std::string& name) const {
        VideoRefusal refusal;
        auto input = VideoInput::open(FileDescriptor(::open((dir_ / name).c_str(), O_RDONLY | O_CLOEXEC)), name,
                                      1 << 24, [](cv::Size) { return std::string(); }, false, refusal);
        EXPECT_TRUE(input) << refusal.why;
        return input;
    }
    // The pictures as the ffmpeg command decodes them into BGR.
    std::vector<cv::Mat> decodedByFfmpeg(const std::string& name, cv::Size size) const {
        std::vector<cv::Mat> frames;
        std::FILE* pipe = ::popen(("ffmpeg -v error -i '" + (dir_ / name).string() +
                                   "' -fps_mode passthrough -f rawvideo -pix_fmt bgr24 - 2>/dev/null").c_str(), "r");
        if (!pipe) return frames;
        for (;;) {
            cv::Mat frame(size, CV_8UC3);
            if (std::fread(frame.data, 1, frame.total() * 3, pipe) != frame.total() * 3) break;
            frames.push_back(frame);
        }
        ::pclose(pipe);
        return frames;
    }
    fs::path dir_;
};

// Sizes whose BGR rows are no multiple of what swscale writes at a time:
// phones' portrait clips, small squares, odd sides. Each picture comes out
// whole, and as the ffmpeg command decodes it.
TEST_F(VideoInputTest, EverySizeIsConvertedWhole) {
    const std::vector<cv::Size> sizes{{360, 640}, {200, 200}, {360, 480}, {364, 200}, {426, 240}, {540, 960},
                                      {1080, 608}, {1082, 610}, {1080, 1350}, {201, 151}, {639, 351}, {17, 9}};
    for (const cv::Size size : sizes) {
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height) + ".mkv";
        SCOPED_TRACE(name);
        // 4:2:0 takes only even sides; an odd one keeps every colour sample.
        const std::string chroma = size.width % 2 || size.height % 2 ? "yuv444p" : "yuv420p";
        ASSERT_TRUE(ffmpeg("-f lavfi -i testsrc2=rate=10,scale=" + std::to_string(size.width) + ":" +
                           std::to_string(size.height) + " -frames:v 3 -c:v libx264 -qp 0 -pix_fmt " + chroma + " " +
                           name));
        const std::vector<cv::Mat> expected = decodedByFfmpeg(name, size);
        ASSERT_EQ(expected.size(), 3u);
        const std::unique_ptr<VideoInput> input = open(name);
        ASSERT_TRUE(input);
        VideoFrame frame;
        std::size_t count = 0;
        for (; input->nextFrame(frame); ++count) {
            ASSERT_LT(count, expected.size());
            ASSERT_EQ(frame.image.size(), size);
            EXPECT_GT(cv::PSNR(frame.image, expected[count]), 35) << "frame " << count;
        }
        EXPECT_EQ(count, expected.size());
        EXPECT_EQ(input->damage(), "");
    }
}

// The display matrices FFmpeg writes, each with where the stored picture's
// top left corner is shown: turns both ways, mirrors, and both at once.
TEST(Orientation, DisplayMatrixShowsThePictureAsAPlayerDoes) {
    struct Case {
        const char* what;
        double clockwise;  // as av_display_rotation_set takes it
        bool hflip, vflip;
        cv::Point shownCorner;  // in a shown picture of 3 by 2 (stored 3x2, or 2x3 when turned)
    };
    const std::vector<Case> cases{
        {"as stored", 0, false, false, {0, 0}},
        {"a quarter clockwise", 90, false, false, {1, 0}},
        {"a quarter anticlockwise", -90, false, false, {0, 2}},
        {"upside down", 180, false, false, {2, 1}},
        {"mirrored top to bottom", 0, false, true, {0, 1}},
        {"mirrored left to right", 0, true, false, {2, 0}},
        {"a quarter clockwise, mirrored", 90, true, false, {0, 0}},
        {"a quarter anticlockwise, mirrored", -90, true, false, {1, 2}},
    };
    cv::Mat stored(2, 3, CV_8U, cv::Scalar(0));
    stored.at<std::uint8_t>(0, 0) = 255;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::int32_t matrix[9];
        av_display_rotation_set(matrix, c.clockwise);
        av_display_matrix_flip(matrix, c.hflip, c.vflip);
        const std::optional<Orientation> o = orientationOf(matrix);
        ASSERT_TRUE(o);
        const cv::Mat shown = shownPicture(stored, *o);
        cv::Point corner;
        cv::minMaxLoc(shown, nullptr, nullptr, nullptr, &corner);
        EXPECT_EQ(corner, c.shownCorner);
        EXPECT_EQ(cv::norm(storedPicture(shown, *o), stored, cv::NORM_INF), 0) << "laid back as stored";
        std::int32_t written[9];
        setDisplayMatrix(written, *o);
        EXPECT_EQ(orientationOf(written), o) << "a matrix written for it says the same";
    }
    // Turned by other than quarter turns, or squashed flat: no way of
    // showing it that faces could be searched in.
    std::int32_t oblique[9];
    av_display_rotation_set(oblique, 30);
    EXPECT_FALSE(orientationOf(oblique));
    const std::int32_t flat[9] = {0, 0, 0, 0, 0, 0, 0, 0, 1 << 30};
    EXPECT_FALSE(orientationOf(flat));
}

}  // namespace
