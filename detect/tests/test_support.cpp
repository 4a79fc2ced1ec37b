/*
 * Builds what the detection tests feed to the code under test and watches what comes back. Small
 * ONNX models are put together byte by byte from a few wire-format helpers, each taking the
 * finished bytes of the level below, while damaged models and cascades are made by cutting or
 * editing real files. The loaders, photo helpers and hand-marked boxes give tests known inputs and
 * a measure of a correct detection. The fake camera and display write to logs owned by the test,
 * so a session's behaviour can be compared as a list of lines. Broken test data mostly throws, so
 * that it is not mistaken for a result.
 */
#include "detect/tests/test_support.h"

#include "detect/haar/cascade_model.h"

#include <opencv2/dnn.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <regex>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace velmora::testing {

std::string dataPath(const std::string& name) { return std::string(VELMORA_TEST_DATA) + "/" + name; }

std::string cascadePath(const std::string& name) {
    return std::string(VELMORA_CASCADE_DIR) + "/" + name;
}

std::string modelPath(const std::string& name) { return std::string(VELMORA_MODEL_SOURCE_DIR) + "/" + name; }

namespace {

// Protocol buffers' wire format, as much of it as an ONNX model needs.
std::string varint(std::uint64_t v) {
    // Seven bits go out at a time, lowest group first, with the top bit set while more follow: 300
    // becomes 0xAC 0x02. The loop tests at its end so that 0 still gives one byte.
    std::string out;
    do {
        unsigned char byte = v & 0x7f;
        v >>= 7;
        if (v) byte |= 0x80;
        out.push_back(static_cast<char>(byte));
    } while (v);
    return out;
}
// The tag is the field number shifted left by three, with wire type 0 in the low bits: field 8
// gives 0x40, and field 20 gives 160, which itself takes two bytes.
std::string number(int field, std::uint64_t v) { return varint(static_cast<std::uint64_t>(field) << 3) + varint(v); }
// Wire type 2 carries a length and then the content. Strings, raw data and nested messages share
// this form, so a message is built inside out: its content must be complete before its length can
// be written.
std::string bytes(int field, const std::string& b) {
    return varint(static_cast<std::uint64_t>(field) << 3 | 2) + varint(b.size()) + b;
}

std::string tensorValue(const std::string& name, const std::vector<int>& shape) {
    std::string dims;
    for (int d : shape) dims += bytes(1, number(1, static_cast<std::uint64_t>(d)));  // Dimension.dim_value
    const std::string tensor = number(1, 1) + bytes(2, dims);  // FLOAT, TensorShapeProto
    return bytes(1, name) + bytes(2, bytes(1, tensor));        // ValueInfoProto{name, TypeProto{tensor_type}}
}

// AttributeProto: a list of integers.
std::string intsAttribute(const std::string& name, const std::vector<int>& values) {
    // Each integer gets a tag of its own (the unpacked form), in order.
    std::string a = bytes(1, name);
    for (int v : values) a += number(8, static_cast<std::uint64_t>(v));
    return a + number(20, 7);  // INTS
}

// AttributeProto: a string.
std::string stringAttribute(const std::string& name, const std::string& value) {
    return bytes(1, name) + bytes(4, value) + number(20, 3);  // STRING
}

// NodeProto.
std::string node(const std::string& op, const std::vector<std::string>& inputs,
                 const std::vector<std::string>& outputs, const std::vector<std::string>& attributes = {}) {
    // The node's name comes from its first output, so `outputs` must not be empty. The result is
    // already wrapped as an entry of the graph's node list, so nodes and initializers can simply
    // be joined as strings.
    std::string n;
    for (const std::string& i : inputs) n += bytes(1, i);
    for (const std::string& o : outputs) n += bytes(2, o);
    n += bytes(3, "node_" + outputs.front()) + bytes(4, op);
    for (const std::string& a : attributes) n += bytes(5, a);
    return bytes(1, n);
}

// GraphProto.initializer: a float tensor of the values' length.
std::string floatInitializer(const std::string& name, const std::vector<float>& values) {
    // The floats are copied as they lie in memory. ONNX raw data is little-endian, so this relies
    // on a little-endian host.
    std::string raw(values.size() * sizeof(float), '\0');
    std::memcpy(raw.data(), values.data(), raw.size());
    return bytes(5, number(1, values.size()) + number(2, 1) + bytes(8, name) + bytes(9, raw));
}

const char* const blazeFaceOutputs[] = {"Identity:0", "Identity_1:0", "Identity_2:0", "Identity_3:0"};

// A model of the input `nodes` start from ("input", 1 x 128 x 128 x 3) and
// whose four outputs, named as BlazeFace's, are `last` passed on.
std::string onnxModel(const std::string& nodes, const std::string& last, int opset) {
    // ONNX wants nodes in the order in which they depend on each other, so the caller's nodes come
    // before the Identity nodes that read `last`.
    std::string graph = nodes;
    for (const char* out : blazeFaceOutputs) graph += node("Identity", {last}, {out});
    graph += bytes(2, "not_blazeface");
    graph += bytes(11, tensorValue("input", {1, 128, 128, 3}));
    for (const char* out : blazeFaceOutputs) graph += bytes(12, tensorValue(out, {1, 128, 128, 3}));
    // ModelProto: ir_version 7, graph, opset of the default domain.
    return number(1, 7) + bytes(7, graph) + bytes(8, number(2, static_cast<std::uint64_t>(opset)));
}

}  // namespace

