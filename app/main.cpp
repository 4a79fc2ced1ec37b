// Until the dialog shell exists: one detection session, straight away.
#include "detect/highgui_ports.h"
#include "detect/session.h"

#include <cstdio>

int main() {
    velmora::HighGuiDisplay display;
    velmora::SessionPorts ports;
    ports.openCamera = velmora::openV4l2Camera;
    ports.display = &display;
    ports.showMessage = [](const std::string& text) { std::fprintf(stderr, "%s\n", text.c_str()); };
    velmora::runDetectionSession(ports);
}
