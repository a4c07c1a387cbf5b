#pragma once
// First-run setup: the settings-file writer, the needs-setup test and the local setup service.
#include <filesystem>
#include <string>

namespace setup_wizard {

// `.env` in the base directory.
std::filesystem::path ENV_PATH();

// True when the settings file is missing, has no "ORVANTIS_AGENT_TOKEN=", or has it directly
// followed by a line end: a plain text search, comments included.
bool needs_setup();

// Replaces the settings file with the nine-line template. Values that would not read back
// unchanged on one line are written quoted. Throws when the file cannot be written.
void _write_env(const std::string& api_url, const std::string& agent_token,
                const std::string& agent_name, const std::string& api_key,
                const std::string& account_name, int port);

// Serves the setup page until it reports the setup finished; ends the process with exit
// code 1 when that does not happen within 900 seconds.
void run_setup(const std::string& api_url, int port = 7171);

}  // namespace setup_wizard
