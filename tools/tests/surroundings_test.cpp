// velmora-detect among things that can turn against its user: a neighbour
// who may write into the output folder, files that lie about their size,
// media that change or lack what a frame's report rests on. The real
// executable, as the README starts it.
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <velmora/regular_file.h>

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <thread>

namespace fs = std::filesystem;
using namespace velmora::testing;
using Json = nlohmann::json;
using velmora::FileDescriptor;

namespace {

const fs::path dataDir = VELMORA_TEST_DATA;
const std::string facePhoto = "grace_hopper_512x512.jpg";
const std::string otherPhoto = "rocket.jpg";

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> filesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Sets an environment variable for as long as it lives.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The ways an output is written: unnamed files where the file system makes
// them, and new named files renamed into place where it does not.
struct WriteWay {
    const char* name;
    bool named;
};
const WriteWay writeWays[] = {{"unnamed files", false}, {"named files", true}};

// `library` to preload into the tool; a sanitized build's runtime (which
// this test program shares) must come first among the preloaded libraries.
std::string preloadList(const std::string& library) {
    std::string runtime;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* found) {
            if (info->dlpi_name && std::strstr(info->dlpi_name, "libasan"))
                *static_cast<std::string*>(found) = std::string(info->dlpi_name) + ":";
            return 0;
        },
        &runtime);
    return runtime + library;
}

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// The dynamic loader that programs here name as their interpreter.
std::string dynamicLoader() {
    std::string loader;
    ::dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* found) {
            for (int i = 0; i < info->dlpi_phnum; ++i)
                if (info->dlpi_phdr[i].p_type == PT_INTERP)
                    *static_cast<std::string*>(found) =
                        reinterpret_cast<const char*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
            return 1;  // the program itself comes first
        },
        &loader);
    return loader;
}

// A shell's bound on the memory of what it starts next, where the tests may
// set one: AddressSanitizer reserves more address space than any would allow.
std::string memoryBound() {
#if defined(__SANITIZE_ADDRESS__)
    return "";
#else
    return "ulimit -v 400000 && ";
#endif
}

class Surroundings : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir_ = fs::temp_directory_path() / ("velmora-surroundings-" + std::to_string(::getpid()) + "-" + info->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const auto& name : {facePhoto, otherPhoto}) fs::copy_file(dataDir / name, dir_ / name);
    }
    void TearDown() override {
        if (!HasFailure()) fs::remove_all(dir_);
    }
    ToolRun run(const std::vector<std::string>& args, const Streams& streams = {}) {
        return runTool(args, dir_, ErrStream::Pipe, 120, streams);
    }
    // A run in the given way of writing.
    ToolRun run(const WriteWay& way, const std::vector<std::string>& args) {
        std::optional<ScopedEnv> preload;
        // The double of a file system without O_TMPFILE.
        if (way.named) preload.emplace("LD_PRELOAD", preloadList(VELMORA_NO_TMPFILE_PRELOAD));
        return run(args);
    }
    // `command` run by sh in the test's folder, as a user would type it, for
    // starts that runTool does not make; killed after a time limit, so that
    // a hang or a loop fails its own test.
    ToolRun shell(const std::string& command) {
        std::ofstream(dir_ / "command.sh") << command << "\n";
        const std::string line =
            "cd '" + dir_.string() + "' && timeout -s KILL 120 sh command.sh >stdout.txt 2>stderr.txt";
        const int status = std::system(line.c_str());
        ToolRun r;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.killed = r.status == 128 + SIGKILL;
        r.out = readFile(dir_ / "stdout.txt");
        r.err = readFile(dir_ / "stderr.txt");
        return r;
    }
    void write(const std::string& name, const std::string& content) {
        fs::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }
    fs::path dir_;
};

// A second process that, until stopped, does `step` over and over.
class Neighbour {
public:
    template <typename Step>
    explicit Neighbour(Step step) {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (;;) step();
        }
    }
    ~Neighbour() { stop(); }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// ---------------------------------------------------------------------------

