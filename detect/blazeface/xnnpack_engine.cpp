#include "xnnpack_engine.h"

#include <opencv2/dnn/all_layers.hpp>
#include <opencv2/dnn/shape_utils.hpp>

#include <xnnpack.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <stdexcept>

namespace velmora {

namespace {

constexpr float infinity = std::numeric_limits<float>::infinity();

enum class NodeKind { Convolution, Depthwise, MaxPooling, Add, Clamp, Pad };

// One XNNPACK node; which fields count depends on the kind.
struct Node {
    explicit Node(NodeKind k) : kind(k) {}
    NodeKind kind;
    std::vector<uint32_t> inputs;  // values: data first, then filter and bias
    uint32_t output = 0;
    // Top, right, bottom, left, as XNNPACK takes them.
    std::array<uint32_t, 4> padding{};
    uint32_t kernelHeight = 1, kernelWidth = 1, strideHeight = 1, strideWidth = 1;
    uint32_t dilationHeight = 1, dilationWidth = 1;
    uint32_t groups = 1;
    std::size_t groupInputs = 0, groupOutputs = 0;  // for a depthwise one: channels and multiplier
    float outputMin = -infinity, outputMax = infinity;
    // A constant pad's amounts on each NHWC axis, and its value.
    std::vector<std::size_t> before, after;
    float padValue = 0;
};

struct Value {
    std::vector<std::size_t> dims;  // NHWC for images
    std::vector<float> data;        // a weight's values; empty for a computed one
};

}  // namespace

struct XnnpackGraph {
    std::vector<Value> values;
    std::vector<Node> nodes;
    uint32_t input = 0;
    std::vector<uint32_t> outputs;
    std::vector<cv::dnn::MatShape> outputShapes;  // as OpenCV gives them
    int side = 0;
};

namespace {

using cv::dnn::MatShape;

// Thrown inside the mapping for anything that has no exact counterpart.
struct Unmapped {};

void require(bool condition) {
    if (!condition) throw Unmapped{};
}

std::size_t product(const MatShape& shape) {
    std::size_t n = 1;
    for (int d : shape) n *= static_cast<std::size_t>(d);
    return n;
}

// How an OpenCV tensor lies in its XNNPACK value. OpenCV computes images as
// NCHW, XNNPACK as NHWC; the model turns its NHWC input into NCHW, and its
// heads' outputs back, with permutations that are no work at all here.
enum class Layout {
    Plain,     // OpenCV's memory order is the value's (the input, the heads' reshaped outputs)
    Channels,  // OpenCV's N x C x H x W is the value's N x H x W x C
    Constant,  // a weight of OpenCV's, not (yet) a value: blob
};

struct Tensor {
    Layout layout = Layout::Plain;
    uint32_t value = 0;
    MatShape shape;  // OpenCV's
    cv::Mat blob;    // Layout::Constant
    int producer = -1;  // the node that computes the value; -1 for the input
};

// A tensor of `shape` holding `start`, `start` + 1, ...: every value tells
// where it came from, and sums of two stay exact, below 2^24.
cv::Mat ramp(const MatShape& shape, float start) {
    require(product(shape) < (std::size_t{1} << 22));
    cv::Mat m(static_cast<int>(shape.size()), shape.data(), CV_32F);
    float* v = m.ptr<float>();
    const std::size_t n = m.total();
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i);
    return m;
}

// `layer` run on its own over `inputs`, as the network would run it.
cv::Mat runAlone(cv::dnn::Layer& layer, const std::vector<cv::Mat>& inputs) {
    std::vector<MatShape> inShapes, outShapes, internalShapes;
    for (const cv::Mat& m : inputs) inShapes.push_back(cv::dnn::shape(m));
    layer.getMemoryShapes(inShapes, 1, outShapes, internalShapes);
    require(outShapes.size() == 1);
    std::vector<cv::Mat> outputs, internals;
    for (const MatShape& s : outShapes) outputs.emplace_back(static_cast<int>(s.size()), s.data(), CV_32F);
    for (const MatShape& s : internalShapes) internals.emplace_back(static_cast<int>(s.size()), s.data(), CV_32F);
    layer.finalize(cv::InputArrayOfArrays(inputs), cv::OutputArrayOfArrays(outputs));
    layer.forward(inputs, outputs, internals);
    return outputs[0];
}

// The 4-D `in` with its axes in `order` (OpenCV's and NumPy's sense: axis
// i of the result is axis order[i] of `in`).
cv::Mat permuted(const cv::Mat& in, const std::array<int, 4>& order) {
    const MatShape s = cv::dnn::shape(in);
    MatShape outShape(4);
    for (int i = 0; i < 4; ++i) outShape[i] = s[order[i]];
    cv::Mat out(4, outShape.data(), CV_32F);
    std::array<std::size_t, 4> inStride{};
    inStride[3] = 1;
    for (int i = 2; i >= 0; --i) inStride[i] = inStride[i + 1] * static_cast<std::size_t>(s[i + 1]);
    const float* src = in.ptr<float>();
    float* dst = out.ptr<float>();
    std::array<int, 4> at{};
    for (std::size_t n = 0; n < out.total(); ++n) {
        std::size_t from = 0;
        for (int i = 0; i < 4; ++i) from += static_cast<std::size_t>(at[i]) * inStride[order[i]];
        dst[n] = src[from];
        for (int i = 3; i >= 0 && ++at[i] == outShape[i]; --i) at[i] = 0;
    }
    return out;
}

// A small tensor of the same rank to learn a layer's doing on: what these
// layers do does not depend on the extents, and the network's own would
// take a hundred milliseconds. Extents differ, so that a transposition shows.
MatShape probeShape(const MatShape& real) {
    MatShape s = real;
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = std::min(s[i], static_cast<int>(3 + i));
    return s;
}

bool same(const cv::Mat& a, const cv::Mat& b) {
    return cv::dnn::shape(a) == cv::dnn::shape(b) && cv::norm(a.reshape(1, 1), b.reshape(1, 1), cv::NORM_INF) == 0;
}

// What a Padding layer does to a tensor of shape `real` (padded to
// `realPadded`), learnt by running it on a smaller one: how much it adds
// before and after on each axis, with one constant. False when it is no
// constant pad.
bool learnPadding(cv::dnn::Layer& layer, const MatShape& real, const MatShape& realPadded, std::vector<int>& before,
                  std::vector<int>& after, float& value) {
    require(real.size() == 4 && realPadded.size() == 4);
    const MatShape shape = probeShape(real);
    MatShape padded = shape;
    std::vector<int> extra(4);
    for (int i = 0; i < 4; ++i) {
        extra[i] = realPadded[i] - real[i];
        if (extra[i] < 0) return false;
        padded[i] += extra[i];
    }
    // Values far from any padding value a model would use.
    const cv::Mat in = ramp(shape, 1000);
    const cv::Mat out = runAlone(layer, {in});
    if (cv::dnn::shape(out) != padded) return false;
    // The input's first value lands where the padding before it ends.
    const float* o = out.ptr<float>();
    const auto first = std::find(o, o + out.total(), 1000.0f);
    if (first == o + out.total()) return false;
    std::size_t at = static_cast<std::size_t>(first - o);
    before.assign(4, 0);
    for (int i = 3; i >= 0; --i) {
        before[i] = static_cast<int>(at % static_cast<std::size_t>(padded[i]));
        at /= static_cast<std::size_t>(padded[i]);
    }
    after.resize(4);
    for (int i = 0; i < 4; ++i) {
        after[i] = extra[i] - before[i];
        if (after[i] < 0) return false;
    }
    // The whole output: the input where it was put, one value elsewhere.
    value = 0;
    bool haveValue = false;
    const float* src = in.ptr<float>();
    std::array<int, 4> p{};
    for (std::size_t n = 0; n < out.total(); ++n) {
        bool inside = true;
        std::size_t from = 0;
        for (int i = 0; i < 4; ++i) {
            const int q = p[i] - before[i];
            inside = inside && q >= 0 && q < shape[i];
            from = from * static_cast<std::size_t>(shape[i]) + static_cast<std::size_t>(std::max(q, 0));
        }
        if (inside) {
            if (o[n] != src[from]) return false;
        } else if (!haveValue) {
            value = o[n];
            haveValue = std::isfinite(value);
            if (!haveValue) return false;
        } else if (o[n] != value) {
            return false;
        }
        for (int i = 3; i >= 0 && ++p[i] == padded[i]; --i) p[i] = 0;
    }
    return true;
}

std::vector<float> finiteValues(const cv::Mat& blob) {
    require(blob.type() == CV_32F && blob.isContinuous());
    const float* v = blob.ptr<float>();
    require(std::all_of(v, v + blob.total(), [](float x) { return std::isfinite(x); }));
    return std::vector<float>(v, v + blob.total());
}

class Mapping {
public:
    Mapping(cv::dnn::Net& net, int side) : net_(net) { graph_.side = side; }

