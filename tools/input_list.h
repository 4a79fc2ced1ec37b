// Input names read from a list (--files-from).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace velmora::tool {

// A list is read whole before the run; one from a device or a pipe that never
// ends is cut off here with an error, rather than filling memory.
inline constexpr std::size_t maxListBytes = std::size_t{256} << 20;
// And so many names (a few hundred MB of memory with the run's own records
// of them), more than any photo collection holds.
inline constexpr std::size_t maxListNames = std::size_t{1} << 22;

// Reads `fd` to its end and appends every name in it, each ended by
// `separator` (the last one may be unended); empty names are skipped. False,
// with the reason in `why`: the system's, a name longer than PATH_MAX, a NUL
// in a list of lines (no name holds one), or a list beyond maxListBytes or
// maxListNames.
bool readNameList(int fd, char separator, std::vector<std::string>& names, std::string& why);

}  // namespace velmora::tool
