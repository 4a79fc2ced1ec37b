#include "tools/frame_sources.h"

#include "velmora/detect.h"
#include "tools/file_kind.h"
#include "tools/signals.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

namespace velmora::tool {
namespace {

// Standard input is read whole before decoding; an image larger than this
// is not one the pixel cap would let through anyway.
constexpr std::size_t maxStdinBytes = std::size_t{1} << 30;
// A container's time beyond this (about 30 years) is no time at all: FFmpeg's
// "no timestamp" comes through OpenCV as a huge negative or positive figure.
constexpr double maxPlausibleMs = 1e12;

std::string pixels(cv::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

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
    std::string damage() const override { return damage_.empty() ? "" : "decode error (" + damage_ + ")"; }

private:
    cv::Mat image_;
    std::string damage_;
};

// The pages of a multi-page image (TIFF), one decoded at a time, each from
// the file checked: `path` names the descriptor `held`.
class PageSource : public FrameSource {
public:
    PageSource(FileDescriptor held, std::string path, long pages)
        : held_(std::move(held)), path_(std::move(path)), pages_(pages) {}
    bool next(cv::Mat& frame) override {
        if (page_ >= pages_ || !damage_.empty()) return false;
        CodecMessages codec;
        std::vector<cv::Mat> one;
        const bool read = cv::imreadmulti(path_, one, static_cast<int>(page_), 1, cv::IMREAD_COLOR);
        const std::string said = codec.firstLine();
        if (!read || one.size() != 1 || one[0].empty()) {
            damage_ = "page " + std::to_string(page_) + " of " + std::to_string(pages_) + " could not be decoded" +
                      (said.empty() ? "" : " (" + said + ")");
            return false;
        }
        frame = std::move(one[0]);
        ++page_;
        return true;
    }
    long total() const override { return pages_; }
    std::string damage() const override { return damage_; }

private:
    FileDescriptor held_;
    std::string path_;
    long pages_;
    long page_ = 0;
    std::string damage_;
};

// A video frame with its time in the video.
struct TimedFrame {
    cv::Mat image;
    double ms = 0;
};

class VideoSource : public FrameSource {
public:
    // `pending`: the frames read while probing the file (one or two), with
    // what the codec said.
    VideoSource(cv::VideoCapture capture, std::deque<TimedFrame> pending, std::string damage)
        : capture_(std::move(capture)), pending_(std::move(pending)),
          decoded_(static_cast<long>(pending_.size())), said_(std::move(damage)) {
        const double count = capture_.get(cv::CAP_PROP_FRAME_COUNT);
        total_ = count > 0 && count < 1e9 ? static_cast<long>(count) : 0;
        fps_ = capture_.get(cv::CAP_PROP_FPS);
        size_ = pending_.front().image.size();
        // Streams without timestamps (raw H.264, a still image through FFmpeg)
        // give every frame 0, or FFmpeg's "no time" as a huge figure.
        timed_ = true;
        for (const TimedFrame& f : pending_)
            if (!(std::isfinite(f.ms) && f.ms >= 0 && f.ms < maxPlausibleMs)) timed_ = false;
        if (pending_.size() > 1 && !(pending_[1].ms > pending_[0].ms)) timed_ = false;
    }
    bool next(cv::Mat& frame) override {
        if (!stopped_.empty()) return false;
        if (!pending_.empty()) {
            frame = std::move(pending_.front().image);
            timeMs_ = pending_.front().ms;
            pending_.pop_front();
            return true;
        }
        CodecMessages codec;
        const bool read = capture_.read(frame) && !frame.empty();
        const std::string said = codec.firstLine();
        if (said_.empty()) said_ = said;
        if (!read) return false;
        // When the stream's frame size changes, OpenCV's converter fails
        // ("Slice parameters ... are invalid") and hands back the last good
        // picture again; a decoder that complains conceals what it lost. Such
        // frames were not decoded as themselves, and the input ends here.
        if (!said.empty()) {
            stopped_ = "decode error at frame " + std::to_string(decoded_) + " (" + said +
                       "); the frames from there on are not read";
            return false;
        }
        const cv::Size now(static_cast<int>(capture_.get(cv::CAP_PROP_FRAME_WIDTH)),
                           static_cast<int>(capture_.get(cv::CAP_PROP_FRAME_HEIGHT)));
        const cv::Size changed = frame.size() != size_ ? frame.size() : now.area() > 0 && now != size_ ? now : size_;
        if (changed != size_) {
            stopped_ = "its frame size changes from " + pixels(size_) + " to " + pixels(changed) + " at frame " +
                       std::to_string(decoded_) + "; the frames from there on are not read";
            return false;
        }
        ++decoded_;
        timeMs_ = capture_.get(cv::CAP_PROP_POS_MSEC);
        lastMs_ = timeMs_;
        return true;
    }
    long total() const override { return total_; }
    std::optional<double> timeMs() const override {
        if (timed_) return timeMs_;
        return std::nullopt;
    }
    std::string damage() const override {
        if (!stopped_.empty()) return stopped_;
        const std::string detail = said_.empty() ? "" : " (" + said_ + ")";
        if (total_ > 0 && decoded_ < total_ && !reachedTheEnd())
            return "only " + std::to_string(decoded_) + " of its " + std::to_string(total_) +
                   " frames could be decoded" + detail;
        return said_.empty() ? "" : "decode error" + detail;
    }

private:
    // A container may count frames that repeat the one before without a
    // picture of their own (AVI's empty chunks); the video is whole when its
    // last picture lies where the declared count puts the last frame. A file
    // cut short keeps its header's count and ends early.
    bool reachedTheEnd() const {
        if (!timed_ || !(fps_ > 0) || !said_.empty()) return false;
        const double lastFrameMs = (total_ - 1) * 1000.0 / fps_;
        return lastMs_ + 1000.0 / fps_ * 1.5 >= lastFrameMs;
    }

