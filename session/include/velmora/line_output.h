// Lines for a reader that may stop reading. A program that writes its lines
// straight to a pipe stops in `write` once the pipe is full and nobody reads
// it; for the dialog that would freeze every window with it. Here lines go
// into a queue that a thread of its own writes to the descriptor, so the
// writer of a line never waits for the reader.
//
// The queue holds at most `bound` bytes of lines. While the reader keeps up
// nothing is lost and the order is kept. Past the bound whole lines are
// dropped and counted, and where they were dropped the reader gets one line
// saying how many (droppedLinesLine), once it reads again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

namespace velmora {

// What the reader gets where `count` lines were dropped.
std::string droppedLinesLine(std::uint64_t count);

class LineOutput {
public:
    // A megabyte: over half an hour of a session's lines at 30 frames a
    // second, and memory that no stalled reader can make grow further.
    static constexpr std::size_t defaultBound = std::size_t{1} << 20;
    // How long the end waits while the reader takes nothing more.
    static constexpr std::chrono::milliseconds defaultExitGrace{2000};

    // Writes to `fd`, which stays the caller's and must stay open until the
    // output has gone.
    explicit LineOutput(int fd, std::size_t bound = defaultBound,
                        std::chrono::milliseconds exitGrace = defaultExitGrace);
    // Closes stream(), then waits for what is queued to be written while the
    // reader keeps taking it, byte by byte as it reads (a pipe's unread bytes,
    // a socket's or terminal's output queue, and each write as it returns);
    // gives up after `exitGrace` in which the reader took nothing, leaving the
    // thread blocked in `write` to end with the process.
    //
    // There is no bound in all: a reader that keeps taking bytes, however
    // slowly, gets every line. It is the reader that asked for them, and the
    // wait cannot outlast its taking the queue's bound, nor its stopping by
    // more than `exitGrace`.
    ~LineOutput();
    LineOutput(const LineOutput&) = delete;
    LineOutput& operator=(const LineOutput&) = delete;

    // Queues `line` and a newline.
    void writeLine(std::string_view line);

    // A stdio stream onto the queue, for code that prints (line-buffered: each
    // line is queued as it ends). Owned by this object.
    std::FILE* stream() const { return stream_; }

    // Lines dropped so far because the queue was full.
    std::uint64_t dropped() const;

    struct State;  // shared with the writer thread, which may outlive this object

private:
    std::shared_ptr<State> state_;
    std::chrono::milliseconds exitGrace_;
    std::FILE* stream_ = nullptr;
    std::thread writer_;  // last: starts once everything above exists
};

}  // namespace velmora
