// Preloaded into the unchanged velmora-detect: the network, on OpenCV or on
// XNNPACK, as a model would run it that the tool cannot trust.
//
// By default, a damaged model that is sound on some pictures and not on
// others. Every pass runs for real; a pass whose input starts with a pure
// magenta pixel (RGB scaled to [-1, 1]: 1, -1, 1) gets one NaN among its
// outputs. The model's proof at load sees only its own portrait, so the
// model loads, and the first frame whose corner is magenta meets a network
// that gives no number there.
//
// With VELMORA_TEST_NETWORK_STALL set, a model whose first pass (the proof
// at load) never ends: the pass writes "network pass" to standard output
// and waits for ever, for a test to signal the tool while it loads.
#include <opencv2/dnn.hpp>

#include <xnnpack.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

#define VELMORA_TEXT(x) #x
#define VELMORA_STRING(x) VELMORA_TEXT(x)

// Per thread: a tiled pass runs squares on several threads at once, each
// setting its input and running it on its own thread.
thread_local bool poisoned = false;

// The library's own member function of that mangled name (after cv::dnn::
// and OpenCV's inline namespace), the next one after this double's.
template <typename Fn>
Fn next(const char* member) {
    const std::string ns = VELMORA_STRING(CV__DNN_INLINE_NS);
    const std::string name = "_ZN2cv3dnn" + std::to_string(ns.size()) + ns + member;
    void* found = ::dlsym(RTLD_NEXT, name.c_str());
    if (!found) {
        std::fprintf(stderr, "nan_network_preload: OpenCV has no %s\n", name.c_str());
        std::abort();
    }
    return reinterpret_cast<Fn>(found);
}

bool magentaFirst(const float* v) { return v[0] > 0.99f && v[1] < -0.99f && v[2] > 0.99f; }

bool magentaFirst(const cv::Mat& input) {
    if (input.type() != CV_32F || input.total() < 3 || !input.isContinuous()) return false;
    return magentaFirst(input.ptr<float>());
}

void stallWhenAsked() {
    if (!std::getenv("VELMORA_TEST_NETWORK_STALL")) return;
    const char line[] = "network pass\n";
    if (::write(STDOUT_FILENO, line, sizeof line - 1) < 0) std::abort();
    for (;;) ::pause();  // a signal handler that returns finds it still waiting
}

// Each XNNPACK runtime's buffers as velmora sets them up: the input first,
// then the outputs in order.
std::mutex runtimesMutex;
std::map<xnn_runtime_t, std::vector<float*>> runtimes;

template <typename Fn>
Fn nextC(const char* name) {
    void* found = ::dlsym(RTLD_NEXT, name);
    if (!found) {
        std::fprintf(stderr, "nan_network_preload: no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(found);
}

}  // namespace

namespace cv::dnn {
CV__DNN_INLINE_NS_BEGIN

void Net::setInput(InputArray blob, const String& name, double scalefactor, const Scalar& mean) {
    using Fn = void (*)(Net*, InputArray, const String&, double, const Scalar&);
    static const Fn real = next<Fn>(
        "3Net8setInputERKNS_11_InputArrayERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEdRKNS_7Scalar_IdEE");
    poisoned = magentaFirst(blob.getMat());
    real(this, blob, name, scalefactor, mean);
}

void Net::forward(OutputArrayOfArrays outputBlobs, const std::vector<String>& outBlobNames) {
    using Fn = void (*)(Net*, OutputArrayOfArrays, const std::vector<String>&);
    static const Fn real = next<Fn>(
        "3Net7forwardERKNS_12_OutputArrayERKSt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaISC_EE");
    stallWhenAsked();
    real(this, outputBlobs, outBlobNames);
    if (!poisoned) return;
    std::vector<Mat> outputs;
    outputBlobs.getMatVector(outputs);  // headers over the caller's data
    if (!outputs.empty() && outputs.back().type() == CV_32F && outputs.back().total() > 0)
        outputs.back().ptr<float>()[outputs.back().total() / 2] = std::nanf("");
}

CV__DNN_INLINE_NS_END
}  // namespace cv::dnn

extern "C" enum xnn_status xnn_setup_runtime(xnn_runtime_t runtime, size_t count,
                                             const struct xnn_external_value* values) {
    using Fn = xnn_status (*)(xnn_runtime_t, size_t, const xnn_external_value*);
    static const Fn real = nextC<Fn>("xnn_setup_runtime");
    {
        const std::lock_guard<std::mutex> lock(runtimesMutex);
        std::vector<float*>& buffers = runtimes[runtime];
        buffers.clear();
        for (size_t i = 0; i < count; ++i) buffers.push_back(static_cast<float*>(values[i].data));
    }
    return real(runtime, count, values);
}

extern "C" enum xnn_status xnn_invoke_runtime(xnn_runtime_t runtime) {
    using Fn = xnn_status (*)(xnn_runtime_t);
    static const Fn real = nextC<Fn>("xnn_invoke_runtime");
    stallWhenAsked();
    std::vector<float*> buffers;
    {
        const std::lock_guard<std::mutex> lock(runtimesMutex);
        buffers = runtimes[runtime];
    }
    const bool poison = buffers.size() > 1 && magentaFirst(buffers.front());
    const xnn_status status = real(runtime);
    if (poison && status == xnn_status_success) buffers.back()[0] = std::nanf("");
    return status;
}
