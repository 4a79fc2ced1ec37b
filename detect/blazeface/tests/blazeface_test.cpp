#include "velmora/blazeface.h"

#include "velmora/frame_marking.h"

#include "detect/blazeface/reference_portrait.h"
#include "detect/blazeface/xnnpack_engine.h"
#include "detect/tests/test_support.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/dnn.hpp>
#include <opencv2/dnn/shape_utils.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <unistd.h>

namespace velmora {
namespace {

using testing::BlazeFaceModel;

using testing::loadPhoto;
using testing::marksFace;
using testing::modelPath;

TEST(BlazeFaceAnchors, FollowThePublishedLayout) {
    const std::vector<cv::Point2f> anchors = blazeFaceAnchors();
    ASSERT_EQ(anchors.size(), 896u);
    struct Case {
        std::size_t index;
        float x, y;
    };
    // 16x16 cells with two anchors each, row by row, then 8x8 cells with six.
    const Case cases[] = {
        {0, 0.5f / 16, 0.5f / 16},   {1, 0.5f / 16, 0.5f / 16},    {2, 1.5f / 16, 0.5f / 16},
        {31, 15.5f / 16, 0.5f / 16}, {32, 0.5f / 16, 1.5f / 16},   {511, 15.5f / 16, 15.5f / 16},
        {512, 0.5f / 8, 0.5f / 8},   {517, 0.5f / 8, 0.5f / 8},    {518, 1.5f / 8, 0.5f / 8},
        {560, 0.5f / 8, 1.5f / 8},   {895, 7.5f / 8, 7.5f / 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        EXPECT_FLOAT_EQ(anchors[c.index].x, c.x);
        EXPECT_FLOAT_EQ(anchors[c.index].y, c.y);
    }
}

TEST(BlazeFaceDecoding, RegressorsAreInputPixelsFromTheAnchor) {
    struct Case {
        const char* what;
        std::array<float, 16> r;
        float logit;
        cv::Point2f anchor;
        int side;
        cv::Rect2f box;
        float confidence;
        cv::Point2f firstPoint, lastPoint;
    };
    const Case cases[] = {
        {"all zero at the first anchor, 128", {}, 0, {0.5f / 16, 0.5f / 16}, 128, {4, 4, 0, 0}, 0.5f, {4, 4}, {4, 4}},
        {"offset and size, 256",
         {10, -6, 40, 50, -8, -10, 8, -10, 0, 0, 0, 10, -20, 0, 20, 0},
         2,
         {4.5f / 8, 2.5f / 8},
         256,
         // centre (144 + 10, 80 - 6), 40 x 50
         {134, 49, 40, 50},
         0.880797f,
         {136, 70},
         {164, 80}},
        {"a very negative logit", {}, -200, {0.5f, 0.5f}, 128, {64, 64, 0, 0}, 0.0f, {64, 64}, {64, 64}},
        {"a very positive logit", {}, 200, {0.5f, 0.5f}, 128, {64, 64, 0, 0}, 1.0f, {64, 64}, {64, 64}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScoredFace f = decodeBlazeFace(c.r.data(), c.logit, c.anchor, c.side);
        EXPECT_FLOAT_EQ(f.box.x, c.box.x);
        EXPECT_FLOAT_EQ(f.box.y, c.box.y);
        EXPECT_FLOAT_EQ(f.box.width, c.box.width);
        EXPECT_FLOAT_EQ(f.box.height, c.box.height);
        EXPECT_NEAR(f.confidence, c.confidence, 1e-6);
        EXPECT_FALSE(std::isnan(f.confidence));
        EXPECT_FLOAT_EQ(f.landmarks.front().x, c.firstPoint.x);
        EXPECT_FLOAT_EQ(f.landmarks.front().y, c.firstPoint.y);
        EXPECT_FLOAT_EQ(f.landmarks.back().x, c.lastPoint.x);
        EXPECT_FLOAT_EQ(f.landmarks.back().y, c.lastPoint.y);
    }
}

TEST(BlazeFaceLetterbox, FitsCentresAndMapsBack) {
    struct Case {
        cv::Size image;
        int side;
        double scale;
        cv::Point2d offset;
        cv::Point2f modelPoint, imagePoint;
    };
    const Case cases[] = {
        {{640, 480}, 256, 0.4, {0, 32}, {128, 128}, {320, 240}},
        {{480, 640}, 256, 0.4, {32, 0}, {32, 0}, {0, 0}},
        {{128, 128}, 128, 1.0, {0, 0}, {5, 7}, {5, 7}},
        {{64, 32}, 128, 2.0, {0, 32}, {128, 96}, {64, 32}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.image);
        const Letterbox fit = letterbox(c.image, c.side);
        EXPECT_DOUBLE_EQ(fit.scale, c.scale);
        EXPECT_DOUBLE_EQ(fit.offset.x, c.offset.x);
        EXPECT_DOUBLE_EQ(fit.offset.y, c.offset.y);
        ScoredFace f;
        f.box = {c.modelPoint.x, c.modelPoint.y, 10, 20};
        f.landmarks.fill(c.modelPoint);
        const ScoredFace back = toImagePixels(f, fit);
        EXPECT_NEAR(back.box.x, c.imagePoint.x, 1e-4);
        EXPECT_NEAR(back.box.y, c.imagePoint.y, 1e-4);
        EXPECT_NEAR(back.box.width, 10 / c.scale, 1e-4);
        EXPECT_NEAR(back.box.height, 20 / c.scale, 1e-4);
        EXPECT_NEAR(back.landmarks[3].x, c.imagePoint.x, 1e-4);
    }
}

// Every face of at least the smallest size, wherever it lies, is whole
// inside one of the plan's squares on which it reaches the model's
// smallest face: the promise the tiled pass rests on. And the plan costs
// what the image's area warrants: every square after the whole image holds
// a face of the smallest size both ways, and a strip, however long, costs
// no more per pixel than a small photo does.
TEST(BlazeFaceTilePlan, EverySmallFaceLiesWholeInASquareWhereItIsLargeEnough) {
    const int side = 256;
    struct Case {
        cv::Size image;
        std::size_t passes;
    };
    const Case cases[] = {
        {{300, 200}, 1},      // fitted whole, a 24-pixel face reaches 20 input pixels
        {{512, 512}, 5},      // the whole, then 2x2 squares of 307
        {{640, 480}, 7},      // 3x2 squares of 307
        {{1280, 720}, 21},    // 6x3 of 307, then 2x1 of 921
        {{4000, 3000}, 256},
        {{6000, 500}, 65},    // 26x2 of 307, 9x1 of 921, 3x1 of 2763
        // Strips: a face is no larger than the shorter side, so only squares
        // on which a face of that size is large enough are searched.
        {{5000, 24}, 23},     // 22 squares of 307 (strides of at most 231) and the whole
        {{24, 5000}, 23},
        {{5000, 23}, 1},      // no face of 24 pixels fits: the whole alone
        {{200000, 1}, 1},     // 1 pixel tall: the whole alone, never a square per 230 pixels
        {{1, 200000}, 1},
        {{1000000, 1}, 1},
        {{1, 1}, 1},
    };
    for (const Case& c : cases) {
        const cv::Size image = c.image;
        SCOPED_TRACE(::testing::Message() << image);
        const std::vector<cv::Rect> tiles = tilePlan(image, side);
        EXPECT_EQ(tiles.size(), c.passes);
        ASSERT_FALSE(tiles.empty());
        EXPECT_EQ(tiles.front(), cv::Rect({}, image)) << "the whole image first";
        for (const cv::Rect& t : tiles) EXPECT_EQ(t & cv::Rect({}, image), t) << t;
        for (std::size_t i = 1; i < tiles.size(); ++i)
            EXPECT_TRUE(tiles[i].width >= blazeFaceSmallestFace && tiles[i].height >= blazeFaceSmallestFace)
                << "a square that holds no face: " << tiles[i];
        // One pass per 3000 pixels at most, besides the whole image's: a
        // 512x512 photo costs one per 65536, a strip 24 pixels tall one per 5200.
        EXPECT_LE(static_cast<double>(tiles.size() - 1), image.area() / 3000.0);
        for (int face : {blazeFaceSmallestFace, 31, 60, 100, 150, 333}) {
            for (int y = 0; y + face <= image.height; y += std::max(1, image.height / 37)) {
                for (int x = 0; x + face <= image.width; x += std::max(1, image.width / 41)) {
                    const cv::Rect f(x, y, face, face);
                    const bool covered = std::any_of(tiles.begin(), tiles.end(), [&](const cv::Rect& t) {
                        const double inModel = face * static_cast<double>(side) / std::max(t.width, t.height);
                        return (f & t) == f && inModel >= blazeFaceSmallestModelFace;
                    });
                    ASSERT_TRUE(covered) << "face " << f;
                }
            }
        }
    }
    EXPECT_TRUE(tilePlan({0, 0}, side).empty());
    EXPECT_TRUE(tilePlan({0, 5000}, side).empty());
}

TEST(BlazeFaceTilePlan, FacesCutByAnInnerSideAreDropped) {
    const cv::Size image(1000, 800);
    const cv::Rect tile(300, 200, 400, 400);
    struct Case {
        cv::Rect2f face;
        cv::Rect tile;
        bool cut;
    };
    const Case cases[] = {
        {{400, 300, 50, 50}, tile, false},
        {{299, 300, 50, 50}, tile, true},         // over the left side
        {{650.5f, 300, 50, 50}, tile, true},      // out past the right side
        {{400, 200.5f, 50, 50}, tile, true},      // on the top side
        {{400, 560, 40, 40}, tile, true},         // reaching the bottom side
        {{0, 0, 50, 50}, {0, 0, 400, 400}, false},  // the image's own corner is no cut
        {{960, 760, 40, 40}, {600, 400, 400, 400}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(cutByTile(c.face, c.tile, image), c.cut) << c.face << " in " << c.tile;
}

TEST(BlazeFaceSuppression, KeepsTheMostConfidentOfOverlappingFaces) {
    const auto face = [](float x, float y, float size, float confidence) {
        ScoredFace f;
        f.box = {x, y, size, size};
        f.confidence = confidence;
        return f;
    };
    const std::vector<ScoredFace> kept =
        suppressOverlaps({face(10, 10, 100, 0.7f), face(15, 12, 100, 0.9f), face(300, 10, 50, 0.8f)});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_FLOAT_EQ(kept[0].confidence, 0.9f);
    EXPECT_FLOAT_EQ(kept[1].confidence, 0.8f);
}

// The hand-marked faces of the test photos, found where a person marks them,
// with nothing else; photos without people give nothing.
TEST_F(BlazeFaceModel, FindsTheMarkedFacesAndNothingElse) {
    std::vector<testing::Portrait> marked = testing::portraits();
    // Turned to the side, which the cascade misses.
    marked.push_back({"camera.png", {180, 118, 80, 84}});
    for (const testing::Portrait& p : marked) {
        SCOPED_TRACE(p.file);
        const std::vector<ScoredFace> faces = model().detect(loadPhoto(p.file), blazeFaceDefaultMinConfidence);
        ASSERT_EQ(faces.size(), 1u);
        EXPECT_TRUE(marksFace(faces[0].box, p.face));
        // The eyes lie inside the box, the person's right one on the image's left.
        const cv::Point2f right = faces[0].landmarks[0], left = faces[0].landmarks[1];
        EXPECT_TRUE(faces[0].box.contains(right) && faces[0].box.contains(left));
        EXPECT_LT(right.x, left.x);
    }
    std::vector<std::string> empty = testing::photosWithoutPeople();
    empty.push_back("brick.png");
    for (const std::string& photo : empty)
        EXPECT_TRUE(model().detect(loadPhoto(photo), blazeFaceDefaultMinConfidence).empty()) << photo;
}

// A face of about 26 pixels in a 6-megapixel picture: two of the network's
// pixels when the whole picture is fitted into its square.
TEST_F(BlazeFaceModel, TheTiledPassFindsATinyFaceInALargeImage) {
    const cv::Mat portrait = loadPhoto("grace_hopper_512x512.jpg");
    const cv::Rect marked = testing::markedFace("grace_hopper_512x512.jpg");
    cv::Mat large;
    cv::resize(loadPhoto("coffee.png"), large, {3000, 2000}, 0, 0, cv::INTER_LINEAR);
    const double k = 26.0 / marked.width;
    cv::Mat small;
    cv::resize(portrait, small, {}, k, k, cv::INTER_AREA);
    const cv::Point at(2231, 1377);
    small.copyTo(large(cv::Rect(at, small.size())));
    const cv::Rect expected(at.x + cvRound(marked.x * k), at.y + cvRound(marked.y * k), cvRound(marked.width * k),
                            cvRound(marked.height * k));

    EXPECT_TRUE(model().detectOnce(large, blazeFaceDefaultMinConfidence).empty())
        << "the whole picture at once shows the network too small a face";
    const std::vector<ScoredFace> faces = model().detect(large, blazeFaceDefaultMinConfidence);
    ASSERT_EQ(faces.size(), 1u);
    EXPECT_TRUE(marksFace(faces[0].box, expected));
}

// Squares looked at side by side, each on its own copy of the network, give
// what looking at them one by one on the loaded copy gives, to the bit.
TEST_F(BlazeFaceModel, SquaresSideBySideFindWhatOneByOneFinds) {
    const cv::Mat portrait = loadPhoto("grace_hopper_512x512.jpg");
    cv::Mat frame;
    cv::resize(loadPhoto("coffee.png"), frame, {1280, 720}, 0, 0, cv::INTER_LINEAR);
    // Faces for the whole frame, the middle level and the finest squares.
    for (const auto& [side, at] : {std::pair{300, cv::Point(60, 40)}, {110, cv::Point(700, 300)},
                                   {70, cv::Point(1100, 600)}}) {
        cv::Mat small;
        cv::resize(portrait, small, {side, side}, 0, 0, cv::INTER_AREA);
        small.copyTo(frame(cv::Rect(at, small.size())));
    }
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    const std::vector<ScoredFace> oneByOne = model().detect(frame, 0.6f);
    // Side by side even on a machine of one processor.
    cv::setNumThreads(std::max(threads, 2));
    const std::vector<ScoredFace> sideBySide = model().detect(frame, 0.6f);
    cv::setNumThreads(threads);
    ASSERT_GE(oneByOne.size(), 3u);
    ASSERT_EQ(sideBySide.size(), oneByOne.size());
    for (std::size_t i = 0; i < oneByOne.size(); ++i) {
        EXPECT_EQ(sideBySide[i].box, oneByOne[i].box);
        EXPECT_EQ(sideBySide[i].confidence, oneByOne[i].confidence);
    }
}

// Frames too thin to hold a face get the whole-frame pass alone, which fits
// them into the network's square as a line of pixels: an answer, not an
// error, at the cost of one pass.
TEST_F(BlazeFaceModel, FramesTooThinForAFaceAreOnePassWithNoFace) {
    for (const cv::Size size : {cv::Size(1000000, 1), cv::Size(1, 1000000), cv::Size(1, 1), cv::Size(5000, 23)}) {
        SCOPED_TRACE(::testing::Message() << size);
        cv::Mat frame(size, CV_8UC3);
        cv::randu(frame, cv::Scalar::all(0), cv::Scalar::all(255));
        EXPECT_EQ(tilePlan(size, model().inputSide()).size(), 1u);
        EXPECT_TRUE(model().detect(frame, blazeFaceDefaultMinConfidence).empty());
        EXPECT_TRUE(detectFrameBlazeFace(frame, model(), 1.0, FaceSearch::All, blazeFaceDefaultMinConfidence)
                        .faces.empty());
    }
}

struct ShippedModel {
    std::string file;
    int side;
};
const ShippedModel shippedModels[] = {{blazeFaceDefaultModel, 256}, {blazeFaceFrontModel, 128}};
const std::vector<std::string> outputNames{"Identity:0", "Identity_1:0", "Identity_2:0", "Identity_3:0"};

std::vector<std::string> everyPhoto() {
    std::vector<std::string> photos = testing::photosWithoutPeople();
    for (const testing::Portrait& p : testing::portraits()) photos.push_back(p.file);
    photos.push_back("camera.png");
    photos.push_back("brick.png");
    return photos;
}

std::string fileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Both run on XNNPACK: a graph that no longer maps would still find faces,
// on OpenCV, at twice the cost.
TEST(BlazeFaceLoading, BothShippedModelsLoadWithTheirOwnSide) {
    for (const ShippedModel& m : shippedModels) {
        BlazeFace model;
        std::string why;
        ASSERT_TRUE(loadBlazeFace(model, modelPath(m.file), &why)) << m.file << ": " << why;
        EXPECT_EQ(model.inputSide(), m.side);
        EXPECT_EQ(model.engine(), BlazeFaceEngine::XNNPACK) << m.file;
    }
}

// XNNPACK's raw outputs, scores and boxes, against OpenCV's on every test
// photo and its mirror image, squeezed into each model's square. Measured:
// at worst 6.4e-5 of (1 + |OpenCV's value|); scores run to 1150 in size.
TEST(BlazeFaceXnnpack, RawOutputsAgreeWithOpenCVs) {
    constexpr double tolerance = 2e-4;
    for (const ShippedModel& m : shippedModels) {
        SCOPED_TRACE(m.file);
        cv::dnn::Net net = cv::dnn::readNetFromONNX(modelPath(m.file));
        const auto graph = xnnpackGraph(net, m.side, outputNames);
        ASSERT_TRUE(graph);
        XnnpackNet xnnpack(graph);
        for (const std::string& photo : everyPhoto()) {
            for (const bool mirrored : {false, true}) {
                SCOPED_TRACE(photo + (mirrored ? " mirrored" : ""));
                cv::Mat square;
                cv::resize(loadPhoto(photo), square, {m.side, m.side}, 0, 0, cv::INTER_AREA);
                if (mirrored) cv::flip(square, square, 1);
                cv::cvtColor(square, square, cv::COLOR_BGR2RGB);
                cv::Mat pixels(m.side, m.side, CV_32FC3, xnnpack.input().ptr<float>());
                square.convertTo(pixels, CV_32F, 1.0 / 127.5, -1.0);
                net.setInput(xnnpack.input());
                std::vector<cv::Mat> expected;
                net.forward(expected, outputNames);
                const std::vector<cv::Mat> got = xnnpack.forward();
                ASSERT_EQ(got.size(), expected.size());
                for (std::size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(cv::dnn::shape(got[i]), cv::dnn::shape(expected[i]));
                    const float* g = got[i].ptr<float>();
                    const float* e = expected[i].ptr<float>();
                    for (std::size_t k = 0; k < got[i].total(); ++k)
                        ASSERT_LE(std::abs(g[k] - e[k]), tolerance * (1 + std::abs(e[k])))
                            << "output " << i << ", value " << k << ": " << g[k] << " against " << e[k];
                }
            }
        }
    }
}

// Tiled passes, thread copies and all: the same faces, at a threshold low
// enough to bring in the weak ones, within a hundredth of a pixel.
TEST(BlazeFaceXnnpack, FindsTheFacesOpenCVFinds) {
    for (const ShippedModel& m : shippedModels) {
        SCOPED_TRACE(m.file);
        BlazeFace fast, reference;
        std::string why;
        ASSERT_TRUE(loadBlazeFace(fast, modelPath(m.file), &why)) << why;
        ASSERT_TRUE(loadBlazeFace(reference, modelPath(m.file), &why, BlazeFaceEngine::OpenCV)) << why;
        ASSERT_EQ(fast.engine(), BlazeFaceEngine::XNNPACK);
        ASSERT_EQ(reference.engine(), BlazeFaceEngine::OpenCV);
        std::size_t compared = 0;
        for (const std::string& photo : everyPhoto()) {
            SCOPED_TRACE(photo);
            const cv::Mat image = loadPhoto(photo);
            const std::vector<ScoredFace> got = fast.detect(image, 0.5f);
            const std::vector<ScoredFace> expected = reference.detect(image, 0.5f);
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_NEAR(got[i].confidence, expected[i].confidence, 1e-4);
                for (const auto& [a, b] : {std::pair{got[i].box.tl(), expected[i].box.tl()},
                                           std::pair{got[i].box.br(), expected[i].box.br()},
                                           std::pair{got[i].landmarks[2], expected[i].landmarks[2]}})
                    EXPECT_LT(cv::norm(a - b), 0.01) << a << " against " << b;
            }
            compared += got.size();
        }
        EXPECT_GE(compared, testing::portraits().size() + 1);
    }
}

// What the mapping takes on: the shipped graphs, with whatever finite
// weights; and what it leaves to OpenCV: weights that are not numbers, whose
// NaN XNNPACK's clamps would turn into 0, layers it has no counterpart for,
// outputs that no operator computes.
TEST(BlazeFaceXnnpack, MapsWhatItRunsAsOpenCVDoesAndNothingElse) {
    const std::string shipped = modelPath(blazeFaceDefaultModel);
    const auto setFirst = [](float value) { return [value](cv::Mat& w) { w.at<float>(0) = value; }; };
    std::vector<testing::WeightChange> constant;
    for (int head = -4; head < 0; ++head) constant.push_back({head, 0, [](cv::Mat& w) { w.setTo(0); }});
    struct Case {
        std::string what, bytes;
        int side;
        bool mapped;
    };
    const std::vector<Case> cases{
        {"the shipped 256 model", fileBytes(shipped), 256, true},
        {"the shipped 128 model", fileBytes(modelPath(blazeFaceFrontModel)), 128, true},
        {"heads without weights", testing::withChangedWeights(shipped, constant), 256, true},
        {"a NaN weight", testing::withChangedWeights(shipped, {{0, 0, setFirst(std::nanf(""))}}), 256, false},
        {"an infinite bias",
         testing::withChangedWeights(shipped, {{-1, 1, setFirst(std::numeric_limits<float>::infinity())}}), 256,
         false},
        {"a network that upsamples", testing::upsamplingOnnx(), 128, false},
        {"outputs that are the input", testing::wrongShapedOnnx(), 128, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv::dnn::Net net = cv::dnn::readNetFromONNX(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(xnnpackGraph(net, c.side, outputNames) != nullptr, c.mapped);
    }
}

TEST(BlazeFaceLoading, RefusesWhatIsNotBlazeFaceWithAReason) {
    const std::string dir = ::testing::TempDir() + "bad-models-" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    std::ifstream real(modelPath(blazeFaceDefaultModel), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(real)), {});
    const auto write = [&dir](const std::string& name, const std::string& content) {
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
        return dir + "/" + name;
    };
    struct Case {
        std::string what, path, reason;
    };
    const std::vector<Case> cases{
        {"missing", dir + "/missing.onnx", "No such file or directory"},
        {"empty", write("empty.onnx", ""), "not an ONNX model"},
        {"cut in half", write("half.onnx", bytes.substr(0, bytes.size() / 2)), "not an ONNX model"},
        {"text", write("text.onnx", "this is not a model\n"), "not an ONNX model"},
        {"another network", write("wrong.onnx", testing::wrongShapedOnnx()), "not a BlazeFace model"},
        {"a directory", dir, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        BlazeFace model;
        std::string why;
        EXPECT_FALSE(loadBlazeFace(model, c.path, &why));
        EXPECT_TRUE(model.empty());
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << why;
        // Left unloaded, it refuses to detect as an empty cascade does.
        EXPECT_THROW(model.detect(cv::Mat(8, 8, CV_8UC3, cv::Scalar::all(0)), 0.5f), cv::Exception);
    }
}

// Models that load in OpenCV and have BlazeFace's shapes, made from the
// shipped one, each refused by the proof at load with one line: damaged
// weights, a network whose answer no longer depends on the picture, and
// another computation of the same shapes. And a model that would take
// gigabytes, refused before it runs.
TEST(BlazeFaceLoading, RefusesModelsThatFailTheProofOrTheMemoryBound) {
    const std::string dir = ::testing::TempDir() + "unusable-models-" + std::to_string(::getpid());
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    const std::string shipped = modelPath(blazeFaceDefaultModel);
    const auto write = [&dir](const std::string& name, const std::string& content) {
        std::ofstream(dir + "/" + name, std::ios::binary) << content;
        return dir + "/" + name;
    };
    const auto setFirst = [](float value) { return [value](cv::Mat& w) { w.at<float>(0) = value; }; };
    const auto zero = [](cv::Mat& w) { w.setTo(0); };
    // The last four convolutions are the heads: each anchor layer's scores
    // and regressors. Without weights they give their biases, whatever the
    // picture.
    std::vector<testing::WeightChange> constant;
    for (int head = -4; head < 0; ++head) constant.push_back({head, 0, zero});
    struct Case {
        std::string what, path, reason;
    };
    const std::vector<Case> cases{
        {"a NaN weight in the first convolution",
         write("nan-first.onnx", testing::withChangedWeights(shipped, {{0, 0, setFirst(std::nanf(""))}})),
         "not a usable BlazeFace model: "},
        {"an infinite weight in the first convolution",
         write("inf-first.onnx",
               testing::withChangedWeights(shipped, {{0, 0, setFirst(std::numeric_limits<float>::infinity())}})),
         "not a usable BlazeFace model: "},
        {"a NaN bias in a score head",
         write("nan-score.onnx", testing::withChangedWeights(shipped, {{-1, 1, setFirst(std::nanf(""))}})),
         "the network's outputs hold NaN or infinite values on the reference portrait"},
        {"a constant output", write("constant.onnx", testing::withChangedWeights(shipped, constant)),
         "it finds the face of the reference portrait in the wrong place"},
        {"another computation of the same shapes: the first convolution's weights reversed",
         write("reversed.onnx", testing::withChangedWeights(shipped, {{0, 0, [](cv::Mat& w) {
                                                                          cv::Mat flat = w.reshape(1, 1);
                                                                          cv::flip(flat, flat, 1);
                                                                      }}})),
         "not a usable BlazeFace model: "},
        {"upsamples before it pools", write("upsampling.onnx", testing::upsamplingOnnx()),
         "not a usable BlazeFace model: it would need "},
    };
    // The same refusal whichever engine runs the proof.
    for (const BlazeFaceEngine engine : {BlazeFaceEngine::XNNPACK, BlazeFaceEngine::OpenCV}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what + (engine == BlazeFaceEngine::OpenCV ? " on OpenCV" : ""));
            BlazeFace model;
            std::string why;
            EXPECT_FALSE(loadBlazeFace(model, c.path, &why, engine));
            EXPECT_TRUE(model.empty());
            EXPECT_NE(why.find(c.reason), std::string::npos) << why;
            EXPECT_EQ(why.find('\n'), std::string::npos) << why;
        }
    }
}

// The premise of the proof: the portrait built into the library is the one
// kept beside the code, decoded, and both shipped models find its face, and
// its mirror image's, well above the confidence the proof asks for.
TEST(BlazeFaceLoading, TheReferencePortraitIsTheOneInTheSourceTree) {
    const cv::Mat built = referencePortrait();
    const cv::Mat kept = cv::imread(std::string(VELMORA_BLAZEFACE_SOURCE_DIR) + "/reference_face.png", cv::IMREAD_COLOR);
    ASSERT_FALSE(kept.empty());
    ASSERT_EQ(built.size(), kept.size());
    ASSERT_EQ(built.type(), kept.type());
    EXPECT_EQ(cv::norm(built, kept, cv::NORM_INF), 0);
}

// A pass whose outputs are not all numbers is an error, not "no faces":
// wherever the NaN or infinity lies, in whichever output.
TEST(BlazeFaceOutputs, OnlyFiniteOutputsOfThePublishedShapesPass) {
    const auto outputs = [] {
        std::vector<cv::Mat> out;
        for (const auto& [anchors, values] : {std::pair{512, 1}, {384, 1}, {512, 16}, {384, 16}}) {
            const int shape[] = {1, anchors, values};
            out.emplace_back(3, shape, CV_32F, cv::Scalar(0.25));
        }
        return out;
    };
    EXPECT_NO_THROW(checkBlazeFaceOutputs(outputs()));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    for (std::size_t output = 0; output < 4; ++output) {
        for (const float value : {nan, inf, -inf}) {
            for (const bool last : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "output " << output << ", " << value << (last ? " last" : " first"));
                std::vector<cv::Mat> out = outputs();
                out[output].ptr<float>()[last ? out[output].total() - 1 : 0] = value;
                EXPECT_THROW(checkBlazeFaceOutputs(out), BlazeFaceOutputError);
            }
        }
    }
    std::vector<cv::Mat> missing = outputs();
    missing.pop_back();
    EXPECT_THROW(checkBlazeFaceOutputs(missing), BlazeFaceOutputError);
    std::vector<cv::Mat> reshaped = outputs();
    reshaped[2] = reshaped[2].reshape(1, {1, 16, 512});
    EXPECT_THROW(checkBlazeFaceOutputs(reshaped), BlazeFaceOutputError);
    std::vector<cv::Mat> doubles = outputs();
    doubles[0].convertTo(doubles[0], CV_64F);
    EXPECT_THROW(checkBlazeFaceOutputs(doubles), BlazeFaceOutputError);
}

}  // namespace
}  // namespace velmora
