// The system name as the routes see it: the running system's, unless a test has set another.
#include <mutex>
#include <utility>

#include "platform/system.h"

namespace platform {
namespace {

std::mutex g_override_mutex;
std::optional<std::string> g_override;

}  // namespace

std::string system_name() {
    {
        std::lock_guard lock(g_override_mutex);
        if (g_override) return *g_override;
    }
    return native_system_name();
}

void override_system_name(std::optional<std::string> name) {
    std::lock_guard lock(g_override_mutex);
    g_override = std::move(name);
}

}  // namespace platform