std::string wrongShapedOnnx() { return onnxModel("", "input", 13); }

std::string upsamplingOnnx() {
    // The input has its channels last, but Upsample and MaxPool work on the last two axes, so it
    // is first turned to 1 x 3 x 128 x 128. Enlarged, that is 3 x 8192 x 8192 floats, about 805
    // MB, and the pooling brings each plane back to 128 x 128.
    const std::string nodes = node("Transpose", {"input"}, {"planes"}, {intsAttribute("perm", {0, 3, 1, 2})}) +
                              floatInitializer("scales", {1, 1, 64, 64}) +
                              node("Upsample", {"planes", "scales"}, {"large"}, {stringAttribute("mode", "nearest")}) +
                              node("MaxPool", {"large"}, {"pooled"},
                                   {intsAttribute("kernel_shape", {64, 64}), intsAttribute("strides", {64, 64})});
    // Opset 9 is needed here: in it Upsample takes its scales as a second input, and from opset 10
    // the operator is deprecated.
    return onnxModel(nodes, "pooled", 9);
}

std::string constantBombOnnx() {
    // ConstantOfShape reads its output's shape from 64-bit integers, so these 24 bytes are all the
    // model stores for the huge tensor.
    const std::int64_t shape[] = {1, 30000, 30000};
    std::string raw(sizeof shape, '\0');
    std::memcpy(raw.data(), shape, raw.size());
    // GraphProto.initializer: an INT64 tensor of three values.
    const std::string initializer = bytes(5, number(1, 3) + number(2, 7) + bytes(8, "shape") + bytes(9, raw));
    return onnxModel(initializer + node("ConstantOfShape", {"shape"}, {"large"}) +
                         node("Add", {"input", "large"}, {"sum"}),
                     "sum", 13);
}

