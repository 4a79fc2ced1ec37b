// The command line, parsed in-process: what each form selects, and the one
// line a usage error gives.
#include "tools/options.h"

#include <gtest/gtest.h>

using namespace velmora;
using namespace velmora::tool;
using Action = ParsedCommandLine::Action;

namespace {

// Inputs as "f:name", "c:N", "l:name", "F:name" (a file named in a list).
std::string describe(const std::vector<Input>& inputs) {
    // Entries are joined by one space in the order given, so a row checks the place of each input
    // as well as its kind: a.jpg, then camera 2, then a list named list read "f:a.jpg c:2 l:list".
    std::string text;
    for (const Input& i : inputs) {
        if (!text.empty()) text += " ";
        // The camera number is read only for a Camera; the other kinds show their path, and
        // whatever is not a List falls through to "f:".
        text += i.kind == Input::Kind::Camera ? "c:" + std::to_string(i.camera)
                : i.kind == Input::Kind::List ? "l:" + i.path
                                              : "f:" + i.path;
    }
    return text;
}

// The action decides how inputsOrError is used: compared in full for Run, as a prefix for
// UsageError, and not at all for Help and Version, whose rows leave it empty.
struct Case {
    std::vector<std::string> args;
    Action action;
    std::string inputsOrError;  // the inputs described, or the start of the error line
};

TEST(Options, CommandLineTable) {
    // Bad numbers sit close to the bounds: 0.09 is under the scale's 0.1, and 52 over the 51 of
    // --crf. The nan rows are there because every ordered comparison with NaN is false, so a check
    // written as "below the low end or above the high end" would let it through. The --help row
    // shows that an unknown option after it does not turn the result into an error. Messages name
    // options in full, even when the row gives -o or a shortened --min-c.
    const std::vector<Case> cases{
        {{"a.jpg"}, Action::Run, "f:a.jpg"},
        {{"a.jpg", "--camera", "2", "b.png", "--files-from", "list"}, Action::Run, "f:a.jpg c:2 f:b.png l:list"},
        {{"--", "--json", "-"}, Action::Run, "f:--json f:-"},
        {{"-0", "--files-from=-"}, Action::Run, "l:-"},
        {{"--help", "--frobnicate"}, Action::Help, ""},
        {{"-V"}, Action::Version, ""},
        {{}, Action::UsageError, "no input given"},
        {{"--s", "2", "a"}, Action::UsageError, "option --s is ambiguous (--scale, --show)"},
        {{"--scale", "nan", "a"}, Action::UsageError, "--scale needs a number from 0.1 to 100, not 'nan'"},
        {{"--scale", "0.09", "a"}, Action::UsageError, "--scale needs a number"},
        {{"--max-pixels", "1073741825", "a"}, Action::UsageError, "--max-pixels needs a whole number"},
        {{"--max-pixels", "-5", "a"}, Action::UsageError, "--max-pixels needs a whole number"},
        {{"--camera", "1234567"}, Action::UsageError, "--camera needs a device number"},
        {{"-o"}, Action::UsageError, "option --output needs a value"},
        {{"--output=", "a"}, Action::UsageError, "option --output needs a non-empty value"},
        {{"--json=1", "a"}, Action::UsageError, "option --json takes no value"},
        {{"-j", "--time-lines", "a"}, Action::UsageError, "--json and --time-lines do not go together"},
        {{"-", "--files-from", "-"}, Action::UsageError, "standard input can be read only once"},
        {{"-x", "a"}, Action::UsageError, "unknown option -x"},
        {{"--detector", "dnn", "a"}, Action::UsageError, "--detector is haar or blazeface, not 'dnn'"},
        {{"--detector", "blazeface", "--nested", "n.xml", "a"}, Action::UsageError,
         "--nested works with --detector haar only"},
        {{"--detector=blazeface", "--cascade", "c.xml", "a"}, Action::UsageError, "--cascade is for --detector haar"},
        {{"--model", "m.onnx", "a"}, Action::UsageError, "--model is for --detector blazeface"},
        {{"--min-confidence", "0.5", "a"}, Action::UsageError, "--min-confidence is for --detector blazeface"},
        {{"--det", "blazeface", "--min-c", "1", "a"}, Action::UsageError,
         "--min-confidence needs a number above 0 and below 1, not '1'"},
        {{"--det", "blazeface", "--min-c", "nan", "a"}, Action::UsageError, "--min-confidence needs a number"},
        {{"--blur", "--pixelate", "-o", "out", "a"}, Action::UsageError,
         "--blur, --pixelate and --fill do not go together"},
        {{"--fill", "--blur", "-o", "out", "a"}, Action::UsageError,
         "--blur, --pixelate and --fill do not go together"},
        {{"--blur", "--json", "a"}, Action::UsageError, "--blur hides faces in the frames of --output or --show"},
        {{"--crf", "52", "--blur", "-o", "out", "a"}, Action::UsageError,
         "--crf needs a whole number from 0 to 51, not '52'"},
        {{"--crf", "-1", "--blur", "-o", "out", "a"}, Action::UsageError, "--crf needs a whole number"},
        {{"--crf", "18", "a"}, Action::UsageError,
         "--crf is for videos written with their faces hidden (--blur, --pixelate or --fill with -o)"},
        {{"--keep-metadata", "--blur", "--show", "a"}, Action::UsageError, "--keep-metadata is for videos written"},
        {{"--frames-as-images", "-o", "out", "a"}, Action::UsageError, "--frames-as-images is for videos written"},
        {{"--keep-subtitles", "-o", "out", "a"}, Action::UsageError, "--keep-subtitles is for videos written"},
        {{"--fill", "a"}, Action::UsageError, "--fill hides faces in the frames of --output or --show"},
        {{"--fill=red", "-o", "out", "a"}, Action::UsageError, "--fill takes a colour as RRGGBB"},
        {{"--fill=#12345", "-o", "out", "a"}, Action::UsageError, "--fill takes a colour as RRGGBB"},
        {{"--blur", "--mask", "circle", "-o", "out", "a"}, Action::UsageError,
         "--mask is box or ellipse, not 'circle'"},
        {{"--blur", "--margin", "2.5", "-o", "out", "a"}, Action::UsageError, "--margin needs a number from 0 to 2"},
        {{"--blur", "--margin", "nan", "-o", "out", "a"}, Action::UsageError, "--margin needs a number from 0 to 2"},
        {{"--blur", "--hold=-1", "-o", "out", "a"}, Action::UsageError, "--hold needs a number of seconds"},
        {{"--blur", "--hold", "0.5s", "-o", "out", "a"}, Action::UsageError, "--hold needs a number of seconds"},
        {{"--blur", "--hold", "2.5", "-o", "out", "a"}, Action::UsageError,
         "--hold needs a number of seconds from 0 to 2"},
        {{"--hold", "0.2", "-o", "out", "a"}, Action::UsageError, "--hold is for hiding faces"},
        {{"--mask", "box", "-o", "out", "a"}, Action::UsageError, "--mask is for hiding faces"},
        {{"--blur", "--detector", "haar", "--min-confidence", "0.5", "-o", "out", "a"}, Action::UsageError,
         "--min-confidence is for --detector blazeface"},
        {{"--blur", "--cascade", "c.xml", "-o", "out", "a"}, Action::UsageError, "--cascade is for --detector haar"},
        {{"--m", "x", "a"}, Action::UsageError,
         "option --m is ambiguous (--model, --min-confidence, --mask, --margin, --max-pixels)"},
    };
    for (const Case& c : cases) {
        std::string line;
        // The quotes keep an empty argument, or one with a space, visible in a failure message.
        for (const auto& a : c.args) line += " '" + a + "'";
        SCOPED_TRACE(line);
        // The list holds no program name: its first element is already an argument, and the empty
        // list is the "no input given" row.
        const ParsedCommandLine parsed = parseCommandLine(c.args);
        EXPECT_EQ(parsed.action, c.action) << parsed.error;
        if (c.action == Action::Run) {
            EXPECT_EQ(describe(parsed.options.inputs), c.inputsOrError);
        }
        if (c.action == Action::UsageError) {
            // A backward search from position 0 can match only at the start, so this is a prefix
            // test: it gives 0 or npos. The row for 0.09 can therefore stop at "--scale needs a
            // number" and leave the range and the quoted value open. An empty expectation would
            // match any error, so each UsageError row needs some text.
            EXPECT_EQ(parsed.error.rfind(c.inputsOrError, 0), 0u) << parsed.error;
        }
    }
}

TEST(Options, ValuesReachTheOptions) {
    // Several spellings share one line: a shortened name with its value attached (--sc=0.5), one
    // with the value as the next argument (--max-p 1000), and three flags behind one dash (-jq0).
    // The short forms must stay unique: --s would match --show too, and --m matches five options.
    // No --detector is given, so --cascade and --nested also rely on Haar being the default.
    const ParsedCommandLine p = parseCommandLine(
        {"--sc=0.5", "--max-p", "1000", "-jq0", "--all", "-o", "out", "--cascade", "c.xml", "--nested", "n.xml", "a"});
    // Stops here on a failed parse, since the checks below would then only report options that
    // were never filled in.
    ASSERT_EQ(p.action, Action::Run) << p.error;
    const Options& o = p.options;
    EXPECT_EQ(o.scale, 0.5);
    EXPECT_EQ(o.maxPixels, 1000);
    EXPECT_TRUE(o.json && o.quiet && o.nulSeparated && o.all);
    EXPECT_FALSE(o.show || o.timeLines);
    // An option that was not set becomes "", which fails the comparison instead of reading an
    // empty optional.
    EXPECT_EQ(o.outputDir.value_or(""), "out");
    EXPECT_EQ(o.cascade.value_or(""), "c.xml");
    EXPECT_EQ(o.nested.value_or(""), "n.xml");
}

}  // namespace

