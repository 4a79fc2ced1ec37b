// Where --output puts the marked frames: whole files only, and never over
// a file that is there already or over an input of the run.
#pragma once

#include <opencv2/core.hpp>

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace velmora::tool {

class OutputFolder {
public:
    // `inputs`: every file the run reads, existing yet or not.
    OutputFolder(std::string dir, const std::vector<std::string>& inputs);

    // Writes `image` as `<stem>.png`, or as `<stem>-1.png`, `<stem>-2.png`...
    // when that name is taken; the path written, or nothing with `why`.
    std::optional<std::string> write(const cv::Mat& image, const std::string& stem, std::string& why);

private:
    bool reserved(const std::string& path) const;
    std::string dir_;
    std::set<std::string> inputs_;  // weakly canonical paths
};

// Removes the file being written, if any: for a signal handler that is about
// to end the process, so that no temporary file is left behind.
void removePendingOutput();

}  // namespace velmora::tool
