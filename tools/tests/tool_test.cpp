// velmora-detect end to end: the executable against real photos, a video
// written here, and broken inputs and cascades, checked against what the
// detection library itself finds and draws on the same pixels.
#include "tool_runner.h"

#include "velmora/frame_marking.h"
#include "velmora/markers.h"
#include "velmora/session.h"
#include "detect/tests/test_support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::testing;
using velmora::testing::BadCascade;
using Json = nlohmann::ordered_json;  // keeps the order of the keys as written

namespace {

const fs::path dataDir = VELMORA_TEST_DATA;
const std::string installedCascade = std::string(VELMORA_CASCADE_DIR) + "/haarcascade_frontalface_alt.xml";
const std::string eyeCascade = std::string(VELMORA_CASCADE_DIR) + "/haarcascade_eye_tree_eyeglasses.xml";
// Finds several wide boxes in each face: nested boxes that are not square.
const std::string smileCascade = std::string(VELMORA_CASCADE_DIR) + "/haarcascade_smile.xml";
// Another stump cascade that the fast scan serves, beside the frontal one.
const std::string profileCascade = std::string(VELMORA_CASCADE_DIR) + "/haarcascade_profileface.xml";

// Photos with one frontal face, and photos with none.
// camera.png is grey: the tool must read it as colour, as the library takes it.
const std::vector<std::string> facePhotos{"grace_hopper_512x512.jpg", "camera.png", "astronaut.png"};
const std::vector<std::string> emptyPhotos{"rocket.jpg", "chelsea.png"};

const std::regex timeLine(R"(detection time = [0-9.e+-]+ ms)");
// The default text line: "name: 1 face 161,53 122x122; 10.0497 ms".
const std::regex textLine(R"([^:]+: (no faces|1 face|[0-9]+ faces)( -?[0-9]+,-?[0-9]+ [0-9]+x[0-9]+,?)*; [0-9.e+-]+ ms( -> .+)?)");

Json parseJson(const std::string& line) { return Json::parse(line); }

// A number's text as the line spells it.
std::string rawMember(const std::string& line, const std::string& key) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("\"" + key + "\":([^,}]+)"))) return "";
    return m[1];
}

std::vector<std::string> keysOf(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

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
    // A shell command line in the test's folder, with velmora-detect on the
    // PATH, as a user types it.
    ToolRun shell(const std::string& command) {
        const fs::path out = dir_.string() + ".sh-out";
        const fs::path err = dir_.string() + ".sh-err";
        const std::string exeDir = fs::path(VELMORA_DETECT_EXE).parent_path().string();
        const std::string line = "cd '" + dir_.string() + "' && PATH='" + exeDir + "':\"$PATH\" && (" + command +
                                 ") >'" + out.string() + "' 2>'" + err.string() + "' </dev/null";
        const int wstatus = std::system(line.c_str());
        ToolRun r;
        r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        std::ifstream o(out), e(err);
        r.out.assign(std::istreambuf_iterator<char>(o), {});
        r.err.assign(std::istreambuf_iterator<char>(e), {});
        fs::remove(out);
        fs::remove(err);
        return r;
    }

    fs::path dir_;
};

// What the library finds on `image`: the reference the tool must agree with.
FrameDetections libraryDetections(const cv::Mat& image, double scale, bool all,
                                  const std::string& nestedCascade = "",
                                  const std::string& faceCascade = installedCascade) {
    FaceCascade face;
    FaceCascade nested;
    EXPECT_TRUE(loadCascade(face, faceCascade));
    if (!nestedCascade.empty()) {
        EXPECT_TRUE(loadCascade(nested, nestedCascade));
    }
    return detectFrame(image, face, nested, scale, all ? FaceSearch::All : FaceSearch::LargestOnly);
}

cv::Rect jsonBox(const Json& v) {
    return {v["x"].get<int>(), v["y"].get<int>(), v["width"].get<int>(), v["height"].get<int>()};
}

cv::Rect scaled(const cv::Rect& r, double s) {
    return {cvRound(r.x * s), cvRound(r.y * s), cvRound(r.width * s), cvRound(r.height * s)};
}

