#include "anonymise/tests/scene_clips.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <map>
#include <mutex>
#include <stdexcept>

namespace velmora::scenes {

const std::vector<Person>& people() {
    static const std::vector<Person> list{
        {"grace_hopper_512x512.jpg", {176, 130, 184, 184}},
        {"astronaut.png", {172, 74, 105, 105}},
        {"camera.png", {184, 123, 74, 74}},
    };
    return list;
}

const std::vector<std::string>& photosWithoutPeople() {
    static const std::vector<std::string> list{"brick.png", "chelsea.png", "coffee.png", "rocket.jpg"};
    return list;
}

namespace {

// Read once: a scene pastes the same heads many times, perhaps from several
// threads.
const cv::Mat& cachedPhoto(const std::string& name) {
    static std::mutex lock;
    static std::map<std::string, cv::Mat> read;
    const std::lock_guard<std::mutex> hold(lock);
    cv::Mat& image = read[name];
    if (image.empty()) {
        image = cv::imread(std::string(VELMORA_PHOTO_DIR) + "/" + name, cv::IMREAD_COLOR);
        if (image.empty()) throw std::runtime_error("cannot read " + name);
    }
    return image;
}

// The head: an ellipse around the face box with hair and chin, soft edged.
const cv::Mat& headAlpha(const Person& person) {
    static std::mutex lock;
    static std::map<std::string, cv::Mat> made;
    const cv::Mat& source = cachedPhoto(person.file);
    const std::lock_guard<std::mutex> hold(lock);
    cv::Mat& alpha = made[person.file];
    if (alpha.empty()) {
        const cv::Point2d from(person.face.x + person.face.width / 2.0, person.face.y + person.face.height / 2.0);
        alpha = cv::Mat(source.size(), CV_32F, cv::Scalar(0));
        cv::ellipse(alpha, from, cv::Size(cvRound(person.face.width * 0.85), cvRound(person.face.height * 1.05)), 0, 0,
                    360, cv::Scalar(1), cv::FILLED);
        cv::GaussianBlur(alpha, alpha, cv::Size(), person.face.width * 0.08);
    }
    return alpha;
}

}  // namespace

cv::Mat photo(const std::string& name) { return cachedPhoto(name).clone(); }

cv::Rect pasteHead(cv::Mat& canvas, const Person& person, cv::Point2d centre, double width, double degrees,
                   double narrow) {
    const cv::Mat& source = cachedPhoto(person.file);
    const cv::Point2d from(person.face.x + person.face.width / 2.0, person.face.y + person.face.height / 2.0);
    const double s = width / person.face.width;
    const double t = degrees * CV_PI / 180;
    // destination = R(t) * diag(s * narrow, s) * (source - from) + centre
    const double a = std::cos(t), b = std::sin(t);
    cv::Matx23d m(a * s * narrow, -b * s, 0, b * s * narrow, a * s, 0);
    m(0, 2) = centre.x - (m(0, 0) * from.x + m(0, 1) * from.y);
    m(1, 2) = centre.y - (m(1, 0) * from.x + m(1, 1) * from.y);
    cv::Mat warped, warpedAlpha;
    cv::warpAffine(source, warped, m, canvas.size(), cv::INTER_AREA, cv::BORDER_CONSTANT);
    cv::warpAffine(headAlpha(person), warpedAlpha, m, canvas.size(), cv::INTER_LINEAR, cv::BORDER_CONSTANT);
    // Nothing lands outside the photo's corners moved, and the interpolation
    // with the border beyond them, a source pixel wide.
    std::vector<cv::Point2f> corners;
    for (const cv::Point2d c : {cv::Point2d(0, 0), cv::Point2d(source.cols, 0), cv::Point2d(0, source.rows),
                                cv::Point2d(source.cols, source.rows)})
        corners.emplace_back(m(0, 0) * c.x + m(0, 1) * c.y + m(0, 2), m(1, 0) * c.x + m(1, 1) * c.y + m(1, 2));
    cv::Rect reach = cv::boundingRect(corners);
    const int margin = cvCeil(s) + 2;
    reach = cv::Rect(reach.x - margin, reach.y - margin, reach.width + 2 * margin, reach.height + 2 * margin) &
            cv::Rect({}, canvas.size());
    for (int y = reach.y; y < reach.br().y; ++y)
        for (int x = reach.x; x < reach.br().x; ++x) {
            const float w = warpedAlpha.at<float>(y, x);
            if (w <= 0) continue;
            cv::Vec3b& c = canvas.at<cv::Vec3b>(y, x);
            const cv::Vec3b& f = warped.at<cv::Vec3b>(y, x);
            for (int k = 0; k < 3; ++k) c[k] = cv::saturate_cast<unsigned char>(c[k] * (1 - w) + f[k] * w);
        }
    const double side = width;
    return cv::Rect(cvRound(centre.x - side / 2), cvRound(centre.y - side / 2), cvRound(side), cvRound(side));
}

}  // namespace velmora::scenes
