// velmora-detect: the program's per-frame detection over image files, video
// files and cameras, for scripts and batch work.
#include "detect/frame_marking.h"
#include "detect/highgui_ports.h"
#include "detect/session.h"
#include "tools/json_record.h"
#include "tools/options.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace velmora;
using namespace velmora::tool;

namespace {

constexpr const char* programName = "velmora-detect";
constexpr int exitOk = 0;
constexpr int exitInputFailed = 1;
constexpr int exitUsage = 2;
constexpr int exitInterrupted = 130;  // the shell's code for death by SIGINT
constexpr int frameKeyWaitMs = 10;    // as a detection session waits

volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int signal) {
    // A second Ctrl+C does not wait for the frame: a camera that hangs must
    // not hold the user hostage.
    if (interrupted) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    interrupted = 1;
}

bool haveDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

void writeError(const std::string& line) {
    // Frame lines written so far come first when both streams share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", oneLine(line).c_str());
    std::fflush(stderr);
}

void report(const std::string& message) { writeError(std::string(programName) + ": " + message); }

// Codec libraries (libpng, libjpeg, FFmpeg) write their own warnings straight
// to standard error; the tool reports every failure in its own words, so
// their noise is held back while they decode.
class QuietStderr {
public:
    QuietStderr() {
        std::fflush(stderr);
        saved_ = ::dup(STDERR_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (saved_ >= 0 && null >= 0) ::dup2(null, STDERR_FILENO);
        if (null >= 0) ::close(null);
    }
    ~QuietStderr() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

// One input's frames, in order.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // False at the end of the input.
    virtual bool next(cv::Mat& frame) = 0;
    // Frames in the whole input; 0 when unknown.
    virtual long total() const { return 0; }
    virtual bool isStream() const { return true; }
};

class ImageSource : public FrameSource {
public:
    explicit ImageSource(cv::Mat image) : image_(std::move(image)) {}
    bool next(cv::Mat& frame) override {
        if (image_.empty()) return false;
        frame = std::move(image_);
        image_.release();
        return true;
    }
    long total() const override { return 1; }
    bool isStream() const override { return false; }

private:
    cv::Mat image_;
};

class VideoSource : public FrameSource {
public:
    VideoSource(cv::VideoCapture capture, cv::Mat first)
        : capture_(std::move(capture)), pending_(std::move(first)) {
        const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
        total_ = count > 0 ? static_cast<long>(count) : 0;
    }
    bool next(cv::Mat& frame) override {
        if (!pending_.empty()) {
            frame = std::move(pending_);
            pending_.release();
            return true;
        }
        const QuietStderr quiet;
        return capture_.read(frame) && !frame.empty();
    }
    long total() const override { return total_; }

private:
    cv::VideoCapture capture_;
    cv::Mat pending_;  // read while probing the file
    long total_ = 0;
};

class CameraSource : public FrameSource {
public:
    explicit CameraSource(std::unique_ptr<Camera> camera) : camera_(std::move(camera)) {}
    bool next(cv::Mat& frame) override {
        const CameraFrame f = camera_->grab();
        if (f.image.empty()) return false;
        toWorkingImage(f, frame);
        return true;
    }

private:
    std::unique_ptr<Camera> camera_;
};

// Opens an input, or says in `why` what is wrong with it.
std::unique_ptr<FrameSource> openInput(const Input& input, std::string& why) {
    if (input.kind == Input::Kind::Camera) {
        if (auto camera = openV4l2Camera(input.camera)) return std::make_unique<CameraSource>(std::move(camera));
        why = "cannot open camera " + std::to_string(input.camera);
        return nullptr;
    }
    std::error_code ec;
    const fs::file_status status = fs::status(input.path, ec);
    if (!fs::exists(status)) {
        why = "cannot read " + input.path + ": no such file";
        return nullptr;
    }
    if (fs::is_directory(status)) {
        why = "cannot read " + input.path + ": is a directory";
        return nullptr;
    }
    // Images first: FFmpeg would also open many of them, as one-frame videos.
    // Grey and 16-bit images are converted to the 8-bit colour the detector takes.
    const QuietStderr quiet;
    cv::Mat image = cv::imread(input.path, cv::IMREAD_COLOR);
    if (!image.empty()) return std::make_unique<ImageSource>(std::move(image));
    // FFmpeg only: GStreamer, tried first otherwise, is slow to give up on
    // files that are not media and talks on its own channels while it does.
    cv::VideoCapture capture(input.path, cv::CAP_FFMPEG);
    cv::Mat first;
    if (capture.isOpened() && capture.read(first) && !first.empty())
        return std::make_unique<VideoSource>(std::move(capture), std::move(first));
    why = "cannot read " + input.path + ": not an image or video that OpenCV can decode";
    return nullptr;
}

std::string sourceName(const Input& input) {
    return input.kind == Input::Kind::Camera ? "camera:" + std::to_string(input.camera) : input.path;
}

std::string outputStem(const Input& input) {
    return input.kind == Input::Kind::Camera ? "camera" + std::to_string(input.camera)
                                             : fs::path(input.path).stem().string();
}

// Updates one line in place on a terminal; silent everywhere else, so that
// logs and pipes never fill with carriage returns.
class Progress {
public:
    Progress(std::string name, long total, bool enabled)
        : name_(std::move(name)), total_(total), enabled_(enabled),
          start_(std::chrono::steady_clock::now()) {}

