#include "detect/tests/test_support.h"

#include "detect/fast_cascade.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdlib>
#include <stdexcept>

namespace velmora::testing {

std::string dataPath(const std::string& name) { return std::string(VELMORA_TEST_DATA) + "/" + name; }

std::string cascadePath(const std::string& name) {
    return std::string(VELMORA_CASCADE_DIR) + "/" + name;
}

cv::Mat loadPhoto(const std::string& name) {
    cv::Mat image = cv::imread(dataPath(name), cv::IMREAD_COLOR);
    // Thrown rather than asserted: the dialog's QtTest programs use it too.
    if (image.empty()) throw std::runtime_error("missing test photo " + name);
    return image;
}

cv::Rect markedFace(const std::string& photo) {
    for (const Portrait& p : portraits())
        if (p.file == photo) return p.face;
    throw std::runtime_error("no face marked on " + photo);
}

namespace {
cv::CascadeClassifier loadCascadeOrFail(const std::string& file) {
    cv::CascadeClassifier cascade;
    EXPECT_TRUE(cascade.load(cascadePath(file))) << file;
    return cascade;
}
}  // namespace

cv::CascadeClassifier loadFaceCascade() {
    cv::CascadeClassifier cascade = loadCascadeOrFail("haarcascade_frontalface_alt.xml");
    // As the program's loader does.
    EXPECT_TRUE(attachFastScan(cascade, cascadePath("haarcascade_frontalface_alt.xml")));
    return cascade;
}

cv::CascadeClassifier loadEyeCascade() {
    return loadCascadeOrFail("haarcascade_eye_tree_eyeglasses.xml");
}

const std::vector<Portrait>& portraits() {
    static const std::vector<Portrait> list{
        {"grace_hopper_512x512.jpg", {165, 130, 200, 170}},
        {"astronaut.png", {175, 62, 100, 105}},
    };
    return list;
}

const std::vector<std::string>& photosWithoutPeople() {
    static const std::vector<std::string> list{"coffee.png", "chelsea.png", "rocket.jpg"};
    return list;
}

::testing::AssertionResult marksFace(const cv::Rect& detected, const cv::Rect& expected) {
    const cv::Point centre(detected.x + detected.width / 2, detected.y + detected.height / 2);
    const double overlap = (detected & expected).area();
    const double iou = overlap / (detected.area() + expected.area() - overlap);
    if (expected.contains(centre) && iou >= 0.4) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "detected " << detected << " against marked " << expected
                                         << " (IoU " << iou << ")";
}

CapturedStream::CapturedStream() : file_(open_memstream(&buffer_, &size_)) {}

CapturedStream::~CapturedStream() {
    std::fclose(file_);
    std::free(buffer_);
}

std::string CapturedStream::text() const {
    std::fflush(file_);
    return {buffer_, size_};
}

CameraFrame FakeCamera::grab() {
    if (frames_.empty()) {
        log_.push_back("grab: end");
        return {};
    }
    CameraFrame frame = std::move(frames_.front());
    frames_.pop_front();
    log_.push_back("grab");
    return frame;
}

void FakeDisplay::createWindow(const std::string& name) { log_.push_back("create " + name); }

void FakeDisplay::show(const std::string& name, const cv::Mat& image) {
    log_.push_back("show " + name);
    shown.push_back(image.clone());
    if (onShow) onShow();
}

int FakeDisplay::waitKey(int delayMs) {
    log_.push_back("wait " + std::to_string(delayMs));
    if (keys.empty()) return -1;
    const int key = keys.front();
    keys.pop_front();
    return key;
}

void FakeDisplay::destroyWindow(const std::string& name) { log_.push_back("destroy " + name); }

}  // namespace velmora::testing
