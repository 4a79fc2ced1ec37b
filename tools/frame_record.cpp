#include "frame_record.h"

#include "velmora/detect.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace velmora::tool {
namespace {

using Json = nlohmann::ordered_json;  // keys in the order written

Json box(const cv::Rect& r) { return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}}; }

// A number given by its text: whole values as integers, the rest as the
// double the text reads as.
Json number(const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    if (std::nearbyint(value) == value && std::fabs(value) < 1e15) return static_cast<long long>(value);
    return value;
}

// nlohmann spells a double by Grisu2, which now and then gives more digits
// than the shortest form (0.043806200000000003 for 0.0438062). The figure of
// `key` is put back in the spelling it was made with. A key inside a string
// is escaped (\"key\"), so the first plain match is the member itself.
// Members that repeat (one per face) are put back in order, each from where
// the one before it was found; the position after it is returned.
std::size_t respell(std::string& line, const std::string& key, const Json& value, const std::string& text,
                    std::size_t from = 0) {
    const std::string member = "\"" + key + "\":";
    const std::string spelled = member + value.dump();
    const std::size_t at = line.find(spelled, from);
    if (at == std::string::npos) return from;
    line.replace(at + member.size(), spelled.size() - member.size(), text);
    return at + member.size() + text.size();
}

Json point(const cv::Point2f& p, double scale) {
    return {{"x", cvRound(p.x * scale)}, {"y", cvRound(p.y * scale)}};
}

// The source's time to the microsecond, without trailing zeros.
std::string millisecondsText(double ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", std::round(ms * 1000) / 1000);
    std::string s = text;
    s.erase(s.find_last_not_of('0') + 1);
    if (s.back() == '.') s.pop_back();
    return s;
}

}  // namespace

std::string printable(std::string text) {
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return text;
}

std::string toJson(const FrameRecord& r) {
    // The same %g figure as the text line, so both forms report one number.
    const std::string ms = gFormat(r.detections->detectionMs);
    const std::string time = r.timeMs ? millisecondsText(*r.timeMs) : "";
    Json out{{"source", r.source}, {"frame", r.frame}};
    if (r.timeMs) out["time_ms"] = number(time);
    out["width"] = r.size.width;
    out["height"] = r.size.height;
    out["detection_ms"] = number(ms);
    Json faces = Json::array();
    std::vector<std::string> confidences;
    for (const FaceDetection& d : r.detections->faces) {
        Json face = box(inFramePixels(d.face, r.scale));
        face["marker"] = isNearSquare(d.face) ? "circle" : "rectangle";
        if (d.confidence) {
            confidences.push_back(gFormat(*d.confidence));
            face["confidence"] = number(confidences.back());
        }
        if (d.landmarks.size() == blazeFaceLandmarkNames.size()) {
            Json landmarks = Json::object();
            for (std::size_t k = 0; k < d.landmarks.size(); ++k)
                landmarks[blazeFaceLandmarkNames[k]] = point(d.landmarks[k], r.scale);
            face["landmarks"] = std::move(landmarks);
        }
        if (r.withNested) {
            Json nested = Json::array();
            for (const cv::Rect& n : d.nested) nested.push_back(box(inFramePixels(n + d.face.tl(), r.scale)));
            face["nested"] = std::move(nested);
        }
        faces.push_back(std::move(face));
    }
    out["faces"] = std::move(faces);
    if (r.output) out["output"] = *r.output;
    std::string line = out.dump(-1, ' ', false, Json::error_handler_t::replace);
    respell(line, "detection_ms", out["detection_ms"], ms);
    std::size_t from = 0;
    for (const std::string& c : confidences) from = respell(line, "confidence", number(c), c, from);
    if (r.timeMs) respell(line, "time_ms", out["time_ms"], time);
    return line;
}

std::string writtenVideoText(const std::string& source, long frames, const std::string& output,
                             const std::vector<DroppedTrack>& dropped) {
    std::string line = printable(source) + ": " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") +
                       " -> " + printable(output);
    for (std::size_t i = 0; i < dropped.size(); ++i)
        line += (i == 0 ? "; dropped: track " : ", track ") + std::to_string(dropped[i].index) + " (" +
                dropped[i].kind + ")";
    return line;
}

std::string writtenVideoJson(const std::string& source, long frames, const std::string& output,
                             const std::vector<DroppedTrack>& dropped) {
    Json out{{"source", source}, {"frames", frames}, {"output", output}};
    if (!dropped.empty()) {
        Json tracks = Json::array();
        for (const DroppedTrack& t : dropped) tracks.push_back({{"track", t.index}, {"kind", t.kind}});
        out["dropped"] = tracks;
    }
    return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string toText(const FrameRecord& r) {
    std::string line = printable(r.source);
    if (r.inStream) line += " frame " + std::to_string(r.frame);
    const auto& faces = r.detections->faces;
    line += ": " + (faces.empty() ? std::string("no faces")
                                  : std::to_string(faces.size()) + (faces.size() == 1 ? " face" : " faces"));
    const char* separator = " ";
    for (const FaceDetection& d : faces) {
        const cv::Rect b = inFramePixels(d.face, r.scale);
        line += separator + std::to_string(b.x) + "," + std::to_string(b.y) + " " + std::to_string(b.width) +
                "x" + std::to_string(b.height);
        separator = ", ";
    }
    line += "; " + gFormat(r.detections->detectionMs) + " ms";
    if (r.output) line += " -> " + printable(*r.output);
    return line;
}

}  // namespace velmora::tool
