/*
 * Builds one frame's record by appending text to a string. toJson sends every box through
 * mappedBack and appendBox, and the source name through jsonString, which relies on
 * utf8SequenceLength to tell whole characters from stray bytes.
 */
#include "tools/json_record.h"

#include "detect/markers.h"

#include <cstdio>

namespace velmora::tool {
namespace {

// Length of the valid UTF-8 sequence starting at `s[i]`, or 0.
std::size_t utf8SequenceLength(const std::string& s, std::size_t i) {
    const auto byte = [&s](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char c = byte(i);
    std::size_t length = 0;
    unsigned min = 0;
    unsigned cp = 0;
    if (c >= 0xC2 && c <= 0xDF) length = 2, min = 0x80, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) length = 3, min = 0x800, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) length = 4, min = 0x10000, cp = c & 0x07;
    else return 0;
    // A sequence cut off by the end of the string is refused before its missing bytes are read.
    if (i + length > s.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC, which
        // passes the minimum of 0x800.
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    if (cp < min || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return length;
}

// Leaves the braces to the caller, which adds further keys to a face's object.
void appendBox(std::string& out, const cv::Rect& box) {
    out += "\"x\":" + std::to_string(box.x) + ",\"y\":" + std::to_string(box.y) +
           ",\"width\":" + std::to_string(box.width) + ",\"height\":" + std::to_string(box.height);
}

// Position and length are rounded separately, so a far edge can shift: x 1 and width 1 at scale
// 1.5 become 2 and 2, ending at 4 rather than 3.
cv::Rect mappedBack(const cv::Rect& r, double scale) {
    return {cvRound(r.x * scale), cvRound(r.y * scale), cvRound(r.width * scale),
            cvRound(r.height * scale)};
}

}  // namespace

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const std::size_t n = utf8SequenceLength(text, i)) {
            out.append(text, i, n);
            i += n;
            continue;
        } else {
            // One U+FFFD stands for one bad byte, and the scan resumes at the next: a name ending
            // in E2 82 gets two.
            out += "\xEF\xBF\xBD";
        }
        ++i;
    }
    return out + "\"";
}

// `detections` must be set, as it is read without a null check.
std::string toJson(const FrameRecord& r) {
    // The same %g figure as the text line, so both forms report one number.
    char ms[32];
    std::snprintf(ms, sizeof ms, "%g", r.detections->detectionMs);

    std::string out = "{\"source\":" + jsonString(r.source) + ",\"frame\":" + std::to_string(r.frame) +
                      ",\"width\":" + std::to_string(r.size.width) +
                      ",\"height\":" + std::to_string(r.size.height) + ",\"detection_ms\":" + ms +
                      ",\"faces\":[";
    bool firstFace = true;
    for (const FaceDetection& d : r.detections->faces) {
        if (!firstFace) out += ',';
        firstFace = false;
        out += '{';
        appendBox(out, mappedBack(d.face, r.scale));
        // The shape is judged on the unscaled box, so rounding cannot change the marker.
        out += isNearSquare(d.face) ? ",\"marker\":\"circle\"" : ",\"marker\":\"rectangle\"";
        if (r.withNested) {
            out += ",\"nested\":[";
            bool firstNested = true;
            for (const cv::Rect& n : d.nested) {
                if (!firstNested) out += ',';
                firstNested = false;
                out += '{';
                // The face's corner is added before scaling, so rounding happens once: 3 + 2 at
                // scale 1.5 gives 8, where separate rounding would give 4 + 3.
                appendBox(out, mappedBack(n + d.face.tl(), r.scale));
                out += '}';
            }
            out += ']';
        }
        out += '}';
    }
    return out + "]}";
}

}  // namespace velmora::tool