namespace {

// Hiding picks the network and a threshold for recall unless told
// otherwise; plain detection keeps the dialog's cascade.
TEST(Options, DetectorAndHidingReachTheOptions) {
    // Rows fill these members by position, so their order matters. The defaults let a row end at
    // the last value it cares about; one that hides nothing ends at nullopt.
    struct Expected {
        std::vector<std::string> args;
        Detector detector;
        float minConfidence;
        std::optional<FaceHiding> how;
        HidingMask mask = HidingMask::Box;
        double margin = hidingMargin;
        // Blue comes first, the reverse of the RRGGBB on the command line: #FF8000 has red 255,
        // green 128 and blue 0, and is expected as {0, 128, 255}.
        cv::Scalar fill{0, 0, 0};
        double holdSeconds = defaultHoldSeconds;
    };
    // Naming haar next to --blur also moves the threshold back to reportMinConfidence. The zeros
    // for --hold and --margin check that the low end of each range is accepted and not mistaken
    // for an option left out.
    const Expected cases[] = {
        {{"a"}, Detector::Haar, reportMinConfidence, std::nullopt},
        {{"--detector", "blazeface", "a"}, Detector::BlazeFace, reportMinConfidence, std::nullopt},
        {{"--blur", "-o", "out", "a"}, Detector::BlazeFace, hidingMinConfidence, FaceHiding::Blur},
        {{"--blur", "--detector=haar", "-o", "out", "a"}, Detector::Haar, reportMinConfidence, FaceHiding::Blur},
        {{"--detector", "blazeface", "--model", "m.onnx", "--min-confidence=0.7", "--pixelate", "--mask", "ellipse",
          "--margin", "0.5", "--hold", "0", "--show", "a"},
         Detector::BlazeFace, 0.7f, FaceHiding::Pixelate, HidingMask::Ellipse, 0.5, {0, 0, 0}, 0},
        {{"--fill", "-o", "out", "--hold=1.5", "a"}, Detector::BlazeFace, hidingMinConfidence, FaceHiding::Fill,
         HidingMask::Box, hidingMargin, {0, 0, 0}, 1.5},
        {{"--fill=#FF8000", "-o", "out", "a"}, Detector::BlazeFace, hidingMinConfidence, FaceHiding::Fill,
         HidingMask::Box, hidingMargin, {0, 128, 255}},
        {{"--fill=grey", "--margin=0", "--mask=box", "-o", "out", "a"}, Detector::BlazeFace, hidingMinConfidence,
         FaceHiding::Fill, HidingMask::Box, 0, {128, 128, 128}},
    };
    for (const Expected& c : cases) {
        std::string line;
        for (const auto& a : c.args) line += " '" + a + "'";
        SCOPED_TRACE(line);
        const ParsedCommandLine p = parseCommandLine(c.args);
        // A failure here leaves the whole test, so the rows after it and the checks below the loop
        // do not run.
        ASSERT_EQ(p.action, Action::Run) << p.error;
        const Options& o = p.options;
        EXPECT_EQ(o.detector, c.detector);
        // Compared with a tolerance of a few units in the last place, because 0.7 has no exact
        // binary form.
        EXPECT_FLOAT_EQ(o.minConfidence, c.minConfidence);
        // Both sides must agree on whether there is hiding before either optional is dereferenced
        // below.
        ASSERT_EQ(o.hiding.has_value(), c.how.has_value());
        // Without hiding, the row's mask, margin, fill and hold are only the struct's defaults and
        // say nothing about the parse.
        if (!c.how) continue;
        EXPECT_EQ(o.hiding->how, *c.how);
        EXPECT_EQ(o.hiding->mask, c.mask);
        EXPECT_EQ(o.hiding->margin, c.margin);
        EXPECT_EQ(o.hiding->fill, c.fill);
        EXPECT_EQ(o.holdSeconds, c.holdSeconds);
        EXPECT_TRUE(o.all) << "hiding implies --all";
    }
    const ParsedCommandLine plain = parseCommandLine({"a"});
    ASSERT_EQ(plain.action, Action::Run) << plain.error;
    EXPECT_EQ(plain.options.crf, 18);
    EXPECT_FALSE(plain.options.keepMetadata || plain.options.framesAsImages);
    const ParsedCommandLine p = parseCommandLine({"--pixelate", "-o", "out", "a"});
    ASSERT_EQ(p.action, Action::Run) << p.error;
    EXPECT_TRUE(writesVideos(p.options));
    // Zero is the lowest --crf accepted and differs from the default of 18, so it shows that a
    // given 0 is kept.
    const ParsedCommandLine video = parseCommandLine({"--blur", "-o", "out", "--crf=0", "--keep-metadata", "a"});
    ASSERT_EQ(video.action, Action::Run) << video.error;
    EXPECT_EQ(video.options.crf, 0);
    EXPECT_TRUE(video.options.keepMetadata);
    EXPECT_TRUE(writesVideos(video.options));
    const ParsedCommandLine frames = parseCommandLine({"--fill", "-o", "out", "--frames-as-images", "a"});
    ASSERT_EQ(frames.action, Action::Run) << frames.error;
    EXPECT_FALSE(writesVideos(frames.options)) << "a video's hidden frames as images";
    // With -o but no hiding option, the output folder alone does not make the run write videos.
    EXPECT_FALSE(writesVideos(parseCommandLine({"-o", "out", "a"}).options)) << "marked frames as images";
}

}  // namespace
