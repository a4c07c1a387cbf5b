// Pages beyond a store's memory in a nameless owner-only scratch file, gone on every path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "imaging/page_store.h"
#include "platform/files.h"

namespace print_engine {

class ScratchFileSpill final : public imaging::PageSpill {
  public:
    explicit ScratchFileSpill(const std::filesystem::path& dir)
        : file_(platform::ScratchFile::create(dir)) {}
    std::uint64_t append(const std::uint8_t* data, std::size_t size) override {
        return file_.append({reinterpret_cast<const char*>(data), size});
    }
    void read(std::uint64_t offset, std::uint8_t* out, std::size_t size) override {
        file_.read(offset, out, size);
    }

  private:
    platform::ScratchFile file_;
};

}  // namespace print_engine
