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

// Set once at start by a main that knows better than the build (the packaged test agent) and
// by tests; nullopt restores build_installation().
void set_installation(std::optional<Installation> installation);

namespace detail {

constexpr size_t PIECE_BYTES = 65536;  // the download is handled in pieces of this size
constexpr unsigned long long PROGRESS_EVERY = 1048576;
constexpr const char* DOWNLOAD_PREFIX = "OrvantisAgent_update_";
// Beside the executable, the program that ran before an update, until the new one has started.
constexpr const char* KEPT_SUFFIX = ".old";
// A new program must answer this with exactly its version, in time, before it takes over.
constexpr const char* PROBE_ARGUMENT = "--version";
constexpr std::chrono::milliseconds PROBE_TIMEOUT{10000};

// The version reply, parsed; throws on a failed request, a status of 400 or above, or a body
// that is not JSON.
nlohmann::json _fetch_version_info(const std::string& api_url);

// True when `latest` is a greater version than `current`. A version that is not text made of
// dot-separated decimal numbers counts as 0.0.0; numbers of any length compare exactly.
bool _is_newer(const nlohmann::json& latest, const nlohmann::json& current);

// Streams `url` into a new file of _download_directory(), hashing on the way; returns its path
// when the SHA-256 equals `expected_checksum` as text; else, and on any failure, deletes it and
// throws.
std::filesystem::path _download(const std::string& url, const std::string& expected_checksum);

// Where the download goes: beside the packaged executable on macOS and Linux, so that it is
// renamed within one file system; the temporary directory otherwise.
std::filesystem::path _download_directory();

// The name the running program keeps beside `current_exe` during an update.
std::filesystem::path _kept_executable(const std::filesystem::path& current_exe);

// Installs `new_exe`, announced as `version`, by the platform's route, or only logs in a
// development run (and returns). On macOS and Linux a download that is not installed is deleted.
void _apply_update(const std::filesystem::path& new_exe, const std::string& version);

// Throws, saying what the file is, unless `new_exe` is a whole program for this system and
// width that, started with PROBE_ARGUMENT, ends with 0 and prints exactly `version`.
void _check_program(const std::filesystem::path& new_exe, const std::string& version);
void _probe_program(const std::filesystem::path& new_exe, const std::string& version);

// Starts the installer detached and ends the process; returns only by throwing.
void _apply_windows(const std::filesystem::path& new_exe, const std::filesystem::path& current_exe);

// Moves `new_exe` over `current_exe`, marks it executable and restarts into it in the same
// process with the same arguments, keeping the old program as _kept_executable() meanwhile;
// when the restart fails the old program goes back in place. Returns only by throwing.
void _apply_unix(const std::filesystem::path& new_exe, const std::filesystem::path& current_exe);

}  // namespace detail

}  // namespace auto_updater
