#include "output_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace velmora::tool {
namespace {

// The named temporary file being written, for removePendingOutput. Set only
// while `pendingSet` is 0, so that a signal handler never reads a half-copied name.
char pendingName[NAME_MAX + 1];
int pendingFolder = -1;
volatile std::sig_atomic_t pendingSet = 0;

constexpr const char* temporarySuffix = ".part";

bool writeAllTo(int fd, const std::vector<unsigned char>& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string hostName() {
    char host[HOST_NAME_MAX + 1] = "";
    if (::gethostname(host, sizeof host) != 0) return "host";
    host[HOST_NAME_MAX] = '\0';
    std::string name = host;
    for (char& c : name)
        if (c == '/') c = '_';
    return name;
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// A temporary file is a live run's own for as long as that run holds a lock
// on it: a lock of the open file (OFD), which the kernel drops when the
// process ends however it ends, and which network file systems carry to
// every machine, whatever its host name or process ids. A lock of `type` on
// the whole file; 0, or why not: EAGAIN or EACCES when another holds one.
int lockWhole(int fd, short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0 ? 0 : errno;
}

bool heldByAnother(int error) { return error == EAGAIN || error == EACCES; }

// Not an errno: the temporary file was swapped by someone else.
constexpr int swappedError = -1;

bool endsRun(int error) { return error == ENOSPC || error == EROFS || error == EDQUOT; }

// File systems that cannot make unnamed files say so in one of these ways.
bool noUnnamedFiles(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

}  // namespace

std::string OutputNames::next(const std::string& stem, const std::string& extension) {
    long& suffix = nextSuffix_[stem + '/' + extension];  // '/' is in no name
    while (suffix < maxSuffix) {
        const long n = suffix++;
        std::string name = stem + (n ? "-" + std::to_string(n) : "") + extension;
        if (!reserved_.count(name)) return name;
    }
    return "";
}

std::string outputStem(const Input& input, bool inStream, long frame) {
    std::string stem;
    if (input.kind == Input::Kind::Camera) {
        stem = "camera" + std::to_string(input.camera);
    } else if (input.path == stdinName && !input.listed) {
        stem = "stdin";
    } else {
        stem = fs::path(input.path).stem().string();
    }
    if (!inStream) return stem;
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "-%06ld", frame);
    return stem + suffix;
}

bool looksLikeImageFile(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static const std::set<std::string> images{".jpg", ".jpeg", ".jpe", ".png", ".bmp", ".dib", ".tif", ".tiff",
                                              ".webp", ".ppm", ".pgm", ".pbm", ".pnm", ".gif", ".jp2", ".exr",
                                              ".hdr", ".avif", ".heic"};
    return images.count(extension) != 0;
}

void removePendingOutput() {
    if (pendingSet) ::unlinkat(pendingFolder, pendingName, 0);
}

std::optional<OutputFolder> OutputFolder::open(const std::string& path, const std::vector<std::string>& inputs,
                                               std::string& why) {
    std::error_code ignored;
    fs::create_directories(path, ignored);  // what is wrong with the path shows in the open below
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) {
        why = "cannot use " + path + " as the output folder: " + std::strerror(errno);
        return std::nullopt;
    }
    OutputFolder folder(path, std::move(fd));
    // Whether files can be made here: permissions alone do not tell (root,
    // read-only mounts), so one is made, unnamed where the file system allows.
    const int probe = ::openat(folder.fd_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (probe >= 0) {
        ::close(probe);
    } else if (noUnnamedFiles(errno)) {
        folder.unnamed_ = false;
        std::string name;
        int error = 0;
        if (!folder.writeNamed(nullptr, "", "", name, error)) {
            why = "cannot write into the output folder " + path + ": " + std::strerror(error);
            return std::nullopt;
        }
    } else {
        why = "cannot write into the output folder " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }

    struct stat self {};
    ::fstat(folder.fd_.get(), &self);
    std::set<std::string> reserved;
    for (const std::string& input : inputs) {
        const fs::path p(input);
        const std::string parent = p.has_parent_path() ? p.parent_path().string() : ".";
        struct stat where {};
        if (p.has_filename() && ::stat(parent.c_str(), &where) == 0 && sameFile(where, self))
            reserved.insert(p.filename().string());
    }
    folder.names_ = OutputNames(std::move(reserved));
    if (!folder.unnamed_) folder.removeStaleFiles();
    return folder;
}

// A leftover is removed only when its lock can be taken, which no live
// run would allow; where the file system keeps no locks, nothing proves a
// file stale and none is removed. The lock is taken on a descriptor held,
// and the name must still lead to that same file when it is removed.
void OutputFolder::removeStaleFiles() {
    const int listFd = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return;
    }
    const std::size_t prefix = std::strlen(temporaryPrefix), suffix = std::strlen(temporarySuffix);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() <= prefix + suffix || name.rfind(temporaryPrefix, 0) != 0 ||
            name.compare(name.size() - suffix, suffix, temporarySuffix) != 0)
            continue;
        // Never through a symlink, never waiting on a FIFO.
        FileDescriptor file(::openat(fd_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat held {};
        if (!file || ::fstat(file.get(), &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) continue;
        if (lockWhole(file.get(), F_RDLCK) != 0) continue;
        struct stat named {};
        if (::fstatat(fd_.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(named, held))
            ::unlinkat(fd_.get(), name.c_str(), 0);
    }
    ::closedir(dir);
}

std::optional<std::string> OutputFolder::write(const std::vector<unsigned char>& bytes, const std::string& stem,
                                               OutputFailure& failure, const std::string& extension) {
    return write([&bytes](int fd) { return writeAllTo(fd, bytes) ? 0 : errno; }, stem, extension, failure);
}

std::optional<std::string> OutputFolder::write(const Fill& fill, const std::string& stem, const std::string& extension,
                                               OutputFailure& failure) {
    std::string name;
    int error = 0;
    const bool written = unnamed_ ? writeUnnamed(fill, stem, extension, name, error)
                                  : writeNamed(fill, stem, extension, name, error);
    if (written) return (fs::path(path_) / name).string();
    failure.endsRun = endsRun(error);
    failure.why = error == EEXIST ? "every name from " + stem + extension + " to " + stem + "-" +
                                        std::to_string(OutputNames::maxSuffix - 1) + extension + " is taken"
                  : error == swappedError ? "someone else replaced the file while it was written"
                                          : std::strerror(error);
    return std::nullopt;
}

// The file is made without a name, written, and given its final name in one
// link that fails rather than replace: no one can reach it before it is
// whole, and nothing is left if the process dies.
bool OutputFolder::writeUnnamed(const Fill& fill, const std::string& stem, const std::string& extension,
                                std::string& name, int& error) {
    FileDescriptor file(::openat(fd_.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
    if (!file) {
        error = errno;
        return false;
    }
    if (const int failed = fill(file.get()); failed != 0) {
        error = failed;
        return false;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(file.get());
    for (;;) {
        name = names_.next(stem, extension);
        if (name.empty()) {
            error = EEXIST;
            return false;
        }
        int linked = ::linkat(AT_FDCWD, self.c_str(), fd_.get(), name.c_str(), AT_SYMLINK_FOLLOW);
        // Without /proc, linking the descriptor itself needs a capability.
        if (linked != 0 && errno == ENOENT) linked = ::linkat(file.get(), "", fd_.get(), name.c_str(), AT_EMPTY_PATH);
        if (linked == 0) return true;
        if (errno != EEXIST) {
            error = errno;
            return false;
        }
    }
}

// Where unnamed files are not to be had: a new file of our own, made only if
// no entry of that name exists and never through a symlink, locked for as
// long as it is written, written through its descriptor, then renamed to a
// free name without replacing anything. No `fill` and an empty `stem` only
// check that the file can be made.
bool OutputFolder::writeNamed(const Fill& fill, const std::string& stem, const std::string& extension,
                              std::string& name, int& error) {
    static const std::string temporaryStart = temporaryPrefix + hostName() + "-" + std::to_string(::getpid()) + "-";
    static long made = 0;
    std::string temp;
    FileDescriptor file;
    struct stat ours {};
    for (int attempt = 0; attempt < 100 && !file; ++attempt) {
        temp = temporaryStart + std::to_string(made++) + temporarySuffix;
        if (temp.size() > NAME_MAX) temp = temporaryPrefix + std::to_string(::getpid()) + "-" + std::to_string(made) + temporarySuffix;
        file = FileDescriptor(::openat(fd_.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!file) {
            if (errno != EEXIST) break;
            continue;
        }
        // Until the lock is held, another run's cleanup may take the new
        // file for a stale one and remove it: then it is no longer under its
        // name, and another is made.
        const int locked = lockWhole(file.get(), F_WRLCK);
        struct stat named {};
        const bool stillNamed = ::fstat(file.get(), &ours) == 0 && ours.st_nlink > 0 &&
                                ::fstatat(fd_.get(), temp.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                                sameFile(named, ours);
        if (heldByAnother(locked) || !stillNamed) {
            if (stillNamed) ::unlinkat(fd_.get(), temp.c_str(), 0);
            file = FileDescriptor();
            errno = EEXIST;
        }
    }
    if (!file) {
        error = errno;
        return false;
    }
    std::memcpy(pendingName, temp.c_str(), temp.size() + 1);
    pendingFolder = fd_.get();
    pendingSet = 1;
    const auto fail = [&](int why) {
        ::unlinkat(fd_.get(), temp.c_str(), 0);
        pendingSet = 0;
        error = why;
        return false;
    };
    if (fill)
        if (const int failed = fill(file.get()); failed != 0) return fail(failed);
    if (::fstat(file.get(), &ours) != 0) return fail(errno);
    // Closing a second descriptor flushes as closing the file does (where a
    // network file system reports a full disk), while the lock, which
    // belongs to the open file, stays held until the file has its name.
    if (const int flush = ::dup(file.get()); flush < 0 || ::close(flush) != 0) return fail(errno);
    if (stem.empty()) {
        fail(0);
        return true;
    }
    for (;;) {
        name = names_.next(stem, extension);
        if (name.empty()) return fail(EEXIST);
        int moved = ::renameat2(fd_.get(), temp.c_str(), fd_.get(), name.c_str(), RENAME_NOREPLACE);
        if (moved != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // No RENAME_NOREPLACE here: a hard link cannot replace either.
            moved = ::linkat(fd_.get(), temp.c_str(), fd_.get(), name.c_str(), 0);
            if (moved == 0) ::unlinkat(fd_.get(), temp.c_str(), 0);
        }
        if (moved == 0) {
            pendingSet = 0;
            // Someone who can write into the folder may have put another entry
            // under the temporary name; what it was now stands under the
            // output's name, and the frame is not there.
            struct stat placed {};
            if (::fstatat(fd_.get(), name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(placed, ours)) {
                error = swappedError;
                return false;
            }
            return true;
        }
        if (errno != EEXIST) return fail(errno);
    }
}

}  // namespace velmora::tool
