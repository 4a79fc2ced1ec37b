// velmora-detect end to end: the executable against real photos, a video
// written here, and broken inputs and cascades, checked against what the
// detection library itself finds and draws on the same pixels.
#include "mini_json.h"
#include "tool_runner.h"

#include "detect/frame_marking.h"
#include "detect/markers.h"
#include "detect/session.h"
#include "detect/tests/test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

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
using namespace velmora;
using namespace velmora::testing;
using velmora::testing::BadCascade;

namespace {

const fs::path dataDir = VELMORA_TEST_DATA;
const std::string installedCascade = std::string(VELMORA_CASCADE_DIR) + "/haarcascade_frontalface_alt.xml";
const std::string eyeCascade = std::string(VELMORA_CASCADE_DIR) + "/haarcascade_eye_tree_eyeglasses.xml";
// Finds several wide boxes in each face: nested boxes that are not square.
const std::string smileCascade = std::string(VELMORA_CASCADE_DIR) + "/haarcascade_smile.xml";

// Photos with one frontal face, and photos with none.
// camera.png is grey: the tool must read it as colour, as the library takes it.
const std::vector<std::string> facePhotos{"grace_hopper_512x512.jpg", "camera.png", "astronaut.png"};
const std::vector<std::string> emptyPhotos{"rocket.jpg", "chelsea.png"};

const std::regex timeLine(R"(detection time = [0-9.e+-]+ ms)");

class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() /
               ("velmora-detect-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const auto& name : facePhotos) fs::copy_file(dataDir / name, dir_ / name);
        for (const auto& name : emptyPhotos) fs::copy_file(dataDir / name, dir_ / name);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }

    ToolRun run(const std::vector<std::string>& args, ErrStream err = ErrStream::Pipe, int limitSeconds = 60,
                const Streams& streams = {}) {
        return runTool(args, dir_, err, limitSeconds, streams);
    }
    void write(const std::string& name, const std::string& content) {
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }

    fs::path dir_;
};

// What the library finds on `image`: the reference the tool must agree with.
FrameDetections libraryDetections(const cv::Mat& image, double scale, bool all,
                                  const std::string& nestedCascade = "") {
    cv::CascadeClassifier face;
    cv::CascadeClassifier nested;
    EXPECT_TRUE(loadCascade(face, installedCascade));
    if (!nestedCascade.empty()) {
        EXPECT_TRUE(loadCascade(nested, nestedCascade));
    }
    return detectFrame(image, face, nested, scale, all ? FaceSearch::All : FaceSearch::LargestOnly);
}

cv::Rect jsonBox(const JsonValue& v) {
    return {v["x"].asInt(), v["y"].asInt(), v["width"].asInt(), v["height"].asInt()};
}

cv::Rect scaled(const cv::Rect& r, double s) {
    return {cvRound(r.x * s), cvRound(r.y * s), cvRound(r.width * s), cvRound(r.height * s)};
}

