// Input names read from a list (--files-from).
#pragma once

#include <string>
#include <vector>

namespace velmora::tool {

// Reads `fd` to its end and appends every name in it, each ended by
// `separator` (the last one may be unended); empty names are skipped. False,
// with the system's reason in `why`, when the read fails.
bool readNameList(int fd, char separator, std::vector<std::string>& names, std::string& why);

}  // namespace velmora::tool
