#include "display_probe.h"

#include <pwd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace velmora::tool {

std::string displayProblem() {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    if (platform && *platform && std::strncmp(platform, "xcb", 3) != 0) return "";
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return "--show needs a display (DISPLAY is not set)";
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    const bool failed = xcb_connection_has_error(connection) != 0;
    xcb_disconnect(connection);
    if (failed) return std::string("--show cannot open the display '") + display + "'";
    return "";
}

void prepareToolkitEnvironment() {
    const char* rules = std::getenv("QT_LOGGING_RULES");
    std::string all = rules && *rules ? std::string(rules) + ";" : "";
    all += "qt.qpa.*=false";
    ::setenv("QT_LOGGING_RULES", all.c_str(), 1);

    // The window's settings file goes below $XDG_CONFIG_HOME, else $HOME/.config;
    // with neither, Qt would write /.config/OpenCV2/.
    const char* home = std::getenv("HOME");
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if ((home && *home == '/') || (config && *config == '/')) return;
    const passwd* user = ::getpwuid(::getuid());
    if (user && user->pw_dir && user->pw_dir[0] == '/' && std::strcmp(user->pw_dir, "/") != 0) {
        ::setenv("HOME", user->pw_dir, 1);
    } else {
        // No home of our own: a folder that no one, root included, can make
        // below a device, so the settings are forgotten.
        ::setenv("XDG_CONFIG_HOME", "/dev/null", 1);
    }
}

}  // namespace velmora::tool
