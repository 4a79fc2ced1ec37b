/*
 * Sets the camera opener and display factory, leaving the cascade file and both streams at the
 * struct's defaults.
 */
#include "app/session_environment.h"

#include "app/shell_display.h"
#include "velmora/detect.h"

namespace velmora {

SessionEnvironment productionSessionEnvironment() {
    SessionEnvironment env;
    env.openCamera = openV4l2Camera;
    env.makeDisplay = [] { return std::make_unique<ShellDisplay>(); };
    return env;
}

}  // namespace velmora
