#pragma once
// The parts of tray_icon its tests reach beside the unit's interface.
#include <string>

#include "platform/tray.h"

namespace tray_icon::internal {

platform::RgbaImage _draw_icon();
std::string _version_label(const std::string& version);
std::string _portal_address(const std::string& api_url);
std::string _connected_message();  // from AGENT_NAME and ACCOUNT_NAME of the environment

// The icon handle as published to notify and set_status.
platform::TrayIcon* _current_icon();
// Tests only: back to "no icon yet" and "iniciando".
void _reset();

}  // namespace tray_icon::internal
