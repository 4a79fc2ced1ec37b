#include "velmora/blazeface.h"

#include "velmora/markers.h"
#include "velmora/regular_file.h"
#include "velmora/error_text.h"

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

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

bool hasShape(const cv::Mat& m, int anchors, int values) {
    return m.type() == CV_32F && m.dims == 3 && m.size[0] == 1 && m.size[1] == anchors && m.size[2] == values &&
           m.isContinuous();
}

bool outputsFit(const std::vector<cv::Mat>& out) {
    return out.size() == 4 && hasShape(out[0], firstLayerAnchors, 1) && hasShape(out[1], secondLayerAnchors, 1) &&
           hasShape(out[2], firstLayerAnchors, blazeFaceRegressors) &&
           hasShape(out[3], secondLayerAnchors, blazeFaceRegressors);
}

std::string shapeText(const cv::Mat& m) {
    std::string text;
    for (int i = 0; i < m.dims; ++i) text += (i ? "x" : "") + std::to_string(m.size[i]);
    return text.empty() ? "empty" : text;
}

}  // namespace

class BlazeFaceNet {
public:
    cv::dnn::Net net;
    int side = 0;
    std::vector<cv::Point2f> anchors = blazeFaceAnchors();
    cv::Mat canvas;  // the letterboxed input, reused between passes
    cv::Mat input;   // its NHWC float blob

