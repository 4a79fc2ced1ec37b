// Keys without text, typed for real through the X server (xdotool), since
// only there do they carry the codes a user's keyboard gives: F1 in both
// dialogs, the context-menu keys, an arrow key into the result window while
// keys and a Ctrl chord typed into the dialog do not end the session.
#include "app/about_dlg.h"
#include "app/resource.h"
#include "app/velmora_app.h"
#include "app/velmora_dlg.h"
#include "shell_testing.h"

#include <QApplication>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QTest>

using shelltest::Rig;
using shelltest::Script;
using shelltest::waitMs;

namespace {

// Sends `keys` (xdotool's names, one chord each) to the window that has the
// X input focus.
bool typeForReal(const QStringList& keys) {
    QProcess xdotool;
    xdotool.start(QStringLiteral("xdotool"), QStringList{QStringLiteral("key")} + keys);
    if (!xdotool.waitForFinished(5000)) {
        xdotool.kill();
        xdotool.waitForFinished();
        return false;
    }
    return xdotool.exitStatus() == QProcess::NormalExit && xdotool.exitCode() == 0;
}

// Whether `window` takes the keys. Without a window manager nothing hands the
// X focus around but Qt's own requests, so ask again while waiting.
bool activeForKeys(QWidget* window) {
    if (QApplication::activeWindow() == window) return true;
    window->activateWindow();
    return false;
}

struct HelpRequest {
    QString file;
    unsigned topic = 0;
};

}  // namespace

class X11KeysTest : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanup();
    void f1AsksForEachDialogsTopicAndReportsTheFailure();
    void contextMenuKeysOpenTheWindowMenu_data();
    void contextMenuKeysOpenTheWindowMenu();
    void arrowKeyInResultEndsSessionButKeysInDialogDoNot();

private:
    std::vector<HelpRequest> helpRequests_;
};

void X11KeysTest::initTestCase() {
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        QSKIP("needs an X display (the test command starts Xvfb)");
    // No viewer can show the program's help: record what was asked for, and fail.
    theApp.helpViewer = [this](const QString& file, unsigned topic) {
        helpRequests_.push_back({file, topic});
        return false;
    };
}

void X11KeysTest::cleanup() {
    helpRequests_.clear();
}

void X11KeysTest::f1AsksForEachDialogsTopicAndReportsTheFailure() {
    Rig rig;
    CVelmoraDlg dlg(theApp.services(), rig.environment("no-such-cascade.xml"));
    dlg.show();
    dlg.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dlg, waitMs));

    QStringList reports;  // caption: text of each failure box
    auto dismissReport = [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        reports << box->windowTitle() + ": " + box->text();
        box->button(QMessageBox::Ok)->click();
    };
    auto reportShown = [] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; };
    QPointer<QWidget> about;
    Script script;
    script.then([&] { return activeForKeys(&dlg); }, [&] { QVERIFY(typeForReal({"F1"})); }, "the main dialog")
        .then(reportShown, dismissReport, "the main dialog's help failure")
        .then([&] { return activeForKeys(&dlg); },
              [&] { dlg.OnSysCommand(velmora::res::IDM_ABOUTBOX); }, "the main dialog again")
        .then([&] {
                  about = qobject_cast<CAboutDlg*>(QApplication::activeModalWidget());
                  return about && activeForKeys(about);
              },
              [&] { QVERIFY(typeForReal({"F1"})); }, "the About box")
        .then(reportShown, dismissReport, "the About box's help failure")
        .then([&] { return about && activeForKeys(about); },
              [&] { QTest::keyClick(about->focusWidget(), Qt::Key_Escape); }, "the About box again")
        .then([&] { return (!about || !about->isVisible()) && activeForKeys(&dlg); },
              [&] { QTest::keyClick(dlg.focusWidget(), Qt::Key_Return); }, "the About box to end");
    const int result = dlg.DoModal();

    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
    QCOMPARE(result, int(QDialog::Accepted));  // both dialogs behaved as before
    const QString report = theApp.appName() + QStringLiteral(": 도움말을 시작하지 못했습니다.");
    QCOMPARE(reports, QStringList({report, report}));
    QCOMPARE(helpRequests_.size(), std::size_t(2));
    QCOMPARE(helpRequests_[0].topic, 0x20066u);
    QCOMPARE(helpRequests_[1].topic, 0x20064u);
    const QFileInfo helpFile(helpRequests_[0].file);
    QCOMPARE(helpFile.fileName(), theApp.appName() + QStringLiteral(".hlp"));
    QCOMPARE(helpFile.absolutePath(), QFileInfo(QCoreApplication::applicationFilePath()).absolutePath());
    QVERIFY(rig.err.text().empty());  // no key reached Detect
}

