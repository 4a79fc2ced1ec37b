/*
 * Checks that one cascade in either of OpenCV's XML formats gives the same stump cascade and the
 * same faces, and that damaged or unusual files are refused or left to OpenCV's scan. Cascades
 * written to temporary files go through loadCascade or the stump reader, and the results are
 * compared with each other, with literal numbers or with OpenCV's own scan. Two small cascades in
 * the text are the base of the edit tables, where expectEdits tries one change at a time. The last
 * test pairs a classifier with another cascade's scanner to show which of them serves a search.
 */
#include "detect/haar/cascade_model.h"

#include "velmora/face_search.h"
#include "velmora/frame_marking.h"
#include "detect/haar/haar_scan.h"

#include "detect/tests/test_support.h"

#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace velmora {
namespace {

using testing::cascadePath;
using testing::equalisedGrey;
using testing::loadPhoto;
using testing::sorted;

// A file in the test's temporary directory, removed with the object. The
// process id keeps test programs that run at the same time apart.
class TempFile {
public:
    TempFile(const std::string& name, const std::string& text)
        : path_(::testing::TempDir() + std::to_string(getpid()) + "_" + name) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement and
        // the file can be read as soon as the object exists. The object must outlive every read of
        // path().
        std::ofstream(path_) << text;
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// OpenCV's older Haar format written from a cascade in the current format,
// read with FileStorage directly (not through the model under test).
std::string toOldFormat(const std::string& currentPath) {
    cv::FileStorage fs(currentPath, cv::FileStorage::READ);
    const cv::FileNode root = fs.getFirstTopLevelNode();
    const cv::FileNode features = root["features"];
    std::ostringstream out;
    // 17 significant digits bring a double back unchanged from text, so sameCascade can compare
    // thresholds, leaves and weights exactly.
    out.precision(17);
    out << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<cascade type_id=\"opencv-haar-classifier\">\n"
        << "<size>" << int(root["width"]) << " " << int(root["height"]) << "</size>\n<stages>\n";
    for (const cv::FileNode& stage : root["stages"]) {
        out << "<_><trees>\n";
        for (const cv::FileNode& weak : stage["weakClassifiers"]) {
            // A stump's internalNodes are left child, right child, feature index and threshold,
            // hence nodes[2] and nodes[3] below. Only this first node is written, and every
            // feature is written as upright, so the source must be a cascade of upright stumps.
            const cv::FileNode nodes = weak["internalNodes"];
            const cv::FileNode leaves = weak["leafValues"];
            // The outer element is the tree and the inner one its single node. The old format has
            // no feature list, so the rectangles are copied into each node that uses them.
            out << "<_><_><feature><rects>";
            for (const cv::FileNode& r : features[int(nodes[2])]["rects"])
                out << "<_>" << int(r[0]) << " " << int(r[1]) << " " << int(r[2]) << " " << int(r[3]) << " "
                    << double(r[4]) << "</_>";
            out << "</rects><tilted>0</tilted></feature>\n<threshold>" << double(nodes[3])
                << "</threshold><left_val>" << double(leaves[0]) << "</left_val><right_val>" << double(leaves[1])
                << "</right_val></_></_>\n";
        }
        // The threshold goes out as the file holds it, without the 1e-5 that HaarStage takes off;
        // the reader does that for both formats. Parent and next of -1 leave the stage unlinked.
        out << "</trees><stage_threshold>" << double(stage["stageThreshold"])
            << "</stage_threshold><parent>-1</parent><next>-1</next></_>\n";
    }
    out << "</stages></cascade>\n</opencv_storage>\n";
    return out.str();
}

// The weight is compared exactly, without a tolerance: both sides come from the same decimal
// number, so any difference is a reading error.
bool operator==(const HaarRect& a, const HaarRect& b) {
    return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height && a.weight == b.weight;
}

// The same stages, stumps and feature geometry (the old format repeats a
// feature for every stump that uses it).
::testing::AssertionResult sameCascade(const StumpCascade& a, const StumpCascade& b) {
    if (a.window != b.window) return ::testing::AssertionFailure() << "window";
    // Equal counts come first because the loops below index b with a's positions.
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
        // Each side looks the feature up through its own index, and the indices themselves are not
        // compared. If stumps 0 and 5 share feature 0 in the current format, the old format may
        // hold that feature twice, as 0 and 5, and the cascades still count as the same.
        for (int r = 0; r < 3; ++r)
            if (!(a.features[s.feature].rects[r] == b.features[t.feature].rects[r]))
                return ::testing::AssertionFailure() << "feature of stump " << i;
    }
    return ::testing::AssertionSuccess();
}

std::vector<cv::Rect> openCvFaces(FaceCascade& cascade, const cv::Mat& grey) {
    std::vector<cv::Rect> faces;
    // These are the defaults of SearchParams (factor 1.1, 2 neighbours, at least 30 x 30) with
    // flags 0, so the result can be compared with findAllFaces called without parameters. Change
    // both together.
    cascade.classifier().detectMultiScale(grey, faces, 1.1, 2, 0, {30, 30});
    return sorted(faces);
}

TEST(CascadeModel, ReadsTheFrontalFaceCascadeInBothFormatsToOneStumpCascade) {
    const std::string current = cascadePath("haarcascade_frontalface_alt.xml");
    const std::optional<StumpCascade> fromCurrent = testing::stumpCascadeOf(current);
    ASSERT_TRUE(fromCurrent);
    EXPECT_EQ(fromCurrent->window, cv::Size(20, 20));
    EXPECT_EQ(fromCurrent->stages.size(), 22u);
    EXPECT_EQ(fromCurrent->stumps.size(), 2135u);
    // OpenCV's threshold: the file's 0.822689414024353 as a float, less 1e-5.
    EXPECT_EQ(fromCurrent->stages[0].threshold, 0.822689414024353f - 1e-5f);

    // The file has to stay until stumpCascadeOf has read it, so it is a named object and not a
    // temporary in the call.
    const TempFile old("old_format.xml", toOldFormat(current));
    const std::optional<StumpCascade> fromOld = testing::stumpCascadeOf(old.path());
    ASSERT_TRUE(fromOld);
    EXPECT_TRUE(sameCascade(*fromCurrent, *fromOld));
}

// One file of one cascade in each format: the loader gives both a fast scan,
// and both find the same faces, with and without it.
TEST(CascadeModel, OldAndCurrentFormatOfOneCascadeFindTheSameFaces) {
    const TempFile oldFile("old_alt.xml", toOldFormat(cascadePath("haarcascade_frontalface_alt.xml")));
    FaceCascade current = testing::loadFaceCascade();
    FaceCascade old;
    std::string why;
    ASSERT_TRUE(loadCascade(old, oldFile.path(), &why)) << why;
    ASSERT_TRUE(old.fastScan());
    EXPECT_EQ(old.window(), current.window());
    // Counts the faces over all photos, since the comparisons in the loop would also hold if every
    // search came back empty.
    int faces = 0;
    for (const char* photo : {"grace_hopper_512x512.jpg", "astronaut.png", "coffee.png"}) {
        SCOPED_TRACE(photo);
        const cv::Mat grey = equalisedGrey(loadPhoto(photo));
        const std::vector<cv::Rect> all = sorted(findAllFaces(current, grey));
        faces += static_cast<int>(all.size());
        EXPECT_EQ(sorted(findAllFaces(old, grey)), all);
        EXPECT_EQ(findLargestFace(old, grey), findLargestFace(current, grey));
        EXPECT_EQ(openCvFaces(old, grey), openCvFaces(current, grey));
        // Ties the two scans together: with the lines above, the old and current format and the
        // fast and OpenCV scan all have to give this one list.
        EXPECT_EQ(openCvFaces(old, grey), all);
    }
    EXPECT_GE(faces, 2);
}

// One stage of two stumps over two features, in each format.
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

// The cascade of smallCascade again, with each feature written inside its node. The edit tables
// look for pieces of this text literally, spaces included, so a change of layout here can make
// replaced() throw.
const std::string smallOldCascade = R"(<?xml version="1.0"?>
<opencv_storage>
<cascade type_id="opencv-haar-classifier"><size>20 20</size>
  <stages><_><trees>
    <_><_><feature><rects><_>3 7 14 4 -1.</_><_>3 9 14 2 2.</_></rects><tilted>0</tilted></feature>
      <threshold>0.25</threshold><left_val>-1.</left_val><right_val>1.</right_val></_></_>
    <_><_><feature><rects><_>0 0 20 20 -1.</_><_>1 1 6 6 4.</_><_>13 13 6 6 4.</_></rects><tilted>0</tilted></feature>
      <threshold>-0.125</threshold><left_val>0.5</left_val><right_val>-0.5</right_val></_></_>
  </trees><stage_threshold>0.5</stage_threshold><parent>-1</parent><next>-1</next></_></stages>
</cascade>
</opencv_storage>
)";

