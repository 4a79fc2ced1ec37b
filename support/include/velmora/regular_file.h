// Reading files that someone else may have put in our way. A name can stand
// for a FIFO that blocks an open, a device that never ends, or a file that
// grows while it is read; so a file is opened once, without blocking, checked
// through the descriptor held, and read no further than its caller's bound.
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// Owns one open descriptor; closes it when it goes.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
};

// An opened regular file, or why there is none, in the system's words
// ("No such file or directory", "Is a directory", "Permission denied") or
// "not a regular file". `problem` is empty exactly when `fd` is open.
struct RegularFile {
    FileDescriptor fd;
    std::uintmax_t size = 0;  // as fstat gave it when opened; the file may change
    std::string problem;
};

// Opens `path` for reading without blocking (a FIFO without a writer or a
// device is refused through the descriptor, never waited on) and without
// becoming the process's controlling terminal.
RegularFile openRegularFile(const std::string& path);

// The whole of a regular file of at most `maxBytes`, or why not: the problems
// above, or "larger than N bytes" when the file holds more, whatever size it
// claimed when opened.
struct FileBytes {
    std::string bytes;
    std::string problem;  // empty when `bytes` is the file
};
FileBytes readRegularFile(const std::string& path, std::uintmax_t maxBytes);

// A name that opens the very file behind descriptor `fd` again, for libraries
// that take only names: "/proc/self/fd/N", or "" where /proc is not mounted.
std::string descriptorName(int fd);

}  // namespace velmora
