// Scenes made of the test photos: heads of the three portraits pasted onto
// the photos without people, where the faces' places are known.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace velmora::scenes {

// A portrait, and its face as the network boxes it (checked by eye on the
// photo: the cameraman's is his turned face, not his collar).
struct Person {
    std::string file;
    cv::Rect face;
};
const std::vector<Person>& people();
const std::vector<std::string>& photosWithoutPeople();

// A test photo as 8-bit BGR, read once; throws when it cannot be read.
cv::Mat photo(const std::string& name);

// One head of `person` onto `canvas`, its face `width` pixels wide with its
// centre at `centre`, tilted by `degrees` and narrowed to `narrow` of its
// width (as a turned head is), with a soft edge. The box returned is the
// face's, upright, as the detector gives it.
cv::Rect pasteHead(cv::Mat& canvas, const Person& person, cv::Point2d centre, double width, double degrees,
                   double narrow);

}  // namespace velmora::scenes
