// Preloaded into the unchanged velmora-detect: at every start, before the
// program's own code runs, the image codecs' pixel limit is gone from the
// environment, as if a wrapper filtered it out. A program that starts itself
// again to put the limit there would never see it.
#include <stdlib.h>

__attribute__((constructor)) static void forgetImageLimit() { ::unsetenv("OPENCV_IO_MAX_IMAGE_PIXELS"); }
