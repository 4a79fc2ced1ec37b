// The frame lines, text and JSON, made in-process from known detections.
#include "tools/frame_record.h"
#include "tools/lines.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace velmora;
using namespace velmora::tool;

namespace {

// One row of the table. The record's detections pointer is null in each row and is filled in by
// the loop, from the detections beside it.
struct Case {
    std::string what;
    FrameRecord record;
    FrameDetections detections;
    std::string text, json;
};

TEST(FrameRecord, LinesTable) {
    const FrameDetections none{{}, 10.0497};
    // With the scale of 2 used below, the first box 10,20 30x30 prints as 20,40 60x60. Its nested
    // box is relative to the face: (10+1)*2 = 22 and (20+2)*2 = 44, sized 6x8.
    const FrameDetections two{{{{10, 20, 30, 30}, {{1, 2, 3, 4}}, {}, {}}, {{5, 5, 40, 20}, {}, {}, {}}}, 0.0438062};
    FaceDetection scored{{10, 20, 30, 30}, {}, 0.912345678f, {}};
    // Six points, one for each name in the JSON, each with its own coordinates so that a swapped
    // pair would show. The first, 12.25,25.5, doubles to 24.5,51 and is expected as 24,51.
    for (int k = 0; k < 6; ++k) scored.landmarks.emplace_back(12.25f + k, 25.5f + k);
    FaceDetection scored2{{50, 20, 20, 30}, {}, 0.0438062f, {}};
    scored2.landmarks.assign(6, cv::Point2f(60, 30));
    const FrameDetections blazeFace{{scored, scored2}, 5};
    // The width and height in a record are printed as given: 200x100 stays so at scale 2, while
    // boxes and key points are multiplied. The "nested" key appears only in the row whose flag
    // before the outputs is true, and there also as an empty list. Text output turns control
    // characters into "?" and lets the byte 0xff through; JSON escapes them and puts U+FFFD in its
    // place.
    std::vector<Case> cases{
        {"confidences and named key points, mapped back by the scale; each confidence as %g",
         {"p.jpg", 0, false, std::nullopt, {200, 100}, nullptr, 2.0, false, {}}, blazeFace,
         "p.jpg: 2 faces 20,40 60x60, 100,40 40x60; 5 ms",
         R"({"source":"p.jpg","frame":0,"width":200,"height":100,"detection_ms":5,"faces":[)"
         R"({"x":20,"y":40,"width":60,"height":60,"marker":"circle","confidence":0.912346,"landmarks":{)"
         R"("right_eye":{"x":24,"y":51},"left_eye":{"x":26,"y":53},"nose":{"x":28,"y":55},"mouth":{"x":30,"y":57},)"
         R"("right_ear":{"x":32,"y":59},"left_ear":{"x":34,"y":61}}},)"
         R"({"x":100,"y":40,"width":40,"height":60,"marker":"rectangle","confidence":0.0438062,"landmarks":{)"
         R"("right_eye":{"x":120,"y":60},"left_eye":{"x":120,"y":60},"nose":{"x":120,"y":60},"mouth":{"x":120,"y":60},)"
         R"("right_ear":{"x":120,"y":60},"left_ear":{"x":120,"y":60}}}]})"},
        {"an image without faces", {"photo.jpg", 0, false, std::nullopt, {640, 480}, nullptr, 1.0, false, {}}, none,
         "photo.jpg: no faces; 10.0497 ms",
         R"({"source":"photo.jpg","frame":0,"width":640,"height":480,"detection_ms":10.0497,"faces":[]})"},
        {"a video frame, boxes mapped back by the scale, nested boxes absolute",
         {"clip.avi", 7, true, 1400.0, {320, 240}, nullptr, 2.0, true, {"out/clip-000007.png"}}, two,
         "clip.avi frame 7: 2 faces 20,40 60x60, 10,10 80x40; 0.0438062 ms -> out/clip-000007.png",
         R"({"source":"clip.avi","frame":7,"time_ms":1400,"width":320,"height":240,"detection_ms":0.0438062,)"
         R"("faces":[{"x":20,"y":40,"width":60,"height":60,"marker":"circle","nested":[{"x":22,"y":44,"width":6,"height":8}]},)"
         R"({"x":10,"y":10,"width":80,"height":40,"marker":"rectangle","nested":[]}],"output":"out/clip-000007.png"})"},
        {"a stream without timestamps has no time_ms",
         {"raw.h264", 3, true, std::nullopt, {2, 2}, nullptr, 1.0, false, {}}, none,
         "raw.h264 frame 3: no faces; 10.0497 ms",
         R"({"source":"raw.h264","frame":3,"width":2,"height":2,"detection_ms":10.0497,"faces":[]})"},
        {"a time to the microsecond", {"v", 1, true, 33.3333333, {2, 2}, nullptr, 1.0, false, {}}, none,
         "v frame 1: no faces; 10.0497 ms",
         R"({"source":"v","frame":1,"time_ms":33.333,"width":2,"height":2,"detection_ms":10.0497,"faces":[]})"},
        {"control characters in names; invalid UTF-8 in JSON",
         {"a\x1b]0;x\x07\xff.png", 0, false, std::nullopt, {1, 1}, nullptr, 1.0, false, {"o/\r.png"}}, none,
         "a?]0;x?\xff.png: no faces; 10.0497 ms -> o/?.png",
         "{\"source\":\"a\\u001b]0;x\\u0007\xef\xbf\xbd.png\",\"frame\":0,\"width\":1,\"height\":1,"
         "\"detection_ms\":10.0497,\"faces\":[],\"output\":\"o/\\r.png\"}"},
    };
    // Not const, because each record is completed here.
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set only now that the rows stand in the vector: the initializer list is copied into it,
        // so a pointer taken earlier would refer to a temporary row.
        c.record.detections = &c.detections;
        EXPECT_EQ(toText(c.record), c.text);
        EXPECT_EQ(toJson(c.record), c.json);
    }
}

