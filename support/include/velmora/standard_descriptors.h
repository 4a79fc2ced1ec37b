// Standard descriptors 0-2 that a launcher left closed (`prog >&-`).
#pragma once

namespace velmora {

// A closed standard descriptor hands its number to the next file or socket
// the process opens: the X connection would become standard output, and the
// per-frame lines would be written into it. Each closed one is held open on
// /dev/null the wrong way round (standard input for writing, the outputs for
// reading), so that using it fails as it would have failed closed. Call it
// first thing in main, before any library opens anything.
void holdStandardDescriptors();

}  // namespace velmora
