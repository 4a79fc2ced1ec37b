// Output names: stems, suffixes in order, reserved names skipped, and the
// taken ones never tried twice; the -o check for an image file name.
#include "tools/input_list.h"
#include "tools/output_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <string>

using namespace velmora::tool;

namespace {

TEST(OutputNames, StemsTable) {
    Input listedDash{Input::Kind::File, "-", -1};
    // The flag is what separates the two "-" rows: given directly it stands for standard input and
    // has the stem "stdin", while from a list it is a file of that name.
    listedDash.listed = true;
    struct Case {
        Input input;
        bool inStream;
        long frame;
        std::string stem;
    } cases[] = {
        {{Input::Kind::File, "photos/a.b.jpg", -1}, false, 0, "a.b"},
        {{Input::Kind::File, "clip.avi", -1}, true, 42, "clip-000042"},
        {{Input::Kind::File, "scan.tif", -1}, true, 1, "scan-000001"},
        {{Input::Kind::File, "-", -1}, false, 0, "stdin"},
        {listedDash, false, 0, "-"},
        {{Input::Kind::Camera, "", 3}, true, 7, "camera3-000007"},
        {{Input::Kind::File, "dir/.hidden", -1}, false, 0, ".hidden"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.path);
        // The frame number counts only inside a stream, padded to six digits: clip.avi at frame 42
        // gives "clip-000042".
        EXPECT_EQ(outputStem(c.input, c.inStream, c.frame), c.stem);
    }
}

TEST(OutputNames, NextNamesPerStemSkipReservedOnes) {
    OutputNames names({"p.png", "p-2.png"});
    EXPECT_EQ(names.next("p"), "p-1.png");
    EXPECT_EQ(names.next("q"), "q.png");
    // The count for p goes on from 1, and p-2.png is reserved, so 3 is next; the call for q in
    // between does not move it.
    EXPECT_EQ(names.next("p"), "p-3.png");
    EXPECT_EQ(names.next("q"), "q-1.png");
    EXPECT_EQ(names.next("p-1"), "p-1.png") << "stems are counted apart; the folder refuses a taken name";
}

TEST(OutputNames, NamesOfOneStemAreHandedOutOnce) {
    OutputNames names;
    std::set<std::string> seen;
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(names.next("folder")).second);
    // The thousand calls gave folder.png and then folder-1.png to folder-999.png.
    EXPECT_EQ(names.next("folder"), "folder-1000.png");
}

TEST(OutputNames, ImageFileNamesForOutputTable) {
    for (const char* image : {"out.jpg", "a/b.PNG", "x.tiff", "y.webp", "z.JPEG"})
        EXPECT_TRUE(looksLikeImageFile(image)) << image;
    // A dot is not enough to make an image name, and a closing slash marks a folder even after
    // .jpg.
    for (const char* folder : {"out", "out.d", "marked.2024", "a.jpg/", ".", "/tmp"})
        EXPECT_FALSE(looksLikeImageFile(folder)) << folder;
}

// Lists are bounded: names of at most PATH_MAX, no NUL in a list of lines,
// and no more than maxListBytes from a device that never ends.
TEST(InputList, BoundedReadsTable) {
    struct Case {
        std::string what, path;
        char separator;
        std::string error;
    } cases[] = {
        {"NULs as lines", "/dev/zero", '\n', "a name holds a NUL byte"},
        {"NULs as NUL-separated names", "/dev/zero", '\0', "it holds more than 268435456 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = ::open(c.path.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        std::vector<std::string> names;
        std::string why;
        EXPECT_FALSE(readNameList(fd, c.separator, names, why));
        ::close(fd);
        EXPECT_EQ(why.rfind(c.error, 0), 0u) << why;
        // Neither case leaves a name behind: between NUL separators there are only empty names,
        // and the byte limit is reached without one being kept.
        EXPECT_TRUE(names.empty());
    }
    // Endless names, as `yes photo.jpg | velmora-detect --files-from -` gives.
    {
        int endless[2];
        ASSERT_EQ(::pipe(endless), 0);
        const pid_t writer = ::fork();
        // The child must never return into the test program, so it leaves through _exit, which
        // also skips the exit handlers it shares with the parent.
        if (writer == 0) {
            ::close(endless[0]);
            std::string lines;
            for (int i = 0; i < 4096; ++i) lines += "photo.jpg\n";
            // Ends once no read end is open, by SIGPIPE or a failed write. The parent therefore
            // closes its read end before it waits for the child; the other way round, both would
            // wait for ever.
            while (::write(endless[1], lines.data(), lines.size()) > 0) {
            }
            ::_exit(0);
        }
        ::close(endless[1]);
        std::vector<std::string> names;
        std::string why;
        EXPECT_FALSE(readNameList(endless[0], '\n', names, why));
        ::close(endless[0]);
        ::waitpid(writer, nullptr, 0);
        // The count is reached before the byte limit: 4194304 names of 10 bytes each, line end
        // included, are 41943040 bytes, well under 268435456.
        EXPECT_EQ(why, "it holds more than 4194304 names");
    }
    int pipe[2];
    ASSERT_EQ(::pipe(pipe), 0);
    const std::string longName(PATH_MAX + 1, 'a');
    // The 5 is the four bytes of "ok\r\n" and the last line end.
    ASSERT_EQ(::write(pipe[1], ("ok\r\n" + longName + "\n").data(), longName.size() + 5), static_cast<ssize_t>(longName.size() + 5));
    ::close(pipe[1]);
    std::vector<std::string> names;
    std::string why;
    EXPECT_FALSE(readNameList(pipe[0], '\n', names, why));
    ::close(pipe[0]);
    EXPECT_EQ(why, "a name is longer than " + std::to_string(PATH_MAX) + " bytes");
    // Names read before the bad one stay in the list, and the carriage return stays in the name
    // because only '\n' separates.
    EXPECT_EQ(names, std::vector<std::string>{"ok\r"});
}

}  // namespace
