// The window toolkit's environment: with HOME unset, its settings never go
// to /.config at the root of the file system.
#include "tools/display_probe.h"

#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

using namespace velmora::tool;

namespace {

// Copies the value, so a result stays valid after later setenv or unsetenv calls, and keeps an
// unset variable (nullopt) distinct from an empty one.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

TEST(DisplayProbe, SettingsFolderWithoutHome) {
    // Taken before the first case overwrites both variables, for the loop at the end to put back.
    const auto home = env("HOME"), config = env("XDG_CONFIG_HOME");
    struct Case {
        std::optional<std::string> home, config;
        std::optional<std::string> homeAfter, configAfter;
    };
    const passwd* user = ::getpwuid(::getuid());
    ASSERT_NE(user, nullptr);
    const std::string own = user->pw_dir;
    // Expected values depend on the account running the test: a home of "/" must leave HOME as it
    // was and send the settings to /dev/null, any other home becomes HOME.
    const Case cases[] = {
        {std::nullopt, std::nullopt, own == "/" ? std::nullopt : std::optional(own),
         own == "/" ? std::optional<std::string>("/dev/null") : std::nullopt},
        {std::string("/somewhere"), std::nullopt, std::string("/somewhere"), std::nullopt},
        {std::nullopt, std::string("/configs"), std::nullopt, std::string("/configs")},
        {std::string(""), std::nullopt, own == "/" ? std::optional<std::string>("") : std::optional(own),
         own == "/" ? std::optional<std::string>("/dev/null") : std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.home.value_or("(unset)") + " " + c.config.value_or("(unset)"));
        // Unset values are removed explicitly, so nothing that the previous case or its call left
        // behind leaks into this one.
        for (const auto& [name, value] : {std::pair{"HOME", c.home}, std::pair{"XDG_CONFIG_HOME", c.config}}) {
            if (value) ::setenv(name, value->c_str(), 1);
            else ::unsetenv(name);
        }
        prepareToolkitEnvironment();
        EXPECT_EQ(env("HOME"), c.homeAfter);
        EXPECT_EQ(env("XDG_CONFIG_HOME"), c.configAfter);
    }
    for (const auto& [name, value] : {std::pair{"HOME", home}, std::pair{"XDG_CONFIG_HOME", config}}) {
        if (value) ::setenv(name, value->c_str(), 1);
        else ::unsetenv(name);
    }
    // An unset variable reads as "", where find gives npos, so it fails the check too.
    EXPECT_NE(env("QT_LOGGING_RULES").value_or("").find("qt.qpa.*=false"), std::string::npos);
}

}  // namespace