namespace {

std::string readText(const std::string& path) {
    // Binary mode and stream-buffer iterators keep every byte, white space and NULs included. A
    // file that cannot be opened gives an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

std::string withChangedWeights(const std::string& modelPath, const std::vector<WeightChange>& changes) {
    std::string model = readText(modelPath);
    const cv::dnn::Net net = cv::dnn::readNetFromONNX(modelPath);
    std::vector<cv::Ptr<cv::dnn::Layer>> convolutions;
    for (const std::string& name : net.getLayerNames()) {
        cv::Ptr<cv::dnn::Layer> layer = net.getLayer(net.getLayerId(name));
        if (layer->type == "Convolution") convolutions.push_back(layer);
    }
    // Each search runs on the bytes as edited so far, but looks for the weights as they were
    // loaded. Two changes to the same blob therefore don't add up: once the first has altered it,
    // the second no longer finds it and throws.
    for (const WeightChange& change : changes) {
        // With 20 convolutions, -1 means index 19, while -21 gives -1 and is refused below.
        const int index = change.convolution < 0 ? static_cast<int>(convolutions.size()) + change.convolution
                                                 : change.convolution;
        if (index < 0 || index >= static_cast<int>(convolutions.size()))
            throw std::runtime_error("no convolution " + std::to_string(change.convolution) + " in " + modelPath);
        // at() throws when the layer has no such blob, as when the bias is asked of a convolution
        // without one.
        const cv::Mat& blob = convolutions[static_cast<std::size_t>(index)]->blobs.at(change.blob);
        if (blob.type() != CV_32F || !blob.isContinuous()) throw std::runtime_error("weights not of 32-bit floats");
        const std::string stored(blob.ptr<char>(), blob.total() * sizeof(float));
        // The second search starts one byte after the first hit, so overlapping copies are noticed
        // too.
        const std::size_t at = model.find(stored);
        if (at == std::string::npos || model.find(stored, at + 1) != std::string::npos)
            throw std::runtime_error("the weights of convolution " + std::to_string(change.convolution) +
                                     " are not stored once, as they are, in " + modelPath);
        // A cv::Mat copy would share its data with the network, hence the clone. `edit` must keep
        // the matrix's size and type, because as many bytes are read back from it as were found in
        // the file.
        cv::Mat changed = blob.clone();
        change.edit(changed);
        model.replace(at, stored.size(), std::string(changed.ptr<char>(), stored.size()));
    }
    return model;
}

cv::Mat loadPhoto(const std::string& name) {
    // imread reports a missing or unreadable file by an empty image, not by an exception.
    cv::Mat image = cv::imread(dataPath(name), cv::IMREAD_COLOR);
    // Thrown rather than asserted: the dialog's QtTest programs use it too.
    if (image.empty()) throw std::runtime_error("missing test photo " + name);
    return image;
}

cv::Mat equalisedGrey(const cv::Mat& bgr) {
    cv::Mat grey;
    cv::cvtColor(bgr, grey, cv::COLOR_BGR2GRAY);
    cv::equalizeHist(grey, grey);
    return grey;
}

cv::Mat equalisedGrey(const std::string& photo) { return equalisedGrey(loadPhoto(photo)); }

cv::Point centreOn(const cv::Mat& photo, cv::Size size, cv::Mat& frame) {
    frame = cv::Mat(size, CV_8UC3, cv::Scalar::all(0));
    // The offsets are negative where the photo is larger than the frame. A 512x512 photo on a
    // 640x480 frame lands at (64, -16): the visible part is 512x480 at (64, 0), taken from the
    // photo's row 16 on, and (64, -16) is returned.
    const cv::Rect inFrame((size.width - photo.cols) / 2, (size.height - photo.rows) / 2, photo.cols, photo.rows);
    const cv::Rect visible = inFrame & cv::Rect({}, size);
    photo(visible - inFrame.tl()).copyTo(frame(visible));
    return inFrame.tl();
}

std::vector<cv::Rect> sorted(std::vector<cv::Rect> rects) {
    // All four numbers are compared, so boxes that tie are identical and the result does not
    // depend on the order they came in.
    std::sort(rects.begin(), rects.end(), [](const cv::Rect& a, const cv::Rect& b) {
        return std::tie(a.x, a.y, a.width, a.height) < std::tie(b.x, b.y, b.width, b.height);
    });
    return rects;
}

namespace {

// `text` with the `group`th bracketed part of the first match of `pattern`
// replaced; throws when the pattern is not found, so that a changed data file
// cannot turn a bad case into a good one unnoticed.
std::string edit(const std::string& text, const std::string& pattern, const std::string& replacement) {
    // Only the first bracketed group is replaced; the rest of the match is context that finds the
    // place and stays as it was. A pattern without a group throws as well.
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(pattern)) || m.size() < 2)
        throw std::runtime_error("pattern not in cascade: " + pattern);
    return text.substr(0, m.position(1)) + replacement + text.substr(m.position(1) + m.length(1));
}

}  // namespace

