/*
 * Runs whole detection sessions against a scripted camera and display and checks how each one
 * ends, what it prints and in which order it uses its ports. The fixture's ports() ties the fakes
 * to one shared event log, so a single comparison covers the order of opening, grabbing, showing,
 * waiting and releasing. A test scripts frames and keys first, then calls runDetectionSession,
 * then reads the log, the captured streams and the shown images. The cascade file tests at the end
 * do without the fixture: they check the process's real output streams and the loader itself.
 */
#include "velmora/session.h"

#include "velmora/frame_marking.h"

#include "detect/tests/test_support.h"

#include <opencv2/imgproc.hpp>

#include <filesystem>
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

// Stands for a pressed key in display.keys, where -1 stands for a wait that ended without one.
constexpr int keyA = 'a';

// A session driven through fake ports; every port call lands in one log.
class Session : public ::testing::Test {
protected:
    // Must stay declared before display, which is built from it: members are constructed in
    // declaration order.
    EventLog log;
    FakeDisplay display{log};
    CapturedStream out;
    CapturedStream err;
    std::vector<std::pair<SessionEnd, std::string>> messages;  // what the user was told
    // The openCamera port reads this and cameraAttached when the session calls it, so a test may
    // set them before or after ports().
    std::deque<CameraFrame> cameraFrames;
    bool cameraAttached = true;
    int camerasOpened = 0;

    // The callbacks capture this, and the display is passed by address, so the returned ports must
    // not be used after the fixture is gone. Tests that need another camera, cascade or time limit
    // overwrite single fields of the result.
    SessionPorts ports() {
        SessionPorts p;
        p.openCamera = [this](int index) -> std::unique_ptr<Camera> {
            // Logged and counted before the cameraAttached check, so that a failed attempt to open
            // the camera shows up in the log too.
            log.push_back("open camera " + std::to_string(index));
            ++camerasOpened;
            if (!cameraAttached) return nullptr;
            return std::make_unique<FakeCamera>(cameraFrames, log);
        };
        p.display = &display;
        p.tellUser = [this](SessionEnd what, const std::string& detail) {
            // The log holds only the position of the message among the other events; its kind and
            // text go to messages.
            log.push_back("message");
            messages.emplace_back(what, detail);
        };
        p.out = out.file();
        p.err = err.file();
        p.cascadeFile = testing::cascadePath(faceCascadeFile);
        return p;
    }

    static CameraFrame frame(const std::string& photo, bool bottomUp = false) {
        return {testing::loadPhoto(photo), bottomUp};
    }

    // "In capture ..." and then `frames` detection-time lines, nothing else.
    static ::testing::AssertionResult captureOutput(const std::string& text, int frames) {
        std::string pattern = R"(In capture \.\.\.\n)";
        for (int i = 0; i < frames; ++i) pattern += R"(detection time = [0-9.e+-]+ ms\n)";
        // regex_match must consume the entire text, so one extra or missing line fails. The times
        // vary from run to run, so only their form is checked.
        if (std::regex_match(text, std::regex(pattern))) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "standard output was:\n" << text;
    }
};

// The empty log shows that the cascade is loaded before a port is touched: a session that cannot
// detect must not switch on the camera or flash up a window.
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
    // The user is told before the window is created, and the window is still created and destroyed
    // although no frame will ever be shown in it.
    EXPECT_EQ(log, (EventLog{"open camera 0", "message", "create result", "destroy result"}));
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
}

TEST_F(Session, AKeyDuringCaptureEndsItAfterTheFrameOnShow) {
    cameraFrames = {frame("coffee.png"), frame("grace_hopper_512x512.jpg"), frame("rocket.jpg"),
                    frame("astronaut.png")};
    // One entry per wait: the first wait passes without a key, the second returns one. Two of the
    // four frames are then left over, so a session that ran on after the key would log further
    // grabs.
    display.keys = {-1, keyA};
    EXPECT_EQ(runDetectionSession(ports()), SessionEnd::KeyDuringCapture);
    EXPECT_EQ(log, (EventLog{"open camera 0", "create result", "grab", "show result", "wait 10",
                             "grab", "show result", "wait 10", "camera released",
                             "destroy result"}));
    EXPECT_TRUE(captureOutput(out.text(), 2));
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(messages.empty());
    // The second frame holds a face, so its marker was shown.
    ASSERT_EQ(display.shown.size(), 2u);
    // The L1 norm sums the absolute pixel differences, so a value above zero means that something
    // was drawn on the photo.
    EXPECT_GT(cv::norm(display.shown[1], testing::loadPhoto("grace_hopper_512x512.jpg"),
                       cv::NORM_L1), 0);
}

