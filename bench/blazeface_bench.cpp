// BlazeFace beside the Haar cascade, per frame, at camera and photo sizes:
// what the detector costs, tiled pass included, for batch work. The frame
// routine's stage is timed as velmora-detect runs it (every face). CPU time
// is the whole process's, OpenCV's worker threads included: on a loaded
// machine it varies less than the wall time. And one pass of each model on
// each engine, XNNPACK and OpenCV's DNN, on one thread, in turn.
#include "velmora/detect.h"
#include "velmora/session.h"
#include "bench/bench_start.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

using namespace velmora;

namespace {

FaceCascade cascade;
FaceCascade noNested;
BlazeFace blazeFace;

// A portrait at a third of the frame's height, on a photo without people
// stretched to the frame: one face, and a whole frame of scenery to search.
cv::Mat sceneWithPortrait(cv::Size size) {
    const std::string dir = VELMORA_PHOTO_DIR;
    cv::Mat frame;
    cv::resize(cv::imread(dir + "/coffee.png", cv::IMREAD_COLOR), frame, size, 0, 0, cv::INTER_LINEAR);
    const cv::Mat portrait = cv::imread(dir + "/grace_hopper_512x512.jpg", cv::IMREAD_COLOR);
    cv::Mat small;
    const int side = size.height / 3;
    cv::resize(portrait, small, {side, side}, 0, 0, cv::INTER_AREA);
    small.copyTo(frame(cv::Rect(size.width / 2, size.height / 3, side, side)));
    return frame;
}

std::string loadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

void haarStage(benchmark::State& state, cv::Mat frame) {
    std::size_t faces = 0;
    for (auto _ : state) faces = detectFrame(frame, cascade, noNested, 1.0, FaceSearch::All).faces.size();
    state.counters["faces"] = static_cast<double>(faces);
}

void blazeFaceStage(benchmark::State& state, cv::Mat frame) {
    std::size_t faces = 0;
    for (auto _ : state)
        faces = detectFrameBlazeFace(frame, blazeFace, 1.0, FaceSearch::All, blazeFaceDefaultMinConfidence)
                    .faces.size();
    state.counters["faces"] = static_cast<double>(faces);
    state.counters["passes"] = static_cast<double>(tilePlan(frame.size(), blazeFace.inputSide()).size());
}

double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A pass on XNNPACK, then one on OpenCV's DNN, over and over: the two meet
// the same load, which on a shared machine drifts by more than they differ.
// Each engine's CPU time a pass, and XNNPACK's as a share of OpenCV's.
void passOnEachEngine(benchmark::State& state, BlazeFace* xnnpack, BlazeFace* opencv, cv::Mat square) {
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    double spent[2] = {0, 0};
    for (auto _ : state) {
        for (int engine = 0; engine < 2; ++engine) {
            const double start = processCpuSeconds();
            benchmark::DoNotOptimize((engine ? opencv : xnnpack)->detectOnce(square, blazeFaceDefaultMinConfidence));
            spent[engine] += processCpuSeconds() - start;
        }
    }
    cv::setNumThreads(threads);
    const double passes = static_cast<double>(state.iterations());
    state.counters["xnnpack_ms"] = 1e3 * spent[0] / passes;
    state.counters["opencv_ms"] = 1e3 * spent[1] / passes;
    state.counters["xnnpack_share"] = spent[0] / spent[1];
}

}  // namespace

int main(int argc, char** argv) {
    if (!bench::startBenchmark(argc, argv)) return 2;
    silenceLibraryLog();
    std::string why;
    const std::string cascadePath = std::string(VELMORA_CASCADE_DIR) + "/" + faceCascadeFile;
    if (!loadCascade(cascade, cascadePath, &why)) {
        std::fprintf(stderr, "cannot load the cascade %s: %s\n", cascadePath.c_str(), why.c_str());
        return 2;
    }
    const std::string modelPath = std::string(VELMORA_MODEL_DIR) + "/" + blazeFaceDefaultModel;
    if (!loadBlazeFace(blazeFace, modelPath, &why)) {
        std::fprintf(stderr, "cannot load the model %s: %s\n", modelPath.c_str(), why.c_str());
        return 2;
    }
    // Both shipped models on both engines, for the passes side by side.
    static BlazeFace engines[2][2];
    const std::string models[] = {blazeFaceDefaultModel, blazeFaceFrontModel};
    for (int m = 0; m < 2; ++m) {
        const std::string path = std::string(VELMORA_MODEL_DIR) + "/" + models[m];
        for (const BlazeFaceEngine engine : {BlazeFaceEngine::XNNPACK, BlazeFaceEngine::OpenCV}) {
            BlazeFace& model = engines[m][engine == BlazeFaceEngine::OpenCV];
            if (!loadBlazeFace(model, path, &why, engine) || model.engine() != engine) {
                std::fprintf(stderr, "cannot load the model %s on the engine asked for: %s\n", path.c_str(),
                             why.c_str());
                return 2;
            }
        }
        const int side = engines[m][0].inputSide();
        const std::string name = "pass/" + std::to_string(side) + "x" + std::to_string(side);
        benchmark::RegisterBenchmark(name.c_str(), passOnEachEngine, &engines[m][0], &engines[m][1],
                                     sceneWithPortrait({side, side}))
            ->Unit(benchmark::kMillisecond)
            ->MeasureProcessCPUTime()
            ->UseRealTime();
    }
    for (const cv::Size size : {cv::Size(640, 480), cv::Size(1280, 720), cv::Size(4000, 3000)}) {
        const cv::Mat frame = sceneWithPortrait(size);
        const std::string label = std::to_string(size.width) + "x" + std::to_string(size.height);
        const bool large = size.area() > 4'000'000;
        auto* haar = benchmark::RegisterBenchmark(("haar/" + label).c_str(), haarStage, frame);
        auto* dnn = benchmark::RegisterBenchmark(("blazeface/" + label).c_str(), blazeFaceStage, frame);
        for (auto* b : {haar, dnn}) {
            b->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
            if (large) b->Iterations(1);
        }
    }
    std::printf("OpenCV %s, %d worker threads; load average %s\n", CV_VERSION, cv::getNumThreads(),
                loadAverage().c_str());
    benchmark::RunSpecifiedBenchmarks();
    std::printf("\nload average at the end: %s\n", loadAverage().c_str());
    benchmark::Shutdown();
    return 0;
}