    cv::VideoCapture capture_;
    std::deque<TimedFrame> pending_;
    double timeMs_ = 0;
    double lastMs_ = 0;
    double fps_ = 0;
    bool timed_ = true;
    cv::Size size_;
    long total_ = 0;
    long decoded_ = 0;
    std::string said_;
    std::string stopped_;
};

// A camera that stalls (a hung USB camera, a virtual camera whose producer
// stopped) must not hold the run: Ctrl+C is looked at between short waits,
// and a camera silent as long as a session tolerates ends its stream as an
// unplugged one does, said as damage.
class CameraSource : public FrameSource {
public:
    explicit CameraSource(std::unique_ptr<Camera> camera) : camera_(std::move(camera)) {}
    bool next(cv::Mat& frame) override {
        const auto start = std::chrono::steady_clock::now();
        while (!interrupted) {
            if (std::optional<CameraFrame> f = camera_->grabWithin(std::chrono::milliseconds(100))) {
                if (f->image.empty()) return false;
                toWorkingImage(*f, frame);
                return true;
            }
            if (std::chrono::steady_clock::now() - start >= cameraSilenceLimit) {
                silent_ = true;
                return false;
            }
        }
        return false;
    }
    std::string damage() const override {
        if (!silent_) return "";
        return "it sent no frame for " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(cameraSilenceLimit).count()) +
               " s";
    }

private:
    std::unique_ptr<Camera> camera_;
    bool silent_ = false;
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

// Why an image's bytes are not handed to a decoder, "" when they may be.
std::string refusedImage(const unsigned char* head, std::size_t size, const JpegLayout& jpeg) {
    if (const std::string format = unreadableStillFormat(head, size); !format.empty())
        return "its format (" + format + ") is one this tool cannot decode; convert it to PNG";
    if (jpeg.scans > maxJpegScans)
        return "a JPEG of more than " + std::to_string(maxJpegScans) +
               " scans, which no encoder writes for one image and which would take long to decode";
    return "";
}

std::unique_ptr<FrameSource> openStdin(std::string& why) {
    std::vector<unsigned char> bytes;
    if (!readStdin(bytes, why)) {
        why = "cannot read standard input: " + why;
        return nullptr;
    }
    std::size_t at = 0;
    const JpegLayout jpeg = jpegLayout(
        [&](unsigned char* buf, std::size_t size) {
            const std::size_t n = std::min(size, bytes.size() - at);
            std::memcpy(buf, bytes.data() + at, n);
            at += n;
            return n;
        },
        maxJpegScans);
    if (const std::string refused = refusedImage(bytes.data(), bytes.size(), jpeg); !refused.empty()) {
        why = "not reading standard input: " + refused;
        return nullptr;
    }
    CodecMessages codec;
    cv::Mat image = bytes.empty() ? cv::Mat() : cv::imdecode(bytes, cv::IMREAD_COLOR);
    if (!image.empty()) return std::make_unique<ImageSource>(std::move(image), codec.firstLine());
    why = "cannot read standard input: not an image that OpenCV can decode";
    return nullptr;
}

// A link to `target` in a folder that only this process uses, ending as
// `like` does, for a library that reads meaning into a name's extension.
// Gone with the object; name() is "" where no link could be made.
class PrivateLink {
public:
    PrivateLink(const std::string& target, const std::string& like) {
        // TMPDIR where it names a folder that takes one more, else the
        // system's own, as the C library does for its temporary files.
        std::vector<std::filesystem::path> parents;
        std::error_code unusable;
        if (const std::filesystem::path tmpdir = std::filesystem::temp_directory_path(unusable); !unusable)
            parents.push_back(tmpdir);
        parents.emplace_back(P_tmpdir);
        for (const std::filesystem::path& parent : parents) {
            std::string folder = (parent / "velmora-detect-XXXXXX").string();
            if (::mkdtemp(folder.data())) {
                folder_ = std::move(folder);
                break;
            }
        }
        // Nowhere to make one: the decoder gets the descriptor's own name.
        if (folder_.empty()) return;
        const std::string name = folder_ + "/input" + std::filesystem::path(like).extension().string();
        if (::symlink(target.c_str(), name.c_str()) == 0) name_ = name;
    }
    ~PrivateLink() {
        if (!name_.empty()) ::unlink(name_.c_str());
        if (!folder_.empty()) ::rmdir(folder_.c_str());
    }
    PrivateLink(const PrivateLink&) = delete;
    PrivateLink& operator=(const PrivateLink&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string folder_;
    std::string name_;
};

// `held` names the file to decode; `path` is the input's name, for messages.
std::unique_ptr<FrameSource> openVideo(const std::string& held, const std::string& path, const Options& o,
                                       std::string& why) {
    // FFmpeg only: GStreamer, tried first otherwise, is slow to give up on
    // files that are not media and talks on its own channels while it does.
    CodecMessages codec;
    cv::VideoCapture capture(held, cv::CAP_FFMPEG);
    if (capture.isOpened()) {
        // The frame size is known before a frame is decoded.
        const cv::Size size(static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                            static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
        if (const std::string problem = sizeProblem(size, o); size.area() > 0 && !problem.empty()) {
            why = "not reading " + path + ": " + problem;
            return nullptr;
        }
    }
    cv::Mat first;
    if (!capture.isOpened() || !capture.read(first) || first.empty()) {
        why = "cannot read " + path + ": not an image or video that OpenCV can decode";
        return nullptr;
    }
    std::deque<TimedFrame> pending{{std::move(first), capture.get(cv::CAP_PROP_POS_MSEC)}};
    // A second frame tells whether the stream has timestamps at all, and a
    // GIF of one frame is a picture, named like one.
    cv::Mat second;
    if (capture.read(second) && !second.empty()) {
        pending.push_back({std::move(second), capture.get(cv::CAP_PROP_POS_MSEC)});
    } else if (capture.get(cv::CAP_PROP_FRAME_COUNT) <= 1) {
        return std::make_unique<ImageSource>(std::move(pending.front().image), codec.firstLine());
    }
    return std::make_unique<VideoSource>(std::move(capture), std::move(pending), codec.firstLine());
}

}  // namespace

std::string sizeProblem(cv::Size size, const Options& o) {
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

std::string decodeFailure(const std::exception& e, const Options& o, const std::string& name) {
    if (const auto* cv = dynamic_cast<const cv::Exception*>(&e)) {
        if (cv->err.find("CV_IO_MAX_IMAGE_PIXELS") != std::string::npos)
            return "not reading " + name + ": its header claims more than the cap of " +
                   std::to_string(o.maxPixels) + " pixels (--max-pixels)";
        if (cv->err.find("CV_IO_MAX_IMAGE_WIDTH") != std::string::npos ||
            cv->err.find("CV_IO_MAX_IMAGE_HEIGHT") != std::string::npos ||
            cv->err.find("size.width > 0") != std::string::npos || cv->err.find("size.height > 0") != std::string::npos)
            return "not reading " + name + ": its header claims a size that no image has";
    }
    return "cannot read " + name + ": the decoder failed (" + libraryErrorDetail(e) + ")";
}

std::unique_ptr<FrameSource> openInput(const Input& input, const Options& o, std::string& why) {
    if (input.kind == Input::Kind::Camera) {
        if (auto camera = openV4l2Camera(input.camera)) return std::make_unique<CameraSource>(std::move(camera));
        why = "cannot open camera " + std::to_string(input.camera);
        return nullptr;
    }
    if (input.path == stdinName && !input.listed) return openStdin(why);

    // A FIFO without a writer would block, and a device can be read forever.
    RegularFile file = openRegularFile(input.path);
    if (!file.problem.empty()) {
        why = "cannot read " + input.path + ": " + file.problem;
        return nullptr;
    }
    unsigned char head[65536];
    const ssize_t got = ::pread(file.fd.get(), head, sizeof head, 0);
    const std::size_t headSize = got > 0 ? static_cast<std::size_t>(got) : 0;
    off_t offset = 0;
    const JpegLayout jpeg = jpegLayout(
        [&](unsigned char* buf, std::size_t size) {
            const ssize_t n = ::pread(file.fd.get(), buf, size, offset);
            if (n <= 0) return std::size_t{0};
            offset += n;
            return static_cast<std::size_t>(n);
        },
        maxJpegScans);
    if (const std::string refused = refusedImage(head, headSize, jpeg); !refused.empty()) {
        why = "not reading " + input.path + ": " + refused;
        return nullptr;
    }
    // The decoders open the file again, by a name of their own: the one of
    // the descriptor held, so that they read the file checked, whatever the
    // input's name leads to by now (another file, a FIFO that would block).
    std::string held = descriptorName(file.fd.get());
    if (held.empty()) held = input.path;  // without /proc, only the name is left
    // Images through the image codecs, which read the header and refuse a
    // size over the cap before they allocate; streams of pictures (a raw
    // MJPEG file, an animated PNG) and videos through FFmpeg.
    if (cv::haveImageReader(held) && !jpeg.moreImages && !isAnimatedPng(head, headSize)) {
        std::size_t pages = 0;
        {
            CodecMessages quiet;  // the header's warnings come again, and are caught, when the pixels are read
            pages = cv::imcount(held, cv::IMREAD_COLOR);
        }
        if (pages > 1) return std::make_unique<PageSource>(std::move(file.fd), held, static_cast<long>(pages));
        // Grey and 16-bit images are converted to the 8-bit colour the detector takes.
        CodecMessages codec;
        cv::Mat image = cv::imread(held, cv::IMREAD_COLOR);
        const std::string said = codec.firstLine();
        if (!image.empty()) return std::make_unique<ImageSource>(std::move(image), said);
        why = "cannot read " + input.path + ": an image that OpenCV cannot decode (damaged" +
              (said.empty() ? std::string(")") : ": " + said + ")");
        return nullptr;
    }
    // FFmpeg takes some formats (a Targa, a raw stream) from the extension.
    const PrivateLink link(held, input.path);
    return openVideo(link.name().empty() ? held : link.name(), input.path, o, why);
}

}  // namespace velmora::tool
