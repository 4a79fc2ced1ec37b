// The window evaluator of the fast scan: a cascade laid out for one integral
// image layout, and the rows of one pyramid level to evaluate. Compiled for
// several instruction sets and chosen at run time (Google Highway).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmora::haar {

// Corner offsets of a rectangle sum, top-left, top-right, bottom-left,
// bottom-right, in elements of the level's sum layout.
using Corners = std::int32_t[4];

struct KernelStump {
    Corners rect[3];
    float weight[3];
    std::int32_t integerWeight[3];  // the same, where KernelCascade::integerWeights
    float threshold, left, right;
};

struct KernelStage {
    int first, count;
    double threshold;
};

struct KernelCascade {
    const KernelStump* stumps;
    const KernelStage* stages;
    int nstages;
    Corners norm;  // the variance rectangle
    double normArea;
    // Whether every weight is an integer and every feature's weighted sum of
    // 8-bit pixels stays below 2^24 in magnitude: then the float arithmetic
    // of a feature is exact, and integer arithmetic gives the same value.
    bool integerWeights;
};

struct KernelLevel {
    // Integral images of the pixels and of their squares. With step 2 every
    // row holds the even columns and then, from half the stride on, the odd
    // ones, so that windows two columns apart are neighbouring elements. The
    // square sums wrap around in 32 bits as OpenCV's do; a window's sum of
    // squares is below 2^31, so its difference comes out right.
    const std::int32_t* sum;
    const std::int32_t* sqsum;
    int stride;  // of both
    int step;   // between windows, in rows and columns
    int width;  // window positions per row: x < width
};

// Evaluates the windows of rows y0, y0 + step, ... below y1 and appends
// the positions (x, y) of those that pass every stage, visiting windows
// exactly as OpenCV does: a window that fails the first stage skips the
// next position.
using ScanRowsFn = void (*)(const KernelCascade&, const KernelLevel&, int y0, int y1,
                            std::vector<std::int32_t>& hitsXY);

enum class Kernel {
    // The best compiled target that this CPU supports (or that a test's
    // hwy::SetSupportedTargetsForTest allows).
    Dispatched,
    // HWY_STATIC_DISPATCH: the target that the compile flags guarantee on
    // every CPU they build for; with Debian's amd64 flags, Highway's scalar
    // target.
    Baseline,
};

ScanRowsFn scanRowsFunction(Kernel kernel);
// The targets compiled into the kernel that this CPU supports, best first
// (Highway's target bits).
std::vector<std::int64_t> compiledTargets();
// Highway's names of the targets that Dispatched and Baseline run now.
std::string dispatchedTargetName();
std::string baselineTargetName();
// Widest vector any kernel may use, in float lanes (for padding).
constexpr int maxLanes = 16;

}  // namespace velmora::haar
