#include "velmora/video_output.h"

#include "velmora/video_colour.h"

extern "C" {
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
}

#include <opencv2/core.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

namespace velmora {
namespace {

constexpr int ioBufferSize = 1 << 16;
// Where a stream states no rate, frames without times are this far apart.
constexpr AVRational fallbackRate{25, 1};

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Streams that go along with the pictures: the sound, and the subtitles
// when asked for. Subtitles are text or pictures that the tool cannot
// search for faces and places (a drone writes its position into one, an ASS
// header names its author); data streams (GPS tracks, timecodes),
// attachments and other pictures (a second angle, a cover) may hold what
// was to be hidden too. All of them are left out.
bool carried(const VideoInput& input, unsigned index, const VideoSettings& settings) {
    const AVStream* st = input.container().streams[index];
    if (static_cast<int>(index) == input.videoStream().index || st->discard == AVDISCARD_ALL) return false;
    const AVMediaType type = st->codecpar->codec_type;
    return type == AVMEDIA_TYPE_AUDIO || (type == AVMEDIA_TYPE_SUBTITLE && settings.keepSubtitles);
}

// Whether stream `index` goes into a file of `format`: carried, and of a
// codec the format takes. What the writer copies and what the line says was
// dropped are this one answer.
bool copiedInto(const AVOutputFormat* format, const VideoInput& input, unsigned index, const VideoSettings& settings) {
    return format && carried(input, index, settings) &&
           avformat_query_codec(format, input.container().streams[index]->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 1;
}

bool canCarry(const char* muxer, const VideoInput& input, const VideoSettings& settings) {
    const AVOutputFormat* format = av_guess_format(muxer, nullptr, nullptr);
    if (!format || avformat_query_codec(format, AV_CODEC_ID_H264, FF_COMPLIANCE_NORMAL) != 1) return false;
    for (unsigned i = 0; i < input.container().nb_streams; ++i)
        if (carried(input, i, settings) &&
            avformat_query_codec(format, input.container().streams[i]->codecpar->codec_id, FF_COMPLIANCE_NORMAL) != 1)
            return false;
    return true;
}

// The colour the encoded YUV has: the input's primaries and transfer, which
// the pictures keep through BGR untouched, and the matrix they are
// converted with (velmora/video_colour.h). Never an RGB flag, which would
// have players read the YUV as RGB; studio range, as the converter writes.
void setColour(AVCodecContext& enc, const AVCodecParameters& input) {
    enc.color_primaries = av_color_primaries_name(input.color_primaries) ? input.color_primaries
                                                                          : AVCOL_PRI_UNSPECIFIED;
    enc.color_trc = av_color_transfer_name(input.color_trc) ? input.color_trc : AVCOL_TRC_UNSPECIFIED;
    enc.colorspace = writtenMatrix(input.color_space);
    enc.color_range = AVCOL_RANGE_MPEG;
}

// MP4 and MOV store each frame's duration and the offset of its showing
// from its decoding (which the encoder's B-frames need, up to a few frames)
// in 32 bits of the stream's time base; and FFmpeg's own reader (ffprobe,
// ffmpeg, the players built on it) throws away every offset of a track
// where one is longer than 2^28 ticks ("CTTS invalid"), then shows the
// frames at their decoding times and loses the first behind the edit list.
// x264's offsets reach three frames: a time-lapse of a frame every 100 s in
// microseconds (3e8 ticks) is read back with frames lost and times wrong,
// one every 80 s (2.4e8) whole. Frames far apart in a fine time base go
// into Matroska, which keeps every frame's time.
bool movKeepsTimes(const VideoInput& input) {
    const AVStream& st = input.videoStream();
    if (st.time_base.num <= 0 || st.time_base.den <= 0) return true;
    double apart = 0;  // seconds between frames, as far as the container says
    for (const AVRational rate : {st.r_frame_rate, st.avg_frame_rate})
        if (rate.num > 0 && rate.den > 0) apart = std::max(apart, av_q2d(av_inv_q(rate)));
    if (st.nb_frames > 1 && st.duration > 0)
        apart = std::max(apart, static_cast<double>(st.duration) * av_q2d(st.time_base) / st.nb_frames);
    const double ticks = apart / av_q2d(st.time_base);
    constexpr double framesReordered = 4;  // x264's B-frames and one to spare
    constexpr double longestOffsetRead = 1 << 28;
    return ticks * framesReordered < longestOffsetRead;
}

void copyTags(AVDictionary** to, const AVDictionary* from, bool ofStream, bool keepAll) {
    const AVDictionaryEntry* tag = nullptr;
    while ((tag = av_dict_get(from, "", tag, AV_DICT_IGNORE_SUFFIX)))
        if (keepAll || isHarmlessTag(tag->key, ofStream)) av_dict_set(to, tag->key, tag->value, 0);
}

}  // namespace

bool isHarmlessTag(const std::string& key, bool ofStream) {
    static const std::set<std::string> file{"title"};
    static const std::set<std::string> stream{"title", "language"};
    return (ofStream ? stream : file).count(lowered(key)) != 0;
}

VideoContainer containerFor(const VideoInput& input, const std::string& inputName, const VideoSettings& settings) {
    const std::string extension = lowered(std::filesystem::path(inputName).extension().string());
    const std::string demuxer = input.container().iformat->name;
    VideoContainer own{"", "", false};
    if (demuxer.rfind("mov,", 0) == 0)
        own = extension == ".mov" ? VideoContainer{"mov", ".mov", true} : VideoContainer{"mp4", ".mp4", true};
    else if (demuxer.rfind("matroska", 0) == 0 && extension != ".webm")  // WebM carries no H.264
        own = {"matroska", ".mkv", false};
    if (own.muxer != "matroska" && !movKeepsTimes(input)) own = {};
    if (!own.muxer.empty() && canCarry(own.muxer.c_str(), input, settings)) return own;
    return {"matroska", ".mkv", false};
}

std::vector<DroppedTrack> droppedTracks(const VideoInput& input, const VideoContainer& container,
                                        const VideoSettings& settings) {
    const AVOutputFormat* format = av_guess_format(container.muxer.c_str(), nullptr, nullptr);
    std::vector<DroppedTrack> dropped;
    for (unsigned i = 0; i < input.container().nb_streams; ++i) {
        const AVStream* st = input.container().streams[i];
        if (static_cast<int>(i) == input.videoStream().index || copiedInto(format, input, i, settings)) continue;
        std::string kind;
        switch (st->codecpar->codec_type) {
            case AVMEDIA_TYPE_VIDEO: kind = st->disposition & AV_DISPOSITION_ATTACHED_PIC ? "cover picture" : "video"; break;
            case AVMEDIA_TYPE_AUDIO: kind = "sound"; break;
            case AVMEDIA_TYPE_SUBTITLE: kind = "subtitles"; break;
            case AVMEDIA_TYPE_ATTACHMENT: kind = "attachment"; break;
            default: kind = "data";
        }
        dropped.push_back({static_cast<int>(i), kind});
    }
    return dropped;
}

int VideoOutput::writeFile(void* self, std::uint8_t* buffer, int size) {
    auto* out = static_cast<VideoOutput*>(self);
    int done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(out->fd_, buffer + done, static_cast<std::size_t>(size - done), out->position_);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            out->ioError_ = n < 0 ? errno : EIO;
            return AVERROR(out->ioError_);
        }
        done += static_cast<int>(n);
        out->position_ += n;
    }
    return size;
}