    std::shared_ptr<const XnnpackGraph> run(const std::vector<std::string>& outputs) {
        std::vector<int> ids;
        std::vector<std::vector<MatShape>> ins, outs;
        net_.getLayersShapes(MatShape{1, graph_.side, graph_.side, 3}, ids, ins, outs);
        for (std::size_t i = 0; i < ids.size(); ++i) {
            // One output each: OpenCV's list of a layer's inputs names the
            // layers, not which of their outputs.
            require(outs[i].size() == 1);
            if (ids[i] == 0) {
                // The network's input, as OpenCV's first layer gives it.
                require(ins[i].size() <= 1 && outs[i][0] == MatShape({1, graph_.side, graph_.side, 3}));
                Tensor t;
                t.value = graph_.input = addValue({1, std::size_t(graph_.side), std::size_t(graph_.side), 3});
                t.shape = outs[i][0];
                tensors_[0] = t;
                continue;
            }
            map(ids[i], ins[i], outs[i][0]);
        }
        for (const std::string& name : outputs) {
            const int id = net_.getLayerId(name);
            const auto found = tensors_.find(id);
            require(found != tensors_.end());
            const Tensor& t = found->second;
            require(t.layout == Layout::Plain && t.producer >= 0);
            require(std::find(graph_.outputs.begin(), graph_.outputs.end(), t.value) == graph_.outputs.end());
            graph_.outputs.push_back(t.value);
            graph_.outputShapes.push_back(t.shape);
        }
        return std::make_shared<const XnnpackGraph>(std::move(graph_));
    }

private:
    uint32_t addValue(std::vector<std::size_t> dims, std::vector<float> data = {}) {
        graph_.values.push_back({std::move(dims), std::move(data)});
        return static_cast<uint32_t>(graph_.values.size() - 1);
    }

