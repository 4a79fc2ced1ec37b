// What the end-to-end test needs beside xdotool and wmctrl:
//   e2e_tool video OUT.avi SECONDS PHOTO...   people for the camera stand-in:
//       640x480 at 30 frames per second, each photo in turn for a second,
//       fitted and centred on black
//   e2e_tool count WINDOW RRGGBB              pixels of exactly that colour in
//       the X window WINDOW (decimal or 0x id) as it is on screen
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fputs("usage: e2e_tool video OUT SECONDS PHOTO... | e2e_tool count WINDOW RRGGBB\n", stderr);
    return 2;
}

int writeVideo(const char* out, int seconds, const std::vector<std::string>& photos) {
    const cv::Size size(640, 480);
    constexpr int fps = 30;
    std::vector<cv::Mat> frames;
    for (const std::string& path : photos) {
        const cv::Mat photo = cv::imread(path, cv::IMREAD_COLOR);
        if (photo.empty()) {
            std::fprintf(stderr, "e2e_tool: cannot read %s\n", path.c_str());
            return 1;
        }
        const double fit = std::min(double(size.width) / photo.cols, double(size.height) / photo.rows);
        cv::Mat scaled;
        cv::resize(photo, scaled, cv::Size(), fit, fit, cv::INTER_AREA);
        cv::Mat frame(size, CV_8UC3, cv::Scalar::all(0));
        scaled.copyTo(frame(cv::Rect((size.width - scaled.cols) / 2, (size.height - scaled.rows) / 2,
                                     scaled.cols, scaled.rows)));
        frames.push_back(frame);
    }
    cv::VideoWriter writer(out, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, size);
    if (!writer.isOpened()) {
        std::fprintf(stderr, "e2e_tool: cannot write %s\n", out);
        return 1;
    }
    for (int i = 0; i < seconds * fps; ++i) writer.write(frames[(i / fps) % frames.size()]);
    return 0;
}

int countColour(int argc, char* argv[], unsigned long window, unsigned rgb) {
    QGuiApplication app(argc, argv);
    const QImage image = QGuiApplication::primaryScreen()->grabWindow(window).toImage().convertToFormat(
        QImage::Format_RGB32);
    if (image.isNull()) return 1;
    long count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            if ((row[x] & 0xffffffu) == rgb) ++count;
    }
    std::printf("%ld\n", count);
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "video" && argc >= 5)
        return writeVideo(argv[2], std::atoi(argv[3]), std::vector<std::string>(argv + 4, argv + argc));
    if (command == "count" && argc == 4)
        return countColour(1, argv, std::strtoul(argv[2], nullptr, 0),
                           static_cast<unsigned>(std::strtoul(argv[3], nullptr, 16)));
    return usage();
}
