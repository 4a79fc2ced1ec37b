#include "velmora/face_cascade.h"

#include "cascade_model.h"
#include "haar_scan.h"
#include "velmora/regular_file.h"
#include "scan_check.h"
#include "velmora/error_text.h"

#include <cerrno>
#include <cstring>

#include <sys/mman.h>
#include <unistd.h>

namespace velmora {
namespace {

// OpenCV reads the old Haar format only through `load`, which opens a path.
// The path given here is an anonymous in-memory file holding the bytes that
// were checked, so OpenCV cannot see another version of the user's file.
bool loadOldFormat(cv::CascadeClassifier& classifier, const std::string& bytes) {
    FileDescriptor memory(memfd_create("velmora-cascade", MFD_CLOEXEC));
    if (!memory) throw cv::Exception(cv::Error::StsError, std::strerror(errno), "memfd_create", __FILE__, __LINE__);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(memory.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw cv::Exception(cv::Error::StsError, std::strerror(errno), "write", __FILE__, __LINE__);
        done += static_cast<std::size_t>(n);
    }
    const std::string name = descriptorName(memory.get());
    return !name.empty() && classifier.load(name);
}

// The fast scan for a sound cascade, when the model is one it covers and it
// agrees with OpenCV's scan; null otherwise (and that is no error).
std::shared_ptr<const HaarScanner> fastScanFor(const CascadeModel& model, cv::CascadeClassifier& classifier) {
    try {
        std::optional<StumpCascade> stumps = stumpCascade(model);
        if (!stumps) return nullptr;
        auto scanner = std::make_shared<const HaarScanner>(std::move(*stumps));
        if (!agreesWithOpenCv(*scanner, classifier)) return nullptr;
        return scanner;
    } catch (const cv::Exception&) {
        return nullptr;
    }
}

// Why the bytes are no cascade, or empty with `out` built.
std::string build(const std::string& bytes, FaceCascade& out) {
    if (std::string problem = cascadeTextProblem(bytes); !problem.empty()) return problem;
    cv::FileStorage storage;
    CascadeModel model;
    try {
        storage.open(bytes, cv::FileStorage::READ | cv::FileStorage::MEMORY);
        if (!storage.isOpened()) return "not an OpenCV XML, YAML or JSON file";
        model = readCascadeModel(storage.getFirstTopLevelNode());
    } catch (const CascadeProblem& p) {
        return p.what();
    } catch (const cv::Exception& e) {
        return "not a readable OpenCV data file (OpenCV: " + e.err + ")";
    }
    cv::CascadeClassifier classifier;
    try {
        const bool read = model.format == CascadeModel::Format::Current
                              ? classifier.read(storage.getFirstTopLevelNode())
                              : loadOldFormat(classifier, bytes);
        if (!read || classifier.empty()) return "OpenCV cannot read it as a cascade";
    } catch (const cv::Exception& e) {
        return "OpenCV cannot read it as a cascade (" + oneLine(e.err) + ")";
    }
    std::shared_ptr<const HaarScanner> fast = fastScanFor(model, classifier);
    out = FaceCascade(std::move(classifier), std::move(fast));
    return "";
}

}  // namespace

bool loadCascade(FaceCascade& cascade, const std::string& path, std::string* why) {
    silenceLibraryLog();
    const FileBytes file = readRegularFile(path, maxCascadeFileBytes);
    std::string problem = file.problem.empty() ? build(file.bytes, cascade) : file.problem;
    if (why) *why = problem;
    return problem.empty();
}

}  // namespace velmora