// Checks one JSON line against the library's detections on the same frame.
// `timeMs`: the frame's time in a video, for a video frame.
void expectRecord(const std::string& line, const std::string& source, int frame, const cv::Mat& image,
                  const FrameDetections& expected, double scale, bool withNested,
                  std::optional<double> timeMs = std::nullopt) {
    SCOPED_TRACE(line);
    const Json v = parseJson(line);
    ASSERT_TRUE(v.is_object());
    std::vector<std::string> keys{"source", "frame", "width", "height", "detection_ms", "faces"};
    if (timeMs) keys.insert(keys.begin() + 2, "time_ms");
    EXPECT_EQ(keysOf(v), keys);
    EXPECT_EQ(v["source"], source);
    EXPECT_EQ(v["frame"], frame);
    if (timeMs) {
        EXPECT_DOUBLE_EQ(v["time_ms"].get<double>(), *timeMs);
    }
    EXPECT_EQ(v["width"], image.cols);
    EXPECT_EQ(v["height"], image.rows);
    const Json& ms = v["detection_ms"];
    ASSERT_TRUE(ms.is_number());
    EXPECT_GT(ms.get<double>(), 0);
    char asText[32];
    std::snprintf(asText, sizeof asText, "%g", ms.get<double>());
    EXPECT_EQ(rawMember(line, "detection_ms"), asText) << "not the text line's %g figure";

    const Json& faces = v["faces"];
    ASSERT_TRUE(faces.is_array());
    ASSERT_EQ(faces.size(), expected.faces.size());
    for (std::size_t i = 0; i < faces.size(); ++i) {
        const Json& f = faces[i];
        const FaceDetection& d = expected.faces[i];
        EXPECT_EQ(jsonBox(f), scaled(d.face, scale));
        const bool circle = faceMarker(d.face, scale).kind == MarkerKind::Circle;
        EXPECT_EQ(f["marker"], circle ? "circle" : "rectangle");
        ASSERT_EQ(f.contains("nested"), withNested);
        if (!withNested) continue;
        const Json& nested = f["nested"];
        ASSERT_EQ(nested.size(), d.nested.size());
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
    int frameLines;         // text lines expected on stdout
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
        {{"missing.jpg", face}, 1, 1, "^velmora-detect: cannot read missing\\.jpg: No such file or directory$"},
        {{face, "--camera", "99"}, 1, 1, "^velmora-detect: cannot open camera 99$"},
        {{"--", "--json"}, 1, 0, "^velmora-detect: cannot read --json: No such file or directory$"},
        {{"."}, 1, 0, "^velmora-detect: cannot read \\.: Is a directory$"},
        // Short options and unambiguous abbreviations.
        {{"-o", "out", "--sc", "2", "--all", face}, 0, 1, ""},
        {{"--max-p=262144", "--cas", installedCascade, face}, 0, 1, ""},
        {{"--s", "2", face}, 2, 0, "^velmora-detect: option --s is ambiguous \\(--scale, --show\\) \\(see --help\\)$"},
        {{"--json", "--time-lines", face}, 2, 0, "--json and --time-lines do not go together"},
        {{"-", "--files-from", "-"}, 2, 0, "standard input can be read only once"},
        {{"--files-from", "missing.txt", face}, 2, 0,
         "^velmora-detect: cannot read the list missing\\.txt: No such file or directory$"},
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
         "^velmora-detect: not reading grace_hopper_512x512\\.jpg: its header claims more than the cap of "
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
        {{"--output", face, face}, 2, 0,
         "^velmora-detect: -o takes a folder for the marked frames, not an image file name: "
         "grace_hopper_512x512\\.jpg \\(see --help\\)$"},
        {{"--output", "out.jpg", face}, 2, 0, "^velmora-detect: -o takes a folder for the marked frames, not an "},
        {{"--output", "notes", "missing.jpg"}, 1, 0, "cannot read missing"},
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
        EXPECT_EQ(out.size(), static_cast<std::size_t>(c.frameLines)) << r.out;
        for (const auto& l : out) EXPECT_TRUE(std::regex_match(l, textLine)) << l;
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
    for (const char* option : {"--version", "-V", "--vers"}) {
        const ToolRun version = run({option, "missing.jpg"});
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.out, "velmora-detect 1.0.0.1\n");
        EXPECT_EQ(version.err, "");
    }

    const ToolRun help = run({"--bogus-later-is-not-seen", "--help"});
    EXPECT_EQ(help.status, 2) << "options are read in order";
    const ToolRun help2 = run({"-h", "--bogus"});
    EXPECT_EQ(help2.status, 0);
    EXPECT_EQ(help2.out, run({"--help"}).out);
    EXPECT_NE(help2.out.find("Usage: velmora-detect [options] INPUT..."), std::string::npos);
    for (const char* option : {"-j, --json", "--time-lines", "-o, --output", "--cascade", "--nested", "--scale",
                               "--max-pixels", "--all", "--show", "--camera", "--files-from", "-0, --null",
                               "-q, --quiet", "-h, --help", "-V, --version", "\nExit status:\n", "  3    ",
                               "  130  ", "\nExamples:\n"})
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
            const std::string start = "velmora-detect: cannot load the cascade " + c.path + ": ";
            EXPECT_EQ(err[0].rfind(start, 0), 0u) << err[0];
            EXPECT_GT(err[0].size(), start.size());
            EXPECT_FALSE(fs::exists(dir_ / "marked"));
        }
    }

    // The working directory's copy comes before the installed one, broken or not.
    std::ifstream real(installedCascade, std::ios::binary);
    const std::string cascadeText((std::istreambuf_iterator<char>(real)), std::istreambuf_iterator<char>());
    write("haarcascade_frontalface_alt.xml", cascadeText.substr(0, 5000));
    const ToolRun broken = run({facePhotos[0]});
    EXPECT_EQ(broken.status, 2);
    EXPECT_EQ(broken.err.rfind("velmora-detect: cannot load the cascade haarcascade_frontalface_alt.xml: ", 0), 0u)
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
        std::string face = installedCascade;
    };
    const std::vector<Variant> variants{
        {{}, 1.0, false, ""},
        {{"--all"}, 1.0, true, ""},
        {{"--scale", "1.5"}, 1.5, false, ""},
        {{"--scale", "0.8", "--all"}, 0.8, true, ""},
        {{"--nested", eyeCascade}, 1.0, false, eyeCascade},
        {{"--nested", smileCascade, "--scale", "2"}, 2.0, false, smileCascade},
        // Two cascades that the fast scan serves, loaded side by side in one
        // run: each gives what it gives on its own.
        {{"--cascade", profileCascade, "--nested", installedCascade}, 1.0, false, installedCascade, profileCascade},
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
                libraryDetections(image, variant.scale, variant.all, variant.nested, variant.face);
            expectRecord(lines[i], photos[i], 0, image, expected, variant.scale, !variant.nested.empty());
            // Reduced detection images lose the small face of camera.png.
            if (variant.scale == 1.0 && variant.face == installedCascade) {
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
    EXPECT_EQ(parseJson(lines[0])["source"], "./" + facePhotos[0]);
    // Control characters escaped; a byte that is not UTF-8 becomes U+FFFD.
    EXPECT_EQ(parseJson(lines[1])["source"], "sub/a \"quoted\" \\ name\x01\xEF\xBF\xBD.jpg");
    EXPECT_EQ(parseJson(lines[1])["faces"].size(), 1u);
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
            cv::Mat frame;
            centreOn(cv::imread((dataDir / name).string(), cv::IMREAD_COLOR), frameSize, frame);
            writer.write(frame);
        }
    }

    const ToolRun r = run({"--json", "clip.avi", facePhotos[0]});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "") << "no progress line when stderr is not a terminal";
    // Marked PNGs go where the JSON says, the JSON otherwise unchanged.
    const ToolRun withOutput = run({"--json", "--output", "out", "clip.avi", facePhotos[0]});
    ASSERT_EQ(withOutput.status, 0) << withOutput.err;
    ASSERT_EQ(withOutput.outLines().size(), order.size() + 1);
    for (std::size_t i = 0; i <= order.size(); ++i) {
        Json v = parseJson(withOutput.outLines()[i]);
        EXPECT_EQ(keysOf(v).back(), "output");
        char name[32];
        std::snprintf(name, sizeof name, "out/clip-%06zu.png", i);
        EXPECT_EQ(v["output"], i < order.size() ? name : "out/grace_hopper_512x512.png");
    }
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
        // 5 frames a second: each 200 ms after the one before.
        expectRecord(lines[i], "clip.avi", static_cast<int>(i), frame, expected, 1.0, false, 200.0 * i);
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
    EXPECT_EQ(parseJson(lines[0])["source"], facePhotos[0]);
    EXPECT_EQ(parseJson(lines[1])["source"], emptyPhotos[0]);
    EXPECT_EQ(parseJson(lines[2])["source"], facePhotos[1]);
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
    EXPECT_EQ(parseJson(lines[1])["source"], facePhotos[2]);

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
        // Cut inside its first picture: no frame is decoded as itself.
        {"cut.avi", 1, 0, 0,
         "^velmora-detect: warning: cut\\.avi is damaged: decode error at frame 0 \\(.+\\); the frames from there on "
         "are not read$",
         {}},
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
    EXPECT_EQ(parseJson(gif.outLines()[0])["faces"].size(), 1u);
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

