// Whole detection sessions started from the dialog's Detect button, with a
// camera replaying portraits into real highgui windows. The program runs as
// main runs it, so the main dialog's modality is the one users get, and keys
// reach "result" the way the window system delivers them.
#include "app/about_dlg.h"
#include "app/resource.h"
#include "app/shell_texts.h"
#include "app/velmora_app.h"
#include "app/velmora_dlg.h"
#include "velmora/session.h"
#include "shell_testing.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

using shelltest::Rig;
using shelltest::Script;

namespace {

// Looks the button up by object name under the dialog that is up at that moment. The main dialog
// is null before and after runProgram, so call this only from a script step.
QPushButton* button(const char* name) {
    return shelltest::mainDialog()->findChild<QPushButton*>(QLatin1String(name));
}

// A click on "detect" that starts a session does not return until the session has ended. Script
// steps that follow such a click are run by the loop inside the session.
void click(const char* name) {
    QTest::mouseClick(button(name), Qt::LeftButton);
}

bool noSession() {
    return !shelltest::mainDialog()->sessionRunning();
}

// The search resumes one character after each hit, so overlapping matches count separately: "aa"
// occurs twice in "aaa".
int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

bool resultWindowShown() {
    return shelltest::visibleWindow(QStringLiteral("result")) != nullptr;
}

// The session's marker (palette entry 0, pure blue) on the face a person
// would mark.
bool marksTheFace(const cv::Mat& frame, const cv::Rect& face, QString& why) {
    cv::Mat blue;
    // Equal lower and upper bounds keep only pixels of exactly this colour, in OpenCV's blue,
    // green, red order. A shade that is off by one does not count.
    cv::inRange(frame, cv::Scalar(255, 0, 0), cv::Scalar(255, 0, 0), blue);
    std::vector<cv::Point> points;
    cv::findNonZero(blue, points);
    // Also keeps an empty point list from reaching boundingRect, where a box would mean nothing.
    // The reason is filled in on both paths, so the caller can print it whatever the result.
    if (points.size() < 100) {
        why = QStringLiteral("%1 marker pixels").arg(points.size());
        return false;
    }
    // The box spans all the matching pixels, so a pure blue pixel far from the marker would
    // stretch it and shift the centre. With x 10 and width 21 the centre is at 20, as the half is
    // truncated.
    const cv::Rect box = cv::boundingRect(points);
    const cv::Point centre(box.x + box.width / 2, box.y + box.height / 2);
    why = QStringLiteral("marker around %1,%2").arg(centre.x).arg(centre.y);
    return face.contains(centre);
}

}  // namespace

// Each test sets up its own Rig and Script, then calls runProgram, which blocks until the main
// dialog has ended. The steps act while it blocks and copy what they see into locals, because the
// dialog no longer exists when the checks after runProgram read them.
class SessionTest : public QObject {
    Q_OBJECT
private slots:
    void keyInResultEndsSessionStartedByDetect_data();
    void keyInResultEndsSessionStartedByDetect();
    void dialogKeysAndDetectAreHeldBackDuringSession();
    void okOrCloseDuringSessionEndsOnceItReturns_data();
    void okOrCloseDuringSessionEndsOnceItReturns();
    void aboutBoxHaltsTheSessionUntilClosed();
    void missingCameraIsAWarningOwnedByTheDialog();
    void missingCascadeIsOneLineAndNothingElse();
};

// Keys and modifiers travel as plain ints and are turned back into Qt's types when the key is
// typed.
void SessionTest::keyInResultEndsSessionStartedByDetect_data() {
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("letter") << int(Qt::Key_Q) << int(Qt::NoModifier);
    QTest::newRow("arrow") << int(Qt::Key_Left) << int(Qt::NoModifier);
    QTest::newRow("function key") << int(Qt::Key_F5) << int(Qt::NoModifier);
    // Chords that highgui keeps for its own zoom, pan and save.
    QTest::newRow("Ctrl+C") << int(Qt::Key_C) << int(Qt::ControlModifier);
    QTest::newRow("Ctrl+S") << int(Qt::Key_S) << int(Qt::ControlModifier);
    QTest::newRow("Ctrl+Left") << int(Qt::Key_Left) << int(Qt::ControlModifier);
}

