// Runs the built velmora-detect as a user would and collects what it wrote.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace velmora::testing {

struct ToolRun {
    int status = -1;  // exit status; 128 + signal when it died of one
    std::string out;
    std::string err;
    std::vector<std::string> outLines() const;
    std::vector<std::string> errLines() const;
};

enum class ErrStream { Pipe, Terminal };

ToolRun runTool(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                ErrStream errStream = ErrStream::Pipe);

std::vector<std::string> splitLines(const std::string& text);

}  // namespace velmora::testing
