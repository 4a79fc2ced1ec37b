// The measurements behind the hiding defaults (docs/detection-core.md), run
// on their own, never by ctest:
//
//   velmora-hiding-measure thresholds   faces found and false boxes per
//                                       confidence threshold
//   velmora-hiding-measure clip         frames on which a moving face is
//                                       shown, per threshold and hold
//   velmora-hiding-measure scan [WxH [FPS,... [RANDOM [SEED]]]]
//                                       the video scan (velmora/video_scan.h)
//                                       against every square of every frame
//                                       on clips of its blind spots: faces
//                                       the whole search finds that a hidden
//                                       video leaves showing; passes a frame
//   velmora-hiding-measure frames IN OUT MASK
//                                       frames of the video OUT on which the
//                                       area white on MASK (a video of the
//                                       same frames) is left as it is in IN
//   velmora-hiding-measure hiding [DIR] how often the network still takes a
//                                       hidden face for a face, beside random
//                                       patches hidden the same way; with DIR,
//                                       a sheet of hidden faces per setting
//
// The faces are the test photos' three people, and the same heads pasted
// onto the photos without people at 24 to 160 pixels, tilted and narrowed
// (as a turned head is) by warpAffine, with a soft edge. Every random choice
// comes from fixed seeds, so two runs give the same figures.
#include "velmora/detect.h"
#include "velmora/face_hiding.h"
#include "velmora/face_hold.h"
#include "velmora/video_scan.h"
#include "anonymise/tests/scan_check.h"
#include "anonymise/tests/scene_clips.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace velmora;

