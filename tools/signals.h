// How the process meets its surroundings: standard descriptors that may be
// closed, and Ctrl+C or SIGTERM that end a run after its current frame.
#pragma once

#include <csignal>

namespace velmora::tool {

// The signal that asked the run to end (SIGINT or SIGTERM), 0 while none did.
extern volatile std::sig_atomic_t interrupted;

// A closed standard stream would hand its number to the next file opened,
// and frame lines would land in an output PNG. Each is held open on
// /dev/null the wrong way round, so that using it fails as it would closed.
void holdStandardDescriptors();

// Ctrl+C and SIGTERM set `interrupted`; a second one ends the process at
// once, after removing the output file being written. Not restarted: a read
// of standard input must give way to them.
void catchInterrupts();

}  // namespace velmora::tool
