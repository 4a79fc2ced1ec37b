#include "app/velmora_dlg.h"

#include "app/about_dlg.h"
#include "app/resource.h"
#include "app/shell_display.h"
#include "app/shell_icons.h"
#include "app/shell_texts.h"

#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QWindow>

namespace res = velmora::res;

QString loadString(int id) {
    if (id == res::IDS_ABOUTBOX) return velmora::text::aboutMenuEntry;
    return {};
}

CVelmoraDlg::CVelmoraDlg(ShellServices services, velmora::SessionEnvironment sessions, QWidget* parent)
    : CDialog(res::IDD_VELMORA_DIALOG, std::move(services), parent), m_sessions(std::move(sessions)),
      m_hIcon(velmora::loadMainIcon()) {
    setWindowTitle(velmora::text::mainCaption);
    // A window of its own (taskbar entry), with a close box but no minimise
    // or maximise box, and a size the user cannot change.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    setClientSize(94, 70);

    // Created in tab order: OK first, though it sits below Detect.
    m_ok = new QPushButton(velmora::text::okButton, this);
    m_ok->setObjectName(QStringLiteral("ok"));
    m_ok->setDefault(true);
    place(m_ok, {7, 44, 80, 19});

    m_detect = new QPushButton(velmora::text::detectButton, this);
    m_detect->setObjectName(QStringLiteral("detect"));
    place(m_detect, {7, 7, 80, 24});

    for (QPushButton* button : {m_ok, m_detect}) {
        button->setFocusPolicy(Qt::StrongFocus);  // a click moves the focus to it
        button->installEventFilter(this);
    }
    setTabOrder(m_ok, m_detect);
    installEventFilter(this);

    connect(m_ok, &QPushButton::clicked, this, &CVelmoraDlg::OnBnClickedOk);
    connect(m_detect, &QPushButton::clicked, this, &CVelmoraDlg::OnBnClickedDetect);

    m_windowMenu = new QMenu(this);
    m_windowMenu->setObjectName(QStringLiteral("windowMenu"));
    m_windowMenu->addAction(velmora::text::moveCommand)->setData(res::SC_MOVE);
    m_windowMenu->addAction(velmora::text::closeCommand)->setData(res::SC_CLOSE);
    connect(m_windowMenu, &QMenu::triggered, this,
            [this](QAction* action) { OnSysCommand(action->data().toUInt()); });

    OnInitDialog();

    // No owner: centred in the screen's work area.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

bool CVelmoraDlg::OnInitDialog() {
    const QString about = loadString(res::IDS_ABOUTBOX);
    if (!about.isEmpty()) {
        m_windowMenu->addSeparator();
        m_windowMenu->addAction(about)->setData(res::IDM_ABOUTBOX);
    }
    // One image serves as the large and the small icon.
    setWindowIcon(m_hIcon);
    m_ok->setFocus();
    return true;
}

void CVelmoraDlg::OnSysCommand(unsigned nID) {
    if (velmora::isAboutBoxCommand(nID)) {
        CAboutDlg dlgAbout(services(), this);
        dlgAbout.DoModal();
        // Input goes back to this dialog, whatever the window manager picks.
        activateWindow();
        return;
    }
    Default(nID);
}

void CVelmoraDlg::Default(unsigned nID) {
    switch (nID & res::sysCommandMask) {
    case res::SC_CLOSE:
        close();
        break;
    case res::SC_MOVE:
        if (QWindow* window = windowHandle()) window->startSystemMove();
        break;
    default:
        break;
    }
}

void CVelmoraDlg::openWindowMenu(const QPoint& globalPos) {
    m_windowMenu->popup(globalPos);
}

void CVelmoraDlg::OnBnClickedOk() {
    accept();
}

void CVelmoraDlg::OnBnClickedCancel() {
    QDialog::reject();
}

void CVelmoraDlg::reject() {
    OnBnClickedCancel();
}

void CVelmoraDlg::OnBnClickedDetect() {
    // The session's key waits dispatch this dialog's clicks; a second session
    // on the same camera and window cannot work, so a click meanwhile is dropped.
    if (m_sessionRunning) return;
    m_sessionRunning = true;
    struct Guard {
        bool& running;
        ~Guard() { running = false; }
    } guard{m_sessionRunning};

    const std::unique_ptr<velmora::Display> display = m_sessions.makeDisplay();
    // "result" must not bury the buttons that end the program.
    if (auto* shell = dynamic_cast<velmora::ShellDisplay*>(display.get())) shell->keepClearOf(this);
    velmora::SessionPorts ports;
    ports.openCamera = m_sessions.openCamera;
    ports.display = display.get();
    ports.tellUser = [this](velmora::SessionEnd what, const std::string& detail) {
        if (!services().messageBox) return;
        services().messageBox(this, what == velmora::SessionEnd::CameraNotOpened
                                    ? velmora::text::cameraFailure
                                    : velmora::text::detectionFailure + QLatin1Char('\n') +
                                          QString::fromStdString(detail));
    };
    ports.out = m_sessions.out;
    ports.err = m_sessions.err;
    ports.cascadeFile = m_sessions.cascadeFile;
    velmora::runDetectionSession(ports);  // how it ended is the session's affair
}

void CVelmoraDlg::OnPaint() {
    QPainter painter(this);
    painter.fillRect(rect(), palette().window());
    const QSize icon = velmora::largeIconSize;
    const int x = velmora::minimisedIconOffset(width(), icon.width());
    const int y = velmora::minimisedIconOffset(height(), icon.height());
    if (!m_hIcon.isNull()) painter.drawPixmap(x, y, m_hIcon.pixmap(icon));
}

void CVelmoraDlg::paintEvent(QPaintEvent* event) {
    if (isMinimized())
        OnPaint();
    else
        CDialog::paintEvent(event);
}

void CVelmoraDlg::contextMenuEvent(QContextMenuEvent* event) {
    // A right click opens the menu where it happened; the Menu key at the
    // top left of the client area, where the title bar's menu would drop down.
    openWindowMenu(event->reason() == QContextMenuEvent::Mouse ? event->globalPos()
                                                              : mapToGlobal(QPoint(0, 0)));
}

bool CVelmoraDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Before the buttons see them: a button would take Alt+Space for Space.
        const bool shiftF10 = key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier;
        const bool altSpace = key->key() == Qt::Key_Space && key->modifiers() == Qt::AltModifier;
        if (shiftF10 || altSpace) {
            openWindowMenu(mapToGlobal(QPoint(0, 0)));
            return true;
        }
        // During a session the dialog's keyboard handling is suspended, as it
        // is while the session's key waits dispatch: Enter, Escape, Tab and
        // the arrows do nothing, so the focus stays on Detect and no key can
        // reach OK.
        if (m_sessionRunning) {
            switch (key->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Escape:
            case Qt::Key_Tab:
            case Qt::Key_Backtab:
            case Qt::Key_Left:
            case Qt::Key_Right:
            case Qt::Key_Up:
            case Qt::Key_Down:
                return true;
            default:
                break;
            }
        }
    }
    return CDialog::eventFilter(watched, event);
}
