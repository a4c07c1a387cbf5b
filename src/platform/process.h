#pragma once
// Running other programs: never through a shell, arguments as a list.
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace platform {

// The agent's secrets, which its settings file may have put into its environment: no program
// it starts (lp, lpstat, the browser, an installer) receives them.
inline constexpr std::array<std::string_view, 2> SECRET_VARIABLES = {"ORVANTIS_AGENT_TOKEN",
                                                                     "ORVANTIS_API_KEY"};

struct RunResult {
    int exit_code = -1;  // the program's exit code (128 + signal when killed by one)
    std::string out;     // standard output, as written
    std::string err;     // standard error, as written
};

// The program could not be started because it does not exist (ENOENT / ERROR_FILE_NOT_FOUND).
class ProgramNotFound : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The program ran past its allowance; it has been killed and reaped.
class ProgramTimedOut : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Variables set (name, value) in a started program's environment on top of the agent's own.
using EnvironmentChanges = std::vector<std::pair<std::string, std::string>>;

// Runs argv[0] (looked up on PATH when it holds no directory) with `input` on its standard
// input and the agent's environment without SECRET_VARIABLES and with `changes`, collects both
// outputs and waits at most `timeout`. Throws ProgramNotFound, ProgramTimedOut, or
// std::runtime_error for other failures to start; never leaves a zombie.
RunResult run(const std::vector<std::string>& argv, const std::string& input,
              std::chrono::milliseconds timeout, const EnvironmentChanges& changes = {});

// As run, with the program's standard input read from the file `input` holds, from its
// start: the program gets the very file, not a name to look up again.
RunResult run(const std::vector<std::string>& argv, HeldFile& input,
              std::chrono::milliseconds timeout);

// Starts argv[0] as an independent process that outlives this one: its own session (a new
// process group on Windows), no handles or descriptors inherited, no SECRET_VARIABLES, standard
// streams on the null device, no console window. With `delay`, the program starts only after that
// time, measured by a helper that itself outlives this process. Throws std::runtime_error.
void spawn_detached(const std::vector<std::string>& argv,
                    std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// Replaces the running program with `path`, in the same process, passing `argv` (argv[0]
// included). Returns only by throwing std::runtime_error.
[[noreturn]] void replace_process_image(const std::filesystem::path& path,
                                        const std::vector<std::string>& argv);

// This process's id, and whether a process of that id runs now (a zombie counts as ended on
// no platform; ids are reused, so "running" may be another program).
long current_process_id();
bool process_running(long pid);

// The arguments the running program was started with, argv[0] included (set by main).
const std::vector<std::string>& process_arguments();
void set_process_arguments(std::vector<std::string> argv);

}  // namespace platform
