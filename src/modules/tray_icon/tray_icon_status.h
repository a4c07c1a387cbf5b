#pragma once
// The agent's status text, which the tray's menu and the status page show: "iniciando" until
// set_status (tray_icon.h) first sets it. Any thread may read or write it.
#include <string>

namespace tray_icon {

std::string get_status();

// Stores the text without refreshing the menu (set_status does both).
void store_status(const std::string& status);

}  // namespace tray_icon
