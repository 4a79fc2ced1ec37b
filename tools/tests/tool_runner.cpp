#include "tool_runner.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace velmora::testing {
namespace {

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

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> ToolRun::outLines() const { return splitLines(out); }
std::vector<std::string> ToolRun::errLines() const { return splitLines(err); }

ToolRun runTool(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                ErrStream errStream) {
    // Captured outside `cwd`, so that the tool's own files there stay alone.
    static int runs = 0;
    const std::filesystem::path capture = std::filesystem::temp_directory_path() /
        ("velmora-detect-run-" + std::to_string(::getpid()) + "-" + std::to_string(++runs));
    const std::filesystem::path outFile = capture.string() + ".out";
    const std::filesystem::path errFile = capture.string() + ".err";
    std::vector<std::string> argv{VELMORA_DETECT_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);

    int master = -1;
    int slave = -1;
    if (errStream == ErrStream::Terminal && ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0)
        throw std::runtime_error("openpty failed");

    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::chdir(cwd.c_str()) != 0) ::_exit(127);
        const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = slave >= 0 ? slave : ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        if (out < 0 || err < 0 || in < 0) ::_exit(127);
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(err, STDERR_FILENO);
        if (master >= 0) ::close(master);
        ::execv(cargv[0], cargv.data());
        ::_exit(127);
    }
    ToolRun run;
    if (slave >= 0) {
        ::close(slave);
        run.err = drain(master);  // keeps reading while the child writes
        ::close(master);
    }
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    run.out = slurp(outFile);
    if (errStream == ErrStream::Pipe) run.err = slurp(errFile);
    std::filesystem::remove(outFile);
    std::filesystem::remove(errFile);
    return run;
}

}  // namespace velmora::testing
