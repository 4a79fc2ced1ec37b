// The face stage against OpenCV's plain multi-scale scan, the whole
// per-frame work against the face stage, and the fast scan alone against
// OpenCV's at one size on one thread, on frames made from the test photos.
// Prints Google Benchmark's own table, then the ratios that the project's
// speed targets are stated in.
#include "velmora/detect.h"
#include "velmora/session.h"
#include "bench/bench_start.h"
#include "detect/haar/haar_scan.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace velmora;

namespace {

struct Photo {
    const char* file;
    const char* name;
    bool portrait;  // a person's face is in it
};
// Three portraits (camera.png's face is small and turned), three photos
// without people, and a texture without a face (brick.png): there most
// windows pass the first stages, which makes it the scan's worst case.
const std::vector<Photo> photos{
    {"grace_hopper_512x512.jpg", "grace", true}, {"astronaut.png", "astronaut", true},
    {"camera.png", "camera", true},              {"coffee.png", "coffee", false},
    {"rocket.jpg", "rocket", false},             {"chelsea.png", "chelsea", false},
    {"brick.png", "brick", false},
};
const std::vector<cv::Size> frameSizes{{640, 480}, {1280, 720}};

struct Frame {
    std::string label;  // "640x480/grace"
    cv::Size size;
    cv::Mat colour;     // what a camera would deliver
    cv::Mat detection;  // grey, equalised: what the face stage sees (scale 1)
    bool portrait = false;
    std::size_t plainFaces = 0;
    std::size_t largestFaces = 0;
};

FaceCascade cascade;
FaceCascade noNested;
std::vector<Frame> frames;

// Every iteration's own figures, by frame label. The ratios are taken per
// iteration, between two searches run back to back, and then the median of
// those: on a shared machine that cancels most of the load from elsewhere,
// which a ratio of two separately taken times does not.
struct Samples {
    std::vector<double> stageMs, plainMs, stageOverPlain;  // Search
    std::vector<double> wholeMs, restMs, wholeOverStage;   // WholeFrame
    std::vector<double> fastMs, openCvMs, fastOverOpenCv;  // SingleSize
};
std::map<std::string, Samples> samples;

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The photo scaled to fit the frame and centred on black, as a camera
// picture of a print would keep its proportions.
cv::Mat letterboxed(const cv::Mat& photo, cv::Size size) {
    const double f = std::min(double(size.width) / photo.cols, double(size.height) / photo.rows);
    cv::Mat fitted;
    cv::resize(photo, fitted, {}, f, f, f < 1 ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::Mat frame(size, CV_8UC3, cv::Scalar::all(0));
    fitted.copyTo(frame(cv::Rect((size.width - fitted.cols) / 2, (size.height - fitted.rows) / 2,
                                 fitted.cols, fitted.rows)));
    return frame;
}

cv::Mat detectionImage(const cv::Mat& colour) {
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    cv::equalizeHist(grey, grey);
    return grey;
}

// OpenCV's own call with the face stage's numbers and no search strategy.
std::vector<cv::Rect> plainScan(const cv::Mat& image) {
    std::vector<cv::Rect> faces;
    cascade.classifier().detectMultiScale(image, faces, faceStageParams.scaleFactor, faceStageParams.minNeighbors, 0,
                             faceStageParams.minSize, faceStageParams.maxSize);
    return faces;
}

double elapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

// Times `a` and `b` back to back, `a` first when `aFirst`: in alternating
// order over the iterations, both see the same machine.
template <class A, class B>
std::pair<double, double> timedPair(bool aFirst, A a, B b) {
    double msA = 0;
    double msB = 0;
    for (int k = 0; k < 2; ++k) {
        const auto t0 = std::chrono::steady_clock::now();
        if ((k == 0) == aFirst) {
            a();
            msA = elapsedMs(t0);
        } else {
            b();
            msB = elapsedMs(t0);
        }
    }
    return {msA, msB};
}

void registerFrame(const Frame& f) {
    using Counter = benchmark::Counter;
    // Both searches in every iteration, in alternating order, so that both
    // see the same machine: on a shared machine, load that comes and goes
    // between two separate benchmarks would decide a 5 % comparison.
    benchmark::RegisterBenchmark(("Search/" + f.label).c_str(), [&f](benchmark::State& state) {
        Samples& mine = samples[f.label];
        double stageMs = 0;
        double plainMs = 0;
        bool stageFirst = true;
        for (auto _ : state) {
            const auto [stage, plain] = timedPair(
                stageFirst, [&] { benchmark::DoNotOptimize(findLargestFace(cascade, f.detection, faceStageParams)); },
                [&] { benchmark::DoNotOptimize(plainScan(f.detection)); });
            stageFirst = !stageFirst;
            stageMs += stage;
            plainMs += plain;
            mine.stageMs.push_back(stage);
            mine.plainMs.push_back(plain);
            mine.stageOverPlain.push_back(stage / plain);
        }
        state.counters["stage_ms"] = Counter(stageMs, Counter::kAvgIterations);
        state.counters["plain_ms"] = Counter(plainMs, Counter::kAvgIterations);
    })->Unit(benchmark::kMillisecond)->UseRealTime();

    // The whole per-frame work, split by the face stage's own timing of the
    // same call: what is left is grey, reduce, equalise, draw (and the copy).
    benchmark::RegisterBenchmark(("WholeFrame/" + f.label).c_str(), [&f](benchmark::State& state) {
        Samples& mine = samples[f.label];
        cv::Mat working;
        double stageMs = 0;
        double restMs = 0;
        for (auto _ : state) {
            const auto t0 = std::chrono::steady_clock::now();
            // A session copies each camera frame into its working image
            // before marking it; the copy is part of the per-frame work.
            f.colour.copyTo(working);
            const FrameDetections d = detectFrame(working, cascade, noNested, 1.0);
            drawDetections(working, d, 1.0);
            benchmark::DoNotOptimize(working.data);
            const double ms = elapsedMs(t0);
            stageMs += d.detectionMs;
            restMs += ms - d.detectionMs;
            mine.wholeMs.push_back(ms);
            mine.restMs.push_back(ms - d.detectionMs);
            mine.wholeOverStage.push_back(ms / d.detectionMs);
        }
        state.counters["stage_ms"] = Counter(stageMs, Counter::kAvgIterations);
        state.counters["rest_ms"] = Counter(restMs, Counter::kAvgIterations);
    })->Unit(benchmark::kMillisecond)->UseRealTime();

    // The scans alone, at the smallest size the face stage scans (the most
    // windows), on one thread: the evaluator's own speed-up.
    if (f.size != frameSizes.front()) return;
    benchmark::RegisterBenchmark(("SingleSize/" + f.label).c_str(), [&f](benchmark::State& state) {
        Samples& mine = samples[f.label];
        const HaarScanner* fast = cascade.fastScan();
        if (!fast) {
            state.SkipWithError("the fast scan does not serve the cascade");
            return;
        }
        const cv::Size window = searchWindowSizes(cascade.window(), f.size, faceStageParams).front();
        const std::vector<float> scales =
            cascadeScales(fast->window(), f.size, faceStageParams.scaleFactor, window, window);
        const int threads = cv::getNumThreads();
        cv::setNumThreads(1);
        bool fastFirst = true;
        for (auto _ : state) {
            const auto [fastMs, openCvMs] = timedPair(
                fastFirst, [&] { benchmark::DoNotOptimize(fast->scan(f.detection, scales)); },
                [&] { benchmark::DoNotOptimize(rawHitsAtSize(cascade.classifier(), f.detection, window, faceStageParams.scaleFactor)); });
            fastFirst = !fastFirst;
            mine.fastMs.push_back(fastMs);
            mine.openCvMs.push_back(openCvMs);
            mine.fastOverOpenCv.push_back(fastMs / openCvMs);
        }
        cv::setNumThreads(threads);
    })->Unit(benchmark::kMillisecond)->UseRealTime();
}

std::string loadAverage() {
    std::string one, five, fifteen;
    std::ifstream("/proc/loadavg") >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

double worst(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

void printRatios() {
    // A frame counts as "with a face" when it shows a person and the plain
    // scan finds a face in it: that is what lets the largest-first search
    // stop early. A false detection in a photo without people (coffee at
    // 640x480, the brick texture) does not make it one. Every figure is a
    // median over the iterations.
    std::printf("\n| frame | faces plain/largest | face stage ms | plain scan ms | stage / plain | plain / stage | whole frame ms | rest ms |\n");
    std::printf("|---|---|---:|---:|---:|---:|---:|---:|\n");
    std::map<std::string, std::vector<double>> speedUps;     // per size, frames with a face
    std::map<std::string, std::vector<double>> emptyRatios;  // per size, stage / plain without a face
    std::map<std::string, std::vector<double>> emptyStageMs, emptyWholeMs;
    std::vector<double> singleRatios;
    for (const Frame& f : frames) {
        const auto found = samples.find(f.label);
        if (found == samples.end()) continue;  // filtered out
        const Samples& s = found->second;
        if (!s.fastOverOpenCv.empty()) singleRatios.push_back(median(s.fastOverOpenCv));
        if (s.stageOverPlain.empty() || s.restMs.empty()) continue;
        const std::string size = std::to_string(f.size.width) + "x" + std::to_string(f.size.height);
        const double stageOverPlain = median(s.stageOverPlain);
        std::printf("| %s | %zu/%zu | %.2f | %.2f | %.3f | %.1f | %.2f | %.3f |\n", f.label.c_str(), f.plainFaces,
                    f.largestFaces, median(s.stageMs), median(s.plainMs), stageOverPlain, 1 / stageOverPlain,
                    median(s.wholeMs), median(s.restMs));
        if (f.portrait && f.plainFaces > 0) {
            speedUps[size].push_back(1 / stageOverPlain);
        } else {
            emptyRatios[size].push_back(stageOverPlain);
            emptyStageMs[size].push_back(median(s.stageMs));
            emptyWholeMs[size].push_back(median(s.wholeMs));
        }
    }

    std::printf("\n| target | measured | |\n|---|---|---|\n");
    for (const auto& [size, ratios] : emptyRatios)
        std::printf("| without a face, %s: face stage / plain scan <= 0.09 (worst of %zu frames; median %.3f) | %.3f | %s |\n",
                    size.c_str(), ratios.size(), median(ratios), worst(ratios), verdict(worst(ratios) <= 0.09));
    // The speed-ups with a face that the scan had before: none may drop.
    for (const auto& [size, target] : std::map<std::string, double>{{"640x480", 50}, {"1280x720", 134}}) {
        if (speedUps[size].empty()) continue;
        const double m = median(speedUps[size]);
        std::printf("| with a face, %s: plain scan / face stage >= %.0fx (median of %zu frames) | %.1fx | %s |\n",
                    size.c_str(), target, speedUps[size].size(), m, verdict(m >= target));
    }
    if (!emptyStageMs["640x480"].empty()) {
        const std::vector<double>& ms = emptyStageMs["640x480"];
        std::printf("| without a face, 640x480: face stage < 33 ms (worst of %zu frames; median %.2f) | %.2f ms | %s |\n",
                    ms.size(), median(ms), worst(ms), verdict(worst(ms) < 33));
    }
    // A 30 frames-per-second camera leaves 33 ms per frame, and the live
    // loop's key wait takes 10 of them.
    for (const auto& [size, whole] : emptyWholeMs)
        std::printf("| without a face, %s: whole per-frame work < 22 ms (worst of %zu frames; median %.2f) | %.2f ms | %s |\n",
                    size.c_str(), whole.size(), median(whole), worst(whole), verdict(worst(whole) < 22));
    if (!singleRatios.empty())
        std::printf("| fast scan / OpenCV's scan, one size (the smallest), one thread, 640x480 <= 0.10 (median of %zu frames; worst %.3f) | %.3f | %s |\n",
                    singleRatios.size(), worst(singleRatios), median(singleRatios), verdict(median(singleRatios) <= 0.10));
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::startBenchmark(argc, argv)) return 2;

    const std::string cascadePath = std::string(VELMORA_CASCADE_DIR) + "/" + faceCascadeFile;
    if (!loadCascade(cascade, cascadePath)) {
        std::fprintf(stderr, "%s: %s\n", cascadeLoadError.c_str(), cascadePath.c_str());
        return 2;
    }
    for (const cv::Size& size : frameSizes) {
        for (const Photo& p : photos) {
            const std::string path = std::string(VELMORA_PHOTO_DIR) + "/" + p.file;
            const cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
            if (photo.empty()) {
                std::fprintf(stderr, "cannot read %s\n", path.c_str());
                return 2;
            }
            Frame f;
            f.label = std::to_string(size.width) + "x" + std::to_string(size.height) + "/" + p.name;
            f.size = size;
            f.colour = letterboxed(photo, size);
            f.detection = detectionImage(f.colour);
            f.portrait = p.portrait;
            f.plainFaces = plainScan(f.detection).size();
            f.largestFaces = findLargestFace(cascade, f.detection, faceStageParams).size();
            frames.push_back(std::move(f));
        }
    }
    std::printf("OpenCV %s, %d worker threads; fast scan %s on %s; load average %s\n", CV_VERSION,
                cv::getNumThreads(), cascade.fastScan() ? "serves the cascade" : "NOT serving the cascade",
                haar::dispatchedTargetName().c_str(), loadAverage().c_str());
    for (const Frame& f : frames) registerFrame(f);

    benchmark::RunSpecifiedBenchmarks();
    printRatios();
    std::printf("\nload average at the end: %s\n", loadAverage().c_str());
    benchmark::Shutdown();
    return 0;
}
