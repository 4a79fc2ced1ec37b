// velmora-detect on video files as people film them: clips made here with
// the ffmpeg command (H.264 with AAC sound, tags, variable frame rates,
// rotation), checked with ffprobe and OpenCV's own decoder, never with the
// tool's reader.
#include "tool_runner.h"

#include "detect/tests/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>

namespace fs = std::filesystem;
using namespace velmora::testing;
using Json = nlohmann::json;

namespace {

const fs::path dataDir = VELMORA_TEST_DATA;

std::string quoted(const std::string& text) {
    std::string q = "'";
    for (char c : text) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// What a shell command wrote on standard output; its status in `status`.
std::string commandOutput(const std::string& command, int* status = nullptr) {
    std::string out;
    if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
        const int s = ::pclose(pipe);
        if (status) *status = s;
    }
    return out;
}

Json probe(const fs::path& file, const std::string& what) {
    const std::string out =
        commandOutput("ffprobe -v error " + what + " -of json " + quoted(file.string()) + " 2>/dev/null");
    return out.empty() ? Json() : Json::parse(out);
}

// The video stream's frame times, in seconds, as ffprobe decodes them.
std::vector<double> frameTimes(const fs::path& file) {
    std::vector<double> times;
    const Json frames = probe(file, "-select_streams v:0 -show_entries frame=best_effort_timestamp_time");
    for (const Json& f : frames["frames"]) times.push_back(std::stod(f["best_effort_timestamp_time"].get<std::string>()));
    return times;
}

// Frames given to the ffmpeg command, run in `dir`, as raw BGR pictures,
// with the rest of its arguments (more inputs, the output's options and
// file) after the frames'.
bool encodeWithFfmpeg(const fs::path& dir, const std::vector<cv::Mat>& frames, int fps, const std::string& rest) {
    const cv::Size size = frames.at(0).size();
    const std::string command = "cd " + quoted(dir.string()) + " && ffmpeg -v error -y -f rawvideo -pix_fmt bgr24 -s " + std::to_string(size.width) +
                                "x" + std::to_string(size.height) + " -framerate " + std::to_string(fps) +
                                " -i - " + rest;
    std::FILE* pipe = ::popen(command.c_str(), "w");
    if (!pipe) return false;
    for (const cv::Mat& f : frames) std::fwrite(f.data, 1, f.total() * f.elemSize(), pipe);
    return ::pclose(pipe) == 0;
}

class VideoTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("velmora-video-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }
    ToolRun run(const std::vector<std::string>& args, int limitSeconds = 120) {
        return runTool(args, dir_, ErrStream::Pipe, limitSeconds);
    }
    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }
    // A portrait held still on a plain frame, `frames` of them.
    std::vector<cv::Mat> stillPortrait(int frames, cv::Size size = {320, 240}) const {
        cv::Mat frame;
        centreOn(loadPhoto("grace_hopper_512x512.jpg"), size, frame);
        return std::vector<cv::Mat>(static_cast<std::size_t>(frames), frame);
    }
    fs::path dir_;
};

// Each frame's time is the container's: the same as ffprobe reads, the last
// frames included (which a decoder gives only when it is flushed), and never
// a 0 the container did not say.
TEST_F(VideoTest, TimesAreTheContainersOnEveryFrame) {
    // B-frames reorder the pictures, so decoding order is not time order.
    ASSERT_TRUE(encodeWithFfmpeg(dir_, stillPortrait(12), 10, "-c:v libx264 -bf 3 -pix_fmt yuv420p clip.mp4"));
    const std::vector<double> expected = frameTimes(dir_ / "clip.mp4");
    ASSERT_EQ(expected.size(), 12u);
    const ToolRun r = run({"--json", "clip.mp4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.outLines();
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const Json v = Json::parse(lines[i]);
        EXPECT_EQ(v["frame"], i);
        ASSERT_TRUE(v.contains("time_ms")) << lines[i];
        EXPECT_NEAR(v["time_ms"].get<double>(), expected[i] * 1000, 1e-3) << "frame " << i;
    }
}

// A playlist names other files for FFmpeg to open; given as an input, it is
// refused without any of them being opened. Each names a FIFO, which would
// hold the run for ever if it were opened; the run goes on to the next input.
TEST_F(VideoTest, PlaylistsAreRefusedWithoutOpeningWhatTheyName) {
    ASSERT_EQ(::mkfifo((dir_ / "segment.ts").c_str(), 0600), 0);
    ASSERT_TRUE(encodeWithFfmpeg(dir_, stillPortrait(3), 10, "-c:v libx264 -pix_fmt yuv420p clip.mp4"));
    const std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nsegment.ts\n#EXT-X-ENDLIST\n";
    struct Case {
        std::string name, content, format;
    };
    const std::vector<Case> cases{
        {"stream.m3u8", hls, "Apple HTTP Live Streaming"},
        {"notes.txt", hls, "Apple HTTP Live Streaming"},  // a text file that holds one
        {"list.ffconcat", "ffconcat version 1.0\nfile segment.ts\n", "Virtual concatenation script"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.name, c.content);
        const ToolRun r = run({"--json", "-o", "out", c.name, "clip.mp4"}, 30);
        ASSERT_FALSE(r.killed) << "the run opened the FIFO the playlist names";
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "velmora-detect: not reading " + c.name + ": its format (" + c.format +
                             ") is not a video container that this tool reads; playlists and lists of files are "
                             "refused, give the videos themselves\n");
        EXPECT_EQ(r.outLines().size(), 3u) << "the clip after it is read";
    }
}

}  // namespace
