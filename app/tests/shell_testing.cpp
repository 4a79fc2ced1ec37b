#include "shell_testing.h"

#include "app/shell_display.h"
#include "app/velmora_app.h"
#include "app/velmora_dlg.h"

#include <QApplication>
#include <QDateTime>
#include <QDialog>
#include <QTest>
#include <QWidget>

#include <opencv2/imgcodecs.hpp>

#include <stdexcept>

namespace shelltest {

namespace {

class PhotoCamera : public velmora::Camera {
public:
    explicit PhotoCamera(Rig& rig) : rig_(rig) {
        for (const std::string& name : rig.photos) photos_.push_back(loadPhoto(name));
        ++rig_.opens;
    }
    ~PhotoCamera() override {
        ++rig_.releases;
        // A frame read ahead when the session ended was never shown.
        std::lock_guard<std::mutex> lock(rig_.grabbedMutex);
        rig_.grabbed.resize(static_cast<std::size_t>(rig_.shown));
    }
    velmora::CameraFrame grab() override {
        std::lock_guard<std::mutex> lock(rig_.grabbedMutex);
        const std::size_t i = rig_.grabbed.size() % photos_.size();
        rig_.grabbed.push_back(rig_.photos[i]);
        return {photos_[i].clone(), false};
    }

private:
    Rig& rig_;
    std::vector<cv::Mat> photos_;
};

// The shell's own display, counting what it shows.
class RecordingDisplay : public velmora::ShellDisplay {
public:
    explicit RecordingDisplay(Rig& rig) : rig_(rig) {}
    void show(const std::string& name, const cv::Mat& image) override {
        {
            // Frames are shown in the order they were read, none skipped.
            std::lock_guard<std::mutex> lock(rig_.grabbedMutex);
            rig_.lastPhoto = rig_.grabbed.at(static_cast<std::size_t>(rig_.shown));
        }
        ++rig_.shown;
        image.copyTo(rig_.lastShown);
        ShellDisplay::show(name, image);
    }

private:
    Rig& rig_;
};

}  // namespace

velmora::SessionEnvironment Rig::environment(const std::string& cascadeFile) {
    velmora::SessionEnvironment env;
    env.openCamera = [this](int) -> std::unique_ptr<velmora::Camera> {
        if (!cameraPresent) return nullptr;
        return std::make_unique<PhotoCamera>(*this);
    };
    env.makeDisplay = [this] { return std::make_unique<RecordingDisplay>(*this); };
    env.cascadeFile = cascadeFile;
    env.out = out.file();
    env.err = err.file();
    return env;
}

void runProgram(Rig& rig, const std::string& cascadeFile) {
    theApp.sessionEnvironment = [&rig, cascadeFile] { return rig.environment(cascadeFile); };
    theApp.InitInstance();
    theApp.sessionEnvironment = velmora::productionSessionEnvironment;
}

CVelmoraDlg* mainDialog() {
    return qobject_cast<CVelmoraDlg*>(theApp.mainWnd());
}

bool mainDialogShown() {
    const CVelmoraDlg* dlg = mainDialog();
    return dlg && dlg->isVisible();
}

QWidget* visibleWindow(const QString& title) {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle() == title) return w;
    return nullptr;
}

bool typeIntoResult(int key, Qt::KeyboardModifiers modifiers) {
    QWidget* result = visibleWindow(QStringLiteral("result"));
    if (!result || !result->windowHandle()) return false;
    QTest::keyClick(result->windowHandle(), static_cast<Qt::Key>(key), modifiers);
    return true;
}

Script::Script(int timeoutMs) : deadline_(QDateTime::currentMSecsSinceEpoch() + timeoutMs) {
    rescue = endEverything;
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { tick(); });
    timer_.start();
}

Script& Script::then(std::function<bool()> ready, std::function<void()> act, QString what) {
    steps_.push_back({std::move(ready), std::move(act), std::move(what)});
    return *this;
}

Script& Script::then(std::function<void()> act, QString what) {
    return then([] { return true; }, std::move(act), std::move(what));
}

void Script::tick() {
    if (finished()) {
        timer_.stop();
        return;
    }
    if (QDateTime::currentMSecsSinceEpoch() > deadline_) {
        failure_ = QStringLiteral("timed out waiting for: ") + steps_[next_].what;
        next_ = steps_.size();
        timer_.stop();
        if (rescue) rescue();
        return;
    }
    if (acting_) return;
    Step& step = steps_[next_];
    if (!step.ready()) return;
    ++next_;
    // From a timer of its own: Qt does not fire a timer again while its
    // slot runs, and a step may run a whole session or modal dialog that
    // later steps act on.
    acting_ = true;
    QTimer::singleShot(0, &timer_, [this, act = step.act] {
        acting_ = false;
        act();
    });
}

void endEverything() {
    // Called from a timer: end every dialog (each nested run unwinds once
    // the one above it has) and the session, from fresh timers until
    // nothing is left.
    bool left = false;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* dialog = qobject_cast<QDialog*>(w); dialog && dialog->isVisible()) {
            dialog->reject();
            left = true;
        }
    left = typeIntoResult(Qt::Key_Escape) || left;
    if (left) QTimer::singleShot(50, endEverything);
}

}  // namespace shelltest
