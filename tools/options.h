// Command line of velmora-detect.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace velmora::tool {

struct Input {
    enum class Kind { File, Camera };
    Kind kind = Kind::File;
    std::string path;  // as given, for a file
    int camera = -1;   // device index, for a camera
};

struct Options {
    std::vector<Input> inputs;  // in command-line order, repeats kept
    std::optional<std::string> cascade;
    std::optional<std::string> nested;
    std::optional<std::string> outputDir;
    double scale = 1.0;
    bool json = false;
    bool all = false;
    bool show = false;
};

struct ParsedCommandLine {
    enum class Action { Run, Help, Version, UsageError };
    Action action = Action::Run;
    Options options;
    std::string error;  // one line, for UsageError
};

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

std::string helpText();

}  // namespace velmora::tool