// Marked frames never replace a file: an input of the run (whether it exists
// yet or not, since every input is known before the first frame), a file
// that was there before, or an earlier frame of the same run. A taken name
// gets the first free suffix -1, -2, ..., and the JSON names the file.
TEST_F(ToolTest, OutputNamesNeverCollide) {
    struct Case {
        std::string what;
        std::vector<std::string> before;  // files in place first, each a copy of a photo
        std::vector<std::string> args;
        int status;
        // Per JSON line: the file written, and the photo it must be the marked copy of.
        std::vector<std::pair<std::string, std::string>> written;
    };
    const std::string face = facePhotos[0], other = facePhotos[2], empty = emptyPhotos[0];
    const std::vector<Case> cases{
        {"one name from three inputs", {"d1/p.png=" + face, "d2/p.png=" + other, "d2/p.jpg=" + empty},
         {"-o", "out", "d1/p.png", "d2/p.png", "d2/p.jpg"}, 0,
         {{"out/p.png", face}, {"out/p-1.png", other}, {"out/p-2.png", empty}}},
        {"a file that was there before", {"out/p.png=" + empty, "out/p-1.png=" + empty, "d1/p.png=" + face},
         {"-o", "out", "d1/p.png"}, 0, {{"out/p-2.png", face}}},
        {"an input read after the output", {"in1/a.png=" + face, "out/a.png=" + other},
         {"-o", "out", "in1/a.png", "out/a.png"}, 0, {{"out/a-1.png", face}, {"out/a-2.png", other}}},
        {"an input that does not exist yet", {"in1/a.png=" + face}, {"-o", "out", "in1/a.png", "out/a.png"}, 1,
         {{"out/a-1.png", face}}},
        {"the input itself", {"copy.png=" + other}, {"-o", ".", "copy.png"}, 0, {{"./copy-1.png", other}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* d : {"d1", "d2", "in1", "out"}) fs::remove_all(dir_ / d);
        fs::remove(dir_ / "copy.png");
        fs::remove(dir_ / "copy-1.png");
        std::map<std::string, std::uintmax_t> sizes;
        for (const std::string& placement : c.before) {
            const std::string name = placement.substr(0, placement.find('='));
            fs::create_directories((dir_ / name).parent_path());
            fs::copy_file(dir_ / placement.substr(placement.find('=') + 1), dir_ / name);
            sizes[name] = fs::file_size(dir_ / name);
        }
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        const auto lines = r.outLines();
        ASSERT_EQ(lines.size(), c.written.size()) << r.out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            const auto& [path, photoName] = c.written[i];
            EXPECT_EQ(parseJson(lines[i])["output"], path);
            const cv::Mat photo = cv::imread((dataDir / photoName).string(), cv::IMREAD_COLOR);
            EXPECT_TRUE(samePixels(cv::imread((dir_ / path).string(), cv::IMREAD_UNCHANGED),
                                   marked(photo, libraryDetections(photo, 1.0, false), 1.0)))
                << path;
        }
        for (const auto& [name, size] : sizes) EXPECT_EQ(fs::file_size(dir_ / name), size) << name << " replaced";
        for (const auto& e : fs::recursive_directory_iterator(dir_))
            EXPECT_EQ(e.path().filename().string().rfind(".velmora-detect", 0), std::string::npos) << e.path();
    }
}

