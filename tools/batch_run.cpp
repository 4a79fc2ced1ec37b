#include "batch_run.h"

#include "velmora/detect.h"
#include "velmora/face_hiding.h"
#include "velmora/face_hold.h"
#include "velmora/highgui_ports.h"
#include "velmora/session.h"
#include "velmora/video_scan.h"
#include "display_probe.h"
#include "frame_record.h"
#include "frame_sources.h"
#include "input_list.h"
#include "lines.h"
#include "output_folder.h"
#include "signals.h"
#include "velmora/video_input.h"
#include "velmora/video_pipeline.h"

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>

namespace fs = std::filesystem;

namespace velmora::tool {
namespace {

constexpr int frameKeyWaitMs = 10;     // as a detection session waits
constexpr int interruptCheckMs = 100;  // how long an endless key wait may ignore Ctrl+C
struct Run {
    const Options& options;
    FaceCascade face;
    FaceCascade nested;
    BlazeFace blazeFace;
    // The model made for large faces, which follows each face of a video
    // in a square of its own; empty where it is not shipped, and the
    // searching model follows instead.
    BlazeFace follower;
    std::optional<HighGuiDisplay> display;
    std::optional<OutputFolder> output;
    bool faceFound = false;
};

enum class Outcome {
    Done,
    Failed,      // could not be read or processed, or damaged: the run goes on
    EndsRun,     // standard output or the output folder failed for good: the run ends
    FaceFound,   // --quiet: the answer is known, the run ends
};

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

// The unlimited wait on an input's last frame, in slices, so that Ctrl+C
// still ends the run; it ends as well when the user closes the window.
void waitForKeyOrInterrupt(Display& display) {
    while (!interrupted && display.waitKey(interruptCheckMs) < 0)
        if (!HighGuiDisplay::isVisible(resultWindow)) return;
}

// A name read from a list saved with CRLF line ends keeps its carriage
// return, which no terminal shows.
std::string nameHint(const Input& input) {
    if (input.kind != Input::Kind::File || input.path.empty() || input.path.back() != '\r') return "";
    return " (the name ends with a carriage return: was the list saved with CRLF line ends?)";
}

// The faces of one frame, by the detector chosen.
FrameDetections detectFaces(Run& run, const cv::Mat& frame) {
    const Options& o = run.options;
    const FaceSearch search = o.all ? FaceSearch::All : FaceSearch::LargestOnly;
    return o.detector == Detector::BlazeFace
               ? detectFrameBlazeFace(frame, run.blazeFace, o.scale, search, o.minConfidence)
               : detectFrame(frame, run.face, run.nested, o.scale, search);
}

// The boxes of a frame's faces in frame pixels, as the hold takes them.
std::vector<cv::Rect2d> faceBoxes(const Options& o, const FrameDetections& detections) {
    std::vector<cv::Rect2d> boxes;
    for (const FaceDetection& d : detections.faces) boxes.emplace_back(inFramePixels(d.face, o.scale));
    return boxes;
}

void hideAreasOf(const Options& o, cv::Mat& frame, const std::vector<cv::Rect2d>& boxes) {
    std::vector<cv::Rect> areas;
    for (const cv::Rect2d& b : boxes) areas.push_back(coveringPixels(b));
    hideAreas(frame, areas, *o.hiding);
}

std::string frameLine(const Options& o, const FrameRecord& record) {
    return o.json        ? toJson(record)
           : o.timeLines ? detectionTimeLine(record.detections->detectionMs)
                         : toText(record);
}

Outcome hideVideo(Run& run, const Input& input, const std::string& name, VideoInput& video, Progress& progress);

// A frame between its detection and its output.
struct DetectedFrame {
    cv::Mat image;
    FrameDetections detections;
    long index = 0;
    std::optional<double> timeMs;  // as the source gave it
};

// A frame rate for streams that give no times (the pages of a TIFF, raw
// video streams): the usual video rate, so that the hold spans about as many
// frames as it does in a timed video.
constexpr double untimedFrameMs = 1000.0 / 30;

// The frame's time for the hold: the source's own, else, for a camera, when
// it arrived, else its place at the usual rate.
double holdTimeMs(const DetectedFrame& f, bool stream, const Input& input,
                  std::chrono::steady_clock::time_point start) {
    if (f.timeMs) return *f.timeMs;
    if (input.kind == Input::Kind::Camera)
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return stream ? static_cast<double>(f.index) * untimedFrameMs : 0;
}

// Writes a finished frame's picture (with -o) and its line, and shows it
// (with `keyPressed`, which a key during a stream's short wait sets).
// Nothing when the input goes on, else how it ends; `fail` reports a line
// and gives the outcome. A photo to publish keeps its kind: a JPEG (given
// `jpegQuality`, about its own) stays one, without the metadata it came
// with; anything else is a PNG.
template <typename Fail>
std::optional<Outcome> writeFrame(Run& run, const Input& input, const cv::Mat& image, FrameRecord record,
                                  bool stream, std::optional<int> jpegQuality, const Fail& fail, bool* keyPressed) {
    const Options& o = run.options;
    OutputFailure outputFailure;
    if (o.outputDir) {
        const bool jpeg = jpegQuality.has_value();
        std::vector<unsigned char> bytes;
        const std::vector<int> params =
            jpeg ? std::vector<int>{cv::IMWRITE_JPEG_QUALITY, *jpegQuality, cv::IMWRITE_JPEG_OPTIMIZE, 1}
                 : std::vector<int>{};
        if (!cv::imencode(jpeg ? ".jpg" : ".png", image, bytes, params))
            throw std::runtime_error(jpeg ? "the JPEG encoder failed" : "the PNG encoder failed");
        record.output = run.output->write(bytes, outputStem(input, stream, record.frame), outputFailure,
                                          jpeg ? ".jpg" : ".png");
    }
    if (!o.quiet) {
        if (const std::string error = writeLine(frameLine(o, record)); !error.empty())
            return fail("write error: " + error, Outcome::EndsRun);
    }
    if (!outputFailure.why.empty()) {
        // The frame's line is out; the input counts as failed.
        const std::string line = "cannot write a marked frame of " + record.source + " into " + *o.outputDir +
                                 ": " + outputFailure.why;
        if (outputFailure.endsRun) return fail(line + "; the run ends", Outcome::EndsRun);
        return fail(line, Outcome::Failed);
    }
    if (keyPressed) {
        run.display->show(resultWindow, image);
        if (stream && run.display->waitKey(frameKeyWaitMs) >= 0) *keyPressed = true;
    }
    return std::nullopt;
}

Outcome processInput(Run& run, const Input& input) {
    const Options& o = run.options;
    const std::string name = sourceName(input);
    std::string why;
    std::unique_ptr<FrameSource> source;
    try {
        source = openInput(input, o, why);
    } catch (const std::exception& e) {
        why = decodeFailure(e, o, input.path == stdinName && !input.listed ? "standard input" : name);
    }
    if (!source) {
        report(why + nameHint(input));
        return Outcome::Failed;
    }
    const bool terminal = ::isatty(STDERR_FILENO) == 1;
    Progress progress(name, source->total(), "frames", terminal && source->isStream() && !o.quiet);
    const auto fail = [&](const std::string& line, Outcome outcome = Outcome::Failed) {
        progress.finish();
        report(line);
        return outcome;
    };
    if (writesVideos(o))
        if (VideoInput* video = source->video()) return hideVideo(run, input, name, *video, progress);

    cv::Mat frame;
    long index = 0;
    bool keyPressed = false;
    const std::optional<int> jpegQuality = o.hiding ? source->jpegQuality() : std::nullopt;
    // Hidden frames leave through the hold, a look-ahead later; their lines
    // go out with them, as each names the picture written.
    FaceHold hold(o.hiding ? o.holdSeconds * 1000 : 0);
    std::deque<DetectedFrame> held;
    const auto start = std::chrono::steady_clock::now();
    // Writes a finished frame and its line, and shows it: nothing when the
    // input goes on, else how it ends.
    const auto emit = [&](DetectedFrame& f) -> std::optional<Outcome> {
        const FrameRecord record{name,          f.index,   source->isStream(), f.timeMs, f.image.size(),
                                 &f.detections, o.scale,   o.nested.has_value(), std::nullopt};
        return writeFrame(run, input, f.image, record, source->isStream(), jpegQuality, fail,
                          o.show && !keyPressed ? &keyPressed : nullptr);
    };
    // Everything the hold has settled, hidden with the areas it gives.
    const auto release = [&]() -> std::optional<Outcome> {
        while (std::optional<HeldFrame> h = hold.pop()) {
            // Fail closed, as a video written whole does.
            if (h->early) return fail("cannot process " + name + ": " + heldTooLong(o.holdSeconds * 1000) +
                                      "; the frames from there on are not written");
            DetectedFrame f = std::move(held.front());
            held.pop_front();
            hideAreasOf(o, f.image, h->faces);
            if (std::optional<Outcome> end = emit(f)) return end;
        }
        return std::nullopt;
    };
    try {
        while (!interrupted && !keyPressed && source->next(frame)) {
            if (const std::string problem = sizeProblem(frame.size(), o); !problem.empty())
                return fail("not processing " + name + ": " + problem);
            // Moved, not shared: the decoder would reuse the buffer of a frame still held.
            DetectedFrame f{std::move(frame), {}, index, source->timeMs()};
            f.detections = detectFaces(run, f.image);
            if (!f.detections.faces.empty()) run.faceFound = true;
            if (o.quiet && run.faceFound) return Outcome::FaceFound;
            ++index;
            progress.done(index);
            if (!o.hiding) {
                if (o.outputDir || o.show) drawDetections(f.image, f.detections, o.scale);
                if (std::optional<Outcome> end = emit(f)) return *end;
                continue;
            }
            hold.push(holdTimeMs(f, source->isStream(), input, start), faceBoxes(o, f.detections),
                      f.image.total() * f.image.elemSize());
            held.push_back(std::move(f));
            if (std::optional<Outcome> end = release()) return *end;
        }
        // The end of the input, as far as it was read: the frames still held
        // have seen every frame after them there is. Not after Ctrl+C: what
        // follows them was never searched.
        if (!interrupted) {
            hold.finish();
            if (std::optional<Outcome> end = release()) return *end;
        }
    } catch (const BlazeFaceOutputError& e) {
        // A damaged model's answer is no answer: this frame is not written
        // with its faces unhidden, and no later frame of the input is trusted.
        return fail("cannot process " + name + " (frame " + std::to_string(index) + "): " + e.what() +
                    " (a damaged model); the frame is not written");
    } catch (const std::exception& e) {
        // A frame's decode (a page's header over the cap, say) or its
        // detection: either way the input ends here, and the frames held
        // for a look-ahead that cannot be made are not written.
        const std::string frameName = name + " (frame " + std::to_string(index) + ")";
        const std::string decode = decodeFailure(e, o, frameName);
        return fail(decode.rfind("not reading", 0) == 0 ? decode
                                                         : "cannot process " + frameName + ": OpenCV failed (" +
                                                               libraryErrorDetail(e) + ")");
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

// A video input whose faces are hidden into the output folder: one video
// back, with its sound, or nothing at all.
Outcome hideVideo(Run& run, const Input& input, const std::string& name, VideoInput& video, Progress& progress) {
    const Options& o = run.options;
    Outcome stopped = Outcome::Done;
    bool keyPressed = false;
    HidingStages stages;
    // The network looks at a share of each frame's squares in turn, which
    // the hold covers; the cascade looks at the whole frame each time.
    std::optional<BlazeFaceVideoScan> scan;
    if (o.detector == Detector::BlazeFace)
        scan.emplace(run.blazeFace, o.holdSeconds * 1000, blazeFaceSmallestFace,
                     run.follower.empty() ? nullptr : &run.follower);
    stages.detect = [&](const cv::Mat& frame, double timeMs, bool last) {
        if (!scan) return VideoFrameDetections{detectFaces(run, frame), {}, {}};
        const FaceSearch search = o.all ? FaceSearch::All : FaceSearch::LargestOnly;
        return detectVideoFrameBlazeFace(frame, *scan, o.scale, search, o.minConfidence, timeMs, last);
    };
    stages.detected = [&](long index, const VideoFrame& frame, const FrameDetections& faces) {
        if (!faces.faces.empty()) run.faceFound = true;
        if (o.quiet) {
            if (run.faceFound) stopped = Outcome::FaceFound;
            return !run.faceFound;
        }
        const FrameRecord record{name, index, true, frame.timeMs, frame.image.size(), &faces, o.scale,
                                 o.nested.has_value(), std::nullopt};
        if (const std::string error = writeLine(frameLine(o, record)); !error.empty()) {
            progress.finish();
            report("write error: " + error);
            stopped = Outcome::EndsRun;
            return false;
        }
        return true;
    };
    stages.lookBackMs = scan ? scan->lookBackMs() : 0;
    stages.faceBoxes = [&](const FrameDetections& faces) { return faceBoxes(o, faces); };
    stages.hide = [&](cv::Mat& frame, const std::vector<cv::Rect>& areas) { hideAreas(frame, areas, *o.hiding); };
    stages.written = [&](long index, const cv::Mat& hidden) {
        progress.done(index + 1);
        if (!o.show) return true;
        run.display->show(resultWindow, hidden);
        keyPressed = run.display->waitKey(frameKeyWaitMs) >= 0;
        return !keyPressed;
    };
    stages.interrupted = [] { return interrupted != 0; };
    const std::string stem = outputStem(input, false, 0);
    const PlaceVideo place = [&](const OutputFolder::Fill& fill, const std::string& extension, OutputFailure& failure) {
        return run.output->write(fill, stem, extension, failure);
    };
    const HiddenVideo result =
        writeHiddenVideo(video, input.path, place, {o.crf, o.keepMetadata, o.keepSubtitles}, o.holdSeconds * 1000, stages);
    progress.finish();
    const std::string nothing = "; no video written";
    switch (result.end) {
        case HiddenVideo::End::Written:
            if (!o.quiet && !o.timeLines)
                if (const std::string error =
                        writeLine(o.json ? writtenVideoJson(name, result.frames, *result.output, result.dropped)
                                         : writtenVideoText(name, result.frames, *result.output, result.dropped));
                    !error.empty()) {
                    report("write error: " + error);
                    return Outcome::EndsRun;
                }
            if (o.show) waitForKeyOrInterrupt(*run.display);
            return Outcome::Done;
        case HiddenVideo::End::Stopped:
            if (keyPressed) report("the video of " + name + " is not written: a key ended it before its last frame");
            // The README promises a line for every video that does not appear.
            else if (interrupted)
                report("the video of " + name + " is not written: " +
                       (interrupted == SIGTERM ? "SIGTERM" : "Ctrl+C") + " ended it before its last frame");
            return stopped;
        case HiddenVideo::End::Damaged:
            report("warning: " + name + " is damaged: " + video.damage() + nothing);
            return Outcome::Failed;
        case HiddenVideo::End::DetectionFailed:
            report("cannot process " + name + " (frame " + std::to_string(result.frames) +
                   "): the detection failed (" + result.why + ")" + nothing);
            return Outcome::Failed;
        case HiddenVideo::End::NotWritten:
            break;
    }
    const std::string line = "cannot write the video of " + name + " into " + *o.outputDir + ": " + result.why;
    if (result.failure.endsRun) {
        report(line + "; the run ends");
        return Outcome::EndsRun;
    }
    report(line);
    return Outcome::Failed;
}

// The face cascade to load: the one given, else the working directory's,
// else OpenCV's installed copy.
std::string faceCascadePath(const Options& o) {
    if (o.cascade) return *o.cascade;
    std::error_code ec;
    if (fs::exists(faceCascadeFile, ec)) return faceCascadeFile;
    return std::string(VELMORA_CASCADE_DIR) + "/" + faceCascadeFile;
}

// A shipped BlazeFace model: the one in the data folder beside the
// executable's (share/velmora/models under the prefix it was installed to,
// or the build tree's copy), else the one installed under the configured
// prefix.
std::string shippedModelPath(const std::string& name) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const fs::path beside = exe.parent_path().parent_path() / "share/velmora/models" / name;
        if (fs::exists(beside, ec)) return beside.string();
    }
    return std::string(VELMORA_MODEL_DIR) + "/" + name;
}

// The BlazeFace model to load: the one given, else the shipped one.
std::string modelPath(const Options& o) { return o.model ? *o.model : shippedModelPath(blazeFaceDefaultModel); }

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
        const int fd = fromStdin ? STDIN_FILENO : ::open(input.path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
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

}  // namespace

int runBatch(Options o) {
    if (const std::string problem = expandLists(o.inputs, o.nulSeparated); !problem.empty()) {
        report(problem);
        return exitUsage;
    }
    Run run{o, {}, {}, {}, {}, {}, {}, false};
    std::string why;
    // Until catchInterrupts below, Ctrl+C and SIGTERM end the process at
    // once: nothing has been written yet, and a model's passes at load (its
    // proof) cannot be cut short between frames.
    if (o.detector == Detector::BlazeFace) {
        silenceLibraryLog();
        const std::string path = modelPath(o);
        if (!loadBlazeFace(run.blazeFace, path, &why)) {
            report("cannot load the model " + path + ": " + why);
            return exitUsage;
        }
        // The follower is proven at load as the searching model is: a
        // damaged one would lose every face it follows.
        const std::string followerPath = shippedModelPath(blazeFaceFrontModel);
        std::error_code ec;
        if (o.hiding && fs::exists(followerPath, ec) && !loadBlazeFace(run.follower, followerPath, &why)) {
            report("cannot load the model " + followerPath + ": " + why);
            return exitUsage;
        }
    } else if (const std::string facePath = faceCascadePath(o); !loadCascade(run.face, facePath, &why)) {
        report("cannot load the cascade " + facePath + ": " + why);
        return exitUsage;
    }
    if (o.nested && !loadCascade(run.nested, *o.nested, &why)) {
        report("cannot load the cascade " + *o.nested + ": " + why);
        return exitUsage;
    }
    if (o.outputDir) {
        // Other detectors' -o names the picture to write; here it is a folder,
        // and a folder called out.jpg is not what such a user wants.
        std::error_code ec;
        if (looksLikeImageFile(*o.outputDir) && !fs::is_directory(*o.outputDir, ec)) {
            report("-o takes a folder for the marked frames, not an image file name: " + *o.outputDir +
                   " (see --help)");
            return exitUsage;
        }
        std::vector<std::string> files;
        for (const Input& input : o.inputs)
            if (input.kind == Input::Kind::File && (input.path != stdinName || input.listed))
                files.push_back(input.path);
        run.output = OutputFolder::open(*o.outputDir, files, why);
        if (!run.output) {
            report(why);
            return exitUsage;
        }
    }
    if (o.show) {
        if (const std::string problem = displayProblem(); !problem.empty()) {
            report(problem);
            return exitUsage;
        }
        prepareToolkitEnvironment();
        run.display.emplace();
        run.display->createWindow(resultWindow);
        // Qt adopts the user's locale when the window opens; the numbers in
        // the time and JSON lines keep their decimal point whatever it is.
        std::setlocale(LC_NUMERIC, "C");
    }

    catchInterrupts();
    int status = exitOk;
    const long files = static_cast<long>(std::count_if(o.inputs.begin(), o.inputs.end(), [](const Input& i) {
        return i.kind == Input::Kind::File;
    }));
    Progress batch("", files, "files", ::isatty(STDERR_FILENO) == 1 && files > 1 && !o.quiet);
    long filesDone = 0;
    for (const Input& input : o.inputs) {
        if (interrupted) break;
        const Outcome outcome = processInput(run, input);
        if (outcome == Outcome::Failed || outcome == Outcome::EndsRun) status = exitInputFailed;
        if (outcome == Outcome::EndsRun || outcome == Outcome::FaceFound) break;
        if (input.kind == Input::Kind::File) batch.done(++filesDone);
    }
    batch.finish();
    if (run.display) run.display->destroyWindow(resultWindow);
    if (interrupted) return 128 + interrupted;
    // As grep -q: a face found answers the question, whatever failed before it.
    if (o.quiet) return run.faceFound ? exitOk : status == exitOk ? exitNoFace : status;
    return status;
}

}  // namespace velmora::tool
