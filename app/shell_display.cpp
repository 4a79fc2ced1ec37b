#include "app/shell_display.h"

#include "app/shell_math.h"
#include "velmora/session.h"

#include <QApplication>
#include <QKeyEvent>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <limits>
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

// highgui names each window's widget after the window.
QWidget* topLevelNamed(const std::string& name) {
    const QString wanted = QString::fromStdString(name);
    for (QWidget* widget : QApplication::topLevelWidgets())
        if (widget->objectName() == wanted) return widget;
    return nullptr;
}

// The screen a window is on: where its centre is, else the primary one (a
// window placed on a monitor that is gone).
QScreen* screenOf(const QWidget& window) {
    if (QScreen* screen = QGuiApplication::screenAt(window.frameGeometry().center())) return screen;
    return QGuiApplication::primaryScreen();
}

// Until the window manager has framed a window: a usual title bar and
// border, so that the first frame of a session already fits.
const QMargins assumedFrame(4, 32, 4, 4);

// Frames in a row a window must be seen framed and whole before its place
// counts as settled: a second or so of a camera's frames.
constexpr int settleFrames = 30;

// The window manager's frame around a window.
QMargins frameMargins(const QWidget& window) {
    const QWindow* handle = window.windowHandle();
    const QMargins margins = handle ? handle->frameMargins() : QMargins();
    return margins.isNull() ? assumedFrame : margins;
}

UnitRect toUnitRect(const QRect& r) {
    return {r.x(), r.y(), r.width(), r.height()};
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
    if (delayMs > 1 && chord_ < 0) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        waiting_ = &loop;
        // A wake recorded before this point has its quit queued, or it is
        // seen here: none is lost.
        if (!wakePending()) {
            timer.start(delayMs);
            loop.exec();
        }
        waiting_ = nullptr;
    }
    // The shortest of highgui's waits: the key it has seen, if any, and the
    // events that came since.
    const int key = HighGuiDisplay::pollKey(1);
    const int chord = std::exchange(chord_, -1);
    return key >= 0 ? key : chord;
}

int ShellDisplay::wakeSliceMs() const {
    return std::numeric_limits<int>::max();
}

void ShellDisplay::interruptPoll() {
    // On the waking thread: the quit itself runs on the display's.
    QMetaObject::invokeMethod(
        this, [this] {
            if (waiting_) waiting_->quit();
        },
        Qt::QueuedConnection);
}

bool ShellDisplay::ownsWindowOf(QObject* watched) const {
    // highgui names each window's widget after the window.
    return watched->isWidgetType() && owns(static_cast<QWidget*>(watched)->window()->objectName().toStdString());
}

bool ShellDisplay::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::Close) return false;
    if (!ownsWindowOf(watched)) return false;
    // highgui takes the key (or sees the window go) once the wait is over.
    if (waiting_) waiting_->quit();
    if (type != QEvent::KeyPress) return false;
    const auto* key = static_cast<const QKeyEvent*>(event);
    // highgui reports every other combination itself; Ctrl alone is no key
    // until the chord is complete.
    if (key->modifiers() != Qt::ControlModifier || isModifierOnly(key->key())) return false;
    chord_ = chordKeyCode(*key);
    return true;  // no zoom or pan on a frame that is about to close
}

void ShellDisplay::createWindow(const std::string& name) {
    HighGuiDisplay::createWindow(name);
    placedAt_.erase(name);
    seenWhole_.erase(name);
    QWidget* window = topLevelNamed(name);
    if (!window) return;
    // highgui's view of the window keeps the zoom it saved; each session
    // starts with the frame at its own size.
    for (QObject* view : window->findChildren<QObject*>())
        if (view->metaObject()->indexOfSlot("resetZoom()") >= 0)
            QMetaObject::invokeMethod(view, "resetZoom", Qt::DirectConnection);
}

PixelSize ShellDisplay::roomFor(const std::string& name) const {
    const QWidget* window = topLevelNamed(name);
    const QScreen* screen = window ? screenOf(*window) : QGuiApplication::primaryScreen();
    if (!screen) return {};
    const QMargins margins = window ? frameMargins(*window) : assumedFrame;
    const QRect area = screen->availableGeometry();
    // At least a pixel each way: 0 would be no limit.
    return {std::max(1, area.width() - margins.left() - margins.right()),
            std::max(1, area.height() - margins.top() - margins.bottom())};
}

cv::Size ShellDisplay::room(const std::string& name) {
    const PixelSize r = roomFor(name);
    return {r.width, r.height};
}

void ShellDisplay::show(const std::string& name, const cv::Mat& image) {
    const PixelSize room = roomFor(name);
    if (room == PixelSize{}) {
        HighGuiDisplay::show(name, image);
        return;
    }
    const PixelSize fit = fitWithin({image.cols, image.rows}, room);
    if (fit == PixelSize{image.cols, image.rows}) {
        HighGuiDisplay::show(name, image);
    } else {
        // A session scales its frames to room() itself, with the marker
        // drawn at screen size; this is for a frame scaled to a room that
        // has changed since (the window moved to a smaller screen), and for
        // callers that show full frames: the marker shrinks with the frame.
        cv::Mat shown;
        const cv::Size size(fit.width, fit.height);
        cv::resize(image, shown, size, 0, 0, displayInterpolation(image.size(), size));
        HighGuiDisplay::show(name, shown);
    }

    // The window takes the frame's size; keep it, title bar included, whole
    // on its screen whenever that size changes (a new or re-created window
    // included), and nowhere else: the user may move it as they like. The
    // window manager may still place a new window its own way when it maps
    // it, and what the toolkit knows of the frame can lag behind the window
    // manager for a moment: so each frame looks again until the window has
    // been seen framed and whole at its size on several frames in a row.
    QWidget* window = topLevelNamed(name);
    const QSize size(fit.width, fit.height);
    if (!window || placedAt_[name] == size) return;
    const QWindow* handle = window->windowHandle();
    const bool framed = window->isVisible() && handle && !handle->frameMargins().isNull();
    const QRect outline(window->pos(), size.grownBy(frameMargins(*window)));
    const UnitRect screenArea = toUnitRect(screenOf(*window)->availableGeometry());
    // highgui opens a window it has no record of at one fixed place, which
    // on most laptop screens lies right over the centred main dialog.
    const UnitRect placed = keepClear_ && keepClear_->isVisible()
                                ? clearOf(toUnitRect(outline), toUnitRect(keepClear_->frameGeometry()), screenArea)
                                : keepWithin(toUnitRect(outline), screenArea);
    if (placed.x != outline.x() || placed.y != outline.y()) {
        window->move(placed.x, placed.y);  // a window's position is its frame's
        seenWhole_[name] = 0;
    } else if (!framed) {
        seenWhole_[name] = 0;
    } else if (++seenWhole_[name] >= settleFrames) {
        placedAt_[name] = size;
        seenWhole_[name] = 0;
    }
}

}  // namespace velmora
