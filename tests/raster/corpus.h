// The raster tests' PDF corpus and reference pipeline, both in the source tree, and a scratch
// directory.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace raster_test {

// tests/raster of the source tree.
std::filesystem::path source_dir();

// The corpus file `name`, checked against corpus/SHA256SUMS on first use: a file that is
// missing, damaged or not listed throws an error that names it, so the test fails.
std::filesystem::path corpus(const std::string& name);

// What is wrong with corpus file `name` of `dir` against dir/SHA256SUMS; empty when nothing.
std::string corpus_problem(const std::filesystem::path& dir, const std::string& name);

// The names SHA256SUMS lists.
std::vector<std::string> corpus_names();

// The reference pipeline (run by the interpreter that has PyMuPDF and Pillow).
std::filesystem::path reference_pipeline();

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
