// velmora-detect: the program's per-frame detection over image files, video
// files and cameras, for scripts and batch work.
#include "detect/cascade_file.h"
#include "detect/frame_marking.h"
#include "detect/highgui_ports.h"
#include "detect/markers.h"
#include "detect/session.h"
#include "tools/json_record.h"
#include "tools/options.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <deque>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr int interruptCheckMs = 100;  // how long an endless key wait may ignore Ctrl+C
// Standard input is read whole before decoding; an image larger than this
// is not one the pixel cap would let through anyway.
constexpr std::size_t maxStdinBytes = std::size_t{1} << 30;
const std::string stdinName = "-";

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

// The window toolkit aborts the whole process when its display cannot be
// reached, so the tool tries the display itself first. Qt 5 shows windows
// through X unless told otherwise; another platform named in
// QT_QPA_PLATFORM is left to Qt.
std::string displayProblem() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::strncmp(platform, "xcb", 3) != 0) return "";
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "--show needs a display (DISPLAY is not set)";
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (failed) return std::string("--show cannot open the display '") + display + "'";
    return "";
}

// Qt's platform plugin logs its own complaints (X errors, missing input
// methods) on standard error, which carries only the tool's lines.
void quietToolkitLog() {
    const char* rules = std::getenv("QT_LOGGING_RULES");
    std::string all = rules && *rules ? std::string(rules) + ";" : "";
    all += "qt.qpa.*=false";
    ::setenv("QT_LOGGING_RULES", all.c_str(), 1);
}

// A closed standard stream would hand its number to the next file opened,
// and frame lines would land in an output PNG. Each is held open on
// /dev/null the wrong way round, so that using it fails as it would closed.
void holdStandardDescriptors() {
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", fd == STDIN_FILENO ? O_WRONLY : O_RDONLY);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

// What a failed write of standard output gives, or "" when all went out.
std::string stdoutWriteError(bool flush) {
    errno = 0;
    if (flush ? std::fflush(stdout) == 0 && !std::ferror(stdout) : !std::ferror(stdout)) return "";
    // The failed write's errno may be gone; a second flush fails the same way.
    if (errno == 0) std::fflush(stdout);
    return errno ? std::strerror(errno) : "unknown error";
}

void writeError(const std::string& line) {
    // Frame lines written so far come first when both streams share a terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", oneLine(line).c_str());
    std::fflush(stderr);
}

void report(const std::string& message) { writeError(std::string(programName) + ": " + message); }

std::string toText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Codec libraries (libpng, libjpeg, FFmpeg) write their own warnings straight
// to standard error. The tool speaks in its own words: what they write while
// they decode is caught, and its first line becomes the detail of the tool's
// warning that the input is damaged.
class CodecMessages {
public:
    CodecMessages() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = ::dup(STDERR_FILENO);
        if (file_ && saved_ >= 0) ::dup2(::fileno(file_), STDERR_FILENO);
    }
    ~CodecMessages() {
        restore();
        if (file_) std::fclose(file_);
    }
    CodecMessages(const CodecMessages&) = delete;
    CodecMessages& operator=(const CodecMessages&) = delete;

    // Ends the capture; the first line written, "" when none. libpng's
    // warnings are about metadata (a colour profile, say), never missing
    // pixels: libpng fails the read outright when pixels are lost.
    std::string firstLine() {
        restore();
        if (!file_) return "";
        std::rewind(file_);
        char line[512];
        while (std::fgets(line, sizeof line, file_)) {
            const std::string text = oneLine(line);
            if (!text.empty() && text.rfind("libpng warning:", 0) != 0) return text;
        }
        return "";
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
        saved_ = -1;
    }
    std::FILE* file_ = nullptr;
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
    // What went wrong while decoding, in the codec's words; "" for a clean decode.
    virtual std::string damage() const { return ""; }
};

class ImageSource : public FrameSource {
public:
    ImageSource(cv::Mat image, std::string damage) : image_(std::move(image)), damage_(std::move(damage)) {}
    bool next(cv::Mat& frame) override {
        if (image_.empty()) return false;
        frame = std::move(image_);
        image_.release();
        return true;
    }
    long total() const override { return 1; }
    bool isStream() const override { return false; }
    std::string damage() const override { return damage_; }

private:
    cv::Mat image_;
    std::string damage_;
};

