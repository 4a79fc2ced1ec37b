// Numbers in the lines the programs write: their format is fixed, but Qt
// switches the process to the user's locale, whose decimal comma would
// change it.
#pragma once

#include <string>

namespace velmora {

// "%g", in the C locale whatever the process's locale is.
std::string gFormat(double value);

}  // namespace velmora