// The progress line appears only on a terminal, updating in place: frames
// of a video, files of a batch.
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
    EXPECT_EQ(onTerminal.err.find("grace_hopper"), std::string::npos) << "an image has no line of its own";

    const ToolRun batch = run({facePhotos[0], emptyPhotos[0], "missing.png", facePhotos[1]}, ErrStream::Terminal);
    EXPECT_EQ(batch.status, 1);
    EXPECT_TRUE(std::regex_search(batch.err, std::regex("\r4 of 4 files, [0-9.]+ files/s\x1b\\[K\r?\n$"))) << batch.err;
    // An error line first wipes the progress line it would otherwise be written into.
    EXPECT_NE(batch.err.find("\r\x1b[Kvelmora-detect: cannot read missing.png: "), std::string::npos) << batch.err;

    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"clip.avi", facePhotos[0]}, {"-q", facePhotos[0], emptyPhotos[0]}}) {
        const ToolRun quiet = args[0] == "-q" ? run(args, ErrStream::Terminal) : run(args);
        EXPECT_EQ(quiet.err, "") << args[0];
    }
}

// Ctrl+C or SIGTERM ends the run after the frame in hand: every line made
// so far is out, whole (none held in a buffer), no PNG is half-written or
// left under a temporary name, and the status names the signal.
TEST_F(ToolTest, SignalsFinishTheCurrentFrameAndStop) {
    for (const int sig : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(sig);
        fs::remove_all(dir_ / "out");
        std::vector<std::string> args{"--json", "--output", "out"};
        for (int i = 0; i < 40; ++i) args.push_back(emptyPhotos[1]);  // about 0.1 s each
        RunningTool tool(args, dir_);
        // Lines come out as they are made: the first is there while the run goes on.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (tool.running() && std::chrono::steady_clock::now() < until && splitLines(tool.outSoFar()).size() < 2)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(tool.running());
        tool.signal(sig);
        const ToolRun r = tool.wait();
        EXPECT_FALSE(r.killed);
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_EQ(r.err, "");
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\n');
        const auto lines = r.outLines();
        EXPECT_LT(lines.size(), 40u);
        std::vector<std::string> named;
        for (const auto& l : lines) named.push_back(fs::path(parseJson(l)["output"].get<std::string>()).filename());
        std::sort(named.begin(), named.end());
        EXPECT_EQ(filesIn(dir_ / "out"), named) << "a PNG without its line, or the other way round";
        for (const auto& name : filesIn(dir_ / "out"))
            EXPECT_FALSE(cv::imread((dir_ / "out" / name).string()).empty()) << name;
    }
}

