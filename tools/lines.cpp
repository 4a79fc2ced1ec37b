#include "lines.h"

#include "velmora/detect.h"
#include "frame_record.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace velmora::tool {
namespace {

// Whether a progress line stands unfinished on the terminal; any other line
// there wipes it first.
bool progressShown = false;

void wipeProgress() {
    if (!progressShown) return;
    writeAll(STDERR_FILENO, "\r\x1b[K");
    progressShown = false;
}

}  // namespace

std::string writeAll(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::strerror(errno);
        done += static_cast<std::size_t>(n);
    }
    return "";
}

std::string writeLine(const std::string& line) {
    // Lines up to the pipe buffer's 4096 bytes are never interleaved with
    // another writer's; none is held in a buffer that a signal would lose.
    static const bool stdoutIsTerminal = ::isatty(STDOUT_FILENO) == 1;
    if (stdoutIsTerminal) wipeProgress();
    return writeAll(STDOUT_FILENO, line + "\n");
}

void report(const std::string& message) {
    wipeProgress();
    writeAll(STDERR_FILENO, printable(oneLine(std::string(programName) + ": " + message)) + "\n");
}

// "12 s", "3 min 5 s", "2 h 4 min": as long as a person needs to plan.
namespace {

std::string duration(double seconds) {
    const long s = std::max(1L, std::lround(seconds));
    if (s < 60) return std::to_string(s) + " s";
    if (s < 3600) return std::to_string(s / 60) + " min " + std::to_string(s % 60) + " s";
    return std::to_string(s / 3600) + " h " + std::to_string(s % 3600 / 60) + " min";
}

}  // namespace

std::string progressText(const std::string& name, long count, long total, const char* unit, double seconds) {
    const double perSecond = seconds > 0 ? count / seconds : 0.0;
    char rate[64];
    std::snprintf(rate, sizeof rate, "%.1f %s/s", perSecond, unit);
    std::string of = total > 0 ? " of " + std::to_string(total) : "";
    std::string left = total > count && perSecond > 0 ? ", " + duration((total - count) / perSecond) + " left" : "";
    // File names may hold anything; the terminal is told only text.
    return name.empty() ? std::to_string(count) + of + " " + unit + ", " + rate + left
                        : printable(name) + ": frame " + std::to_string(count) + of + ", " + rate + left;
}

Progress::Progress(std::string name, long total, const char* unit, bool enabled)
    : name_(std::move(name)), total_(total), unit_(unit), enabled_(enabled),
      start_(std::chrono::steady_clock::now()) {}

void Progress::done(long count) {
    if (!enabled_) return;
    const auto now = std::chrono::steady_clock::now();
    if (count != total_ && drawn_ && now - lastDrawn_ < std::chrono::milliseconds(100)) return;
    lastDrawn_ = now;
    drawn_ = true;
    const double seconds = std::chrono::duration<double>(now - start_).count();
    writeAll(STDERR_FILENO, "\r" + progressText(name_, count, total_, unit_, seconds) + "\x1b[K");
    progressShown = true;
}

void Progress::finish() {
    if (enabled_ && drawn_ && progressShown) writeAll(STDERR_FILENO, "\n");
    if (drawn_) progressShown = false;
    drawn_ = false;
}

}  // namespace velmora::tool
