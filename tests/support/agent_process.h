#pragma once
// The built agent as a child process: its own copy of the executable in a sandbox directory
// (so `.env` and `logs` live there), output captured to files, signals and exit codes.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

namespace testsupport {

using namespace std::chrono_literals;

class AgentProcess {
  public:
    // Copies the agent executable (`binary`, default: the one this build made) into `dir`.
    explicit AgentProcess(std::filesystem::path dir, std::filesystem::path binary = {});
    ~AgentProcess();  // kills the agent if it still runs
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path executable() const { return exe_; }
    void write_env(const std::string& text) const;

    // Starts the agent with `args`. Its environment is this process's, without any setting of
    // the agent (ORVANTIS_*, AGENT_*, HEARTBEAT_INTERVAL, LOG_LEVEL) nor DISPLAY, plus `env`.
    // Its PATH starts with a folder whose `xdg-open` records each address it is asked to open
    // (see browser_opened) instead of opening a browser window.
    void start(const std::vector<std::string>& args = {},
               const std::map<std::string, std::string>& env = {});

    // Waits until the console output (stderr) holds `text`. Time-outs here scale with
    // ORVANTIS_TEST_TIME_SCALE, and each wait says on stderr what it waits for (see wait.h).
    bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout = 20s,
                         std::source_location where = std::source_location::current()) const;
    std::string stderr_text() const;
    std::string stdout_text() const;
    std::string log_text() const;        // logs/agent.log
    std::string browser_opened() const;  // one line per address the agent asked to open

    // The exit code once the agent ended (128 + signal when a signal ended it).
    std::optional<int> wait_exit(std::chrono::milliseconds timeout = 20s,
                                 std::source_location where = std::source_location::current());
    bool running();
    void interrupt() const;  // SIGINT, as Ctrl+C does
    void kill();
    pid_t pid() const { return pid_; }
    // The next start runs the agent under this file-size limit (as `prlimit --fsize` does).
    void limit_file_size(std::uint64_t bytes) { file_size_limit_ = bytes; }

  private:
    bool reap();  // true once the agent ended, its exit code kept

    std::filesystem::path dir_;
    std::filesystem::path exe_;
    std::filesystem::path opener_dir_;
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::optional<std::uint64_t> file_size_limit_;
};

}  // namespace testsupport
