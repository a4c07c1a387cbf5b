#pragma once
// The start-up values of the agent, read from the environment (seeded by `.env`) and the
// command line.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace agent_main {

// The version of the root project(), passed by the build (cmake/Release.cmake).
constexpr const char* AGENT_VERSION = ORVANTIS_AGENT_VERSION;
constexpr const char* PRODUCTION_API_URL = ORVANTIS_PRODUCTION_API_URL;

struct StartupValues {
    std::string API_URL;
    std::string AGENT_TOKEN;
    std::string AGENT_NAME = "Agente";
    int AGENT_HTTP_PORT = 7171;
    int HEARTBEAT_INTERVAL = 60;
    std::filesystem::path BASE_DIR;
};

// A setting or argument the agent cannot start with; what() is a Spanish sentence.
class ConfigError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The `--dev-url` value ("--dev-url URL" or "--dev-url=URL"); an empty value counts as
// absent. Other arguments are ignored. Throws ConfigError for "--dev-url" without a value.
std::optional<std::string> parse_dev_url(const std::vector<std::string>& args);

// Reads HEARTBEAT_INTERVAL, AGENT_HTTP_PORT, AGENT_TOKEN, AGENT_NAME and API_URL, in that order.
StartupValues read_startup_values(const std::optional<std::string>& dev_url,
                                  const std::filesystem::path& base_dir);

// After the setup: AGENT_TOKEN, AGENT_NAME, API_URL and AGENT_HTTP_PORT again; API_URL only
// from ORVANTIS_API_URL, else it stays.
void _reload_globals(StartupValues& values);

// The values of this process, set by main.
StartupValues& globals();

}  // namespace agent_main
