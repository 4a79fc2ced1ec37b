#include "velmora/line_output.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace velmora {

std::string droppedLinesLine(std::uint64_t count) {
    return "WARNING: " + std::to_string(count) + (count == 1 ? " line" : " lines") +
           " dropped: the reader did not keep up";
}

namespace {

// The request that tells how many bytes written to `fd` its reader has not
// taken yet, or 0 where nothing tells: a pipe's unread bytes, a socket's or
// a terminal's output queue. A blocked write says nothing of its reader
// until it returns, and behind a pipe of one page that is only once the
// reader has emptied the page; this count moves with every read.
unsigned long unreadRequest(int fd) {
    struct stat about {};
    if (::fstat(fd, &about) != 0) return 0;
    if (S_ISFIFO(about.st_mode)) return FIONREAD;
    if (S_ISSOCK(about.st_mode) || S_ISCHR(about.st_mode)) return TIOCOUTQ;
    return 0;
}

}  // namespace

struct LineOutput::State {
    State(int descriptor, std::size_t maxBytes)
        : fd(descriptor), bound(maxBytes), unread(unreadRequest(descriptor)) {}

    // A line with its newline, or, when `gap` is set, the place where that
    // many lines were dropped.
    struct Entry {
        std::string text;
        std::uint64_t gap = 0;
    };

    const int fd;
    const std::size_t bound;
    const unsigned long unread;  // the ioctl request for unreadBytes(), or 0
    std::mutex mutex;
    std::condition_variable wake;      // the writer: lines or the end
    std::condition_variable progress;  // the end: finished
    std::deque<Entry> queue;
    std::size_t pending = 0;  // bytes queued or being written
    std::uint64_t dropped = 0;
    std::atomic<std::uint64_t> written{0};  // bytes, as each write returns
    bool broken = false;        // the descriptor refused a write: lines go nowhere
    bool stopping = false;
    bool finished = false;
    std::string partial;  // from the stream: a line not ended yet

    // Under the lock.
    void push(std::string text) {
        if (broken) return;
        if (pending + text.size() > bound) {
            ++dropped;
            if (!queue.empty() && queue.back().gap != 0)
                ++queue.back().gap;
            else
                queue.push_back({{}, 1});
        } else {
            pending += text.size();
            queue.push_back({std::move(text), 0});
        }
        wake.notify_one();
    }

    // Bytes the reader has still to take from the descriptor; -1 when
    // nothing tells.
    long long unreadBytes() const {
        int count = 0;
        if (unread == 0 || ::ioctl(fd, unread, &count) != 0) return -1;
        return count;
    }

    void append(const char* bytes, std::size_t size) {
        std::lock_guard<std::mutex> lock(mutex);
        partial.append(bytes, size);
        std::size_t start = 0;
        for (std::size_t end = partial.find('\n'); end != std::string::npos; end = partial.find('\n', start)) {
            push(partial.substr(start, end + 1 - start));
            start = end + 1;
        }
        partial.erase(0, start);
        // A "line" that never ends is still bounded.
        if (partial.size() > bound) push(std::exchange(partial, {}));
    }
};

namespace {

// The most one write hands the descriptor: a write into a pipe returns only
// once all of it is in, so a large one would hide for seconds that its
// reader is still taking bytes.
constexpr std::size_t writeChunk = 4096;

// Writes all of `text`, waiting for the reader as long as it takes, and
// counts what is written as it goes; false when the descriptor refuses
// (closed reader, closed or read-only descriptor).
bool writeAll(LineOutput::State& state, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(state.fd, text.data() + done, std::min(text.size() - done, writeChunk));
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            state.written += static_cast<std::uint64_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor someone made non-blocking: wait for room.
            pollfd room{state.fd, POLLOUT, 0};
            ::poll(&room, 1, -1);
        } else {
            return false;
        }
    }
    return true;
}

void writeLoop(const std::shared_ptr<LineOutput::State>& state) {
    // A reader that goes away must not end the program: the write fails with
    // EPIPE instead, and SIGPIPE stays pending on this thread alone.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::unique_lock<std::mutex> lock(state->mutex);
    for (;;) {
        state->wake.wait(lock, [&] { return !state->queue.empty() || state->stopping; });
        if (state->queue.empty()) {
            state->finished = true;
            state->progress.notify_all();
            return;
        }
        std::string batch;
        std::size_t bytes = 0;
        for (LineOutput::State::Entry& entry : state->queue) {
            if (entry.gap != 0) {
                batch += droppedLinesLine(entry.gap) + '\n';
            } else {
                bytes += entry.text.size();
                batch += entry.text;
            }
        }
        state->queue.clear();
        lock.unlock();
        const bool ok = writeAll(*state, batch);
        lock.lock();
        state->pending -= bytes;
        if (!ok && !state->broken) {
            state->broken = true;
            state->pending = 0;
            state->queue.clear();
        }
        state->progress.notify_all();
    }
}

ssize_t streamWrite(void* cookie, const char* bytes, std::size_t size) {
    static_cast<LineOutput::State*>(cookie)->append(bytes, size);
    return static_cast<ssize_t>(size);  // taken: a dropped line is counted, not an error
}

}  // namespace

LineOutput::LineOutput(int fd, std::size_t bound, std::chrono::milliseconds exitGrace)
    : state_(std::make_shared<State>(fd, bound)), exitGrace_(exitGrace) {
    cookie_io_functions_t io{};
    io.write = streamWrite;
    stream_ = ::fopencookie(state_.get(), "w", io);
    if (stream_) std::setvbuf(stream_, nullptr, _IOLBF, BUFSIZ);
    writer_ = std::thread([state = state_] { writeLoop(state); });
}

LineOutput::~LineOutput() {
    if (stream_) std::fclose(stream_);  // its last bytes, even without a newline
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->partial.empty()) state_->push(std::exchange(state_->partial, {}));
    state_->stopping = true;
    state_->wake.notify_one();
    // The reader is moving while either count changes: bytes written, or
    // bytes waiting in the descriptor. Any move, however small, starts the
    // grace again; a reader that keeps taking bytes gets every line.
    using Clock = std::chrono::steady_clock;
    const auto look = std::clamp<std::chrono::milliseconds>(exitGrace_ / 4, std::chrono::milliseconds(1),
                                                             std::chrono::milliseconds(100));
    std::pair<std::uint64_t, long long> seen{state_->written, state_->unreadBytes()};
    Clock::time_point moved = Clock::now();
    while (!state_->progress.wait_for(lock, look, [&] { return state_->finished; })) {
        const std::pair<std::uint64_t, long long> now{state_->written, state_->unreadBytes()};
        if (now != seen) {
            seen = now;
            moved = Clock::now();
        } else if (Clock::now() - moved >= exitGrace_) {
            break;
        }
    }
    const bool finished = state_->finished;
    lock.unlock();
    if (finished)
        writer_.join();
    else
        writer_.detach();  // blocked in write on a reader that stopped
}

void LineOutput::writeLine(std::string_view line) {
    std::string text(line);
    text += '\n';
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->push(std::move(text));
}

std::uint64_t LineOutput::dropped() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->dropped;
}

}  // namespace velmora
