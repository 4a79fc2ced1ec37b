/*
 * Checks openRegularFile and readRegularFile against real files: what is refused and with which
 * message, and where the size bound falls. The fixture gives each test its own directory under
 * /tmp and removes it afterwards. The device and /proc cases use the running system's own files,
 * so they need Linux.
 */
#include "velmora/regular_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora {
namespace {

class RegularFileTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array, copied to
        // dir_ only afterwards.
        char name[] = "/tmp/velmora-regular-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string write(const std::string& name, const std::string& bytes) {
        const std::string path = dir_ + "/" + name;
        // The temporary stream closes at the end of this statement, so the bytes are in the file
        // before its path is returned.
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
    std::string dir_;
};

TEST_F(RegularFileTest, RefusesWhatIsNotARegularFileWithoutBlocking) {
    const std::string fifo = dir_ + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string problem;
    };
    for (const Case& c : {Case{dir_ + "/missing", "No such file or directory"},
                          Case{dir_, "Is a directory"},
                          Case{fifo, "not a regular file"},  // no writer: a blocking open would hang
                          Case{"/dev/zero", "not a regular file"}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(openRegularFile(c.path).problem, c.problem);
        EXPECT_FALSE(openRegularFile(c.path).fd);
        EXPECT_EQ(readRegularFile(c.path, 100).problem, c.problem);
    }
}

TEST_F(RegularFileTest, ReadsWholeFilesUpToTheBoundAndNoFurther) {
    struct Case {
        std::size_t size;
        std::size_t bound;
        bool read;
    };
    // Sizes at the bound and one past it; the empty file under a bound of 0 ends at the first
    // one-byte probe.
    for (const Case& c : {Case{0, 0, true}, Case{10, 10, true}, Case{11, 10, false},
                          Case{200000, 200000, true}, Case{200001, 200000, false}}) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, bound " + std::to_string(c.bound));
        std::string content(c.size, 'x');
        // Bytes differ by position, repeating only every 256, so a misplaced piece would not
        // compare equal.
        for (std::size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>(i * 7);
        const FileBytes got = readRegularFile(write("f", content), c.bound);
        if (c.read) {
            EXPECT_EQ(got.problem, "");
            EXPECT_EQ(got.bytes, content);
        } else {
            EXPECT_EQ(got.problem, "larger than " + std::to_string(c.bound) + " bytes");
            EXPECT_TRUE(got.bytes.empty());
        }
    }
}

// A file that claims less than it holds (it grew after fstat, as /proc files
// and files being written do) is still held to the bound.
TEST_F(RegularFileTest, FileLongerThanItsClaimedSizeIsStillBounded) {
    // /proc files claim a size of 0 but hold text.
    const FileBytes status = readRegularFile("/proc/self/status", 1 << 20);
    EXPECT_EQ(status.problem, "");
    EXPECT_NE(status.bytes.find("Name:"), std::string::npos);
    // The claimed size of 0 passes the first check, so the refusal comes from the probe: eight
    // bytes are stored and the ninth finds `have` at the bound.
    EXPECT_EQ(readRegularFile("/proc/self/status", 8).problem, "larger than 8 bytes");
}

}  // namespace
}  // namespace velmora
