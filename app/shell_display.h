// The display a session started from the dialog uses: highgui's windows, with
// every key typed into them reported, always whole on the screen.
//
// highgui's Qt windows keep Ctrl chords for their own zoom and pan and never
// report them, so Ctrl+C in "result" would leave the session running; here
// such a chord counts as the key it is.
//
// A window takes the size of its frame, and highgui brings back where the
// user left it, and its zoom: a large camera or a monitor that is gone would
// put the frame, its marker and the close box off the screen. Here a frame
// larger than the screen's free area is shown scaled down to fit, aspect
// kept; a window whose new size or saved place leaves part of it off its
// screen moves onto it; a saved zoom is dropped. Frames that fit are shown
// pixel for pixel. A new window also keeps clear of the main dialog where
// the screen has room, so that its buttons stay in reach during a session.
#pragma once

#include "app/shell_math.h"
#include "velmora/detect.h"
#include "velmora/highgui_ports.h"

#include <QMargins>
#include <QEventLoop>
#include <QObject>
#include <QPointer>
#include <QWidget>

#include <map>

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

    void createWindow(const std::string& name) override;
    void show(const std::string& name, const cv::Mat& image) override;
    // The screen's free area, less the window manager's frame, on the screen
    // the window is on (the primary one before it exists).
    cv::Size room(const std::string& name) override;

    // A window that the display's windows, while they are being placed,
    // hide as little of as the screen allows.
    void keepClearOf(QWidget* window) { keepClear_ = window; }

protected:
    // Sleeps in Qt's own event loop until an event for one of the display's
    // windows ends the wait (a key, the close box), wake() is called or the
    // time is up, then takes the key from highgui: highgui's own waits look
    // for events every millisecond, which on a busy machine costs the
    // session a good share of a core while it waits between frames.
    int pollKey(int delayMs) override;
    int wakeSliceMs() const override;
    void interruptPoll() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    bool ownsWindowOf(QObject* watched) const;

    QPointer<QEventLoop> waiting_;  // the wait in pollKey, while it lasts
    PixelSize roomFor(const std::string& name) const;

    QPointer<QWidget> keepClear_;
    int chord_ = -1;  // a chord typed into one of our windows since the last poll
    // The size each window was last kept on the screen at; moved again only
    // when that changes, so that the user may still drag it where they like.
    std::map<std::string, QSize> placedAt_;
    // Frames in a row that a window has been seen framed and whole at its
    // new size; its place is settled only after several.
    std::map<std::string, int> seenWhole_;
};

}  // namespace velmora