// The line after a hidden video names the tracks left out of it, in both
// forms, and says nothing of tracks where none was.
TEST(FrameRecord, WrittenVideoLineNamesTheTracksDropped) {
    // Track numbers with a gap, so that printing a position in the list instead of the track's own
    // number would fail.
    const std::vector<DroppedTrack> dropped{{0, "video"}, {3, "subtitles"}};
    EXPECT_EQ(writtenVideoText("clip.mp4", 30, "out/clip.mp4", dropped),
              "clip.mp4: 30 frames -> out/clip.mp4; dropped: track 0 (video), track 3 (subtitles)");
    EXPECT_EQ(writtenVideoJson("clip.mp4", 30, "out/clip.mp4", dropped),
              R"({"source":"clip.mp4","frames":30,"output":"out/clip.mp4",)"
              R"("dropped":[{"track":0,"kind":"video"},{"track":3,"kind":"subtitles"}]})");
    // Without the last argument, neither form mentions dropped tracks; a count of one also takes
    // the singular "frame" in the text.
    EXPECT_EQ(writtenVideoText("one.mp4", 1, "out/one.mp4"), "one.mp4: 1 frame -> out/one.mp4");
    EXPECT_EQ(writtenVideoJson("one.mp4", 1, "out/one.mp4"),
              R"({"source":"one.mp4","frames":1,"output":"out/one.mp4"})");
}

// The arguments are the source, the count done, the total, the unit and the seconds elapsed. The
// rate is done divided by elapsed, and the time left is the remainder divided by that rate.
TEST(FrameRecord, ProgressTextGivesRateAndTimeLeftWithoutControlCharacters) {
    // 3 files in 2 s make 1.5 a second; the 7 left need 4.67 s, shown as 5.
    EXPECT_EQ(progressText("", 3, 10, "files", 2.0), "3 of 10 files, 1.5 files/s, 5 s left");
    // Nothing remains, so the time left is omitted.
    EXPECT_EQ(progressText("", 10, 10, "files", 2.0), "10 of 10 files, 5.0 files/s");
    // A named source changes the wording to "frame 30 of 300". The 270 frames left at 3 a second
    // take 90 s.
    EXPECT_EQ(progressText("clip.mp4", 30, 300, "frames", 10.0),
              "clip.mp4: frame 30 of 300, 3.0 frames/s, 1 min 30 s left");
    // 99900 frames at 10 a second are 9990 s, or 2 h 46 min 30 s; from hours upwards the seconds
    // are dropped.
    EXPECT_EQ(progressText("long.mkv", 100, 100000, "frames", 10.0),
              "long.mkv: frame 100 of 100000, 10.0 frames/s, 2 h 46 min left");
    // A total of 0 means unknown, so neither a total nor a time left is shown, and an elapsed time
    // of 0 must give a rate of 0.0 rather than a division by zero.
    EXPECT_EQ(progressText("v\x1b[2J.avi", 4, 0, "frames", 0.0), "v?[2J.avi: frame 4, 0.0 frames/s");
}

}  // namespace