// Replaces the first match only, so `from` must be long enough to reach the right place.
// <maxWeakCount>2</maxWeakCount> stands in smallCascade twice, in stageParams and in the stage;
// the edit that means the second one adds <stageThreshold> to its search text.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    // An edit that matched nothing would leave a sound cascade and test something other than its
    // name says, so it stops the test.
    if (at == std::string::npos) throw std::logic_error("not in the cascade: " + from);
    return text.replace(at, from.size(), to);
}

TEST(CascadeModel, TheSmallCascadeReadsTheSameInBothFormats) {
    const TempFile current("small.xml", smallCascade);
    const TempFile old("small_old.xml", smallOldCascade);
    const std::optional<StumpCascade> c = testing::stumpCascadeOf(current.path());
    ASSERT_TRUE(c);
    // Fatal, because the lines below index stumps[1].
    ASSERT_EQ(c->stumps.size(), 2u);
    EXPECT_EQ(c->stumps[1].feature, 1);
    // The values 0.25, 0.125 and 0.5 are exact in binary, so plain equality with the float
    // literals holds.
    EXPECT_EQ(c->stumps[1].threshold, -0.125f);
    EXPECT_EQ(c->stumps[1].left, 0.5f);
    EXPECT_EQ(c->features[1].rects[2].x, 13);
    EXPECT_EQ(c->features[0].rects[2].weight, 0.0f);  // two rectangles
    const std::optional<StumpCascade> o = testing::stumpCascadeOf(old.path());
    ASSERT_TRUE(o);
    EXPECT_TRUE(sameCascade(*c, *o));
}

