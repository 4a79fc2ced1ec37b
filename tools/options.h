// Command line of velmora-detect.
#pragma once

#include "velmora/blazeface.h"
#include "velmora/face_hiding.h"
#include "velmora/face_hold.h"

#include <optional>
#include <string>
#include <vector>

namespace velmora::tool {

struct Input {
    // A List is replaced by the names it holds before the run starts.
    enum class Kind { File, Camera, List };
    Kind kind = Kind::File;
    std::string path;  // as given, for a file or a list ("-": standard input)
    int camera = -1;   // device index, for a camera
    bool listed = false;  // named in a list: "-" there is a file like any other
};

// "-" as an input: one image read whole from standard input.
inline const std::string stdinName = "-";

// --scale: below the minimum the detection image would grow beyond any use
// (and beyond memory); above the maximum nothing of a face is left.
inline constexpr double minScale = 0.1;
inline constexpr double maxScale = 100;
// The largest frame, and the largest detection image, in pixels: 40
// megapixels (a 7680x5200 photo) by default; --max-pixels raises it up to
// the 2^30 pixels that OpenCV's own image readers accept.
inline constexpr long long defaultMaxPixels = 40'000'000;
inline constexpr long long maxMaxPixels = 1LL << 30;

// x264's quality that looks lossless on ordinary video.
inline constexpr int defaultCrf = 18;
inline constexpr int maxCrf = 51;

enum class Detector {
    Haar,       // the dialog's cascade, unchanged
    BlazeFace,  // the DNN detector, for batch work
};

// BlazeFace's threshold when faces are reported or marked: on the test
// photos and pasted faces it finds more than 0.85 did and still puts no box
// on the photos without people (docs/detection-core.md). Hiding has its own,
// lower one (hidingMinConfidence).
inline constexpr float reportMinConfidence = 0.8f;

struct Options {
    std::vector<Input> inputs;  // in command-line order, repeats kept
    std::optional<std::string> cascade;
    std::optional<std::string> nested;
    std::optional<std::string> outputDir;
    // Haar unless hiding, where faces missed are faces shown.
    Detector detector = Detector::Haar;
    std::optional<std::string> model;  // BlazeFace's ONNX file
    float minConfidence = reportMinConfidence;  // hidingMinConfidence when hiding
    std::optional<HidingStyle> hiding;  // faces hidden instead of marked; implies all
    double holdSeconds = defaultHoldSeconds;  // around each face found, when hiding
    double scale = 1.0;
    long long maxPixels = defaultMaxPixels;
    bool json = false;
    bool timeLines = false;  // the dialog's "detection time = ..." lines
    bool quiet = false;      // nothing on stdout; the status tells whether a face was found
    bool nulSeparated = false;  // lists hold NUL-separated names
    bool all = false;
    bool show = false;
    // Videos written when hiding faces: x264's constant rate factor (0 is
    // lossless, 51 the worst), tags that locate or identify kept or not, and
    // hidden frames as images instead of one video.
    int crf = defaultCrf;
    bool keepMetadata = false;
    bool keepSubtitles = false;
    bool framesAsImages = false;
};

// Whether a video input gives one video file (faces hidden into an output
// folder) rather than one image per frame.
inline bool writesVideos(const Options& o) {
    return o.hiding && o.outputDir && !o.framesAsImages;
}

struct ParsedCommandLine {
    enum class Action { Run, Help, Version, UsageError };
    Action action = Action::Run;
    Options options;
    std::string error;  // one line, for UsageError
};

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

std::string helpText();

}  // namespace velmora::tool