std::vector<BadCascade> writeBadCascades(const std::string& dir) {
    std::vector<BadCascade> cases;
    // The temporary stream is closed at the end of its statement, so the content is on file before
    // the case is recorded. `dir` must already exist.
    const auto write = [&](const std::string& what, const std::string& name, const std::string& content) {
        const std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        cases.push_back({what, path});
    };
    const std::string haar = readText(cascadePath("haarcascade_frontalface_alt.xml"));
    const std::string tree = readText(cascadePath("haarcascade_eye_tree_eyeglasses.xml"));
    const std::string lbp = readText(std::string(VELMORA_CASCADE_DIR) + "/../lbpcascades/lbpcascade_frontalface.xml");
    const std::string old = readText(cascadePath("haarcascade_licence_plate_rus_16stages.xml"));

    cases.push_back({"missing", dir + "/missing.xml"});
    write("empty", "empty.xml", "");
    write("cut to a third", "truncated.xml", haar.substr(0, haar.size() / 3));
    // Each of these crashes OpenCV's own XML reader, before any cascade code.
    write("cut after an attribute's equals sign", "cut-at-equals.xml", haar.substr(0, haar.find("type_id=") + 8));
    write("cut in the declaration, spaces after", "cut-declaration.xml", std::string("<?xml version= \r\n\t"));
    // The length is given because the text begins with a NUL, at which a plain C string would end.
    write("an equals sign before a NUL byte", "equals-nul.xml",
          haar.substr(0, haar.find("type_id=") + 8) + std::string("\0\"opencv-haar-classifier\">", 26));
    // The 8 is the length of "type_id=", so the text ends right after the equals sign. The NUL
    // goes in further up, one character into the first comment.
    std::string nulEarlier = haar.substr(0, haar.find("type_id=") + 8);
    nulEarlier.insert(nulEarlier.find("<!--") + 5, 1, '\0');
    write("a NUL byte in a comment, an equals sign at the end", "nul-earlier.xml", nulEarlier);
    write("binary garbage", "garbage.xml", std::string("\x89PNG\r\n\x1a\n\0\0\xff\xfe", 12));
    write("XML that is no cascade", "other.xml",
          "<?xml version=\"1.0\"?>\n<opencv_storage><answer>42</answer></opencv_storage>\n");
    const std::string folder = dir + "/folder.xml";
    ::mkdir(folder.c_str(), 0755);
    cases.push_back({"a directory", folder});
    const std::string fifo = dir + "/fifo.xml";
    ::mkfifo(fifo.c_str(), 0644);
    // Opening a FIFO for reading blocks until a writer comes, so a loader that just opens the path
    // would hang.
    cases.push_back({"a FIFO without a writer", fifo});
    // Reading this device never reaches an end.
    cases.push_back({"a device", "/dev/zero"});

    // Each of these loads in OpenCV as it is and crashes (or hangs) the first
    // detection pass.
    write("feature index 9736 of 2135", "feature-index.xml",
          edit(haar, R"(<internalNodes>\s*\S+\s+\S+\s+(\S+))", "9736"));
    write("rectangle outside the window", "wide-rect.xml", edit(haar, R"(<rects>\s*<_>\s*\S+\s+\S+\s+(\S+))", "40"));
    write("LBP category count 0", "no-categories.xml",
          edit(lbp, R"(<maxCatCount>(256)</maxCatCount>)", "0"));
    // A link above 0 names another node of the same tree, while 0 or less names a leaf, so 9 sends
    // the walk to a node.
    write("tree link past its tree", "far-link.xml", edit(tree, R"(<internalNodes>\s*(\S+))", "9"));
    // Drops the last number of the first list, which leaves its last node incomplete.
    write("tree node list cut short", "short-nodes.xml",
          edit(tree, R"(<internalNodes>[^<]*?(\s+\S+)</internalNodes>)", ""));
    write("a leaf missing", "short-leaves.xml", edit(tree, R"(<leafValues>\s*(\S+\s+))", ""));
    write("old format: rectangle outside the window", "old-wide-rect.xml",
          edit(old, R"(<rects>\s*<_>\s*(\S+))", "60"));
    // The left side's leaf value becomes a link to node 0, the node itself, so a walk that turns
    // left there would go round for ever.
    write("old format: node linked to itself", "old-loop.xml",
          edit(old, R"((<left_val>[^<]*</left_val>))", "<left_node>0</left_node>"));
    return cases;
}

void withinSeconds(int seconds, const std::string& what, const std::function<void()>& work) {
    // An exception from `work` is kept in the future and rethrown by get() in the caller's thread.
    // The thread is detached, and a packaged task's future does not block when destroyed, as one
    // from std::async would.
    std::packaged_task<void()> task(work);
    std::future<void> done = task.get_future();
    std::thread(std::move(task)).detach();
    if (done.wait_for(std::chrono::seconds(seconds)) == std::future_status::ready) {
        done.get();
        return;
    }
    std::fprintf(stderr, "FAILED: %s did not finish within %d s\n", what.c_str(), seconds);
    std::fflush(stderr);
    // Ends the process without running destructors or exit handlers, which could wait for, or pull
    // state from under, the thread still at work.
    std::_Exit(1);
}

cv::Rect markedFace(const std::string& photo) {
    for (const Portrait& p : portraits())
        if (p.file == photo) return p.face;
    throw std::runtime_error("no face marked on " + photo);
}

namespace {
FaceCascade loadCascadeOrFail(const std::string& file) {
    // EXPECT_TRUE records the failure and goes on, so the caller still gets a cascade object after
    // a failed load; ASSERT_TRUE cannot be used in a function that returns a value.
    FaceCascade cascade;
    std::string why;
    EXPECT_TRUE(loadCascade(cascade, cascadePath(file), &why)) << file << ": " << why;
    return cascade;
}
}  // namespace

