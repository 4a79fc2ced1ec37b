#include "velmora/session.h"

#include "velmora/frame_marking.h"
#include "velmora/markers.h"

#include "detect/tests/test_support.h"
#include "session/newest_frame_camera.h"

#include <fcntl.h>
#include <unistd.h>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <fstream>
#include <optional>
#include <regex>
#include <utility>

namespace velmora {
namespace {

namespace fs = std::filesystem;
using testing::CapturedStream;
using testing::EventLog;
using testing::FakeCamera;
using testing::FakeDisplay;

constexpr int keyA = 'a';

// A session driven through fake ports; every port call that the session's
// own thread makes lands in one log, the camera's grabs (made one frame
// ahead on the session's reading thread) in another.
class Session : public ::testing::Test {
protected:
    EventLog log;
    EventLog grabs;
    FakeDisplay display{log};
    CapturedStream out;
    CapturedStream err;
    std::vector<std::pair<SessionEnd, std::string>> messages;  // what the user was told
    std::deque<CameraFrame> cameraFrames;
    bool cameraAttached = true;
    int camerasOpened = 0;

    SessionPorts ports() {
        SessionPorts p;
        p.openCamera = [this](int index) -> std::unique_ptr<Camera> {
            log.push_back("open camera " + std::to_string(index));
            ++camerasOpened;
            if (!cameraAttached) return nullptr;
            return std::make_unique<FakeCamera>(cameraFrames, log, &grabs);
        };
        p.display = &display;
        p.tellUser = [this](SessionEnd what, const std::string& detail) {
            log.push_back("message");
            messages.emplace_back(what, detail);
        };
        p.out = out.file();
        p.err = err.file();
        p.cascadeFile = testing::cascadePath(faceCascadeFile);
        return p;
    }

    // A session that must not hang its test, run with `p`.
    SessionEnd run(const SessionPorts& p) {
        SessionEnd end{};
        testing::withinSeconds(60, "a session", [&] { end = runDetectionSession(p); });
        return end;
    }
    SessionEnd run() { return run(ports()); }

    static CameraFrame frame(const std::string& photo, bool bottomUp = false) {
        return {testing::loadPhoto(photo), bottomUp};
    }

    // "In capture ..." and then `frames` detection-time lines, nothing else.
    static ::testing::AssertionResult captureOutput(const std::string& text, int frames) {
        std::string pattern = R"(In capture \.\.\.\n)";
        for (int i = 0; i < frames; ++i) pattern += R"(detection time = [0-9.e+-]+ ms\n)";
        if (std::regex_match(text, std::regex(pattern))) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "standard output was:\n" << text;
    }

