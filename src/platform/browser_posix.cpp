#include "platform/browser.h"

#include "platform/process.h"

namespace platform {

namespace {
#if defined(__APPLE__)
constexpr const char* OPENER = "open";
#else
constexpr const char* OPENER = "xdg-open";
#endif
}  // namespace

void open_browser(const std::string& url) {
    try {
        // Detached, so that a browser started by the opener never becomes our child.
        spawn_detached({OPENER, url});
    } catch (...) {
        // No opener or no desktop: the setup's log line carries the address.
    }
}

void open_with_system(const std::filesystem::path& path) {
    try {
        spawn_detached({OPENER, path.string()});
    } catch (...) {
        // Nothing to open it with: the status page still shows the log.
    }
}

}  // namespace platform
