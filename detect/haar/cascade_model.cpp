#include "cascade_model.h"

#include <cmath>
#include <limits>

namespace velmora {
namespace {

[[noreturn]] void unsound(const std::string& what) { throw CascadeProblem(what); }

std::string str(long long v) { return std::to_string(v); }

int integer(const cv::FileNode& n, const std::string& what) {
    if (!n.isInt()) unsound(what + " is not a whole number");
    return static_cast<int>(n);
}

double number(const cv::FileNode& n, const std::string& what) {
    if (!n.isInt() && !n.isReal()) unsound(what + " is not a number");
    return static_cast<double>(n);
}

// The items of a non-empty sequence. Walked once: indexing a FileNode
// sequence walks it from the start every time.
std::vector<cv::FileNode> sequence(const cv::FileNode& n, const std::string& what) {
    if (!n.isSeq() || n.size() == 0) unsound(what + " is missing or empty");
    std::vector<cv::FileNode> items;
    items.reserve(n.size());
    for (const cv::FileNode& item : n) items.push_back(item);
    return items;
}

std::vector<int> integers(const cv::FileNode& n, std::size_t count, const std::string& what) {
    if (!n.isSeq() || n.size() != count) unsound(what + " does not hold " + str(count) + " numbers");
    std::vector<int> values;
    for (const cv::FileNode& v : sequence(n, what)) values.push_back(integer(v, what));
    return values;
}

// A Haar feature: one to three weighted rectangles, upright or turned by 45
// degrees, all inside the detection window.
CascadeFeature haarFeature(const cv::FileNode& feature, cv::Size window, const std::string& where) {
    if (!feature.isMap()) unsound(where + " is not a feature");
    const std::vector<cv::FileNode> rects = sequence(feature["rects"], where + " rectangles");
    // OpenCV keeps three rectangles per feature in a fixed array.
    if (rects.size() > 3) unsound(where + " has " + str(rects.size()) + " rectangles, more than 3");
    CascadeFeature out;
    out.tilted = feature["tilted"].empty() ? false : integer(feature["tilted"], where + " tilt") != 0;
    for (std::size_t i = 0; i < rects.size(); ++i) {
        const std::string what = where + " rectangle " + str(i);
        if (!rects[i].isSeq() || rects[i].size() != 5)
            unsound(what + " does not hold x, y, width, height and weight");
        const std::vector<cv::FileNode> r = sequence(rects[i], what);
        const int x = integer(r[0], what), y = integer(r[1], what);
        const int w = integer(r[2], what), h = integer(r[3], what);
        const double weight = number(r[4], what + " weight");
        bool inside = x >= 0 && y >= 0 && w > 0 && h > 0 && w <= window.width && h <= window.height;
        // A turned rectangle spans x-h .. x+w across and y .. y+w+h down.
        inside = inside && (out.tilted ? x - h >= 0 && x + w <= window.width && y + w + h <= window.height
                                       : x + w <= window.width && y + h <= window.height);
        if (!inside)
            unsound(what + " (" + str(x) + "," + str(y) + " " + str(w) + "x" + str(h) + ") is outside the " +
                    str(window.width) + "x" + str(window.height) + " window");
        out.rects.push_back({x, y, w, h, weight});
    }
    return out;
}

// An LBP feature: a 3x3 grid of equal cells inside the window.
CascadeFeature lbpFeature(const cv::FileNode& feature, cv::Size window, const std::string& where) {
    if (!feature.isMap()) unsound(where + " is not a feature");
    const std::vector<int> r = integers(feature["rect"], 4, where + " rectangle");
    const int x = r[0], y = r[1], w = r[2], h = r[3];
    if (x < 0 || y < 0 || w <= 0 || h <= 0 || w > window.width / 3 || h > window.height / 3 ||
        x + 3 * w > window.width || y + 3 * h > window.height)
        unsound(where + " (" + str(x) + "," + str(y) + " " + str(w) + "x" + str(h) + " cells) is outside the " +
                str(window.width) + "x" + str(window.height) + " window");
    CascadeFeature out;
    out.rects.push_back({x, y, w, h, 0});
    return out;
}

cv::Size window(int width, int height) {
    if (width <= 0 || height <= 0 || width > maxCascadeWindow || height > maxCascadeWindow)
        unsound("window size " + str(width) + "x" + str(height) + " is not between 1 and " +
                str(maxCascadeWindow));
    return {width, height};
}

// A tree link to another node must point further on (so that every walk
// ends) and inside the tree; a link to a leaf, inside the tree's leaves.
int link(int link, int node, int nodes, const std::string& where) {
    if (link > 0 ? link <= node || link >= nodes : -static_cast<long long>(link) > nodes)
        unsound(where + " node " + str(node) + " links to " + str(link) + ", outside its tree of " +
                str(nodes) + " nodes");
    return link;
}

// A count the file declares beside a list, where it declares one.
bool asDeclared(const cv::FileNode& declared, std::size_t count) {
    return declared.empty() || (declared.isInt() && static_cast<int>(declared) == static_cast<long long>(count));
}

// The format OpenCV's training writes.
CascadeModel readCurrent(const cv::FileNode& root) {
    CascadeModel m;
    m.format = CascadeModel::Format::Current;
    const std::string stageType = root["stageType"].isString() ? root["stageType"].string() : "";
    if (stageType != "BOOST") unsound("stage type '" + stageType + "' is not BOOST");
    const std::string featureType = root["featureType"].isString() ? root["featureType"].string() : "";
    const bool lbp = featureType == "LBP";
    if (!lbp && featureType != "HAAR") unsound("feature type '" + featureType + "' is neither HAAR nor LBP");
    m.features = lbp ? CascadeModel::Features::Lbp : CascadeModel::Features::Haar;
    m.window = window(integer(root["width"], "window width"), integer(root["height"], "window height"));

    const cv::FileNode params = root["featureParams"];
    if (!params.isMap()) unsound("feature parameters are missing");
    const int categories = integer(params["maxCatCount"], "category count");
    // An LBP code is one of 256 values, each looked up in the node's bit set;
    // Haar nodes compare with a threshold and have no categories.
    if (categories != (lbp ? 256 : 0))
        unsound("category count " + str(categories) + " where " + featureType + " needs " + (lbp ? "256" : "0"));
    const int nodeStep = lbp ? 3 + (categories + 31) / 32 : 4;

    const std::vector<cv::FileNode> features = sequence(root["features"], "feature list");
    const int featureCount = static_cast<int>(features.size());
    m.featureList.reserve(features.size());
    for (int i = 0; i < featureCount; ++i) {
        const std::string where = "feature " + str(i);
        m.featureList.push_back(lbp ? lbpFeature(features[i], m.window, where)
                                    : haarFeature(features[i], m.window, where));
    }

    const std::vector<cv::FileNode> stages = sequence(root["stages"], "stage list");
    m.countsAsDeclared = asDeclared(root["stageNum"], stages.size());
    m.stages.reserve(stages.size());
    for (std::size_t s = 0; s < stages.size(); ++s) {
        const std::string stage = "stage " + str(s);
        const cv::FileNode& st = stages[s];
        if (!st.isMap()) unsound(stage + " is not a stage");
        CascadeStage& outStage = m.stages.emplace_back();
        outStage.threshold = number(st["stageThreshold"], stage + " threshold");
        const std::vector<cv::FileNode> trees = sequence(st["weakClassifiers"], stage + " tree list");
        m.countsAsDeclared = m.countsAsDeclared && asDeclared(st["maxWeakCount"], trees.size());
        outStage.trees.reserve(trees.size());
        for (std::size_t t = 0; t < trees.size(); ++t) {
            const std::string tree = stage + " tree " + str(t);
            const cv::FileNode& tr = trees[t];
            if (!tr.isMap()) unsound(tree + " is not a tree");
            const std::vector<cv::FileNode> internal = sequence(tr["internalNodes"], tree + " node list");
            if (internal.size() % nodeStep != 0)
                unsound(tree + " has " + str(internal.size()) + " node values, not a whole number of " +
                        str(nodeStep) + "-value nodes");
            const int nodes = static_cast<int>(internal.size()) / nodeStep;
            const std::vector<cv::FileNode> leaves = sequence(tr["leafValues"], tree + " leaf list");
            // Detection steps through the leaves nodes + 1 at a time.
            if (static_cast<int>(leaves.size()) != nodes + 1)
                unsound(tree + " has " + str(leaves.size()) + " leaves for " + str(nodes) + " nodes, not " +
                        str(nodes + 1));
            CascadeTree& outTree = outStage.trees.emplace_back();
            for (const cv::FileNode& leaf : leaves) outTree.leaves.push_back(number(leaf, tree + " leaf"));
            outTree.nodes.reserve(nodes);
            for (int n = 0; n < nodes; ++n) {
                const int at = n * nodeStep;
                CascadeNode& node = outTree.nodes.emplace_back();
                node.left = link(integer(internal[at], tree + " link"), n, nodes, tree);
                node.right = link(integer(internal[at + 1], tree + " link"), n, nodes, tree);
                node.feature = integer(internal[at + 2], tree + " feature index");
                if (node.feature < 0 || node.feature >= featureCount)
                    unsound(tree + " node " + str(n) + " uses feature " + str(node.feature) + ", but the file has " +
                            str(featureCount) + " features");
                for (int k = at + 3; k < at + nodeStep; ++k) {
                    if (lbp)
                        node.categories.push_back(integer(internal[k], tree + " category set"));
                    else
                        node.threshold = number(internal[k], tree + " threshold");
                }
            }
        }
    }
    return m;
}

// The old Haar format: every node carries its own feature, and links to its
// children by node number or holds a leaf value.
CascadeModel readOldHaar(const cv::FileNode& root) {
    CascadeModel m;
    m.format = CascadeModel::Format::OldHaar;
    m.features = CascadeModel::Features::Haar;
    const std::vector<int> size = integers(root["size"], 2, "window size");
    m.window = window(size[0], size[1]);
    const std::vector<cv::FileNode> stages = sequence(root["stages"], "stage list");
    const int stageCount = static_cast<int>(stages.size());
    m.stages.reserve(stages.size());
    for (int s = 0; s < stageCount; ++s) {
        const std::string stage = "stage " + str(s);
        const cv::FileNode& st = stages[s];
        if (!st.isMap()) unsound(stage + " is not a stage");
        CascadeStage& outStage = m.stages.emplace_back();
        outStage.threshold = number(st["stage_threshold"], stage + " threshold");
        for (const char* link : {"parent", "next"}) {
            if (st[link].empty()) continue;
            const int to = integer(st[link], stage + " " + link);
            if (to < -1 || to >= stageCount) unsound(stage + " " + link + " " + str(to) + " is not a stage");
        }
        const std::vector<cv::FileNode> trees = sequence(st["trees"], stage + " tree list");
        outStage.trees.reserve(trees.size());
        for (std::size_t t = 0; t < trees.size(); ++t) {
            const std::string tree = stage + " tree " + str(t);
            const std::vector<cv::FileNode> nodes = sequence(trees[t], tree);
            const int count = static_cast<int>(nodes.size());
            CascadeTree& outTree = outStage.trees.emplace_back();
            // OpenCV converts this format on load into the trained one, whose
            // leaves are stepped through count + 1 at a time: every node but
            // the root must be the child of exactly one node.
            std::vector<int> parents(count, 0);
            for (int n = 0; n < count; ++n) {
                const cv::FileNode& node = nodes[n];
                const std::string where = tree + " node " + str(n);
                if (!node.isMap()) unsound(where + " is not a node");
                CascadeNode& outNode = outTree.nodes.emplace_back();
                m.featureList.push_back(haarFeature(node["feature"], m.window, where + " feature"));
                outNode.feature = static_cast<int>(m.featureList.size()) - 1;
                outNode.threshold = number(node["threshold"], where + " threshold");
                for (const std::string side : {"left", "right"}) {
                    int& outLink = side == "left" ? outNode.left : outNode.right;
                    const cv::FileNode child = node[side + "_node"];
                    const cv::FileNode leaf = node[side + "_val"];
                    if (child.empty() == leaf.empty())
                        unsound(where + " needs either a " + side + " node or a " + side + " value");
                    if (!leaf.empty()) {
                        // Leaves numbered in the order they appear, as links
                        // of the current format.
                        outTree.leaves.push_back(number(leaf, where + " " + side + " value"));
                        outLink = -static_cast<int>(outTree.leaves.size() - 1);
                        continue;
                    }
                    const int to = integer(child, where + " " + side + " node");
                    if (to <= n || to >= count)
                        unsound(where + " links to node " + str(to) + ", outside its tree of " + str(count) +
                                " nodes");
                    ++parents[to];
                    outLink = to;
                }
            }
            for (int n = 1; n < count; ++n)
                if (parents[n] != 1)
                    unsound(tree + " node " + str(n) + " is the child of " + str(parents[n]) + " nodes, not 1");
        }
    }
    return m;
}

// Beyond these the fast scan's integer sums could leave the ranges in which
// it computes exactly what OpenCV computes (the window's sum of squares must
// stay below 2^31), and no real cascade comes near them.
constexpr int maxStumpWindow = 1024;
constexpr int maxStumpWindowArea = 33025;  // (width - 2) x (height - 2)
constexpr std::size_t maxStumpItems = 1 << 20;

// OpenCV lowers every stage threshold by this much when it reads a cascade.
constexpr float stageThresholdEps = 1e-5f;

// A number the scan keeps as a float, as OpenCV does.
bool finite(double v) { return std::isfinite(v) && std::fabs(v) <= std::numeric_limits<float>::max(); }

bool stumpWindow(cv::Size w) {
    return w.width >= 3 && w.height >= 3 && w.width <= maxStumpWindow && w.height <= maxStumpWindow &&
           (w.width - 2) * (w.height - 2) <= maxStumpWindowArea;
}

std::optional<HaarFeature> uprightFeature(const CascadeFeature& f) {
    if (f.tilted || f.rects.size() < 2) return std::nullopt;
    HaarFeature out;
    for (std::size_t i = 0; i < f.rects.size(); ++i) {
        const CascadeRect& r = f.rects[i];
        if (!finite(r.weight)) return std::nullopt;
        out.rects[i] = {r.x, r.y, r.width, r.height, static_cast<float>(r.weight)};
    }
    return out;
}

}  // namespace

std::string cascadeTextProblem(const std::string& content) {
    // No cascade, in any of OpenCV's text formats, holds a NUL byte, and
    // OpenCV's reader loses its place at one.
    if (const std::size_t nul = content.find('\0'); nul != std::string::npos)
        return "not a text file (a NUL byte at offset " + str(nul) + ")";
    // OpenCV 4.6's XML reader dereferences a null pointer when the text ends
    // where an attribute's value should start (a file cut after "version=").
    const std::size_t last = content.find_last_not_of(" \t\r\n");
    if (last != std::string::npos && content[last] == '=') return "cut off inside a tag";
    return "";
}

CascadeModel readCascadeModel(const cv::FileNode& root) {
    if (root.isMap() && !root["stageType"].empty()) return readCurrent(root);
    if (root.isMap() && !root["size"].empty() && !root["stages"].empty()) return readOldHaar(root);
    unsound("holds no cascade");
}

std::optional<StumpCascade> stumpCascade(const CascadeModel& model) {
    if (model.features != CascadeModel::Features::Haar || !model.countsAsDeclared || !stumpWindow(model.window) ||
        model.featureList.size() > maxStumpItems || model.stages.size() > maxStumpItems)
        return std::nullopt;
    StumpCascade c;
    c.window = model.window;
    c.features.reserve(model.featureList.size());
    for (const CascadeFeature& f : model.featureList) {
        std::optional<HaarFeature> upright = uprightFeature(f);
        if (!upright) return std::nullopt;
        c.features.push_back(*upright);
    }
    for (const CascadeStage& stage : model.stages) {
        if (!finite(stage.threshold) || c.stumps.size() + stage.trees.size() > maxStumpItems) return std::nullopt;
        c.stages.push_back({static_cast<int>(c.stumps.size()), static_cast<int>(stage.trees.size()),
                            static_cast<float>(stage.threshold) - stageThresholdEps});
        for (const CascadeTree& tree : stage.trees) {
            // Exactly one split whose two branches are the two leaves.
            if (tree.nodes.size() != 1) return std::nullopt;
            const CascadeNode& n = tree.nodes[0];
            if (n.left != 0 || n.right != -1 || !finite(n.threshold) || !finite(tree.leaves[0]) ||
                !finite(tree.leaves[1]))
                return std::nullopt;
            c.stumps.push_back({n.feature, static_cast<float>(n.threshold), static_cast<float>(tree.leaves[0]),
                                static_cast<float>(tree.leaves[1])});
        }
    }
    return c;
}

}  // namespace velmora