    // The photo marked as a session marks a frame that fits the screen.
    static cv::Mat marked(const std::string& photo) {
        static FaceCascade cascade = testing::loadFaceCascade();
        FaceCascade none;
        cv::Mat image = testing::loadPhoto(photo);
        drawDetections(image, detectFrame(image, cascade, none, 1.0), 1.0);
        return image;
    }
};

int lineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

TEST_F(Session, WithoutTheCascadeWritesOneErrorLineAndTouchesNothingElse) {
    SessionPorts p = ports();
    p.cascadeFile = "no-such-dir/" + faceCascadeFile;
    EXPECT_EQ(runDetectionSession(p), SessionEnd::CascadeNotLoaded);
    EXPECT_EQ(err.text(), "ERROR: Could not load classifier cascade\n");
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(log.empty()) << "no camera, window or message box";
}

TEST_F(Session, WithoutACameraTellsTheUserThenOpensAndClosesTheWindow) {
    cameraAttached = false;
    EXPECT_EQ(runDetectionSession(ports()), SessionEnd::CameraNotOpened);
    EXPECT_EQ(messages, (std::vector<std::pair<SessionEnd, std::string>>{{SessionEnd::CameraNotOpened, ""}}));
    EXPECT_EQ(log, (EventLog{"open camera 0", "message", "create result", "destroy result"}));
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
}

TEST_F(Session, AKeyDuringCaptureEndsItAfterTheFrameOnShow) {
    cameraFrames = {frame("coffee.png"), frame("grace_hopper_512x512.jpg"), frame("rocket.jpg"),
                    frame("astronaut.png")};
    display.keys = {-1, -1, keyA};  // before the first frame, after it, after the second
    EXPECT_EQ(run(), SessionEnd::KeyDuringCapture);
    EXPECT_EQ(log, (EventLog{"open camera 0", "create result", "wait 50", "show result", "wait 50",
                             "show result", "wait 50", "camera released", "destroy result"}));
    EXPECT_TRUE(captureOutput(out.text(), 2));
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(messages.empty());
    // The third frame may have been read ahead; it is never shown.
    EXPECT_GE(grabs.size(), 2u);
    EXPECT_LE(grabs.size(), 3u);
    // Each frame shown carries its own marker: the second holds a face.
    ASSERT_EQ(display.shown.size(), 2u);
    EXPECT_EQ(cv::norm(display.shown[0], marked("coffee.png"), cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(display.shown[1], marked("grace_hopper_512x512.jpg"), cv::NORM_INF), 0);
    EXPECT_GT(cv::norm(display.shown[1], testing::loadPhoto("grace_hopper_512x512.jpg"), cv::NORM_L1), 0);
}

// Frames are read and marked ahead of the one on show, yet each line is
// written as its own frame is shown, in the camera's order, with that
// frame's own marker.
TEST_F(Session, EachLineIsWrittenAsItsFrameIsShownInTheCamerasOrder) {
    const std::vector<std::string> photos{"grace_hopper_512x512.jpg", "coffee.png", "astronaut.png",
                                          "rocket.jpg", "grace_hopper_512x512.jpg", "chelsea.png"};
    for (const std::string& photo : photos) cameraFrames.push_back(frame(photo));
    std::vector<int> linesAtShow;
    display.onShow = [&] { linesAtShow.push_back(lineCount(out.text())); };
    EXPECT_EQ(run(), SessionEnd::KeyAfterEndOfStream);
    EXPECT_EQ(linesAtShow, (std::vector<int>{2, 3, 4, 5, 6, 7})) << "the start line and one line per frame shown";
    ASSERT_EQ(display.shown.size(), photos.size());
    for (std::size_t i = 0; i < photos.size(); ++i)
        EXPECT_EQ(cv::norm(display.shown[i], marked(photos[i]), cv::NORM_INF), 0) << "frame " << i;
    EXPECT_TRUE(captureOutput(out.text(), static_cast<int>(photos.size())));
}

TEST_F(Session, AtTheEndOfTheStreamWaitsWithoutLimitForAKey) {
    cameraFrames = {frame("astronaut.png"), frame("coffee.png")};
    EXPECT_EQ(run(), SessionEnd::KeyAfterEndOfStream);
    EXPECT_EQ(log, (EventLog{"open camera 0", "create result", "wait 50", "show result", "wait 50",
                             "show result", "wait 50", "wait 0", "camera released", "destroy result"}));
    EXPECT_EQ(grabs, (EventLog{"grab", "grab", "grab: end"}));
    EXPECT_TRUE(captureOutput(out.text(), 2));
}

// A camera whose driver has stopped delivering without ending the stream
// (a hung USB camera, a virtual camera whose producer stopped): its frames,
// then nothing, however long the session waits. Each wait lasts its time.
class StalledCamera : public Camera {
public:
    StalledCamera(std::deque<CameraFrame> frames, EventLog& log) : frames_(std::move(frames)), log_(log) {}
    ~StalledCamera() override { log_.push_back("camera released"); }
    CameraFrame grab() override {
        ADD_FAILURE() << "the session blocked on a stalled camera";
        return {};
    }
    std::optional<CameraFrame> grabWithin(std::chrono::milliseconds timeout) override {
        if (frames_.empty()) {
            std::this_thread::sleep_for(timeout);
            ++misses;
            return std::nullopt;
        }
        CameraFrame frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }
    std::atomic<int> misses{0};

private:
    std::deque<CameraFrame> frames_;
    EventLog& log_;
};

TEST_F(Session, WhileAStalledCameraSendsNothingKeysAreStillWaitedFor) {
    SessionPorts p = ports();
    StalledCamera* camera = nullptr;
    p.openCamera = [&](int) -> std::unique_ptr<Camera> {
        auto c = std::make_unique<StalledCamera>(std::deque<CameraFrame>{frame("coffee.png")}, log);
        camera = c.get();
        return c;
    };
    // The key comes once the camera has let the session down a few times.
    display.onWait = [&](int) { return camera && camera->misses >= 3 ? keyA : -1; };
    EXPECT_EQ(run(p), SessionEnd::KeyDuringCapture);
    EXPECT_EQ(log, (EventLog{"create result", "wait 50", "show result", "wait 50", "camera released",
                             "destroy result"}));
    EXPECT_TRUE(captureOutput(out.text(), 1));
}

TEST_F(Session, ACameraSilentPastTheLimitEndsTheStreamAsAnUnpluggedOneDoes) {
    SessionPorts p = ports();
    p.openCamera = [this](int) -> std::unique_ptr<Camera> {
        return std::make_unique<StalledCamera>(std::deque<CameraFrame>{frame("coffee.png")}, log);
    };
    p.silenceLimit = std::chrono::milliseconds(30);
    EXPECT_EQ(run(p), SessionEnd::KeyAfterEndOfStream);
    EXPECT_EQ(log, (EventLog{"create result", "wait 50", "show result", "wait 50", "wait 0", "camera released",
                             "destroy result"}))
        << "the last frame stays until a key, then everything is released";
    EXPECT_TRUE(captureOutput(out.text(), 1));
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(messages.empty());
}

// A driver whose read, after its first frame, does not return until the
// test lets it go (a virtual camera whose producer stopped), holding a
// descriptor while it is open, as a device does.
class NeverReturningCamera : public Camera {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable opened;
        bool open = false;
        void letGo() {
            std::lock_guard<std::mutex> lock(mutex);
            open = true;
            opened.notify_all();
        }
    };

    NeverReturningCamera(CameraFrame first, std::shared_ptr<Gate> gate)
        : first_(std::move(first)), gate_(std::move(gate)), device_(::open("/dev/null", O_RDONLY)) {}
    ~NeverReturningCamera() override { ::close(device_); }
    CameraFrame grab() override {
        if (!first_.image.empty()) return std::exchange(first_, {});
        std::unique_lock<std::mutex> lock(gate_->mutex);
        gate_->opened.wait(lock, [this] { return gate_->open; });
        return {};
    }

private:
    CameraFrame first_;
    std::shared_ptr<Gate> gate_;
    int device_;
};

int entriesIn(const char* folder) {
    return static_cast<int>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST_F(Session, ReadsThatNeverReturnLeaveOneThreadAndDescriptorBehindNotOnePerSession) {
    const auto gate = std::make_shared<NeverReturningCamera::Gate>();
    const CameraFrame face = frame("grace_hopper_512x512.jpg");
    using std::chrono::milliseconds;
    StalledReaderLimit cameras(
        [&](int) { return std::make_unique<NeverReturningCamera>(face, gate); }, milliseconds(50),
        milliseconds(50));
    int opened = 0;
    SessionPorts p = ports();
    p.openCamera = [&](int index) {
        ++opened;
        return cameras.open(index);
    };
    // A key once the session's frame is on show: its reader is in the read
    // that never returns by then.
    std::size_t shownBefore = 0;
    display.onWait = [&](int) { return display.shown.size() > shownBefore ? keyA : -1; };

    struct Count {
        int threads;
        int descriptors;
    };
    auto count = [] { return Count{entriesIn("/proc/self/task"), entriesIn("/proc/self/fd")}; };
    constexpr int sessions = 6;
    Count before{}, afterLetGo{};
    std::vector<Count> after;
    std::vector<SessionEnd> ends;
    SessionEnd reopened{};
    // One thread for every session, so that the counts see only the sessions'.
    testing::withinSeconds(120, "sessions on a camera whose read never returns", [&] {
        // A session on a camera that works first: the threads and
        // descriptors that OpenCV keeps once it has detected are no session's.
        cameraFrames = {face};
        runDetectionSession(ports());
        before = count();
        for (int i = 0; i < sessions; ++i) {
            shownBefore = display.shown.size();
            ends.push_back(runDetectionSession(p));
            after.push_back(count());
        }
        // The read returns: its thread ends and releases the camera, which
        // then opens again.
        gate->letGo();
        do {
            std::this_thread::sleep_for(milliseconds(10));
            afterLetGo = count();
        } while (afterLetGo.threads > before.threads || afterLetGo.descriptors > before.descriptors);
        shownBefore = display.shown.size();
        reopened = runDetectionSession(p);
    });
    for (int i = 0; i < sessions; ++i) {
        SCOPED_TRACE("after session " + std::to_string(i + 1));
        EXPECT_LE(after[i].threads, before.threads + 1);
        EXPECT_LE(after[i].descriptors, before.descriptors + 1);
    }
    // The first session's reader is still in its read: the camera is busy,
    // and the sessions after it say so without opening it again.
    std::vector<SessionEnd> expected(sessions, SessionEnd::CameraNotOpened);
    expected[0] = SessionEnd::KeyDuringCapture;
    EXPECT_EQ(ends, expected);
    std::vector<std::pair<SessionEnd, std::string>> told(sessions - 1, {SessionEnd::CameraNotOpened, ""});
    EXPECT_EQ(messages, told);
    EXPECT_NE(reopened, SessionEnd::CameraNotOpened) << "the camera stayed busy after its read returned";
    EXPECT_EQ(display.shown.size(), 3u) << "a frame of the first session and of the one after the read returned";
    EXPECT_EQ(opened, sessions + 1);
}

// A camera whose second read takes as long as the test likes, as a long
// detection would: the reading thread is busy when the key comes.
class GatedCamera : public Camera {
public:
    GatedCamera(EventLog& log, CameraFrame first, CameraFrame second)
        : log_(log), first_(std::move(first)), second_(std::move(second)) {}
    ~GatedCamera() override {
        if (inRead) ADD_FAILURE() << "released in the middle of a read";
        log_.push_back("camera released");
    }
    CameraFrame grab() override {
        if (reads++ == 0) return std::move(first_);
        inRead = true;
        std::unique_lock<std::mutex> lock(mutex_);
        gateChanged_.wait(lock, [this] { return open_; });
        inRead = false;
        return std::move(second_);
    }
    void openGate() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        gateChanged_.notify_all();
    }
    std::atomic<bool> inRead{false};

private:
    EventLog& log_;
    CameraFrame first_, second_;
    int reads = 0;
    std::mutex mutex_;
    std::condition_variable gateChanged_;
    bool open_ = false;
};

TEST_F(Session, AKeyWhileTheNextFrameIsUnderWayEndsTheSessionWithoutShowingIt) {
    SessionPorts p = ports();
    GatedCamera* camera = nullptr;
    p.openCamera = [&](int) -> std::unique_ptr<Camera> {
        auto c = std::make_unique<GatedCamera>(log, frame("coffee.png"), frame("grace_hopper_512x512.jpg"));
        camera = c.get();
        return c;
    };
    int waitsAfterKey = -1;
    display.onWait = [&](int) {
        if (waitsAfterKey < 0) {
            if (display.shown.size() == 1 && camera->inRead) {
                waitsAfterKey = 0;
                return keyA;
            }
            return -1;
        }
        // The session's own thread goes on answering the windows while the
        // reading thread finishes: only then does the read end.
        if (++waitsAfterKey == 3) camera->openGate();
        return -1;
    };
    EXPECT_EQ(run(p), SessionEnd::KeyDuringCapture);
    EXPECT_GE(waitsAfterKey, 3);
    EXPECT_EQ(log, (EventLog{"create result", "wait 50", "show result", "wait 50", "camera released",
                             "destroy result"}));
    EXPECT_EQ(display.shown.size(), 1u) << "the frame read after the key is dropped";
    EXPECT_TRUE(captureOutput(out.text(), 1));
    EXPECT_EQ(err.text(), "");
}

TEST_F(Session, ShowsBottomUpFramesUpright) {
    const cv::Mat upright = testing::loadPhoto("rocket.jpg");  // no face: nothing drawn
    cv::Mat stored;
    cv::flip(upright, stored, 0);
    cameraFrames = {{stored, true}, {upright.clone(), false}};
    run();
    ASSERT_EQ(display.shown.size(), 2u);
    EXPECT_EQ(cv::norm(display.shown[0], upright, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(display.shown[1], upright, cv::NORM_INF), 0);
}

TEST_F(Session, ALibraryErrorMidSessionIsReportedOnceInItsPlaceAndTheNextSessionWorks) {
    cameraFrames = {frame("coffee.png"), frame("astronaut.png"), {cv::Mat(48, 64, CV_8UC1, cv::Scalar(7)), false},
                    frame("rocket.jpg")};
    EXPECT_EQ(run(), SessionEnd::Failed);
    // The frames before the failing one are all shown, with their lines.
    EXPECT_EQ(log, (EventLog{"open camera 0", "create result", "wait 50", "show result", "wait 50",
                             "show result", "wait 50", "camera released", "destroy result", "message"}));
    EXPECT_EQ(grabs, (EventLog{"grab", "grab", "grab"})) << "nothing is read after the failure";
    EXPECT_TRUE(std::regex_match(err.text(), std::regex("ERROR: Detection failed: [^\n]+\n")))
        << err.text();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, SessionEnd::Failed);
    EXPECT_TRUE(std::regex_match(messages[0].second, std::regex("[^\n]+"))) << messages[0].second;
    EXPECT_TRUE(captureOutput(out.text(), 2));

    log.clear();
    cameraFrames = {frame("astronaut.png")};
    display.keys = {-1, keyA};
    EXPECT_EQ(run(), SessionEnd::KeyDuringCapture);
    EXPECT_EQ(camerasOpened, 2) << "each session opens the camera anew";
    EXPECT_EQ(log.back(), "destroy result");
}

// A camera larger than the screen: the frame comes scaled to the display's
// room, its marker drawn at screen size in pure palette blue.
TEST_F(Session, AFrameLargerThanTheScreenComesScaledWithAFullMarker) {
    cv::Mat large;
    cv::resize(testing::loadPhoto("grace_hopper_512x512.jpg"), large, {1536, 1536}, 0, 0, cv::INTER_LINEAR);
    cameraFrames = {{large, false}};
    display.roomForImages = {400, 300};
    EXPECT_EQ(run(), SessionEnd::KeyAfterEndOfStream);
    ASSERT_EQ(display.shown.size(), 1u);
    EXPECT_EQ(display.shown[0].size(), cv::Size(300, 300));
    cv::Mat blue;
    cv::inRange(display.shown[0], cv::Scalar(255, 0, 0), cv::Scalar(255, 0, 0), blue);
    EXPECT_GT(cv::countNonZero(blue), 300) << "a marker three screen pixels thick";
}

struct ScalingCase {
    cv::Size frame, room, shown;
    cv::InterpolationFlags interpolation;  // when scaled
};

TEST(DisplayScaling, SizeAndInterpolationFollowTheReduction) {
    const std::vector<ScalingCase> cases{
        {{640, 480}, {1366, 700}, {640, 480}, cv::INTER_LINEAR},      // fits: as it is
        {{640, 480}, {0, 0}, {640, 480}, cv::INTER_LINEAR},           // no limit
        {{1366, 700}, {1366, 700}, {1366, 700}, cv::INTER_LINEAR},    // exactly the room
        {{1280, 720}, {1358, 700}, {1244, 700}, cv::INTER_LINEAR},    // a 720p webcam on a laptop
        {{1920, 1080}, {1272, 760}, {1272, 715}, cv::INTER_LINEAR},   // width-bound, 1.5x
        {{2560, 1440}, {1280, 720}, {1280, 720}, cv::INTER_LINEAR},   // exactly 2x: still bilinear
        {{2562, 1440}, {1280, 720}, {1280, 719}, cv::INTER_AREA},     // just past 2x
        {{3840, 2160}, {1358, 700}, {1244, 700}, cv::INTER_AREA},     // 4K on a laptop
        {{7680, 4320}, {1272, 760}, {1272, 715}, cv::INTER_AREA},     // 8K, six times
        {{480, 1920}, {1272, 760}, {190, 760}, cv::INTER_AREA},       // height-bound, portrait
        {{5000, 2}, {100, 100}, {100, 1}, cv::INTER_AREA},            // never a side of 0
    };
    for (const ScalingCase& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frame << " in " << c.room);
        const cv::Size shown = shownSize(c.frame, c.room);
        EXPECT_EQ(shown, c.shown);
        if (shown != c.frame) {
            EXPECT_EQ(displayInterpolation(c.frame, shown), c.interpolation);
        }
    }
}

// The marker of a frame that fits is drawn as it always was, into the frame
// itself: pixel for pixel the image of drawing on the full frame.
TEST(DisplayScaling, AFrameThatFitsIsMarkedExactlyAsBefore) {
    FaceCascade cascade = testing::loadFaceCascade();
    FaceCascade none;
    for (const char* photo : {"grace_hopper_512x512.jpg", "astronaut.png", "coffee.png"}) {
        SCOPED_TRACE(photo);
        cv::Mat working = testing::loadPhoto(photo);
        const FrameDetections d = detectFrame(working, cascade, none, 1.0);
        cv::Mat before = working.clone();
        drawDetections(before, d, 1.0);
        const cv::Mat shown = markForDisplay(working, d, shownSize(working.size(), {1366, 700}));
        EXPECT_EQ(shown.data, working.data) << "no copy";
        ASSERT_EQ(shown.size(), before.size());
        EXPECT_EQ(cv::norm(shown, before, cv::NORM_INF), 0);
    }
}

int pureBluePixels(const cv::Mat& image) {
    cv::Mat blue;
    cv::inRange(image, cv::Scalar(255, 0, 0), cv::Scalar(255, 0, 0), blue);
    return cv::countNonZero(blue);
}

// An 8K camera on a laptop screen: drawn on the full frame and scaled down
// six times, the marker fades into the picture; drawn after the scaling it
// keeps its colour and its three pixels on screen.
TEST(DisplayScaling, AMarkerStaysWholeOnAFrameScaledDownSixTimes) {
    cv::Mat frame(4320, 7680, CV_8UC3);
    cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(200));  // texture, no pure blue
    FrameDetections d;
    d.faces.push_back({cv::Rect(3000, 1200, 1500, 1500), {}, {}, {}});  // a circle
    d.faces.push_back({cv::Rect(600, 600, 1800, 1000), {}, {}, {}});    // a rectangle
    const cv::Size shown = shownSize(frame.size(), {1272, 760});
    ASSERT_EQ(shown, cv::Size(1272, 715));

