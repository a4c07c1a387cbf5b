#pragma once
// A temporary directory per test, removed with everything in it when the test ends.
#include <filesystem>
#include <string>

namespace testsupport {

class Sandbox {
  public:
    Sandbox();
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path path(const std::string& name) const { return dir_ / name; }
    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;

  private:
    std::filesystem::path dir_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace testsupport
