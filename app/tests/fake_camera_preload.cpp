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
//
// With VELMORA_TEST_CAMERA_AGES naming a file, each frame carries its number
// in a row of black and white blocks at its top left, and each image the
// program shows (cv::imshow) adds a line to that file: the frame's number,
// how long ago the camera captured it (its due time), in milliseconds, and
// how many pixels of pure marker blue it holds (on every 16th image, -1 on
// the others); "- - N" for an image without a readable number. The live benchmark reads it.
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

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

// Frame numbers on the frames, for the ages of the frames shown: 24 bits of
// number and 8 of check, each an 8x8 block, so that they survive a frame
// scaled down to half its size.
constexpr int stampBlock = 8;
constexpr int stampBits = 32;
constexpr unsigned stampCheck = 0xa5u;

struct Ages {
    std::FILE* file = nullptr;
    std::vector<Clock::time_point> due;  // of each frame delivered, by number
    cv::Size frameSize;
};
Ages ages;  // under replayMutex

bool agesWanted() {
    static const bool wanted = [] {
        const char* path = std::getenv("VELMORA_TEST_CAMERA_AGES");
        return path && *path;
    }();
    return wanted;
}

void stamp(cv::Mat& frame, unsigned number) {
    const unsigned word = (number & 0xffffffu) | stampCheck << 24;
    for (int bit = 0; bit < stampBits && (bit + 1) * stampBlock <= frame.cols && stampBlock <= frame.rows; ++bit)
        frame(cv::Rect(bit * stampBlock, 0, stampBlock, stampBlock))
            .setTo(cv::Scalar::all((word >> bit) & 1u ? 255 : 0));
}

// The number stamped on a frame shown at `shown`'s size; -1 when there is none.
long stampOf(const cv::Mat& shown, cv::Size frameSize) {
    if (shown.type() != CV_8UC3 || frameSize.width <= 0 || shown.cols > frameSize.width) return -1;
    const double f = static_cast<double>(shown.cols) / frameSize.width;
    unsigned word = 0;
    for (int bit = 0; bit < stampBits; ++bit) {
        const int x = static_cast<int>((bit * stampBlock + stampBlock / 2) * f);
        const int y = static_cast<int>(stampBlock / 2 * f);
        if (x >= shown.cols || y >= shown.rows) return -1;
        const cv::Vec3b p = shown.at<cv::Vec3b>(y, x);
        if (p[0] + p[1] + p[2] >= 3 * 128) word |= 1u << bit;
    }
    return word >> 24 == stampCheck ? static_cast<long>(word & 0xffffffu) : -1;
}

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
    const bool read = real(self, image);
    if (read && agesWanted()) {
        cv::Mat frame = image.getMat();
        std::lock_guard<std::mutex> lock(replayMutex);
        stamp(frame, static_cast<unsigned>(ages.due.size()));
        ages.due.push_back(due);
        ages.frameSize = frame.size();
    }
    return read;
}

// void cv::imshow(const cv::String& winname, cv::InputArray mat)
extern "C" void fakeCameraShow(const std::string& window, const cv::_InputArray& image) __asm__(
    "_ZN2cv6imshowERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_InputArrayE");
extern "C" void fakeCameraShow(const std::string& window, const cv::_InputArray& image) {
    static const auto real = next<void (*)(const std::string&, const cv::_InputArray&)>(
        "_ZN2cv6imshowERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEERKNS_11_InputArrayE");
    if (agesWanted()) {
        const Clock::time_point now = Clock::now();
        const cv::Mat shown = image.getMat();
        // Counted on every 16th image only: the count costs the program's
        // own thread time that the benchmark would take for the program's.
        static long shows = 0;
        int blue = -1;
        if (shows++ % 16 == 0 && shown.type() == CV_8UC3) {
            cv::Mat mask;
            cv::inRange(shown, cv::Scalar(255, 0, 0), cv::Scalar(255, 0, 0), mask);
            blue = cv::countNonZero(mask);
        }
        std::lock_guard<std::mutex> lock(replayMutex);
        if (!ages.file) ages.file = std::fopen(std::getenv("VELMORA_TEST_CAMERA_AGES"), "w");
        const long number = stampOf(shown, ages.frameSize);
        if (ages.file) {
            if (number >= 0 && static_cast<std::size_t>(number) < ages.due.size())
                std::fprintf(ages.file, "%ld %.2f %d\n", number,
                             std::chrono::duration<double, std::milli>(now - ages.due[number]).count(), blue);
            else
                std::fprintf(ages.file, "- - %d\n", blue);
            std::fflush(ages.file);
        }
    }
    real(window, image);
}