    cv::Mat old = frame.clone();
    drawDetections(old, d, 1.0);
    cv::resize(old, old, shown, 0, 0, cv::INTER_AREA);
    EXPECT_EQ(pureBluePixels(old), 0) << "what scaling a marked frame leaves";

    cv::Mat working = frame.clone();
    const cv::Mat screen = markForDisplay(working, d, shown);
    ASSERT_EQ(screen.size(), shown);
    // Circle of radius 1500 * 0.5 / 6 = 125 screen pixels, three thick: about
    // 2 pi 125 * 3 pixels in blue (face 0); the rectangle is in azure.
    EXPECT_GT(pureBluePixels(screen), 2000);
    const Marker circle = faceMarker(d.faces[0].face, 1.0);
    const double f = shown.width / 7680.0;
    const cv::Point right(cvRound((circle.center.x + circle.radius) * f), cvRound(circle.center.y * f));
    EXPECT_EQ(screen.at<cv::Vec3b>(right), cv::Vec3b(255, 0, 0)) << "the outline where it belongs";
    cv::Mat azure;
    cv::inRange(screen, cv::Scalar(255, 128, 0), cv::Scalar(255, 128, 0), azure);
    EXPECT_GT(cv::countNonZero(azure), 2 * (300 + 167) * 3 - 100);
    // Away from the markers, the picture is the scaled frame.
    cv::Mat scaled;
    cv::resize(frame, scaled, shown, 0, 0, cv::INTER_AREA);
    const cv::Rect clear(1000, 450, 200, 200);
    EXPECT_EQ(cv::norm(screen(clear), scaled(clear), cv::NORM_INF), 0);
}

