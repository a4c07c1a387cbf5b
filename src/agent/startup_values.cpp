#include "agent/startup_values.h"

#include "platform/environment.h"
#include "util/text.h"

namespace agent_main {
namespace {

int read_int(const char* name, int fallback, int min, int max) {
    const auto text = platform::get_env(name);
    if (!text) return fallback;
    int value = 0;
    if (!util::parse_decimal_int(*text, value) || value < min || value > max)
        throw ConfigError(std::string(name) + " debe ser un número entero entre " +
                          std::to_string(min) + " y " + std::to_string(max) + " (valor actual: '" +
                          util::sanitize_utf8(*text) + "'). Corrige el archivo .env.");
    return value;
}

void read_reloadable(StartupValues& v) {
    v.AGENT_TOKEN = platform::get_env("ORVANTIS_AGENT_TOKEN").value_or("");
    v.AGENT_NAME = platform::get_env("AGENT_NAME").value_or("Agente");
}

}  // namespace

std::optional<std::string> parse_dev_url(const std::vector<std::string>& args) {
    std::optional<std::string> url;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--dev-url") {
            if (i + 1 >= args.size())
                throw ConfigError("La opción --dev-url necesita una URL (--dev-url URL).");
            url = args[++i];
        } else if (a.starts_with("--dev-url=")) {
            url = a.substr(10);
        }
    }
    if (url && url->empty()) return std::nullopt;
    return url;
}

StartupValues read_startup_values(const std::optional<std::string>& dev_url,
                                  const std::filesystem::path& base_dir) {
    StartupValues v;
    v.BASE_DIR = base_dir;
    v.HEARTBEAT_INTERVAL = read_int("HEARTBEAT_INTERVAL", 60, 1, 86400);
    v.AGENT_HTTP_PORT = read_int("AGENT_HTTP_PORT", 7171, 1, 65535);
    read_reloadable(v);
    if (dev_url)
        v.API_URL = *dev_url;
    else
        v.API_URL = platform::get_env("ORVANTIS_API_URL").value_or(PRODUCTION_API_URL);
    return v;
}

void _reload_globals(StartupValues& v) {
    read_reloadable(v);
    if (auto url = platform::get_env("ORVANTIS_API_URL")) v.API_URL = *url;
    v.AGENT_HTTP_PORT = read_int("AGENT_HTTP_PORT", 7171, 1, 65535);
}

StartupValues& globals() {
    static StartupValues values;
    return values;
}

}  // namespace agent_main
