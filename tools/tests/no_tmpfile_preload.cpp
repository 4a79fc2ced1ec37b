// Preloaded into the unchanged velmora-detect: a file system that cannot make
// unnamed files (O_TMPFILE fails as on NFS or older file systems), so that
// the named way of writing an output is tested too.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>

namespace {

bool unnamed(int flags) { return (flags & __O_TMPFILE) == __O_TMPFILE; }

template <typename Fn>
int forward(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
    static const auto real = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
    if (unnamed(flags)) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return real(dirfd, path, flags, mode);
}

}  // namespace

extern "C" {

int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) || unnamed(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    return forward<int (*)(int, const char*, int, ...)>("openat", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = (flags & O_CREAT) || unnamed(flags) ? static_cast<mode_t>(va_arg(args, int)) : 0;
    va_end(args);
    return forward<int (*)(int, const char*, int, ...)>("openat64", dirfd, path, flags, mode);
}

}
