// A cascade as one of OpenCV's cascade files declares it, checked while it
// is read: building the model is the validation. OpenCV's loader takes the
// file's numbers on trust (a feature index past the feature list, a rectangle
// outside the window or an LBP cascade without categories load without
// complaint and crash the first detection), so nothing reaches OpenCV that
// did not first become a model. Both of OpenCV's formats read into the same
// model: the trained "cascade" format and the old Haar format, whose trees
// are renumbered here as OpenCV renumbers them on load.
#pragma once

#include "stump_cascade.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {

// A cascade is a few megabytes at most; anything far larger is no cascade,
// and reading it whole would only cost memory.
inline constexpr std::uintmax_t maxCascadeFileBytes = 64u << 20;
// Detection windows are tens of pixels; this keeps every area in an int.
inline constexpr int maxCascadeWindow = 4096;

struct CascadeRect {
    int x = 0, y = 0, width = 0, height = 0;
    double weight = 0;  // LBP cells have none
};

struct CascadeFeature {
    // Haar: one to three weighted rectangles. LBP: one cell of its 3x3 grid.
    std::vector<CascadeRect> rects;
    bool tilted = false;  // turned by 45 degrees (Haar only)
};

// A split of a tree. A link above 0 is the number of a later node; 0 or
// below is a leaf, -link its index, as in OpenCV's current format.
struct CascadeNode {
    int left = 0, right = 0;
    int feature = 0;
    double threshold = 0;         // Haar
    std::vector<int> categories;  // LBP: the bit set of the codes that go left
};

struct CascadeTree {
    std::vector<CascadeNode> nodes;
    std::vector<double> leaves;  // nodes + 1 of them
};

struct CascadeStage {
    double threshold = 0;
    std::vector<CascadeTree> trees;
};

struct CascadeModel {
    enum class Format { Current, OldHaar } format = Format::Current;
    enum class Features { Haar, Lbp } features = Features::Haar;
    cv::Size window;
    std::vector<CascadeFeature> featureList;
    std::vector<CascadeStage> stages;
    // The stage and tree counts that the file declares, where it declares
    // them, are the ones it holds.
    bool countsAsDeclared = true;
};

// Why a file's content cannot be a cascade, in a few words for the user.
struct CascadeProblem : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Why the text of a cascade file would crash OpenCV's own reader before any
// cascade is looked at (a NUL byte, a file cut inside a tag); empty if it
// would not.
std::string cascadeTextProblem(const std::string& content);

// Walks the first top-level node of a parsed cascade file once. Throws
// CascadeProblem when it holds no cascade or anything out of the bounds that
// it declares.
CascadeModel readCascadeModel(const cv::FileNode& root);

// The part of a model that the fast scan covers: a Haar cascade of stumps
// over upright features, in a window small enough for the scan's exact
// integer sums. Empty for every other sound cascade (LBP, tilted features,
// deeper trees), which OpenCV's own scan serves.
std::optional<StumpCascade> stumpCascade(const CascadeModel& model);

}  // namespace velmora