void SessionTest::keyInResultEndsSessionStartedByDetect() {
    QFETCH(int, key);
    QFETCH(int, modifiers);
    Rig rig;
    rig.photos = {"grace_hopper_512x512.jpg", "astronaut.png"};
    int shownAtKey = 0;
    bool typed = false;
    // Flags like this start at the opposite of what the test expects, so a step that never ran
    // cannot pass for a good result.
    bool resultAfter = true;
    bool dialogAfter = false;
    Script script;
    // The script must be complete before runProgram is called, as nothing after that call runs
    // until the program ends. Its time limit already counts from its construction.
    script.then(shelltest::mainDialogShown, [] { click("detect"); }, "the dialog")
        .then([&] { return rig.shown >= 3 && resultWindowShown(); },
              [&] {
                  // Taken before either key is sent, so it can show both that the session ended on
                  // the key and that no further frame was shown.
                  shownAtKey = rig.shown;
                  // A key typed into the dialog is not one for the session.
                  QTest::keyClick(shelltest::mainDialog(), Qt::Key_Q);
                  typed = shelltest::typeIntoResult(key, Qt::KeyboardModifiers(modifiers));
              },
              "three frames in the result window")
        .then(noSession,
              [&] {
                  resultAfter = resultWindowShown();
                  dialogAfter = shelltest::mainDialog()->isVisible();
                  click("ok");
              },
              "the session to end");
    shelltest::runProgram(rig);

    // Checked first, since after a timeout the values below may still be the initial ones and
    // would give a misleading message.
    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
    QVERIFY(typed);
    QCOMPARE(rig.shown, shownAtKey);  // ended after the frame on show
    QCOMPARE(rig.opens, 1);
    QCOMPARE(rig.releases, 1);
    QVERIFY(!resultAfter);
    QVERIFY(dialogAfter);
    const std::string out = rig.out.text();
    // One character more than the start line is compared, which proves that it comes first in the
    // output and that a line break follows it directly.
    QCOMPARE(out.substr(0, velmora::captureStartLine.size() + 1), velmora::captureStartLine + "\n");
    QCOMPARE(count(out, velmora::captureStartLine), 1);
    // One timing per frame shown. A frame that was read ahead but never displayed must not add
    // one.
    QCOMPARE(count(out, "detection time = "), rig.shown);
    QVERIFY(rig.err.text().empty());
    QString why;
    // The portraits alternate, so the face to compare with depends on where the session stopped:
    // after three frames the last photo is index 2 % 2 = 0, the first in the list; after four it
    // is the second.
    QVERIFY2(marksTheFace(rig.lastShown, shelltest::markedFace(rig.lastPhoto), why), qPrintable(why));
}

