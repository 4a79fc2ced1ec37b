// What a file's first bytes and structure say about how to read it, checked
// before any decoder allocates or spends time on it.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace velmora::tool {

// Still-image formats that OpenCV's image codecs do not read and FFmpeg
// would take as one-frame videos without timestamps: the name ("PCX",
// "SGI"), or "" for anything else.
std::string unreadableStillFormat(const unsigned char* head, std::size_t size);

// A PNG that holds an animation (an acTL chunk before its pixels): OpenCV
// reads only its first frame.
bool isAnimatedPng(const unsigned char* head, std::size_t size);

// A quantisation table in the order of the coefficients (row by row), not
// the zigzag order of the file.
using QuantTable = std::array<int, 64>;

// The layout of a JPEG file, walked marker by marker without decoding.
struct JpegLayout {
    bool jpeg = false;       // starts with a JPEG's SOI marker
    long scans = 0;          // start-of-scan markers met (counting stops past `scanLimit`)
    bool moreImages = false;  // another JPEG follows the first one's end
    // What the first image says before its pixels. A camera or a phone
    // writes EXIF, XMP or a multi-picture index (MPF) there, and may append
    // more images (a gain map, a depth map, the other eye of an MPO) that
    // the index or the XMP describes; the frames of a raw MJPEG stream carry
    // none of these.
    bool cameraSegments = false;
    // The first image's EXIF segments, without their "Exif\0\0" header:
    // the first `maxKeptExif` of them, out of `exifSegments`.
    std::vector<std::string> exif;
    long exifSegments = 0;
    // The first image's quantisation tables, by slot, as first defined.
    std::array<std::optional<QuantTable>, 4> quant;
};

// EXIF segments kept for reading; one is what cameras write.
inline constexpr long maxKeptExif = 4;

// Reads through `read` (which fills a buffer and returns the bytes given, 0
// at the end) no further than needed. Each scan of a progressive JPEG costs a
// pass over every coefficient, so scans are what bound a decode's time.
JpegLayout jpegLayout(const std::function<std::size_t(unsigned char*, std::size_t)>& read, long scanLimit);

// Scans that no JPEG encoder writes for one image (progressive ones use about
// ten), and that keep a decode to about a second on a large photo.
inline constexpr long maxJpegScans = 100;

// The quality (1 to 100) at which the IJG scaling of the standard tables
// (ITU-T T.81 Annex K), as libjpeg and so OpenCV encode, comes closest to
// the first image's own tables; nothing without a luminance table.
std::optional<int> ijgQuality(const JpegLayout& layout);

}  // namespace velmora::tool
