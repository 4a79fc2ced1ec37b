#include "image_limit.h"

#include "velmora/regular_file.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

extern char** environ;

namespace velmora::tool {
namespace {

// Set to the process id for the start that follows. A process that finds
// its own id there has started itself again once already, and never does
// so a second time, whatever became of the limit.
constexpr const char* restartMark = "VELMORA_DETECT_RESTART";

// Far above any command line the kernel takes.
constexpr std::uintmax_t maxCommandLine = std::uintmax_t{1} << 30;

// A stretch of the program file as the loader mapped it.
struct Mapped {
    const unsigned char* memory;
    off_t offset;
    std::size_t size;
};

// The program's read-only segments (its headers with the build id, its
// constant data), by the loader's own account of where each came from in
// the file. Code is left out, since a debugger's breakpoints change it, and
// writable segments, which relocation changes.
std::vector<Mapped> constantSegments() {
    std::vector<Mapped> segments;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* out) {
            auto& found = *static_cast<std::vector<Mapped>*>(out);
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& p = info->dlpi_phdr[i];
                if (p.p_type == PT_LOAD && (p.p_flags & (PF_W | PF_X)) == 0 && p.p_filesz > 0)
                    found.push_back({reinterpret_cast<const unsigned char*>(info->dlpi_addr + p.p_vaddr),
                                     static_cast<off_t>(p.p_offset), static_cast<std::size_t>(p.p_filesz)});
            }
            return 1;  // the first object is the program itself
        },
        &segments);
    return segments;
}

// Byte for byte, the program's memory on the left. The constant data holds
// constants of the program's own among gaps that AddressSanitizer marks as
// out of bounds: those are bytes of the file all the same.
__attribute__((no_sanitize_address)) bool sameBytes(const unsigned char* memory, const unsigned char* read,
                                                    std::size_t size) {
    for (std::size_t i = 0; i < size; ++i)
        if (memory[i] != read[i]) return false;
    return true;
}

// Whether the file behind `fd` holds `segments` where the loader found them.
bool holds(int fd, const std::vector<Mapped>& segments) {
    std::vector<unsigned char> buf(65536);
    for (const Mapped& s : segments) {
        for (std::size_t done = 0; done < s.size;) {
            const ssize_t n = ::pread(fd, buf.data(), std::min(buf.size(), s.size - done),
                                      s.offset + static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0 || !sameBytes(s.memory + done, buf.data(), static_cast<std::size_t>(n))) return false;
            done += static_cast<std::size_t>(n);
        }
    }
    return !segments.empty();
}

// The program file, by a name it may go by, or nothing where no such name
// leads to a file that holds the program's own bytes.
FileDescriptor openProgram(const std::vector<std::string>& names, const std::vector<Mapped>& segments) {
    for (const std::string& name : names) {
        RegularFile file = openRegularFile(name);
        if (file.problem.empty() && holds(file.fd.get(), segments)) return std::move(file.fd);
    }
    return {};
}

// Started as `loader OPTIONS... PROGRAM ARGS...`, the kernel's copy of the
// command line has the loader and its options before the arguments the
// program sees. The same again, with the program named by the descriptor
// `program` (an open name that cannot be swapped) and `argv[0]` kept; empty
// when the command line does not end with the program's arguments.
std::vector<std::string> loaderCommand(char** argv, int program) {
    const FileBytes line = readRegularFile("/proc/self/cmdline", maxCommandLine);
    if (!line.problem.empty() || line.bytes.empty()) return {};
    std::vector<std::string> original;
    for (std::size_t at = 0; at < line.bytes.size();) {
        const std::size_t end = std::min(line.bytes.find('\0', at), line.bytes.size());
        original.push_back(line.bytes.substr(at, end - at));
        at = end + 1;
    }
    std::size_t argc = 0;
    while (argv[argc]) ++argc;
    if (argc == 0 || original.size() < argc + 1) return {};
    const std::size_t programAt = original.size() - argc;
    for (std::size_t i = 1; i < argc; ++i)
        if (original[programAt + i] != argv[i]) return {};
    std::vector<std::string> command(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(programAt));
    command.insert(command.end(), {"--argv0", argv[0], "/proc/self/fd/" + std::to_string(program)});
    command.insert(command.end(), argv + 1, argv + argc);
    return command;
}

int startAgain(int fd, char** argv) {
    ::fexecve(fd, argv, environ);
    return errno;
}

}  // namespace

std::string limitImageSize(long long maxPixels, char** argv) {
    const std::string limit = std::to_string(maxPixels);
    const std::string self = std::to_string(::getpid());
    const char* mark = std::getenv(restartMark);
    const bool restarted = mark && self == mark;
    ::unsetenv(restartMark);
    const char* now = std::getenv(imageLimitVariable);
    if (now && limit == now) return "";

    const std::string cannot = "cannot hold the image decoders to the cap of " + limit + " pixels (--max-pixels): ";
    const std::string remedy = "; set " + std::string(imageLimitVariable) + "=" + limit + " in its environment to run it";
    if (restarted) return cannot + "the limit was lost when it started itself again" + remedy;

    const std::vector<Mapped> segments = constantSegments();
    // The file the kernel started: the program itself, or the dynamic loader
    // when that was started with the program's name (as from a mount that
    // forbids running programs). Run again with the program's arguments,
    // the loader would take the first input for the program to run.
    RegularFile started = openRegularFile("/proc/self/exe");
    const bool procMounted = started.problem.empty();
    // Without /proc: the kernel loads an interpreter only for the program itself.
    const bool startedDirectly = procMounted ? holds(started.fd.get(), segments) : ::getauxval(AT_BASE) != 0;
    if (!startedDirectly && !procMounted)
        return cannot + "it was started through the dynamic loader, and without /proc it cannot start itself again" +
               remedy;
    if (!startedDirectly && ::getauxval(AT_BASE) != 0)
        return cannot + "the file it was started from no longer holds this program" + remedy;
    FileDescriptor program;
    if (startedDirectly && procMounted) {
        program = std::move(started.fd);
    } else {
        std::vector<std::string> names;
        if (const auto* execName = reinterpret_cast<const char*>(::getauxval(AT_EXECFN))) names.emplace_back(execName);
        if (argv[0] && std::strchr(argv[0], '/')) names.emplace_back(argv[0]);
        program = openProgram(names, segments);
    }
    if (!program) return cannot + "it cannot find its own program file to start itself again" + remedy;

    // Through the loader, which opens the program by the name of the
    // descriptor held.
    std::vector<std::string> command;
    std::vector<char*> loaderArgv;
    if (!startedDirectly) {
        command = loaderCommand(argv, program.get());
        if (command.empty())
            return cannot + "its command line through the dynamic loader cannot be read back" + remedy;
        for (std::string& a : command) loaderArgv.push_back(a.data());
        loaderArgv.push_back(nullptr);
        ::fcntl(program.get(), F_SETFD, 0);
    }
    ::setenv(imageLimitVariable, limit.c_str(), 1);
    ::setenv(restartMark, self.c_str(), 1);
    const int error = startedDirectly ? startAgain(program.get(), argv) : startAgain(started.fd.get(), loaderArgv.data());
    ::unsetenv(restartMark);
    return cannot + "it cannot start itself again (" + std::strerror(error) + ")" + remedy;
}

}  // namespace velmora::tool
