// Build step: turns a small picture kept in the source tree into a C++ array
// of its 8-bit BGR pixels, so that the library carries the picture itself.
// Decoding happens here, once, at build time: at run time there is no file
// to go missing or be swapped, and no image reader whose limits (the pixel
// cap a user sets) could refuse it.
//
//   velmora_embed_pixels PICTURE OUTPUT.cpp NAME
//
// defines velmora::NAME (a cv::Mat over the array) in OUTPUT.cpp.
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s PICTURE OUTPUT.cpp NAME\n", argv[0]);
        return 2;
    }
    const cv::Mat image = cv::imread(argv[1], cv::IMREAD_COLOR);
    if (image.empty() || !image.isContinuous()) {
        std::fprintf(stderr, "%s: cannot decode %s\n", argv[0], argv[1]);
        return 1;
    }
    const std::string name = argv[3];
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << "// Generated at build time from " << argv[1] << "; not to be edited.\n"
        << "#include <opencv2/core.hpp>\n\n"
        << "namespace velmora {\nnamespace {\nconst unsigned char pixels[] = {";
    const std::size_t bytes = image.total() * image.elemSize();
    for (std::size_t i = 0; i < bytes; ++i)
        out << (i ? "," : "") << (i % 24 ? "" : "\n") << static_cast<int>(image.data[i]);
    out << "};\n}  // namespace\n\n"
        << "// Read-only: the Mat's data is the constant array, and callers get copies.\n"
        << "cv::Mat " << name << "() {\n"
        << "    return cv::Mat(" << image.rows << ", " << image.cols
        << ", CV_8UC3, const_cast<unsigned char*>(pixels)).clone();\n}\n\n}  // namespace velmora\n";
    out.close();
    if (!out) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
        return 1;
    }
    return 0;
}
