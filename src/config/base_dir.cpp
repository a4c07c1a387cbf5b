#include "config/base_dir.h"

#include <mutex>

#include "platform/system.h"

namespace config {
namespace {
std::mutex g_mutex;
std::filesystem::path g_base_dir;
bool g_set = false;
}  // namespace

std::filesystem::path base_dir() {
    std::lock_guard lock(g_mutex);
    if (!g_set) {
        g_base_dir = platform::executable_path().parent_path();
        g_set = true;
    }
    return g_base_dir;
}

void set_base_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(g_mutex);
    g_base_dir = dir;
    g_set = true;
}

std::filesystem::path env_path() {
    return base_dir() / ".env";
}

}  // namespace config
