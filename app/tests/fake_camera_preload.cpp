// Camera 0 for the real, unchanged velmora binary in end-to-end tests:
// preloaded (LD_PRELOAD), it takes over OpenCV's opening of a camera by
// index, so that camera 0 replays the video file named by
// VELMORA_TEST_CAMERA_VIDEO, paced at 30 frames per second by wall-clock time
// as a camera delivers them, and ends at the video's end as an unplugged
// camera does. Any other index, or without the variable, opens as usual.
#include <opencv2/videoio.hpp>

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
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
};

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
    replay = Replay{true, Clock::now(), 0};
}

// bool cv::VideoCapture::read(cv::OutputArray)
extern "C" bool fakeCameraRead(void* self, const cv::_OutputArray& image) __asm__(
    "_ZN2cv12VideoCapture4readERKNS_12_OutputArrayE");
extern "C" bool fakeCameraRead(void* self, const cv::_OutputArray& image) {
    static const auto real = next<bool (*)(void*, const cv::_OutputArray&)>(
        "_ZN2cv12VideoCapture4readERKNS_12_OutputArrayE");
    Clock::time_point due;
    {
        std::lock_guard<std::mutex> lock(replayMutex);
        if (!replay.active) return real(self, image);
        due = replay.start + replay.frames++ * framePeriod;
    }
    std::this_thread::sleep_until(due);
    return real(self, image);
}
