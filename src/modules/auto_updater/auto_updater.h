#pragma once
// Self-update at start-up: asks the cloud for a newer version, downloads and verifies it, and
// installs it (Windows: the silent installer; macOS and Linux: the executable replaced in place
// and the process restarted into it).
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/system.h"
#include "util/test_seam.h"

namespace auto_updater {

// "x86" for a 32-bit build, "x64" for any 64-bit one whatever the processor family.
constexpr const char* arch_for(int pointer_bits) {
    return pointer_bits == 32 ? "x86" : "x64";
}
constexpr const char* ARCH = arch_for(platform::pointer_bits());

// The platform name that picks the installation route.
inline std::string SYSTEM() {
    return platform::system_name();
}

// Asks the cloud for a newer version and installs it; returns when nothing was installed.
// Catches its own failures, except a version reply that is JSON but not an object.
void check_and_update(const std::string& api_url, const std::string& current_version);

// Removes what earlier updates left: the previous program kept beside this one until this one
// ran, and downloads that never became the program. Only a packaged agent on macOS and Linux.
void remove_update_leftovers();

// How this copy of the agent is installed. Only a packaged agent replaces its executable; a
// development run only logs where the verified download lies.
struct Installation {
    bool packaged = false;
    std::filesystem::path executable;  // what an update replaces; empty: the running executable
};

// The build's own answer: packaged when built with ORVANTIS_PACKAGED, the running executable.
Installation build_installation();

// Set once at start by a main that knows better than the build (the packaged agent).
void set_installation(Installation installation);

// The unit's test seam: while one lives, updates treat the agent as installed as `installation`
// says; the installation before comes back after.
class ScopedInstallationForTesting : util::ScopedSeam<std::optional<Installation>> {
  public:
    explicit ScopedInstallationForTesting(Installation installation);
};

// A new program must answer this with exactly its version, in time, before it takes over; the
// agent started with it prints its version and ends.
constexpr const char* PROBE_ARGUMENT = "--version";

}  // namespace auto_updater