// One change to a cascade's text: the first `from` becomes `to`, and `what` names the case in a
// failure. `refusal` must never be null, since expectEdits reads its first character to tell the
// two kinds of case apart.
struct Edit {
    const char* what;
    const char* from;
    const char* to;
    // The loader's words for the user, where it refuses the file; empty
    // where the cascade is sound but stays with OpenCV's own scan.
    const char* refusal;
};

// Every edit to the small cascade, in either format: refused with the
// loader's words, or loaded and left to OpenCV's scan.
void expectEdits(const std::string& base, const std::vector<Edit>& edits) {
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.what);
        // Removed at the end of each round, so every edit can use the same file name.
        const TempFile file("edited.xml", replaced(base, e.from, e.to));
        // A new value for each edit: one still filled by an earlier edit would make the empty()
        // check after a refusal meaningless.
        FaceCascade cascade;
        std::string why;
        const bool loaded = loadCascade(cascade, file.path(), &why);
        if (*e.refusal) {
            EXPECT_FALSE(loaded);
            EXPECT_EQ(why, e.refusal);
            EXPECT_TRUE(cascade.empty()) << "a refused file leaves the cascade as it was";
            continue;
        }
        // A fatal failure returns from this function, so the edits after it in the table are not
        // run.
        ASSERT_TRUE(loaded) << why;
        EXPECT_FALSE(cascade.fastScan());
        EXPECT_FALSE(testing::stumpCascadeOf(file.path()));
        // OpenCV's scan runs it without fault.
        std::vector<cv::Rect> found;
        // Only getting through the call counts; the hits are not looked at. For the windows 2000
        // wide the 64 x 64 image is too small to hold even one window, so there OpenCV has no size
        // to scan.
        cascade.classifier().detectMultiScale(cv::Mat(64, 64, CV_8U, cv::Scalar(90)), found, 1.1, 0);
    }
}

