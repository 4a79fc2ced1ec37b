// The About box: the program's icon, name and version.
#pragma once

#include "app/cdialog.h"

class CAboutDlg : public CDialog {
    Q_OBJECT
public:
    // `owner` is the window the box is centred over and keeps from input.
    explicit CAboutDlg(ShellServices services, QWidget* owner = nullptr);
};