// In a folder that anyone may write into, a neighbour replaces every new
// entry (the finished PNGs, and the temporary names where there are any)
// with a symlink to a private file of the user. The file stays as it was:
// nothing is ever written through a name after it was made.
TEST_F(Surroundings, SymlinkSwapsInASharedFolderNeverReachAVictim) {
    for (const WriteWay& way : writeWays) {
        SCOPED_TRACE(way.name);
        const fs::path shared = dir_ / "shared", victim = dir_ / "private.txt", swaps = dir_ / "swaps";
        fs::remove_all(shared);
        fs::remove(swaps);
        fs::create_directory(shared);
        fs::permissions(shared, fs::perms::all);
        write("private.txt", "the user's own words\n");
        ::chmod(victim.c_str(), 0600);
        {
            Neighbour neighbour([&] {
                DIR* d = ::opendir(shared.c_str());
                if (!d) return;
                while (const dirent* e = ::readdir(d)) {
                    if (e->d_type != DT_REG) continue;
                    const std::string path = (shared / e->d_name).string();
                    if (::unlink(path.c_str()) == 0 && ::symlink(victim.c_str(), path.c_str()) == 0)
                        std::ofstream(swaps, std::ios::app) << e->d_name << "\n";
                }
                ::closedir(d);
            });
            std::vector<std::string> args{"-o", "shared"};
            for (int i = 0; i < 60; ++i) args.push_back(facePhoto);
            const ToolRun r = run(way, args);
            neighbour.stop();
            EXPECT_FALSE(r.killed);
            EXPECT_EQ(r.outLines().size(), 60u) << r.err;
        }
        EXPECT_EQ(readFile(victim), "the user's own words\n");
        EXPECT_EQ(fs::status(victim).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_FALSE(readFile(swaps).empty()) << "the neighbour never got to swap a file";
    }
}

// The folder given is swapped for a symlink to another folder mid-run:
// every PNG still lands in the folder that was given when the run began.
TEST_F(Surroundings, FolderSwappedForASymlinkMidRun) {
    fs::create_directories(dir_ / "shared/out");
    fs::create_directories(dir_ / "elsewhere");
    std::vector<std::string> args{"-o", "shared/out"};
    for (int i = 0; i < 100; ++i) args.push_back(i % 2 ? facePhoto : otherPhoto);
    std::optional<ToolRun> result;
    std::thread tool([&] { result = run(args); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until && filesIn(dir_ / "shared/out").size() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    fs::rename(dir_ / "shared/out", dir_ / "shared/out.moved");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "shared/out");
    tool.join();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 0) << result->err;
    EXPECT_EQ(filesIn(dir_ / "elsewhere"), std::vector<std::string>{});
    EXPECT_EQ(filesIn(dir_ / "shared/out.moved").size(), 100u);
}

// Outputs get the mode that the user's umask gives new files, as touch does.
TEST_F(Surroundings, OutputModeFollowsTheUmask) {
    for (const WriteWay& way : writeWays) {
        for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
            SCOPED_TRACE(std::string(way.name) + " umask " + std::to_string(mask));
            fs::remove_all(dir_ / "out");
            const mode_t old = ::umask(mask);
            const ToolRun r = run(way, {"-o", "out", facePhoto});
            ::umask(old);
            ASSERT_EQ(r.status, 0) << r.err;
            struct stat st {};
            ASSERT_EQ(::stat((dir_ / "out/grace_hopper_512x512.png").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
        }
    }
}

// Hundreds of inputs with one stem (folder.jpg in as many album folders):
// each gets the next free name, in order, none twice, none skipped.
TEST_F(Surroundings, ManyInputsWithOneStem) {
    for (const WriteWay& way : writeWays) {
        SCOPED_TRACE(way.name);
        fs::remove_all(dir_ / "out");
        fs::remove_all(dir_ / "albums");
        cv::imwrite((dir_ / "small.png").string(), cv::Mat(24, 32, CV_8UC3, cv::Scalar(10, 20, 30)));
        std::vector<std::string> args{"-o", "out"};
        constexpr int albums = 300;
        for (int i = 0; i < albums; ++i) {
            const fs::path album = dir_ / "albums" / std::to_string(i);
            fs::create_directories(album);
            fs::create_hard_link(dir_ / "small.png", album / "folder.png");
            args.push_back("albums/" + std::to_string(i) + "/folder.png");
        }
        write("out/folder-7.png", "there before");
        const ToolRun r = run(way, args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> expected{"folder.png"};
        for (int i = 1; i <= albums; ++i) expected.insert("folder-" + std::to_string(i) + ".png");
        const auto names = filesIn(dir_ / "out");
        EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
        EXPECT_EQ(readFile(dir_ / "out/folder-7.png"), "there before");
    }
}

// Where temporary names are used, a run that was killed leaves its file;
// the next run into the folder removes it, and only files that are surely
// stale: its own user's, whose lock no live run holds. A live run elsewhere
// (a container, a machine of the same name on a shared folder) may carry
// this host's name and a process id that is gone here: its lock keeps its
// file. What only looks like a leftover (a symlink, a FIFO) is left alone,
// without waiting on the FIFO.
TEST_F(Surroundings, OnlyUnlockedTemporaryFilesAreRemovedByTheNextRun) {
    char host[256] = "";
    ::gethostname(host, sizeof host);
    // A process id that is surely gone here: a child that has been waited for.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string leftover = ".velmora-detect-" + std::string(host) + "-" + std::to_string(gone);
    fs::create_directories(dir_ / "out");
    write("victim.txt", "the user's own words\n");
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        bool kept;
    };
    std::vector<FileDescriptor> locks;
    std::vector<Case> cases{
        {leftover + "-0.part", [&](const fs::path& p) { std::ofstream(p) << "half a PNG"; }, false},
        {leftover + "-1.part",
         [&](const fs::path& p) {
             std::ofstream(p) << "half a PNG";
             FileDescriptor held(::open(p.c_str(), O_WRONLY | O_CLOEXEC));
             struct flock lock {};
             lock.l_type = F_WRLCK;
             ASSERT_EQ(::fcntl(held.get(), F_OFD_SETLK, &lock), 0) << std::strerror(errno);
             locks.push_back(std::move(held));
         },
         true},
        {".velmora-detect-otherhost-1-0.part", [&](const fs::path& p) { std::ofstream(p) << "half a PNG"; }, false},
        {leftover + "-2.part", [&](const fs::path& p) { fs::create_symlink(dir_ / "victim.txt", p); }, true},
        {leftover + "-3.part", [&](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, true},
    };
    // Another user's leftover, where the tests may make one.
    if (::geteuid() == 0)
        cases.push_back({leftover + "-4.part",
                         [&](const fs::path& p) {
                             std::ofstream(p) << "half a PNG";
                             ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
                         },
                         true});
    std::set<std::string> expected{"rocket.png"};
    for (const Case& c : cases) {
        c.make(dir_ / "out" / c.name);
        if (c.kept) expected.insert(c.name);
    }
    const ToolRun r = run(writeWays[1], {"-o", "out", otherPhoto});
    ASSERT_FALSE(r.killed) << "the cleanup waited on the FIFO";
    EXPECT_EQ(r.status, 0) << r.err;
    const auto names = filesIn(dir_ / "out");
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), expected);
    EXPECT_EQ(readFile(dir_ / "victim.txt"), "the user's own words\n");
}

// Another run's cleanup, over and over, in the folder a run writes into:
// it takes every temporary file whose lock it can take, as a second run
// does when it starts. The writing run holds its lock from the moment its
// file is made until the file has its name, so it loses no frame; a file
// taken in the instant before its lock is noticed and made again.
TEST_F(Surroundings, AnotherRunsCleanupNeverTakesALiveFile) {
    const fs::path shared = dir_ / "shared", refused = dir_ / "refused";
    fs::create_directory(shared);
    {
        Neighbour cleanup([&] {
            DIR* d = ::opendir(shared.c_str());
            if (!d) return;
            while (const dirent* e = ::readdir(d)) {
                const std::string name = e->d_name;
                if (name.size() < 5 || name.compare(name.size() - 5, 5, ".part") != 0) continue;
                FileDescriptor file(::open((shared / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
                if (!file) continue;
                struct flock lock {};
                lock.l_type = F_RDLCK;
                if (::fcntl(file.get(), F_OFD_SETLK, &lock) == 0)
                    ::unlink((shared / name).c_str());
                else
                    std::ofstream(refused, std::ios::app) << name << "\n";
            }
            ::closedir(d);
        });
        std::vector<std::string> args{"-o", "shared"};
        for (int i = 0; i < 60; ++i) args.push_back(facePhoto);
        const ToolRun r = run(writeWays[1], args);
        cleanup.stop();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.outLines().size(), 60u);
    }
    EXPECT_EQ(filesIn(shared).size(), 60u);
    EXPECT_FALSE(readFile(refused).empty()) << "the cleanup never met a file being written";
}

// A full disk ends the run with one line, not one line per frame; the
// frames written before it stand.
TEST_F(Surroundings, FullDiskIsOneLine) {
    const fs::path small = dir_ / "small-disk";
    fs::create_directory(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs of our own to fill (" << std::strerror(errno) << ")";
    std::vector<std::string> args{"-o", "small-disk"};
    for (int i = 0; i < 10; ++i) args.push_back(facePhoto);
    const ToolRun r = run(args);
    const auto written = filesIn(small);
    ::umount(small.c_str());
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.errLines().size(), 1u) << r.err;
    EXPECT_TRUE(std::regex_match(r.errLines()[0],
                                 std::regex("velmora-detect: cannot write a marked frame of grace_hopper_512x512\\.jpg "
                                            "into small-disk: No space left on device; the run ends")))
        << r.err;
    EXPECT_EQ(r.outLines().size(), written.size() + 1) << "one line for each PNG, and the one that did not fit";
    EXPECT_LT(written.size(), 10u);
}

// ---------------------------------------------------------------------------
// Files that lie about their size.

void le(std::string& s, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s += static_cast<char>(v >> (8 * i));
}
void be32(std::string& s, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
}
std::uint32_t crc32(const std::string& bytes) {
    std::uint32_t c = 0xffffffff;
    for (unsigned char b : bytes) {
        c ^= b;
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320 & (0 - (c & 1)));
    }
    return ~c;
}

std::string ppmHeader() { return "P6\n60000 60000\n255\n"; }

std::string bmpHeader() {
    std::string b = "BM";
    le(b, 54, 4), le(b, 0, 4), le(b, 54, 4);
    le(b, 40, 4), le(b, 60000, 4), le(b, 60000, 4), le(b, 1, 2), le(b, 24, 2);
    for (int i = 0; i < 6; ++i) le(b, 0, 4);
    return b;
}

std::string pngHeader(std::uint32_t side) {
    std::string p("\x89PNG\r\n\x1a\n", 8);
    const auto chunk = [&p](const std::string& type, const std::string& data) {
        be32(p, static_cast<std::uint32_t>(data.size()));
        p += type + data;
        be32(p, crc32(type + data));
    };
    std::string ihdr;
    be32(ihdr, side), be32(ihdr, side);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    chunk("IHDR", ihdr);
    chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));
    chunk("IEND", "");
    return p;
}

