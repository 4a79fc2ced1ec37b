#include "haar_scan.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace velmora {

using haar::Corners;
using haar::KernelCascade;
using haar::KernelLevel;
using haar::KernelStage;
using haar::KernelStump;

std::vector<float> cascadeScales(cv::Size window, cv::Size image, double scaleFactor, cv::Size minSize,
                                 cv::Size maxSize) {
    if (maxSize.width == 0 || maxSize.height == 0) maxSize = image;
    std::vector<float> scales;
    if (image.width < window.width || image.height < window.height || !(scaleFactor > 1)) return scales;
    // Every factor whose window fits, in double; then the float factors
    // within the size bounds, as OpenCV selects them.
    std::vector<float> all;
    for (double factor = 1;; factor *= scaleFactor) {
        const cv::Size w(cvRound(window.width * factor), cvRound(window.height * factor));
        if (w.width > image.width || w.height > image.height) break;
        all.push_back(static_cast<float>(factor));
    }
    for (const float f : all) {
        const cv::Size w(cvRound(window.width * f), cvRound(window.height * f));
        if (w.width > maxSize.width || w.height > maxSize.height) break;
        if (w.width < minSize.width || w.height < minSize.height) continue;
        scales.push_back(f);
    }
    return scales;
}

void clipToImage(std::vector<cv::Rect>& rects, cv::Size image) {
    const cv::Rect whole(cv::Point(), image);
    std::size_t kept = 0;
    for (const cv::Rect& r : rects) {
        const cv::Rect clipped = r & whole;
        if (clipped.area() > 0) rects[kept++] = clipped;
    }
    rects.resize(kept);
}

namespace {

// How many rows of window positions OpenCV scans at a size. It splits the
// rows into one stripe per 32 columns of positions and sizes the stripes
// from the number of whole steps, so with step 2 and an odd number of rows
// the last one (an even row, which the step would reach) is dropped unless
// the stripes' rounding up covers it. Measured against detectMultiScale on
// images of many sizes; the same with any number of threads.
int scannedRows(cv::Size positions, int step) {
    if (positions.width <= 0 || positions.height <= 0) return 0;
    const int stripes = (positions.width + 31) / 32;
    const int stripe = std::max((positions.height / step + stripes - 1) / stripes, 1) * step;
    return std::min(positions.height, stripes * stripe);
}

struct Level {
    float scale = 1;
    cv::Size integral;  // the scaled image plus one row and one column
    int step = 2;
    cv::Size positions;  // window positions: x < width, y < height
    cv::Size window;     // in the original image
    // Where its memory lies in the workspace, in elements.
    std::size_t integrals = 0, scaled = 0, plain = 0;
    cv::Mat sum, sqsum;  // CV_32S, the scanner's row stride and layout
};

struct Job {
    int level, y0, y1;
};

}  // namespace

struct HaarScanner::Workspace {
    // Grown as needed and never shrunk. Whatever a row holds past its last
    // column (zero, or an earlier frame's integers) only reaches lanes that
    // are thrown away.
    std::vector<std::int32_t> integrals;  // sums and square sums, every level
    std::vector<std::uint8_t> scaled;     // every level's resized image
    std::vector<std::int32_t> plain;      // step-2 levels before their columns are split
};

std::unique_ptr<HaarScanner::Workspace> HaarScanner::takeWorkspace() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (workspaces_.empty()) return std::make_unique<Workspace>();
    std::unique_ptr<Workspace> w = std::move(workspaces_.back());
    workspaces_.pop_back();
    return w;
}

void HaarScanner::giveBack(std::unique_ptr<Workspace> workspace) const {
    std::lock_guard<std::mutex> lock(mutex_);
    workspaces_.push_back(std::move(workspace));
}

struct HaarScanner::Layouts {
    int stride = 0;
    // [0]: step 1, plain rows; [1]: step 2, even columns then odd ones.
    std::vector<KernelStump> stumps[2];
    KernelCascade cascade[2]{};
    std::vector<KernelStage> stages;
};