class VideoSource : public FrameSource {
public:
    // `pending`: frames read while probing the file, with what the codec said.
    VideoSource(cv::VideoCapture capture, std::deque<cv::Mat> pending, std::string damage)
        : capture_(std::move(capture)), pending_(std::move(pending)),
          decoded_(static_cast<long>(pending_.size())), damage_(std::move(damage)) {
        const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
        total_ = count > 0 ? static_cast<long>(count) : 0;
    }
    bool next(cv::Mat& frame) override {
        if (!pending_.empty()) {
            frame = std::move(pending_.front());
            pending_.pop_front();
            return true;
        }
        CodecMessages codec;
        const bool read = capture_.read(frame) && !frame.empty();
        if (read) ++decoded_;
        if (const std::string said = codec.firstLine(); damage_.empty()) damage_ = said;
        return read;
    }
    long total() const override { return total_; }
    // A decode error, or fewer frames than the container declares (a file
    // cut short keeps its header's count).
    std::string damage() const override {
        std::string said = damage_.empty() ? "" : " (" + damage_ + ")";
        if (total_ > 0 && decoded_ < total_)
            return "only " + std::to_string(decoded_) + " of its " + std::to_string(total_) +
                   " frames could be decoded" + said;
        return damage_.empty() ? "" : "decode error" + said;
    }

private:
    cv::VideoCapture capture_;
    std::deque<cv::Mat> pending_;
    long total_ = 0;
    long decoded_ = 0;
    std::string damage_;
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

// The whole of standard input, or false (with `why`) when it is too large or
// Ctrl+C came first.
bool readStdin(std::vector<unsigned char>& bytes, std::string& why) {
    unsigned char buf[65536];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0 && errno == EINTR && !interrupted) continue;
        if (n < 0) {
            why = interrupted ? "interrupted" : std::strerror(errno);
            return false;
        }
        if (bytes.size() + static_cast<std::size_t>(n) > maxStdinBytes) {
            why = "more than " + std::to_string(maxStdinBytes) + " bytes";
            return false;
        }
        bytes.insert(bytes.end(), buf, buf + n);
    }
}

bool isGif(const std::string& path) {
    char magic[6] = {};
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    const bool gif = std::fread(magic, 1, sizeof magic, f) == sizeof magic &&
                     (std::memcmp(magic, "GIF87a", 6) == 0 || std::memcmp(magic, "GIF89a", 6) == 0);
    std::fclose(f);
    return gif;
}

// Why a frame of `size` is refused under the pixel cap and the scale, or ""
// when it can be searched.
std::string sizeProblem(cv::Size size, const Options& o) {
    const auto pixels = [](cv::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); };
    const std::string cap = std::to_string(o.maxPixels) + " pixels (--max-pixels)";
    if (static_cast<long long>(size.width) * size.height > o.maxPixels)
        return pixels(size) + " pixels is over the cap of " + cap;
    const cv::Size detection = detectionImageSize(size, o.scale);
    if (static_cast<long long>(detection.width) * detection.height > o.maxPixels)
        return "its detection image of " + pixels(detection) + " at --scale " + toText(o.scale) +
               " is over the cap of " + cap;
    if (detection.width < 1 || detection.height < 1)
        return pixels(size) + " pixels leave nothing to search at --scale " + toText(o.scale);
    return "";
}