    void frameDone(long done) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        // A tenth of a second between updates keeps the terminal readable.
        if (done != total_ && drawn_ && now - lastDrawn_ < std::chrono::milliseconds(100)) return;
        lastDrawn_ = now;
        drawn_ = true;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? done / seconds : 0;
        std::fflush(stdout);
        if (total_ > 0)
            std::fprintf(stderr, "\r%s: frame %ld of %ld, %.1f frames/s\x1b[K", name_.c_str(), done,
                         total_, rate);
        else
            std::fprintf(stderr, "\r%s: frame %ld, %.1f frames/s\x1b[K", name_.c_str(), done, rate);
        std::fflush(stderr);
    }

    void finish() {
        if (enabled_ && drawn_) std::fputc('\n', stderr);
        drawn_ = false;
    }

    ~Progress() { finish(); }

private:
    std::string name_;
    long total_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDrawn_;
};

struct Run {
    const Options& options;
    cv::CascadeClassifier face;
    cv::CascadeClassifier nested;
    std::optional<HighGuiDisplay> display;
};

// Processes one input; false when it could not be read or processed.
bool processInput(Run& run, const Input& input) {
    const Options& o = run.options;
    std::string why;
    const std::unique_ptr<FrameSource> source = openInput(input, why);
    if (!source) {
        report(why);
        return false;
    }
    const std::string name = sourceName(input);
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    Progress progress(name, source->total(), terminal && source->isStream());

    const FaceSearch search = o.all ? FaceSearch::All : FaceSearch::LargestOnly;
    cv::Mat frame;
    long index = 0;
    bool keyPressed = false;
    try {
        while (!interrupted && source->next(frame)) {
            const FrameDetections detections = detectFrame(frame, run.face, run.nested, o.scale, search);
            if (o.json) {
                const FrameRecord record{name, index, frame.size(), &detections, o.scale,
                                         o.nested.has_value()};
                std::fputs(toJson(record).c_str(), stdout);
                std::fputc('\n', stdout);
            } else {
                writeDetectionTime(stdout, detections.detectionMs);
            }
            if (o.outputDir || o.show) drawDetections(frame, detections, o.scale);
            if (o.outputDir) {
                char suffix[32] = "";
                if (source->isStream()) std::snprintf(suffix, sizeof suffix, "-%06ld", index);
                const fs::path target = fs::path(*o.outputDir) / (outputStem(input) + suffix + ".png");
                std::error_code ec;
                if (input.kind == Input::Kind::File && fs::equivalent(target, input.path, ec)) {
                    progress.finish();
                    report("not writing " + target.string() + ": it is the input itself");
                    return false;
                }
                if (!cv::imwrite(target.string(), frame)) {
                    progress.finish();
                    report("cannot write " + target.string());
                    return false;
                }
            }
            ++index;
            progress.frameDone(index);
            if (o.show) {
                run.display->show(resultWindow, frame);
                if (source->isStream() && run.display->waitKey(frameKeyWaitMs) >= 0) {
                    keyPressed = true;
                    break;
                }
            }
        }
    } catch (const std::exception& e) {
        progress.finish();
        report("cannot process " + name + " (frame " + std::to_string(index) + "): " + e.what());
        return false;
    }
    progress.finish();
    // The last frame of an input stays up until a key, as at the end of a
    // session's stream.
    if (o.show && index > 0 && !keyPressed && !interrupted) run.display->waitKey(0);
    return true;
}