// Checks one JSON line against the library's detections on the same frame.
void expectRecord(const std::string& line, const std::string& source, int frame, const cv::Mat& image,
                  const FrameDetections& expected, double scale, bool withNested) {
    SCOPED_TRACE(line);
    const JsonValue v = parseJson(line);
    ASSERT_EQ(v.type, JsonValue::Type::Object);
    EXPECT_EQ(v.keyOrder, (std::vector<std::string>{"source", "frame", "width", "height",
                                                    "detection_ms", "faces"}));
    EXPECT_EQ(v["source"].text, source);
    EXPECT_EQ(v["frame"].asInt(), frame);
    EXPECT_EQ(v["width"].asInt(), image.cols);
    EXPECT_EQ(v["height"].asInt(), image.rows);
    const JsonValue& ms = v["detection_ms"];
    ASSERT_EQ(ms.type, JsonValue::Type::Number);
    EXPECT_GT(ms.number, 0);
    char asText[32];
    std::snprintf(asText, sizeof asText, "%g", ms.number);
    EXPECT_EQ(ms.text, asText) << "not the text line's %g figure";

    const JsonValue& faces = v["faces"];
    ASSERT_EQ(faces.type, JsonValue::Type::Array);
    ASSERT_EQ(faces.items.size(), expected.faces.size());
    for (std::size_t i = 0; i < faces.items.size(); ++i) {
        const JsonValue& f = faces[i];
        const FaceDetection& d = expected.faces[i];
        EXPECT_EQ(jsonBox(f), scaled(d.face, scale));
        const bool circle = faceMarker(d.face, scale).kind == MarkerKind::Circle;
        EXPECT_EQ(f["marker"].text, circle ? "circle" : "rectangle");
        ASSERT_EQ(f.has("nested"), withNested);
        if (!withNested) continue;
        const JsonValue& nested = f["nested"];
        ASSERT_EQ(nested.items.size(), d.nested.size());
        for (std::size_t k = 0; k < d.nested.size(); ++k)
            EXPECT_EQ(jsonBox(nested[k]), scaled(d.nested[k] + d.face.tl(), scale));
    }
}

cv::Mat marked(const cv::Mat& image, const FrameDetections& detections, double scale) {
    cv::Mat copy = image.clone();
    drawDetections(copy, detections, scale);
    return copy;
}

