#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>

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

}  // namespace

ExclusiveFile ExclusiveFile::create(const std::filesystem::path& dir, const std::string& prefix,
                                    const std::string& suffix) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto p = dir / (prefix + random_part() + suffix);
        const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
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

std::filesystem::path temp_directory() {
    std::error_code ec;
    auto p = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : p;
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
