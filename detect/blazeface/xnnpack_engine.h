// XNNPACK as the engine of a network that OpenCV has read: the same
// computation in about half of OpenCV's CPU time on one thread
// (docs/detection-core.md). The graph is taken from OpenCV's own view of
// the model, its layers, weights and wiring, so that what runs is what the
// file holds; a network with anything the mapping does not know stays with
// OpenCV.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include <memory>
#include <string>
#include <vector>

struct xnn_runtime;

namespace velmora {

// A network's operators and weights in XNNPACK's terms, shared by every
// runtime made from it.
struct XnnpackGraph;

// `net`'s graph at an input of 1 x side x side x 3 with the layers named
// `outputs` as its outputs, or null when some layer, parameter or wiring has
// no exact counterpart here, or when a weight is not a finite number:
// XNNPACK's clamps can turn a NaN into 0 where OpenCV carries it on to the
// outputs, and a damaged model must show as one. Runs some of `net`'s
// layers on their own to learn what they do; call it before the network's
// first pass.
std::shared_ptr<const XnnpackGraph> xnnpackGraph(cv::dnn::Net& net, int side, const std::vector<std::string>& outputs);

// One runtime of a graph, on the calling thread alone: XNNPACK's own pool
// waits for its other threads at every operator, and on a loaded machine
// they are often not scheduled. Not for two threads at once.
class XnnpackNet {
public:
    // Throws std::runtime_error when XNNPACK cannot run the graph here.
    explicit XnnpackNet(std::shared_ptr<const XnnpackGraph> graph);
    ~XnnpackNet();
    XnnpackNet(const XnnpackNet&) = delete;
    XnnpackNet& operator=(const XnnpackNet&) = delete;

    // The 1 x side x side x 3 float input, written before each pass.
    cv::Mat& input() { return input_; }
    // One pass: the outputs in the order and shapes OpenCV gives them.
    std::vector<cv::Mat> forward();

private:
    std::shared_ptr<const XnnpackGraph> graph_;
    xnn_runtime* runtime_ = nullptr;
    cv::Mat input_;
    std::vector<cv::Mat> outputs_;
};

}  // namespace velmora