// A session marks with the cascade value that it loaded, and with nothing
// left behind by another: two cascades in turn, each session's frame marked
// exactly as that cascade alone marks it.
TEST_F(Session, MarksWithTheCascadeItLoadedItself) {
    const cv::Mat photo = testing::loadPhoto("grace_hopper_512x512.jpg");
    std::vector<cv::Mat> marked;
    for (const std::string& file : {faceCascadeFile, std::string("haarcascade_profileface.xml"), faceCascadeFile}) {
        SCOPED_TRACE(file);
        FaceCascade cascade;
        FaceCascade none;
        ASSERT_TRUE(loadCascade(cascade, testing::cascadePath(file)));
        ASSERT_TRUE(cascade.fastScan());
        cv::Mat expected = photo.clone();
        drawDetections(expected, detectFrame(expected, cascade, none, 1.0), 1.0);

        display.shown.clear();
        cameraFrames = {{photo.clone(), false}};
        display.keys = {-1, keyA};
        SessionPorts p = ports();
        p.cascadeFile = testing::cascadePath(file);
        EXPECT_EQ(run(p), SessionEnd::KeyDuringCapture);
        ASSERT_EQ(display.shown.size(), 1u);
        EXPECT_EQ(cv::norm(display.shown[0], expected, cv::NORM_INF), 0);
        marked.push_back(expected);
    }
    EXPECT_GT(cv::norm(marked[0], marked[1], cv::NORM_INF), 0) << "the two cascades mark the photo differently";
}