    static std::vector<std::size_t> nhwc(const MatShape& nchw) {
        require(nchw.size() == 4);
        for (int d : nchw) require(d > 0);
        return {std::size_t(nchw[0]), std::size_t(nchw[2]), std::size_t(nchw[3]), std::size_t(nchw[1])};
    }

    // A node computing a new image tensor of OpenCV's shape `shape`.
    Tensor addNode(Node node, const MatShape& shape) {
        Tensor t;
        t.layout = Layout::Channels;
        t.shape = shape;
        t.value = node.output = addValue(nhwc(shape));
        t.producer = static_cast<int>(graph_.nodes.size());
        graph_.nodes.push_back(std::move(node));
        return t;
    }

    std::vector<Tensor> inputsOf(int id) {
        std::vector<Tensor> in;
        for (const cv::Ptr<cv::dnn::Layer>& layer : net_.getLayerInputs(id)) {
            const auto found = tensors_.find(net_.getLayerId(layer->name));
            require(found != tensors_.end());
            in.push_back(found->second);
        }
        return in;
    }

    void map(int id, const std::vector<MatShape>& inShapes, const MatShape& outShape) {
        const cv::Ptr<cv::dnn::Layer> layer = net_.getLayer(id);
        require(!layer.empty());
        const std::string& type = layer->type;
        const std::vector<Tensor> in = inputsOf(id);
        require(in.size() == inShapes.size());
        for (std::size_t i = 0; i < in.size(); ++i) require(in[i].shape == inShapes[i]);
        const auto image = [&](std::size_t count) {
            require(in.size() == count);
            for (const Tensor& t : in) require(t.layout == Layout::Channels && t.shape.size() == 4);
            require(outShape.size() == 4);
        };
        Tensor t;
        if (type == "Identity") {
            require(in.size() == 1);
            t = in[0];
        } else if (type == "Const") {
            require(in.empty() && layer->blobs.size() == 1 && cv::dnn::shape(layer->blobs[0]) == outShape);
            t.layout = Layout::Constant;
            t.shape = outShape;
            t.blob = layer->blobs[0];
        } else if (type == "Permute") {
            // NHWC to NCHW and back are the only two the layouts absorb; which
            // one a layer is, it shows on numbers that tell their place.
            require(in.size() == 1 && in[0].shape.size() == 4 && in[0].layout != Layout::Constant);
            const cv::Mat probe = ramp(probeShape(in[0].shape), 0);
            const cv::Mat out = runAlone(*layer, {probe});
            t = in[0];
            t.shape = outShape;
            if (in[0].layout == Layout::Plain && same(out, permuted(probe, {0, 3, 1, 2})))
                t.layout = Layout::Channels;
            else if (in[0].layout == Layout::Channels && same(out, permuted(probe, {0, 2, 3, 1})))
                t.layout = Layout::Plain;
            else
                throw Unmapped{};
        } else if (type == "Reshape" || type == "Flatten") {
            // In OpenCV's memory order both sides are the same numbers.
            require(in.size() == 1 && in[0].layout == Layout::Plain && product(outShape) == product(in[0].shape));
            t = in[0];
            t.shape = outShape;
        } else if (type == "Convolution") {
            image(1);
            t = addNode(convolution(layer, in[0], outShape), outShape);
        } else if (type == "Pooling") {
            image(1);
            t = addNode(maxPooling(layer, in[0], outShape), outShape);
        } else if (type == "ReLU") {
            image(1);
            const auto relu = layer.dynamicCast<cv::dnn::ReLULayer>();
            require(!relu.empty() && relu->negativeSlope == 0 && outShape == in[0].shape);
            // XNNPACK folds the clamp into the node before it when that
            // node's result goes nowhere else.
            Node node{NodeKind::Clamp};
            node.inputs = {in[0].value};
            node.outputMin = 0;
            t = addNode(node, outShape);
        } else if (type == "Eltwise" || type == "NaryEltwise") {
            image(2);
            require(in[0].shape == in[1].shape && outShape == in[0].shape);
            // "Eltwise" is also a product, a maximum or a weighted sum: only
            // a plain sum is mapped, as the layer itself shows.
            const MatShape small = probeShape(in[0].shape);
            const cv::Mat a = ramp(small, 1), b = ramp(small, 3);
            require(same(runAlone(*layer, {a, b}), a + b));
            Node node{NodeKind::Add};
            node.inputs = {in[0].value, in[1].value};
            t = addNode(node, outShape);
        } else if (type == "Padding") {
            image(1);
            std::vector<int> before, after;
            float value = 0;
            require(learnPadding(*layer, in[0].shape, outShape, before, after, value));
            Node node{NodeKind::Pad};
            node.inputs = {in[0].value};
            // NCHW amounts to NHWC ones.
            for (int axis : {0, 2, 3, 1}) {
                node.before.push_back(static_cast<std::size_t>(before[axis]));
                node.after.push_back(static_cast<std::size_t>(after[axis]));
            }
            node.padValue = value;
            t = addNode(node, outShape);
        } else if (type == "Concat") {
            t = addNode(zeroChannels(layer, in, outShape), outShape);
        } else {
            throw Unmapped{};
        }
        tensors_[id] = t;
    }

