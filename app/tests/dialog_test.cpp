// The two dialogs in process: layout, keyboard, window menu, About box, icons.
#include "app/about_dlg.h"
#include "app/resource.h"
#include "app/shell_icons.h"
#include "app/shell_texts.h"
#include "app/velmora_app.h"
#include "app/velmora_dlg.h"
#include "shell_testing.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTest>

using shelltest::Script;
using shelltest::waitMs;
using velmora::UnitRect;
namespace res = velmora::res;

// Lets a UnitRect travel in a QVariant, which QTest::addColumn and QFETCH need for the "units"
// column. It has to stand outside any namespace and before the first use as a column type.
Q_DECLARE_METATYPE(UnitRect)

namespace {

// Searches children at any depth by object name and gives null when none matches. The tests use
// the result unchecked, so the names here have to agree with those the dialogs set.
QPushButton* button(QWidget& dialog, const char* name) {
    return dialog.findChild<QPushButton*>(QLatin1String(name));
}

// Asks for a plain QWidget, so one lookup serves the labels and the buttons named in the layout
// table.
QWidget* control(QWidget& dialog, const QString& name) {
    return dialog.findChild<QWidget*>(name);
}

// Expects a rectangle already converted to pixels; comparing against dialog units directly would
// fail.
bool sameRect(const QRect& got, const UnitRect& px) {
    return got == QRect(px.x, px.y, px.width, px.height);
}

QString describe(const QRect& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

// A dialog shown and ready for input, with sessions that can never start a
// camera (the cascade is missing), so a stray Detect only writes a line.
struct ShownDialog {
    // Declared before the dialog on purpose: members are built in this order and destroyed in
    // reverse, so the rig exists when environment() is called and outlives the dialog that uses
    // it.
    shelltest::Rig rig;
    CVelmoraDlg dlg{theApp.services(), rig.environment("no-such-cascade.xml")};
    ShownDialog() {
        // Activation is granted by the window system some time later, so tests that need a focus
        // widget still wait for the window to become active.
        dlg.show();
        dlg.activateWindow();
    }
    // Counts line ends in the rig's error text. A session that fails on the missing cascade writes
    // one line, so two presses of Detect give 2, and 0 means that no session ran.
    int sessions() const {
        const std::string err = rig.err.text();
        return static_cast<int>(std::count(err.begin(), err.end(), '\n'));
    }
};

}  // namespace

// Qt Test runs the private slots as tests. A slot ending in _data fills the table for the slot of
// the same name, which then runs once per row and reads its values with QFETCH.
class DialogTest : public QObject {
    Q_OBJECT
private slots:
    void layoutFollowsDialogUnits_data();
    void layoutFollowsDialogUnits();
    void fontShowsHangul();
    void windowsAreFixedWithoutMinimiseOrMaximise();
    void focusStartsOnDefaultOkAndTabsToDetect();
    void endingTheDialog_data();
    void endingTheDialog();
    void enterPressesDetectOnceItWasClicked();
    void windowMenuOpens_data();
    void windowMenuOpens();
    void aboutBoxFromWindowMenuBlocksTheMainDialog_data();
    void aboutBoxFromWindowMenuBlocksTheMainDialog();
    void sysCommandsOpenAboutOnlyForItsNumber_data();
    void sysCommandsOpenAboutOnlyForItsNumber();
    void iconIsSetShownAndQueried();
    void minimisedDialogPaintsItsIconCentred();
    void dialogsUseTheServicesTheyAreGiven();
    void everyTextShownIsOneTheFontCovers();
};

// The rows are in dialog units and fit together with a margin of 7. In the main dialog 7 + 80 + 7
// = 94 is the client width, and OK's 44 + 19 + 7 = 70 is its height. In the About box OK gives 113
// + 50 + 7 = 170 and 41 + 14 + 7 = 62. A change to one row usually needs the others checked.
void DialogTest::layoutFollowsDialogUnits_data() {
    QTest::addColumn<bool>("about");
    QTest::addColumn<QString>("widget");  // empty: the client area
    QTest::addColumn<UnitRect>("units");
    QTest::newRow("main client") << false << QString() << UnitRect{0, 0, 94, 70};
    QTest::newRow("Detect, upper") << false << "detect" << UnitRect{7, 7, 80, 24};
    QTest::newRow("OK, lower") << false << "ok" << UnitRect{7, 44, 80, 19};
    QTest::newRow("About client") << true << QString() << UnitRect{0, 0, 170, 62};
    QTest::newRow("About version") << true << "version" << UnitRect{42, 14, 114, 8};
    QTest::newRow("About copyright") << true << "copyright" << UnitRect{42, 26, 114, 8};
    QTest::newRow("About OK") << true << "ok" << UnitRect{113, 41, 50, 14};
}

void DialogTest::layoutFollowsDialogUnits() {
    QFETCH(bool, about);
    QFETCH(QString, widget);
    QFETCH(UnitRect, units);
    CVelmoraDlg main(theApp.services());
    CAboutDlg box(theApp.services(), &main);
    // The cast gives both branches the common type CDialog; without it the two dialog classes have
    // no type in common for the conditional.
    CDialog& dialog = about ? static_cast<CDialog&>(box) : main;
    // The expected pixels come from the dialog's own conversion, so the test holds for whatever
    // font size the machine provides.
    const UnitRect px = dialog.toPixels(units);
    // An empty name stands for the client area, whose rect() starts at 0,0 as the table's client
    // rows do; a control's geometry() is relative to its parent.
    const QRect got = widget.isEmpty() ? dialog.rect() : control(dialog, widget)->geometry();
    QVERIFY2(sameRect(got, px), qPrintable(describe(got)));
}

void DialogTest::fontShowsHangul() {
    CVelmoraDlg dlg(theApp.services());
    const velmora::DialogBaseUnits base = dlg.baseUnits();
    QVERIFY(base.charWidth > 0 && base.charHeight > 0);
    const QFontMetrics metrics(dlg.font());
    // Checks the characters one by one, and a failure prints the family that was really chosen,
    // which may differ from the one requested.
    for (const QChar c : QStringLiteral("확인정보버전"))
        QVERIFY2(metrics.inFont(c), qPrintable(QFontInfo(dlg.font()).family()));
    // The About box's text lines are one character height tall: the text fits.
    CAboutDlg box(theApp.services(), &dlg);
    // Labels without text are passed over, since the icon's label holds a pixmap and has no line
    // of text to measure.
    for (QLabel* label : box.findChildren<QLabel*>()) {
        if (label->text().isEmpty()) continue;
        // The height hint may exceed the label by up to 4 pixels, but the width below gets no such
        // allowance, because a line that is too wide would be cut off.
        QVERIFY2(label->sizeHint().height() <= label->height() + 4, qPrintable(label->text()));
        QVERIFY2(metrics.horizontalAdvance(label->text()) <= label->width(), qPrintable(label->text()));
    }
}

void DialogTest::windowsAreFixedWithoutMinimiseOrMaximise() {
    CVelmoraDlg dlg(theApp.services());
    CAboutDlg box(theApp.services(), &dlg);
    QCOMPARE(dlg.windowTitle(), QStringLiteral("Brennik"));
    QCOMPARE(box.windowTitle(), QStringLiteral("Velmora 정보"));
    // The main dialog is a window of its own (a taskbar entry); the About box
    // belongs to it.
    QCOMPARE(dlg.windowType(), Qt::Window);
    QCOMPARE(box.windowType(), Qt::Dialog);
    QCOMPARE(box.parentWidget(), &dlg);
    // Both pointers are cast so that the braces form a list of a single type.
    for (QWidget* w : {static_cast<QWidget*>(&dlg), static_cast<QWidget*>(&box)}) {
        QVERIFY(w->windowFlags() & Qt::WindowCloseButtonHint);
        QVERIFY(!(w->windowFlags() & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
        // Equal minimum and maximum sizes are what keep the user from resizing the window.
        QCOMPARE(w->minimumSize(), w->maximumSize());
    }
    // Centred in the work area of the screen (up to the frame's few pixels).
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg, waitMs));
    // The available geometry leaves out panels and taskbars, and the frame is measured with its
    // decorations, which are known only once the window has been exposed.
    const QPoint off = dlg.frameGeometry().center() - dlg.screen()->availableGeometry().center();
    QVERIFY2(std::abs(off.x()) <= 2 && std::abs(off.y()) <= 2, qPrintable(describe(dlg.frameGeometry())));
}

// Walks the whole focus ring: OK, Detect, then round to OK again, and backwards to Detect. Further
// focusable controls would change where the second Tab lands.
void DialogTest::focusStartsOnDefaultOkAndTabsToDetect() {
    ShownDialog shown;
    CVelmoraDlg& dlg = shown.dlg;
    QVERIFY(QTest::qWaitForWindowActive(&dlg, waitMs));
    QPushButton* ok = button(dlg, "ok");
    QPushButton* detect = button(dlg, "detect");
    QVERIFY(ok->isDefault());
    QCOMPARE(QApplication::focusWidget(), ok);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), detect);
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), ok);
    // Qt delivers Shift+Tab as its own key, Key_Backtab, with the Shift modifier still set.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    QCOMPARE(QApplication::focusWidget(), detect);
    QCOMPARE(shown.sessions(), 0);  // moving the focus presses nothing
}