std::string tiffHeader() {
    std::string t = "II*";
    t += '\0';
    le(t, 8, 4);
    const std::vector<std::array<std::uint32_t, 3>> entries{
        {256, 4, 60000}, {257, 4, 60000}, {258, 3, 8}, {259, 3, 1}, {262, 3, 1},
        {273, 4, 8},     {277, 3, 1},     {278, 4, 60000}, {279, 4, 3600000000u}};
    le(t, static_cast<std::uint32_t>(entries.size()), 2);
    for (const auto& [tag, type, value] : entries) {
        le(t, tag, 2), le(t, type, 2), le(t, 1, 4);
        le(t, value, 4);
    }
    le(t, 0, 4);
    return t;
}

// Tiny files whose headers claim huge images, between good photos: each is
// refused from its header, on its own line, and the photos after it are
// processed. Standard input likewise.
TEST_F(Surroundings, TinyHeadersClaimingHugeSizesAmongGoodImages) {
    struct Case {
        std::string name, bytes;
    };
    std::vector<Case> cases{{"tiny.ppm", ppmHeader()},
                                  {"tiny.bmp", bmpHeader()},
                                  {"tiny.png", pngHeader(16000)},
                                  {"tiny.tif", tiffHeader()}};
    std::vector<std::string> args{"--json", "--max-pixels", "1000000", facePhoto};
    for (const Case& c : cases) {
        write(c.name, c.bytes);
        args.push_back(c.name);
        args.push_back(otherPhoto);
    }
    const ToolRun r = run(args);
    EXPECT_EQ(r.status, 1);
    const auto err = r.errLines();
    ASSERT_EQ(err.size(), cases.size()) << r.err;
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(err[i], "velmora-detect: not reading " + cases[i].name +
                              ": its header claims more than the cap of 1000000 pixels (--max-pixels)");
    EXPECT_EQ(r.outLines().size(), 1 + cases.size());

    for (const Case& c : cases) {
        SCOPED_TRACE("standard input: " + c.name);
        const ToolRun in = run({"--max-pixels", "1000000", "-", facePhoto}, {(dir_ / c.name).string(), ""});
        EXPECT_EQ(in.status, 1);
        EXPECT_EQ(in.err, "velmora-detect: not reading standard input: its header claims more than the cap of "
                          "1000000 pixels (--max-pixels)\n");
        EXPECT_EQ(in.outLines().size(), 1u);
    }
}

// The 69-byte PNG that claims 16000x16000 pixels cost 846 MB when it was
// decoded before its size was checked. Under a 400 MB address-space limit,
// it is refused from its header, and the photo after it is still processed:
// with the cap given, and with the default one, which OpenCV (whose own is
// 1 Gpixel) must have learned before the program's first line ran.
TEST_F(Surroundings, HeaderBombUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit would allow";
#endif
    struct Case {
        std::string options;
        std::uint32_t side;
        std::string cap;
    };
    for (const Case& c : {Case{"--max-pixels 1000000", 16000, "1000000"}, Case{"", 8000, "40000000"}}) {
        SCOPED_TRACE(c.options.empty() ? "the default cap" : c.options);
        write("bomb.png", pngHeader(c.side));
        const std::string exe = VELMORA_DETECT_EXE;
        const std::string command = "cd '" + dir_.string() + "' && ulimit -v 400000 && '" + exe + "' " + c.options +
                                    " bomb.png " + facePhoto + " 2>err.txt >out.txt";
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        EXPECT_EQ(readFile(dir_ / "err.txt"), "velmora-detect: not reading bomb.png: its header claims more than the cap of " +
                                                  c.cap + " pixels (--max-pixels)\n");
        EXPECT_EQ(splitLines(readFile(dir_ / "out.txt")).size(), 1u);
    }
}

