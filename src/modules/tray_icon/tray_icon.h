#pragma once
// The agent's tray icon: its status text and notifications, which any thread may use at any
// time, and the icon itself with its menu and actions, run on the main thread.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/tray_icon/tray_icon_status.h"
#include "platform/tray.h"
#include "util/test_seam.h"

namespace tray_icon {

constexpr const char* ICON_NAME = "OrvantisAgent";
constexpr int ICON_SIZE = 64;

// Shows a desktop notification through the tray icon; does nothing while there is none.
// Never throws, never logs.
void notify(const std::string& title, const std::string& message);

// The status shown in the menu as "Estado: {status}"; refreshes the menu once the icon exists.
// Never throws, never logs.
// get_status (tray_icon_status.h) reads it.
void set_status(const std::string& status);

// Runs the tray icon on the calling thread until its exit or change-account action; logs a
// warning and throws when no tray can be shown here.
void start(const std::string& api_url, const std::string& agent_name, std::function<void()> on_exit,
           std::optional<std::string> base_dir = std::nullopt, const std::string& version = "");

// What the unit does to the desktop. An empty member is the real one.
struct Hooks {
    std::shared_ptr<platform::Tray> tray;                  // platform::make_tray()
    std::function<void(const std::string& url)> open_url;  // platform::open_browser
    // Starts the agent anew after a change of account: its own executable, detached, 1.5 s
    // later, so that it outlives the ending agent.
    std::function<void()> relaunch;
    // The printers offered for a test page (status_page::printer_names) and the printing of
    // one (test_page::print_in_background).
    std::function<std::vector<std::string>()> printers;
    std::function<bool(const std::string& printer)> print_test_page;
    // Opens the status page in the browser; opens the log with the desktop's own program
    // (platform::open_with_system on agent.log, or its folder while there is no file yet).
    std::function<void()> open_status;
    std::function<void()> open_log;
};

// The unit's test seam: while one lives, the tray does to the desktop what `hooks` say (a fake
// tray, recorders). The agent never makes one.
class ScopedHooksForTesting : util::ScopedSeam<Hooks> {
  public:
    explicit ScopedHooksForTesting(Hooks hooks);
};

}  // namespace tray_icon
