/*
 * Splits a descriptor's bytes into names, carrying a name cut by the end of one read over to the
 * next in `pending`. The caps are checked while bytes arrive, so an endless input stops at one of
 * them. After a failure the names found so far stay in `names`, so the caller must go by the
 * result.
 */
#include "input_list.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace velmora::tool {

bool readNameList(int fd, char separator, std::vector<std::string>& names, std::string& why) {
    std::string pending;
    std::size_t total = 0;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
        if (total > maxListBytes) {
            why = "it holds more than " + std::to_string(maxListBytes) + " bytes";
            return false;
        }
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] == separator) {
                if (!pending.empty()) names.push_back(std::move(pending));
                // A moved-from string has no promised content, so it is emptied before the next
                // name.
                pending.clear();
                if (names.size() > maxListNames) {
                    why = "it holds more than " + std::to_string(maxListNames) + " names";
                    return false;
                }
            } else if (buf[i] == '\0') {
                why = "a name holds a NUL byte (names that end with NUL need -0)";
                return false;
            } else if (pending.size() == PATH_MAX) {
                // A name of exactly PATH_MAX bytes passes; the byte after it is refused.
                why = "a name is longer than " + std::to_string(PATH_MAX) + " bytes";
                return false;
            } else {
                pending += buf[i];
            }
        }
    }
    if (!pending.empty()) names.push_back(std::move(pending));
    return true;
}

}  // namespace velmora::tool