// Started through the dynamic loader (as from a mount that forbids running
// programs), the tool starts itself again with the pixel cap through that
// loader, with the loader's own options, and never as anything else: the
// loader once took the first input for the program, and an ELF named
// holiday.jpg was run (here a copy of touch, which would make "proof").
// The header bomb after it is refused from its header: the codecs had the
// cap. A leftover temporary file is removed only by a run in the preloaded
// file system without unnamed files: the loader's --preload reached the
// program that ran.
TEST_F(Surroundings, StartedThroughTheLoaderTheCapHoldsAndNoInputRuns) {
    const std::string loader = dynamicLoader();
    ASSERT_FALSE(loader.empty());
    fs::copy_file("/usr/bin/touch", dir_ / "holiday.jpg");
    fs::permissions(dir_ / "holiday.jpg", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                              fs::perms::others_read);
    write("bomb.png", pngHeader(8000));
    struct Case {
        std::string name, loaderOptions, toolOptions;
        bool cleanedUp;
    };
    const std::vector<Case> cases{
        {"the loader alone", "", "", false},
        {"a loader option", "--preload " + quoted(preloadList(VELMORA_NO_TMPFILE_PRELOAD)), " -o out", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "out");
        fs::remove(dir_ / "proof");
        write("out/.velmora-detect-gone-1-0.part", "a leftover");
        const ToolRun r = shell(memoryBound() + quoted(loader) + " " + c.loaderOptions + " " +
                                quoted(VELMORA_DETECT_EXE) + " ./holiday.jpg proof bomb.png " + facePhoto +
                                c.toolOptions);
        EXPECT_FALSE(fs::exists(dir_ / "proof")) << "an input was run as a program";
        EXPECT_EQ(r.status, 1);
        // FFmpeg takes the program for a damaged JPEG stream by its name: read, never run.
        EXPECT_EQ(r.err, "velmora-detect: warning: ./holiday.jpg is damaged: decode error at frame 0 (mjpeg: unable "
                         "to decode APP fields: Invalid data found when processing input); the frames from there on "
                         "are not read\n"
                         "velmora-detect: cannot read proof: No such file or directory\n"
                         "velmora-detect: not reading bomb.png: its header claims more than the cap of 40000000 "
                         "pixels (--max-pixels)\n");
        EXPECT_EQ(r.outLines().size(), 1u) << r.out;
        EXPECT_EQ(fs::exists(dir_ / "out/.velmora-detect-gone-1-0.part"), !c.cleanedUp);
    }
}

// Without /proc (a chroot, a sandbox), started as itself, the tool still
// starts itself again with the cap; started through the loader, it cannot
// name its own file to the loader, and stops with one line before it
// decodes anything, unless the cap is in the environment already. /proc is
// hidden under an empty folder in a mount namespace of the test's own.
TEST_F(Surroundings, WithoutProcTheCapHoldsOrTheRunStops) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's leak check needs /proc at exit";
#endif
    std::string hide;
    for (const std::string unshare : {"unshare -m --propagation private", "unshare -rm --propagation private"}) {
        const std::string probe = unshare + " sh -c 'mount -t tmpfs -o size=64k none /proc && ! test -e /proc/self' 2>/dev/null";
        if (std::system(probe.c_str()) == 0) {
            hide = unshare + " sh -c 'mount -t tmpfs -o size=64k none /proc && " + memoryBound() + "exec \"$@\"' sh ";
            break;
        }
    }
    if (hide.empty()) GTEST_SKIP() << "no mount namespace of the tests' own to hide /proc in (unshare -m and -rm refused)";
    write("bomb.png", pngHeader(16000));
    const std::string tool = quoted(VELMORA_DETECT_EXE) + " --max-pixels 1000000 bomb.png " + facePhoto;
    const std::string refused =
        "velmora-detect: not reading bomb.png: its header claims more than the cap of 1000000 pixels (--max-pixels)\n";
    struct Case {
        std::string name, command;
        int status;
        std::string err;
        std::size_t lines;
    };
    const std::vector<Case> cases{
        {"started as itself", tool, 1, refused, 1},
        {"through the loader", quoted(dynamicLoader()) + " " + tool, 2,
         "velmora-detect: cannot hold the image decoders to the cap of 1000000 pixels (--max-pixels): it was started "
         "through the dynamic loader, and without /proc it cannot start itself again; set "
         "OPENCV_IO_MAX_IMAGE_PIXELS=1000000 in its environment to run it\n",
         0},
        {"through the loader, the cap in the environment",
         "env OPENCV_IO_MAX_IMAGE_PIXELS=1000000 " + quoted(dynamicLoader()) + " " + tool, 1, refused, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolRun r = shell(hide + c.command);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.outLines().size(), c.lines) << r.out;
    }
}

// Something between the starts (here a preloaded library, as a wrapper that
// filters the environment would) loses the cap: the tool starts itself
// again once, then stops with one line, rather than start itself for ever.
TEST_F(Surroundings, TheRestartHappensOnce) {
    ScopedEnv preload("LD_PRELOAD", preloadList(VELMORA_FORGET_IMAGE_LIMIT_PRELOAD));
    const ToolRun r = runTool({"--max-pixels", "1000000", facePhoto}, dir_, ErrStream::Pipe, 60);
    ASSERT_FALSE(r.killed) << "it kept starting itself";
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "velmora-detect: cannot hold the image decoders to the cap of 1000000 pixels (--max-pixels): the "
                     "limit was lost when it started itself again; set OPENCV_IO_MAX_IMAGE_PIXELS=1000000 in its "
                     "environment to run it\n");
    EXPECT_EQ(r.out, "");
}

