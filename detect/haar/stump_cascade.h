// A Haar cascade of decision stumps over upright features: the part of
// OpenCV's cascades that the fast scan covers, projected from a cascade's
// model (cascade_model.h).
#pragma once

#include <opencv2/core.hpp>

#include <array>
#include <vector>

namespace velmora {

struct HaarRect {
    int x = 0, y = 0, width = 0, height = 0;  // inside the cascade's window
    float weight = 0;
};

struct HaarFeature {
    std::array<HaarRect, 3> rects{};  // a weight of 0 marks an unused rectangle
};

struct HaarStump {
    int feature = 0;
    float threshold = 0;
    float left = 0;   // taken when the feature value is below the threshold
    float right = 0;
};

struct HaarStage {
    int first = 0;  // index of its first stump
    int count = 0;
    float threshold = 0;  // as OpenCV uses it: the file's value less 1e-5
};

struct StumpCascade {
    cv::Size window;
    std::vector<HaarFeature> features;
    std::vector<HaarStump> stumps;
    std::vector<HaarStage> stages;
};

}  // namespace velmora
