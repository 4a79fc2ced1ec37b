// The display a session started from the dialog uses: highgui's windows, with
// every key typed into them reported. highgui's Qt windows keep Ctrl chords
// for their own zoom and pan and never report them, so Ctrl+C in "result"
// would leave the session running; here such a chord counts as the key it is.
#pragma once

#include "velmora/detect.h"

#include <QObject>

class QKeyEvent;

namespace velmora {

// The code a key wait reports for a chord that highgui keeps for itself: the
// key's X keysym, low byte, as highgui reports keys without text (Left 0x51,
// F5 0xc2); the Qt key code's low byte where there is no keysym.
int chordKeyCode(const QKeyEvent& event);

class ShellDisplay : public QObject, public HighGuiDisplay {
public:
    // Watches the application's key events for as long as the display lives.
    ShellDisplay();
    ~ShellDisplay() override;
    ShellDisplay(const ShellDisplay&) = delete;
    ShellDisplay& operator=(const ShellDisplay&) = delete;

protected:
    int pollKey(int delayMs) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int chord_ = -1;  // a chord typed into one of our windows since the last poll
};

}  // namespace velmora