TEST_F(Session, AtTheEndOfTheStreamWaitsWithoutLimitForAKey) {
    cameraFrames = {frame("astronaut.png"), frame("coffee.png")};
    // No keys are scripted, so neither timed wait ends the capture and the session reaches the end
    // of the stream. The "wait 0" that follows is the wait without a limit.
    EXPECT_EQ(runDetectionSession(ports()), SessionEnd::KeyAfterEndOfStream);
    EXPECT_EQ(log, (EventLog{"open camera 0", "create result", "grab", "show result", "wait 10",
                             "grab", "show result", "wait 10", "grab: end", "wait 0",
                             "camera released", "destroy result"}));
    EXPECT_TRUE(captureOutput(out.text(), 2));
}

// A camera whose driver has stopped delivering without ending the stream
// (a hung USB camera, a virtual camera whose producer stopped): its frames,
// then nothing, however long the session waits.
class StalledCamera : public Camera {
public:
    StalledCamera(std::deque<CameraFrame> frames, EventLog& log) : frames_(std::move(frames)), log_(log) {}
    // Puts the release into the log, so that tests can check that it comes before the window is
    // destroyed.
    ~StalledCamera() override { log_.push_back("camera released"); }
    // The session must poll with grabWithin, because a blocking grab on a hung driver might never
    // return. The failure is recorded here and an empty frame returned, so that the test itself
    // does not hang.
    CameraFrame grab() override {
        ADD_FAILURE() << "the session blocked on a stalled camera";
        return {};
    }
    // Ignores the time allowed and answers at once, which keeps the tests quick. An empty optional
    // means only that no frame came in time, not that the stream has ended.
    std::optional<CameraFrame> grabWithin(std::chrono::milliseconds) override {
        if (frames_.empty()) {
            log_.push_back("no frame");
            return std::nullopt;
        }
        log_.push_back("grab");
        CameraFrame frame = std::move(frames_.front());
        frames_.pop_front();
        return frame;
    }

private:
    std::deque<CameraFrame> frames_;
    // Refers to the test's log, which must outlive the camera because the destructor still writes
    // to it.
    EventLog& log_;
};

TEST_F(Session, WhileAStalledCameraSendsNothingKeysAreStillWaitedFor) {
    SessionPorts p = ports();
    p.openCamera = [this](int) -> std::unique_ptr<Camera> {
        return std::make_unique<StalledCamera>(std::deque<CameraFrame>{frame("coffee.png")}, log);
    };
    // Four waits: one after the only frame and one after each of three empty polls. The key comes
    // with the fourth, so it is noticed only if the session keeps waiting for keys while no frames
    // arrive.
    display.keys = {-1, -1, -1, keyA};
    EXPECT_EQ(runDetectionSession(p), SessionEnd::KeyDuringCapture);
    // There is no "open camera 0" here because the replaced openCamera port does not log.
    EXPECT_EQ(log, (EventLog{"create result", "grab", "show result", "wait 10", "no frame", "wait 10",
                             "no frame", "wait 10", "no frame", "wait 10", "camera released",
                             "destroy result"}));
    EXPECT_TRUE(captureOutput(out.text(), 1));
}

TEST_F(Session, ACameraSilentPastTheLimitEndsTheStreamAsAnUnpluggedOneDoes) {
    SessionPorts p = ports();
    p.openCamera = [this](int) -> std::unique_ptr<Camera> {
        return std::make_unique<StalledCamera>(std::deque<CameraFrame>{frame("coffee.png")}, log);
    };
    p.silenceLimit = std::chrono::milliseconds(30);
    EXPECT_EQ(runDetectionSession(p), SessionEnd::KeyAfterEndOfStream);
    // Guards the log.end() - 3 below, which would be invalid on a shorter log. Only the tail is
    // compared, since the number of empty polls that fit into 30 ms depends on timing.
    ASSERT_GE(log.size(), 5u);
    EXPECT_EQ(EventLog(log.end() - 3, log.end()), (EventLog{"wait 0", "camera released", "destroy result"}))
        << "the last frame stays until a key, then everything is released";
    EXPECT_TRUE(captureOutput(out.text(), 1));
    EXPECT_EQ(err.text(), "");
    EXPECT_TRUE(messages.empty());
}

