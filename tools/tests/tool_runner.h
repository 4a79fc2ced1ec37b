// Runs the built velmora-detect as a user would and collects what it wrote.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing {

struct ToolRun {
    int status = -1;  // exit status; 128 + signal when it died of one
    bool killed = false;  // died of a signal rather than exiting
    std::string out;
    std::string err;
    std::vector<std::string> outLines() const;
    std::vector<std::string> errLines() const;
};

enum class ErrStream { Pipe, Terminal };

// A run still going after `limitSeconds` is killed (and so reported as
// killed): a hang fails its own test rather than the whole suite's time-out.
// Standard input comes from `stdinFrom`; standard output is captured, or goes
// to `stdoutTo` when that is given ("closed": no standard output at all).
struct Streams {
    std::string stdinFrom = "/dev/null";
    std::string stdoutTo;
    std::string executable = VELMORA_DETECT_EXE;  // a copy elsewhere finds its data beside it
};
ToolRun runTool(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                ErrStream errStream = ErrStream::Pipe, int limitSeconds = 60, const Streams& streams = {});

// The same, for a run that the test interacts with while it lasts.
class RunningTool {
public:
    RunningTool(const std::vector<std::string>& args, const std::filesystem::path& cwd);
    ~RunningTool();  // kills a run that was not waited for
    RunningTool(const RunningTool&) = delete;
    RunningTool& operator=(const RunningTool&) = delete;

    bool running();
    int pid() const { return pid_; }
    void signal(int sig);
    std::string outSoFar() const;  // what it has written to stdout until now
    ToolRun wait();

private:
    int pid_ = -1;
    int status_ = -1;
    bool killed_ = false;
    std::filesystem::path outFile_, errFile_;
};

std::vector<std::string> splitLines(const std::string& text);

}  // namespace velmora::testing
