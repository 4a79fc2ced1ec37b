// The video reader on clips the ffmpeg command makes: every picture size
// converted whole and in place.
#include "velmora/video_input.h"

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

}  // namespace
