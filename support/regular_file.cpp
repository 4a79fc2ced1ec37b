/*
 * Opens and reads files only once fstat has shown them to be regular, and reports a failure as
 * text in `problem`, which stays empty on success. readRegularFile builds on openRegularFile and
 * returns either the whole content or no bytes at all. The descriptor is held by an owner that
 * closes it on destruction, so the early returns need no cleanup.
 */
#include "velmora/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

RegularFile openRegularFile(const std::string& path) {
    RegularFile file;
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check
    // below can refuse it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        file.problem = std::strerror(errno);
        return file;
    }
    FileDescriptor held(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        file.problem = std::strerror(errno);
        return file;
    }
    if (S_ISDIR(st.st_mode)) {
        file.problem = std::strerror(EISDIR);
        return file;
    }
    if (!S_ISREG(st.st_mode)) {
        file.problem = "not a regular file";
        return file;
    }
    // Reads of a regular file never block; the flag only mattered for open.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.fd = std::move(held);
    file.size = static_cast<std::uintmax_t>(st.st_size);
    return file;
}

FileBytes readRegularFile(const std::string& path, std::uintmax_t maxBytes) {
    FileBytes result;
    RegularFile file = openRegularFile(path);
    if (!file.problem.empty()) {
        result.problem = std::move(file.problem);
        return result;
    }
    const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
    if (file.size > maxBytes) {
        result.problem = tooLarge;
        return result;
    }
    // The size is only a hint: the file may grow while it is read, so the
    // read stops one byte past the bound whatever fstat said.
    result.bytes.resize(static_cast<std::size_t>(file.size));
    std::size_t have = 0;
    char probe = 0;
    for (;;) {
        // Once the buffer is full, one byte is asked for into `probe`: end of file confirms the
        // size, a byte shows that the file grew. With a bound of 10 and a file grown from 10 to 11
        // bytes, the probe takes the eleventh and the read is refused.
        char* into = have < result.bytes.size() ? &result.bytes[have] : &probe;
        const std::size_t want = have < result.bytes.size() ? result.bytes.size() - have : 1;
        const ssize_t got = ::read(file.fd.get(), into, want);
        if (got < 0) {
            if (errno == EINTR) continue;
            result.bytes.clear();
            result.problem = std::strerror(errno);
            return result;
        }
        if (got == 0) break;
        if (into == &probe) {
            if (have >= maxBytes) {
                result.bytes.clear();
                result.problem = tooLarge;
                return result;
            }
            // `have` is below maxBytes here, so the resize that follows cannot drop the byte just
            // stored.
            result.bytes.push_back(probe);
            ++have;
            // Grown past its size: keep reading in larger steps.
            result.bytes.resize(static_cast<std::size_t>(std::min<std::uintmax_t>(maxBytes, have + 65536)));
            continue;
        }
        have += static_cast<std::size_t>(got);
    }
    // Cuts off the unread tail left by a file that shrank or by the last growth step.
    result.bytes.resize(have);
    return result;
}

std::string descriptorName(int fd) {
    // The result is empty when fd is not open or /proc is not mounted.
    std::string name = "/proc/self/fd/" + std::to_string(fd);
    return ::access(name.c_str(), F_OK) == 0 ? name : "";
}

}  // namespace velmora
