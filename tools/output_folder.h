// Where --output puts the marked frames. The folder is resolved once and
// held as a descriptor: every file is made relative to it, so that a folder
// swapped for a symlink mid-run, or a new file swapped for one, cannot steer
// a write anywhere else. Files appear whole, under a name that was free, and
// never replace anything.
#pragma once

#include "velmora/detect.h"
#include "velmora/output_failure.h"
#include "options.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora::tool {

// The next names to try for each stem: `<stem>.png`, then `<stem>-1.png`,
// `<stem>-2.png`... (or with the extension of the kind written: `.jpg`,
// `.mp4`). A name once handed out is never offered again (it was
// taken, by this run or by someone else), so a run of n outputs with one
// stem tries O(n) names in all, not O(n^2).
class OutputNames {
public:
    // `reserved`: names the run must leave alone (its own inputs in the folder).
    explicit OutputNames(std::set<std::string> reserved = {}) : reserved_(std::move(reserved)) {}
    // The next name for `stem`; "" when every suffix up to the limit is used.
    std::string next(const std::string& stem, const std::string& extension = ".png");

    static constexpr long maxSuffix = 1'000'000;

private:
    std::set<std::string> reserved_;
    std::unordered_map<std::string, long> nextSuffix_;
};

// The stem of an input's marked frames: its file name without the
// extension; a frame of a video or a page of a document adds "-<frame>" in
// six digits. Standard input is "stdin", camera N "cameraN".
std::string outputStem(const Input& input, bool inStream, long frame);

// Whether `path` names an image file by its extension (out.jpg, a.PNG).
bool looksLikeImageFile(const std::string& path);

class OutputFolder {
public:
    // Opens `path` (made first when missing) and checks that files can be made
    // in it. `inputs`: every file the run reads, existing yet or not; those
    // that lie in the folder are never written over, even before they exist.
    // Nothing, with `why`, when the folder cannot be used.
    static std::optional<OutputFolder> open(const std::string& path, const std::vector<std::string>& inputs,
                                            std::string& why);

    // Writes `bytes` as the next free name for `stem` and `extension`; the
    // path written (as the folder was given, joined with the name), or
    // nothing with `failure`.
    std::optional<std::string> write(const std::vector<unsigned char>& bytes, const std::string& stem,
                                     OutputFailure& failure, const std::string& extension = ".png");

    // Writes a file too large to hold in memory (a video): `fill` writes it
    // through the descriptor it is given (which it may seek) and returns 0,
    // or an errno value to give it up; it gets a name only when whole.
    using Fill = std::function<int(int fd)>;
    std::optional<std::string> write(const Fill& fill, const std::string& stem, const std::string& extension,
                                     OutputFailure& failure);

    // Whether files are made unnamed (O_TMPFILE) here, leaving nothing behind
    // whatever ends the process.
    bool unnamedFiles() const { return unnamed_; }

private:
    OutputFolder(std::string path, FileDescriptor fd) : path_(std::move(path)), fd_(std::move(fd)) {}
    bool writeUnnamed(const Fill& fill, const std::string& stem, const std::string& extension, std::string& name,
                      int& error);
    bool writeNamed(const Fill& fill, const std::string& stem, const std::string& extension, std::string& name,
                    int& error);
    void removeStaleFiles();

    std::string path_;
    FileDescriptor fd_;
    bool unnamed_ = true;
    OutputNames names_;
};

// The prefix of a temporary file's name, where unnamed files are not to be
// had: ".velmora-detect-<host>-<pid>-<n>.part". A run holds a lock on each
// while it writes it; the next run into the folder removes those of its own
// user whose lock it can take.
inline constexpr const char* temporaryPrefix = ".velmora-detect-";

// Removes the temporary file being written, if any: for a signal handler that
// is about to end the process.
void removePendingOutput();

}  // namespace velmora::tool
