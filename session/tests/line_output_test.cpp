// Lines through a queue that never waits for its reader, against real pipes:
// a reader that keeps up, one that stops, one that goes away.
#include "velmora/line_output.h"

#include "detect/tests/test_support.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace velmora {
namespace {

using namespace std::chrono_literals;
using testing::withinSeconds;

// Both ends of a pipe; the test closes them as it needs.
struct Pipe {
    int read = -1;
    int write = -1;
    explicit Pipe(int capacity = 0) {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        read = fds[0];
        write = fds[1];
        // Small, so that a stopped reader fills it at once.
        if (capacity > 0) ::fcntl(write, F_SETPIPE_SZ, capacity);
    }
    ~Pipe() {
        closeRead();
        closeWrite();
    }
    void closeRead() {
        if (read >= 0) ::close(std::exchange(read, -1));
    }
    void closeWrite() {
        if (write >= 0) ::close(std::exchange(write, -1));
    }
};

// Reads a descriptor to its end on a thread of its own, in small pieces.
class Reader {
public:
    explicit Reader(int fd) : thread_([this, fd] { run(fd); }) {}
    ~Reader() { thread_.join(); }  // after the write end is closed

    // Blocks until more than `count` lines have arrived; the lines so far.
    std::vector<std::string> beyond(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait(lock, [&] { return lines_.size() > count || ended_; });
        return lines_;
    }
    std::vector<std::string> all() {
        std::unique_lock<std::mutex> lock(mutex_);
        arrived_.wait(lock, [&] { return ended_; });
        return lines_;
    }
    std::string unended() {
        std::lock_guard<std::mutex> lock(mutex_);
        return partial_;
    }

private:
    void run(int fd) {
        char buffer[100];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            std::lock_guard<std::mutex> lock(mutex_);
            if (n <= 0) {
                ended_ = true;
                arrived_.notify_all();
                return;
            }
            for (ssize_t i = 0; i < n; ++i) {
                if (buffer[i] != '\n') {
                    partial_ += buffer[i];
                    continue;
                }
                lines_.push_back(std::exchange(partial_, {}));
                arrived_.notify_all();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> lines_;
    std::string partial_;
    bool ended_ = false;
    std::thread thread_;
};

std::string numbered(int i) {
    char text[32];
    std::snprintf(text, sizeof text, "line %05d", i);
    return text;
}

TEST(LineOutput, KeepsEveryLineInOrderWhileTheReaderKeepsUp) {
    constexpr int lines = 20000;
    Pipe pipe(4096);
    Reader reader(pipe.read);
    {
        LineOutput output(pipe.write);
        // As a session prints: one line in pieces, another whole and flushed,
        // some straight into the queue.
        for (int i = 0; i < lines; i += 3) {
            std::fputs("line ", output.stream());
            std::fprintf(output.stream(), "%05d\n", i);
            std::fprintf(output.stream(), "%s\n", numbered(i + 1).c_str());
            std::fflush(output.stream());
            if (i + 2 < lines) output.writeLine(numbered(i + 2));
        }
        std::fputs("no newline at the end", output.stream());
        EXPECT_EQ(output.dropped(), 0u);
    }
    pipe.closeWrite();
    const std::vector<std::string> got = reader.all();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(lines));
    for (int i = 0; i < lines; ++i) ASSERT_EQ(got[i], numbered(i));
    EXPECT_EQ(reader.unended(), "no newline at the end");
}

TEST(LineOutput, DropsWholeLinesPastItsBoundAndSaysHowManyWhereTheyWere) {
    constexpr int stalled = 2000;  // written while nobody reads
    constexpr int after = 5;       // written once the reader is back, one at a time
    constexpr std::size_t bound = 1024;
    Pipe pipe(4096);
    std::optional<LineOutput> output(std::in_place, pipe.write, bound);
    withinSeconds(30, "writing into a queue whose reader stopped", [&] {
        for (int i = 0; i < stalled; ++i) output->writeLine(numbered(i));
    });
    const std::uint64_t droppedWhileStalled = output->dropped();
    // The pipe and the bound hold a few hundred of these lines.
    EXPECT_GT(droppedWhileStalled, static_cast<std::uint64_t>(stalled / 2));

    Reader reader(pipe.read);
    // Every line either arrived in order or is counted at its place; how
    // many lines that accounts for.
    const std::regex warning("WARNING: ([0-9]+) lines? dropped: the reader did not keep up");
    std::uint64_t reported = 0;
    auto accountedFor = [&](const std::vector<std::string>& got) {
        int next = 0;
        reported = 0;
        std::smatch m;
        for (const std::string& line : got) {
            if (std::regex_match(line, m, warning)) {
                const int count = std::stoi(m[1]);
                EXPECT_GT(count, 0);
                next += count;
                reported += static_cast<std::uint64_t>(count);
            } else {
                EXPECT_EQ(line, numbered(next)) << "out of order, or lost without a word";
                ++next;
            }
        }
        return next;
    };
    std::size_t seen = 0;
    withinSeconds(30, "the lines queued while the reader stopped", [&] {
        // Back to reading: the gaps are reported where they were.
        std::vector<std::string> got = reader.beyond(0);
        while (accountedFor(got) < stalled) got = reader.beyond(got.size());
        seen = got.size();
    });
    withinSeconds(30, "lines after the reader came back", [&] {
        for (int i = stalled; i < stalled + after; ++i) {
            output->writeLine(numbered(i));
            seen = reader.beyond(seen).size();  // the line, or the word that it was dropped
        }
    });
    const std::uint64_t dropped = output->dropped();
    output.reset();
    pipe.closeWrite();

    const std::vector<std::string> got = reader.all();
    const int next = accountedFor(got);
    EXPECT_EQ(next, stalled + after);
    EXPECT_EQ(reported, dropped);
    EXPECT_EQ(got.back(), numbered(stalled + after - 1)) << "the reader keeps up again: nothing more is dropped";
}

TEST(LineOutput, NeitherWritingNorTheEndWaitsForAReaderThatDoesNotRead) {
    struct Case {
        const char* what;
        std::function<void(Pipe&)> reader;
        bool writable;
    };
    const std::vector<Case> cases = {
        {"a reader that stopped", [](Pipe&) {}, true},
        // A reader that went away: EPIPE, and no SIGPIPE to end the program.
        {"a reader that went away", [](Pipe& p) { p.closeRead(); }, true},
        // A standard output that was closed is held on /dev/null for reading.
        {"a descriptor open for reading only", [](Pipe&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pipe pipe(4096);
        c.reader(pipe);
        const int fd = c.writable ? pipe.write : ::open("/dev/null", O_RDONLY);
        withinSeconds(30, std::string("writing, then the end, with ") + c.what, [&] {
            LineOutput output(fd, 1024, 100ms);
            for (int i = 0; i < 5000; ++i) output.writeLine(numbered(i));
        });
        if (!c.writable) ::close(fd);
    }
}

TEST(LineOutput, TheEndWritesWhatIsQueuedForAReaderThatComesBack) {
    constexpr int lines = 500;  // more than the pipe holds, less than the bound
    Pipe pipe(4096);
    std::optional<Reader> reader;
    std::thread ending([&] {
        LineOutput output(pipe.write, LineOutput::defaultBound, 10s);
        for (int i = 0; i < lines; ++i) output.writeLine(numbered(i));
        // Ends with the pipe full; the reader starts meanwhile.
    });
    std::this_thread::sleep_for(50ms);
    reader.emplace(pipe.read);
    ending.join();
    pipe.closeWrite();
    const std::vector<std::string> got = reader->all();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(lines));
    for (int i = 0; i < lines; ++i) ASSERT_EQ(got[i], numbered(i));
}

// A reader that keeps reading, slower than a pipe of one page fills: a write
// behind it returns only once the whole page is read, two seconds apart.
// Non-blocking, so that what it has taken and what the pipe holds can be
// counted together.
class SlowReader {
public:
    explicit SlowReader(int fd) : fd_(fd), thread_([this] { run(); }) {
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~SlowReader() {
        if (thread_.joinable()) thread_.join();  // after the write end is closed
    }

    // Bytes taken so far plus those waiting in the pipe.
    std::size_t takenOrWaiting() {
        std::lock_guard<std::mutex> lock(mutex_);
        int waiting = 0;
        ::ioctl(fd_, FIONREAD, &waiting);
        return taken_.size() + static_cast<std::size_t>(waiting);
    }
    // Reads the rest at full speed; everything, once the writer is gone.
    std::string all() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            hurry_ = true;
        }
        thread_.join();
        return taken_;
    }

private:
    void run() {
        constexpr std::size_t take = 1024;
        constexpr auto pause = 500ms;
        char buffer[take];
        for (;;) {
            bool hurry = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                const ssize_t n = ::read(fd_, buffer, take);
                if (n == 0) return;  // the end
                if (n > 0) taken_.append(buffer, static_cast<std::size_t>(n));
                hurry = hurry_;
            }
            std::this_thread::sleep_for(hurry ? 1ms : pause);
        }
    }

