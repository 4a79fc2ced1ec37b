// The main dialog "Brennik": Detect runs one detection session, OK, Escape
// or closing ends the program; its window menu opens the About box.
#pragma once

#include "app/cdialog.h"
#include "app/session_environment.h"

#include <QIcon>

class QMenu;
class QPushButton;

// The text of a string resource; empty when there is none.
QString loadString(int id);

class CVelmoraDlg : public CDialog {
    Q_OBJECT
public:
    explicit CVelmoraDlg(ShellServices services,
                         velmora::SessionEnvironment sessions = velmora::productionSessionEnvironment(),
                         QWidget* parent = nullptr);

    // What a minimised window shows while dragged: the window icon.
    QIcon OnQueryDragIcon() const { return m_hIcon; }

    // A window-menu command: the About box for IDM_ABOUTBOX (any of its low
    // four bits set), the window's own handling for the rest.
    void OnSysCommand(unsigned nID);

    // The dialog's own window menu, since the window manager owns the title
    // bar's. Opens at `globalPos`.
    void openWindowMenu(const QPoint& globalPos);
    QMenu* windowMenu() const { return m_windowMenu; }

    bool sessionRunning() const { return m_sessionRunning; }

public slots:
    void OnBnClickedOk();
    void OnBnClickedCancel();
    // Runs one whole detection session and returns when it has ended.
    void OnBnClickedDetect();

    // Escape, the close box and Alt+F4 all arrive here.
    void reject() override;

protected:
    bool OnInitDialog();
    void OnPaint();
    void Default(unsigned nID);

    void paintEvent(QPaintEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    velmora::SessionEnvironment m_sessions;
    QIcon m_hIcon;
    QPushButton* m_ok = nullptr;      // children: the dialog owns them
    QPushButton* m_detect = nullptr;
    QMenu* m_windowMenu = nullptr;
    bool m_sessionRunning = false;
};
