#pragma once
#include <filesystem>

namespace config {

// The directory of the running executable, where `.env` and `logs` live. main sets it once at
// start; tests point it at their sandbox.
std::filesystem::path base_dir();
void set_base_dir(const std::filesystem::path& dir);

// The settings file: `.env` in the base directory.
std::filesystem::path env_path();

}  // namespace config