namespace {

// The people, the photos without people and the pasting of heads are the
// scene clips' (anonymise/tests/scene_clips.h), so that the clips the tests
// make and these measurements show the same faces.
using scenes::pasteHead;
using scenes::Person;
using scenes::photo;
const std::vector<Person>& people = scenes::people();
const std::vector<std::string>& withoutPeople = scenes::photosWithoutPeople();

const cv::Size canvasSize(1280, 720);

struct Scene {
    std::string name;
    cv::Mat image;
    std::vector<cv::Rect> faces;  // where a detector's box should be
};

// Heads of every person, `perScene` to a canvas made of each photo without
// people, in cells of a 4x3 grid so that no two overlap.
std::vector<Scene> composites(int scenesPerBackground, int perScene, double minWidth, double maxWidth,
                              unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> size(minWidth, maxWidth), tilt(-35, 35), narrow(0.6, 1.0),
        unit(0, 1);
    std::vector<Scene> scenes;
    const int columns = 4, rows = 3;
    const cv::Size cell(canvasSize.width / columns, canvasSize.height / rows);
    for (const std::string& background : withoutPeople) {
        cv::Mat base;
        cv::resize(photo(background), base, canvasSize, 0, 0, cv::INTER_LINEAR);
        for (int n = 0; n < scenesPerBackground; ++n) {
            Scene scene{background + "#" + std::to_string(n), base.clone(), {}};
            std::vector<int> cells(columns * rows);
            for (int i = 0; i < columns * rows; ++i) cells[i] = i;
            std::shuffle(cells.begin(), cells.end(), random);
            for (int i = 0; i < perScene; ++i) {
                const double width = size(random);
                const double room = std::min(cell.width, cell.height) / 2.0 - width;
                const cv::Point2d centre((cells[i] % columns + 0.5) * cell.width + (unit(random) - 0.5) * room,
                                         (cells[i] / columns + 0.5) * cell.height + (unit(random) - 0.5) * room);
                const Person& person = people[(n * perScene + i) % people.size()];
                scene.faces.push_back(pasteHead(scene.image, person, centre, width, tilt(random), narrow(random)));
            }
            scenes.push_back(std::move(scene));
        }
    }
    return scenes;
}

std::vector<Scene> photos() {
    std::vector<Scene> scenes;
    for (const Person& p : people) scenes.push_back({p.file, photo(p.file), {p.face}});
    for (const std::string& name : withoutPeople) scenes.push_back({name, photo(name), {}});
    return scenes;
}

cv::Point2d centreOf(const cv::Rect2d& r) { return {r.x + r.width / 2, r.y + r.height / 2}; }

// A detection is of a face when its centre lies within half the face's width
// of the face's centre and its size is within a factor of two of it.
bool isOf(const cv::Rect2d& detection, const cv::Rect& face) {
    const cv::Point2d d = centreOf(detection) - centreOf(cv::Rect2d(face));
    const double ratio = detection.width / face.width;
    return std::hypot(d.x, d.y) <= face.width / 2.0 && ratio >= 0.5 && ratio <= 2;
}

// Whether a detection lies on a pasted head at all (a box of the hair, say,
// is no false face of the background).
bool onHead(const cv::Rect2d& detection, const cv::Rect& face) {
    const cv::Point2d d = centreOf(detection) - centreOf(cv::Rect2d(face));
    return std::hypot(d.x, d.y) <= face.width * 1.2;
}

const std::vector<float> thresholds{0.4f, 0.45f, 0.5f, 0.55f, 0.6f, 0.65f, 0.7f, 0.75f, 0.8f, 0.85f, 0.9f};

struct Tally {
    int faces = 0;
    std::vector<int> found = std::vector<int>(thresholds.size());
    std::vector<int> falseBoxes = std::vector<int>(thresholds.size());
};

// The tool's own pass (tiles and suppression) over each scene, at the lowest
// threshold; each face's best score, and the scores of boxes on no face.
void tally(BlazeFace& net, const std::vector<Scene>& scenes, Tally& t, bool listFalse) {
    for (const Scene& s : scenes) {
        const std::vector<ScoredFace> found = net.detect(s.image, thresholds.front());
        for (const cv::Rect& face : s.faces) {
            ++t.faces;
            float best = 0;
            for (const ScoredFace& f : found)
                if (isOf(f.box, face)) best = std::max(best, f.confidence);
            for (std::size_t i = 0; i < thresholds.size(); ++i) t.found[i] += best >= thresholds[i];
        }
        for (const ScoredFace& f : found) {
            bool head = false;
            for (const cv::Rect& face : s.faces) head = head || onHead(f.box, face);
            if (head) continue;
            if (listFalse)
                std::printf("  false box on %s at (%.0f, %.0f) %.0fx%.0f: %.3f\n", s.name.c_str(), f.box.x, f.box.y,
                            f.box.width, f.box.height, f.confidence);
            for (std::size_t i = 0; i < thresholds.size(); ++i) t.falseBoxes[i] += f.confidence >= thresholds[i];
        }
    }
}

void printTally(const char* what, const Tally& t, int images) {
    std::printf("%-34s", (std::string(what) + " (" + std::to_string(t.faces) + " faces, " + std::to_string(images) +
                          " images)").c_str());
    for (std::size_t i = 0; i < thresholds.size(); ++i) std::printf(" %3d/%-3d", t.found[i], t.falseBoxes[i]);
    std::printf("\n");
}

int measureThresholds(BlazeFace& net) {
    std::printf("%-34s", "faces found / false boxes at");
    for (float th : thresholds) std::printf("   %4.2f ", th);
    std::printf("\n");
    const auto photoScenes = photos();
    Tally onPhotos;
    tally(net, photoScenes, onPhotos, true);
    printTally("test photos", onPhotos, static_cast<int>(photoScenes.size()));
    struct Band {
        const char* name;
        double from, to;
        int scenes;
    };
    const Band bands[] = {{"pasted, 24-36 px", 24, 36, 6},
                          {"pasted, 36-48 px", 36, 48, 6},
                          {"pasted, 48-60 px", 48, 60, 6},
                          {"pasted, 60-160 px", 60, 160, 3}};
    Tally all;
    int images = 0;
    for (const Band& band : bands) {
        const auto scenes = composites(band.scenes, 5, band.from, band.to, static_cast<unsigned>(band.from));
        Tally t;
        tally(net, scenes, t, false);
        printTally(band.name, t, static_cast<int>(scenes.size()));
        all.faces += t.faces;
        images += static_cast<int>(scenes.size());
        for (std::size_t i = 0; i < thresholds.size(); ++i) {
            all.found[i] += t.found[i];
            all.falseBoxes[i] += t.falseBoxes[i];
        }
    }
    printTally("pasted, all", all, images);
    return 0;
}

struct Setting {
    std::string name;
    bool hide;
    HidingStyle style;
};

// Two ways to ask the network whether a face is still there, each with one
// pass at 0.3 (detectOnce, no tiles):
// - in its setting: over a square of three times the box's width around it,
//   a box on the face (centre and size as above);
// - up close: over the hidden area alone, enlarged to fill the network's
//   input, any box at all.
struct Seen {
    bool inSetting = false;
    bool upClose = false;
};

Seen stillSeen(BlazeFace& net, const cv::Mat& image, const cv::Rect& box, const cv::Rect& hidden) {
    Seen seen;
    const cv::Point2d c = centreOf(cv::Rect2d(box));
    const double side = box.width * 3.0;
    const cv::Rect crop = cv::Rect(cvRound(c.x - side / 2), cvRound(c.y - side / 2), cvRound(side), cvRound(side)) &
                          cv::Rect({}, image.size());
    for (const ScoredFace& f : net.detectOnce(image(crop), 0.3f)) {
        const cv::Rect2d inImage(f.box.x + crop.x, f.box.y + crop.y, f.box.width, f.box.height);
        seen.inSetting = seen.inSetting || isOf(inImage, box);
    }
    seen.upClose = !net.detectOnce(image(hidden), 0.3f).empty();
    return seen;
}

int measureHiding(BlazeFace& net, const std::string& sheetDir) {
    // The faces as the tool would hide them: the boxes it finds at the
    // hiding threshold, matched to a known face.
    struct Instance {
        const Scene* scene;
        cv::Rect box;
    };
    std::vector<Scene> scenes = photos();
    for (Scene& s : composites(6, 5, 24, 60, 1)) scenes.push_back(std::move(s));
    for (Scene& s : composites(3, 5, 60, 160, 2)) scenes.push_back(std::move(s));
    std::vector<Instance> faces;
    for (const Scene& s : scenes) {
        const std::vector<ScoredFace> found = net.detect(s.image, hidingMinConfidence);
        for (const cv::Rect& face : s.faces)
            for (const ScoredFace& f : found)
                if (isOf(f.box, face)) {
                    faces.push_back({&s, cv::Rect(f.box)});
                    break;
                }
    }
    // As many patches of the same sizes on the photos without people.
    std::vector<Scene> plain;
    for (const std::string& name : withoutPeople) {
        cv::Mat base;
        cv::resize(photo(name), base, canvasSize, 0, 0, cv::INTER_LINEAR);
        plain.push_back({name, base, {}});
    }
    std::mt19937 random(7);
    std::vector<Instance> patches;
    for (int round = 0; round < 3; ++round)
        for (const Instance& f : faces) {
            const Scene& s = plain[random() % plain.size()];
            const int w = f.box.width, h = f.box.height;
            std::uniform_int_distribution<int> x(w / 2, s.image.cols - w - w / 2), y(h / 2, s.image.rows - h - h / 2);
            patches.push_back({&s, {x(random), y(random), w, h}});
        }

    const auto style = [](FaceHiding how, double across, HidingMask mask, double margin) {
        HidingStyle s;
        s.how = how;
        s.across = across;
        s.mask = mask;
        s.margin = margin;
        return s;
    };
    const auto number = [](double x) {
        char text[16];
        std::snprintf(text, sizeof text, "%g", x);
        return std::string(text);
    };
    // The strengths, in the box; then the ellipse at the default margin and
    // as the ellipse around the whole grown box (margin 0.56).
    std::vector<Setting> settings{{"unhidden", false, {}}};
    for (double across : {8.0, 6.0, 4.0})
        settings.push_back({"blur " + number(across), true, style(FaceHiding::Blur, across, HidingMask::Box, 0.25)});
    for (double across : {16.0 / 3, 4.0, 3.0, 2.0})
        settings.push_back({"pixelate " + number(across).substr(0, 4), true,
                            style(FaceHiding::Pixelate, across, HidingMask::Box, 0.25)});
    settings.push_back({"fill", true, style(FaceHiding::Fill, 0, HidingMask::Box, 0.25)});
    for (double margin : {0.25, 0.56}) {
        const std::string e = " ellipse " + number(margin);
        settings.push_back({"blur 6" + e, true, style(FaceHiding::Blur, 6, HidingMask::Ellipse, margin)});
        settings.push_back({"pixelate 3" + e, true, style(FaceHiding::Pixelate, 3, HidingMask::Ellipse, margin)});
        settings.push_back({"fill" + e, true, style(FaceHiding::Fill, 0, HidingMask::Ellipse, margin)});
    }
    std::printf("%d faces found at %.2f, %zu random patches of the same sizes\n", static_cast<int>(faces.size()),
                hidingMinConfidence, patches.size());
    std::printf("%-26s %28s %28s\n", "", "faces still seen", "patches seen");
    std::printf("%-26s %14s %13s %14s %13s\n", "setting (across, margin)", "in setting", "up close", "in setting",
                "up close");
    for (const Setting& setting : settings) {
        const auto seen = [&](const std::vector<Instance>& list, std::vector<cv::Mat>* sheet) {
            std::pair<int, int> count{0, 0};
            for (const Instance& i : list) {
                // Only the neighbourhood: the network sees no more than that.
                const cv::Rect around = hidingArea(i.box, 1.5, HidingMask::Box, i.scene->image.size());
                cv::Mat image = i.scene->image(around).clone();
                const cv::Rect box = i.box - around.tl();
                if (setting.hide) hideAreas(image, {box}, setting.style);
                const cv::Rect hidden = hidingArea(box, hidingMargin, HidingMask::Box, image.size());
                const Seen s = stillSeen(net, image, box, hidden);
                count.first += s.inSetting;
                count.second += s.upClose;
                if (sheet && sheet->size() < 24) {
                    const cv::Rect shown = hidingArea(box, 0.6, HidingMask::Box, image.size());
                    cv::Mat tile;
                    cv::resize(image(shown), tile, cv::Size(96, 96), 0, 0, cv::INTER_AREA);
                    sheet->push_back(tile);
                }
            }
            return count;
        };
        const auto percent = [](int n, std::size_t of) { return 100.0 * n / static_cast<double>(of); };
        std::vector<cv::Mat> sheet;
        const auto faceHits = seen(faces, sheetDir.empty() ? nullptr : &sheet);
        const auto patchHits = seen(patches, nullptr);
        std::printf("%-26s %5d (%3.0f %%) %5d (%3.0f %%) %5d (%3.0f %%) %5d (%3.0f %%)\n", setting.name.c_str(),
                    faceHits.first, percent(faceHits.first, faces.size()), faceHits.second,
                    percent(faceHits.second, faces.size()), patchHits.first, percent(patchHits.first, patches.size()),
                    patchHits.second, percent(patchHits.second, patches.size()));
        if (!sheetDir.empty() && !sheet.empty()) {
            std::vector<cv::Mat> rows;
            for (std::size_t r = 0; r + 8 <= sheet.size(); r += 8) {
                cv::Mat row;
                cv::hconcat(std::vector<cv::Mat>(sheet.begin() + r, sheet.begin() + r + 8), row);
                rows.push_back(row);
            }
            cv::Mat all;
            cv::vconcat(rows, all);
            std::string file = setting.name;
            for (char& ch : file)
                if (ch == ' ' || ch == '.') ch = '_';
            cv::imwrite(sheetDir + "/" + file + ".png", all);
        }
    }
    return 0;
}

// Frames (of `frames`) on which less than 95 % of `face` is hidden, after
// the hold, for faces found per frame.
int framesShown(const std::vector<std::vector<cv::Rect2d>>& found, const std::vector<cv::Rect>& face,
                double holdMs, double fps) {
    FaceHold faceHold(holdMs);
    std::vector<HeldFrame> out;
    for (std::size_t i = 0; i < found.size(); ++i) {
        faceHold.push(static_cast<double>(i) * 1000 / fps, found[i]);
        while (auto h = faceHold.pop()) out.push_back(*h);
    }
    faceHold.finish();
    while (auto h = faceHold.pop()) out.push_back(*h);
    int shown = 0;
    for (std::size_t i = 0; i < found.size(); ++i) {
        const cv::Rect f = face[i] & cv::Rect({}, canvasSize);
        if (f.empty()) continue;
        cv::Mat hidden(canvasSize, CV_8U, cv::Scalar(0));
        for (const cv::Rect2d& a : out[i].faces) {
            const cv::Rect box = coveringPixels(a);
            const HidingStyle style;
            const cv::Rect area = hidingArea(box, style.margin, style.mask, canvasSize);
            if (!area.empty()) hidden(area) |= hidingMaskOf(box, area, style.margin, style.mask);
        }
        shown += cv::countNonZero(hidden(f)) < 0.95 * f.area();
    }
    return shown;
}

// A clip per person: the head moves across the frame, tilts, turns and
// shrinks from 120 to 24 pixels over 5 s at 30 frames a second, on a photo
// without people. Per threshold and hold, the frames on which less than 95 %
// of the face's box is hidden.
int measureClip(BlazeFace& net) {
    const int frames = 150;
    const double fps = 30;
    const float lowest = 0.5f;
    const std::vector<float> clipThresholds{0.6f, 0.7f, 0.75f, 0.8f, 0.85f};
    const std::vector<double> holds{0, 0.1, 0.25, 0.5};
    struct Shot {
        cv::Rect face;
        std::vector<ScoredFace> found;
    };
    std::vector<std::vector<Shot>> clips;
    for (std::size_t p = 0; p < people.size(); ++p) {
        cv::Mat base;
        cv::resize(photo(withoutPeople[(p + 1) % withoutPeople.size()]), base, canvasSize, 0, 0, cv::INTER_LINEAR);
        std::vector<Shot> shots;
        for (int i = 0; i < frames; ++i) {
            const double t = i / fps;
            const double width = 120 * std::pow(24.0 / 120, static_cast<double>(i) / (frames - 1));
            const cv::Point2d centre(640 + 400 * std::sin(2 * CV_PI * t / 4), 360 + 150 * std::sin(2 * CV_PI * t / 3));
            cv::Mat image = base.clone();
            const double narrow = 0.7 + 0.3 * std::cos(2 * CV_PI * t / 2.5);
            pasteHead(image, people[p], centre, width, 30 * std::sin(2 * CV_PI * t / 3), narrow);
            // What must be hidden: eyes, nose and mouth, narrowed as the head.
            const cv::Size2d core(0.8 * width * narrow, 0.8 * width);
            const cv::Rect face(cvRound(centre.x - core.width / 2), cvRound(centre.y - core.height / 2),
                                cvRound(core.width), cvRound(core.height));
            shots.push_back({face, net.detect(image, lowest)});
        }
        clips.push_back(std::move(shots));
    }
    std::printf("3 clips of %d frames at %.0f per second, faces 120 to 24 px\n", frames, fps);
    std::printf("%-10s", "found on");
    for (const float th : clipThresholds) {
        int found = 0;
        for (const auto& shots : clips)
            for (const Shot& shot : shots)
                for (const ScoredFace& f : shot.found)
                    if (f.confidence >= th && isOf(f.box, cv::Rect(shot.face.x, shot.face.y, shot.face.height,
                                                                     shot.face.height))) {
                        ++found;
                        break;
                    }
        std::printf("  %7d", found);
    }
    std::printf("\nframes (of %d) on which less than 95 %% of eyes, nose and mouth is hidden\n",
                frames * static_cast<int>(people.size()));
    std::printf("%-10s", "hold");
    for (float th : clipThresholds) std::printf("  at %.2f", th);
    std::printf("\n");
    for (const double hold : holds) {
        std::printf("%-10s", (std::to_string(hold).substr(0, 4) + " s").c_str());
        for (const float th : clipThresholds) {
            int shown = 0;
            for (const auto& shots : clips) {
                std::vector<std::vector<cv::Rect2d>> found;
                std::vector<cv::Rect> faces;
                for (const Shot& shot : shots) {
                    std::vector<cv::Rect2d> boxes;
                    for (const ScoredFace& f : shot.found)
                        if (f.confidence >= th) boxes.emplace_back(cv::Rect(f.box));
                    found.push_back(boxes);
                    faces.push_back(shot.face);
                }
                shown += framesShown(found, faces, hold * 1000, fps);
            }
            std::printf("  %7d", shown);
        }
        std::printf("\n");
    }
    return 0;
}

// The video scan against every square of every frame, on the clips of its
// blind spots (velmora/tests/scene_clips.h) at `size` and each rate, then on
// `random` clips of the same kinds at 30 frames a second: faces of the
// clips that the whole search finds, those a hidden video leaves showing on
// their frame, and the scan's passes a frame.
int measureScan(BlazeFace& net, BlazeFace& front, cv::Size size, const std::vector<double>& rates, int random,
                unsigned seed) {
    const float threshold = hidingMinConfidence;
    const double holdMs = defaultHoldSeconds * 1000;
    std::printf("every square against the video scan (front follower), %dx%d, threshold %.2f, hold %.2f s\n",
                size.width, size.height, threshold, holdMs / 1000);
    std::printf("%-44s %5s %7s %7s %6s %6s %6s\n", "clip", "fps", "frames", "faces", "shown", "plan", "follow");
    const int plan = static_cast<int>(tilePlan(size, net.inputSide()).size());
    long frames = 0, faces = 0, shown = 0, planPasses = 0, followPasses = 0, lost = 0;
    const auto run = [&](const scenes::Clip& clip) {
        const ScanCheck c = checkScan(clip, net, &front, holdMs, threshold);
        std::printf("%-44s %5.0f %7d %7d %6d %6.2f %6.2f\n", clip.name.substr(0, 44).c_str(), clip.fps, c.frames,
                    c.faces, c.shown, static_cast<double>(c.planPasses) / c.frames,
                    static_cast<double>(c.followPasses) / c.frames);
        for (const std::string& m : c.misses) std::printf("    %s\n", m.c_str());
        std::fflush(stdout);
        frames += c.frames;
        faces += c.faces;
        shown += c.shown;
        planPasses += c.planPasses;
        followPasses += c.followPasses;
        lost += c.lostLate;
    };
    for (const double fps : rates)
        for (const scenes::Clip& clip : scenes::blindSpotClips(size, fps)) run(clip);
    if (random > 0)
        for (const scenes::Clip& clip : scenes::randomClips(size, 30, seed, random)) run(clip);
    std::printf("all: %ld frames, %ld faces found by every square, %ld shown; passes a frame: %.2f of the plan's %d,"
                " %.2f following; faces found after their frame had gone: %ld\n",
                frames, faces, shown, static_cast<double>(planPasses) / frames, plan,
                static_cast<double>(followPasses) / frames, lost);
    return shown == 0 && lost == 0 ? 0 : 1;
}

// A face left as it was changes only by what encoding does to it: on the
// benchmark clip, a mean over its core of up to 10 when re-encoded by x264's
// default, up to 17 at CRF 30; blurred, 35 or more.
constexpr double unchangedMean = 20;

int measureFrames(const std::string& inPath, const std::string& outPath, const std::string& maskPath) {
    cv::VideoCapture in(inPath), out(outPath), mask(maskPath);
    if (!in.isOpened() || !out.isOpened() || !mask.isOpened()) {
        std::fprintf(stderr, "cannot open the three videos\n");
        return 2;
    }
    int frames = 0, shown = 0, masked = 0;
    double least = INFINITY, most = 0;
    cv::Mat a, b, m;
    for (;;) {
        const bool more = in.read(a), moreOut = out.read(b), moreMask = mask.read(m);
        if (!more && !moreOut && !moreMask) break;
        if (!more || !moreOut || !moreMask || a.size() != b.size() || a.size() != m.size()) {
            std::fprintf(stderr, "the videos differ in frames or size at frame %d\n", frames);
            return 2;
        }
        ++frames;
        cv::Mat area;
        cv::cvtColor(m, area, cv::COLOR_BGR2GRAY);
        area = area > 128;
        if (cv::countNonZero(area) == 0) continue;
        ++masked;
        cv::Mat diff;
        cv::absdiff(a, b, diff);
        const cv::Scalar mean = cv::mean(diff, area);
        const double change = (mean[0] + mean[1] + mean[2]) / 3;
        least = std::min(least, change);
        most = std::max(most, change);
        if (change < unchangedMean) ++shown;
    }
    std::printf("%d frames, %d with a marked area; left as they were: %d (mean change over the area: %.1f to %.1f)\n",
                frames, masked, shown, least, most);
    return shown == 0 && masked > 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    silenceLibraryLog();
    if (what == "frames" && argc == 5) return measureFrames(argv[2], argv[3], argv[4]);
    BlazeFace net;
    std::string why;
    if (!loadBlazeFace(net, std::string(VELMORA_MODEL_DIR) + "/" + blazeFaceDefaultModel, &why)) {
        std::fprintf(stderr, "cannot load the model: %s\n", why.c_str());
        return 2;
    }
    if (what == "thresholds") return measureThresholds(net);
    if (what == "hiding") return measureHiding(net, argc > 2 ? argv[2] : "");
    if (what == "clip") return measureClip(net);
    if (what == "scan") {
        BlazeFace front;
        if (!loadBlazeFace(front, std::string(VELMORA_MODEL_DIR) + "/" + blazeFaceFrontModel, &why)) {
            std::fprintf(stderr, "cannot load the model: %s\n", why.c_str());
            return 2;
        }
        // scan [WIDTHxHEIGHT [RATES [RANDOM [SEED]]]], rates as 10,30,60
        cv::Size size(1280, 720);
        if (argc > 2 && std::sscanf(argv[2], "%dx%d", &size.width, &size.height) != 2) return 2;
        std::vector<double> rates{10, 30, 60};
        if (argc > 3) {
            rates.clear();
            std::string list = argv[3];
            for (std::size_t at = 0; at < list.size();) {
                const std::size_t comma = std::min(list.find(',', at), list.size());
                rates.push_back(std::stod(list.substr(at, comma - at)));
                at = comma + 1;
            }
        }
        const int random = argc > 4 ? std::stoi(argv[4]) : 20;
        const unsigned seed = argc > 5 ? static_cast<unsigned>(std::stoul(argv[5])) : 1;
        return measureScan(net, front, size, rates, random, seed);
    }
    std::fprintf(stderr, "usage: velmora-hiding-measure thresholds | hiding [DIR] | clip | scan [WxH [FPS,... [RANDOM [SEED]]]]"
                         " | frames IN OUT MASK\n");
    return 2;
}
