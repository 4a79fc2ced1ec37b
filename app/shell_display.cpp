#include "app/shell_display.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QWidget>

#include <utility>

namespace velmora {

namespace {

bool isModifierOnly(int key) {
    switch (key) {
    case Qt::Key_Control:
    case Qt::Key_Shift:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
        return true;
    default:
        return false;
    }
}

}  // namespace

int chordKeyCode(const QKeyEvent& event) {
    const quint32 keysym = event.nativeVirtualKey();
    return static_cast<int>((keysym != 0 ? keysym : static_cast<quint32>(event.key())) & 0xffu);
}

ShellDisplay::ShellDisplay() {
    QCoreApplication::instance()->installEventFilter(this);
}

ShellDisplay::~ShellDisplay() {
    if (QCoreApplication* app = QCoreApplication::instance()) app->removeEventFilter(this);
}

int ShellDisplay::pollKey(int delayMs) {
    const int key = HighGuiDisplay::pollKey(delayMs);
    const int chord = std::exchange(chord_, -1);
    return key >= 0 ? key : chord;
}

bool ShellDisplay::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::KeyPress || !watched->isWidgetType()) return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    // highgui reports every other combination itself; Ctrl alone is no key
    // until the chord is complete.
    if (key->modifiers() != Qt::ControlModifier || isModifierOnly(key->key())) return false;
    // highgui names each window's widget after the window.
    const QWidget* window = static_cast<QWidget*>(watched)->window();
    if (!owns(window->objectName().toStdString())) return false;
    chord_ = chordKeyCode(*key);
    return true;  // no zoom or pan on a frame that is about to close
}

}  // namespace velmora
