#pragma once
// First-run setup: the needs-setup test and the local setup service (setup_wizard_service.h),
// which writes the settings file (config/env_file.h) once the user has logged in.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "util/test_seam.h"

namespace local_service {
class LocalService;
}

namespace setup_wizard {

// `.env` in the base directory.
std::filesystem::path ENV_PATH();

// True when the settings file is missing, has no "ORVANTIS_AGENT_TOKEN=", or has it directly
// followed by a line end: a plain text search, comments included.
bool needs_setup();

constexpr std::chrono::seconds SETUP_TIMEOUT{900};
constexpr std::chrono::milliseconds BROWSER_DELAY{1500};

// Serves the setup page until it reports the setup finished; ends the process with exit
// code 1 when that does not happen within 900 seconds.
// `more_routes` puts further pages on the service's port (the status page), which keeps
// serving them after the setup.
void run_setup(const std::string& api_url, int port = 7171,
               std::function<void(local_service::LocalService&)> more_routes = {});

// What a setup run depends on beyond its arguments. The agent keeps the defaults.
struct RunOptions {
    std::chrono::milliseconds timeout = SETUP_TIMEOUT;
    std::chrono::milliseconds browser_delay = BROWSER_DELAY;
    std::function<void(const std::string& url)> open_browser;  // empty: the default browser
};
// The unit's test seam: while one lives, setup runs take `options` (tests shorten the wait and
// replace the browser). The agent never makes one.
class ScopedRunOptionsForTesting : util::ScopedSeam<RunOptions> {
  public:
    explicit ScopedRunOptionsForTesting(RunOptions options);
};

}  // namespace setup_wizard
