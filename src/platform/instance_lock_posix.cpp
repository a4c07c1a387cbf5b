#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/instance_lock.h"

namespace platform {
namespace {

// A POSIX record lock belongs to the process and stays through exec while a descriptor of the
// file stays open; closing any descriptor of the file would drop it, so the descriptor is
// never closed.
std::mutex g_mutex;
std::atomic<int> g_fd{-1};

// A descriptor this process already has open on the file: the one an earlier image of this
// process held the lock with, passed on through exec.
int inherited_descriptor(const struct stat& file) {
    const long limit = std::min(::sysconf(_SC_OPEN_MAX), 4096L);
    for (int fd = 3; fd < limit; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino)
            return fd;
    }
    return -1;
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p, int err) {
    throw std::runtime_error(what + " '" + p.string() + "': " + std::strerror(err));
}

std::string user_of(uid_t uid) {
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    const std::string id = "uid " + std::to_string(uid);
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name)
        return std::string(found->pw_name) + ", " + id;
    return id;
}

// Throws ForeignLockFile when `st` (the lock file) belongs to another user.
void check_owner(const struct stat& st, const std::filesystem::path& p, int err) {
    if (st.st_uid == ::geteuid()) return;
    throw ForeignLockFile("El archivo de bloqueo '" + p.string() +
                              "' pertenece a otro usuario: " + std::strerror(err),
                          user_of(st.st_uid));
}

}  // namespace

bool hold_instance_lock(const std::filesystem::path& file) {
    std::lock_guard lock(g_mutex);
    if (g_fd >= 0) return true;
    int fd = -1;
    if (struct stat st{}; ::stat(file.c_str(), &st) == 0) fd = inherited_descriptor(st);
    if (fd < 0) fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if ((err == EACCES || err == EPERM) && ::lstat(file.c_str(), &st) == 0)
            check_owner(st, file, err);
        fail("No se pudo abrir el archivo de bloqueo", file, err);
    }
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);  // no child program gets it; exec is let through below
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (::fcntl(fd, F_SETLK, &fl) != 0) {
        const int err = errno;
        struct stat st {};
        const bool known = ::fstat(fd, &st) == 0;
        // Closing drops nothing here: this process held no lock on the file.
        ::close(fd);
        if (err == EACCES || err == EAGAIN) {
            if (known) check_owner(st, file, err);
            return false;
        }
        fail("No se pudo bloquear", file, err);
    }
    g_fd = fd;
    return true;
}

void keep_instance_lock_across_exec() noexcept {
    if (const int fd = g_fd; fd >= 0) ::fcntl(fd, F_SETFD, 0);
}

bool signal_lock_holder(const std::filesystem::path&) noexcept {
    return false;
}

void watch_lock_signals(const std::filesystem::path&, std::function<void()>) {}

}  // namespace platform
