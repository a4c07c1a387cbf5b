#pragma once
// File operations whose safety depends on the platform: owner-only access, exclusive creation,
// atomic replacement.
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// Replaces `path` with `data`: the bytes go in one write into a new owner-only file beside it,
// which is then renamed over `path`, so a reader never sees half a file and two writers never
// mix. Throws std::runtime_error with the system's reason.
void write_file_owner_only(const std::filesystem::path& path, std::string_view data);

// A file created new (never an existing one) in `dir`, named prefix + random + suffix,
// readable and writable by the owner only. The caller owns the file on disk; the handle is
// closed when the object goes away.
class ExclusiveFile {
public:
    static ExclusiveFile create(const std::filesystem::path& dir, const std::string& prefix,
                                const std::string& suffix);
    ExclusiveFile(ExclusiveFile&& other) noexcept;
    ExclusiveFile& operator=(ExclusiveFile&&) = delete;
    ~ExclusiveFile();

    const std::filesystem::path& path() const { return path_; }
    void write(std::string_view data);  // all of it, or throws
    void close();                       // flushes; throws on failure

private:
    ExclusiveFile(std::filesystem::path p, intptr_t handle) : path_(std::move(p)), handle_(handle) {}
    std::filesystem::path path_;
    intptr_t handle_;
};

// fopen for any path: on Windows through the wide-character name, so a folder outside the ANSI
// code page (a user called "Núñez") opens too. nullptr on failure, errno set.
std::FILE* open_stdio_file(const std::filesystem::path& path, const char* mode);

// The system's temporary directory.
std::filesystem::path temp_directory();

// Adds the owner's execute permission, keeping the others.
void add_owner_execute(const std::filesystem::path& path);

// Renames `from` over `to` in one step (same file system only); throws with the reason.
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
