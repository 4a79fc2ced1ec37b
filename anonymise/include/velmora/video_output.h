// A video written back with its faces hidden: the pictures encoded anew
// with H.264 (libx264), each at its own time, the sound (and the subtitles, when asked)
// copied packet for packet, through a descriptor that the caller holds.
#pragma once

#include "velmora/regular_file.h"
#include "velmora/av_handles.h"
#include "velmora/video_input.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmora {

struct VideoSettings {
    int crf = 18;               // x264's constant rate factor
    bool keepMetadata = false;  // every tag, rather than only the harmless ones
    bool keepSubtitles = false;  // subtitle tracks copied as they are, rather than dropped
};

// The container a video input is written back in: its own where that can
// carry H.264 and every stream copied (MP4, MOV, Matroska), else Matroska.
struct VideoContainer {
    std::string muxer;      // FFmpeg's name: "mp4", "mov", "matroska"
    std::string extension;  // ".mp4", ".mov", ".mkv"
    // Whether it keeps a display matrix; where it does not, the pictures are
    // written upright instead.
    bool keepsRotation = false;
};
VideoContainer containerFor(const VideoInput& input, const std::string& inputName, const VideoSettings& settings);

// A track of the input that the video written leaves out.
struct DroppedTrack {
    int index = 0;     // the input's stream index, as ffprobe and ffmpeg's -map count
    std::string kind;  // "video", "cover picture", "sound", "subtitles", "data", "attachment"
};
// The input's tracks other than the pictures hidden that do not reach the
// video written in `container`, in the input's order.
std::vector<DroppedTrack> droppedTracks(const VideoInput& input, const VideoContainer& container,
                                        const VideoSettings& settings);

// Tags kept without --keep-metadata: what names or describes the work, never
// where, when or with what it was filmed.
bool isHarmlessTag(const std::string& key, bool ofStream);

class VideoOutput {
public:
    // Readies the video for `input`'s frames, written through `fd` (a new,
    // empty file that may be sought). Nothing, with `why`, when it cannot.
    static std::unique_ptr<VideoOutput> create(int fd, const VideoInput& input, const VideoContainer& container,
                                               const VideoSettings& settings, std::string& why);
    ~VideoOutput();
    VideoOutput(const VideoOutput&) = delete;
    VideoOutput& operator=(const VideoOutput&) = delete;

    // `upright` as VideoInput gave it (laid back as it is stored where the
    // display matrix is kept), at `pts` in the input stream's time base;
    // frames without a time are placed by the frame rate. False with why().
    bool writeFrame(const cv::Mat& upright, std::optional<std::int64_t> pts);
    // A packet of the input's other streams; packets of streams not carried
    // are dropped.
    bool writePacket(Packet packet);
    // Flushes the encoder and writes the container's index.
    bool finish();

    const std::string& why() const { return why_; }
    // The system's error that stopped a write (ENOSPC, say), or 0.
    int ioError() const { return ioError_; }
    long framesWritten() const { return frames_; }

private:
    VideoOutput() = default;
    static int writeFile(void* self, std::uint8_t* buffer, int size);
    static std::int64_t seekFile(void* self, std::int64_t offset, int whence);
    static int readBack(void* self, std::uint8_t* buffer, int size);
    static std::int64_t seekBack(void* self, std::int64_t offset, int whence);
    static int openBack(AVFormatContext* format, AVIOContext** io, const char* url, int flags, AVDictionary**);
    static int closeBack(AVFormatContext* format, AVIOContext* io);
    bool drainEncoder();
    bool fail(const std::string& what, int code);

    int fd_ = -1;
    std::int64_t position_ = 0;
    // The file written, opened again for reading: an MP4's index is moved
    // to its start once the pictures are written, so that a player can
    // start before it has the whole file.
    FileDescriptor readable_;
    std::int64_t readPosition_ = 0;
    IoContext readIo_;
    int ioError_ = 0;
    IoContext io_;
    AVFormatContext* format_ = nullptr;  // owned: freed with avformat_free_context
    CodecContext encoder_;
    Scaler scaler_;
    Frame picture_;
    Packet packet_ = newPacket();
    AVStream* video_ = nullptr;
    std::int64_t frameTicks_ = 1;  // in the input's time base, for frames without a time
    std::map<int, int> copied_;       // input stream -> output stream
    std::map<int, AVRational> copiedTimeBase_;
    Orientation laidBack_;  // how the pictures are stored in the file, from how they are shown
    std::optional<std::int64_t> lastPts_;
    long frames_ = 0;
    bool headerWritten_ = false;
    std::string why_;
};

}  // namespace velmora