// The face cascade to load: the one given, else the working directory's,
// else OpenCV's installed copy.
std::string faceCascadePath(const Options& o) {
    if (o.cascade) return *o.cascade;
    std::error_code ec;
    if (fs::exists(faceCascadeFile, ec)) return faceCascadeFile;
    return std::string(VELMORA_CASCADE_DIR) + "/" + faceCascadeFile;
}

int run(const Options& o) {
    Run run{o, {}, {}, {}};
    const std::string facePath = faceCascadePath(o);
    std::string why;
    if (!loadCascade(run.face, facePath, &why)) {
        writeError(cascadeLoadError + ": " + facePath + ": " + why);
        return exitUsage;
    }
    if (o.nested && !loadCascade(run.nested, *o.nested, &why)) {
        writeError(cascadeLoadError + ": " + *o.nested + ": " + why);
        return exitUsage;
    }
    if (o.outputDir) {
        std::error_code ec;
        fs::create_directories(*o.outputDir, ec);
        if (!fs::is_directory(*o.outputDir, ec)) {
            report("cannot use " + *o.outputDir + " as the output folder");
            return exitUsage;
        }
    }
    if (o.show) {
        // Without one, the window toolkit would abort the process.
        if (!haveDisplay()) {
            report("--show needs a display (DISPLAY is not set)");
            return exitUsage;
        }
        run.display.emplace();
        run.display->createWindow(resultWindow);
        // Qt adopts the user's locale when the window opens; the numbers in
        // the time and JSON lines keep their decimal point whatever it is.
        std::setlocale(LC_NUMERIC, "C");
    }

    // Ctrl+C ends the current frame cleanly, so that what was written stays whole.
    std::signal(SIGINT, onInterrupt);
    int status = exitOk;
    for (const Input& input : o.inputs) {
        if (interrupted) break;
        if (!processInput(run, input)) status = exitInputFailed;
    }
    if (run.display) run.display->destroyWindow(resultWindow);
    std::fflush(stdout);
    return interrupted ? exitInterrupted : status;
}

}  // namespace

int main(int argc, char** argv) {
    const ParsedCommandLine parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.action) {
        case ParsedCommandLine::Action::Help:
            std::fputs(helpText().c_str(), stdout);
            return exitOk;
        case ParsedCommandLine::Action::Version:
            std::printf("%s %s\n", programName, VELMORA_VERSION);
            return exitOk;
        case ParsedCommandLine::Action::UsageError:
            report(parsed.error + " (see --help)");
            return exitUsage;
        case ParsedCommandLine::Action::Run:
            break;
    }
    try {
        return run(parsed.options);
    } catch (const std::exception& e) {
        // Not expected (per-input failures are handled above); still one line, never an abort.
        report(std::string("failed: ") + e.what());
        return exitInputFailed;
    }
}
