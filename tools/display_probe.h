// --show's window, prepared so that the window toolkit can neither abort the
// process nor leave files where the user did not ask for them.
#pragma once

#include <string>

namespace velmora::tool {

// Why no window can be shown, "" when the display answers. The window
// toolkit aborts the whole process when its display cannot be reached, so
// the tool tries the display itself first. Qt 5 shows windows through X
// unless told otherwise; another platform named in QT_QPA_PLATFORM is left
// to Qt.
std::string displayProblem();

// Readies the environment for the toolkit: its own log lines stay off
// standard error, and with HOME unset the window settings it keeps go to the
// user's home from the password database, never to /.config at the root
// (nowhere at all when there is no such home).
void prepareToolkitEnvironment();

}  // namespace velmora::tool