void SessionTest::dialogKeysAndDetectAreHeldBackDuringSession() {
    Rig rig;
    rig.photos = {"astronaut.png"};
    int shownAtKeys = 0;
    QString focusAtKeys;  // names: the dialog is gone once the program ends
    QString focusAfterKeys;
    bool visibleAfterKeys = false;
    int shownInFirst = 0;
    Script script;
    script.then(shelltest::mainDialogShown, [] { click("detect"); }, "the dialog")
        .then([&] { return rig.shown >= 2; },
              [&] {
                  CVelmoraDlg* dlg = shelltest::mainDialog();
                  shownAtKeys = rig.shown;
                  // The result window has the focus; these keys go to the
                  // dialog's focused button, as a user's would after a
                  // click on the dialog's frame. Space would press whatever
                  // button an arrow had moved the focus to.
                  focusAtKeys = dlg->focusWidget()->objectName();
                  // In a plain QDialog, Escape would close the dialog, Enter would press a button,
                  // and Tab or an arrow would move the focus. The focus widget is asked for again
                  // for each key, so a key would follow the focus if an earlier one had moved it.
                  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Tab, Qt::Key_Backtab,
                                      Qt::Key_Escape, Qt::Key_Left, Qt::Key_Up, Qt::Key_Right,
                                      Qt::Key_Down, Qt::Key_Left})
                      QTest::keyClick(dlg->focusWidget(), key);
                  focusAfterKeys = dlg->focusWidget()->objectName();
                  QTest::keyClick(dlg->focusWidget(), Qt::Key_Space);
                  // The mouse is tried as well as the keys; a session started here would open the
                  // camera once more and upset the count of opens.
                  click("detect");
                  visibleAfterKeys = dlg->isVisible();
              },
              "two frames")
        .then([&] { return rig.shown >= shownAtKeys + 2; },
              [&] { shelltest::typeIntoResult(Qt::Key_Space); }, "the session to go on")
        // Once it has ended, the dialog's keys are back: Enter presses Detect.
        .then(noSession,
              [&] {
                  // The frame count runs on across sessions, so the second one is measured from
                  // here: if the first ended at 4, the next step waits for 6.
                  shownInFirst = rig.shown;
                  QTest::keyClick(shelltest::mainDialog()->focusWidget(), Qt::Key_Return);
              },
              "the first session to end")
        .then([&] { return rig.opens == 2 && rig.shown >= shownInFirst + 2; },
              [&] { shelltest::typeIntoResult(Qt::Key_Q); }, "a second session")
        .then(noSession, [] { click("ok"); }, "the second session to end");
    shelltest::runProgram(rig);

    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
    QVERIFY(visibleAfterKeys);
    QCOMPARE(focusAtKeys, focusAfterKeys);  // neither Tab nor an arrow moved it
    QCOMPARE(focusAtKeys, QStringLiteral("detect"));
    QCOMPARE(rig.opens, 2);  // no session on top of the first
    QCOMPARE(rig.releases, 2);
    QCOMPARE(count(rig.out.text(), velmora::captureStartLine), 2);
}

void SessionTest::okOrCloseDuringSessionEndsOnceItReturns_data() {
    QTest::addColumn<bool>("close");
    QTest::newRow("click on OK") << false;
    QTest::newRow("close box") << true;
}

// Ending the dialog while a session runs must not cut the session short. No step clicks OK after
// the final key, because the dialog has already been told to end and runProgram must return by
// itself.
void SessionTest::okOrCloseDuringSessionEndsOnceItReturns() {
    QFETCH(bool, close);
    Rig rig;
    rig.photos = {"grace_hopper_512x512.jpg"};
    int shownAtEnd = 0;
    bool runningAfterEnd = false;
    Script script;
    script.then(shelltest::mainDialogShown, [] { click("detect"); }, "the dialog")
        .then([&] { return rig.shown >= 2; },
              [&] {
                  // Two more frames are awaited from this count, so with 2 shown the next step
                  // runs at 4, proof that the session outlived the request to end.
                  shownAtEnd = rig.shown;
                  if (close)
                      shelltest::mainDialog()->close();
                  else
                      click("ok");
              },
              "two frames")
        .then([&] { return rig.shown >= shownAtEnd + 2; },
              [&] {
                  // Needs the dialog object to be still alive, although it has already been told
                  // to end.
                  runningAfterEnd = shelltest::mainDialog()->sessionRunning();
                  shelltest::typeIntoResult(Qt::Key_Q);
              },
              "frames after the dialog was ended");
    shelltest::runProgram(rig);  // returns: the program ends
    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
    QVERIFY(runningAfterEnd);  // the session ran on to its own end
    QCOMPARE(rig.releases, 1);
    QVERIFY(!resultWindowShown());
    QVERIFY(!shelltest::mainDialog());
}

