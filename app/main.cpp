// The framework's entry: Qt first, then the application object's start-up,
// which runs the main dialog and is the program's whole visible life.
#include "app/velmora_app.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication qt(argc, argv);  // arguments are Qt's own; the program reads none
    // The end of the main dialog ends the program; the result window of a
    // session must never end it.
    QApplication::setQuitOnLastWindowClosed(false);
    theApp.InitInstance();
    return 0;
}
