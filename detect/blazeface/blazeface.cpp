#include "velmora/blazeface.h"

#include "reference_portrait.h"
#include "xnnpack_engine.h"
#include "velmora/number_text.h"
#include "velmora/regular_file.h"
#include "velmora/error_text.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/shape_utils.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>
#include <mutex>
#include <new>

namespace velmora {

namespace {

// The published models weigh well under a megabyte; a file many times that
// is not one of them, and is not read whole into memory.
constexpr std::uintmax_t maxModelBytes = 64u << 20;

// The two anchor layers: grid side and anchors per cell.
struct AnchorLayer {
    int grid;
    int perCell;
};
constexpr AnchorLayer anchorLayers[] = {{16, 2}, {8, 6}};
constexpr int firstLayerAnchors = 16 * 16 * 2;   // 512
constexpr int secondLayerAnchors = 8 * 8 * 6;    // 384
static_assert(firstLayerAnchors + secondLayerAnchors == blazeFaceAnchorCount);

// The network's outputs: scores and regressors of each anchor layer.
const std::vector<std::string> outputNames{"Identity:0", "Identity_1:0", "Identity_2:0", "Identity_3:0"};
constexpr int supportedSides[] = {128, 256};
// Levels of the tiled pass: each square three times the side of the next
// finer one.
constexpr int levelStep = 3;

// The published output shapes, in the order of outputNames.
const std::vector<cv::dnn::MatShape> outputShapes{{1, firstLayerAnchors, 1},
                                                  {1, secondLayerAnchors, 1},
                                                  {1, firstLayerAnchors, blazeFaceRegressors},
                                                  {1, secondLayerAnchors, blazeFaceRegressors}};

bool hasShape(const cv::Mat& m, const cv::dnn::MatShape& shape) {
    return m.type() == CV_32F && m.isContinuous() && cv::dnn::shape(m) == shape;
}

std::string shapeText(const cv::dnn::MatShape& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? "x" : "") + std::to_string(shape[i]);
    return text.empty() ? "empty" : text;
}

std::string megabytes(std::size_t bytes) { return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB"; }

// The proof at load (loadBlazeFace). The portrait's face, as a person marks
// it on the 128x128 reference: both shipped models put their box's centre
// within 4 pixels of this box's and its side within 5 % of its width, on the
// portrait and on its mirror image (docs/detection-core.md).
const cv::Rect2f referenceFace(55, 30, 66.7f, 56.7f);
// How near a model's box must come: its centre within a sixth of the marked
// width of the marked centre, its side within a quarter of that width.
constexpr float centreTolerance = 1.0f / 6;
constexpr float sideTolerance = 0.25f;
// The shipped models give the face 0.87 to 0.90; false faces on the test
// photos reach 0.81, and on the portrait nothing else reaches 0.3.
constexpr float proofConfidence = 0.75f;
constexpr float otherFaceConfidence = 0.5f;

cv::Point2f centre(const cv::Rect2f& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

// "" when `model` finds the portrait's face, and only it, on `portrait`
// whose face is marked at `marked`; else what it did instead.
std::string proofProblem(BlazeFace& model, const cv::Mat& portrait, const cv::Rect2f& marked, const char* which) {
    std::vector<ScoredFace> faces;
    try {
        // Every anchor, so that a refusal can tell how near the model came.
        faces = suppressOverlaps(model.detectOnce(portrait, 0.0f));
    } catch (const BlazeFaceOutputError& e) {
        return std::string(e.what()) + " on the " + which;
    }
    if (faces.empty() || faces[0].confidence < proofConfidence)
        return std::string("it finds no face in the ") + which + " (the best has a confidence of " +
               gFormat(faces.empty() ? 0.0 : faces[0].confidence) + ", at least " +
               gFormat(proofConfidence) + " is needed)";
    const ScoredFace& face = faces[0];
    const cv::Point2f offset = centre(face.box) - centre(marked);
    if (std::hypot(offset.x, offset.y) > centreTolerance * marked.width ||
        std::abs(face.box.width - marked.width) > sideTolerance * marked.width ||
        std::abs(face.box.height - marked.width) > sideTolerance * marked.width) {
        const cv::Rect box(cvRound(face.box.x), cvRound(face.box.y), cvRound(face.box.width),
                           cvRound(face.box.height));
        return std::string("it finds the face of the ") + which + " in the wrong place (" + std::to_string(box.x) +
               "," + std::to_string(box.y) + " " + std::to_string(box.width) + "x" + std::to_string(box.height) +
               ")";
    }
    const auto others = std::count_if(faces.begin() + 1, faces.end(), [](const ScoredFace& f) {
        return f.confidence >= otherFaceConfidence;
    });
    if (others > 0)
        return std::string("it finds ") + std::to_string(others + 1) + " faces in the " + which + ", which has one";
    return "";
}

// OpenCV's importer works out a network's constant parts as it reads the
// model: a model of 200 bytes whose constant is "a tensor of 30000 x 30000"
// asks for gigabytes (7 GB, 36 s measured) before any check of ours can run.
// While a model is read and its shapes worked out, the process's data may
// grow by no more than a bound: RLIMIT_DATA counts memory written to, not
// address space merely reserved. The limit is the whole process's, so it
// is held only while the loader alone works, never while the network runs
// (its threads start then). Best effort: without /proc there is no telling
// how large the data already is, and nothing is limited.
class DataGrowthLimit {
public:
    explicit DataGrowthLimit(std::size_t growth) {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmData:", 0) != 0) continue;
            const rlim_t now = static_cast<rlim_t>(std::strtoull(line.c_str() + 7, nullptr, 10)) * 1024;
            if (::getrlimit(RLIMIT_DATA, &old_) != 0) return;
            rlimit limited = old_;
            limited.rlim_cur = now + growth;
            // Never raised above what the user or the system set.
            if (old_.rlim_cur != RLIM_INFINITY && old_.rlim_cur <= limited.rlim_cur) return;
            set_ = ::setrlimit(RLIMIT_DATA, &limited) == 0;
            return;
        }
    }
    ~DataGrowthLimit() {
        if (set_) ::setrlimit(RLIMIT_DATA, &old_);
    }
    DataGrowthLimit(const DataGrowthLimit&) = delete;
    DataGrowthLimit& operator=(const DataGrowthLimit&) = delete;

private:
    rlimit old_{};
    bool set_ = false;
};

// Whether `e` is an allocation that failed, as such or as OpenCV's
// importer reports it, wrapped in its own error about the node.
bool outOfMemory(const std::exception& e) {
    if (dynamic_cast<const std::bad_alloc*>(&e)) return true;
    const auto* cvError = dynamic_cast<const cv::Exception*>(&e);
    return cvError && (cvError->code == cv::Error::StsNoMem ||
                       cvError->err.find("Insufficient memory") != std::string::npos ||
                       cvError->err.find("Failed to allocate") != std::string::npos);
}

}  // namespace

void checkBlazeFaceOutputs(const std::vector<cv::Mat>& out) {
    bool fit = out.size() == outputShapes.size();
    for (std::size_t i = 0; fit && i < out.size(); ++i) fit = hasShape(out[i], outputShapes[i]);
    if (!fit) throw BlazeFaceOutputError("the network's outputs are not of BlazeFace's shapes");
    for (const cv::Mat& m : out) {
        const float* v = m.ptr<float>();
        if (!std::all_of(v, v + m.total(), [](float x) { return std::isfinite(x); }))
            throw BlazeFaceOutputError("the network's outputs hold NaN or infinite values");
    }
}

// One runnable copy of the network, with the buffers its passes reuse: on
// XNNPACK when it has a runtime, else on OpenCV's DNN.
struct BlazeFaceNet {
    cv::dnn::Net net;
    std::unique_ptr<XnnpackNet> xnnpack;
    int side = 0;
    std::vector<cv::Point2f> anchors = blazeFaceAnchors();
    cv::Mat canvas;  // the letterboxed input, reused between passes
    cv::Mat input;   // its NHWC float blob for OpenCV