    Node convolution(const cv::Ptr<cv::dnn::Layer>& layer, const Tensor& in, const MatShape& outShape) {
        const auto conv = layer.dynamicCast<cv::dnn::ConvolutionLayer>();
        require(!conv.empty() && conv->padMode.empty());
        require(conv->kernel_size.size() == 2 && conv->strides.size() == 2 && conv->dilations.size() == 2 &&
                conv->pads_begin.size() == 2 && conv->pads_end.size() == 2);
        require(layer->blobs.size() == 1 || layer->blobs.size() == 2);
        const cv::Mat& weights = layer->blobs[0];
        require(weights.dims == 4);
        const int outputs = weights.size[0], groupInputs = weights.size[1];
        const int kh = weights.size[2], kw = weights.size[3];
        const int channels = in.shape[1];
        require(groupInputs > 0 && channels % groupInputs == 0);
        const int groups = channels / groupInputs;
        require(outputs == outShape[1] && outputs % groups == 0);
        require(static_cast<int>(conv->kernel_size[0]) == kh && static_cast<int>(conv->kernel_size[1]) == kw);
        const auto extent = [&](int axis) {
            const int size = in.shape[2 + axis];
            const long padded = size + static_cast<long>(conv->pads_begin[axis]) + static_cast<long>(conv->pads_end[axis]);
            const long reach = static_cast<long>(conv->dilations[axis]) * (static_cast<long>(conv->kernel_size[axis]) - 1) + 1;
            require(conv->strides[axis] > 0 && padded >= reach);
            return (padded - reach) / static_cast<long>(conv->strides[axis]) + 1;
        };
        require(extent(0) == outShape[2] && extent(1) == outShape[3] && outShape[0] == in.shape[0]);
        const std::vector<float> w = finiteValues(weights);
        std::vector<float> bias(static_cast<std::size_t>(outputs), 0.0f);
        if (layer->blobs.size() == 2) {
            require(layer->blobs[1].total() == static_cast<std::size_t>(outputs));
            bias = finiteValues(layer->blobs[1]);
        }

        Node node{NodeKind::Convolution};
        node.padding = {static_cast<uint32_t>(conv->pads_begin[0]), static_cast<uint32_t>(conv->pads_end[1]),
                        static_cast<uint32_t>(conv->pads_end[0]), static_cast<uint32_t>(conv->pads_begin[1])};
        node.kernelHeight = static_cast<uint32_t>(kh);
        node.kernelWidth = static_cast<uint32_t>(kw);
        node.strideHeight = static_cast<uint32_t>(conv->strides[0]);
        node.strideWidth = static_cast<uint32_t>(conv->strides[1]);
        node.dilationHeight = static_cast<uint32_t>(conv->dilations[0]);
        node.dilationWidth = static_cast<uint32_t>(conv->dilations[1]);
        const std::size_t taps = static_cast<std::size_t>(kh) * static_cast<std::size_t>(kw);
        std::vector<float> filter(w.size());
        std::vector<std::size_t> filterDims;
        if (groups == channels && groups > 1) {
            // One filter per channel (and multiplier): XNNPACK's
            // 1 x KH x KW x C filter against OpenCV's C x 1 x KH x KW.
            node.kind = NodeKind::Depthwise;
            node.groupInputs = static_cast<std::size_t>(channels);
            node.groupOutputs = static_cast<std::size_t>(outputs / channels);
            const std::size_t all = static_cast<std::size_t>(outputs);
            for (std::size_t o = 0; o < all; ++o)
                for (std::size_t k = 0; k < taps; ++k) filter[k * all + o] = w[o * taps + k];
            filterDims = {1, std::size_t(kh), std::size_t(kw), std::size_t(outputs)};
        } else {
            // O x I x KH x KW to O x KH x KW x I.
            node.groups = static_cast<uint32_t>(groups);
            node.groupInputs = static_cast<std::size_t>(groupInputs);
            node.groupOutputs = static_cast<std::size_t>(outputs / groups);
            const std::size_t gi = node.groupInputs;
            for (std::size_t o = 0; o < static_cast<std::size_t>(outputs); ++o)
                for (std::size_t i = 0; i < gi; ++i)
                    for (std::size_t k = 0; k < taps; ++k) filter[(o * taps + k) * gi + i] = w[(o * gi + i) * taps + k];
            filterDims = {std::size_t(outputs), std::size_t(kh), std::size_t(kw), gi};
        }
        const uint32_t filterValue = addValue(std::move(filterDims), std::move(filter));
        const uint32_t biasValue = addValue({std::size_t(outputs)}, std::move(bias));
        node.inputs = {in.value, filterValue, biasValue};
        return node;
    }

