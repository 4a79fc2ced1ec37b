// The application object: what the program does between being started and
// showing its main dialog, and the few services every dialog shares
// (application name, message boxes, help).
#pragma once

#include "app/session_environment.h"
#include "app/shell_services.h"

#include <QString>

#include <functional>

class QWidget;

// The settings key the program names at start-up. Nothing is ever stored
// under it; it only says where settings would go.
inline const QString velmoraSettingsKey = QStringLiteral("로컬 응용 프로그램 마법사에서 생성된 응용 프로그램");

// The executable's file name without its extension.
QString applicationNameFromPath(const QString& executablePath);

class CVelmoraApp {
public:
    // Opens `helpFile` at `topic`; false when no help could be shown.
    using HelpViewer = std::function<bool(const QString& helpFile, unsigned topic)>;

    CVelmoraApp();

    // Runs the main dialog modally; the program ends when it returns. Needs
    // the QApplication to exist. Always false: there is no loop to run after.
    bool InitInstance();

    // What the main dialog's sessions reach: the camera, the display, the
    // streams. Tests put a camera of their own here and run the program
    // through InitInstance, as main does.
    std::function<velmora::SessionEnvironment()> sessionEnvironment;

    // The application name, the caption of every message box. Dialogs built
    // without InitInstance (tests) get the same name from the executable.
    QString appName() const;
    // What the dialogs ask of the application: its name, MessageBox, OnHelp.
    ShellServices services() const;
    // Beside the executable, named after it.
    QString helpFilePath() const;
    const QString& registryKey() const { return m_registryKey; }
    const QString& profileName() const { return m_profileName; }
    QWidget* mainWnd() const { return m_pMainWnd; }

    // A modal warning box owned by `owner` with one OK button; returns once
    // dismissed.
    void MessageBox(QWidget* owner, const QString& text) const;

    // F1: asks the help viewer for `topic`, and says so when that fails.
    void OnHelp(QWidget* owner, unsigned topic) const;

    // Tests replace the viewer to see which topic is asked for.
    HelpViewer helpViewer;

private:
    void SetRegistryKey(const QString& key);

    QString m_appName;
    QString m_registryKey;
    QString m_profileName;
    QString m_helpFilePath;
    QWidget* m_pMainWnd = nullptr;  // not owned: the dialog lives in InitInstance
};

extern CVelmoraApp theApp;
