#pragma once
// Facts about the machine and the running program.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

#include "util/test_seam.h"

namespace platform {

// "Windows", "Darwin" or "Linux": selects the printing, discovery and update routes.
std::string system_name();

// The name of the system the program runs on, whatever a test has set.
std::string native_system_name();

// The test seam: while one lives, system_name() answers `name`, so that tests drive the routes
// of another platform. The agent never makes one.
class ScopedSystemNameForTesting : util::ScopedSeam<std::optional<std::string>> {
  public:
    explicit ScopedSystemNameForTesting(std::string name);
};

// The computer's network host name.
std::string host_name();

// The operating system's release text ("6.1.0-18-amd64", "10").
std::string os_release();

// Absolute path of the running executable, whatever the working directory is.
std::filesystem::path executable_path();

// The local calendar time of `t`.
std::tm local_time(std::time_t t);

// The platform's line end for text files: "\r\n" on Windows, "\n" elsewhere.
const char* line_end();

// The processors this process may run on (its CPU affinity where the system has one), at
// least 1: an agent limited to some cores starts no more rendering threads than it can run.
unsigned usable_cores();

// 32 or 64: the width of this build.
constexpr int pointer_bits() {
    return static_cast<int>(sizeof(void*) * 8);
}

}  // namespace platform
