// BlazeFace, Google's single-shot face detector, read by OpenCV's DNN module
// and run on XNNPACK where its graph maps onto it: for batch work, where
// turned, tilted and unevenly lit faces count.
// The arithmetic around the network (anchors, decoding, the letterbox, the
// tiling plan) is pure and public, so that it can be checked by hand.
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace velmora {

// The model's six key points, in the order the network gives them. "Right"
// is the person's own right: on the left of an unmirrored photo.
inline constexpr int blazeFaceLandmarkCount = 6;
inline const std::array<const char*, blazeFaceLandmarkCount> blazeFaceLandmarkNames{
    "right_eye", "left_eye", "nose", "mouth", "right_ear", "left_ear"};

// Numbers per anchor: box centre offset (x, y), width, height, then the key
// points as (x, y) offsets, all in input pixels.
inline constexpr int blazeFaceRegressors = 4 + 2 * blazeFaceLandmarkCount;
inline constexpr int blazeFaceAnchorCount = 896;

// A face in the pixels of whatever image it was mapped into.
struct ScoredFace {
    cv::Rect2f box;
    float confidence = 0;  // the logit through the logistic function, 0 to 1
    std::array<cv::Point2f, blazeFaceLandmarkCount> landmarks{};
};

// Anchor centres, as fractions of the input side: a 16x16 grid with two
// anchors per cell, then an 8x8 grid with six, each row by row. Both
// published models (128 and 256 pixels) share them.
std::vector<cv::Point2f> blazeFaceAnchors();

// One anchor's regressors and logit as a face in input pixels of a square
// input of side `inputSide`.
ScoredFace decodeBlazeFace(const float* regressors, float logit, cv::Point2f anchor, int inputSide);

// The logistic function, safe for logits of any size.
float logistic(float logit);

// How an image is fitted into the model's square: scaled to fit whole,
// centred, the rest padded. model = image * scale + offset.
struct Letterbox {
    double scale = 1;
    cv::Point2d offset;
};
Letterbox letterbox(cv::Size image, int side);
ScoredFace toImagePixels(const ScoredFace& face, const Letterbox& fit);

// The smallest face, in model input pixels, that the detector is asked to
// find: measured on portraits shrunk step by step (docs/detection-core.md).
inline constexpr double blazeFaceSmallestModelFace = 20;
// The smallest face, in frame pixels, that the tiled pass makes sure of.
inline constexpr int blazeFaceSmallestFace = 24;

// The squares that the detector looks at on an image of `image` size: the
// whole image, then levels of overlapping squares, each a third of the side
// of the one before, down to the side on which a face of `smallestFace`
// pixels reaches blazeFaceSmallestModelFace. Any face that one level shows
// the network too small lies whole inside a square of the next. Squares are
// clipped to the image. Only faces that fit in the image are looked for: an
// image narrower than `smallestFace` either way gets the whole-image pass
// alone, and no level is coarser than one on which a face as large as the
// image's shorter side is still large enough. So every square after the
// first holds a face of `smallestFace` both ways, and the number of squares
// grows with the image's area, never with one side's length.
std::vector<cv::Rect> tilePlan(cv::Size image, int modelSide, int smallestFace = blazeFaceSmallestFace);

// The side of the plan's finest squares: the largest on which a face of
// `smallestFace` pixels still reaches blazeFaceSmallestModelFace.
int finestSquareSide(int modelSide, int smallestFace = blazeFaceSmallestFace);

// Whether a face found in `tile` touches one of the tile's sides that lies
// inside the image: the face was cut, and a tile or level that holds it
// whole reports it instead.
bool cutByTile(const cv::Rect2f& face, const cv::Rect& tile, cv::Size image);

// Non-maximum suppression over faces in one image (OpenCV's, at an overlap
// of `maxOverlap`), highest confidence first.
std::vector<ScoredFace> suppressOverlaps(const std::vector<ScoredFace>& faces, float maxOverlap = 0.3f);

// The shipped models' file names, and where the program looks for them.
inline const std::string blazeFaceDefaultModel = "face_detection_back_256x256_barracuda.onnx";
inline const std::string blazeFaceFrontModel = "face_detection_front_128x128_barracuda.onnx";

// A strict threshold, at which the test photos give their marked faces and
// not one box elsewhere: the tests' and benchmarks' default. velmora-detect
// reports from 0.8 and hides from hidingMinConfidence; docs/detection-core.md
// gives the measurements behind each.
inline constexpr float blazeFaceDefaultMinConfidence = 0.85f;

// The most memory, weights and every intermediate result counted whole as
// OpenCV estimates them, that a model may need at its input size. By that
// count the shipped models need 73 MB (256x256) and 12 MB (128x128); a
// model that upsamples before it pools can need gigabytes
// (docs/detection-core.md).
inline constexpr std::size_t blazeFaceMemoryBound = std::size_t{256} << 20;

// A frame whose detection cannot be trusted: the network's outputs held NaN
// or infinite values (a damaged model). Such a frame has no answer at all,
// which is not the same as "no faces".
class BlazeFaceOutputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws BlazeFaceOutputError unless `outputs` are the four outputs of the
// published shapes (1x512x1, 1x384x1, 1x512x16, 1x384x16), every value
// finite.
void checkBlazeFaceOutputs(const std::vector<cv::Mat>& outputs);

class BlazeFaceNets;

// A square of an image to look at.
struct SquareLook {
    cv::Mat image;
    cv::Rect square;
};

// What runs a model's passes. XNNPACK takes about half of OpenCV's CPU time
// a pass (docs/detection-core.md); OpenCV's DNN is the reference, and runs
// every model whose graph does not map onto XNNPACK exactly.
enum class BlazeFaceEngine { XNNPACK, OpenCV };

// A loaded BlazeFace model. Like a FaceCascade, not for two threads at once;
// a tiled pass spreads its squares over OpenCV's worker threads itself.
class BlazeFace {
public:
    BlazeFace();
    ~BlazeFace();
    BlazeFace(BlazeFace&&) noexcept;
    BlazeFace& operator=(BlazeFace&&) noexcept;

    bool empty() const { return !net_; }
    int inputSide() const;
    // The engine chosen at load, which the proof ran on.
    BlazeFaceEngine engine() const;

    // Faces in `image` (8-bit BGR) at or above `minConfidence`, in its
    // pixels, after the tiled pass and suppression, most confident first.
    std::vector<ScoredFace> detect(const cv::Mat& image, float minConfidence);

    // The same over the given squares of `image` only (each within it):
    // faces cut by a square's inner sides are left to the squares that hold
    // them whole. Squares are looked at side by side, each worker thread
    // with its own copy of the network; the result is the same as one by one.
    std::vector<ScoredFace> detectIn(const cv::Mat& image, const std::vector<cv::Rect>& squares,
                                     float minConfidence);

    // What detectIn suppresses: the faces of each square, in the order
    // given, without those its inner sides cut.
    std::vector<std::vector<ScoredFace>> detectEach(const cv::Mat& image, const std::vector<cv::Rect>& squares,
                                                    float minConfidence);

    // The same over squares of several images (a video's frames), each
    // pass on a thread of its own, a single one too: the least processor
    // time, where detectEach above lets a single pass on OpenCV spread its
    // layers over the threads for the least wall time.
    std::vector<std::vector<ScoredFace>> detectEach(const std::vector<SquareLook>& looks, float minConfidence);

    // One pass of the network over `image` fitted into its square: the raw,
    // unsuppressed faces at or above `minConfidence`, in image pixels.
    // Throws BlazeFaceOutputError when the network's outputs are not all
    // numbers, as OpenCV's errors are thrown.
    std::vector<ScoredFace> detectOnce(const cv::Mat& image, float minConfidence);

private:
    friend bool loadBlazeFace(BlazeFace&, const std::string&, std::string*, BlazeFaceEngine);
    std::unique_ptr<BlazeFaceNets> net_;
};

// Reads the ONNX file at `path` (a regular file of bounded size) and checks
// that it is BlazeFace: a square input of 128 or 256 pixels and the four
// outputs of the published shapes, at most blazeFaceMemoryBound of memory
// at that size (checked before the network first runs), and a proof: on a
// portrait built into the library, and on its mirror image, it finds the
// one face, confidently and where it is, and nothing else. So a model with
// damaged weights (NaN, infinities), one with a constant output or another
// network of the same shapes is refused here, not trusted on the user's
// photos. False with the reason in `why`; `model` is then left as it was.
// The passes, the proof's among them, run on `preferred` when it is XNNPACK
// and the model's graph maps onto it, else on OpenCV's DNN.
bool loadBlazeFace(BlazeFace& model, const std::string& path, std::string* why = nullptr,
                   BlazeFaceEngine preferred = BlazeFaceEngine::XNNPACK);

}  // namespace velmora