FaceCascade loadFaceCascade() {
    FaceCascade cascade = loadCascadeOrFail("haarcascade_frontalface_alt.xml");
    EXPECT_TRUE(cascade.fastScan()) << "the fast scan serves the face cascade";
    return cascade;
}

FaceCascade loadEyeCascade() {
    return loadCascadeOrFail("haarcascade_eye_tree_eyeglasses.xml");
}

std::optional<StumpCascade> stumpCascadeOf(const std::string& path) {
    // The storage is a named variable because its nodes refer to it and must not outlive it.
    const cv::FileStorage storage(path, cv::FileStorage::READ);
    return stumpCascade(readCascadeModel(storage.getFirstTopLevelNode()));
}

const std::vector<Portrait>& portraits() {
    static const std::vector<Portrait> list{
        {"grace_hopper_512x512.jpg", {165, 130, 200, 170}},
        {"astronaut.png", {175, 62, 100, 105}},
    };
    return list;
}

const std::vector<std::string>& photosWithoutPeople() {
    static const std::vector<std::string> list{"coffee.png", "chelsea.png", "rocket.jpg"};
    return list;
}

::testing::AssertionResult marksFace(const cv::Rect& detected, const cv::Rect& expected) {
    const cv::Point centre(detected.x + detected.width / 2, detected.y + detected.height / 2);
    const double overlap = (detected & expected).area();
    // Overlap divided by union. For the astronaut's box, a detection of 100x100 at (185, 72)
    // overlaps by 90 x 95 = 8550; the union is 10000 + 10500 - 8550 = 11950, which gives about
    // 0.72.
    const double iou = overlap / (detected.area() + expected.area() - overlap);
    if (expected.contains(centre) && iou >= 0.4) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "detected " << detected << " against marked " << expected
                                         << " (IoU " << iou << ")";
}

// The stream keeps the addresses of `buffer_` and `size_`, so this object must stay where it is.
// Both members are initialised after `file_`, and their values count only once the stream has been
// flushed or closed.
CapturedStream::CapturedStream() : file_(open_memstream(&buffer_, &size_)) {}

CapturedStream::~CapturedStream() {
    // Closing comes first: it may still move the buffer and update `buffer_`, and the memory is
    // the caller's to free only afterwards.
    std::fclose(file_);
    std::free(buffer_);
}

std::string CapturedStream::text() const {
    // The flush brings `buffer_` and `size_` up to date with what was printed.
    std::fflush(file_);
    return {buffer_, size_};
}

CameraFrame FakeCamera::grab() {
    // Once the frames run out, each further grab logs the end again and returns an empty image.
    if (frames_.empty()) {
        grabs_.push_back("grab: end");
        return {};
    }
    CameraFrame frame = std::move(frames_.front());
    frames_.pop_front();
    grabs_.push_back("grab");
    return frame;
}

void FakeDisplay::createWindow(const std::string& name) { log_.push_back("create " + name); }

void FakeDisplay::show(const std::string& name, const cv::Mat& image) {
    log_.push_back("show " + name);
    // Cloned because the caller may draw into the same image again. The copy is stored before
    // `onShow` runs, so the hook can look at it.
    shown.push_back(image.clone());
    if (onShow) onShow();
}

int FakeDisplay::waitKey(int delayMs) {
    const std::string entry = "wait " + std::to_string(delayMs);
    // Decided before the entry is added. The delay is part of the entry, so "wait 50" after "wait
    // 20" starts a new run, as does a wait after a "show".
    const bool runGoesOn = !log_.empty() && log_.back() == entry;
    if (!runGoesOn) log_.push_back(entry);
    // Any positive delay sleeps for 1 ms; a delay of 0 does not sleep.
    if (delayMs > 0) std::this_thread::sleep_for(std::chrono::microseconds(std::min(delayMs, 1) * 1000));
    // The hook is asked at every wait, also within a run. A key from it leaves the script's `keys`
    // untouched; a negative answer falls through to them.
    if (onWait) {
        const int key = onWait(delayMs);
        if (key >= 0) return key;
    }
    if (runGoesOn || keys.empty()) return -1;
    const int key = keys.front();
    keys.pop_front();
    return key;
}

void FakeDisplay::destroyWindow(const std::string& name) { log_.push_back("destroy " + name); }

}  // namespace velmora::testing
