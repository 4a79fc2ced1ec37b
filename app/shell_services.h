// The few things a dialog asks of whoever creates it: the application name,
// a message box and help. The program's come from the application object;
// a test builds a dialog with its own.
#pragma once

#include <QString>

#include <functional>

class QWidget;

struct ShellServices {
    // The executable's base name: the caption of every message box.
    QString appName;
    // A modal warning box owned by `owner` with one OK button; returns once
    // dismissed.
    std::function<void(QWidget* owner, const QString& text)> messageBox;
    // F1 in a dialog: shows help topic `topic`, or tells the user it cannot.
    std::function<void(QWidget* owner, unsigned topic)> help;
};
