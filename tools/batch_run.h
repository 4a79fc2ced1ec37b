// The run over every input: lists expanded, the cascades and the output
// folder readied, each input's frames detected, reported and written.
#pragma once

#include "options.h"

namespace velmora::tool {

inline constexpr int exitOk = 0;
inline constexpr int exitInputFailed = 1;
inline constexpr int exitUsage = 2;
inline constexpr int exitNoFace = 3;  // --quiet

// The process's exit status for the run.
int runBatch(Options options);

}  // namespace velmora::tool