// Whether process `pid` holds a file open in `dir` that has no name there
// yet: an output being written, unnamed until it is whole.
bool writingUnnamed(int pid, const fs::path& dir) {
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.rfind((fs::canonical(dir, ec) / "#").string(), 0) == 0) return true;
    }
    return false;
}

// A second signal ends the run at once, and SIGKILL at any time: neither
// leaves anything in the folder but whole PNGs. The input is two pages, each
// slow to encode, so that after the first page's line the run is surely in
// the middle of the second page: the first SIGTERM asks it to end after that
// page, the second must not wait for it. SIGKILL comes while a PNG is being
// written (an unnamed file in the folder is open).
TEST_F(ToolTest, SignalsMidWriteLeaveNothingBehind) {
    cv::Mat big(4000, 6000, CV_8UC3);
    cv::randu(big, cv::Scalar::all(0), cv::Scalar::all(255));  // slow to compress, large to write
    ASSERT_TRUE(cv::imwritemulti((dir_ / "noise.tif").string(), std::vector<cv::Mat>{big, big},
                                 {cv::IMWRITE_TIFF_COMPRESSION, 1}));
    for (const std::vector<int>& signals : {std::vector<int>{SIGTERM, SIGTERM}, std::vector<int>{SIGKILL}}) {
        SCOPED_TRACE(signals.size() == 2 ? "two SIGTERM" : "SIGKILL");
        fs::remove_all(dir_ / "out");
        fs::create_directory(dir_ / "out");
        RunningTool tool({"--scale", "50", "--output", "out", "noise.tif"}, dir_);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        if (signals.size() == 2) {
            while (tool.running() && std::chrono::steady_clock::now() < until && tool.outSoFar().empty())
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Past the check between pages, which takes the tool microseconds.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } else {
            while (tool.running() && std::chrono::steady_clock::now() < until &&
                   !writingUnnamed(tool.pid(), dir_ / "out"))
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(tool.running());
        for (std::size_t i = 0; i < signals.size(); ++i) {
            // Apart: two signals of one kind pending at once are one.
            if (i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            tool.signal(signals[i]);
        }
        const ToolRun r = tool.wait();
        EXPECT_TRUE(r.killed) << "status " << r.status << "; " << r.out;
        for (const auto& name : filesIn(dir_ / "out")) {
            EXPECT_EQ(name.rfind("noise", 0), 0u) << name << " left behind";
            EXPECT_FALSE(cv::imread((dir_ / "out" / name).string()).empty()) << name << " left half-written";
        }
    }
}

// The text line, for people: the input (and frame), the faces with their
// boxes in the frame's pixels, the detection time, and the PNG written.
TEST_F(ToolTest, TextLinesNameInputFacesAndTime) {
    cv::Mat two;
    cv::hconcat(cv::imread((dataDir / facePhotos[0]).string()), cv::imread((dataDir / facePhotos[2]).string()), two);
    cv::imwrite((dir_ / "two.png").string(), two);
    fs::copy_file(dir_ / facePhotos[0], dir_ / "new\nline.jpg");
    {
        cv::VideoWriter writer((dir_ / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5,
                               cv::Size(512, 512));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 2; ++i) writer.write(cv::imread((dataDir / facePhotos[0]).string()));
    }
    const auto boxesOn = [](const cv::Mat& frame, bool all) {
        const FrameDetections d = libraryDetections(frame, 1.0, all);
        std::string text = d.faces.empty() ? "no faces" : std::to_string(d.faces.size()) +
                                                              (d.faces.size() == 1 ? " face" : " faces");
        for (std::size_t i = 0; i < d.faces.size(); ++i) {
            const cv::Rect& f = d.faces[i].face;
            text += (i ? ", " : " ") + std::to_string(f.x) + "," + std::to_string(f.y) + " " +
                    std::to_string(f.width) + "x" + std::to_string(f.height);
        }
        return text;
    };
    const auto boxes = [&](const std::string& photo, bool all) {
        return boxesOn(cv::imread(photo, cv::IMREAD_COLOR), all);
    };
    const std::string face = boxes((dataDir / facePhotos[0]).string(), false);
    std::vector<std::string> clipLines;
    cv::VideoCapture clip((dir_ / "clip.avi").string(), cv::CAP_FFMPEG);
    for (cv::Mat frame; clip.read(frame);)
        clipLines.push_back("clip.avi frame " + std::to_string(clipLines.size()) + ": " + boxesOn(frame, false) + "; ");
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> starts;  // each line up to the time
        std::string ends;                 // after the time
    };
    const std::vector<Case> cases{
        {{"--all", "two.png"}, {"two.png: " + boxes((dir_ / "two.png").string(), true) + "; "}, " ms"},
        {{emptyPhotos[0]}, {emptyPhotos[0] + ": no faces; "}, " ms"},
        {{"clip.avi"}, clipLines, " ms"},
        {{"-o", "out", facePhotos[0]}, {facePhotos[0] + ": " + face + "; "}, " ms -> out/grace_hopper_512x512.png"},
        {{"new\nline.jpg"}, {"new?line.jpg: " + face + "; "}, " ms"},
    };
    EXPECT_NE(boxes((dir_ / "two.png").string(), true).rfind("2 faces", 0), std::string::npos) << "no case of two";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back());
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        const auto lines = r.outLines();
        ASSERT_EQ(lines.size(), c.starts.size()) << r.out;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_EQ(lines[i].rfind(c.starts[i], 0), 0u) << lines[i];
            EXPECT_TRUE(std::regex_match(lines[i].substr(std::min(lines[i].size(), c.starts[i].size())),
                                         std::regex("[0-9.e+-]+" + std::regex_replace(c.ends, std::regex(R"([.\-])"), "\\$&"))))
                << lines[i];
        }
    }
    // The dialog's lines, for scripts that time the detector.
    const ToolRun times = run({"--time-lines", facePhotos[0], "clip.avi"});
    ASSERT_EQ(times.outLines().size(), 3u);
    for (const auto& l : times.outLines()) EXPECT_TRUE(std::regex_match(l, timeLine)) << l;
}

