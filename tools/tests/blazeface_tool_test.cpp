// velmora-detect --detector blazeface end to end: the built executable
// finding its shipped model as a user runs it, on a video and on photos,
// refusing unusable models, and hiding faces in the PNGs it writes.
#include "tool_runner.h"

#include "velmora/blazeface.h"
#include "velmora/face_hiding.h"
#include "detect/tests/test_support.h"
#include "tools/options.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <unistd.h>

#include <cmath>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::testing;
using Json = nlohmann::ordered_json;

namespace {

const fs::path dataDir = VELMORA_TEST_DATA;

class BlazeFaceToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("velmora-blazeface-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }
    ToolRun run(const std::vector<std::string>& args) { return runTool(args, dir_); }
    fs::path dir_;
};

cv::Rect jsonBox(const Json& v) {
    return {v["x"].get<int>(), v["y"].get<int>(), v["width"].get<int>(), v["height"].get<int>()};
}

// A face's JSON: its box, a confidence of at least the default threshold,
// and the six key points by name, the eyes inside the box.
void expectScoredFace(const Json& face, const cv::Rect& marked) {
    EXPECT_TRUE(marksFace(jsonBox(face), marked));
    ASSERT_TRUE(face.contains("confidence"));
    EXPECT_GE(face["confidence"].get<double>(), tool::reportMinConfidence);
    EXPECT_LE(face["confidence"].get<double>(), 1.0);
    ASSERT_TRUE(face.contains("landmarks"));
    std::vector<std::string> names;
    for (const auto& item : face["landmarks"].items()) names.push_back(item.key());
    EXPECT_EQ(names, std::vector<std::string>(blazeFaceLandmarkNames.begin(), blazeFaceLandmarkNames.end()));
    for (const char* eye : {"right_eye", "left_eye"}) {
        const Json& p = face["landmarks"][eye];
        EXPECT_TRUE(jsonBox(face).contains({p["x"].get<int>(), p["y"].get<int>()})) << eye;
    }
}

// A video of a portrait, a photo without people and another portrait, each
// centred at its own size in 640x480 frames: the known faces, moved.
TEST_F(BlazeFaceToolTest, VideoWithJson) {
    const std::vector<std::string> order{"grace_hopper_512x512.jpg", "rocket.jpg", "astronaut.png"};
    const cv::Size frameSize(640, 480);
    std::vector<cv::Rect> expected;
    {
        cv::VideoWriter writer((dir_ / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5,
                               frameSize);
        ASSERT_TRUE(writer.isOpened());
        for (const auto& name : order) {
            cv::Mat frame;
            const cv::Point at = centreOn(loadPhoto(name), frameSize, frame);
            writer.write(frame);
            const bool person = name != "rocket.jpg";
            expected.push_back(person ? markedFace(name) + at : cv::Rect());
        }
    }
    const ToolRun r = run({"--detector", "blazeface", "--json", "clip.avi"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto lines = r.outLines();
    ASSERT_EQ(lines.size(), order.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const Json v = Json::parse(lines[i]);
        EXPECT_EQ(v["frame"], i);
        EXPECT_DOUBLE_EQ(v["time_ms"].get<double>(), 200.0 * i);
        EXPECT_GT(v["detection_ms"].get<double>(), 0);
        const Json& faces = v["faces"];
        if (expected[i].empty()) {
            EXPECT_TRUE(faces.empty());
            continue;
        }
        ASSERT_EQ(faces.size(), 1u);
        expectScoredFace(faces[0], expected[i]);
    }
}

// Every model that cannot be trusted stops the run before any input, with
// one line and status 2: nothing is read, and with --blur nothing is written,
// not even the output folder. Damaged copies of the shipped model load in
// OpenCV and have BlazeFace's shapes; the proof at load refuses them.
TEST_F(BlazeFaceToolTest, UnusableModelsStopBeforeAnyInputWithOneLine) {
    std::ifstream real(modelPath(blazeFaceDefaultModel), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(real)), {});
    std::ofstream(dir_ / "cut.onnx", std::ios::binary) << bytes.substr(0, bytes.size() * 2 / 3);
    std::ofstream(dir_ / "other.onnx", std::ios::binary) << wrongShapedOnnx();
    const auto firstWeight = [](float value) {
        return std::vector<WeightChange>{{0, 0, [value](cv::Mat& w) { w.at<float>(0) = value; }}};
    };
    std::ofstream(dir_ / "nan.onnx", std::ios::binary)
        << withChangedWeights(modelPath(blazeFaceDefaultModel), firstWeight(std::nanf("")));
    std::ofstream(dir_ / "inf.onnx", std::ios::binary)
        << withChangedWeights(modelPath(blazeFaceDefaultModel), firstWeight(HUGE_VALF));
    std::vector<WeightChange> heads;  // without weights, the heads give their biases whatever the picture
    for (int head = -4; head < 0; ++head) heads.push_back({head, 0, [](cv::Mat& w) { w.setTo(0); }});
    std::ofstream(dir_ / "constant.onnx", std::ios::binary)
        << withChangedWeights(modelPath(blazeFaceDefaultModel), heads);
    std::ofstream(dir_ / "upsampling.onnx", std::ios::binary) << upsamplingOnnx();
    std::ofstream(dir_ / "bomb.onnx", std::ios::binary) << constantBombOnnx();
    fs::copy_file(dataDir / "astronaut.png", dir_ / "astronaut.png");
    struct Case {
        std::string model, reason;
        bool allocationRefused = false;
    };
    const Case cases[] = {
        {"missing.onnx", "No such file or directory"},
        {"cut.onnx", "not an ONNX model that OpenCV can read"},
        {"other.onnx", "not a BlazeFace model"},
        {"nan.onnx", "not a usable BlazeFace model: the network's outputs hold NaN or infinite values"},
        {"inf.onnx", "not a usable BlazeFace model: the network's outputs hold NaN or infinite values"},
        {"constant.onnx", "not a usable BlazeFace model: it finds the face of the reference portrait in the wrong"},
        {"upsampling.onnx", "not a usable BlazeFace model: it would need 771 MB of memory at 128x128, more than "
                            "the bound of 256 MB"},
        {"bomb.onnx", "not a usable BlazeFace model: reading it would need more than 256 MB of memory", true},
    };
    const char* sanitizer = std::getenv("ASAN_OPTIONS");
    const std::string before = sanitizer ? sanitizer : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model);
        // A sanitized build's allocator ends the process on a refused
        // allocation unless told to fail it as the C library does; and
        // OpenCV's importer then loses the 112 bytes it had allocated for
        // the tensor, in a process about to exit.
        if (c.allocationRefused)
            ::setenv("ASAN_OPTIONS",
                     (before + (before.empty() ? "" : ":") + "allocator_may_return_null=1:detect_leaks=0").c_str(), 1);
        const ToolRun r =
            run({"--detector", "blazeface", "--model", c.model, "--blur", "-o", "out", "--json", "astronaut.png"});
        if (sanitizer) ::setenv("ASAN_OPTIONS", before.c_str(), 1);
        else ::unsetenv("ASAN_OPTIONS");
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        ASSERT_EQ(r.errLines().size(), 1u) << r.err;
        EXPECT_EQ(r.errLines()[0].rfind("velmora-detect: cannot load the model " + c.model + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(dir_ / "out"));
    }
    // The other shipped model, named, serves as well.
    const ToolRun front = run({"--detector", "blazeface", "--model", modelPath(blazeFaceFrontModel), "--json",
                               "astronaut.png"});
    ASSERT_EQ(front.status, 0) << front.err;
    expectScoredFace(Json::parse(front.outLines().at(0))["faces"].at(0), markedFace("astronaut.png"));
}

// When hiding, the shipped front model follows faces in videos. Installed
// beside the executable but damaged, it stops the run before any input as
// the searching model does; not installed, it is not missed: the searching
// model follows instead.
TEST_F(BlazeFaceToolTest, ADamagedFollowerStopsHidingAMissingOneIsNotMissed) {
    const fs::path prefix = dir_ / "prefix", models = prefix / "share/velmora/models";
    fs::create_directories(prefix / "bin");
    fs::create_directories(models);
    const fs::path exe = prefix / "bin/velmora-detect";
    fs::copy_file(VELMORA_DETECT_EXE, exe);
    fs::copy_file(modelPath(blazeFaceDefaultModel), models / blazeFaceDefaultModel);
    fs::copy_file(dataDir / "astronaut.png", dir_ / "astronaut.png");
    Streams copy;
    copy.executable = exe.string();
    const std::vector<std::string> hide{"--blur", "-o", "out", "astronaut.png"};

    const ToolRun without = runTool(hide, dir_, ErrStream::Pipe, 60, copy);
    EXPECT_EQ(without.status, 0) << without.err;
    EXPECT_TRUE(fs::exists(dir_ / "out/astronaut.png"));
    fs::remove_all(dir_ / "out");

    std::ofstream(models / blazeFaceFrontModel, std::ios::binary) << withChangedWeights(
        modelPath(blazeFaceFrontModel), {{0, 0, [](cv::Mat& w) { w.at<float>(0) = std::nanf(""); }}});
    const ToolRun damaged = runTool(hide, dir_, ErrStream::Pipe, 60, copy);
    EXPECT_EQ(damaged.status, 2);
    ASSERT_EQ(damaged.errLines().size(), 1u) << damaged.err;
    EXPECT_EQ(damaged.errLines()[0].rfind(
                  "velmora-detect: cannot load the model " + (models / blazeFaceFrontModel).string() + ": ", 0),
              0u)
        << damaged.err;
    EXPECT_NE(damaged.err.find("the network's outputs hold NaN or infinite values"), std::string::npos)
        << damaged.err;
    EXPECT_FALSE(fs::exists(dir_ / "out"));
}

// The PNGs hide every face: inside each reported box hardly a pixel is left as
// it was, outside what is hidden every pixel is; the JSON still gives the
// boxes, with the network's confidence, since hiding uses the network unless
// told otherwise. Two portraits in one picture, since hiding implies --all.
TEST_F(BlazeFaceToolTest, EveryWayOfHidingHidesEveryFaceAndNothingElse) {
    const cv::Mat grace = loadPhoto("grace_hopper_512x512.jpg");
    const cv::Mat astronaut = loadPhoto("astronaut.png");
    cv::Mat two;
    cv::hconcat(grace, astronaut, two);
    ASSERT_TRUE(cv::imwrite((dir_ / "two.png").string(), two));
    struct Way {
        std::vector<std::string> args;
        HidingMask mask;
        double margin;
        std::optional<cv::Scalar> fill;
    };
    const Way ways[] = {
        {{"--blur"}, HidingMask::Box, hidingMargin, std::nullopt},
        {{"--pixelate"}, HidingMask::Box, hidingMargin, std::nullopt},
        {{"--fill=00ff80"}, HidingMask::Box, hidingMargin, cv::Scalar(128, 255, 0)},
        {{"--blur", "--mask", "ellipse", "--margin", "0.5"}, HidingMask::Ellipse, 0.5, std::nullopt},
        {{"--fill", "--mask=ellipse", "--margin=0"}, HidingMask::Ellipse, 0, cv::Scalar(0, 0, 0)},
    };
    int n = 0;
    for (const Way& way : ways) {
        const std::string out = "out" + std::to_string(n++);
        std::vector<std::string> args = way.args;
        for (const char* a : {"-o", out.c_str(), "--json", "two.png"}) args.push_back(a);
        std::string line;
        for (const auto& a : args) line += " " + a;
        SCOPED_TRACE(line);
        const ToolRun r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const Json v = Json::parse(r.outLines().at(0));
        ASSERT_EQ(v["faces"].size(), 2u) << r.out;
        const cv::Mat written = cv::imread((dir_ / out / "two.png").string(), cv::IMREAD_UNCHANGED);
        ASSERT_EQ(written.size(), two.size());
        cv::Mat diff;
        cv::absdiff(two, written, diff);
        cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
        cv::Mat hidden(two.size(), CV_8U, cv::Scalar(0));
        for (const Json& face : v["faces"]) {
            EXPECT_TRUE(face.contains("confidence")) << "found by the network";
            const cv::Rect box = jsonBox(face);
            EXPECT_GT(cv::countNonZero(diff(box)), box.area() * 8 / 10) << box;
            const cv::Rect area = hidingArea(box, way.margin, way.mask, two.size());
            hidden(area) |= hidingMaskOf(box, area, way.margin, way.mask);
        }
        EXPECT_EQ(cv::countNonZero(diff & ~hidden), 0) << "pixels changed outside what is hidden";
        if (way.fill) {
            cv::Mat filled;
            cv::inRange(written, *way.fill, *way.fill, filled);
            EXPECT_EQ(cv::countNonZero(filled & hidden), cv::countNonZero(hidden));
        }
    }
}

// A face the network misses on one frame of a video (smeared by fast
// motion, which a viewer still sees as a face) is hidden there all the same:
// the frames around it found it, and the hold keeps it hidden. With no hold
// the frame shows it; either way each frame's line tells what was found on it.
TEST_F(BlazeFaceToolTest, TheHoldHidesAFaceMissedOnOneFrame) {
    const cv::Size frameSize(640, 480);
    const cv::Mat grace = loadPhoto("grace_hopper_512x512.jpg");
    const int frames = 7, missed = 3;
    {
        cv::VideoWriter writer((dir_ / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10,
                               frameSize);
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < frames; ++i) {
            cv::Mat frame;
            centreOn(grace, frameSize, frame);
            // The network scores this below 0.5.
            if (i == missed) cv::blur(frame, frame, cv::Size(61, 1));
            writer.write(frame);
        }
    }
    std::vector<cv::Mat> input;
    cv::VideoCapture reader((dir_ / "clip.avi").string());
    for (cv::Mat f; reader.read(f);) input.push_back(f.clone());
    ASSERT_EQ(static_cast<int>(input.size()), frames);

    // Frames as images, to look at each; a hidden video goes through the same hold.
    const ToolRun held = run({"--blur", "--frames-as-images", "-o", "held", "--json", "clip.avi"});
    const ToolRun plain = run({"--blur", "--frames-as-images", "--hold", "0", "-o", "plain", "--json", "clip.avi"});
    cv::Rect face;
    for (const ToolRun* r : {&held, &plain}) {
        ASSERT_EQ(r->status, 0) << r->err;
        const auto lines = r->outLines();
        ASSERT_EQ(static_cast<int>(lines.size()), frames);
        for (int i = 0; i < frames; ++i) {
            const Json v = Json::parse(lines[i]);
            EXPECT_EQ(v["frame"], i) << "frames come out in order";
            EXPECT_EQ(v["faces"].size(), i == missed ? 0u : 1u) << "frame " << i;
            if (i == missed - 1) face = jsonBox(v["faces"].at(0));
        }
    }
    const auto changed = [&](const std::string& dir, int i) {
        const cv::Mat written = cv::imread((dir_ / dir / ("clip-00000" + std::to_string(i) + ".png")).string());
        EXPECT_EQ(written.size(), frameSize) << dir << " frame " << i;
        if (written.size() != frameSize) return 0;
        cv::Mat diff;
        cv::absdiff(input[i](face), written(face), diff);
        cv::cvtColor(diff, diff, cv::COLOR_BGR2GRAY);
        return cv::countNonZero(diff);
    };
    for (int i = 0; i < frames; ++i) EXPECT_GT(changed("held", i), face.area() * 8 / 10) << "held, frame " << i;
    EXPECT_EQ(changed("plain", missed), 0) << "without the hold the missed face is shown";
}

}  // namespace
