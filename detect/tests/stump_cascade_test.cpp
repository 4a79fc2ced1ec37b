/*
 * Checks that the reader of stump cascades accepts the supported Haar files with exactly the
 * expected values and gives an empty result for the rest. One path rewrites a shipped cascade in
 * OpenCV's older format, reads both versions back and compares them stage by stage and stump by
 * stump, then runs the scanner against OpenCV itself. The other path starts from a tiny valid
 * cascade held in a string and breaks it one edit at a time. Both write their XML through
 * TempFile, whose object has to stay alive while the file is being read.
 */
#include "detect/stump_cascade.h"

#include "detect/fast_cascade.h"

#include "detect/tests/test_support.h"

#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace velmora {
namespace {

using testing::cascadePath;

// A file in the test's temporary directory, removed with the object. The
// process id keeps test programs that run at the same time apart.
class TempFile {
public:
    TempFile(const std::string& name, const std::string& text)
        : path_(::testing::TempDir() + std::to_string(getpid()) + "_" + name) {
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before a reader can open it.
        std::ofstream(path_) << text;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// OpenCV's older Haar format written from a cascade in the current format,
// read with FileStorage directly (not through the reader under test).
std::string toOldFormat(const std::string& currentPath) {
    cv::FileStorage fs(currentPath, cv::FileStorage::READ);
    const cv::FileNode root = fs.getFirstTopLevelNode();
    const cv::FileNode features = root["features"];
    std::ostringstream out;
    // Seventeen significant digits carry a double through text unchanged. With the default of six,
    // thresholds and leaf values would come back different and the exact comparison in sameCascade
    // would fail.
    out.precision(17);
    out << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade type_id=\"opencv-haar-classifier\">\n"
        << "<size>" << int(root["width"]) << " " << int(root["height"]) << "</size>\n<stages>\n";
    for (const cv::FileNode& stage : root["stages"]) {
        out << "<_><trees>\n";
        for (const cv::FileNode& weak : stage["weakClassifiers"]) {
            // For a stump the four values are two child links, the feature index and the
            // threshold, which is why only entries 2 and 3 are used below.
            const cv::FileNode nodes = weak["internalNodes"];
            const cv::FileNode leaves = weak["leafValues"];
            out << "<_><_><feature><rects>";
            // The old format has no shared feature list, so the rectangles are looked up by index
            // and written out again inside each stump.
            for (const cv::FileNode& r : features[int(nodes[2])]["rects"])
                out << "<_>" << int(r[0]) << " " << int(r[1]) << " " << int(r[2]) << " " << int(r[3]) << " "
                    << double(r[4]) << "</_>";
            // The tilted flag is written as a constant 0, so this conversion suits only cascades
            // whose features are all upright.
            out << "</rects><tilted>0</tilted></feature>\n<threshold>" << double(nodes[3])
                << "</threshold><left_val>" << double(leaves[0]) << "</left_val><right_val>" << double(leaves[1])
                << "</right_val></_></_>\n";
        }
        out << "</trees><stage_threshold>" << double(stage["stageThreshold"])
            << "</stage_threshold><parent>-1</parent><next>-1</next></_>\n";
    }
    out << "</stages></cascade>\n</opencv_storage>\n";
    return out.str();
}

// Weights are compared exactly, without a tolerance: both readers start from the same decimal
// values and must arrive at the same floats.
bool operator==(const HaarRect& a, const HaarRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.weight == b.weight;
}

// The same stages, stumps and feature geometry (the old format repeats a
// feature for every stump that uses it).
::testing::AssertionResult sameCascade(const StumpCascade& a, const StumpCascade& b) {
    if (a.window != b.window) return ::testing::AssertionFailure() << "window";
    // Equal counts are established first, because the loops below index both cascades with the
    // limits of a.
    if (a.stages.size() != b.stages.size() || a.stumps.size() != b.stumps.size())
        return ::testing::AssertionFailure() << "counts";
    for (std::size_t i = 0; i < a.stages.size(); ++i)
        if (a.stages[i].first != b.stages[i].first || a.stages[i].count != b.stages[i].count ||
            a.stages[i].threshold != b.stages[i].threshold)
            return ::testing::AssertionFailure() << "stage " << i;
    for (std::size_t i = 0; i < a.stumps.size(); ++i) {
        const HaarStump& s = a.stumps[i];
        const HaarStump& t = b.stumps[i];
        if (s.threshold != t.threshold || s.left != t.left || s.right != t.right)
            return ::testing::AssertionFailure() << "stump " << i;
        // Each side goes through its own feature index, since the same feature may have different
        // numbers in the two cascades. All three slots are compared, including a third one that a
        // feature with two rectangles leaves unused.
        for (int r = 0; r < 3; ++r)
            if (!(a.features[s.feature].rects[r] == b.features[t.feature].rects[r]))
                return ::testing::AssertionFailure() << "feature of stump " << i;
    }
    return ::testing::AssertionSuccess();
}

TEST(StumpCascade, ReadsTheFrontalFaceCascadeInBothFormats) {
    const std::string current = cascadePath("haarcascade_frontalface_alt.xml");
    const std::optional<StumpCascade> fromCurrent = readStumpCascade(current);
    // Stops the test here if nothing was read, as the lines below dereference the optional.
    ASSERT_TRUE(fromCurrent);
    EXPECT_EQ(fromCurrent->window, cv::Size(20, 20));
    EXPECT_EQ(fromCurrent->stages.size(), 22u);
    EXPECT_EQ(fromCurrent->stumps.size(), 2135u);
    // OpenCV's threshold: the file's 0.822689414024353 as a float, less 1e-5.
    EXPECT_EQ(fromCurrent->stages[0].threshold, 0.822689414024353f - 1e-5f);

    // Stays in scope to the end of the test because the file is read twice, by readStumpCascade
    // and then by OpenCV.
    const TempFile old("old_format.xml", toOldFormat(current));
    const std::optional<StumpCascade> fromOld = readStumpCascade(old.path());
    ASSERT_TRUE(fromOld);
    EXPECT_TRUE(sameCascade(*fromCurrent, *fromOld));
    // OpenCV reads the old format too, to the same detections.
    cv::CascadeClassifier opencv;
    ASSERT_TRUE(opencv.load(old.path()));
    EXPECT_TRUE(agreesWithOpenCv(HaarScanner(*fromOld), opencv));
}

// An empty result is the signal that the fast path does not apply. A missing file gives the same
// answer as an unsupported one, so the result alone does not tell them apart.
TEST(StumpCascade, LeavesCascadesOutsideTheFastPathToOpenCv) {
    for (const char* file : {"../lbpcascades/lbpcascade_frontalface_improved.xml",  // LBP
                             "haarcascade_eye_tree_eyeglasses.xml",                // trees
                             "haarcascade_frontalcatface_extended.xml"}) {         // tilted
        SCOPED_TRACE(file);
        EXPECT_FALSE(readStumpCascade(cascadePath(file)));
    }
    EXPECT_FALSE(readStumpCascade(::testing::TempDir() + "no_such_cascade.xml"));
}

// One stage of two stumps over two features, in the current format.
const std::string smallCascade = R"(<?xml version="1.0"?>
<opencv_storage>
<cascade type_id="opencv-cascade-classifier"><stageType>BOOST</stageType>
  <featureType>HAAR</featureType> <height>20</height> <width>20</width>
  <stageParams><maxWeakCount>2</maxWeakCount></stageParams>
  <featureParams><maxCatCount>0</maxCatCount></featureParams>
  <stageNum>1</stageNum>
  <stages><_><maxWeakCount>2</maxWeakCount><stageThreshold>0.5</stageThreshold>
    <weakClassifiers>
      <_><internalNodes>0 -1 0 0.25</internalNodes><leafValues>-1. 1.</leafValues></_>
      <_><internalNodes>0 -1 1 -0.125</internalNodes><leafValues>0.5 -0.5</leafValues></_>
    </weakClassifiers></_></stages>
  <features>
    <_><rects><_>3 7 14 4 -1.</_><_>3 9 14 2 2.</_></rects></_>
    <_><rects><_>0 0 20 20 -1.</_><_>1 1 6 6 4.</_><_>13 13 6 6 4.</_></rects><tilted>0</tilted></_>
  </features>
</cascade>
</opencv_storage>
)";

// Changes only the first match, so a search text must be long enough to pick the right place. For
// example, <maxWeakCount>2</maxWeakCount> also occurs in stageParams, and only the
// <stageThreshold> after it singles out the one in the stage. A text that is not found throws with
// that text in the message, which points at the table row to correct.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::logic_error("not in the cascade: " + from);
    return text.replace(at, from.size(), to);
}

TEST(StumpCascade, ReadsWhatItDeclaresAndRejectsAnythingElse) {
    {
        // The unbroken cascade has to be read first: only then does a rejection below prove that
        // the single edit was the cause.
        const TempFile file("small.xml", smallCascade);
        const std::optional<StumpCascade> c = readStumpCascade(file.path());
        ASSERT_TRUE(c);
        ASSERT_EQ(c->stumps.size(), 2u);
        EXPECT_EQ(c->stumps[1].feature, 1);
        // Exact comparison is fine here, since -0.125 and 0.5 have exact binary forms.
        EXPECT_EQ(c->stumps[1].threshold, -0.125f);
        EXPECT_EQ(c->stumps[1].left, 0.5f);
        EXPECT_EQ(c->features[1].rects[2].x, 13);
        // The first feature lists two rectangles, and the unused third slot must have weight 0 so
        // that it adds nothing to a sum.
        EXPECT_EQ(c->features[0].rects[2].weight, 0.0f);  // two rectangles
    }
    // Each row replaces one piece of smallCascade. Several sit just past a limit: index 2 where
    // the features are 0 and 1, or a rectangle from 13 with width 8, which ends at 21 in a window
    // of 20. The valid file has a rectangle that ends at exactly 20, so touching the edge is
    // allowed.
    const struct {
        const char* what;
        const char* from;
        const char* to;
    } broken[] = {
        {"feature index past the list", "0 -1 1 -0.125", "0 -1 2 -0.125"},
        {"negative feature index", "0 -1 1 -0.125", "0 -1 -1 -0.125"},
        {"rectangle past the window", "13 13 6 6 4.", "13 13 8 6 4."},
        {"empty rectangle", "1 1 6 6 4.", "1 1 0 6 4."},
        {"four rectangles", "<_>13 13 6 6 4.</_>", "<_>13 13 6 6 4.</_><_>1 1 2 2 1.</_>"},
        {"tilted feature", "<tilted>0</tilted>", "<tilted>1</tilted>"},
        {"a tree deeper than a stump", "0 -1 0 0.25", "1 -1 0 0.25 0 -2 1 0.5"},
        {"leaf values missing", "<leafValues>-1. 1.</leafValues>", ""},
        {"a threshold that is no number", "<stageThreshold>0.5</stageThreshold>", "<stageThreshold>x</stageThreshold>"},
        {"fewer stumps than declared", "<maxWeakCount>2</maxWeakCount><stageThreshold>",
         "<maxWeakCount>3</maxWeakCount><stageThreshold>"},
        {"more stages declared", "<stageNum>1</stageNum>", "<stageNum>2</stageNum>"},
        {"LBP features", "<featureType>HAAR</featureType>", "<featureType>LBP</featureType>"},
        {"a window too small", "<width>20</width>", "<width>2</width>"},
        {"not a cascade at all", "<stageType>BOOST</stageType>", "<stageType>BOOST</stageType><", },
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.what);
        // The name can be reused for each row because the file is removed at the end of every
        // pass.
        const TempFile file("broken.xml", replaced(smallCascade, b.from, b.to));
        // Bad content must give an empty optional; an exception that escaped the reader would fail
        // the test as well.
        EXPECT_FALSE(readStumpCascade(file.path()));
    }
}

}  // namespace
}  // namespace velmora
