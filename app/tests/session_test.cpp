// Whole detection sessions started from the dialog's Detect button, with a
// camera replaying portraits into real highgui windows.
#include "app/resource.h"
#include "app/velmora_app.h"
#include "app/velmora_dlg.h"
#include "detect/session.h"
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

QPushButton* button(QWidget& dialog, const char* name) {
    return dialog.findChild<QPushButton*>(QLatin1String(name));
}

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
    cv::inRange(frame, cv::Scalar(255, 0, 0), cv::Scalar(255, 0, 0), blue);
    std::vector<cv::Point> points;
    cv::findNonZero(blue, points);
    if (points.size() < 100) {
        why = QStringLiteral("%1 marker pixels").arg(points.size());
        return false;
    }
    const cv::Rect box = cv::boundingRect(points);
    const cv::Point centre(box.x + box.width / 2, box.y + box.height / 2);
    why = QStringLiteral("marker around %1,%2").arg(centre.x).arg(centre.y);
    return face.contains(centre);
}

}  // namespace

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

void SessionTest::keyInResultEndsSessionStartedByDetect_data() {
    QTest::addColumn<int>("key");
    QTest::newRow("letter") << int(Qt::Key_Q);
    QTest::newRow("arrow") << int(Qt::Key_Left);
    QTest::newRow("function key") << int(Qt::Key_F5);
}

void SessionTest::keyInResultEndsSessionStartedByDetect() {
    QFETCH(int, key);
    Rig rig;
    rig.photos = {"grace_hopper_512x512.jpg", "astronaut.png"};
    CVelmoraDlg dlg(rig.environment());
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    int shownAtKey = 0;
    Script script;
    script.then([&] { return rig.shown >= 3 && resultWindowShown(); },
                [&] {
                    shownAtKey = rig.shown;
                    // A key typed into the dialog is not one for the session.
                    QTest::keyClick(&dlg, Qt::Key_Q);
                    shelltest::typeIntoResult(key);
                },
                "three frames in the result window");
    QTest::mouseClick(button(dlg, "detect"), Qt::LeftButton);  // returns when the session has ended

    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
    QCOMPARE(rig.shown, shownAtKey);  // ended after the frame on show
    QCOMPARE(rig.opens, 1);
    QCOMPARE(rig.releases, 1);
    QVERIFY(!resultWindowShown());
    QVERIFY(!dlg.sessionRunning());
    QVERIFY(dlg.isVisible());
    const std::string out = rig.out.text();
    QCOMPARE(out.substr(0, velmora::captureStartLine.size() + 1), velmora::captureStartLine + "\n");
    QCOMPARE(count(out, velmora::captureStartLine), 1);
    QCOMPARE(count(out, "detection time = "), rig.shown);
    QVERIFY(rig.err.text().empty());
    QString why;
    QVERIFY2(marksTheFace(rig.lastShown, shelltest::markedFace(rig.lastPhoto), why), qPrintable(why));
}

void SessionTest::dialogKeysAndDetectAreHeldBackDuringSession() {
    Rig rig;
    rig.photos = {"astronaut.png"};
    CVelmoraDlg dlg(rig.environment());
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QPushButton* detect = button(dlg, "detect");
    int shownAtKeys = 0;
    QWidget* focusAtKeys = nullptr;
    bool visibleAfterKeys = false;
    Script script;
    script
        .then([&] { return rig.shown >= 2; },
              [&] {
                  shownAtKeys = rig.shown;
                  // The result window has the focus; these keys go to the
                  // dialog's focused button, as a user's would after a
                  // click on the dialog's frame.
                  focusAtKeys = dlg.focusWidget();
                  for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Tab, Qt::Key_Backtab,
                                      Qt::Key_Escape})
                      QTest::keyClick(dlg.focusWidget(), key);
                  QTest::mouseClick(detect, Qt::LeftButton);
                  visibleAfterKeys = dlg.isVisible();
              },
              "two frames")
        .then([&] { return rig.shown >= shownAtKeys + 2; },
              [&] { shelltest::typeIntoResult(Qt::Key_Space); },
              "the session to go on");
    QTest::mouseClick(detect, Qt::LeftButton);
    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
    QCOMPARE(rig.opens, 1);  // no second session on the same camera
    QCOMPARE(rig.releases, 1);
    QVERIFY(visibleAfterKeys);
    QCOMPARE(focusAtKeys, detect);
    QCOMPARE(dlg.focusWidget(), detect);  // Tab moved nothing
    QCOMPARE(count(rig.out.text(), velmora::captureStartLine), 1);

    // Once it has ended, the dialog's keys are back: Enter presses Detect.
    const int shownInFirst = rig.shown;
    Script again;
    again.then([&] { return rig.opens == 2 && rig.shown >= shownInFirst + 2; },
               [&] { shelltest::typeIntoResult(Qt::Key_Q); }, "a second session");
    QTest::keyClick(dlg.focusWidget(), Qt::Key_Return);
    QVERIFY2(again.failure().isEmpty(), qPrintable(again.failure()));
    QCOMPARE(rig.releases, 2);
    QCOMPARE(count(rig.out.text(), velmora::captureStartLine), 2);
}