// The refused numbers lie just past a limit where there is one: feature 2 of a list whose last
// index is 1, a rectangle from 13 with width 8 that ends at 21 in a window of 20, and a width of
// 4097 where 4096 is the most. The expected words are compared whole, so a change to a loader
// message has to be made here too.
TEST(CascadeModel, CurrentFormatRefusesWhatItMustAndLeavesTheRestToOpenCv) {
    // In the deeper tree, a positive child is a node and a child of 0 or less is a leaf with the
    // sign dropped. Node 0 (1 -1) goes left to node 1 or right to leaf 1, which is 1.; node 1 (0
    // -2) ends in leaf 0, which is -1., or leaf 2, which is 0.5. That is why the edit adds a third
    // leaf value.
    expectEdits(smallCascade, {
        {"feature index past the list", "0 -1 1 -0.125", "0 -1 2 -0.125",
         "stage 0 tree 1 node 0 uses feature 2, but the file has 2 features"},
        {"negative feature index", "0 -1 1 -0.125", "0 -1 -1 -0.125",
         "stage 0 tree 1 node 0 uses feature -1, but the file has 2 features"},
        {"rectangle past the window", "13 13 6 6 4.", "13 13 8 6 4.",
         "feature 1 rectangle 2 (13,13 8x6) is outside the 20x20 window"},
        {"empty rectangle", "1 1 6 6 4.", "1 1 0 6 4.", "feature 1 rectangle 1 (1,1 0x6) is outside the 20x20 window"},
        {"four rectangles", "<_>13 13 6 6 4.</_>", "<_>13 13 6 6 4.</_><_>1 1 2 2 1.</_>",
         "feature 1 has 4 rectangles, more than 3"},
        {"leaf values missing", "<leafValues>-1. 1.</leafValues>", "", "stage 0 tree 0 leaf list is missing or empty"},
        {"a threshold that is no number", "<stageThreshold>0.5</stageThreshold>", "<stageThreshold>x</stageThreshold>",
         "stage 0 threshold is not a number"},
        {"LBP without categories", "<featureType>HAAR</featureType>", "<featureType>LBP</featureType>",
         "category count 0 where LBP needs 256"},
        {"not a cascade at all", "<stageType>BOOST</stageType>", "<stageType>BOOST</stageType><",
         "not a readable OpenCV data file (OpenCV: parseTag)"},
        {"window of 0", "<width>20</width>", "<width>0</width>", "window size 0x20 is not between 1 and 4096"},
        {"window past the limit", "<width>20</width>", "<width>4097</width>",
         "window size 4097x20 is not between 1 and 4096"},
        // Sound cascades that the fast scan leaves to OpenCV.
        {"a tilted feature", "<_>0 0 20 20 -1.</_><_>1 1 6 6 4.</_><_>13 13 6 6 4.</_></rects><tilted>0</tilted>",
         "<_>4 0 4 4 -1.</_><_>6 2 2 2 2.</_></rects><tilted>1</tilted>", ""},
        {"a tree deeper than a stump", "0 -1 0 0.25</internalNodes><leafValues>-1. 1.",
         "1 -1 0 0.25 0 -2 1 0.5</internalNodes><leafValues>-1. 1. 0.5", ""},
        {"a feature of one rectangle", "<_>3 9 14 2 2.</_>", "", ""},
        {"fewer trees than declared", "<maxWeakCount>2</maxWeakCount><stageThreshold>",
         "<maxWeakCount>3</maxWeakCount><stageThreshold>", ""},
        {"more stages declared", "<stageNum>1</stageNum>", "<stageNum>2</stageNum>", ""},
        // Where the two readers of before disagreed: the checker took any
        // window from 1 to 4096, the fast scan's reader only 3 to 1024. Both
        // stay sound for OpenCV and outside the fast scan.
        {"a window of 2000", "<width>20</width>", "<width>2000</width>", ""},
    });
}

// The rectangles have to shrink with the window: the first one, 14 wide from x = 3, would be
// refused as outside a 2 x 2 window before the window size itself was tried.
TEST(CascadeModel, AWindowOfTwoLoadsForOpenCvAlone) {
    // Rectangles that fit a 2 x 2 window.
    std::string text = replaced(replaced(smallCascade, "<height>20</height> <width>20</width>",
                                         "<height>2</height> <width>2</width>"),
                                "<_>3 7 14 4 -1.</_><_>3 9 14 2 2.</_>", "<_>0 0 2 2 -1.</_><_>0 0 1 2 2.</_>");
    text = replaced(text, "<_>0 0 20 20 -1.</_><_>1 1 6 6 4.</_><_>13 13 6 6 4.</_>",
                    "<_>0 0 2 2 -1.</_><_>1 0 1 2 2.</_>");
    // The text is already changed, so this edit replaces a piece by itself and only sends the text
    // through the common checks.
    expectEdits(text, {{"a window of 2", "<stageNum>1</stageNum>", "<stageNum>1</stageNum>", ""}});
}