    Node maxPooling(const cv::Ptr<cv::dnn::Layer>& layer, const Tensor& in, const MatShape& outShape) {
        const auto pool = layer.dynamicCast<cv::dnn::PoolingLayer>();
        // Kind 0 is OpenCV's maximum.
        require(!pool.empty() && pool->type == 0 && !pool->globalPooling && !pool->ceilMode && pool->padMode.empty());
        require(pool->kernel_size.size() == 2 && pool->strides.size() == 2 && pool->pads_begin.size() == 2 &&
                pool->pads_end.size() == 2);
        require(std::none_of(pool->isGlobalPooling.begin(), pool->isGlobalPooling.end(), [](bool b) { return b; }));
        for (int axis : {0, 1}) {
            const long padded = in.shape[2 + axis] + static_cast<long>(pool->pads_begin[axis] + pool->pads_end[axis]);
            const long k = static_cast<long>(pool->kernel_size[axis]);
            require(pool->strides[axis] > 0 && k > 0 && padded >= k);
            require((padded - k) / static_cast<long>(pool->strides[axis]) + 1 == outShape[2 + axis]);
        }
        require(outShape[0] == in.shape[0] && outShape[1] == in.shape[1]);
        Node node{NodeKind::MaxPooling};
        node.padding = {static_cast<uint32_t>(pool->pads_begin[0]), static_cast<uint32_t>(pool->pads_end[1]),
                        static_cast<uint32_t>(pool->pads_end[0]), static_cast<uint32_t>(pool->pads_begin[1])};
        node.kernelHeight = static_cast<uint32_t>(pool->kernel_size[0]);
        node.kernelWidth = static_cast<uint32_t>(pool->kernel_size[1]);
        node.strideHeight = static_cast<uint32_t>(pool->strides[0]);
        node.strideWidth = static_cast<uint32_t>(pool->strides[1]);
        node.inputs = {in.value};
        return node;
    }

