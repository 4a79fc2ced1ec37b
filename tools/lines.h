// What velmora-detect writes on its standard streams: whole lines in one
// write each, and a progress line that stands only on a terminal.
#pragma once

#include <chrono>
#include <string>

namespace velmora::tool {

inline constexpr const char* programName = "velmora-detect";

// Writes all of `text` to `fd`. The system's reason for a failure, "" when
// all went out.
std::string writeAll(int fd, const std::string& text);

// One line of standard output in one write, so that it reaches a pipe whole
// and at once. The system's reason for a failure, "" when it went out.
std::string writeLine(const std::string& line);

// "velmora-detect: <message>" on standard error, control characters shown.
void report(const std::string& message);

// Updates one line in place on a terminal's standard error, at most ten
// times a second; silent everywhere else, so that logs and pipes never fill
// with carriage returns. `unit` is counted: "frames" of a video, "files" of
// a batch.
class Progress {
public:
    Progress(std::string name, long total, const char* unit, bool enabled);
    void done(long count);
    // Leaves the last state standing on its own line.
    void finish();
    ~Progress() { finish(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

private:
    std::string name_;
    long total_;
    const char* unit_;
    bool enabled_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point lastDrawn_;
};

// The progress line's text, without the carriage return: a video's names it
// and counts its frames (`name` not empty), a batch's counts files; with the
// rate, and the time left where the total is known.
std::string progressText(const std::string& name, long count, long total, const char* unit, double seconds);

}  // namespace velmora::tool
