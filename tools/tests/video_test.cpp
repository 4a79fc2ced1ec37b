// velmora-detect hiding faces in videos and photos as people take them:
// clips made here with the ffmpeg command (H.264 with AAC sound, tags,
// variable frame rates, rotation), checked with ffprobe and the ffmpeg
// command's decoder, never with the tool's reader; and a phone's JPEG.
#include "tool_runner.h"

#include "detect/tests/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>
#include <thread>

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

std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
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

// A clip of a portrait that moves, shrinks and turns over a still
// background, with the face's box in every frame.
struct Clip {
    std::vector<cv::Mat> frames;
    std::vector<cv::Rect> faces;
};

Clip movingPortrait(cv::Size size, int count) {
    const std::string portrait = "grace_hopper_512x512.jpg";
    const cv::Mat photo = loadPhoto(portrait);
    const cv::Rect face = markedFace(portrait);
    cv::Mat background;
    cv::resize(loadPhoto("rocket.jpg"), background, size);
    const cv::Point2f middle(photo.cols / 2.0F, photo.rows / 2.0F);
    Clip clip;
    for (int i = 0; i < count; ++i) {
        const double t = count > 1 ? static_cast<double>(i) / (count - 1) : 0;
        const double angle = 15 * std::sin(2 * CV_PI * t);
        const double scale = 0.55 - 0.25 * t;
        cv::Mat m = cv::getRotationMatrix2D(middle, angle, scale);
        m.at<double>(0, 2) += size.width * (0.35 + 0.3 * t) - middle.x;
        m.at<double>(1, 2) += size.height * 0.5 - middle.y;
        cv::Mat frame = background.clone();
        cv::warpAffine(photo, frame, m, size, cv::INTER_LINEAR, cv::BORDER_TRANSPARENT);
        std::vector<cv::Point2f> corners{cv::Point2f(face.tl()), {float(face.br().x), float(face.y)}, cv::Point2f(face.br()),
                                         {float(face.x), float(face.br().y)}};
        cv::transform(corners, corners, m);
        clip.frames.push_back(frame);
        clip.faces.push_back(cv::boundingRect(corners) & cv::Rect(cv::Point(), size));
    }
    return clip;
}

// The frames of a video as a player shows them (turned by the display
// matrix), decoded by the ffmpeg command; with `eachOnce`, every picture
// decoded once, where ffmpeg would otherwise repeat some to fill a gap.
std::vector<cv::Mat> decodedFrames(const fs::path& file, cv::Size shown, bool eachOnce = false) {
    std::vector<cv::Mat> frames;
    std::FILE* pipe = ::popen(("ffmpeg -v error -i " + quoted(file.string()) + (eachOnce ? " -fps_mode passthrough" : "") +
                               " -f rawvideo -pix_fmt bgr24 - 2>/dev/null")
                                  .c_str(),
                              "r");
    if (!pipe) return frames;
    for (;;) {
        cv::Mat frame(shown, CV_8UC3);
        if (std::fread(frame.data, 1, frame.total() * frame.elemSize(), pipe) != frame.total() * frame.elemSize()) break;
        frames.push_back(frame);
    }
    ::pclose(pipe);
    return frames;
}

// How much detail an area holds: the mean size of the grey Laplacian.
double detail(const cv::Mat& frame, const cv::Rect& area) {
    cv::Mat grey, laplacian;
    cv::cvtColor(frame(area), grey, cv::COLOR_BGR2GRAY);
    cv::Laplacian(grey, laplacian, CV_32F);
    return cv::mean(cv::abs(laplacian))[0];
}

// The peak signal-to-noise ratio between two frames where `mask` is set.
double psnr(const cv::Mat& a, const cv::Mat& b, const cv::Mat& mask) {
    cv::Mat diff;
    cv::absdiff(a, b, diff);
    diff.convertTo(diff, CV_32F);
    diff = diff.mul(diff);
    const cv::Scalar sum = cv::sum(diff.setTo(0, ~mask));
    const double mse = (sum[0] + sum[1] + sum[2]) / (3.0 * cv::countNonZero(mask));
    return mse > 0 ? 10 * std::log10(255.0 * 255.0 / mse) : 99;
}

// The sound's packets as ffprobe lists them: times, sizes and a hash of the bytes.
Json audioPackets(const fs::path& file) {
    return probe(file, "-select_streams a -show_entries packet=stream_index,pts,dts,duration,size,data_hash "
                       "-show_data_hash MD5")["packets"];
}

// The line after a hidden video's frames, naming the video written.
void expectWrittenVideo(const std::string& line, const std::string& source, std::size_t frames,
                        const std::string& output) {
    const Json v = Json::parse(line);
    EXPECT_EQ(v, (Json{{"source", source}, {"frames", frames}, {"output", output}})) << line;
}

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

