#include "velmora/video_input.h"

#include "velmora/error_text.h"
#include "velmora/video_colour.h"

extern "C" {
#include <libavutil/display.h>
#include <libavutil/log.h>
}

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

namespace velmora {
namespace {

constexpr int ioBufferSize = 1 << 16;
// A container's time beyond this (about 30 years) is no time at all.
constexpr double maxPlausibleMs = 1e12;
// Pixels stretched further than this are a file made to mislead, not a
// camera's: anamorphic lenses and old broadcast formats stay well within.
constexpr double maxPixelStretch = 16;
// A leap forward in a container whose clock may restart (MPEG-TS, MPEG-PS)
// longer than this is a discontinuity, as ffmpeg's own player takes it.
constexpr std::int64_t maxLeapUs = 10 * std::int64_t{AV_TIME_BASE};
// A stream that steps back by more than this has a clock that restarted.
constexpr std::int64_t maxStepBackUs = AV_TIME_BASE / 10;
// The most frames a decoder keeps back to put them in showing order (the
// largest picture buffer of H.264 and HEVC).
constexpr std::size_t maxReorderedFrames = 16;

// Demuxers that take media files and nothing else. Playlists (HLS, concat,
// DASH manifests) are left out: they name other files to open, which a
// list of inputs must never reach through a file it was given.
const std::set<std::string>& readableContainers() {
    static const std::set<std::string> names{
        "mov", "matroska", "avi", "flv", "mpegts", "mpeg", "ogg", "asf", "nut", "mxf", "dv", "rm", "ivf",
        "yuv4mpegpipe", "gif", "apng", "mjpeg", "jpeg_pipe", "h264", "hevc", "m4v", "mpegvideo",
        // A single picture known by its extension (a Targa): it reads the
        // descriptor given, and opening any other file is refused anyway.
        "image2",
    };
    return names;
}

// Demuxers of lists that name other files (playlists, manifests): refused
// by name, so that the user learns why.
bool isList(const AVInputFormat& format) {
    static const std::set<std::string> lists{"hls", "concat", "dash", "webm_dash_manifest", "imf"};
    return lists.count(format.name) != 0;
}

// Elementary streams carry no timestamps: what FFmpeg gives their frames it
// counts from a guessed rate, and a time made up is no time.
bool untimed(const AVInputFormat& format) {
    static const std::set<std::string> raw{"h264", "hevc", "m4v", "mpegvideo", "mjpeg", "jpeg_pipe"};
    return (format.flags & AVFMT_NOTIMESTAMPS) || raw.count(format.name) != 0;
}

std::string pixels(cv::Size s) { return std::to_string(s.width) + "x" + std::to_string(s.height); }

// FFmpeg's complaints while a video is read: the first error of each span
// is kept as the detail of the damage it means; nothing reaches the user's
// terminal. Decoders log from their own threads.
std::mutex logMutex;
std::string firstComplaint;

void keepComplaint(void* context, int level, const char* format, va_list args) {
    if (level > AV_LOG_ERROR) return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, args);
    std::string line = oneLine(text);
    if (context) {
        const AVClass* avClass = *static_cast<AVClass**>(context);
        if (avClass && avClass->item_name) line = std::string(avClass->item_name(context)) + ": " + line;
    }
    const std::lock_guard<std::mutex> lock(logMutex);
    if (firstComplaint.empty()) firstComplaint = line;
}

std::string takeComplaint() {
    const std::lock_guard<std::mutex> lock(logMutex);
    return std::exchange(firstComplaint, std::string());
}

// Any file a container names is refused: the input is the descriptor given.
int refuseNestedOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// The whole display matrix, its mirroring as well as its turn: a picture
// stored upside down is shown upright, and its faces are only found so.
// Nothing where the matrix shows the picture other than on a side or its
// back.
std::optional<Orientation> streamOrientation(const AVStream& stream) {
    std::size_t size = 0;
    const std::uint8_t* data = av_stream_get_side_data(&stream, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!data || size < 9 * sizeof(std::int32_t)) return Orientation{};
    std::int32_t matrix[9];
    std::memcpy(matrix, data, sizeof matrix);
    return orientationOf(matrix);
}

cv::Size turned(cv::Size stored, std::optional<Orientation> orientation) {
    return orientation ? orientation->shown(stored) : stored;
}

AVRational reduced(AVRational q) {
    if (q.num <= 0 || q.den <= 0) return {1, 1};
    av_reduce(&q.num, &q.den, q.num, q.den, INT_MAX);
    return q;
}

std::string ratio(AVRational q) { return std::to_string(q.num) + ":" + std::to_string(q.den); }

// Frames that the container counts but an edit list leaves unshown (an
// MP4 cut without re-encoding keeps the pictures before the cut that the
// first one shown depends on): the decoder drops them, as players do.
long hiddenByEdits(const AVStream& stream) {
    long hidden = 0;
    const int entries = avformat_index_get_entries_count(&stream);
    for (int i = 0; i < entries; ++i)
        if (const AVIndexEntry* e = avformat_index_get_entry(const_cast<AVStream*>(&stream), i);
            e && (e->flags & AVINDEX_DISCARD_FRAME))
            ++hidden;
    return hidden;
}

bool hasSound(const AVFormatContext& format) {
    for (unsigned i = 0; i < format.nb_streams; ++i)
        if (format.streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) return true;
    return false;
}

// The video a player shows: the largest picture, as a phone or an editor
// lists a small preview or thumbnail track beside it, sometimes first and
// marked as the default; among pictures of one size the default, then the
// first. A cover picture is no frame of the video.
int mainVideoStream(const AVFormatContext& format) {
    int chosen = -1;
    long long chosenArea = -1;
    bool chosenDefault = false;
    for (unsigned i = 0; i < format.nb_streams; ++i) {
        const AVStream* st = format.streams[i];
        if (st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || (st->disposition & AV_DISPOSITION_ATTACHED_PIC))
            continue;
        const long long area = static_cast<long long>(std::max(st->codecpar->width, 0)) *
                               std::max(st->codecpar->height, 0);
        const bool isDefault = (st->disposition & AV_DISPOSITION_DEFAULT) != 0;
        if (chosen < 0 || area > chosenArea || (area == chosenArea && isDefault && !chosenDefault)) {
            chosen = static_cast<int>(i);
            chosenArea = area;
            chosenDefault = isDefault;
        }
    }
    return chosen;
}

}  // namespace

