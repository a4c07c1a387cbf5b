#include "modules/setup_wizard.h"

#include <fstream>
#include <iterator>
#include <mutex>

#include "modules/logger.h"
#include "platform/files.h"
#include "platform/system.h"
#include "util/base_dir.h"
#include "util/env_file.h"
#include "util/text.h"

namespace setup_wizard {
namespace {

logger::Logger& log() {
    static logger::Logger l = logger::get_logger("setup_wizard");
    return l;
}


bool token_line_is_empty(const std::string& text) {
    static const std::string key = "ORVANTIS_AGENT_TOKEN=";
    for (size_t pos = text.find(key); pos != std::string::npos; pos = text.find(key, pos + 1)) {
        const size_t after = pos + key.size();
        if (after < text.size() && (text[after] == '\n' || text[after] == '\r')) return true;
    }
    return false;
}

}  // namespace

std::filesystem::path ENV_PATH() {
    return util::base_dir() / ".env";
}

bool needs_setup() {
    const auto path = ENV_PATH();
    std::ifstream in(path, std::ios::binary);
    if (!in) return true;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find("ORVANTIS_AGENT_TOKEN=") == std::string::npos) return true;
    return token_line_is_empty(text);
}

void _write_env(const std::string& api_url, const std::string& agent_token,
                const std::string& agent_name, const std::string& api_key,
                const std::string& account_name, int port) {
    using util::format_env_value;
    std::string text;
    const std::string eol = platform::line_end();
    auto line = [&](const std::string& s) { text += s + eol; };
    line("# Orvantis Print Agent — generado automáticamente");
    line("ORVANTIS_API_URL=" + format_env_value(api_url));
    line("ORVANTIS_AGENT_TOKEN=" + format_env_value(agent_token));
    line("ORVANTIS_API_KEY=" + format_env_value(api_key));
    line("AGENT_NAME=" + format_env_value(agent_name));
    line("ACCOUNT_NAME=" + format_env_value(account_name));
    line("HEARTBEAT_INTERVAL=60");
    line("AGENT_HTTP_PORT=" + std::to_string(port));
    line("LOG_LEVEL=INFO");
    const auto path = ENV_PATH();
    // The file itself is replaced atomically; the lock keeps overlapping setup connections
    // from racing their replacements (and their log lines) against each other.
    static std::mutex write_lock;
    std::lock_guard lock(write_lock);
    platform::write_file_owner_only(path, text);
    log()->info(".env guardado en {}", util::path_utf8(path));
}

}  // namespace setup_wizard
