// velmora-detect: the program's per-frame detection over image files, video
// files and cameras, for scripts and batch work.
#include "velmora/detect.h"
#include "velmora/standard_descriptors.h"
#include "batch_run.h"
#include "image_limit.h"
#include "lines.h"
#include "options.h"
#include "signals.h"

#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

using namespace velmora;
using namespace velmora::tool;

int main(int argc, char** argv) {
    holdStandardDescriptors();
    const ParsedCommandLine parsed = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    std::string text;
    switch (parsed.action) {
        case ParsedCommandLine::Action::Help:
            text = helpText();
            break;
        case ParsedCommandLine::Action::Version:
            text = std::string(programName) + " " + VELMORA_VERSION + "\n";
            break;
        case ParsedCommandLine::Action::UsageError:
            report(parsed.error + " (see --help)");
            return exitUsage;
        case ParsedCommandLine::Action::Run:
            // Before anything else is done: the process may start again. An
            // image codec without the cap would decode any header's claim.
            if (const std::string problem = limitImageSize(parsed.options.maxPixels, argv); !problem.empty()) {
                report(problem);
                return exitUsage;
            }
            try {
                return runBatch(parsed.options);
            } catch (const std::exception& e) {
                // Not expected (each input's failures are its own); still one line, never an abort.
                report("failed: " + libraryErrorDetail(e));
                return exitInputFailed;
            }
    }
    if (const std::string error = writeAll(STDOUT_FILENO, text); !error.empty()) {
        report("write error: " + error);
        return exitInputFailed;
    }
    return exitOk;
}
