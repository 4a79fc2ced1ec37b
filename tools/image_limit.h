// The pixel cap given to OpenCV's image codecs, which refuse a header that
// claims more pixels than their limit before they allocate anything. The
// library reads that limit from the environment once, as it is loaded,
// before main(): the program starts itself again to change it.
#pragma once

#include <string>

namespace velmora::tool {

inline constexpr const char* imageLimitVariable = "OPENCV_IO_MAX_IMAGE_PIXELS";

// Puts `maxPixels` into that variable. Where it held another value, the
// process starts itself again, once, and does not return: as the program
// file that its own code was loaded from (proven by its bytes), directly or
// through the dynamic loader that started it, never anything else.
// "" when the limit holds; otherwise why it cannot be made to hold, for a
// line that ends the run, since images would be decoded unbounded.
std::string limitImageSize(long long maxPixels, char** argv);

}  // namespace velmora::tool
