// What a detection session started from the dialog reaches outside the core:
// the camera, the display windows and the output streams. The program uses
// the real ones; tests put in cameras that replay photos.
#pragma once

#include "velmora/detect.h"
#include "velmora/session.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>

namespace velmora {

struct SessionEnvironment {
    CameraOpener openCamera;
    // A fresh display for each session: nothing survives from one to the next.
    std::function<std::unique_ptr<Display>()> makeDisplay;
    std::string cascadeFile = faceCascadeFile;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
};

// Camera 0 through V4L2, OpenCV's highgui windows with every key reported,
// the standard streams.
SessionEnvironment productionSessionEnvironment();

}  // namespace velmora