// A JPEG whose last scan is repeated thousands of times would take a minute
// to decode: it is refused before decoding, from its markers.
TEST_F(Surroundings, JpegWithThousandsOfScansIsRefusedAtOnce) {
    std::vector<int> params{cv::IMWRITE_JPEG_PROGRESSIVE, 1};
    std::vector<unsigned char> jpeg;
    const cv::Mat photo = cv::imread((dir_ / facePhoto).string());
    ASSERT_TRUE(cv::imencode(".jpg", photo, jpeg, params));
    std::string bytes(jpeg.begin(), jpeg.end() - 2);  // without its end marker
    // The last scan: from its start-of-scan marker to the end.
    const std::size_t lastScan = bytes.rfind("\xff\xda");
    ASSERT_NE(lastScan, std::string::npos);
    const std::string scan = bytes.substr(lastScan);
    for (int i = 0; i < 5000; ++i) bytes += scan;
    write("scans.jpg", bytes + "\xff\xd9");
    const ToolRun r = run({"scans.jpg", otherPhoto});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmora-detect: not reading scans.jpg: a JPEG of more than 100 scans, which no encoder "
                     "writes for one image and which would take long to decode\n");
    EXPECT_EQ(r.outLines().size(), 1u);
}

// ---------------------------------------------------------------------------
// Frames reported as they were.

std::vector<Json> jsonLines(const ToolRun& r) {
    std::vector<Json> lines;
    for (const auto& line : r.outLines()) lines.push_back(Json::parse(line));
    return lines;
}

// A stream of pictures whose size changes (320x320, then 640x500): the
// frames of the first size are reported, then the input ends on the damage
// line; no copy of an earlier frame is reported as a later one.
TEST_F(Surroundings, FrameSizeChangingMidStream) {
    std::string stream;
    for (int i = 0; i < 6; ++i) {
        const cv::Size size = i < 3 ? cv::Size(320, 320) : cv::Size(640, 500);
        std::vector<unsigned char> jpeg;
        cv::imencode(".jpg", cv::Mat(size, CV_8UC3, cv::Scalar::all(40 * i)), jpeg);
        stream.append(jpeg.begin(), jpeg.end());
    }
    write("sizes.mjpeg", stream);
    const ToolRun r = run({"--json", "-o", "out", "sizes.mjpeg", otherPhoto});
    EXPECT_EQ(r.status, 1);
    const auto lines = jsonLines(r);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i]["frame"], i);
        EXPECT_EQ(lines[i]["width"], 320);
    }
    EXPECT_EQ(lines[3]["source"], otherPhoto);
    ASSERT_EQ(r.errLines().size(), 1u) << r.err;
    EXPECT_TRUE(std::regex_match(r.errLines()[0],
                                 std::regex("velmora-detect: warning: sizes\\.mjpeg is damaged: its frame size changes "
                                            "from 320x320 to 640x500 at frame 3; the frames from there on are not read")))
        << r.err;
    EXPECT_EQ(filesIn(dir_ / "out"), (std::vector<std::string>{"rocket.png", "sizes-000000.png", "sizes-000001.png",
                                                               "sizes-000002.png"}));
}

// Raw H.264 has no timestamps: its frames have no time_ms, rather than 0.
TEST_F(Surroundings, StreamWithoutTimestampsHasNoTimes) {
    {
        cv::VideoWriter writer((dir_ / "raw.h264").string(), cv::CAP_FFMPEG, cv::VideoWriter::fourcc('H', '2', '6', '4'),
                               25, cv::Size(64, 48));
        if (!writer.isOpened()) GTEST_SKIP() << "no H.264 encoder";
        for (int i = 0; i < 5; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(40 * i)));
    }
    const ToolRun r = run({"--json", "raw.h264"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = jsonLines(r);
    ASSERT_EQ(lines.size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(lines[i]["frame"], i);
        EXPECT_FALSE(lines[i].contains("time_ms")) << lines[i];
    }
}

// Every page of a multi-page TIFF is a frame of its input, decoded as itself.
TEST_F(Surroundings, EveryPageOfATiff) {
    const std::vector<cv::Mat> pages{cv::Mat(40, 50, CV_8UC3, cv::Scalar(1, 2, 3)),
                                     cv::Mat(60, 70, CV_8UC3, cv::Scalar(200, 100, 0))};
    ASSERT_TRUE(cv::imwritemulti((dir_ / "scan.tif").string(), pages));
    const ToolRun r = run({"--json", "-o", "out", "scan.tif"});
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = jsonLines(r);
    ASSERT_EQ(lines.size(), 2u) << r.out;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(lines[i]["frame"], i);
        EXPECT_EQ(lines[i]["width"], pages[i].cols);
        EXPECT_EQ(lines[i]["height"], pages[i].rows);
        EXPECT_FALSE(lines[i].contains("time_ms"));
        const cv::Mat written = cv::imread((dir_ / lines[i]["output"].get<std::string>()).string());
        EXPECT_EQ(cv::norm(written, pages[i], cv::NORM_INF), 0) << "page " << i;
    }
    EXPECT_EQ(filesIn(dir_ / "out"), (std::vector<std::string>{"scan-000000.png", "scan-000001.png"}));
}

// A neighbour who swaps an input for a FIFO just after the tool has checked
// it: what is decoded is the file that was checked, read again through the
// descriptor held, never whatever the name leads to by then (a FIFO without
// a writer would hold the run for ever). An image, the pages of a TIFF and a
// video: each is opened again by the library that decodes it.
TEST_F(Surroundings, InputSwappedForAFifoOnceChecked) {
    const cv::Mat face = cv::imread((dir_ / facePhoto).string());
    struct Case {
        std::string name;
        std::size_t frames;
    };
    std::vector<Case> cases{{"shared.jpg", 1}, {"shared.tif", 2}, {"shared.avi", 3}};
    fs::copy_file(dir_ / facePhoto, dir_ / "shared.jpg");
    ASSERT_TRUE(cv::imwritemulti((dir_ / "shared.tif").string(), std::vector<cv::Mat>{face, face}));
    {
        cv::VideoWriter writer((dir_ / "shared.avi").string(), cv::CAP_OPENCV_MJPEG,
                               cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, face.size());
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 3; ++i) writer.write(face);
    }
    ScopedEnv preload("LD_PRELOAD", preloadList(VELMORA_SWAP_AFTER_CHECK_PRELOAD));
    ScopedEnv with("VELMORA_TEST_SWAP_WITH", "fifo");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
        ScopedEnv target("VELMORA_TEST_SWAP_PATH", c.name);
        const ToolRun r = runTool({"--json", c.name}, dir_, ErrStream::Pipe, 30);
        ASSERT_FALSE(r.killed) << "the run waited on the FIFO";
        EXPECT_TRUE(fs::is_fifo(dir_ / c.name)) << "the neighbour did not swap the input";
        EXPECT_EQ(r.status, 0) << r.err;
        const auto lines = jsonLines(r);
        ASSERT_EQ(lines.size(), c.frames) << r.out;
        for (const auto& line : lines) EXPECT_EQ(line["faces"].size(), 1u) << line;
    }
}

