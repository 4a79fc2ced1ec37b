#include "app/velmora_app.h"

#include "app/shell_texts.h"
#include "app/velmora_dlg.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

CVelmoraApp theApp;

QString applicationNameFromPath(const QString& executablePath) {
    return QFileInfo(executablePath).completeBaseName();
}

namespace {

// No help content ships with the program; a help file placed beside the
// executable would still be opened by the desktop.
bool openHelpFile(const QString& helpFile, unsigned /*topic*/) {
    return QFileInfo::exists(helpFile) && QDesktopServices::openUrl(QUrl::fromLocalFile(helpFile));
}

}  // namespace

CVelmoraApp::CVelmoraApp()
    : sessionEnvironment(velmora::productionSessionEnvironment), helpViewer(openHelpFile) {}

QString CVelmoraApp::appName() const {
    return m_appName.isEmpty() ? applicationNameFromPath(QCoreApplication::applicationFilePath()) : m_appName;
}

ShellServices CVelmoraApp::services() const {
    return {appName(), [this](QWidget* owner, const QString& text) { MessageBox(owner, text); },
            [this](QWidget* owner, unsigned topic) { OnHelp(owner, topic); }};
}

QString CVelmoraApp::helpFilePath() const {
    if (!m_helpFilePath.isEmpty()) return m_helpFilePath;
    const QString exe = QCoreApplication::applicationFilePath();
    return QFileInfo(exe).absolutePath() + QLatin1Char('/') + applicationNameFromPath(exe) +
           QStringLiteral(".hlp");
}

void CVelmoraApp::SetRegistryKey(const QString& key) {
    m_registryKey = key;
    m_profileName = m_appName;
}

bool CVelmoraApp::InitInstance() {
    // Qt needs no control registration or container set-up before a dialog.
    m_appName = appName();
    m_helpFilePath = helpFilePath();
    SetRegistryKey(velmoraSettingsKey);

    CVelmoraDlg dlg(services(), sessionEnvironment());
    m_pMainWnd = &dlg;
    dlg.DoModal();  // however it ended, the program ends
    m_pMainWnd = nullptr;
    return false;
}

void CVelmoraApp::MessageBox(QWidget* owner, const QString& text) const {
    QMessageBox box(QMessageBox::Warning, appName(), text, QMessageBox::Ok, owner);
    box.button(QMessageBox::Ok)->setText(velmora::text::okButton);  // the program speaks Korean
    // Like the dialogs, modal to its owner only: a box raised during a session
    // (F1 in the main dialog) leaves "result" its keys.
    if (owner) box.setWindowModality(Qt::WindowModal);
    box.exec();
    // Input goes back to the owner, whatever the window manager picks.
    if (owner && owner->isVisible()) owner->activateWindow();
}

void CVelmoraApp::OnHelp(QWidget* owner, unsigned topic) const {
    if (!helpViewer || !helpViewer(helpFilePath(), topic)) MessageBox(owner, velmora::text::helpFailure);
}
