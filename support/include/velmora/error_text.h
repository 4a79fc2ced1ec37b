// Turning what a library says when it fails into one line of the program's
// own: every part of the core reports through these, the session, the
// loaders and the tools alike.
#pragma once

#include <exception>
#include <string>

namespace velmora {

// OpenCV's error messages can span lines; every report is one line.
std::string oneLine(std::string text);

// A library exception as a detail for the program's own line: OpenCV's
// message and the function it came from, without its source path and
// version ("OpenCV: inv_scale_x > 0 in resize").
std::string libraryErrorDetail(const std::exception& e);

// Stops OpenCV's logger writing to the user's streams; the program reports
// every failure it sees in its own words.
void silenceLibraryLog();

}  // namespace velmora