bool samePixels(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// ---------------------------------------------------------------------------

struct CommandCase {
    std::vector<std::string> args;
    int status;
    int timeLines;          // detection-time lines expected on stdout
    std::string errPattern;  // the one stderr line; empty: stderr must be empty
};

TEST_F(ToolTest, CommandLineTable) {
    const std::string face = facePhotos[0];
    cv::imwrite((dir_ / "tiny.png").string(), cv::Mat(30, 40, CV_8UC3, cv::Scalar::all(90)));
    const std::vector<CommandCase> cases{
        // Inputs, repeats and the default cascade found in OpenCV's data folder
        // (the working directory has none).
        {{face}, 0, 1, ""},
        {{face, emptyPhotos[0], face}, 0, 3, ""},
        {{"--scale", "2", face}, 0, 1, ""},
        {{"--scale=0.75", "--all", face}, 0, 1, ""},
        {{"--cascade", installedCascade, face}, 0, 1, ""},
        {{"--", face}, 0, 1, ""},
        // Unreadable inputs: the rest is still processed.
        {{"missing.jpg", face}, 1, 1, "^velmora-detect: cannot read missing\\.jpg: no such file$"},
        {{face, "--camera", "99"}, 1, 1, "^velmora-detect: cannot open camera 99$"},
        {{"--", "--json"}, 1, 0, "^velmora-detect: cannot read --json: no such file$"},
        {{"."}, 1, 0, "^velmora-detect: cannot read \\.: is a directory$"},
        // Usage errors: nothing processed.
        {{}, 2, 0, "^velmora-detect: no input given \\(see --help\\)$"},
        {{"--json"}, 2, 0, "no input given"},
        {{"--frobnicate", face}, 2, 0, "^velmora-detect: unknown option --frobnicate \\(see --help\\)$"},
        {{"-x", face}, 2, 0, "unknown option -x"},
        {{face, "--scale"}, 2, 0, "option --scale needs a value"},
        {{"--scale", "0", face}, 2, 0, "--scale needs a number from 0\\.1 to 100, not '0'"},
        {{"--scale", "-1", face}, 2, 0, "--scale needs a number from 0\\.1 to 100"},
        {{"--scale", "abc", face}, 2, 0, "--scale needs a number from 0\\.1 to 100"},
        {{"--scale", "2x", face}, 2, 0, "--scale needs a number from 0\\.1 to 100"},
        {{"--scale", "nan", face}, 2, 0, "--scale needs a number from 0\\.1 to 100"},
        {{"--scale", "inf", face}, 2, 0, "--scale needs a number from 0\\.1 to 100"},
        {{"--scale", "1e999", face}, 2, 0, "--scale needs a number from 0\\.1 to 100"},
        // The scale's range and the pixel cap: memory stays bounded.
        {{"--scale", "0.01", face}, 2, 0, "--scale needs a number from 0\\.1 to 100, not '0\\.01'"},
        {{"--scale", "1000", face}, 2, 0, "--scale needs a number from 0\\.1 to 100, not '1000'"},
        {{"--scale", "100", face}, 0, 1, ""},
        {{"--max-pixels", "0", face}, 2, 0, "--max-pixels needs a whole number from 1 to 1073741824, not '0'"},
        {{"--max-pixels", "1073741825", face}, 2, 0, "--max-pixels needs a whole number"},
        {{"--max-pixels", "1e6", face}, 2, 0, "--max-pixels needs a whole number"},
        {{"--max-pixels", "262144", face}, 0, 1, ""},
        {{"--max-pixels", "262143", face, emptyPhotos[1]}, 1, 1,
         "^velmora-detect: not processing grace_hopper_512x512\\.jpg: 512x512 pixels is over the cap of "
         "262143 pixels \\(--max-pixels\\)$"},
        {{"--scale", "0.5", "--max-pixels", "1000000", face, emptyPhotos[1]}, 1, 1,
         "^velmora-detect: not processing grace_hopper_512x512\\.jpg: its detection image of 1024x1024 at "
         "--scale 0\\.5 is over the cap of 1000000 pixels \\(--max-pixels\\)$"},
        {{"--scale", "100", "tiny.png", face}, 1, 1,
         "^velmora-detect: not processing tiny\\.png: 40x30 pixels leave nothing to search at --scale 100$"},
        {{"--camera", "one"}, 2, 0, "--camera needs a device number, not 'one'"},
        {{"--camera", "-1"}, 2, 0, "--camera needs a device number"},
        {{"--json=yes", face}, 2, 0, "option --json takes no value"},
        {{"--output", "", face}, 2, 0, "option --output needs a non-empty value"},
        {{"--output", face, face}, 2, 0, "cannot use grace_hopper_512x512\\.jpg as the output folder"},
        {{"--output", "/proc/self", face}, 2, 0, "^velmora-detect: cannot write into the output folder /proc/self: "},
        // The tests run with DISPLAY empty.
        {{"--show", face}, 2, 0, "^velmora-detect: --show needs a display \\(DISPLAY is not set\\)$"},
    };
    for (const CommandCase& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " '" + a + "'";
        SCOPED_TRACE("velmora-detect" + line);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto out = r.outLines();
        EXPECT_EQ(out.size(), static_cast<std::size_t>(c.timeLines)) << r.out;
        for (const auto& l : out) EXPECT_TRUE(std::regex_match(l, timeLine)) << l;
        const auto err = r.errLines();
        if (c.errPattern.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            ASSERT_EQ(err.size(), 1u) << r.err;
            EXPECT_TRUE(std::regex_search(err[0], std::regex(c.errPattern))) << err[0];
        }
    }
}

TEST_F(ToolTest, HelpAndVersionGoToStdoutAndWin) {
    const ToolRun version = run({"--version", "missing.jpg"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "velmora-detect 1.0.0.1\n");
    EXPECT_EQ(version.err, "");

    const ToolRun help = run({"--bogus-later-is-not-seen", "--help"});
    EXPECT_EQ(help.status, 2) << "options are read in order";
    const ToolRun help2 = run({"--help", "--bogus"});
    EXPECT_EQ(help2.status, 0);
    EXPECT_NE(help2.out.find("Usage: velmora-detect [options] INPUT..."), std::string::npos);
    for (const char* option : {"--json", "--output", "--cascade", "--nested", "--scale", "--all",
                               "--show", "--camera", "--version"})
        EXPECT_NE(help2.out.find(option), std::string::npos) << option;
    EXPECT_EQ(help2.err, "");
}

// Every kind of cascade that cannot be used stops the run before any input:
// status 2, one line naming the file and what is wrong with it, nothing on
// stdout, nothing written; no crash on the cascades that OpenCV itself loads
// but cannot run, no wait on a FIFO or a device.
TEST_F(ToolTest, UnusableCascadesStopBeforeAnyInput) {
    for (const BadCascade& c : writeBadCascades(dir_.string())) {
        for (const std::string option : {"--cascade", "--nested"}) {
            SCOPED_TRACE(option + " " + c.what);
            const ToolRun r = run({"--json", "--output", "marked", option, c.path, facePhotos[0]});
            EXPECT_FALSE(r.killed);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            const auto err = r.errLines();
            ASSERT_EQ(err.size(), 1u) << r.err;
            EXPECT_EQ(err[0].rfind("ERROR: Could not load classifier cascade: " + c.path + ": ", 0), 0u) << err[0];
            EXPECT_GT(err[0].size(), ("ERROR: Could not load classifier cascade: " + c.path + ": ").size());
            EXPECT_FALSE(fs::exists(dir_ / "marked"));
        }
    }

    // The working directory's copy comes before the installed one, broken or not.
    std::ifstream real(installedCascade, std::ios::binary);
    const std::string cascadeText((std::istreambuf_iterator<char>(real)), std::istreambuf_iterator<char>());
    write("haarcascade_frontalface_alt.xml", cascadeText.substr(0, 5000));
    const ToolRun broken = run({facePhotos[0]});
    EXPECT_EQ(broken.status, 2);
    EXPECT_EQ(broken.err.rfind("ERROR: Could not load classifier cascade: haarcascade_frontalface_alt.xml: ", 0), 0u)
        << broken.err;
    write("haarcascade_frontalface_alt.xml", cascadeText);
    EXPECT_EQ(run({facePhotos[0]}).status, 0);
}

// What --json reports on each photo is exactly what the library finds on it,
// for the default search, every face, a reduced detection image, and the
// nested stage.
TEST_F(ToolTest, JsonAgreesWithTheLibraryOnEveryPhoto) {
    std::vector<std::string> photos = facePhotos;
    photos.insert(photos.end(), emptyPhotos.begin(), emptyPhotos.end());

    struct Variant {
        std::vector<std::string> options;
        double scale;
        bool all;
        std::string nested;
    };
    const std::vector<Variant> variants{
        {{}, 1.0, false, ""},
        {{"--all"}, 1.0, true, ""},
        {{"--scale", "1.5"}, 1.5, false, ""},
        {{"--scale", "0.8", "--all"}, 0.8, true, ""},
        {{"--nested", eyeCascade}, 1.0, false, eyeCascade},
        {{"--nested", smileCascade, "--scale", "2"}, 2.0, false, smileCascade},
    };
    std::size_t facesSeen = 0;
    std::size_t nestedSeen = 0;
    for (const Variant& variant : variants) {
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), variant.options.begin(), variant.options.end());
        args.insert(args.end(), photos.begin(), photos.end());
        const ToolRun r = run(args);
        SCOPED_TRACE(r.out);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const auto lines = r.outLines();
        ASSERT_EQ(lines.size(), photos.size());
        for (std::size_t i = 0; i < photos.size(); ++i) {
            const cv::Mat image = cv::imread((dataDir / photos[i]).string(), cv::IMREAD_COLOR);
            const FrameDetections expected =
                libraryDetections(image, variant.scale, variant.all, variant.nested);
            expectRecord(lines[i], photos[i], 0, image, expected, variant.scale, !variant.nested.empty());
            // Reduced detection images lose the small face of camera.png.
            if (variant.scale == 1.0) {
                EXPECT_EQ(!expected.faces.empty(), i < facePhotos.size()) << photos[i];
            }
            facesSeen += expected.faces.size();
            for (const auto& f : expected.faces) nestedSeen += f.nested.size();
        }
    }
    // Guards against a comparison that only ever saw empty lists.
    EXPECT_GT(facesSeen, 0u);
    EXPECT_GT(nestedSeen, 0u);
}

