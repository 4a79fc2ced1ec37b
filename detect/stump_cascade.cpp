/*
 * Reads a Haar cascade file into flat lists of features, stumps and stages, and accepts just the
 * plain kind: upright features, one split per tree, a bounded window. readStumpCascade opens the
 * file, picks one of two layouts and hands the root node to its reader. Both readers share the
 * same checking helpers and return false at the first thing that does not fit; the half-filled
 * cascade is then dropped. Stages refer to stumps by position and stumps to features by index, so
 * the order of appending matters.
 */
#include "detect/stump_cascade.h"

#include <cmath>
#include <limits>

namespace velmora {
namespace {

// OpenCV lowers every stage threshold by this much when it reads a cascade.
constexpr float stageThresholdEps = 1e-5f;

// Beyond these the scan's integer sums could leave the ranges in which it
// computes exactly what OpenCV computes (the window's sum of squares must
// stay below 2^31), and no real cascade comes near them.
constexpr int maxWindowArea = 33025;  // (width - 2) x (height - 2)
constexpr std::size_t maxItems = 1 << 20;

bool isInt(const cv::FileNode& n) { return n.isInt(); }

bool isNumber(const cv::FileNode& n) {
    return (n.isInt() || n.isReal()) && std::isfinite(static_cast<double>(n));
}

bool isSeq(const cv::FileNode& n, std::size_t minSize, std::size_t maxSize) {
    return n.isSeq() && n.size() >= minSize && n.size() <= maxSize;
}

// The N items of a list of exactly N.
template <std::size_t N>
bool items(const cv::FileNode& seq, cv::FileNode (&out)[N]) {
    // The exact size check keeps the loop below from writing past `out`.
    if (!isSeq(seq, N, N)) return false;
    std::size_t i = 0;
    for (const cv::FileNode& n : seq) out[i++] = n;
    return true;
}

// Expects the window to be validated already. Two or three rectangles are accepted, each a list of
// x, y, width, height and weight; an absent `tilted` counts as 0, and a value other than 0 is
// refused.
bool readFeature(const cv::FileNode& node, cv::Size window, HaarFeature& feature) {
    const cv::FileNode rects = node["rects"];
    if (!isSeq(rects, 2, 3)) return false;
    const cv::FileNode tilted = node["tilted"];
    if (!tilted.empty() && !(isInt(tilted) && static_cast<int>(tilted) == 0)) return false;
    std::size_t i = 0;
    for (const cv::FileNode& r : rects) {
        cv::FileNode v[5];
        if (!items(r, v)) return false;
        for (int k = 0; k < 4; ++k)
            if (!isInt(v[k])) return false;
        if (!isNumber(v[4])) return false;
        HaarRect& out = feature.rects[i++];
        out = {static_cast<int>(v[0]), static_cast<int>(v[1]), static_cast<int>(v[2]),
               static_cast<int>(v[3]), static_cast<float>(v[4])};
        // Subtracting from the window avoids the overflow that x + width could have with huge
        // values. In a 20 wide window, x 15 allows a width up to 5.
        if (out.x < 0 || out.y < 0 || out.width <= 0 || out.height <= 0 ||
            out.width > window.width - out.x || out.height > window.height - out.y)
            return false;
    }
    return true;
}

// The side limits come first, so the product is at most 1022 x 1022 and cannot overflow. The area
// limit fits 8-bit pixels: 33025 x 255 x 255 is 2147450625, just below 2^31, while 33026 would
// exceed it.
bool validWindow(cv::Size w) {
    return w.width >= 3 && w.height >= 3 && w.width <= 1024 && w.height <= 1024 &&
           (w.width - 2) * (w.height - 2) <= maxWindowArea;
}

bool readWindow(const cv::FileNode& width, const cv::FileNode& height, cv::Size& window) {
    if (!isInt(width) || !isInt(height)) return false;
    window = {static_cast<int>(width), static_cast<int>(height)};
    return validWindow(window);
}

// Call before adding the stage's stumps: `first` is the current end of the stump list. After a
// first stage of 3 stumps, the next one starts at 3. The caller must then add exactly `count`
// stumps.
bool addStage(StumpCascade& c, const cv::FileNode& threshold, std::size_t count) {
    if (!isNumber(threshold) || count == 0 || count > maxItems) return false;
    HaarStage stage;
    stage.first = static_cast<int>(c.stumps.size());
    stage.count = static_cast<int>(count);
    stage.threshold = static_cast<float>(threshold) - stageThresholdEps;
    c.stages.push_back(stage);
    return true;
}

bool addStump(StumpCascade& c, int feature, const cv::FileNode& threshold, const cv::FileNode& left,
              const cv::FileNode& right) {
    if (!isNumber(threshold) || !isNumber(left) || !isNumber(right)) return false;
    // addStage limits one stage's count; this limits the total over all stages.
    if (c.stumps.size() >= maxItems) return false;
    c.stumps.push_back({feature, static_cast<float>(threshold), static_cast<float>(left),
                        static_cast<float>(right)});
    return true;
}

// The current format: features in one list, stumps as (left, right,
// feature, threshold) nodes with two leaf values.
bool readCurrent(const cv::FileNode& root, StumpCascade& c) {
    // A missing entry reads as an empty string and is refused as well.
    if (static_cast<std::string>(root["stageType"]) != "BOOST") return false;
    if (static_cast<std::string>(root["featureType"]) != "HAAR") return false;
    if (!readWindow(root["width"], root["height"], c.window)) return false;
    // A nonzero count means categorical features, whose nodes hold subsets in place of a
    // threshold.
    const cv::FileNode categories = root["featureParams"]["maxCatCount"];
    if (!categories.empty() && !(isInt(categories) && static_cast<int>(categories) == 0)) return false;

    const cv::FileNode features = root["features"];
    if (!isSeq(features, 1, maxItems)) return false;
    // Iterated, not indexed: FileNode finds an index by walking the list.
    c.features.reserve(features.size());
    for (const cv::FileNode& node : features) {
        c.features.emplace_back();
        if (!readFeature(node, c.window, c.features.back())) return false;
    }

    const cv::FileNode stages = root["stages"];
    if (!isSeq(stages, 1, maxItems)) return false;
    // Optional, but when present it must match the list, as with maxWeakCount below.
    const cv::FileNode stageNum = root["stageNum"];
    if (!stageNum.empty() && !(isInt(stageNum) && static_cast<int>(stageNum) == static_cast<int>(stages.size())))
        return false;
    const int nfeatures = static_cast<int>(c.features.size());
    for (const cv::FileNode& stage : stages) {
        const cv::FileNode weak = stage["weakClassifiers"];
        if (!weak.isSeq()) return false;
        const cv::FileNode declared = stage["maxWeakCount"];
        if (!declared.empty() && !(isInt(declared) && static_cast<int>(declared) == static_cast<int>(weak.size())))
            return false;
        if (!addStage(c, stage["stageThreshold"], weak.size())) return false;
        for (const cv::FileNode& tree : weak) {
            const cv::FileNode nodes = tree["internalNodes"];
            const cv::FileNode leaves = tree["leafValues"];
            // Exactly one split whose two branches are the two leaves.
            cv::FileNode n[4];
            cv::FileNode leaf[2];
            if (!items(nodes, n) || !items(leaves, leaf)) return false;
            if (!isInt(n[0]) || !isInt(n[1]) || !isInt(n[2])) return false;
            // A child value of 0 or below names a leaf by its negative: 0 is leaf 0 and -1 is leaf
            // 1, so the left branch takes leaf[0] and the right one leaf[1].
            if (static_cast<int>(n[0]) != 0 || static_cast<int>(n[1]) != -1) return false;
            const int feature = static_cast<int>(n[2]);
            if (feature < 0 || feature >= nfeatures) return false;
            if (!addStump(c, feature, n[3], leaf[0], leaf[1])) return false;
        }
    }
    return true;
}

// The older Haar format: every tree a list of nodes, each with its own
// feature; a stump is one node with two leaf values.
bool readOld(const cv::FileNode& root, StumpCascade& c) {
    const cv::FileNode size = root["size"];
    cv::FileNode wh[2];
    if (!items(size, wh) || !readWindow(wh[0], wh[1], c.window)) return false;
    const cv::FileNode stages = root["stages"];
    if (!isSeq(stages, 1, maxItems)) return false;
    for (const cv::FileNode& stage : stages) {
        const cv::FileNode trees = stage["trees"];
        if (!trees.isSeq()) return false;
        if (!addStage(c, stage["stage_threshold"], trees.size())) return false;
        for (const cv::FileNode& tree : trees) {
            cv::FileNode only[1];
            if (!items(tree, only)) return false;
            const cv::FileNode& node = only[0];
            // A link to a child node means a deeper tree, which a stump cannot hold.
            if (!node["left_node"].empty() || !node["right_node"].empty()) return false;
            HaarFeature feature;
            if (c.features.size() >= maxItems || !readFeature(node["feature"], c.window, feature))
                return false;
            // Features are not shared in this layout: pushing first makes size() - 1 the index of
            // this stump's own feature.
            c.features.push_back(feature);
            if (!addStump(c, static_cast<int>(c.features.size()) - 1, node["threshold"], node["left_val"],
                          node["right_val"]))
                return false;
        }
    }
    return true;
}

}  // namespace

std::optional<StumpCascade> readStumpCascade(const std::string& path) {
    try {
        cv::FileStorage fs(path, cv::FileStorage::READ);
        if (!fs.isOpened()) return std::nullopt;
        const cv::FileNode root = fs.getFirstTopLevelNode();
        if (!root.isMap()) return std::nullopt;
        StumpCascade c;
        // `size` beside a list of stages marks the older layout; anything else goes to
        // readCurrent, which refuses it if its type entries do not match.
        const bool ok = root["stages"].isSeq() && !root["size"].empty() ? readOld(root, c) : readCurrent(root, c);
        if (!ok) return std::nullopt;
        return c;
    } catch (const cv::Exception&) {
        return std::nullopt;  // a file FileStorage cannot parse
    }
}

}  // namespace velmora