    // The model widens its channels by joining a block of zeros to them:
    // XNNPACK's constant pad on the channel axis does the same.
    Node zeroChannels(const cv::Ptr<cv::dnn::Layer>& layer, const std::vector<Tensor>& in, const MatShape& outShape) {
        const auto concat = layer.dynamicCast<cv::dnn::ConcatLayer>();
        require(!concat.empty() && !concat->padding && in.size() == 2 && outShape.size() == 4);
        require(concat->axis == 1 || concat->axis == -3);
        const bool zerosFirst = in[0].layout == Layout::Constant;
        const Tensor& data = in[zerosFirst ? 1 : 0];
        const Tensor& zeros = in[zerosFirst ? 0 : 1];
        require(data.layout == Layout::Channels && zeros.layout == Layout::Constant && data.shape.size() == 4 &&
                zeros.shape.size() == 4);
        for (int axis : {0, 2, 3}) require(zeros.shape[axis] == data.shape[axis] && outShape[axis] == data.shape[axis]);
        require(outShape[1] == data.shape[1] + zeros.shape[1]);
        const std::vector<float> z = finiteValues(zeros.blob);
        require(std::all_of(z.begin(), z.end(), [](float v) { return v == 0; }));
        Node node{NodeKind::Pad};
        node.inputs = {data.value};
        node.before = {0, 0, 0, zerosFirst ? std::size_t(zeros.shape[1]) : 0};
        node.after = {0, 0, 0, zerosFirst ? 0 : std::size_t(zeros.shape[1])};
        return node;
    }

    cv::dnn::Net& net_;
    XnnpackGraph graph_;
    std::map<int, Tensor> tensors_;  // by OpenCV's layer id
};

bool xnnpackReady() {
    static const bool ready = xnn_initialize(nullptr) == xnn_status_success;
    return ready;
}

void check(xnn_status status, const char* what) {
    if (status != xnn_status_success)
        throw std::runtime_error(std::string("XNNPACK cannot ") + what + " (status " + std::to_string(status) + ")");
}

void defineNode(xnn_subgraph_t g, const Node& n) {
    const auto& p = n.padding;
    switch (n.kind) {
    case NodeKind::Convolution:
        check(xnn_define_convolution_2d(g, p[0], p[1], p[2], p[3], n.kernelHeight, n.kernelWidth, n.strideHeight,
                                        n.strideWidth, n.dilationHeight, n.dilationWidth, n.groups, n.groupInputs,
                                        n.groupOutputs, n.outputMin, n.outputMax, n.inputs[0], n.inputs[1],
                                        n.inputs[2], n.output, 0),
              "define a convolution");
        break;
    case NodeKind::Depthwise:
        check(xnn_define_depthwise_convolution_2d(g, p[0], p[1], p[2], p[3], n.kernelHeight, n.kernelWidth,
                                                  n.strideHeight, n.strideWidth, n.dilationHeight, n.dilationWidth,
                                                  static_cast<uint32_t>(n.groupOutputs), n.groupInputs, n.outputMin,
                                                  n.outputMax, n.inputs[0], n.inputs[1], n.inputs[2], n.output, 0),
              "define a depthwise convolution");
        break;
    case NodeKind::MaxPooling:
        check(xnn_define_max_pooling_2d(g, p[0], p[1], p[2], p[3], n.kernelHeight, n.kernelWidth, n.strideHeight,
                                        n.strideWidth, 1, 1, n.outputMin, n.outputMax, n.inputs[0], n.output, 0),
              "define a max pooling");
        break;
    case NodeKind::Add:
        check(xnn_define_add2(g, n.outputMin, n.outputMax, n.inputs[0], n.inputs[1], n.output, 0), "define an addition");
        break;
    case NodeKind::Clamp:
        check(xnn_define_clamp(g, n.outputMin, n.outputMax, n.inputs[0], n.output, 0), "define a clamp");
        break;
    case NodeKind::Pad:
        check(xnn_define_static_constant_pad(g, n.before.data(), n.after.data(), n.padValue, n.inputs[0], n.output, 0),
              "define a padding");
        break;
    }
}

}  // namespace

