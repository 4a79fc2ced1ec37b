#include "tools/options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>

namespace velmora::tool {
namespace {

bool parseScale(const std::string& text, double& scale) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno == ERANGE) return false;
    // Rules out NaN as well as everything out of range.
    if (!(value >= minScale && value <= maxScale)) return false;
    scale = value;
    return true;
}

bool parseCameraIndex(const std::string& text, int& index) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    if (text.size() > 6) return false;  // no real device has such an index
    index = std::stoi(text);
    return true;
}

bool parseMaxPixels(const std::string& text, long long& pixels) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long long value = std::stoll(text);
    if (value < 1 || value > maxMaxPixels) return false;
    pixels = value;
    return true;
}

}  // namespace

std::string helpText() {
    return "Usage: velmora-detect [options] INPUT...\n"
           "Detects faces in image files, video files and cameras, as Velmora's\n"
           "Detect session does, writing \"detection time = <ms> ms\" for every frame.\n"
           "\n"
           "Inputs (processed in order):\n"
           "  FILE             an image or a video file\n"
           "  --camera N       camera N (ends with a key in the result window, or Ctrl+C)\n"
           "\n"
           "Options:\n"
           "  --json           one JSON object per frame instead of the time line\n"
           "  --output DIR     write every marked frame as PNG into DIR\n"
           "  --cascade FILE   face cascade (default: haarcascade_frontalface_alt.xml in\n"
           "                   the working directory, then OpenCV's installed copy)\n"
           "  --nested FILE    also search inside each face with this cascade\n"
           "  --scale S        detect on the frame reduced by S (0.1 to 100; default 1)\n"
           "  --max-pixels N   refuse frames, and detection images, of more than N pixels\n"
           "                   (default 40000000; at most 1073741824)\n"
           "  --all            report every face, not only the largest\n"
           "  --show           show each marked frame in the \"result\" window\n"
           "  --help           show this help\n"
           "  --version        show the version\n"
           "\n"
           "Exit status: 0 all inputs processed, 1 some input could not be read or\n"
           "was damaged, or a write failed, 2 usage error, unusable cascade, output\n"
           "folder or display, 130 interrupted.\n";
}

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
    ParsedCommandLine result;
    Options& o = result.options;
    auto fail = [&result](std::string message) {
        result.action = ParsedCommandLine::Action::UsageError;
        result.error = std::move(message);
        return result;
    };

    using Setter = std::function<bool(const std::string&)>;
    const std::map<std::string, Setter> withValue{
        {"--cascade", [&o](const std::string& v) { o.cascade = v; return !v.empty(); }},
        {"--nested", [&o](const std::string& v) { o.nested = v; return !v.empty(); }},
        {"--output", [&o](const std::string& v) { o.outputDir = v; return !v.empty(); }},
        {"--scale", [&o](const std::string& v) { return parseScale(v, o.scale); }},
        {"--max-pixels", [&o](const std::string& v) { return parseMaxPixels(v, o.maxPixels); }},
        {"--camera",
         [&o](const std::string& v) {
             Input in;
             in.kind = Input::Kind::Camera;
             if (!parseCameraIndex(v, in.camera)) return false;
             o.inputs.push_back(in);
             return true;
         }},
    };
    const std::map<std::string, bool*> flags{
        {"--json", &o.json}, {"--all", &o.all}, {"--show", &o.show}};

    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // "-" alone is standard input, an input like any file.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            o.inputs.push_back({Input::Kind::File, arg, -1});
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            result.action = ParsedCommandLine::Action::Help;
            return result;
        }
        if (arg == "--version") {
            result.action = ParsedCommandLine::Action::Version;
            return result;
        }
        const std::size_t eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        if (const auto flag = flags.find(name); flag != flags.end()) {
            if (eq != std::string::npos) return fail("option " + name + " takes no value");
            *flag->second = true;
            continue;
        }
        const auto setter = withValue.find(name);
        if (setter == withValue.end()) return fail("unknown option " + name);
        std::string value;
        if (eq != std::string::npos) {
            value = arg.substr(eq + 1);
        } else {
            if (i + 1 == args.size()) return fail("option " + name + " needs a value");
            value = args[++i];
        }
        if (!setter->second(value)) {
            if (name == "--scale") return fail("--scale needs a number from 0.1 to 100, not '" + value + "'");
            if (name == "--max-pixels")
                return fail("--max-pixels needs a whole number from 1 to 1073741824, not '" + value + "'");
            if (name == "--camera") return fail("--camera needs a device number, not '" + value + "'");
            return fail("option " + name + " needs a non-empty value");
        }
    }
    if (o.inputs.empty()) return fail("no input given");
    return result;
}

}  // namespace velmora::tool
