// What a file's first bytes tell before decoding: still formats that no
// image codec here reads, animated PNGs, and a JPEG's scans and frames.
#include "tools/file_kind.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstring>
#include <string>
#include <vector>

using namespace velmora::tool;

namespace {

using Bytes = std::string;

JpegLayout layoutOf(const Bytes& bytes, long limit = maxJpegScans) {
    std::size_t at = 0;
    return jpegLayout(
        [&](unsigned char* buf, std::size_t size) {
            const std::size_t n = std::min(size, bytes.size() - at);
            std::memcpy(buf, bytes.data() + at, n);
            at += n;
            return n;
        },
        limit);
}

const unsigned char* u(const Bytes& b) { return reinterpret_cast<const unsigned char*>(b.data()); }

TEST(FileKind, StillFormatsTable) {
    struct Case {
        Bytes head;
        std::string format;
    } cases[] = {
        {Bytes("\x0a\x05\x01\x08", 4), "PCX"},
        {Bytes("\x0a\x00\x01\x01", 4), "PCX"},
        {Bytes("\x01\xda\x00\x01", 4), "SGI"},
        {Bytes("\x01\xda\x01\x02", 4), "SGI"},
        {Bytes("\x0a\x01\x01\x08", 4), ""},  // PCX has no version 1
        {Bytes("\x89PNG\r\n\x1a\n", 8), ""},
        {Bytes("\xff\xd8\xff\xe0", 4), ""},
        {Bytes("\x0a", 1), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(unreadableStillFormat(u(c.head), c.head.size()), c.format);
}

Bytes chunk(const char* type, std::size_t length) {
    Bytes b(4, '\0');
    b[3] = static_cast<char>(length);
    return b + type + Bytes(length + 4, '\0');
}

TEST(FileKind, AnimatedPngHasAnAnimationChunkBeforeItsPixels) {
    const Bytes sig("\x89PNG\r\n\x1a\n", 8);
    EXPECT_TRUE(isAnimatedPng(u(sig + chunk("IHDR", 13) + chunk("acTL", 8) + chunk("IDAT", 1)), 200));
    const Bytes still = sig + chunk("IHDR", 13) + chunk("IDAT", 1) + chunk("acTL", 8);
    EXPECT_FALSE(isAnimatedPng(u(still), still.size()));
    EXPECT_FALSE(isAnimatedPng(u(sig), sig.size()));
}

// SOI, a segment, scans with entropy data (stuffed 0xFF00 and a restart
// marker in it), EOI; then optionally another image.
Bytes jpeg(int scans) {
    Bytes b("\xff\xd8\xff\xe0\x00\x04" "ab", 8);
    for (int i = 0; i < scans; ++i) b += Bytes("\xff\xda\x00\x03x" "\x12\xff\x00\x34\xff\xd0\x56", 12);
    return b + Bytes("\xff\xd9", 2);
}

TEST(FileKind, JpegLayoutTable) {
    struct Case {
        std::string what;
        Bytes bytes;
        bool jpeg;
        long scans;
        bool more;
    } cases[] = {
        {"baseline", jpeg(1), true, 1, false},
        {"progressive", jpeg(10), true, 10, false},
        {"thousands of scans, counted only past the limit", jpeg(5000), true, maxJpegScans + 1, false},
        {"a raw MJPEG stream", jpeg(1) + jpeg(1), true, 1, true},
        {"cut short in its second scan", jpeg(3).substr(0, 30), true, 2, false},
        {"not a JPEG", "GIF89a", false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const JpegLayout l = layoutOf(c.bytes);
        EXPECT_EQ(l.jpeg, c.jpeg);
        EXPECT_EQ(l.scans, c.scans);
        EXPECT_EQ(l.moreImages, c.more);
    }
}

Bytes segment(char marker, const Bytes& payload) {
    const std::size_t length = payload.size() + 2;
    return Bytes{'\xff', marker, static_cast<char>(length >> 8), static_cast<char>(length & 0xff)} + payload;
}

// What the first image says before its pixels: its EXIF wherever it stands,
// whether it carries what cameras write (which no raw MJPEG frame does), and
// nothing said after its first scan or in a second image.
TEST(FileKind, FirstImageSegmentsTable) {
    const Bytes soi("\xff\xd8", 2), exif = segment('\xe1', Bytes("Exif\0\0", 6) + "II*tiff");
    const Bytes xmp = segment('\xe1', Bytes("http://ns.adobe.com/xap/1.0/\0", 29) + "<x:xmpmeta/>");
    const Bytes icc = segment('\xe2', Bytes("ICC_PROFILE\0\x01\x01", 14) + "profile");
    const Bytes mpf = segment('\xe2', Bytes("MPF\0", 4) + "MM");
    const Bytes rest = jpeg(1).substr(2);
    struct Case {
        std::string what;
        Bytes bytes;
        bool camera;
        std::vector<std::string> exif;
        long exifSegments;
    } cases[] = {
        {"EXIF first", soi + exif + rest, true, {"II*tiff"}, 1},
        {"EXIF after XMP", soi + xmp + exif + rest, true, {"II*tiff"}, 1},
        {"EXIF after an ICC profile", soi + icc + exif + rest, true, {"II*tiff"}, 1},
        {"XMP alone", soi + xmp + rest, true, {}, 0},
        {"a multi-picture index", soi + mpf + rest + jpeg(1), true, {}, 0},
        {"an ICC profile alone", soi + icc + rest, false, {}, 0},
        {"a raw MJPEG frame", jpeg(1) + jpeg(1), false, {}, 0},
        {"EXIF after the first scan", jpeg(1).substr(0, 20) + exif + jpeg(1).substr(20), false, {}, 0},
        {"EXIF in the second image", jpeg(1) + soi + exif + rest, false, {}, 0},
        {"EXIF cut short", soi + exif.substr(0, 10), false, {}, 0},
        {"six EXIF segments, four kept", soi + exif + exif + exif + exif + exif + exif + rest, true,
         {"II*tiff", "II*tiff", "II*tiff", "II*tiff"}, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const JpegLayout l = layoutOf(c.bytes);
        EXPECT_EQ(l.cameraSegments, c.camera);
        EXPECT_EQ(l.exif, c.exif);
        EXPECT_EQ(l.exifSegments, c.exifSegments);
    }
}

// The quality estimated from a JPEG's tables is the one OpenCV's encoder
// (libjpeg) wrote it at, in colour and in grey; a table of 16-bit entries is
// read as such.
TEST(FileKind, IjgQualityIsTheEncodersTable) {
    cv::Mat colour(64, 64, CV_8UC3);
    cv::randu(colour, 0, 255);
    cv::Mat grey;
    cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
    for (const cv::Mat& image : {colour, grey}) {
        for (int quality : {10, 25, 50, 63, 75, 90, 95, 100}) {
            SCOPED_TRACE(std::to_string(image.channels()) + " channels, quality " + std::to_string(quality));
            std::vector<unsigned char> bytes;
            ASSERT_TRUE(cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, quality}));
            EXPECT_EQ(ijgQuality(layoutOf(Bytes(bytes.begin(), bytes.end()))), quality);
        }
    }
    // Quality 50 is the tables themselves; the luminance one, 16 bits an entry.
    Bytes table("\x10", 1);
    for (int v : {16, 11, 12, 14, 12, 10, 16, 14, 13, 14, 18, 17, 16, 19, 24, 40, 26, 24, 22, 22, 24, 49,
                  35, 37, 29, 40, 58, 51, 61, 60, 57, 51, 56, 55, 64, 72, 92, 78, 64, 68, 87, 69, 55, 56,
                  80, 109, 81, 87, 95, 98, 103, 104, 103, 62, 77, 113, 121, 112, 100, 120, 92, 101, 103, 99})
        table += Bytes{'\0', static_cast<char>(v)};
    EXPECT_EQ(ijgQuality(layoutOf(Bytes("\xff\xd8", 2) + segment('\xdb', table) + jpeg(1).substr(2))), 50);
    EXPECT_EQ(ijgQuality(layoutOf(jpeg(1))), std::nullopt) << "no tables";
}

}  // namespace
