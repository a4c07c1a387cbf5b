#include "platform/browser.h"

#include "platform/process.h"

namespace platform {

void open_browser(const std::string& url) {
#if defined(__APPLE__)
    const char* opener = "open";
#else
    const char* opener = "xdg-open";
#endif
    try {
        // Detached, so that a browser started by the opener never becomes our child.
        spawn_detached({opener, url});
    } catch (...) {
        // No opener or no desktop: the setup's log line carries the address.
    }
}

}  // namespace platform