void X11KeysTest::contextMenuKeysOpenTheWindowMenu_data() {
    QTest::addColumn<QString>("keys");
    QTest::newRow("Menu") << "Menu";
    QTest::newRow("Shift+F10") << "shift+F10";
}

void X11KeysTest::contextMenuKeysOpenTheWindowMenu() {
    QFETCH(QString, keys);
    CVelmoraDlg dlg(theApp.services());
    dlg.show();
    dlg.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&dlg, waitMs));
    QVERIFY(typeForReal({keys}));
    QTRY_VERIFY_WITH_TIMEOUT(dlg.windowMenu()->isVisible(), waitMs);
    // Once, at the client area's top left, where the title bar's menu drops.
    QCOMPARE(dlg.windowMenu()->pos(), dlg.mapToGlobal(QPoint(0, 0)));
    QTest::keyClick(dlg.windowMenu(), Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.windowMenu()->isVisible(), waitMs);
    QTest::qWait(100);  // a second opening would show by now
    QVERIFY(!dlg.windowMenu()->isVisible());
    QVERIFY(dlg.isVisible());
}

void X11KeysTest::arrowKeyInResultEndsSessionButKeysInDialogDoNot() {
    Rig rig;
    rig.photos = {"astronaut.png"};
    int shownAtDialogKeys = 0;
    int shownAtArrow = 0;
    int shownAtEnd = 0;
    bool dialogAfter = false;
    Script script;
    script
        .then([] { return shelltest::mainDialogShown() && activeForKeys(shelltest::mainDialog()); },
              [] { QTest::mouseClick(shelltest::mainDialog()->findChild<QPushButton*>(QStringLiteral("detect")),
                                     Qt::LeftButton); },
              "the dialog")
        .then([&] { return rig.shown >= 2 && activeForKeys(shelltest::mainDialog()); },
              [&] {
                  shownAtDialogKeys = rig.shown;
                  QVERIFY(typeForReal({"q", "Left", "F5", "ctrl+c"}));
              },
              "frames, with the dialog active")
        .then([&] {
                  return rig.shown >= shownAtDialogKeys + 5 &&
                         activeForKeys(shelltest::visibleWindow(QStringLiteral("result")));
              },
              [&] {
                  shownAtArrow = rig.shown;
                  QVERIFY(typeForReal({"Left"}));
              },
              "frames after keys in the dialog, with the result window active")
        .then([] { return !shelltest::mainDialog()->sessionRunning(); },
              [&] {
                  shownAtEnd = rig.shown;
                  dialogAfter = shelltest::mainDialog()->isVisible();
                  shelltest::mainDialog()->close();
              },
              "the session to end");
    shelltest::runProgram(rig);
    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
    QVERIFY(shownAtEnd >= shownAtDialogKeys + 5);
    QVERIFY(shownAtEnd <= shownAtArrow + 1);  // the arrow ended it at the next wait
    QCOMPARE(rig.releases, 1);
    QVERIFY(dialogAfter);
}

QTEST_MAIN(X11KeysTest)
#include "x11_keys_test.moc"