namespace {

// Element offset of column x, row y in a row of `stride` elements.
int offset(int x, int y, int stride, bool split) {
    return y * stride + (split ? (x & 1) * (stride / 2) + (x >> 1) : x);
}

void corners(const cv::Rect& r, int stride, bool split, Corners& out) {
    out[0] = offset(r.x, r.y, stride, split);
    out[1] = offset(r.x + r.width, r.y, stride, split);
    out[2] = offset(r.x, r.y + r.height, stride, split);
    out[3] = offset(r.x + r.width, r.y + r.height, stride, split);
}

bool exactInteger(float w) { return std::fabs(w) < (1 << 24) && w == std::nearbyint(w); }

// Whether the feature's float sum (w0 S0 + w1 S1) + w2 S2 over 8-bit pixels
// is an integer below 2^24 at every step, hence exact in float.
bool integerFeature(const HaarFeature& f) {
    double most = 0;
    for (const HaarRect& r : f.rects) {
        if (!exactInteger(r.weight)) return false;
        most += std::fabs(static_cast<double>(r.weight)) * 255.0 * r.width * r.height;
    }
    return most < (1 << 24);
}

template <typename T>
void grow(std::vector<T>& v, std::size_t size) {
    if (v.size() < size) v.resize(size);
}

// The even columns of each row, then from half the stride on the odd ones.
void splitColumns(const cv::Mat& plain, cv::Mat& split) {
    const int half = split.cols / 2;
    for (int y = 0; y < plain.rows; ++y) {
        const std::int32_t* in = plain.ptr<std::int32_t>(y);
        std::int32_t* out = split.ptr<std::int32_t>(y);
        for (int x = 0; x < plain.cols; ++x) out[(x & 1) * half + (x >> 1)] = in[x];
    }
}

}  // namespace

HaarScanner::HaarScanner(StumpCascade cascade) : cascade_(std::move(cascade)) {}

HaarScanner::~HaarScanner() = default;

std::shared_ptr<const HaarScanner::Layouts> HaarScanner::layouts(int stride) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (const auto found = layouts_.find(stride); found != layouts_.end()) return found->second;
    // Keeps a handful of image widths; a camera's stays the same.
    if (layouts_.size() >= 8) layouts_.clear();
    auto l = std::make_shared<Layouts>();
    l->stride = stride;
    for (const HaarStage& s : cascade_.stages) l->stages.push_back({s.first, s.count, s.threshold});
    const cv::Size w = cascade_.window;
    const cv::Rect norm(1, 1, w.width - 2, w.height - 2);
    for (int split = 0; split < 2; ++split) {
        std::vector<KernelStump>& out = l->stumps[split];
        out.reserve(cascade_.stumps.size());
        for (const HaarStump& s : cascade_.stumps) {
            KernelStump k{};
            const HaarFeature& f = cascade_.features[s.feature];
            for (int i = 0; i < 3; ++i) {
                const HaarRect& r = f.rects[i];
                corners({r.x, r.y, r.width, r.height}, stride, split, k.rect[i]);
                k.weight[i] = r.weight;
                k.integerWeight[i] = exactInteger(r.weight) ? static_cast<std::int32_t>(r.weight) : 0;
            }
            k.threshold = s.threshold;
            k.left = s.left;
            k.right = s.right;
            out.push_back(k);
        }
        KernelCascade& c = l->cascade[split];
        c.stumps = out.data();
        c.stages = l->stages.data();
        c.nstages = static_cast<int>(l->stages.size());
        corners(norm, stride, split, c.norm);
        c.normArea = norm.area();
        c.integerWeights = std::all_of(cascade_.features.begin(), cascade_.features.end(), integerFeature);
    }
    layouts_.emplace(stride, l);
    return l;
}