std::shared_ptr<const XnnpackGraph> xnnpackGraph(cv::dnn::Net& net, int side, const std::vector<std::string>& outputs) {
    if (!xnnpackReady()) return nullptr;
    try {
        return Mapping(net, side).run(outputs);
    } catch (const Unmapped&) {
        return nullptr;
    } catch (const cv::Exception&) {
        // A layer that would not run alone on the tensors it is given.
        return nullptr;
    }
}

XnnpackNet::XnnpackNet(std::shared_ptr<const XnnpackGraph> graph) : graph_(std::move(graph)) {
    if (!xnnpackReady()) throw std::runtime_error("XNNPACK does not run on this processor");
    const XnnpackGraph& g = *graph_;
    xnn_subgraph_t subgraph = nullptr;
    // Every value keeps its index as its id.
    check(xnn_create_subgraph(static_cast<uint32_t>(g.values.size()), 0, &subgraph), "create a subgraph");
    try {
        for (std::size_t i = 0; i < g.values.size(); ++i) {
            const Value& v = g.values[i];
            uint32_t flags = 0;
            if (i == g.input) flags |= XNN_VALUE_FLAG_EXTERNAL_INPUT;
            if (std::find(g.outputs.begin(), g.outputs.end(), i) != g.outputs.end())
                flags |= XNN_VALUE_FLAG_EXTERNAL_OUTPUT;
            uint32_t id = 0;
            check(xnn_define_tensor_value(subgraph, xnn_datatype_fp32, v.dims.size(), v.dims.data(),
                                          v.data.empty() ? nullptr : v.data.data(), static_cast<uint32_t>(i), flags,
                                          &id),
                  "define a tensor");
        }
        for (const Node& n : g.nodes) defineNode(subgraph, n);
        // No thread pool: this thread alone runs the pass.
        check(xnn_create_runtime_v2(subgraph, nullptr, 0, &runtime_), "build a runtime");
    } catch (...) {
        xnn_delete_subgraph(subgraph);
        throw;
    }
    xnn_delete_subgraph(subgraph);

    const int shape[] = {1, g.side, g.side, 3};
    input_.create(4, shape, CV_32F);
    // The input first, then the outputs in order: a test's double of
    // XNNPACK relies on that.
    std::vector<xnn_external_value> external{{g.input, input_.ptr<float>()}};
    for (std::size_t i = 0; i < g.outputs.size(); ++i) {
        const cv::dnn::MatShape& s = g.outputShapes[i];
        outputs_.emplace_back(static_cast<int>(s.size()), s.data(), CV_32F);
        external.push_back({g.outputs[i], outputs_.back().ptr<float>()});
    }
    try {
        check(xnn_setup_runtime(runtime_, external.size(), external.data()), "set up a runtime");
    } catch (...) {
        xnn_delete_runtime(runtime_);
        throw;
    }
}

XnnpackNet::~XnnpackNet() { xnn_delete_runtime(runtime_); }

std::vector<cv::Mat> XnnpackNet::forward() {
    check(xnn_invoke_runtime(runtime_), "run the network");
    // Copies, as OpenCV's are the caller's own: the buffers serve the next pass.
    std::vector<cv::Mat> out;
    for (const cv::Mat& m : outputs_) out.push_back(m.clone());
    return out;
}

}  // namespace velmora