TEST_F(ToolTest, JsonSourceIsThePathAsGivenEscaped) {
    fs::create_directory(dir_ / "sub");
    const std::string odd = "sub/a \"quoted\" \\ name\x01\xff.jpg";
    fs::copy_file(dir_ / facePhotos[0], dir_ / odd);
    const ToolRun r = run({"--json", "./" + facePhotos[0], odd});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = r.outLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(parseJson(lines[0])["source"].text, "./" + facePhotos[0]);
    // Control characters escaped; a byte that is not UTF-8 becomes U+FFFD.
    EXPECT_EQ(parseJson(lines[1])["source"].text, "sub/a \"quoted\" \\ name\x01\xEF\xBF\xBD.jpg");
    EXPECT_EQ(parseJson(lines[1])["faces"].items.size(), 1u);
}

// A clip written here from the photos, run end to end: one record and one PNG
// per frame, named by frame number, a face on every frame made from a face
// photo, and every PNG exactly the decoded frame as the library marks it.
TEST_F(ToolTest, VideoIsProcessedFrameByFrame) {
    // Not camera.png: its small, turned face does not survive MJPG compression.
    const std::vector<std::string> order{facePhotos[0], emptyPhotos[0], facePhotos[2], emptyPhotos[1],
                                         facePhotos[0]};
    const cv::Size frameSize(640, 480);
    {
        cv::VideoWriter writer((dir_ / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                               5, frameSize);
        ASSERT_TRUE(writer.isOpened());
        for (const auto& name : order) {
            cv::Mat photo = cv::imread((dataDir / name).string(), cv::IMREAD_COLOR);
            // Centred at its own size (cropped or padded), never resized: the
            // photos' faces, and their absence, are known at that size.
            cv::Mat frame(frameSize, CV_8UC3, cv::Scalar::all(0));
            const cv::Rect inFrame((frameSize.width - photo.cols) / 2, (frameSize.height - photo.rows) / 2,
                                   photo.cols, photo.rows);
            const cv::Rect visible = inFrame & cv::Rect({}, frameSize);
            photo(visible - inFrame.tl()).copyTo(frame(visible));
            writer.write(frame);
        }
    }

    const ToolRun r = run({"--json", "--output", "out", "clip.avi", facePhotos[0]});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no progress line when stderr is not a terminal";
    const auto lines = r.outLines();
    ASSERT_EQ(lines.size(), order.size() + 1);

    std::vector<std::string> expectedFiles;
    cv::VideoCapture decoded((dir_ / "clip.avi").string(), cv::CAP_FFMPEG);
    ASSERT_TRUE(decoded.isOpened());
    for (std::size_t i = 0; i < order.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        cv::Mat frame;
        ASSERT_TRUE(decoded.read(frame));
        const FrameDetections expected = libraryDetections(frame, 1.0, false);
        expectRecord(lines[i], "clip.avi", static_cast<int>(i), frame, expected, 1.0, false);
        const bool facePhoto = std::find(facePhotos.begin(), facePhotos.end(), order[i]) != facePhotos.end();
        EXPECT_EQ(expected.faces.size(), facePhoto ? 1u : 0u);

        char name[32];
        std::snprintf(name, sizeof name, "clip-%06zu.png", i);
        expectedFiles.push_back(name);
        const cv::Mat png = cv::imread((dir_ / "out" / name).string(), cv::IMREAD_UNCHANGED);
        EXPECT_TRUE(samePixels(png, marked(frame, expected, 1.0))) << name;
    }
    // The photo after the clip starts again at frame 0 and is named without a number.
    const cv::Mat photo = cv::imread((dataDir / facePhotos[0]).string(), cv::IMREAD_COLOR);
    const FrameDetections onPhoto = libraryDetections(photo, 1.0, false);
    expectRecord(lines.back(), facePhotos[0], 0, photo, onPhoto, 1.0, false);
    expectedFiles.push_back("grace_hopper_512x512.png");
    EXPECT_EQ(filesIn(dir_ / "out"), expectedFiles);
    EXPECT_TRUE(samePixels(cv::imread((dir_ / "out" / expectedFiles.back()).string(), cv::IMREAD_UNCHANGED),
                           marked(photo, onPhoto, 1.0)));
}

// The markers drawn at a reduced detection size are mapped back exactly as
// the program maps them, nested circles included.
TEST_F(ToolTest, MarkedPngAtScaleIsTheLibrarysDrawing) {
    const ToolRun r = run({"--output", "out", "--scale", "1.5", "--nested", smileCascade, facePhotos[0]});
    ASSERT_EQ(r.status, 0) << r.err;
    const cv::Mat photo = cv::imread((dataDir / facePhotos[0]).string(), cv::IMREAD_COLOR);
    const FrameDetections expected = libraryDetections(photo, 1.5, false, smileCascade);
    ASSERT_EQ(expected.faces.size(), 1u);
    EXPECT_FALSE(expected.faces[0].nested.empty());
    const cv::Mat png = cv::imread((dir_ / "out/grace_hopper_512x512.png").string(), cv::IMREAD_UNCHANGED);
    EXPECT_TRUE(samePixels(png, marked(photo, expected, 1.5)));
    EXPECT_FALSE(samePixels(png, photo)) << "nothing was drawn";
}

// One run with good inputs around bad ones: each bad one named once, in
// order, every good one still processed, status 1.
TEST_F(ToolTest, UnreadableInputsAmongGoodOnes) {
    write("garbage.jpg", "\xff\xd8\xff this is not really a JPEG");
    write("empty.png", "");
    std::ifstream real(dataDir / facePhotos[0], std::ios::binary);
    const std::string jpeg((std::istreambuf_iterator<char>(real)), std::istreambuf_iterator<char>());
    write("half.jpg", jpeg.substr(0, 300));  // cut inside the header
    write("notes.txt", "plain text\n");

    const ToolRun r = run({"--json", "--output", "out", facePhotos[0], "garbage.jpg", "missing.png",
                           "empty.png", emptyPhotos[0], "half.jpg", "notes.txt", "sub", facePhotos[1]});
    EXPECT_EQ(r.status, 1);
    const auto err = r.errLines();
    ASSERT_EQ(err.size(), 6u) << r.err;
    const std::vector<std::string> bad{"garbage.jpg", "missing.png", "empty.png", "half.jpg", "notes.txt", "sub"};
    for (std::size_t i = 0; i < bad.size(); ++i)
        EXPECT_EQ(err[i].rfind("velmora-detect: cannot read " + bad[i] + ": ", 0), 0u) << err[i];

    const auto lines = r.outLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(parseJson(lines[0])["source"].text, facePhotos[0]);
    EXPECT_EQ(parseJson(lines[1])["source"].text, emptyPhotos[0]);
    EXPECT_EQ(parseJson(lines[2])["source"].text, facePhotos[1]);
    EXPECT_EQ(filesIn(dir_ / "out"),
              (std::vector<std::string>{"camera.png", "grace_hopper_512x512.png", "rocket.png"}));
}

// Inputs that are not regular files are refused without being opened: a
// FIFO without a writer would block the run for ever, a device would be read
// for ever. "-" is standard input, read whole.
TEST_F(ToolTest, OnlyRegularFilesAndStandardInputAreRead) {
    ASSERT_EQ(::mkfifo((dir_ / "pipe.jpg").c_str(), 0644), 0);
    const ToolRun r = run({"--json", "pipe.jpg", "/dev/zero", "/dev/null", "-", facePhotos[2]}, ErrStream::Pipe, 30,
                          {(dir_ / facePhotos[0]).string(), ""});
    EXPECT_FALSE(r.killed) << "hung";
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.errLines(), (std::vector<std::string>{"velmora-detect: cannot read pipe.jpg: not a regular file",
                                                      "velmora-detect: cannot read /dev/zero: not a regular file",
                                                      "velmora-detect: cannot read /dev/null: not a regular file"}));
    const auto lines = r.outLines();
    ASSERT_EQ(lines.size(), 2u) << r.out;
    const cv::Mat photo = cv::imread((dataDir / facePhotos[0]).string(), cv::IMREAD_COLOR);
    expectRecord(lines[0], "-", 0, photo, libraryDetections(photo, 1.0, false), 1.0, false);
    EXPECT_EQ(parseJson(lines[1])["source"].text, facePhotos[2]);

    // Standard input that holds no image is one failed input like any other.
    write("notes.txt", "plain text\n");
    const ToolRun text = run({"-", facePhotos[0]}, ErrStream::Pipe, 30, {(dir_ / "notes.txt").string(), ""});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.err, "velmora-detect: cannot read standard input: not an image that OpenCV can decode\n");
    EXPECT_EQ(text.outLines().size(), 1u);
}

