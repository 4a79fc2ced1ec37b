// Preloaded into the unchanged velmora-detect: a neighbour who swaps an input
// for another file at the worst moment, just after the tool has opened and
// checked it. The first non-blocking open of $VELMORA_TEST_SWAP_PATH (how
// inputs are opened to be checked) is followed by renaming
// $VELMORA_TEST_SWAP_WITH over that name.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

bool swapped = false;

template <typename Fn>
int openThenSwap(const char* name, const char* path, int flags, mode_t mode) {
    static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
    const int fd = real(path, flags, mode);
    const char* target = ::getenv("VELMORA_TEST_SWAP_PATH");
    const char* with = ::getenv("VELMORA_TEST_SWAP_WITH");
    if (fd >= 0 && !swapped && (flags & O_NONBLOCK) && target && with && ::strcmp(path, target) == 0) {
        swapped = true;
        ::rename(with, target);
    }
    return fd;
}

mode_t modeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openThenSwap<int (*)(const char*, int, ...)>("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    return openThenSwap<int (*)(const char*, int, ...)>("open64", path, flags, mode);
}

}