    int fd_;
    std::mutex mutex_;
    std::string taken_;
    bool hurry_ = false;
    std::thread thread_;
};

TEST(LineOutput, TheEndWaitsForEveryLineWhileTheReaderKeepsTakingBytes) {
    // About 10 KB behind a pipe of 4 KB: three seconds of reading for 1 KB
    // every half second, past the two without a byte that end the wait.
    constexpr int lines = 900;
    Pipe pipe(4096);
    std::size_t total = 0;
    SlowReader reader(pipe.read);
    withinSeconds(60, "the end with a slow reader", [&] {
        LineOutput output(pipe.write);
        for (int i = 0; i < lines; ++i) {
            output.writeLine(numbered(i));
            total += numbered(i).size() + 1;
        }
    });
    EXPECT_EQ(reader.takenOrWaiting(), total) << "the end gave up on a reader that kept reading";
    pipe.closeWrite();
    std::string expected;
    for (int i = 0; i < lines; ++i) expected += numbered(i) + '\n';
    EXPECT_EQ(reader.all(), expected);
}

TEST(LineOutput, SaysHowManyLinesWereDropped) {
    EXPECT_EQ(droppedLinesLine(1), "WARNING: 1 line dropped: the reader did not keep up");
    EXPECT_EQ(droppedLinesLine(5108), "WARNING: 5108 lines dropped: the reader did not keep up");
}

}  // namespace
}  // namespace velmora
