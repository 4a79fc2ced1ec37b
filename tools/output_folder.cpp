#include "tools/output_folder.h"

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace velmora::tool {
namespace {

// The temporary file being written, for removePendingOutput. Set only while
// `pendingSet` is 0, so that a signal handler never reads a half-copied name.
char pendingPath[4096];
volatile std::sig_atomic_t pendingSet = 0;

constexpr int maxSuffix = 100000;

std::string canonical(const std::string& path) {
    std::error_code ec;
    const fs::path p = fs::weakly_canonical(path, ec);
    return ec ? fs::absolute(path, ec).lexically_normal().string() : p.string();
}

// Puts `from` in place as `to` unless `to` exists. Filesystems without
// RENAME_NOREPLACE get a hard link, which cannot replace either.
int renameNoReplace(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -1;
    if (::link(from.c_str(), to.c_str()) != 0) return -1;
    ::unlink(from.c_str());
    return 0;
}

}  // namespace

void removePendingOutput() {
    if (pendingSet) ::unlink(pendingPath);
}

OutputFolder::OutputFolder(std::string dir, const std::vector<std::string>& inputs) : dir_(std::move(dir)) {
    for (const std::string& input : inputs) inputs_.insert(canonical(input));
}

bool OutputFolder::reserved(const std::string& path) const { return inputs_.count(canonical(path)) != 0; }

std::optional<std::string> OutputFolder::write(const cv::Mat& image, const std::string& stem, std::string& why) {
    // Written under a temporary name in the folder itself, so that the final
    // name appears, whole, in one rename.
    std::string temp = (fs::path(dir_) / ".velmora-detect-XXXXXX.png").string();
    const int fd = ::mkstemps(temp.data(), 4);
    if (fd < 0 || temp.size() >= sizeof pendingPath) {
        why = std::strerror(fd < 0 ? errno : ENAMETOOLONG);
        if (fd >= 0) ::close(fd), ::unlink(temp.c_str());
        return std::nullopt;
    }
    ::close(fd);
    std::memcpy(pendingPath, temp.c_str(), temp.size() + 1);
    pendingSet = 1;
    const auto done = [&temp](bool remove) {
        if (remove) ::unlink(temp.c_str());
        pendingSet = 0;
    };
    try {
        errno = 0;
        if (!cv::imwrite(temp, image)) {
            why = errno ? std::strerror(errno) : "the PNG encoder failed";
            done(true);
            return std::nullopt;
        }
    } catch (const cv::Exception& e) {
        why = "the PNG encoder failed (OpenCV: " + e.err + ")";
        done(true);
        return std::nullopt;
    }
    for (int n = 0; n < maxSuffix; ++n) {
        const std::string name = stem + (n ? "-" + std::to_string(n) : "") + ".png";
        const std::string target = (fs::path(dir_) / name).string();
        if (reserved(target)) continue;
        if (renameNoReplace(temp, target) == 0) {
            done(false);
            return target;
        }
        if (errno != EEXIST) {
            why = std::strerror(errno);
            done(true);
            return std::nullopt;
        }
    }
    why = "every name from " + stem + ".png to " + stem + "-" + std::to_string(maxSuffix - 1) + ".png is taken";
    done(true);
    return std::nullopt;
}

}  // namespace velmora::tool
