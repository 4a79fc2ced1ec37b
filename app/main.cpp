// The framework's entry: Qt first, then the application object's start-up,
// which runs the main dialog and is the program's whole visible life.
#include "app/velmora_app.h"
#include "velmora/detect.h"
#include "velmora/line_output.h"
#include "velmora/standard_descriptors.h"

#include <QApplication>
#include <QLoggingCategory>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

QtMessageHandler qtDefaultHandler = nullptr;
QByteArray programName;
bool startingUp = true;  // QApplication is being constructed

// Qt ends the process with an abort and a core dump when its platform plugin
// cannot start, which on the desktop means there is no display to open. The
// user gets one line and a plain failure status instead.
[[noreturn]] void noDisplay() {
    const QByteArray display = qgetenv("DISPLAY");
    const QByteArray where = display.isEmpty() ? QByteArrayLiteral("DISPLAY is not set")
                                               : QByteArrayLiteral("DISPLAY=") + display;
    std::fprintf(stderr, "%s: no display could be opened (%s)\n", programName.constData(), where.constData());
    std::_Exit(EXIT_FAILURE);
}

void qtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (type == QtFatalMsg && startingUp) noDisplay();
    // Started from a launcher without a login session (su, some docks) Qt
    // complains about the runtime folder it then makes up; the program works
    // all the same, and its standard error carries its own lines only.
    if (text.startsWith(QLatin1String("QStandardPaths: "))) return;
    if (qtDefaultHandler) qtDefaultHandler(type, context, text);
}

}  // namespace

int main(int argc, char* argv[]) {
    static_cast<void>(argc);
    // Before anything opens a file or the X connection.
    velmora::holdStandardDescriptors();
    // A pipe nobody reads must not stop the dialog: the sessions' lines go
    // out through queues, and at the end what is left waits only a moment
    // for a reader that has stopped.
    velmora::LineOutput out(STDOUT_FILENO);
    velmora::LineOutput err(STDERR_FILENO);
    theApp.sessionEnvironment = [&out, &err] {
        velmora::SessionEnvironment env = velmora::productionSessionEnvironment();
        if (std::FILE* stream = out.stream()) env.out = stream;
        if (std::FILE* stream = err.stream()) env.err = stream;
        return env;
    };
    // The program takes no arguments, and Qt's own (-style, -qwindowtitle,
    // -qwindowgeometry ...) would change the dialog: Qt sees the name only.
    int qtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};

    // The platform plugin's complaints (X errors about windows already gone,
    // the failed connection) are no business of the user's streams.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.qpa.*=false"));
    programName = applicationNameFromPath(QString::fromLocal8Bit(argv[0])).toLocal8Bit();
    qtDefaultHandler = qInstallMessageHandler(qtMessage);
    QApplication qt(qtArgc, qtArgv);
    startingUp = false;

    // The end of the main dialog ends the program; the result window of a
    // session must never end it.
    QApplication::setQuitOnLastWindowClosed(false);
    theApp.InitInstance();
    return 0;
}
