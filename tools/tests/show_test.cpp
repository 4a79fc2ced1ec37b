// --show in a real X display: the marked frames go to the "result" window and
// the tool waits for a key where a session does, at the end of each input.
#include "tool_runner.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <thread>

namespace fs = std::filesystem;
using namespace velmora::testing;
using namespace std::chrono_literals;

namespace {

std::string command(const std::string& line) {
    std::string text;
    if (FILE* p = ::popen(line.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) text += buf;
        ::pclose(p);
    }
    return text;
}

// The X id of the visible "result" window, or "" when none appears in time.
std::string waitForResultWindow(RunningTool& tool) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
        const auto ids = splitLines(command("xdotool search --onlyvisible --name '^result$' 2>/dev/null"));
        if (!ids.empty()) return ids.front();
        if (!tool.running()) return "";
        std::this_thread::sleep_for(100ms);
    }
    return "";
}

// Whether the tool is still running `forHowLong` from now.
bool stillRunningAfter(RunningTool& tool, std::chrono::milliseconds forHowLong) {
    std::this_thread::sleep_for(forHowLong);
    return tool.running();
}

TEST(Show, WaitsForAKeyAtTheEndOfEachInputOnly) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs an X display (scripts/test.sh starts one)";

    const fs::path dir = fs::temp_directory_path() / ("velmora-detect-show-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string photo = std::string(VELMORA_TEST_DATA) + "/grace_hopper_512x512.jpg";
    {
        cv::VideoWriter writer((dir / "clip.avi").string(), cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 5,
                               cv::Size(512, 512));
        ASSERT_TRUE(writer.isOpened());
        const cv::Mat frame = cv::imread(photo, cv::IMREAD_COLOR);
        for (int i = 0; i < 3; ++i) writer.write(frame);
    }

    RunningTool tool({"--show", "--time-lines", "clip.avi", photo}, dir);
    const std::string window = waitForResultWindow(tool);
    ASSERT_NE(window, "") << tool.wait().err;
    // The clip's frames pass with short waits; its last one stays up.
    ASSERT_TRUE(stillRunningAfter(tool, 1500ms)) << tool.wait().err;
    command("xdotool key --window " + window + " a");
    // The photo, shown next, stays up as well.
    ASSERT_TRUE(stillRunningAfter(tool, 1500ms)) << tool.wait().err;
    command("xdotool key --window " + window + " a");

    const ToolRun r = tool.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    const auto lines = r.outLines();
    EXPECT_EQ(lines.size(), 4u) << r.out;
    for (const auto& l : lines) EXPECT_TRUE(std::regex_match(l, std::regex(R"(detection time = [0-9.e+-]+ ms)"))) << l;
    fs::remove_all(dir);
}

// One Ctrl+C ends the run even while the last frame waits for a key.
TEST(Show, CtrlCEndsTheWaitForAKey) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "needs an X display (scripts/test.sh starts one)";
    const std::string photo = std::string(VELMORA_TEST_DATA) + "/grace_hopper_512x512.jpg";
    RunningTool tool({"--show", photo, photo}, fs::temp_directory_path());
    ASSERT_NE(waitForResultWindow(tool), "") << tool.wait().err;
    // The window opens before the first input; by now its frame is up.
    ASSERT_TRUE(stillRunningAfter(tool, 1500ms)) << tool.wait().err;
    tool.signal(SIGINT);
    bool ended = false;
    for (auto until = std::chrono::steady_clock::now() + 10s; !ended && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(50ms);
        ended = !tool.running();
    }
    ASSERT_TRUE(ended) << "still waiting for a key after Ctrl+C";
    const ToolRun r = tool.wait();
    EXPECT_EQ(r.status, 130);
    EXPECT_EQ(r.outLines().size(), 1u) << "the second input is not started";
    EXPECT_EQ(r.err, "");
}

}  // namespace