TEST_F(Session, ShowsBottomUpFramesUpright) {
    const cv::Mat upright = testing::loadPhoto("rocket.jpg");  // no face: nothing drawn
    cv::Mat stored;
    cv::flip(upright, stored, 0);
    // One flipped and one upright frame in the same session, so the flag has to be followed frame
    // by frame. The clone keeps the session's frame from sharing pixels with the reference, as a
    // plain cv::Mat copy would.
    cameraFrames = {{stored, true}, {upright.clone(), false}};
    runDetectionSession(ports());
    ASSERT_EQ(display.shown.size(), 2u);
    EXPECT_EQ(cv::norm(display.shown[0], upright, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(display.shown[1], upright, cv::NORM_INF), 0);
}

TEST_F(Session, ALibraryErrorMidSessionIsReportedOnceAndTheNextSessionWorks) {
    // The second frame has one channel instead of three, which makes the detection step fail after
    // a good first frame.
    cameraFrames = {frame("coffee.png"), {cv::Mat(48, 64, CV_8UC1, cv::Scalar(7)), false}};
    EXPECT_EQ(runDetectionSession(ports()), SessionEnd::Failed);
    // The failed frame is grabbed but never shown. The camera and the window are released before
    // the message, so the user does not face a frozen window behind it.
    EXPECT_EQ(log, (EventLog{"open camera 0", "create result", "grab", "show result", "wait 10",
                             "grab", "camera released", "destroy result", "message"}));
    // The detail must fit on one line: [^\n]+ allows no line break before the final one, even if
    // the library's own error text has several lines.
    EXPECT_TRUE(std::regex_match(err.text(), std::regex("ERROR: Detection failed: [^\n]+\n")))
        << err.text();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].first, SessionEnd::Failed);
    EXPECT_TRUE(std::regex_match(messages[0].second, std::regex("[^\n]+"))) << messages[0].second;
    EXPECT_TRUE(captureOutput(out.text(), 1));

    log.clear();
    cameraFrames = {frame("astronaut.png")};
    display.keys = {keyA};
    EXPECT_EQ(runDetectionSession(ports()), SessionEnd::KeyDuringCapture);
    EXPECT_EQ(camerasOpened, 2) << "each session opens the camera anew";
    EXPECT_EQ(log.back(), "destroy result");
}

// A session marks with the cascade value that it loaded, and with nothing
// left behind by another: two cascades in turn, each session's frame marked
// exactly as that cascade alone marks it.
TEST_F(Session, MarksWithTheCascadeItLoadedItself) {
    const cv::Mat photo = testing::loadPhoto("grace_hopper_512x512.jpg");
    std::vector<cv::Mat> marked;
    // Going back to the first file in the third round would expose anything that the second
    // session left behind.
    for (const std::string& file : {faceCascadeFile, std::string("haarcascade_profileface.xml"), faceCascadeFile}) {
        SCOPED_TRACE(file);
        FaceCascade cascade;
        FaceCascade none;
        ASSERT_TRUE(loadCascade(cascade, testing::cascadePath(file)));
        ASSERT_TRUE(cascade.fastScan());
        cv::Mat expected = photo.clone();
        // Detection finishes before drawing starts, because the arguments are evaluated before the
        // call. It therefore sees the unmarked photo although both calls use the same image.
        drawDetections(expected, detectFrame(expected, cascade, none, 1.0), 1.0);

        // The display lives as long as the fixture and collects images across the rounds, so the
        // list is emptied to make shown[0] this round's frame.
        display.shown.clear();
        cameraFrames = {{photo.clone(), false}};
        display.keys = {keyA};
        SessionPorts p = ports();
        p.cascadeFile = testing::cascadePath(file);
        EXPECT_EQ(runDetectionSession(p), SessionEnd::KeyDuringCapture);
        ASSERT_EQ(display.shown.size(), 1u);
        EXPECT_EQ(cv::norm(display.shown[0], expected, cv::NORM_INF), 0);
        marked.push_back(expected);
    }
    // Without this difference, the comparisons above would also pass for a session that used the
    // wrong cascade.
    EXPECT_GT(cv::norm(marked[0], marked[1], cv::NORM_INF), 0) << "the two cascades mark the photo differently";
}

// Every kind of unusable cascade file ends the session with exactly the one
// line on the real standard error: none of OpenCV's own chatter, no crash on
// the cascades that OpenCV loads but cannot run, no wait on a FIFO or device.
TEST(SessionCascadeFiles, EveryUnusableFileGivesExactlyOneLine) {
    const fs::path dir = fs::temp_directory_path() / ("velmora-cascades-" + std::to_string(getpid()));
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(dir);
    fs::create_directories(dir);
    for (const testing::BadCascade& c : testing::writeBadCascades(dir.string())) {
        SCOPED_TRACE(c.what);
        // Log and display are new for each file, so an event can be blamed on the file named in
        // the trace.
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
        // The time limit turns a session that blocks on a FIFO or device into a failure instead of
        // a test run that never ends.
        testing::withinSeconds(20, "a session with " + c.what, [&] { end = runDetectionSession(p); });
        // Both captures end before the first check, so that failure messages reach the real output
        // and not the captured text.
        const std::string stdoutText = ::testing::internal::GetCapturedStdout();
        const std::string stderrText = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(end, SessionEnd::CascadeNotLoaded);
        EXPECT_EQ(stderrText, "ERROR: Could not load classifier cascade\n");
        EXPECT_EQ(stdoutText, "");
        EXPECT_TRUE(log.empty());
        // Loads the same file directly, because the session's fixed error line does not say what
        // is wrong with it, while the loader's third argument does.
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
    // Counts the files tried, so that folders with few or no files cannot let the test pass
    // without testing anything.
    EXPECT_GE(loaded, 20);
}

}  // namespace
}  // namespace velmora