// A clip as a phone films it (moving, shrinking, turning face; AAC sound;
// where and with what it was filmed in its tags) comes back as one video:
// every frame at its time, the face's box hidden on each, the rest of the
// picture as it was, the sound's packets untouched, its index first, the tags that locate
// and identify gone and the harmless title kept.
TEST_F(VideoTest, HiddenClipComesBackAsOneVideoWithItsSound) {
    const cv::Size size(320, 240);
    const Clip clip = movingPortrait(size, 30);
    ASSERT_TRUE(encodeWithFfmpeg(
        dir_, clip.frames, 15,
        "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=2 -map 0:v -map 1:a -c:v libx264 -crf 8 "
        "-pix_fmt yuv420p -c:a aac -metadata location=+48.8584+002.2945/ -metadata make=Phonecorp "
        "-metadata model=P20 -metadata title=Holiday -movflags use_metadata_tags clip.mp4"));
    const Json tagsIn = probe(dir_ / "clip.mp4", "-show_entries format_tags")["format"]["tags"];
    ASSERT_TRUE(tagsIn.contains("location") && tagsIn.contains("make") && tagsIn.contains("model")) << tagsIn;

    const ToolRun r = run({"--json", "--detector", "blazeface", "--blur", "-o", "out", "clip.mp4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(filesIn(dir_ / "out"), std::vector<std::string>{"clip.mp4"});
    const fs::path hidden = dir_ / "out/clip.mp4";

    const std::vector<double> times = frameTimes(dir_ / "clip.mp4");
    ASSERT_EQ(times.size(), clip.frames.size());
    EXPECT_EQ(frameTimes(hidden), times);
    const auto lines = r.outLines();
    ASSERT_EQ(lines.size(), times.size() + 1);
    for (std::size_t i = 0; i < times.size(); ++i) {
        const Json v = Json::parse(lines[i]);
        EXPECT_EQ(v["frame"], i);
        EXPECT_NEAR(v["time_ms"].get<double>(), times[i] * 1000, 1e-3);
        EXPECT_FALSE(v.contains("output")) << "no frame is a file of its own";
    }
    expectWrittenVideo(lines.back(), "clip.mp4", times.size(), "out/clip.mp4");
    {
        // Its index comes first, so that a player starts before it has the whole file.
        std::ifstream in(hidden, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
    }

    const Json soundIn = audioPackets(dir_ / "clip.mp4");
    ASSERT_GT(soundIn.size(), 50u);
    EXPECT_EQ(audioPackets(hidden), soundIn);
    const Json streams = probe(hidden, "-show_entries stream=codec_name")["streams"];
    EXPECT_EQ(streams, (Json::parse(R"([{"codec_name":"h264"},{"codec_name":"aac"}])")));

    const Json tagsOut = probe(hidden, "-show_entries format_tags")["format"]["tags"];
    for (const auto& tag : tagsOut.items()) {
        EXPECT_EQ(tag.key().find("location"), std::string::npos) << tag.key();
        EXPECT_NE(tag.key(), "make");
        EXPECT_NE(tag.key(), "model");
    }
    EXPECT_EQ(tagsOut.value("title", ""), "Holiday");
    // Asked to, every tag is kept; and the frames can come back as images instead.
    const ToolRun kept = run({"--blur", "--keep-metadata", "-o", "kept", "clip.mp4"});
    ASSERT_EQ(kept.status, 0) << kept.err;
    const Json tagsKept = probe(dir_ / "kept/clip.mp4", "-show_entries format_tags")["format"]["tags"];
    for (const char* key : {"location", "make", "model", "title"}) EXPECT_EQ(tagsKept[key], tagsIn[key]) << key;
    const ToolRun images = run({"--blur", "--frames-as-images", "-o", "frames", "clip.mp4"});
    ASSERT_EQ(images.status, 0) << images.err;
    const std::vector<std::string> pngs = filesIn(dir_ / "frames");
    ASSERT_EQ(pngs.size(), times.size());
    EXPECT_EQ(pngs.front(), "clip-000000.png");
    EXPECT_EQ(pngs.back(), "clip-000029.png");

    const std::vector<cv::Mat> before = decodedFrames(dir_ / "clip.mp4", size);
    const std::vector<cv::Mat> after = decodedFrames(hidden, size);
    ASSERT_EQ(before.size(), clip.frames.size());
    ASSERT_EQ(after.size(), clip.frames.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const cv::Rect face = clip.faces[i];
        // Where the face was, its features are gone: a blurred face keeps a
        // small part of the detail of the one filmed.
        EXPECT_LT(detail(after[i], face), 0.2 * detail(before[i], face));
        // Away from it the picture is what it was, up to the encoding.
        cv::Mat away(size, CV_8U, cv::Scalar(255));
        const cv::Rect around(face.x - face.width * 3 / 5, face.y - face.height * 3 / 5, face.width * 11 / 5,
                              face.height * 11 / 5);
        away(around & cv::Rect(cv::Point(), size)).setTo(0);
        EXPECT_GT(psnr(before[i], after[i], away), 33);
    }
}

// A variable frame rate (as phones record in low light) stays variable: each
// frame keeps its own time, in the lines and in the video written.
TEST_F(VideoTest, VariableFrameRateKeepsEveryFramesTime) {
    // Frames 50 ms apart, then 80 ms, then 20 ms.
    ASSERT_TRUE(encodeWithFfmpeg(dir_, stillPortrait(12), 20,
                                 "-vf \"settb=1/1000,setpts='N*50+if(gte(N,4),(N-4)*30,0)-if(gte(N,8),(N-8)*60,0)'\" "
                                 "-enc_time_base:v 1:1000 -fps_mode passthrough -video_track_timescale 1000 "
                                 "-c:v libx264 -pix_fmt yuv420p vfr.mp4"));
    const std::vector<double> times = frameTimes(dir_ / "vfr.mp4");
    ASSERT_EQ(times.size(), 12u);
    ASSERT_NEAR(times[3] - times[2], 0.05, 1e-9);
    ASSERT_NEAR(times[6] - times[5], 0.08, 1e-9);
    ASSERT_NEAR(times[11] - times[10], 0.02, 1e-9);
    const ToolRun r = run({"--json", "--blur", "-o", "out", "vfr.mp4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(frameTimes(dir_ / "out/vfr.mp4"), times);
    const auto lines = r.outLines();
    ASSERT_EQ(lines.size(), times.size() + 1);
    for (std::size_t i = 0; i < times.size(); ++i)
        EXPECT_NEAR(Json::parse(lines[i])["time_ms"].get<double>(), times[i] * 1000, 1e-3) << i;

    // On a terminal, the frames done of all, the rate and the time left.
    const ToolRun shown = runTool({"--json", "--blur", "-o", "shown", "vfr.mp4"}, dir_, ErrStream::Terminal);
    ASSERT_EQ(shown.status, 0) << shown.err;
    EXPECT_TRUE(std::regex_search(shown.err, std::regex("^\rvfr\\.mp4: frame 1 of 12, [0-9.]+ frames/s, [0-9]+ s left\x1b\\[K")))
        << shown.err;
    EXPECT_TRUE(std::regex_search(shown.err, std::regex("\rvfr\\.mp4: frame 12 of 12, [0-9.]+ frames/s\x1b\\[K\r?\n$")))
        << shown.err;
}

// A phone stores its pictures as the sensor took them and says in the
// display matrix how to turn them. Faces are found on the picture as it is
// shown (here only upright is the face one to find), and the video written
// keeps its pictures stored the same way, with the same matrix.
TEST_F(VideoTest, RotationIsKept) {
    std::vector<cv::Mat> stored;
    for (const cv::Mat& upright : stillPortrait(6, {320, 240})) {
        cv::Mat turned;
        cv::rotate(upright, turned, cv::ROTATE_90_CLOCKWISE);
        stored.push_back(turned);
    }
    // The tag is put on the stream as it is copied.
    ASSERT_TRUE(encodeWithFfmpeg(dir_, stored, 10, "-c:v libx264 -pix_fmt yuv420p stored.mp4"));
    ASSERT_EQ(std::system(("cd " + quoted(dir_.string()) +
                           " && ffmpeg -v error -i stored.mp4 -c copy -metadata:s:v:0 rotate=90 phone.mp4")
                              .c_str()),
              0);
    const std::string streamShape = "-select_streams v:0 -show_entries stream=width,height:stream_side_data=rotation";
    const Json shapeIn = probe(dir_ / "phone.mp4", streamShape)["streams"];
    ASSERT_EQ(shapeIn.dump(), R"([{"height":320,"side_data_list":[{"rotation":90}],"width":240}])");

    const ToolRun r = run({"--json", "--detector", "blazeface", "--blur", "-o", "out", "phone.mp4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.outLines();
    ASSERT_EQ(lines.size(), 7u);
    for (std::size_t i = 0; i < 6; ++i) {
        const Json v = Json::parse(lines[i]);
        EXPECT_EQ(v["width"], 320);
        EXPECT_EQ(v["height"], 240);
        EXPECT_EQ(v["faces"].size(), 1u) << lines[i];
    }
    EXPECT_EQ(probe(dir_ / "out/phone.mp4", streamShape)["streams"], shapeIn);
    // As shown, the face is hidden where it is upright.
    const cv::Rect face = markedFace("grace_hopper_512x512.jpg") + cv::Point(-96, -136);  // as centreOn places it
    const std::vector<cv::Mat> before = decodedFrames(dir_ / "phone.mp4", {320, 240});
    const std::vector<cv::Mat> after = decodedFrames(dir_ / "out/phone.mp4", {320, 240});
    ASSERT_EQ(after.size(), 6u);
    for (std::size_t i = 0; i < after.size(); ++i)
        EXPECT_LT(detail(after[i], face & cv::Rect(0, 0, 320, 240)),
                  0.2 * detail(before[i], face & cv::Rect(0, 0, 320, 240)));

    // Sound that an MP4 cannot carry (a QuickTime file named .mp4, with PCM)
    // sends the video to Matroska, which keeps no rotation: its pictures are
    // written upright, so that it plays as the original does.
    ASSERT_EQ(std::system(("cd " + quoted(dir_.string()) +
                           " && ffmpeg -v error -i stored.mp4 -f lavfi -i sine=duration=1 -c:v copy -c:a pcm_s16le "
                           "-shortest -metadata:s:v:0 rotate=90 -f mov pcm.mp4")
                              .c_str()),
              0);
    const ToolRun pcm = run({"--json", "--detector", "blazeface", "--blur", "-o", "out", "pcm.mp4"});
    ASSERT_EQ(pcm.status, 0) << pcm.err;
    EXPECT_EQ(Json::parse(pcm.outLines().back())["output"], "out/pcm.mkv");
    EXPECT_EQ(probe(dir_ / "out/pcm.mkv", streamShape)["streams"].dump(), R"([{"height":240,"width":320}])");
    const std::vector<cv::Mat> upright = decodedFrames(dir_ / "out/pcm.mkv", {320, 240});
    ASSERT_EQ(upright.size(), 6u);
    for (std::size_t i = 0; i < upright.size(); ++i)
        EXPECT_GT(psnr(after[i], upright[i], cv::Mat(240, 320, CV_8U, cv::Scalar(255))), 30) << "frame " << i;
}

// `mp4` with its first track's display matrix set to show stored pixel
// (p, q) at (a p + c q, b p + d q), moved back into view: as cameras write
// a picture stored mirrored or upside down (the ffmpeg command here writes
// only turns).
std::string withDisplayMatrix(std::string mp4, int a, int b, int c, int d, cv::Size stored) {
    const std::size_t tkhd = mp4.find("tkhd");
    if (tkhd == std::string::npos) return "";
    const bool wide = mp4[tkhd + 4] == 1;  // version 1: 64-bit times
    const std::size_t at = tkhd + 8 + (wide ? 32 : 20) + 16;
    const int x = -(std::min(a, 0) * stored.width + std::min(c, 0) * stored.height);
    const int y = -(std::min(b, 0) * stored.width + std::min(d, 0) * stored.height);
    const std::int64_t matrix[9] = {a * 65536LL, b * 65536LL, 0, c * 65536LL, d * 65536LL, 0,
                                    x * 65536LL, y * 65536LL, 1LL << 30};
    for (int i = 0; i < 9; ++i)
        for (int byte = 0; byte < 4; ++byte)
            mp4[at + 4 * i + byte] = static_cast<char>((static_cast<std::uint32_t>(matrix[i]) >> (24 - 8 * byte)) & 0xff);
    return mp4;
}

// The frames of a video as they are stored, before any display matrix.
std::vector<cv::Mat> storedFrames(const fs::path& file, cv::Size stored) {
    std::vector<cv::Mat> frames;
    std::FILE* pipe = ::popen(("ffmpeg -v error -noautorotate -i " + quoted(file.string()) +
                               " -fps_mode passthrough -f rawvideo -pix_fmt bgr24 - 2>/dev/null")
                                  .c_str(),
                              "r");
    if (!pipe) return frames;
    for (;;) {
        cv::Mat frame(stored, CV_8UC3);
        if (std::fread(frame.data, 1, frame.total() * frame.elemSize(), pipe) != frame.total() * frame.elemSize()) break;
        frames.push_back(frame);
    }
    ::pclose(pipe);
    return frames;
}

// Sizes at which converting the decoded pictures once wrote past the end
// of a frame (a phone's portrait clip, an old web size, a 1080p crop): each
// clip comes back whole, its face hidden on every frame.
TEST_F(VideoTest, EverySizeIsHidden) {
    for (const cv::Size size : {cv::Size(360, 640), cv::Size(426, 240), cv::Size(1080, 608), cv::Size(321, 241)}) {
        const std::string name = std::to_string(size.width) + "x" + std::to_string(size.height) + ".mp4";
        SCOPED_TRACE(name);
        cv::Mat upright;
        const cv::Rect face =
            (markedFace("grace_hopper_512x512.jpg") + centreOn(loadPhoto("grace_hopper_512x512.jpg"), size, upright)) &
            cv::Rect(cv::Point(), size);
        const std::string chroma = size.width % 2 || size.height % 2 ? "yuv444p" : "yuv420p";
        ASSERT_TRUE(encodeWithFfmpeg(dir_, std::vector<cv::Mat>(4, upright), 10,
                                     "-c:v libx264 -pix_fmt " + chroma + " " + name));
        const ToolRun r = run({"--json", "--detector", "blazeface", "--blur", "-o", "out", name});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<cv::Mat> before = storedFrames(dir_ / name, size);
        const std::vector<cv::Mat> after = storedFrames(dir_ / "out" / name, size);
        ASSERT_EQ(before.size(), 4u);
        ASSERT_EQ(after.size(), 4u);
        for (std::size_t i = 0; i < after.size(); ++i)
            EXPECT_LT(detail(after[i], face), 0.2 * detail(before[i], face)) << "frame " << i;
    }
}

// Pictures stored otherwise than shown: mirrored or laid on their side by
// the display matrix, squeezed by the sample aspect ratio (anamorphic
// video, shown stretched back by players). Faces are found in the picture
// as it is shown, hidden in the pixels as stored, on every frame; and the
// video written keeps the input's geometry, so that it plays as the input
// did. Matroska keeps no display matrix: its pictures are written as shown.
TEST_F(VideoTest, FacesAreFoundAsShownAndTheGeometryIsKept) {
    struct Case {
        std::string what;
        cv::Size shown;                                   // square pixels
        std::function<cv::Mat(const cv::Mat&)> store;     // the picture shown, as stored
        std::function<cv::Rect(const cv::Rect&)> placed;  // a box of the picture shown, in the one stored
        std::string options;                              // the ffmpeg command's, for the clip
        int a, b, c, d;                                   // its display matrix
        std::string output;                               // the hidden video's name
        std::string inputs = "";                          // the ffmpeg command's, after the frames
        std::string matrixOut = "";                       // the output's display matrix, where the input's is not
    };
    const cv::Size size(320, 240);
    const auto squeezed = [](double by) {
        return [by](const cv::Rect& r) {
            const int x0 = static_cast<int>(std::floor(r.x / by)), x1 = static_cast<int>(std::ceil(r.br().x / by));
            return cv::Rect(x0, r.y, x1 - x0, r.height);
        };
    };
    const auto resized = [](double by) {
        return [by](const cv::Mat& m) {
            cv::Mat s;
            cv::resize(m, s, cv::Size(static_cast<int>(std::lround(m.cols / by)), m.rows), 0, 0, cv::INTER_AREA);
            return s;
        };
    };
    const auto upsideDown = [](const cv::Mat& m) {
        cv::Mat s;
        cv::flip(m, s, 0);
        return s;
    };
    const auto mirroredBox = [size](const cv::Rect& r) { return cv::Rect(r.x, size.height - r.br().y, r.width, r.height); };
    const std::vector<Case> cases{
        {"stored upside down, mirrored back top to bottom", size, upsideDown, mirroredBox, "", 1, 0, 0, -1,
         "flipped.mp4"},
        {"stored on its side, shown by swapping rows and columns", size, [](const cv::Mat& m) { return cv::Mat(m.t()); },
         [](const cv::Rect& r) { return cv::Rect(r.y, r.x, r.height, r.width); }, "", 0, 1, 1, 0, "transposed.mp4"},
        {"pixels three times as wide as high", {642, 352}, resized(3), squeezed(3), "-vf setsar=3", 1, 0, 0, 1,
         "sar3.mp4"},
        {"pixels four times as wide as high", {856, 352}, resized(4), squeezed(4), "-vf setsar=4", 1, 0, 0, 1,
         "sar4.mp4"},
        {"pixels twice as wide as high", {640, 352}, resized(2), squeezed(2), "-vf setsar=2", 1, 0, 0, 1,
         "sar2.mp4"},
        {"upside down, with sound an MP4 cannot carry", size, upsideDown, mirroredBox,
         "-map 0:v -map 1:a -c:a pcm_s16le -shortest -f mov", 1, 0, 0, -1, "pcm.mkv", "-f lavfi -i sine=duration=1"},
        // As the pictures' own H.264 message says, which is not encoded
        // again: the container says it instead.
        {"stored upside down, said by the pictures themselves", size, upsideDown, mirroredBox,
         "-bsf:v h264_metadata=display_orientation=insert:flip=vertical", 1, 0, 0, 1, "sei.mp4", "",
         "\n00000000:        65536           0           0\n00000001:            0      -65536           0\n"
         "00000002:            0           0  1073741824\n"},
    };
    const std::string geometry =
        "-select_streams v:0 -show_entries stream=width,height,sample_aspect_ratio:stream_side_data=displaymatrix";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = fs::path(c.output).stem().string() + ".mp4";
        cv::Mat upright;
        const std::string portrait = "grace_hopper_512x512.jpg";
        const cv::Rect face = (markedFace(portrait) + centreOn(loadPhoto(portrait), c.shown, upright)) &
                              cv::Rect(cv::Point(), c.shown);
        const cv::Mat stored = c.store(upright);
        ASSERT_TRUE(encodeWithFfmpeg(dir_, std::vector<cv::Mat>(6, stored), 10,
                                     c.inputs + " -c:v libx264 -pix_fmt yuv420p " + c.options + " plain.mp4"));
        std::ifstream in(dir_ / "plain.mp4", std::ios::binary);
        const std::string plain((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        write(name, c.a == 1 && c.d == 1 ? plain : withDisplayMatrix(plain, c.a, c.b, c.c, c.d, stored.size()));

        const ToolRun r = run({"--json", "--detector", "blazeface", "--blur", "-o", "out", name});
        ASSERT_EQ(r.status, 0) << r.err;
        const auto lines = r.outLines();
        ASSERT_EQ(lines.size(), 7u);
        for (std::size_t i = 0; i < 6; ++i) {
            const Json v = Json::parse(lines[i]);
            EXPECT_EQ(v["width"], c.shown.width);
            EXPECT_EQ(v["height"], c.shown.height);
            EXPECT_EQ(v["faces"].size(), 1u) << lines[i];
        }
        EXPECT_EQ(Json::parse(lines.back())["output"], "out/" + c.output);
        const fs::path hidden = dir_ / "out" / c.output;
        const Json shapeIn = probe(dir_ / name, geometry)["streams"];
        const Json shapeOut = probe(hidden, geometry)["streams"];
        const bool keepsMatrix = fs::path(c.output).extension() == ".mp4";
        if (!c.matrixOut.empty()) {
            ASSERT_EQ(shapeOut.size(), 1u);
            EXPECT_EQ(shapeOut[0].value("side_data_list", Json::array()), (Json{{{"displaymatrix", c.matrixOut}}}));
            EXPECT_EQ(shapeOut[0].value("width", 0), shapeIn[0].value("width", 0));
            EXPECT_EQ(shapeOut[0].value("height", 0), shapeIn[0].value("height", 0));
        } else if (keepsMatrix) {
            EXPECT_EQ(shapeOut, shapeIn);
        } else {
            EXPECT_EQ(shapeOut.dump(), "[{\"height\":" + std::to_string(c.shown.height) + ",\"width\":" +
                                           std::to_string(c.shown.width) + "}]");
        }
        // The face is gone from every frame where it is stored (where it is
        // shown, for Matroska's upright pictures).
        const std::vector<cv::Mat> before = storedFrames(dir_ / name, stored.size());
        const cv::Rect storedFace = c.placed(face) & cv::Rect(cv::Point(), stored.size());
        const std::vector<cv::Mat> after = storedFrames(hidden, keepsMatrix ? stored.size() : c.shown);
        ASSERT_EQ(before.size(), 6u);
        ASSERT_EQ(after.size(), 6u);
        for (std::size_t i = 0; i < after.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            if (keepsMatrix)
                EXPECT_LT(detail(after[i], storedFace), 0.2 * detail(before[i], storedFace));
            else
                EXPECT_LT(detail(after[i], face), 0.2 * detail(upright, face));
        }
    }
}

// The colour tags written describe the YUV encoded: an input flagged RGB
// (libx264rgb's) never passes its flag on to the YUV written, which players
// would then show in the wrong colours (purple at an odd size); primaries,
// transfer and matrix carry over where they stay true, and the range is the
// studio range written. Every picture looks as it did, its face hidden.
TEST_F(VideoTest, ColourTagsDescribeThePixelsWritten) {
    struct Case {
        std::string what;
        cv::Size size;
        std::string options;  // the ffmpeg command's, for the clip
        std::string tags;     // ffprobe's, of the video written
    };
    const std::string bt709 = "-colorspace bt709 -color_primaries bt709 -color_trc bt709";
    const std::vector<Case> cases{
        {"RGB, odd size", {321, 241}, "-c:v libx264rgb -pix_fmt bgr24",
         R"({"color_range":"tv","color_space":"smpte170m"})"},
        {"RGB", {320, 240}, "-c:v libx264rgb -pix_fmt bgr24", R"({"color_range":"tv","color_space":"smpte170m"})"},
        {"BT.709", {320, 240}, "-c:v libx264 -pix_fmt yuv420p -color_range tv " + bt709,
         R"({"color_primaries":"bt709","color_range":"tv","color_space":"bt709","color_transfer":"bt709"})"},
        {"BT.709, full range", {320, 240}, "-c:v libx264 -pix_fmt yuv420p -color_range pc " + bt709,
         R"({"color_primaries":"bt709","color_range":"tv","color_space":"bt709","color_transfer":"bt709"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = "out" + std::to_string(&c - cases.data());
        cv::Mat frame;
        const std::string portrait = "grace_hopper_512x512.jpg";
        const cv::Rect face =
            (markedFace(portrait) + centreOn(loadPhoto(portrait), c.size, frame)) & cv::Rect(cv::Point(), c.size);
        ASSERT_TRUE(encodeWithFfmpeg(dir_, std::vector<cv::Mat>(4, frame), 10, c.options + " clip.mkv"));
        const ToolRun r = run({"--detector", "blazeface", "--blur", "-o", out, "clip.mkv"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Json tags = probe(dir_ / out / "clip.mkv",
                                "-select_streams v:0 -show_entries "
                                "stream=color_range,color_space,color_primaries,color_transfer")["streams"][0];
        EXPECT_EQ(tags, Json::parse(c.tags));
        const std::vector<cv::Mat> before = storedFrames(dir_ / "clip.mkv", c.size);
        const std::vector<cv::Mat> after = storedFrames(dir_ / out / "clip.mkv", c.size);
        ASSERT_EQ(before.size(), 4u);
        ASSERT_EQ(after.size(), 4u);
        cv::Mat away(c.size, CV_8U, cv::Scalar(255));
        away(cv::Rect(face.x - face.width / 2, face.y - face.height / 2, face.width * 2, face.height * 2) &
             cv::Rect(cv::Point(), c.size))
            .setTo(0);
        for (std::size_t i = 0; i < after.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            EXPECT_LT(detail(after[i], face), 0.2 * detail(before[i], face));
            cv::Mat difference;
            cv::absdiff(before[i], after[i], difference);
            EXPECT_LT(cv::mean(difference, away)[0] + cv::mean(difference, away)[2], 6) << "the colours changed";
        }
    }
}

// An input that cannot be hidden and written to its end leaves nothing
// under the video's name: a clip cut short, a run ended by Ctrl+C. The
// frames read before are still reported.
TEST_F(VideoTest, NothingIsWrittenForAVideoThatFailsOrIsInterrupted) {
    const Clip clip = movingPortrait({320, 240}, 60);
    ASSERT_TRUE(encodeWithFfmpeg(dir_, clip.frames, 15,
                                 "-c:v libx264 -pix_fmt yuv420p -movflags +faststart clip.mp4"));
    std::ifstream whole(dir_ / "clip.mp4", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(whole)), std::istreambuf_iterator<char>());
    write("cut.mp4", bytes.substr(0, bytes.size() * 2 / 3));

    const ToolRun cut = run({"--json", "--blur", "-o", "out", "cut.mp4"});
    EXPECT_EQ(cut.status, 1);
    EXPECT_TRUE(std::regex_match(cut.err, std::regex("velmora-detect: warning: cut\\.mp4 is damaged: .+; no video "
                                                     "written\n")))
        << cut.err;
    EXPECT_GT(cut.outLines().size(), 10u);
    EXPECT_TRUE(filesIn(dir_ / "out").empty());

    RunningTool running({"--json", "--detector", "blazeface", "--blur", "-o", "out", "clip.mp4"}, dir_);
    for (int i = 0; i < 600 && running.outSoFar().empty() && running.running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(running.outSoFar().empty()) << "no frame was done";
    running.signal(SIGINT);
    const ToolRun interrupted = running.wait();
    EXPECT_EQ(interrupted.status, 130) << interrupted.err;
    EXPECT_EQ(interrupted.err, "velmora-detect: the video of clip.mp4 is not written: Ctrl+C ended it before its "
                               "last frame\n");
    EXPECT_LT(interrupted.outLines().size(), clip.frames.size());
    EXPECT_TRUE(filesIn(dir_ / "out").empty());
}

// A JPEG segment: its marker, its length and `payload`.
std::string jpegSegment(char marker, const std::string& payload) {
    const int length = static_cast<int>(payload.size() + 2);
    return std::string{'\xff', marker, char(length >> 8), char(length & 0xff)} + payload;
}

// A video comes back with the pictures searched and the sound, and nothing
// the tool could not search: subtitles (a drone's position as text, an ASS
// header's author), data tracks (a timecode), attachments and other
// pictures are dropped, and the line says which. The main video is the
// largest picture, even behind a small preview listed first. Asked to, the
// subtitles are kept, packet for packet.
TEST_F(VideoTest, OnlyWhatWasSearchedGoesOut) {
    const std::string gps = "GPS 48.8584 N 2.2945 E";
    write("gps.srt", "1\n00:00:00,000 --> 00:00:01,000\n" + gps + "\n\n");
    write("author.ass", "[Script Info]\nTitle: Holiday\nOriginal Script: Jane Doe\nScriptType: v4.00+\n\n"
                        "[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, "
                        "OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, "
                        "Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                        "Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,"
                        "1,2,0,2,10,10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, "
                        "MarginR, MarginV, Effect, Text\nDialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,," +
                            gps + "\n");
    write("notes.txt", "Jane Doe's notes\n");
    const std::string sound = "-f lavfi -i sine=duration=1 ";
    struct Case {
        std::string name, made;  // the file, and the ffmpeg arguments after the frames that make it
        cv::Size size;           // of the main video
        std::vector<std::string> options;
        std::string streams;  // the output's, as ffprobe lists their codecs
        Json dropped;
        bool subtitlesKept;
    };
    const std::vector<Case> cases{
        {"tracks.mkv",
         sound + "-i author.ass -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -c:a aac -c:s copy "
                 "-attach notes.txt -metadata:s:t mimetype=text/plain tracks.mkv",
         {320, 240}, {}, "h264,aac", R"([{"track":2,"kind":"subtitles"},{"track":3,"kind":"attachment"}])"_json,
         false},
        {"tracks.mov",
         sound + "-i gps.srt -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -c:a aac -c:s mov_text "
                 "-timecode 01:00:00:00 tracks.mov",
         {320, 240}, {}, "h264,aac", R"([{"track":2,"kind":"subtitles"},{"track":3,"kind":"data"}])"_json, false},
        {"kept.mkv",
         sound + "-i author.ass -map 0 -map 1 -map 2 -c:v libx264 -pix_fmt yuv420p -c:a aac -c:s copy "
                 "-attach notes.txt -metadata:s:t mimetype=text/plain kept.mkv",
         {320, 240}, {"--keep-subtitles"}, "h264,aac,ass", R"([{"track":3,"kind":"attachment"}])"_json, true},
        {"preview.mp4",
         "-f lavfi -i testsrc=size=160x88:rate=10:duration=1 -map 1 -map 0 -c:v libx264 -pix_fmt yuv420p "
         "preview.mp4",
         {640, 352}, {}, "h264", R"([{"track":0,"kind":"video"}])"_json, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat frame;
        const std::string portrait = "grace_hopper_512x512.jpg";
        const cv::Rect face = (markedFace(portrait) + centreOn(loadPhoto(portrait), c.size, frame)) &
                              cv::Rect(cv::Point(), c.size);
        ASSERT_TRUE(encodeWithFfmpeg(dir_, std::vector<cv::Mat>(10, frame), 10, c.made));
        std::vector<std::string> args{"--json", "--blur", "-o", "out"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(c.name);
        const ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Json line = Json::parse(r.outLines().back());
        EXPECT_EQ(line["dropped"], c.dropped) << line;
        const fs::path hidden = dir_ / line["output"].get<std::string>();

        std::string codecs;
        const Json streams = probe(hidden, "-show_entries stream=codec_name")["streams"];
        for (const Json& st : streams)
            codecs += (codecs.empty() ? "" : ",") + st["codec_name"].get<std::string>();
        EXPECT_EQ(codecs, c.streams);
        std::ifstream in(hidden, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (c.subtitlesKept) {
            const std::string packets = "-select_streams s -show_entries packet=pts,duration,size,data_hash "
                                        "-show_data_hash MD5";
            EXPECT_EQ(probe(hidden, packets)["packets"], probe(dir_ / c.name, packets)["packets"]);
        } else {
            EXPECT_EQ(bytes.find("48.8584"), std::string::npos);
            EXPECT_EQ(bytes.find("Jane Doe"), std::string::npos);
        }
        const std::vector<cv::Mat> after = decodedFrames(hidden, c.size);
        ASSERT_EQ(after.size(), 10u);
        for (const cv::Mat& f : after) EXPECT_LT(detail(f, face), 0.2 * detail(frame, face));
    }
}

// A video of one picture with sound (a slide and its voice-over) comes back
// as a video with all its sound, the face hidden on its picture; only one
// picture without sound is a photo.
TEST_F(VideoTest, OnePictureWithSoundIsAVideo) {
    cv::Mat frame;
    const std::string portrait = "grace_hopper_512x512.jpg";
    const cv::Rect face = (markedFace(portrait) + centreOn(loadPhoto(portrait), {320, 240}, frame)) &
                          cv::Rect(0, 0, 320, 240);
    struct Case {
        std::string name, sound, output, streams;
    };
    const std::vector<Case> cases{
        {"voiced.mp4", "-f lavfi -i sine=duration=20 -map 0 -map 1 -c:a aac ", "out/voiced.mp4", "h264,aac"},
        {"silent.mp4", "", "out/silent.png", "png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(encodeWithFfmpeg(dir_, {frame}, 1, c.sound + "-c:v libx264 -pix_fmt yuv420p " + c.name));
        const ToolRun r = run({"--json", "--blur", "-o", "out", c.name});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<std::string> lines = r.outLines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(Json::parse(lines.back())["output"], c.output) << lines.back();
        const fs::path hidden = dir_ / c.output;
        const Json streams = probe(hidden, "-show_entries stream=codec_name")["streams"];
        std::string codecs;
        for (const Json& st : streams) codecs += (codecs.empty() ? "" : ",") + st["codec_name"].get<std::string>();
        EXPECT_EQ(codecs, c.streams);
        if (!c.sound.empty()) {
            EXPECT_EQ(audioPackets(hidden), audioPackets(dir_ / c.name));
        }
        const std::vector<cv::Mat> after = decodedFrames(hidden, frame.size());
        ASSERT_EQ(after.size(), 1u);
        EXPECT_LT(detail(after[0], face), 0.2 * detail(frame, face));
    }
}

// Two recordings joined with cat, the second's clock starting again: the
// frames after the join play on after the first's, as a player shows them,
// and so does the sound, which the muxer would refuse if it went back.
TEST_F(VideoTest, JoinedRecordingsPlayOnInOrder) {
    cv::Mat frame;
    const std::string portrait = "grace_hopper_512x512.jpg";
    const cv::Rect face = (markedFace(portrait) + centreOn(loadPhoto(portrait), {320, 240}, frame)) &
                          cv::Rect(0, 0, 320, 240);
    const std::vector<cv::Mat> frames(30, frame);
    struct Case {
        std::string name, sound;
    };
    const std::vector<Case> cases{
        {"silent", ""},
        {"voiced", "-f lavfi -i sine=duration=2 -map 0 -map 1 -c:a aac "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string joined;
        for (const char* half : {"-a.ts", "-b.ts"}) {
            ASSERT_TRUE(encodeWithFfmpeg(dir_, frames, 15, c.sound + "-c:v libx264 -pix_fmt yuv420p " + c.name + half));
            std::ifstream in(dir_ / (c.name + half), std::ios::binary);
            joined += std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        }
        write(c.name + ".ts", joined);
        const ToolRun r = run({"--json", "--blur", "-o", "out", c.name + ".ts"});
        ASSERT_EQ(r.status, 0) << r.err;
        const Json line = Json::parse(r.outLines().back());
        EXPECT_EQ(line["frames"], 60);
        const fs::path hidden = dir_ / line["output"].get<std::string>();
        const std::vector<double> times = frameTimes(hidden);
        ASSERT_EQ(times.size(), 60u);
        // The sound of the first may run on past its pictures: the second's
        // may start a moment later than its pictures would.
        for (std::size_t i = 1; i < times.size(); ++i) {
            EXPECT_GT(times[i] - times[i - 1], 0.05) << "frame " << i;
            EXPECT_LT(times[i] - times[i - 1], 0.2) << "frame " << i;
        }
        if (!c.sound.empty()) {
            const Json sound = audioPackets(hidden);
            ASSERT_GT(sound.size(), 100u);
            for (std::size_t i = 1; i < sound.size(); ++i)
                EXPECT_GT(sound[i]["dts"].get<long>(), sound[i - 1]["dts"].get<long>()) << "packet " << i;
        }
        for (const cv::Mat& f : decodedFrames(hidden, frame.size())) EXPECT_LT(detail(f, face), 0.2 * detail(frame, face));
    }
}

// The frames a player shows, at the times it shows them: an MP4 cut without
// re-encoding keeps the pictures before the cut behind an edit list, which
// are not frames of the video (nor a sign of damage); a time-lapse of a
// frame every 1000 s in microseconds overflows what MP4 stores of a frame's
// time, and one every 100 s what FFmpeg reads back of the B-frames' offsets
// in MP4: both go into Matroska with every time kept.
TEST_F(VideoTest, FramesAndTimesAreThoseAPlayerShows) {
    cv::Mat frame;
    const std::string portrait = "grace_hopper_512x512.jpg";
    const cv::Rect face = (markedFace(portrait) + centreOn(loadPhoto(portrait), {320, 240}, frame)) &
                          cv::Rect(0, 0, 320, 240);
    ASSERT_TRUE(encodeWithFfmpeg(dir_, std::vector<cv::Mat>(40, frame), 10,
                                 "-c:v libx264 -g 100 -pix_fmt yuv420p whole.mp4"));
    ASSERT_EQ(std::system(("cd " + quoted(dir_.string()) + " && ffmpeg -v error -ss 2 -i whole.mp4 -c copy cut.mp4")
                              .c_str()),
              0);
    for (const std::string apart : {"100", "1000"})
        ASSERT_TRUE(encodeWithFfmpeg(dir_, std::vector<cv::Mat>(10, frame), 1,
                                     "-vf settb=1/1000000,setpts=N*" + apart +
                                         "/TB -enc_time_base:v 1:1000000 -fps_mode passthrough -video_track_timescale "
                                         "1000000 -c:v libx264 -bf 0 -pix_fmt yuv420p lapse-" +
                                         apart + ".mp4"));
    struct Case {
        std::string name, output;
        std::size_t frames;
    };
    const std::vector<Case> cases{
        {"cut.mp4", "out/cut.mp4", 20},
        {"lapse-100.mp4", "out/lapse-100.mkv", 10},
        {"lapse-1000.mp4", "out/lapse-1000.mkv", 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> times = frameTimes(dir_ / c.name);
        ASSERT_EQ(times.size(), c.frames);
        const ToolRun r = run({"--json", "--blur", "-o", "out", c.name});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const Json line = Json::parse(r.outLines().back());
        EXPECT_EQ(line["output"], c.output);
        EXPECT_EQ(line["frames"], c.frames);
        EXPECT_EQ(frameTimes(dir_ / c.output), times);
        // ffmpeg's own decoder repeats frames to fill a long gap: the count
        // is ffprobe's, above.
        const std::vector<cv::Mat> after = decodedFrames(dir_ / c.output, frame.size());
        EXPECT_GE(after.size(), c.frames);
        for (const cv::Mat& f : after) EXPECT_LT(detail(f, face), 0.2 * detail(frame, face));
    }
}

// A time-lapse of a frame every 1000 s whose times were stamped in decoding
// order (a packet's showing time its decoding time), though its B-frames
// are shown in another order: the decoder's pictures, in the order shown,
// take the container's times in order, each frame once, into Matroska.
// ffmpeg's own guess at each picture's time repeats one part way.
TEST_F(VideoTest, TimesStampedInDecodingOrderGoToThePicturesInOrder) {
    cv::Mat still;
    const std::string portrait = "grace_hopper_512x512.jpg";
    const cv::Rect face = (markedFace(portrait) + centreOn(loadPhoto(portrait), {640, 360}, still)) &
                          cv::Rect(0, 0, 640, 360);
    // Each frame marked by a square of its own, down the black band on the
    // left, far from the face and its blur.
    const cv::Rect marks(0, 0, 60, 360);
    ASSERT_TRUE((marks & face).empty());
    std::vector<cv::Mat> frames;
    for (int i = 0; i < 10; ++i) {
        frames.push_back(still.clone());
        cv::rectangle(frames.back(), cv::Rect(20, 10 + 34 * i, 20, 20), cv::Scalar::all(255), cv::FILLED);
    }
    ASSERT_TRUE(encodeWithFfmpeg(dir_, frames, 10,
                                 "-c:v libx264 -pix_fmt yuv420p -video_track_timescale 1000000 "
                                 "-bsf:v 'setts=ts=N*1000000000' lapse.mp4"));
    const std::vector<double> guessed = frameTimes(dir_ / "lapse.mp4");
    ASSERT_EQ(guessed.size(), frames.size());
    ASSERT_FALSE(std::is_sorted(guessed.begin(), guessed.end(), std::less_equal<>())) << "ffmpeg's times go back";
    std::vector<double> times;
    const Json packets = probe(dir_ / "lapse.mp4", "-select_streams v:0 -show_entries packet=pts_time");
    for (const Json& p : packets["packets"]) times.push_back(std::stod(p["pts_time"].get<std::string>()));
    std::sort(times.begin(), times.end());

    const ToolRun r = run({"--json", "--blur", "-o", "out", "lapse.mp4"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    expectWrittenVideo(r.outLines().back(), "lapse.mp4", frames.size(), "out/lapse.mkv");
    EXPECT_EQ(frameTimes(dir_ / "out/lapse.mkv"), times);
    const std::vector<cv::Mat> after = decodedFrames(dir_ / "out/lapse.mkv", still.size(), true);
    ASSERT_EQ(after.size(), frames.size());
    const cv::Mat inMarks = [&] {
        cv::Mat m(still.size(), CV_8U, cv::Scalar(0));
        m(marks).setTo(255);
        return m;
    }();
    for (std::size_t i = 0; i < after.size(); ++i) {
        std::size_t closest = 0;
        for (std::size_t j = 1; j < frames.size(); ++j)
            if (psnr(after[i], frames[j], inMarks) > psnr(after[i], frames[closest], inMarks)) closest = j;
        EXPECT_EQ(closest, i) << "frame " << i;
        EXPECT_LT(detail(after[i], face), 0.2 * detail(still, face)) << "frame " << i;
    }
}

// Every frame after the first at one time: the frames play at the stream's
// rate, as a player shows them, rather than all waiting in the hold (and in
// memory) for a clock that never moves, or being squeezed a tick apart.
TEST_F(VideoTest, RepeatedTimesPlayAtTheRate) {
    cv::Mat frame;
    const std::string portrait = "grace_hopper_512x512.jpg";
    const cv::Rect face = (markedFace(portrait) + centreOn(loadPhoto(portrait), {320, 240}, frame)) &
                          cv::Rect(0, 0, 320, 240);
    ASSERT_TRUE(encodeWithFfmpeg(dir_, std::vector<cv::Mat>(30, frame), 30,
                                 "-vf \"settb=1/1000,setpts='if(eq(N,0),0,40)'\" -fps_mode passthrough -c:v libx264 "
                                 "-bf 0 -pix_fmt yuv420p same.mkv"));
    const std::vector<double> in = frameTimes(dir_ / "same.mkv");
    ASSERT_EQ(in.size(), 30u);
    ASSERT_EQ(in[5], in[6]) << "the times repeat";
    const ToolRun r = run({"--json", "--blur", "-o", "out", "same.mkv"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<double> times = frameTimes(dir_ / "out/same.mkv");
    ASSERT_EQ(times.size(), 30u);
    for (std::size_t i = 1; i < times.size(); ++i) {
        EXPECT_GT(times[i] - times[i - 1], 0.02) << "frame " << i;
        EXPECT_LT(times[i] - times[i - 1], 0.05) << "frame " << i;
    }
    for (const cv::Mat& f : decodedFrames(dir_ / "out/same.mkv", frame.size()))
        EXPECT_LT(detail(f, face), 0.2 * detail(frame, face));
}

// Frames so close together (10000 a second) that a hold of half a second
// would keep more than a thousand of them: the video is not written, rather
// than memory running out or frames leaving before the hold has seen what
// follows them.
TEST_F(VideoTest, TheHoldKeepsNoMoreThanItsBound) {
    ASSERT_EQ(std::system(("cd " + quoted(dir_.string()) +
                           " && ffmpeg -v error -f lavfi -i testsrc=size=64x64:rate=10000:duration=0.104 "
                           "-video_track_timescale 10000 -c:v libx264 -bf 0 -pix_fmt yuv420p fast.mp4")
                              .c_str()),
              0);
    // The cascade: the bound is the hold's, whichever detector feeds it, and
    // the network's passes over a thousand frames would only cost time here.
    const ToolRun r = run({"--detector", "haar", "--blur", "-o", "out", "fast.mp4"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmora-detect: cannot write the video of fast.mp4 into out: its frames come too close "
                     "together for a hold of 0.5 s: more than 1024 frames or 1024 MB of pictures would wait in "
                     "memory; a shorter --hold fits\n");
    EXPECT_TRUE(filesIn(dir_ / "out").empty());
}

// `jpeg` with an EXIF block after its start: the camera's make and the
// orientation `orientation` (6: turn 90 degrees clockwise to show).
std::string withExif(const std::vector<unsigned char>& jpeg, int orientation, const std::string& make) {
    const auto le16 = [](std::string& s, int v) { s += char(v & 0xff), s += char(v >> 8 & 0xff); };
    const auto le32 = [&](std::string& s, int v) { le16(s, v & 0xffff), le16(s, v >> 16); };
    std::string tiff = "II*";
    tiff += '\0';
    le32(tiff, 8);
    le16(tiff, 2);  // entries
    le16(tiff, 0x010f), le16(tiff, 2), le32(tiff, static_cast<int>(make.size() + 1)), le32(tiff, 8 + 2 + 24 + 4);
    le16(tiff, 0x0112), le16(tiff, 3), le32(tiff, 1), le16(tiff, orientation), le16(tiff, 0);
    le32(tiff, 0);  // no next IFD
    tiff += make;
    tiff += '\0';
    const std::string bytes(jpeg.begin(), jpeg.end());
    return bytes.substr(0, 2) + jpegSegment('\xe1', std::string("Exif\0\0", 6) + tiff) + bytes.substr(2);
}

// A photo keeps its kind: a phone's JPEG comes back as a JPEG, turned as
// the phone said to show it, without the EXIF block that named the phone;
// a PNG as a PNG, a BMP as a PNG.
TEST_F(VideoTest, PhotosKeepTheirKindAndLoseTheirMetadata) {
    cv::Mat upright;
    const cv::Point at = centreOn(loadPhoto("grace_hopper_512x512.jpg"), {640, 480}, upright);
    const cv::Rect face = markedFace("grace_hopper_512x512.jpg") + at;
    cv::Mat stored;  // as the sensor took it: turned a quarter to the left
    cv::rotate(upright, stored, cv::ROTATE_90_COUNTERCLOCKWISE);
    std::vector<unsigned char> jpeg;
    ASSERT_TRUE(cv::imencode(".jpg", stored, jpeg, {cv::IMWRITE_JPEG_QUALITY, 98}));
    write("photo.jpg", withExif(jpeg, 6, "Phonecorp"));
    ASSERT_EQ(cv::imread((dir_ / "photo.jpg").string()).size(), upright.size()) << "OpenCV turns it as a viewer does";
    ASSERT_TRUE(cv::imwrite((dir_ / "plain.png").string(), upright));
    ASSERT_TRUE(cv::imwrite((dir_ / "picture.bmp").string(), upright));

    const ToolRun r = run({"--json", "--blur", "-o", "out", "photo.jpg", "plain.png", "picture.bmp"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(filesIn(dir_ / "out"), (std::vector<std::string>{"photo.jpg", "picture.png", "plain.png"}));
    const std::vector<std::string> lines = r.outLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(Json::parse(lines[0])["output"], "out/photo.jpg");

    std::ifstream in(dir_ / "out/photo.jpg", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(written.substr(0, 3), "\xff\xd8\xff") << "a JPEG";
    EXPECT_EQ(written.find("Exif"), std::string::npos);
    EXPECT_EQ(written.find("Phonecorp"), std::string::npos);
    for (const char* name : {"out/photo.jpg", "out/plain.png", "out/picture.png"}) {
        SCOPED_TRACE(name);
        const cv::Mat hidden = cv::imread((dir_ / name).string(), cv::IMREAD_COLOR);
        ASSERT_EQ(hidden.size(), upright.size()) << "shown as the input is";
        EXPECT_LT(detail(hidden, face), 0.2 * detail(upright, face));
        cv::Mat away(upright.size(), CV_8U, cv::Scalar(255));
        away(cv::Rect(face.x - face.width, face.y - face.height, face.width * 3, face.height * 3) &
             cv::Rect(cv::Point(), upright.size()))
            .setTo(0);
        EXPECT_GT(psnr(upright, hidden, away), 34);
    }
}

// A phone's portrait photo: upright as a viewer shows it, and as the sensor
// stored it (turned a quarter to the left, EXIF orientation 6), with the
// face's place in the upright picture.
struct SidewaysPhoto {
    cv::Mat upright, stored;
    cv::Rect face;
};

SidewaysPhoto sidewaysPhoto() {
    SidewaysPhoto p;
    p.face = markedFace("grace_hopper_512x512.jpg") + centreOn(loadPhoto("grace_hopper_512x512.jpg"), {640, 480}, p.upright);
    cv::rotate(p.upright, p.stored, cv::ROTATE_90_COUNTERCLOCKWISE);
    return p;
}

std::string encoded(const cv::Mat& image, int quality, bool optimised = false) {
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality, cv::IMWRITE_JPEG_OPTIMIZE, optimised});
    return std::string(bytes.begin(), bytes.end());
}

std::string fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The face of a sideways photo is hidden as viewers show the photo, wherever
// its EXIF segment stands among the others that phones, cameras and editors
// write, and whatever image follows it (a gain map, a depth map, an MPO's
// second picture, each here the face unhidden): the output is one upright
// JPEG, without anything after it.
TEST_F(VideoTest, SidewaysPhotosAreHiddenAsViewersShowThem) {
    const SidewaysPhoto photo = sidewaysPhoto();
    std::vector<unsigned char> plain;
    ASSERT_TRUE(cv::imencode(".jpg", photo.stored, plain, {cv::IMWRITE_JPEG_QUALITY, 90}));
    const std::string exifFirst = withExif(plain, 6, "Phonecorp");  // SOI, EXIF, JFIF, ...
    const std::string soi = exifFirst.substr(0, 2), rest = exifFirst.substr(2);
    const std::string xmp = jpegSegment('\xe1', std::string("http://ns.adobe.com/xap/1.0/\0", 29) +
                                                     "<x:xmpmeta xmlns:x='adobe:ns:meta/'></x:xmpmeta>");
    const std::string icc = jpegSegment('\xe2', std::string("ICC_PROFILE\0\x01\x01", 14) + std::string(128, 'p'));
    const std::string mpf = jpegSegment('\xe2', std::string("MPF\0MM\0\x2a\0\0\0\x08\0\0", 14));
    const std::string comment = jpegSegment('\xfe', "edited");
    // JFIF's segment first, as most writers put it, then the EXIF segment.
    const std::size_t jfifEnd = 2 + 2 + (static_cast<unsigned char>(plain[4]) << 8 | plain[5]);
    const std::string plainBytes(plain.begin(), plain.end());
    const std::string exif = exifFirst.substr(2, exifFirst.size() - plain.size());
    const std::string afterJfif = plainBytes.substr(0, jfifEnd) + exif + plainBytes.substr(jfifEnd);
    cv::Mat gainMap;
    cv::resize(photo.stored, gainMap, photo.stored.size() / 4);
    struct Case {
        std::string what, bytes;
        bool onStdin = false;
    };
    const std::vector<Case> cases{
        {"EXIF after XMP", soi + xmp + rest},
        {"EXIF after XMP, a gain map appended, on standard input", soi + xmp + rest + encoded(gainMap, 90), true},
        {"EXIF after an ICC profile", soi + icc + rest},
        {"EXIF after JFIF", afterJfif},
        {"EXIF after a comment", soi + comment + rest},
        {"a gain map appended", exifFirst + encoded(gainMap, 90)},
        {"XMP first and a depth map appended", soi + xmp + rest + encoded(photo.stored, 90)},
        {"an MPO's second picture", soi + mpf + rest + encoded(photo.upright, 90)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_ / "out");
        write("photo.jpg", c.bytes);
        const std::string output = c.onStdin ? "stdin.jpg" : "photo.jpg";
        const ToolRun r = c.onStdin ? runTool({"--json", "--blur", "-o", "out", "-"}, dir_, ErrStream::Pipe, 120,
                                              Streams{(dir_ / "photo.jpg").string(), ""})
                                    : run({"--json", "--blur", "-o", "out", "photo.jpg"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        if (!fs::exists(dir_ / "out") || filesIn(dir_ / "out") != std::vector<std::string>{output}) {
            ADD_FAILURE() << "not one " << output << " written";
            continue;
        }
        const std::string written = fileBytes(dir_ / "out" / output);
        EXPECT_EQ(written.substr(0, 2), "\xff\xd8") << "a JPEG";
        EXPECT_EQ(written.substr(written.size() - 2), "\xff\xd9") << "ends with its one image";
        EXPECT_EQ(written.find("\xff\xd8", 2), std::string::npos) << "a second image was written";
        EXPECT_EQ(written.find("Exif"), std::string::npos);
        const cv::Mat hidden = cv::imread((dir_ / "out" / output).string(), cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
        if (hidden.size() != photo.upright.size()) {
            ADD_FAILURE() << "stored as " << hidden.size() << ", not as a viewer shows the input";
            continue;
        }
        EXPECT_LT(detail(hidden, photo.face), 0.2 * detail(photo.upright, photo.face));
    }
}

// A photo whose orientation cannot be told for sure, as a hostile sender
// might craft it, might be shown turned where its faces were looked for
// upright: it is not read, and nothing is written for it.
TEST_F(VideoTest, PhotosOfUnsureOrientationAreNotRead) {
    const SidewaysPhoto photo = sidewaysPhoto();
    std::vector<unsigned char> plain;
    ASSERT_TRUE(cv::imencode(".jpg", photo.stored, plain, {cv::IMWRITE_JPEG_QUALITY, 90}));
    const std::string upright = withExif(plain, 1, "Phonecorp");
    const std::string pastTheEnd("Exif\0\0II*\0\0\0\0\x7f", 14);  // its first directory far past the segment
    struct Case {
        std::string what, bytes, why;
    };
    const std::vector<Case> cases{
        {"an orientation of 9", withExif(plain, 9, "Phonecorp"), "its EXIF orientation (9) is none of the eight there are"},
        {"two segments that disagree",
         withExif(std::vector<unsigned char>(upright.begin(), upright.end()), 6, "Phonecorp"),
         "its EXIF segments give different orientations (6 and 1)"},
        {"a directory past the segment's end",
         std::string(plain.begin(), plain.begin() + 2) + jpegSegment('\xe1', pastTheEnd) +
             std::string(plain.begin() + 2, plain.end()),
         "its EXIF is damaged where its orientation would be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir_ / "out");
        write("photo.jpg", c.bytes);
        const ToolRun r = run({"--json", "--blur", "-o", "out", "photo.jpg"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "velmora-detect: not reading photo.jpg: " + c.why + ", so how viewers turn it is not known\n");
        EXPECT_TRUE(!fs::exists(dir_ / "out") || filesIn(dir_ / "out").empty());
    }
}

// A photo comes back at about its own quality, within bounds, and so at
// about its own size: the JPEG written is as large as its own pixels
// encoded again at that quality (with Huffman tables made for the picture,
// as cameras make them), which a quality far off would not be.
TEST_F(VideoTest, PhotosComeBackAtAboutTheirQualityAndSize) {
    const SidewaysPhoto photo = sidewaysPhoto();
    struct Case {
        int quality, written;
    };
    const std::vector<Case> cases{{20, 50}, {70, 70}, {90, 90}, {100, 95}};
    for (const Case& c : cases) {
        SCOPED_TRACE("quality " + std::to_string(c.quality));
        fs::remove_all(dir_ / "out");
        const std::string input = encoded(photo.upright, c.quality);
        write("photo.jpg", input);
        const ToolRun r = run({"--json", "--blur", "-o", "out", "photo.jpg"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string written = fileBytes(dir_ / "out/photo.jpg");
        const cv::Mat hidden = cv::imread((dir_ / "out/photo.jpg").string(), cv::IMREAD_COLOR);
        ASSERT_FALSE(hidden.empty());
        EXPECT_LT(detail(hidden, photo.face), 0.2 * detail(photo.upright, photo.face));
        const double again = static_cast<double>(encoded(hidden, c.written, true).size());
        EXPECT_NEAR(written.size() / again, 1.0, 0.1) << written.size() << " bytes, " << again << " again";
        // Never larger than it came (its face hidden, it is smaller).
        if (c.quality == c.written) {
            EXPECT_LE(static_cast<double>(written.size()) / input.size(), 1.1);
        }
    }
}

}  // namespace
