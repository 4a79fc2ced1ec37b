// What a cascade file must hold before OpenCV may run it. OpenCV's loader
// takes the file's numbers on trust: a feature index past the feature list,
// a rectangle outside the window or an LBP cascade without categories load
// without complaint and crash the first detection. Everything is checked here
// against the bounds the file itself declares, for both of OpenCV's formats
// (the trained "cascade" format and the old Haar format it converts on load).
#pragma once

#include <cstdint>
#include <string>

namespace velmora {

// A cascade is a few megabytes at most; anything far larger is no cascade,
// and reading it whole would only cost memory.
inline constexpr std::uintmax_t maxCascadeFileBytes = 64u << 20;
// Detection windows are tens of pixels; this keeps every area in an int.
inline constexpr int maxCascadeWindow = 4096;

// Why the text of a cascade file would crash OpenCV's own reader before any
// cascade is looked at (a NUL byte, a file cut inside a tag); empty if it
// would not.
std::string cascadeTextProblem(const std::string& content);

// Why `path` cannot be used as a cascade, in a few words for the user; empty
// when its structure is sound and OpenCV can be trusted to run it.
std::string cascadeFileProblem(const std::string& path);

}  // namespace velmora
