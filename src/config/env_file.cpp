#include "config/env_file.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/system.h"
#include "util/text.h"

namespace config {
namespace {

using util::is_valid_utf8;
using util::path_utf8;

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string parse_value(std::string_view raw) {
    raw = trim_blanks(raw);
    if (raw.size() >= 2 && raw.front() == '\'') {
        const size_t end = raw.find('\'', 1);
        if (end != std::string_view::npos) return std::string(raw.substr(1, end - 1));
    }
    if (raw.size() >= 2 && raw.front() == '"') {
        std::string out;
        for (size_t i = 1; i < raw.size(); ++i) {
            const char c = raw[i];
            if (c == '"') return out;
            if (c == '\\' && i + 1 < raw.size()) {
                const char n = raw[++i];
                switch (n) {
                    case 'n':
                        out += '\n';
                        break;
                    case 'r':
                        out += '\r';
                        break;
                    case 't':
                        out += '\t';
                        break;
                    case '"':
                        out += '"';
                        break;
                    case '\\':
                        out += '\\';
                        break;
                    default:
                        out += '\\';
                        out += n;
                }
                continue;
            }
            out += c;
        }
        // No closing quote: the value is taken as written.
    }
    return std::string(raw);
}

}  // namespace

std::vector<EnvEntry> parse_env(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<EnvEntry> entries;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find_first_of("\r\n", pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = trim_blanks(text.substr(pos, end - pos));
        if (end < text.size() && text[end] == '\r' && end + 1 < text.size() &&
            text[end + 1] == '\n')
            pos = end + 2;
        else
            pos = end + 1;

        if (line.empty() || line.front() == '#') continue;
        if (line.starts_with("export ") || line.starts_with("export\t"))
            line = trim_blanks(line.substr(7));
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = trim_blanks(line.substr(0, eq));
        if (key.empty()) continue;
        entries.push_back({std::string(key), parse_value(line.substr(eq + 1))});
    }
    return entries;
}

EnvLoad load_env_file(const std::filesystem::path& path, bool override) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (ec && ec != std::errc::no_such_file_or_directory)
            throw EnvFileError("No se puede leer el archivo de configuración " + path_utf8(path) +
                               ": " + ec.message());
        return EnvLoad::missing;
    }
    const std::string unreadable =
        "No se puede leer el archivo de configuración " + path_utf8(path);
    if (std::filesystem::is_directory(path, ec))
        throw EnvFileError(unreadable + ": es un directorio");
    std::string text;
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw EnvFileError(unreadable);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) throw EnvFileError(unreadable);
    } catch (const std::ios_base::failure& e) {
        throw EnvFileError(unreadable + ": " + e.what());
    }
    if (!is_valid_utf8(text))
        throw EnvFileError("El archivo de configuración " + path_utf8(path) +
                           " no está en UTF-8. Guárdalo como UTF-8 y vuelve a iniciar el agente.");
    for (const auto& e : parse_env(text)) {
        if (!override && platform::get_env(e.key)) continue;
        platform::set_env(e.key, e.value);
    }
    return EnvLoad::loaded;
}

std::string format_env_value(std::string_view value) {
    const bool needs_quotes =
        value.find_first_of("\r\n") != std::string_view::npos ||
        (!value.empty() && (is_blank(value.front()) || is_blank(value.back()) ||
                            value.front() == '"' || value.front() == '\''));
    if (!needs_quotes) return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        switch (c) {
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            default:
                out += c;
        }
    }
    out += '"';
    return out;
}

void write_env_file(const std::filesystem::path& path, const AgentSettings& settings) {
    std::string text;
    const std::string eol = platform::line_end();
    auto line = [&](const std::string& s) { text += s + eol; };
    line("# Orvantis Print Agent — generado automáticamente");
    line("ORVANTIS_API_URL=" + format_env_value(settings.api_url));
    line("ORVANTIS_AGENT_TOKEN=" + format_env_value(settings.agent_token));
    line("ORVANTIS_API_KEY=" + format_env_value(settings.api_key));
    line("AGENT_NAME=" + format_env_value(settings.agent_name));
    line("ACCOUNT_NAME=" + format_env_value(settings.account_name));
    line("HEARTBEAT_INTERVAL=60");
    line("AGENT_HTTP_PORT=" + std::to_string(settings.port));
    line("LOG_LEVEL=INFO");
    platform::write_file_owner_only(path, text);
}

}  // namespace config
