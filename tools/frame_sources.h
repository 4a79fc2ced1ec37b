// One input's frames, in order, from an image, the pages of a TIFF, a video
// or a camera; with what went wrong while decoding them.
#pragma once

#include "options.h"

#include <opencv2/core.hpp>

#include <memory>
#include <optional>
#include <string>

namespace velmora {
class VideoInput;
}

namespace velmora::tool {

class FrameSource {
public:
    virtual ~FrameSource() = default;
    // False at the end of the input, or where it cannot go on (see damage()).
    virtual bool next(cv::Mat& frame) = 0;
    // Frames in the whole input; 0 when unknown.
    virtual long total() const { return 0; }
    // Frames of a video, a camera or pages of a document, not one image.
    virtual bool isStream() const { return true; }
    // What went wrong while decoding, in words for the user; "" for a clean decode.
    virtual std::string damage() const { return ""; }
    // Where the frame last given lies in the source, when the source says.
    virtual std::optional<double> timeMs() const { return std::nullopt; }
    // For a photo that came as a JPEG (its pixels turned as its EXIF
    // orientation says, as viewers show it), the quality to write it back
    // at: about its own; nothing for anything else.
    virtual std::optional<int> jpegQuality() const { return std::nullopt; }
    // The video file behind the frames, for a writer that keeps its sound
    // and timing; nothing for any other source.
    virtual VideoInput* video() { return nullptr; }
};

// Opens an input, or says in `why` what is wrong with it (one line, without
// the program's name). May throw what the codecs throw: the caller makes
// that the input's own failure too.
std::unique_ptr<FrameSource> openInput(const Input& input, const Options& options, std::string& why);

// Why a frame of `size` is refused under the pixel cap and the scale, or ""
// when it can be searched.
std::string sizeProblem(cv::Size size, const Options& options);

// The line for an exception from a decoder of `name`: OpenCV's refusal of a
// header that claims too many pixels is told as such.
std::string decodeFailure(const std::exception& e, const Options& options, const std::string& name);

}  // namespace velmora::tool
