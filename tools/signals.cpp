#include "signals.h"

#include "output_folder.h"

namespace velmora::tool {

volatile std::sig_atomic_t interrupted = 0;

namespace {

void onInterrupt(int signal) {
    // A second signal does not wait for the frame: a camera that hangs must
    // not hold the user hostage. The PNG being written goes with the process.
    if (interrupted) {
        removePendingOutput();
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    }
    interrupted = signal;
}

}  // namespace

void catchInterrupts() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

}  // namespace velmora::tool
