#pragma once
#include <filesystem>
#include <optional>

#include "util/test_seam.h"

namespace config {

// The directory of the running executable, where `.env` and `logs` live.
std::filesystem::path base_dir();

// The test seam: while one lives, base_dir() is `dir` (a test's sandbox). The agent never
// makes one.
class ScopedBaseDirForTesting : util::ScopedSeam<std::optional<std::filesystem::path>> {
  public:
    explicit ScopedBaseDirForTesting(std::filesystem::path dir);
};

// The settings file: `.env` in the base directory.
std::filesystem::path env_path();

}  // namespace config