// Two runs writing into one pipe: every line arrives whole, never spliced
// into a line of the other run, however many lines each writes.
TEST_F(ToolTest, TwoProcessesOnOnePipeNeverSpliceLines) {
    // Small frames (fast), long names (long lines): each run writes far more
    // than one pipe buffer.
    const std::string longName(150, 'n');
    for (const char* run : {"a", "b"})
        cv::imwrite((dir_ / (run + longName + ".png")).string(), cv::Mat(40, 40, CV_8UC3, cv::Scalar::all(99)));
    const int perRun = 150;
    std::string command = "{";
    for (const char* run : {"a", "b"}) {
        command += " velmora-detect --json";
        for (int i = 0; i < perRun; ++i) command += std::string(" ") + run + longName + ".png";
        command += " &";
    }
    command += " wait; } | cat";
    const ToolRun r = shell(command);
    ASSERT_EQ(r.status, 0) << r.err;
    std::map<std::string, int> perSource;
    for (const auto& line : r.outLines()) {
        Json v;
        ASSERT_NO_THROW(v = parseJson(line)) << line;
        ++perSource[v["source"].get<std::string>().substr(0, 1)];
    }
    EXPECT_EQ(perSource, (std::map<std::string, int>{{"a", perRun}, {"b", perRun}}));
}

