/*
 * Starts an executable as a child process with its standard streams redirected, and hands back its
 * exit status and what it wrote. Both the blocking call and the class for interactive runs take
 * fresh capture file names, fork and exec through the same helper, and decode the wait status
 * alike. Captured output goes through files rather than pipes, so a child that writes a lot does
 * not stall on an unread buffer; only a terminal has to be read while the child runs. Each child
 * must be reaped once, and its capture files are removed afterwards.
 */
#include "tool_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace velmora::testing {
namespace {

// A file that cannot be opened reads as an empty string, so a child that failed before creating
// its capture file simply shows no output.
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string drain(int fd) {
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;  // a terminal's master reads EIO once the child has gone
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

}  // namespace

// A final newline adds no empty line, but an unfinished last line counts: "a\nb" and "a\nb\n" both
// give two lines, and an empty text gives none.
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> ToolRun::outLines() const { return splitLines(out); }
std::vector<std::string> ToolRun::errLines() const { return splitLines(err); }

namespace {

std::filesystem::path captureBase() {
    // Captured outside the working directory, so that the tool's own files
    // there stay alone.
    static int runs = 0;
    // The process id keeps test processes running at once apart, the counter the runs within one
    // process.
    return std::filesystem::temp_directory_path() /
           ("velmora-detect-run-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
}

// Starts the tool with stdout into `outFile` and stderr into `errFile`, or
// into the terminal `errTerminal` when that is open.
pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& cwd,
            const std::filesystem::path& outFile, const std::filesystem::path& errFile,
            int errTerminal, int otherEnd, const Streams& streams = {}) {
    const std::string outPath = streams.stdoutTo.empty() ? outFile.string() : streams.stdoutTo;
    const bool closeOut = streams.stdoutTo == "closed";
    std::vector<std::string> argv{streams.executable};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    // These pointers lead into the strings of argv, which must not change from here on. The array
    // is built before the fork because allocating memory in the child is not async-signal-safe.
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        const int out = closeOut ? -1 : ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = errTerminal >= 0 ? errTerminal
                                         : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open(streams.stdinFrom.c_str(), O_RDONLY);
        // A failed setup ends with 127, the same status as a failed exec.
        if ((out < 0 && !closeOut) || err < 0 || in < 0) ::_exit(127);
        ::dup2(in, STDIN_FILENO);
        if (closeOut)
            ::close(STDOUT_FILENO);
        else
            ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        // Without this the tool would inherit the parent's end of the terminal across exec.
        if (otherEnd >= 0) ::close(otherEnd);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    return pid;
}

// Follows the shell's convention: exit 2 gives 2, death by SIGKILL (9) gives 137. A tool that
// itself exits with 130 looks like one that died of SIGINT, so callers record WIFSIGNALED
// separately.
int exitStatus(int wstatus) {
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
}

}  // namespace

ToolRun runTool(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                ErrStream errStream, int limitSeconds, const Streams& streams) {
    const std::filesystem::path base = captureBase();
    const std::filesystem::path outFile = base.string() + ".out";
    const std::filesystem::path errFile = base.string() + ".err";
    int master = -1;
    int slave = -1;
    if (errStream == ErrStream::Terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");
    const pid_t pid = spawn(args, cwd, outFile, errFile, slave, master, streams);

    ToolRun run;
    // The parent's copy of the slave must go first: while it is open, the master never reports the
    // end and drain would block for ever.
    if (slave >= 0) {
        ::close(slave);
        run.err = drain(master);  // keeps reading while the child writes
        ::close(master);
    }
    int wstatus = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(limitSeconds);
    while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &wstatus, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    run.status = exitStatus(wstatus);
    run.killed = WIFSIGNALED(wstatus);
    run.out = slurp(outFile);
    // In terminal mode the error file was never created, and reading it would overwrite the
    // drained text with nothing.
    if (errStream == ErrStream::Pipe) run.err = slurp(errFile);
    std::filesystem::remove(outFile);
    std::filesystem::remove(errFile);
    return run;
}

RunningTool::RunningTool(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    const std::filesystem::path base = captureBase();
    outFile_ = base.string() + ".out";
    errFile_ = base.string() + ".err";
    pid_ = spawn(args, cwd, outFile_, errFile_, -1, -1);
}

RunningTool::~RunningTool() {
    // A positive pid_ means a child not yet reaped. A reaped id may be reused by the system, so
    // signalling it could hit another process.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove(outFile_);
    std::filesystem::remove(errFile_);
}

// Asking also reaps a finished child. Its status can be collected only once, so it is stored here
// for a later wait().
bool RunningTool::running() {
    if (pid_ <= 0) return false;
    int wstatus = 0;
    if (::waitpid(pid_, &wstatus, WNOHANG) == 0) return true;
    status_ = exitStatus(wstatus);
    killed_ = WIFSIGNALED(wstatus);
    pid_ = -1;
    return false;
}

std::string RunningTool::outSoFar() const { return slurp(outFile_); }

void RunningTool::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

// Blocks without a time limit. It may be called again, since the status is stored and the capture
// files stay until destruction.
ToolRun RunningTool::wait() {
    if (pid_ > 0) {
        int wstatus = 0;
        ::waitpid(pid_, &wstatus, 0);
        status_ = exitStatus(wstatus);
        killed_ = WIFSIGNALED(wstatus);
        pid_ = -1;
    }
    ToolRun run;
    run.status = status_;
    run.killed = killed_;
    run.out = slurp(outFile_);
    run.err = slurp(errFile_);
    return run;
}

}  // namespace velmora::testing
