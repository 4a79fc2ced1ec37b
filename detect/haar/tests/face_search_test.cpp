#include "velmora/face_search.h"


#include "detect/tests/test_support.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <tuple>

namespace velmora {
namespace {

using testing::loadFaceCascade;
using testing::equalisedGrey;
using testing::loadPhoto;
using testing::sorted;

// Plain reference for the largest-first search, with OpenCV calls only: one
// whole raw scan, then the hits replayed size by size from the largest (a
// raw hit has the size of the window that found it), grouping the hits so
// far after each size. At the first size where a group survives, the
// refinement: each smaller size down to 0.4 of the largest group's box,
// scanned by OpenCV inside the grown box; those hits and the box are added
// and everything is grouped once more.
std::vector<cv::Rect> referenceLargestFace(FaceCascade& face, const cv::Mat& grey) {
    cv::CascadeClassifier& cascade = face.classifier();
    const SearchParams params;
    std::vector<cv::Rect> raw;
    cascade.detectMultiScale(grey, raw, params.scaleFactor, 0, 0, params.minSize);
    std::vector<int> widths;
    for (const cv::Rect& r : raw) widths.push_back(r.width);
    std::sort(widths.begin(), widths.end(), std::greater<>());
    widths.erase(std::unique(widths.begin(), widths.end()), widths.end());
    std::vector<cv::Rect> hits;
    for (int w : widths) {
        std::copy_if(raw.begin(), raw.end(), std::back_inserter(hits),
                     [w](const cv::Rect& r) { return r.width == w; });
        std::vector<cv::Rect> groups = hits;
        cv::groupRectangles(groups, params.minNeighbors, 0.2);
        if (groups.empty()) continue;

        const cv::Rect face = largestRect(groups);
        const int dx = cvRound(face.width * 0.2);
        const int dy = cvRound(face.height * 0.2);
        const cv::Rect region = cv::Rect(face.x - dx, face.y - dy, face.width + 2 * dx, face.height + 2 * dy) &
                                cv::Rect(0, 0, grey.cols, grey.rows);
        for (const cv::Size& s : searchWindowSizes(cascade.getOriginalWindowSize(), grey.size(), params)) {
            if (s.width >= w || s.width < 0.4 * face.width || s.height < 0.4 * face.height) continue;
            std::vector<cv::Rect> found;
            cascade.detectMultiScale(grey(region), found, params.scaleFactor, 0, 0, s, s);
            for (const cv::Rect& r : found) hits.push_back(r + region.tl());
        }
        hits.push_back(face);
        cv::groupRectangles(hits, params.minNeighbors, 0.2);
        if (hits.empty()) return {};
        return {largestRect(hits)};
    }
    return {};
}

// A photo with several people: two portraits side by side and a smaller copy.
cv::Mat groupPhoto() {
    cv::Mat hopper = loadPhoto("grace_hopper_512x512.jpg");
    cv::Mat astronaut = loadPhoto("astronaut.png");
    cv::Mat small;
    cv::resize(hopper, small, {256, 256}, 0, 0, cv::INTER_AREA);
    cv::Mat column(512, 256, CV_8UC3, cv::Scalar::all(128));
    small.copyTo(column(cv::Rect(0, 128, 256, 256)));
    cv::Mat photo;
    cv::hconcat(std::vector<cv::Mat>{astronaut, hopper, column}, photo);
    return photo;
}

TEST(SearchWindowSizes, GrowByTheScaleFactorWithinMinimumAndImage) {
    const SearchParams params;  // 1.1, min 30 x 30
    const std::vector<cv::Size> sizes = searchWindowSizes({20, 20}, {100, 60}, params);
    // 20 x 1.1^k rounded: 20 22 24 27 29 | 32 35 39 43 47 52 57 | 63 ...
    const std::vector<cv::Size> expected{{32, 32}, {35, 35}, {39, 39}, {43, 43},
                                         {47, 47}, {52, 52}, {57, 57}};
    EXPECT_EQ(sizes, expected);
    EXPECT_TRUE(searchWindowSizes({20, 20}, {25, 100}, params).empty());  // too small an image

    SearchParams bounded;
    bounded.maxSize = {45, 45};
    EXPECT_EQ(searchWindowSizes({20, 20}, {100, 60}, bounded).back(), cv::Size(43, 43));
}

TEST(FaceSearch, ScanningOneSizeAtATimeSeesExactlyTheRawHitsOfAWholeScan) {
    FaceCascade cascade = loadFaceCascade();
    for (const char* file : {"grace_hopper_512x512.jpg", "astronaut.png", "coffee.png"}) {
        SCOPED_TRACE(file);
        const cv::Mat grey = equalisedGrey(loadPhoto(file));
        std::vector<cv::Rect> whole;
        cascade.classifier().detectMultiScale(grey, whole, 1.1, 0, 0, {30, 30});
        std::vector<cv::Rect> perSize;
        for (const cv::Size& s : searchWindowSizes(cascade.window(), grey.size(), {})) {
            for (const cv::Rect& r : rawHitsAtSize(cascade.classifier(), grey, s, 1.1)) {
                EXPECT_EQ(r.size(), s);
                perSize.push_back(r);
            }
        }
        EXPECT_EQ(sorted(perSize), sorted(whole));
    }
}

std::vector<cv::Mat> searchPhotos() {
    std::vector<cv::Mat> photos{groupPhoto()};
    for (const auto& p : testing::portraits()) photos.push_back(loadPhoto(p.file));
    for (const auto& f : testing::photosWithoutPeople()) photos.push_back(loadPhoto(f));
    return photos;
}

FaceCascade loadLbpCascade() {
    FaceCascade cascade;
    EXPECT_TRUE(loadCascade(cascade, testing::cascadePath("../lbpcascades/lbpcascade_frontalface_improved.xml")));
    return cascade;
}

// With the fast scan (the face cascade) and without it (an LBP cascade,
// which OpenCV's own scan serves), the searches give what OpenCV calls give.
TEST(FaceSearch, AgreesWithThePlainReferenceWithAndWithoutTheFastScan) {
    const std::vector<cv::Mat> photos = searchPhotos();
    for (const bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "Haar cascade, fast scan" : "LBP cascade, OpenCV's scan");
        FaceCascade cascade = fast ? loadFaceCascade() : loadLbpCascade();
        ASSERT_EQ(cascade.fastScan() != nullptr, fast);
        for (std::size_t i = 0; i < photos.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << "photo " << i);
            const cv::Mat grey = equalisedGrey(photos[i]);
            EXPECT_EQ(findLargestFace(cascade, grey), referenceLargestFace(cascade, grey));
            std::vector<cv::Rect> plain;
            cascade.classifier().detectMultiScale(grey, plain, 1.1, 2, 0, {30, 30});
            EXPECT_EQ(sorted(findAllFaces(cascade, grey)), sorted(plain));
        }
    }
}

