#pragma once
// One agent per folder: an exclusive lock on a file, held by the process until it ends.
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

namespace platform {

// Takes an exclusive lock on `file` (made, owner-only, when missing) and holds it for the rest
// of the life of the process; on Unix also across replace_process_image, so an updated agent
// that restarts in the same process keeps it. True when this process holds the lock (also when
// it already did), false when another process of this user holds it. Throws ForeignLockFile
// when the file belongs to another user and cannot be had (it cannot be opened, or another
// process holds it), std::runtime_error when it cannot be opened or locked for another reason.
bool hold_instance_lock(const std::filesystem::path& file);

class ForeignLockFile : public std::runtime_error {
  public:
    ForeignLockFile(const std::string& what, std::string owner)
        : std::runtime_error(what), owner_(std::move(owner)) {}
    // "name, uid N" where the system knows the name; empty when the owner cannot be told.
    const std::string& owner() const { return owner_; }

  private:
    std::string owner_;
};

// Called by replace_process_image just before the new image starts: lets the lock's
// descriptor pass into it (no-op where the image is never replaced).
void keep_instance_lock_across_exec() noexcept;

// A start that found the lock of `file` held tells the holder so, that it can say to its user
// that it already runs. Where processes cannot be told (Linux, macOS) both do nothing.
// Tells the holder of the lock of `file`; false when no holder listens. Never throws.
bool signal_lock_holder(const std::filesystem::path& file) noexcept;
// Calls `on_signal` on a thread of its own each time signal_lock_holder(file) is called by
// another process, for the rest of the life of this one. Throws std::runtime_error when the
// signal cannot be set up.
void watch_lock_signals(const std::filesystem::path& file, std::function<void()> on_signal);

}  // namespace platform
