#pragma once
// The Windows agent (orvantis-agent.exe of the mingw-w64 build) as a process under Wine, in
// the Wine prefix and beside the CUPS queues that scripts/wine-tests.sh prepared.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "support/wait.h"

namespace winagent_test {

using namespace std::chrono_literals;

// The Wine prefix of this run.
std::filesystem::path wine_prefix();
// A Unix path inside the prefix's C: drive ("users/Núñez" → PREFIX/drive_c/users/Núñez).
std::filesystem::path drive_c(const std::string& relative);
// The Windows spelling of a Unix path inside C: ("C:\users\...") or elsewhere ("Z:\tmp\...").
std::string windows_path(const std::filesystem::path& unix_path);

// The CUPS queue of a role ("raw", "gdi", "pos", "refusing", ...) and its capture file.
std::string queue(const std::string& role);
std::filesystem::path capture_file(const std::string& role);
void clear_capture(const std::string& role);
// The capture file's bytes once they have stopped growing for a moment and hold at least
// `min_size` bytes; whatever they are at the time-out otherwise.
// Time-outs here scale with ORVANTIS_TEST_TIME_SCALE, and each wait names itself on stderr.
std::string wait_for_capture(const std::string& role, size_t min_size,
                             std::chrono::milliseconds timeout = 60s,
                             std::source_location where = std::source_location::current());

std::string read_file(const std::filesystem::path& path);

class WineAgent {
  public:
    // Copies `exe` (default: orvantis-agent.exe of the Windows build) into `dir`, which is
    // made if missing, as `name` (default: the same name); `dir` is then the agent's base
    // directory. A second agent of a folder takes another name: the first one's file is in use.
    explicit WineAgent(std::filesystem::path dir, std::string exe = "orvantis-agent.exe",
                       std::string name = "");
    ~WineAgent();  // kills the agent if it still runs, and removes its folder (its files alone
                   // when the folder was there before)
    WineAgent(const WineAgent&) = delete;
    WineAgent& operator=(const WineAgent&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    void write_env(const std::string& text) const;

    // Starts `wine EXE args` with this process's environment less the agent's settings, with
    // the run's X display, plus `env`. Standard output and error go to files in the folder.
    void start(const std::vector<std::string>& args = {},
               const std::map<std::string, std::string>& env = {});

    // Makes start() run the agent in a console of its own (console_probe.exe), whose screen
    // console_text() returns; once it shows `wait_text`, `action` ("wait", "ctrl-c" or
    // "close") is done to the console. The exit code is then the agent's.
    void use_console(const std::string& action, const std::string& wait_text);
    std::string console_text() const;

    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 30s,
                         std::source_location where = std::source_location::current()) const;
    bool wait_for_log(const std::string& text, std::chrono::milliseconds timeout = 30s,
                      std::source_location where = std::source_location::current()) const;
    std::string stderr_text() const;
    std::string stdout_text() const;
    std::string log_text() const;  // logs/agent.log

    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 30s,
                                 std::source_location where = std::source_location::current());
    bool running();
    void kill();

  private:
    bool reap();  // true once the agent ended, its exit code kept

    std::filesystem::path dir_;
    std::string outputs_;   // prefix of the output files: "" or the copy's name and a dot
    bool owns_dir_ = true;  // made by this one, and removed again
    std::filesystem::path exe_;
    std::vector<std::string> console_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
};

using testsupport::wait_until;

}  // namespace winagent_test
