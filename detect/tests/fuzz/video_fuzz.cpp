// Reading any bytes as a video, as the tool reads a file it was given:
// opening, decoding the first frames, laying them as they are shown and
// resampling them to square pixels, taking the other streams' packets. It
// must end in frames, a refusal or damage, never a fault.
#include "velmora/video_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace {

// Big frames only cost time here, and the tool refuses them anyway.
constexpr long long maxFuzzPixels = 512 * 512;
constexpr int framesRead = 6;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The reader takes a descriptor, never a name: the bytes go into a file
    // that lives in memory only.
    velmora::FileDescriptor file(::memfd_create("video_fuzz", MFD_CLOEXEC));
    if (!file) return 0;
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(file.get(), data + done, size - done);
        if (n <= 0) return 0;
        done += static_cast<std::size_t>(n);
    }
    const auto sizeCheck = [](cv::Size s) {
        return static_cast<long long>(s.width) * s.height > maxFuzzPixels ? std::string("too large") : std::string();
    };
    velmora::VideoRefusal refusal;
    const std::unique_ptr<velmora::VideoInput> input =
        velmora::VideoInput::open(std::move(file), "input", maxFuzzPixels, sizeCheck, true, refusal);
    if (!input) return 0;
    velmora::VideoFrame frame;
    for (int i = 0; i < framesRead && input->nextFrame(frame); ++i) {
        const cv::Mat shown = input->squarePixels(frame.image);
        if (shown.empty() || frame.image.type() != CV_8UC3) __builtin_trap();
        while (velmora::Packet p = input->takeOtherPacket()) {
        }
    }
    (void)input->damage();
    return 0;
}