// The end codes are converted to int because Qt Test checks each value against its column's type,
// and the bare enumerator would not match an int column.
void DialogTest::endingTheDialog_data() {
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("endCode");
    QTest::newRow("Enter") << "Enter" << int(QDialog::Accepted);
    QTest::newRow("keypad Enter") << "keypad Enter" << int(QDialog::Accepted);
    QTest::newRow("Space on OK") << "Space" << int(QDialog::Accepted);
    QTest::newRow("click on OK") << "click" << int(QDialog::Accepted);
    QTest::newRow("Escape") << "Escape" << int(QDialog::Rejected);
    QTest::newRow("close box") << "close" << int(QDialog::Rejected);
    QTest::newRow("window menu close") << "SC_CLOSE" << int(QDialog::Rejected);
}

void DialogTest::endingTheDialog() {
    QFETCH(QString, how);
    QFETCH(int, endCode);
    shelltest::Rig rig;
    CVelmoraDlg dlg(theApp.services(), rig.environment("no-such-cascade.xml"));
    Script script;
    // The input has to be arranged before DoModal, which returns only after the dialog has ended.
    // Waiting for the dialog to be active also makes sure that there is a focus widget to type
    // into.
    script.then([&] { return QApplication::activeWindow() == &dlg; },
                [&] {
                    // OK holds the focus when the dialog opens, so Return, keypad Enter and Space
                    // all go to that button here.
                    QWidget* focus = QApplication::focusWidget();
                    if (how == "Enter") QTest::keyClick(focus, Qt::Key_Return);
                    if (how == "keypad Enter") QTest::keyClick(focus, Qt::Key_Enter, Qt::KeypadModifier);
                    if (how == "Space") QTest::keyClick(focus, Qt::Key_Space);
                    if (how == "click") QTest::mouseClick(button(dlg, "ok"), Qt::LeftButton);
                    if (how == "Escape") QTest::keyClick(focus, Qt::Key_Escape);
                    if (how == "close") dlg.close();
                    if (how == "SC_CLOSE") dlg.OnSysCommand(res::SC_CLOSE);
                },
                "the dialog to be active");
    // Ends the dialog with -1, which is neither Accepted (1) nor Rejected (0), so a rescued run
    // cannot be mistaken for an expected result.
    script.rescue = [&] { dlg.done(-1); };
    const int result = dlg.DoModal();
    // Checked before the end code, so that a failure names the step that was missed and not just a
    // wrong number.
    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
    QCOMPARE(result, endCode);
    QVERIFY(!dlg.isVisible());
    QVERIFY(rig.err.text().empty());  // no session ran
}

