#pragma once
// The steps of an update, which the unit's files share and its tests reach one by one.
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace auto_updater::internal {

constexpr size_t PIECE_BYTES = 65536;  // the download is handled in pieces of this size
constexpr unsigned long long PROGRESS_EVERY = 1048576;
constexpr const char* DOWNLOAD_PREFIX = "OrvantisAgent_update_";
// Beside the executable, the program that ran before an update, until the new one has started.
constexpr const char* KEPT_SUFFIX = ".old";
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

}  // namespace auto_updater::internal
