// Video files read through FFmpeg's own libraries, from the descriptor that
// was checked and never by a name: the demuxer sees a stream of bytes that
// it cannot leave. Only media containers are taken, and any file a
// container names (a playlist's segments, a reference in a QuickTime file)
// is refused rather than opened.
#pragma once

#include "velmora/regular_file.h"
#include "velmora/av_handles.h"
#include "velmora/picture_geometry.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora {

// One decoded picture with where it lies in the video.
struct VideoFrame {
    // 8-bit BGR, turned and mirrored as a player shows it, at the stored
    // resolution: its pixels are VideoInput::pixelAspect() wide.
    cv::Mat image;
    // In the video stream's time base, from the container; nothing where
    // the stream has no timestamps of its own.
    std::optional<std::int64_t> pts;
    std::optional<double> timeMs;  // from the stream's start
};

// Why a file was not opened as a video.
struct VideoRefusal {
    enum class Kind {
        NotVideo,  // no container this tool reads took it, or it holds no picture
        Refused,   // taken by a demuxer this tool does not use (a playlist, say), or over the pixel cap
    };
    Kind kind = Kind::NotVideo;
    std::string why;  // for Refused: the reason, to follow "not reading NAME: "
};

class VideoInput {
public:
    // Why a frame of that size may not be decoded, or "".
    using SizeCheck = std::function<std::string(cv::Size)>;

    // Opens `file` as a video. `name` is the input's name: its extension
    // helps to tell formats that have no signature (a Targa); nothing is
    // opened by it. With `keepOtherStreams`, the packets of the audio and
    // subtitle streams read along the way are kept for takeOtherPacket().
    // The first frames are decoded at once: a container of a single picture
    // and no sound (a GIF of one frame) is then an image, not a stream.
    // `maxPixels` bounds what the decoders allocate; `sizeCheck` is asked
    // before the first picture is decoded, where the container states its
    // size, and of the first picture.
    static std::unique_ptr<VideoInput> open(FileDescriptor file, const std::string& name, long long maxPixels,
                                            const SizeCheck& sizeCheck, bool keepOtherStreams,
                                            VideoRefusal& refusal);
    ~VideoInput();
    VideoInput(const VideoInput&) = delete;
    VideoInput& operator=(const VideoInput&) = delete;

    // The next frame in presentation order; false at the end, or where the
    // video cannot go on (see damage()).
    bool nextFrame(VideoFrame& frame);
    // The oldest packet kept from another stream, or nothing.
    Packet takeOtherPacket();

    // The input as the tool's frame sources see it (tools/frame_sources.h):
    // each picture as a player shows it, square pixels and all.
    bool next(cv::Mat& frame);
    long total() const { return picture_ ? 1 : total_; }
    bool isStream() const { return !picture_; }
    std::string damage() const;
    std::optional<double> timeMs() const { return picture_ ? std::nullopt : lastTimeMs_; }
    VideoInput* video() { return picture_ ? nullptr : this; }

    const AVFormatContext& container() const { return *format_; }
    const AVStream& videoStream() const { return *format_->streams[stream_]; }
    // How the stored pictures are turned and mirrored to be shown, from the
    // stream's display matrix, else from the first picture's own (an H.264
    // display orientation message).
    Orientation orientation() const { return orientation_; }
    // The stored pictures' sample aspect ratio, {1, 1} where none is said.
    AVRational sampleAspect() const { return sampleAspect_; }
    // How many times as wide as high a pixel of VideoFrame::image shows.
    double pixelAspect() const;
    // `image` (a VideoFrame's) with square pixels, as a player shows it:
    // `image` itself where its pixels are square.
    cv::Mat squarePixels(const cv::Mat& image) const;
    // Whether frames carry the container's timestamps.
    bool timed() const { return timed_; }

private:
    VideoInput() = default;
    static int readFile(void* self, std::uint8_t* buffer, int size);
    static std::int64_t seekFile(void* self, std::int64_t offset, int whence);
    bool decodeNext(VideoFrame& frame);
    bool decodeOne(VideoFrame& frame, std::optional<std::int64_t>& own);
    bool mayLetGo() const;
    void keepTimesGoingForward(AVPacket& packet);
    bool receive(VideoFrame& frame, std::optional<std::int64_t>& own, bool& failed);
    void setTime(VideoFrame& frame, std::optional<std::int64_t> pts) const;
    bool toBgr(cv::Mat& bgr);
    std::string orientationProblem();
    void stop(const std::string& why);

    FileDescriptor file_;
    std::int64_t position_ = 0;
    IoContext io_;
    AVFormatContext* format_ = nullptr;  // owned: closed by avformat_close_input
    CodecContext decoder_;
    Scaler scaler_;
    Frame decoded_ = newFrame();
    Frame bgr_;  // what the scaler writes: libav's own padded rows
    Packet packet_ = newPacket();
    SizeCheck sizeCheck_;
    int stream_ = -1;
    Orientation orientation_;
    bool streamMatrix_ = false;
    AVRational sampleAspect_{1, 1};
    long long maxPixels_ = 0;
    bool keepOthers_ = false;
    bool timed_ = true;
    bool picture_ = false;
    bool overCap_ = false;
    bool drained_ = false;  // the demuxer ended and the decoder was told so
    bool finished_ = false;
    long total_ = 0;
    long decodedCount_ = 0;
    double fps_ = 0;
    std::optional<double> lastTimeMs_;
    cv::Size size_;
    // Times made to go forward as a player makes them (joined recordings,
    // a clock that restarts): the shift added to every stream's times, in
    // microseconds; and in each stream's own time base, the shift of its
    // own that keeps it in order, its last decoding time and the one
    // expected next.
    std::int64_t timeShift_ = 0;
    std::vector<std::int64_t> streamShift_;
    std::vector<std::optional<std::int64_t>> lastDts_, nextDts_;
    std::deque<VideoFrame> pending_;
    // Times stamped in decoding order (every packet's showing time its
    // decoding time, though the decoder puts pictures in another order):
    // whether every packet so far was so; the times of packets sent to the
    // decoder whose frames have not come out; the frames decoded and not
    // yet given, and the times of those (at the front) that take the
    // earliest time left rather than their own.
    bool decodingOrderTimes_ = true;
    std::multiset<std::int64_t> unseenTimes_;
    std::deque<VideoFrame> held_;
    std::multiset<std::int64_t> heldTimes_;
    std::deque<Packet> others_;
    std::string said_;     // the first complaint of the libraries
    std::string stopped_;  // why the frames ended early
};

// The demuxers taken: media containers and the elementary streams and
// picture sequences that the tool has always read. Short names as FFmpeg
// gives them.
bool isReadableContainer(const AVInputFormat& format);

}  // namespace velmora