void SessionTest::okOrCloseDuringSessionEndsOnceItReturns_data() {
    QTest::addColumn<bool>("close");
    QTest::addColumn<int>("endCode");
    QTest::newRow("click on OK") << false << int(QDialog::Accepted);
    QTest::newRow("close box") << true << int(QDialog::Rejected);
}

void SessionTest::okOrCloseDuringSessionEndsOnceItReturns() {
    QFETCH(bool, close);
    QFETCH(int, endCode);
    Rig rig;
    rig.photos = {"grace_hopper_512x512.jpg"};
    CVelmoraDlg dlg(rig.environment());
    int shownAtEnd = 0;
    bool runningAfterEnd = false;
    Script script;
    script
        .then([&] { return dlg.isVisible(); },
              [&] { QTest::mouseClick(button(dlg, "detect"), Qt::LeftButton); }, "the dialog")
        .then([&] { return rig.shown >= 2; },
              [&] {
                  shownAtEnd = rig.shown;
                  if (close)
                      dlg.close();
                  else
                      QTest::mouseClick(button(dlg, "ok"), Qt::LeftButton);
              },
              "two frames")
        .then([&] { return rig.shown >= shownAtEnd + 2; },
              [&] {
                  runningAfterEnd = dlg.sessionRunning();
                  shelltest::typeIntoResult(Qt::Key_Q);
              },
              "frames after the dialog was ended");
    const int result = dlg.DoModal();
    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
    QCOMPARE(result, endCode);
    QVERIFY(runningAfterEnd);  // the session ran on to its own end
    QCOMPARE(rig.releases, 1);
    QVERIFY(!resultWindowShown());
}

void SessionTest::aboutBoxHaltsTheSessionUntilClosed() {
    Rig rig;
    rig.photos = {"astronaut.png"};
    CVelmoraDlg dlg(rig.environment());
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    int shownAtAbout = -1;
    int shownWhileOpen = -1;
    int shownAtClose = -1;
    QElapsedTimer open;
    Script script;
    script
        .then([&] { return rig.shown >= 2; },
              [&] {
                  shownAtAbout = rig.shown;
                  dlg.OnSysCommand(velmora::res::IDM_ABOUTBOX);  // the window menu's entry
              },
              "two frames")
        .then([&] { return QApplication::activeModalWidget() != nullptr; },
              [&] { open.start(); }, "the About box")
        .then([&] { return open.isValid() && open.elapsed() >= 300; },
              [&] {
                  shownWhileOpen = rig.shown;
                  QApplication::activeModalWidget()->close();
                  shownAtClose = rig.shown;
              },
              "the About box to stay a while")
        .then([&] { return rig.shown >= shownAtClose + 2; },
              [&] { shelltest::typeIntoResult(Qt::Key_Q); }, "the session to go on");
    QTest::mouseClick(button(dlg, "detect"), Qt::LeftButton);
    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
    QCOMPARE(shownWhileOpen, shownAtAbout);  // not one frame while the box was open
    QVERIFY(rig.shown >= shownAtClose + 2);
    QCOMPARE(rig.releases, 1);
}

void SessionTest::missingCameraIsAWarningOwnedByTheDialog() {
    Rig rig;
    rig.cameraPresent = false;
    CVelmoraDlg dlg(rig.environment());
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    QPointer<QMessageBox> box;
    QString text, caption, okText;
    int buttons = 0;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    Script script;
    script.then([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; },
                [&] {
                    box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                    text = box->text();
                    caption = box->windowTitle();
                    icon = box->icon();
                    buttons = box->buttons().size();
                    okText = box->buttons().value(0)->text();
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
                },
                "the message box");
    QTest::mouseClick(button(dlg, "detect"), Qt::LeftButton);
    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
    QCOMPARE(text, QString::fromStdString(velmora::cameraFailureMessage));
    QCOMPARE(caption, theApp.appName());
    QCOMPARE(icon, QMessageBox::Warning);
    QCOMPARE(buttons, 1);
    QCOMPARE(okText, QStringLiteral("확인"));
    QVERIFY(box.isNull() || box->parentWidget() == &dlg);
    QVERIFY(!resultWindowShown());
    QVERIFY(rig.out.text().empty());
    QVERIFY(rig.err.text().empty());
    QVERIFY(dlg.isVisible());
}

void SessionTest::missingCascadeIsOneLineAndNothingElse() {
    Rig rig;
    rig.photos = {"astronaut.png"};
    CVelmoraDlg dlg(rig.environment("no-such-cascade.xml"));
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg));
    bool sawModal = false;
    QTimer watcher;
    connect(&watcher, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            sawModal = true;
            modal->close();
        }
    });
    watcher.start(5);
    QTest::mouseClick(button(dlg, "detect"), Qt::LeftButton);
    QTest::mouseClick(button(dlg, "detect"), Qt::LeftButton);  // the load is tried again
    QCOMPARE(rig.err.text(), velmora::cascadeLoadError + "\n" + velmora::cascadeLoadError + "\n");
    QVERIFY(rig.out.text().empty());
    QCOMPARE(rig.opens, 0);
    QVERIFY(!sawModal);
    QVERIFY(!resultWindowShown());
}

QTEST_MAIN(SessionTest)
#include "session_test.moc"
