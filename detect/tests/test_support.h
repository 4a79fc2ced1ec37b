// Shared fixtures for the detection tests: photos, cascades, fake ports.
#pragma once

#include "velmora/blazeface.h"
#include "velmora/face_cascade.h"
#include "velmora/ports.h"
#include "detect/haar/stump_cascade.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

#include <cstdio>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::testing {

std::string dataPath(const std::string& name);
std::string cascadePath(const std::string& name);
cv::Mat loadPhoto(const std::string& name);  // 8-bit BGR; throws if missing
// Grey and equalised, as the frame routine hands images to the searches.
cv::Mat equalisedGrey(const cv::Mat& bgr);
cv::Mat equalisedGrey(const std::string& photo);
// `photo` centred on a black frame of `size` at its own size (cropped or
// padded, never resized: the photos' faces, and their absence, are known at
// that size). Returns where the photo's (0, 0) lands in the frame.
cv::Point centreOn(const cv::Mat& photo, cv::Size size, cv::Mat& frame);
// Boxes in one order, so that two searches' results compare as sets.
std::vector<cv::Rect> sorted(std::vector<cv::Rect> rects);
// Through the program's loader; the face cascade with its fast scan.
FaceCascade loadFaceCascade();
FaceCascade loadEyeCascade();
// The fast scan's view of a cascade file, through the same model as the
// loader; empty when the file is no stump cascade.
std::optional<StumpCascade> stumpCascadeOf(const std::string& path);

// Where a person marks the face on each portrait (hand-annotated).
struct Portrait {
    std::string file;
    cv::Rect face;
};
const std::vector<Portrait>& portraits();
cv::Rect markedFace(const std::string& photo);  // throws for a photo not in the list
const std::vector<std::string>& photosWithoutPeople();

// The detection covers the face a person would mark: its centre lies inside
// the hand-marked box and the two overlap by at least 40 % (IoU).
::testing::AssertionResult marksFace(const cv::Rect& detected, const cv::Rect& expected);

// Files that must not load as a cascade, written into `dir`: the ordinary
// kinds (missing, empty, cut short, not XML, not a file) and OpenCV cascades
// with one number edited out of bounds, which OpenCV itself loads and then
// crashes on. `what` names the case.
struct BadCascade {
    std::string what;
    std::string path;
};
std::vector<BadCascade> writeBadCascades(const std::string& dir);

// The shipped BlazeFace models, in the source tree.
std::string modelPath(const std::string& name);

// Tests of the default model, loaded once for the suite.
class BlazeFaceModel : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        std::string why;
        ASSERT_TRUE(loadBlazeFace(model(), modelPath(blazeFaceDefaultModel), &why)) << why;
    }
    static BlazeFace& model() {
        static BlazeFace m;
        return m;
    }
};
// A valid ONNX model that is not BlazeFace: an input of 1 x 128 x 128 x 3
// passed unchanged to four outputs named as BlazeFace's are.
std::string wrongShapedOnnx();
// A valid ONNX model, as small, that enlarges its input 64 times each way
// before it pools it down again: hundreds of megabytes of memory for nothing
// at 128x128, gigabytes at 256x256.
std::string upsamplingOnnx();
// A valid ONNX model of a few hundred bytes with a constant of 30000 x 30000
// floats, which OpenCV works out as it reads the model: 3.6 GB before the
// network ever runs.
std::string constantBombOnnx();

// The bytes of the ONNX model at `modelPath` with the weights of some of its
// convolutions changed: `convolution` counts OpenCV's convolution layers in
// the network's order (from the end when negative), `blob` is 0 for the
// weights and 1 for the bias, and `edit` changes a copy of them. OpenCV
// reads each convolution's weights from an initializer's raw data as they
// are stored, so the same bytes, found exactly once in the file, are where
// they lie; a model stored any other way throws rather than giving a model
// that was never changed.
struct WeightChange {
    int convolution;
    int blob;
    std::function<void(cv::Mat&)> edit;
};
std::string withChangedWeights(const std::string& modelPath, const std::vector<WeightChange>& changes);

// Runs `work` and ends the whole test program with a failure message when it
// has not returned after `seconds`: a call blocked in the kernel cannot be
// cancelled, and a hang must not wait for the suite's time-out.
void withinSeconds(int seconds, const std::string& what, const std::function<void()>& work);

// A FILE* whose text can be read back.
class CapturedStream {
public:
    CapturedStream();
    ~CapturedStream();
    CapturedStream(const CapturedStream&) = delete;
    CapturedStream& operator=(const CapturedStream&) = delete;
    std::FILE* file() const { return file_; }
    std::string text() const;

private:
    std::FILE* file_ = nullptr;
    char* buffer_ = nullptr;
    std::size_t size_ = 0;
};

// Everything the session does through its ports, in order, as readable lines.
using EventLog = std::vector<std::string>;

// A session reads its camera on a thread of its own, so the grabs go to a
// log of their own (`grabs`, `log` when none): their place among the display's
// events depends on timing. The release is on the session's own thread.
class FakeCamera : public Camera {
public:
    FakeCamera(std::deque<CameraFrame> frames, EventLog& log, EventLog* grabs = nullptr)
        : frames_(std::move(frames)), log_(log), grabs_(grabs ? *grabs : log) {}
    ~FakeCamera() override { log_.push_back("camera released"); }
    CameraFrame grab() override;

private:
    std::deque<CameraFrame> frames_;
    EventLog& log_;
    EventLog& grabs_;
};

// Waits in a row, with no other event between them, are one entry of the log
// ("wait 50"): how many a session makes while its next frame is marked
// depends on timing. The first wait of each such run takes the next of
// `keys`; the others report no key. A wait with a time limit lasts a moment
// (at most a millisecond), as a real one lasts a while.
class FakeDisplay : public Display {
public:
    explicit FakeDisplay(EventLog& log) : log_(log) {}
    // Key answers for successive runs of waits; -1 (no key) once they run out.
    std::deque<int> keys;
    // Called at each wait with its delay; a key it returns (0 or more) is
    // reported in place of the script's.
    std::function<int(int delayMs)> onWait;
    cv::Size roomForImages;  // what room() answers
    std::vector<cv::Mat> shown;  // copies, as a real display keeps them
    std::function<void()> onShow;

    void createWindow(const std::string& name) override;
    void show(const std::string& name, const cv::Mat& image) override;
    int waitKey(int delayMs) override;
    void destroyWindow(const std::string& name) override;
    cv::Size room(const std::string&) override { return roomForImages; }

private:
    EventLog& log_;
};

}  // namespace velmora::testing