std::int64_t VideoOutput::seekFile(void* self, std::int64_t offset, int whence) {
    auto* out = static_cast<VideoOutput*>(self);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE || whence == SEEK_END) {
        struct stat st {};
        if (::fstat(out->fd_, &st) != 0) return AVERROR(errno);
        if (whence == AVSEEK_SIZE) return st.st_size;
        offset += st.st_size;
    } else if (whence == SEEK_CUR) {
        offset += out->position_;
    } else if (whence != SEEK_SET) {
        return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    out->position_ = offset;
    return offset;
}

bool VideoOutput::fail(const std::string& what, int code) {
    why_ = what + " (" + (ioError_ ? std::strerror(ioError_) : avError(code)) + ")";
    return false;
}

int VideoOutput::readBack(void* self, std::uint8_t* buffer, int size) {
    auto* out = static_cast<VideoOutput*>(self);
    for (;;) {
        const ssize_t n = ::pread(out->readable_.get(), buffer, static_cast<std::size_t>(size), out->readPosition_);
        if (n > 0) {
            out->readPosition_ += n;
            return static_cast<int>(n);
        }
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t VideoOutput::seekBack(void* self, std::int64_t offset, int whence) {
    auto* out = static_cast<VideoOutput*>(self);
    whence &= ~AVSEEK_FORCE;
    struct stat st {};
    if ((whence == AVSEEK_SIZE || whence == SEEK_END) && ::fstat(out->readable_.get(), &st) != 0) return AVERROR(errno);
    if (whence == AVSEEK_SIZE) return st.st_size;
    if (whence == SEEK_END) offset += st.st_size;
    else if (whence == SEEK_CUR) offset += out->readPosition_;
    else if (whence != SEEK_SET) return AVERROR(EINVAL);
    if (offset < 0) return AVERROR(EINVAL);
    out->readPosition_ = offset;
    return offset;
}

// The muxer asks to read back the file it writes, and nothing else: any
// other name, or a write, is refused.
int VideoOutput::openBack(AVFormatContext* format, AVIOContext** io, const char* url, int flags, AVDictionary**) {
    auto* out = static_cast<VideoOutput*>(format->opaque);
    if (!out || !out->readable_ || out->readIo_ || (flags & AVIO_FLAG_WRITE) || !url || !format->url ||
        std::strcmp(url, format->url) != 0)
        return AVERROR(EPERM);
    auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
    if (!buffer) return AVERROR(ENOMEM);
    out->readPosition_ = 0;
    out->readIo_.reset(avio_alloc_context(buffer, ioBufferSize, 0, out, readBack, nullptr, seekBack));
    if (!out->readIo_) {
        av_free(buffer);
        return AVERROR(ENOMEM);
    }
    *io = out->readIo_.get();
    return 0;
}

int VideoOutput::closeBack(AVFormatContext* format, AVIOContext* io) {
    auto* out = static_cast<VideoOutput*>(format->opaque);
    if (out && io == out->readIo_.get()) out->readIo_.reset();
    return 0;
}

std::unique_ptr<VideoOutput> VideoOutput::create(int fd, const VideoInput& input, const VideoContainer& container,
                                                 const VideoSettings& settings, std::string& why) {
    std::unique_ptr<VideoOutput> out(new VideoOutput());
    out->fd_ = fd;
    const AVStream& source = input.videoStream();
    // Matroska (as this FFmpeg writes it) keeps no display matrix: its
    // pictures go in as they are shown. The others keep them as stored,
    // turned and mirrored by the input's matrix.
    out->laidBack_ = container.keepsRotation ? input.orientation() : Orientation{};
    const bool turnedUpright = !container.keepsRotation && input.orientation().transpose;

    if (avformat_alloc_output_context2(&out->format_, nullptr, container.muxer.c_str(), nullptr) < 0 || !out->format_) {
        why = "the " + container.muxer + " writer is missing from this FFmpeg";
        return nullptr;
    }
    auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
    if (!buffer) throw std::bad_alloc();
    out->io_.reset(avio_alloc_context(buffer, ioBufferSize, 1, out.get(), nullptr, writeFile, seekFile));
    if (!out->io_) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    out->format_->pb = out->io_.get();
    out->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    out->format_->opaque = out.get();
    av_freep(&out->format_->url);
    out->format_->url = av_strdup("velmora-detect-output");  // a name for the muxer to read back by, nothing else
    if (!out->format_->url) throw std::bad_alloc();
    out->format_->io_open = openBack;
    out->format_->io_close2 = closeBack;
    // Where the file cannot be read back (no /proc), the index stays at the end.
    if (const std::string self = descriptorName(fd); !self.empty())
        out->readable_ = FileDescriptor(::open(self.c_str(), O_RDONLY | O_CLOEXEC));

    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) {
        why = "this FFmpeg has no H.264 encoder (libx264)";
        return nullptr;
    }
    out->encoder_.reset(avcodec_alloc_context3(codec));
    if (!out->encoder_) throw std::bad_alloc();
    AVCodecContext& enc = *out->encoder_;
    const AVCodecParameters& params = *source.codecpar;
    enc.width = turnedUpright ? params.height : params.width;
    enc.height = turnedUpright ? params.width : params.height;
    // 4:2:0 halves both sides; an odd side keeps every colour sample instead.
    enc.pix_fmt = enc.width % 2 == 0 && enc.height % 2 == 0 ? AV_PIX_FMT_YUV420P : AV_PIX_FMT_YUV444P;
    enc.time_base = source.time_base.num > 0 && source.time_base.den > 0 ? source.time_base : AVRational{1, 90000};
    const AVRational rate = source.avg_frame_rate.num > 0 && source.avg_frame_rate.den > 0 ? source.avg_frame_rate
                            : source.r_frame_rate.num > 0 && source.r_frame_rate.den > 0 ? source.r_frame_rate
                                                                                          : fallbackRate;
    enc.framerate = rate;
    out->frameTicks_ = std::max<std::int64_t>(1, av_rescale_q(1, av_inv_q(rate), enc.time_base));
    // Players stretch the pictures as the input's were: the stored pixels
    // are written as they came.
    const AVRational aspect = input.sampleAspect();
    enc.sample_aspect_ratio = av_cmp_q(aspect, AVRational{1, 1}) == 0 ? AVRational{0, 1}
                              : turnedUpright                         ? av_inv_q(aspect)
                                                                      : aspect;
    setColour(enc, params);
    enc.thread_count = 0;
    if (out->format_->oformat->flags & AVFMT_GLOBALHEADER) enc.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    av_dict_set_int(&options, "crf", settings.crf, 0);
    const int opened = avcodec_open2(&enc, codec, &options);
    av_dict_free(&options);
    if (opened < 0) {
        why = "the H.264 encoder could not start (" + avError(opened) + ")";
        return nullptr;
    }

    out->video_ = avformat_new_stream(out->format_, nullptr);
    if (!out->video_) throw std::bad_alloc();
    avcodec_parameters_from_context(out->video_->codecpar, &enc);
    out->video_->time_base = enc.time_base;
    out->video_->avg_frame_rate = source.avg_frame_rate;
    out->video_->sample_aspect_ratio = enc.sample_aspect_ratio;
    out->video_->disposition = source.disposition & ~AV_DISPOSITION_ATTACHED_PIC;
    if (container.keepsRotation && !input.orientation().upright()) {
        // The input's own matrix where its stream has one; else the pictures'
        // own display orientation, which is not encoded again: the container
        // says it instead.
        std::int32_t own[9];
        setDisplayMatrix(own, input.orientation());
        std::size_t size = sizeof own;
        const std::uint8_t* matrix = av_stream_get_side_data(&source, AV_PKT_DATA_DISPLAYMATRIX, &size);
        if (!matrix) matrix = reinterpret_cast<const std::uint8_t*>(own), size = sizeof own;
        std::uint8_t* copy = av_stream_new_side_data(out->video_, AV_PKT_DATA_DISPLAYMATRIX, size);
        if (!copy) throw std::bad_alloc();
        std::memcpy(copy, matrix, size);
    }
    copyTags(&out->video_->metadata, source.metadata, true, settings.keepMetadata);

    for (unsigned i = 0; i < input.container().nb_streams; ++i) {
        if (!copiedInto(out->format_->oformat, input, i, settings)) continue;
        const AVStream* from = input.container().streams[i];
        AVStream* to = avformat_new_stream(out->format_, nullptr);
        if (!to) throw std::bad_alloc();
        if (avcodec_parameters_copy(to->codecpar, from->codecpar) < 0) throw std::bad_alloc();
        to->codecpar->codec_tag = 0;  // the container's own tag for the codec
        to->time_base = from->time_base;
        to->disposition = from->disposition;
        copyTags(&to->metadata, from->metadata, true, settings.keepMetadata);
        out->copied_[static_cast<int>(i)] = to->index;
        out->copiedTimeBase_[static_cast<int>(i)] = from->time_base;
    }
    copyTags(&out->format_->metadata, input.container().metadata, false, settings.keepMetadata);

    AVDictionary* muxerOptions = nullptr;
    // MP4 and MOV: the index moved to the start where the file can be read
    // back, and every tag written where all were asked for (they write only
    // those of their own boxes unless told).
    if (container.muxer == "mp4" || container.muxer == "mov") {
        std::string flags = out->readable_ ? "+faststart" : "";
        if (settings.keepMetadata) flags += "+use_metadata_tags";
        if (!flags.empty()) av_dict_set(&muxerOptions, "movflags", flags.c_str(), 0);
    }
    const int header = avformat_write_header(out->format_, &muxerOptions);
    av_dict_free(&muxerOptions);
    if (header < 0) {
        out->fail("the " + container.muxer + " writer could not start", header);
        why = out->why_;
        return nullptr;
    }
    out->headerWritten_ = true;
    out->picture_ = newFrame();
    out->picture_->format = enc.pix_fmt;
    out->picture_->width = enc.width;
    out->picture_->height = enc.height;
    if (av_frame_get_buffer(out->picture_.get(), 0) < 0) throw std::bad_alloc();
    return out;
}

VideoOutput::~VideoOutput() {
    encoder_.reset();
    if (format_) avformat_free_context(format_);
}

bool VideoOutput::drainEncoder() {
    for (;;) {
        const int got = avcodec_receive_packet(encoder_.get(), packet_.get());
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) return true;
        if (got < 0) return fail("the H.264 encoder failed", got);
        packet_->stream_index = video_->index;
        av_packet_rescale_ts(packet_.get(), encoder_->time_base, video_->time_base);
        const int written = av_interleaved_write_frame(format_, packet_.get());
        if (written < 0) return fail("the video could not be written", written);
    }
}