// A 64x48 Targa, red above and blue below, its rows stored from the bottom
// up: FFmpeg knows the format only by the name's extension.
std::string targa() {
    std::string tga("\x00\x00\x02", 3);
    tga += std::string(9, '\0');
    le(tga, 64, 2), le(tga, 48, 2);
    tga += std::string("\x18\x00", 2);  // 24 bits, rows from the bottom up
    for (int row = 47; row >= 0; --row)
        for (int x = 0; x < 64; ++x) tga += row < 24 ? std::string("\x00\x00\xff", 3) : std::string("\xff\x00\x00", 3);
    return tga;
}

// Still images that no image codec here reads are refused by name, never
// taken for one-frame videos; a bottom-up Targa, which FFmpeg reads right,
// stays an image: an image's name and line, no time, the right way up.
TEST_F(Surroundings, StillImagesOutsideTheImageCodecs) {
    std::string sgi("\x01\xda\x00\x01\x00\x03", 6);
    sgi += std::string("\x00\x08\x00\x08\x00\x03", 6) + std::string(500, '\0') + std::string(8 * 8 * 3, '\x80');
    write("picture.sgi", sgi);

    write("picture.tga", targa());

    // A PNG whose checksum is wrong is an image its reader gives up on, not
    // a video for FFmpeg to decode anyway.
    std::string png = readFile(dataDir / "chelsea.png");
    const std::size_t idat = png.find("IDAT");
    ASSERT_NE(idat, std::string::npos);
    std::size_t length = 0;
    for (std::size_t i = idat - 4; i < idat; ++i) length = length << 8 | static_cast<unsigned char>(png[i]);
    png[idat + 4 + length] ^= 0x55;  // the chunk's CRC
    write("badcrc.png", png);

    const ToolRun r = run({"--json", "-o", "out", "picture.sgi", "badcrc.png", "picture.tga"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmora-detect: not reading picture.sgi: its format (SGI) is one this tool cannot decode; "
                     "convert it to PNG\n"
                     "velmora-detect: cannot read badcrc.png: an image that OpenCV cannot decode (damaged: libpng "
                     "error: IDAT: CRC error)\n");
    const auto lines = jsonLines(r);
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["source"], "picture.tga");
    EXPECT_FALSE(lines[0].contains("time_ms"));
    EXPECT_EQ(lines[0]["output"], "out/picture.png");
    const cv::Mat written = cv::imread((dir_ / "out/picture.png").string());
    ASSERT_EQ(written.size(), cv::Size(64, 48));
    EXPECT_EQ(written.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 255)) << "top rows red";
    EXPECT_EQ(written.at<cv::Vec3b>(47, 0), cv::Vec3b(255, 0, 0)) << "bottom rows blue";
}

// FFmpeg is given a name of the tool's own, ending as the input's does, in a
// temporary folder. TMPDIR naming no folder, or a file, is passed over for
// the system's temporary folder: a video and a Targa are read as they are
// with a usable one.
TEST_F(Surroundings, UnusableTmpdirIsPassedOver) {
    {
        cv::VideoWriter writer((dir_ / "clip.avi").string(), cv::CAP_OPENCV_MJPEG,
                               cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(64, 48));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 3; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(40 * i)));
    }
    write("picture.tga", targa());
    write("a-file", "not a folder");
    for (const fs::path& tmpdir : {dir_ / "missing", dir_ / "a-file"}) {
        SCOPED_TRACE(tmpdir.string());
        const ToolRun r =
            shell("TMPDIR=" + quoted(tmpdir.string()) + " " + quoted(VELMORA_DETECT_EXE) + " --json clip.avi picture.tga");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        const auto lines = jsonLines(r);
        ASSERT_EQ(lines.size(), 4u) << r.out;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i]["source"], "clip.avi");
        EXPECT_EQ(lines[3]["source"], "picture.tga");
        EXPECT_EQ(lines[3]["width"], 64);
    }
}

// A RIFF file as a tree of chunks, to rewrite an AVI as other muxers write it.
struct Riff {
    std::string id, listType;  // listType for RIFF and LIST chunks only
    std::string data;
    std::vector<Riff> children;

    static std::vector<Riff> parse(const std::string& bytes, std::size_t at, std::size_t end) {
        std::vector<Riff> chunks;
        while (at + 8 <= end) {
            Riff c;
            c.id = bytes.substr(at, 4);
            const std::uint32_t size = static_cast<unsigned char>(bytes[at + 4]) |
                                       static_cast<unsigned char>(bytes[at + 5]) << 8 |
                                       static_cast<unsigned char>(bytes[at + 6]) << 16 |
                                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 7])) << 24;
            if (c.id == "RIFF" || c.id == "LIST") {
                c.listType = bytes.substr(at + 8, 4);
                c.children = parse(bytes, at + 12, at + 8 + size);
            } else {
                c.data = bytes.substr(at + 8, size);
            }
            chunks.push_back(std::move(c));
            at += 8 + size + (size & 1);
        }
        return chunks;
    }
    std::string bytes() const {
        std::string body = listType;
        if (listType.empty()) body = data;
        for (const Riff& c : children) body += c.bytes();
        std::string out = id;
        le(out, static_cast<std::uint32_t>(body.size()), 4);
        out += body;
        if (body.size() & 1) out += '\0';
        return out;
    }
    Riff* find(const std::string& name) {
        for (Riff& c : children) {
            if (c.id == name || c.listType == name) return &c;
            if (Riff* inner = c.find(name)) return inner;
        }
        return nullptr;
    }
};

