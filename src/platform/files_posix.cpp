#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "platform/files.h"

namespace platform {
namespace {

std::string random_part() {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string s;
    for (int i = 0; i < 12; ++i) s += alphabet[rng() % (sizeof alphabet - 1)];
    return s;
}

[[noreturn]] void fail(const std::string& what, const std::filesystem::path& p, int err) {
    throw std::runtime_error(what + " '" + p.string() + "': " + std::strerror(err));
}

void write_all(int fd, std::string_view data, const std::filesystem::path& p) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("No se pudo escribir", p, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
}

[[noreturn]] void unsafe(const std::filesystem::path& dir, const std::string& why) {
    throw std::runtime_error("Carpeta no segura '" + dir.string() + "': " + why);
}

std::string mode_text(mode_t mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
    return buf;
}

// Whether anyone but this user belongs to group `gid`: a listed member, or a user whose primary
// group it is. The user database is not thread-safe, hence the lock.
bool group_has_other_members(gid_t gid) {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    const uid_t me = ::geteuid();
    const passwd* own = ::getpwuid(me);
    const std::string own_name = own ? own->pw_name : "";
    if (const group* g = ::getgrgid(gid)) {
        for (char** member = g->gr_mem; member && *member; ++member)
            if (own_name != *member) return true;
    }
    bool other = false;
    ::setpwent();
    while (const passwd* p = ::getpwent()) {
        if (p->pw_gid == gid && p->pw_uid != me) {
            other = true;
            break;
        }
    }
    ::endpwent();
    return other;
}

// A folder that someone other than this user (or the system) owns or may write into could have
// what it holds renamed, replaced or read. The user's own private group (one member) counts as
// the user.
void check_not_changeable_by_others(const std::filesystem::path& dir,
                                    const std::filesystem::path& folder, const struct stat& st) {
    const std::string who = folder == dir ? "" : "'" + folder.string() + "' ";
    if (st.st_uid != ::geteuid() && st.st_uid != 0) unsafe(dir, who + "pertenece a otro usuario");
    const bool group_writable = (st.st_mode & S_IWGRP) && group_has_other_members(st.st_gid);
    if ((group_writable || (st.st_mode & S_IWOTH)) && !(st.st_mode & S_ISVTX))
        unsafe(dir, who + "puede ser modificada por otros usuarios (permisos " +
                        mode_text(st.st_mode) + ")");
}

void check_directory(const std::filesystem::path& dir, bool private_to_user) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) fail("No se pudo examinar la carpeta", dir, errno);
    if (S_ISLNK(st.st_mode)) unsafe(dir, "es un enlace simbólico");
    if (!S_ISDIR(st.st_mode)) unsafe(dir, "no es una carpeta");
    if (private_to_user) {
        if (st.st_uid != ::geteuid()) unsafe(dir, "pertenece a otro usuario");
        if (st.st_mode & 077)
            unsafe(dir,
                   "otros usuarios pueden acceder a ella (permisos " + mode_text(st.st_mode) + ")");
    } else {
        check_not_changeable_by_others(dir, dir, st);
    }
    // The folders above, as the system resolves them (symbolic links followed).
    std::error_code ec;
    const auto above = std::filesystem::canonical(std::filesystem::absolute(dir).parent_path(), ec);
    if (ec) fail("No se pudo examinar la carpeta", dir.parent_path(), ec.value());
    for (auto folder = above;; folder = folder.parent_path()) {
        if (::stat(folder.c_str(), &st) != 0) fail("No se pudo examinar la carpeta", folder, errno);
        check_not_changeable_by_others(dir, folder, st);
        if (folder == folder.parent_path()) break;
    }
}

