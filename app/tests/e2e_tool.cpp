// What the end-to-end test needs beside xdotool and wmctrl:
//   e2e_tool video OUT.avi SECONDS [WIDTHxHEIGHT] PHOTO...
//       people for the camera stand-in: 640x480 (or the size given) at 30
//       frames per second, each photo in turn for a second, fitted and
//       centred on black; lossless when OUT ends in .mkv
//   e2e_tool count WINDOW RRGGBB              pixels of exactly that colour in
//       the X window WINDOW (decimal or 0x id) as it is on screen
//   e2e_tool shot OUT.png                     a screenshot of the whole screen
//   e2e_tool same WINDOW VIDEO                whether the X window shows the
//       video's first frame, as the camera stand-in decodes it, pixel for
//       pixel and at its size (status 0), or not (status 1, what differs)
//   e2e_tool pipe-size FIFO BYTES             gives the FIFO's pipe that
//       capacity (it lasts while any end of it is open)
//   e2e_tool slow-read BYTES MS               a reader that keeps reading,
//       slowly: standard input to standard output, at most BYTES every MS
//       milliseconds, to the end
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fputs("usage: e2e_tool video OUT SECONDS [WxH] PHOTO... | e2e_tool count WINDOW RRGGBB |"
               " e2e_tool same WINDOW VIDEO | e2e_tool pipe-size FIFO BYTES | e2e_tool slow-read BYTES MS\n",
               stderr);
    return 2;
}

int writeVideo(const char* out, int seconds, cv::Size size, const std::vector<std::string>& photos) {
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
    // Motion JPEG's rate control varies the quality from frame to frame;
    // where every frame must be the same pixels, FFV1, which is lossless.
    const std::string name = out;
    const bool lossless = name.size() > 4 && name.compare(name.size() - 4, 4, ".mkv") == 0;
    const int codec = lossless ? cv::VideoWriter::fourcc('F', 'F', 'V', '1') : cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    cv::VideoWriter writer(out, cv::CAP_FFMPEG, codec, fps, size);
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

QImage grab(int argc, char* argv[], unsigned long window) {
    static QGuiApplication app(argc, argv);
    return QGuiApplication::primaryScreen()->grabWindow(window).toImage().convertToFormat(QImage::Format_RGB32);
}

int sameAsVideo(int argc, char* argv[], unsigned long window, const char* video) {
    cv::VideoCapture capture(video, cv::CAP_FFMPEG);
    cv::Mat frame;
    if (!capture.read(frame)) {
        std::fprintf(stderr, "e2e_tool: cannot read %s\n", video);
        return 2;
    }
    const QImage shown = grab(argc, argv, window);
    if (shown.width() != frame.cols || shown.height() != frame.rows) {
        std::printf("the window is %dx%d, the frame %dx%d\n", shown.width(), shown.height(), frame.cols,
                    frame.rows);
        return 1;
    }
    long differing = 0;
    for (int y = 0; y < frame.rows; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(shown.constScanLine(y));
        for (int x = 0; x < frame.cols; ++x) {
            const cv::Vec3b bgr = frame.at<cv::Vec3b>(y, x);
            if (row[x] != qRgb(bgr[2], bgr[1], bgr[0])) ++differing;
        }
    }
    if (const char* dump = std::getenv("E2E_TOOL_DUMP")) {
        shown.save(QString::fromLocal8Bit(dump) + QStringLiteral("-shown.png"));
        cv::imwrite(std::string(dump) + "-frame.png", frame);
    }
    if (differing == 0) return 0;
    std::printf("%ld of %d pixels differ\n", differing, frame.cols * frame.rows);
    return 1;
}

int setPipeSize(const char* fifo, int bytes) {
    const int fd = ::open(fifo, O_RDWR | O_NONBLOCK);
    if (fd < 0 || ::fcntl(fd, F_SETPIPE_SZ, bytes) < 0) {
        std::perror("e2e_tool: pipe-size");
        return 1;
    }
    ::close(fd);
    return 0;
}

int slowRead(std::size_t bytes, int ms) {
    std::vector<char> buffer(bytes);
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
        if (n <= 0) return n == 0 ? 0 : 1;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(STDOUT_FILENO, buffer.data() + done, static_cast<std::size_t>(n - done));
            if (w <= 0) return 1;
            done += w;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string command = argc > 1 ? argv[1] : "";
    if (command == "video" && argc >= 5) {
        cv::Size size(640, 480);
        int width = 0, height = 0, first = 4;
        char x = 0;
        if (std::sscanf(argv[4], "%d%c%d", &width, &x, &height) == 3 && x == 'x') {
            size = cv::Size(width, height);
            ++first;
        }
        return writeVideo(argv[2], std::atoi(argv[3]), size,
                          std::vector<std::string>(argv + first, argv + argc));
    }
    if (command == "shot" && argc == 3) return grab(1, argv, 0).save(QString::fromLocal8Bit(argv[2])) ? 0 : 1;
    if (command == "same" && argc == 4)
        return sameAsVideo(1, argv, std::strtoul(argv[2], nullptr, 0), argv[3]);
    if (command == "count" && argc == 4)
        return countColour(1, argv, std::strtoul(argv[2], nullptr, 0),
                           static_cast<unsigned>(std::strtoul(argv[3], nullptr, 16)));
    if (command == "pipe-size" && argc == 4) return setPipeSize(argv[2], std::atoi(argv[3]));
    if (command == "slow-read" && argc == 4)
        return slowRead(static_cast<std::size_t>(std::atoi(argv[2])), std::atoi(argv[3]));
    return usage();
}
