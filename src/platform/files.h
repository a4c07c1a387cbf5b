#pragma once
// File operations whose safety depends on the platform: owner-only access, exclusive creation,
// atomic replacement.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Replaces `path` with `data`: the bytes go in one write into a new owner-only file beside it,
// which is then renamed over `path`, so a reader never sees half a file and two writers never
// mix. Throws std::runtime_error with the system's reason.
void write_file_owner_only(const std::filesystem::path& path, std::string_view data);

// What read_regular_file found at a path.
enum class FoundFile { missing, regular, other };
struct RegularFileContent {
    FoundFile found = FoundFile::missing;
    std::string data;  // the bytes of a regular file
};

// Reads `path` only when it is a regular file itself: a symbolic link (not followed), a FIFO, a
// device or a folder is `other` and is neither read nor waited on. Throws std::runtime_error
// with the system's reason when the file cannot be read or holds more than `max_bytes`.
RegularFileContent read_regular_file(const std::filesystem::path& path, size_t max_bytes);

// Who may read a new file: its owner only, or whoever the platform's default permissions for
// new files allow (the umask on Unix, the folder's inherited rights on Windows).
enum class FileAccess { owner_only, default_permissions };

// A file created new (never an existing one) in `dir`, named prefix + random + suffix,
// readable and writable by the owner only unless asked otherwise. The caller owns the file on
// disk; the handle is closed when the object goes away.
class ExclusiveFile {
  public:
    static ExclusiveFile create(const std::filesystem::path& dir, const std::string& prefix,
                                const std::string& suffix,
                                FileAccess access = FileAccess::owner_only);
    ExclusiveFile(ExclusiveFile&& other) noexcept;
    ExclusiveFile& operator=(ExclusiveFile&&) = delete;
    ~ExclusiveFile();

    const std::filesystem::path& path() const { return path_; }
    void write(std::string_view data);  // all of it, or throws
    void close();                       // flushes; throws on failure

  private:
    ExclusiveFile(std::filesystem::path p, intptr_t handle)
        : path_(std::move(p)), handle_(handle) {}
    std::filesystem::path path_;
    intptr_t handle_;
};

// What stands where a private folder of this user is to be is not that: another user's folder,
// a link or a file. The caller may choose another place.
class FolderTaken : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A new owner-only file that no name leads to again once made. The folders from the root down
// to `base` are opened one by one without following links, each checked on what was opened as
// check_safe_directory checks; the `levels` below `base` are made where missing, opened the
// same way, and must be this user's alone; the file is made in the last folder held (Windows:
// folders held open without sharing deletion, so none can be renamed or replaced). Throws
// FolderTaken when the first of `levels` is not this user's own folder, std::runtime_error for
// every other fault. The file is removed, through the held folder, when the object goes.
class HeldFile {
  public:
    static HeldFile create(const std::filesystem::path& base,
                           const std::vector<std::string>& levels, const std::string& prefix,
                           const std::string& suffix);
    HeldFile(HeldFile&& other) noexcept;
    HeldFile& operator=(HeldFile&&) = delete;
    ~HeldFile();

    const std::filesystem::path& path() const { return path_; }  // for messages and readers
    std::string name() const;                                    // the file's own name
    void write(std::string_view data);                           // all of it, or throws
    // Back to the start, for a reader that gets handle() (a program's standard input).
    void rewind();
    intptr_t handle() const { return file_; }

  private:
    HeldFile(std::filesystem::path p, intptr_t folder, intptr_t file)
        : path_(std::move(p)), folder_(folder), file_(file) {}
    std::filesystem::path path_;
    intptr_t folder_;
    intptr_t file_;
};

// Makes a new folder in `parent` named prefix + random, open to this user only, and returns it.
std::filesystem::path make_fresh_private_directory(const std::filesystem::path& parent,
                                                   const std::string& prefix);

// A scratch file for data that does not fit in memory: created new and owner-only in `dir`,
// written at its end and read back anywhere. It has no name on disk once created where the
// system allows (elsewhere it is deleted when closed), so it is gone on every path, a crash
// included. Not for concurrent use.
class ScratchFile {
  public:
    static ScratchFile create(const std::filesystem::path& dir);
    ScratchFile(ScratchFile&& other) noexcept;
    ScratchFile& operator=(ScratchFile&&) = delete;
    ~ScratchFile();

    // Appends all of data; returns the offset it starts at. Throws with the system's reason.
    std::uint64_t append(std::string_view data);
    // Reads exactly size bytes at offset, or throws.
    void read(std::uint64_t offset, void* out, std::size_t size) const;

  private:
    ScratchFile(std::filesystem::path p, intptr_t handle) : path_(std::move(p)), handle_(handle) {}
    std::filesystem::path path_;
    intptr_t handle_;
    std::uint64_t size_ = 0;
};

// fopen for any path: on Windows through the wide-character name, so a folder outside the ANSI
// code page (a user called "Núñez") opens too. nullptr on failure, errno set.
std::FILE* open_stdio_file(const std::filesystem::path& path, const char* mode);

// The system's temporary directory.
std::filesystem::path temp_directory();

// The current user's own place for temporary files: on Windows the system's temporary
// directory, which is already the user's; elsewhere a folder in it whose name carries the user
// id ("orvantis-1000"), since /tmp is shared by every user. Not created here.
std::filesystem::path user_temp_directory();

// Throws std::runtime_error, naming the folder and what is wrong, unless no other user can
// change what `dir` holds: it is a directory (not a symbolic link), and it and every folder
// above it belong to this user or the system and are writable by others only with the sticky
// bit. Windows: the folder must exist; its rights come from the user's profile.
void check_safe_directory(const std::filesystem::path& dir);

// Makes `dir` with every missing level open to this user only, then checks it as
// check_safe_directory does and also that it belongs to this user and is closed to everyone
// else. Throws std::runtime_error; a folder that fails is not to be used.
void make_private_directory(const std::filesystem::path& dir);

// The check of make_private_directory without the making.
void check_private_directory(const std::filesystem::path& dir);

// Makes a write past the process's file-size limit (a quota, `ulimit -f`) fail with an error,
// as a full disk does, instead of ending the process. Call it once at start.
void fail_writes_past_size_limit();

// Adds the owner's execute permission, keeping the others.
void add_owner_execute(const std::filesystem::path& path);

// Renames `from` over `to` in one step (same file system only); throws with the reason.
void rename_over(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace platform