void SessionTest::aboutBoxHaltsTheSessionUntilClosed() {
    Rig rig;
    rig.photos = {"astronaut.png"};
    int shownAtAbout = -1;
    int shownWhileOpen = -1;
    int shownAtClose = -1;
    QElapsedTimer open;
    // The cast gives null for a modal window of another kind, so only the About box satisfies the
    // wait.
    auto aboutBox = [] { return qobject_cast<CAboutDlg*>(QApplication::activeModalWidget()); };
    Script script;
    script.then(shelltest::mainDialogShown, [] { click("detect"); }, "the dialog")
        .then([&] { return rig.shown >= 2; },
              [&] {
                  shownAtAbout = rig.shown;
                  // The window menu's entry.
                  shelltest::mainDialog()->OnSysCommand(velmora::res::IDM_ABOUTBOX);
              },
              "two frames")
        .then([&] { return aboutBox() != nullptr; }, [&] { open.start(); }, "the About box")
        .then([&] { return open.isValid() && open.elapsed() >= 300; },
              [&] {
                  shownWhileOpen = rig.shown;
                  aboutBox()->close();
                  // Read in the same step as the close, so the two frames awaited next can only
                  // come from the session resuming.
                  shownAtClose = rig.shown;
              },
              "the About box to stay a while")
        .then([&] { return rig.shown >= shownAtClose + 2; },
              [&] { shelltest::typeIntoResult(Qt::Key_Q); }, "the session to go on")
        .then(noSession, [] { click("ok"); }, "the session to end");
    shelltest::runProgram(rig);
    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
    QCOMPARE(shownWhileOpen, shownAtAbout);  // not one frame while the box was open
    QVERIFY(rig.shown >= shownAtClose + 2);
    QCOMPARE(rig.releases, 1);
}

void SessionTest::missingCameraIsAWarningOwnedByTheDialog() {
    Rig rig;
    rig.cameraPresent = false;
    // Becomes null by itself when the box is destroyed, so it cannot dangle.
    QPointer<QMessageBox> box;
    QWidget* owner = nullptr;
    QString text, caption, okText;
    int buttons = 0;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    bool resultAfter = true;
    auto messageBox = [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()); };
    Script script;
    script.then(shelltest::mainDialogShown, [] { click("detect"); }, "the dialog")
        .then([&] { return messageBox() != nullptr; },
              [&] {
                  box = messageBox();
                  owner = box->parentWidget();
                  // Copied now, since the box is gone by the time the checks run.
                  text = box->text();
                  caption = box->windowTitle();
                  icon = box->icon();
                  buttons = box->buttons().size();
                  okText = box->buttons().value(0)->text();
                  QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
              },
              "the message box")
        .then(noSession,
              [&] {
                  resultAfter = resultWindowShown();
                  // Compared inside the step because the main dialog is null once runProgram has
                  // returned.
                  QVERIFY(owner == shelltest::mainDialog());
                  click("ok");
              },
              "the session to end");
    shelltest::runProgram(rig);
    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
    QCOMPARE(text, velmora::text::cameraFailure);
    QCOMPARE(caption, theApp.appName());
    QCOMPARE(icon, QMessageBox::Warning);
    QCOMPARE(buttons, 1);
    QCOMPARE(okText, QStringLiteral("확인"));
    QVERIFY(!resultAfter);
    // Without a camera not even the capture start line is printed; the message box is the sole
    // report.
    QVERIFY(rig.out.text().empty());
    QVERIFY(rig.err.text().empty());
}

void SessionTest::missingCascadeIsOneLineAndNothingElse() {
    Rig rig;
    rig.photos = {"astronaut.png"};
    bool sawBox = false;
    bool resultAfter = true;
    QTimer watcher;
    // Polls on a timer of its own because a modal box would hold the step that clicks Detect.
    // Closing the box lets the test fail on the flag instead of waiting for the time limit.
    connect(&watcher, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            sawBox = true;
            box->close();
        }
    });
    watcher.start(5);
    Script script;
    script.then(shelltest::mainDialogShown,
                [&] {
                    // Both clicks fit in one step because a failed load starts no session, so each
                    // returns at once.
                    click("detect");
                    click("detect");  // the load is tried again
                    resultAfter = resultWindowShown();
                    click("ok");
                },
                "the dialog");
    shelltest::runProgram(rig, "no-such-cascade.xml");
    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
    // Exactly one line for each of the two clicks, with nothing before, between or after.
    QCOMPARE(rig.err.text(), velmora::cascadeLoadError + "\n" + velmora::cascadeLoadError + "\n");
    QVERIFY(rig.out.text().empty());
    // The cascade is loaded before the camera is opened, so a failed load leaves the camera
    // untouched.
    QCOMPARE(rig.opens, 0);
    QVERIFY(!sawBox);
    QVERIFY(!resultAfter);
}

// Supplies a main that creates the QApplication the dialogs need. The moc include after it is
// required because the Q_OBJECT class is defined in a source file, not a header.
QTEST_MAIN(SessionTest)
#include "session_test.moc"