struct HeldFd {
    int fd = -1;
    explicit HeldFd(int f = -1) : fd(f) {}
    HeldFd(HeldFd&& o) noexcept : fd(o.fd) { o.fd = -1; }
    HeldFd& operator=(HeldFd&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~HeldFd() {
        if (fd >= 0) ::close(fd);
    }
    int release() { return std::exchange(fd, -1); }
};

std::string named(const std::filesystem::path& dir, const std::filesystem::path& folder) {
    return folder == dir ? "" : "'" + folder.string() + "' ";
}

// Opens `name` in the folder `parent` as a folder, never through a link; -1 with errno set.
int open_folder_at(int parent, const std::string& name) {
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Why `name` in `parent` could not be opened as a folder. A link is refused with ENOTDIR
// (O_DIRECTORY) or ELOOP (O_NOFOLLOW), so what stands there is looked at, not followed.
[[noreturn]] void refuse_folder(int parent, const std::string& name,
                                const std::filesystem::path& dir,
                                const std::filesystem::path& folder, int err, bool taken) {
    struct stat st {};
    const bool link = (err == ELOOP || err == ENOTDIR) &&
                      ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                      S_ISLNK(st.st_mode);
    std::string why;
    if (link)
        why = named(dir, folder) + "es un enlace simbólico";
    else if (err == ENOTDIR)
        why = named(dir, folder) + "no es una carpeta";
    if (why.empty()) fail("No se pudo abrir la carpeta", folder, err);
    if (taken) throw FolderTaken("Carpeta no segura '" + dir.string() + "': " + why);
    unsafe(dir, why);
}

struct stat stat_of(int fd, const std::filesystem::path& folder) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("No se pudo examinar la carpeta", folder, errno);
    return st;
}

// `base` and every folder above it, as they stand now, opened from the root without following
// a link and checked on what was opened; the last one is returned held. Links above `base`
// (macOS's /var) are resolved first: only the system can change those.
HeldFd open_safe_base(const std::filesystem::path& base, const std::filesystem::path& dir) {
    std::error_code ec;
    const auto resolved = std::filesystem::canonical(std::filesystem::absolute(base), ec);
    if (ec) fail("No se pudo examinar la carpeta", base, ec.value());
    HeldFd at(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (at.fd < 0) fail("No se pudo abrir la carpeta", "/", errno);
    std::filesystem::path folder = "/";
    check_not_changeable_by_others(dir, folder, stat_of(at.fd, folder));
    for (const auto& part : resolved.relative_path()) {
        folder /= part;
        HeldFd next(open_folder_at(at.fd, part.string()));
        if (next.fd < 0) {
            const int err = errno;
            refuse_folder(at.fd, part.string(), dir, folder, err, false);
        }
        check_not_changeable_by_others(dir, folder, stat_of(next.fd, folder));
        at = std::move(next);
    }
    return at;
}

// One level below a held folder, made when missing, then held and checked: the last one must
// be this user's alone, those above it safe. The first one not being this user's own folder
// is FolderTaken: someone else took its name.
HeldFd open_own_level(int parent, const std::string& name, const std::filesystem::path& folder,
                      const std::filesystem::path& dir, bool first) {
    if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
        fail("No se pudo crear la carpeta", folder, errno);
    HeldFd fd(open_folder_at(parent, name));
    if (fd.fd < 0) {
        const int err = errno;
        refuse_folder(parent, name, dir, folder, err, first);
    }
    const struct stat st = stat_of(fd.fd, folder);
    if (first && st.st_uid != ::geteuid())
        throw FolderTaken("Carpeta no segura '" + dir.string() + "': " + named(dir, folder) +
                          "pertenece a otro usuario");
    if (folder != dir) {
        check_not_changeable_by_others(dir, folder, st);
    } else {
        if (st.st_uid != ::geteuid()) unsafe(dir, "pertenece a otro usuario");
        if (st.st_mode & 077)
            unsafe(dir,
                   "otros usuarios pueden acceder a ella (permisos " + mode_text(st.st_mode) + ")");
    }
    return fd;
}

}  // namespace

HeldFile HeldFile::create(const std::filesystem::path& base, const std::vector<std::string>& levels,
                          const std::string& prefix, const std::string& suffix) {
    std::filesystem::path dir = base;
    for (const auto& level : levels) dir /= level;
    HeldFd folder = open_safe_base(base, dir);
    std::filesystem::path at = base;
    for (size_t i = 0; i < levels.size(); ++i) {
        at /= levels[i];
        folder = open_own_level(folder.fd, levels[i], at, dir, i == 0);
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = prefix + random_part() + suffix;
        const int fd = ::openat(folder.fd, name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) return HeldFile(dir / name, folder.release(), fd);
        if (errno != EEXIST) fail("No se pudo crear el archivo", dir / name, errno);
    }
    throw std::runtime_error("No se pudo crear un archivo nuevo en '" + dir.string() + "'");
}

HeldFile::HeldFile(HeldFile&& other) noexcept
    : path_(std::move(other.path_)), folder_(other.folder_), file_(other.file_) {
    other.folder_ = -1;
    other.file_ = -1;
}

HeldFile::~HeldFile() {
    if (file_ >= 0) ::close(static_cast<int>(file_));
    if (folder_ >= 0) {
        // Through the held folder: whatever the path's folders have become since.
        ::unlinkat(static_cast<int>(folder_), name().c_str(), 0);
        ::close(static_cast<int>(folder_));
    }
}

std::string HeldFile::name() const {
    return path_.filename().string();
}

void HeldFile::write(std::string_view data) {
    write_all(static_cast<int>(file_), data, path_);
}

void HeldFile::rewind() {
    if (::lseek(static_cast<int>(file_), 0, SEEK_SET) != 0) fail("No se pudo leer", path_, errno);
}

std::filesystem::path make_fresh_private_directory(const std::filesystem::path& parent,
                                                   const std::string& prefix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = parent / (prefix + random_part());
        if (::mkdir(p.c_str(), 0700) == 0) return p;  // never an existing one
        if (errno != EEXIST) fail("No se pudo crear la carpeta", p, errno);
    }
    throw std::runtime_error("No se pudo crear una carpeta nueva en '" + parent.string() + "'");
}

