#pragma once
// Starting and reaping a program as the whole-process tests run the agent (natively or under
// Wine): a chosen environment, standard input on /dev/null, both outputs into files.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Whether `name` is a setting of the agent (ORVANTIS_*, AGENT_*, HEARTBEAT_INTERVAL, LOG_LEVEL,
// ACCOUNT_NAME) or a display (DISPLAY, WAYLAND_DISPLAY): a test's agent gets those only from
// the test.
bool is_agent_setting(const std::string& name);

// This process's environment without the agent's settings.
std::map<std::string, std::string> environment_without_agent_settings();

struct ChildLaunch {
    std::vector<std::string> argv;           // argv[0] is looked up on PATH when it holds no '/'
    std::map<std::string, std::string> env;  // the child's whole environment
    std::filesystem::path dir;               // its working directory
    std::filesystem::path out, err;          // its standard output and error, truncated
    std::optional<std::uint64_t> file_size_limit;  // as `prlimit --fsize` sets it
};

// Forks and executes the program with every signal unblocked. Throws std::runtime_error when
// fork fails; a program that cannot start ends with 127 (126: no working directory).
pid_t start_child(const ChildLaunch& launch);

// The exit code of `pid` (128 + signal when a signal ended it) once it has ended, reaped;
// nullopt while it runs.
std::optional<int> try_reap(pid_t pid);

// SIGKILL, then a short wait for the kernel to hand back the status; the exit code if reaped.
std::optional<int> kill_and_reap(pid_t pid);

}  // namespace testsupport
