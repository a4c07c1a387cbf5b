#pragma once
#include <string>

namespace auto_updater {

// Asks the cloud for a newer version and installs it; returns when nothing was installed.
void check_and_update(const std::string& api_url, const std::string& current_version);

}  // namespace auto_updater
