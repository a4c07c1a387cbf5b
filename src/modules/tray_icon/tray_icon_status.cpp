/*
 * Keeps the status text behind one mutex; readers get a copy and hold no lock while using it.
 */
#include "modules/tray_icon/tray_icon_status.h"

#include <mutex>

namespace tray_icon {
namespace {

std::mutex _status_lock;
std::string _status = "iniciando";

}  // namespace

std::string get_status() {
    std::lock_guard lock(_status_lock);
    return _status;
}

void store_status(const std::string& status) {
    std::lock_guard lock(_status_lock);
    _status = status;
}

}  // namespace tray_icon
