#include "frame_sources.h"

#include "velmora/detect.h"
#include "velmora/highgui_ports.h"
#include "velmora/session.h"
#include "file_kind.h"
#include "photo_orientation.h"
#include "signals.h"
#include "velmora/video_input.h"

#include <opencv2/imgcodecs.hpp>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace velmora::tool {
namespace {

// Standard input is read whole before decoding; an image larger than this
// is not one the pixel cap would let through anyway.
constexpr std::size_t maxStdinBytes = std::size_t{1} << 30;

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
    ImageSource(cv::Mat image, std::string damage, std::optional<int> jpegQuality = std::nullopt)
        : image_(std::move(image)), damage_(std::move(damage)), jpegQuality_(jpegQuality) {}
    bool next(cv::Mat& frame) override {
        if (image_.empty()) return false;
        frame = std::move(image_);
        image_.release();
        return true;
    }
    long total() const override { return 1; }
    bool isStream() const override { return false; }
    std::string damage() const override { return damage_.empty() ? "" : "decode error (" + damage_ + ")"; }
    std::optional<int> jpegQuality() const override { return jpegQuality_; }

private:
    cv::Mat image_;
    std::string damage_;
    std::optional<int> jpegQuality_;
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
    if (jpeg.exifSegments > maxKeptExif)
        return "a JPEG with " + std::to_string(jpeg.exifSegments) + " EXIF segments, where a camera writes one";
    return "";
}

// A JPEG is read as a photo whatever follows its first image (a gain map, a
// depth map, the second picture of an MPO), which is never decoded: only
// pictures without what cameras write before them (a raw MJPEG stream's
// frames) are taken for a stream.
bool jpegStream(const JpegLayout& jpeg) { return jpeg.moreImages && !jpeg.cameraSegments; }

// OpenCV reads the orientation from a JPEG's first APP1 segment only, which
// is XMP in many an edited photo: the orientation is read here from the EXIF
// segment wherever it stands, and the decoder is told to leave the pixels
// as stored.
constexpr int jpegReadFlags = cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION;

// The bounds of the quality a JPEG photo is written back at: about its own,
// as its tables say, so that it comes back at about its size; never so low
// that the encoder's own loss shows, nor above what a camera's finest gives.
constexpr int minJpegQuality = 50;
constexpr int maxJpegQuality = 95;

int writtenQuality(const JpegLayout& jpeg) {
    return std::clamp(ijgQuality(jpeg).value_or(maxJpegQuality), minJpegQuality, maxJpegQuality);
}

// Whether the EXIF orientation of a JPEG is known for sure (in
// `orientation`), else why not: a photo that viewers might show turned some
// other way than the one searched is not read at all.
bool orientationKnown(const JpegLayout& jpeg, int& orientation, std::string& why) {
    std::string problem;
    const std::optional<int> found = exifOrientation(jpeg.exif, problem);
    if (!found) {
        why = problem + ", so how viewers turn it is not known";
        return false;
    }
    orientation = *found;
    return true;
}

// A JPEG photo decoded from its stored pixels, turned as viewers show it.
std::unique_ptr<FrameSource> jpegPhoto(cv::Mat stored, std::string said, const JpegLayout& jpeg, int orientation) {
    turnAsShown(stored, orientation);
    return std::make_unique<ImageSource>(std::move(stored), std::move(said), writtenQuality(jpeg));
}

// Why a file that an image reader took could not be decoded, with what the
// codec said.
std::string undecodable(const std::string& path, const std::string& said) {
    return "cannot read " + path + ": an image that OpenCV cannot decode (damaged" +
           (said.empty() ? std::string(")") : ": " + said + ")");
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
    int orientation = 1;
    if (jpeg.jpeg && !orientationKnown(jpeg, orientation, why)) {
        why = "not reading standard input: " + why;
        return nullptr;
    }
    CodecMessages codec;
    cv::Mat image = bytes.empty() ? cv::Mat() : cv::imdecode(bytes, jpeg.jpeg ? jpegReadFlags : cv::IMREAD_COLOR);
    if (!image.empty()) {
        if (jpeg.jpeg) return jpegPhoto(std::move(image), codec.firstLine(), jpeg, orientation);
        return std::make_unique<ImageSource>(std::move(image), codec.firstLine());
    }
    why = "cannot read standard input: not an image that OpenCV can decode";
    return nullptr;
}

// A video file's frames, read by the anonymisation library's reader.
class VideoSource : public FrameSource {
public:
    explicit VideoSource(std::unique_ptr<VideoInput> video) : video_(std::move(video)) {}
    bool next(cv::Mat& frame) override { return video_->next(frame); }
    long total() const override { return video_->total(); }
    bool isStream() const override { return video_->isStream(); }
    std::string damage() const override { return video_->damage(); }
    std::optional<double> timeMs() const override { return video_->timeMs(); }
    VideoInput* video() override { return video_->video(); }

private:
    std::unique_ptr<VideoInput> video_;
};

// Videos through FFmpeg's libraries, from the descriptor checked.
std::unique_ptr<FrameSource> openVideo(FileDescriptor file, const std::string& path, const Options& o,
                                       std::string& why) {
    VideoRefusal refusal;
    std::unique_ptr<VideoInput> video = VideoInput::open(
        std::move(file), path, o.maxPixels, [&o](cv::Size size) { return sizeProblem(size, o); }, writesVideos(o),
        refusal);
    if (video) return std::make_unique<VideoSource>(std::move(video));
    why = refusal.kind == VideoRefusal::Kind::Refused
              ? "not reading " + path + ": " + refusal.why
              : "cannot read " + path + ": not an image or video that OpenCV can decode";
    return nullptr;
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
    if (jpeg.jpeg && !jpegStream(jpeg) && cv::haveImageReader(held)) {
        int orientation = 1;
        if (!orientationKnown(jpeg, orientation, why)) {
            why = "not reading " + input.path + ": " + why;
            return nullptr;
        }
        CodecMessages codec;
        cv::Mat image = cv::imread(held, jpegReadFlags);
        const std::string said = codec.firstLine();
        if (!image.empty()) return jpegPhoto(std::move(image), said, jpeg, orientation);
        why = undecodable(input.path, said);
        return nullptr;
    }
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
        why = undecodable(input.path, said);
        return nullptr;
    }
    return openVideo(std::move(file.fd), input.path, o, why);
}

}  // namespace velmora::tool
