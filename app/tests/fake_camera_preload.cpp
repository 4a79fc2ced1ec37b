// Camera 0 for the real, unchanged velmora binary in end-to-end tests:
// preloaded (LD_PRELOAD), it takes over OpenCV's opening of a camera by
// index, so that camera 0 replays the video file named by
// VELMORA_TEST_CAMERA_VIDEO, paced at 30 frames per second by wall-clock time
// as a camera delivers them, and ends at the video's end as an unplugged
// camera does. Any other index, or without the variable, opens as usual.
//
// With VELMORA_TEST_CAMERA_STALL_AFTER=N the camera stalls after N frames, as
// a hung USB camera or a virtual camera whose producer stopped: the next read
// returns nothing for VELMORA_TEST_CAMERA_STALL_SECONDS seconds and then fails
// as V4L2's read timeout does (10 s), or never returns when that is 0.
#include <opencv2/videoio.hpp>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto framePeriod = std::chrono::microseconds(33333);

// One replay at a time, as velmora opens one camera per session: every read
// while it lasts is paced by it. (Captures are moved after opening, so the
// object opened is not the object read.) Opening again restarts the clock.
struct Replay {
    bool active = false;
    Clock::time_point start;
    long frames = 0;  // delivered so far
    long stallAfter = std::numeric_limits<long>::max();
    long stallSeconds = 0;  // 0: the stalled read never returns
};

long numberFrom(const char* variable, long otherwise) {
    const char* text = std::getenv(variable);
    return text && *text ? std::strtol(text, nullptr, 10) : otherwise;
}

std::mutex replayMutex;
Replay replay;

template <typename Function>
Function next(const char* symbol) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
}

}  // namespace

// cv::VideoCapture::VideoCapture(int index, int apiPreference)
extern "C" void fakeCameraOpen(void* self, int index, int apiPreference) __asm__("_ZN2cv12VideoCaptureC1Eii");
extern "C" void fakeCameraOpen(void* self, int index, int apiPreference) {
    const char* video = std::getenv("VELMORA_TEST_CAMERA_VIDEO");
    if (index != 0 || !video) {
        static const auto real = next<void (*)(void*, int, int)>("_ZN2cv12VideoCaptureC1Eii");
        real(self, index, apiPreference);
        return;
    }
    auto* capture = new (self) cv::VideoCapture();
    capture->open(video, cv::CAP_FFMPEG);
    std::lock_guard<std::mutex> lock(replayMutex);
    replay = Replay{true, Clock::now(), 0,
                    numberFrom("VELMORA_TEST_CAMERA_STALL_AFTER", std::numeric_limits<long>::max()),
                    numberFrom("VELMORA_TEST_CAMERA_STALL_SECONDS", 0)};
}

// bool cv::VideoCapture::read(cv::OutputArray)
extern "C" bool fakeCameraRead(void* self, const cv::_OutputArray& image) __asm__(
    "_ZN2cv12VideoCapture4readERKNS_12_OutputArrayE");
extern "C" bool fakeCameraRead(void* self, const cv::_OutputArray& image) {
    static const auto real = next<bool (*)(void*, const cv::_OutputArray&)>(
        "_ZN2cv12VideoCapture4readERKNS_12_OutputArrayE");
    Clock::time_point due;
    long stallSeconds = -1;
    {
        std::lock_guard<std::mutex> lock(replayMutex);
        if (!replay.active) return real(self, image);
        if (replay.frames >= replay.stallAfter)
            stallSeconds = replay.stallSeconds;
        else
            due = replay.start + replay.frames++ * framePeriod;
    }
    if (stallSeconds == 0)
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    if (stallSeconds > 0) {
        std::this_thread::sleep_for(std::chrono::seconds(stallSeconds));
        return false;
    }
    std::this_thread::sleep_until(due);
    return real(self, image);
}
