// The fast scan: OpenCV 4.6's CPU cascade scan re-done for Haar stump
// cascades, window for window, with a SIMD evaluator. It finds exactly the
// raw hits that CascadeClassifier::detectMultiScale finds with the same
// cascade, and spreads one image's work over every core.
#pragma once

#include "haar_kernel.h"
#include "stump_cascade.h"

#include <opencv2/core.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora {

// The scale factors that detectMultiScale visits on an image of `image`
// size, in its order (smallest first), with its float rounding. A maximum of
// 0 x 0 means the image.
std::vector<float> cascadeScales(cv::Size window, cv::Size image, double scaleFactor, cv::Size minSize,
                                 cv::Size maxSize);

class HaarScanner {
public:
    explicit HaarScanner(StumpCascade cascade);
    ~HaarScanner();
    cv::Size window() const { return cascade_.window; }

    // Raw hits at each of `scales` on an 8-bit grey image, one list per
    // scale: what detectMultiScale finds before it groups and clips them.
    std::vector<std::vector<cv::Rect>> scan(const cv::Mat& image, const std::vector<float>& scales,
                                            haar::Kernel kernel = haar::Kernel::Dispatched) const;

private:
    struct Layouts;  // the cascade laid out for one row stride
    std::shared_ptr<const Layouts> layouts(int stride) const;
    // Memory kept from one call to the next: fresh pages for every frame's
    // integral images cost more in page faults than the scan itself.
    struct Workspace;
    std::unique_ptr<Workspace> takeWorkspace() const;
    void giveBack(std::unique_ptr<Workspace> workspace) const;

    StumpCascade cascade_;
    mutable std::mutex mutex_;
    mutable std::map<int, std::shared_ptr<const Layouts>> layouts_;
    mutable std::vector<std::unique_ptr<Workspace>> workspaces_;
};

// Drops hits outside `image` and cuts the rest to it, as the public
// detectMultiScale does with what it returns.
void clipToImage(std::vector<cv::Rect>& rects, cv::Size image);

}  // namespace velmora
