#pragma once
// The settings file `.env`: a reader that accepts what people write by hand, and the quoting
// that lets the writer keep any value on one line.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace config {

struct EnvEntry {
    std::string key;
    std::string value;
};

// The file exists but cannot be used; what() is a Spanish sentence for the user.
class EnvFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Lines "KEY=value"; accepts a byte-order mark, LF, CR LF and CR line ends, blank lines,
// "#" comments, an "export " prefix, blanks around "=" and values quoted with ' or ".
// Inside "..." the escapes \" \\ \n \r \t are understood. No inline comments, no expansion.
std::vector<EnvEntry> parse_env(std::string_view text);

enum class EnvLoad { loaded, missing };

// Reads `path` into the process environment; a key already set keeps its value unless
// `override`. A missing file loads nothing. Throws EnvFileError when the file cannot be read
// or is not UTF-8.
EnvLoad load_env_file(const std::filesystem::path& path, bool override);

// The text to write after "KEY=" so that the reader gives back exactly `value` on one line:
// the value itself when it is safe unquoted, else a double-quoted, escaped form.
std::string format_env_value(std::string_view value);

// What the setup writes into the settings file.
struct AgentSettings {
    std::string api_url;
    std::string agent_token;
    std::string agent_name;
    std::string api_key;
    std::string account_name;
    int port = 7171;
};

// Replaces the file at `path` with the nine-line template, owner-only, its lines ended as the
// platform's text files are. Values that would not read back unchanged on one line are written
// quoted. Throws when the file cannot be written.
void write_env_file(const std::filesystem::path& path, const AgentSettings& settings);

}  // namespace config