// Every kind of unusable cascade file ends the session with exactly the one
// line on the real standard error: none of OpenCV's own chatter, no crash on
// the cascades that OpenCV loads but cannot run, no wait on a FIFO or device.
TEST(SessionCascadeFiles, EveryUnusableFileGivesExactlyOneLine) {
    const fs::path dir = fs::temp_directory_path() / ("velmora-cascades-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const testing::BadCascade& c : testing::writeBadCascades(dir.string())) {
        SCOPED_TRACE(c.what);
        EventLog log;
        FakeDisplay display(log);
        SessionPorts p;
        p.openCamera = [&](int) -> std::unique_ptr<Camera> {
            log.push_back("open camera");
            return nullptr;
        };
        p.display = &display;
        p.tellUser = [&](SessionEnd, const std::string&) { log.push_back("message"); };
        p.cascadeFile = c.path;
        ::testing::internal::CaptureStderr();
        ::testing::internal::CaptureStdout();
        SessionEnd end{};
        testing::withinSeconds(20, "a session with " + c.what, [&] { end = runDetectionSession(p); });
        const std::string stdoutText = ::testing::internal::GetCapturedStdout();
        const std::string stderrText = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(end, SessionEnd::CascadeNotLoaded);
        EXPECT_EQ(stderrText, "ERROR: Could not load classifier cascade\n");
        EXPECT_EQ(stdoutText, "");
        EXPECT_TRUE(log.empty());
        FaceCascade cascade;
        std::string why;
        EXPECT_FALSE(loadCascade(cascade, c.path, &why));
        EXPECT_NE(why, "") << "the tool names the problem";
    }
    fs::remove_all(dir);
}

// The loader takes every cascade that OpenCV ships: both of its formats, Haar
// and LBP.
TEST(SessionCascadeFiles, EveryShippedCascadeLoads) {
    int loaded = 0;
    for (const char* folder : {"haarcascades", "lbpcascades"}) {
        for (const auto& entry : fs::directory_iterator(std::string(VELMORA_CASCADE_DIR) + "/../" + folder)) {
            SCOPED_TRACE(entry.path().string());
            FaceCascade cascade;
            std::string why;
            EXPECT_TRUE(loadCascade(cascade, entry.path().string(), &why)) << why;
            EXPECT_EQ(why, "");
            ++loaded;
        }
    }
    EXPECT_GE(loaded, 20);
}

}  // namespace
}  // namespace velmora
