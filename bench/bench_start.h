// The benchmarks' common start.
#pragma once

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace velmora::bench {

// --threads=N sets OpenCV's worker threads (default: OpenCV's own choice, as
// the programs run); everything else goes to Google Benchmark. False, after
// saying so, for an argument that neither knows.
inline bool startBenchmark(int argc, char** argv) {
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strncmp(argv[i], "--threads=", 10) == 0)
            cv::setNumThreads(std::atoi(argv[i] + 10));
        else
            args.push_back(argv[i]);
    }
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());
    return !benchmark::ReportUnrecognizedArguments(count, args.data());
}

}  // namespace velmora::bench
