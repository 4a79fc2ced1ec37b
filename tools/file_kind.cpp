#include "file_kind.h"

#include <algorithm>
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

// The zigzag order in which a table's entries are stored: the place of the
// nth stored entry in the 8x8 block, row by row.
constexpr std::array<int, 64> zigzag{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The example tables of ITU-T T.81 Annex K, row by row, which libjpeg scales.
constexpr std::array<int, 64> annexKLuminance{
    16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr std::array<int, 64> annexKChrominance{
    17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99,
    99, 99, 47, 66, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
    99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// libjpeg's jpeg_quality_scaling and jpeg_add_quant_table, baseline tables.
int ijgEntry(const std::array<int, 64>& base, int i, int quality) {
    const long scale = quality < 50 ? 5000 / quality : 200 - quality * 2;
    return static_cast<int>(std::clamp((base[i] * scale + 50) / 100, 1L, 255L));
}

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
    } else if (marker == 0xdb) {
        // Tables of 8-bit (precision 0) or 16-bit (1) entries, one after another.
        for (std::size_t at = 0; at < segment.size();) {
            const int precision = static_cast<unsigned char>(segment[at]) >> 4;
            const int slot = segment[at] & 0x0f;
            const std::size_t width = precision == 0 ? 1 : 2;
            if (precision > 1 || slot > 3 || at + 1 + 64 * width > segment.size()) return;
            QuantTable table{};
            for (int i = 0; i < 64; ++i) {
                const auto* entry = reinterpret_cast<const unsigned char*>(segment.data() + at + 1 + i * width);
                table[zigzag[i]] = width == 1 ? entry[0] : entry[0] << 8 | entry[1];
            }
            if (!layout.quant[slot]) layout.quant[slot] = table;
            at += 1 + 64 * width;
        }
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
        const bool kept = layout.scans == 0 && (marker == 0xe1 || marker == 0xe2 || marker == 0xdb);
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

std::optional<int> ijgQuality(const JpegLayout& layout) {
    if (!layout.quant[0]) return std::nullopt;
    double best = 0;
    int quality = 0;
    for (int q = 1; q <= 100; ++q) {
        double distance = 0;
        for (int slot = 0; slot < 2; ++slot) {
            if (!layout.quant[slot]) continue;
            for (int i = 0; i < 64; ++i) {
                const double d = (*layout.quant[slot])[i] - ijgEntry(slot == 0 ? annexKLuminance : annexKChrominance, i, q);
                distance += d * d;
            }
        }
        if (quality == 0 || distance < best) best = distance, quality = q;
    }
    return quality;
}

}  // namespace velmora::tool