std::vector<std::vector<cv::Rect>> HaarScanner::scan(const cv::Mat& image, const std::vector<float>& scales,
                                                     haar::Kernel kernel) const {
    CV_Assert(image.type() == CV_8UC1);
    std::vector<std::vector<cv::Rect>> hits(scales.size());
    if (scales.empty()) return hits;
    const cv::Size win = cascade_.window;

    std::vector<Level> levels(scales.size());
    int widest = 0;
    for (std::size_t i = 0; i < scales.size(); ++i) {
        Level& l = levels[i];
        const float sc = scales[i];
        l.scale = sc;
        // int / float: the scaled size is rounded from a float quotient.
        const cv::Size sz(cvRound(image.cols / sc), cvRound(image.rows / sc));
        l.integral = {sz.width + 1, sz.height + 1};
        l.step = sc >= 2 ? 1 : 2;
        l.positions = {std::max(l.integral.width - win.width, 0), std::max(l.integral.height - win.height, 0)};
        l.positions.height = scannedRows(l.positions, l.step);
        l.window = {cvRound(win.width * sc), cvRound(win.height * sc)};
        widest = std::max(widest, l.integral.width);
    }
    // Room after every row for the widest vector's reads past the last window.
    // The stride of the batch's own widest level: the image's width for
    // every batch took 10 % more time per window on the narrow levels.
    const int stride = cv::alignSize(widest + 2 * haar::maxLanes + 8, 16);
    const std::shared_ptr<const Layouts> layout = layouts(stride);

    std::unique_ptr<Workspace> workspace = takeWorkspace();
    std::size_t integrals = 0, scaled = 0, plain = 0;
    for (Level& l : levels) {
        if (l.positions.area() == 0) continue;
        l.integrals = integrals;
        integrals += 2 * static_cast<std::size_t>(l.integral.height) * stride;
        l.scaled = scaled;
        scaled += cv::alignSize((l.integral.height - 1) * (l.integral.width - 1), 64);
        l.plain = plain;
        if (l.step == 2) plain += 2 * static_cast<std::size_t>(l.integral.area());
    }
    grow(workspace->integrals, integrals);
    grow(workspace->scaled, scaled);
    grow(workspace->plain, plain);

    // The pyramid: each level resized from the image itself, as OpenCV does.
    cv::parallel_for_(cv::Range(0, static_cast<int>(levels.size())), [&](const cv::Range& range) {
        for (int i = range.start; i < range.end; ++i) {
            Level& l = levels[i];
            if (l.positions.area() == 0) continue;
            const cv::Size& in = l.integral;
            cv::Mat small(in.height - 1, in.width - 1, CV_8U, workspace->scaled.data() + l.scaled);
            cv::resize(image, small, small.size(), 0, 0, cv::INTER_LINEAR_EXACT);
            std::int32_t* at = workspace->integrals.data() + l.integrals;
            l.sum = cv::Mat(in.height, stride, CV_32S, at);
            l.sqsum = cv::Mat(in.height, stride, CV_32S, at + static_cast<std::size_t>(in.height) * stride);
            const cv::Rect used(cv::Point(), in);
            if (l.step == 1) {
                cv::Mat sum = l.sum(used);
                cv::Mat sqsum = l.sqsum(used);
                cv::integral(small, sum, sqsum, CV_32S, CV_32S);
                continue;
            }
            cv::Mat sum(in, CV_32S, workspace->plain.data() + l.plain);
            cv::Mat sqsum(in, CV_32S, workspace->plain.data() + l.plain + in.area());
            cv::integral(small, sum, sqsum, CV_32S, CV_32S);
            splitColumns(sum, l.sum);
            splitColumns(sqsum, l.sqsum);
        }
    });

    // Bands of rows, small enough that every core gets several.
    long total = 0;
    for (const Level& l : levels)
        total += static_cast<long>((l.positions.width + l.step - 1) / l.step) * ((l.positions.height + l.step - 1) / l.step);
    const long bandWork = std::max<long>(total / (std::max(cv::getNumThreads(), 1) * 4), 256);
    std::vector<Job> jobs;
    for (int i = 0; i < static_cast<int>(levels.size()); ++i) {
        const Level& l = levels[i];
        if (l.positions.area() == 0) continue;
        const long perRow = (l.positions.width + l.step - 1) / l.step;
        const int rows = std::max<int>(1, static_cast<int>(bandWork / std::max(perRow, 1L))) * l.step;
        for (int y = 0; y < l.positions.height; y += rows) jobs.push_back({i, y, std::min(y + rows, l.positions.height)});
    }
    std::vector<std::vector<std::int32_t>> found(jobs.size());
    const haar::ScanRowsFn scanRows = haar::scanRowsFunction(kernel);
    cv::parallel_for_(cv::Range(0, static_cast<int>(jobs.size())), [&](const cv::Range& range) {
        for (int j = range.start; j < range.end; ++j) {
            const Level& l = levels[jobs[j].level];
            const KernelLevel k{l.sum.ptr<std::int32_t>(), l.sqsum.ptr<std::int32_t>(), stride, l.step,
                                l.positions.width};
            scanRows(layout->cascade[l.step == 2], k, jobs[j].y0, jobs[j].y1, found[j]);
        }
    }, static_cast<double>(jobs.size()));
    giveBack(std::move(workspace));

    for (std::size_t j = 0; j < jobs.size(); ++j) {
        const Level& l = levels[jobs[j].level];
        std::vector<cv::Rect>& out = hits[jobs[j].level];
        for (std::size_t k = 0; k < found[j].size(); k += 2)
            out.emplace_back(cvRound(found[j][k] * l.scale), cvRound(found[j][k + 1] * l.scale), l.window.width,
                             l.window.height);
    }
    return hits;
}

}  // namespace velmora
