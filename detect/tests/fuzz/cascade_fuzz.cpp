// Any file that the loader accepts as a cascade must run without a fault:
// the check is the only thing between a hostile file and OpenCV's detector.
#include "velmora/face_search.h"

#include <opencv2/imgproc.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

// Written to a file, since the loader (like OpenCV's) reads files; the suffix
// makes OpenCV read it as XML.
const std::string& scratchFile() {
    static const std::string path = [] {
        const char* dir = std::getenv("TMPDIR");
        return std::string(dir && *dir ? dir : "/tmp") + "/velmora-cascade-fuzz-" + std::to_string(::getpid()) + ".xml";
    }();
    return path;
}

// Light and dark bars: something for every kind of feature to respond to.
cv::Mat testImage() {
    cv::Mat image(96, 96, CV_8UC1);
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x) image.at<unsigned char>(y, x) = static_cast<unsigned char>((x * 37 + y * 11) % 256);
    return image;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(scratchFile().c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    velmora::FaceCascade cascade;
    if (!velmora::loadCascade(cascade, scratchFile())) return 0;
    static const cv::Mat image = testImage();
    // OpenCV's scan, and the fast one when the cascade has it.
    std::vector<cv::Rect> found;
    cascade.classifier().detectMultiScale(image, found, 1.1, 2, 0, cv::Size(10, 10));
    velmora::findAllFaces(cascade, image, {1.1, 2, {10, 10}, {}});
    return 0;
}
