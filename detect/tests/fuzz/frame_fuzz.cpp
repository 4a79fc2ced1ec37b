// Decoding any bytes as an image and running the per-frame routine on what
// comes out must end in a result or a library exception, never a fault.
#include "velmora/frame_marking.h"
#include "velmora/session.h"
#include "velmora/error_text.h"

#include <opencv2/imgcodecs.hpp>

#include <cstdint>
#include <exception>
#include <string>

namespace {

// Big frames only cost time here, and the tool refuses them anyway.
constexpr int maxFuzzPixels = 512 * 512;

velmora::FaceCascade& faceCascade() {
    static velmora::FaceCascade cascade = [] {
        velmora::FaceCascade c;
        velmora::loadCascade(c, std::string(VELMORA_CASCADE_DIR) + "/" + velmora::faceCascadeFile);
        return c;
    }();
    return cascade;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::silenceLibraryLog();
    const std::vector<std::uint8_t> bytes(data, data + size);
    cv::Mat image;
    try {
        image = cv::imdecode(bytes, cv::IMREAD_COLOR);
    } catch (const cv::Exception&) {
        return 0;
    }
    if (image.empty() || image.total() > static_cast<std::size_t>(maxFuzzPixels)) return 0;
    velmora::FaceCascade none;
    for (const double scale : {1.0, 2.5}) {
        try {
            const velmora::FrameDetections d = velmora::detectFrame(image, faceCascade(), none, scale);
            cv::Mat marked = image.clone();
            velmora::drawDetections(marked, d, scale);
        } catch (const cv::Exception&) {
            // A frame too small for the scale: the library says so; the tool reports it.
        }
    }
    return 0;
}