// The counterpart of the Enter row in endingTheDialog: the click moves the focus to Detect, so
// Return presses Detect again and the dialog stays open where OK would have closed it.
void DialogTest::enterPressesDetectOnceItWasClicked() {
    ShownDialog shown;
    CVelmoraDlg& dlg = shown.dlg;
    QVERIFY(QTest::qWaitForWindowActive(&dlg, waitMs));
    QTest::mouseClick(button(dlg, "detect"), Qt::LeftButton);
    // Read straight after the click without waiting, which relies on the session running to its
    // end inside the click.
    QCOMPARE(shown.sessions(), 1);
    QCOMPARE(QApplication::focusWidget(), button(dlg, "detect"));
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
    QCOMPARE(shown.sessions(), 2);  // a second session, and the load was tried again
    QVERIFY(dlg.isVisible());
    QCOMPARE(shown.rig.err.text(), std::string("ERROR: Could not load classifier cascade\n"
                                               "ERROR: Could not load classifier cascade\n"));
}

void DialogTest::windowMenuOpens_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("right click") << "right click";
    QTest::newRow("Shift+F10") << "Shift+F10";
    QTest::newRow("Alt+Space") << "Alt+Space";
}

void DialogTest::windowMenuOpens() {
    QFETCH(QString, how);
    ShownDialog shown;
    CVelmoraDlg& dlg = shown.dlg;
    QVERIFY(QTest::qWaitForWindowActive(&dlg, waitMs));
    // The right click goes to the native window and not to a widget, so Qt finds the target
    // itself. The point 2,2 is in the corner, clear of both buttons. The two key variants go to
    // the focused button instead and must still open the menu.
    if (how == "right click")
        QTest::mouseClick(dlg.windowHandle(), Qt::RightButton, {}, QPoint(2, 2));
    else if (how == "Shift+F10")
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_F10, Qt::ShiftModifier);
    else
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space, Qt::AltModifier);
    QTRY_VERIFY_WITH_TIMEOUT(dlg.windowMenu()->isVisible(), waitMs);
    const QList<QAction*> items = dlg.windowMenu()->actions();
    // At least three entries: one or more of the window's own, then the separator and the About
    // entry, which are checked from the end so that the number of entries above them may vary.
    QVERIFY(items.size() >= 3);
    QVERIFY(items[items.size() - 2]->isSeparator());
    // The & marks A as the access key, which the About box test relies on to choose this entry
    // from the keyboard.
    QCOMPARE(items.last()->text(), QStringLiteral("Velmora 정보(&A)..."));
    QCOMPARE(items.last()->data().toUInt(), res::IDM_ABOUTBOX);
    // Escape is sent to the menu and must stop there; if it reached the dialog as well, the dialog
    // would end and the visibility check below would fail.
    QTest::keyClick(dlg.windowMenu(), Qt::Key_Escape);
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.windowMenu()->isVisible(), waitMs);
    QVERIFY(dlg.isVisible());
    QCOMPARE(shown.sessions(), 0);
}

