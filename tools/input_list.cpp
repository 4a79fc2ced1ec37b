#include "tools/input_list.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::tool {

bool readNameList(int fd, char separator, std::vector<std::string>& names, std::string& why) {
    std::string pending;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            why = std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] != separator) {
                pending += buf[i];
            } else if (!pending.empty()) {
                names.push_back(std::move(pending));
                pending.clear();
            }
        }
    }
    if (!pending.empty()) names.push_back(std::move(pending));
    return true;
}

}  // namespace velmora::tool
