// The production display in a real X display, acted on as a user would:
// keys typed into "result", its close box.
#include "velmora/highgui_ports.h"
#include "velmora/session.h"
#include "detect/tests/test_support.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <QtTest/QTest>
#include <opencv2/highgui.hpp>

#include <memory>

namespace velmora {
namespace {

using testing::EventLog;

QWidget* resultWidget() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->windowTitle() == QString::fromStdString(resultWindow) && w->isVisible()) return w;
    return nullptr;
}

// Frames of a real photo until `count` have been given.
class PhotoCamera : public Camera {
public:
    explicit PhotoCamera(int count) : count_(count) {}
    CameraFrame grab() override {
        if (given_ >= count_) return {};
        ++given_;
        return {photo_.clone(), false};
    }

private:
    cv::Mat photo_ = testing::loadPhoto("astronaut.png");
    int count_;
    int given_ = 0;
};

class HighGuiSession : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Created here rather than in main so that listing the tests needs no display.
        static int argc = 1;
        static char name[] = "velmora_highgui_tests";
        static char* argv[] = {name, nullptr};
        if (!QApplication::instance()) app_ = std::make_unique<QApplication>(argc, argv);
    }
    static void TearDownTestSuite() {
        // The windows go before the application they live in.
        cv::destroyAllWindows();
        app_.reset();
    }

    SessionEnd run(int frames) {
        HighGuiDisplay display;
        SessionPorts ports;
        ports.openCamera = [frames](int) { return std::make_unique<PhotoCamera>(frames); };
        ports.display = &display;
        ports.tellUser = [](SessionEnd, const std::string&) {};
        ports.cascadeFile = testing::cascadePath(faceCascadeFile);
        ports.out = out_;
        // A session that misses its key must still end: close every window.
        QTimer::singleShot(20000, [] {
            if (QWidget* w = resultWidget()) w->close();
        });
        return runDetectionSession(ports);
    }

    // Runs `action` on the result window once it is shown, `delayMs` later.
    static void whenShown(int delayMs, std::function<void(QWidget*)> action) {
        // The poll refers to itself weakly; only the pending timer keeps it,
        // so it is freed once it has found the window.
        auto poll = std::make_shared<std::function<void()>>();
        *poll = [self = std::weak_ptr<std::function<void()>>(poll), delayMs, action] {
            if (resultWidget())
                QTimer::singleShot(delayMs, [action] {
                    if (QWidget* shown = resultWidget()) action(shown);
                });
            else if (auto again = self.lock())
                QTimer::singleShot(20, [again] { (*again)(); });
        };
        QTimer::singleShot(0, [poll] { (*poll)(); });
    }

    testing::CapturedStream out_holder;
    std::FILE* out_ = out_holder.file();
    static std::unique_ptr<QApplication> app_;
};

std::unique_ptr<QApplication> HighGuiSession::app_;

TEST_F(HighGuiSession, AKeyTypedIntoTheResultWindowEndsTheSession) {
    whenShown(300, [](QWidget* w) { QTest::keyClick(w, Qt::Key_A); });
    EXPECT_EQ(run(100000), SessionEnd::KeyDuringCapture);
    EXPECT_EQ(resultWidget(), nullptr) << "the window is closed at the end";
}

TEST_F(HighGuiSession, ClosingTheWindowEndsTheWaitAtTheEndOfTheStream) {
    whenShown(300, [](QWidget* w) { w->close(); });
    EXPECT_EQ(run(3), SessionEnd::KeyAfterEndOfStream);
}

TEST_F(HighGuiSession, AWindowClosedDuringCaptureComesBackWithTheNextFrame) {
    bool reopened = false;
    whenShown(200, [&](QWidget* w) {
        w->close();
        QTimer::singleShot(300, [&] {
            QWidget* again = resultWidget();
            reopened = again != nullptr;
            if (again) QTest::keyClick(again, Qt::Key_Escape);
        });
    });
    EXPECT_EQ(run(100000), SessionEnd::KeyDuringCapture);
    EXPECT_TRUE(reopened);
}

}  // namespace
}  // namespace velmora