bool VideoOutput::writeFrame(const cv::Mat& upright, std::optional<std::int64_t> pts) {
    const cv::Mat stored = laidBack_.upright() ? upright : storedPicture(upright, laidBack_);
    if (stored.cols != encoder_->width || stored.rows != encoder_->height || stored.type() != CV_8UC3) {
        why_ = "a frame's size differs from the video's";
        return false;
    }
    if (av_frame_make_writable(picture_.get()) < 0) throw std::bad_alloc();
    scaler_.reset(sws_getCachedContext(scaler_.release(), stored.cols, stored.rows, AV_PIX_FMT_BGR24, stored.cols,
                                       stored.rows, encoder_->pix_fmt, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler_) {
        why_ = "the pictures cannot be converted for the encoder";
        return false;
    }
    // The matrix the encoder's stream is tagged with, in studio range.
    const int* coefficients = sws_getCoefficients(swscaleMatrix(encoder_->colorspace));
    sws_setColorspaceDetails(scaler_.get(), coefficients, 1, coefficients, 0, 0, 1 << 16, 1 << 16);
    const std::uint8_t* planes[4] = {stored.data, nullptr, nullptr, nullptr};
    const int strides[4] = {static_cast<int>(stored.step), 0, 0, 0};
    sws_scale(scaler_.get(), planes, strides, 0, stored.rows, picture_->data, picture_->linesize);
    // Each frame at its own time; a stream without times is paced by its
    // rate. The reader has put times that went back in order as a player
    // does; a frame still not after the one before has no time that would
    // play right, and squeezing it in a tick later would make a second of
    // video flash by in an instant.
    std::int64_t at = pts ? *pts : lastPts_ ? *lastPts_ + frameTicks_ : 0;
    if (lastPts_ && at <= *lastPts_) {
        why_ = "its frames' times go back or repeat at frame " + std::to_string(frames_) +
               " in a way that cannot be put in order";
        return false;
    }
    lastPts_ = at;
    picture_->pts = at;
    const int sent = avcodec_send_frame(encoder_.get(), picture_.get());
    if (sent < 0) return fail("the H.264 encoder failed", sent);
    ++frames_;
    return drainEncoder();
}

bool VideoOutput::writePacket(Packet packet) {
    const auto to = copied_.find(packet->stream_index);
    if (to == copied_.end()) return true;
    const AVRational from = copiedTimeBase_[packet->stream_index];
    packet->stream_index = to->second;
    av_packet_rescale_ts(packet.get(), from, format_->streams[to->second]->time_base);
    packet->pos = -1;
    const int written = av_interleaved_write_frame(format_, packet.get());
    if (written < 0) return fail("the sound or subtitles could not be written", written);
    return true;
}

bool VideoOutput::finish() {
    const int sent = avcodec_send_frame(encoder_.get(), nullptr);
    if (sent < 0 && sent != AVERROR_EOF) return fail("the H.264 encoder failed", sent);
    if (!drainEncoder()) return false;
    const int trailer = av_write_trailer(format_);
    if (trailer < 0) return fail("the video could not be finished", trailer);
    avio_flush(io_.get());
    if (ioError_ || io_->error < 0) return fail("the video could not be written", io_->error);
    return true;
}

}  // namespace velmora
