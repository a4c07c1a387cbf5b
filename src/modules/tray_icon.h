#pragma once
#include <functional>
#include <optional>
#include <string>

namespace tray_icon {

// Shows a desktop notification through the tray icon; does nothing while there is none.
void notify(const std::string& title, const std::string& message);

// The status shown in the menu as "Estado: {status}".
void set_status(const std::string& status);
std::string get_status();

// Runs the tray icon on the calling thread until its exit or change-account action; throws
// when no tray can be shown here.
void start(const std::string& api_url, const std::string& agent_name,
           std::function<void()> on_exit, std::optional<std::string> base_dir = std::nullopt,
           const std::string& version = "");

}  // namespace tray_icon