    // One forward pass over the `side`-square canvas; throws what the engine throws.
    std::vector<cv::Mat> forward() {
        cv::Mat rgb;
        cv::cvtColor(canvas, rgb, cv::COLOR_BGR2RGB);
        // XNNPACK reads from the buffer its runtime was set up with.
        cv::Mat& blob = xnnpack ? xnnpack->input() : input;
        const int shape[] = {1, side, side, 3};
        blob.create(4, shape, CV_32F);
        // [0, 255] to [-1, 1], written straight into the blob's storage.
        cv::Mat pixels(side, side, CV_32FC3, blob.ptr<float>());
        rgb.convertTo(pixels, CV_32F, 1.0 / 127.5, -1.0);
        if (xnnpack) return xnnpack->forward();
        net.setInput(input);
        std::vector<cv::Mat> out;
        net.forward(out, outputNames);
        return out;
    }
};

// A loaded model: the copy that was checked and proven at load, and more
// copies as threads come to need them, each an XNNPACK runtime of the same
// graph or a network read from the same bytes. A network and its buffers
// serve one pass at a time; the same graph or bytes make the same network,
// so a copy needs no proof of its own.
class BlazeFaceNets {
public:
    BlazeFaceNets(std::unique_ptr<BlazeFaceNet> proven, std::string bytes,
                  std::shared_ptr<const XnnpackGraph> graph)
        : bytes_(graph ? std::string() : std::move(bytes)), graph_(std::move(graph)) {
        idle_.push_back(proven.get());
        copies_.push_back(std::move(proven));
    }