void DialogTest::aboutBoxFromWindowMenuBlocksTheMainDialog_data() {
    QTest::addColumn<QString>("how");
    QTest::newRow("OK") << "click";
    QTest::newRow("Enter") << "Enter";
    QTest::newRow("Escape") << "Escape";
    QTest::newRow("close box") << "close";
}

// The steps only record what they see, and the checks come after the program has ended, because a
// failing QVERIFY inside a lambda would leave just that lambda and not the test. Choosing the
// About entry blocks until the box has ended, so the steps for the box run nested inside the
// second step's action.
void DialogTest::aboutBoxFromWindowMenuBlocksTheMainDialog() {
    QFETCH(QString, how);
    // The program as main runs it: the modality of both dialogs is the real one.
    shelltest::Rig rig;
    // A guarded pointer: it turns null when the About box is destroyed, so the last step can ask
    // about the box whether it was hidden or deleted.
    QPointer<QWidget> about;
    bool blocked = false;
    bool aboutGone = false;
    bool dialogVisible = false;
    QPoint aboutCentre;
    QPoint dialogCentre;
    // Looked up afresh at each use, since the main dialog does not exist until runProgram has
    // started.
    auto dlg = [] { return shelltest::mainDialog(); };
    Script script;
    script
        .then([&] { return shelltest::mainDialogShown() && QApplication::activeWindow() == dlg(); },
              // Alt+Space, then the entry's access key A.
              [&] { QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space, Qt::AltModifier); },
              "the main dialog")
        .then([&] { return dlg()->windowMenu()->isVisible(); },
              [&] { QTest::keyClick(dlg()->windowMenu(), Qt::Key_A); },  // returns once the About box has ended
              "the window menu")
        .then([] { return qobject_cast<CAboutDlg*>(QApplication::activeModalWidget()) != nullptr; },
              [&] {
                  about = QApplication::activeModalWidget();
                  aboutCentre = about->geometry().center();
                  // A click on the main dialog's OK must not reach it.
                  const QPoint ok = button(*dlg(), "ok")->geometry().center();
                  // Sent through the native window so that it takes the route of real input, where
                  // modality is applied; an event handed directly to the button would bypass that.
                  QTest::mouseClick(dlg()->windowHandle(), Qt::LeftButton, {}, ok);
                  // Had the click got through, OK would have ended the main dialog and hidden it,
                  // so still being visible shows that it was blocked.
                  blocked = dlg()->isVisible();
              },
              "the About box")
        .then([&] { return about && QApplication::activeWindow() == about; },
              [&] {
                  // The preceding condition waits for the About box to be active, so the focus
                  // widget belongs to it and not to the main dialog.
                  QWidget* focus = QApplication::focusWidget();
                  if (how == "click") QTest::mouseClick(button(*about, "ok"), Qt::LeftButton);
                  if (how == "Enter") QTest::keyClick(focus, Qt::Key_Return);
                  if (how == "Escape") QTest::keyClick(focus, Qt::Key_Escape);
                  if (how == "close") about->close();
              },
              "the About box to be active")
        .then([&] { return QApplication::activeWindow() == dlg(); },
              [&] {
                  aboutGone = about.isNull() || !about->isVisible();
                  dialogVisible = dlg()->isVisible();
                  dialogCentre = dlg()->geometry().center();
                  // Closing the main dialog lets runProgram return, and the recorded values can
                  // then be checked.
                  dlg()->close();
              },
              "the main dialog to take input again");
    shelltest::runProgram(rig, "no-such-cascade.xml");
    QVERIFY2(script.failure().isEmpty(), qPrintable(script.failure()));
    QVERIFY(blocked);
    QVERIFY(aboutGone);
    QVERIFY2((aboutCentre - dialogCentre).manhattanLength() <= 2, "centred over the dialog");
    QVERIFY(dialogVisible);
    QVERIFY(rig.err.text().empty());  // no session ran
}

