// What scaling a marked frame for the screen costs a session: bilinear
// against INTER_AREA, for cameras from 720p to 8K on common screens, on the
// photos without people, tiled at their own size.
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

// The photos without people, brick and cat fur among them, tiled at their own
// size: a camera's full detail at every size (photos enlarged to 4K would
// have none left for the scaling to lose).
cv::Mat scene(cv::Size size) {
    const std::string dir = VELMORA_PHOTO_DIR;
    std::vector<cv::Mat> tiles;
    for (const char* photo : {"brick.png", "chelsea.png", "coffee.png", "rocket.jpg"})
        tiles.push_back(cv::imread(dir + "/" + photo, cv::IMREAD_COLOR));
    cv::Mat out(size, CV_8UC3);
    std::size_t next = 0;
    for (int y = 0; y < size.height; y += 300) {
        for (int x = 0; x < size.width;) {
            const cv::Mat& t = tiles[next++ % tiles.size()];
            const int w = std::min({t.cols, size.width - x});
            const int h = std::min({300, t.rows, size.height - y});
            t(cv::Rect(0, 0, w, h)).copyTo(out(cv::Rect(x, y, w, h)));
            x += w;
        }
    }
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
            // The first tile, the brick wall: the finest texture.
            const cv::Rect crop(0, 0, std::min(160, out.cols), std::min(120, out.rows));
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