// A file cut short is no success: its frames are still reported, then one
// warning names it, and the run ends with status 1. A GIF of one frame is a
// picture; one of two frames is a video.
TEST_F(ToolTest, DamagedInputsAreReportedAfterTheirFrames) {
    std::ifstream real(dataDir / facePhotos[0], std::ios::binary);
    const std::string jpeg((std::istreambuf_iterator<char>(real)), std::istreambuf_iterator<char>());
    write("cut.jpg", jpeg.substr(0, jpeg.size() * 6 / 10));
    {
        cv::VideoWriter writer((dir_ / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5,
                               cv::Size(320, 240));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 10; ++i) writer.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(20 * i)));
    }
    std::ifstream clip(dir_ / "clip.avi", std::ios::binary);
    const std::string avi((std::istreambuf_iterator<char>(clip)), std::istreambuf_iterator<char>());
    write("cut.avi", avi.substr(0, avi.size() / 2));
    for (const char* gif : {"portrait.gif", "two-frames.gif"})
        fs::copy_file(fs::path(VELMORA_TOOL_TEST_DATA) / gif, dir_ / gif);

    struct Case {
        std::string input;
        int status;
        std::size_t minFrames, maxFrames;
        std::string err;  // pattern of the one line; empty: none
        std::vector<std::string> written;
    };
    const std::vector<Case> cases{
        {"cut.jpg", 1, 1, 1, "^velmora-detect: warning: cut\\.jpg is damaged: .*JPEG.*$", {"cut.png"}},
        {"cut.avi", 1, 1, 9,
         "^velmora-detect: warning: cut\\.avi is damaged: only [1-9] of its 10 frames could be decoded", {}},
        {"clip.avi", 0, 10, 10, "", {}},
        {"portrait.gif", 0, 1, 1, "", {"portrait.png"}},
        {"two-frames.gif", 0, 2, 2, "", {"two-frames-000000.png", "two-frames-000001.png"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        fs::remove_all(dir_ / "out");
        const ToolRun r = run({"--json", "--output", "out", c.input});
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto lines = r.outLines();
        EXPECT_GE(lines.size(), c.minFrames);
        EXPECT_LE(lines.size(), c.maxFrames);
        if (c.err.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            ASSERT_EQ(r.errLines().size(), 1u) << r.err;
            EXPECT_TRUE(std::regex_search(r.errLines()[0], std::regex(c.err))) << r.err;
        }
        if (!c.written.empty()) {
            EXPECT_EQ(filesIn(dir_ / "out"), c.written);
        }
    }
    // The portrait's face is found in the GIF as in the photo.
    const ToolRun gif = run({"--json", "portrait.gif"});
    ASSERT_EQ(gif.outLines().size(), 1u);
    EXPECT_EQ(parseJson(gif.outLines()[0])["faces"].items.size(), 1u);
}

// Frame lines that cannot be written end the run with status 1 and one line,
// as coreutils tools do: a full disk, a closed standard output.
TEST_F(ToolTest, WriteErrorsEndTheRun) {
    struct Case {
        std::string stdoutTo;
        std::string err;
    };
    for (const Case& c : {Case{"/dev/full", "velmora-detect: write error: No space left on device\n"},
                          Case{"closed", "velmora-detect: write error: Bad file descriptor\n"}}) {
        SCOPED_TRACE(c.stdoutTo);
        const ToolRun r = run({"--output", "out", facePhotos[0], emptyPhotos[0]}, ErrStream::Pipe, 60,
                              {"/dev/null", c.stdoutTo});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        EXPECT_TRUE(fs::exists(dir_ / "out/grace_hopper_512x512.png")) << "frames written before the end";
        const ToolRun help = run({"--help"}, ErrStream::Pipe, 60, {"/dev/null", c.stdoutTo});
        EXPECT_EQ(help.status, 1);
        EXPECT_EQ(help.err, c.err);
    }
}

// --show with a display that cannot be reached: one line, nothing read, no
// abort from the window toolkit.
TEST_F(ToolTest, ShowWithAnUnreachableDisplayStopsFirst) {
    ::setenv("DISPLAY", ":7733", 1);
    const ToolRun r = run({"--show", "--output", "out", facePhotos[0]});
    ::setenv("DISPLAY", "", 1);
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "velmora-detect: --show cannot open the display ':7733'\n");
}

