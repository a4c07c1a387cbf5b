#pragma once
// One named logger per unit, each line to the console (standard error) and to the rotating
// log file logs/agent.log of the base directory.
#include <spdlog/logger.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace logger {

using Logger = std::shared_ptr<spdlog::logger>;

constexpr size_t MAX_LOG_BYTES = 5242880;
constexpr int LOG_BACKUPS = 3;

// "DEBUG", "INFO", "WARNING"/"WARN", "ERROR", "CRITICAL"/"FATAL" in any case; else INFO.
spdlog::level::level_enum level_from_text(std::string_view text);

// Creates LOG_DIR (`logs` in `base_dir`) and opens LOG_FILE; every logger takes `level`.
// Throws std::runtime_error (Spanish text) when the directory or the file cannot be made.
void init(const std::filesystem::path& base_dir, spdlog::level::level_enum level);

// The logger of that name, created on first request (also when asked concurrently). Before
// init() it logs to the console only.
Logger get_logger(const std::string& name);

std::filesystem::path log_file();

// The rotating file output on its own, for tests of the rotation. The agent's own file ends its
// lines as the platform's text files do (CRLF on Windows, so Notepad shows them as lines).
std::shared_ptr<spdlog::sinks::sink> make_file_sink(const std::filesystem::path& path,
                                                    const std::string& line_end = "\n");

// Appends one line to logs/agent.log of `base_dir` (making the folder) without taking the log
// over: no rotation, no console. For a start that ends before init(), or beside another agent
// that holds the log. Never throws; false when the line could not be written.
bool append_line(const std::filesystem::path& base_dir, spdlog::level::level_enum level,
                 std::string_view logger_name, std::string_view message) noexcept;

// The message of the latest ERROR or CRITICAL line of any logger; empty before the first.
std::string last_error();

// Writes out whatever the outputs hold; called right before the process ends.
void flush_all();

// Formats one line as the log file holds it (without the line end), control characters and
// bidirectional marks of the message escaped; for tests.
std::string format_file_line(std::string_view time_text, spdlog::level::level_enum level,
                             std::string_view logger_name, std::string_view message);

}  // namespace logger