    // One forward pass over the `side`-square canvas; throws what OpenCV throws.
    std::vector<cv::Mat> forward() {
        cv::Mat rgb;
        cv::cvtColor(canvas, rgb, cv::COLOR_BGR2RGB);
        const int shape[] = {1, side, side, 3};
        input.create(4, shape, CV_32F);
        // [0, 255] to [-1, 1], written straight into the blob's storage.
        cv::Mat pixels(side, side, CV_32FC3, input.ptr<float>());
        rgb.convertTo(pixels, CV_32F, 1.0 / 127.5, -1.0);
        net.setInput(input);
        std::vector<cv::Mat> out;
        net.forward(out, outputNames);
        return out;
    }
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

std::vector<cv::Rect> tilePlan(cv::Size image, int modelSide, int smallestFace) {
    std::vector<cv::Rect> tiles;
    if (image.width <= 0 || image.height <= 0) return tiles;
    tiles.emplace_back(0, 0, image.width, image.height);
    // The largest square on which a face of `smallestFace` pixels still
    // reaches the model's smallest face; coarser levels three times larger
    // each, up to the whole image. A face too small for one level is under
    // a twelfth of its side (20 of 256 model pixels), so it lies whole in a
    // square of the next finer level, whose squares overlap by a quarter of
    // a third of that side.
    const int finest = std::max(1, static_cast<int>(modelSide * smallestFace / blazeFaceSmallestModelFace));
    const int whole = std::max(image.width, image.height);
    for (long side = finest; side < whole; side *= levelStep) {
        const int s = static_cast<int>(side);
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

int BlazeFace::inputSide() const { return net_ ? net_->side : 0; }

std::vector<ScoredFace> BlazeFace::detectOnce(const cv::Mat& image, float minConfidence) {
    // As a search with an empty cascade: OpenCV's error, not a crash.
    CV_Assert(!empty() && image.type() == CV_8UC3 && !image.empty());
    BlazeFaceNet& n = *net_;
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
    std::vector<ScoredFace> faces;
    const float* scores[] = {out[0].ptr<float>(), out[1].ptr<float>()};
    const float* regressors[] = {out[2].ptr<float>(), out[3].ptr<float>()};
    for (int i = 0; i < blazeFaceAnchorCount; ++i) {
        const int layer = i < firstLayerAnchors ? 0 : 1;
        const int j = layer ? i - firstLayerAnchors : i;
        const float logit = scores[layer][j];
        // Written so that a NaN from a damaged model's weights is no face.
        if (!(logistic(logit) >= minConfidence)) continue;
        const ScoredFace face =
            decodeBlazeFace(regressors[layer] + j * blazeFaceRegressors, logit, n.anchors[i], n.side);
        if (!(face.box.width > 0 && face.box.height > 0 && std::isfinite(face.box.x) &&
              std::isfinite(face.box.y) && std::isfinite(face.box.width) && std::isfinite(face.box.height)))
            continue;
        faces.push_back(toImagePixels(face, placed));
    }
    return faces;
}

std::vector<ScoredFace> BlazeFace::detect(const cv::Mat& image, float minConfidence) {
    CV_Assert(!empty());
    std::vector<ScoredFace> found;
    for (const cv::Rect& tile : tilePlan(image.size(), net_->side)) {
        for (ScoredFace f : detectOnce(image(tile), minConfidence)) {
            f.box.x += tile.x;
            f.box.y += tile.y;
            for (cv::Point2f& p : f.landmarks) p += cv::Point2f(tile.tl());
            if (!cutByTile(f.box, tile, image.size())) found.push_back(f);
        }
    }
    return suppressOverlaps(found);
}

bool loadBlazeFace(BlazeFace& model, const std::string& path, std::string* why) {
    const auto fail = [why](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    const FileBytes file = readRegularFile(path, maxModelBytes);
    if (!file.problem.empty()) return fail(file.problem);
    auto net = std::make_unique<BlazeFaceNet>();
    try {
        net->net = cv::dnn::readNetFromONNX(file.bytes.data(), file.bytes.size());
    } catch (const std::exception& e) {
        return fail("not an ONNX model that OpenCV can read (" + libraryErrorDetail(e) + ")");
    }
    if (net->net.empty()) return fail("not an ONNX model that OpenCV can read");
    // The input's size is not stated where OpenCV can read it; the model
    // tells by giving the published outputs for exactly one of the sizes.
    std::string seen;
    for (int side : supportedSides) {
        net->side = side;
        net->canvas = cv::Mat::zeros(side, side, CV_8UC3);
        try {
            const std::vector<cv::Mat> out = net->forward();
            if (outputsFit(out)) {
                model.net_ = std::move(net);
                return true;
            }
            std::string shapes;
            for (const cv::Mat& m : out) shapes += (shapes.empty() ? "" : ", ") + shapeText(m);
            seen = "outputs " + shapes + " at " + std::to_string(side) + "x" + std::to_string(side);
        } catch (const std::exception& e) {
            if (seen.empty()) seen = libraryErrorDetail(e);
        }
    }
    return fail("not a BlazeFace model: it needs a 128x128 or 256x256 RGB input and outputs of 1x512x1, "
                "1x384x1, 1x512x16 and 1x384x16 (" + seen + ")");
}

FrameDetections detectFrameBlazeFace(const cv::Mat& image, BlazeFace& model, double scale,
                                     FaceSearch search, float minConfidence) {
    cv::Mat small = image;
    if (scale != 1.0) cv::resize(image, small, detectionImageSize(image.size(), scale), 0, 0, cv::INTER_AREA);

    const double t0 = static_cast<double>(cv::getTickCount());
    std::vector<ScoredFace> faces = model.detect(small, minConfidence);
    const double elapsed = static_cast<double>(cv::getTickCount()) - t0;

    if (search == FaceSearch::LargestOnly && faces.size() > 1) {
        const auto largest = std::max_element(faces.begin(), faces.end(), [](const ScoredFace& a, const ScoredFace& b) {
            return a.box.area() < b.box.area();
        });
        faces = {*largest};
    }
    FrameDetections result;
    result.detectionMs = elapsed / (cv::getTickFrequency() * 0.000001 * 1000);
    for (const ScoredFace& f : faces) {
        FaceDetection d;
        // Whole pixels, rounded as everywhere else, and within the image.
        const cv::Rect box(cvRound(f.box.x), cvRound(f.box.y), cvRound(f.box.width), cvRound(f.box.height));
        d.face = box & cv::Rect({}, small.size());
        if (d.face.empty()) continue;
        d.confidence = f.confidence;
        d.landmarks.assign(f.landmarks.begin(), f.landmarks.end());
        result.faces.push_back(std::move(d));
    }
    return result;
}

}  // namespace velmora