// Marked frames never replace the input they came from.
TEST_F(ToolTest, OutputNeverOverwritesItsInput) {
    fs::copy_file(dir_ / facePhotos[1], dir_ / "copy.png");
    const auto before = fs::file_size(dir_ / "copy.png");
    const ToolRun r = run({"--output", ".", "copy.png", facePhotos[0]});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.errLines().size(), 1u) << r.err;
    EXPECT_NE(r.err.find("copy.png"), std::string::npos);
    EXPECT_EQ(fs::file_size(dir_ / "copy.png"), before);
    EXPECT_TRUE(fs::exists(dir_ / "grace_hopper_512x512.png"));
}

// The progress line appears only on a terminal, updating in place.
TEST_F(ToolTest, ProgressOnlyOnATerminal) {
    {
        cv::VideoWriter writer((dir_ / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5,
                               cv::Size(320, 240));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 4; ++i) writer.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar::all(40 * i)));
    }
    const ToolRun onTerminal = run({"clip.avi", facePhotos[0]}, ErrStream::Terminal);
    ASSERT_EQ(onTerminal.status, 0) << onTerminal.err;
    EXPECT_EQ(onTerminal.outLines().size(), 5u);
    EXPECT_NE(onTerminal.err.find("\rclip.avi: frame 4 of 4, "), std::string::npos) << onTerminal.err;
    EXPECT_EQ(onTerminal.err.find("grace_hopper"), std::string::npos) << "an image has no progress";

    const ToolRun onPipe = run({"clip.avi"});
    ASSERT_EQ(onPipe.status, 0);
    EXPECT_EQ(onPipe.err, "");
}

// Ctrl+C ends the run after the frame in hand: what was written is whole,
// and the status says the run was cut short.
TEST_F(ToolTest, InterruptFinishesTheCurrentFrameAndStops) {
    std::vector<std::string> args{"--output", "out"};
    for (int i = 0; i < 40; ++i) args.push_back(emptyPhotos[1]);  // about 0.1 s each
    RunningTool tool(args, dir_);
    // Only once frames are coming out is the tool's own handler in place.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(dir_ / "out/chelsea.png") && tool.running() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    tool.signal(SIGINT);
    const ToolRun r = tool.wait();
    EXPECT_FALSE(r.killed);
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.err, "");
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    const auto lines = r.outLines();
    EXPECT_LT(lines.size(), 40u);
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, timeLine)) << l;
}

}  // namespace
