// What scaling a marked frame for the screen costs a session: bilinear
// against INTER_AREA, for cameras from 720p to 8K on common screens, on the
// textured scene of the live benchmark (three photos without people).
//
// With --images=DIR it also writes, for each case, the scaled frame both
// ways and a 4x enlarged crop of each, to look at side by side.
#include "velmora/session.h"

#include "bench_start.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace velmora::bench {
namespace {

struct Case {
    const char* name;
    cv::Size frame;
    cv::Size room;  // a screen's free area, less a window frame
};

const std::vector<Case> cases{
    {"720p on 1366x768", {1280, 720}, {1358, 700}},
    {"1080p on 1366x768", {1920, 1080}, {1358, 700}},
    {"1080p on 1280x800", {1920, 1080}, {1272, 760}},
    {"4K on 1920x1080", {3840, 2160}, {1912, 1012}},
    {"4K on 1366x768", {3840, 2160}, {1358, 700}},
    {"8K on 1280x800", {7680, 4320}, {1272, 760}},
};

double processCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

cv::Mat scene(cv::Size size) {
    const std::string dir = VELMORA_PHOTO_DIR;
    std::vector<cv::Mat> parts;
    const int third = size.width / 3;
    for (const char* photo : {"chelsea.png", "coffee.png", "rocket.jpg"}) {
        const cv::Mat p = cv::imread(dir + "/" + photo, cv::IMREAD_COLOR);
        const int width = parts.size() < 2 ? third : size.width - 2 * third;
        const double f = std::max(static_cast<double>(width) / p.cols, static_cast<double>(size.height) / p.rows);
        cv::Mat scaled;
        cv::resize(p, scaled, {}, f, f, cv::INTER_CUBIC);
        parts.push_back(scaled(cv::Rect((scaled.cols - width) / 2, (scaled.rows - size.height) / 2, width,
                                        size.height)).clone());
    }
    cv::Mat out;
    cv::hconcat(parts, out);
    return out;
}

void scale(benchmark::State& state, const Case& c, int interpolation) {
    const cv::Mat frame = scene(c.frame);
    const cv::Size shown = shownSize(c.frame, c.room);
    cv::Mat out;
    // OpenCV scales on its worker threads too: the CPU time of the whole
    // process, not only of this thread.
    const double cpu0 = processCpuMs();
    for (auto _ : state) {
        cv::resize(frame, out, shown, 0, 0, interpolation);
        benchmark::DoNotOptimize(out.data);
    }
    state.counters["process_cpu_ms"] = (processCpuMs() - cpu0) / static_cast<double>(state.iterations());
    state.counters["reduction"] = static_cast<double>(c.frame.width) / shown.width;
    state.counters["chosen"] = displayInterpolation(c.frame, shown) == interpolation;
}

void writeImages(const std::string& dir) {
    for (const Case& c : cases) {
        const cv::Mat frame = scene(c.frame);
        const cv::Size shown = shownSize(c.frame, c.room);
        std::string stem = dir + "/" + c.name;
        for (char& ch : stem)
            if (ch == ' ') ch = '-';
        for (const auto& [suffix, interpolation] :
             std::vector<std::pair<std::string, int>>{{"linear", cv::INTER_LINEAR}, {"area", cv::INTER_AREA}}) {
            cv::Mat out;
            cv::resize(frame, out, shown, 0, 0, interpolation);
            cv::imwrite(stem + "-" + suffix + ".png", out);
            // The coffee cup's rim and the cat's fur: fine detail at the middle.
            const cv::Rect crop(out.cols / 2 - 80, out.rows / 2 - 60, 160, 120);
            cv::Mat zoomed;
            cv::resize(out(crop), zoomed, {}, 4, 4, cv::INTER_NEAREST);
            cv::imwrite(stem + "-" + suffix + "-crop.png", zoomed);
        }
    }
}

}  // namespace
}  // namespace velmora::bench

int main(int argc, char** argv) {
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--images=", 9) == 0) {
            velmora::bench::writeImages(argv[i] + 9);
            return 0;
        }
        rest.push_back(argv[i]);
    }
    for (const velmora::bench::Case& c : velmora::bench::cases) {
        benchmark::RegisterBenchmark((std::string(c.name) + "/linear").c_str(),
                                     [&c](benchmark::State& s) { velmora::bench::scale(s, c, cv::INTER_LINEAR); })
            ->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark((std::string(c.name) + "/area").c_str(),
                                     [&c](benchmark::State& s) { velmora::bench::scale(s, c, cv::INTER_AREA); })
            ->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    int count = static_cast<int>(rest.size());
    if (!velmora::bench::startBenchmark(count, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
