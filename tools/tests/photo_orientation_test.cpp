// A JPEG's EXIF orientation as viewers read it, from EXIF as cameras write
// it and as a hostile sender might craft it; and photos turned by it.
#include "tools/photo_orientation.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmora::tool;

namespace {

struct Entry {
    int tag, type;
    unsigned count, value;  // the value itself when it fits in the entry
};

// The TIFF structure of an EXIF segment: one directory of `entries`, placed
// at `at` (or claimed there, past the end) and followed by the directory at `next`.
std::string tiff(bool intel, const std::vector<Entry>& entries, unsigned next = 0, unsigned at = 8) {
    std::string t;
    const auto u16 = [&](unsigned v) {
        const char lo = static_cast<char>(v & 0xff), hi = static_cast<char>(v >> 8 & 0xff);
        t += intel ? std::string{lo, hi} : std::string{hi, lo};
    };
    const auto u32 = [&](unsigned v) { intel ? (u16(v & 0xffff), u16(v >> 16)) : (u16(v >> 16), u16(v & 0xffff)); };
    t += intel ? "II" : "MM";
    u16(42);
    u32(at);
    u16(static_cast<unsigned>(entries.size()));
    for (const Entry& e : entries) {
        u16(static_cast<unsigned>(e.tag)), u16(static_cast<unsigned>(e.type)), u32(e.count);
        if (e.type == 3 && e.count == 1) {
            u16(e.value), u16(0);  // a short sits at the start of the value's four bytes
        } else {
            u32(e.value);
        }
    }
    u32(next);
    return t;
}

constexpr int orientation = 0x0112, make = 0x010f, shortType = 3, longType = 4, asciiType = 2;

TEST(PhotoOrientation, ExifTable) {
    const Entry made{make, asciiType, 4, 0x00414141};  // "AAA" inline
    struct Case {
        std::string what;
        std::vector<std::string> exif;
        std::optional<int> found;
        std::string why;
    } cases[] = {
        {"no EXIF", {}, 1, ""},
        {"little-endian, 6", {tiff(true, {made, {orientation, shortType, 1, 6}})}, 6, ""},
        {"big-endian, 8", {tiff(false, {{orientation, shortType, 1, 8}, made})}, 8, ""},
        {"no orientation", {tiff(true, {made})}, 1, ""},
        {"two segments that agree", {tiff(true, {{orientation, shortType, 1, 3}}), tiff(false, {{orientation, shortType, 1, 3}})}, 3, ""},
        {"two segments that disagree",
         {tiff(true, {{orientation, shortType, 1, 1}}), tiff(true, {{orientation, shortType, 1, 6}})},
         std::nullopt,
         "its EXIF segments give different orientations (1 and 6)"},
        {"0", {tiff(true, {{orientation, shortType, 1, 0}})}, std::nullopt, "its EXIF orientation (0) is none of the eight there are"},
        {"9", {tiff(true, {{orientation, shortType, 1, 9}})}, std::nullopt, "its EXIF orientation (9) is none of the eight there are"},
        {"a long", {tiff(true, {{orientation, longType, 1, 6}})}, std::nullopt, "its EXIF orientation is not one number"},
        {"two shorts", {tiff(true, {{orientation, shortType, 2, 6}})}, std::nullopt, "its EXIF orientation is not one number"},
        {"a count far past the segment", {tiff(true, {made, {orientation, shortType, 0x40000000, 16}})}, std::nullopt,
         "its EXIF is damaged where its orientation would be"},
        {"a directory past the segment", {tiff(true, {{orientation, shortType, 1, 6}}, 0, 0x7f000000)}, std::nullopt,
         "its EXIF is damaged where its orientation would be"},
        {"a directory that claims 65535 entries", {tiff(true, {{orientation, shortType, 1, 6}}).replace(8, 2, "\xff\xff")},
         6, ""},
        {"a directory that follows itself", {tiff(true, {{orientation, shortType, 1, 5}}, 8)}, 5, ""},
        {"only a header", {std::string("II*\0", 4)}, std::nullopt, "its EXIF is damaged where its orientation would be"},
        {"nothing", {std::string()}, std::nullopt, "its EXIF is damaged where its orientation would be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_EQ(exifOrientation(c.exif, why), c.found);
        EXPECT_EQ(why, c.why);
    }
}

// The eight orientations, each undone: a stored picture made from an upright
// one as a camera stores it comes back upright.
TEST(PhotoOrientation, EveryOrientationTurnsBackUpright) {
    cv::Mat upright(2, 3, CV_8UC1);
    for (int i = 0; i < 6; ++i) upright.data[i] = static_cast<unsigned char>(i);
    const auto t = [](const cv::Mat& m) { return cv::Mat(m.t()); };
    const auto flipped = [](const cv::Mat& m, int code) {
        cv::Mat f;
        cv::flip(m, f, code);
        return f;
    };
    // How a camera stores an upright picture under each orientation.
    const cv::Mat stored[] = {upright,
                              flipped(upright, 1),
                              flipped(upright, -1),
                              flipped(upright, 0),
                              t(upright),
                              flipped(t(upright), 0),
                              flipped(t(upright), -1),
                              flipped(t(upright), 1)};
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        cv::Mat image = stored[o - 1].clone();
        turnAsShown(image, o);
        ASSERT_EQ(image.size(), upright.size());
        EXPECT_EQ(cv::countNonZero(image != upright), 0);
    }
}

}  // namespace