// Opens an input, or says in `why` what is wrong with it.
std::unique_ptr<FrameSource> openInput(const Input& input, const Options& o, std::string& why) {
    if (input.kind == Input::Kind::Camera) {
        if (auto camera = openV4l2Camera(input.camera)) return std::make_unique<CameraSource>(std::move(camera));
        why = "cannot open camera " + std::to_string(input.camera);
        return nullptr;
    }
    if (input.path == stdinName) {
        std::vector<unsigned char> bytes;
        if (!readStdin(bytes, why)) {
            why = "cannot read standard input: " + why;
            return nullptr;
        }
        CodecMessages codec;
        cv::Mat image = bytes.empty() ? cv::Mat() : cv::imdecode(bytes, cv::IMREAD_COLOR);
        if (!image.empty()) return std::make_unique<ImageSource>(std::move(image), codec.firstLine());
        why = "cannot read standard input: not an image that OpenCV can decode";
        return nullptr;
    }
    // Checked before anything opens it: opening a FIFO without a writer
    // would block, and a device can be read forever.
    if (const std::string problem = regularFileProblem(input.path); !problem.empty()) {
        why = "cannot read " + input.path + ": " + problem;
        return nullptr;
    }
    // Images first: FFmpeg would also open many of them, as one-frame videos.
    // Grey and 16-bit images are converted to the 8-bit colour the detector takes.
    {
        CodecMessages codec;
        cv::Mat image = cv::imread(input.path, cv::IMREAD_COLOR);
        if (!image.empty()) return std::make_unique<ImageSource>(std::move(image), codec.firstLine());
    }
    // FFmpeg only: GStreamer, tried first otherwise, is slow to give up on
    // files that are not media and talks on its own channels while it does.
    CodecMessages codec;
    cv::VideoCapture capture(input.path, cv::CAP_FFMPEG);
    if (capture.isOpened()) {
        // The frame size is known before a frame is decoded.
        const cv::Size size(static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                            static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
        if (const std::string problem = sizeProblem(size, o); size.area() > 0 && !problem.empty()) {
            why = "not reading " + input.path + ": " + problem;
            return nullptr;
        }
    }
    cv::Mat first;
    if (capture.isOpened() && capture.read(first) && !first.empty()) {
        std::deque<cv::Mat> pending{std::move(first)};
        // OpenCV reads no GIF itself; FFmpeg does, as a video. A GIF of one
        // frame is a picture, and is named like one.
        if (isGif(input.path) && capture.get(cv::CAP_PROP_FRAME_COUNT) <= 1) {
            cv::Mat second;
            if (!capture.read(second) || second.empty())
                return std::make_unique<ImageSource>(std::move(pending.front()), codec.firstLine());
            pending.push_back(std::move(second));
        }
        return std::make_unique<VideoSource>(std::move(capture), std::move(pending), codec.firstLine());
    }
    why = "cannot read " + input.path + ": not an image or video that OpenCV can decode";
    return nullptr;
}

std::string sourceName(const Input& input) {
    return input.kind == Input::Kind::Camera ? "camera:" + std::to_string(input.camera) : input.path;
}

std::string outputStem(const Input& input) {
    if (input.kind == Input::Kind::Camera) return "camera" + std::to_string(input.camera);
    if (input.path == stdinName) return "stdin";
    return fs::path(input.path).stem().string();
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

enum class Outcome {
    Done,
    Failed,      // could not be read or processed, or damaged: the run goes on
    WriteError,  // standard output failed: the run ends
};

// The unlimited wait on an input's last frame, in slices, so that Ctrl+C
// still ends the run; it ends as well when the user closes the window.
void waitForKeyOrInterrupt(Display& display) {
    while (!interrupted && display.waitKey(interruptCheckMs) < 0)
        if (!HighGuiDisplay::isVisible(resultWindow)) return;
}

Outcome processInput(Run& run, const Input& input) {
    const Options& o = run.options;
    std::string why;
    const std::unique_ptr<FrameSource> source = openInput(input, o, why);
    if (!source) {
        report(why);
        return Outcome::Failed;
    }
    const std::string name = sourceName(input);
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    Progress progress(name, source->total(), terminal && source->isStream());
    const auto fail = [&](const std::string& line) {
        progress.finish();
        report(line);
        return Outcome::Failed;
    };

    const FaceSearch search = o.all ? FaceSearch::All : FaceSearch::LargestOnly;
    cv::Mat frame;
    long index = 0;
    bool keyPressed = false;
    try {
        while (!interrupted && source->next(frame)) {
            if (const std::string problem = sizeProblem(frame.size(), o); !problem.empty())
                return fail("not processing " + name + ": " + problem);
            const FrameDetections detections = detectFrame(frame, run.face, run.nested, o.scale, search);
            if (o.json) {
                const FrameRecord record{name, index, frame.size(), &detections, o.scale,
                                         o.nested.has_value()};
                std::fputs(toJson(record).c_str(), stdout);
                std::fputc('\n', stdout);
            } else {
                writeDetectionTime(stdout, detections.detectionMs);
            }
            if (const std::string error = stdoutWriteError(false); !error.empty()) {
                progress.finish();
                report("write error: " + error);
                return Outcome::WriteError;
            }
            if (o.outputDir || o.show) drawDetections(frame, detections, o.scale);
            if (o.outputDir) {
                char suffix[32] = "";
                if (source->isStream()) std::snprintf(suffix, sizeof suffix, "-%06ld", index);
                const fs::path target = fs::path(*o.outputDir) / (outputStem(input) + suffix + ".png");
                std::error_code ec;
                if (input.kind == Input::Kind::File && fs::equivalent(target, input.path, ec))
                    return fail("not writing " + target.string() + ": it is the input itself");
                if (!cv::imwrite(target.string(), frame)) return fail("cannot write " + target.string());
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
        return fail("cannot process " + name + " (frame " + std::to_string(index) +
                    "): the detection failed (" + libraryErrorDetail(e) + ")");
    }
    progress.finish();
    // Damage is reported after what was decoded; a key or Ctrl+C that cut
    // the input short is no damage.
    const std::string damage = keyPressed || interrupted ? "" : source->damage();
    if (!damage.empty()) report("warning: " + name + " is damaged: " + damage);
    // The last frame of an input stays up until a key, as at the end of a
    // session's stream.
    if (o.show && index > 0 && !keyPressed) waitForKeyOrInterrupt(*run.display);
    return damage.empty() ? Outcome::Done : Outcome::Failed;
}

// Whether a file can be made in `dir`: permissions alone do not tell (root,
// read-only mounts), so one is made and removed.
std::string folderWriteProblem(const std::string& dir) {
    std::string probe = (fs::path(dir) / ".velmora-detect-XXXXXX").string();
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    ::unlink(probe.c_str());
    return "";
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
        if (const std::string problem = folderWriteProblem(*o.outputDir); !problem.empty()) {
            report("cannot write into the output folder " + *o.outputDir + ": " + problem);
            return exitUsage;
        }
    }
    if (o.show) {
        if (const std::string problem = displayProblem(); !problem.empty()) {
            report(problem);
            return exitUsage;
        }
        quietToolkitLog();
        run.display.emplace();
        run.display->createWindow(resultWindow);
        // Qt adopts the user's locale when the window opens; the numbers in
        // the time and JSON lines keep their decimal point whatever it is.
        std::setlocale(LC_NUMERIC, "C");
    }

    // Ctrl+C ends the current frame cleanly, so that what was written stays
    // whole. Not restarted: a read of standard input must give way to it.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    int status = exitOk;
    bool writeFailed = false;
    for (const Input& input : o.inputs) {
        if (interrupted) break;
        const Outcome outcome = processInput(run, input);
        if (outcome != Outcome::Done) status = exitInputFailed;
        writeFailed = outcome == Outcome::WriteError;
        if (writeFailed) break;
    }
    if (run.display) run.display->destroyWindow(resultWindow);
    // The last lines leave the buffer only now.
    if (const std::string error = stdoutWriteError(true); !error.empty() && !writeFailed) {
        report("write error: " + error);
        status = exitInputFailed;
    }
    return interrupted ? exitInterrupted : status;
}

}  // namespace

int main(int argc, char** argv) {
    holdStandardDescriptors();
    const ParsedCommandLine parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    switch (parsed.action) {
        case ParsedCommandLine::Action::Help:
            std::fputs(helpText().c_str(), stdout);
            break;
        case ParsedCommandLine::Action::Version:
            std::printf("%s %s\n", programName, VELMORA_VERSION);
            break;
        case ParsedCommandLine::Action::UsageError:
            report(parsed.error + " (see --help)");
            return exitUsage;
        case ParsedCommandLine::Action::Run:
            try {
                return run(parsed.options);
            } catch (const std::exception& e) {
                // Not expected (per-input failures are handled above); still one line, never an abort.
                report("failed: " + libraryErrorDetail(e));
                return exitInputFailed;
            }
    }
    // --help and --version: their text must have reached its reader.
    if (const std::string error = stdoutWriteError(true); !error.empty()) {
        report("write error: " + error);
        return exitInputFailed;
    }
    return exitOk;
}
