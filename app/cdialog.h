// What both dialogs share: a fixed layout in dialog units of the dialog font,
// a template number that names the help topic, and F1.
#pragma once

#include "app/shell_math.h"
#include "app/shell_services.h"

#include <QDialog>
#include <QFont>

// The dialogs' font: NanumGothic where it is installed, else the sans-serif
// face fontconfig finds for the dialogs' Hangul; 9 points.
QFont dialogFont();

velmora::DialogBaseUnits dialogBaseUnits(const QFont& font);

class CDialog : public QDialog {
    Q_OBJECT
public:
    CDialog(int templateId, ShellServices services, QWidget* parent);

    // Shows the dialog and returns once it has ended, with its end code.
    // Modal to its owner only: the owner takes no input meanwhile, every
    // other window of the program does. A dialog without an owner blocks
    // nothing, so the session's "result" window keeps its keys and close box.
    int DoModal();

    int templateId() const { return m_templateId; }
    unsigned helpTopic() const;
    const velmora::DialogBaseUnits& baseUnits() const { return m_baseUnits; }
    velmora::UnitRect toPixels(const velmora::UnitRect& units) const;
    const ShellServices& services() const { return m_services; }

protected:
    // Fixes the client area at `width` x `height` dialog units.
    void setClientSize(int width, int height);
    // Puts `child` at a rectangle given in dialog units.
    void place(QWidget* child, const velmora::UnitRect& units);

    void keyPressEvent(QKeyEvent* event) override;

private:
    int m_templateId;
    ShellServices m_services;
    velmora::DialogBaseUnits m_baseUnits;
};