// Inputs from lists, one name a line or NUL-separated (names with spaces and
// newlines), from a file or standard input, in their place among the others.
TEST_F(ToolTest, FilesFromLists) {
    fs::copy_file(dir_ / facePhotos[0], dir_ / "with space.jpg");
    fs::copy_file(dir_ / facePhotos[0], dir_ / "new\nline.jpg");
    fs::copy_file(dir_ / emptyPhotos[0], dir_ / "-");
    write("list.txt", "with space.jpg\n\n" + emptyPhotos[1] + "\n-\n" + facePhotos[1]);
    write("list0", "new\nline.jpg" + std::string(1, '\0') + "with space.jpg" + std::string(1, '\0'));
    struct Case {
        std::vector<std::string> args;
        std::string stdinFrom;
        int status;
        std::vector<std::string> sources;
        std::string err;
    };
    const std::vector<Case> cases{
        {{"--files-from", "list.txt"}, "", 0, {"with space.jpg", emptyPhotos[1], "-", facePhotos[1]}, ""},
        {{facePhotos[2], "--files-from=list.txt", facePhotos[2]}, "", 0,
         {facePhotos[2], "with space.jpg", emptyPhotos[1], "-", facePhotos[1], facePhotos[2]}, ""},
        {{"-0", "--files-from", "list0"}, "", 0, {"new\nline.jpg", "with space.jpg"}, ""},
        {{"--files-from", "-", "-0"}, "list0", 0, {"new\nline.jpg", "with space.jpg"}, ""},
        {{"--files-from", "-"}, "list.txt", 0, {"with space.jpg", emptyPhotos[1], "-", facePhotos[1]}, ""},
        // NUL-separated names read as lines: no name holds a NUL, and the list is refused.
        {{"--files-from", "list0"}, "", 2, {},
         "velmora-detect: cannot read the list list0: a name holds a NUL byte (names that end with NUL need -0)\n"},
        {{"--files-from", "."}, "", 2, {}, "velmora-detect: cannot read the list .: Is a directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.back() + " " + c.stdinFrom);
        std::vector<std::string> args{"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Streams streams;
        if (!c.stdinFrom.empty()) streams.stdinFrom = (dir_ / c.stdinFrom).string();
        const ToolRun r = run(args, ErrStream::Pipe, 60, streams);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        std::vector<std::string> sources;
        for (const auto& line : r.outLines()) sources.push_back(parseJson(line)["source"]);
        EXPECT_EQ(sources, c.sources);
    }
    // Found by find, as users feed it.
    const ToolRun found = shell("find . -name '*.jpg' -print0 | velmora-detect -0 --files-from - --json");
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.outLines().size(), 4u) << found.out;
}

// The documented GNU parallel route, on local job slots: the merged lines are
// the single run's, once sorted by source (detection times aside).
TEST_F(ToolTest, GnuParallelMergesToTheSingleRun) {
    fs::copy_file(dir_ / facePhotos[0], dir_ / "with space.jpg");
    const std::string files = "find . -type f -name '*.*g' -print0 | sort -z";
    const auto sortedRecords = [](const ToolRun& r) {
        std::vector<std::string> records;
        for (const auto& line : r.outLines()) {
            Json v = parseJson(line);
            v.erase("detection_ms");
            records.push_back(v.dump());
        }
        std::sort(records.begin(), records.end());
        return records;
    };
    const ToolRun single = shell(files + " | velmora-detect -0 --files-from - --json");
    ASSERT_EQ(single.status, 0) << single.err;
    const ToolRun merged = shell("export HOME=\"$PWD\"; " + files +
                                 " | parallel -0 --will-cite -S 2/: --transferfile {} --cleanup -n 2"
                                 " velmora-detect --json {}");
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(single.outLines().size(), facePhotos.size() + emptyPhotos.size() + 1);
    EXPECT_EQ(sortedRecords(merged), sortedRecords(single));
}

// Errors in the system's words, seen by a user who may not read everything
// (root reads any file: the run is made as nobody then).
TEST_F(ToolTest, ErrorsInTheSystemsWords) {
    write("locked.png", "");
    fs::copy_file(dir_ / facePhotos[0], dir_ / "closed.jpg");
    fs::create_directories(dir_ / "shut");
    fs::copy_file(dir_ / facePhotos[0], dir_ / "shut/in.jpg");
    write("notes.txt", "plain text\n");
    write("list.txt", facePhotos[0] + "\n");
    ::chmod((dir_ / "closed.jpg").c_str(), 0);
    ::chmod((dir_ / "list.txt").c_str(), 0);
    ::chmod((dir_ / "shut").c_str(), 0700);
    ::chmod((dir_ / "locked.png").c_str(), 0);
    // nobody may enter the folder and read the photos, but not write into it.
    ::chmod(dir_.c_str(), 0755);
    const std::string as = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    struct Case {
        std::string args;
        int status;
        std::string err;
    };
    const std::vector<Case> cases{
        {"closed.jpg missing.jpg . shut/in.jpg notes.txt " + facePhotos[0], 1,
         "velmora-detect: cannot read closed.jpg: Permission denied\n"
         "velmora-detect: cannot read missing.jpg: No such file or directory\n"
         "velmora-detect: cannot read .: Is a directory\n"
         "velmora-detect: cannot read shut/in.jpg: Permission denied\n"
         "velmora-detect: cannot read notes.txt: not an image or video that OpenCV can decode\n"},
        {"--files-from list.txt", 2, "velmora-detect: cannot read the list list.txt: Permission denied\n"},
        {"-o . " + facePhotos[0], 2, "velmora-detect: cannot write into the output folder .: Permission denied\n"},
        {"-o shut/out " + facePhotos[0], 2,
         "velmora-detect: cannot use shut/out as the output folder: Permission denied\n"},
        {"--cascade locked.png " + facePhotos[0], 2, "velmora-detect: cannot load the cascade locked.png: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const ToolRun r = shell(as + "velmora-detect " + c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(r.errLines().size(), splitLines(c.err).size()) << r.err;
    }
}

// -q for `if`: nothing on stdout; 0 at the first face, 3 when there is none,
// the other statuses as ever.
TEST_F(ToolTest, QuietAnswersWhetherThereIsAFace) {
    const std::string face = facePhotos[0], empty = emptyPhotos[0];
    struct Case {
        std::vector<std::string> args;
        int status;
        std::size_t errLines;
    };
    const std::vector<Case> cases{
        {{"-q", face}, 0, 0},
        {{"--quiet", "--json", empty}, 3, 0},
        {{"-q", empty, face, "missing.jpg"}, 0, 0},  // stops at the face: the missing file is not reached
        {{"-q", "missing.jpg", empty}, 1, 1},
        {{"-q", "missing.jpg", face}, 0, 1},
        {{"-q", "--scale", "0", face}, 2, 1},
        {{"-q", "-o", "out", empty, face}, 0, 0},
    };
    for (const Case& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        const ToolRun r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.errLines().size(), c.errLines) << r.err;
    }
    EXPECT_EQ(shell("if velmora-detect -q " + face + "; then echo face; fi").out, "face\n");
}

}  // namespace
