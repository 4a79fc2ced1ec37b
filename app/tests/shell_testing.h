// Test rig for the dialog shell: a camera that replays photos, a display that
// records what the real highgui windows were given, and a script of steps
// that runs while a dialog or a session holds the stack.
#pragma once

#include "app/session_environment.h"
#include "velmora/highgui_ports.h"
#include "detect/tests/test_support.h"

#include <QString>
#include <QTimer>

#include <opencv2/core.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CVelmoraDlg;
class QWidget;

namespace shelltest {

// How long a test waits for the window system to show, activate or close a
// window: a busy machine can take seconds, and a fault never gets there.
inline constexpr int waitMs = 15000;

using velmora::testing::loadPhoto;
// Where a person marks the face on the replayed portraits.
using velmora::testing::markedFace;
// A FILE* whose text can be read back.
using CapturedFile = velmora::testing::CapturedStream;

// Everything the sessions of one test did, as counts.
struct Rig {
    std::vector<std::string> photos;  // replayed in turn, endlessly
    bool cameraPresent = true;
    int opens = 0;         // camera opened
    int releases = 0;      // camera released
    // The camera is read on the session's reading thread, one frame ahead
    // of the display: what it handed out, in order, is kept under a lock.
    std::mutex grabbedMutex;
    std::vector<std::string> grabbed;  // the photo of each frame handed out
    std::string lastPhoto;  // of the last frame shown
    int shown = 0;         // frames given to the display
    cv::Mat lastShown;
    CapturedFile out;
    CapturedFile err;

    // Sessions reach this rig's camera, the shell's real display windows,
    // recording what they show, and the rig's streams; the cascade is the one in the working
    // directory unless `cascadeFile` names another.
    velmora::SessionEnvironment environment(const std::string& cascadeFile = velmora::faceCascadeFile);
};

// Runs the program as main does, through theApp.InitInstance, with sessions
// that reach `rig` and the cascade `cascadeFile`; returns once the main
// dialog has ended. Steps reach the dialog through mainDialog().
void runProgram(Rig& rig, const std::string& cascadeFile = velmora::faceCascadeFile);
// The main dialog while runProgram runs; null before and after.
CVelmoraDlg* mainDialog();
// Whether the main dialog is up and a session may be started from it.
bool mainDialogShown();

// The highgui window of that title, when shown.
QWidget* visibleWindow(const QString& title);

// Types `key` into the session's "result" window the way the window system
// delivers a user's key, so that a modal dialog blocking the window holds it
// back; false when there is no such window.
bool typeIntoResult(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier);

// Steps, each run once its condition holds, in order, from a timer that the
// innermost running loop dispatches (a session's key wait, a modal dialog).
// A step must return quickly: while it runs, everything below it waits.
// When a step does not come due in time, `rescue` runs (to end whatever is
// blocking) and the script stops.
class Script {
public:
    explicit Script(int timeoutMs = 20000);
    Script& then(std::function<bool()> ready, std::function<void()> act, QString what);
    Script& then(std::function<void()> act, QString what);  // at the next tick
    std::function<void()> rescue;

    bool finished() const { return next_ == steps_.size(); }
    // Empty when every step ran; else the step that never came due.
    QString failure() const { return failure_; }

private:
    void tick();
    struct Step {
        std::function<bool()> ready;
        std::function<void()> act;
        QString what;
    };
    std::vector<Step> steps_;
    std::size_t next_ = 0;
    bool acting_ = false;  // a step is due to run
    QString failure_;
    QTimer timer_;
    qint64 deadline_;
};

// A rescue that ends sessions and closes modal boxes until nothing blocks.
void endEverything();

}  // namespace shelltest