// The rows sit at the edges of one block of sixteen numbers. 0x0011 and 0x001F differ only in the
// lowest hex digit and both open the box, while the neighbours 0x000F and 0x0020 do not, so the
// lowest four bits of a command have to be ignored.
void DialogTest::sysCommandsOpenAboutOnlyForItsNumber_data() {
    QTest::addColumn<unsigned>("command");
    QTest::addColumn<bool>("opensAbout");
    QTest::newRow("IDM_ABOUTBOX") << res::IDM_ABOUTBOX << true;
    QTest::newRow("0x0011") << 0x0011u << true;
    QTest::newRow("0x001F") << 0x001Fu << true;
    QTest::newRow("0x0020") << 0x0020u << false;
    QTest::newRow("0x000F") << 0x000Fu << false;
}

void DialogTest::sysCommandsOpenAboutOnlyForItsNumber() {
    QFETCH(unsigned, command);
    QFETCH(bool, opensAbout);
    ShownDialog shown;
    QString seen;
    QTimer watcher;
    // OnSysCommand blocks while an About box is open, so the timer fires inside the box's own
    // event loop, notes the title and closes it. Without this the test would hang on the rows that
    // open one.
    connect(&watcher, &QTimer::timeout, [&] {
        if (QWidget* modal = QApplication::activeModalWidget()) {
            seen = modal->windowTitle();
            modal->close();
        }
    });
    watcher.start(10);
    shown.dlg.OnSysCommand(command);  // returns once an About box has ended
    // For a command that opens nothing no modal window is found, and the title keeps its initial
    // null value.
    QCOMPARE(seen, opensAbout ? QStringLiteral("Velmora 정보") : QString());
    QVERIFY(shown.dlg.isVisible());
}