TEST(FaceSearch, RefinementSettlesTheBoxOfAGroupedScan) {
    // The first surviving group holds only the largest windows; the smaller
    // sizes around it bring the box near a plain grouped scan's.
    FaceCascade cascade = loadFaceCascade();
    const cv::Mat grey = equalisedGrey(loadPhoto("astronaut.png"));
    const std::vector<cv::Rect> all = findAllFaces(cascade, grey);
    const std::vector<cv::Rect> largest = findLargestFace(cascade, grey);
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(largest.size(), 1u);
    EXPECT_LE(std::abs(largest[0].width - all[0].width), all[0].width / 10) << largest[0] << " " << all[0];
}

TEST(FaceSearch, FindsTheFaceAPersonWouldMarkOnPortraits) {
    FaceCascade cascade = loadFaceCascade();
    for (const auto& portrait : testing::portraits()) {
        SCOPED_TRACE(portrait.file);
        const std::vector<cv::Rect> faces =
            findLargestFace(cascade, equalisedGrey(loadPhoto(portrait.file)));
        ASSERT_EQ(faces.size(), 1u);
        EXPECT_TRUE(testing::marksFace(faces[0], portrait.face));
    }
}

TEST(FaceSearch, FindsNothingOnPhotosWithoutPeople) {
    FaceCascade cascade = loadFaceCascade();
    for (const std::string& file : testing::photosWithoutPeople()) {
        SCOPED_TRACE(file);
        const cv::Mat grey = equalisedGrey(loadPhoto(file));
        EXPECT_TRUE(findLargestFace(cascade, grey).empty());
        EXPECT_TRUE(findAllFaces(cascade, grey).empty());
    }
}

TEST(FaceSearch, ReportsOneFaceAtLeastAsLargeAsAnyOfAWholeScan) {
    FaceCascade cascade = loadFaceCascade();
    const cv::Mat grey = equalisedGrey(groupPhoto());
    const std::vector<cv::Rect> all = findAllFaces(cascade, grey);
    ASSERT_GE(all.size(), 3u) << "the group photo should show three faces to a whole scan";
    const std::vector<cv::Rect> largest = findLargestFace(cascade, grey);
    ASSERT_EQ(largest.size(), 1u);
    EXPECT_GE(largest[0].area(), largestRect(all).area());
    // It is the face of one of the two large portraits, not the small copy.
    EXPECT_LT(largest[0].x + largest[0].width / 2, 1024);
}

TEST(LargestRect, TakesTheFirstOfEqualAreas) {
    EXPECT_EQ(largestRect({}), cv::Rect());
    EXPECT_EQ(largestRect({{0, 0, 10, 10}, {5, 5, 20, 5}, {1, 1, 5, 20}, {9, 9, 10, 10}}),
              cv::Rect(0, 0, 10, 10));
    EXPECT_EQ(largestRect({{0, 0, 10, 10}, {1, 1, 11, 10}}), cv::Rect(1, 1, 11, 10));
}

}  // namespace
}  // namespace velmora
