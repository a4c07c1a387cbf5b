/*
 * Keeps one status text behind a mutex, so threads can set and read it, drops notifications
 * silently, and refuses to run an icon: start() throws at once without calling its exit callback.
 */
#include "modules/tray_icon.h"

#include <mutex>
#include <stdexcept>

namespace tray_icon {
namespace {
std::mutex g_status_mutex;
std::string g_status = "iniciando";
}  // namespace

void notify(const std::string&, const std::string&) {}

void set_status(const std::string& status) {
    std::lock_guard lock(g_status_mutex);
    g_status = status;
}

std::string get_status() {
    std::lock_guard lock(g_status_mutex);
    return g_status;
}

void start(const std::string&, const std::string&, std::function<void()>, std::optional<std::string>,
           const std::string&) {
    throw std::runtime_error("bandeja del sistema no incluida en esta compilación");
}

}  // namespace tray_icon
