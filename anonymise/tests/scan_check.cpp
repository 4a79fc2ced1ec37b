/*
 * Runs a clip through the whole search and through the scan and hold in one loop, then compares
 * them. Each frame feeds both sides, and what the hold releases is stored by sequence number,
 * since it leaves later than it went in. Only when the hold is drained does a second pass paint
 * each frame's hidden areas into a mask and test the whole search's faces against it.
 */
#include "anonymise/tests/scan_check.h"

#include "velmora/face_hiding.h"
#include "velmora/face_hold.h"
#include "velmora/video_scan.h"

#include <algorithm>
#include <map>
#include <sstream>

namespace velmora {
namespace {

std::vector<cv::Rect2d> boxesOf(const FrameDetections& found) {
    std::vector<cv::Rect2d> boxes;
    for (const FaceDetection& f : found.faces) boxes.emplace_back(f.face);
    return boxes;
}

}  // namespace

ScanCheck checkScan(const scenes::Clip& clip, BlazeFace& model, BlazeFace* follower, double holdMs,
                    float minConfidence) {
    ScanCheck check;
    BlazeFaceVideoScan scan(model, holdMs, blazeFaceSmallestFace, follower);
    FaceHold hold(holdMs, {}, scan.lookBackMs());
    std::map<long, std::vector<cv::Rect>> hidden;       // by frame, as the hold lets them out
    std::map<long, std::vector<cv::Rect2d>> everySquare;  // the whole search's faces, by frame
    std::map<long, std::vector<scenes::TrueFace>> truth;
    const auto letOut = [&] {
        while (const std::optional<HeldFrame> out = hold.pop()) {
            if (out->early) ++check.lostLate;
            std::vector<cv::Rect>& areas = hidden[out->sequence];
            for (const cv::Rect2d& a : out->faces)
                areas.push_back(hidingArea(coveringPixels(a), hidingMargin, HidingMask::Box, clip.size));
        }
    };
    for (int i = 0; i < clip.frames; ++i) {
        const scenes::SceneFrame frame = clip.frame(i);
        const bool last = i == clip.frames - 1;
        everySquare[i] = boxesOf(asFrameDetections(model.detect(frame.image, minConfidence), frame.image.size(),
                                                   FaceSearch::All));
        truth[i] = frame.faces;
        const VideoFrameDetections found =
            detectVideoFrameBlazeFace(frame.image, scan, 1.0, FaceSearch::All, minConfidence, frame.timeMs, last);
        check.planPasses += scan.planPasses();
        check.followPasses += scan.followPasses();
        // These go in before this frame is pushed and letOut runs, while their own frames may
        // still be waiting. At i = 10, framesBefore = 3 names frame 7. A refusal adds to the same
        // count as a frame let out early.
        for (const VideoFrameDetections::Earlier& e : found.earlier)
            if (!hold.pushEarlier(i - e.framesBefore, boxesOf(e.faces))) ++check.lostLate;
        // One push per frame, in order, keeps the hold's sequence numbers equal to i, which the
        // maps rely on.
        hold.push(frame.timeMs, boxesOf(found.faces), 0, found.motion);
        if (last) hold.finish();
        letOut();
    }
    check.frames = clip.frames;
    for (const auto& [i, faces] : everySquare) {
        cv::Mat mask(clip.size, CV_8U, cv::Scalar(0));
        // A frame that was never let out gets an empty list here, so its faces count as shown.
        for (const cv::Rect& a : hidden[i]) mask(a & cv::Rect({}, clip.size)).setTo(255);
        for (const cv::Rect2d& f : faces) {
            // A box on no face of the clip (a flicker on a cat, on a
            // sleeve) is the network's mistake, not a face to hide.
            const auto on = std::find_if(truth[i].begin(), truth[i].end(), [&](const scenes::TrueFace& t) {
                // Overlap over union: a 40 px box shifted 20 px sideways gives 800 / 2400 = 0.33
                // and matches; shifted 22 px it gives 720 / 2480 = 0.29 and does not.
                return (t.box & f).area() >= 0.3 * (t.box | f).area();
            });
            if (on == truth[i].end()) {
                ++check.noFace;
                continue;
            }
            ++check.faces;
            // A 50 px face at x = 100 is tested from 110, 30 px wide.
            const cv::Rect core = cv::Rect(cvRound(f.x + f.width / 5), cvRound(f.y + f.height / 5),
                                           cvRound(f.width * 3 / 5), cvRound(f.height * 3 / 5)) &
                                  cv::Rect({}, clip.size);
            if (core.empty() || cv::countNonZero(mask(core)) == core.area()) continue;
            ++check.shown;
            std::ostringstream miss;
            miss << "frame " << i << ": face " << on->id << " (" << static_cast<int>(on->visible * 100)
                 << " % visible), found " << f.width << " px at " << f.x << "," << f.y;
            check.misses.push_back(miss.str());
        }
    }
    return check;
}

}  // namespace velmora