ExclusiveFile ExclusiveFile::create(const std::filesystem::path& dir, const std::string& prefix,
                                    const std::string& suffix, FileAccess access) {
    const mode_t mode = access == FileAccess::owner_only ? 0600 : 0666;  // less the umask
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = dir / (prefix + random_part() + suffix);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0) return ExclusiveFile(p, fd);
        if (errno != EEXIST) fail("No se pudo crear el archivo", p, errno);
    }
    throw std::runtime_error("No se pudo crear un archivo nuevo en '" + dir.string() + "'");
}

ExclusiveFile::ExclusiveFile(ExclusiveFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
    other.handle_ = -1;
}

ExclusiveFile::~ExclusiveFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

void ExclusiveFile::write(std::string_view data) {
    if (handle_ < 0) throw std::runtime_error("Archivo ya cerrado: " + path_.string());
    write_all(static_cast<int>(handle_), data, path_);
}

void ExclusiveFile::close() {
    if (handle_ < 0) return;
    const int fd = static_cast<int>(handle_);
    handle_ = -1;
    // Flushed to disk before anyone renames it into place.
    const int sync_rc = ::fsync(fd);
    const int sync_err = errno;
    if (::close(fd) != 0) fail("No se pudo cerrar", path_, errno);
    if (sync_rc != 0 && sync_err != EINVAL) fail("No se pudo guardar", path_, sync_err);
}

ScratchFile ScratchFile::create(const std::filesystem::path& dir) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = dir / ("scratch-" + random_part() + ".tmp");
        const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::unlink(p.c_str());  // nameless from now on: gone when closed, however we end
            return ScratchFile(p, fd);
        }
        if (errno != EEXIST) fail("No se pudo crear el archivo temporal", p, errno);
    }
    throw std::runtime_error("No se pudo crear un archivo temporal en '" + dir.string() + "'");
}