// A feature has no number of its own in this format, so the messages name it by stage, tree and
// node.
TEST(CascadeModel, OldFormatRefusesWhatItMustAndLeavesTheRestToOpenCv) {
    // In the deeper tree, the searched text ends with the tag that closes the node, not the tree,
    // so the added node lands in the same tree as node 1, and <left_node>1</left_node> links to
    // it. A parent of 1 is refused because the file has one stage, whose index is 0.
    expectEdits(smallOldCascade, {
        {"rectangle past the window", "13 13 6 6 4.", "13 13 8 6 4.",
         "stage 0 tree 1 node 0 feature rectangle 2 (13,13 8x6) is outside the 20x20 window"},
        {"a node linked to itself", "<left_val>0.5</left_val>", "<left_node>0</left_node>",
         "stage 0 tree 1 node 0 links to node 0, outside its tree of 1 nodes"},
        {"a node with a child and a value", "<left_val>0.5</left_val>", "<left_val>0.5</left_val><left_node>1</left_node>",
         "stage 0 tree 1 node 0 needs either a left node or a left value"},
        {"a window of 0", "<size>20 20</size>", "<size>0 20</size>", "window size 0x20 is not between 1 and 4096"},
        {"a window of one number", "<size>20 20</size>", "<size>20</size>", "window size does not hold 2 numbers"},
        {"a threshold that is no number", "<threshold>0.25</threshold>", "<threshold>x</threshold>",
         "stage 0 tree 0 node 0 threshold is not a number"},
        {"a parent that is no stage", "<parent>-1</parent>", "<parent>1</parent>", "stage 0 parent 1 is not a stage"},
        // Sound cascades that the fast scan leaves to OpenCV.
        {"a tilted feature", "<_>3 7 14 4 -1.</_><_>3 9 14 2 2.</_></rects><tilted>0</tilted>",
         "<_>4 0 4 4 -1.</_><_>6 2 2 2 2.</_></rects><tilted>1</tilted>", ""},
        {"a tree deeper than a stump", "<left_val>-1.</left_val><right_val>1.</right_val></_>",
         "<left_node>1</left_node><right_val>1.</right_val></_><_><feature><rects><_>0 0 2 2 1.</_>"
         "<_>2 2 2 2 -1.</_></rects></feature><threshold>0.1</threshold><left_val>-1.</left_val>"
         "<right_val>0.5</right_val></_>",
         ""},
        {"a window of 2000", "<size>20 20</size>", "<size>2000 20</size>", ""},
    });
}

// No cascade and no scan is shared through anything but the value: two
// cascades loaded side by side are each served by their own fast scan, and a
// search, the frame routine and the session use the scanner that the value
// holds, whatever classifier it came with.
TEST(FaceCascadeValue, EachCascadeIsServedByItsOwnScanner) {
    FaceCascade frontal = testing::loadFaceCascade();
    FaceCascade profile;
    ASSERT_TRUE(loadCascade(profile, cascadePath("haarcascade_profileface.xml")));
    ASSERT_TRUE(frontal.fastScan());
    ASSERT_TRUE(profile.fastScan());
    EXPECT_NE(frontal.fastScan(), profile.fastScan());

    const cv::Mat photo = loadPhoto("grace_hopper_512x512.jpg");
    const cv::Mat grey = equalisedGrey(photo);
    // OpenCV's own scan gives the reference lists, so they do not depend on the scanners under
    // test.
    const std::vector<cv::Rect> frontalFaces = openCvFaces(frontal, grey);
    const std::vector<cv::Rect> profileFaces = openCvFaces(profile, grey);
    // Without this difference, the mixed value below would pass whichever of its two halves did
    // the scanning.
    ASSERT_NE(frontalFaces, profileFaces) << "the photo must tell the two cascades apart";
    // Interleaved: neither load disturbed the other.
    EXPECT_EQ(sorted(findAllFaces(frontal, grey)), frontalFaces);
    EXPECT_EQ(sorted(findAllFaces(profile, grey)), profileFaces);
    EXPECT_EQ(sorted(findAllFaces(frontal, grey)), frontalFaces);

    // The frontal classifier paired with the profile scanner: what the scan
    // finds follows the scanner in the value.
    FaceCascade mixed(frontal.classifier(),
                      std::make_shared<const HaarScanner>(*testing::stumpCascadeOf(cascadePath("haarcascade_profileface.xml"))));
    // A search that fell back on the classifier would return frontalFaces here. The value's
    // window() still comes from the frontal classifier; only the scanner is the profile one.
    EXPECT_EQ(sorted(findAllFaces(mixed, grey)), profileFaces);
    FaceCascade none;
    std::vector<cv::Rect> marked;
    // The same pairing through the frame routine, which gets the photo itself and not the
    // equalised grey image, with an empty cascade as its third argument.
    for (const FaceDetection& d : detectFrame(photo, mixed, none, 1.0, FaceSearch::All).faces) marked.push_back(d.face);
    EXPECT_EQ(sorted(marked), profileFaces);
    EXPECT_EQ(findLargestFace(mixed, grey), findLargestFace(profile, grey));
}

}  // namespace
}  // namespace velmora