bool isReadableContainer(const AVInputFormat& format) {
    // A demuxer's name may list the names of the formats it takes ("mov,mp4,...").
    const std::string names = format.name;
    for (std::size_t start = 0; start <= names.size();) {
        const std::size_t comma = std::min(names.find(',', start), names.size());
        if (readableContainers().count(names.substr(start, comma - start))) return true;
        start = comma + 1;
    }
    return false;
}

int VideoInput::readFile(void* self, std::uint8_t* buffer, int size) {
    auto* in = static_cast<VideoInput*>(self);
    for (;;) {
        const ssize_t n = ::pread(in->file_.get(), buffer, static_cast<std::size_t>(size), in->position_);
        if (n > 0) {
            in->position_ += n;
            return static_cast<int>(n);
        }
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t VideoInput::seekFile(void* self, std::int64_t offset, int whence) {
    auto* in = static_cast<VideoInput*>(self);
    whence &= ~AVSEEK_FORCE;
    if (whence == AVSEEK_SIZE || whence == SEEK_END) {
        struct stat st {};
        if (::fstat(in->file_.get(), &st) != 0) return AVERROR(errno);
        if (whence == AVSEEK_SIZE) return st.st_size;
        offset += st.st_size;
    } else if (whence == SEEK_CUR) {
        offset += in->position_;
    } else if (whence != SEEK_SET) {
        return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    in->position_ = offset;
    return offset;
}

std::unique_ptr<VideoInput> VideoInput::open(FileDescriptor file, const std::string& name, long long maxPixels,
                                             const SizeCheck& sizeCheck, bool keepOtherStreams,
                                             VideoRefusal& refusal) {
    av_log_set_callback(keepComplaint);
    takeComplaint();
    std::unique_ptr<VideoInput> in(new VideoInput());
    in->file_ = std::move(file);
    in->sizeCheck_ = sizeCheck;
    in->keepOthers_ = keepOtherStreams;
    const auto notVideo = [&refusal]() {
        refusal = {VideoRefusal::Kind::NotVideo, ""};
        return nullptr;
    };
    const auto refused = [&refusal](std::string why) {
        refusal = {VideoRefusal::Kind::Refused, std::move(why)};
        return nullptr;
    };

    auto* buffer = static_cast<unsigned char*>(av_malloc(ioBufferSize));
    if (!buffer) throw std::bad_alloc();
    in->io_.reset(avio_alloc_context(buffer, ioBufferSize, 0, in.get(), readFile, nullptr, seekFile));
    if (!in->io_) {
        av_free(buffer);
        throw std::bad_alloc();
    }
    // Only the extension of the name counts: formats without a signature are
    // told by it, and nothing is opened by it.
    const std::string url = "input" + std::filesystem::path(name).extension().string();
    const AVInputFormat* format = nullptr;
    if (av_probe_input_buffer2(in->io_.get(), &format, url.c_str(), nullptr, 0, 0) < 0 || !format)
        return notVideo();
    if (isList(*format))
        return refused(std::string("its format (") + (format->long_name ? format->long_name : format->name) +
                       ") is not a video container that this tool reads; playlists and lists of files are "
                       "refused, give the videos themselves");
    if (!isReadableContainer(*format)) return notVideo();

    in->format_ = avformat_alloc_context();
    if (!in->format_) throw std::bad_alloc();
    in->format_->pb = in->io_.get();
    in->format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    in->format_->io_open = refuseNestedOpen;
    // Nor any protocol: a demuxer that would reach the network or a file by
    // itself finds none it may use.
    in->format_->protocol_whitelist = av_strdup("none");
    std::string whitelist;
    for (const std::string& n : readableContainers()) whitelist += (whitelist.empty() ? "" : ",") + n;
    in->format_->format_whitelist = av_strdup(whitelist.c_str());
    if (avformat_open_input(&in->format_, url.c_str(), format, nullptr) < 0) return notVideo();  // frees format_

    const auto pickStream = [&]() { return mainVideoStream(*in->format_); };
    const auto sizeOf = [&](int stream) {
        const AVCodecParameters* p = in->format_->streams[stream]->codecpar;
        return turned(cv::Size(p->width, p->height), streamOrientation(*in->format_->streams[stream]));
    };
    // The size a container states is checked before any picture is decoded,
    // and the decoders refuse larger ones as they find them.
    // Both sides said: a container may say any size, whose area an int
    // cannot hold.
    const auto said = [](cv::Size s) { return s.width > 0 && s.height > 0; };
    if (const int early = pickStream(); early >= 0 && said(sizeOf(early)))
        if (std::string problem = sizeCheck(sizeOf(early)); !problem.empty()) return refused(std::move(problem));
    {
        std::vector<AVDictionary*> limits(in->format_->nb_streams, nullptr);
        for (AVDictionary*& d : limits) av_dict_set_int(&d, "max_pixels", maxPixels, 0);
        const int found = avformat_find_stream_info(in->format_, limits.empty() ? nullptr : limits.data());
        for (AVDictionary*& d : limits) av_dict_free(&d);
        if (found < 0) return notVideo();
    }
    in->stream_ = pickStream();
    if (in->stream_ < 0) return notVideo();
    AVStream* video = in->format_->streams[in->stream_];
    const std::optional<Orientation> orientation = streamOrientation(*video);
    if (!orientation)
        return refused("its display matrix shows its pictures turned by other than quarter turns, which this tool "
                       "does not search for faces");
    in->orientation_ = *orientation;
    in->streamMatrix_ = av_stream_get_side_data(video, AV_PKT_DATA_DISPLAYMATRIX, nullptr) != nullptr;
    in->maxPixels_ = maxPixels;
    in->sampleAspect_ = reduced(av_guess_sample_aspect_ratio(in->format_, video, nullptr));
    if (const double stretch = av_q2d(in->sampleAspect_); stretch > maxPixelStretch || stretch < 1 / maxPixelStretch)
        return refused("its pixels are shown stretched " + ratio(in->sampleAspect_) +
                       ", beyond what this tool searches for faces");
    if (said(sizeOf(in->stream_)))
        if (std::string problem = sizeCheck(sizeOf(in->stream_)); !problem.empty()) return refused(std::move(problem));

    const AVCodec* codec = avcodec_find_decoder(video->codecpar->codec_id);
    if (!codec) return notVideo();
    in->decoder_.reset(avcodec_alloc_context3(codec));
    if (!in->decoder_) throw std::bad_alloc();
    if (avcodec_parameters_to_context(in->decoder_.get(), video->codecpar) < 0) return notVideo();
    in->decoder_->pkt_timebase = video->time_base;
    in->decoder_->thread_count = 0;  // as many as the machine has
    in->decoder_->max_pixels = maxPixels;
    if (avcodec_open2(in->decoder_.get(), codec, nullptr) < 0) return notVideo();

    for (unsigned i = 0; i < in->format_->nb_streams; ++i) {
        if (static_cast<int>(i) == in->stream_) continue;
        const AVMediaType type = in->format_->streams[i]->codecpar->codec_type;
        const bool kept = keepOtherStreams && (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE);
        in->format_->streams[i]->discard = kept ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    }
    in->timed_ = !untimed(*in->format_->iformat);
    const AVRational rate = video->avg_frame_rate.num > 0 ? video->avg_frame_rate : video->r_frame_rate;
    in->fps_ = rate.num > 0 && rate.den > 0 ? av_q2d(rate) : 0;
    if (video->nb_frames > 0) {
        in->total_ = video->nb_frames < 1'000'000'000 ? static_cast<long>(video->nb_frames - hiddenByEdits(*video))
                                                      : 0;
    } else if (in->format_->duration > 0 && in->fps_ > 0) {
        const double frames = in->format_->duration / double(AV_TIME_BASE) * in->fps_;
        in->total_ = frames < 1e9 ? static_cast<long>(std::lround(frames)) : 0;
    }
    in->said_ = takeComplaint();

    // The first two frames: whether there is a picture at all, whether it is
    // the only one, and whether the stream's times go forward.
    for (int i = 0; i < 2; ++i) {
        VideoFrame frame;
        if (!in->decodeNext(frame)) break;
        in->pending_.push_back(std::move(frame));
    }
    // A video whose first picture is already damaged is still a video: its
    // damage is reported as any other's.
    if (in->pending_.empty() && in->overCap_) return refused(in->stopped_);
    if (in->pending_.empty() && in->stopped_.empty()) return notVideo();
    // A picture with sound (a song's cover, a slide with its voice-over) is
    // a video: taken as a photo, its sound would be lost.
    if (in->pending_.size() == 1 && in->stopped_.empty() && in->total_ <= 1 && !hasSound(*in->format_))
        in->picture_ = true;
    for (const VideoFrame& f : in->pending_)
        if (!f.timeMs) in->timed_ = false;
    if (in->timed_ && in->pending_.size() > 1 && !(*in->pending_[1].timeMs > *in->pending_[0].timeMs))
        in->timed_ = false;
    if (!in->timed_)
        for (VideoFrame& f : in->pending_) f.timeMs.reset();
    return in;
}

VideoInput::~VideoInput() {
    decoder_.reset();
    if (format_) avformat_close_input(&format_);
}

void VideoInput::stop(const std::string& why) {
    if (stopped_.empty()) stopped_ = why;
    finished_ = true;
}

Packet VideoInput::takeOtherPacket() {
    if (others_.empty()) return nullptr;
    Packet p = std::move(others_.front());
    others_.pop_front();
    return p;
}

// One frame from the decoder, if it has one ready: converted, turned upright
// and timed. `failed` when the decoder or the frame says it was not decoded
// as itself.
bool VideoInput::receive(VideoFrame& frame, std::optional<std::int64_t>& own, bool& failed) {
    const int got = avcodec_receive_frame(decoder_.get(), decoded_.get());
    if (got == AVERROR(EAGAIN)) return false;
    if (got == AVERROR_EOF) {
        finished_ = true;
        return false;
    }
    const std::string frameAt = " at frame " + std::to_string(decodedCount_);
    const std::string rest = "; the frames from there on are not read";
    // The frames end here, with why; the picture decoded is let go.
    const auto giveUp = [&](const std::string& why) {
        stop(why);
        av_frame_unref(decoded_.get());
        failed = true;
        return false;
    };
    if (got < 0) {
        const std::string complaint = takeComplaint();
        return giveUp("decode error" + frameAt + " (" + (complaint.empty() ? avError(got) : complaint) + ")" + rest);
    }
    // A decoder that complains conceals what it lost: such a picture was not
    // decoded as itself.
    const std::string complaint = takeComplaint();
    if (!complaint.empty() || (decoded_->flags & AV_FRAME_FLAG_CORRUPT) || decoded_->decode_error_flags)
        return giveUp("decode error" + frameAt + " (" + (complaint.empty() ? "a damaged picture" : complaint) + ")" +
                      rest);
    if (std::string problem = orientationProblem(); !problem.empty()) return giveUp(problem + frameAt + rest);
    const cv::Size stored(decoded_->width, decoded_->height);
    if (decodedCount_ == 0) {
        size_ = stored;
        if (std::string problem = sizeCheck_(orientation_.shown(stored)); !problem.empty()) {
            overCap_ = true;
            return giveUp(problem);
        }
    }
    if (stored != size_)
        return giveUp("its frame size changes from " + pixels(orientation_.shown(size_)) + " to " +
                      pixels(orientation_.shown(stored)) + frameAt + rest);
    // The faces were searched with the pixels stretched the first way.
    if (const AVRational aspect = reduced(av_guess_sample_aspect_ratio(format_, format_->streams[stream_], decoded_.get()));
        av_cmp_q(aspect, sampleAspect_) != 0)
        return giveUp("its pixel aspect ratio changes from " + ratio(sampleAspect_) + " to " + ratio(aspect) +
                      frameAt + rest);
    cv::Mat bgr;
    if (!toBgr(bgr)) return giveUp("its pictures' pixel format cannot be converted" + frameAt + rest);
    frame.image = shownPicture(bgr, orientation_);
    const std::int64_t ts = decoded_->best_effort_timestamp;
    setTime(frame, ts != AV_NOPTS_VALUE ? std::optional<std::int64_t>(ts) : std::nullopt);
    // The time of the packet that held this picture, which the decoder
    // carries along with it.
    own.reset();
    if (decoded_->pts != AV_NOPTS_VALUE) own = decoded_->pts;
    av_frame_unref(decoded_.get());
    ++decodedCount_;
    return true;
}

void VideoInput::setTime(VideoFrame& frame, std::optional<std::int64_t> pts) const {
    frame.pts = pts;
    frame.timeMs.reset();
    if (!pts) return;
    const AVStream& st = videoStream();
    const std::int64_t start = st.start_time != AV_NOPTS_VALUE ? st.start_time : 0;
    const double ms = static_cast<double>(*pts - start) * av_q2d(st.time_base) * 1000.0;
    if (timed_ && std::isfinite(ms) && std::fabs(ms) < maxPlausibleMs) frame.timeMs = ms;
}

// A display matrix of the frame's own (H.264's display orientation message)
// that players may follow: the first frame's is the video's where its
// stream has none; any other must agree, or the faces were searched in a
// picture turned otherwise than shown. Why not, or "".
std::string VideoInput::orientationProblem() {
    const AVFrameSideData* side = av_frame_get_side_data(decoded_.get(), AV_FRAME_DATA_DISPLAYMATRIX);
    if (!side || side->size < 9 * sizeof(std::int32_t)) return "";
    std::int32_t matrix[9];
    std::memcpy(matrix, side->data, sizeof matrix);
    const std::optional<Orientation> own = orientationOf(matrix);
    if (!own) return "its display matrix shows a picture turned by other than quarter turns";
    if (decodedCount_ == 0 && !streamMatrix_) orientation_ = *own;
    return *own == orientation_ ? "" : "its pictures' display matrix changes";
}

// The decoded frame as BGR. swscale writes whole vectors at a time, past
// the end of a row that is not padded as libav pads its own, so it writes
// into a frame of libav's layout and the picture is copied out of that.
bool VideoInput::toBgr(cv::Mat& bgr) {
    const int width = decoded_->width, height = decoded_->height;
    scaler_.reset(sws_getCachedContext(scaler_.release(), width, height, static_cast<AVPixelFormat>(decoded_->format),
                                       width, height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!scaler_) return false;
    // Read with the matrix and range the frame says, as the writer writes
    // (velmora/video_colour.h); swscale alone would take BT.601 and studio
    // range for any YUV.
    const auto format = static_cast<AVPixelFormat>(decoded_->format);
    const bool fullRange = decoded_->color_range == AVCOL_RANGE_JPEG || format == AV_PIX_FMT_YUVJ420P ||
                           format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P ||
                           format == AV_PIX_FMT_YUVJ440P || format == AV_PIX_FMT_YUVJ411P;
    const int* coefficients = sws_getCoefficients(swscaleMatrix(decoded_->colorspace));
    sws_setColorspaceDetails(scaler_.get(), coefficients, fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
    if (!bgr_ || bgr_->width != width || bgr_->height != height) {
        bgr_ = newFrame();
        bgr_->format = AV_PIX_FMT_BGR24;
        bgr_->width = width;
        bgr_->height = height;
        if (av_frame_get_buffer(bgr_.get(), 0) < 0) throw std::bad_alloc();
    }
    if (sws_scale(scaler_.get(), decoded_->data, decoded_->linesize, 0, height, bgr_->data, bgr_->linesize) != height)
        return false;
    bgr = cv::Mat(height, width, CV_8UC3, bgr_->data[0], static_cast<std::size_t>(bgr_->linesize[0]));
    return true;
}

// A stream stamped in decoding order (a muxer or a filter that lost the
// B-frames' offsets: each packet shown at its decoding time) gives the
// pictures, which the decoder puts in showing order, times out of order,
// and ffmpeg's best guess switches from one time to the other part way and
// repeats a time. Its times, taken together, are still when its frames are
// shown, as the pictures come in the order shown: each frame takes the
// earliest time not yet given. A frame waits while a packet sent to the
// decoder holds an earlier time than any frame decoded, for that time is a
// frame's still to come; a decoder keeps back no more than
// maxReorderedFrames, and past that many such a time is a packet's that
// gave no picture. A stream whose packets carry showing times of their own
// keeps the decoder's times, as before.
bool VideoInput::decodeNext(VideoFrame& frame) {
    for (;;) {
        if (!held_.empty() && mayLetGo()) {
            frame = std::move(held_.front());
            held_.pop_front();
            if (!heldTimes_.empty()) {
                const std::int64_t earliest = *heldTimes_.begin();
                heldTimes_.erase(heldTimes_.begin());
                // Times of packets that gave no picture, left behind.
                unseenTimes_.erase(unseenTimes_.begin(), unseenTimes_.lower_bound(earliest));
                setTime(frame, earliest);
            }
            return true;
        }
        VideoFrame next;
        std::optional<std::int64_t> own;
        if (!decodeOne(next, own)) {
            if (held_.empty()) return false;
            continue;  // finished: the frames held go out
        }
        // Only frames at the front take the times held, as the stream is
        // found stamped otherwise at most once.
        if (decodingOrderTimes_ && own && held_.size() == heldTimes_.size()) {
            if (const auto seen = unseenTimes_.find(*own); seen != unseenTimes_.end()) unseenTimes_.erase(seen);
            heldTimes_.insert(*own);
        }
        held_.push_back(std::move(next));
    }
}

// Whether the oldest frame held may go with the earliest time held: no
// packet sent holds an earlier one that a frame still to come would take.
bool VideoInput::mayLetGo() const {
    if (heldTimes_.empty() || finished_ || !decodingOrderTimes_ || decoder_->has_b_frames == 0 ||
        held_.size() > maxReorderedFrames || unseenTimes_.empty())
        return true;
    return *unseenTimes_.begin() >= *heldTimes_.begin();
}

bool VideoInput::decodeOne(VideoFrame& frame, std::optional<std::int64_t>& own) {
    while (!finished_) {
        bool failed = false;
        if (receive(frame, own, failed)) return true;
        if (failed || finished_) return false;
        if (drained_) {
            finished_ = true;
            return false;
        }
        const int read = av_read_frame(format_, packet_.get());
        if (read < 0) {
            // The end of the file, or a read that failed: what the decoder
            // still holds comes out first.
            if (read != AVERROR_EOF && said_.empty()) said_ = avError(read);
            avcodec_send_packet(decoder_.get(), nullptr);
            drained_ = true;
            continue;
        }
        keepTimesGoingForward(*packet_);
        if (packet_->stream_index != stream_) {
            if (keepOthers_ && format_->streams[packet_->stream_index]->discard != AVDISCARD_ALL) {
                Packet kept = newPacket();
                av_packet_move_ref(kept.get(), packet_.get());
                others_.push_back(std::move(kept));
            }
            av_packet_unref(packet_.get());
            continue;
        }
        // An empty packet repeats the frame before it (AVI); to a decoder it
        // would mean the end.
        if (packet_->size == 0) {
            av_packet_unref(packet_.get());
            continue;
        }
        if (packet_->pts != AV_NOPTS_VALUE && packet_->dts != AV_NOPTS_VALUE && packet_->pts != packet_->dts)
            decodingOrderTimes_ = false;
        if (decodingOrderTimes_ && packet_->pts != AV_NOPTS_VALUE && !(packet_->flags & AV_PKT_FLAG_DISCARD))
            unseenTimes_.insert(packet_->pts);
        const int sent = avcodec_send_packet(decoder_.get(), packet_.get());
        av_packet_unref(packet_.get());
        if (sent < 0 && sent != AVERROR(EAGAIN)) {
            const std::string complaint = takeComplaint();
            stop("decode error at frame " + std::to_string(decodedCount_) + " (" +
                 (complaint.empty() ? avError(sent) : complaint) + "); the frames from there on are not read");
            return false;
        }
    }
    return false;
}

// Recordings joined end to end (TS files put together with cat), a camera
// whose clock restarts: where a stream's decoding time goes back by more
// than a moment, or leaps in a container made to restart its clock, every
// stream from there on is shifted so that the packet comes where the
// stream's last one ended; one shift for all keeps the sound with the
// pictures, as players do. What is left, a stream that repeats a time or
// steps back a little (the sound of the first recording running on past
// its pictures), is moved on within that stream alone. Subtitles keep
// their own order (two may start at once) and only take the shift.
void VideoInput::keepTimesGoingForward(AVPacket& packet) {
    if (packet.stream_index < 0 || packet.stream_index >= static_cast<int>(format_->nb_streams)) return;
    const std::size_t index = static_cast<std::size_t>(packet.stream_index);
    if (lastDts_.size() < format_->nb_streams) {
        lastDts_.resize(format_->nb_streams);
        nextDts_.resize(format_->nb_streams);
        streamShift_.resize(format_->nb_streams);
    }
    const AVStream& st = *format_->streams[index];
    const AVRational us{1, AV_TIME_BASE};
    const auto shiftOf = [&]() { return av_rescale_q(timeShift_, us, st.time_base) + streamShift_[index]; };
    const AVMediaType type = st.codecpar->codec_type;
    if (packet.dts == AV_NOPTS_VALUE || (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO)) {
        const std::int64_t shift = av_rescale_q(timeShift_, us, st.time_base);
        if (packet.dts != AV_NOPTS_VALUE) packet.dts += shift;
        if (packet.pts != AV_NOPTS_VALUE) packet.pts += shift;
        return;
    }
    std::int64_t dts = packet.dts + shiftOf();
    if (lastDts_[index]) {
        const std::int64_t back = av_rescale_q(*nextDts_[index] - dts, st.time_base, us);
        const bool leap = (format_->iformat->flags & AVFMT_TS_DISCONT) && -back > maxLeapUs;
        if (back > maxStepBackUs || leap) {
            timeShift_ += back;
            dts = packet.dts + shiftOf();
        }
        if (dts <= *lastDts_[index]) {
            streamShift_[index] += *nextDts_[index] - dts;
            dts = packet.dts + shiftOf();
        }
    }
    const std::int64_t by = dts - packet.dts;
    packet.dts = dts;
    if (packet.pts != AV_NOPTS_VALUE) packet.pts += by;
    lastDts_[index] = dts;
    std::int64_t step = packet.duration > 0 ? packet.duration : 0;
    if (step == 0 && static_cast<int>(index) == stream_ && fps_ > 0)
        step = av_rescale_q(1, av_d2q(1 / fps_, 1 << 20), st.time_base);
    nextDts_[index] = dts + std::max<std::int64_t>(step, 1);
}

bool VideoInput::nextFrame(VideoFrame& frame) {
    if (!pending_.empty()) {
        frame = std::move(pending_.front());
        pending_.pop_front();
    } else if (!decodeNext(frame)) {
        return false;
    }
    if (!timed_) frame.timeMs.reset();
    lastTimeMs_ = frame.timeMs;
    return true;
}

bool VideoInput::next(cv::Mat& image) {
    VideoFrame frame;
    if (!nextFrame(frame)) return false;
    image = squarePixels(frame.image);
    return true;
}

double VideoInput::pixelAspect() const {
    const double stored = av_q2d(sampleAspect_);
    return orientation_.transpose ? 1 / stored : stored;
}

cv::Mat VideoInput::squarePixels(const cv::Mat& image) const {
    const cv::Size square = squarePixelSize(image.size(), pixelAspect(), maxPixels_);
    if (square == image.size()) return image;
    cv::Mat resampled;
    cv::resize(image, resampled, square, 0, 0,
               double(square.width) * square.height < double(image.cols) * image.rows ? cv::INTER_AREA
                                                                                       : cv::INTER_LINEAR);
    return resampled;
}

std::string VideoInput::damage() const {
    if (!stopped_.empty()) return stopped_;
    const std::string detail = said_.empty() ? "" : " (" + said_ + ")";
    if (total_ > 0 && decodedCount_ < total_) {
        // A container may count frames that repeat the one before without a
        // picture of their own (AVI's empty chunks); the video is whole when
        // its last picture lies where the declared count puts the last
        // frame. A file cut short keeps its header's count and ends early.
        const bool reachedTheEnd = timed_ && fps_ > 0 && said_.empty() && lastTimeMs_ &&
                                   *lastTimeMs_ + 1000.0 / fps_ * 1.5 >= (total_ - 1) * 1000.0 / fps_;
        if (!reachedTheEnd)
            return "only " + std::to_string(decodedCount_) + " of its " + std::to_string(total_) +
                   " frames could be decoded" + detail;
    }
    return said_.empty() ? "" : "decode error" + detail;
}

}  // namespace velmora
