/*
 * Flattens error text to one line, with OpenCV and other exceptions both ending in oneLine, and
 * mutes OpenCV's logger.
 */
#include "velmora/error_text.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>

namespace velmora {

std::string oneLine(std::string text) {
    // Breaks become spaces first, so the trim below also drops trailing ones: "a\nb\r\n" gives "a
    // b", and text of only breaks gives "".
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

std::string libraryErrorDetail(const std::exception& e) {
    // An empty func drops the " in " part too.
    if (const auto* cvError = dynamic_cast<const cv::Exception*>(&e))
        return oneLine("OpenCV: " + cvError->err + (cvError->func.empty() ? "" : " in " + cvError->func));
    return oneLine(e.what());
}

void silenceLibraryLog() {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
}

}  // namespace velmora
