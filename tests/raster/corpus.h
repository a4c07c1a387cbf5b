// Where the shared benchmark corpus and the reference pipeline live, and a scratch directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

namespace raster_test {

inline std::filesystem::path shared_dir() {
    return ORVANTIS_SHARED_DIR;
}
inline std::filesystem::path corpus(const std::string& name) {
    return shared_dir() / "bench" / "corpus" / name;
}

// A fresh directory, removed with everything in it when the object goes.
class ScratchDir {
  public:
    ScratchDir() {
        static std::atomic<int> counter{0};
        const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
        path_ = std::filesystem::temp_directory_path() /
                ("orvantis-raster-test-" + std::to_string(stamp) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace raster_test
