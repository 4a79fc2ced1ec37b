#include "file_kind.h"

#include <cstring>
#include <vector>

namespace velmora::tool {

std::string unreadableStillFormat(const unsigned char* h, std::size_t n) {
    // ZSoft PCX: manufacturer 10, version 0 to 5, run-length encoding 1.
    if (n >= 4 && h[0] == 0x0a && h[1] <= 5 && h[1] != 1 && h[2] == 1) return "PCX";
    // SGI: magic 474, storage 0 or 1, 1 or 2 bytes a channel.
    if (n >= 4 && h[0] == 0x01 && h[1] == 0xda && h[2] <= 1 && (h[3] == 1 || h[3] == 2)) return "SGI";
    return "";
}

bool isAnimatedPng(const unsigned char* h, std::size_t n) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n < 8 || std::memcmp(h, signature, 8) != 0) return false;
    for (std::size_t at = 8; at + 8 <= n;) {
        const std::size_t length = (std::size_t{h[at]} << 24) | (std::size_t{h[at + 1]} << 16) |
                                   (std::size_t{h[at + 2]} << 8) | h[at + 3];
        const char* type = reinterpret_cast<const char*>(h + at + 4);
        if (std::memcmp(type, "acTL", 4) == 0) return true;
        if (std::memcmp(type, "IDAT", 4) == 0 || length > n) return false;
        at += 12 + length;
    }
    return false;
}

namespace {

bool startsWith(const std::string& s, const char* prefix, std::size_t n) {
    return s.size() >= n && std::memcmp(s.data(), prefix, n) == 0;
}

// Takes in a segment met before the first image's first scan.
void describe(JpegLayout& layout, int marker, const std::string& segment) {
    if (marker == 0xe1 && startsWith(segment, "Exif\0\0", 6)) {
        layout.cameraSegments = true;
        if (++layout.exifSegments <= maxKeptExif) layout.exif.push_back(segment.substr(6));
    } else if (marker == 0xe1 && (startsWith(segment, "http://ns.adobe.com/xap/1.0/\0", 29) ||
                                  startsWith(segment, "http://ns.adobe.com/xmp/extension/\0", 35))) {
        layout.cameraSegments = true;
    } else if (marker == 0xe2 && startsWith(segment, "MPF\0", 4)) {
        layout.cameraSegments = true;
    }
}

}  // namespace

JpegLayout jpegLayout(const std::function<std::size_t(unsigned char*, std::size_t)>& read, long scanLimit) {
    JpegLayout layout;
    std::vector<unsigned char> buffer(65536);
    std::size_t have = 0, at = 0;
    bool end = false;
    // The next byte, or -1 at the end of the file.
    const auto next = [&]() -> int {
        if (at == have) {
            if (end) return -1;
            have = read(buffer.data(), buffer.size());
            at = 0;
            if (have == 0) {
                end = true;
                return -1;
            }
        }
        return buffer[at++];
    };
    if (next() != 0xff || next() != 0xd8) return layout;
    layout.jpeg = true;
    bool inScan = false;  // within entropy-coded data, where 0xFF 0x00 is a data byte
    for (;;) {
        int byte = next();
        if (byte < 0) return layout;
        if (byte != 0xff) {
            if (inScan) continue;
            return layout;  // garbage between segments: the decoder's business
        }
        int marker = next();
        while (marker == 0xff) marker = next();
        if (marker < 0) return layout;
        if (marker == 0x00 || (marker >= 0xd0 && marker <= 0xd7) || marker == 0x01) continue;
        if (marker == 0xd9) {
            // End of image; a raw MJPEG stream starts its next frame here.
            int b = next();
            while (b == 0x00 || b == 0x0a || b == 0x0d) b = next();  // padding some writers add
            layout.moreImages = b == 0xff && next() == 0xd8;
            return layout;
        }
        inScan = false;
        const int high = next(), low = next();
        if (high < 0 || low < 0) return layout;
        long length = (high << 8 | low) - 2;
        // What comes before the first scan describes the picture: the
        // segments read for it are kept whole (a segment's length is 16 bits).
        const bool kept = layout.scans == 0 && (marker == 0xe1 || marker == 0xe2);
        std::string segment;
        if (marker == 0xda) {
            if (++layout.scans > scanLimit) return layout;
            inScan = true;
        }
        for (; length > 0; --length) {
            const int b = next();
            if (b < 0) return layout;
            if (kept) segment += static_cast<char>(b);
        }
        if (kept) describe(layout, marker, segment);
    }
}

}  // namespace velmora::tool