void DialogTest::iconIsSetShownAndQueried() {
    CVelmoraDlg dlg(theApp.services());
    const QIcon icon = dlg.windowIcon();
    QVERIFY(!icon.isNull());
    // Equal cache keys mean the very same icon data, which is stricter than two icons that merely
    // look alike.
    QCOMPARE(dlg.OnQueryDragIcon().cacheKey(), icon.cacheKey());
    // A fixed 32-bit format with alpha makes the images comparable pixel by pixel, whatever format
    // the pixmap had.
    const QImage large = icon.pixmap(velmora::largeIconSize).toImage().convertToFormat(QImage::Format_ARGB32);
    QCOMPARE(large.size(), velmora::largeIconSize);
    // A dark bird on a transparent ground.
    int dark = 0;
    for (int y = 0; y < large.height(); ++y)
        for (int x = 0; x < large.width(); ++x) {
            const QColor c = large.pixelColor(x, y);
            // Only fully opaque pixels count, so soft edges do not add to the bird's body.
            if (c.alpha() == 255 && c.lightness() < 64) ++dark;
        }
    QVERIFY2(dark > 60, qPrintable(QString::number(dark)));
    QCOMPARE(large.pixelColor(31, 31).alpha(), 0);
    QCOMPARE(large.pixelColor(0, 16).alpha(), 0);
    // Sharp at any scale factor: drawn at the size asked for, 100 pixels
    // included, for which there is no bitmap.
    for (int size : {16, 22, 48, 64, 100, 256})
        QCOMPARE(icon.pixmap(QSize(size, size)).size(), QSize(size, size));
    // 16 pixels is its own drawing, not the large one shrunk into a cross.
    QCOMPARE(icon.pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32),
             QPixmap(QStringLiteral(":/icons/velmora-16.png")).toImage().convertToFormat(QImage::Format_ARGB32));
    // A light rim keeps the dark bird visible on a dark panel.
    for (int size : {16, 32}) {
        const QImage image = icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
        // The threshold grows with the size as an outline does: at least 16 light pixels at size
        // 16 and 32 at size 32. Half-transparent pixels count too, so a smoothed rim is accepted.
        int light = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                if (image.pixelColor(x, y).alpha() >= 128 && image.pixelColor(x, y).lightness() > 200) ++light;
        QVERIFY2(light >= size, qPrintable(QStringLiteral("%1 light pixels at %2").arg(light).arg(size)));
    }
    // The About box shows the same large image at its own size.
    CAboutDlg box(theApp.services(), &dlg);
    const QLabel* shownIcon = box.findChild<QLabel*>(QStringLiteral("icon"));
    QVERIFY(shownIcon);
    QCOMPARE(shownIcon->size(), velmora::largeIconSize);
    QCOMPARE(shownIcon->pixmap(Qt::ReturnByValue).toImage().convertToFormat(QImage::Format_ARGB32), large);
    // Only the converted position matters here, so width and height are left at 0; the icon keeps
    // its size in pixels and does not scale with dialog units.
    QCOMPARE(shownIcon->pos(), QPoint(box.toPixels({14, 14, 0, 0}).x, box.toPixels({14, 14, 0, 0}).y));
}