void putLe32(std::string& data, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) data[at + i] = static_cast<char>(value >> (8 * i));
}

// An AVI as FFmpeg writes one with repeated frames: 60 frames declared, of
// which 10 are empty "repeat the previous frame" chunks, with its index.
// Decoded without error, it is whole, not damaged.
TEST_F(Surroundings, AviWithRepeatFrameChunksIsNotDamaged) {
    {
        cv::VideoWriter writer((dir_ / "plain.avi").string(), cv::CAP_OPENCV_MJPEG,
                               cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(64, 48));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 50; ++i) writer.write(cv::Mat(48, 64, CV_8UC3, cv::Scalar::all(4 * i)));
    }
    std::vector<Riff> file = Riff::parse(readFile(dir_ / "plain.avi"), 0, fs::file_size(dir_ / "plain.avi"));
    ASSERT_EQ(file.size(), 1u);
    Riff& avi = file[0];
    Riff* movi = avi.find("movi");
    ASSERT_NE(movi, nullptr);
    std::vector<Riff> frames;
    int pictures = 0;
    for (Riff& c : movi->children) {
        if (c.id.substr(2) != "dc") continue;
        frames.push_back(c);
        // After the first picture and every fifth one but the last, an empty
        // chunk: that frame again.
        ++pictures;
        if (pictures == 1 || (pictures % 5 == 0 && pictures < 50)) frames.push_back(Riff{c.id, "", "", {}});
    }
    ASSERT_EQ(pictures, 50);
    ASSERT_EQ(frames.size(), 60u);
    movi->children = frames;
    // The index: one entry a chunk, offsets from the "movi" type field.
    std::string index;
    std::uint32_t offset = 4;
    for (const Riff& f : frames) {
        index += f.id;
        le(index, f.data.empty() ? 0 : 0x10, 4);
        le(index, offset, 4);
        le(index, static_cast<std::uint32_t>(f.data.size()), 4);
        offset += 8 + static_cast<std::uint32_t>(f.data.size() + (f.data.size() & 1));
    }
    avi.children.erase(std::remove_if(avi.children.begin(), avi.children.end(),
                                      [](const Riff& c) { return c.id == "idx1"; }),
                       avi.children.end());
    avi.children.push_back(Riff{"idx1", "", index, {}});
    Riff* header = avi.find("avih");
    Riff* stream = avi.find("strh");
    ASSERT_TRUE(header && stream);
    putLe32(header->data, 16, 60);
    putLe32(stream->data, 32, 60);
    if (Riff* odml = avi.find("dmlh")) putLe32(odml->data, 0, 60);
    write("repeats.avi", avi.bytes());

    const ToolRun r = run({"--json", "repeats.avi"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.outLines().size(), 50u);

    // The same file cut short is still damaged.
    const std::string whole = readFile(dir_ / "repeats.avi");
    write("cut.avi", whole.substr(0, whole.size() / 2));
    const ToolRun cut = run({"--json", "cut.avi"});
    EXPECT_EQ(cut.status, 1);
    // Cut inside a picture, which its decoder finds short.
    EXPECT_TRUE(std::regex_search(cut.err, std::regex("^velmora-detect: warning: cut\\.avi is damaged: decode error at "
                                                      "frame [0-9]+ \\(.+\\); the frames from there on are not read\n$")))
        << cut.err;
}

