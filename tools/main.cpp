// velmora-detect: the program's per-frame detection over image files, video
// files and cameras, for scripts and batch work.
#include "velmora/detect.h"
#include "tools/frame_record.h"
#include "tools/input_list.h"
#include "tools/options.h"
#include "tools/output_folder.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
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
constexpr int exitNoFace = 3;  // --quiet
constexpr int frameKeyWaitMs = 10;    // as a detection session waits
constexpr int interruptCheckMs = 100;  // how long an endless key wait may ignore Ctrl+C
// Standard input is read whole before decoding; an image larger than this
// is not one the pixel cap would let through anyway.
constexpr std::size_t maxStdinBytes = std::size_t{1} << 30;

// The signal that asked the run to end (SIGINT or SIGTERM), 0 while none did.
volatile std::sig_atomic_t interrupted = 0;

void onInterrupt(int signal) {
    // A second signal does not wait for the frame: a camera that hangs must
    // not hold the user hostage. The PNG being written goes with the process.
    if (interrupted) {
        removePendingOutput();
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    interrupted = signal;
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

// Writes all of `text` to `fd`: one write call unless the system takes
// less. Returns the system's reason for a failure, "" when all went out.
std::string writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
    return "";
}

// Whether a progress line stands unfinished on the terminal; any other line
// there wipes it first.
bool progressShown = false;
const bool stdoutIsTerminal = ::isatty(STDOUT_FILENO) == 1;

void wipeProgress() {
    if (!progressShown) return;
    writeAll(STDERR_FILENO, "\r\x1b[K");
    progressShown = false;
}

// One line of standard output in one write, so that it reaches a pipe whole
// (lines up to the pipe buffer's 4096 bytes are never interleaved with
// another writer's) and at once, never held in a buffer that Ctrl+C or
// SIGTERM would lose. The system's reason for a failure, "" when it went out.
std::string writeLine(const std::string& line) {
    if (stdoutIsTerminal) wipeProgress();
    return writeAll(STDOUT_FILENO, line + "\n");
}

void report(const std::string& message) {
    wipeProgress();
    writeAll(STDERR_FILENO, printable(oneLine(std::string(programName) + ": " + message)) + "\n");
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
    // Where the frame last given lies in the source, when the source says.
    virtual std::optional<double> timeMs() const { return std::nullopt; }
};

// A video frame with its time in the video.
struct TimedFrame {
    cv::Mat image;
    double ms = 0;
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
    VideoSource(cv::VideoCapture capture, std::deque<TimedFrame> pending, std::string damage)
        : capture_(std::move(capture)), pending_(std::move(pending)),
          decoded_(static_cast<long>(pending_.size())), damage_(std::move(damage)) {
        const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
        total_ = count > 0 ? static_cast<long>(count) : 0;
    }
    bool next(cv::Mat& frame) override {
        if (!pending_.empty()) {
            frame = std::move(pending_.front().image);
            timeMs_ = pending_.front().ms;
            pending_.pop_front();
            return true;
        }
        CodecMessages codec;
        const bool read = capture_.read(frame) && !frame.empty();
        if (read) ++decoded_, timeMs_ = capture_.get(cv::CAP_PROP_POS_MSEC);
        if (const std::string said = codec.firstLine(); damage_.empty()) damage_ = said;
        return read;
    }
    long total() const override { return total_; }
    std::optional<double> timeMs() const override { return timeMs_; }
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
    std::deque<TimedFrame> pending_;
    double timeMs_ = 0;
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
        return "its detection image of " + pixels(detection) + " at --scale " + gFormat(o.scale) +
               " is over the cap of " + cap;
    if (detection.width < 1 || detection.height < 1)
        return pixels(size) + " pixels leave nothing to search at --scale " + gFormat(o.scale);
    return "";
}

// Why `path` cannot be read as an input, in the system's words; "" when it
// can. A FIFO without a writer would block, and a device can be read forever.
std::string inputFileProblem(const std::string& path) { return openRegularFile(path).problem; }

// Opens an input, or says in `why` what is wrong with it.
std::unique_ptr<FrameSource> openInput(const Input& input, const Options& o, std::string& why) {
    if (input.kind == Input::Kind::Camera) {
        if (auto camera = openV4l2Camera(input.camera)) return std::make_unique<CameraSource>(std::move(camera));
        why = "cannot open camera " + std::to_string(input.camera);
        return nullptr;
    }
    if (input.path == stdinName && !input.listed) {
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
    if (const std::string problem = inputFileProblem(input.path); !problem.empty()) {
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
        std::deque<TimedFrame> pending{{std::move(first), capture.get(cv::CAP_PROP_POS_MSEC)}};
        // OpenCV reads no GIF itself; FFmpeg does, as a video. A GIF of one
        // frame is a picture, and is named like one.
        if (isGif(input.path) && capture.get(cv::CAP_PROP_FRAME_COUNT) <= 1) {
            cv::Mat second;
            if (!capture.read(second) || second.empty())
                return std::make_unique<ImageSource>(std::move(pending.front().image), codec.firstLine());
            pending.push_back({std::move(second), capture.get(cv::CAP_PROP_POS_MSEC)});
        }
        return std::make_unique<VideoSource>(std::move(capture), std::move(pending), codec.firstLine());
    }
    why = "cannot read " + input.path + ": not an image or video that OpenCV can decode";
    return nullptr;
}

// The dialog's own per-frame line, without its newline.
std::string detectionTimeLine(double ms) {
    char* text = nullptr;
    std::size_t size = 0;
    std::FILE* line = ::open_memstream(&text, &size);
    if (!line) throw std::bad_alloc();
    writeDetectionTime(line, ms);
    std::fclose(line);
    std::string result(text, size);
    std::free(text);
    if (!result.empty() && result.back() == '\n') result.pop_back();
    return result;
}

std::string sourceName(const Input& input) {
    return input.kind == Input::Kind::Camera ? "camera:" + std::to_string(input.camera) : input.path;
}

std::string outputStem(const Input& input) {
    if (input.kind == Input::Kind::Camera) return "camera" + std::to_string(input.camera);
    if (input.path == stdinName && !input.listed) return "stdin";
    return fs::path(input.path).stem().string();
}

// Updates one line in place on a terminal's standard error, at most ten
// times a second; silent everywhere else, so that logs and pipes never fill
// with carriage returns. `unit` is counted: "frames" of a video, "files" of
// a batch.
class Progress {
public:
    Progress(std::string name, long total, const char* unit, bool enabled)
        : name_(std::move(name)), total_(total), unit_(unit), enabled_(enabled),
          start_(std::chrono::steady_clock::now()) {}

    void done(long count) {
        if (!enabled_) return;
        const auto now = std::chrono::steady_clock::now();
        if (count != total_ && drawn_ && now - lastDrawn_ < std::chrono::milliseconds(100)) return;
        lastDrawn_ = now;
        drawn_ = true;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        char rate[64];
        std::snprintf(rate, sizeof rate, "%.1f %s/s", seconds > 0 ? count / seconds : 0.0, unit_);
        const std::string of = total_ > 0 ? " of " + std::to_string(total_) : "";
        // A video's line names it and counts its frames; a batch's counts files.
        const std::string text = name_.empty()
                                     ? std::to_string(count) + of + " " + unit_ + ", " + rate
                                     : name_ + ": frame " + std::to_string(count) + of + ", " + rate;
        writeAll(STDERR_FILENO, "\r" + text + "\x1b[K");
        progressShown = true;
    }

    // Leaves the last state standing on its own line.
    void finish() {
        if (enabled_ && drawn_ && progressShown) writeAll(STDERR_FILENO, "\n");
        if (drawn_) progressShown = false;
        drawn_ = false;
    }

    ~Progress() { finish(); }

private:
    std::string name_;
    long total_;
    const char* unit_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDrawn_;
};

struct Run {
    const Options& options;
    FaceCascade face;
    FaceCascade nested;
    std::optional<HighGuiDisplay> display;
    std::optional<OutputFolder> output;
    bool faceFound = false;
};

enum class Outcome {
    Done,
    Failed,      // could not be read or processed, or damaged: the run goes on
    WriteError,  // standard output failed: the run ends
    FaceFound,   // --quiet: the answer is known, the run ends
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
    Progress progress(name, source->total(), "frames", terminal && source->isStream() && !o.quiet);
    const auto fail = [&](const std::string& line) {
        progress.finish();
        report(line);
        return Outcome::Failed;
    };

    const FaceSearch search = o.all ? FaceSearch::All : FaceSearch::LargestOnly;
    cv::Mat frame;
    long index = 0;
    bool keyPressed = false;
    bool outputFailed = false;
    try {
        while (!interrupted && source->next(frame)) {
            if (const std::string problem = sizeProblem(frame.size(), o); !problem.empty())
                return fail("not processing " + name + ": " + problem);
            const FrameDetections detections = detectFrame(frame, run.face, run.nested, o.scale, search);
            if (!detections.faces.empty()) run.faceFound = true;
            if (o.quiet && run.faceFound) return Outcome::FaceFound;
            if (o.outputDir || o.show) drawDetections(frame, detections, o.scale);
            FrameRecord record{name, index, source->isStream(), source->timeMs(), frame.size(),
                               &detections, o.scale, o.nested.has_value(), std::nullopt};
            std::string outputProblem;
            if (o.outputDir) {
                char suffix[32] = "";
                if (source->isStream()) std::snprintf(suffix, sizeof suffix, "-%06ld", index);
                record.output = run.output->write(frame, outputStem(input) + suffix, outputProblem);
            }
            if (!o.quiet) {
                const std::string line = o.json        ? toJson(record)
                                         : o.timeLines ? detectionTimeLine(detections.detectionMs)
                                                       : toText(record);
                if (const std::string error = writeLine(line); !error.empty()) {
                    progress.finish();
                    report("write error: " + error);
                    return Outcome::WriteError;
                }
            }
            if (!outputProblem.empty()) {
                // The frame's line is out; the input still counts as failed.
                outputFailed = true;
                report("cannot write a marked frame of " + name + " into " + *o.outputDir + ": " + outputProblem);
            }
            ++index;
            progress.done(index);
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
    return damage.empty() && !outputFailed ? Outcome::Done : Outcome::Failed;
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

// Replaces every --files-from by the names it holds, read now, so that all
// inputs are known before the first frame. "" or why a list cannot be read.
std::string expandLists(std::vector<Input>& inputs, bool nulSeparated) {
    std::vector<Input> expanded;
    for (Input& input : inputs) {
        if (input.kind != Input::Kind::List) {
            expanded.push_back(std::move(input));
            continue;
        }
        const bool fromStdin = input.path == stdinName;
        // Lists may come through pipes and process substitution: any file will do.
        const int fd = fromStdin ? STDIN_FILENO : ::open(input.path.c_str(), O_RDONLY | O_NOCTTY);
        const std::string listName = fromStdin ? "standard input" : input.path;
        if (fd < 0) return "cannot read the list " + listName + ": " + std::strerror(errno);
        std::vector<std::string> names;
        std::string why;
        const bool read = readNameList(fd, nulSeparated ? '\0' : '\n', names, why);
        if (!fromStdin) ::close(fd);
        if (!read) return "cannot read the list " + listName + ": " + why;
        for (std::string& n : names) {
            Input named{Input::Kind::File, std::move(n), -1};
            named.listed = true;
            expanded.push_back(std::move(named));
        }
    }
    inputs = std::move(expanded);
    return "";
}

int run(Options o) {
    if (const std::string problem = expandLists(o.inputs, o.nulSeparated); !problem.empty()) {
        report(problem);
        return exitUsage;
    }
    Run run{o, {}, {}, {}, {}, false};
    const std::string facePath = faceCascadePath(o);
    std::string why;
    if (!loadCascade(run.face, facePath, &why)) {
        report("cannot load the cascade " + facePath + ": " + why);
        return exitUsage;
    }
    if (o.nested && !loadCascade(run.nested, *o.nested, &why)) {
        report("cannot load the cascade " + *o.nested + ": " + why);
        return exitUsage;
    }
    if (o.outputDir) {
        std::error_code ec, made;
        fs::create_directories(*o.outputDir, made);
        if (!fs::is_directory(*o.outputDir, ec)) {
            const std::string reason = fs::exists(*o.outputDir, ec) ? std::strerror(ENOTDIR) : made.message();
            report("cannot use " + *o.outputDir + " as the output folder: " + reason);
            return exitUsage;
        }
        if (const std::string problem = folderWriteProblem(*o.outputDir); !problem.empty()) {
            report("cannot write into the output folder " + *o.outputDir + ": " + problem);
            return exitUsage;
        }
        std::vector<std::string> files;
        for (const Input& input : o.inputs)
            if (input.kind == Input::Kind::File && (input.path != stdinName || input.listed))
                files.push_back(input.path);
        run.output.emplace(*o.outputDir, files);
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

    // Ctrl+C and SIGTERM end the run after the current frame, so that what
    // was written stays whole. Not restarted: a read of standard input must
    // give way to them.
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    int status = exitOk;
    const long files = static_cast<long>(std::count_if(o.inputs.begin(), o.inputs.end(), [](const Input& i) {
        return i.kind == Input::Kind::File;
    }));
    Progress batch("", files, "files", ::isatty(STDERR_FILENO) == 1 && files > 1 && !o.quiet);
    long filesDone = 0;
    for (const Input& input : o.inputs) {
        if (interrupted) break;
        const Outcome outcome = processInput(run, input);
        if (outcome == Outcome::Failed || outcome == Outcome::WriteError) status = exitInputFailed;
        if (outcome == Outcome::WriteError || outcome == Outcome::FaceFound) break;
        if (input.kind == Input::Kind::File) batch.done(++filesDone);
    }
    batch.finish();
    if (run.display) run.display->destroyWindow(resultWindow);
    if (interrupted) return 128 + interrupted;
    // As grep -q: a face found answers the question, whatever failed before it.
    if (o.quiet) return run.faceFound ? exitOk : status == exitOk ? exitNoFace : status;
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    holdStandardDescriptors();
    const ParsedCommandLine parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    std::string text;
    switch (parsed.action) {
        case ParsedCommandLine::Action::Help:
            text = helpText();
            break;
        case ParsedCommandLine::Action::Version:
            text = std::string(programName) + " " + VELMORA_VERSION + "\n";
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
    if (const std::string error = writeAll(STDOUT_FILENO, text); !error.empty()) {
        report("write error: " + error);
        return exitInputFailed;
    }
    return exitOk;
}