void DialogTest::minimisedDialogPaintsItsIconCentred() {
    CVelmoraDlg dlg(theApp.services());
    dlg.show();
    QVERIFY(QTest::qWaitForWindowExposed(&dlg, waitMs));
    const QImage icon = dlg.windowIcon().pixmap(velmora::largeIconSize).toImage().convertToFormat(QImage::Format_ARGB32);
    dlg.setWindowState(Qt::WindowMinimized);
    QTRY_VERIFY_WITH_TIMEOUT(dlg.isMinimized(), waitMs);
    // The dialog's own painting, without its buttons on top.
    const auto paintOnly = [&dlg] {
        QImage image(dlg.size(), QImage::Format_ARGB32);
        // Starts transparent so that a pixel the dialog failed to paint differs from the opaque
        // ground colour and is noticed.
        image.fill(Qt::transparent);
        dlg.render(&image, {}, {}, QWidget::DrawWindowBackground);
        return image;
    };
    const QImage painted = paintOnly();
    const QRgb ground = dlg.palette().window().color().rgb();
    // Adding 1 before halving rounds an odd remainder up: a width of 200 gives 169 / 2 = 84, and
    // 201 gives 170 / 2 = 85. The pixel comparison fails if the dialog rounds differently.
    const int x0 = (dlg.width() - 32 + 1) / 2;
    const int y0 = (dlg.height() - 32 + 1) / 2;
    int compared = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            const QColor want = icon.pixelColor(x, y);
            const QRgb got = painted.pixel(x0 + x, y0 + y);
            // Opaque pixels must match the icon and fully transparent ones the ground. Those in
            // between are skipped, as their colour depends on how the blending rounds.
            if (want.alpha() == 255) {
                QCOMPARE(got, want.rgb());
                ++compared;
            } else if (want.alpha() == 0) {
                QCOMPARE(got, ground);
            }
        }
    // Guards against a comparison that passes because the icon had hardly any opaque pixels.
    QVERIFY(compared > 60);
    // One pixel beyond two opposite corners must still be ground, which catches an icon painted
    // too large or shifted.
    QCOMPARE(painted.pixel(x0 - 1, y0 - 1), ground);
    QCOMPARE(painted.pixel(x0 + 32, y0 + 32), ground);
    // Restored, it paints no icon.
    dlg.setWindowState(Qt::WindowNoState);
    QTRY_VERIFY_WITH_TIMEOUT(!dlg.isMinimized(), waitMs);
    const QImage restored = paintOnly();
    // Looks only where the icon is opaque; a single such pixel differing from the ground means
    // that the icon is still being painted.
    int iconPixels = 0;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if (icon.pixelColor(x, y).alpha() == 255 && restored.pixel(x0 + x, y0 + y) != ground) ++iconPixels;
    QCOMPARE(iconPixels, 0);
}

// Supplies main, which creates the QApplication and runs the slots. It needs only the class
// declaration, so slots may also be defined after it.
QTEST_MAIN(DialogTest)
// Built without the application object: F1 and the session's message box
// reach the services the dialogs were given, and nothing else.
void DialogTest::dialogsUseTheServicesTheyAreGiven() {
    // The service callbacks write into these two lists by reference, so they are declared before
    // the services and the dialogs and outlive them.
    std::vector<unsigned> topics;
    QStringList boxes;
    const ShellServices services{QStringLiteral("tested"),
                                 [&](QWidget*, const QString& text) { boxes << text; },
                                 [&](QWidget*, unsigned topic) { topics.push_back(topic); }};
    shelltest::Rig rig;
    rig.cameraPresent = false;
    // No cascade name is passed, unlike in the other tests: the session must get past loading the
    // cascade to reach the absent camera.
    CVelmoraDlg dlg(services, rig.environment());
    dlg.show();
    QTest::keyClick(&dlg, Qt::Key_F1);
    CAboutDlg box(services, &dlg);
    QTest::keyClick(&box, Qt::Key_F1);
    // The order matters: the main dialog's topic comes first, then the About box's. The extra
    // parentheses keep the comma inside the braces from being read as separating macro arguments.
    QCOMPARE(topics, (std::vector<unsigned>{0x20066, 0x20064}));

    dlg.OnBnClickedDetect();  // no camera: the session tells the user
    QCOMPARE(boxes, QStringList{velmora::text::cameraFailure});
}

// The dialogs' font is chosen for the shell's list of texts: every text a
// dialog or its window menu shows must be on it.
void DialogTest::everyTextShownIsOneTheFontCovers() {
    CVelmoraDlg dlg(theApp.services());
    CAboutDlg box(theApp.services(), &dlg);
    QStringList shown{dlg.windowTitle(), box.windowTitle()};
    for (const QWidget* dialog : {static_cast<QWidget*>(&dlg), static_cast<QWidget*>(&box)}) {
        for (const QPushButton* button : dialog->findChildren<QPushButton*>()) shown << button->text();
        for (const QLabel* label : dialog->findChildren<QLabel*>())
            if (!label->text().isEmpty()) shown << label->text();
    }
    // The menu's entries are read without opening it, and separators are left out because they
    // carry no text to draw.
    for (const QAction* action : dlg.windowMenu()->actions())
        if (!action->isSeparator()) shown << action->text();
    const QStringList covered = velmora::text::all();
    // Whole strings are compared, so a menu text has to be listed with its & and trailing dots
    // exactly as shown.
    for (const QString& text : shown) QVERIFY2(covered.contains(text), qPrintable(text));
}

#include "dialog_test.moc"
