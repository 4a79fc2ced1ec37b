// Ctrl+C or SIGTERM end a run after its current frame.
#pragma once

#include <csignal>

namespace velmora::tool {

// The signal that asked the run to end (SIGINT or SIGTERM), 0 while none did.
extern volatile std::sig_atomic_t interrupted;

// Ctrl+C and SIGTERM set `interrupted`; a second one ends the process at
// once, after removing the output file being written. Not restarted: a read
// of standard input must give way to them.
void catchInterrupts();

}  // namespace velmora::tool