// A list saved with CRLF line ends leaves a carriage return at the end of
// every name: the line says so, since no terminal shows it.
TEST_F(Surroundings, ListWithCrlfLineEndsIsNamedAsTheCause) {
    write("list.txt", otherPhoto + "\r\n");
    const ToolRun r = run({"--files-from", "list.txt"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "velmora-detect: cannot read rocket.jpg : No such file or directory (the name ends with a "
                     "carriage return: was the list saved with CRLF line ends?)\n");
}


// Camera 0 is a stand-in (preloaded) that sends a few frames of a face and
// then stalls for ever, as a hung USB camera or a virtual camera whose
// producer stopped. Left alone, the stream ends after the camera's silence
// limit with one damage line; Ctrl+C during the stall ends the run without
// waiting that long.
TEST_F(Surroundings, StalledCameraDoesNotHoldTheRun) {
    {
        cv::VideoWriter writer((dir_ / "camera.avi").string(), cv::CAP_OPENCV_MJPEG,
                               cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 30, cv::Size(320, 240));
        cv::Mat face;
        cv::resize(cv::imread((dir_ / facePhoto).string()), face, cv::Size(320, 240));
        for (int i = 0; i < 30; ++i) writer.write(face);
    }
    ScopedEnv video("VELMORA_TEST_CAMERA_VIDEO", (dir_ / "camera.avi").string());
    ScopedEnv stallAfter("VELMORA_TEST_CAMERA_STALL_AFTER", "5");
    ScopedEnv stallForEver("VELMORA_TEST_CAMERA_STALL_SECONDS", "0");
    ScopedEnv preload("LD_PRELOAD", preloadList(VELMORA_TEST_CAMERA_PRELOAD));
    const std::vector<std::string> args{"--time-lines", "--camera", "0"};
    {
        const ToolRun r = run(args);
        ASSERT_FALSE(r.killed) << "the run hung on the stalled camera";
        EXPECT_EQ(r.status, 1);
        // The newest frame is taken each time, so a slow frame may skip one.
        EXPECT_GE(r.outLines().size(), 1u) << r.out;
        EXPECT_LE(r.outLines().size(), 5u) << r.out;
        ASSERT_EQ(r.errLines().size(), 1u) << r.err;
        EXPECT_TRUE(std::regex_match(r.errLines()[0],
                                     std::regex("velmora-detect: warning: camera.0 is damaged: it sent no frame for 5 s")))
            << r.err;
    }
    {
        RunningTool tool(args, dir_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (tool.outSoFar().empty() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_FALSE(tool.outSoFar().empty()) << "no frame from the camera";
        std::this_thread::sleep_for(std::chrono::seconds(1));  // well into the stall
        tool.signal(SIGINT);
        const auto sent = std::chrono::steady_clock::now();
        const ToolRun r = tool.wait();
        EXPECT_EQ(r.status, 130);
        // Inside the silence limit: Ctrl+C did not wait for it.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(4));
    }
}

// A model that passes its proof at load and then gives a NaN on one frame
// (a double of OpenCV's network poisons the pass over any picture whose
// corner is magenta): with --blur, nothing of that frame is written, its
// input fails with one line, and the inputs around it are hidden and
// written as usual.
TEST_F(Surroundings, NanFromTheNetworkWritesNothingOfThatFrame) {
    cv::Mat poisoned = cv::imread((dir_ / facePhoto).string());
    poisoned(cv::Rect(0, 0, 40, 40)).setTo(cv::Scalar(255, 0, 255));
    ASSERT_TRUE(cv::imwrite((dir_ / "poisoned.png").string(), poisoned));
    ScopedEnv preload("LD_PRELOAD", preloadList(VELMORA_NETWORK_PRELOAD));
    const ToolRun r =
        run({"--detector", "blazeface", "--blur", "-o", "out", "--json", facePhoto, "poisoned.png", otherPhoto});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.errLines().size(), 1u) << r.err;
    EXPECT_EQ(r.errLines()[0], "velmora-detect: cannot process poisoned.png (frame 0): the network's outputs hold "
                               "NaN or infinite values (a damaged model); the frame is not written");
    ASSERT_EQ(r.outLines().size(), 2u) << r.out;
    EXPECT_EQ(Json::parse(r.outLines()[0])["faces"].size(), 1u) << r.out;
    EXPECT_EQ(Json::parse(r.outLines()[1])["source"], otherPhoto);
    EXPECT_EQ(filesIn(dir_ / "out"), (std::vector<std::string>{"grace_hopper_512x512.jpg", "rocket.jpg"}));
}

// The same model met in the middle of a video being hidden: the frames
// before the poisoned one were detected, some held for the look-ahead and
// some maybe encoded, yet none of that video reaches the output folder,
// not even as a temporary file, in either way of writing. The input fails
// with one line and the next video of the run is written as usual.
TEST_F(Surroundings, NanFromTheNetworkInAVideoWritesNoneOfIt) {
    // Square, so that the network's input starts with the picture's own
    // corner rather than the letterbox's border.
    cv::Mat portrait;
    cv::resize(cv::imread((dir_ / facePhoto).string()), portrait, {256, 256}, 0, 0, cv::INTER_AREA);
    const int frames = 10, poisonedFrame = 5;
    for (int i = 0; i < frames; ++i)
        ASSERT_TRUE(cv::imwrite((dir_ / ("frame-" + std::to_string(i) + ".png")).string(), portrait));
    const std::string encode = "cd " + quoted(dir_.string()) + " && ffmpeg -v error -framerate 10 -i frame-%d.png ";
    ASSERT_EQ(std::system((encode + "-c:v libx264 -pix_fmt yuv420p clean.mp4").c_str()), 0);
    cv::Mat marked = portrait.clone();
    marked(cv::Rect(0, 0, 32, 32)).setTo(cv::Scalar(255, 0, 255));
    ASSERT_TRUE(cv::imwrite((dir_ / ("frame-" + std::to_string(poisonedFrame) + ".png")).string(), marked));
    // Lossless RGB, so that the corner is still pure magenta once decoded.
    ASSERT_EQ(std::system((encode + "-c:v libx264rgb -qp 0 poisoned.mkv").c_str()), 0);

    for (const WriteWay& way : writeWays) {
        SCOPED_TRACE(way.name);
        fs::remove_all(dir_ / "out");
        std::string preloads = VELMORA_NETWORK_PRELOAD;
        if (way.named) preloads += std::string(":") + VELMORA_NO_TMPFILE_PRELOAD;
        ScopedEnv preload("LD_PRELOAD", preloadList(preloads));
        const ToolRun r =
            run({"--detector", "blazeface", "--blur", "--json", "-o", "out", "poisoned.mkv", "clean.mp4"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "velmora-detect: cannot process poisoned.mkv (frame " + std::to_string(poisonedFrame) +
                             "): the detection failed (the network's outputs hold NaN or infinite values); no "
                             "video written\n");
        EXPECT_EQ(filesIn(dir_ / "out"), std::vector<std::string>{"clean.mp4"});
        // The frames before it were reported, each with its face; the clean
        // video after it, every frame and the file written.
        const std::vector<std::string> lines = r.outLines();
        ASSERT_EQ(lines.size(), static_cast<std::size_t>(poisonedFrame + frames + 1)) << r.out;
        for (int i = 0; i < poisonedFrame; ++i) {
            const Json v = Json::parse(lines[i]);
            EXPECT_EQ(v["source"], "poisoned.mkv") << lines[i];
            EXPECT_EQ(v["faces"].size(), 1u) << lines[i];
        }
        EXPECT_EQ(Json::parse(lines.back()),
                  (Json{{"source", "clean.mp4"}, {"frames", frames}, {"output", "out/clean.mp4"}}));
    }
}

// A model whose loading never ends (its proof's pass, here a double that
// waits for ever; a model that computes for minutes is the same): Ctrl+C or
// SIGTERM ends the run at once, the first time. Nothing has been written
// yet, not even the output folder.
TEST_F(Surroundings, ASignalWhileTheModelLoadsEndsTheRunAtOnce) {
    ScopedEnv stall("VELMORA_TEST_NETWORK_STALL", "1");
    ScopedEnv preload("LD_PRELOAD", preloadList(VELMORA_NETWORK_PRELOAD));
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        RunningTool tool({"--detector", "blazeface", "--blur", "-o", "out", facePhoto}, dir_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (tool.outSoFar().empty() && tool.running() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_EQ(tool.outSoFar(), "network pass\n") << "the load never reached the network";
        tool.signal(sig);
        // A guard against a run that waits for a second signal, not a timing.
        const auto sent = std::chrono::steady_clock::now();
        while (tool.running() && std::chrono::steady_clock::now() - sent < std::chrono::seconds(10))
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(tool.running()) << "one signal did not end the run while the model loaded";
        const ToolRun r = tool.wait();
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_FALSE(fs::exists(dir_ / "out"));
    }
}

}  // namespace
