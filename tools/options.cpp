/*
 * Turns the argument list into an Options value that the rest of the program can run on, or into a
 * one-line error, and holds the help text. parseCommandLine hands the arguments to getopt_long,
 * which yields one code at a time; small parsers turn the option values into numbers and colours
 * and report failure by returning false, leaving their target as it was. Choices that depend on
 * one another are held in optionals during the loop and settled after it, because options may come
 * in whatever order. A failed check ends the parse at once, so the first problem met is the one
 * reported.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <getopt.h>

namespace velmora::tool {
namespace {

// Reads the whole text as one number. Thus "0.5" gives 0.5, "0.5x" is refused because strtod stops
// at the x, and "0" is refused for lying below minScale.
bool parseScale(const std::string& text, double& scale) {
    if (text.empty()) return false;
    char* end = nullptr;
    // strtod sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would make a good number look bad.
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno == ERANGE) return false;
    // Rules out NaN as well as everything out of range.
    if (!(value >= minScale && value <= maxScale)) return false;
    scale = value;
    return true;
}

bool parseConfidence(const std::string& text, float& confidence) {
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    // Both bounds are excluded, unlike in parseScale and parseNumber: "0" and "1" are refused. The
    // comparison is negated so that NaN, for which both tests are false, is refused too.
    if (*end != '\0' || errno == ERANGE || !(value > 0 && value < 1)) return false;
    confidence = static_cast<float>(value);
    return true;
}

// A number in [low, high]; NaN and trailing text are refused.
bool parseNumber(const std::string& text, double low, double high, double& number) {
    // Without this test an empty text would pass as 0 wherever low is 0, as it is for --margin and
    // --hold: strtod consumes nothing, returns 0 and leaves end on the terminating NUL.
    if (text.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const double value = std::strtod(text.c_str(), &end);
    if (*end != '\0' || errno == ERANGE || !(value >= low && value <= high)) return false;
    number = value;
    return true;
}

// A colour as a web page gives it: RRGGBB in hexadecimal, with or without
// '#', or one of a few names.
bool parseColour(const std::string& text, cv::Scalar& bgr) {
    static const std::pair<const char*, const char*> names[] = {
        {"black", "000000"}, {"white", "ffffff"}, {"grey", "808080"}, {"gray", "808080"}};
    // Names are compared with the text as given, below, so "#white" does not match one: its hex
    // stays "white", which has five characters and is refused. Names are matched in lower case,
    // while hexadecimal digits may be of either case.
    std::string hex = !text.empty() && text[0] == '#' ? text.substr(1) : text;
    for (const auto& [name, value] : names)
        if (text == name) hex = value;
    // Exactly six digits, checked before the conversion: std::stoul throws on text without digits
    // and would quietly accept a sign, a leading space or a 0x prefix.
    if (hex.size() != 6 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    const unsigned long rgb = std::stoul(hex, nullptr, 16);
    // OpenCV keeps colours as blue, green, red, so the lowest byte goes first. For "#ff8000", rgb
    // is 0xff8000 and the result is (0, 128, 255).
    bgr = cv::Scalar(rgb & 0xff, (rgb >> 8) & 0xff, (rgb >> 16) & 0xff);
    return true;
}

bool parseCameraIndex(const std::string& text, int& index) {
    // Digits only, so a sign, a space or a decimal point is refused, and std::stoi below is not
    // given text it would throw on.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    if (text.size() > 6) return false;  // no real device has such an index
    // Six digits at most reach this point, so the value is 999999 or less and fits an int.
    index = std::stoi(text);
    return true;
}

bool parseCrf(const std::string& text, int& crf) {
    // The length limit comes before std::stoi so that a long run of digits cannot overflow and
    // throw. It also refuses padded values: "18" passes, "018" does not. No lower bound is tested
    // later because a text of digits cannot be negative.
    if (text.empty() || text.size() > 2 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const int value = std::stoi(text);
    if (value > maxCrf) return false;
    crf = value;
    return true;
}

bool parseMaxPixels(const std::string& text, long long& pixels) {
    // Ten digits are enough for the upper limit, 1073741824, and the largest ten-digit value,
    // 9999999999, still fits a long long. The exact range is tested after the conversion, so
    // "2000000000" passes here and is refused there.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const long long value = std::stoll(text);
    if (value < 1 || value > maxMaxPixels) return false;
    pixels = value;
    return true;
}

}  // namespace

namespace {

// Codes of the options that have no short form.
enum LongOnly : int {
    // Numbering starts above the values of a char, so these codes cannot collide with the short
    // options' letters, nor with the 1, ':' and '?' that getopt_long returns itself. A new option
    // without a short form needs a code here, a row in longOptions and a case in parseCommandLine.
    optCascade = 256, optNested, optScale, optMaxPixels, optAll, optShow, optCamera,
    optFilesFrom, optTimeLines, optDetector, optModel, optMinConfidence, optBlur, optPixelate, optFill,
    optMask, optMargin, optHold, optCrf, optKeepMetadata, optKeepSubtitles, optFramesAsImages,
};

// With a null flag pointer, getopt_long returns the last member of the row as the code. An
// optional_argument is taken only when joined by '=': "--fill=white" sets the colour, while
// "--fill white" leaves white as an input. The row of nulls at the end stops getopt_long and the
// loops over this table.
const option longOptions[] = {
    {"json", no_argument, nullptr, 'j'},
    {"time-lines", no_argument, nullptr, optTimeLines},
    {"output", required_argument, nullptr, 'o'},
    {"cascade", required_argument, nullptr, optCascade},
    {"nested", required_argument, nullptr, optNested},
    {"detector", required_argument, nullptr, optDetector},
    {"model", required_argument, nullptr, optModel},
    {"min-confidence", required_argument, nullptr, optMinConfidence},
    {"blur", no_argument, nullptr, optBlur},
    {"pixelate", no_argument, nullptr, optPixelate},
    {"fill", optional_argument, nullptr, optFill},
    {"mask", required_argument, nullptr, optMask},
    {"margin", required_argument, nullptr, optMargin},
    {"hold", required_argument, nullptr, optHold},
    {"crf", required_argument, nullptr, optCrf},
    {"keep-metadata", no_argument, nullptr, optKeepMetadata},
    {"keep-subtitles", no_argument, nullptr, optKeepSubtitles},
    {"frames-as-images", no_argument, nullptr, optFramesAsImages},
    {"scale", required_argument, nullptr, optScale},
    {"max-pixels", required_argument, nullptr, optMaxPixels},
    {"all", no_argument, nullptr, optAll},
    {"show", no_argument, nullptr, optShow},
    {"camera", required_argument, nullptr, optCamera},
    {"files-from", required_argument, nullptr, optFilesFrom},
    {"null", no_argument, nullptr, '0'},
    {"quiet", no_argument, nullptr, 'q'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {nullptr, 0, nullptr, 0},
};
// Leading '-': inputs come back in order among the options, so that a list
// or a camera keeps its place; ':' lets a missing value be told apart.
constexpr const char* shortOptions = "-:jo:qh0V";

// Gives the long name for a code, whichever form the user typed: a bare -o at the end of the line
// is reported as --output. A code that is in no row is taken to be a letter.
std::string optionName(int code) {
    for (const option* o = longOptions; o->name; ++o)
        if (o->val == code) return std::string("--") + o->name;
    return std::string("-") + static_cast<char>(code);
}

// getopt_long says only that it did not take an option; the user is told
// which it was, or which options an abbreviation could mean.
std::string unknownOption(const std::string& arg) {
    if (arg.rfind("--", 0) != 0) return "unknown option " + arg;
    // Drops the two dashes and whatever follows '='. For "--ma=3" the '=' is at 4, so two
    // characters are kept: "ma". Without '=', npos - 2 is still far beyond the end and substr
    // stops at the end of the text.
    const std::string name = arg.substr(2, arg.find('=') - 2);
    std::string candidates;
    int matches = 0;
    // Collects the options that begin with what was typed, in table order: "ma" gives "--mask,
    // --margin, --max-pixels" and is called ambiguous. An empty name, as in "--=3", is a prefix of
    // every option and is therefore kept from matching.
    for (const option* o = longOptions; o->name; ++o)
        if (!name.empty() && std::string(o->name).rfind(name, 0) == 0)
            candidates += std::string(matches++ ? ", --" : "--") + o->name;
    if (matches > 1) return "option --" + name + " is ambiguous (" + candidates + ")";
    return "unknown option --" + name;
}

}  // namespace

// The limits and defaults are written out here as text, not built from the constants that the
// parsers test. Changing such a constant, say maxScale, means changing this text as well, and the
// error message in parseCommandLine where that repeats the number.
std::string helpText() {
    return "Usage: velmora-detect [options] INPUT...\n"
           "Detects faces in image files, video files and cameras, as Velmora's Detect\n"
           "session does, and writes one line per frame: the input (and frame), the\n"
           "faces found with their boxes, and the detection time.\n"
           "\n"
           "Inputs, processed in order:\n"
           "  FILE                 an image or a video file\n"
           "  -                    one image read from standard input\n"
           "      --camera N       camera N (until a key in the result window, Ctrl+C, or\n"
           "                       5 s without a frame)\n"
           "      --files-from FILE\n"
           "                       the names in FILE, one per line (- reads them from\n"
           "                       standard input)\n"
           "  -0, --null           names in lists end with NUL, not newline\n"
           "\n"
           "Options:\n"
           "  -j, --json           one JSON object per frame instead of the text line\n"
           "      --time-lines     only \"detection time = <ms> ms\" per frame\n"
           "  -o, --output DIR     write every marked frame as PNG into DIR, never over\n"
           "                       an existing file (a taken name gets -1, -2, ...); see\n"
           "                       --blur for what hiding faces writes\n"
           "      --cascade FILE   face cascade (default: haarcascade_frontalface_alt.xml\n"
           "                       in the working directory, then OpenCV's installed copy)\n"
           "      --nested FILE    also search inside each face with this cascade (haar\n"
           "                       only)\n"
           "      --detector NAME  haar (the dialog's cascade; the default without hiding)\n"
           "                       or blazeface (a neural network that also finds turned,\n"
           "                       tilted and small faces, down to about 24 pixels; the\n"
           "                       default when hiding faces)\n"
           "      --model FILE     BlazeFace model (default: the installed\n"
           "                       face_detection_back_256x256_barracuda.onnx)\n"
           "      --min-confidence C\n"
           "                       blazeface: report faces of at least this confidence,\n"
           "                       above 0 and below 1 (default 0.8; 0.6 when hiding)\n"
           "\n"
           "Hiding faces (in the frames of --output and --show, instead of marking them;\n"
           "implies --all). A video comes back as one video in DIR: H.264, every frame\n"
           "at its own time, the sound copied, its other tracks (subtitles, data,\n"
           "attachments, other pictures) dropped; a JPEG as a JPEG without its\n"
           "metadata, any other image as a PNG:\n"
           "      --blur           blur every face\n"
           "      --pixelate       cover every face with coarse blocks\n"
           "      --fill[=COLOUR]  cover every face with one colour: RRGGBB in hexadecimal,\n"
           "                       or black (the default), white or grey\n"
           "      --mask SHAPE     box (default) or ellipse: the shape hidden around a face\n"
           "      --margin M       hide M times the face's width and height beyond it on\n"
           "                       each side, for hair, ears and chin (0 to 2; default\n"
           "                       0.25)\n"
           "      --hold SECONDS   in a video, keep a face hidden this long before and\n"
           "                       after each frame it is found on, following its motion\n"
           "                       (0 to 2; default 0.5)\n"
           "      --crf N          the hidden videos' quality: x264's rate factor, 0\n"
           "                       (lossless) to 51 (default 18, which looks lossless)\n"
           "      --keep-metadata  keep every tag of a hidden video; by default tags\n"
           "                       that locate or identify (GPS location, the camera's\n"
           "                       make and model, dates) are dropped\n"
           "      --keep-subtitles\n"
           "                       keep a hidden video's subtitle tracks, copied as they\n"
           "                       are: their text and pictures are not searched for\n"
           "                       faces, names or places\n"
           "      --frames-as-images\n"
           "                       write a video's hidden frames as images instead of\n"
           "                       one video\n"
           "\n"
           "Other options:\n"
           "      --scale S        detect on the frame reduced by S (0.1 to 100; default 1)\n"
           "      --max-pixels N   refuse frames, and detection images, of more than N\n"
           "                       pixels (default 40000000; at most 1073741824)\n"
           "      --all            report every face, not only the largest\n"
           "      --show           show each marked frame in the \"result\" window\n"
           "  -q, --quiet          print nothing on standard output; stop at the first\n"
           "                       face (exit status 0), or exit with 3 when no input\n"
           "                       holds one\n"
           "  -h, --help           show this help\n"
           "  -V, --version        show the version\n"
           "Long options may be abbreviated where that is unambiguous.\n"
           "\n"
           "Exit status:\n"
           "  0    every input processed\n"
           "  1    some input could not be read or was damaged, or a write failed\n"
           "  2    usage error, or an unusable cascade, model, output folder or display,\n"
           "       or image decoders that cannot be held to --max-pixels\n"
           "  3    with --quiet: no face in any input (a face found gives 0 even after\n"
           "       an input that failed)\n"
           "  130  interrupted by Ctrl+C (143: by SIGTERM)\n"
           "\n"
           "Examples:\n"
           "  Every photo in photos/, marked into marked/, one JSON line each:\n"
           "    velmora-detect --json -o marked photos/*.jpg > faces.jsonl\n"
           "\n"
           "  Every photo below photos/, however many, as text:\n"
           "    find photos -name '*.jpg' -print0 | velmora-detect -0 --files-from -\n"
           "\n"
           "  Every photo below photos/ with its faces blurred, into anonymised/:\n"
           "    find photos -type f -print0 |\n"
           "      velmora-detect -0 --files-from - --blur -o anonymised\n"
           "\n"
           "  A video with its faces blurred, back with its sound as anonymised/clip.mp4:\n"
           "    velmora-detect --blur -o anonymised clip.mp4\n";
}

// On Help, Version and UsageError the options may be half filled and the checks after the loop
// have not all run, so a caller must look at action before using them.
ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
    ParsedCommandLine result;
    Options& o = result.options;
    // Returns a copy of result, so that a check can report its error and leave the function in a
    // single return statement.
    auto fail = [&result](std::string message) {
        result.action = ParsedCommandLine::Action::UsageError;
        result.error = std::move(message);
        return result;
    };

    // getopt_long expects a program name first and writable strings, hence this copy. The pointers
    // in argv lead into these strings, so storage must not grow or be changed once argv is filled,
    // and must outlive the parse.
    std::vector<std::string> storage{"velmora-detect"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());
    // Silences getopt_long's own messages, since errors are returned as text. Its state (opterr,
    // optind, optarg, optopt) is global, so two parses must not run at the same time.
    opterr = 0;
    optind = 0;  // glibc: start afresh

    // Stores the value even when it is empty; the check at the end of the loop body then turns
    // that into an error. The pointer must not be null, which holds for the options that use this
    // because they require a value.
    const auto nonEmpty = [](std::optional<std::string>& target, const char* value) {
        target = value;
        return !target->empty();
    };
    int stdinReaders = 0;
    bool minConfidenceGiven = false;
    std::string videoOptionGiven;  // one of the options for videos written with faces hidden
    // Optionals tell an option left out from one given with its default value. The checks after
    // the loop need that difference: --margin without hiding is an error even if it repeats the
    // default.
    std::optional<Detector> detector;
    std::optional<FaceHiding> how;
    std::optional<HidingMask> mask;
    std::optional<double> margin, holdSeconds;
    cv::Scalar fill(0, 0, 0);
    for (int code; (code = getopt_long(argc, argv.data(), shortOptions, longOptions, nullptr)) != -1;) {
        const std::string value = optarg ? optarg : "";
        bool valid = true;
        switch (code) {
            // Code 1 is an argument that is not an option, returned in its place because
            // shortOptions starts with '-'. A lone "-" counts as such an argument too.
            case 1:
                o.inputs.push_back({Input::Kind::File, value, -1});
                stdinReaders += value == stdinName;
                break;
            case 'j': o.json = true; break;
            case optTimeLines: o.timeLines = true; break;
            case 'o': valid = nonEmpty(o.outputDir, optarg); break;
            case optCascade: valid = nonEmpty(o.cascade, optarg); break;
            case optNested: valid = nonEmpty(o.nested, optarg); break;
            case optScale:
                if (!parseScale(value, o.scale))
                    return fail("--scale needs a number from 0.1 to 100, not '" + value + "'");
                break;
            case optMaxPixels:
                if (!parseMaxPixels(value, o.maxPixels))
                    return fail("--max-pixels needs a whole number from 1 to 1073741824, not '" + value + "'");
                break;
            case optDetector:
                if (value == "haar") detector = Detector::Haar;
                else if (value == "blazeface") detector = Detector::BlazeFace;
                else return fail("--detector is haar or blazeface, not '" + value + "'");
                break;
            case optModel: valid = nonEmpty(o.model, optarg); break;
            case optMinConfidence:
                if (!parseConfidence(value, o.minConfidence))
                    return fail("--min-confidence needs a number above 0 and below 1, not '" + value + "'");
                minConfidenceGiven = true;
                break;
            case optBlur:
            case optPixelate:
            case optFill: {
                const FaceHiding way = code == optBlur       ? FaceHiding::Blur
                                       : code == optPixelate ? FaceHiding::Pixelate
                                                             : FaceHiding::Fill;
                // Repeating the same way is accepted, so "--blur --blur" passes, while "--blur
                // --fill" is refused.
                if (how && *how != way) return fail("--blur, --pixelate and --fill do not go together");
                how = way;
                // A bare --fill has a null optarg and keeps the colour set so far, black at first.
                // "--fill=" has an empty but non-null one, which parseColour refuses.
                if (code == optFill && optarg && !parseColour(value, fill))
                    return fail("--fill takes a colour as RRGGBB in hexadecimal (or black, white, grey), not '" +
                                value + "'");
                break;
            }
            case optCrf:
                if (!parseCrf(value, o.crf))
                    return fail("--crf needs a whole number from 0 to " + std::to_string(maxCrf) + ", not '" + value +
                                "'");
                // A later option of this group overwrites the name, so the error after the loop
                // mentions the last one given.
                videoOptionGiven = "--crf";
                break;
            case optKeepMetadata:
                o.keepMetadata = true;
                videoOptionGiven = "--keep-metadata";
                break;
            case optKeepSubtitles:
                o.keepSubtitles = true;
                videoOptionGiven = "--keep-subtitles";
                break;
            case optFramesAsImages:
                o.framesAsImages = true;
                videoOptionGiven = "--frames-as-images";
                break;
            case optMask:
                if (value == "box") mask = HidingMask::Box;
                else if (value == "ellipse") mask = HidingMask::Ellipse;
                else return fail("--mask is box or ellipse, not '" + value + "'");
                break;
            case optMargin:
                // emplace creates the value and hands it over to be written in place. If parsing
                // fails the function returns at once, so the 0 left there is not used.
                if (!parseNumber(value, 0, maxHidingMargin, margin.emplace()))
                    return fail("--margin needs a number from 0 to 2, not '" + value + "'");
                break;
            case optHold:
                if (!parseNumber(value, 0, maxHoldSeconds, holdSeconds.emplace()))
                    return fail("--hold needs a number of seconds from 0 to 2, not '" + value + "'");
                break;
            case optAll: o.all = true; break;
            case optShow: o.show = true; break;
            case optCamera: {
                Input in{Input::Kind::Camera, "", -1};
                if (!parseCameraIndex(value, in.camera))
                    return fail("--camera needs a device number, not '" + value + "'");
                o.inputs.push_back(in);
                break;
            }
            case optFilesFrom:
                valid = !value.empty();
                o.inputs.push_back({Input::Kind::List, value, -1});
                stdinReaders += value == stdinName;
                break;
            case '0': o.nulSeparated = true; break;
            case 'q': o.quiet = true; break;
            // Help and version win over whatever follows them but not over an error before them:
            // "--help --scale 0" shows the help, "--scale 0 --help" reports the scale.
            case 'h': result.action = ParsedCommandLine::Action::Help; return result;
            case 'V': result.action = ParsedCommandLine::Action::Version; return result;
            // getopt_long puts the code of the option that lacks its value into optopt, and
            // returns ':' instead of '?' because of the colon in shortOptions.
            case ':': return fail("option " + optionName(optopt) + " needs a value");
            default: {
                const std::string arg = argv[optind - 1];
                if (optopt != 0 && arg.rfind("--", 0) == 0)
                    return fail("option " + optionName(optopt) + " takes no value");
                return fail(unknownOption(optopt != 0 ? "-" + std::string(1, static_cast<char>(optopt)) : arg));
            }
        }
        // Reached with valid false for --output, --cascade, --nested, --model and --files-from,
        // for instance after "--model=".
        if (!valid) return fail("option " + optionName(code) + " needs a non-empty value");
    }
    // After "--": inputs only.
    for (int i = optind; i < argc; ++i) {
        o.inputs.push_back({Input::Kind::File, argv[i], -1});
        // Even after "--" a "-" still stands for standard input, so it has to be counted here as
        // well.
        stdinReaders += argv[i] == stdinName;
    }
    if (o.json && o.timeLines) return fail("--json and --time-lines do not go together");
    // Hiding defaults to the network: the cascade misses turned and small
    // faces, and a face missed is a face shown.
    o.detector = detector.value_or(how ? Detector::BlazeFace : Detector::Haar);
    // Tests the detector as settled above, not as typed. So "--blur --cascade f.xml" is refused,
    // because hiding has chosen BlazeFace; adding "--detector haar" makes it valid.
    if (o.detector == Detector::BlazeFace) {
        if (o.cascade) return fail("--cascade is for --detector haar; blazeface takes --model");
        if (o.nested) return fail("--nested works with --detector haar only");
    } else {
        if (o.model) return fail("--model is for --detector blazeface; haar takes --cascade");
        if (minConfidenceGiven) return fail("--min-confidence is for --detector blazeface");
    }
    if (how) {
        if (!o.outputDir && !o.show)
            return fail(std::string(*how == FaceHiding::Blur       ? "--blur"
                                    : *how == FaceHiding::Pixelate ? "--pixelate"
                                                                   : "--fill") +
                        " hides faces in the frames of --output or --show; give one of them");
        // A fresh HidingStyle brings its own defaults, and value_or keeps them where the user gave
        // nothing.
        HidingStyle& style = o.hiding.emplace();
        style.how = *how;
        style.mask = mask.value_or(style.mask);
        style.margin = margin.value_or(style.margin);
        style.fill = fill;
        o.holdSeconds = holdSeconds.value_or(o.holdSeconds);
        // A threshold the user gave is kept, even one equal to the default; the flag is needed
        // because the number alone would not show that it was given.
        if (!minConfidenceGiven && o.detector == Detector::BlazeFace) o.minConfidence = hidingMinConfidence;
        o.all = true;
    } else if (mask || margin || holdSeconds) {
        return fail(std::string(mask ? "--mask" : margin ? "--margin" : "--hold") +
                    " is for hiding faces: give --blur, --pixelate or --fill");
    }
    // Must come after the block above, which fills o.hiding. With --show alone nothing is written,
    // so "--blur --show --crf 20" is refused.
    if (!videoOptionGiven.empty() && !(o.hiding && o.outputDir))
        return fail(videoOptionGiven + " is for videos written with their faces hidden (--blur, --pixelate or --fill with -o)");
    if (stdinReaders > 1) return fail("standard input can be read only once (- and --files-from -)");
    // A list counts as one input here whatever it holds, since its names have not been read yet.
    if (o.inputs.empty()) return fail("no input given");
    return result;
}

}  // namespace velmora::tool