    BlazeFaceNet& first() { return *copies_.front(); }

    // A copy no other pass is using, for as long as the lease lives.
    class Lease {
    public:
        explicit Lease(BlazeFaceNets& nets) : nets_(nets), net_(nets.take()) {}
        ~Lease() { nets_.giveBack(net_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        BlazeFaceNet& net() { return *net_; }

    private:
        BlazeFaceNets& nets_;
        BlazeFaceNet* net_;
    };

private:
    BlazeFaceNet* take() {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            BlazeFaceNet* net = idle_.back();
            idle_.pop_back();
            return net;
        }
        auto copy = std::make_unique<BlazeFaceNet>();
        if (graph_)
            copy->xnnpack = std::make_unique<XnnpackNet>(graph_);
        else
            copy->net = cv::dnn::readNetFromONNX(bytes_.data(), bytes_.size());
        copy->side = copies_.front()->side;
        copies_.push_back(std::move(copy));
        return copies_.back().get();
    }
    void giveBack(BlazeFaceNet* net) {
        const std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(net);
    }

    const std::string bytes_;
    const std::shared_ptr<const XnnpackGraph> graph_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<BlazeFaceNet>> copies_;  // never shrinks: leases point into it
    std::vector<BlazeFaceNet*> idle_;
};

std::vector<cv::Point2f> blazeFaceAnchors() {
    std::vector<cv::Point2f> anchors;
    anchors.reserve(blazeFaceAnchorCount);
    for (const AnchorLayer& layer : anchorLayers)
        for (int y = 0; y < layer.grid; ++y)
            for (int x = 0; x < layer.grid; ++x)
                for (int k = 0; k < layer.perCell; ++k)
                    anchors.emplace_back((x + 0.5f) / layer.grid, (y + 0.5f) / layer.grid);
    return anchors;
}

float logistic(float logit) {
    // exp of a large positive number overflows; of a large negative one, it
    // only underflows to 0.
    if (logit >= 0) return 1.0f / (1.0f + std::exp(-logit));
    const float e = std::exp(logit);
    return e / (1.0f + e);
}

ScoredFace decodeBlazeFace(const float* r, float logit, cv::Point2f anchor, int inputSide) {
    const float ax = anchor.x * static_cast<float>(inputSide);
    const float ay = anchor.y * static_cast<float>(inputSide);
    ScoredFace face;
    const float cx = ax + r[0];
    const float cy = ay + r[1];
    face.box = cv::Rect2f(cx - r[2] / 2, cy - r[3] / 2, r[2], r[3]);
    face.confidence = logistic(logit);
    for (int k = 0; k < blazeFaceLandmarkCount; ++k)
        face.landmarks[k] = {ax + r[4 + 2 * k], ay + r[5 + 2 * k]};
    return face;
}

Letterbox letterbox(cv::Size image, int side) {
    Letterbox fit;
    fit.scale = static_cast<double>(side) / std::max(image.width, image.height);
    fit.offset = {(side - image.width * fit.scale) / 2, (side - image.height * fit.scale) / 2};
    return fit;
}

ScoredFace toImagePixels(const ScoredFace& face, const Letterbox& fit) {
    const auto back = [&fit](cv::Point2f p) {
        return cv::Point2f(static_cast<float>((p.x - fit.offset.x) / fit.scale),
                           static_cast<float>((p.y - fit.offset.y) / fit.scale));
    };
    ScoredFace out = face;
    const cv::Point2f tl = back(face.box.tl());
    out.box = cv::Rect2f(tl.x, tl.y, static_cast<float>(face.box.width / fit.scale),
                         static_cast<float>(face.box.height / fit.scale));
    for (cv::Point2f& p : out.landmarks) p = back(p);
    return out;
}

int finestSquareSide(int modelSide, int smallestFace) {
    return std::max(1, static_cast<int>(modelSide * smallestFace / blazeFaceSmallestModelFace));
}

namespace {

// The sides of the plan's levels after the whole image, finest first.
std::vector<int> tileLevels(cv::Size image, int modelSide, int smallestFace) {
    std::vector<int> levels;
    if (image.width <= 0 || image.height <= 0) return levels;
    // The largest square on which a face of `smallestFace` pixels still
    // reaches the model's smallest face; coarser levels three times larger
    // each, up to the whole image.
    const int finest = finestSquareSide(modelSide, smallestFace);
    const int whole = std::max(image.width, image.height);
    // A face is no larger than the image's shorter side; squares on which
    // even such a face would be too small for the network serve no face, and
    // on an image too narrow for the smallest face no square does. Without
    // this a 1-pixel-tall strip would be searched square by square along
    // its whole length.
    const int shorter = std::min(image.width, image.height);
    if (shorter < smallestFace) return levels;
    const double coarsest = shorter * modelSide / blazeFaceSmallestModelFace;
    for (long side = finest; side < whole && side <= coarsest; side *= levelStep)
        levels.push_back(static_cast<int>(side));
    return levels;
}

}  // namespace

std::vector<cv::Rect> tilePlan(cv::Size image, int modelSide, int smallestFace) {
    std::vector<cv::Rect> tiles;
    if (image.width <= 0 || image.height <= 0) return tiles;
    tiles.emplace_back(0, 0, image.width, image.height);
    // A face too small for one level is under a twelfth of its side (20 of
    // 256 model pixels), so it lies whole in a square of the next finer
    // level, whose squares overlap by a quarter of a third of that side.
    for (const int s : tileLevels(image, modelSide, smallestFace)) {
        const int overlap = s / 4;
        const auto starts = [s, overlap](int length) {
            std::vector<int> at;
            if (length <= s) return std::vector<int>{0};
            const int stride = s - overlap;
            const int n = (length - s + stride - 1) / stride + 1;
            // Evenly spread, first at 0 and last at the far side: the
            // overlaps are never less than a quarter of a square.
            for (int i = 0; i < n; ++i)
                at.push_back(static_cast<int>(std::lround(static_cast<double>(i) * (length - s) / (n - 1))));
            return at;
        };
        for (int y : starts(image.height))
            for (int x : starts(image.width)) tiles.emplace_back(cv::Rect(x, y, s, s) & cv::Rect({}, image));
    }
    return tiles;
}

bool cutByTile(const cv::Rect2f& face, const cv::Rect& tile, cv::Size image) {
    // A cut face's box ends at the tile's side, or beyond it where the
    // network guesses the rest: a pixel of slack counts as touching.
    constexpr float slack = 1;
    return (tile.x > 0 && face.x < tile.x + slack) || (tile.y > 0 && face.y < tile.y + slack) ||
           (tile.x + tile.width < image.width && face.x + face.width > tile.x + tile.width - slack) ||
           (tile.y + tile.height < image.height && face.y + face.height > tile.y + tile.height - slack);
}

std::vector<ScoredFace> suppressOverlaps(const std::vector<ScoredFace>& faces, float maxOverlap) {
    std::vector<cv::Rect2d> boxes;
    std::vector<float> scores;
    for (const ScoredFace& f : faces) {
        boxes.emplace_back(f.box);
        scores.push_back(f.confidence);
    }
    std::vector<int> keep;
    cv::dnn::NMSBoxes(boxes, scores, 0.0f, maxOverlap, keep);
    std::vector<ScoredFace> out;
    for (int i : keep) out.push_back(faces[static_cast<std::size_t>(i)]);
    std::stable_sort(out.begin(), out.end(),
                     [](const ScoredFace& a, const ScoredFace& b) { return a.confidence > b.confidence; });
    return out;
}

BlazeFace::BlazeFace() = default;
BlazeFace::~BlazeFace() = default;
BlazeFace::BlazeFace(BlazeFace&&) noexcept = default;
BlazeFace& BlazeFace::operator=(BlazeFace&&) noexcept = default;

int BlazeFace::inputSide() const { return net_ ? net_->first().side : 0; }

BlazeFaceEngine BlazeFace::engine() const {
    CV_Assert(!empty());
    return net_->first().xnnpack ? BlazeFaceEngine::XNNPACK : BlazeFaceEngine::OpenCV;
}

namespace {

// BlazeFace::detectOnce on the copy `n`.
std::vector<ScoredFace> passOver(BlazeFaceNet& n, const cv::Mat& image, float minConfidence) {
    // As a search with an empty cascade: OpenCV's error, not a crash.
    CV_Assert(image.type() == CV_8UC3 && !image.empty());
    const Letterbox fit = letterbox(image.size(), n.side);
    const cv::Size fitted(std::max(1, static_cast<int>(std::lround(image.cols * fit.scale))),
                          std::max(1, static_cast<int>(std::lround(image.rows * fit.scale))));
    n.canvas.create(n.side, n.side, CV_8UC3);
    n.canvas.setTo(cv::Scalar::all(0));
    const cv::Rect place(static_cast<int>((n.side - fitted.width) / 2), static_cast<int>((n.side - fitted.height) / 2),
                         fitted.width, fitted.height);
    cv::Mat target = n.canvas(place);
    cv::resize(image, target, fitted, 0, 0, cv::INTER_AREA);
    // The pixels' true placement, after the rounding of the fitted size.
    Letterbox placed;
    placed.scale = fit.scale;
    placed.offset = {place.x + (fitted.width - image.cols * fit.scale) / 2,
                     place.y + (fitted.height - image.rows * fit.scale) / 2};

    const std::vector<cv::Mat> out = n.forward();
    checkBlazeFaceOutputs(out);
    std::vector<ScoredFace> faces;
    const float* scores[] = {out[0].ptr<float>(), out[1].ptr<float>()};
    const float* regressors[] = {out[2].ptr<float>(), out[3].ptr<float>()};
    for (int i = 0; i < blazeFaceAnchorCount; ++i) {
        const int layer = i < firstLayerAnchors ? 0 : 1;
        const int j = layer ? i - firstLayerAnchors : i;
        const float logit = scores[layer][j];
        if (logistic(logit) < minConfidence) continue;
        const ScoredFace face =
            decodeBlazeFace(regressors[layer] + j * blazeFaceRegressors, logit, n.anchors[i], n.side);
        // Finite outputs can still overflow into a box of no use.
        if (!(face.box.width > 0 && face.box.height > 0 && std::isfinite(face.box.x) &&
              std::isfinite(face.box.y) && std::isfinite(face.box.width) && std::isfinite(face.box.height)))
            continue;
        faces.push_back(toImagePixels(face, placed));
    }
    return faces;
}

// The faces of `square`, in `image`'s pixels, less those it cuts.
std::vector<ScoredFace> squareFaces(BlazeFaceNet& n, const cv::Mat& image, const cv::Rect& square,
                                    float minConfidence) {
    std::vector<ScoredFace> kept;
    for (ScoredFace f : passOver(n, image(square), minConfidence)) {
        f.box.x += square.x;
        f.box.y += square.y;
        for (cv::Point2f& p : f.landmarks) p += cv::Point2f(square.tl());
        if (!cutByTile(f.box, square, image.size())) kept.push_back(f);
    }
    return kept;
}

}  // namespace

std::vector<ScoredFace> BlazeFace::detectOnce(const cv::Mat& image, float minConfidence) {
    CV_Assert(!empty());
    return passOver(net_->first(), image, minConfidence);
}

std::vector<ScoredFace> BlazeFace::detect(const cv::Mat& image, float minConfidence) {
    CV_Assert(!empty());
    return detectIn(image, tilePlan(image.size(), inputSide()), minConfidence);
}

std::vector<ScoredFace> BlazeFace::detectIn(const cv::Mat& image, const std::vector<cv::Rect>& squares,
                                            float minConfidence) {
    std::vector<ScoredFace> found;
    for (std::vector<ScoredFace>& faces : detectEach(image, squares, minConfidence))
        found.insert(found.end(), faces.begin(), faces.end());
    return suppressOverlaps(found);
}

std::vector<std::vector<ScoredFace>> BlazeFace::detectEach(const cv::Mat& image, const std::vector<cv::Rect>& squares,
                                                           float minConfidence) {
    CV_Assert(!empty());
    if (squares.size() <= 1 || cv::getNumThreads() <= 1) {
        // On OpenCV one pass spreads its own layers over the threads
        // instead; XNNPACK's stays on this one.
        std::vector<std::vector<ScoredFace>> perSquare(squares.size());
        for (std::size_t i = 0; i < squares.size(); ++i)
            perSquare[i] = squareFaces(net_->first(), image, squares[i], minConfidence);
        return perSquare;
    }
    std::vector<SquareLook> looks;
    for (const cv::Rect& square : squares) looks.push_back({image, square});
    return detectEach(looks, minConfidence);
}

std::vector<std::vector<ScoredFace>> BlazeFace::detectEach(const std::vector<SquareLook>& looks, float minConfidence) {
    CV_Assert(!empty());
    std::vector<std::vector<ScoredFace>> perSquare(looks.size());
    if (cv::getNumThreads() <= 1) {
        for (std::size_t i = 0; i < looks.size(); ++i)
            perSquare[i] = squareFaces(net_->first(), looks[i].image, looks[i].square, minConfidence);
        return perSquare;
    }
    // A square to a thread: one pass's layers are too small to keep two
    // threads busy, and their waits for each other cost nearly as much
    // CPU as the pass itself. Passes run inside this loop do not spread
    // again (OpenCV runs a loop nested in another on its own thread).
    std::vector<std::exception_ptr> errors(looks.size());
    cv::parallel_for_(
        cv::Range(0, static_cast<int>(looks.size())),
        [&](const cv::Range& range) {
            try {
                BlazeFaceNets::Lease lease(*net_);
                for (int i = range.start; i < range.end; ++i) {
                    try {
                        perSquare[i] = squareFaces(lease.net(), looks[i].image, looks[i].square, minConfidence);
                    } catch (...) {
                        errors[i] = std::current_exception();
                    }
                }
            } catch (...) {
                errors[range.start] = std::current_exception();
            }
        },
        static_cast<double>(looks.size()));
    // The first square's error, as looking one by one would have thrown.
    for (const std::exception_ptr& e : errors)
        if (e) std::rethrow_exception(e);
    return perSquare;
}

bool loadBlazeFace(BlazeFace& model, const std::string& path, std::string* why, BlazeFaceEngine preferred) {
    const auto fail = [why](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    const FileBytes file = readRegularFile(path, maxModelBytes);
    if (!file.problem.empty()) return fail(file.problem);
    auto net = std::make_unique<BlazeFaceNet>();
    const std::string overBound = "not a usable BlazeFace model: reading it would need more than " +
                                  megabytes(blazeFaceMemoryBound) + " of memory";
    // The input's size is not stated where OpenCV can read it; the model
    // tells by giving the published output shapes for exactly one of the
    // sizes. Shapes and memory are worked out without running the network,
    // so that a model that would take gigabytes never gets them.
    std::string seen;
    int found = 0;
    {
        const DataGrowthLimit limit(blazeFaceMemoryBound);
        try {
            net->net = cv::dnn::readNetFromONNX(file.bytes.data(), file.bytes.size());
        } catch (const std::exception& e) {
            if (outOfMemory(e)) return fail(overBound);
            return fail("not an ONNX model that OpenCV can read (" + libraryErrorDetail(e) + ")");
        }
        if (net->net.empty()) return fail("not an ONNX model that OpenCV can read");
        for (int side : supportedSides) {
            const cv::dnn::MatShape input{1, side, side, 3};
            const std::string size = std::to_string(side) + "x" + std::to_string(side);
            std::string shapes;
            bool fit = true;
            std::size_t weights = 0, blobs = 0;
            try {
                net->net.getMemoryConsumption(input, weights, blobs);
                for (std::size_t i = 0; i < outputNames.size(); ++i) {
                    const int id = net->net.getLayerId(outputNames[i]);
                    if (id < 0) throw std::runtime_error("it has no output " + outputNames[i]);
                    std::vector<cv::dnn::MatShape> in, out;
                    net->net.getLayerShapes(input, id, in, out);
                    const cv::dnn::MatShape shape = out.empty() ? cv::dnn::MatShape{} : out[0];
                    shapes += (i ? ", " : "") + shapeText(shape);
                    fit = fit && shape == outputShapes[i];
                }
            } catch (const std::exception& e) {
                if (outOfMemory(e)) return fail(overBound);
                if (seen.empty()) seen = libraryErrorDetail(e);
                continue;
            }
            // Whatever its outputs, a network is never run at a size where it
            // would take more than the bound.
            if (weights + blobs > blazeFaceMemoryBound || weights + blobs < weights)
                return fail("not a usable BlazeFace model: it would need " + megabytes(weights + blobs) +
                            " of memory at " + size + ", more than the bound of " +
                            megabytes(blazeFaceMemoryBound));
            if (fit) {
                found = side;
                break;
            }
            seen = "outputs " + shapes + " at " + size;
        }
    }
    if (!found)
        return fail("not a BlazeFace model: it needs a 128x128 or 256x256 RGB input and outputs of 1x512x1, "
                    "1x384x1, 1x512x16 and 1x384x16 (" + seen + ")");
    net->side = found;
    // The graph is taken before OpenCV's network first runs; once XNNPACK
    // has its runtime, that network is of no further use.
    std::shared_ptr<const XnnpackGraph> graph;
    if (preferred == BlazeFaceEngine::XNNPACK) graph = xnnpackGraph(net->net, found, outputNames);
    if (graph) {
        try {
            net->xnnpack = std::make_unique<XnnpackNet>(graph);
            net->net = cv::dnn::Net();
        } catch (const std::runtime_error&) {
            graph.reset();
        }
    }
    BlazeFace candidate;
    candidate.net_ = std::make_unique<BlazeFaceNets>(std::move(net), file.bytes, std::move(graph));
    // A model is proven before it is trusted: weights that are not numbers,
    // a constant output or another network of the same shapes give no
    // answer, or a wrong one, on a face known to be there.
    const cv::Mat portrait = referencePortrait();
    cv::Mat mirrored;
    cv::flip(portrait, mirrored, 1);
    const cv::Rect2f mirroredFace(static_cast<float>(portrait.cols) - referenceFace.x - referenceFace.width,
                                  referenceFace.y, referenceFace.width, referenceFace.height);
    std::string problem;
    try {
        problem = proofProblem(candidate, portrait, referenceFace, "reference portrait");
        if (problem.empty()) problem = proofProblem(candidate, mirrored, mirroredFace, "mirrored reference portrait");
    } catch (const std::exception& e) {
        problem = "it fails on the reference portrait (" + libraryErrorDetail(e) + ")";
    }
    if (!problem.empty()) return fail("not a usable BlazeFace model: " + problem);
    model = std::move(candidate);
    return true;
}

}  // namespace velmora
