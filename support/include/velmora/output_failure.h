// Why a file could not be written, and whether a run can go on: shared by
// whatever writes outputs (the tool's folder, a hidden video).
#pragma once

#include <string>

namespace velmora {

// Why a write failed, and whether the run can go on.
struct OutputFailure {
    std::string why;
    // A full disk, a read-only one, an exceeded quota: no later frame fares
    // better, so the run ends on one line rather than one line per frame.
    bool endsRun = false;
};

}  // namespace velmora