ScratchFile::ScratchFile(ScratchFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_), size_(other.size_) {
    other.handle_ = -1;
}

ScratchFile::~ScratchFile() {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

std::uint64_t ScratchFile::append(std::string_view data) {
    const std::uint64_t start = size_;
    const int fd = static_cast<int>(handle_);
    std::uint64_t at = start;
    while (!data.empty()) {
        const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("No se pudo escribir el archivo temporal", path_, errno);
        }
        data.remove_prefix(static_cast<size_t>(n));
        at += static_cast<std::uint64_t>(n);
    }
    size_ = at;
    return start;
}

void ScratchFile::read(std::uint64_t offset, void* out, std::size_t size) const {
    auto* dst = static_cast<char*>(out);
    while (size > 0) {
        const ssize_t n = ::pread(static_cast<int>(handle_), dst, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) fail("No se pudo leer el archivo temporal", path_, n < 0 ? errno : EIO);
        dst += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

void write_file_owner_only(const std::filesystem::path& path, std::string_view data) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    auto tmp = ExclusiveFile::create(dir, "." + path.filename().string() + ".", ".tmp");
    try {
        tmp.write(data);
        tmp.close();
        if (::rename(tmp.path().c_str(), path.c_str()) != 0)
            fail("No se pudo reemplazar", path, errno);
    } catch (...) {
        ::unlink(tmp.path().c_str());
        throw;
    }
}

RegularFileContent read_regular_file(const std::filesystem::path& path, size_t max_bytes) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return {};
        if (errno == ELOOP || errno == ENXIO || errno == EISDIR || errno == EOPNOTSUPP)
            return {FoundFile::other, {}};
        fail("No se pudo abrir", path, errno);
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) fail("No se pudo examinar", path, errno);
    if (!S_ISREG(st.st_mode)) return {FoundFile::other, {}};
    RegularFileContent out{FoundFile::regular, {}};
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("No se pudo leer", path, errno);
        }
        if (n == 0) return out;
        if (out.data.size() + static_cast<size_t>(n) > max_bytes)
            throw std::runtime_error("'" + path.string() + "' supera " + std::to_string(max_bytes) +
                                     " bytes");
        out.data.append(buf, static_cast<size_t>(n));
    }
}

std::filesystem::path temp_directory() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : p;
}

std::filesystem::path user_temp_directory() {
    return temp_directory() / ("orvantis-" + std::to_string(::geteuid()));
}

void check_safe_directory(const std::filesystem::path& dir) {
    check_directory(dir, false);
}

void check_private_directory(const std::filesystem::path& dir) {
    check_directory(dir, true);
}

void make_private_directory(const std::filesystem::path& dir) {
    std::filesystem::path level;
    for (const auto& part : std::filesystem::absolute(dir)) {
        level /= part;
        // Another worker may make the same level in the same instant; the check says whether
        // what is there will do.
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            fail("No se pudo crear la carpeta", level, errno);
    }
    check_directory(dir, true);
}

void fail_writes_past_size_limit() {
    // Started programs get every signal at its default again (see process_posix.cpp).
    ::signal(SIGXFSZ, SIG_IGN);
}

void add_owner_execute(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail("No se pudo leer los permisos de", path, errno);
    if (::chmod(path.c_str(), (st.st_mode & 07777) | S_IXUSR) != 0)
        fail("No se pudo marcar como ejecutable", path, errno);
}

void rename_over(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0)
        throw std::runtime_error("No se pudo mover '" + from.string() + "' a '" + to.string() +
                                 "': " + std::strerror(errno));
}

std::FILE* open_stdio_file(const std::filesystem::path& path, const char* mode) {
    return std::fopen(path.c_str(), mode);
}

}  // namespace platform
